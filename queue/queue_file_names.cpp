// Uniquely named queue and segment files: the name is reserved first, the bytes are written
// under a hidden name, and a group commit makes a batch of files durable before renaming them
// into place, so a crash leaves either no file or a whole one under a final name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "queue/queue_file.h"
#include "queue/queue_journal.h"
#include "queue/queue_pool.h"
#include "runtime/debug_log.h"
#include "runtime/file_retry.h"
#include "runtime/file_routines.h"
#include "runtime/settings_record.h"
#include "runtime/thread_frame.h"
#include "text/text_compare.h"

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
  static bool UniqueName(const PendingQueueFile& f) { return f.unique_name_; }
  static PendingQueueFile Unique(PendingQueueFile f) {
    f.unique_name_ = true;
    return f;
  }
  static void SetReused(PendingQueueFile& f, uint64_t old_size) { f.reused_size_ = old_size; }
  // A recycled file is cut where its writer stopped: nothing of the earlier message stays.
  static bool CutReused(PendingQueueFile& f) {
    if (f.reused_size_ == 0) return true;
    const off_t end = ::lseek(f.fd(), 0, SEEK_CUR);
    if (end < 0) return false;
    if (static_cast<uint64_t>(end) < f.reused_size_ && ::ftruncate(f.fd(), end) != 0) return false;
    f.reused_size_ = 0;
    return true;
  }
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
constexpr std::string_view kSarPrefix = "SAR-";

// Segment files are written over under fixed names ("SAR-" ...); every other queue name is unique.
bool IsSarFileName(std::string_view name) {
  return EqualsNoCase(name.substr(0, kSarPrefix.size()), kSarPrefix);
}

std::atomic<QueueSyncMode> g_sync_mode{QueueSyncMode::kJournal};
std::atomic<uint64_t> g_batches{0};
std::atomic<uint64_t> g_files{0};
std::atomic<uint64_t> g_sync_ns{0};
std::atomic<uint64_t> g_place_ns{0};
std::atomic<uint64_t> g_checkpoint_ns{0};

uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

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

// A file of no name in directory (O_TMPFILE): it takes no entry, and so no lock of the directory,
// until the commit links it in. Invalid with errno when the file system cannot make one.
platform::UniqueFd CreateAnonymous(const std::string& directory) {
  platform::UniqueFd fd(
      ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, platform::kFileMode));
  if (!fd && errno == ENOENT && platform::MakeDirectories(directory))
    fd.reset(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, platform::kFileMode));
  return fd;
}

// Names of a thread's next unique files, looked at ahead (CheckUniqueNamesAhead) in the folder
// its last one went to. Trusted as free for a short while only: a file dropped in by another
// program later than that is seen by the look at the name itself.
constexpr uint64_t kCheckedNameMs = 50;

struct CheckedNames {
  std::string directory;
  std::string prefix;
  std::string ext;
  std::deque<std::pair<std::string, uint64_t>> ids;  // id and when its name was found free
};

thread_local CheckedNames t_checked;

uint64_t NowMs() {
  return NowNs() / 1000000;
}

std::string DrawUniqueId(std::string_view prefix) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", GetNextUniqueId());
  return std::string(prefix) + hex;
}

// The next id of this thread's checked ones for the folder and name form, if any is still fresh.
bool TakeCheckedId(const std::string& directory, std::string_view prefix, const std::string& ext,
                   std::string* id) {
  CheckedNames& c = t_checked;
  if (c.ids.empty()) return false;
  if (c.directory != directory || c.prefix != prefix || c.ext != ext) {
    c.ids.clear();
    return false;
  }
  const uint64_t now = NowMs();
  while (!c.ids.empty() && now - c.ids.front().second > kCheckedNameMs) c.ids.pop_front();
  if (c.ids.empty()) return false;
  *id = std::move(c.ids.front().first);
  c.ids.pop_front();
  return true;
}

// True when path is a file of the folder of the thread's last unique name.
bool InCheckedFolder(const std::string& path) {
  const std::string& dir = t_checked.directory;
  return !dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path.find('/', dir.size()) == std::string::npos;
}

// Looks at the names of the thread's next n new files in the folder of its last one. gated: the
// looks wait for links in progress (a writer whose commit is under way, which waits anyway).
void LookAhead(size_t n, bool gated);

void RememberNameForm(const std::string& directory, std::string_view prefix,
                      const std::string& ext) {
  CheckedNames& c = t_checked;
  if (c.directory == directory && c.prefix == prefix && c.ext == ext) return;
  c.ids.clear();
  c.directory = directory;
  c.prefix.assign(prefix);
  c.ext = ext;
}

