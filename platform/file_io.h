// File reads and writes that ride out short counts and transient resource errors,
// the whole-file writer, and moves that never replace an existing file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/modes.h"
#include "platform/unique_fd.h"

namespace platform {

// Outcome of a read or write loop. retries counts the waits on ENOSPC/ENOMEM/EAGAIN.
struct IoResult {
  bool ok = false;
  size_t bytes = 0;
  int error = 0;
  unsigned retries = 0;
};

// Reads up to count bytes, looping over EINTR and short reads until count or end of file.
// ENOSPC, ENOMEM and EAGAIN are retried: after the k-th such failure it waits k x 100 ms,
// at most 20 attempts. Blocks.
IoResult ReadWithRetry(int fd, void* buf, size_t count);
// Writes all count bytes with the same rules.
IoResult WriteWithRetry(int fd, const void* buf, size_t count);
// The same at a position of the file, leaving the file offset alone (pread / pwrite).
IoResult ReadAtWithRetry(int fd, void* buf, size_t count, uint64_t offset);
IoResult WriteAtWithRetry(int fd, const void* buf, size_t count, uint64_t offset);
// One read at a position with the same retry rules: done after the first transfer that brings
// data, however short (a small record written whole needs no second read to find the end).
IoResult ReadSomeAtWithRetry(int fd, void* buf, size_t count, uint64_t offset);

// Reads a whole file into out. False (errno in *error) when it cannot be opened or read, or
// when it is larger than limit bytes.
bool ReadWholeFile(const std::string& path, std::string& out, size_t limit = SIZE_MAX,
                   int* error = nullptr);

// Options of the whole-file writer.
struct WholeFileOptions {
  mode_t mode = kFileMode;
  bool sync = true;              // fsync the file and its directory
  bool replace_existing = true;  // false: fail with EEXIST when the final name exists
};

// Writes data under a temporary name in the same directory (one no scan sees), fsyncs it,
// renames it into place and fsyncs the directory. Readers see the old file or the new one,
// never a part. False with errno in *error; no temporary file is left behind.
bool WriteWholeFile(const std::string& path, std::string_view data,
                    const WholeFileOptions& options = {}, int* error = nullptr);

// A temporary name in the directory of path that no wildcard walk yields (it starts with ".").
std::string HiddenTempNameFor(const std::string& path);

// fsync of a directory, so a rename or a new entry in it is durable.
bool SyncDirectory(const std::string& dir);

// Makes everything written on the file system holding dir durable (one syncfs). False with
// errno left set.
bool SyncFileSystemOf(const std::string& dir);

// Renames from to to, a name no file has, on one file system (never a copy: EXDEV fails);
// where the file system cannot refuse a taken target, a link and an unlink. False (errno set)
// when the file is still at from only.
bool RenameToFreeName(const std::string& from, const std::string& to);
// Moves from onto to, failing with EEXIST when to exists (never replaces). Across file
// systems the file is copied, synced and the source removed.
bool MoveFileNoReplace(const std::string& from, const std::string& to, int* error = nullptr);

// Creates one directory with the group mode; true when it exists afterwards.
bool MakeDirectory(const std::string& path);
// Creates every missing directory of path (mkdir -p); true when it exists afterwards.
bool MakeDirectories(const std::string& path);

// Parent directory of a path ("a/b/c" -> "a/b", "c" -> "."); trailing "/" ignored.
std::string DirectoryOf(const std::string& path);
// Last component of a path ("a/b/c" -> "c").
std::string BaseNameOf(const std::string& path);
// path with a "/" at its end ("" -> "/").
std::string WithTrailingSlash(std::string path);
// dir and name with a "/" between them unless dir ends in one; name alone for an empty dir.
std::string JoinPath(const std::string& dir, std::string_view name);

// File facts the system asks for. Times are nanoseconds since 1970.
struct FileInfo {
  bool exists = false;
  bool is_dir = false;
  uint64_t size = 0;
  int64_t write_time_ns = 0;
  int64_t birth_time_ns = 0;  // statx birth time, else the change time as the nearest record
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t access_time_ns = 0;
};
FileInfo StatPath(const std::string& path);
FileInfo StatFd(int fd);

// Sets a file's last write time (and access time) to ns since 1970.
bool SetWriteTime(const std::string& path, int64_t write_time_ns);
// Sets a file's or directory's last access and last write times apart (ns since 1970).
bool SetFileTimes(const std::string& path, int64_t access_time_ns, int64_t write_time_ns);

}  // namespace platform
