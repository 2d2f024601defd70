// The route queue threads. The supervisor starts one worker per route and thread index; the
// worker's lock file (held under flock for its life) keeps a second one of the same index from
// starting. Workers of one route share the queue: an entry is served by the worker that claimed
// its .MMS, the others skip it in that pass; workers of different routes serve a shared entry
// one after the other, each removing only its own recipients' lines.
#include "relay/routes/route_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "http/http_client.h"
#include "platform/data_root.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/queue_file.h"
#include "queue/queue_walk.h"
#include "queue/vasp_queue_entry.h"
#include "relay/core/relay_frame.h"
#include "relay/routes/route_retry.h"
#include "relay/routes/route_services.h"
#include "runtime/stop_flag.h"
#include "text/text_compare.h"
#include "text/value_rules.h"
#include "wap/wsp_codec.h"

namespace routes {
namespace {

// Carries messages from the shared VASP queue to the outbound routes. ThreadStartVASPQ starts the
// workers; a worker in ThreadProcessVASPQ takes its lock file and repeats RunRoutePass, which
// reloads changed settings and hands the queue files to ServeEntry. There an entry is claimed,
// read, sent in batches through the RouteSection registered for the protocol, judged by RunOutcome
// and closed by CloseEntry, in that order. Sections report results through the Route... functions,
// which update the failure counts in RouteThreadState and the done flags in RouteEntry. The state
// belongs to one worker; the section table is shared under its mutex.
constexpr const char* kTag = "ThreadProcessVASPQ";
constexpr int kStatsMmsOutVasp = 3;
constexpr size_t kFieldSize = 250;  // MessageID, SenderAddress, RouteBySender: 249 characters

// Counts the running ThreadProcessVASPQ calls, including one that is still trying for its lock
// file; the supervisor is not counted.
std::atomic<int> g_running{0};

struct SectionTable {
  std::mutex mutex;
  std::map<RouteProtocol, std::shared_ptr<RouteSection>> sections;
};

// The table is allocated once and not destroyed, so a worker still running while the process exits
// can go on using it.
SectionTable& Sections() {
  static SectionTable* table = new SectionTable();
  return *table;
}

// Returns a shared_ptr copied under the lock, so the section stays alive for the caller even when
// RegisterRouteSection replaces or removes it meanwhile. Null means that no section is registered.
std::shared_ptr<RouteSection> FindSection(RouteProtocol protocol) {
  SectionTable& t = Sections();
  std::lock_guard lock(t.mutex);
  auto it = t.sections.find(protocol);
  return it == t.sections.end() ? nullptr : it->second;
}

std::string Origin(const RouteThreadState& state) {
  return "VASP:" + state.route;
}

// Closes the kept connection through the route's section (which knows its SSL session).
void CloseKept(RouteThreadState& state, const char* why) {
  if (state.kept_socket < 0) return;
  std::shared_ptr<RouteSection> section = FindSection(state.settings.protocol);
  if (section) {
    section->CloseKeptConnection(state);
  } else {
    ::close(state.kept_socket);
    state.kept_socket = -1;
  }
  // Reset here too, so that the state holds no closed descriptor whatever the section's own close
  // does with the field.
  state.kept_socket = -1;
  RouteDebug(kTag, why);
}

std::string Bounded(std::string text, size_t max) {
  if (text.size() > max) text.resize(max);
  return text;
}

void LogLine(RouteThreadState& state, RouteEntry& entry, std::string_view tag,
             std::string_view recipient, std::string_view status, uint64_t size) {
  Services().log_activity(tag, Origin(state), entry.sender, recipient, status, entry.file_name,
                          size);
}

// Removes the lines of the given indexes in one write of the .INI.
void RemoveLines(RouteEntry& entry, const std::vector<size_t>& indexes) {
  // Collects the keys to delete and marks their recipients done. An index that is out of range or
  // already done is skipped, so a recipient reported twice is removed once. The flag is set before
  // the write and stays set if that fails, so the rest of this pass treats the recipient as dealt
  // with.
  std::vector<std::pair<std::string, std::optional<std::string>>> keys;
  for (size_t i : indexes) {
    if (i >= entry.keys.size() || entry.done[i]) continue;
    entry.done[i] = true;
    keys.emplace_back(entry.keys[i], std::nullopt);
  }
  if (keys.empty()) return;
  if (!quendal::IniWriteStrings(entry.ini_path, "Recipients", keys))
    RouteDebugF(kTag, "cannot remove recipients from %s", entry.ini_path.c_str());
}

// A [Recipients] line belongs to this thread when its route list names the route, or, without
// one, when the outbound routing table gives the route.
bool LineBelongsToRoute(const RouteThreadState& state, const RouteEntry& entry,
                        const VaspRecipientLine& line) {
  if (line.has_route_list) return RouteListNamesRoute(line.route_list, state.route);
  // RouteBySender, when present, replaces the sender for the routing lookup only; logs, accounting
  // and reports keep entry.sender.
  const std::string& by = entry.routing_sender.empty() ? entry.sender : entry.routing_sender;
  return EqualsNoCase(Services().check_outbound_routing(by, line.address, state.route),
                      state.route);
}

bool ReadEntryFile(RouteEntry& entry) {
  // The size comes from the claimed descriptor, not from the path, so it describes the very file
  // that is held.
  platform::FileInfo info = platform::StatFd(entry.mms_fd.get());
  if (!info.exists) return false;
  try {
    entry.mms.resize(static_cast<size_t>(info.size));
  } catch (const std::bad_alloc&) {
    RouteDebug(kTag, "memory allocation error");
    return false;
  }
  size_t got = 0;
  // pread is given its own offset and may return less than asked, so the loop continues from got;
  // an interrupted call is repeated.
  while (got < entry.mms.size()) {
    ssize_t n = ::pread(entry.mms_fd.get(), entry.mms.data() + got, entry.mms.size() - got,
                        static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  entry.mms.resize(got);
  return true;
}

void SendBatches(RouteThreadState& state, RouteEntry& entry) {
  size_t n = entry.recipients.size();
  // At least 1, or the loop would not advance. With 250 recipients and max_recips 100 the batches
  // are [0,100), [100,200) and [200,250). A stop request is noticed between batches and leaves the
  // remaining recipients pending.
  size_t step = std::max<uint32_t>(state.settings.max_recips, 1);
  for (size_t first = 0; first < n && !IsStopping(); first += step) {
    size_t end = std::min(n, first + step);
    // A delivery report's batch holds a single recipient, whatever max_recips says.
    if (entry.message_type == kMmsDeliveryInd) end = first + 1;
    std::string work = state.settings.server;
    WaitRouteThrottle(state.throttle);
    // The counts in the state run on across entries, so a failure is put down to this entry only
    // when a count rises during its batch.
    uint32_t connection_before = state.connection_failures;
    uint32_t message_before = state.message_failures;
    std::shared_ptr<RouteSection> section;
    if (state.settings.protocol != RouteProtocol::kNone &&
        state.settings.protocol != RouteProtocol::kSMS && !state.settings.server.empty())
      section = FindSection(state.settings.protocol);
    if (section) {
      // Set only when a section really got the batch. CloseEntry writes retry keys only with this
      // flag, so a route without a usable section does not use up the message's attempts.
      entry.batch_handed = true;
      section->SendBatch(state, entry, first, end, work);
    } else {
      // Reached for kNone, for SMS, for an empty server and for a protocol without a registered
      // section. It counts as a connection failure, so the entry stays queued and the worker backs
      // off.
      entry.error_text = "Invalid Tolvex route for VASP " + state.route;
      ++state.connection_failures;
    }
    if (state.message_failures > message_before) entry.message_failed = true;
    if (state.connection_failures > connection_before) entry.connection_failed = true;
  }
}

// Success, retry or final failure of the entry's pending recipients.
void RunOutcome(RouteThreadState& state, RouteEntry& entry) {
  // Recipients that were delivered, refused or dropped during the batches are done already; only
  // the rest is judged here.
  std::vector<size_t> pending;
  for (size_t i = 0; i < entry.recipients.size(); ++i)
    if (!entry.done[i]) pending.push_back(i);
  if (pending.empty()) return;
  // The age is taken from the claimed descriptor, so RunOutcome has to run before CloseEntry
  // releases it.
  bool too_old = IsRetryMaxAgeExceeded(entry.mms_fd.get());
  // Only this entry's own batches count: a message failure an earlier entry left in the thread's
  // count must not use up the attempts of an entry that met only a connection failure.
  if (entry.message_failed || too_old) {
    uint32_t attempt = static_cast<uint32_t>(
        std::atol(quendal::IniGetString(entry.ini_path, "Routing", "RetryCount", "", 50).c_str()));
    // Counts the present attempt in memory only; CloseEntry stores the new value if recipients
    // remain.
    ++attempt;
    // This pass's own failure first: LastErrorInfo is written only at the entry's close, so it
    // still holds the previous attempt's reason (or none on the first).
    std::string reason = entry.error_text;
    if (reason.empty())
      reason = quendal::IniGetString(entry.ini_path, "Routing", "LastErrorInfo", "");
    if (reason.empty()) reason = "Unable to deliver message";
    // With a retry limit of 5, a stored RetryCount of 4 makes this attempt 5 and the entry is
    // kept, while a stored 5 makes it 6 and the recipients fail for good. Too great an age ends
    // them at once, even if the pass met only connection failures.
    if (attempt > state.retry_limit || too_old) {
      for (size_t i : pending) {
        const std::string& r = entry.recipients[i];
        // A message that is itself a report gets no failure report, or reports could answer
        // reports.
        if (!IsMmsReportType(entry.message_type))
          Services().write_mm4_delivery_report(entry.sender, r + "/TYPE=PLMN", entry.message_id,
                                               entry.subject, "", "", "Rejected",
                                               "Message Delivery Failure");
        LogLine(state, entry, "MMSOUT", r, Bounded("FAILED - " + reason, 1024), 0);
        Services().mms_accounting_out_failed(entry.sender, r, entry.message_id, 0, state.route);
      }
      // Removing the lines also marks them done, so CloseEntry finds nothing still queued and
      // writes no retry keys.
      RemoveLines(entry, pending);
    } else {
      for (size_t i : pending)
        LogLine(state, entry, "MMSOUT", entry.recipients[i], "Retry Pending - " + reason, 0);
    }
  } else if (entry.connection_failed) {
    // A connection failure concerns the route rather than the message: no attempt is used, and one
    // log line for the first pending recipient stands for them all.
    std::string reason = entry.error_text.empty() ? "Unable to deliver message" : entry.error_text;
    LogLine(state, entry, "MMSOUT", entry.recipients[pending.front()], "Retry Pending - " + reason,
            0);
  }
}

// Sleeps in short steps so that a stop request ends the wait early; a time already past returns at
// once.
void WaitUntil(time_t until) {
  while (RouteNow() < until && SleepUnlessStopping(Timings().failure_step_ms)) {
  }
}

// The closing steps of every entry the pass opened.
void CloseEntry(RouteThreadState& state, RouteEntry& entry) {
  // The section gets its say first, while the claim and the failure counts are still as the
  // batches left them.
  if (state.connection_failures != 0) {
    std::shared_ptr<RouteSection> section = FindSection(state.settings.protocol);
    if (section) section->AfterConnectionFailures(state);
  }
  // Recipients that are not done mean the entry has work left. The list is empty when the message
  // file could not be read, and then this is false.
  bool still_queued = std::find(entry.done.begin(), entry.done.end(), false) != entry.done.end();
  if (state.connection_failures == 0 && state.message_failures == 0) {
    entry.mms_fd.reset();
    // Both counts are zero, so the route works: the claim is dropped and the route's error text is
    // withdrawn.
    Services().write_route_error_file(state.route, std::nullopt);
  } else if (entry.reused_keep_alive) {
    entry.mms_fd.reset();
    // An error on a reused connection may only mean that the peer had dropped it while idle. The
    // connection is closed and the entry left for a later pass, with no back-off and no retry
    // keys.
    CloseKept(state, "closing keep-alive connection after error");
  } else if (state.connection_failures != 0) {
    // The claim is released before the wait, so other workers can take the entry while this one
    // backs off. The wait grows out of the number of connection failures through GetInitRetryTime.
    entry.mms_fd.reset();
    Services().write_route_error_file(state.route, entry.error_text);
    WaitUntil(GetInitRetryTime(state.connection_failures));
  } else {
    // A few failed messages do not yet speak against the route: its error text is written from the
    // 11th message failure in a row, and withdrawn below that.
    if (state.message_failures > 10)
      Services().write_route_error_file(state.route, entry.error_text);
    else
      Services().write_route_error_file(state.route, std::nullopt);
    // The retry keys are written while the claim is held, so another thread of the route never
    // serves the entry on the old RetryCount.
    if (still_queued && entry.batch_handed && entry.message_failed) {
      RouteDebugF(kTag, "Outbound route %s:  setting retry for %s", state.route.c_str(),
                  entry.file_name.c_str());
      // Read again from the file, which still holds the count before this pass because RunOutcome
      // only computed with it. The first failure turns an absent key into 1.
      uint32_t count = static_cast<uint32_t>(std::atol(
          quendal::IniGetString(entry.ini_path, "Routing", "RetryCount", "", 50).c_str()));
      std::string now = FormatQueueTimestamp(SystemTimeFromUnix(RouteNow()));
      std::vector<std::pair<std::string, std::optional<std::string>>> keys;
      keys.emplace_back("RetryCount", std::to_string(count + 1));
      keys.emplace_back("LastRetryTime", now);
      // Written once, at the first failure; later attempts leave it alone, while LastRetryTime
      // moves on each time.
      if (quendal::IniGetString(entry.ini_path, "Routing", "FirstAttemptTime", "").empty())
        keys.emplace_back("FirstAttemptTime", now);
      if (!entry.error_text.empty()) keys.emplace_back("LastErrorInfo", entry.error_text);
      if (!quendal::IniWriteStrings(entry.ini_path, "Routing", keys))
        RouteDebugF(kTag, "cannot write the retry keys of %s", entry.ini_path.c_str());
    }
    entry.mms_fd.reset();
  }
  // The flag makes this fire on changes only: one report at the 3rd connection failure or the 11th
  // message failure, then silence until both counts are back under their limits, which sends one
  // recovery notice.
  if ((state.connection_failures > 2 || state.message_failures > 10)) {
    if (!state.route_error_reported) {
      Services().report_route_error(state.route, entry.error_text);
      state.route_error_reported = true;
    }
  } else if (state.route_error_reported) {
    Services().report_route_recovered(state.route);
    state.route_error_reported = false;
  }
}

void ServeEntry(RouteThreadState& state, const std::string& directory, const std::string& rel) {
  // A hit also marks the name, which is what keeps it in the queue through SkipQClean at the end
  // of the pass.
  if (SkipQFind(state.skip_queue, rel)) {
    sched_yield();
    return;
  }
  RouteEntry entry;
  entry.relative_name = rel;
  entry.mms_path = directory + rel;
  entry.file_name = platform::BaseNameOf(entry.mms_path);
  entry.ini_path = FindVaspQueueIniPath(entry.mms_path);
  const std::string& ini = entry.ini_path;

  uint32_t retry_count = static_cast<uint32_t>(
      std::atol(quendal::IniGetString(ini, "Routing", "RetryCount", "", 50).c_str()));
  // Checked before the claim, so an entry that is not yet due costs only INI reads and stays free
  // for others. It is not skip-queued, because it has to be looked at again when its time comes.
  if (retry_count != 0) {
    std::string last = quendal::IniGetString(ini, "Routing", "LastRetryTime", "", 50);
    SystemTime when = IsQueueTimestamp(last) ? ParseQueueTimestamp(last) : ParseQueueTimestamp("");
    if (!IsRetryDue(retry_count, when)) return;
  }

  // An entry with nothing for this route is skip-queued without claiming it, so the threads of
  // other routes never keep its own route's thread from it for a pass. (The .INI is complete
  // before its .MMS appears, so reading it first is safe.) An empty list needs the claim: the
  // entry is finished then.
  {
    // Works out the sender used for routing: RouteBySender as written, or else SenderAddress. A
    // plain number gets the type suffix, so "12345" becomes "12345/TYPE=PLMN", while an address
    // with '@' or an explicit type stays as it is.
    std::string by = quendal::IniGetString(ini, "Routing", "RouteBySender", "", kFieldSize);
    if (by.empty()) {
      by = quendal::IniGetString(ini, "Routing", "SenderAddress", "", kFieldSize);
      if (!by.empty() && FindNoCasePlain(by, "/TYPE=") == std::string::npos &&
          by.find('@') == std::string::npos)
        by += "/TYPE=PLMN";
    }
    std::vector<std::pair<std::string, std::string>> lines =
        quendal::IniGetSection(ini, "Recipients");
    bool any = false;
    for (const auto& [key, value] : lines) {
      // A line counts only up to 1023 characters. The second reading below cuts at the same place,
      // so both judge the same text.
      VaspRecipientLine line = ParseVaspRecipientLine(std::string_view(value).substr(0, 1023));
      // entry.sender is still empty at this point, so the lookup has to find the sender in
      // routing_sender. The field is cleared after the loop and read properly once the entry is
      // claimed.
      entry.routing_sender = by;
      if (LineBelongsToRoute(state, entry, line)) {
        any = true;
        break;
      }
    }
    entry.routing_sender.clear();
    if (!lines.empty() && !any) {
      SkipQAdd(state.skip_queue, rel);
      return;
    }
  }

  entry.mms_fd = platform::ClaimQueueFile(entry.mms_path);
  if (!entry.mms_fd) return;  // being written, or another thread of the route has it

  if (!ReadEntryFile(entry)) {
    RouteDebug(kTag, "message file access error");
    // An unreadable file is treated like a connection failure: the entry stays queued, no attempt
    // is used, and CloseEntry makes the worker wait.
    ++state.connection_failures;
    entry.connection_failed = true;
    CloseEntry(state, entry);
    return;
  }
  entry.message_type = GetMmsMessageType(entry.mms);
  entry.message_id = quendal::IniGetString(ini, "Routing", "MessageID", "", kFieldSize);
  // Builds an id when the entry has none: two unique numbers as eight hex digits each, then the
  // host name. The numbers 10 and 11 give "0000000A.0000000B@" followed by the host.
  if (entry.message_id.empty()) {
    char made[400];
    uint32_t a = Services().next_unique_id();
    uint32_t b = Services().next_unique_id();
    std::snprintf(made, sizeof made, "%08X.%08X@%s", a, b, Services().host_name().c_str());
    entry.message_id = made;
  }
  entry.sender = quendal::IniGetString(ini, "Routing", "SenderAddress", "", kFieldSize);
  if (!entry.sender.empty() && FindNoCasePlain(entry.sender, "/TYPE=") == std::string::npos &&
      entry.sender.find('@') == std::string::npos)
    entry.sender += "/TYPE=PLMN";
  entry.routing_sender = quendal::IniGetString(ini, "Routing", "RouteBySender", "", kFieldSize);

  // The lines are read again under the claim, because another worker may have removed some, or
  // all, since the first look.
  std::vector<std::pair<std::string, std::string>> lines =
      quendal::IniGetSection(ini, "Recipients");
  // Delivery removes only lines, so an entry whose last recipient is dealt with keeps its files
  // until a later pass arrives here.
  if (lines.empty()) {
    // Finished: the .INI goes first, so a crash between the two leaves a .MMS whose empty
    // [Recipients] the next opener finishes the same way.
    ::unlink(ini.c_str());
    ::unlink(entry.mms_path.c_str());
    entry.mms_fd.reset();
    return;
  }
  const auto* pdu = reinterpret_cast<const uint8_t*>(entry.mms.data());
  GetMmsRecipientRoles(pdu, pdu + entry.mms.size(), entry.roles);

  for (const auto& [key, value] : lines) {
    VaspRecipientLine line = ParseVaspRecipientLine(std::string_view(value).substr(0, 1023));
    if (!LineBelongsToRoute(state, entry, line)) continue;
    // recipients, keys and done run in parallel: one index means the same recipient in all three,
    // and RemoveLines relies on that.
    entry.recipients.push_back(line.address);
    entry.keys.push_back(key);
  }
  // The lines of this route vanished between the first look and the claim. The return releases the
  // claim through the entry's destructor.
  if (entry.recipients.empty()) {
    SkipQAdd(state.skip_queue, rel);
    return;
  }
  entry.done.assign(entry.recipients.size(), false);
  RouteDebugF(kTag, "recipArray count = %zu", entry.recipients.size());
  SendBatches(state, entry);
  RunOutcome(state, entry);
  CloseEntry(state, entry);
}

// Holds the lock file of the route and index: created, then claimed the way queue files are, so
// a supervisor that deleted it between our create and our lock is noticed and we try again.
platform::UniqueFd AcquireLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    platform::UniqueFd created = platform::OpenAndHold(path, /*create=*/true);
    // Opening served only to create the file. This hold is given up first, so that it cannot stand
    // in the way of the claim on the next lines.
    created.reset();
    int error = 0;
    platform::UniqueFd fd = platform::ClaimQueueFile(path, &error);
    if (fd) return fd;
    // The claim failed although the file exists, so it has a holder and this worker gives up. If
    // the file is gone, it was deleted in between, and it is created again, up to five times in
    // all.
    if (platform::StatPath(path).exists) return {};  // another thread holds it
  }
  return {};
}

bool StartAcceptOnlyListener(int fd, std::string_view route);

// The "SMS" route: serves the retrieval site on [MMSSMS] ServerPort until the port or the
// protocol changes or the relay stops.
void ServeRetrievalSite(RouteThreadState& state) {
  std::string path = GetRouteIniPath(state.route);
  auto port_of = [&] {
    return static_cast<uint32_t>(
        std::atol(quendal::IniGetString(path, "MMSSMS", "ServerPort", "", 50).c_str()));
  };
  uint32_t port = port_of();
  // A missing, zero or out-of-range port ends the worker; the supervisor starts it again on a
  // later round, which picks up a corrected value.
  if (port == 0 || port > 65535) return;
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    RouteDebug(kTag, "Error opening socket");
    return;
  }
  int on = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string bind_to = Services().bind_address ? Services().bind_address() : "";
  // Without a bind address, or with one that is not dotted IPv4, the site listens on all
  // interfaces.
  if (bind_to.empty() || ::inet_pton(AF_INET, bind_to.c_str(), &addr.sin_addr) != 1)
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    RouteDebugF(kTag, "Error %lu from socket bind", static_cast<unsigned long>(errno));
    ::close(sock);
    return;
  }
  if (::listen(sock, 100) != 0) {
    RouteDebugF(kTag, "Error %lu from socket listen", static_cast<unsigned long>(errno));
    ::close(sock);
    return;
  }
  RouteDebugF(kTag, "Web interface for MMS message retrieval started on port %u", port);
  // The listener gets its own descriptor of the same socket, so that each side closes its own copy
  // and neither can close a number the other still uses.
  int listener_fd = ::dup(sock);
  auto start =
      Services().start_mmssms_listener ? Services().start_mmssms_listener : StartAcceptOnlyListener;
  if (listener_fd < 0 || !start(listener_fd, state.route)) {
    // A listener that did not start has not taken over its copy, so it is closed here.
    if (listener_fd >= 0) ::close(listener_fd);
    RouteDebug(kTag, "Error starting thread");
    ::close(sock);
    return;
  }
  uint64_t last_check = Services().steady_ms();
  // Wakes every second to notice a stop request quickly, but reads the INI again only when more
  // than site_check_ms has passed. Leaving the loop ends this worker, and its successor starts
  // with the new port or protocol.
  while (SleepUnlessStopping(1000)) {
    uint64_t now = Services().steady_ms();
    if (now - last_check <= static_cast<uint64_t>(Timings().site_check_ms)) continue;
    last_check = now;
    if (!EqualsNoCase(quendal::IniGetString(path, "VASP", "Protocol", "", 100), "SMS") ||
        port_of() != port)
      break;
  }
  // Shutting the socket down wakes the listener's accept on its copy, which then ends.
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

// The placeholder site until the retrieval pages are plugged in: accepts and closes.
bool StartAcceptOnlyListener(int fd, std::string_view) {
  // The new thread owns fd and closes it when accept fails for a reason other than an interrupted
  // call, which is how the shutdown in ServeRetrievalSite ends it.
  return StartRelayThread("ThreadListenForConnectionsMMSSMS", [fd] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        break;
      }
      ::close(c);
    }
    ::close(fd);
  });
}

}  // namespace