PendingQueueFile CreateUniqueNamed(const std::string& directory, std::string_view prefix,
                                   std::string_view extension) {
  std::string ext = Extension(extension);
  int last_error = 0;
  bool anonymous = true;
  RememberNameForm(directory, prefix, ext);
  for (int attempt = 0; attempt < kMaxUniqueAttempts; ++attempt) {
    std::string id;
    const bool checked = attempt == 0 && TakeCheckedId(directory, prefix, ext, &id);
    if (!checked) id = DrawUniqueId(prefix);
    std::string path = directory + id + ext;
    // Taken by a writer outside this process (an older program, a file dropped in by hand):
    // this process never draws an id twice, and the commit's link never replaces a file.
    if (!checked && platform::StatPath(path).exists) continue;
    queue_pool::Spare spare;
    if (queue_pool::Take(directory, &spare)) {
      PendingQueueFile file = PendingQueueFileAccess::Make(
          std::move(path), std::move(spare.path), std::move(id), std::move(spare.fd), false);
      PendingQueueFileAccess::SetReused(file, spare.old_size);
      return PendingQueueFileAccess::Unique(std::move(file));
    }
    if (anonymous) {
      platform::UniqueFd fd = CreateAnonymous(directory);
      if (fd)
        return PendingQueueFileAccess::Unique(PendingQueueFileAccess::Make(
            std::move(path), std::string(), std::move(id), std::move(fd), false));
      last_error = errno;
      if (last_error != EOPNOTSUPP && last_error != EISDIR && last_error != EINVAL) break;
      anonymous = false;  // no O_TMPFILE here: reserve the name with a hidden file
    }
    std::string reservation = ReservationNameFor(path);
    platform::UniqueFd fd = CreateNew(reservation);
    if (!fd) {
      last_error = errno;
      // Only a name already taken gets better with the next id.
      if (last_error != EEXIST) break;
      continue;
    }
    return PendingQueueFileAccess::Unique(PendingQueueFileAccess::Make(
        std::move(path), std::move(reservation), std::move(id), std::move(fd), false));
  }
  DebugLogF("CreateUniqueQueueFile", "Error %d creating a unique file in %s: %s", last_error,
            directory.c_str(), std::strerror(last_error));
  return PendingQueueFile();
}

// One placing step; when the queue folder was removed since the file was made (ENOENT with
// the file still at hand), the folder is made again, as for a new file, and the step retried.
template <typename Step>
bool PlaceWithFolder(const std::string& path, Step step) {
  if (step()) return true;
  if (errno != ENOENT) return false;
  const int err = errno;
  if (!platform::MakeDirectories(platform::DirectoryOf(path))) {
    errno = err;
    return false;
  }
  return step();
}

// Cleared once a link of a file by its descriptor alone was refused (it needs a capability or a
// kernel a service may not have): a link by its path does the same, at a longer walk.
std::atomic<bool> g_link_by_fd{true};

// Links the file open on fd in at path (which it must not replace) by the descriptor, else by
// source, its other name, or for a file of no name through /proc.
bool LinkOpenFile(int fd, const std::string& source, const std::string& path) {
  if (g_link_by_fd.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
  }
  const int by_fd_error = errno;
  std::string proc;
  if (source.empty()) proc = "/proc/self/fd/" + std::to_string(fd);
  const int linked = source.empty()
                         ? ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW)
                         : ::link(source.c_str(), path.c_str());
  if (linked != 0) return false;
  if (by_fd_error == EPERM || by_fd_error == ENOENT) g_link_by_fd.store(false);
  return true;
}

// Puts the hidden file under its final name: a unique name is never replaced, a segment name is.
// A spare's pool name is released at once, or added to released for the caller to release.
bool PlaceFile(const std::string& temp, const std::string& path, bool replace, int* error, int fd,
               ino_t ino, std::vector<queue_pool::LinkedSpare>* released = nullptr) {
  bool placed = false;
  if (temp.empty()) {
    // A file of no name: linked in, which fails on a taken name as a move without replace does.
    placed = PlaceWithFolder(path, [&] { return LinkOpenFile(fd, std::string(), path); });
  } else if (!replace && queue_pool::IsSparePath(temp)) {
    // A spare from the pool: linked, which refuses a taken name as a move without replace
    // does, and takes no lock beyond the queue folder's. Its pool name goes later.
    placed = PlaceWithFolder(path, [&] { return LinkOpenFile(fd, temp, path); });
    if (placed && released != nullptr)
      released->push_back(queue_pool::LinkedSpare{temp, ino});
    else if (placed)
      queue_pool::ReleaseSpareName(temp, ino);
  } else if (replace && queue_pool::IsSparePath(temp)) {
    // A spare for a segment name: linked while the name is free (as it mostly is), so the
    // commit takes no rename lock of the file system, which the movers of sent files hold
    // for their moves out of the queue. A taken name, or any other refusal of the link but
    // a missing folder, is left to the rename, which replaces.
    placed = PlaceWithFolder(path, [&] {
      if (::link(temp.c_str(), path.c_str()) == 0) {
        queue_pool::ReleaseSpareName(temp, ino);
        return true;
      }
      return errno != ENOENT && ::rename(temp.c_str(), path.c_str()) == 0;
    });
  } else if (replace) {
    placed = PlaceWithFolder(path, [&] { return ::rename(temp.c_str(), path.c_str()) == 0; });
  } else {
    return platform::MoveFileNoReplace(temp, path, error);
  }
  if (!placed) *error = errno;
  return placed;
}

