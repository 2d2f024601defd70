// Old per-user files move to the hashed per-user folders; counts are merged, never lost.
#include "relay/core/relay_users.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "quendal/directories.h"
#include "queue/stats_counters.h"
#include "runtime/debug_log.h"
#include "runtime/file_retry.h"
#include "runtime/file_routines.h"
#include "runtime/stop_flag.h"
#include "runtime/vasp_directories.h"

namespace {

constexpr uint32_t kOpenBudgetMs = 30000;

bool ReadCounters(int fd, DailyCounterBuffer& buffer) {
  buffer.fill(0);
  size_t done = 0;
  return ::lseek(fd, 0, SEEK_SET) == 0 &&
         ReadFileWithRetry(fd, buffer.data(), buffer.size(), &done);
}

// Target and old file open: the larger count of each day goes back to the target, made durable
// before the old file may go.
bool MergeQuota(const std::string& old_path, const std::string& target_path) {
  FileOpenRequest request;
  request.write = true;
  request.disposition = FileDisposition::kOpenAlways;
  platform::UniqueFd target = CreateFileWithRetry(target_path, request, kOpenBudgetMs);
  if (!target) return false;  // left for the next start
  platform::UniqueFd old = CreateFileWithRetry(old_path, request, kOpenBudgetMs);
  if (!old) return true;  // nothing to merge: the old file may go
  DailyCounterBuffer mine;
  DailyCounterBuffer theirs;
  if (!ReadCounters(target.get(), mine) || !ReadCounters(old.get(), theirs)) return false;
  for (int day = 0; day < kDailyCounterDays; ++day) {
    SetDailyCounter(mine, day, std::max(GetDailyCounter(mine, day), GetDailyCounter(theirs, day)));
  }
  return WriteDailyCounterFile(target.get(), mine) && ::fsync(target.get()) == 0;
}

void Walk(const std::string& old_dir, const char* pattern, bool merge) {
  for (const platform::DirEntry& e : platform::ListDirectory(old_dir, pattern)) {
    if (IsStopping()) return;
    if (e.is_dir || e.name == ".") continue;
    size_t dash = e.name.find('-');
    if (dash == std::string::npos) continue;
    std::string old_path = old_dir + e.name;
    std::string target = GetRelayUserDirectory(e.name.substr(0, dash)) + e.name;
    if (!platform::StatPath(target).exists) {
      // Fails, leaving the file, while the user's folder does not exist yet.
      platform::MoveFileNoReplace(old_path, target);
      continue;
    }
    if (merge && !MergeQuota(old_path, target)) {
      DebugLogF("MoveTolvexUsersFiles", "Unable to merge %s", old_path.c_str());
      continue;
    }
    ::unlink(old_path.c_str());
  }
}

}  // namespace

void MoveTolvexUsersFiles() {
  const std::string old_dir = GetProgramDataDirectory() + "TolvexUsers/";
  if (!platform::StatPath(old_dir).exists) return;
  Walk(old_dir, "*.QTA", true);
  Walk(old_dir, "*.ERR", false);
}
