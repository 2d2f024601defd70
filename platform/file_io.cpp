// Retrying reads and writes, the whole-file writer and moves that never replace a file.
#include "platform/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace platform {
namespace {

// Counted over a whole transfer, not from the last progress. Failures 1 to 19 are followed by
// waits of 100, 200 and so on up to 1900 ms, 19 seconds in all; the 20th ends the transfer.
constexpr unsigned kMaxResourceAttempts = 20;

bool IsTransientResourceError(int err) {
  return err == ENOSPC || err == ENOMEM || err == EAGAIN || err == ENOBUFS;
}

// How a read loop ends short of count: at end of file, or after the first transfer.
enum class ReadEnd { kNone, kAtEof, kAfterFirst };

// Shared loop of both directions; op returns the system call's result.
template <typename Op>
IoResult TransferLoop(size_t count, ReadEnd end, Op op) {
  const bool stop_at_eof = end != ReadEnd::kNone;
  IoResult r;
  unsigned failures = 0;
  while (r.bytes < count) {
    // op gets the bytes already moved: after a short transfer of 300 out of 1000, the next call
    // asks for the remaining 700 from position 300.
    ssize_t n = op(r.bytes);
    if (n > 0) {
      r.bytes += static_cast<size_t>(n);
      if (end == ReadEnd::kAfterFirst) break;
      continue;
    }
    if (n == 0) {
      if (stop_at_eof) break;
      continue;  // a zero-byte write makes no progress; try again
    }
    int err = errno;
    if (err == EINTR) continue;
    if (IsTransientResourceError(err)) {
      ++failures;
      r.retries = failures;
      if (failures < kMaxResourceAttempts) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * failures));
        continue;
      }
    }
    // bytes keeps what was moved before the error, so a failed write may have left part of its
    // data in the file.
    r.error = err;
    return r;
  }
  r.ok = true;
  return r;
}

int64_t ToNs(const struct statx_timestamp& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

FileInfo FromStatx(const struct statx& stx) {
  FileInfo info;
  info.exists = true;
  info.is_dir = S_ISDIR(stx.stx_mode);
  info.size = stx.stx_size;
  info.write_time_ns = ToNs(stx.stx_mtime);
  info.birth_time_ns = (stx.stx_mask & STATX_BTIME) ? ToNs(stx.stx_btime) : ToNs(stx.stx_ctime);
  info.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  info.ino = stx.stx_ino;
  info.access_time_ns = ToNs(stx.stx_atime);
  return info;
}

std::atomic<uint64_t> g_temp_counter{0};

// Copies a file's bytes to a new file (O_EXCL) and syncs it, for moves across file systems.
bool CopyToNewFile(const std::string& from, const std::string& to, int* error) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    *error = errno;
    return false;
  }
  struct stat st;
  mode_t mode = kFileMode;
  if (fstat(in.get(), &st) == 0) mode = st.st_mode & 07777;
  // O_EXCL fails on an existing name, so the unlinks below remove only a file made here.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!out) {
    *error = errno;
    return false;
  }
  char buf[65536];
  for (;;) {
    IoResult r = ReadWithRetry(in.get(), buf, sizeof buf);
    if (!r.ok) {
      *error = r.error;
      ::unlink(to.c_str());
      return false;
    }
    if (r.bytes == 0) break;
    IoResult w = WriteWithRetry(out.get(), buf, r.bytes);
    if (!w.ok) {
      *error = w.error;
      ::unlink(to.c_str());
      return false;
    }
    // A short count means end of file, because ReadWithRetry fills the buffer otherwise; this
    // saves one more read.
    if (r.bytes < sizeof buf) break;
  }
  // Write errors can show up as late as fsync or close, so the copy counts as made only after both
  // succeed; the source is removed after that.
  if (fsync(out.get()) != 0 || out.reset() != 0) {
    *error = errno;
    ::unlink(to.c_str());
    return false;
  }
  return true;
}

