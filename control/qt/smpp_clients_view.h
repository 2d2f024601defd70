// The "SMPP Server Configuration Options" and "SMPP Client Connections" dialogs over their models.
#pragma once

#include <QDialog>

#include "control/model/smpp_clients.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;

namespace control {

class SmppServerOptionsView : public QDialog {
 public:
  SmppServerOptionsView(SmppServerOptionsDialog& model, QWidget* parent);
  QCheckBox* tlv_box() const { return tlv_; }
  QComboBox* charset_list() const { return charset_; }
  QLineEdit* enquire_link_field() const { return enquire_; }
  QLineEdit* max_connections_field() const { return max_; }
  void accept() override;

 private:
  SmppServerOptionsDialog& model_;
  QCheckBox* tlv_ = nullptr;
  QComboBox* charset_ = nullptr;
  QLineEdit* enquire_ = nullptr;
  QLineEdit* max_ = nullptr;
};

// Runs the options dialog modally; it writes its keys only on OK.
void ShowSmppServerOptionsDialog(QWidget* parent);

class SmppClientsView : public QDialog {
 public:
  // Refreshes at once and every 5 seconds while open.
  SmppClientsView(SmppClientsDialog& model, QWidget* parent);
  QListWidget* list() const { return list_; }
  QLabel* details() const { return details_; }
  QPushButton* stats_button() const { return stats_; }
  QPushButton* edit_button() const { return edit_; }
  QPushButton* suspend_button() const { return suspend_; }
  // One refresh now, as the timer does.
  void RefreshNow();

 private:
  void Redraw();

  SmppClientsDialog& model_;
  QListWidget* list_ = nullptr;
  QLabel* details_ = nullptr;
  QPushButton* stats_ = nullptr;
  QPushButton* edit_ = nullptr;
  QPushButton* suspend_ = nullptr;
  QTimer* timer_ = nullptr;
};

// Runs the client connections dialog modally, its buttons opening the account and statistics
// dialogs. The Status page's "View" beside the SMPP clients calls this.
void ShowSmppClientsDialog(QWidget* parent);

}  // namespace control
