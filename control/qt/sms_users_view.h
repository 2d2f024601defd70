// The widgets of the SMS Users page: the account list drawn on demand from the store, its
// buttons and keys, and the limit and queue fields.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QWidget>
#include <vector>

#include "control/model/sms_users_page.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace control {

class RowTableModel;

class SmsUsersView : public QWidget {
 public:
  // page must outlive the view.
  SmsUsersView(SmsUsersPage& page, QWidget* parent);
  ~SmsUsersView() override;

  QTableView* list() const { return list_; }
  QPushButton* edit_button() const { return edit_; }
  QPushButton* add_button() const { return add_; }
  QPushButton* delete_button() const { return delete_; }
  QPushButton* stats_button() const { return stats_; }
  QPushButton* refresh_button() const { return refresh_; }
  QCheckBox* limits_box() const { return limits_box_; }
  QLineEdit* day_field() const { return day_; }
  QLineEdit* month_field() const { return month_; }
  QCheckBox* queue_box() const { return queue_box_; }
  QLineEdit* threshold_field() const { return threshold_; }
  // Selected rows in list order.
  std::vector<int> SelectedRows() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void Refresh();
  void SelectRow(int row);

  SmsUsersPage& page_;
  RowTableModel* model_ = nullptr;
  QTableView* list_ = nullptr;
  QPushButton* edit_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* stats_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QCheckBox* limits_box_ = nullptr;
  QLabel* day_label_ = nullptr;
  QLineEdit* day_ = nullptr;
  QLabel* month_label_ = nullptr;
  QLineEdit* month_ = nullptr;
  QCheckBox* queue_box_ = nullptr;
  QLabel* threshold_label_ = nullptr;
  QLineEdit* threshold_ = nullptr;
  // The row count the table was last told: the model answers from the page, so a count that
  // changed there must be announced to the table before it draws the new rows.
  int shown_rows_ = -1;
  // Type-ahead: keys typed within a second of each other extend one search.
  QString typed_;
  QElapsedTimer typed_timer_;
};

}  // namespace control