// The last step of a move made by a link or a copy: the source name removed. When it cannot be,
// the new name goes again, so a failed move leaves one file, not the same file twice (a queue
// file in both folders would be sent again).
bool DropSource(const std::string& from, const std::string& to, int* err) {
  if (::unlink(from.c_str()) == 0) return true;
  *err = errno;
  ::unlink(to.c_str());
  return false;
}

}  // namespace

IoResult ReadWithRetry(int fd, void* buf, size_t count) {
  char* p = static_cast<char*>(buf);
  return TransferLoop(count, ReadEnd::kAtEof,
                      [&](size_t done) { return ::read(fd, p + done, count - done); });
}

IoResult WriteWithRetry(int fd, const void* buf, size_t count) {
  const char* p = static_cast<const char*>(buf);
  return TransferLoop(count, ReadEnd::kNone,
                      [&](size_t done) { return ::write(fd, p + done, count - done); });
}

// Reads at the given offset and leaves the descriptor's file position alone.
IoResult ReadAtWithRetry(int fd, void* buf, size_t count, uint64_t offset) {
  char* p = static_cast<char*>(buf);
  return TransferLoop(count, ReadEnd::kAtEof, [&](size_t done) {
    return ::pread(fd, p + done, count - done, static_cast<off_t>(offset + done));
  });
}

// Returns after the first read that brings data, so fewer bytes than count do not mean end of
// file; ok with 0 bytes does, for a count above 0.
IoResult ReadSomeAtWithRetry(int fd, void* buf, size_t count, uint64_t offset) {
  char* p = static_cast<char*>(buf);
  return TransferLoop(count, ReadEnd::kAfterFirst, [&](size_t done) {
    return ::pread(fd, p + done, count - done, static_cast<off_t>(offset + done));
  });
}

IoResult WriteAtWithRetry(int fd, const void* buf, size_t count, uint64_t offset) {
  const char* p = static_cast<const char*>(buf);
  return TransferLoop(count, ReadEnd::kNone, [&](size_t done) {
    return ::pwrite(fd, p + done, count - done, static_cast<off_t>(offset + done));
  });
}

// On false, out may hold part of the file. A file of exactly limit bytes is accepted; one byte
// more gives EFBIG.
bool ReadWholeFile(const std::string& path, std::string& out, size_t limit, int* error) {
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (error) *error = errno;
    return false;
  }
  struct stat st;
  // The size serves for an early refusal and a reservation only. Files such as those in /proc
  // report 0 yet have content, so the loop below reads regardless and checks the limit again.
  if (fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > limit) {
      if (error) *error = EFBIG;
      return false;
    }
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    IoResult r = ReadWithRetry(fd.get(), buf, sizeof buf);
    if (!r.ok) {
      if (error) *error = r.error;
      return false;
    }
    if (out.size() + r.bytes > limit) {
      if (error) *error = EFBIG;
      return false;
    }
    out.append(buf, r.bytes);
    if (r.bytes < sizeof buf) break;
  }
  return true;
}

std::string HiddenTempNameFor(const std::string& path) {
  std::string dir = DirectoryOf(path);
  std::string name = BaseNameOf(path);
  // The process id separates processes, the counter the calls within one; relaxed order is enough
  // because only distinct numbers matter. For /q/a.txt, process 4711 and counter 0 the name is
  // /q/.~a.txt.4711.0.part, which ordinary walks skip for its leading dot.
  uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  return dir + "/.~" + name + "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".part";
}

bool SyncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  return fsync(fd.get()) == 0;
}

bool SyncFileSystemOf(const std::string& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  return ::syncfs(fd.get()) == 0;
}

