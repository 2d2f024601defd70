// Lists of the outbound queue, received SMS and received MMS, and their dialogs' actions.
#include "control/model/message_lists.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <utility>

#include "control/model/control_text.h"
#include "control/model/launcher.h"
#include "control/model/prompter.h"
#include "mms/parsed_mms_file.h"
#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/unique_fd.h"
#include "quendal/gsm_text.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "queue/queue_walk.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/directory_tree.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_frame.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_search.h"

namespace control {

namespace {

constexpr const char* kTag = "MessageLists";
// A queue file is a few kilobytes; a huge one is broken and only its start matters.
constexpr size_t kMaxQueueFileRead = 16u << 20;
constexpr size_t kMmsHeaderRead = 8191;
constexpr size_t kAddressMax = 149;
constexpr size_t kSubjectMax = 499;
constexpr size_t kCellMax = 499;
constexpr size_t kTextLimit = 7168;
constexpr size_t kKeyMax = 249;

std::mutex g_timings_mutex;
MessageDeleteTimings g_timings;

// The kept sort state of each kind: +k up, -k down by field k.
constexpr int kFirstSort[3] = {+4, -4, -4};
int g_sort_state[3] = {+4, -4, -4};

size_t KindIndex(MessageListKind kind) {
  return static_cast<size_t>(kind);
}

// Local time as "YYYY-MM-DD hh:mm:ss", so that text order is time order.
std::string ListTime(time_t when) {
  const platform::LocalTime t = platform::ToLocalTime(when);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

// When a file was made (see DataFileMadeNs); a queue file a retry wrote again in place keeps
// its first time in FirstAttemptTime.
std::string ListTime(const platform::DirEntry& entry, const SMSMessageRecord* record = nullptr) {
  time_t when = static_cast<time_t>(DataFileMadeNs(entry) / 1000000000LL);
  if (record != nullptr && record->first_attempt_time.year > 2000)
    when = std::min(when, SystemTimeToUnix(record->first_attempt_time));
  return ListTime(when);
}

bool ReadQueueFileAt(const std::string& path, SMSMessageRecord& record) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  ReadQueueFile(fd.get(), record);
  return true;
}

std::string OutboundStatus(const SMSMessageRecord& record) {
  if (record.retry_count == 0) return "Queued";
  char buf[64];
  std::snprintf(buf, sizeof buf, "Retry - %2u attempt(s)", record.retry_count);
  std::string status = buf;
  if (!record.last_error_info.empty()) status += " - " + record.last_error_info;
  return status;
}

std::string ReceivedText(const SMSMessageRecord& record) {
  std::string text;
  if (record.binary && IsDcsGsm7Bit(record.dcs)) {
    text = GSM7ToUTF8String(record.udh, record.data);
  } else if (record.binary && IsDcsUcs2(record.dcs)) {
    text = HexUcs2ToUtf8(record.data);
  } else {
    text = record.data;
  }
  return UTF8ToLocalString(text, kTextLimit);
}

// Walks one pattern of a received folder (the folder and its queue subdirectories) and adds a
// row per readable file through make_row.
template <typename MakeRow>
void WalkReceived(const std::string& directory, std::string_view pattern, MessageListTable& table,
                  size_t max_rows, MakeRow make_row) {
  QueueWalk walk;
  for (bool more = QueueDirFindFirst(walk, directory, false, pattern); more;
       more = QueueDirFindNext(walk)) {
    ++table.total;
    if (table.rows.size() >= max_rows) continue;
    MessageListRow row;
    if (make_row(directory + walk.result, walk, row)) table.rows.push_back(std::move(row));
  }
  QueueDirFindClose(walk);
}

// A value of an MMS header line: after the colon and blanks, cut to max bytes on a character
// boundary.
std::string HeaderValue(std::string_view line, size_t name_length, size_t max) {
  std::string_view value = line.substr(name_length);
  while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.remove_prefix(1);
  return std::string(CutUtf8(value, max));
}

std::string CutAtRoutingType(std::string value) {
  static constexpr std::string_view kType = "/TYPE=";
  for (size_t i = 0; i + kType.size() <= value.size(); ++i) {
    if (StartsWithNoCase(std::string_view(value).substr(i), kType)) {
      value.resize(i);
      break;
    }
  }
  return value;
}

// Calls line_fn for each line of text as the queue reader walks them: blanks before it skipped,
// ended by CR, LF or NUL.
template <typename LineFn>
void ForEachLine(std::string_view text, LineFn line_fn) {
  size_t pos = 0;
  while (true) {
    pos = SkipWhitespace(text, pos);
    if (pos >= text.size()) return;
    const std::string_view rest = text.substr(pos);
    const size_t length = SplitLineAtBreak(rest);
    if (length == 0) return;  // a NUL ends the text
    line_fn(rest.substr(0, length));
    pos += length;
  }
}

bool MakeMmsRow(const std::string& path, const QueueWalk& walk, MessageListRow& row) {
  std::string text;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  text.resize(kMmsHeaderRead);
  const platform::IoResult read = platform::ReadWithRetry(fd.get(), text.data(), text.size());
  if (!read.ok) return false;
  text.resize(read.bytes);
  std::string from, to, subject;
  ForEachLine(text, [&](std::string_view line) {
    if (StartsWithNoCase(line, "From:")) {
      from = CutAtRoutingType(HeaderValue(line, 5, kAddressMax));
    } else if (StartsWithNoCase(line, "To:")) {
      to = CutAtRoutingType(HeaderValue(line, 3, kAddressMax));
    } else if (StartsWithNoCase(line, "Subject:")) {
      subject = HeaderValue(line, 8, kSubjectMax);
    }
  });
  row.fields = {walk.result, walk.file_entry.name, from, to, ListTime(walk.file_entry), subject};
  return true;
}

void Pause(std::chrono::milliseconds wait) {
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

}  // namespace

void ReadQueueFile(int fd, SMSMessageRecord& record) {
  record = SMSMessageRecord{};
  const platform::FileInfo info = platform::StatFd(fd);
  if (!info.exists) return;
  std::string text(std::min<uint64_t>(info.size, kMaxQueueFileRead), '\0');
  const platform::IoResult read = platform::ReadAtWithRetry(fd, text.data(), text.size(), 0);
  if (!read.ok) {
    DebugLogF(kTag, "Error %d reading a queue file: %s", errno, std::strerror(errno));
    return;
  }
  text.resize(read.bytes);
  QueueFileReadRules rules;
  rules.error_block_anywhere = true;
  rules.on_is_yes = false;
  rules.resolve_route_name = false;
  LoadSMSMessageFromText(text, record, rules);
}

bool IsDcsGsm7Bit(uint8_t dcs) {
  if ((dcs & 0xC0) == 0x00) return (dcs & 0x0C) == 0x00;
  if ((dcs & 0xF0) == 0xF0) return (dcs & 0x04) == 0;
  return (dcs & 0xF0) == 0xD0 || (dcs & 0xF0) == 0xC0;
}

bool IsDcsUcs2(uint8_t dcs) {
  if ((dcs & 0xC0) == 0x00) return (dcs & 0x08) != 0;
  return (dcs & 0xF0) == 0xE0;
}

std::string UTF8ToLocalString(std::string_view text, size_t limit) {
  std::string out(CutUtf8(text, limit));
  std::replace(out.begin(), out.end(), '\0', '-');
  return out;
}

std::string MessageListDirectory(MessageListKind kind) {
  switch (kind) {
    case MessageListKind::kOutboundQueue:
      return platform::WithTrailingSlash(GetQueueDirectory("", "", 0, nullptr));
    case MessageListKind::kReceivedSms:
      return GetSmsInDirectory();
    case MessageListKind::kReceivedMms:
      return GetMMSInDirectory();
  }
  return {};
}

void ListOutboundQueue(const std::string& directory, MessageListTable& table, size_t max_rows) {
  table = MessageListTable{};
  const std::string base = platform::WithTrailingSlash(directory);
  for (const platform::DirEntry& dir : platform::ListDirectory(base, "*")) {
    if (!dir.is_dir) continue;
    const bool own = dir.name == ".";
    const std::string folder = own ? base : base + dir.name + "/";
    for (const platform::DirEntry& file : platform::ListDirectory(folder, "*.REQ")) {
      if (file.is_dir) continue;
      ++table.total;
      if (table.rows.size() >= max_rows) continue;
      SMSMessageRecord record;
      if (!ReadQueueFileAt(folder + file.name, record) || record.recipient.empty()) continue;
      MessageListRow row;
      row.fields = {own ? file.name : dir.name + "/" + file.name,
                    file.name,
                    record.submit_user,
                    record.recipient,
                    ListTime(file, &record),
                    OutboundStatus(record)};
      table.rows.push_back(std::move(row));
    }
  }
}

void ListReceivedSms(const std::string& directory, MessageListTable& table, size_t max_rows) {
  table = MessageListTable{};
  const std::string base = platform::WithTrailingSlash(directory);
  const std::pair<std::string_view, const char*> walks[] = {
      {"*.IN", "Queued"}, {"*.REC", "Queued"}, {"*.SMS", "Received"}};
  for (const auto& [pattern, status] : walks) {
    WalkReceived(base, pattern, table, max_rows,
                 [status](const std::string& path, const QueueWalk& walk, MessageListRow& row) {
                   SMSMessageRecord record;
                   if (!ReadQueueFileAt(path, record)) return false;
                   row.fields = {walk.result,         walk.file_entry.name,      record.sender,
                                 record.recipient,    ListTime(walk.file_entry), status,
                                 ReceivedText(record)};
                   return true;
                 });
  }
}

void ListReceivedMms(const std::string& directory, MessageListTable& table, size_t max_rows) {
  table = MessageListTable{};
  WalkReceived(platform::WithTrailingSlash(directory), "*.HDR", table, max_rows, MakeMmsRow);
}

void ListMessages(MessageListKind kind, const std::string& directory, MessageListTable& table,
                  size_t max_rows) {
  switch (kind) {
    case MessageListKind::kOutboundQueue:
      return ListOutboundQueue(directory, table, max_rows);
    case MessageListKind::kReceivedSms:
      return ListReceivedSms(directory, table, max_rows);
    case MessageListKind::kReceivedMms:
      return ListReceivedMms(directory, table, max_rows);
  }
}

int CompareRowsField(const MessageListRow& a, const MessageListRow& b, size_t field) {
  const std::string_view x = field < a.fields.size() ? a.fields[field] : std::string_view();
  const std::string_view y = field < b.fields.size() ? b.fields[field] : std::string_view();
  return CompareForSort(x, y);
}

void SortMessageRows(std::vector<MessageListRow>& rows, int sort_state) {
  if (sort_state == 0) return;
  const size_t field = static_cast<size_t>(sort_state < 0 ? -sort_state : sort_state);
  const bool down = sort_state < 0;
  std::stable_sort(rows.begin(), rows.end(),
                   [field, down](const MessageListRow& a, const MessageListRow& b) {
                     const int c = CompareRowsField(a, b, field);
                     return down ? c > 0 : c < 0;
                   });
}

void SetMessageDeleteTimings(const MessageDeleteTimings& timings) {
  std::lock_guard<std::mutex> lock(g_timings_mutex);
  g_timings = timings;
}

MessageDeleteTimings GetMessageDeleteTimings() {
  std::lock_guard<std::mutex> lock(g_timings_mutex);
  return g_timings;
}

void ThreadDeleteFileRetry(const std::string& path, MessageDeleteTimings timings) {
  const auto start = std::chrono::steady_clock::now();
  while (platform::StatPath(path).exists &&
         std::chrono::steady_clock::now() - start < timings.retry_limit) {
    if (platform::TryDeleteIfUnused(path) || !platform::StatPath(path).exists) return;
    if (!SleepUnlessStopping(static_cast<int>(timings.retry_interval.count()))) return;
  }
}

void ResetMessageListSortStates() {
  std::copy(std::begin(kFirstSort), std::end(kFirstSort), std::begin(g_sort_state));
}

MessageListDialog::MessageListDialog(MessageListKind kind, std::string directory)
    : kind_(kind),
      directory_(directory.empty() ? MessageListDirectory(kind)
                                   : platform::WithTrailingSlash(std::move(directory))) {}

void MessageListDialog::Open() {
  MessageListTable table;
  ListMessages(kind_, directory_, table);
  SortMessageRows(table.rows, kFirstSort[KindIndex(kind_)]);
  std::lock_guard<std::mutex> lock(mutex_);
  table_ = std::move(table);
}

std::string MessageListDialog::FirstSelectedKey(const std::vector<size_t>& selected) const {
  if (selected.empty()) return {};
  const size_t first = *std::min_element(selected.begin(), selected.end());
  if (first >= table_.rows.size()) return {};
  return std::string(CutUtf8(table_.rows[first].fields[0], kKeyMax));
}

MessageListSelection MessageListDialog::Reselect(const std::string& remembered,
                                                 bool refreshed) const {
  MessageListSelection result;
  result.refreshed = refreshed;
  if (remembered.empty()) return result;
  for (size_t i = 0; i < table_.rows.size(); ++i) {
    if (EqualsNoCase(CutUtf8(table_.rows[i].fields[0], kKeyMax), remembered)) {
      result.selected = i;
      break;
    }
  }
  return result;
}

MessageListSelection MessageListDialog::Refresh(const std::vector<size_t>& selected) {
  if (selected.size() >= 2) return {};
  // Listed outside the lock: a large queue takes a while, and the view keeps drawing meanwhile.
  MessageListTable table;
  ListMessages(kind_, directory_, table);
  SortMessageRows(table.rows, g_sort_state[KindIndex(kind_)]);
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string remembered = FirstSelectedKey(selected);
  table_ = std::move(table);
  return Reselect(remembered, true);
}

MessageListSelection MessageListDialog::SortByColumn(size_t column,
                                                     const std::vector<size_t>& selected) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string remembered = FirstSelectedKey(selected);
  if (table_.rows.empty()) return {};
  int& state = g_sort_state[KindIndex(kind_)];
  const int field = static_cast<int>(column) + 1;
  state = state == field ? -field : field;
  SortMessageRows(table_.rows, state);
  return Reselect(remembered, false);
}

std::string MessageListDialog::View(const std::vector<size_t>& selected) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (selected.empty()) return {};
    const size_t first = *std::min_element(selected.begin(), selected.end());
    if (first >= table_.rows.size()) return {};
    path = directory_ + table_.rows[first].fields[0];
  }
  switch (kind_) {
    case MessageListKind::kOutboundQueue:
      ProgramLauncher().Edit(path);
      break;
    case MessageListKind::kReceivedSms:
      ProgramLauncher().Open(path, "");
      ProgramLauncher().Edit(path);
      break;
    case MessageListKind::kReceivedMms:
      break;
  }
  return path;
}

