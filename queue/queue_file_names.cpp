// Uniquely named queue and segment files: the name is reserved first, the bytes are written
// under a hidden name, and a group commit makes a batch of files durable before renaming them
// into place, so a crash leaves either no file or a whole one under a final name.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/file_io.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "runtime/file_retry.h"
#include "runtime/file_routines.h"
#include "runtime/settings_record.h"

struct PendingQueueFileAccess {
  static PendingQueueFile Make(std::string path, std::string temp_path, std::string message_id,
                               platform::UniqueFd fd, bool replace) {
    PendingQueueFile file;
    file.path_ = std::move(path);
    file.temp_path_ = std::move(temp_path);
    file.message_id_ = std::move(message_id);
    file.fd_ = std::move(fd);
    file.replace_ = replace;
    return file;
  }
  static const std::string& TempPath(const PendingQueueFile& f) { return f.temp_path_; }
  static bool Replace(const PendingQueueFile& f) { return f.replace_; }
  // Removes the hidden file; path and id stay for the caller's messages.
  static void Drop(PendingQueueFile& f) { f.Abandon(); }
  static void Finish(PendingQueueFile& f) {
    f.fd_.reset();
    f.temp_path_.clear();
  }
};

namespace {

constexpr int kMaxUniqueAttempts = 1000;
constexpr size_t kSarSenderLength = 50;

std::atomic<QueueSyncMode> g_sync_mode{QueueSyncMode::kGroupSyncfs};
std::atomic<uint64_t> g_batches{0};
std::atomic<uint64_t> g_files{0};

// The hidden name that reserves a unique final name: every writer of this code derives the same
// one, so two writers drawing one name cannot both create it, and no walk lists it.
std::string ReservationNameFor(const std::string& path) {
  std::string dir = platform::DirectoryOf(path);
  return dir + "/.~" + platform::BaseNameOf(path) + ".part";
}

platform::UniqueFd CreateNew(const std::string& path) {
  FileOpenRequest request;
  request.read = true;
  request.write = true;
  request.share = FileShare::kShared;
  request.disposition = FileDisposition::kCreateNew;
  // Missing directories are created after the first failure, as the queue getters expect.
  return CreateFileWithRetry(path, request, 0);
}

std::string Extension(std::string_view extension) {
  std::string ext;
  if (!extension.empty()) {
    ext += '.';
    ext.append(extension);
  }
  return ext;
}

PendingQueueFile CreateUniqueNamed(const std::string& directory, std::string_view prefix,
                                   std::string_view extension) {
  std::string ext = Extension(extension);
  int last_error = 0;
  for (int attempt = 0; attempt < kMaxUniqueAttempts; ++attempt) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", GetNextUniqueId());
    std::string id = std::string(prefix) + hex;
    std::string path = directory + id + ext;
    std::string reservation = ReservationNameFor(path);
    platform::UniqueFd fd = CreateNew(reservation);
    if (!fd) {
      last_error = errno;
      // Only a name already taken gets better with the next id.
      if (last_error != EEXIST) break;
      continue;
    }
    if (platform::StatPath(path).exists) {
      // Taken by a writer that does not reserve (an older program, a file dropped in by hand).
      ::unlink(reservation.c_str());
      continue;
    }
    return PendingQueueFileAccess::Make(std::move(path), std::move(reservation), std::move(id),
                                        std::move(fd), false);
  }
  DebugLogF("CreateUniqueQueueFile", "Error %d creating a unique file in %s: %s", last_error,
            directory.c_str(), std::strerror(last_error));
  return PendingQueueFile();
}

// Puts the hidden file under its final name: a unique name is never replaced, a segment name is.
bool PlaceFile(const std::string& temp, const std::string& path, bool replace, int* error) {
  if (replace) {
    if (::rename(temp.c_str(), path.c_str()) == 0) return true;
    *error = errno;
    return false;
  }
  return platform::MoveFileNoReplace(temp, path, error);
}

// One file handed to the group commit.
struct CommitEntry {
  int fd = -1;
  const std::string* temp = nullptr;
  const std::string* path = nullptr;
  bool replace = false;
  bool done = false;
  int error = 0;
  const char* step = "";  // what failed, for the debug line
  // Signalled when done, or when this writer is to flush next: one waiter per entry, so a
  // flush wakes only the writers it concerns.
  std::condition_variable wake;
};

