// File routines of the queue, log and counter code: existence tests, path creation, the open
// that waits for another holder to let go, and the seek to a file's end.
#pragma once

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

// True when the path (wildcards allowed in its last component) names a file or directory.
bool FileExists(const std::string& path);
// Number of non-directory entries matching the pattern path.
int CountFiles(const std::string& pattern);
// True when the path exists and is not a directory.
bool IsPlainFile(const std::string& path);
// Creates every missing directory of path except its last component (a file name).
void CreateDirectoryPath(const std::string& path);

// How CreateFileWithRetry opens a file.
enum class FileDisposition {
  kCreateNew,
  kCreateAlways,
  kOpenExisting,
  kOpenAlways,
  kTruncateExisting
};
enum class FileShare { kShared, kReadOnly, kExclusive };  // kExclusive takes an exclusive lock
struct FileOpenRequest {
  bool read = true;
  bool write = false;
  FileShare share = FileShare::kShared;
  FileDisposition disposition = FileDisposition::kOpenExisting;
};
// Opens the file, creating missing directories once, and retries while another holder keeps it
// locked until budget_ms has passed (at least one attempt). None on failure.
platform::UniqueFd CreateFileWithRetry(const std::string& path, const FileOpenRequest& request,
                                       uint32_t budget_ms);

// Moves to the end of the file; returns that position.
int64_t SeekEndPastLocks(int fd);
