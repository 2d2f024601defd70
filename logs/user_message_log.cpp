// The per-account message log with its one cached file handle, and the small file routines.
#include "logs/user_message_log.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "logs/log_append_internal.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/unique_fd.h"
#include "quendal/message_id_store.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/file_retry.h"
#include "runtime/file_routines.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "text/text_format.h"
#include "text/text_search.h"
#include "text/value_rules.h"

namespace {

// BuildLine cuts the text to 2045 bytes and then adds CR LF, so even a cut line still ends
// properly.
constexpr size_t kMaxLineLength = 2047;  // CR LF included
constexpr uint32_t kOpenBudgetMs = 120000;
// Compared with the summed pauses before each new pause, so the real wait can pass it: the pauses
// of 100, 200, ... 1000 ms add up to 5500 ms before the eleventh and last try.
constexpr int kLockBudgetMs = 5000;
constexpr size_t kCopyBufferSize = 32768;
constexpr size_t kMaxMessageIdLength = 249;
constexpr size_t kRecipientTail = 8;
// The Unix epoch counted in FileTime units of 100 ns, the offset between the two time scales.
constexpr FileTime kUnixEpochAsFileTime = 116444736000000000ULL;

std::atomic<time_t (*)()> g_clock{nullptr};

// The one cached log file of the process, for whichever account wrote last.
struct UserLogFile {
  std::mutex lock;
  // Names the file that is open in the handle below; both change together under the lock, and the
  // path is empty when nothing is open.
  std::string path;
  platform::UniqueFd file;
};

UserLogFile& CachedLog() {
  // Never destroyed: threads may still log while static objects go away at exit.
  static auto* log = new UserLogFile();
  return *log;
}

platform::LocalTime Now() {
  time_t (*clock)() = g_clock.load(std::memory_order_relaxed);
  return platform::ToLocalTime(clock ? clock() : std::time(nullptr));
}

// Account names become a directory name; one that could name another directory gets no log.
bool IsPlainDirectoryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}

// CR and LF would end the line early: written as "\r" and "\n".
void AppendEscaped(std::string& line, std::string_view text) {
  for (char c : text) {
    if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else {
      line += c;
    }
  }
}

// Builds one finished line: the stamp, six fields that keep their comma even when empty, then the
// details that are present. The first detail follows a comma and the others a semicolon, as in
// "...,kind,Sender=x;PID=7F;Text=hello", so the details together form one last column.
std::string BuildLine(const platform::LocalTime& t, std::string_view account,
                      std::string_view event, std::string_view recipient,
                      std::string_view fourth_field, std::string_view message_id,
                      std::string_view kind, bool binary, uint8_t pid, uint8_t dcs,
                      std::string_view udh, std::string_view data, std::string_view sender) {
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(t.year),
                static_cast<unsigned>(t.month), static_cast<unsigned>(t.day),
                static_cast<unsigned>(t.hour), static_cast<unsigned>(t.minute),
                static_cast<unsigned>(t.second));
  std::string line = stamp;
  for (std::string_view field : {account, event, recipient, fourth_field, message_id, kind}) {
    line += ',';
    AppendEscaped(line, field);
  }

  std::vector<std::string> details;
  if (!sender.empty()) details.push_back("Sender=" + std::string(sender));
  // The setting drops the content and its coding, but the sender above is still logged.
  if (!Settings().exclude_sms_details_from_log) {
    if (binary) details.emplace_back("Binary=1");
    if (pid != 0) details.push_back("PID=" + HexNoZeros(pid));
    if (dcs != 0) details.push_back("DCS=" + HexNoZeros(dcs));
    if (!udh.empty()) details.push_back("UDH=" + std::string(udh));
    if (!data.empty()) details.push_back((binary ? "Data=" : "Text=") + std::string(data));
  }
  for (size_t i = 0; i < details.size(); ++i) {
    line += i == 0 ? ',' : ';';
    AppendEscaped(line, details[i]);
  }
  // The cut comes before the line end is added; cutting afterwards could remove the CR LF and let
  // the next line run on from this one.
  if (line.size() > kMaxLineLength - 2) line.resize(kMaxLineLength - 2);
  line += "\r\n";
  return line;
}

// Other gateways may append to the same file (a shared volume): the whole-file lock keeps lines
// whole. After the budget the line is written anyway, as losing it would be worse.
bool LockForAppend(int fd) {
  int waited = 0;
  for (int attempt = 1;; ++attempt) {
    if (platform::LockFile(fd, /*exclusive=*/true, /*blocking=*/false)) return true;
    if (waited >= kLockBudgetMs) return false;
    int pause = 100 * attempt;
    if (!SleepUnlessStopping(pause)) return false;
    waited += pause;
  }
}

FileTime ToFileTime(int64_t unix_ns) {
  return FileTimeFromUnixNs(unix_ns);
}

// Times before 1970 become 0, which also keeps the unsigned subtraction from wrapping. One second
// after the epoch is 10,000,000 units and gives 1,000,000,000 ns.
int64_t ToUnixNs(FileTime time) {
  if (time < kUnixEpochAsFileTime) return 0;
  return static_cast<int64_t>(time - kUnixEpochAsFileTime) * 100;
}