bool MessageListDialog::Delete(const std::vector<size_t>& selected) {
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t row : selected) {
      if (row < table_.rows.size()) keys.push_back(table_.rows[row].fields[0]);
    }
  }
  if (keys.empty()) return false;
  const std::string question =
      keys.size() == 1 ? "Delete Message?" : "Delete " + std::to_string(keys.size()) + " messages?";
  if (ProgramPrompter().Ask(question, PromptButtons::kYesNo, PromptIcon::kQuestion) !=
      PromptAnswer::kYes)
    return false;
  const MessageDeleteTimings timings = GetMessageDeleteTimings();
  for (const std::string& key : keys) {
    const std::string path = directory_ + key;
    platform::TryDeleteIfUnused(path);
    const bool still_there = platform::StatPath(path).exists;
    if (kind_ == MessageListKind::kReceivedMms) {
      // A header that stays comes back at the next refresh; its parts stay with it.
      if (!still_there) DeleteDirectoryTree(mms::PartFolderOf(path));
    } else if (still_there) {
      // A service thread holds it: it goes once that thread lets go.
      DebugLogF(kTag, "%s is in use; deleting it in the background", path.c_str());
      StartFramedThread("ThreadDeleteFileRetry",
                        [path, timings] { ThreadDeleteFileRetry(path, timings); });
      Pause(timings.pause_after_held);
    }
  }
  // Rows leave once all files were tried: a key set keeps a large selection from scanning the
  // table once per row.
  const std::unordered_set<std::string> gone(keys.begin(), keys.end());
  std::lock_guard<std::mutex> lock(mutex_);
  auto& rows = table_.rows;
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [&](const MessageListRow& r) { return gone.count(r.fields[0]) != 0; }),
             rows.end());
  return true;
}

