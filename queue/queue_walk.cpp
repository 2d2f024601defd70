// The two-level queue walk, stale subdirectory removal, start-up queue counts, retry timing and
// file-time arithmetic.
#include "queue/queue_walk.h"

#include <unistd.h>

#include <algorithm>

#include "platform/file_io.h"
#include "platform/wildcard.h"
#include "quendal/ini_access.h"
#include "queue/queue_directories.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"
#include "text/connection_names.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace {

// A directory's write time changes when an entry is added to it or removed from it, so this is a
// minute without such a change, not a minute since the directory was made.
constexpr int64_t kStaleDirectoryAgeNs = 60LL * 1000000000LL;
// A FileTime counts units of 100 ns from the start of 1601; this is 1970-01-01 in those units.
constexpr FileTime kUnixEpochAsFileTime = 116444736000000000ULL;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ULL;

// Lists a subdirectory only when the walk reaches it. The list is a snapshot: a file that arrives
// later is not returned, and one already returned or still waiting in the list may be gone by the
// time the caller opens it.
void EnterDirectory(QueueWalk& walk, std::string subdirectory) {
  walk.subdirectory = std::move(subdirectory);
  walk.files.clear();
  walk.file_index = 0;
  walk.file_search_open = true;
  for (platform::DirEntry& entry : platform::ListDirectoryNames(
           platform::JoinPath(walk.base_directory, walk.subdirectory), walk.file_pattern)) {
    if (!entry.is_dir) walk.files.push_back(std::move(entry));
  }
}

// Moves to the next matching file of the walk, visiting the remaining directories in turn.
bool Advance(QueueWalk& walk) {
  // Each turn returns a file, or finishes one directory and enters the next, so a run of
  // directories without a match is passed over in a single call.
  for (;;) {
    if (walk.file_search_open && walk.file_index < walk.files.size()) {
      walk.file_entry = walk.files[walk.file_index++];
      walk.result = walk.subdirectory.empty() ? walk.file_entry.name
                                              : walk.subdirectory + "/" + walk.file_entry.name;
      return true;
    }
    // Reached on the call after the directory's last file was returned, so the caller has had its
    // chance to move or delete that file before removal is tried. An empty subdirectory means the
    // base directory, which is not removed.
    if (walk.file_search_open) {
      walk.file_search_open = false;
      walk.files.clear();
      if (!walk.subdirectory.empty())
        RemoveStaleQueueDirectory(platform::JoinPath(walk.base_directory, walk.subdirectory));
    }
    if (!walk.directory_search_open) return false;
    if (walk.directory_index >= walk.directories.size()) {
      QueueDirFindClose(walk);
      return false;
    }
    EnterDirectory(walk, walk.directories[walk.directory_index++]);
  }
}

// Counts by a full walk, so stale empty subdirectories are removed on the way. Files in the base
// directory have an empty subdirectory and are counted whatever skip_prefix is.
uint32_t CountWalk(const std::string& dir, bool all_directories, std::string_view pattern,
                   std::string_view skip_prefix) {
  uint32_t count = 0;
  QueueWalk walk;
  if (QueueDirFindFirst(walk, dir, all_directories, pattern)) {
    do {
      if (skip_prefix.empty() || !StartsWithNoCase(walk.subdirectory, skip_prefix)) ++count;
    } while (QueueDirFindNext(walk));
  }
  QueueDirFindClose(walk);
  return count;
}

// A retry key of the interface's section, else of [PARLEN]; empty when neither sets it.
std::string RetryValue(std::string_view interface_name, std::string_view key, size_t size) {
  // An empty value counts as not set, so an interface section cannot blank out a general setting;
  // it can override it with an explicit 0.
  if (!interface_name.empty()) {
    std::string value = SMSIniGetProfileString(EncodeConnectionName(interface_name), key, "", size);
    if (!value.empty()) return value;
  }
  return SMSIniGetProfileString("PARLEN", key, "", size);
}

constexpr size_t kRetryValueSize = 501;

// The key as a number; def when empty, 0 when not numeric.
uint64_t RetryNumber(std::string_view interface_name, std::string_view key, uint64_t def,
                     size_t size = kRetryValueSize) {
  std::string value = RetryValue(interface_name, key, size);
  return value.empty() ? def : ParseLeadingNumber(value);
}