struct CommitEntry;
void Finish(CommitEntry& entry);

// One file handed to the committer. A synchronous writer waits on wake; an asynchronous one
// has handed its file over (owned) and is told through on_done.
struct CommitEntry {
  int fd = -1;
  const std::string* temp = nullptr;
  const std::string* path = nullptr;
  bool replace = false;
  bool unique_name = false;
  QueueSyncMode mode = QueueSyncMode::kJournal;
  dev_t device = 0;
  ino_t ino = 0;
  std::string content;  // the whole file, for the journal
  // A file that must be in place before this one appears (same batch, earlier in it): when it
  // fails, this one is not placed either.
  CommitEntry* after = nullptr;
  bool journaled = false;  // carried by this batch's journal records
  PendingQueueFile owned;
  std::function<void(bool)> on_done;
  bool done = false;
  int error = 0;
  const char* step = "";  // what failed, for the debug line
  std::condition_variable wake;
};

// Flushers of the process, each with a journal of its own. A batch's sync is mostly a wait for
// the disk, which runs parallel syncs nearly as fast as one: while one flusher links its batch,
// the others sync theirs meanwhile instead of after it, and writers gather at the next.
constexpr size_t kFlushers = 3;
// The flusher new files go to: each hands over to the next as it takes its batch.
std::atomic<size_t> g_gathering{0};
// Held while a flusher links its batch into place. The flushers' links would take the queue
// folder's lock in the kernel one after the other anyway, where one waiting spins on a core;
// waiting here it sleeps while the other's links go on. Made anew in a forked child,
// where a flusher of the parent may have held it.
std::mutex* g_place_lock = new std::mutex();

// A look at a new name misses the cache and takes the queue folder's lock in the kernel shared;
// the links of a batch take it exclusively. Interleaved, each makes the other wait in the
// kernel, which costs the links far more than the looks themselves. A writer's look while its
// commit is under way therefore waits here while a batch is linked, and such looks then run
// together between batches. A flusher waiting to link holds back new looks, so links are never
// starved. Made anew in a forked child, as the lock above.
class LookGate {
 public:
  LookGate() {
    pthread_rwlockattr_t attr;
    ::pthread_rwlockattr_init(&attr);
    ::pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    ::pthread_rwlock_init(&lock_, &attr);
    ::pthread_rwlockattr_destroy(&attr);
  }
  LookGate(const LookGate&) = delete;
  LookGate& operator=(const LookGate&) = delete;

  // Held by a look (shared), or while a batch is linked (exclusive).
  enum class Side { kLook, kLinks };
  class Hold {
   public:
    Hold(LookGate* gate, Side side) : gate_(gate) {
      if (side == Side::kLook)
        ::pthread_rwlock_rdlock(&gate_->lock_);
      else
        ::pthread_rwlock_wrlock(&gate_->lock_);
    }
    ~Hold() { ::pthread_rwlock_unlock(&gate_->lock_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    LookGate* gate_;
  };

 private:
  pthread_rwlock_t lock_;
};

LookGate* g_look_gate = new LookGate();

// Wakes the writers of a batch on a thread of its own. Waking a sleeping thread costs some
// microseconds each, which a flusher would otherwise spend before it can take its next batch.
// Each batch handed over keeps its entries alive until they are woken. Made anew in a forked
// child, which has no such thread.
class Waker {
 public:
  void Hand(std::vector<std::shared_ptr<CommitEntry>> waiting) {
    std::lock_guard<std::mutex> held(lock_);
    if (!started_) {
      started_ = true;
      std::thread([this] { RunInThreadFrame("ThreadQueueWaker", [this] { Run(); }); }).detach();
    }
    batches_.push_back(std::move(waiting));
    work_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::deque<std::vector<std::shared_ptr<CommitEntry>>> batches;
      {
        std::unique_lock<std::mutex> held(lock_);
        work_.wait(held, [this] { return !batches_.empty(); });
        batches.swap(batches_);
      }
      for (auto& batch : batches) {
        for (auto& e : batch) e->wake.notify_one();
      }
    }
  }

  std::mutex lock_;
  std::condition_variable work_;
  std::deque<std::vector<std::shared_ptr<CommitEntry>>> batches_;
  bool started_ = false;
};

Waker* g_waker = new Waker();

// One flusher: writers hand their written files in and its thread makes each batch durable
// (journal: one fdatasync of an overwrite in a preallocated file, then the renames and the
// marker, none synced) while the next batch gathers.
class Committer {
 public:
  explicit Committer(size_t index) : index_(index) {}

  // True when its journal could not be opened: files go to the first flusher instead, as
  // syncing them one by one here would cost far more.
  bool WithoutJournal() const { return without_journal_.load(std::memory_order_relaxed); }

  // Entries handed in together land in one batch, in this order.
  void Submit(std::initializer_list<std::shared_ptr<CommitEntry>> entries) {
    std::lock_guard<std::mutex> held(lock_);
    pending_.insert(pending_.end(), entries);
    StartLocked();
    work_.notify_one();
  }