std::string MessageListDialog::Title() const {
  switch (kind_) {
    case MessageListKind::kOutboundQueue:
      return "Outbound SMS Queue";
    case MessageListKind::kReceivedSms:
      return "Received SMS Messages";
    case MessageListKind::kReceivedMms:
      return "Received MMS Messages";
  }
  return {};
}

std::string MessageListDialog::StatusText() const {
  std::string prefix;
  std::string none = "None";
  switch (kind_) {
    case MessageListKind::kOutboundQueue:
      prefix = "Outbound SMS Message Queue:  ";
      none = "Empty";
      break;
    case MessageListKind::kReceivedSms:
      prefix = "Received SMS Messages:  ";
      break;
    case MessageListKind::kReceivedMms:
      prefix = "Received MMS Messages:  ";
      break;
  }
  const size_t total = this->total();
  if (total == 0) return prefix + none;
  return prefix + std::to_string(total) + " message" + (total > 1 ? "s" : "");
}

int MessageListDialog::sort_state() const {
  return g_sort_state[KindIndex(kind_)];
}

size_t MessageListDialog::total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return table_.total;
}

std::string MessageListDialog::FullPath(size_t row) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (row >= table_.rows.size()) return {};
  return directory_ + table_.rows[row].fields[0];
}

size_t MessageListDialog::RowCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return table_.rows.size();
}

