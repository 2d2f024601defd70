#include "relay/routes/message_id_tracking.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include <strings.h>
#include <unistd.h>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "relay/core/index_file.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/vasp_directories.h"

namespace {

// The recorders' group sync. A pair is durable only once the month's record file (.D2A, the
// truth the sorted .D2I is rebuilt from) is synced, and a report for it may come back soon
// after the send; one sync a pair would cost every route thread a disk flush of its own. So a
// recorder takes a ticket right after its append (still holding the index's lock, so tickets
// follow the appends), and waits until a sync has covered its ticket: the first waiter with
// none running syncs every file appended to so far, for all tickets taken before it started,
// while the recorders that append meanwhile queue for the next sync.
class RecordSync {
 public:
  uint64_t Appended(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.insert(path);
    return ++appended_;
  }
  // False when the sync covering ticket failed.
  bool WaitDurable(uint64_t ticket) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (synced_ < ticket) {
      if (busy_) {
        done_.wait(lock);
        continue;
      }
      busy_ = true;
      const uint64_t covers = appended_;
      std::set<std::string> paths;
      paths.swap(paths_);
      lock.unlock();
      bool ok = true;
      for (const std::string& path : paths) ok = SyncFile(path) && ok;
      lock.lock();
      busy_ = false;
      ++syncs_;
      if (ok) synced_ = std::max(synced_, covers);
      done_.notify_all();
      if (!ok) return false;
    }
    return true;
  }
  uint64_t syncs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return syncs_;
  }

 private:
  static bool SyncFile(const std::string& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd && ::fdatasync(fd.get()) == 0) return true;
    DebugLogF("AddMM7MessageIDTracking", "Cannot sync %s: %s", path.c_str(), strerror(errno));
    return false;
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::set<std::string> paths_;
  uint64_t appended_ = 0;
  uint64_t synced_ = 0;
  uint64_t syncs_ = 0;
  bool busy_ = false;
};

RecordSync& TheRecordSync() {
  static RecordSync sync;
  return sync;
}

constexpr uint32_t kRecordSize = 512;
constexpr uint32_t kKeyLength = 255;

std::mutex clock_mutex;
std::function<platform::LocalTime()> test_clock;
// year * 12 + month of the last recording; 0 = none since start.
std::atomic<int> remembered_month{0};

platform::LocalTime Now() {
  std::lock_guard<std::mutex> lock(clock_mutex);
  return test_clock ? test_clock() : platform::LocalTimeNow();
}

std::string TrackingDirectory() {
  return GetVaspConfigDirectory() + "VASPOUT/";
}

std::string BaseName(int year, int month) {
  char name[32];
  snprintf(name, sizeof name, "ID%04d%02d", year, month);
  return name;
}

void PreviousMonth(int& year, int& month) {
  if (--month == 0) {
    month = 12;
    --year;
  }
}

bool IsIndexOfSomeMonth(const std::string& name) {
  if (name.size() != 12 || (name[0] != 'I' && name[0] != 'i') || (name[1] != 'D' && name[1] != 'd'))
    return false;
  for (size_t i = 2; i < 8; ++i)
    if (!isdigit(static_cast<unsigned char>(name[i]))) return false;
  return name[8] == '.' && (name[9] == 'D' || name[9] == 'd') && name[10] == '2';
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

void DeleteOldIndexes(const platform::LocalTime& now) {
  int year = now.year, month = now.month;
  const std::string current = BaseName(year, month);
  PreviousMonth(year, month);
  const std::string previous = BaseName(year, month);
  const std::string dir = TrackingDirectory();
  for (const platform::DirEntry& entry : platform::ListDirectoryNames(dir, "ID*.D2?")) {
    const std::string& name = entry.name;
    if (entry.is_dir || !IsIndexOfSomeMonth(name)) continue;
    if (StartsWithNoCase(name, current) || StartsWithNoCase(name, previous)) continue;
    if (unlink((dir + name).c_str()) != 0)
      DebugLog("AddMM7MessageIDTracking", "Cannot delete old index " + name);
  }
}

void PutField(char* at, std::string_view text) {
  memcpy(at, text.data(), std::min<size_t>(text.size(), kKeyLength));
}

bool FindIn(const std::string& base, const char* key, std::string& local_id) {
  IndexFileHandle handle{};
  if (!IndexFileOpen(base.c_str(), &handle, INDEX_FILE_READ)) return false;
  char record[kRecordSize] = {};
  bool found = IndexFileFindRecord(&handle, key, record) != 0;
  IndexFileClose(&handle);
  if (found) local_id.assign(record + 256, strnlen(record + 256, kKeyLength));
  return found;
}

}  // namespace

