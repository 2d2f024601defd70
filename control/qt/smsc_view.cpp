#include "control/qt/smsc_view.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>

#include "control/qt/http_link_dialog_view.h"
#include "control/qt/link_statistics_dialog.h"
#include "control/qt/modem_dialogs_view.h"
#include "control/qt/modem_test_view.h"
#include "control/qt/smpp_link_dialogs_view.h"
#include "control/qt/smsc_type_dialog.h"
#include "control/qt/ucp_cimd_link_dialogs_view.h"

namespace control {

namespace {

QPushButton* Button(const char* text, const char* name, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  return button;
}

QLabel* Line(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  // A plain QLabel cannot be selected; this flag lets the user mark and copy the line.
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

SmscView::SmscView(SmscPage& page, QWidget* parent) : QWidget(parent), page_(page) {
  setObjectName("smscPage");
  auto* grid = new QGridLayout(this);
  label_ = new QLabel("SMSC Connections:", this);
  list_ = new QListWidget(this);
  list_->setObjectName("interfaceList");
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  hint_ = new QLabel(
      "No SMSC connections are currently defined.  Please select the button below to define an "
      "SMS-compatible modem or direct SMSC connection.",
      this);
  hint_->setObjectName("noConnectionsHint");
  hint_->setWordWrap(true);
  properties_ = Button("&Properties", "propertiesButton", this);
  test_ = Button("&Test", "testButton", this);
  remove_ = Button("&Remove", "removeButton", this);
  auto* add = Button("&Add", "addButton", this);
  stats_ = Button("&Stats", "statsButton", this);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {properties_, test_, remove_, add, stats_}) buttons->addWidget(b);
  queue_line_ = Line("queueLine", this);
  status_line_ = Line("statusLine", this);
  error_lines_ = Line("errorLines", this);
  error_lines_->setWordWrap(true);
  grid->addWidget(label_, 0, 0);
  grid->addWidget(list_, 1, 0);
  grid->addWidget(hint_, 2, 0);
  grid->addLayout(buttons, 3, 0);
  grid->addWidget(queue_line_, 4, 0);
  grid->addWidget(status_line_, 5, 0);
  grid->addWidget(error_lines_, 6, 0);
  grid->setRowStretch(1, 1);

  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { page_.Select(row); });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] { page_.Properties(); });
  connect(properties_, &QPushButton::clicked, this, [this] { page_.Properties(); });
  connect(test_, &QPushButton::clicked, this, [this] { page_.Test(); });
  connect(remove_, &QPushButton::clicked, this, [this] { page_.Remove(); });
  connect(add, &QPushButton::clicked, this, [this] { page_.Add(); });
  connect(stats_, &QPushButton::clicked, this, [this] { page_.Stats(); });
  // The statistics and type dialogs are the window's own; the link and modem dialogs fill
  // their hooks.
  owns_statistics_hook_ = !SmscHooks().show_statistics;
  if (owns_statistics_hook_)
    SmscHooks().show_statistics = [this](SmscPage&, const std::string& name) {
      ShowLinkStatsDialog(this, name);
    };
  owns_type_hook_ = !SmscHooks().choose_type;
  if (owns_type_hook_)
    SmscHooks().choose_type = [this](bool ucp, bool cimd) {
      return ChooseSmscType(this, ucp, cimd);
    };
  owns_link_hook_ = !SmscHooks().link_dialog;
  if (owns_link_hook_)
    SmscHooks().link_dialog = [this](SmscPage& page, LinkKind kind, std::string& text) {
      switch (kind) {
        case LinkKind::kSmpp:
          return ShowSmppLinkDialog(this, page, text);
        case LinkKind::kUcp:
          return RunUcpCimdLinkDialog(this, page, UcpCimdKind::kUcp, text);
        case LinkKind::kCimd:
          return RunUcpCimdLinkDialog(this, page, UcpCimdKind::kCimd, text);
        case LinkKind::kHttp:
          return RunHttpLinkDialog(this, page, text);
        default:
          return false;
      }
    };
  owns_test_modem_hook_ = !SmscHooks().test_modem;
  if (owns_test_modem_hook_)
    SmscHooks().test_modem = [](SmscPage&, const std::string& name, const std::string& pin) {
      return RunModemTestInProgressBox(name, pin);
    };
  owns_modem_hook_ = !SmscHooks().modem_dialog;
  if (owns_modem_hook_)
    SmscHooks().modem_dialog = [this](SmscPage& page, std::string& text) {
      return RunModemDialog(this, page, text);
    };
  page_.on_refresh = [this] { Refresh(); };
  Refresh();
}

SmscView::~SmscView() {
  page_.on_refresh = nullptr;
  if (owns_statistics_hook_) SmscHooks().show_statistics = nullptr;
  if (owns_type_hook_) SmscHooks().choose_type = nullptr;
  if (owns_link_hook_) SmscHooks().link_dialog = nullptr;
  if (owns_test_modem_hook_) SmscHooks().test_modem = nullptr;
  if (owns_modem_hook_) SmscHooks().modem_dialog = nullptr;
}

void SmscView::showEvent(QShowEvent* event) {
  page_.Activated();
  QWidget::showEvent(event);
}

void SmscView::Refresh() {
  const QSignalBlocker quiet(list_);
  const auto& entries = page_.entries();
  // Only the name shows: the pending changes after the first tab are the page's business.
  QStringList names;
  for (const std::string& entry : entries) names << QString::fromStdString(InterfaceNameOf(entry));
  QStringList shown;
  for (int i = 0; i < list_->count(); ++i) shown << list_->item(i)->text();
  if (shown != names) {
    list_->clear();
    list_->addItems(names);
  }
  list_->setCurrentRow(page_.selected());
  const bool any = page_.list_shown();
  for (QWidget* w :
       std::initializer_list<QWidget*>{label_, list_, properties_, test_, remove_, stats_})
    w->setVisible(any);
  hint_->setVisible(!any);
  auto set_if_changed = [](QLabel* label, const std::string& text) {
    const QString value = QString::fromStdString(text);
    if (label->text() != value) label->setText(value);
  };
  set_if_changed(queue_line_, page_.queue_line());
  set_if_changed(status_line_, page_.status_line());
  set_if_changed(error_lines_, page_.error_lines());
}

}  // namespace control
