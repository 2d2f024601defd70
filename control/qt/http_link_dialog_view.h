// The "HTTP Connection" dialog on its model.
#pragma once

#include <QDialog>
#include <string>

#include "control/model/http_link_dialog.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace control {

class LinkRoutesBox;

class HttpLinkDialogView : public QDialog {
 public:
  HttpLinkDialogView(HttpLinkDialog& model, QWidget* parent);
  void accept() override;

 private:
  void Pull();
  void UpdateEnabling();
  // Shows the model's templates, type and authorization box without counting as typing.
  void ShowPreset();

  HttpLinkDialog& model_;
  // Above zero while the dialog fills the template fields itself.
  int filling_ = 0;
  QLineEdit* host_ = nullptr;
  QLineEdit* port_ = nullptr;
  QCheckBox* ssl_ = nullptr;
  QCheckBox* use_proxy_ = nullptr;
  QLineEdit* proxy_ = nullptr;
  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
  QCheckBox* auth_ = nullptr;
  QComboBox* type_ = nullptr;
  QLineEdit* template_text_ = nullptr;
  QLineEdit* template_binary_ = nullptr;
  QLineEdit* sender_ = nullptr;
  QCheckBox* override_ = nullptr;
  QCheckBox* remove_plus_ = nullptr;
  QCheckBox* long_message_ = nullptr;
  QCheckBox* long_7bit_ = nullptr;
  QCheckBox* unicode_hex_ = nullptr;
  QComboBox* charset_ = nullptr;
  QLineEdit* max_connections_ = nullptr;
  LinkRoutesBox* routes_ = nullptr;
};

// Runs the dialog for the SMSC page's link hook, as RunUcpCimdLinkDialog does.
bool RunHttpLinkDialog(QWidget* owner, SmscPage& page, std::string& text);

}  // namespace control
