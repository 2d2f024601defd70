/*
 * Shows the statistics lines of one interface in a modal list. The lines are fetched once, while
 * the dialog is built, so an open dialog does not follow later changes.
 */
#include "control/qt/link_statistics_dialog.h"

#include <QDialogButtonBox>
#include <QListWidget>
#include <QVBoxLayout>

#include "control/model/link_statistics.h"

namespace control {

LinkStatisticsDialog::LinkStatisticsDialog(const std::string& interface_name, QWidget* parent)
    : QDialog(parent) {
  setObjectName("linkStatisticsDialog");
  setWindowTitle("Statistics");
  auto* layout = new QVBoxLayout(this);
  list_ = new QListWidget(this);
  list_->setObjectName("statisticsList");
  for (const std::string& line : LinkStatisticsLines(interface_name))
    list_->addItem(QString::fromStdString(line));
  // Selects the last line: with 31 lines that is row 30. An empty list is left without a
  // selection.
  if (list_->count() > 0) list_->setCurrentRow(list_->count() - 1);
  layout->addWidget(list_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
  resize(360, 300);
}

// exec() runs its own event loop and returns once the dialog closes, so the dialog can live on the
// stack.
void ShowLinkStatsDialog(QWidget* owner, const std::string& interface_name) {
  LinkStatisticsDialog dialog(interface_name, owner);
  dialog.exec();
}

}  // namespace control
