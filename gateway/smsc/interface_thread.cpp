// The interface thread: start-up and backup wait, the link cycle with its back-off, the scan of
// the outbound queue and the outcome of every send.
#include "gateway/smsc/interface_thread.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "gateway/common/alerts.h"
#include "queue/interface_error_file.h"
#include "gateway/common/send_pacing.h"
#include "gateway/common/sms_accounting.h"
#include "gateway/common/submission_utilities.h"
#include "gateway/inbound/local_user_routing.h"
#include "gateway/inbound/replies_receipts.h"
#include "gateway/smsc/http_smsc.h"
#include "gateway/smsc/long_message_locks.h"
#include "gateway/smsc/modem_interface.h"
#include "gateway/smsc/queue_arrival_watch.h"
#include "gateway/smsc/route_eligibility.h"
#include "gateway/smsc/send_pacing_rejects.h"
#include "gateway/smsc/smpp_interface.h"
#include "gateway/smsc/smsc_text_internal.h"
#include "gateway/smsc/ucp_cimd_interface.h"
#include "logs/held_log_lines.h"
#include "logs/message_logs.h"
#include "platform/clock.h"
#include "platform/data_root.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "quendal/check_scope.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "queue/queue_directories.h"
#include "queue/queue_pool.h"
#include "queue/queue_walk.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/file_routines.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_frame.h"
#include "text/connection_names.h"
#include "text/value_rules.h"

using smsc_internal::EqualsNoCase;
using smsc_internal::StartsWithNoCase;

namespace {

constexpr char kTag[] = "ThreadProcessModem";
constexpr size_t kNameSize = 501;
constexpr size_t kSubdirectoryWidth = 500;
constexpr int kBackupWaitMs = 2000;
constexpr int kBackOffStepMs = 1000;
constexpr uint32_t kSettingsCheckSends = 256;
constexpr uint32_t kSettingsReuseMs = 10;
// A walk looks for settings changes at most this often, not at every folder of every pass.
constexpr uint64_t kScanSettingsCheckMs = 1000;
constexpr size_t kMaxResumedFolders = 16;
constexpr size_t kMaxFoldersWithoutFiles = 256;
constexpr uint32_t kNoRouteFailureCode = 11;
constexpr std::string_view kBackupPrefix = "Modem - ";
constexpr std::string_view kMmsQueuePrefix = "MMSQ__";

std::string ModemKey(unsigned number) {
  char key[32];
  std::snprintf(key, sizeof key, "Modem%u", number);
  return key;
}

std::string ReadInterfaceName(uint16_t number) {
  if (number == 0) return std::string(kVirtualSmscInterfaceName);
  return SMSIniGetProfileString("PARLEN", ModemKey(number), "", kNameSize);
}

void YieldIfAsked() {
  if (Settings().use_sleep_api) std::this_thread::yield();
}

bool IsMmsQueue(std::string_view subdirectory) {
  return StartsWithNoCase(subdirectory, kMmsQueuePrefix);
}

// A file left the outbound queue; the SMS queue size does not count MMS queues.
void CountLeftQueue(std::string_view subdirectory) {
  if (!IsMmsQueue(subdirectory)) DecrementStatsCounter(kCounterSmsQSize, 1);
}

// True when the name is one of the names this thread answers routing for.
bool IsOwnRouteName(const InterfaceThreadState& st, const LinkRoutingSettings& routing,
                    std::string_view name) {
  for (std::string_view own :
       {std::string_view(st.interface_name), routing.route_name,
        std::string_view(st.backup_for_interface), std::string_view(st.backup_for_route)}) {
    if (!own.empty() && EqualsNoCase(own, name)) return true;
  }
  return false;
}

// The last close of a deleted queue file frees its inode, the dearest step of a send on ext4;
// one closer thread takes it off the interface threads. The file has no name any more, so the
// claim it still holds keeps no one out. When the closer lags behind, the caller closes.
class DeferredCloser {
 public:
  void Close(platform::UniqueFd fd) {
    {
      std::lock_guard<std::mutex> held(lock_);
      if (pending_.size() < kMaxPending) {
        pending_.push_back(std::move(fd));
        if (!started_) {
          started_ = true;
          std::thread([this] {
            RunInThreadFrame("ThreadQueueFileCloser", [this] { Run(); });
          }).detach();
        }
        ++handed_;
        if (pending_.size() == 1) work_.notify_one();
        return;
      }
    }
    fd.reset();
  }

