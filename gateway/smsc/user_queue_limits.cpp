// Counting each account's queued messages and the outbound queue limit.
#include "gateway/smsc/user_queue_limits.h"

#include "gateway/common/user_state.h"
#include "gateway/smsc/queue_walk_support.h"
#include "quendal/ini_access.h"
#include "queue/queue_directories.h"
#include "runtime/stop_flag.h"
#include "text/value_rules.h"

namespace {

// Counts the request files waiting in each account's queue subdirectories and answers whether an
// account is over its limit. The counting thread repeats the walk, and submission paths ask
// IsUserOutboundQueueFull, which compares the limit with two counters kept in the account's state.
// No lock joins the two sides; they meet only in those atomic counters.
constexpr size_t kLimitValueSize = 500;
constexpr int kCountingPeriodSeconds = 30;

std::string QueueLimitSetting() {
  return SMSIniGetProfileString("PARLEN", "UserOutboundQueueLimit", "", kLimitValueSize);
}

uint32_t CountQueueFiles(const std::string& queue_dir, const platform::DirEntry& directory) {
  uint32_t count = 0;
  QCacheFind files;
  platform::DirEntry file;
  if (QCacheFindFirstFile(queue_dir + directory.name + "/*.REQ", directory, files, &file)) {
    do {
      if (!file.is_dir) ++count;
    } while (QCacheFindNextFile(files, &file));
  }
  QCacheFindCloseFile(files);
  return count;
}

}  // namespace

void CountUserQueuedMessages() {
  ResetUserQueueCounts();
  if (!QueueLimitSetting().empty()) {
    const std::string queue_dir = GetQueueDirectory("", "", 0, nullptr);
    QCacheFind dirs;
    platform::DirEntry dir;
    if (QCacheFindFirstDir(queue_dir + "*", dirs, &dir)) {
      do {
        if (!dir.is_dir || dir.name == "." || dir.name == "..") continue;
        std::string_view user = UserOfQueueSubdirectory(dir.name);
        if (user.empty()) continue;
        UserState* state = AcquireUserState(user);
        if (!state) continue;
        // States live as long as the process, so the count may be added after the release.
        ReleaseUserState(state);
        // Adds rather than stores, because one account can own several subdirectories and each
        // contributes its share.
        state->gathering_queued_count.fetch_add(CountQueueFiles(queue_dir, dir));
      } while (QCacheFindNextDir(dirs, &dir));
    }
    QCacheFindCloseDir(dirs);
  }
  // Runs even when no limit is set, so counts from an earlier pass do not linger after the setting
  // is removed.
  PublishUserQueueCounts();
}

void ThreadProcessUserQLimits() {
  while (!IsStopping()) {
    CountUserQueuedMessages();
    // The 30 s begin after a pass ends, so a long walk stretches the interval.
    for (int i = 0; i < kCountingPeriodSeconds; ++i) {
      if (!SleepUnlessStopping(1000)) return;
    }
  }
}

// The account's own limit counts only while the general one is set: general "500" with own "0"
// means unlimited. The test is strict: with limit 100, 100 queued messages pass and 101 refuse.
bool IsUserOutboundQueueFull(UserState* state, std::string* error) {
  if (!state) return false;
  const std::string setting = QueueLimitSetting();
  if (setting.empty()) return false;
  uint32_t limit = ParseLeadingNumber(setting);
  if (!state->account_name.empty()) {
    std::string own =
        SMSIniGetProfileString("UserOutboundQueueLimit", state->account_name, "", kLimitValueSize);
    if (!own.empty()) limit = ParseLeadingNumber(own);
  }
  if (limit == 0) return false;
  const bool full =
      limit < state->published_queued_count.load() || limit < state->gathering_queued_count.load();
  if (full && error) *error = "Please try again later.  User outbound message queue is too large.";
  return full;
}
