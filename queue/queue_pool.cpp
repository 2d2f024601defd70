// The pool of spare queue-file inodes: sent files moved into a hidden folder of the data root,
// made safe to overwrite by a sync on a thread of their own, and handed to new queue files.
#include "queue/queue_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "runtime/debug_log.h"
#include "runtime/thread_frame.h"

namespace queue_pool {
namespace {

constexpr char kTag[] = "QueuePool";
// Spare files at most, waiting for their sync and ready together; past that sent files are
// deleted as before. Room for a grown queue draining at once: a deleted file is freed on the
// sender's path (with a synchronous discard on some mounts) and made anew for a later one.
constexpr size_t kMaxFiles = 16384;
// A sync once this many wait, or sooner when few are ready, or once the oldest waited long.
constexpr size_t kSyncBatch = 1024;
constexpr size_t kHungryBelow = 512;
constexpr size_t kHungryBatch = 64;
constexpr size_t kInitialSpares = 1024;
constexpr size_t kTopUp = 256;
constexpr auto kMaxWait = std::chrono::milliseconds(500);
// New files kept ready, and the count below which more are made.
constexpr size_t kFreshFiles = 64;
constexpr size_t kFreshLow = 32;
// The pool's files are spread over this many folders of its own: a directory is changed under
// one lock, and the mover's renames into the pool, the new files and the removal of names
// linked away would otherwise all wait for each other on it.
constexpr uint64_t kShards = 4;
// Names of spares linked into place, removed from the pool's folders once this old, or sooner
// when this many wait. A file sent before then leaves its queue by one unlink, its pool name
// making it a spare again: no link into the pool, and no removal of the old name.
constexpr auto kReleaseAge = std::chrono::milliseconds(200);
constexpr size_t kMaxReleased = 8192;
// Sent files waiting to leave their queue; past that the sender removes its own. Each is sent
// again after a crash, so few: the mover only has to take most of the work, not all of it.
constexpr size_t kMaxMoves = 16;
constexpr size_t kMoveBatch = 64;
constexpr auto kMovePause = std::chrono::microseconds(500);
constexpr size_t kMoveWakeAt = kMaxMoves / 2;
// A sent file waits at most this long for the mover, which a busy machine may leave unscheduled
// for tens of milliseconds; past that the next sender to look makes the waiting moves itself.
// Until its move a sent file is sent again after a kill.
constexpr auto kMaxMoveWait = std::chrono::milliseconds(2);

std::string FolderOf(const std::string& root, int slot) {
  return root + ".queue-pool-" + std::to_string(slot) + "/";
}

// Writes zeros over the file's size bytes, keeping its length and blocks (cutting it would free
// them, which the pool is there to avoid). False with errno set.
bool ClearContent(int fd, uint64_t size) {
  static const char kZeros[4096] = {};
  for (uint64_t at = 0; at < size;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, size - at));
    const platform::IoResult written = platform::WriteAtWithRetry(fd, kZeros, chunk, at);
    if (!written.ok) {
      errno = written.error;
      return false;
    }
    at += chunk;
  }
  return true;
}

// Gives the file at path the pool's name spare and takes the old one away. A kill between the
// two leaves the file under both: a start empties the pool's folders, and the queue's name
// stays, as it would had the kill come before the move. False with errno set, nothing moved.
bool LinkOut(const std::string& path, const std::string& spare) {
  if (::link(path.c_str(), spare.c_str()) != 0) return false;
  if (::unlink(path.c_str()) == 0) return true;
  const int err = errno;
  ::unlink(spare.c_str());
  errno = err;
  return false;
}

// The folder of a shard, within the pool's folder.
std::string ShardFolder(uint64_t shard) {
  return std::to_string(shard) + "/";
}

// The files of the pool's folder and of its shards' folders (what an earlier run left).
void RemoveFilesOf(const std::string& folder) {
  for (const platform::DirEntry& e : platform::ListDirectoryNames(folder, "*")) {
    if (!e.is_dir) {
      ::unlink((folder + e.name).c_str());
      continue;
    }
    const std::string sub = folder + e.name + "/";
    for (const platform::DirEntry& f : platform::ListDirectoryNames(sub, "*"))
      if (!f.is_dir) ::unlink((sub + f.name).c_str());
  }
}