// The default for sections whose kept connection is a bare socket. A section with a session on top
// overrides it to end that session as well.
void RouteSection::CloseKeptConnection(RouteThreadState& state) {
  if (state.kept_socket >= 0) ::close(state.kept_socket);
  state.kept_socket = -1;
}

void RegisterRouteSection(RouteProtocol protocol, std::shared_ptr<RouteSection> section) {
  SectionTable& t = Sections();
  std::lock_guard lock(t.mutex);
  // A null section removes the registration. Workers that already fetched the old one keep it
  // alive until they let go of it.
  if (section)
    t.sections[protocol] = std::move(section);
  else
    t.sections.erase(protocol);
}

// A section calls this when the peer has accepted the recipients [first, end). Those already done,
// such as ones refused individually before, are passed over and neither logged nor counted again.
void RouteBatchDelivered(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                         uint64_t bytes_sent, std::string_view activity_tag) {
  std::vector<size_t> indexes;
  for (size_t i = first; i < end && i < entry.recipients.size(); ++i) {
    if (entry.done[i]) continue;
    indexes.push_back(i);
    LogLine(state, entry, activity_tag, entry.recipients[i], "OK", bytes_sent);
    Services().mms_accounting_out(entry.sender, entry.recipients[i], entry.message_id,
                                  entry.mms.size(), state.route);
  }
  // Comes after the loop because RemoveLines sets the done flags the loop tests, and because one
  // call means one write of the .INI for the whole batch.
  RemoveLines(entry, indexes);
  uint32_t n = static_cast<uint32_t>(indexes.size());
  // One per batch, not per recipient; RunRoutePass returns the sum, and a value above zero makes
  // the worker start its next pass after the short pause. The quota and the statistics below count
  // recipients instead.
  ++state.handled;
  Services().check_vasp_out_quota(state.route, n);
  Services().increment_stats_counter(kStatsMmsOutVasp, n);
  Services().add_named_daily_counter(state.route, n);
  // A delivery shows that both the connection and the route's message handling work, so both
  // series of failures end.
  state.connection_failures = 0;
  state.message_failures = 0;
}