// Group commit with no thread of its own: the first waiting writer becomes the flusher. One
// flush makes the data of every file handed in so far durable with one sync per file system,
// then syncs the directories of the previous batch (whose renames that sync has already carried
// to disk on a journaling file system, so this costs little), wakes those writers and renames
// the new batch into place; the next flush, by whichever writer still waits, finishes it. Under
// load that is about one journal commit per batch instead of two. One thread renames, so the
// renames do not contend with each other for the directory.
class GroupCommitter {
 public:
  void Commit(CommitEntry& entry, QueueSyncMode mode) {
    std::unique_lock<std::mutex> held(lock_);
    pending_.push_back(&entry);
    while (!entry.done) {
      if (flushing_) {
        entry.wake.wait(held);
        continue;
      }
      flushing_ = true;
      FlushOnce(held, mode);
      flushing_ = false;
    }
    // Whoever waits for a flush is asleep: hand the flushing on when no one else runs it.
    if (!flushing_) {
      if (!renamed_.empty()) {
        renamed_.front()->wake.notify_one();
      } else if (!pending_.empty()) {
        pending_.front()->wake.notify_one();
      }
    }
  }

 private:
  // One flush; lock_ is held on entry and on return, released while syncing.
  void FlushOnce(std::unique_lock<std::mutex>& held, QueueSyncMode mode) {
    std::vector<CommitEntry*> batch;
    batch.swap(pending_);
    std::vector<CommitEntry*> finished;
    finished.swap(renamed_);
    held.unlock();
    if (!batch.empty()) {
      SyncData(batch, mode);
      g_batches.fetch_add(1, std::memory_order_relaxed);
    }
    SyncDirectories(finished);
    std::vector<CommitEntry*> renamed;
    for (CommitEntry* e : batch) {
      if (e->error == 0 && !PlaceFile(*e->temp, *e->path, e->replace, &e->error))
        e->step = "rename";
      (e->error == 0 ? renamed : finished).push_back(e);
    }
    held.lock();
    for (CommitEntry* e : finished) {
      e->done = true;
      e->wake.notify_one();
    }
    renamed_ = std::move(renamed);
  }

  static void SyncData(const std::vector<CommitEntry*>& batch, QueueSyncMode mode) {
    if (mode == QueueSyncMode::kGroupSyncfs) {
      // One syncfs makes the data of every file of the batch on that file system durable.
      std::map<dev_t, std::vector<CommitEntry*>> by_device;
      for (CommitEntry* e : batch) by_device[platform::StatFd(e->fd).dev].push_back(e);
      for (auto& [device, entries] : by_device) {
        if (::syncfs(entries.front()->fd) == 0) continue;
        int err = errno;
        for (CommitEntry* e : entries) {
          e->error = err;
          e->step = "syncfs";
        }
      }
      return;
    }
    // Start the writeback of every file first: their block allocations then land in one
    // journal transaction, which the first fdatasync commits for all the others.
    for (CommitEntry* e : batch) ::sync_file_range(e->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    for (CommitEntry* e : batch) {
      if (::fdatasync(e->fd) != 0) {
        e->error = errno;
        e->step = "fdatasync";
      }
    }
  }

  static void SyncDirectories(const std::vector<CommitEntry*>& placed) {
    std::set<std::string> directories;
    for (CommitEntry* e : placed) directories.insert(platform::DirectoryOf(*e->path));
    for (const std::string& dir : directories) {
      // The files are in place and whole; only the survival of their names is in doubt.
      if (!platform::SyncDirectory(dir))
        DebugLogF("CommitQueueFile", "Error %d syncing directory %s: %s", errno, dir.c_str(),
                  std::strerror(errno));
    }
  }

  std::mutex lock_;
  std::vector<CommitEntry*> pending_;  // written, not yet synced
  std::vector<CommitEntry*> renamed_;  // synced and renamed, directories not yet synced
  bool flushing_ = false;
};

GroupCommitter& Committer() {
  static auto* committer = new GroupCommitter();
  return *committer;
}

}  // namespace