  // Asks the flusher to open its journal now; AwaitJournal returns once it has.
  void OpenJournalSoon() {
    std::lock_guard<std::mutex> held(lock_);
    StartLocked();
    open_wanted_ = true;
    work_.notify_one();
  }
  void AwaitJournal() {
    std::unique_lock<std::mutex> held(lock_);
    opened_.wait(held, [&] { return !open_wanted_; });
  }

  void Wait(CommitEntry& entry) {
    std::unique_lock<std::mutex> held(lock_);
    entry.wake.wait(held, [&] { return entry.done; });
  }

  // A forked child has no flusher thread and must not write the parent's journal.
  void AbandonAfterFork() { journal_.Abandon(); }

  // Returns once the flusher has made every file committed before the call durable on its own.
  void CheckpointNow() {
    std::unique_lock<std::mutex> held(lock_);
    if (!started_) return;
    const uint64_t ticket = ++checkpoints_wanted_;
    work_.notify_one();
    checkpointed_.wait(held, [&] { return checkpoints_done_ >= ticket; });
  }

 private:
  void Run() {
    for (;;) {
      std::vector<std::shared_ptr<CommitEntry>> batch;
      uint64_t wanted = 0;
      bool open = false;
      {
        std::unique_lock<std::mutex> held(lock_);
        if (pending_.empty() && checkpoints_wanted_ == checkpoints_done_ && !open_wanted_)
          work_.wait_for(held, std::chrono::seconds(1));
        batch.swap(pending_);
        wanted = checkpoints_wanted_;
        open = open_wanted_;
      }
      if (open) {
        OpenJournalOnce();
        std::lock_guard<std::mutex> held(lock_);
        open_wanted_ = false;
        opened_.notify_all();
      }
      if (!batch.empty()) g_gathering.store((index_ + 1) % kFlushers, std::memory_order_relaxed);
      if (!batch.empty()) Flush(batch);
      const bool asked = wanted != checkpoints_done_;  // only this thread moves it
      if (journal_.is_open()) {
        const uint64_t t0 = NowNs();
        journal_.MaybeCheckpoint(asked);
        g_checkpoint_ns.fetch_add(NowNs() - t0, std::memory_order_relaxed);
      }
      if (asked) {
        std::lock_guard<std::mutex> held(lock_);
        checkpoints_done_ = wanted;
        checkpointed_.notify_all();
      }
    }
  }

  void Flush(std::vector<std::shared_ptr<CommitEntry>>& batch) {
    g_batches.fetch_add(1, std::memory_order_relaxed);
    std::vector<CommitEntry*> journaled;
    std::vector<CommitEntry*> others;
    for (auto& e : batch) {
      if (e->mode == QueueSyncMode::kJournal) OpenJournalOnce();
      const bool fits = e->content.size() <= queue_journal::kMaxRecordContent;
      // A file whose predecessor the journal does not carry goes the same way as it, so the
      // predecessor is placed first.
      const bool after_other = e->after != nullptr && !e->after->journaled;
      e->journaled = e->mode == QueueSyncMode::kJournal && journal_.is_open() &&
                     e->device == journal_.device() && fits && !after_other;
      if (e->journaled)
        journaled.push_back(e.get());
      else
        others.push_back(e.get());
    }
    if (!journaled.empty()) {
      std::vector<queue_journal::Record> records;
      records.reserve(journaled.size());
      for (CommitEntry* e : journaled) records.push_back({e->path, &e->content, e->replace});
      const uint64_t t0 = NowNs();
      const bool appended = journal_.Append(records);
      const uint64_t t1 = NowNs();
      g_sync_ns.fetch_add(t1 - t0, std::memory_order_relaxed);
      if (appended) {
        queue_journal::CrashIfAt(queue_journal::CrashPoint::kJournalSynced);
        {
          std::lock_guard<std::mutex> placing(*g_place_lock);
          LookGate::Hold linking(g_look_gate, LookGate::Side::kLinks);
          for (CommitEntry* e : journaled) {
            if (!AfterPlaced(*e)) continue;
            if (!PlaceFile(*e->temp, *e->path, e->replace, &e->error, e->fd, e->ino, &released_))
              e->step = "rename";
          }
        }
        // Their pool names, under one take of the pool's lock rather than one per link.
        queue_pool::ReleaseSpareNames(released_);
        queue_journal::CrashIfAt(queue_journal::CrashPoint::kFilesPlaced);
        journal_.MarkPlaced();
        g_place_ns.fetch_add(NowNs() - t1, std::memory_order_relaxed);
        queue_journal::CrashIfAt(queue_journal::CrashPoint::kMarkerMoved);
      } else {
        DebugLogF("CommitQueueFile", "Error %d writing the queue journal: %s", errno,
                  std::strerror(errno));
        for (CommitEntry* e : journaled) e->mode = QueueSyncMode::kGroupFdatasync;
        // All of the batch then, in the order handed in: a file is still placed after the
        // one it must follow.
        others.clear();
        for (auto& e : batch) others.push_back(e.get());
      }
    }
    if (!others.empty()) {
      const uint64_t t0 = NowNs();
      SyncAndPlace(others);
      g_sync_ns.fetch_add(NowNs() - t0, std::memory_order_relaxed);
    }
    {
      std::lock_guard<std::mutex> held(lock_);
      for (auto& e : batch) e->done = true;
    }
    // Woken outside the lock, so a woken writer does not at once wait for it again; the
    // batch keeps every entry alive meanwhile. More than one is woken by the waker's thread.
    std::vector<std::shared_ptr<CommitEntry>> waiting;
    for (auto& e : batch) {
      if (e->on_done)
        Finish(*e);
      else
        waiting.push_back(e);
    }
    if (waiting.size() == 1)
      waiting.front()->wake.notify_one();
    else if (!waiting.empty())
      g_waker->Hand(std::move(waiting));
  }

