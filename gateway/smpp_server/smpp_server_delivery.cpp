// Delivery of an account's queue to its bound SMPP client: the queue pass, the outcome of each
// file and the window of asynchronous deliveries.
#include "gateway/smpp_server/smpp_server_delivery.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "gateway/common/connection_activity.h"
#include "gateway/common/protocol_plugins.h"
#include "gateway/common/send_pacing.h"
#include "gateway/common/user_state.h"
#include "gateway/smsc/interface_thread.h"
#include "http/http_client.h"
#include "logs/user_message_log.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "queue/queue_file.h"
#include "queue/queue_walk.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "text/value_rules.h"

namespace {

// Sends the files of an account's queue directory to its bound client and settles each by its
// outcome. SmppServerQueuePass walks the directory, and DeliverFile claims a file and submits its
// message; a synchronous result settles the file at once. In asynchronous delivery the claimed
// file moves into a window entry, whose block receives the result later, and
// SMPPServerAsyncQComplete takes done entries out and settles them by the same rules. The window
// must be drained before the socket and the account state go away. One mutex guards the windows of
// all connections.
constexpr char kTag[] = "ThreadProcessSMPPConnection";
constexpr char kWindowTag[] = "SMPPServerAsyncQ";

// Offsets of the fields of the shared block the host fills.
constexpr size_t kEntrySocket = 0;
constexpr size_t kEntryFile = 8;
constexpr size_t kEntryPath = 12;
constexpr size_t kEntryPathSize = 261;
// The path takes 261 bytes from offset 12, so this number starts at 12 + 261 = 273, off any
// four-byte boundary. LoadInt and StoreInt copy bytes, which works at any alignment, where a cast
// pointer would not.
constexpr size_t kEntryRetryCount = 273;

constexpr size_t kOptionsTextSize = 751;  // 750 characters and the terminator's room

// Guards the window lists of every connection.
std::mutex g_window_lock;
std::atomic<uint32_t> g_drain_limit_ms{130000};

int32_t LoadInt(const uint8_t* at) {
  int32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

void StoreInt(uint8_t* at, int32_t v) {
  std::memcpy(at, &v, sizeof v);
}

const MordaxEntryPoints& Plugin() {
  return Mordax();
}

// Deletes a finished file: emptied first, so one whose deletion failed is found empty later.
void DeleteFinished(platform::UniqueFd& fd, const std::string& path) {
  TruncateFile(fd.get());
  // A name that is already gone is the wanted result, so ENOENT is not logged.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    DebugLogF(kTag, "Error %d deleting %s: %s", errno, path.c_str(), std::strerror(errno));
  // Closed last, so the claim lasts until the name is gone and no other connection can take the
  // file in between.
  fd.reset();
}

// Finishes a file by the outcome of its delivery; true for a retry.
bool FinishFile(SmppDeliveryOutcome outcome, platform::UniqueFd& fd, const std::string& path,
                uint32_t retry_count, int socket, UserState* state) {
  switch (outcome) {
    case SmppDeliveryOutcome::kDelivered:
      // Only a delivered message refreshes the connection's activity and raises the user's
      // counter; a rejected one is deleted without either.
      TouchConnection(socket);
      if (state) state->message_counter.fetch_add(1);
      DeleteFinished(fd, path);
      return false;
    case SmppDeliveryOutcome::kRejected:
      DeleteFinished(fd, path);
      return false;
    case SmppDeliveryOutcome::kRetry:
      // The raised count is written while the file is still claimed. Closing it then lets a later
      // pass, on this or another connection, claim it again.
      WriteRetryDetail(fd.get(), retry_count + 1, "", "");
      fd.reset();
      return true;
  }
  return false;
}

void FinishEntry(SmppServerAsyncEntry& entry) {
  // The retry result is not passed on: after a window entry is finished, it is the session loop
  // that notices a dead socket.
  FinishFile(ClassifySmppDeliveryResult(entry.result()), entry.file, entry.path, entry.retry_count,
             entry.socket, entry.user_state);
}

// Options "A=1" with service type "CMT" and no route give "A=1; ServiceType=CMT". Empty parts are
// left out together with their separator.
std::string OptionsText(const SMSMessageRecord& r) {
  std::string options;
  auto add = [&](const std::string& item) {
    if (item.empty()) return;
    if (!options.empty()) AppendStringBounded(options, "; ", kOptionsTextSize);
    AppendStringBounded(options, item, kOptionsTextSize);
  };
  add(r.smpp_options);
  if (!r.service_type.empty()) add("ServiceType=" + r.service_type);
  if (!r.route_name.empty()) add("SMSCRouteInfo=" + r.route_name);
  return options;
}

// Reads depth directly because its callers hold g_window_lock; SMPPServerAsyncQDepth would lock
// the same non-recursive mutex again.
void LogDepth(const SMPPServerAsyncQ& queue) {
  if (Settings().debug) DebugLogF(kWindowTag, "Depth %u", queue.depth);
}

// Waits while the window is full; false when the link went down.
bool WaitForWindowRoom(SmppDeliverySession& s) {
  bool link_up = true;
  // A stop also ends the wait, possibly with the window still full and the result true, so the
  // caller has to test IsStopping before it submits.
  while (!IsStopping() && link_up && SMPPServerAsyncQDepth(*s.window) >= s.window_size) {
    int32_t end = 0;
    // A yield of one second returns as soon as a delivery completes; one of 0 would spin.
    Plugin().SMPPServerYield(s.socket, s.tls, 1, s.user.c_str(), &end);
    SMPPServerAsyncQComplete(*s.window, 1);
    link_up = Plugin().SMPPCheckLinkStatus(s.socket, s.tls, s.user.c_str()) != 0;
  }
  return link_up;
}

// Delivers one queue file; true when it was kept for a retry.
bool DeliverFile(SmppDeliverySession& s, const std::string& path) {
  platform::UniqueFd fd = platform::ClaimQueueFile(path);
  if (!fd) return false;  // another connection has it, or a window entry still does
  SMSMessageRecord r;
  LoadSMSMessage(fd.get(), r);
  if (r.smsc_route == "ErrorLoadMessage") return false;  // unreadable now; tried next pass
  // A message with a sender but no recipient gets the recipient "1" and so passes the check
  // further down; one with neither is deleted there.
  if (r.recipient.empty() && !r.sender.empty())
    r.recipient.assign(1, '1');  // not = "1": g++ 12 warns falsely on that

  // The count has to exceed the maximum: with a maximum of 3, a file with count 3 may still be
  // sent, and one with count 4 is deleted unsent.
  if (r.retry_count > GetRetryMaxAttempts("")) {
    DeleteFinished(fd, path);
    return false;
  }
  // A file that is not due stays as it is, and its claim ends with fd. A count of 0 is a first
  // attempt and has no time to wait for.
  if (r.retry_count != 0 && !IsRetryDue(r.retry_count, r.last_retry_time, "")) return false;
  if (r.recipient.empty()) {
    DeleteFinished(fd, path);
    return false;
  }

  const std::string options = OptionsText(r);
  const MordaxEntryPoints& m = Plugin();
  std::unique_ptr<SmppServerAsyncEntry> entry;
  // Without asynchronous delivery, or when the entry or its block cannot be allocated, the message
  // is submitted synchronously below and its file settled in this call.
  if (s.async) entry.reset(new (std::nothrow) SmppServerAsyncEntry);
  if (!entry || !entry->block()) {
    const int32_t result = m.SMPPServerSubmitMessage(
        s.socket, s.tls, s.user.c_str(), r.sender.c_str(), r.recipient.c_str(), r.pid, r.dcs,
        r.udh.c_str(), r.data.c_str(), r.flags, r.binary ? 1 : 0, r.receipt_message_id.c_str(), 0,
        options.c_str());
    return FinishFile(ClassifySmppDeliveryResult(result), fd, path, r.retry_count, s.socket,
                      s.user_state);
  }

  entry->socket = s.socket;
  entry->path = path;
  entry->retry_count = r.retry_count;
  entry->user_state = s.user_state;
  uint8_t* block = entry->block();
  StoreInt(block + kEntrySocket, s.socket);
  StoreInt(block + kEntryFile, fd.get());
  // The block's copy is cut to 260 bytes and stays terminated because the block was allocated
  // zeroed. entry->path keeps the full path, which is the one used for deletion.
  const size_t n = std::min(path.size(), kEntryPathSize - 1);
  std::memcpy(block + kEntryPath, path.data(), n);
  StoreInt(block + kEntryRetryCount, int32_t(r.retry_count));

  // Nothing has been submitted yet, so when the link is down the plug-in does not know the block,
  // and it can be freed with the entry while the file is kept for a retry.
  if (!WaitForWindowRoom(s)) {
    return FinishFile(SmppDeliveryOutcome::kRetry, fd, path, r.retry_count, s.socket, s.user_state);
  }
  if (IsStopping()) return false;  // kept as it is; the window stays within its size
  const int32_t status = m.SMPPServerSubmitMessageNew(
      s.socket, s.tls, s.user.c_str(), r.sender.c_str(), r.recipient.c_str(), r.pid, r.dcs,
      r.udh.c_str(), r.data.c_str(), r.flags, r.binary ? 1 : 0, r.receipt_message_id.c_str(), 0,
      options.c_str(), block);
  // A submission refused at once is marked done here, so it leaves the window through
  // SMPPServerAsyncQComplete like the others and is settled by this status.
  if (status != 0) entry->SetOutcome(status);
  // The claim moves into the entry, so later passes cannot take the file while its delivery is
  // still open.
  entry->file = std::move(fd);
  SMPPServerAsyncQAdd(*s.window, std::move(entry));
  return false;
}

}  // namespace

// The block starts zeroed, so a new entry reads as neither done nor cancelled. A failed allocation
// leaves block_ null, which DeliverFile checks before using the entry.
SmppServerAsyncEntry::SmppServerAsyncEntry()
    : block_(new (std::nothrow) uint8_t[MORDAX_SERVER_ASYNC_ENTRY_SIZE]()) {}

SmppServerAsyncEntry::~SmppServerAsyncEntry() {
  delete[] block_;
}

bool SmppServerAsyncEntry::done() const {
  return block_ && LoadInt(block_ + MORDAX_SERVER_ASYNC_DONE) != 0;
}

int32_t SmppServerAsyncEntry::result() const {
  return block_ ? LoadInt(block_ + MORDAX_SERVER_ASYNC_RESULT) : MORDAX_STATUS_LINK_FAILED;
}

bool SmppServerAsyncEntry::cancelled() const {
  return block_ && LoadInt(block_ + MORDAX_SERVER_ASYNC_CANCELLED) != 0;
}

void SmppServerAsyncEntry::SetCancelled() {
  if (block_) StoreInt(block_ + MORDAX_SERVER_ASYNC_CANCELLED, 1);
}

void SmppServerAsyncEntry::SetOutcome(int32_t value) {
  if (!block_) return;
  StoreInt(block_ + MORDAX_SERVER_ASYNC_RESULT, value);
  StoreInt(block_ + MORDAX_SERVER_ASYNC_DONE, 1);
}

SmppDeliveryOutcome ClassifySmppDeliveryResult(int32_t result) {
  if (result == 0) return SmppDeliveryOutcome::kDelivered;
  // Results from -1 to -65536 are 0xFFFFFFFF down to 0xFFFF0000 as unsigned and mean a retry, as
  // do the SMPP statuses 0x58 (throttled) and 0x14 (queue full). Another status, such as 0x0B,
  // counts as a refusal, and FinishFile deletes the file.
  const uint32_t value = uint32_t(result);
  if ((value & 0xFFFF0000u) == 0xFFFF0000u || value == 0x58 || value == 0x14)
    return SmppDeliveryOutcome::kRetry;
  return SmppDeliveryOutcome::kRejected;
}

void SMPPServerAsyncQAdd(SMPPServerAsyncQ& queue, std::unique_ptr<SmppServerAsyncEntry> entry) {
  std::lock_guard<std::mutex> lock(g_window_lock);
  queue.entries.push_back(std::move(entry));
  ++queue.depth;
  LogDepth(queue);
}

void SMPPServerAsyncQCancel(SMPPServerAsyncQ& queue) {
  std::lock_guard<std::mutex> lock(g_window_lock);
  // Only sets a flag: the entries stay in the window until they are done or the drain gives them
  // up.
  for (auto& entry : queue.entries) entry->SetCancelled();
}

uint32_t SMPPServerAsyncQDepth(const SMPPServerAsyncQ& queue) {
  std::lock_guard<std::mutex> lock(g_window_lock);
  return queue.depth;
}

void SMPPServerAsyncQComplete(SMPPServerAsyncQ& queue, uint32_t budget) {
  uint32_t finished = 0;
  while (true) {
    std::unique_ptr<SmppServerAsyncEntry> entry;
    {
      // The entry leaves the list under the lock but is finished after its release, so file work
      // does not hold up other connections' windows. The search starts afresh each round, as
      // entries may be done in any order.
      std::lock_guard<std::mutex> lock(g_window_lock);
      auto it = std::find_if(queue.entries.begin(), queue.entries.end(),
                             [](const auto& e) { return e->done(); });
      if (it == queue.entries.end()) return;
      entry = std::move(*it);
      queue.entries.erase(it);
      if (queue.depth > 0) --queue.depth;
      LogDepth(queue);
    }
    FinishEntry(*entry);
    if (finished++ >= budget) return;
  }
}

bool SmppServerQueuePass(SmppDeliverySession& s) {
  const std::string directory = GetUserQueueDirectory(s.account);
  QueueWalk walk;
  bool dead = false;
  for (bool found = QueueDirFindFirst(walk, directory, true, "*.REQ"); found && !IsStopping();
       found = QueueDirFindNext(walk)) {
    const bool retried = DeliverFile(s, directory + walk.result);
    if (s.async) SMPPServerAsyncQComplete(*s.window, 3);
    // A retry alone does not end the pass: after 0x58 from a live client the walk goes on with the
    // next file. Only a dead socket stops it and makes the caller end the session.
    if (retried && !IsSocketAlive(s.socket)) {
      dead = true;
      break;
    }
  }
  QueueDirFindClose(walk);
  if (s.async) SMPPServerAsyncQComplete(*s.window, 2);
  return dead;
}

void SmppServerDrainWindow(SmppDeliverySession& s) {
  if (!s.window || SMPPServerAsyncQDepth(*s.window) == 0) return;
  SMPPServerAsyncQCancel(*s.window);
  const uint32_t start = CurrentTickMs();
  while (SMPPServerAsyncQDepth(*s.window) > 0) {
    int32_t end = 0;
    // Completions come in while the plug-in yields, so the drain needs the socket still open.
    Plugin().SMPPServerYield(s.socket, s.tls, 1, s.user.c_str(), &end);
    SMPPServerAsyncQComplete(*s.window, 10000);
    if (SMPPServerAsyncQDepth(*s.window) == 0) break;
    if (CurrentTickMs() - start > g_drain_limit_ms.load()) {
      // The plug-in owes these entries their completion; their blocks stay its, the files are
      // released untouched for a later delivery.
      std::lock_guard<std::mutex> lock(g_window_lock);
      DebugLogF(kTag, "%u deliveries never completed; kept for later", s.window->depth);
      // Has to come before clear(), whose entry destructors would otherwise free blocks the
      // plug-in may still write to. Clearing then closes the files and so ends their claims.
      for (auto& entry : s.window->entries) entry->AbandonBlock();
      s.window->entries.clear();
      s.window->depth = 0;
      return;
    }
    SleepUnlessStopping(100);
  }
}

void SetSmppDrainLimitForTests(uint32_t milliseconds) {
  g_drain_limit_ms = milliseconds;
}