// The wait of both back-off rules: none up to the threshold, then delay x multiplier x the
// attempts past it (the delay alone with multiplier 0), capped when max is not 0.
uint64_t BackOffWait(uint64_t attempts, uint64_t delay, uint64_t multiplier, uint64_t after,
                     uint64_t max) {
  // after values of 0 and 1 both give threshold 0; without the test, 0 - 1 would wrap to a huge
  // threshold and no attempt would ever wait.
  uint64_t threshold = after > 0 ? after - 1 : 0;
  if (attempts <= threshold) return 0;
  // With delay 30, multiplier 2 and after 2 the threshold is 1, so attempt 4 waits 30 x 2 x 3 =
  // 180 seconds, or 120 when max is 120.
  uint64_t wait = multiplier == 0 ? delay : delay * multiplier * (attempts - threshold);
  if (max != 0 && wait > max) wait = max;
  return wait;
}

}  // namespace

bool QueueDirFindFirst(QueueWalk& walk, const std::string& base_directory, bool all_directories,
                       std::string_view file_pattern) {
  QueueDirFindClose(walk);
  walk.base_directory = base_directory;
  walk.file_pattern = std::string(file_pattern.substr(0, 99));
  walk.all_directories = all_directories;
  std::string base = base_directory.empty() ? "." : base_directory;
  std::vector<platform::DirEntry> entries = platform::ListDirectory(base, "*");
  if (entries.empty()) return false;  // not readable: the walk ends

  // The base directory's own files come first, then each subdirectory in name order.
  const std::string_view directory_pattern = all_directories ? "*" : "*.";
  walk.directories.clear();
  walk.directory_index = 0;
  walk.subdirectory.clear();
  walk.files.clear();
  walk.file_index = 0;
  for (platform::DirEntry& entry : entries) {
    if (entry.name == "." || entry.name == "..") continue;
    if (entry.is_dir) {
      if (platform::MatchFileNamePattern(directory_pattern, entry.name))
        walk.directories.push_back(entry.name);
    } else if (platform::MatchFileNamePattern(walk.file_pattern, entry.name)) {
      // The base directory's matches are gathered in the same pass as the subdirectory names, so
      // Advance starts with them and needs no EnterDirectory for the base.
      walk.files.push_back(std::move(entry));
    }
  }
  walk.directory_search_open = true;
  walk.file_search_open = true;
  return Advance(walk);
}

// After a walk has ended both flags are closed, and a further call starts again from the base
// directory. A caller must therefore stop at the first false.
bool QueueDirFindNext(QueueWalk& walk) {
  if (!walk.directory_search_open && !walk.file_search_open) {
    std::string base = walk.base_directory;
    std::string pattern = walk.file_pattern;
    return QueueDirFindFirst(walk, base, true, pattern);
  }
  return Advance(walk);
}

// Keeps base_directory and file_pattern, which QueueDirFindNext needs to start over. Closing a
// walk that has already ended does no harm, as CountWalk does.
void QueueDirFindClose(QueueWalk& walk) {
  walk.directory_search_open = false;
  walk.file_search_open = false;
  walk.directories.clear();
  walk.directory_index = 0;
  walk.files.clear();
  walk.file_index = 0;
}

bool RemoveStaleQueueDirectory(const std::string& directory) {
  std::string path = directory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  platform::FileInfo info = platform::StatPath(path);
  if (!info.exists || !info.is_dir) return false;
  int64_t now_ns = static_cast<int64_t>(time(nullptr)) * 1000000000LL;
  // An age of exactly 60 seconds still keeps the directory, and so does a write time in the
  // future, which makes the age negative.
  if (now_ns - info.write_time_ns <= kStaleDirectoryAgeNs) return false;
  // A directory that still holds anything (a file being written included) is not removed.
  return ::rmdir(path.c_str()) == 0;
}

// Adds to the counters instead of setting them, so it belongs at start-up, once: a second call
// would add the same files again.
void CountQueuedFiles() {
  std::string queue = GetQueueDirectory("", "", 0, nullptr);
  uint32_t queued = CountWalk(queue, true, "*.REQ", "MMSQ__");
  if (queued > 0) IncrementStatsCounter(kCounterSmsQSize, queued);

  std::string sms_in = GetSmsInDirectory();
  uint32_t inbound = CountWalk(sms_in, false, "*.IN", "") + CountWalk(sms_in, false, "*.REC", "");
  if (inbound > 0) IncrementStatsCounter(kCounterSmsInQSize, inbound);
  uint32_t receipts = CountWalk(sms_in, false, "*.RCT", "");
  if (receipts > 0) IncrementStatsCounter(kCounterSmsRcptQSize, receipts);
}

