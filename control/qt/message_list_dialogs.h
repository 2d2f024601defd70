// The outbound queue, received SMS and received MMS dialogs, and the details of one received
// MMS, as modal Qt dialogs over the message-list model.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include "control/model/message_lists.h"

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class QTimer;

namespace control {

class RowTableModel;

// Entry points of the pages' "View" buttons: the dialog of the kind, modal. 1 for Close, 0 for
// Esc.
int ShowOutboundQueueDialog(QWidget* parent);
int ShowReceivedSmsDialog(QWidget* parent);
int ShowReceivedMmsDialog(QWidget* parent);
// The details of the received MMS whose .HDR file is header_path, modal. 1 for OK, 0 otherwise.
int ShowMmsDetailsDialog(const std::string& header_path, QWidget* parent);

class MessageListWindow : public QDialog {
 public:
  // Lists the kind's files (in directory; empty: the kind's own folder) and refreshes every
  // minute while open.
  MessageListWindow(MessageListKind kind, QWidget* parent, std::string directory = "");
  ~MessageListWindow() override;

  // A timer tick, as the minute's timer runs it.
  void Refresh();
  // The selected rows, in row order.
  std::vector<size_t> SelectedRows() const;
  void ViewSelected();
  void DeleteSelected();

  MessageListDialog& model() { return *model_; }
  QTableView* table() const { return table_; }
  QLabel* status() const { return status_; }
  QPushButton* view_button() const { return view_; }
  QPushButton* delete_button() const { return delete_; }
  QPushButton* close_button() const { return close_; }
  QTimer* refresh_timer() const { return timer_; }

 protected:
  // Enter views and Delete deletes in the list (Enter would otherwise reach Close); the
  // columns follow the list's width.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void SortBy(int column);
  void Apply(const MessageListSelection& selection);
  void ShowStatus();

  std::unique_ptr<MessageListDialog> model_;
  RowTableModel* rows_ = nullptr;
  QTableView* table_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* view_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* close_ = nullptr;
  QTimer* timer_ = nullptr;
};

class MmsDetailsWindow : public QDialog {
 public:
  // Reads header_path; parts open relative to mms_in_dir (empty: the data root's MMS-IN).
  MmsDetailsWindow(const std::string& header_path, QWidget* parent, std::string mms_in_dir = "");

  // Opens the selected part.
  void ViewSelected();

  QPlainTextEdit* header() const { return header_; }
  QListWidget* parts() const { return parts_; }
  QPushButton* view_button() const { return view_; }

 private:
  std::string mms_in_dir_;
  QPlainTextEdit* header_ = nullptr;
  QListWidget* parts_ = nullptr;
  QPushButton* view_ = nullptr;
};

}  // namespace control
