// Long-message lock files, segment order and the pending lock clean-up list.
#include "gateway/smsc/long_message_locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gateway/common/send_pacing.h"
#include "gateway/smsc/smsc_text_internal.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "quendal/ini_access.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "runtime/file_routines.h"
#include "runtime/security.h"
#include "runtime/thread_frame.h"
#include "text/value_rules.h"

using smsc_internal::StartsWithNoCase;

namespace {

constexpr std::string_view kSarPrefix = "SAR-";
constexpr std::string_view kPendingPrefix = "Pending:";
constexpr uint32_t kCleanupAgeMs = 15000;
// Room for "Pending:", an interface name of 500 characters and the NUL.
constexpr size_t kLockReadSize = 1024;
// Attempts to open a lock file that is not being deleted under our hands.
constexpr int kOpenAttempts = 3;

// The parts of a segment name "SAR-" base "-" reference "-" total "-" sequence [extension].
struct SarName {
  std::string_view stem;       // "SAR-" base "-" reference: names the lock file
  std::string_view base;       // "SAR-" base
  std::string_view extension;  // with its ".", or empty
  uint32_t reference = 0;
  uint32_t total = 0;
  uint32_t sequence = 0;
  bool numbered = false;  // reference, total and sequence were read
};

bool ParseNumber(std::string_view text, int base, uint32_t& value) {
  if (text.empty() || text.size() > 8 + (base == 10 ? 2 : 0)) return false;
  uint64_t v = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (v > UINT32_MAX) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// The fields are read from the end of the name, so a base holding "-" (a sender such as
// "+1-555" or a message-id prefix with a dash) still names its own message only.
std::optional<SarName> ParseSarName(std::string_view name) {
  if (!StartsWithNoCase(name, kSarPrefix)) return std::nullopt;
  const size_t last_dash = name.rfind('-');
  const size_t dot = name.rfind('.');
  SarName sar;
  if (dot != std::string_view::npos && dot > last_dash) sar.extension = name.substr(dot);
  std::string_view body = name.substr(0, name.size() - sar.extension.size());
  std::vector<size_t> dashes;
  for (size_t i = kSarPrefix.size(); i < body.size(); ++i) {
    if (body[i] == '-') dashes.push_back(i);
  }
  if (dashes.size() < 2) return std::nullopt;
  if (dashes.size() == 2) {
    // "SAR-" base "-" reference "-" rest: a lock, but no segment numbers.
    sar.stem = body.substr(0, dashes[1]);
    sar.base = body.substr(0, dashes[0]);
    return sar;
  }
  const size_t d_sequence = dashes[dashes.size() - 1];
  const size_t d_total = dashes[dashes.size() - 2];
  const size_t d_reference = dashes[dashes.size() - 3];
  sar.stem = body.substr(0, d_total);
  sar.base = body.substr(0, d_reference);
  sar.numbered =
      ParseNumber(body.substr(d_reference + 1, d_total - d_reference - 1), 16, sar.reference) &&
      ParseNumber(body.substr(d_total + 1, d_sequence - d_total - 1), 10, sar.total) &&
      ParseNumber(body.substr(d_sequence + 1), 10, sar.sequence);
  return sar;
}

bool LocksDisabled() {
  return IsYes(SMSIniGetProfileString("PARLEN", "DisableLongMessageSMSCCheck", "", 251));
}

std::string SegmentPattern(const std::string& directory, const SarName& sar) {
  return directory + std::string(sar.stem) + "-*.REQ";
}

// The lock file's text: from offset 0 up to its NUL. It is always written whole by one write, so
// one read finds it.
std::string ReadLockText(int fd) {
  std::string text(kLockReadSize, '\0');
  platform::IoResult read = platform::ReadSomeAtWithRetry(fd, text.data(), text.size(), 0);
  text.resize(read.ok ? read.bytes : 0);
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  // No interface name holds a line break: after a power loss a lock made from a spare inode can
  // show the queue file it was before, which claims nothing.
  if (text.find_first_of("\r\n") != std::string::npos) text.clear();
  return text;
}

bool WriteLockText(int fd, const std::string& text) {
  std::string data = text;
  data.push_back('\0');
  return platform::WriteAtWithRetry(fd, data.data(), data.size(), 0).ok;
}

bool IsPending(std::string_view text) {
  return text.substr(0, kPendingPrefix.size()) == kPendingPrefix;
}

// The text names this interface, as the owner or as the pending claimer.
bool IsOurs(std::string_view text, std::string_view interface_name) {
  return text == interface_name ||
         (IsPending(text) && text.substr(kPendingPrefix.size()) == interface_name);
}

// The queued segment i of a message, if present: the file's own extension first, then ".req".
std::optional<std::string> QueuedSegment(const std::string& directory, const SarName& sar,
                                         uint32_t i) {
  char numbers[48];
  std::snprintf(numbers, sizeof numbers, "-%x-%u-%u", sar.reference, sar.total, i);
  const std::string stem = std::string(sar.base) + numbers;
  for (std::string_view extension : {sar.extension, std::string_view(".req")}) {
    std::string name = stem + std::string(extension);
    if (platform::StatPath(directory + name).exists) return name;
    if (extension == ".req") break;
  }
  return std::nullopt;
}

class SegmentRemover;
SegmentRemover& Remover();

// Sent segments on their way out of the queue (RemoveSentSegmentSoon), by path.
class SegmentRemover {
 public:
  SegmentRemover() {
    // A child forked while the remover's thread held the lock would find it held for ever:
    // the fork waits for the lock and both sides let it go.
    ::pthread_atfork([] { Remover().lock_.lock(); }, [] { Remover().lock_.unlock(); },
                     [] { Remover().lock_.unlock(); });
  }

  bool Add(const std::string& path, platform::UniqueFd& fd) {
    std::lock_guard<std::mutex> held(lock_);
    if (pending_.size() >= kMaxPending) return false;
    in_flight_.insert(path);
    pending_.push_back({path, std::move(fd)});
    if (!started_) {
      started_ = true;
      std::thread([this] {
        RunInThreadFrame("ThreadSentSegments", [this] { Run(); });
      }).detach();
    }
    // While segments keep coming the remover looks again by itself within a moment: only a
    // remover asleep for good, or a long row, is woken (a wake-up per segment costs the sender).
    if (asleep_ || pending_.size() == kWakeRow) {
      asleep_ = false;
      work_.notify_one();
    }
    return true;
  }

  bool InFlight(const std::string& path) {
    std::lock_guard<std::mutex> held(lock_);
    return !in_flight_.empty() && in_flight_.count(path) > 0;
  }

  void Pause(bool paused) {
    std::lock_guard<std::mutex> held(lock_);
    paused_ = paused;
    if (!paused) work_.notify_one();
  }

  void Finish() {
    std::unique_lock<std::mutex> held(lock_);
    done_.wait(held, [this] { return in_flight_.empty(); });
  }

 private:
  static constexpr size_t kMaxPending = 4096;
  static constexpr size_t kWakeRow = 64;
  static constexpr auto kLinger = std::chrono::milliseconds(1);
  struct Removal {
    std::string path;
    platform::UniqueFd fd;
  };

  // The file leaves its queue while still claimed. A writer may put a new file of the segment's
  // fixed name meanwhile: the path is only removed while it still names the sent file.
  static void Remove(Removal& r) {
    if (!platform::PathStillNames(r.fd.get(), r.path)) return;
    if (RecycleSentQueueFile(r.path, r.fd)) return;
    if (!DeleteSentQueueFile(r.path, r.fd.get())) {
      DebugLogF("ThreadSentSegments", "Error %d deleting %s", errno, r.path.c_str());
      // It must never be sent again.
      if (::ftruncate(r.fd.get(), 0) != 0)
        DebugLogF("ThreadSentSegments", "Error %d truncating %s", errno, r.path.c_str());
    }
  }

  void Run() {
    std::vector<Removal> batch;
    std::unique_lock<std::mutex> held(lock_);
    const auto ready = [this] { return !pending_.empty() && !paused_; };
    for (;;) {
      if (!work_.wait_for(held, kLinger, ready)) {
        asleep_ = true;
        work_.wait(held, ready);
        asleep_ = false;
      }
      batch.swap(pending_);
      held.unlock();
      for (Removal& r : batch) {
        Remove(r);
        r.fd.reset();
      }
      held.lock();
      for (const Removal& r : batch) in_flight_.erase(in_flight_.find(r.path));
      batch.clear();
      if (in_flight_.empty()) done_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<Removal> pending_;
  std::unordered_multiset<std::string> in_flight_;
  bool started_ = false;
  bool paused_ = false;
  bool asleep_ = false;  // waiting until woken, not looking again by itself
};

SegmentRemover& Remover() {
  // Never destroyed: its thread outlives static destruction at exit.
  static auto* remover = new SegmentRemover();
  return *remover;
}

struct PendingCleanup {
  uint32_t tick = 0;
  std::string segment_pattern;
  std::string lock_path;
};

// The list, with its lock paths as a set so that a release per segment does not walk it.
struct CleanupList {
  std::vector<PendingCleanup> entries;
  std::unordered_set<std::string> lock_paths;
};

std::mutex g_cleanup_lock;
CleanupList& Cleanups() {
  static auto* list = new CleanupList();
  return *list;
}

// True when a segment of the message is still queued: its numbered names looked up one by
// one instead of a listing of the whole queue directory per segment. Names that carry no
// numbers fall back to the pattern.
// A segment just taken out of the queue (gone) is not looked for: should a writer have queued
// it again meanwhile, the clean-up looks at the folder again before it deletes anything.
bool AnySegmentQueued(const std::string& directory, const SarName& sar, const std::string& pattern,
                      uint32_t gone = 0) {
  if (!sar.numbered || sar.total == 0) return FileExists(pattern);
  for (uint32_t i = 1; i <= sar.total; ++i) {
    if (i == gone) continue;
    // One on its way out counts as gone: it was sent.
    std::optional<std::string> name = QueuedSegment(directory, sar, i);
    if (name && !Remover().InFlight(directory + *name)) return true;
  }
  return false;
}

// The due entries of one directory, looked at through one listing: "dir/" + prefix + "*.REQ"
// patterns against the sorted lower-case names; any other pattern on its own.
class SegmentPresence {
 public:
  bool Matches(const std::string& pattern) {
    std::string dir;
    std::string name_pattern;
    platform::SplitSearchPath(pattern, dir, name_pattern);
    constexpr std::string_view kSuffix = "*.REQ";
    const std::string_view prefix =
        std::string_view(name_pattern).substr(0, name_pattern.size() - kSuffix.size());
    if (name_pattern.size() <= kSuffix.size() ||
        !EqualsNoCase(std::string_view(name_pattern).substr(prefix.size()), kSuffix) ||
        prefix.find_first_of("*?") != std::string_view::npos || prefix[0] == '.')
      return FileExists(pattern);
    const std::vector<std::string>& names = NamesIn(dir);
    const std::string lower = Lower(prefix);
    for (auto at = std::lower_bound(names.begin(), names.end(), lower);
         at != names.end() && at->compare(0, lower.size(), lower) == 0; ++at) {
      if (at->size() >= lower.size() + 4) return true;
    }
    return false;
  }

 private:
  static std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = CharToLower(c);
    return out;
  }
  const std::vector<std::string>& NamesIn(const std::string& dir) {
    auto [at, added] = directories_.try_emplace(dir);
    if (added) {
      for (const platform::DirEntry& entry : platform::ListDirectoryNames(dir, "*.REQ"))
        at->second.push_back(Lower(entry.name));
      std::sort(at->second.begin(), at->second.end());
    }
    return at->second;
  }
  std::unordered_map<std::string, std::vector<std::string>> directories_;
};

// A lock file opened or made as before; its reads leave the access time alone (the owner's
// files: an inode update per read otherwise).
platform::UniqueFd OpenLockFile(const std::string& path) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_CLOEXEC;
  const mode_t mode = GetOpenSecurityAttributes()->file_mode;
  platform::UniqueFd fd(::open(path.c_str(), kFlags | O_NOATIME, mode));
  if (!fd && errno == EPERM) fd.reset(::open(path.c_str(), kFlags, mode));
  return fd;
}

// TryDeleteIfUnused, with the inode kept for a later queue or lock file where the pool can take
// it: freeing one here would make every new inode of the folder dearer.
bool RemoveUnusedLock(const std::string& path) {
  // Open for writing: the pool clears what a file it takes holds.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return false;
  if (!platform::LockFile(fd.get(), /*exclusive=*/true, /*blocking=*/false)) return false;
  if (!platform::PathStillNames(fd.get(), path)) return false;
  if (RecycleSentQueueFile(path, fd)) return true;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace

std::string LongMessageLockPath(const std::string& directory, std::string_view file_name) {
  std::optional<SarName> sar = ParseSarName(file_name);
  if (!sar) return "";
  return directory + std::string(sar->stem) + ".LCK";
}

bool ClaimLongMessageLock(std::string_view file_name, std::string_view subdirectory,
                          std::string_view interface_name, platform::UniqueFd& lock,
                          SegmentLockKnowledge* known) {
  lock.reset();
  if (known) {
    known->text_known = false;
    known->next_segment.clear();
  }
  std::optional<SarName> sar = ParseSarName(file_name);
  if (!sar || LocksDisabled()) return true;
  const std::string directory = known && !known->directory.empty()
                                    ? known->directory
                                    : GetQueueDirectory("", subdirectory, 0, nullptr);
  const std::string path = directory + std::string(sar->stem) + ".LCK";
  const std::string pending = std::string(kPendingPrefix) + std::string(interface_name);

  // One open serves both steps: the exclusive lock for the read-decide-write, then the same
  // file held shared. Turning the lock shared drops it first, as a close and a new open would,
  // so the text is read again under the shared lock.
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    platform::UniqueFd fd;
    // A first segment's lock is usually new: made from a spare inode, born with our pending
    // claim, as a new inode costs the file system a walk past every recently freed one.
    if (attempt == 0 && sar->sequence <= 1) {
      int error = 0;
      fd = LinkSpareFileAt(path, std::string_view(pending.c_str(), pending.size() + 1), &error);
    }
    // Made with our pending text there is nothing to decide or write; a claimer taking it over
    // meanwhile is seen by the read under the shared lock below.
    const bool made = fd.valid();
    if (!fd) fd = OpenLockFile(path);
    if (!fd) return false;
    const auto take = [&](const std::string& text) {
      lock = std::move(fd);
      if (known) {
        known->text_known = true;
        known->text_names_owner = text == interface_name;
      }
      return true;
    };
    // A later segment's lock usually names us already, which needs no decision: held shared,
    // no one can change its text. Anything else is decided under the exclusive lock below.
    if (!made && sar->sequence > 1 &&
        platform::LockFile(fd.get(), /*exclusive=*/false, /*blocking=*/false)) {
      if (!platform::PathStillNames(fd.get(), path)) continue;
      const std::string text = ReadLockText(fd.get());
      if (IsOurs(text, interface_name)) return take(text);
      if (!text.empty() && !IsPending(text)) return false;
    }
    // Busy with another claimer or a sender: the re-read below tells whose it is.
    if (!made && platform::LockFile(fd.get(), /*exclusive=*/true, /*blocking=*/false)) {
      const std::string text = ReadLockText(fd.get());
      // A claim that never sent anything may be taken over; a settled owner keeps its message.
      if (!text.empty() && !IsOurs(text, interface_name) && !IsPending(text)) return false;
      // A clean-up between the open and the lock may have handed this inode to the queue pool,
      // for a queue file to come: nothing is written to it then.
      if (!IsOurs(text, interface_name) && !platform::PathStillNames(fd.get(), path)) continue;
      if (!IsOurs(text, interface_name) && !WriteLockText(fd.get(), pending))
        DebugLogF("ClaimLongMessageLock", "Error writing %s", path.c_str());
    }
    if (!platform::LockFile(fd.get(), /*exclusive=*/false, /*blocking=*/false)) return false;
    // Deleted by a clean-up between the open and the lock: that file protects nothing.
    if (!platform::PathStillNames(fd.get(), path)) continue;
    const std::string text = ReadLockText(fd.get());
    if (!text.empty() && !IsOurs(text, interface_name)) return false;
    return take(text);
  }
  return false;
}

void ReleaseLongMessageLock(std::string_view file_name, std::string_view subdirectory,
                            std::string_view interface_name, bool failed, platform::UniqueFd& lock,
                            SegmentLockKnowledge* known) {
  if (!lock) return;
  if (!failed) {
    // Held shared since the claim read it: only a writer holding it alone could have changed it.
    bool owner_named;
    if (known && known->text_known) {
      owner_named = known->text_names_owner;
    } else {
      const std::string text = ReadLockText(lock.get());
      owner_named = !text.empty() && !IsPending(text);
    }
    if (!owner_named) WriteLockText(lock.get(), std::string(interface_name));
  }
  lock.reset();
  std::optional<SarName> sar = ParseSarName(file_name);
  if (!sar) return;
  const std::string directory = known && !known->directory.empty()
                                    ? known->directory
                                    : GetQueueDirectory("", subdirectory, 0, nullptr);
  const std::string pattern = SegmentPattern(directory, *sar);
  if (!failed && sar->numbered && sar->total > 0 && sar->sequence > 0) {
    // Sent: the earlier segments went before it, so only later ones can still be queued (and the
    // clean-up looks at the folder again before it deletes anything).
    bool queued = false;
    for (uint32_t i = sar->sequence + 1; i <= sar->total && !queued; ++i) {
      std::optional<std::string> name = QueuedSegment(directory, *sar, i);
      if (!name) continue;
      if (known && known->next_segment.empty()) known->next_segment = *name;
      queued = !Remover().InFlight(directory + *name);
    }
    if (!queued) AddPendingLockCleanup(pattern, directory + std::string(sar->stem) + ".LCK");
    return;
  }
  if (!AnySegmentQueued(directory, *sar, pattern, failed ? 0 : sar->sequence))
    AddPendingLockCleanup(pattern, directory + std::string(sar->stem) + ".LCK");
}

void AddPendingLockCleanup(const std::string& segment_pattern, const std::string& lock_path) {
  std::lock_guard<std::mutex> guard(g_cleanup_lock);
  CleanupList& list = Cleanups();
  if (!list.lock_paths.insert(lock_path).second) return;
  list.entries.push_back({CurrentTickMs(), segment_pattern, lock_path});
}

void ProcessPendingLockCleanup(bool force) {
  ProcessPendingLockCleanupAt(force, CurrentTickMs());
}

void ProcessPendingLockCleanupAt(bool force, uint32_t now_tick) {
  // The due entries are looked at outside the list's lock: thousands of lock files and a
  // listing per folder would otherwise hold up every interface releasing a lock meanwhile.
  // Their paths stay in the set, so a release adding one of them again changes nothing.
  std::vector<PendingCleanup> due;
  {
    std::lock_guard<std::mutex> guard(g_cleanup_lock);
    CleanupList& list = Cleanups();
    size_t kept = 0;
    for (size_t i = 0; i < list.entries.size(); ++i) {
      PendingCleanup& entry = list.entries[i];
      if (force || now_tick - entry.tick > kCleanupAgeMs) {
        due.push_back(std::move(entry));
        continue;
      }
      if (kept != i) list.entries[kept] = std::move(entry);
      ++kept;
    }
    list.entries.resize(kept);
  }
  if (due.empty()) return;
  SegmentPresence segments;  // one listing per directory for this pass
  std::vector<bool> gone(due.size(), false);
  for (size_t i = 0; i < due.size(); ++i) {
    // A lock file still held by a claimer stays until a later look.
    const bool deleted =
        !segments.Matches(due[i].segment_pattern) && RemoveUnusedLock(due[i].lock_path);
    gone[i] = deleted || !platform::StatPath(due[i].lock_path).exists;
  }
  std::lock_guard<std::mutex> guard(g_cleanup_lock);
  CleanupList& list = Cleanups();
  for (size_t i = 0; i < due.size(); ++i) {
    if (gone[i]) {
      list.lock_paths.erase(due[i].lock_path);
    } else {
      due[i].tick = now_tick;
      list.entries.push_back(std::move(due[i]));
    }
  }
}

bool RemoveSentSegmentSoon(const std::string& path, platform::UniqueFd& fd) {
  return fd && Remover().Add(path, fd);
}

void FinishSentSegmentRemovals() {
  Remover().Finish();
}

void PauseSentSegmentRemovalsForTests(bool paused) {
  Remover().Pause(paused);
}

size_t PendingLockCleanupCount() {
  std::lock_guard<std::mutex> guard(g_cleanup_lock);
  return Cleanups().entries.size();
}

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = CharToLower(c);
  return out;
}

// One directory: a single listing, the lock names checked against the queued segment names.
size_t RemoveLeftOverLocksIn(const std::string& directory) {
  constexpr std::string_view kLockExtension = ".LCK";
  std::vector<std::string> segments;  // lower case, sorted
  std::vector<std::string> locks;
  for (const platform::DirEntry& entry : platform::ListDirectory(directory, "SAR-*")) {
    if (entry.is_dir) continue;
    const std::string_view name = entry.name;
    if (name.size() > kLockExtension.size() &&
        EqualsNoCase(name.substr(name.size() - kLockExtension.size()), kLockExtension))
      locks.push_back(entry.name);
    else if (name.size() > 4 && EqualsNoCase(name.substr(name.size() - 4), ".REQ"))
      segments.push_back(Lower(name));
  }
  std::sort(segments.begin(), segments.end());
  size_t removed = 0;
  for (const std::string& lock : locks) {
    // Its segments are named by the lock's stem and a dash (what SegmentPattern matches).
    const std::string prefix = Lower(lock.substr(0, lock.size() - kLockExtension.size())) + "-";
    auto at = std::lower_bound(segments.begin(), segments.end(), prefix);
    if (at != segments.end() && at->compare(0, prefix.size(), prefix) == 0) continue;
    if (platform::TryDeleteIfUnused(directory + lock)) ++removed;
  }
  return removed;
}

}  // namespace