void RouteRecipientRefused(RouteThreadState& state, RouteEntry& entry, size_t index,
                           std::string_view reason, std::string_view status) {
  // Handles a final refusal of one recipient while the others of the batch go on. The done test
  // makes a repeated call harmless: no second report or accounting entry.
  if (index >= entry.recipients.size() || entry.done[index]) return;
  const std::string& r = entry.recipients[index];
  if (!IsMmsReportType(entry.message_type))
    Services().write_mm4_delivery_report(entry.sender, r + "/TYPE=PLMN", entry.message_id,
                                         entry.subject, "", "", "Rejected", reason);
  RemoveLines(entry, {index});
  ++state.handled;
  LogLine(state, entry, "MMSOUT", r, status, 0);
  Services().mms_accounting_out_failed(entry.sender, r, entry.message_id, entry.mms.size(),
                                       state.route);
  // The peer gave a definite answer, so the series of message failures ends; the connection count
  // is left alone.
  state.message_failures = 0;
}

bool IsMmsReportType(uint8_t type) {
  return type == kMmsDeliveryInd || type == kMmsReadRecInd || type == kMmsReadOrigInd;
}

void RouteDropReport(RouteThreadState& state, RouteEntry& entry, size_t first,
                     std::string_view activity_tag) {
  // Ends a report that cannot be delivered: its line is removed and logged as failed, with no
  // retry, no failure report and no accounting.
  if (first >= entry.recipients.size()) return;
  RemoveLines(entry, {first});
  ++state.handled;
  LogLine(state, entry, activity_tag, entry.recipients[first], "FAILED", 16);
}

