// The "UCP/EMI Connection" and "CIMD2 Connection" dialogs on their model.
#pragma once

#include <QDialog>
#include <string>

#include "control/model/ucp_cimd_link_dialogs.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace control {

class LinkRoutesBox;

class UcpCimdLinkDialogView : public QDialog {
 public:
  UcpCimdLinkDialogView(UcpCimdLinkDialog& model, QWidget* parent);
  // OK: the model's checks and test; the dialog closes only when they pass.
  void accept() override;

 private:
  void Pull();
  void UpdateEnabling();
  QLineEdit* Field(UcpCimdField field) const;

  UcpCimdLinkDialog& model_;
  QLineEdit* host_ = nullptr;
  QLineEdit* port_ = nullptr;
  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* local_port_ = nullptr;
  QLineEdit* sender_ = nullptr;
  QLineEdit* sender_prefix_ = nullptr;
  QCheckBox* override_ = nullptr;
  QLineEdit* keep_alive_ = nullptr;
  QCheckBox* receive_ = nullptr;
  QLineEdit* receive_port_ = nullptr;
  QComboBox* account_ = nullptr;
  QCheckBox* mms_ = nullptr;
  QPushButton* mms_settings_ = nullptr;
  LinkRoutesBox* routes_ = nullptr;
};

// Runs the dialog for the SMSC page's link hook: text in and, on OK, the entry text out. A
// "TEST:" text runs OK at once and shows the dialog only when that fails.
bool RunUcpCimdLinkDialog(QWidget* owner, SmscPage& page, UcpCimdKind kind, std::string& text);

}  // namespace control