size_t RemoveLeftOverLongMessageLocks() {
  const std::string base = GetQueueDirectory("", "", 0, nullptr);
  size_t removed = RemoveLeftOverLocksIn(base);
  for (const platform::DirEntry& entry : platform::ListDirectory(base, "*")) {
    if (entry.is_dir && entry.name != "." && entry.name != "..")
      removed += RemoveLeftOverLocksIn(base + entry.name + "/");
  }
  if (removed > 0)
    DebugLogF("RemoveLeftOverLongMessageLocks", "%u lock files without queued segments removed",
              static_cast<unsigned>(removed));
  return removed;
}

bool ArePreviousSegmentsSent(const std::string& queue_directory, std::string_view file_name) {
  std::optional<SarName> sar = ParseSarName(file_name);
  if (!sar || !sar->numbered || sar->total == 0 || sar->sequence == 0) return true;
  for (uint32_t i = 1; i < sar->sequence; ++i) {
    if (QueuedSegment(queue_directory, *sar, i)) return false;
  }
  return true;
}

bool IsSegmentWithLaterOnes(std::string_view file_name) {
  std::optional<SarName> sar = ParseSarName(file_name);
  return sar && sar->numbered && sar->sequence > 0 && sar->sequence < sar->total;
}

bool CheckAdditionalLongMessageSegments(const std::string& queue_directory, std::string& file_name,
                                        std::string_view known_next) {
  std::optional<SarName> sar = ParseSarName(file_name);
  if (!sar || !sar->numbered || sar->total == 0 || sar->sequence == 0) return false;
  std::fprintf(stderr, "Debug:  segCount=%u, segNum=%u\r\n", sar->total, sar->sequence);
  if (!known_next.empty()) {
    file_name = std::string(known_next);
    DebugLogF("CheckAdditionalLongMessageSegments", "%s", file_name.c_str());
    return true;
  }
  for (uint32_t i = sar->sequence + 1; i <= sar->total; ++i) {
    if (std::optional<std::string> next = QueuedSegment(queue_directory, *sar, i)) {
      file_name = *next;
      DebugLogF("CheckAdditionalLongMessageSegments", "%s", file_name.c_str());
      return true;
    }
  }
  return false;
}
