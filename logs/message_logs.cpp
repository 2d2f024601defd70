// SMSOUT, SMSIN and SMSWEB: line builders, content shown as text or hexadecimal data, and the
// per-log lock, daily file and append.
#include "logs/message_logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "logs/log_append_internal.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "quendal/gsm_text.h"
#include "runtime/debug_log.h"
#include "runtime/file_retry.h"
#include "runtime/security.h"
#include "runtime/settings_record.h"
#include "text/text_encodings.h"
#include "text/text_format.h"

namespace {

constexpr size_t kMaxItem = 1023;   // line head, each extras item, a whole SMSWEB line
constexpr size_t kMaxData = 16383;  // message data taken into a line
constexpr std::string_view kLineEnd = "\r\n";

std::atomic<time_t (*)()> g_clock{nullptr};

platform::LocalTime EventTime() {
  time_t (*clock)() = g_clock.load(std::memory_order_relaxed);
  return platform::ToLocalTime(clock ? clock() : std::time(nullptr));
}

enum LogKind { kOutLog = 0, kInLog = 1, kWebLog = 2 };

struct MessageLog {
  const char* prefix;
  std::mutex lock;
  platform::UniqueFd file;
  // Date of the open file, kept also when the open failed, so a failing file is tried again only
  // on the next day. 0: none yet.
  int year = 0;
  int month = 0;
  int day = 0;
};

MessageLog& Log(LogKind kind) {
  // Never destroyed: threads may still log while static objects go away at exit.
  static auto* logs = [] {
    auto* made = new std::array<MessageLog, 3>();
    (*made)[kOutLog].prefix = "SMSOUT";
    (*made)[kInLog].prefix = "SMSIN";
    (*made)[kWebLog].prefix = "SMSWEB";
    return made;
  }();
  return (*logs)[kind];
}

// Lock held.
bool OpenLocked(MessageLog& log, int year, int month, int day) {
  char name[40];
  std::snprintf(name, sizeof name, "%s-%04u%02u%02u.LOG", log.prefix, static_cast<unsigned>(year),
                static_cast<unsigned>(month), static_cast<unsigned>(day));
  std::string path = GetLogDirectory() + name;
  // Appends only: every line lands whole at the end, whatever else has the file open.
  log.file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC,
                        GetOpenSecurityAttributes()->file_mode));
  log.year = year;
  log.month = month;
  log.day = day;
  if (!log.file)
    DebugLogF("MessageLog", "Unable to open %s: %s", path.c_str(), std::strerror(errno));
  return log.file.valid();
}

bool OpenToday(LogKind kind) {
  MessageLog& log = Log(kind);
  std::lock_guard<std::mutex> lock(log.lock);
  if (log.file) return true;
  const platform::LocalTime t = EventTime();
  return OpenLocked(log, t.year, t.month, t.day);
}

void Close(LogKind kind) {
  MessageLog& log = Log(kind);
  std::lock_guard<std::mutex> lock(log.lock);
  log.file.reset();
  // Forgetting the date lets a later line reopen the file instead of being lost.
  log.year = log.month = log.day = 0;
}

bool SameDate(const MessageLog& log, const LogFileKey& file) {
  return log.year == file.year && log.month == file.month && log.day == file.day;
}

// The lines go into the file of their own date, so a line stamped 23:59:59 stays in the old file
// even when it reaches the lock after midnight.
void WriteLogFile(LogKind kind, const LogFileKey& file, std::string_view text) {
  MessageLog& log = Log(kind);
  {
    std::lock_guard<std::mutex> lock(log.lock);
    if (!SameDate(log, file)) {
      log.file.reset();
      OpenLocked(log, file.year, file.month, file.day);
    }
    if (log.file) {
      WriteFileText(log.file.get(), text);
      if (kind == kOutLog && Settings().flush_out_log) ::fdatasync(log.file.get());
    }
  }
  if (Settings().debug) WriteConsoleLine(STDOUT_FILENO, text);
}

