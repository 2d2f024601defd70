// The widgets of the debug log page: a check box and a "View Log" button per program.
#pragma once

#include <QWidget>
#include <array>

#include "control/model/debug_log_page.h"

class QCheckBox;
class QPushButton;

namespace control {

class DebugLogView : public QWidget {
 public:
  // page must outlive the view.
  DebugLogView(DebugLogPage& page, QWidget* parent);
  ~DebugLogView() override;

  QCheckBox* box(DebugLogPage::Box which) const { return boxes_[which]; }
  QPushButton* view_button(DebugLogPage::Box which) const { return buttons_[which]; }

 private:
  void Refresh();

  DebugLogPage& page_;
  std::array<QCheckBox*, DebugLogPage::kBoxCount> boxes_{};
  std::array<QPushButton*, DebugLogPage::kBoxCount> buttons_{};
};

}  // namespace control