// "a/b" gives "a", "/a" gives "/" and a bare "a" gives ".", so the result is never empty.
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Keeps the last eight characters, so "491701234567" and "01234567" give the same key; a shorter
// recipient is used whole.
std::string RecipientTail(std::string_view recipient) {
  if (recipient.size() > kRecipientTail) recipient.remove_prefix(recipient.size() - kRecipientTail);
  return std::string(recipient);
}

// Store and find must build the same key, so both come through here. Reference 42 with recipient
// "491701234567" gives "2A-01234567"; only the low eight bits of the reference count.
std::string ReferenceKey(uint32_t reference, std::string_view recipient) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02X-", static_cast<unsigned>(reference & 0xFF));
  return hex + RecipientTail(recipient);
}

// Appends through the cached handle, reopening it when the path differs. The path holds both
// account and day, so a change of either one switches files. The process lock is held throughout,
// so one slow open or file lock makes the other writing threads wait.
void AppendUserLogText(const std::string& path, std::string_view text) {
  UserLogFile& log = CachedLog();
  std::lock_guard<std::mutex> lock(log.lock);
  if (!log.file || log.path != path) {
    log.file.reset();
    log.path = path;
    FileOpenRequest request;
    request.read = true;
    request.write = true;
    request.share = FileShare::kShared;
    request.disposition = FileDisposition::kOpenAlways;
    log.file = CreateFileWithRetry(path, request, kOpenBudgetMs);
    if (!log.file) {
      DebugLogF("WriteUserSmsLog", "Unable to open %s", path.c_str());
      log.path.clear();
      return;
    }
  }
  bool locked = LockForAppend(log.file.get());
  // Another program may have made the file longer since this handle last wrote, so the end is
  // looked up after the lock is taken and before the write.
  SeekEndPastLocks(log.file.get());
  if (WriteFileText(log.file.get(), text) != text.size())
    DebugLogF("WriteUserSmsLog", "Unable to write %s", path.c_str());
  if (locked) platform::UnlockFile(log.file.get());
}

// The file of the account and day is looked up when the lines are written.
void WriteUserLogFile(const LogFileKey& file, std::string_view text) {
  char name[40];
  std::snprintf(name, sizeof name, "SMS-%04u%02u%02u.LOG", static_cast<unsigned>(file.year),
                static_cast<unsigned>(file.month), static_cast<unsigned>(file.day));
  // The day comes from the key and not from the clock, so a line held past midnight still goes to
  // the file of its own date.
  AppendUserLogText(GetUserLogDirectory(file.account) + name, text);
}

}  // namespace

void SetUserSmsLogClockForTests(time_t (*now)()) {
  g_clock.store(now, std::memory_order_relaxed);
}

void WriteUserSmsLog(std::string_view account, std::string_view event, std::string_view recipient,
                     std::string_view fourth_field, std::string_view message_id,
                     std::string_view kind, bool binary, uint8_t pid, uint8_t dcs,
                     std::string_view udh, std::string_view data, std::string_view sender) {
  if (Settings().disable_user_log) return;
  // The length is checked first because the view need not end in a NUL; the comparison then reads
  // exactly its 11 characters.
  if (account.empty() ||
      (account.size() == 11 && ::strncasecmp(account.data(), "localsystem", 11) == 0))
    return;
  if (!IsPlainDirectoryName(account)) {
    DebugLog("WriteUserSmsLog", "Account name is not a directory name; no log line");
    return;
  }
  // Read once, so the stamp in the line and the date of its file cannot fall on different days.
  platform::LocalTime t = Now();
  std::string line = BuildLine(t, account, event, recipient, fourth_field, message_id, kind, binary,
                               pid, dcs, udh, data, sender);
  AppendLogLines(WriteUserLogFile, LogFileKey{t.year, t.month, t.day, account}, line);
}

// Lines that a thread still holds are not written here; when they are written later, they open the
// file again.
void CloseUserSmsLog() {
  UserLogFile& log = CachedLog();
  std::lock_guard<std::mutex> lock(log.lock);
  log.path.clear();
  log.file.reset();
}

// Copies from the current position of both descriptors up to the end of the source. Returns 1 when
// done and 0 on failure, which can leave part of the copy in the destination.
int CopyFileContents(int source, int destination) {
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    size_t got = 0;
    if (!ReadFileWithRetry(source, buffer.data(), buffer.size(), &got)) {
      DebugLogF("CopyFileContents", "Unable to read the source: %s", std::strerror(errno));
      return 0;
    }
    if (got == 0) {
      // A copy whose old tail is left in place is not the source's copy.
      const off_t end = ::lseek(destination, 0, SEEK_CUR);
      if (end < 0 || ::ftruncate(destination, end) != 0) {
        DebugLogF("CopyFileContents", "Unable to end the copy: %s", std::strerror(errno));
        return 0;
      }
      return 1;
    }
    size_t written = 0;
    if (!WriteFileWithRetry(destination, buffer.data(), got, &written) || written != got) return 0;
  }
}

