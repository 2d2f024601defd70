// The windowed SMPP mode: submits kept outstanding up to WindowSize, their completion into the
// common outcome handling, throttle resubmits and the drain before the unbind.
#include "gateway/smsc/smpp_window.h"

#include <algorithm>
#include <optional>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "gateway/common/protocol_plugins.h"
#include "gateway/common/send_pacing.h"
#include "gateway/common/submission_utilities.h"
#include "gateway/smsc/long_message_locks.h"
#include "gateway/smsc/smsc_text_internal.h"
#include "logs/held_log_lines.h"
#include "logs/message_logs.h"
#include "platform/file_lock.h"
#include "quendal/check_scope.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"

using smsc_internal::Stem;

namespace {

constexpr char kTag[] = "ThreadProcessModem";
constexpr char kDepthTag[] = "SMPPSubmitAsyncQ";
constexpr uint32_t kMaxThrottleResubmits = 5;
constexpr size_t kDrainBatch = 10000;
constexpr uint32_t kDrainLimitMs = 30000;
constexpr size_t kMaxAnsweredSegments = 1024;
constexpr uint32_t kHeldLinesWaitMs = 20;
// The longest a held submit waits for others to share its write.
constexpr uint32_t kHoldMs = 1;

int32_t* Word(uint8_t* block, size_t offset) {
  return reinterpret_cast<int32_t*>(block + offset);
}

bool DebugAsync() {
  return Settings().debug || Settings().debug_async_smpp;
}

}  // namespace

bool SmppSubmitAsyncEntry::done() const {
  return std::atomic_ref<int32_t>(*Word(const_cast<uint8_t*>(block), MORDAX_ASYNC_DONE))
             .load(std::memory_order_acquire) != 0;
}

void SmppSubmitAsyncEntry::Complete(int32_t status) {
  std::memcpy(block + MORDAX_ASYNC_STATUS, &status, sizeof status);
  std::atomic_ref<int32_t>(*Word(block, MORDAX_ASYNC_DONE)).store(1, std::memory_order_release);
}

int32_t SmppSubmitAsyncEntry::status() const {
  int32_t v = 0;
  std::memcpy(&v, block + MORDAX_ASYNC_STATUS, sizeof v);
  return v;
}

bool SmppSubmitAsyncEntry::track() const {
  int32_t v = 0;
  std::memcpy(&v, block + MORDAX_ASYNC_TRACK, sizeof v);
  return v != 0;
}

std::string SmppSubmitAsyncEntry::smsc_message_id() const {
  const char* text = reinterpret_cast<const char*>(block + MORDAX_ASYNC_MESSAGE_ID);
  return std::string(text, strnlen(text, MORDAX_MESSAGE_ID_SIZE));
}

std::unique_ptr<SmppSubmitAsyncEntry> SmppSubmitAsyncQ::NewEntry() {
  if (spare_.empty()) return std::make_unique<SmppSubmitAsyncEntry>();
  std::unique_ptr<SmppSubmitAsyncEntry> entry = std::move(spare_.back());
  spare_.pop_back();
  return entry;
}

void SmppSubmitAsyncQ::KeepForReuse(std::unique_ptr<SmppSubmitAsyncEntry> entry) {
  if (spare_.size() >= settings_.window_size) return;
  // The plug-in writes only these fields and the host only the timeout and the cancel flag,
  // so clearing them leaves the whole block zero-filled again without writing all of it.
  for (size_t at : {MORDAX_ASYNC_DONE, MORDAX_ASYNC_CANCEL, MORDAX_ASYNC_STATUS, MORDAX_ASYNC_TRACK,
                    MORDAX_ASYNC_COMMAND_TIMEOUT})
    std::memset(entry->block + at, 0, sizeof(int32_t));
  std::memset(entry->block + MORDAX_ASYNC_MESSAGE_ID, 0, MORDAX_MESSAGE_ID_SIZE);
  entry->message = ClaimedMessage();
  entry->recipient.clear();
  entry->throttle_resubmits = 0;
  spare_.push_back(std::move(entry));
}

