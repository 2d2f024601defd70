// flock-based locks, the queue-file claim, the move of a claimed file and TryDeleteIfUnused.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/file_io.h"
#include "platform/modes.h"

namespace platform {
namespace {

// PathStillNames for name as seen from directory (AT_FDCWD: name is a path).
bool NameStillNames(int fd, int directory, const std::string& name, uint64_t* size) {
  struct stat by_fd, by_path;
  if (fstat(fd, &by_fd) != 0 || by_fd.st_nlink == 0) return false;
  if (::fstatat(directory, name.c_str(), &by_path, 0) != 0) return false;
  if (size) *size = static_cast<uint64_t>(by_fd.st_size);
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

bool PathStillNames(int fd, const std::string& path, uint64_t* size) {
  return NameStillNames(fd, AT_FDCWD, path, size);
}

ClaimedMove MoveClaimedFile(int fd, const std::string& path, const std::string& to) {
  if (!RenameToFreeName(path, to)) return ClaimedMove::kFailed;
  if (PathStillNames(fd, to)) return ClaimedMove::kMoved;
  // A power loss must not keep only the move out: the name to is never looked at again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (RenameToFreeName(to, path)) {
      SyncDirectory(DirectoryOf(path));
      return ClaimedMove::kReplaced;
    }
    if (errno == EEXIST) {
      ::unlink(to.c_str());
      return ClaimedMove::kReplaced;
    }
    if (errno != ENOENT || !MakeDirectories(DirectoryOf(path))) break;
  }
  return ClaimedMove::kStranded;
}

bool LockFile(int fd, bool exclusive, bool blocking) {
  int op = (exclusive ? LOCK_EX : LOCK_SH) | (blocking ? 0 : LOCK_NB);
  for (;;) {
    if (::flock(fd, op) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool UnlockFile(int fd) { return ::flock(fd, LOCK_UN) == 0; }

UniqueFd ClaimQueueFile(const std::string& path, int* error, uint64_t* size) {
  return ClaimQueueFileAt(AT_FDCWD, path, error, size);
}

UniqueFd OpenQueueDirectory(const std::string& directory) {
  return UniqueFd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd ClaimQueueFileAt(int directory, const std::string& name, int* error, uint64_t* size) {
  // A claimed file is read once: its access time would cost an inode update and a journal
  // entry per claim. Only the owner (or a privileged process) may ask for that.
  UniqueFd fd(::openat(directory, name.c_str(), O_RDWR | O_CLOEXEC | O_NOATIME));
  if (!fd && errno == EPERM) fd.reset(::openat(directory, name.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    if (error) *error = errno;
    return UniqueFd();
  }
  if (!LockFile(fd.get(), /*exclusive=*/true, /*blocking=*/false)) {
    if (error) *error = errno;
    return UniqueFd();
  }
  // The file may have been sent and deleted (or replaced) between our open and our lock.
  if (!NameStillNames(fd.get(), directory, name, size)) {
    if (error) *error = ENOENT;
    return UniqueFd();
  }
  return fd;
}

UniqueFd OpenAndHold(const std::string& path, bool create) {
  int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  // A TryDeleteIfUnused between our open and our lock unlinks the file we are about to hold;
  // holding that orphan would leave the path free for the next clean-up, so open again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd(::open(path.c_str(), flags, kFileMode));
    if (!fd) return UniqueFd();
    if (!LockFile(fd.get(), /*exclusive=*/false, /*blocking=*/false)) return UniqueFd();
    if (PathStillNames(fd.get(), path)) return fd;
    if (!create) return UniqueFd();
  }
  return UniqueFd();
}

bool TryDeleteIfUnused(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  if (!LockFile(fd.get(), /*exclusive=*/true, /*blocking=*/false)) return false;
  if (!PathStillNames(fd.get(), path)) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace platform