void RouteMessageFailure(RouteThreadState& state, RouteEntry& entry, std::string_view error) {
  entry.error_text = Bounded(std::string(error), 499);
  // The peer was reached, so the series of connection failures ends. CloseEntry then takes the
  // message branch, which writes retry keys instead of backing off.
  state.connection_failures = 0;
  ++state.message_failures;
}

void RouteConnectionFailure(RouteThreadState& state, RouteEntry& entry, std::string_view error) {
  entry.error_text = Bounded(std::string(error), 499);
  // message_failures is left as it is: a lost connection says nothing about whether the peer
  // accepts messages.
  ++state.connection_failures;
}

std::string GetVaspLockFileName(std::string_view route, uint32_t index) {
  std::string dir = platform::DataRoot() + "VASPLOCK/";
  // The directory is created on demand, so the first worker on a fresh system can already place
  // its lock.
  platform::MakeDirectories(dir);
  std::string name(route);
  // Index 0 has no number: for a route "north" the files are north.LCK, then north1.LCK,
  // north2.LCK and so on.
  if (index > 0) name += std::to_string(index);
  return dir + name + ".LCK";
}

namespace {

// One text of an address header: a Text-string, or an Encoded-string-value's text.
bool ReadAddressText(const uint8_t*& p, const uint8_t* end, std::string& out) {
  // The first byte decides the form: 1 to 31 starts a value with a length, 32 to 127 is plain
  // text, and 0 or a set high bit is no text and is skipped. On each of these ways p moves past
  // the value, even when false is returned, which the caller's loop needs in order to advance.
  if (p >= end) return false;
  uint8_t first = *p;
  if (first & 0x80 || first == 0) {
    p = SkipWspHeaderValue(p, end);
    return false;
  }
  const uint8_t* text_end = end;
  if (first <= 31) {
    const uint8_t* c = p + 1;
    uint32_t length = first;
    // Lengths up to 30 stand in the first byte itself; 31 says that the length follows as a
    // uintvar.
    if (first == 31) {
      std::optional<uint32_t> l = DecodeUintvar(c, end);
      if (!l) {
        p = end;
        return false;
      }
      length = *l;
    }
    // A length that reaches beyond the header data is cut at its end. p is moved before the
    // charset is decoded, so a bad charset loses this value only.
    const uint8_t* value_end = (static_cast<size_t>(end - c) < length) ? end : c + length;
    p = value_end;
    if (!DecodeIntegerValue(c, value_end)) return false;
    text_end = value_end;
    // What remains after the charset is the text up to its NUL. With the bytes 07 EA "+1234" 00,
    // the length 7 covers one charset byte, five characters and the NUL, and out becomes "+1234".
    const uint8_t* nul = std::find(c, text_end, 0);
    out.assign(reinterpret_cast<const char*>(c), static_cast<size_t>(nul - c));
    return true;
  }
  const uint8_t* nul = std::find(p, end, 0);
  out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(nul - p));
  // Steps over the NUL; text without one runs to the end of the data.
  p = nul < end ? nul + 1 : end;
  return true;
}

}  // namespace