  void StartLocked() {
    if (started_) return;
    started_ = true;
    // Not counted as a running thread: writers still commit while the gateway shuts down.
    std::thread([this] { RunInThreadFrame("ThreadQueueFlusher", [this] { Run(); }); }).detach();
  }

  void OpenJournalOnce() {
    if (journal_tried_) return;
    journal_tried_ = true;
    if (!journal_.Open() && index_ != 0) without_journal_.store(true);
  }

  // False (the entry failed) when the file it must follow did not make it into place.
  static bool AfterPlaced(CommitEntry& e) {
    if (e.after == nullptr || e.after->error == 0) return true;
    e.error = ECANCELED;
    e.step = "earlier file of the pair";
    return false;
  }

  // Files the journal does not carry: their data synced (one syncfs per file system, or one
  // fdatasync each), renamed, and their directories synced.
  static void SyncAndPlace(const std::vector<CommitEntry*>& entries) {
    std::map<dev_t, std::vector<CommitEntry*>> by_device;
    std::vector<CommitEntry*> each;
    for (CommitEntry* e : entries) {
      if (e->mode == QueueSyncMode::kGroupSyncfs)
        by_device[e->device].push_back(e);
      else
        each.push_back(e);
    }
    for (auto& [device, list] : by_device) {
      if (::syncfs(list.front()->fd) == 0) continue;
      const int err = errno;
      for (CommitEntry* e : list) {
        e->error = err;
        e->step = "syncfs";
      }
    }
    // Start the writeback of every file first: their block allocations then land in one
    // journal transaction, which the first fdatasync commits for all the others.
    for (CommitEntry* e : each) ::sync_file_range(e->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    for (CommitEntry* e : each) {
      if (::fdatasync(e->fd) != 0) {
        e->error = errno;
        e->step = "fdatasync";
      }
    }
    std::set<std::string> directories;
    for (CommitEntry* e : entries) {
      if (e->error != 0 || !AfterPlaced(*e)) continue;
      if (!PlaceFile(*e->temp, *e->path, e->replace, &e->error, e->fd, e->ino))
        e->step = "rename";
      else
        directories.insert(platform::DirectoryOf(*e->path));
    }
    for (const std::string& dir : directories) {
      if (!platform::SyncDirectory(dir))
        DebugLogF("CommitQueueFile", "Error %d syncing directory %s: %s", errno, dir.c_str(),
                  std::strerror(errno));
    }
  }

  const size_t index_;
  std::vector<queue_pool::LinkedSpare> released_;  // pool names of the batch's spares
  std::atomic<bool> without_journal_{false};
  queue_journal::Writer journal_;
  bool journal_tried_ = false;
  std::mutex lock_;
  std::condition_variable work_;
  std::vector<std::shared_ptr<CommitEntry>> pending_;
  bool started_ = false;
  bool open_wanted_ = false;
  std::condition_variable opened_;
  uint64_t checkpoints_wanted_ = 0;
  uint64_t checkpoints_done_ = 0;
  std::condition_variable checkpointed_;
};

Committer* g_committers[kFlushers] = {};

void ResetCommitterInChild() {
  for (size_t i = 0; i < kFlushers; ++i) {
    if (g_committers[i]) g_committers[i]->AbandonAfterFork();
  }
  queue_pool::AbandonAfterFork();
  // The parent's flusher threads do not exist here; their locks may be held for ever.
  for (size_t i = 0; i < kFlushers; ++i) g_committers[i] = new Committer(i);
  g_place_lock = new std::mutex();
  g_look_gate = new LookGate();
  g_waker = new Waker();
  g_gathering.store(0);
}

Committer& TheCommitter(size_t index) {
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t i = 0; i < kFlushers; ++i) g_committers[i] = new Committer(i);
    ::pthread_atfork(nullptr, nullptr, ResetCommitterInChild);
  });
  return *g_committers[index];
}

// The flusher for an entry. Only a new unique name is spread: any other (a segment's, written
// over; a fixed one, made again once its file is gone) always goes to the first, so its commits
// are placed in the order made, and a replay after a crash, which keeps the last record of a
// name within one journal, never brings back an earlier content from another.
Committer& CommitterFor(const CommitEntry& entry) {
  size_t index = entry.unique_name ? g_gathering.load(std::memory_order_relaxed) : 0;
  if (index != 0 && TheCommitter(index).WithoutJournal()) index = 0;
  return TheCommitter(index);
}