// A new spare's name within the pool's folder: the shard's folder and a hex count.
std::string SpareName(uint64_t counter, uint64_t shard) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(counter));
  return ShardFolder(shard) + hex;
}

class Pool {
 public:
  // A sent file handed over, claimed on fd.
  struct Move {
    std::string path;
    platform::UniqueFd fd;
    std::chrono::steady_clock::time_point queued;
  };

  void Open(const std::string& root, int slot, dev_t device) {
    // One pool serves every journal of the process: the first one opened keeps it.
    std::lock_guard<std::mutex> opening(open_lock_);
    if (open_.load()) return;
    const std::string folder = FolderOf(root, slot);
    if (!platform::MakeDirectories(folder)) {
      DebugLogF(kTag, "Error %d making %s: %s", errno, folder.c_str(), std::strerror(errno));
      return;
    }
    RemoveFilesOf(folder);
    std::vector<platform::UniqueFd> dirs;
    for (uint64_t shard = 0; shard < kShards; ++shard) {
      const std::string path = folder + ShardFolder(shard);
      if (!platform::MakeDirectories(path)) {
        DebugLogF(kTag, "Error %d making %s: %s", errno, path.c_str(), std::strerror(errno));
        return;
      }
      platform::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir || platform::StatFd(dir.get()).dev != device) return;
      dirs.push_back(std::move(dir));
    }
    // The shards' entries in the pool's folder, durable before any spare is handed out.
    if (!platform::SyncDirectory(folder)) return;
    std::lock_guard<std::mutex> held(lock_);
    folder_ = folder;
    device_ = device;
    dirs_ = std::move(dirs);
    open_.store(true);
  }

  void StartSpares() {
    if (!open_.load()) return;
    std::lock_guard<std::mutex> held(lock_);
    StartSyncThread();
  }

  void AbandonAfterFork() {
    open_.store(false);
    for (platform::UniqueFd& dir : dirs_)
      (void)dir.release();  // the parent's descriptors; the child must not sync for them
  }

  bool Take(const std::string& directory, Spare* spare) {
    if (!open_.load(std::memory_order_relaxed)) return false;
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::string name;
      {
        std::lock_guard<std::mutex> held(lock_);
        if (!SameDevice(directory)) return false;
        if (ready_.empty()) return TakeFresh(spare);
        name = std::move(ready_.front());
        ready_.pop_front();
        --count_;
      }
      std::string path = folder_ + name;
      platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
      if (!fd) continue;
      struct stat st;
      // A name of its own only: overwriting a file some other name still shows is not ours.
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::unlink(path.c_str());
        continue;
      }
      spare->fd = std::move(fd);
      spare->path = std::move(path);
      spare->old_size = static_cast<uint64_t>(st.st_size);
      spare->ino = st.st_ino;
      taken_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    return false;
  }

  // checked: the name may be written over (a segment's, a lock file's), so the file moved out
  // is checked to be fd's. The mover's files have unique names, which no later file takes.
  bool Recycle(const std::string& path, platform::UniqueFd& fd, bool checked = true) {
    if (!open_.load(std::memory_order_relaxed)) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return false;
    std::string name;
    std::string stale;  // the file's pool name still waiting for removal, for a checked move
    bool reclaimed = false;
    {
      std::lock_guard<std::mutex> held(lock_);
      if (count_ >= kMaxFiles) return false;
      ++count_;
      std::string* kept = st.st_dev == device_ ? TakeReleased(st.st_ino) : nullptr;
      if (kept != nullptr) {
        if (checked) {
          stale = std::move(*kept);
        } else {
          name = kept->substr(folder_.size());
          reclaimed = true;
        }
        kept->clear();
      }
      if (!reclaimed) {
        ++counter_;
        name = SpareName(counter_, counter_ % kShards);
      }
    }
    // A spare never has a second pool name.
    if (!stale.empty()) ::unlink(stale.c_str());
    // Moved while still claimed, so no other claimer opens it in between. A unique name is
    // linked into the pool and then unlinked: the queue folder is still locked once, and no
    // move between folders takes the file system's one rename lock, for which every mover
    // would wait (and which costs more than the link and the unlink together). One still
    // under the pool name it came with only leaves its queue.
    const std::string spare = folder_ + name;
    platform::ClaimedMove moved = platform::ClaimedMove::kMoved;
    if (reclaimed) {
      if (::unlink(path.c_str()) != 0) {
        const int err = errno;
        {
          std::lock_guard<std::mutex> held(lock_);
          --count_;
        }
        Release(spare, st.st_ino);  // still its other name: removed later as before
        errno = err;
        return false;
      }
    } else if (checked) {
      moved = platform::MoveClaimedFile(fd.get(), path, spare);
    } else if (!LinkOut(path, spare)) {
      moved = platform::ClaimedMove::kFailed;
    }
    if (moved != platform::ClaimedMove::kMoved) {
      const int err = errno;
      // A later file of a name a writer replaces (a segment's) that was moved in its place:
      // the sent one had already left the queue.
      if (moved == platform::ClaimedMove::kStranded)
        DebugLogF(kTag, "Error %d putting back %s, kept as %s", err, path.c_str(), spare.c_str());
      if (moved != platform::ClaimedMove::kFailed) fd.reset();
      std::lock_guard<std::mutex> held(lock_);
      --count_;
      errno = err;
      return moved != platform::ClaimedMove::kFailed;
    }
    // A spare waits in the pool for a long while, where its message (recipient, text) must not
    // stay readable: cleared once out of the queue, while still claimed, so a kill meanwhile
    // leaves the sent file gone from its queue, not emptied in it. Not cut: its blocks are
    // overwritten by the next file (no block freed, none allocated; freeing issues a discard
    // on some mounts, synchronously), which is cut to its own length.
    if (!ClearContent(fd.get(), static_cast<uint64_t>(st.st_size))) {
      DebugLogF(kTag, "Error %d clearing %s: %s", errno, spare.c_str(), std::strerror(errno));
      ::unlink(spare.c_str());
      fd.reset();
      std::lock_guard<std::mutex> held(lock_);
      --count_;
      return true;  // out of the queue all the same
    }
    fd.reset();
    recycled_.fetch_add(1, std::memory_order_relaxed);
    std::string directory = platform::DirectoryOf(path);
    std::lock_guard<std::mutex> held(lock_);
    if (pending_.empty()) first_pending_ = std::chrono::steady_clock::now();
    pending_.push_back(std::move(name));
    if (pending_directories_.size() < 64) pending_directories_.insert(std::move(directory));
    StartSyncThread();
    if (SyncDue()) work_.notify_one();
    return true;
  }

  bool RecycleSoon(const std::string& path, platform::UniqueFd& fd) {
    if (!open_.load(std::memory_order_relaxed) || !fd) return false;
    std::unique_lock<std::mutex> held(moves_lock_);
    if (moves_.size() >= kMaxMoves) return false;
    leaving_.insert(path);
    const auto now = std::chrono::steady_clock::now();
    if (moves_.empty()) oldest_move_.store(now.time_since_epoch().count());
    moves_.push_back(Move{path, std::move(fd), now});
    if (now - moves_.front().queued > kMaxMoveWait) {
      MoveWaitingHere(held);
      return true;
    }
    if (!movers_started_) {
      movers_started_ = true;
      std::thread([this] { RunInThreadFrame("ThreadQueueSentFiles", [this] { RunMoves(); }); })
          .detach();
    }
    if (moves_.size() == 1) moves_work_.notify_one();
    // A pausing mover goes on at once once half the room is taken, so the room rarely runs out.
    if (moves_.size() == kMoveWakeAt) moves_gathered_.notify_one();
    return true;
  }

  void MoveOverdue() {
    const int64_t oldest = oldest_move_.load(std::memory_order_relaxed);
    const auto waited = std::chrono::steady_clock::now().time_since_epoch() -
                        std::chrono::steady_clock::duration(oldest);
    if (oldest == 0 || waited <= kMaxMoveWait) return;
    std::unique_lock<std::mutex> held(moves_lock_);
    if (!moves_.empty() && std::chrono::steady_clock::now() - moves_.front().queued > kMaxMoveWait)
      MoveWaitingHere(held);
  }

  void PauseMover(bool paused) {
    std::lock_guard<std::mutex> held(moves_lock_);
    mover_paused_ = paused;
    if (!paused) moves_work_.notify_one();
  }

  bool IsLeaving(const std::string& path) {
    if (!open_.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> held(moves_lock_);
    return !leaving_.empty() && leaving_.count(path) != 0;
  }

  void FinishMoves() {
    std::unique_lock<std::mutex> held(moves_lock_);
    moves_done_.wait(held, [this] { return moves_.empty() && moving_ == 0; });
  }

  bool Owns(const std::string& path) const {
    return open_.load(std::memory_order_acquire) && path.size() > folder_.size() &&
           path.compare(0, folder_.size(), folder_) == 0;
  }

  void Release(std::vector<LinkedSpare>& names) {
    if (names.empty()) return;
    struct stat st;
    for (LinkedSpare& n : names) {
      if (n.ino == 0 && ::stat(n.path.c_str(), &st) == 0) n.ino = st.st_ino;
    }
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> held(lock_);
    StartSyncThread();
    const bool first = released_.empty();
    for (LinkedSpare& n : names) {
      if (n.ino != 0) released_by_inode_[n.ino] = released_base_ + released_.size();
      released_.push_back(Released{std::move(n.path), n.ino, now});
    }
    // The first ones start the thread's clock, too many end its wait.
    if (first || released_.size() > kMaxReleased) work_.notify_one();
  }

  void Release(std::string path, ino_t ino) {
    std::vector<LinkedSpare> one;
    one.push_back(LinkedSpare{std::move(path), ino});
    Release(one);
  }

  Stats GetStats() const {
    return Stats{recycled_.load(), taken_.load(), syncs_.load(), sync_ns_.load()};
  }

 private:
  // Callers hold lock_. Started by the first file sent or the first spare linked into place.
  void StartSyncThread() {
    if (started_) return;
    started_ = true;
    std::thread([this] { RunInThreadFrame("ThreadQueuePoolSync", [this] { Run(); }); }).detach();
  }

  // Callers hold lock_. The pool name, still waiting for removal, of the spare with inode ino
  // (taken off the index: the caller clears or keeps it), or null.
  std::string* TakeReleased(ino_t ino) {
    auto hit = released_by_inode_.find(ino);
    if (hit == released_by_inode_.end()) return nullptr;
    const uint64_t at = hit->second;
    released_by_inode_.erase(hit);
    if (at < released_base_ || at - released_base_ >= released_.size()) return nullptr;
    Released& entry = released_[at - released_base_];
    return entry.path.empty() ? nullptr : &entry.path;
  }

  // Callers hold lock_. The released names due for removal (old enough, or too many waiting),
  // taken off the list.
  std::vector<std::string> DueReleased(std::chrono::steady_clock::time_point now) {
    std::vector<std::string> due;
    while (!released_.empty()) {
      Released& entry = released_.front();
      if (!entry.path.empty() && released_.size() <= kMaxReleased && now - entry.at < kReleaseAge)
        break;
      if (!entry.path.empty()) {
        auto hit = released_by_inode_.find(entry.ino);
        if (hit != released_by_inode_.end() && hit->second == released_base_)
          released_by_inode_.erase(hit);
        due.push_back(std::move(entry.path));
      }
      released_.pop_front();
      ++released_base_;
    }
    return due;
  }

  // Callers hold lock_.
  bool SameDevice(const std::string& directory) {
    auto found = same_device_.find(directory);
    if (found != same_device_.end()) return found->second;
    const platform::FileInfo info = platform::StatPath(directory);
    if (!info.exists) return false;  // made by the ordinary path first
    const bool same = info.is_dir && info.dev == device_;
    if (same_device_.size() < 1024) same_device_.emplace(directory, same);
    return same;
  }

  bool SyncDue() const {
    return pending_.size() >= kSyncBatch ||
           (ready_.size() < kHungryBelow && pending_.size() >= kHungryBatch);
  }

  // The directories the files left and the pool's own, synced: every file moved in before
  // the sync began has its old name gone on the disk after it. (Many directories: the whole
  // file system.)
  bool SyncMoves(const std::vector<int>& pool_dirs, const std::set<std::string>& directories,
                 bool all) {
    if (all) return ::syncfs(pool_dirs.front()) == 0;
    for (const std::string& directory : directories) {
      if (!platform::SyncDirectory(directory)) return false;
    }
    for (int dir : pool_dirs) {
      if (::fsync(dir) != 0) return false;
    }
    return true;
  }

  // New spares, so the first files of a run and a queue that grows for a moment need not wait
  // for sent ones; synced like recycled ones before they are handed out.
  void AddSpares(size_t count) {
    for (size_t n = 0; n < count; ++n) {
      std::string name;
      {
        std::lock_guard<std::mutex> held(lock_);
        if (count_ >= kMaxFiles) return;
        ++counter_;
        name = SpareName(counter_, counter_ % kShards);
        ++count_;
      }
      platform::UniqueFd fd(::open((folder_ + name).c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, platform::kFileMode));
      std::lock_guard<std::mutex> held(lock_);
      if (!fd) {
        --count_;
        return;
      }
      if (pending_.empty()) first_pending_ = std::chrono::steady_clock::now();
      pending_.push_back(std::move(name));
    }
  }

  // The waiting sent files out of their queue, in the order sent, with held (on moves_lock_)
  // let go meanwhile: into the pool, else deleted, else emptied (a sent file must never be
  // sent again). Each stays claimed until it is gone.
  void MoveWaiting(std::unique_lock<std::mutex>& held, std::vector<Move>& batch) {
    batch.swap(moves_);
    oldest_move_.store(0, std::memory_order_relaxed);
    ++moving_;
    held.unlock();
    for (Move& m : batch) {
      if (Recycle(m.path, m.fd, /*checked=*/false)) continue;
      if (::unlink(m.path.c_str()) != 0) {
        DebugLogF(kTag, "Error %d deleting %s", errno, m.path.c_str());
        if (::ftruncate(m.fd.get(), 0) != 0)
          DebugLogF(kTag, "Error %d truncating %s", errno, m.path.c_str());
      }
    }
    for (Move& m : batch) m.fd.reset();  // a last close can be dear: not under the lock
    held.lock();
    for (const Move& m : batch) {
      auto at = leaving_.find(m.path);
      if (at != leaving_.end()) leaving_.erase(at);
    }
    --moving_;
    if (moves_.empty() && moving_ == 0) moves_done_.notify_all();
  }

  // A sender's own move of what the mover left waiting (its renames stay off the sender's
  // path only while the mover keeps up).
  void MoveWaitingHere(std::unique_lock<std::mutex>& held) {
    std::vector<Move> batch;
    MoveWaiting(held, batch);
  }

  void RunMoves() {
    std::vector<Move> batch;
    std::unique_lock<std::mutex> held(moves_lock_);
    for (;;) {
      moves_work_.wait(held, [this] { return !moves_.empty() && !mover_paused_; });
      MoveWaiting(held, batch);
      const bool small = batch.size() < kMoveBatch;
      batch.clear();
      // A short pause after a small batch gathers the next files without a wake-up for each
      // (they stay claimed meanwhile); an idle mover sleeps until the next file. The pause ends
      // early when half the room is taken: a burst of answers would otherwise fill it, and the
      // sender then moves its files itself.
      if (small && moves_.size() < kMoveWakeAt)
        moves_gathered_.wait_for(held, kMovePause, [this] { return moves_.size() >= kMoveWakeAt; });
    }
  }

  // Callers hold lock_. A new empty file made ahead: it has never had another name, so it
  // needs no sync before use.
  bool TakeFresh(Spare* spare) {
    if (!fresh_started_) {
      // Only a process that writes new files keeps them.
      fresh_started_ = true;
      std::thread([this] { RunInThreadFrame("ThreadQueueNewFiles", [this] { RunFresh(); }); })
          .detach();
    }
    while (!fresh_.empty()) {
      Spare taken = std::move(fresh_.back());
      fresh_.pop_back();
      if (fresh_.size() < kFreshLow) fresh_work_.notify_one();
      // Its name must still be there for the link (a folder removed by hand takes it).
      struct stat st;
      if (::fstat(taken.fd.get(), &st) != 0 || st.st_nlink != 1) continue;
      *spare = std::move(taken);
      spare->ino = st.st_ino;
      taken_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    return false;
  }

  // Keeps new files ready, open, in the pool's folder. Named, not O_TMPFILE: the commit then
  // links a name, which costs the file system a quarter of linking a file of no name.
  void RunFresh() {
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
      fresh_work_.wait(held, [this] { return fresh_.size() < kFreshLow; });
      const size_t wanted = kFreshFiles - fresh_.size();
      const std::string folder = folder_;
      std::vector<std::string> names;
      for (size_t n = 0; n < wanted; ++n) {
        ++counter_;
        names.push_back(folder + SpareName(counter_, counter_ % kShards));
      }
      held.unlock();
      std::vector<Spare> made;
      for (std::string& path : names) {
        platform::UniqueFd fd(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, platform::kFileMode));
        if (!fd) break;
        Spare spare;
        spare.fd = std::move(fd);
        spare.path = std::move(path);
        made.push_back(std::move(spare));
      }
      held.lock();
      for (Spare& spare : made) fresh_.push_back(std::move(spare));
      // None could be made (a full disk): writers make their own meanwhile.
      if (made.empty()) fresh_work_.wait_for(held, std::chrono::seconds(5));
    }
  }

  void Run() {
    AddSpares(kInitialSpares);
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
      if (pending_.empty() && released_.empty()) {
        work_.wait(held, [this] { return !pending_.empty() || !released_.empty(); });
      } else {
        auto due = std::chrono::steady_clock::time_point::max();
        if (!pending_.empty()) due = first_pending_ + kMaxWait;
        if (!released_.empty()) due = std::min(due, released_.front().at + kReleaseAge);
        work_.wait_until(held, due,
                         [this] { return SyncDue() || released_.size() > kMaxReleased; });
      }
      // A file sent while its pool name waited here left its queue under that name (Recycle
      // took the name off this list), so none of the batch below has a second pool name.
      std::vector<std::string> gone = DueReleased(std::chrono::steady_clock::now());
      if (!gone.empty()) {
        held.unlock();
        for (const std::string& path : gone) ::unlink(path.c_str());
        held.lock();
      }
      if (!pending_.empty() && !SyncDue() &&
          std::chrono::steady_clock::now() < first_pending_ + kMaxWait)
        continue;
      if (ready_.size() + pending_.size() < kHungryBelow) {
        // Running dry (the queue grows): new spares made here, not on the writers' path.
        held.unlock();
        AddSpares(kTopUp);
        held.lock();
      }
      if (pending_.empty()) continue;
      std::vector<std::string> batch(std::make_move_iterator(pending_.begin()),
                                     std::make_move_iterator(pending_.end()));
      pending_.clear();
      std::set<std::string> directories;
      directories.swap(pending_directories_);
      const bool all = directories.size() >= 64;
      std::vector<int> dirs;
      for (const platform::UniqueFd& dir : dirs_) dirs.push_back(dir.get());
      held.unlock();
      const auto t0 = std::chrono::steady_clock::now();
      const bool synced = SyncMoves(dirs, directories, all);
      const int err = errno;
      sync_ns_.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::steady_clock::now() - t0)
                                                   .count()),
                         std::memory_order_relaxed);
      syncs_.fetch_add(1, std::memory_order_relaxed);
      if (!synced) {
        DebugLogF(kTag, "Error %d syncing the queue file system: %s", err, std::strerror(err));
        for (const std::string& name : batch) ::unlink((folder_ + name).c_str());
      }
      held.lock();
      if (synced) {
        for (std::string& name : batch) ready_.push_back(std::move(name));
      } else {
        count_ -= batch.size();
        first_pending_ = std::chrono::steady_clock::now();
      }
    }
  }

  std::atomic<bool> open_{false};
  std::mutex open_lock_;  // held by Open
  std::string folder_;
  dev_t device_ = 0;
  std::vector<platform::UniqueFd> dirs_;  // the shards' folders, for their syncs
  std::mutex lock_;
  std::condition_variable work_;
  std::deque<std::string> ready_;
  std::vector<std::string> pending_;
  std::set<std::string> pending_directories_;
  std::chrono::steady_clock::time_point first_pending_;
  struct Released {
    std::string path;  // empty once taken back by Recycle
    ino_t ino = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Released> released_;
  // Inode to the sequence number of its entry; released_base_ is the front's.
  std::unordered_map<ino_t, uint64_t> released_by_inode_;
  uint64_t released_base_ = 0;
  std::map<std::string, bool> same_device_;
  size_t count_ = 0;
  uint64_t counter_ = 0;
  bool started_ = false;
  std::condition_variable fresh_work_;
  std::vector<Spare> fresh_;
  bool fresh_started_ = false;
  std::mutex moves_lock_;
  std::condition_variable moves_work_;
  std::condition_variable moves_done_;
  std::condition_variable moves_gathered_;
  std::vector<Move> moves_;
  // The paths of moves_ and of the batch being moved.
  std::unordered_multiset<std::string> leaving_;
  int moving_ = 0;  // batches being moved, by the mover or by senders
  bool mover_paused_ = false;
  // When the first of moves_ was handed over (steady clock ticks), 0 when none waits: a
  // sender's look without the lock.
  std::atomic<int64_t> oldest_move_{0};
  bool movers_started_ = false;
  std::atomic<uint64_t> recycled_{0};
  std::atomic<uint64_t> taken_{0};
  std::atomic<uint64_t> syncs_{0};
  std::atomic<uint64_t> sync_ns_{0};
};