// The writer of one log, as the shared append step takes it.
template <LogKind kKind>
void WriteLogFileOf(const LogFileKey& file, std::string_view text) {
  WriteLogFile(kKind, file, text);
}

void AppendLine(LogKind kind, std::string_view line, const platform::LocalTime& t) {
  static constexpr LogFileWriter kWriters[] = {WriteLogFileOf<kOutLog>, WriteLogFileOf<kInLog>,
                                               WriteLogFileOf<kWebLog>};
  // FlushOutLog asks for every SMSOUT line on disk as it happens: those are never held.
  const bool may_hold = kind != kOutLog || !Settings().flush_out_log;
  AppendLogLines(kWriters[kind], LogFileKey{t.year, t.month, t.day, {}}, line, may_hold);
}

// CR, LF and NUL would break the one line per event, so they are written as "\r", "\n", "\0".
void AppendEscaped(std::string& out, std::string_view text) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n' && c != '\0') continue;
    out.append(text.substr(from, i - from));
    out += '\\';
    out += c == '\r' ? 'r' : c == '\n' ? 'n' : '0';
    from = i + 1;
  }
  out.append(text.substr(from));
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

// The time text of a line; the lines of one second share one formatting of it.
std::string_view TimeText(const platform::LocalTime& t) {
  thread_local platform::LocalTime shown{-1, -1, -1, -1, -1, -1, -1, -1};
  thread_local char time[40];
  thread_local size_t length = 0;
  if (t.second != shown.second || t.minute != shown.minute || t.hour != shown.hour ||
      t.day != shown.day || t.month != shown.month || t.year != shown.year) {
    const int n = std::snprintf(time, sizeof time, "%u-%02u-%02u %02u:%02u:%02u",
                                static_cast<unsigned>(t.year), static_cast<unsigned>(t.month),
                                static_cast<unsigned>(t.day), static_cast<unsigned>(t.hour),
                                static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second));
    length = n > 0 ? std::min(static_cast<size_t>(n), sizeof time - 1) : 0;
    shown = t;
  }
  return std::string_view(time, length);
}

// The time and the escaped fields, cut to kMaxItem, with room for a line end after them.
std::string Head(const platform::LocalTime& t, std::initializer_list<std::string_view> fields) {
  const std::string_view time = TimeText(t);
  size_t size = time.size();
  for (std::string_view field : fields) size += 1 + field.size();
  std::string head;
  head.reserve(std::min(size, kMaxItem) + kLineEnd.size());
  head.append(time);
  for (std::string_view field : fields) {
    head += ',';
    AppendEscaped(head, field);
  }
  if (head.size() > kMaxItem) head.resize(kMaxItem);
  return head;
}

void AddItem(std::vector<std::string>& items, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  items.push_back(CutToLength(std::string(key) + Escape(value), kMaxItem));
}

// The content items: text of a 7-bit or UCS-2 coded binary message, else its hexadecimal data.
void AddContentItems(std::vector<std::string>& items, bool binary, uint8_t pid, uint8_t dcs,
                     std::string_view udh, std::string_view data) {
  data = data.substr(0, kMaxData);
  std::string shown;
  if (binary && IsDcsGsm7Bit(dcs)) {
    shown = GSM7ToUTF8String(udh, data);
    binary = false;
  } else if (binary && IsDcsUcs2(dcs)) {
    shown = HexUcs2ToUtf8(data);
    binary = false;
  } else {
    shown = std::string(data);
  }
  if (binary) items.emplace_back("Binary=1");
  if (pid != 0) items.push_back("PID=" + HexNoZeros(pid));
  if (dcs != 0) items.push_back("DCS=" + HexNoZeros(dcs));
  AddItem(items, "UDH=", udh);
  if (data.empty()) return;
  if (binary) {
    items.push_back(CutToLength("Data=" + Escape(shown), kMaxItem));
  } else {
    items.push_back(CutToLength("Text=\"" + Escape(shown) + "\"", kMaxItem));
  }
}