PendingQueueFile::PendingQueueFile(PendingQueueFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_path_(std::move(other.temp_path_)),
      message_id_(std::move(other.message_id_)),
      fd_(std::move(other.fd_)),
      replace_(other.replace_) {
  other.temp_path_.clear();
}

PendingQueueFile& PendingQueueFile::operator=(PendingQueueFile&& other) noexcept {
  if (this != &other) {
    Abandon();
    path_ = std::move(other.path_);
    temp_path_ = std::move(other.temp_path_);
    message_id_ = std::move(other.message_id_);
    fd_ = std::move(other.fd_);
    replace_ = other.replace_;
    other.temp_path_.clear();
  }
  return *this;
}

PendingQueueFile::~PendingQueueFile() {
  Abandon();
}

void PendingQueueFile::Abandon() {
  fd_.reset();
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

PendingQueueFile CreateUniqueQueueFile(const std::string& directory, std::string_view extension) {
  // UseTempFileAttribute has no Linux counterpart: the page cache already keeps such files.
  return CreateUniqueNamed(directory, Settings().message_id_prefix, extension);
}

PendingQueueFile CreateUniqueFile(const std::string& directory, std::string_view extension) {
  return CreateUniqueNamed(directory, "", extension);
}

void SanitizeSarSender(std::string& text) {
  if (text.size() > kSarSenderLength) text.resize(kSarSenderLength);
  for (char& c : text) {
    if (std::strchr("?*:/\\|", c) != nullptr || static_cast<unsigned char>(c) < 0x20) c = '!';
  }
}

PendingQueueFile CreateSarFile(const std::string& directory, std::string_view sender,
                               uint32_t reference, uint32_t total, uint32_t sequence,
                               std::string_view extension) {
  std::string safe_sender(sender.substr(0, sender.find('\0')));
  SanitizeSarSender(safe_sender);
  char tail[64];
  std::snprintf(tail, sizeof tail, "-%x-%u-%u", reference, total % 256, sequence % 256);
  std::string id = "SAR-" + Settings().message_id_prefix + safe_sender + tail;
  std::string path = directory + id + Extension(extension);
  // Create-always: the segment's name is fixed, so the file is written beside it and replaces
  // an earlier copy only when complete.
  std::string temp = platform::HiddenTempNameFor(path);
  platform::UniqueFd fd = CreateNew(temp);
  if (!fd) {
    int err = errno;
    DebugLogF("CreateSarFile", "Error %d creating %s: %s", err, path.c_str(), std::strerror(err));
    return PendingQueueFile();
  }
  return PendingQueueFileAccess::Make(std::move(path), std::move(temp), std::move(id),
                                      std::move(fd), true);
}

bool CommitQueueFile(PendingQueueFile& file, std::string_view content, bool durable) {
  if (!file.valid()) return false;
  size_t done = 0;
  if (!content.empty() && !WriteFileWithRetry(file.fd(), content.data(), content.size(), &done)) {
    int err = errno;
    DebugLogF("CommitQueueFile", "Error %d writing %s: %s", err, file.path().c_str(),
              std::strerror(err));
    PendingQueueFileAccess::Drop(file);
    return false;
  }
  CommitEntry entry;
  entry.fd = file.fd();
  entry.temp = &PendingQueueFileAccess::TempPath(file);
  entry.path = &file.path();
  entry.replace = PendingQueueFileAccess::Replace(file);
  QueueSyncMode mode = durable ? g_sync_mode.load(std::memory_order_relaxed) : QueueSyncMode::kNone;
  switch (mode) {
    case QueueSyncMode::kGroupSyncfs:
    case QueueSyncMode::kGroupFdatasync:
      Committer().Commit(entry, mode);
      break;
    case QueueSyncMode::kPerFileFsync:
      if (::fsync(entry.fd) != 0) {
        entry.error = errno;
        entry.step = "fsync";
      } else if (!PlaceFile(*entry.temp, *entry.path, entry.replace, &entry.error)) {
        entry.step = "rename";
      } else {
        platform::SyncDirectory(platform::DirectoryOf(*entry.path));
      }
      break;
    case QueueSyncMode::kNone:
      if (!PlaceFile(*entry.temp, *entry.path, entry.replace, &entry.error)) entry.step = "rename";
      break;
  }
  if (entry.error != 0) {
    DebugLogF("CommitQueueFile", "Error %d (%s) committing %s: %s", entry.error, entry.step,
              file.path().c_str(), std::strerror(entry.error));
    PendingQueueFileAccess::Drop(file);
    return false;
  }
  g_files.fetch_add(1, std::memory_order_relaxed);
  PendingQueueFileAccess::Finish(file);
  return true;
}

void SetQueueSyncMode(QueueSyncMode mode) {
  g_sync_mode.store(mode);
}

QueueSyncMode GetQueueSyncMode() {
  return g_sync_mode.load();
}

QueueCommitStats GetQueueCommitStats() {
  return QueueCommitStats{g_batches.load(), g_files.load()};
}
