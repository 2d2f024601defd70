// The hourly purges: daily log files past their retention, and old data, stale locks and
// temporary files, never a live database or a file another holder keeps locked.
#include "gateway/common/housekeeping.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <utility>
#include <vector>

#include "gateway/common/housekeeping_internal.h"
#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/wildcard.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace {

constexpr size_t kPathValueSize = 261;
constexpr uint16_t kDefaultLogRetainDays = 90;
constexpr uint16_t kDefaultSmppDataRetainDays = 15;
constexpr uint16_t kDefaultErrorQRetainDays = 3;
constexpr uint64_t kStaleMinutes = 240;  // locks, temporary files, files in progress
constexpr uint64_t kMinutesPerDay = 1440;
// Hidden names under which files are written before they are renamed into place.
constexpr std::string_view kInProgressPattern = ".~*.part";

std::atomic<time_t (*)()> g_clock{nullptr};

// Day counts are taken as 16-bit numbers.
uint16_t DayCount(std::string_view text) {
  return static_cast<uint16_t>(ParseLeadingNumber(text) & 0xFFFF);
}

uint16_t DaysSetting(std::string_view key) {
  return DayCount(SMSIniGetProfileString("PARLEN", key));
}

// Days since a fixed origin with the counter files' leap rule (every year divisible by 4), so
// an age is right across any number of year ends.
int64_t DaySerial(int year, int month, int day) {
  static constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int64_t serial = int64_t{year} * 365 + (int64_t{year} + 3) / 4;
  serial += kDaysBefore[month - 1] + day;
  if (year % 4 == 0 && month > 2) ++serial;
  return serial;
}