void GetMmsRecipientRoles(const uint8_t* p, const uint8_t* end, std::vector<std::string>& roles) {
  while (p && p < end) {
    uint8_t code = *p;
    // Content-Type is the last header of an MMS PDU. What follows is the body, which must not be
    // read as headers.
    if (code == 0x84) break;
    if (code < 0x80) {  // an application header: name text, then its value
      p = SkipWspHeaderValue(p, end);
      p = SkipWspHeaderValue(p, end);
      continue;
    }
    ++p;
    // The header codes of To, Cc and Bcc; a header with another code is skipped with its value.
    const char* prefix = code == 0x97 ? "TO:" : code == 0x82 ? "CC:" : code == 0x81 ? "BCC:" : "";
    if (!*prefix) {
      p = SkipWspHeaderValue(p, end);
      continue;
    }
    std::string text;
    if (!ReadAddressText(p, end, text)) continue;
    std::string role = std::string(prefix) + text;
    // Roles carry the bare address: "12345/TYPE=PLMN" in a To header becomes "TO:12345".
    size_t type = FindNoCasePlain(role, "/TYPE=");
    if (type != std::string::npos) role.resize(type);
    if (role.size() > 500) role.resize(500);
    roles.push_back(std::move(role));
  }
}

// Walks the headers like GetMmsRecipientRoles, but only as far as the message type. A PDU without
// that header, cut off right after its code, or empty counts as a send request.
uint8_t GetMmsMessageType(std::string_view pdu) {
  const auto* p = reinterpret_cast<const uint8_t*>(pdu.data());
  const uint8_t* end = p + pdu.size();
  while (p && p < end) {
    uint8_t code = *p;
    if (code == 0x84) break;
    if (code < 0x80) {
      p = SkipWspHeaderValue(p, end);
      p = SkipWspHeaderValue(p, end);
      continue;
    }
    ++p;
    if (code == 0x8C) return p < end ? *p : kMmsSendReq;
    p = SkipWspHeaderValue(p, end);
  }
  return kMmsSendReq;
}

