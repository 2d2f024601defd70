// The "Edit User" and "Statistics" dialogs of one SMS user drawn over their models.
#pragma once

#include <QDialog>
#include <string>

#include "control/model/user_dialogs.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;

namespace control {

class UserInfoDialogView : public QDialog {
 public:
  // model must outlive the view; an accepted dialog's record is in record().
  UserInfoDialogView(UserInfoDialog& model, QWidget* parent);
  // The widget of a control (a QLineEdit, QCheckBox or, for kWebMenu, the QComboBox).
  QWidget* widget(UserInfoDialog::Control c) const { return widgets_[c]; }
  QLabel* balance_label() const { return balance_; }
  const SMSUserRecord& record() const { return record_; }

  void accept() override;

 private:
  QLineEdit* Field(UserInfoDialog::Control c, bool masked = false);
  QCheckBox* Box(UserInfoDialog::Control c, const char* text);
  void Sync();

  UserInfoDialog& model_;
  SMSUserRecord record_{};
  QWidget* widgets_[UserInfoDialog::kControlCount] = {};
  QLabel* labels_[UserInfoDialog::kControlCount] = {};
  QLabel* today_ = nullptr;
  QLabel* month_ = nullptr;
  QLabel* balance_ = nullptr;
};

// Runs the account dialog on record; true when OK was pressed (record then holds the edit).
bool ShowUserInfoDialog(QWidget* parent, SMSUserRecord& record, UserStoreHandle* store);

class UserStatsDialogView : public QDialog {
 public:
  UserStatsDialogView(const std::string& user, QWidget* parent);
  QListWidget* list() const { return list_; }

 private:
  QListWidget* list_ = nullptr;
};

void ShowUserStatsDialog(QWidget* parent, const std::string& user);

}  // namespace control