// The date of a daily log file name; false for any other name (those stay).
bool ParseDailyLogName(std::string_view name, int& year, int& month, int& day) {
  static constexpr std::string_view kPrefixes[] = {"SMS-", "SMSIN-", "SMSOUT-", "SMSWEB-"};
  for (std::string_view prefix : kPrefixes) {
    if (!StartsWithNoCase(name, prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    if (rest.size() != 12 || !EndsWithNoCase(rest, ".LOG")) return false;
    int digits[8];
    for (int i = 0; i < 8; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return false;
      digits[i] = rest[i] - '0';
    }
    year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
    month = digits[4] * 10 + digits[5];
    day = digits[6] * 10 + digits[7];
    if (month == 0) month = 1;
    // No month to count days in: not a name this purge wrote, so it stays.
    return month <= 12;
  }
  return false;
}

// SQLite stores in use: opening one, let alone deleting it, could break its owner.
bool IsLiveStoreName(std::string_view name) {
  return EndsWithNoCase(name, ".DB") || EndsWithNoCase(name, ".DB-wal") ||
         EndsWithNoCase(name, ".DB-shm") || EndsWithNoCase(name, "-journal");
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

struct PurgeRun {
  std::string pattern;
  FileTime cutoff = 0;
  bool remove_directories = false;
  bool in_progress_files = false;  // also the hidden files of writers that never finished
  std::set<std::pair<dev_t, ino_t>> visited;  // a linked directory is walked once
};

void DeleteIfCreatedBefore(const std::string& path, const platform::DirEntry& entry,
                           FileTime cutoff) {
  if (FileTimeFromUnixNs(DataFileMadeNs(entry)) >= cutoff) return;
  DebugLog("DeleteFilesOlderThan", path);
  // A holder's lock stands for the open file Windows would refuse to delete.
  platform::TryDeleteIfUnused(path);
}

void PurgeDirectory(PurgeRun& run, const std::string& dir) {
  platform::FileInfo info = platform::StatPath(dir);
  if (!info.exists || !info.is_dir) return;
  if (!run.visited.insert({info.dev, info.ino}).second) return;

  std::vector<platform::DirEntry> entries = platform::ListDirectory(dir, "*");
  for (const platform::DirEntry& entry : entries) {
    if (entry.is_dir && entry.name != "." && entry.name != "..")
      PurgeDirectory(run, platform::JoinPath(dir, entry.name));
  }
  for (const platform::DirEntry& entry : entries) {
    if (entry.is_dir || IsLiveStoreName(entry.name)) continue;
    if (!platform::MatchFileNamePattern(run.pattern, entry.name)) continue;
    DeleteIfCreatedBefore(platform::JoinPath(dir, entry.name), entry, run.cutoff);
  }
  if (run.in_progress_files) {
    for (const platform::DirEntry& entry : platform::ListHiddenEntries(dir, kInProgressPattern)) {
      if (!entry.is_dir)
        DeleteIfCreatedBefore(platform::JoinPath(dir, entry.name), entry, run.cutoff);
    }
  }
  // Fails while anything is left in it, which is what is wanted.
  if (run.remove_directories) ::rmdir(dir.c_str());
}

void Purge(const std::string& directory, std::string_view pattern, FileTime cutoff,
           bool in_progress_files) {
  PurgeRun run;
  run.pattern = pattern.empty() ? "*" : std::string(pattern);
  run.cutoff = cutoff;
  run.remove_directories = pattern.empty() || pattern == "*" || pattern == "*.*";
  run.in_progress_files = in_progress_files;
  PurgeDirectory(run, WithoutTrailingSlash(directory));
}

FileTime MinutesBefore(FileTime time, uint64_t minutes) {
  FileTimeMinusMinutes(time, minutes);
  return time;
}

}  // namespace

time_t HousekeepingNow() {
  time_t (*clock)() = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : std::time(nullptr);
}

FileTime HousekeepingFileTimeNow() {
  time_t (*clock)() = g_clock.load(std::memory_order_relaxed);
  return clock ? FileTimeFromUnix(clock()) : FileTimeNow();
}

void SetHousekeepingClockForTests(time_t (*now)()) {
  g_clock.store(now, std::memory_order_relaxed);
}

void DeleteOldLogFiles(const std::string& directory, uint16_t days) {
  platform::LocalTime now = platform::ToLocalTime(HousekeepingNow());
  const int64_t today = DaySerial(now.year, now.month, now.day);
  for (const platform::DirEntry& entry : platform::ListDirectory(directory, "SMS*.LOG")) {
    if (entry.is_dir) continue;
    int year = 0, month = 0, day = 0;
    if (!ParseDailyLogName(entry.name, year, month, day)) continue;
    if (DaySerial(year, month, day) + days < today)
      platform::TryDeleteIfUnused(platform::JoinPath(directory, entry.name));
  }
}

void PurgeOldLogs() {
  uint16_t days = DaysSetting("LogRetainDays");
  if (days == 0) days = kDefaultLogRetainDays;
  DeleteOldLogFiles(GetLogDirectory(), days);
  std::string users = GetUsersDirectory();
  for (const platform::DirEntry& entry : platform::ListDirectory(users, "*")) {
    if (entry.is_dir && entry.name != "." && entry.name != "..")
      DeleteOldLogFiles(platform::JoinPath(users, entry.name) + "/", days);
  }
  // Files moved aside for the operator stay as long as the log lines that name them.
  DeleteFilesOlderThan(BadQueueFileDirectory(), "*",
                       MinutesBefore(HousekeepingFileTimeNow(), uint64_t{days} * kMinutesPerDay));
}

void DeleteFilesOlderThan(const std::string& directory, std::string_view pattern, FileTime cutoff) {
  Purge(directory, pattern, cutoff, /*in_progress_files=*/false);
}

void PurgeOldData() {
  const FileTime now = HousekeepingFileTimeNow();
  const std::string private_dir = GetPrivateDataDirectory();

  uint16_t smpp_days = DaysSetting("SMPPDataRetainDays");
  if (smpp_days == 0) smpp_days = kDefaultSmppDataRetainDays;
  // Flag files of SMPP clients still connected are held locked and stay.
  DeleteFilesOlderThan(private_dir + "SMPPData/ActiveUsers/", "*.FLG", now);
  const FileTime smpp_cutoff = MinutesBefore(now, uint64_t{smpp_days} * kMinutesPerDay);
  DeleteFilesOlderThan(GetProgramDataDirectory() + "SMPPData/", "*", smpp_cutoff);
  std::string tracking =
      SMSIniGetProfileString("PARLEN", "MessageIDTrackingDir", "", kPathValueSize);
  while (!tracking.empty() && (tracking.back() == '/' || tracking.back() == '\\'))
    tracking.pop_back();
  if (!tracking.empty()) DeleteFilesOlderThan(tracking, "*", smpp_cutoff);
  DeleteFilesOlderThan(private_dir + "MMSINQ/", "*.D2?", smpp_cutoff);

  std::string error_days_text = SMSIniGetProfileString("PARLEN", "ErrorQRetainDays");
  uint16_t error_days = DayCount(error_days_text);
  if (error_days == 0 && (error_days_text.empty() || error_days_text[0] != '0'))
    error_days = kDefaultErrorQRetainDays;
  const std::string queue = GetQueueDirectory("", "", 0, nullptr);
  DeleteFilesOlderThan(queue, "*.ERR", MinutesBefore(now, uint64_t{error_days} * kMinutesPerDay));

  const FileTime stale_cutoff = MinutesBefore(now, kStaleMinutes);
  Purge(queue, "*.LCK", stale_cutoff, /*in_progress_files=*/true);
  DeleteFilesOlderThan(private_dir + "TEMP/", "*.*", stale_cutoff);
  Purge(private_dir, "*.TMP", stale_cutoff, /*in_progress_files=*/true);
}