void ApplyEmbeddedSender(std::string_view sender, std::string& subject) {
  // Using the feature switches its setting on; the test avoids writing the file again when it
  // already says yes.
  if (!IsYes(TolvexIniGetProfileString("TOLVEX", "EmbedSenderAddressEnabled", "", 20)))
    TolvexIniWriteProfileString("TOLVEX", "EmbedSenderAddressEnabled", std::string("Yes"));
  std::string s = subject.substr(0, 149);
  // A marker left by an earlier pass through here is taken out first, so that markers do not pile
  // up in a reply's subject.
  size_t marker_at = FindNoCasePlain(s, "(FM:");
  if (marker_at != std::string::npos) {
    std::string prefix = s.substr(0, marker_at);
    std::string remembered;
    // A short text before the marker is taken for a reply prefix. "Re: (FM:123) Hello" becomes
    // "Re: Hello", and "Re: (FM:123) Re: Hello" does too, since the rest already starts with
    // "Re:". A longer text before the marker is simply kept.
    if (prefix.size() <= 5) {
      remembered = prefix;
      while (!remembered.empty() && remembered.back() == ' ') remembered.pop_back();
    }
    size_t close = s.find(')', marker_at);
    // A marker without its closing bracket is taken to run to the end of the subject.
    size_t rest_at = close == std::string::npos ? s.size() : close + 1;
    while (rest_at < s.size() && s[rest_at] == ' ') ++rest_at;
    std::string rest = s.substr(rest_at);
    s = (!remembered.empty() && StartsWithNoCase(rest, remembered)) ? rest : prefix + rest;
  }
  std::string domain = TolvexIniGetProfileString("TOLVEX", "EmbedSenderDefaultDomain", "", 100);
  if (domain.empty()) domain = TolvexIniGetProfileString("TOLVEX", "DomainName", "");
  std::string marker = "(FM:" + std::string(sender);
  size_t at = marker.find('@');
  // A sender in the own domain is shortened to the part before '@'; other domains stay visible.
  if (at != std::string::npos && EqualsNoCase(std::string_view(marker).substr(at + 1), domain))
    marker.resize(at);
  // 39 characters plus the bracket make 40, the limit for the whole subject, so a long sender is
  // cut but the marker is still closed.
  if (marker.size() > 39) marker.resize(39);
  marker += ")";
  if (marker.size() < 40) {
    marker += " ";
    // The old subject fills what is left of the 40: the sender "12345" makes a marker of 10
    // characters, the blank makes 11, and 29 remain for text.
    size_t room = marker.size() < 40 ? 40 - marker.size() : 0;
    marker += s.substr(0, room);
  }
  subject = marker;
}

