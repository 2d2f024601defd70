// Per-thread memory of the file checks made within one unit of work.
#include "quendal/check_scope.h"

#include <cassert>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace quendal {
namespace {

// Keeps thread-local answers about files, so that a question repeated within one unit of work
// needs no second look at the disk. The outermost FileCheckScope clears the per-unit answers on
// entry and exit, and lookups use them only while depth is above zero. Stat results also have a
// longer-lived list, filled and read only while a SettingsReuse lives. Each thread has its own
// state, so no lock is needed.
struct RecentLook {
  std::string path;
  platform::FileInfo info;
  uint64_t taken_ms = 0;
};

struct ThreadChecks {
  int depth = 0;
  // A submission reads one or two settings files: a short list beats a map.
  std::vector<std::pair<std::string, platform::FileInfo>> stats;
  std::string made_root;
  std::vector<std::string> missing;
  // Kept across units while a SettingsReuse lives.
  bool reuse = false;
  uint32_t reuse_max_age_ms = 0;
  std::vector<RecentLook> recent;
};

thread_local ThreadChecks t_checks;

// Leaves recent alone, since those looks have to outlast the unit that made them.
void Reset() {
  t_checks.stats.clear();
  t_checks.made_root.clear();
  t_checks.missing.clear();
}

constexpr size_t kMaxRecentLooks = 16;

// Updates a known path in place, so each path occurs once. An update does not move the entry: at
// 16 entries the first inserted is dropped, even if it was refreshed last.
void RememberLook(const std::string& path, const platform::FileInfo& info, uint64_t now) {
  for (RecentLook& look : t_checks.recent) {
    if (look.path != path) continue;
    look.info = info;
    look.taken_ms = now;
    return;
  }
  if (t_checks.recent.size() >= kMaxRecentLooks) t_checks.recent.erase(t_checks.recent.begin());
  t_checks.recent.push_back({path, info, now});
}

}  // namespace

SettingsReuse::SettingsReuse(uint32_t max_age_ms) {
  assert(!t_checks.reuse);
  t_checks.reuse = true;
  t_checks.reuse_max_age_ms = max_age_ms;
  t_checks.recent.clear();
}

SettingsReuse::~SettingsReuse() {
  t_checks.reuse = false;
  t_checks.recent.clear();
}

FileCheckScope::FileCheckScope() {
  if (t_checks.depth++ == 0) Reset();
}

FileCheckScope::~FileCheckScope() {
  if (--t_checks.depth == 0) Reset();
}

namespace check_scope {

platform::FileInfo StatSettingsFile(const std::string& path) {
  if (t_checks.depth == 0) return platform::StatPath(path);
  for (const auto& [name, info] : t_checks.stats) {
    if (name == path) return info;
  }
  // Read before the stat, so a look is never recorded as younger than it is.
  const uint64_t now = t_checks.reuse ? platform::SteadyMillis() : 0;
  if (t_checks.reuse) {
    for (const RecentLook& look : t_checks.recent) {
      // With a limit of 500, a look taken at 1000 serves until 1500; at 1501 it is skipped and the
      // fresh stat below replaces it.
      if (look.path != path || now - look.taken_ms > t_checks.reuse_max_age_ms) continue;
      // Pins the answer for the rest of the unit, even once it passes the age limit. taken_ms
      // stays as it was, so reuse never extends a look's life.
      t_checks.stats.emplace_back(path, look.info);
      return look.info;
    }
  }
  platform::FileInfo info = platform::StatPath(path);
  t_checks.stats.emplace_back(path, info);
  if (t_checks.reuse) RememberLook(path, info, now);
  return info;
}

void ForgetSettingsFile(const std::string& path) {
  std::erase_if(t_checks.stats, [&](const auto& entry) { return entry.first == path; });
  // Without this, the next stat could bring the old identity back from the earlier look.
  std::erase_if(t_checks.recent, [&](const RecentLook& look) { return look.path == path; });
}

void ForgetAllSettingsFiles() {
  t_checks.stats.clear();
  t_checks.recent.clear();
}

bool DataRootMade(const std::string& root) {
  return t_checks.depth > 0 && t_checks.made_root == root;
}

void MarkDataRootMade(const std::string& root) {
  if (t_checks.depth > 0) t_checks.made_root = root;
}

bool KnownMissing(const std::string& path) {
  if (t_checks.depth == 0) return false;
  for (const std::string& name : t_checks.missing) {
    if (name == path) return true;
  }
  return false;
}

void RememberMissing(const std::string& path) {
  if (t_checks.depth > 0 && !KnownMissing(path)) t_checks.missing.push_back(path);
}

void ForgetMissing(const std::string& path) {
  std::erase(t_checks.missing, path);
}

}  // namespace check_scope
}  // namespace quendal
