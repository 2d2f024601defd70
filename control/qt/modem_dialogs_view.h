// The modem dialogs as modal Qt dialogs over their models: "Add Modem" and "Modem Connection"
// (with the login of an IP modem), and the SMSC page's modem hook that opens them.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "control/model/modem_dialogs.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace control {

class SmscPage;

class AddModemView : public QDialog {
 public:
  using TestFn = std::function<bool(const std::string& name, const std::string& pin)>;
  // model must outlive the dialog; test empty leaves "Test and Add Modem" disabled.
  AddModemView(AddModemDialog& model, TestFn test, QWidget* parent);
  // "Test and Add Modem": closes with Accepted when the modem works.
  void accept() override;

 private:
  AddModemDialog& model_;
  TestFn test_;
  QListWidget* list_ = nullptr;
  QLineEdit* pin_ = nullptr;
  QPushButton* add_ = nullptr;
};

class ModemLinkView : public QDialog {
 public:
  // model must outlive the dialog.
  ModemLinkView(ModemLinkDialog& model, QWidget* parent);
  // OK: the rewritten entry in text(); stays open when it cannot be made.
  void accept() override;
  const std::string& text() const { return text_; }

 private:
  void Enable();
  void FillRoutes();
  void Take();

  ModemLinkDialog& model_;
  std::string text_;
  QLineEdit* phone_ = nullptr;
  QLineEdit* pin_ = nullptr;
  QButtonGroup* access_ = nullptr;
  QCheckBox* receive_sms_ = nullptr;
  QLabel* storage_label_ = nullptr;
  QComboBox* storage_ = nullptr;
  QLabel* account_label_ = nullptr;
  QComboBox* account_ = nullptr;
  QCheckBox* receive_mms_ = nullptr;
  QPushButton* mms_settings_ = nullptr;
  QCheckBox* any_traffic_ = nullptr;
  QLineEdit* route_field_ = nullptr;
  QListWidget* routes_ = nullptr;
  QCheckBox* reboot_ = nullptr;
  QLineEdit* username_ = nullptr;
  QLineEdit* password_ = nullptr;
};

// The SMSC page's modem dialog: Add Modem for an empty text, else Modem Connection for the
// entry; true with text rewritten after OK.
bool RunModemDialog(QWidget* parent, SmscPage& page, std::string& text);

}  // namespace control
