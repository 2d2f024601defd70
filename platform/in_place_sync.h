// Syncing a preallocated file that is only ever overwritten in place, without its inode.
#pragma once

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

// Every write moves a file's change time, and fdatasync of such a file may then write its inode
// too: one more synchronous disk write per sync. Where every block of the file is allocated and
// written on disk, and the file system writes data in place (ext4, not data=journal), the data
// written is made durable without the inode: the written pages are written out and waited for,
// then the disk's write cache is flushed (by the fdatasync of a file of no name on the same file
// system that is never written, which then has nothing to write but the flush).
class InPlaceSync {
 public:
  // Checks that the file open on fd (of size bytes, in dir) qualifies, after an fsync of it;
  // true when Sync may be used. False (and Sync is not to be used) on any doubt: another file
  // system, data journalling, a hole or an extent not yet written.
  bool Prepare(int fd, uint64_t size, const std::string& dir);
  bool ready() const { return flush_.valid(); }
  // Makes every write to fd so far durable. False with errno set.
  bool Sync(int fd);

 private:
  UniqueFd flush_;
};

}  // namespace platform
