// The process's watch on the outbound queue folders and the waits of idle interface threads.
#include "gateway/smsc/queue_arrival_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "gateway/smsc/smsc_text_internal.h"
#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/event.h"
#include "platform/unique_fd.h"
#include "runtime/debug_log.h"
#include "runtime/stop_flag.h"

namespace {

constexpr char kTag[] = "QueueArrivalWatch";
constexpr uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
constexpr uint64_t kRetryWatchMs = 1000;

// One idle thread's part: it is signalled only while it says it waits.
struct Waiter {
  platform::Event signal{/*manual_reset=*/false};
  std::atomic<bool> waiting{false};
  uint64_t seen = 0;
};

// Names a queue walk never sends: temporary and hidden ones.
bool CountsAsArrival(const inotify_event& e) {
  if (e.mask & IN_Q_OVERFLOW) return true;
  if (!(e.mask & (IN_CREATE | IN_MOVED_TO)) || e.len == 0 || e.name[0] == '.') return false;
  if (e.mask & IN_ISDIR) return true;
  const std::string_view name(e.name);
  return name.size() > 4 && smsc_internal::EqualsNoCase(name.substr(name.size() - 4), ".REQ");
}

// "/a/b/Q/" -> "/a/b/" and "Q".
std::string ParentOf(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

std::string LeafOf(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class ArrivalWatch {
 public:
  // Watches base (and its folders) from now on; a new base drops the old watches.
  void Follow(const std::string& base) {
    std::lock_guard<std::mutex> held(lock_);
    if (base == base_ && base_watch_ >= 0) return;
    if (base == base_ && platform::SteadyMillis() - failed_ms_ < kRetryWatchMs) return;
    if (!fd_) {
      fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      if (!fd_) {
        DebugLogF(kTag, "Error %d starting the queue watch", errno);
        failed_ms_ = platform::SteadyMillis();
        base_ = base;
        return;
      }
    }
    for (int wd : watches_) ::inotify_rm_watch(fd_.get(), wd);
    watches_.clear();
    base_ = base;
    parent_watch_ = -1;
    base_watch_ = ::inotify_add_watch(fd_.get(), base.c_str(), kFolderEvents | IN_DELETE_SELF);
    if (base_watch_ < 0) {
      // Made with the first file queued: its parent tells when, so that file is not late.
      failed_ms_ = platform::SteadyMillis();
      parent_watch_ = ::inotify_add_watch(fd_.get(), ParentOf(base).c_str(), kFolderEvents);
      if (parent_watch_ >= 0) watches_.push_back(parent_watch_);
      return;
    }
    watches_.push_back(base_watch_);
    // The folder's watch is in place first, so a folder made meanwhile is still seen.
    for (const platform::DirEntry& entry : platform::ListDirectoryNames(base, "*"))
      if (entry.is_dir && entry.name != "." && entry.name != "..") WatchFolder(entry.name);
    // What came before the watch is counted too: the walk after this looks at it anyway.
    Arrived();
  }

  int fd() const { return fd_.get(); }
  uint64_t generation() const { return generation_.load(); }
  bool watching() {
    std::lock_guard<std::mutex> held(lock_);
    return !watches_.empty();
  }

  // Reads what the kernel queued; counts an arrival and signals the waiters when anything came.
  void Drain() {
    std::unique_lock<std::mutex> held(lock_);
    if (!fd_) return;
    alignas(inotify_event) char buffer[16384];
    bool arrived = false;
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->wd == base_watch_ && (e->mask & (IN_DELETE_SELF | IN_IGNORED))) {
          // The queue folder went: watched again once it is back.
          watches_.clear();
          base_watch_ = -1;
          failed_ms_ = 0;
          arrived = true;
          continue;
        }
        if (e->wd == parent_watch_ && parent_watch_ >= 0) {
          if ((e->mask & IN_ISDIR) && e->len > 0 && LeafOf(base_) == e->name) {
            failed_ms_ = 0;  // the next walk's note watches it
            arrived = true;
          }
          continue;
        }
        if (!CountsAsArrival(*e)) continue;
        arrived = true;
        if (e->wd == base_watch_ && (e->mask & IN_ISDIR)) WatchFolder(e->name);
      }
    }
    held.unlock();
    if (arrived) Arrived();
  }

  void Add(Waiter* w) {
    std::lock_guard<std::mutex> held(waiters_lock_);
    waiters_.push_back(w);
  }
  void Remove(Waiter* w) {
    std::lock_guard<std::mutex> held(waiters_lock_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

 private:
  // Under lock_. Past the kernel's watch limit a folder is only seen at the walks' bound.
  void WatchFolder(const std::string& name) {
    const int wd = ::inotify_add_watch(fd_.get(), (base_ + name).c_str(), kFolderEvents);
    if (wd >= 0) watches_.push_back(wd);
  }

  void Arrived() {
    generation_.fetch_add(1);
    std::lock_guard<std::mutex> held(waiters_lock_);
    for (Waiter* w : waiters_)
      if (w->waiting.exchange(false)) w->signal.Set();
  }

  std::mutex lock_;
  platform::UniqueFd fd_;
  std::string base_;
  int base_watch_ = -1;
  int parent_watch_ = -1;  // while the queue folder is not there
  std::vector<int> watches_;
  uint64_t failed_ms_ = 0;
  std::atomic<uint64_t> generation_{0};
  std::mutex waiters_lock_;
  std::vector<Waiter*> waiters_;
};

ArrivalWatch& Watch() {
  // Never destroyed: interface threads may still wait while the process exits.
  static auto* watch = new ArrivalWatch();
  return *watch;
}

// The calling thread's waiter, known to the watch while the thread lives.
struct ThreadWaiter {
  Waiter waiter;
  ThreadWaiter() { Watch().Add(&waiter); }
  ~ThreadWaiter() { Watch().Remove(&waiter); }
};

Waiter& ThisThreadWaiter() {
  thread_local ThreadWaiter mine;
  return mine.waiter;
}

}  // namespace

void NoteQueueArrivalsBeforeScan(const std::string& base) {
  ArrivalWatch& watch = Watch();
  watch.Follow(base);
  ThisThreadWaiter().seen = watch.generation();
}

QueueWaitEnd WaitForQueueArrival(int socket, int timeout_ms) {
  ArrivalWatch& watch = Watch();
  Waiter& w = ThisThreadWaiter();
  watch.Drain();
  // Said before the look at the count: an arrival counted after the look signals this thread.
  w.waiting.store(true);
  if (watch.generation() != w.seen) {
    w.waiting.store(false);
    return QueueWaitEnd::kArrival;
  }
  if (IsStopping()) {
    w.waiting.store(false);
    return QueueWaitEnd::kStop;
  }
  const bool watching = watch.watching();
  pollfd p[4] = {{StopEvent().fd(), POLLIN, 0},
                 {w.signal.fd(), POLLIN, 0},
                 {watching ? watch.fd() : -1, POLLIN, 0},
                 {socket, POLLIN, 0}};
  const int r = ::poll(p, 4, std::max(timeout_ms, 0));
  w.waiting.store(false);
  if (p[1].revents) w.signal.TryConsume();
  if (p[2].revents) watch.Drain();
  if (IsStopping()) return QueueWaitEnd::kStop;
  if (watch.generation() != w.seen) return QueueWaitEnd::kArrival;
  if (r > 0 && p[3].revents) return QueueWaitEnd::kSocket;
  return QueueWaitEnd::kTimeout;
}

uint64_t QueueArrivalsForTests() {
  return Watch().generation();
}
