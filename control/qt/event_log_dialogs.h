// The event viewer and the "E-Mail System Alerts" dialog as modal Qt dialogs over their models.
#pragma once

#include <QDialog>

#include "control/model/alert_settings.h"
#include "control/model/event_log_view.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;

namespace control {

class EventLogDialog : public QDialog {
 public:
  // viewer must outlive the dialog; it is opened (read from the start) here.
  EventLogDialog(EventLogViewer& viewer, QWidget* parent);
  ~EventLogDialog() override;

  QListWidget* list() const { return list_; }
  QPushButton* clear_button() const { return clear_; }

 private:
  void Fill();

  EventLogViewer& viewer_;
  QListWidget* list_ = nullptr;
  QPushButton* clear_ = nullptr;
  QTimer* timer_ = nullptr;
};

class AlertDialog : public QDialog {
 public:
  // model must outlive the dialog; it is filled from the settings here.
  AlertDialog(AlertSettingsDialog& model, QWidget* parent);
  ~AlertDialog() override;

  QCheckBox* box(AlertSettingsDialog::Control id) const;
  QLineEdit* edit(AlertSettingsDialog::Control id) const;
  // OK: stores the keys and closes, unless they cannot be written.
  void accept() override;

 private:
  void Show();

  AlertSettingsDialog& model_;
  QCheckBox* enable_ = nullptr;
  QCheckBox* info_ = nullptr;
  QCheckBox* warning_ = nullptr;
  QCheckBox* error_ = nullptr;
  QCheckBox* queue_ = nullptr;
  QLabel* recipient_label_ = nullptr;
  QLabel* sender_label_ = nullptr;
  QLabel* threshold_label_ = nullptr;
  QLineEdit* recipient_ = nullptr;
  QLineEdit* sender_ = nullptr;
  QLineEdit* threshold_ = nullptr;
};

}  // namespace control
