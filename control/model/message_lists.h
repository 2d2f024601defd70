// The control program's three lists of message files (the gateway's outbound queue, the
// received SMS and the received MMS): one row per file, their order, and the state and actions
// of the dialogs that show them. Files are read without locks: the services claim with flock,
// so a look never holds up a sender.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/model/table_rows.h"
#include "queue/queue_file.h"

namespace control {

// Rows one listing keeps at most; the total counts on past it.
constexpr size_t kMessageListMaxRows = 100000;

// Fills record from the queue file open on fd as the services read the format, except that a
// retry block before the header counts and "On" is no yes. A file whose size cannot be read
// leaves the record empty. Blocks on the read.
void ReadQueueFile(int fd, SMSMessageRecord& record);

// Alphabet tests of a received message's data coding scheme.
bool IsDcsGsm7Bit(uint8_t dcs);
bool IsDcsUcs2(uint8_t dcs);
// text (UTF-8) as a cell shows it: at most limit bytes, cut on a character boundary, a NUL shown
// as "-".
std::string UTF8ToLocalString(std::string_view text, size_t limit);

// One file of a list. fields[0] is the path relative to the listed directory ("name" or
// "subdirectory/name"), never shown; fields[1..] are the columns.
struct MessageListRow {
  std::vector<std::string> fields;
};

// The rows of one listing and the number of matching files it saw (also those past the row
// limit and those that gave no row).
struct MessageListTable {
  std::vector<MessageListRow> rows;
  size_t total = 0;
};

enum class MessageListKind { kOutboundQueue, kReceivedSms, kReceivedMms };

// The directory a kind lists, ending in "/": the outbound queue ([PARLEN] QDir, else Q), SMS-IN
// or MMS-IN of the data root.
std::string MessageListDirectory(MessageListKind kind);
// Lists directory into table (emptied first). Outbound: *.REQ of the directory and of each
// direct subdirectory, a file without PhoneNumber gives no row. Received SMS: *.IN and *.REC
// ("Queued") then *.SMS ("Received") of the directory and its queue subdirectories. Received
// MMS: *.HDR the same way. Blocks on the reads.
void ListOutboundQueue(const std::string& directory, MessageListTable& table,
                       size_t max_rows = kMessageListMaxRows);
void ListReceivedSms(const std::string& directory, MessageListTable& table,
                     size_t max_rows = kMessageListMaxRows);
void ListReceivedMms(const std::string& directory, MessageListTable& table,
                     size_t max_rows = kMessageListMaxRows);
void ListMessages(MessageListKind kind, const std::string& directory, MessageListTable& table,
                  size_t max_rows = kMessageListMaxRows);

// Field `field` of a and b compared with one ASCII case fold: negative, 0 or positive. A row
// without that field compares as empty.
int CompareRowsField(const MessageListRow& a, const MessageListRow& b, size_t field);
// Sorts rows by a sort state: +k ascending, -k descending by field k (1..6).
void SortMessageRows(std::vector<MessageListRow>& rows, int sort_state);

// The waits of deletes of files a service still holds. Tests shorten them.
struct MessageDeleteTimings {
  std::chrono::milliseconds retry_interval{5000};
  std::chrono::milliseconds retry_limit{120000};
  std::chrono::milliseconds pause_after_held{2000};  // before the next selected row
};
void SetMessageDeleteTimings(const MessageDeleteTimings& timings);
MessageDeleteTimings GetMessageDeleteTimings();

// Tries to delete path (only when no one holds a lock on it) every retry_interval until it is
// gone or retry_limit has passed; a file that outlives that stays. Body of a thread of its own.
void ThreadDeleteFileRetry(const std::string& path, MessageDeleteTimings timings);

// What a dialog's refresh or sort leaves selected: nothing, or one row.
struct MessageListSelection {
  bool refreshed = false;          // the rows were replaced
  std::optional<size_t> selected;  // the row to select, focus and show; none: row 0 shown
};

// One open list dialog of a kind: its rows (the cells the view asks for), status text, sort,
// refresh, view and delete. The sort state of each kind lives as long as the program. Window
// thread; the rows are guarded by a lock of the dialog's own.
class MessageListDialog : public TableRows {
 public:
  // directory: where the kind's files are; empty for MessageListDirectory(kind).
  explicit MessageListDialog(MessageListKind kind, std::string directory = "");

  // Lists the files and sorts them by the kind's first sort (Submit Time up for the queue,
  // Receive Time down for the received lists), whatever the kept sort state.
  void Open();
  // A timer tick: with two or more rows selected nothing changes; otherwise the files are
  // listed again, sorted by the kept state, and the one selected row is found again by its
  // file.
  MessageListSelection Refresh(const std::vector<size_t>& selected);
  // A click on column (0-based): the same column again turns the order, another one sorts up.
  MessageListSelection SortByColumn(size_t column, const std::vector<size_t>& selected);
  // View of the first selected row: the queue file in the text editor; a received SMS to the
  // desktop's opener and then the editor. For a received MMS nothing is started: the result is
  // the .HDR path for the details dialog. Empty when no row is selected.
  std::string View(const std::vector<size_t>& selected);
  // Asks "Delete Message?" / "Delete N messages?" and on Yes deletes the selected rows' files
  // and rows. A queue or SMS file still held by a service leaves the list and is retried in the
  // background; a received MMS goes with its part folder. True when rows were removed.
  bool Delete(const std::vector<size_t>& selected);

  std::string Title() const;
  // "<prefix>  N message(s)" from the last listing's total, or "Empty" / "None".
  std::string StatusText() const;
  int sort_state() const;
  size_t total() const;
  // The full path of a row's file; empty beyond the table.
  std::string FullPath(size_t row) const;
  const std::string& directory() const { return directory_; }
  MessageListKind kind() const { return kind_; }

  size_t RowCount() const override;
  size_t ColumnCount() const override;
  std::string ColumnTitle(size_t column) const override;
  // At most 499 characters of the field; empty beyond the table.
  std::string Cell(size_t row, size_t column) const override;

 private:
  MessageListSelection Reselect(const std::string& remembered, bool refreshed) const;
  std::string FirstSelectedKey(const std::vector<size_t>& selected) const;

  MessageListKind kind_;
  std::string directory_;
  mutable std::mutex mutex_;
  MessageListTable table_;
};

// Sets the kept sort states back to their first sorts. Tests only.
void ResetMessageListSortStates();

// The details of one received MMS: the header file's text and one entry per part, as
// "<file name> (<type>)\t<location>" ("<file name>\t<location>" without a type).
struct MmsMessageDetails {
  std::string header_text;
  std::vector<std::string> parts;
};
// Reads the first 8191 bytes of the .HDR file; empty details when it cannot be read.
MmsMessageDetails ReadMmsMessageDetails(const std::string& header_path);
// Opens one part entry: a SMIL part, or a text part whose file has no extension, in the text
// editor; any other to the desktop's opener in the part's folder, except an executable file,
// which opens as text. False when the entry names no part inside mms_in_dir.
bool ViewMmsPart(const std::string& entry, const std::string& mms_in_dir);

}  // namespace control
