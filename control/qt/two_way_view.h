// The widgets of the 2-Way page: the received-message switches, the command table with its entry
// fields, the character set, the MMS post URL and the PHP switches.
#pragma once

#include <QWidget>
#include <array>

#include "control/model/two_way_page.h"

class QLabel;
class QTreeWidget;

namespace control {

class TwoWayView : public QWidget {
 public:
  // page must outlive the view.
  TwoWayView(TwoWayPage& page, QWidget* parent);
  ~TwoWayView() override;

  // The widget of a control.
  QWidget* widget(TwoWayPage::Control control) const { return widgets_[control]; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Refresh();
  void FillTable();

  TwoWayPage& page_;
  std::array<QWidget*, TwoWayPage::kControlCount> widgets_{};
  std::array<QLabel*, TwoWayPage::kControlCount> labels_{};
  QLabel* php_label_ = nullptr;
  QLabel* table_label_ = nullptr;
};

}  // namespace control
