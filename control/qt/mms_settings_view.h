// The "MMS Settings" dialog of an interface as a modal Qt dialog over its model, and the entry
// point the SMSC, SMPP, UCP, CIMD and modem dialogs open it through.
#pragma once

#include <QDialog>
#include <string>

#include "control/model/mms_settings.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace control {

class MmsSettingsView : public QDialog {
 public:
  // model must outlive the dialog and be opened (MmsSettingsDialog::Open) already.
  MmsSettingsView(MmsSettingsDialog& model, QWidget* parent);
  // OK: writes the keys and closes, unless they cannot be written.
  void accept() override;
  // "Test Connection" with the fields as shown.
  void TestConnection();

 private:
  void Take();
  void EnableRouting();
  void EnableGroup();
  void FocusField(const std::string& key);

  MmsSettingsDialog& model_;
  QLineEdit* url_ = nullptr;
  QButtonGroup* routing_ = nullptr;
  QComboBox* mm7_ = nullptr;
  QLineEdit* email_ = nullptr;
  QComboBox* local_user_ = nullptr;
  QCheckBox* use_dial_ = nullptr;
  QComboBox* connection_ = nullptr;
  QLineEdit* wap_gateway_ = nullptr;
  QComboBox* modem_ = nullptr;
  QLabel* apn_label_ = nullptr;
  QLineEdit* apn_ = nullptr;
  QLineEdit* login_ = nullptr;
  QLineEdit* password_ = nullptr;
  QPushButton* test_ = nullptr;
  std::vector<QWidget*> group_;
};

// Opens the MMS Settings of interface_name modally: 1 after OK, 0 after Cancel or when the
// dialog does not open (no name, or the direct-port warning not answered Yes).
int ShowMmsSettingsDialog(QWidget* owner, const std::string& interface_name);

}  // namespace control