// One object for the whole process, returned by reference, so a changed value applies to all
// workers.
RouteTimings& Timings() {
  static RouteTimings timings;
  return timings;
}

// Makes one walk over the queue and returns the number of results handled, or -1 when this worker
// should end.
int RunRoutePass(RouteThreadState& state) {
  state.retry_limit = ReadRouteRetryLimit();
  std::string path = GetRouteIniPath(state.route);
  platform::FileInfo info = platform::StatPath(path);
  if (info.exists) {
    // The file is parsed again only when its write time changed. If it disappears later, the
    // worker goes on with the settings it has.
    if (!state.settings_read || info.write_time_ns != state.settings_time_ns) {
      RouteDebug(kTag, path);
      state.settings_time_ns = info.write_time_ns;
      // A lowered ThreadCount retires the surplus workers: with 2, those of index 2 and above end
      // here, while 0 and 1 stay.
      if (state.index >= ReadRouteThreadCount(state.route)) return -1;
      // A kept connection belongs to the old server and protocol: closed by the old section
      // before the new settings can hand it to another one.
      if (state.settings_read)
        CloseKept(state, "closing keep-alive connection: route settings changed");
      state.settings = ReadRouteSettings(state.route);
      state.settings_read = true;
    }
    LoadVASPOutTickDelay(state.throttle);
  } else if (!state.settings_read) {
    // A route without VASP.INI starts from the defaults (and so reports itself unusable).
    state.settings = RouteSettings{};
    state.settings_read = true;
  }

  // After this, only names met during the walk get marked again, so SkipQClean drops those whose
  // files have left the queue. The sort must come last, as it makes the names added in this pass
  // searchable for the next.
  SkipQUnmarkAll(state.skip_queue);
  state.handled = 0;
  std::string directory = GetRelayVaspQueueDirectory();
  QueueWalk walk;
  for (bool more = QueueDirFindFirst(walk, directory, true, "*.MMS"); more && !IsStopping();
       more = QueueDirFindNext(walk))
    ServeEntry(state, directory, walk.result);
  QueueDirFindClose(walk);
  SkipQClean(state.skip_queue);
  SkipQSort(state.skip_queue);
  return static_cast<int>(state.handled);
}