void SetMessageIdTrackingClockForTest(std::function<platform::LocalTime()> clock) {
  std::lock_guard<std::mutex> lock(clock_mutex);
  test_clock = std::move(clock);
  remembered_month = 0;
}

int AddMM7MessageIDTracking(std::string_view remote_id, std::string_view local_id) {
  const platform::LocalTime now = Now();
  const int month_key = now.year * 12 + now.month;
  if (remembered_month.exchange(month_key) != month_key) DeleteOldIndexes(now);
  const std::string dir = TrackingDirectory();
  platform::MakeDirectories(dir);
  const std::string base = dir + BaseName(now.year, now.month);
  IndexFileHandle handle{};
  if (!IndexFileOpen(base.c_str(), &handle, INDEX_FILE_READ_WRITE)) {
    // Files that exist but do not open belong to someone: never recreated over them.
    if (platform::StatPath(base + ".D2A").exists || platform::StatPath(base + ".D2I").exists) {
      DebugLog("AddMM7MessageIDTracking", "Cannot open " + base);
      return 0;
    }
    if (!IndexFileCreate(base.c_str(), kRecordSize, kKeyLength, &handle)) {
      DebugLog("AddMM7MessageIDTracking", "Cannot create " + base);
      return 0;
    }
    // The new month's names survive a power cut with the records they hold.
    platform::SyncDirectory(dir);
  }
  char record[kRecordSize] = {};
  PutField(record, remote_id);
  PutField(record + 256, local_id);
  int result = IndexFileInsertRecord(&handle, record);
  const uint64_t ticket = result ? TheRecordSync().Appended(base + ".D2A") : 0;
  IndexFileClose(&handle);
  if (result && !TheRecordSync().WaitDurable(ticket)) result = 0;
  return result;
}

uint64_t GetMessageIdTrackingSyncCount() {
  return TheRecordSync().syncs();
}

int FindMM7MessageIDTracking(std::string_view remote_id, std::string& local_id) {
  DebugLog("FindMM7MessageIDTracking", remote_id);
  // The key is taken before the output is written: local_id may alias remote_id.
  char key[kKeyLength + 1] = {};
  memcpy(key, remote_id.data(), std::min<size_t>(remote_id.size(), kKeyLength));
  const platform::LocalTime now = Now();
  const std::string dir = TrackingDirectory();
  platform::MakeDirectories(dir);
  int year = now.year, month = now.month;
  std::string found;
  bool ok = FindIn(dir + BaseName(year, month), key, found);
  if (!ok) {
    PreviousMonth(year, month);
    ok = FindIn(dir + BaseName(year, month), key, found);
  }
  if (!ok) return 0;
  DebugLog("FindMM7MessageIDTracking", found);
  local_id = found;
  return 1;
}

void MapRemoteMessageId(std::string& id) {
  if (id.empty()) return;
  if (LoadSqlLibrary() && Sarvoq().sqlMMSRemoteIDGet) {
    char local[512] = {};
    if (Sarvoq().sqlMMSRemoteIDGet(id.c_str(), local, sizeof local) && local[0]) {
      id = local;
      return;
    }
  }
  std::string local;
  if (FindMM7MessageIDTracking(id, local)) id = local;
}