// The seek matters as much as the truncation: a later write at the old offset would leave a gap of
// zero bytes at the start.
bool EmptyFile(int fd) {
  return ::lseek(fd, 0, SEEK_SET) == 0 && ::ftruncate(fd, 0) == 0;
}

bool TruncateFile(int fd) {
  return EmptyFile(fd);
}

// The result counts the escaped text, whose length can differ from text.size().
size_t WriteEscapedLine(int fd, std::string_view text) {
  std::string escaped(text);
  EscapeLineBreaks(escaped);
  return WriteFileText(fd, escaped);
}

// When the path does not exist, the result is false and times is left as it was.
bool GetFileTimes(const std::string& path, FileTimes& times) {
  platform::FileInfo info = platform::StatPath(path);
  if (!info.exists) return false;
  times.creation = ToFileTime(info.birth_time_ns);
  times.last_access = ToFileTime(info.access_time_ns);
  times.last_write = ToFileTime(info.write_time_ns);
  return true;
}

// Only last access and last write are set; the creation time in times is ignored.
bool SetFileTimes(const std::string& path, const FileTimes& times) {
  return platform::SetFileTimes(path, ToUnixNs(times.last_access), ToUnixNs(times.last_write));
}

bool GetParentDirectoryTimes(const std::string& path, FileTimes& times) {
  return GetFileTimes(ParentOf(path), times);
}

bool SetParentDirectoryTimes(const std::string& path, const FileTimes& times) {
  return SetFileTimes(ParentOf(path), times);
}

// Creates the directories before the last slash and leaves the final name alone: "/a/b/c.txt"
// makes "/a" and "/a/b". A path meant wholly as directories therefore needs a slash at its end.
void CreatePathDirectories(const std::string& path) {
  // The root of an absolute path always exists; a relative path starts in the current one.
  size_t pos = path.empty() || path[0] != '/' ? 0 : 1;
  while ((pos = path.find('/', pos)) != std::string::npos) {
    std::string dir = path.substr(0, pos);
    ++pos;
    // With a doubled slash, as in "a//b", the second step yields "a/", which is skipped because
    // "a" was already handled.
    if (dir.empty() || dir.back() == '/' || platform::StatPath(dir).exists) continue;
    FileTimes parent;
    // Read before the directory is made, since adding an entry changes the parent's write time.
    // Afterwards the new directory takes these times and the parent gets them back.
    bool have_parent = GetParentDirectoryTimes(dir, parent);
    if (!platform::MakeDirectory(dir)) {
      DebugLogF("CreatePathDirectories", "Unable to create %s", dir.c_str());
      return;
    }
    if (have_parent) {
      SetFileTimes(dir, parent);
      SetParentDirectoryTimes(dir, parent);
    }
  }
}

// Files the sent message under the reference in the modem's reply, so that
// FindModemMessageReference can match a receipt to it later. "+CMGS: 42" gives 42. A reply without
// the marker, without digits, or with a number outside 1 to 255 stores nothing and returns 0.
int StoreModemMessageReference(std::string_view interface_name, std::string_view modem_reply,
                               std::string_view queue_file_name, std::string_view account,
                               std::string_view sender, std::string_view recipient) {
  std::string_view message_id = queue_file_name.substr(0, kMaxMessageIdLength);
  // The message id is the queue file name up to its first dot, or the whole cut name when there is
  // none.
  message_id = message_id.substr(0, message_id.find('.'));
  size_t pos = FindNoCaseEnd(modem_reply, "+CMGS:");
  if (pos == kNotFound) return 0;
  pos = SkipSpaces(modem_reply, pos);
  uint32_t reference = 0;
  for (; pos < modem_reply.size() && modem_reply[pos] >= '0' && modem_reply[pos] <= '9'; ++pos) {
    reference = reference * 10 + static_cast<uint32_t>(modem_reply[pos] - '0');
    // Checked at each digit, so a long run of digits returns here before the number can overflow.
    if (reference > 255) return 0;
  }
  if (reference < 1) return 0;
  return SMSCMessageIdAdd(interface_name, ReferenceKey(reference, recipient), message_id, account,
                          sender, recipient);
}

// Tries the receipt's own message id with the recipient's tail first, then the modem reference;
// returns 1 at the first match and 0 when neither is found.
int FindModemMessageReference(std::string_view interface_name, std::string_view receipt_message_id,
                              uint32_t reference, std::string* message_id, std::string* account,
                              std::string* sender, std::string_view recipient) {
  std::string stored_recipient;
  if (!receipt_message_id.empty()) {
    std::string key = std::string(receipt_message_id) + "-" + RecipientTail(recipient);
    if (SMSCMessageIdGet(interface_name, key, message_id, account, &stored_recipient, sender))
      return 1;
  }
  // A low byte of 0 is skipped because StoreModemMessageReference never files a reference of 0.
  if ((reference & 0xFF) != 0 &&
      SMSCMessageIdGet(interface_name, ReferenceKey(reference, recipient), message_id, account,
                       &stored_recipient, sender))
    return 1;
  return 0;
}