// Never destroyed: its thread outlives static destruction at exit.
std::atomic<Pool*> g_pool{new Pool()};

Pool& ThePool() {
  return *g_pool.load(std::memory_order_acquire);
}

}  // namespace

void Open(const std::string& root, int slot, dev_t device) {
  ThePool().Open(root, slot, device);
}

void RemoveLeftovers(const std::string& root, int slot) {
  const std::string folder = FolderOf(root, slot);
  if (platform::StatPath(folder).is_dir) RemoveFilesOf(folder);
}

void StartSpares() {
  ThePool().StartSpares();
}

void AbandonAfterFork() {
  // The parent's sync thread does not exist here and its lock may be held for ever.
  ThePool().AbandonAfterFork();
  g_pool.store(new Pool(), std::memory_order_release);
}

bool Take(const std::string& directory, Spare* spare) {
  return ThePool().Take(directory, spare);
}

bool Recycle(const std::string& path, platform::UniqueFd& fd) {
  return ThePool().Recycle(path, fd);
}

bool RecycleUnique(const std::string& path, platform::UniqueFd& fd) {
  return ThePool().Recycle(path, fd, /*checked=*/false);
}

bool RecycleSoon(const std::string& path, platform::UniqueFd& fd) {
  return ThePool().RecycleSoon(path, fd);
}

void FinishRecycling() {
  ThePool().FinishMoves();
}

void MoveOverdue() {
  ThePool().MoveOverdue();
}

void PauseMoverForTests(bool paused) {
  ThePool().PauseMover(paused);
}

bool IsLeaving(const std::string& path) {
  return ThePool().IsLeaving(path);
}

bool IsSparePath(const std::string& path) {
  return ThePool().Owns(path);
}

void ReleaseSpareName(std::string path, ino_t ino) {
  ThePool().Release(std::move(path), ino);
}

void ReleaseSpareNames(std::vector<LinkedSpare>& names) {
  ThePool().Release(names);
  names.clear();
}

Stats GetStats() {
  return ThePool().GetStats();
}

}  // namespace queue_pool