// The section ends first, while settings, socket and throttle are still in place, and the lock
// goes last, so no successor starts before the rest is released.
void EndRouteThreadState(RouteThreadState& state) {
  if (std::shared_ptr<RouteSection> section = FindSection(state.settings.protocol))
    section->EndThread(state);
  SkipQFree(state.skip_queue);
  CloseKept(state, "closing keep-alive connection");
  if (state.throttle) CloseRouteThrottle(state.route);
  state.throttle = nullptr;
  // A worker that did not get the lock must not delete the file, because it belongs to the worker
  // that holds it.
  if (state.lock_file) {
    ::unlink(state.lock_path.c_str());  // still held, so no supervisor saw it free meanwhile
    state.lock_file.reset();
  }
}

void ThreadProcessVASPQ(std::string argument) {
  ++g_running;
  RouteThreadState state;
  // The argument is the route alone for index 0, or "north,2" for index 2 of the route "north".
  size_t comma = argument.find(',');
  state.route = argument.substr(0, comma);
  if (comma != std::string::npos)
    state.index = static_cast<uint32_t>(std::atol(argument.c_str() + comma + 1));
  state.lock_path = GetVaspLockFileName(state.route, state.index);
  if (!state.route.empty()) state.lock_file = AcquireLockFile(state.lock_path);
  if (state.lock_file) {
    state.throttle = OpenRouteThrottle(state.route);
    std::string protocol =
        quendal::IniGetString(GetRouteIniPath(state.route), "VASP", "Protocol", "", 100);
    // An SMS route makes no queue passes. When the site ends, so does the worker, and the
    // supervisor's next start reads the protocol afresh.
    if (EqualsNoCase(protocol, "SMS")) {
      ServeRetrievalSite(state);
    } else {
      while (!IsStopping()) {
        int handled = RunRoutePass(state);
        if (handled < 0) break;
        // A kept connection that the peer has closed is dropped here, before a later batch could
        // try to reuse it.
        if (state.kept_socket >= 0 && !IsSocketAlive(state.kept_socket))
          CloseKept(state, "closing keep-alive connection");
        if (handled > 0) {
          SleepUnlessStopping(Timings().pause_after_work_ms);
          state.idle_since = 0;
          continue;
        }
        if (state.kept_socket >= 0) {
          time_t now = RouteNow();
          // The first pass without work only starts the clock. With a timeout of 90, the
          // connection is closed on the first idle pass more than 90 seconds later.
          if (state.idle_since == 0)
            state.idle_since = now;
          else if (now > state.idle_since + static_cast<time_t>(state.settings.keep_alive_timeout))
            CloseKept(state, "closing keep-alive connection");
        }
        std::shared_ptr<RouteSection> section = FindSection(state.settings.protocol);
        // A section that still has something to do returns true and gets the next pass without the
        // idle pause.
        if (section && section->IdleStep(state)) continue;
        SleepUnlessStopping(Timings().pause_idle_ms);
      }
    }
  }
  EndRouteThreadState(state);
  --g_running;
}

// Looks over the route directories again and again, so new routes, raised thread counts and
// workers that have ended are all picked up on the next round without a restart.
void ThreadStartVASPQ() {
  while (!IsStopping()) {
    std::string base = ::GetVaspConfigDirectory() + "VASPOUT/";
    for (const platform::DirEntry& e : platform::ListDirectory(base, "*")) {
      if (!e.is_dir || e.name == "." || e.name.empty() || e.name[0] == '.') continue;
      uint32_t count = ReadRouteThreadCount(e.name);
      for (uint32_t i = 0; i < count && !IsStopping(); ++i) {
        std::string lock = GetVaspLockFileName(e.name, i);
        // A lock file that exists and cannot be deleted has a living worker behind it. One left
        // over from a dead worker is deleted, and a new worker starts. If two starts overlap,
        // AcquireLockFile lets only one of them go on.
        if (platform::StatPath(lock).exists && !platform::TryDeleteIfUnused(lock)) continue;
        std::string argument = i == 0 ? e.name : e.name + "," + std::to_string(i);
        if (!StartRelayThread("ThreadProcessVASPQ", [argument] { ThreadProcessVASPQ(argument); }))
          RouteDebug("ThreadStartVASPQ", "Error starting thread");
      }
    }
    SleepUnlessStopping(Timings().supervisor_ms);
  }
}

bool StartRouteQueue() {
  return StartRelayThread("ThreadStartVASPQ", [] { ThreadStartVASPQ(); });
}

int RunningRouteThreads() {
  return g_running.load();
}

}  // namespace routes
