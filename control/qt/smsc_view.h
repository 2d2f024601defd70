// The widgets of the SMSC page: the interface list, its five buttons, the hint shown while the
// list is empty and the three status lines.
#pragma once

#include <QWidget>

#include "control/model/smsc_page.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace control {

class SmscView : public QWidget {
 public:
  // page must outlive the view.
  SmscView(SmscPage& page, QWidget* parent);
  ~SmscView() override;

  QListWidget* list() const { return list_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Refresh();

  SmscPage& page_;
  QLabel* label_ = nullptr;
  QListWidget* list_ = nullptr;
  QLabel* hint_ = nullptr;
  QPushButton* properties_ = nullptr;
  QPushButton* test_ = nullptr;
  QPushButton* remove_ = nullptr;
  QPushButton* stats_ = nullptr;
  QLabel* queue_line_ = nullptr;
  QLabel* status_line_ = nullptr;
  QLabel* error_lines_ = nullptr;
  bool owns_type_hook_ = false;
  bool owns_link_hook_ = false;
  bool owns_statistics_hook_ = false;
  bool owns_test_modem_hook_ = false;
  bool owns_modem_hook_ = false;
};

}  // namespace control
