// Sorted, pattern-filtered directory listings.
#include "platform/dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <time.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "platform/wildcard.h"

namespace platform {
namespace {

int64_t ToNs(const struct statx_timestamp& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

bool FillEntry(int dir_fd, const char* name, DirEntry* entry) {
  struct statx stx;
  if (::statx(dir_fd, name, AT_STATX_SYNC_AS_STAT | AT_SYMLINK_NOFOLLOW,
              STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
    return false;
  if (S_ISLNK(stx.stx_mode)) {
    // Follow links as a Windows listing would show their targets.
    if (::statx(dir_fd, name, AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
      return false;
  }
  entry->name = name;
  entry->is_dir = S_ISDIR(stx.stx_mode);
  entry->size = stx.stx_size;
  entry->write_time_ns = ToNs(stx.stx_mtime);
  entry->birth_time_ns = (stx.stx_mask & STATX_BTIME) ? ToNs(stx.stx_btime) : ToNs(stx.stx_ctime);
  return true;
}

// In name order, as a Windows listing gives them.
void SortByName(std::vector<DirEntry>::iterator first, std::vector<DirEntry>::iterator last) {
  std::sort(first, last, [](const DirEntry& a, const DirEntry& b) {
    int c = ::strcasecmp(a.name.c_str(), b.name.c_str());
    return c != 0 ? c < 0 : a.name < b.name;
  });
}

// Either the visible entries (with "." first when it matches) or only the hidden ones; with
// names_only, entries the directory itself types carry their name and kind only. Unsorted
// only for a caller that sorts what it picks from it.
std::vector<DirEntry> List(const std::string& dir, std::string_view pattern, bool hidden,
                           bool names_only = false, bool sorted = true) {
  std::vector<DirEntry> result;
  std::string path = dir.empty() ? "." : dir;
  UniqueFd dir_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return result;
  int dup_fd = ::dup(dir_fd.get());
  if (dup_fd < 0) return result;
  DIR* d = ::fdopendir(dup_fd);
  if (!d) {
    ::close(dup_fd);
    return result;
  }
  if (!hidden && MatchFileNamePattern(pattern, ".")) {
    DirEntry self;
    if (FillEntry(dir_fd.get(), ".", &self)) result.push_back(std::move(self));
  }
  size_t first_child = result.size();
  while (struct dirent* de = ::readdir(d)) {
    // Hidden names are files in progress: ordinary walks never see them.
    if ((de->d_name[0] == '.') != hidden) continue;
    if (hidden && (std::string_view(de->d_name) == "." || std::string_view(de->d_name) == ".."))
      continue;
    if (!MatchFileNamePattern(pattern, de->d_name)) continue;
    DirEntry entry;
    if (names_only && (de->d_type == DT_REG || de->d_type == DT_DIR)) {
      entry.name = de->d_name;
      entry.is_dir = de->d_type == DT_DIR;
      result.push_back(std::move(entry));
      continue;
    }
    if (FillEntry(dir_fd.get(), de->d_name, &entry)) result.push_back(std::move(entry));
  }
  ::closedir(d);
  if (sorted) SortByName(result.begin() + static_cast<std::ptrdiff_t>(first_child), result.end());
  return result;
}

}  // namespace

std::vector<DirEntry> ListDirectory(const std::string& dir, std::string_view pattern) {
  return List(dir, pattern, /*hidden=*/false);
}

std::vector<DirEntry> ListDirectoryNames(const std::string& dir, std::string_view pattern) {
  return List(dir, pattern, /*hidden=*/false, /*names_only=*/true);
}

bool StampDirectory(const std::string& dir, DirectoryStamp* stamp) {
  struct statx stx;
  if (::statx(AT_FDCWD, dir.empty() ? "." : dir.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS,
              &stx) != 0)
    return false;
  stamp->dev = (static_cast<uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  stamp->ino = stx.stx_ino;
  stamp->nlink = stx.stx_nlink;
  stamp->mtime_ns = ToNs(stx.stx_mtime);
  stamp->ctime_ns = ToNs(stx.stx_ctime);
  return true;
}

bool IsSettled(const DirectoryStamp& stamp) {
  // Several timer ticks: the coarse clock the times come from lags by at most one.
  constexpr int64_t kSettleNs = 50'000'000;
  struct timespec wall;
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t now_ns = static_cast<int64_t>(wall.tv_sec) * 1000000000LL + wall.tv_nsec;
  return now_ns - stamp.mtime_ns > kSettleNs && now_ns - stamp.ctime_ns > kSettleNs;
}

void DirectorySnapshot::Relist(const std::string& dir, const DirectoryStamp& stamp, bool looked) {
  // Looked at before the listing: a change during it moves the times past the ones kept.
  ++listings_;
  dir_ = dir;
  stamp_ = stamp;
  listed_ms_ = SteadyMillis();
  kept_ = looked && IsSettled(stamp);  // as of the look, not of the end of the listing
  // Sorted by selection: a queue folder full of lock files would sort them all for the few
  // queue files a walk picks.
  all_ = List(dir, "*", /*hidden=*/false, /*names_only=*/true, /*sorted=*/false);
  selections_.clear();
}

DirectorySnapshot::Entries DirectorySnapshot::Select(std::string_view pattern,
                                                     bool directories_only) {
  Entries& selection = selections_[{std::string(pattern), directories_only}];
  if (!selection) {
    auto chosen = std::make_shared<std::vector<DirEntry>>();
    for (const DirEntry& entry : all_)
      if ((!directories_only || entry.is_dir) && MatchFileNamePattern(pattern, entry.name))
        chosen->push_back(entry);
    const bool self_first = !chosen->empty() && chosen->front().name == ".";
    SortByName(chosen->begin() + (self_first ? 1 : 0), chosen->end());
    selection = std::move(chosen);
  }
  return selection;
}

DirectorySnapshot::Entries DirectorySnapshot::Names(const std::string& dir,
                                                    std::string_view pattern,
                                                    bool directories_only) {
  DirectoryStamp now;
  const bool looked = StampDirectory(dir, &now);
  if (!kept_ || !looked || dir != dir_ || !(now == stamp_) ||
      SteadyMillis() - listed_ms_ >= static_cast<uint64_t>(kMaxAgeMs))
    Relist(dir, now, looked);
  return Select(pattern, directories_only);
}

DirectorySnapshot::Entries DirectorySnapshot::NamesOfLastListing(const std::string& dir,
                                                                 std::string_view pattern,
                                                                 bool directories_only) {
  if (listings_ == 0 || dir != dir_) return Names(dir, pattern, directories_only);
  return Select(pattern, directories_only);
}

bool AnyEntryMatches(const std::string& dir, std::string_view pattern) {
  std::string path = dir.empty() ? "." : dir;
  UniqueFd dir_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return false;
  DirEntry entry;
  if (MatchFileNamePattern(pattern, ".") && FillEntry(dir_fd.get(), ".", &entry)) return true;
  int dup_fd = ::dup(dir_fd.get());
  if (dup_fd < 0) return false;
  DIR* d = ::fdopendir(dup_fd);
  if (!d) {
    ::close(dup_fd);
    return false;
  }
  bool found = false;
  while (struct dirent* de = ::readdir(d)) {
    if (de->d_name[0] == '.' || !MatchFileNamePattern(pattern, de->d_name)) continue;
    if (de->d_type == DT_REG || de->d_type == DT_DIR ||
        FillEntry(dir_fd.get(), de->d_name, &entry)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::vector<DirEntry> ListHiddenEntries(const std::string& dir, std::string_view pattern) {
  return List(dir, pattern, /*hidden=*/true);
}

void SplitSearchPath(const std::string& search, std::string& dir, std::string& pattern) {
  size_t slash = search.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    pattern = search;
  } else {
    dir = slash == 0 ? "/" : search.substr(0, slash);
    pattern = search.substr(slash + 1);
  }
}

}  // namespace platform
