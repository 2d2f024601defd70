// The "Statistics" dialog of an interface: its day and month lines, the last one selected.
#pragma once

#include <QDialog>
#include <string>

class QListWidget;

namespace control {

class LinkStatisticsDialog : public QDialog {
 public:
  LinkStatisticsDialog(const std::string& interface_name, QWidget* parent);
  QListWidget* list() const { return list_; }

 private:
  QListWidget* list_ = nullptr;
};

// Opens the dialog modally for interface_name.
void ShowLinkStatsDialog(QWidget* owner, const std::string& interface_name);

}  // namespace control