SmppSubmitAsyncQ::SmppSubmitAsyncQ(const SmppLinkSettings& settings, SmppSession& session,
                                   std::string interface_name)
    : settings_(settings), session_(session), name_(std::move(interface_name)) {
  // Submits ready together go out in one write; a plug-in without the call writes each.
  if (Mordax().SMPPHoldSubmits)
    holding_ = Mordax().SMPPHoldSubmits(session_.sock, session_.Tls(), name_.c_str(), 1) == 0;
}

SmppSubmitAsyncQ::~SmppSubmitAsyncQ() {
  if (entries_.empty()) return;
  // Drain was not run: the unbind completes every entry, so no block is freed under the
  // plug-in; the files are only closed.
  Mordax().SMPPUnbind(session_.sock, session_.Tls(), name_.c_str(), settings_.version);
  entries_.clear();
}

void SmppSubmitAsyncQ::Yield(InterfaceThreadState& state, unsigned wait_ms,
                             bool write_held_lines) {
  YieldSmppSession(state, session_, name_, settings_.version, wait_ms, write_held_lines);
  held_ = 0;  // the yield wrote them
}

void SmppSubmitAsyncQ::Flush(InterfaceThreadState& state) {
  if (held_ == 0) return;
  held_ = 0;
  // A failed write completes the held entries as failed: their files stay queued.
  if (Mordax().SMPPHoldSubmits(session_.sock, session_.Tls(), name_.c_str(), 1) != 0)
    state.link_error = true;
}

void SmppSubmitAsyncQ::FlushIfDue(InterfaceThreadState& state) {
  if (held_ > 0 && (entries_.size() >= settings_.window_size ||
                    CurrentTickMs() - held_since_tick_ >= kHoldMs))
    Flush(state);
}

bool SmppSubmitAsyncQ::LinkFine(InterfaceThreadState& state) {
  if (!state.link_error &&
      Mordax().SMPPCheckLinkStatus(session_.sock, session_.Tls(), name_.c_str()) == 0)
    state.link_error = true;
  return !state.link_error;
}