bool IsRetryDue(uint32_t attempts, const SystemTime& last_retry_time,
                std::string_view interface_name) {
  if (attempts == 0 || last_retry_time.year == 0) return true;
  uint64_t delay = RetryNumber(interface_name, "RetryDelay", 30);
  uint64_t multiplier = RetryNumber(interface_name, "RetryDelayMultiplier", 1);
  uint64_t after = RetryNumber(interface_name, "RetryDelayAfterAttempts", 2);
  uint64_t max = RetryNumber(interface_name, "RetryDelayMax", 0);
  // With the defaults the first failed attempt waits 0 seconds, the second 30 and the third 30 x 1
  // x (3 - 1) = 60.
  uint64_t wait = BackOffWait(attempts, delay, multiplier, after, max);
  int64_t due = static_cast<int64_t>(SystemTimeToUnix(last_retry_time)) +
                static_cast<int64_t>(std::min<uint64_t>(wait, INT32_MAX));
  return static_cast<int64_t>(time(nullptr)) >= due;
}

uint32_t GetRetryMaxAttempts(std::string_view interface_name) {
  return static_cast<uint32_t>(RetryNumber(interface_name, "RetryMaxAttempts", 20, 101));
}

// The age limit is in minutes, 1440 (one day) by default, counted from the time the file was first
// queued. A file without that time never counts as too old.
bool IsRetryMaxAgeExceeded(int fd, std::string_view interface_name) {
  time_t queued = GetQueueFileFirstQueuedTime(fd);
  if (queued == 0) return false;
  uint64_t max_age = RetryNumber(interface_name, "RetryMaxAge", 1440, 251);
  FileTime limit = FileTimeFromUnix(queued);
  FileTimeAddMinutes(limit, max_age);
  return limit < FileTimeNow();
}

bool IsMinutesElapsed(uint32_t minutes, const SystemTime& time) {
  if (minutes == 0 || time.year == 0) return true;
  // The parameter hides the library function of the same name, hence the leading colons.
  return ::time(nullptr) >= SystemTimeToUnix(time) + static_cast<time_t>(minutes) * 60;
}

time_t GetNextInitRetryTime(uint32_t failed_attempts, std::string_view interface_name) {
  time_t now = time(nullptr);
  if (failed_attempts == 0) return now;
  uint64_t max = RetryNumber(interface_name, "InitRetryDelayMax", 300);
  // Without InitRetryDelay the wait grows by 20 seconds per failure up to max: 3 failures give 60
  // seconds, and 15 or more give the default 300.
  if (RetryValue(interface_name, "InitRetryDelay", kRetryValueSize).empty())
    return now + static_cast<time_t>(std::min<uint64_t>(max, uint64_t{failed_attempts} * 20));
  uint64_t delay = RetryNumber(interface_name, "InitRetryDelay", 0);
  uint64_t multiplier = RetryNumber(interface_name, "InitRetryDelayMultiplier", 1);
  // The default of 1 makes the threshold 0, so unlike IsRetryDue the first failure already waits:
  // a delay of 10 gives 10, 20, 30 seconds.
  uint64_t after = RetryNumber(interface_name, "InitRetryDelayAfterAttempts", 1);
  uint64_t wait = BackOffWait(failed_attempts, delay, multiplier, after, max);
  return now + static_cast<time_t>(std::min<uint64_t>(wait, INT32_MAX));
}

// The division drops what is below 100 ns; one second, 1000000000 ns, becomes 10000000 units.
FileTime FileTimeFromUnixNs(int64_t unix_ns) {
  return kUnixEpochAsFileTime + static_cast<FileTime>(unix_ns / 100);
}

FileTime FileTimeFromUnix(time_t t) {
  return kUnixEpochAsFileTime + static_cast<FileTime>(t) * kFileTimeUnitsPerSecond;
}

FileTime FileTimeNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeFromUnixNs(static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
}

void FileTimeAddSeconds(FileTime& time, uint64_t seconds) {
  time += seconds * kFileTimeUnitsPerSecond;
}

void FileTimeAddMinutes(FileTime& time, uint64_t minutes) {
  time += minutes * 60 * kFileTimeUnitsPerSecond;
}

void FileTimeMinusMinutes(FileTime& time, uint64_t minutes) {
  time -= minutes * 60 * kFileTimeUnitsPerSecond;
}
