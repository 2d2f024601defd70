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
  // Where the text after a line's tab starts, in pixels from the text's left edge.
  int tab_stop() const { return tab_stop_; }

 private:
  QListWidget* list_ = nullptr;
  int tab_stop_ = 0;
};

// Opens the dialog modally for interface_name.
void ShowLinkStatsDialog(QWidget* owner, const std::string& interface_name);

}  // namespace control