SendResult SmppSubmitAsyncQ::Submit(InterfaceThreadState& state, ClaimedMessage& m,
                                    uint32_t throttle_resubmits) {
  SendResult result;
  result.leave_queued = true;
  std::unique_ptr<SmppSubmitAsyncEntry> entry = NewEntry();
  entry->throttle_resubmits = throttle_resubmits;
  entry->recipient = m.record.recipient;
  NormalisePhoneNumber(entry->recipient, nullptr);
  const uint32_t timeout = settings_.command_timeout_seconds;
  std::memcpy(entry->block + MORDAX_ASYNC_COMMAND_TIMEOUT, &timeout, sizeof timeout);

  // After a throttled answer give the SMSC its pause before the next submit.
  if (throttled_ && settings_.throttle_error_delay_seconds > 0) {
    const uint32_t start = CurrentTickMs();
    const uint32_t delay_ms = settings_.throttle_error_delay_seconds * 1000;
    while (throttled_ && !IsStopping() && LinkFine(state) && CurrentTickMs() - start < delay_ms) {
      Yield(state, 0);
      Check(state, 2);
      WriteHeldLogLines();  // no line waits out the pause
      SleepUnlessStopping(1);
    }
    if (settings_.restart_queue_after_throttle_error) state.end_scan = true;
  }

  const uint32_t wait_start = CurrentTickMs();
  bool waited = false;
  bool yielded = false;
  // A yield reads the socket and notes a broken link, so only the first round asks for the
  // link's status.
  while (entries_.size() >= settings_.window_size && !IsStopping() &&
         (yielded ? !state.link_error : LinkFine(state))) {
    // Returns at once with the answers already come, else early once one completed an entry.
    // A full window mostly opens again within the millisecond: the held log lines go out first
    // only once the wait has lasted as long as the hold itself keeps a line.
    Yield(state, 1, CurrentTickMs() - wait_start >= kHeldLinesWaitMs);
    yielded = true;
    Check(state, 2);
    if (entries_.size() >= settings_.window_size) waited = true;
  }
  if (waited && DebugAsync()) {
    char text[128];
    std::snprintf(text, sizeof text, "Info -- %u ms wait time for SMPP window size %u",
                  CurrentTickMs() - wait_start, settings_.window_size);
    LogOutMessage("System", "", name_, text);
    DebugLog(kTag, text);
  }
  if (state.link_error || IsStopping()) {
    KeepForReuse(std::move(entry));
    return result;  // the caller closes the file
  }

  const SMSMessageRecord& r = m.record;
  const std::string gateway_id = Stem(m.file_name);
  const std::string options = BuildSmppSubmitOptions(r, settings_);
  char message_id[MORDAX_MESSAGE_ID_SIZE] = "";
  r.receipt_message_id.copy(message_id, sizeof message_id - 1);
  const bool binary = r.binary || !r.udh.empty();
  const int status = Mordax().SMPPSubmitMessageAsync(
      session_.sock, session_.Tls(), name_.c_str(), settings_.version, m.sender.c_str(),
      entry->recipient.c_str(), r.pid, r.dcs, r.udh.c_str(), r.data.c_str(), r.flags,
      binary ? 1 : 0, message_id, gateway_id.c_str(), options.c_str(), entry->block);
  entry->message = std::move(m);
  if (status != 0) entry->Complete(status);
  if (status == 0 && holding_ && held_++ == 0) held_since_tick_ = CurrentTickMs();
  entries_.push_back(std::move(entry));
  max_depth_seen_ = std::max(max_depth_seen_, entries_.size());
  if (Settings().debug) DebugLogF(kDepthTag, "Depth %u", static_cast<unsigned>(entries_.size()));
  state.last_activity_tick = CurrentTickMs();
  // A full window waits for answers to what the SMSC has.
  if (entries_.size() >= settings_.window_size) Flush(state);
  Check(state, 2);
  if (status != 0 && !LinkFine(state) && DebugAsync())
    DebugLog(kTag, "Info -- SMPP Connection Error reported by SMPPCheckLinkStatus");
  return result;
}

bool SmppSubmitAsyncQ::Holds(const std::string& path) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const std::unique_ptr<SmppSubmitAsyncEntry>& e) {
                       return e->message.fd && e->message.path == path;
                     });
}

size_t SmppSubmitAsyncQ::Check(InterfaceThreadState& state, size_t n) {
  size_t completed = 0;
  // The answers at hand are settled as one batch: each settings file and the data root are
  // looked at once for all of them.
  std::optional<quendal::FileCheckScope> checks;
  for (size_t i = 0; i <= n; ++i) {
    auto it =
        std::find_if(entries_.begin(), entries_.end(),
                     [](const std::unique_ptr<SmppSubmitAsyncEntry>& e) { return e->done(); });
    if (it == entries_.end()) break;
    std::unique_ptr<SmppSubmitAsyncEntry> entry = std::move(*it);
    entries_.erase(it);
    if (!checks) checks.emplace();
    if (Settings().debug) DebugLogF(kDepthTag, "Depth %u", static_cast<unsigned>(entries_.size()));
    const int32_t status = entry->status();
    throttled_ = IsSmppThrottleStatus(status, settings_.throttle_for_queue_full);
    SendResult result;
    ClaimedMessage& m = entry->message;
    if (status == 0) {
      result.sent = true;
      result.smsc_message_id = entry->smsc_message_id();
      if (entry->track()) AddSmscMessageId(name_, m, result.smsc_message_id, entry->recipient);
    } else {
      ClassifySmppFailure(name_, status, settings_.throttle_for_queue_full, result);
    }
    const ThrottleResubmitEntry again{m.directory, m.subdirectory, m.file_name,
                                      entry->throttle_resubmits + 1};
    const bool done = HandleSendOutcome(state, m, result);
    ReleaseLongMessageLock(m.file_name, m.subdirectory, name_, !done, m.lock, &m.lock_known);
    // Bounded: past that many, the walk meets the next segments as before.
    if (done && result.sent && IsSegmentWithLaterOnes(m.file_name) &&
        state.answered_segments.size() < kMaxAnsweredSegments)
      state.answered_segments.push_back(
          {m.directory, m.subdirectory, m.file_name, std::move(m.lock_known.next_segment)});
    if (throttled_) {
      if (entry->throttle_resubmits >= kMaxThrottleResubmits) {
        DebugLog(kTag, "ThrottleResubmitQCoun Exceeded " + again.directory + again.file_name);
      } else if (std::none_of(
                     resubmits_.begin(), resubmits_.end(), [&](const ThrottleResubmitEntry& e) {
                       return e.directory == again.directory && e.file_name == again.file_name;
                     })) {
        resubmits_.push_back(again);
        DebugLog(kTag, "AddToThrottleResubmitQ " + again.directory + again.file_name);
      }
    }
    KeepForReuse(std::move(entry));
    ++completed;
  }
  return completed;
}