std::string JoinLine(std::string head, const std::vector<std::string>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    head += i == 0 ? ',' : ';';
    head += items[i];
  }
  head += kLineEnd;
  return head;
}

}  // namespace

bool IsDcsGsm7Bit(uint8_t dcs) {
  if (dcs < 0x40) return (dcs & 0x0C) == 0x00 || (dcs & 0x0C) == 0x0C;
  if (dcs >= 0xC0 && dcs <= 0xDF) return true;
  return dcs >= 0xF0 && (dcs & 0x04) == 0;
}

bool IsDcsUcs2(uint8_t dcs) {
  if (dcs < 0x40) return (dcs & 0x0C) == 0x08;
  return (dcs >= 0xE0 && dcs <= 0xEF) || dcs == 0x48;
}

void LogOutMessage(std::string_view field1, std::string_view field2, std::string_view field3,
                   std::string_view field4, bool binary, uint8_t pid, uint8_t dcs,
                   std::string_view udh, std::string_view data, std::string_view submit_user,
                   std::string_view smsc_message_id, std::string_view sender) {
  const GatewaySettings& settings = Settings();
  if (settings.disable_out_log) return;
  platform::LocalTime t = EventTime();
  std::vector<std::string> items;
  AddItem(items, "SubmitUser=", submit_user);
  AddItem(items, "Sender=", sender);
  AddItem(items, "SMSCMsgId=", smsc_message_id);
  if (!settings.exclude_sms_details_from_log) AddContentItems(items, binary, pid, dcs, udh, data);
  std::string line = JoinLine(Head(t, {field1, field2, field3, field4}), items);
  AppendLine(kOutLog, line, t);
}

void LogInMessage(std::string_view sender, std::string_view interface_name,
                  std::string_view recipient, bool binary, uint8_t pid, uint8_t dcs,
                  std::string_view udh, std::string_view data, std::string_view receipt_message_id,
                  std::string_view receipt_message_id_orig) {
  const GatewaySettings& settings = Settings();
  if (settings.disable_in_log) return;
  platform::LocalTime t = EventTime();
  std::vector<std::string> items;
  if (!settings.exclude_sms_details_from_log) AddContentItems(items, binary, pid, dcs, udh, data);
  AddItem(items, "Recip=", recipient);
  AddItem(items, "SMSCReceiptMsgId=", receipt_message_id);
  AddItem(items, "SMSCReceiptMsgIdOrig=", receipt_message_id_orig);
  std::string line = JoinLine(Head(t, {sender, interface_name}), items);
  AppendLine(kInLog, line, t);
}

void LogWebMessage(std::string_view field1, std::string_view field2, std::string_view field3,
                   std::string_view field4) {
  if (Settings().disable_web_log) return;
  platform::LocalTime t = EventTime();
  // The whole line is held to 1023 characters with its CR LF kept, so a long field cannot run
  // into the next line.
  std::string line = Head(t, {field1, field2, field3, field4});
  if (line.size() > kMaxItem - kLineEnd.size()) line.resize(kMaxItem - kLineEnd.size());
  line += kLineEnd;
  AppendLine(kWebLog, line, t);
}

bool OpenOutLog() {
  return OpenToday(kOutLog);
}
bool OpenInLog() {
  return OpenToday(kInLog);
}
bool OpenWebLog() {
  return OpenToday(kWebLog);
}

void CloseOutLog() {
  Close(kOutLog);
}
void CloseInLog() {
  Close(kInLog);
}
void CloseWebLog() {
  Close(kWebLog);
}

void WriteInLog(std::string_view line) {
  AppendLine(kInLog, line, EventTime());
}

void WriteWebLog(std::string_view line) {
  AppendLine(kWebLog, line, EventTime());
}

void SetMessageLogClockForTests(time_t (*now)()) {
  g_clock.store(now, std::memory_order_relaxed);
}
