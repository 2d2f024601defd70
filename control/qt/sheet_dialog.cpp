/*
 * Shows a PropertySheet as a tabbed dialog and leaves the decisions to the model. Clicks and tab
 * changes go to the sheet, which can refuse to close or to switch pages. The sheet reports back
 * through on_change, and Refresh then matches the Apply button and the current tab to it.
 */
#include "control/qt/sheet_dialog.h"

#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "control/qt/page_views.h"
#include "control/qt/program_icon.h"

namespace control {

SheetDialog::SheetDialog(PropertySheet& sheet, size_t start, QWidget* parent)
    : QDialog(parent), sheet_(sheet) {
  setObjectName("sheet");
  setWindowTitle(QString::fromUtf8(sheet.caption()));
  setWindowIcon(ProgramIcon());
  // The sheet can be minimised like a main window.
  setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("pages");
  sheet_.Create(start);
  for (size_t i = 0; i < sheet_.page_count(); ++i) {
    SheetPage& page = sheet_.page(i);
    tabs_->addTab(MakePageView(page, tabs_), QString::fromUtf8(page.Title()));
  }

  QDialogButtonBox::StandardButtons which =
      QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply;
  if (sheet_.has_help()) which |= QDialogButtonBox::Help;
  buttons_ = new QDialogButtonBox(which, this);
  buttons_->setObjectName("buttons");

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addWidget(buttons_);

  connect(button(QDialogButtonBox::Ok), &QPushButton::clicked, this, [this] {
    if (sheet_.Ok()) accept();
  });
  connect(button(QDialogButtonBox::Cancel), &QPushButton::clicked, this, [this] { reject(); });
  connect(button(QDialogButtonBox::Apply), &QPushButton::clicked, this, [this] { sheet_.Apply(); });
  // button() returns null when Help was not added above.
  if (QPushButton* help = button(QDialogButtonBox::Help))
    connect(help, &QPushButton::clicked, this, [this] { sheet_.Help(); });
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    if (refreshing_ || index < 0) return;
    // The tab has already switched by now, so after a refusal Refresh moves it back to the model's
    // active page.
    if (!sheet_.SetActive(static_cast<size_t>(index))) Refresh();
  });

  // Hooked up last because Refresh needs the tabs and buttons. The direct call moves the tabs from
  // the first page to the active one.
  sheet_.on_change = [this] { Refresh(); };
  Refresh();
}

SheetDialog::~SheetDialog() {
  // The sheet outlives the window, and the hook holds this.
  sheet_.on_change = nullptr;
}

QPushButton* SheetDialog::button(QDialogButtonBox::StandardButton which) const {
  return buttons_->button(which);
}

void SheetDialog::reject() {
  if (sheet_.Cancel()) QDialog::reject();
}

void SheetDialog::Refresh() {
  // Keeps the setCurrentIndex below from reaching SetActive through currentChanged.
  refreshing_ = true;
  button(QDialogButtonBox::Apply)->setEnabled(sheet_.apply_enabled());
  if (sheet_.page_count() > 0 && tabs_->currentIndex() != static_cast<int>(sheet_.active()))
    tabs_->setCurrentIndex(static_cast<int>(sheet_.active()));
  refreshing_ = false;
}

}  // namespace control