// The outcome of an entry, for the writer: the debug line of a failure, the file removed.
bool Conclude(CommitEntry& entry, PendingQueueFile& file) {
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

void Finish(CommitEntry& entry) {
  const bool ok = Conclude(entry, entry.owned);
  std::function<void(bool)> done = std::move(entry.on_done);
  done(ok);
}

// Writes the content and fills the entry; false (file dropped) when the write failed.
bool Prepare(PendingQueueFile& file, std::string_view content, CommitEntry& entry) {
  size_t done = 0;
  if (!content.empty() && !WriteFileWithRetry(file.fd(), content.data(), content.size(), &done)) {
    int err = errno;
    DebugLogF("CommitQueueFile", "Error %d writing %s: %s", err, file.path().c_str(),
              std::strerror(err));
    PendingQueueFileAccess::Drop(file);
    return false;
  }
  if (!PendingQueueFileAccess::CutReused(file)) {
    int err = errno;
    DebugLogF("CommitQueueFile", "Error %d cutting %s: %s", err, file.path().c_str(),
              std::strerror(err));
    PendingQueueFileAccess::Drop(file);
    return false;
  }
  entry.fd = file.fd();
  entry.temp = &PendingQueueFileAccess::TempPath(file);
  entry.path = &file.path();
  entry.replace = PendingQueueFileAccess::Replace(file);
  entry.unique_name = PendingQueueFileAccess::UniqueName(file);
  entry.mode = g_sync_mode.load(std::memory_order_relaxed);
  const platform::FileInfo info = platform::StatFd(file.fd());
  // The write time says when a file was made (a spare's inode is older than it); an empty
  // file had no write to set it.
  if (info.size == 0) ::futimens(file.fd(), nullptr);
  entry.device = info.dev;
  entry.ino = info.ino;
  if (entry.mode == QueueSyncMode::kJournal) {
    if (!content.empty() && info.size == content.size()) {
      entry.content.assign(content);
    } else if (info.size <= queue_journal::kMaxRecordContent) {
      // Streamed by the writer: the journal needs the file's bytes.
      entry.content.resize(info.size);
      ssize_t n = ::pread(file.fd(), entry.content.data(), entry.content.size(), 0);
      if (n != static_cast<ssize_t>(info.size))
        entry.content.assign(queue_journal::kMaxRecordContent + 1, '\0');
    } else {
      entry.content.assign(queue_journal::kMaxRecordContent + 1, '\0');  // too big: synced alone
    }
  }
  queue_journal::CrashIfAt(queue_journal::CrashPoint::kFileWritten);
  return true;
}

}  // namespace

PendingQueueFile::PendingQueueFile(PendingQueueFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_path_(std::move(other.temp_path_)),
      message_id_(std::move(other.message_id_)),
      fd_(std::move(other.fd_)),
      replace_(other.replace_),
      unique_name_(other.unique_name_),
      reused_size_(other.reused_size_) {
  other.temp_path_.clear();
  other.reused_size_ = 0;
}

PendingQueueFile& PendingQueueFile::operator=(PendingQueueFile&& other) noexcept {
  if (this != &other) {
    Abandon();
    path_ = std::move(other.path_);
    temp_path_ = std::move(other.temp_path_);
    message_id_ = std::move(other.message_id_);
    fd_ = std::move(other.fd_);
    replace_ = other.replace_;
    unique_name_ = other.unique_name_;
    reused_size_ = other.reused_size_;
    other.temp_path_.clear();
    other.reused_size_ = 0;
  }
  return *this;
}

PendingQueueFile::~PendingQueueFile() {
  Abandon();
}

void PendingQueueFile::Abandon() {
  fd_.reset();
  reused_size_ = 0;
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

void CheckUniqueNamesAhead(size_t n) {
  LookAhead(n, false);
}

namespace {

void LookAhead(size_t n, bool gated) {
  CheckedNames& c = t_checked;
  if (c.directory.empty()) return;
  const uint64_t now = NowMs();
  while (!c.ids.empty() && now - c.ids.front().second > kCheckedNameMs) c.ids.pop_front();
  // Bounded: a name that stays taken id after id is left to the writer's own look.
  for (size_t tries = 0; c.ids.size() < n && tries < 2 * n; ++tries) {
    std::string id = DrawUniqueId(c.prefix);
    std::optional<LookGate::Hold> look;
    if (gated) look.emplace(g_look_gate, LookGate::Side::kLook);
    if (platform::StatPath(c.directory + id + c.ext).exists) continue;
    look.reset();
    c.ids.emplace_back(std::move(id), NowMs());
  }
}

}  // namespace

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
  std::string id = std::string(kSarPrefix) + Settings().message_id_prefix + safe_sender + tail;
  std::string path = directory + id + Extension(extension);
  // Create-always: the segment's name is fixed, so the file is written beside it and replaces
  // an earlier copy only when complete.
  queue_pool::Spare spare;
  if (queue_pool::Take(directory, &spare)) {
    PendingQueueFile file = PendingQueueFileAccess::Make(std::move(path), std::move(spare.path),
                                                         std::move(id), std::move(spare.fd), true);
    PendingQueueFileAccess::SetReused(file, spare.old_size);
    return file;
  }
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

PendingQueueFile CreateNamedQueueFile(const std::string& path, bool replace, int* error) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  std::string name = platform::BaseNameOf(path);
  std::string id = name.substr(0, name.rfind('.'));
  const std::string directory = platform::DirectoryOf(path);
  platform::UniqueFd fd;
  std::string temp;
  if (replace) {
    temp = platform::HiddenTempNameFor(path);
    fd = CreateNew(temp);
  } else {
    // The name is checked now, so a taken or impossible name fails before anything is written.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      *error = EEXIST;
      return PendingQueueFile();
    }
    int err = errno;
    if (err == ENOENT) {
      fd = CreateAnonymous(directory);
      err = errno;
      if (!fd && (err == EOPNOTSUPP || err == EISDIR || err == EINVAL)) {
        temp = ReservationNameFor(path);
        fd = CreateNew(temp);
        err = errno;
      }
    }
    errno = err;
  }
  if (!fd) {
    *error = errno;
    if (*error != EEXIST)
      DebugLogF("CreateNamedQueueFile", "Error %d creating %s: %s", *error, path.c_str(),
                std::strerror(*error));
    return PendingQueueFile();
  }
  *error = 0;
  return PendingQueueFileAccess::Make(path, std::move(temp), std::move(id), std::move(fd), replace);
}

