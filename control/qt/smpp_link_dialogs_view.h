// The widgets of the SMPP link dialogs: "SMPP Connection" and "SMPP Advanced Configuration
// Options", each bound to its model in control/model/smpp_link_dialogs.h.
#pragma once

#include <QDialog>
#include <string>

#include "control/model/smpp_link_dialogs.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace control {

class SmppAdvancedView : public QDialog {
 public:
  SmppAdvancedView(SmppAdvancedDialog& model, QWidget* parent);
  // Copies the widgets into the model (the dialog's OK).
  void Store();

 private:
  void Enable();

  SmppAdvancedDialog& model_;
  QCheckBox* wdp_ = nullptr;
  QCheckBox* wemt_ = nullptr;
  QLabel* service_label_ = nullptr;
  QLineEdit* service_type_ = nullptr;
  QCheckBox* transceiver_ = nullptr;
  QCheckBox* gsm_pack_ = nullptr;
  QCheckBox* long_packed_ = nullptr;
  QCheckBox* tlv_ = nullptr;
  QLineEdit* types_[6] = {};
  QComboBox* charset_ = nullptr;
  QLineEdit* keep_alive_ = nullptr;
  QLineEdit* sender_port_ = nullptr;
  QLineEdit* receiver_port_ = nullptr;
  QCheckBox* async_ = nullptr;
  QLabel* window_label_ = nullptr;
  QLineEdit* window_size_ = nullptr;
};

class SmppLinkView : public QDialog {
 public:
  SmppLinkView(SmppLinkDialog& model, QWidget* parent);
  // The OK button: true when the model accepted (the dialog is then accepted).
  bool TryOk();
  // Opens the advanced dialog modally on a copy of the advanced text.
  void OpenAdvanced();

 private:
  void Store();
  void Enable();
  void ShowRoutes();
  void FocusFault();

  SmppLinkDialog& model_;
  QRadioButton* v33_ = nullptr;
  QRadioButton* v34_ = nullptr;
  QLineEdit* host_ = nullptr;
  QLineEdit* port_ = nullptr;
  QCheckBox* ssl_ = nullptr;
  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* address_range_ = nullptr;
  QLineEdit* system_type_ = nullptr;
  QLineEdit* sender_ = nullptr;
  QCheckBox* override_ = nullptr;
  QCheckBox* receive_ = nullptr;
  QLabel* account_label_ = nullptr;
  QComboBox* accounts_ = nullptr;
  QCheckBox* receive_mms_ = nullptr;
  QPushButton* mms_settings_ = nullptr;
  QCheckBox* any_traffic_ = nullptr;
  QLineEdit* route_field_ = nullptr;
  QListWidget* routes_ = nullptr;
  QPushButton* advanced_ = nullptr;
};

// The SMSC page's SMPP hook: the dialog over owner for text (Add, Properties, Test); in test
// mode OK is performed at once. True for OK with text rewritten.
bool ShowSmppLinkDialog(QWidget* owner, const SmscPage& page, std::string& text);

}  // namespace control