size_t MessageListDialog::ColumnCount() const {
  return kind_ == MessageListKind::kReceivedSms ? 6 : 5;
}

std::string MessageListDialog::ColumnTitle(size_t column) const {
  static const char* const kOutbound[] = {"ID", "Submit User", "Recipient", "Submit Time",
                                          "Status"};
  static const char* const kSms[] = {"ID", "Sender", "Recipient", "Receive Time", "Status", "Text"};
  static const char* const kMms[] = {"ID", "Sender", "Recipient", "Receive Time", "Subject"};
  if (column >= ColumnCount()) return {};
  switch (kind_) {
    case MessageListKind::kOutboundQueue:
      return kOutbound[column];
    case MessageListKind::kReceivedSms:
      return kSms[column];
    case MessageListKind::kReceivedMms:
      return kMms[column];
  }
  return {};
}

std::string MessageListDialog::Cell(size_t row, size_t column) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (row >= table_.rows.size()) return {};
  const std::vector<std::string>& fields = table_.rows[row].fields;
  if (column + 1 >= fields.size()) return {};
  return std::string(CutUtf8(fields[column + 1], kCellMax));
}

MmsMessageDetails ReadMmsMessageDetails(const std::string& header_path) {
  MmsMessageDetails details;
  platform::UniqueFd fd(::open(header_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return details;
  std::string text(kMmsHeaderRead, '\0');
  const platform::IoResult read = platform::ReadWithRetry(fd.get(), text.data(), text.size());
  if (!read.ok) return details;
  text.resize(read.bytes);
  details.header_text = text.substr(0, text.find('\0'));
  static constexpr std::string_view kLocation = "X-ZorvatMMS-Content-Location:";
  ForEachLine(text, [&](std::string_view line) {
    if (!StartsWithNoCase(line, kLocation)) return;
    std::string_view value = line.substr(kLocation.size());
    while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.remove_prefix(1);
    const size_t semicolon = value.find(';');
    const std::string_view location = value.substr(0, semicolon);
    const size_t slash = location.rfind('\\');
    std::string entry(slash == std::string_view::npos ? location : location.substr(slash + 1));
    if (semicolon != std::string_view::npos) {
      std::string_view type = value.substr(semicolon + 1);
      type = type.substr(0, type.find(';'));
      type = CutUtf8(type, kAddressMax);
      if (!type.empty()) entry += " (" + std::string(type) + ")";
    }
    entry += "\t";
    entry += location;
    details.parts.push_back(std::move(entry));
  });
  return details;
}

bool ViewMmsPart(const std::string& entry, const std::string& mms_in_dir) {
  const size_t tab = entry.find('\t');
  if (tab == std::string::npos) return false;
  const std::string location = entry.substr(tab + 1);
  const std::string path = mms::MmsPartPath(location, platform::WithTrailingSlash(mms_in_dir));
  if (path.empty()) {
    DebugLogF(kTag, "Part location %s is not inside MMS-IN", location.c_str());
    return false;
  }
  const std::string_view file_name = std::string_view(location).substr(location.rfind('\\') + 1);
  const bool smil = FindSubstringNoCase(entry, "application/smil") != std::string::npos;
  const bool bare_text = file_name.find('.') == std::string_view::npos &&
                         FindSubstringNoCase(entry, "text/") != std::string::npos;
  if (smil || bare_text || IsExecutableFileType(path)) return ProgramLauncher().Edit(path);
  return ProgramLauncher().Open(path, platform::DirectoryOf(path));
}

}  // namespace control
