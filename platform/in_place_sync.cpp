#include "platform/in_place_sync.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {
namespace {

// The super options of the mount the device dev is mounted from, as /proc/self/mountinfo
// gives them; empty when not found.
std::string SuperOptionsOf(dev_t dev) {
  std::ifstream in("/proc/self/mountinfo");
  char want[32];
  std::snprintf(want, sizeof want, "%u:%u", major(dev), minor(dev));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno;
    fields >> id >> parent >> devno;
    if (devno != want) continue;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type, source, options;
    rest >> type >> source >> options;
    return options;
  }
  return {};
}

bool HasOption(const std::string& options, const std::string& name) {
  return ("," + options + ",").find("," + name + ",") != std::string::npos;
}

// Every byte of [0, size) lies in an extent that is allocated and written.
bool AllWritten(int fd, uint64_t size) {
  constexpr unsigned kBatch = 32;
  std::vector<char> buffer(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
  uint64_t next = 0;
  while (next < size) {
    std::memset(buffer.data(), 0, buffer.size());
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = next;
    map->fm_length = size - next;
    map->fm_flags = 0;  // the caller's fsync has written the file out
    map->fm_extent_count = kBatch;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      constexpr uint32_t kDoubtful = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                     FIEMAP_EXTENT_UNWRITTEN | FIEMAP_EXTENT_ENCODED |
                                     FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED |
                                     FIEMAP_EXTENT_SHARED;
      if (e.fe_logical > next || (e.fe_flags & kDoubtful) != 0) return false;  // a hole
      next = e.fe_logical + e.fe_length;
      if (next >= size) return true;
    }
  }
  return true;
}

}  // namespace

bool InPlaceSync::Prepare(int fd, uint64_t size, const std::string& dir) {
  flush_.reset();
  struct statfs fs;
  struct stat st;
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC || ::fstat(fd, &st) != 0 ||
      static_cast<uint64_t>(st.st_size) < size)
    return false;
  // With data journalling a page written out sits in the journal until its commit.
  const std::string options = SuperOptionsOf(st.st_dev);
  if (options.empty() || HasOption(options, "data=journal") || HasOption(options, "dax") ||
      HasOption(options, "dax=always"))
    return false;
  long flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags & (FS_JOURNAL_DATA_FL | FS_INLINE_DATA_FL | FS_DAX_FL)) != 0)
    return false;
  // The block map itself must already be on disk: nothing of it is written by Sync.
  if (::fsync(fd) != 0 || !AllWritten(fd, size)) return false;
  UniqueFd flush(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!flush || ::fsync(flush.get()) != 0) return false;
  struct stat fst;
  if (::fstat(flush.get(), &fst) != 0 || fst.st_dev != st.st_dev) return false;
  flush_ = std::move(flush);
  return true;
}

bool InPlaceSync::Sync(int fd) {
  if (::sync_file_range(fd, 0, 0,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                            SYNC_FILE_RANGE_WAIT_AFTER) != 0)
    return false;
  return ::fdatasync(flush_.get()) == 0;
}

}  // namespace platform