bool CommitQueueFile(PendingQueueFile& file, std::string_view content, bool durable) {
  if (!file.valid()) return false;
  if (!durable || g_sync_mode.load(std::memory_order_relaxed) == QueueSyncMode::kNone) {
    size_t done = 0;
    CommitEntry entry;
    if (!content.empty() && !WriteFileWithRetry(file.fd(), content.data(), content.size(), &done)) {
      entry.error = errno;
      entry.step = "write";
    } else if (!PendingQueueFileAccess::CutReused(file)) {
      entry.error = errno;
      entry.step = "truncate";
    } else if (!PlaceFile(PendingQueueFileAccess::TempPath(file), file.path(),
                          PendingQueueFileAccess::Replace(file), &entry.error, file.fd(), 0)) {
      entry.step = "rename";
    }
    return Conclude(entry, file);
  }
  auto entry = std::make_shared<CommitEntry>();
  if (!Prepare(file, content, *entry)) return false;
  if (entry->mode == QueueSyncMode::kPerFileFsync) {
    if (::fsync(entry->fd) != 0) {
      entry->error = errno;
      entry->step = "fsync";
    } else if (!PlaceFile(*entry->temp, *entry->path, entry->replace, &entry->error, entry->fd,
                          entry->ino)) {
      entry->step = "rename";
    } else {
      platform::SyncDirectory(platform::DirectoryOf(*entry->path));
    }
    return Conclude(*entry, file);
  }
  Committer& committer = CommitterFor(*entry);
  committer.Submit({entry});
  // The name of the thread's next new file in this folder, looked at while this one is made
  // durable: between the flushers' links, and off the writer's own time.
  if (!entry->replace && InCheckedFolder(file.path())) LookAhead(1, true);
  committer.Wait(*entry);
  return Conclude(*entry, file);
}

int CommitQueueFilesInOrder(PendingQueueFile& first, std::string_view first_content,
                            PendingQueueFile& second, std::string_view second_content,
                            bool* first_placed) {
  bool ignored = false;
  if (first_placed == nullptr) first_placed = &ignored;
  *first_placed = false;
  const QueueSyncMode mode = g_sync_mode.load(std::memory_order_relaxed);
  if (!first.valid() || !second.valid()) {
    const int failed = first.valid() ? 2 : 1;
    PendingQueueFileAccess::Drop(first);
    PendingQueueFileAccess::Drop(second);
    errno = EINVAL;
    return failed;
  }
  if (mode == QueueSyncMode::kNone || mode == QueueSyncMode::kPerFileFsync) {
    // Not batched: one after the other.
    if (!CommitQueueFile(first, first_content)) {
      const int err = errno;
      PendingQueueFileAccess::Drop(second);
      errno = err;
      return 1;
    }
    *first_placed = true;
    return CommitQueueFile(second, second_content) ? 0 : 2;
  }
  auto a = std::make_shared<CommitEntry>();
  auto b = std::make_shared<CommitEntry>();
  if (!Prepare(first, first_content, *a)) {
    const int err = errno;
    PendingQueueFileAccess::Drop(second);
    errno = err;
    return 1;
  }
  if (!Prepare(second, second_content, *b)) {
    const int err = errno;
    PendingQueueFileAccess::Drop(first);
    errno = err;
    return 2;
  }
  b->after = a.get();
  // One flusher for both: a name that is not a new unique one keeps them to the first.
  Committer& committer = CommitterFor(a->unique_name ? *b : *a);
  committer.Submit({a, b});
  if (!b->replace && InCheckedFolder(second.path())) LookAhead(1, true);
  committer.Wait(*b);
  if (!Conclude(*a, first)) {
    Conclude(*b, second);
    errno = a->error;
    return 1;
  }
  *first_placed = true;
  if (!Conclude(*b, second)) {
    errno = b->error;
    return 2;
  }
  return 0;
}