bool WriteWholeFile(const std::string& path, std::string_view data, const WholeFileOptions& options,
                    int* error) {
  int err = 0;
  // The data goes to a temporary file in the target's own directory, so a reader of path sees the
  // complete new file or what was there before, and the move stays within one file system.
  std::string temp = HiddenTempNameFor(path);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode));
  if (!fd) {
    if (error) *error = errno;
    return false;
  }
  IoResult w = WriteWithRetry(fd.get(), data.data(), data.size());
  if (!w.ok) {
    err = w.error;
  } else if (options.sync && fsync(fd.get()) != 0) {
    err = errno;
  }
  if (fd.reset() != 0 && err == 0) err = errno;
  if (err == 0) {
    if (options.replace_existing) {
      if (::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    } else if (!MoveFileNoReplace(temp, path, &err)) {
      // err set
    }
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    if (error) *error = err;
    return false;
  }
  if (options.sync) SyncDirectory(DirectoryOf(path));
  return true;
}

// Failure is reported through errno, which MoveFileNoReplace reads to spot EXDEV and go on to a
// copy.
bool RenameToFreeName(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // File system without RENAME_NOREPLACE: link refuses an existing target just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  int err = 0;
  if (DropSource(from, to, &err)) return true;
  // The clean-up unlink inside DropSource may have overwritten errno, so the first cause is put
  // back.
  errno = err;
  return false;
}

bool MoveFileNoReplace(const std::string& from, const std::string& to, int* error) {
  int dummy = 0;
  int& err = error ? *error : dummy;
  if (RenameToFreeName(from, to)) return true;
  err = errno;
  if (err != EXDEV) return false;
  // Across file systems: copy beside the target, then link it into place without replacing.
  std::string temp = HiddenTempNameFor(to);
  if (!CopyToNewFile(from, temp, &err)) return false;
  if (::link(temp.c_str(), to.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return false;
  }
  ::unlink(temp.c_str());
  // The sync comes before the source's removal, so that a crash in between leaves two names rather
  // than none.
  SyncDirectory(DirectoryOf(to));
  return DropSource(from, to, &err);
}

bool MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), kDirMode) == 0) return true;
  // An existing directory is success, so two processes making the same one both get true; a plain
  // file of that name gives false.
  if (errno != EEXIST) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t pos = 0;
  // The search starts past a leading slash. For /a/b/c the loop makes /a, then /a/b, and the last
  // call makes /a/b/c. EEXIST is accepted because another process may create a part between stat
  // and mkdir.
  while ((pos = p.find('/', pos + 1)) != std::string::npos) {
    std::string part = p.substr(0, pos);
    if (::stat(part.c_str(), &st) != 0 && ::mkdir(part.c_str(), kDirMode) != 0 && errno != EEXIST)
      return false;
  }
  return MakeDirectory(p);
}

// /a/b/ gives /a, /a gives /, and a bare name gives a dot.
std::string DirectoryOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// /a/b/ gives b; / alone gives an empty name, because its one slash is kept and nothing follows
// it.
std::string BaseNameOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// An empty path becomes /, the root, not the current directory.
std::string WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  // An empty dir adds no slash, which would turn a relative name into one at the root.
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(name);
  return path;
}

FileInfo StatPath(const std::string& path) {
  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
              &stx) != 0)
    return FileInfo{};
  return FromStatx(stx);
}

FileInfo StatFd(int fd) {
  struct statx stx;
  // AT_EMPTY_PATH with an empty name makes statx examine fd itself, so the answer holds even after
  // the file was renamed or unlinked.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
              &stx) != 0)
    return FileInfo{};
  return FromStatx(stx);
}

bool SetWriteTime(const std::string& path, int64_t write_time_ns) {
  struct timespec times[2];
  times[0].tv_sec = write_time_ns / 1000000000LL;
  times[0].tv_nsec = write_time_ns % 1000000000LL;
  // The access time is set to the same moment; SetFileTimes takes the two apart. 1500000000 ns
  // splits into 1 second and 500000000 ns.
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool SetFileTimes(const std::string& path, int64_t access_time_ns, int64_t write_time_ns) {
  struct timespec times[2];
  // utimensat expects the access time first and the modification time second.
  times[0].tv_sec = access_time_ns / 1000000000LL;
  times[0].tv_nsec = access_time_ns % 1000000000LL;
  times[1].tv_sec = write_time_ns / 1000000000LL;
  times[1].tv_nsec = write_time_ns % 1000000000LL;
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace platform