  // Returns once every descriptor handed over before the call is closed, so a thread that
  // ends leaves no queue file open behind it.
  void Finish() {
    std::unique_lock<std::mutex> held(lock_);
    const uint64_t ticket = handed_;
    closed_wake_.wait(held, [&] { return closed_ >= ticket; });
  }

 private:
  static constexpr size_t kMaxPending = 4096;

  void Run() {
    std::vector<platform::UniqueFd> batch;
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
      work_.wait(held, [this] { return !pending_.empty(); });
      batch.swap(pending_);
      held.unlock();
      const size_t count = batch.size();
      batch.clear();
      held.lock();
      closed_ += count;
      closed_wake_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable closed_wake_;
  std::vector<platform::UniqueFd> pending_;
  uint64_t handed_ = 0;  // descriptors taken over, and closed, since the start
  uint64_t closed_ = 0;
  bool started_ = false;
};

DeferredCloser& Closer() {
  // Never destroyed: its thread outlives static destruction at exit.
  static auto* closer = new DeferredCloser();
  return *closer;
}

// The finished file goes while still claimed, so no other claimer can open it in between.
// Should the delete fail, the file is emptied instead: it must never be sent again.
// Its inode is kept for a later queue file where it can be: no free and no new allocation.
void RemoveClaimedFile(platform::UniqueFd& fd, const std::string& path, const std::string& key) {
  // A segment file is refused by the mover (its fixed name may be written over) and goes now.
  if (fd && RecycleSentQueueFileSoon(path, fd)) {
    // Handed over; gone from the queue shortly, claimed until then.
  } else if (fd && StartsWithNoCase(platform::BaseNameOf(path), "SAR-") &&
             RemoveSentSegmentSoon(path, fd)) {
    // The same for a segment, whose later segments wait until it is gone.
  } else if (fd && RecycleSentQueueFile(path, fd)) {
    // Out of the queue and closed.
  } else if (fd ? !DeleteSentQueueFile(path, fd.get()) : ::unlink(path.c_str()) != 0) {
    DebugLogF(kTag, "Error %d deleting %s", errno, path.c_str());
    if (fd && ::ftruncate(fd.get(), 0) != 0)
      DebugLogF(kTag, "Error %d truncating %s", errno, path.c_str());
    fd.reset();
  } else if (fd) {
    Closer().Close(std::move(fd));
  }
  MessageRoutesRemove(key);
}

// A file the loader could make nothing of is kept for the operator, never deleted.
void MoveToBadQueue(InterfaceThreadState& st, ClaimedMessage& m) {
  const std::string directory = BadQueueFileDirectory();
  platform::MakeDirectories(directory);
  std::string base = m.subdirectory.empty() ? m.file_name : m.subdirectory + "-" + m.file_name;
  ReplacePathSeparators(base);
  std::string target = directory + base;
  int error = 0;
  bool moved = platform::MoveFileNoReplace(m.path, target, &error);
  for (int n = 1; !moved && error == EEXIST && n < 1000; ++n) {
    target = directory + base + "-" + std::to_string(n);
    moved = platform::MoveFileNoReplace(m.path, target, &error);
  }
  m.fd.reset();
  MessageRoutesRemove(m.key);
  if (!moved) {
    DebugLogF(kTag, "Error %d moving unreadable queue file %s to %s", error, m.path.c_str(),
              directory.c_str());
    return;
  }
  CountLeftQueue(m.subdirectory);
  // Named as below the data root, like every other name in the message logs.
  const std::string root = platform::DataRoot();
  std::string_view shown = target;
  if (shown.size() > root.size() && shown.compare(0, root.size(), root) == 0)
    shown.remove_prefix(root.size());
  const std::string text = "Error:  No recipient, queue file moved to " + std::string(shown) +
                           " -- " + st.interface_name;
  DebugLog(kTag, text);
  LogOutMessage(m.file_name, m.record.submitted_by, "", text);
}

void PostOutAccounting(const ClaimedMessage& m, std::string_view smsc_message_id,
                       std::string_view result_text) {
  // The queue file's name, as in the SMSOUT line and in the submission's SMSSend notification.
  SMSAccountingRecordOut(m.record, m.record.submit_user, m.sender, m.file_name, smsc_message_id,
                         result_text);
}

// The SMSOUT line of a message that left the queue, with its content, and its accounting.
void LogFinalOutcome(const ClaimedMessage& m, const std::string& text,
                     std::string_view smsc_message_id,
                     std::optional<std::string_view> accounting_message_id = std::nullopt) {
  const SMSMessageRecord& r = m.record;
  LogOutMessage(m.file_name, r.submitted_by, r.recipient, text, r.binary, r.pid, r.dcs, r.udh,
                r.data, r.submit_user, smsc_message_id, m.sender);
  PostOutAccounting(m, accounting_message_id.value_or(smsc_message_id), text);
}

// Offset of the retry block (a line of its own), npos when none.
size_t FindErrorDetail(std::string_view text) {
  constexpr std::string_view kBlock = "[ErrorDetail]";
  for (size_t at = text.find(kBlock); at != std::string_view::npos;
       at = text.find(kBlock, at + 1)) {
    if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') return at;
  }
  return std::string_view::npos;
}

// Reads the claimed file and cuts it at its retry block. False when it cannot be read.
bool CutAtErrorDetail(int fd, const std::string& path) {
  platform::FileInfo info = platform::StatFd(fd);
  std::string text(static_cast<size_t>(info.size), '\0');
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  platform::IoResult read = platform::ReadWithRetry(fd, text.data(), text.size());
  if (!read.ok) {
    DebugLogF(kTag, "Error %d reading %s", read.error, path.c_str());
    return false;
  }
  text.resize(read.bytes);
  const size_t cut = FindErrorDetail(text);
  if (cut != std::string::npos && ::ftruncate(fd, static_cast<off_t>(cut)) != 0) {
    DebugLogF(kTag, "Error %d truncating %s", errno, path.c_str());
    return false;
  }
  return true;
}

void LogSent(InterfaceThreadState& st, std::string_view subdirectory) {
  AddNamedDailyCounter(st.interface_name, 1);
  IncrementStatsCounter(kCounterSmsSent, 1);
  CountLeftQueue(subdirectory);
  ++st.sent_for_user;
  ++st.sent_this_scan;
  st.last_scan_send_tick = CurrentTickMs();
}

}  // namespace

bool HandleSendOutcome(InterfaceThreadState& st, ClaimedMessage& m, SendResult& result) {
  // One outcome looks at each settings file and the data root once.
  quendal::FileCheckScope checks;
  const SMSMessageRecord& r = m.record;
  const std::string& name = st.interface_name;
  if (result.leave_queued) {
    result.other_segments.clear();
    m.fd.reset();
    return false;
  }
  if (result.sent) {
    LogSent(st, m.subdirectory);
    const std::string text = "OK -- " + name;
    LogFinalOutcome(m, text, result.smsc_message_id, result.accounting_message_id);
    RemoveClaimedFile(m.fd, m.path, m.key);
    for (ClaimedSegment& segment : result.other_segments) {
      LogSent(st, m.subdirectory);
      LogOutMessage(segment.file_name, r.submitted_by, r.recipient, text);
      RemoveClaimedFile(segment.fd, segment.path, QueueFileKey(segment.path));
    }
    result.other_segments.clear();
    return true;
  }

  result.other_segments.clear();  // on failure the other segments are only closed
  const std::string error = result.error_text.empty() ? "ERROR" : result.error_text;
  if (!result.error_text.empty()) DebugLog(kTag, "Error:  " + result.error_text);
  if (result.no_retry_accounting) {
    m.fd.reset();
    return false;
  }
  const uint32_t max = st.retry_max;
  uint32_t count = result.permanent ? max + 1 : r.retry_count;
  if (result.connection_failure && count + 1 > max) count = max > 0 ? max - 1 : 0;
  const bool permanent =
      count + 1 > max || (result.check_max_age && IsRetryMaxAgeExceeded(m.fd.get(), name));

  if (permanent) {
    if (!CutAtErrorDetail(m.fd.get(), m.path)) {
      m.fd.reset();
      return false;
    }
    LogFinalOutcome(m, error + " -- " + name, {});
    const std::string alert = "SMS message could not be sent to " + r.recipient + ", " + error;
    DebugLog(kTag, alert);
    RaiseAlert(kAlertWarning, alert);
    CopyToErrorQueue(m.fd.get(), m.path);
    if (r.flags & (kFlagReceiptRequested | kFlagNonDelReceiptRequested)) {
      QueueFailureReceipt(m.fd.get(), m.path, name, r.submit_user, r.sender, r.recipient,
                          result.failure_code, r.data);
    }
    IncrementStatsCounter(kCounterSmsFailed, 1);
    CountLeftQueue(m.subdirectory);
    st.link_error = false;
    RemoveClaimedFile(m.fd, m.path, m.key);
    return true;
  }

  if (!WriteRetryDetail(m.fd.get(), count + 1, error, name)) {
    m.fd.reset();
    return false;
  }
  if (r.retry_count == 0) IncrementStatsCounter(kCounterSmsRetry, 1);
  LogRetryPending(m, error, name);
  m.fd.reset();
  return false;
}

namespace {

// Rules 1 to 13 of the scan for one file. True when the file was sent.
// directory_fd: directory opened by platform::OpenQueueDirectory, or -1.
bool ProcessQueueFile(InterfaceThreadState& st, InterfaceLink& link, const std::string& directory,
                      const std::string& file_name, int directory_fd = -1) {
  const GatewaySettings& settings = Settings();
  const LinkRoutingSettings routing = link.RoutingSettings();
  const std::string& name = st.interface_name;
  if (settings.debug2) DebugLog(name, file_name);

  ClaimedMessage m;
  m.directory = directory;
  m.subdirectory = st.current_subdirectory;
  m.file_name = file_name;
  m.path = directory + file_name;
  m.key = m.subdirectory.empty() ? file_name : m.subdirectory + "/" + file_name;

  // The file's claim and checks look at each settings file and the data root once. The send
  // stays outside: it may wait for a window or out a throttle pause, and changes made meanwhile
  // must be seen.
  std::optional<quendal::FileCheckScope> checks;
  checks.emplace();
  if (SkipQFind(st.skip_queue, m.key)) {
    YieldIfAsked();
    return false;
  }
  int hit = 0;
  if (!MessageRoutesMatch(m.key, routing.route_name, name, st.backup_for_interface,
                          st.backup_for_route, &hit)) {
    if (settings.use_experimental_logic) SkipQAdd(st.skip_queue, m.key);
    return false;
  }
  if (!st.next_segment && !ArePreviousSegmentsSent(directory, file_name)) return false;

  // A file this thread still holds (waiting for its answer, or for its move out of the queue)
  // is passed without the open and lock that could only fail.
  if (link.HoldsFile(m.path) || queue_pool::IsLeaving(m.path)) return false;
  m.fd = directory_fd < 0 ? ClaimAndLoadQueueFile(m.path, m.record)
                          : ClaimAndLoadQueueFileAt(directory_fd, file_name, m.record);
  if (!m.fd) {
    ++st.busy_this_scan;
    return false;
  }
  SMSMessageRecord& r = m.record;
  ApplyLinkRouting(r, routing);

  if (r.recipient.empty()) {
    MoveToBadQueue(st, m);
    return false;
  }
  const bool routed_here = !r.smsc_route.empty() && IsOwnRouteName(st, routing, r.smsc_route);
  if (!r.smsc_route.empty() && !routed_here) {
    MessageRoutesAddRecord(m.key, r);
    m.fd.reset();
    if (settings.use_experimental_logic) SkipQAdd(st.skip_queue, m.key);
    YieldIfAsked();
    return false;
  }
  if (r.retry_count > 0 && !IsRetryDue(r.retry_count, r.last_retry_time, name)) {
    m.fd.reset();
    link.OnRetryNotDue();
    return false;
  }
  std::string local_user;
  if (FindInboundSMSRoute(r.recipient, r.service_type, r.route_to_local_user, &local_user)) {
    if (DeliverToLocalUser(r, local_user, file_name)) {
      CountLeftQueue(m.subdirectory);
      RemoveClaimedFile(m.fd, m.path, m.key);
    } else {
      m.fd.reset();
    }
    return false;
  }

  int no_route = 0;
  bool eligible = link.MaySendAtAll() &&
                  (routed_here || hit == 1 ||
                   CheckRouteForMessage(RouteQueryFromRecord(r),
                                        st.backup_for_interface.empty() ? std::string_view(name)
                                                                        : st.backup_for_interface,
                                        &no_route));
  if (eligible) {
    m.lock_known.directory = directory;
    eligible = ClaimLongMessageLock(file_name, m.subdirectory, name, m.lock, &m.lock_known);
  }
  if (!eligible) {
    if (settings.debug2) {
      DebugLogF(kTag, "%s not a supported route for %s", r.recipient.c_str(), name.c_str());
    }
    if (no_route == 1) {
      m.sender = SenderActuallyUsed(r, routing);
      SendResult failed;
      failed.error_text = "Error:  No SMSC defined to route message";
      failed.permanent = true;
      failed.failure_code = kNoRouteFailureCode;
      HandleSendOutcome(st, m, failed);
      return false;
    }
    MessageRoutesAddRecord(m.key, r);
    m.fd.reset();
    if (settings.use_experimental_logic) SkipQAdd(st.skip_queue, m.key);
    YieldIfAsked();
    return false;
  }

  DebugLogF(kTag, "Processing %s...", file_name.c_str());
  m.sender = SenderActuallyUsed(r, routing);
  checks.reset();
  SendResult result = link.Send(st, m);
  const bool done = HandleSendOutcome(st, m, result);
  // A windowed submit took the lock along with the file; its completion settles it.
  ReleaseLongMessageLock(file_name, m.subdirectory, name, !done, m.lock, &m.lock_known);
  return done && result.sent;
}

// True when directory held no queued file at the last look and has not changed since (nor
// was that look longer ago than a listing is kept).
bool KnownWithoutFiles(InterfaceThreadState& st, const std::string& directory) {
  auto known = st.without_files.find(directory);
  if (known == st.without_files.end()) return false;
  platform::DirectoryStamp now;
  if (platform::StampDirectory(directory, &now) && now == known->second.stamp &&
      platform::SteadyMillis() - known->second.looked_ms <
          static_cast<uint64_t>(platform::DirectorySnapshot::kMaxAgeMs))
    return true;
  st.without_files.erase(known);
  return false;
}

void RememberWithoutFiles(InterfaceThreadState& st, const std::string& directory,
                          const platform::DirectoryStamp& stamp) {
  // Bounded: a walk with more such folders than this simply looks at them again.
  if (st.without_files.size() >= kMaxFoldersWithoutFiles) st.without_files.clear();
  st.without_files[directory] = {stamp, platform::SteadyMillis()};
}

bool ShouldEndWalk(const InterfaceThreadState& st, const InterfaceLink& link) {
  return IsStopping() || st.reload || st.end_scan || !link.IsLinkUp(st);
}

// The next segments of the messages whose segments a window's answer settled, each sent as
// the continuation of the one before (that one is known sent), in whatever folder it is.
void SendFollowingSegments(InterfaceThreadState& st, InterfaceLink& link) {
  while (!st.answered_segments.empty() && !ShouldEndWalk(st, link)) {
    InterfaceThreadState::AnsweredSegment answered = std::move(st.answered_segments.front());
    st.answered_segments.pop_front();
    std::string file_name = answered.file_name;
    if (!CheckAdditionalLongMessageSegments(answered.directory, file_name, answered.next_segment))
      continue;
    std::string walk_subdirectory = std::move(st.current_subdirectory);
    st.current_subdirectory = answered.subdirectory;
    st.next_segment = true;
    ProcessQueueFile(st, link, answered.directory, file_name);
    st.next_segment = false;
    st.current_subdirectory = std::move(walk_subdirectory);
  }
}

// True when the listing held a file (so the folder is not one to remove).
bool ScanDirectory(InterfaceThreadState& st, InterfaceLink& link, const std::string& directory,
                   const platform::DirEntry& directory_entry) {
  QCacheFind files;
  platform::DirEntry entry;
  bool more;
  auto resumed = st.resume.find(directory);
  if (resumed != st.resume.end() && resumed->second.next < resumed->second.size()) {
    files = std::move(resumed->second);
    more = QCacheFindNextFile(files, &entry);
  } else {
    more = QCacheFindFirstFile(directory + "*.REQ", directory_entry, files, &entry);
  }
  if (resumed != st.resume.end()) st.resume.erase(resumed);
  // The files of one listing share the look at each settings file for a few milliseconds;
  // a change shows by then, or at the settings check, or with the next listing.
  quendal::SettingsReuse reuse(kSettingsReuseMs);
  const bool listed = more;
  // Each claim looks the file up from here, not down the whole path.
  const platform::UniqueFd handle =
      more ? platform::OpenQueueDirectory(directory) : platform::UniqueFd();
  const int directory_fd = handle ? handle.get() : -1;
  while (more) {
    if (entry.is_dir) {
      more = QCacheFindNextFile(files, &entry);
      continue;
    }
    std::string file_name = entry.name;
    bool sent = ProcessQueueFile(st, link, directory, file_name, directory_fd);
    st.next_segment = false;
    // The next segment of a sent long message follows at once, on this interface.
    while (sent && StartsWithNoCase(file_name, "SAR-") &&
           CheckAdditionalLongMessageSegments(directory, file_name) && !IsStopping()) {
      st.next_segment = true;
      sent = ProcessQueueFile(st, link, directory, file_name, directory_fd);
      st.next_segment = false;
    }
    SendFollowingSegments(st, link);
    link.AfterFile(st);
    queue_pool::MoveOverdue();  // answers settled meanwhile, their files not left behind
    if (sent && st.sent_for_user % kSettingsCheckSends == 0) RunSettingsCheck(st, link);
    if (!st.current_subdirectory.empty() && st.sent_for_user > Settings().user_queue_threshold) {
      // Files queued meanwhile wait for the next listing, once these are done.
      // Bounded: past that many folders, one listing is let go (that folder is listed again).
      if (st.resume.size() >= kMaxResumedFolders) st.resume.erase(st.resume.begin());
      st.resume[directory] = std::move(files);
      return true;
    }
    if (ShouldEndWalk(st, link)) break;
    more = QCacheFindNextFile(files, &entry);
  }
  QCacheFindCloseFile(files);
  return listed;
}

void BackOff(InterfaceThreadState& st, InterfaceLink& link) {
  if (st.error_count == 0) st.error_count = 1;
  time_t next = GetNextInitRetryTime(static_cast<uint32_t>(st.error_count), st.interface_name);
  if (link.MaxBackOffSeconds() > 0) next = std::min(next, time(nullptr) + link.MaxBackOffSeconds());
  if (st.error_count > 2 && !st.error_reported) {
    ReportInterfaceError(st.interface_name);
    st.error_reported = true;
  }
  RunSettingsCheck(st, link);
  // At least one step, so a link that fails at once never spins.
  bool waited = false;
  while (!IsStopping() && !st.reload && (!waited || time(nullptr) < next)) {
    if (!SleepUnlessStopping(kBackOffStepMs)) break;
    waited = true;
    RunSettingsCheck(st, link);
  }
  RunSettingsCheck(st, link);
}

// A link kind this build has no driver for: wait until the entry changes or the stop.
void IdleWithoutDriver(InterfaceThreadState& st) {
  DebugLogF(kTag, "No link driver for %s; the interface stays idle", st.interface_name.c_str());
  while (!IsStopping() && !st.reload) {
    if (!SleepUnlessStopping(kBackOffStepMs)) break;
    if (st.interface_number > 0 &&
        !EqualsNoCase(ReadInterfaceName(st.interface_number), st.interface_name))
      st.reload = true;
  }
}

// The link of a kind; null for a kind this build has no driver for.
std::unique_ptr<InterfaceLink> MakeInterfaceLink(InterfaceThreadState& st, LinkKind kind) {
  switch (kind) {
    case LinkKind::kHttp:
    case LinkKind::kDudoduv:
      return MakeHttpSmscLink(st, kind);
    case LinkKind::kSmpp:
      return MakeSmppLink(st);
    case LinkKind::kModem:
      return MakeModemLink(st);
    case LinkKind::kUcp:
    case LinkKind::kCimd:
      return MakeUcpCimdLink(st, kind);
  }
  return nullptr;
}

// Step 4 of the thread start. False when the stop flag ended the wait.
bool WaitForBackupRole(InterfaceThreadState& st) {
  st.backup_for_interface.clear();
  st.backup_for_route.clear();
  st.backup_value = SMSIniGetProfileString(EncodeConnectionName(st.interface_name),
                                           "BackupForRoute", "", kNameSize);
  if (st.backup_value.empty()) return true;
  if (StartsWithNoCase(st.backup_value, kBackupPrefix))
    st.backup_value.erase(0, kBackupPrefix.size());
  if (IsConfiguredInterface(st.backup_value)) {
    st.backup_for_interface = st.backup_value;
    st.backup_for_route =
        SMSIniGetProfileString(EncodeConnectionName(st.backup_value), "RouteName", "", 101);
  } else {
    st.backup_for_route = st.backup_value;
  }
  DebugLogF(kTag, "Route %s is a backup for %s", st.interface_name.c_str(),
            st.backup_value.c_str());
  while (!IsStopping() && !IsBackupRouteNeeded(st.backup_value)) SleepUnlessStopping(kBackupWaitMs);
  if (IsStopping()) return false;
  DebugLogF(kTag, "Activating backup route %s for %s", st.interface_name.c_str(),
            st.backup_value.c_str());
  return true;
}

}  // namespace

LinkKind GetLinkKind(std::string_view name) {
  if (StartsWithNoCase(name, "SMPP - ")) return LinkKind::kSmpp;
  if (StartsWithNoCase(name, "UCP - ")) return LinkKind::kUcp;
  if (StartsWithNoCase(name, "CIMD - ")) return LinkKind::kCimd;
  if (StartsWithNoCase(name, "HTTP - ")) return LinkKind::kHttp;
  if (StartsWithNoCase(name, "DUDOduv - ")) return LinkKind::kDudoduv;
  return LinkKind::kModem;
}

std::string SenderActuallyUsed(const SMSMessageRecord& record, const LinkRoutingSettings& link) {
  if (!record.sender.empty() &&
      (link.sender_override || IsInCommaList(record.sender, link.sender_list)))
    return record.sender;
  return std::string(link.first_sender);
}

void LogRetryPending(const ClaimedMessage& m, std::string_view error_text,
                     std::string_view interface_name) {
  const SMSMessageRecord& r = m.record;
  const std::string text = "Retry Pending - " +
                           std::string(error_text.empty() ? "ERROR" : error_text) + " -- " +
                           std::string(interface_name);
  LogOutMessage(m.file_name, r.submitted_by, r.recipient, text, false, 0, 0, {}, {}, r.submit_user,
                {}, m.sender);
  PostOutAccounting(m, {}, text);
}

void ApplyLinkRouting(SMSMessageRecord& r, const LinkRoutingSettings& routing) {
  if (r.validity.empty() && !routing.validity.empty()) r.validity = std::string(routing.validity);
  if (routing.disable_delivery_receipt)
    r.flags &= ~(kFlagReceiptRequested | kFlagNonDelReceiptRequested);
}

void RunSettingsCheck(InterfaceThreadState& st, InterfaceLink& link) {
  // One check reads the settings file's identity once, not at every key, and afresh.
  quendal::FileCheckScope checks;
  quendal::check_scope::ForgetAllSettingsFiles();
  RouteSettingsReuse::Forget();
  ++st.settings_checks;
  st.last_settings_check_ms = platform::SteadyMillis();
  if (!st.reload) st.reload = link.CheckReload(st);
  if (!st.backup_value.empty() && !IsBackupRouteNeeded(st.backup_value)) st.reload = true;
  st.retry_max = GetRetryMaxAttempts(st.interface_name);
  st.send_interval = GetSmscSendLimit(st.interface_name);
}

namespace {

void RunSettingsCheckWhenDue(InterfaceThreadState& st, InterfaceLink& link) {
  if (st.settings_checks > 0 &&
      platform::SteadyMillis() - st.last_settings_check_ms < kScanSettingsCheckMs)
    return;
  RunSettingsCheck(st, link);
}

}  // namespace

void RunQueueScan(InterfaceThreadState& st, InterfaceLink& link) {
  // The SMSOUT lines of a busy window go out a batch at a time; the link writes them before it
  // waits, so none is held while the link is idle.
  std::optional<HeldLogLines> held_lines;
  if (link.HoldsLogLines()) held_lines.emplace();
  // The routing settings of each message's check are those of the last settings check.
  RouteSettingsReuse route_settings;
  SkipQResetMarks(st.skip_queue);
  st.current_subdirectory.clear();
  st.sent_for_user = 0;
  st.sent_this_scan = 0;
  st.busy_this_scan = 0;
  st.end_scan = false;
  const std::string base = GetQueueDirectory("", "", 0, nullptr);
  // Before the listing: a file that arrives during the walk ends the idle wait after it.
  NoteQueueArrivalsBeforeScan(base);
  const LinkRoutingSettings routing = link.RoutingSettings();
  const std::string route_name(routing.route_name);

  QCacheFind directories;
  platform::DirEntry entry;
  bool checked = false;
  bool more = QCacheFindFirstDir(base + "*", directories, &entry);
  for (; more; more = QCacheFindNextDir(directories, &entry)) {
    if (!entry.is_dir || entry.name == "..") continue;
    const std::string subdirectory =
        entry.name == "." ? std::string() : entry.name.substr(0, kSubdirectoryWidth);
    if (IsOtherUserQueue(st.current_subdirectory, subdirectory)) st.sent_for_user = 0;
    st.current_subdirectory = subdirectory;
    const std::string directory =
        subdirectory.empty() ? base : GetQueueDirectory("", subdirectory, 0, nullptr);
    if (IsOtherRouteQueue(subdirectory, route_name, st.interface_name, st.backup_for_interface,
                          st.backup_for_route))
      continue;
    if (!subdirectory.empty() && KnownWithoutFiles(st, directory)) {
      RemoveStaleQueueDirectory(directory);
    } else {
      platform::DirectoryStamp before;
      // Settled as of the look, not of the end of the walk that follows.
      const bool settled =
          platform::StampDirectory(directory, &before) && platform::IsSettled(before);
      // Only a folder that listed empty is looked at again for removal: a second listing of
      // a long user queue for every threshold's worth of sends costs more than the sends.
      const bool listed = ScanDirectory(st, link, directory, entry);
      if (!listed && !subdirectory.empty() && !FileExists(directory + "*.REQ")) {
        if (settled) RememberWithoutFiles(st, directory, before);
        RemoveStaleQueueDirectory(directory);
      }
    }
    RunSettingsCheckWhenDue(st, link);
    checked = true;
    if (ShouldEndWalk(st, link)) break;
  }
  QCacheFindCloseDir(directories);
  // A queue directory that is not there yet still gets its check once a pass.
  if (!checked) RunSettingsCheckWhenDue(st, link);
  if (link.IsLinkUp(st)) SkipQClean(st.skip_queue);
  SkipQSort(st.skip_queue);
  link.EndOfScan(st);
  queue_pool::MoveOverdue();
}

void RunLinkLoop(InterfaceThreadState& st, InterfaceLink& link) {
  while (!IsStopping() && !st.reload) {
    std::string failure;
    if (link.Connect(st, failure)) {
      WriteErrorStatusFile(st.interface_name, "");
      if (st.error_reported) {
        ReportInterfaceRecovered(st.interface_name);
        st.error_reported = false;
      }
      st.error_count = 0;
      st.link_error = false;
      st.last_activity_tick = CurrentTickMs();
      while (!IsStopping() && !st.reload && link.IsLinkUp(st)) RunQueueScan(st, link);
      link.Disconnect(st);
    } else {
      ++st.error_count;
      LogOutMessage("System", "", st.interface_name, failure);
      DebugLog(kTag, failure);
      WriteErrorStatusFile(st.interface_name, failure);
    }
    if (IsStopping()) break;
    BackOff(st, link);
  }
}

void ThreadProcessModem(uint32_t argument) {
  InterfaceThreadState st;
  st.reload = true;
  while (!IsStopping() && st.reload) {
    st.reload = false;
    st.interface_number = static_cast<uint16_t>(argument & 0xFFFF);
    st.transmitter_number = static_cast<uint16_t>(argument >> 16);
    st.interface_name = ReadInterfaceName(st.interface_number);
    if (st.interface_name.empty()) break;
    DebugLog(kTag, st.interface_name);
    st.send_interval = GetSmscSendLimit(st.interface_name);
    st.retry_max = GetRetryMaxAttempts(st.interface_name);
    if (!WaitForBackupRole(st)) break;

    const LinkKind kind =
        st.interface_number == 0 ? LinkKind::kDudoduv : GetLinkKind(st.interface_name);
    std::unique_ptr<InterfaceLink> link = MakeInterfaceLink(st, kind);
    if (link) {
      RunLinkLoop(st, *link);
    } else {
      IdleWithoutDriver(st);
    }
    link.reset();
    SkipQFree(st.skip_queue);
  }
  // A sent segment still on its way out would be sent again at the next start.
  FinishSentSegmentRemovals();
  Closer().Finish();
}