void CommitQueueFileAsync(PendingQueueFile&& file, std::string_view content,
                          std::function<void(bool ok)> done) {
  auto entry = std::make_shared<CommitEntry>();
  entry->owned = std::move(file);
  if (!entry->owned.valid() || !Prepare(entry->owned, content, *entry)) {
    done(false);
    return;
  }
  if (entry->mode == QueueSyncMode::kNone || entry->mode == QueueSyncMode::kPerFileFsync) {
    // Not batched: done at once on this thread.
    entry->on_done = std::move(done);
    bool ok = CommitQueueFile(entry->owned, {});
    entry->on_done(ok);
    return;
  }
  entry->on_done = std::move(done);
  CommitterFor(*entry).Submit({entry});
}

void SetQueueSyncMode(QueueSyncMode mode) {
  g_sync_mode.store(mode);
}

QueueSyncMode GetQueueSyncMode() {
  return g_sync_mode.load();
}

QueueCommitStats GetQueueCommitStats() {
  return QueueCommitStats{g_batches.load(), g_files.load(), g_sync_ns.load(), g_place_ns.load(),
                          g_checkpoint_ns.load()};
}

bool RecycleSentQueueFile(const std::string& path, platform::UniqueFd& fd) {
  // A segment's fixed name may be written over meanwhile: its move checks it moved fd's file.
  if (IsSarFileName(platform::BaseNameOf(path))) return queue_pool::Recycle(path, fd);
  return queue_pool::RecycleUnique(path, fd);
}

bool RecycleSentQueueFileSoon(const std::string& path, platform::UniqueFd& fd) {
  if (IsSarFileName(platform::BaseNameOf(path))) return false;
  return queue_pool::RecycleSoon(path, fd);
}

bool DeleteSentQueueFile(const std::string& path, int fd) {
  if (!IsSarFileName(platform::BaseNameOf(path))) return ::unlink(path.c_str()) == 0;
  // Aside in its own folder: a hidden name no walk lists, swept by the housekeeping if a
  // crash leaves it.
  const std::string aside = platform::HiddenTempNameFor(path);
  switch (platform::MoveClaimedFile(fd, path, aside)) {
    case platform::ClaimedMove::kMoved:
      return ::unlink(aside.c_str()) == 0;
    case platform::ClaimedMove::kReplaced:
      return true;
    case platform::ClaimedMove::kStranded:
      DebugLogF("DeleteSentQueueFile", "Error %d putting back %s, kept as %s", errno, path.c_str(),
                aside.c_str());
      return true;
    case platform::ClaimedMove::kFailed:
      break;
  }
  return false;
}

platform::UniqueFd LinkSpareFileAt(const std::string& path, std::string_view content, int* error) {
  *error = ENOSPC;
  queue_pool::Spare spare;
  if (!queue_pool::Take(path.substr(0, path.rfind('/') + 1), &spare)) return platform::UniqueFd();
  // Cut to the text's length, not emptied: the spare keeps its first block, none is freed.
  size_t written = 0;
  if (!content.empty() &&
      !WriteFileWithRetry(spare.fd.get(), content.data(), content.size(), &written)) {
    *error = errno;
  } else if (spare.old_size > content.size() &&
             ::ftruncate(spare.fd.get(), static_cast<off_t>(content.size())) != 0) {
    *error = errno;
  } else if (::link(spare.path.c_str(), path.c_str()) == 0) {
    queue_pool::ReleaseSpareName(std::move(spare.path), spare.ino);
    *error = 0;
    return std::move(spare.fd);
  } else {
    *error = errno;
  }
  // Not placed: back into the pool (it still has only its pool name), else gone.
  const int failure = *error;
  if (!queue_pool::Recycle(spare.path, spare.fd)) ::unlink(spare.path.c_str());
  *error = failure;
  return platform::UniqueFd();
}

void FinishSentQueueFileRecycling() {
  queue_pool::FinishRecycling();
}

void CheckpointQueueJournal() {
  for (size_t i = 0; i < kFlushers; ++i) TheCommitter(i).CheckpointNow();
}

void OpenQueueJournals() {
  if (g_sync_mode.load() != QueueSyncMode::kJournal) return;
  for (size_t i = 0; i < kFlushers; ++i) TheCommitter(i).OpenJournalSoon();
  for (size_t i = 0; i < kFlushers; ++i) TheCommitter(i).AwaitJournal();
  queue_pool::StartSpares();
}

size_t RecoverQueueJournals() {
  return queue_journal::RecoverAll();
}
