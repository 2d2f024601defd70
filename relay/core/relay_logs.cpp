// The relay's activity log and the relay form of the shared debug log.
#include "relay/core/relay_logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/clock.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "relay/core/relay_settings.h"
#include "runtime/debug_log.h"
#include "runtime/file_retry.h"
#include "runtime/security.h"

namespace {

constexpr size_t kActivityRecordSize = 1024;  // with the terminator

// All fields are guarded by lock. day is the day of the month the file was opened for; -1 matches
// no date, so the first record opens the file even when OpenActivityLog was not called.
struct ActivityLog {
  std::mutex lock;
  platform::UniqueFd file;
  int day = -1;
  bool echo = true;
};

ActivityLog& Activity() {
  // Allocated once and not destroyed, so threads that still log while the process exits find a
  // valid lock.
  static auto* log = new ActivityLog();
  return *log;
}

// Lock held.
bool OpenLocked(ActivityLog& log) {
  if (log.file) return true;
  platform::LocalTime now = platform::LocalTimeNow();
  char name[40];
  std::snprintf(name, sizeof name, "TOLVEX-%04u%02u%02u.LOG", static_cast<unsigned>(now.year),
                static_cast<unsigned>(now.month), static_cast<unsigned>(now.day));
  std::string path = GetTolvexLogDirectory() + name;
  // O_APPEND puts each write at the current end of the file, so a restart on the same day
  // continues the log instead of overwriting it.
  log.file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC,
                        GetOpenSecurityAttributes()->file_mode));
  // Set even when the open failed: WriteRecords then tries again at the next change of date, not
  // for each record.
  log.day = now.day;
  return log.file.valid();
}

}  // namespace

void ConfigureRelayDebugLog() {
  const RelaySettings& s = RelaySettingsRecord();
  DebugLogProfile profile;
  profile.file_name = "TOLVEXDEBUG.LOG";
  profile.directory = GetTolvexDebugLogDirectory;
  // The profile holds the addresses of these settings, not their values, so the settings record
  // has to stay where it is.
  profile.enabled = &s.debug;
  profile.max_size = &s.debug_max_size;
  profile.echo_always = true;
  SetDebugLogProfile(profile);
}

bool OpenActivityLog(bool echo) {
  ActivityLog& log = Activity();
  std::lock_guard<std::mutex> held(log.lock);
  // The switch is stored before the open, so it takes effect even when the file is already open or
  // cannot be opened.
  log.echo = echo;
  return OpenLocked(log);
}

namespace {

// A request's records held while an ActivityLogBatch lives on the thread.
struct HeldRecords {
  int depth = 0;
  std::string lines;
};
// Each thread has its own buffer and depth, so holding records needs no lock.
thread_local HeldRecords t_held;

// Records written beyond this size go out at once.
constexpr size_t kMaxHeldRecords = 64 * 1024;

void WriteRecords(std::string_view lines) {
  ActivityLog& log = Activity();
  bool echo;
  {
    std::lock_guard<std::mutex> held(log.lock);
    if (platform::LocalTimeNow().day != log.day) {
      log.file.reset();
      OpenLocked(log);
    }
    // One append of whole records: records of other threads never land inside them.
    if (log.file) WriteFileText(log.file.get(), lines);
    // Copied under the lock so that the console write below happens outside it: a slow console
    // does not hold up threads that write to the file.
    echo = log.echo;
  }
  if (echo) WriteConsoleLine(STDOUT_FILENO, lines);
}

void WriteHeldRecords() {
  if (t_held.lines.empty()) return;
  WriteRecords(t_held.lines);
  t_held.lines.clear();
}

}  // namespace

void WriteActivityLog(std::string_view line) {
  if (t_held.depth == 0) {
    WriteRecords(line);
    return;
  }
  t_held.lines.append(line);
  // A flush in the middle of a batch leaves depth alone, so holding goes on. The test comes after
  // whole lines were appended, so a record is not split between two appends.
  if (t_held.lines.size() >= kMaxHeldRecords) WriteHeldRecords();
}

ActivityLogBatch::ActivityLogBatch() {
  ++t_held.depth;
}

ActivityLogBatch::~ActivityLogBatch() {
  // An inner batch only lowers the count; the records go out when the outermost one brings it to
  // 0.
  if (--t_held.depth == 0) WriteHeldRecords();
}

std::string FormatActivityRecord(int year, int month, int day, int hour, int minute, int second,
                                 std::string_view type, std::string_view origin,
                                 std::string_view sender, std::string_view recipient,
                                 std::string_view detail, std::string_view result, uint32_t size) {
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(year),
                static_cast<unsigned>(month), static_cast<unsigned>(day),
                static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                static_cast<unsigned>(second));
  std::string record(stamp);
  // Empty fields keep their comma, so the columns before the size stay in place: an empty sender
  // gives "...,MMSIN,origin,,recipient,...".
  for (std::string_view field : {type, origin, sender, recipient, detail, result}) {
    record.append(",").append(field);
  }
  if (size != 0) record.append(",").append(std::to_string(size));
  // A record is one line whatever its fields hold.
  for (char& c : record) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (record.size() > kActivityRecordSize - 1) record.resize(kActivityRecordSize - 1);
  return record;
}

void LogActivity(std::string_view type, std::string_view origin, std::string_view sender,
                 std::string_view recipient, std::string_view detail, std::string_view result,
                 uint32_t size) {
  // The time is taken here and not when a batch is flushed, so held records show when they
  // happened. A batch that ends after midnight still goes to the new day's file.
  platform::LocalTime t = platform::LocalTimeNow();
  std::string line = FormatActivityRecord(t.year, t.month, t.day, t.hour, t.minute, t.second, type,
                                          origin, sender, recipient, detail, result, size);
  line.append("\r\n");
  WriteActivityLog(line);
}

void CloseActivityLog() {
  ActivityLog& log = Activity();
  std::lock_guard<std::mutex> held(log.lock);
  // day keeps its value, so WriteRecords sees no change of date and does not reopen the file that
  // day.
  log.file.reset();
}