void SmppSubmitAsyncQ::ResubmitThrottled(InterfaceThreadState& state,
                                         const LinkRoutingSettings& routing) {
  while (!resubmits_.empty() && !state.link_error && !IsStopping()) {
    const ThrottleResubmitEntry e = resubmits_.front();
    resubmits_.pop_front();
    DebugLog(kTag, "CheckThrottleResubmitQ");
    ClaimedMessage m;
    m.directory = e.directory;
    m.subdirectory = e.subdirectory;
    m.file_name = e.file_name;
    m.path = e.directory + e.file_name;
    m.key = e.subdirectory.empty() ? e.file_name : e.subdirectory + "/" + e.file_name;
    m.fd = ClaimAndLoadQueueFile(m.path, m.record);
    if (!m.fd) continue;  // sent meanwhile, or another thread has it
    SMSMessageRecord& r = m.record;
    if (r.recipient.empty()) continue;
    ApplyLinkRouting(r, routing);
    m.sender = SenderActuallyUsed(r, routing);
    // A segment goes out only under its message's lock, as in the scan.
    m.lock_known.directory = m.directory;
    if (!ClaimLongMessageLock(m.file_name, m.subdirectory, name_, m.lock, &m.lock_known)) continue;
    DebugLog(kTag, "isThrottleResubmit " + m.path);
    SendResult result = Submit(state, m, e.resubmits);
    // Closes the file and settles the lock when it was not submitted.
    const bool done = HandleSendOutcome(state, m, result);
    ReleaseLongMessageLock(m.file_name, m.subdirectory, name_, !done, m.lock, &m.lock_known);
  }
}

void SmppSubmitAsyncQ::Drain(InterfaceThreadState& state) {
  Yield(state, 1);
  Check(state, std::max<size_t>(settings_.window_size, kDrainBatch));
  if (entries_.empty()) return;
  for (auto& entry : entries_) {
    std::atomic_ref<int32_t>(*Word(entry->block, MORDAX_ASYNC_CANCEL))
        .store(1, std::memory_order_release);
  }
  const uint32_t start = CurrentTickMs();
  while (!entries_.empty()) {
    Yield(state, 0);
    Check(state, entries_.size());
    if (entries_.empty()) break;
    if (CurrentTickMs() - start > kDrainLimitMs) {
      // The unbind completes whatever the plug-in still holds.
      Mordax().SMPPUnbind(session_.sock, session_.Tls(), name_.c_str(), settings_.version);
      Check(state, entries_.size());
      break;
    }
    WriteHeldLogLines();
    SleepUnlessStopping(100);
  }
  resubmits_.clear();
}
