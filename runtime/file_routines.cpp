// File routines of the queue, log and counter code: existence tests, path creation and the
// open that waits for another holder to let go.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "runtime/file_routines.h"
#include "runtime/security.h"

namespace {

bool HasWildcard(std::string_view name) {
  return name.find_first_of("*?") != std::string::npos;
}

int OpenFlags(const FileOpenRequest& request) {
  int flags = O_CLOEXEC;
  if (request.read && request.write) {
    flags |= O_RDWR;
  } else if (request.write) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  switch (request.disposition) {
    case FileDisposition::kCreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
    case FileDisposition::kCreateAlways:
    case FileDisposition::kOpenAlways:
      flags |= O_CREAT;
      break;
    case FileDisposition::kOpenExisting:
    case FileDisposition::kTruncateExisting:
      break;
  }
  return flags;
}

bool TruncatesOnOpen(FileDisposition disposition) {
  return disposition == FileDisposition::kCreateAlways ||
         disposition == FileDisposition::kTruncateExisting;
}

bool MayCreate(FileDisposition disposition) {
  return disposition == FileDisposition::kCreateNew ||
         disposition == FileDisposition::kCreateAlways ||
         disposition == FileDisposition::kOpenAlways;
}

// One open with the sharing rule as a lock. A lock held elsewhere fails the open like a sharing
// violation; truncation waits until the lock is ours, so a holder's file is never cut.
platform::UniqueFd OpenOnce(const std::string& path, const FileOpenRequest& request) {
  platform::UniqueFd fd(
      ::open(path.c_str(), OpenFlags(request), GetOpenSecurityAttributes()->file_mode));
  if (!fd) return fd;
  if (request.share != FileShare::kShared &&
      !platform::LockFile(fd.get(), request.share == FileShare::kExclusive, /*blocking=*/false)) {
    return platform::UniqueFd();
  }
  if (TruncatesOnOpen(request.disposition) && ::ftruncate(fd.get(), 0) != 0) {
    return platform::UniqueFd();
  }
  return fd;
}

}  // namespace

bool FileExists(const std::string& path) {
  std::string dir;
  std::string pattern;
  platform::SplitSearchPath(path, dir, pattern);
  if (!HasWildcard(pattern)) return platform::StatPath(path).exists;
  return platform::AnyEntryMatches(dir, pattern);
}

int CountFiles(const std::string& pattern_path) {
  std::string dir;
  std::string pattern;
  platform::SplitSearchPath(pattern_path, dir, pattern);
  int count = 0;
  for (const platform::DirEntry& entry : platform::ListDirectory(dir, pattern)) {
    if (!entry.is_dir) ++count;
  }
  return count;
}

bool IsPlainFile(const std::string& path) {
  platform::FileInfo info = platform::StatPath(path);
  return info.exists && !info.is_dir;
}

void CreateDirectoryPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  platform::MakeDirectories(path.substr(0, slash));
}

platform::UniqueFd CreateFileWithRetry(const std::string& path, const FileOpenRequest& request,
                                       uint32_t budget_ms) {
  const uint64_t deadline = platform::SteadyMillis() + budget_ms;
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    platform::UniqueFd fd = OpenOnce(path, request);
    if (!fd && MayCreate(request.disposition)) {
      CreateDirectoryPath(path);
      fd = OpenOnce(path, request);
    }
    if (fd) return fd;
    if (platform::SteadyMillis() >= deadline) break;
    // Only a file that exists can be held by another; anything else will not get better.
    if (!platform::StatPath(path).exists) break;
  }
  return platform::UniqueFd();
}

int64_t SeekEndPastLocks(int fd) {
  // Linux has no mandatory byte-range locks to step past: the end is the end.
  return static_cast<int64_t>(::lseek(fd, 0, SEEK_END));
}
