// The SMPP server's listeners and client connections: logins, limits, flag files, session loops,
// inactivity and re-validation.
#include "gateway/smpp_server/smpp_server_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "gateway/common/connection_activity.h"
#include "gateway/common/protocol_plugins.h"
#include "gateway/common/send_pacing.h"
#include "gateway/common/submission_utilities.h"
#include "gateway/common/user_state.h"
#include "gateway/smpp_server/smpp_client_submissions.h"
#include "gateway/smpp_server/smpp_server_delivery.h"
#include "http/http_client.h"
#include "net/socket_close.h"
#include "net/socket_options.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/interface_events.h"
#include "quendal/user_store.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_frame.h"
#include "text/value_rules.h"

namespace {

// Accepts SMPP clients on the plain and SSL listening sockets and serves each on its own thread,
// from the wait for its bind to the release of what it holds. ListenLoop hands a socket to a
// connection thread, where InternalProcessSMPPConnection fills one SmppConnection, waits for the
// bind and passes CheckLogin's verdict to AcceptLogin or RefuseLogin. A transmitter session only
// yields to the plug-in, while the other binds also run delivery passes over the account's queue.
// EndConnection follows every outcome, and its order matters, because the windows it drains still
// need the socket and the account state.
constexpr char kTag[] = "ThreadProcessSMPPConnection";
constexpr char kListenTag[] = "ThreadListenForSMPPConnections";
constexpr char kSslListenTag[] = "ThreadListenForSSLSMPPConnections";
constexpr char kConnectionThreadName[] = "InternalProcessSMPPConnection";
// The poll also watches the stop event, so this wait does not hold up a stop; a timeout only goes
// round the loop again.
constexpr int kListenWaitMs = 30000;
constexpr size_t kForcedSenderKept = 50;

// Process-wide: a refused login lengthens the delay of the next refusal, whatever its account or
// address, until AcceptLogin sets the count back to 0.
std::atomic<uint32_t> g_failed_logins{0};
std::atomic<uint32_t> g_delay_unit_ms{1000};
std::atomic<uint32_t> g_login_wait_seconds{120};

// The [PARLEN] keys a connection reads when it starts.
struct SmppServerSettings {
  uint32_t inactivity_seconds = 120;
  uint32_t max_connections = 4;
  uint32_t validate_interval_ms = 60000;
  uint32_t window_size = 0;
};

uint32_t ReadNumber(std::string_view key, std::string_view def) {
  return ParseLeadingNumber(SMSIniGetProfileString("PARLEN", key, def, 100));
}

// Revalidate calls this again, so a changed limit reaches sessions already running, whereas the
// connection maximum and the validation interval stay as read when the connection started.
uint32_t ReadInactivityLimit() {
  return ReadNumber("SMPPServerEnquireLink", "120");
}

SmppServerSettings ReadServerSettings() {
  SmppServerSettings s;
  s.inactivity_seconds = ReadInactivityLimit();
  s.max_connections = ReadNumber("SMPPServerMaxConnectionsPerUser", "4");
  // The key is in seconds and the field in milliseconds, so the default of 60 becomes 60000.
  s.validate_interval_ms = ReadNumber("SMPPServerValidateUserInterval", "60") * 1000u;
  s.window_size = ReadNumber("SMPPServerAsyncWindowSize", "");
  return s;
}

// Compares in a time that depends on the lengths only, never on where the texts differ.
bool PasswordsEqual(std::string_view given, std::string_view stored) {
  const size_t n = std::max(given.size(), stored.size());
  // Starting from the XOR of the lengths keeps texts of different length unequal even where the
  // zero padding below matches, as with "ab" and "ab" followed by a zero byte.
  size_t difference = given.size() ^ stored.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? given[i] : 0;
    const unsigned char b = i < stored.size() ? stored[i] : 0;
    // Differences are collected without leaving the loop, so a mismatch in the first byte takes as
    // many rounds as one in the last.
    difference |= size_t(a ^ b);
  }
  return difference == 0;
}

void Wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

// Everything one connection holds.
struct SmppConnection {
  int sock = -1;
  void* ssl = nullptr;
  // On an SSL connection tls_io points at this member, so the object must not move while the
  // session runs; on a plain connection tls_io stays null.
  MordaxTlsIo tls{};
  MordaxTlsIo* tls_io = nullptr;
  std::string address;
  uint16_t port = 0;
  // Revalidate looks the account up by this text again, and it also keys the per-user window size
  // and goes into the flag file's name. The yields and the delivery session use account instead.
  std::string user;      // as given in the bind
  std::string password;  // as given in the bind; wiped at the end
  std::string account;   // as stored in the account record
  uint32_t login_value = 0;
  uint32_t bind_command = 0;
  unsigned char login_byte = 0;
  SMSUserRecord record{};
  // Held from CheckLogin to EndConnection. Entries of the delivery window keep the same pointer,
  // so it may be released only after that window is drained.
  UserState* state = nullptr;
  SmppServerSettings settings;
  uint32_t validation_tick = 0;
  bool async = false;
  bool accepted = false;
  platform::UniqueFd flag_file;
  std::string flag_path;
  InterfaceEvent event;
  SMPPServerAsyncQ window;
  std::unique_ptr<SmppSubmissionWindow> submissions;  // when the plug-in holds answers
};

std::string RecordText(const char* field, size_t width) {
  return GetRecordText(field, width);
}

void ReadPeer(SmppConnection& c) {
  sockaddr_storage addr{};
  socklen_t size = sizeof addr;
  // On failure the address stays empty and the port 0, and the connection goes on with those
  // values.
  if (::getpeername(c.sock, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    c.port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    c.port = ntohs(in6->sin6_port);
  }
  c.address = text;
}

// Looks the bind's account up. 1 found, 0 not found, -1 the store could not be opened.
int LookUpAccount(const std::string& user, SMSUserRecord& record) {
  UserStoreHandle* handle = nullptr;
  // Kept apart from "not found" because Revalidate ends a session whose account is gone but
  // carries on when the store cannot be opened. CheckLogin refuses both.
  if (!SMSOpenUserFile(&handle, kUserStoreRead)) return -1;
  const int found = SMSFindUserRecord(handle, user, &record) ? 1 : 0;
  SMSCloseUserFile(handle);
  return found;
}

bool AddressAllowed(const SmppConnection& c, const SMSUserRecord& record) {
  const std::string list = RecordText(record.allowed_addresses, sizeof record.allowed_addresses);
  // An empty list puts no restriction on the address.
  return list.empty() || IsAddressInList(c.address, list);
}

// The login checks; true when the login may be accepted.
bool CheckLogin(SmppConnection& c) {
  // Fills c.record, c.account and c.state for the session. A refusal after AcquireUserState leaves
  // c.state set, and EndConnection releases it.
  if (LookUpAccount(c.user, c.record) != 1) return false;
  if (!c.record.smpp_login_enabled) return false;
  if (!PasswordsEqual(c.password, RecordText(c.record.password, sizeof c.record.password)))
    return false;
  const bool address_ok = AddressAllowed(c, c.record);
  c.account = RecordText(c.record.user_name, sizeof c.record.user_name);
  c.state = AcquireUserState(c.account);
  if (!c.state) return false;
  const std::string forced = RecordText(c.record.forced_sender, sizeof c.record.forced_sender)
                                 .substr(0, kForcedSenderKept);
  if (!forced.empty()) {
    // The state is shared by the account's connections, so the sender text is replaced under its
    // lock.
    std::lock_guard<std::mutex> lock(c.state->record_lock);
    c.state->default_sender = forced;
  }
  uint32_t max_connections = c.settings.max_connections;
  const SmppThrottle throttle =
      ParseThrottleSpeed(RecordText(c.record.throttle, sizeof c.record.throttle));
  // The account's own limit replaces the general one, upwards as well as downwards. A throttle
  // without a connection part, such as "10/1", leaves the general limit in force.
  if (throttle.max_connections != 0) max_connections = throttle.max_connections;
  if (throttle.sets_interval) c.state->send_interval = throttle.interval_ms;
  // Runs after AcquireUserState, and a count equal to the limit still passes: with a limit of 4, a
  // count of 4 is accepted and 5 is refused.
  if (uint32_t(std::max(c.state->reference_count.load(), 0)) > max_connections) {
    DebugLogF(kTag, "SMPP Connection rejected, connection count for user %s exceeds maximum of %u",
              c.user.c_str(), max_connections);
    return false;
  }
  return address_ok;
}

void RefuseLogin(SmppConnection& c) {
  const uint32_t count = ++g_failed_logins;
  // With the default unit the first refusal waits (1 + 5) x 1000 ms = 6 seconds and each further
  // one a second longer, until the cap of 100 holds the wait at 105 seconds. The product is taken
  // in 64 bits, so a large unit cannot wrap it.
  const uint64_t delay = uint64_t(std::min<uint32_t>(count, 100) + 5) * g_delay_unit_ms.load();
  // The bound of 2 to the power 30 keeps the delay within the int parameter.
  SleepUnlessStopping(int(std::min<uint64_t>(delay, 1u << 30)));
  Mordax().SMPPServerRejectLogin(c.sock, c.tls_io, c.login_value, c.bind_command);
}

void CreateFlagFile(SmppConnection& c) {
  c.flag_path = SmppSessionFlagFilePath(c.address, c.port, c.bind_command, c.user);
  platform::MakeDirectories(platform::DirectoryOf(c.flag_path));
  // Held for the whole session: a file nobody holds belongs to a session that has ended.
  c.flag_file = platform::OpenAndHold(c.flag_path, true);
  // A failure is only logged: the session runs without a flag file, and EndConnection then has
  // none to delete.
  if (!c.flag_file) DebugLogF(kTag, "Error %d creating %s", errno, c.flag_path.c_str());
}

bool InactivityExceeded(const SmppConnection& c) {
  // A limit of 0 switches the inactivity check off.
  if (c.settings.inactivity_seconds == 0) return false;
  const uint32_t last = GetConnectionLastActivity(c.sock);
  // The limit is multiplied in 64 bits, so a large setting does not wrap into a short one. The
  // default of 120 ends a session once more than 120000 ms have passed.
  return CurrentTickMs() - last > uint64_t(c.settings.inactivity_seconds) * 1000u;
}

// False when the session must end because the account changed.
bool Revalidate(SmppConnection& c) {
  c.settings.inactivity_seconds = ReadInactivityLimit();
  // A local record, so c.record keeps the values of the login. This check does not take up a
  // changed throttle or forced sender.
  SMSUserRecord record{};
  const int found = LookUpAccount(c.user, record);
  if (found < 0) return true;  // the store is busy; the next cycle tries again
  const char* ended = nullptr;
  if (found == 0)
    ended = "Connection terminated - user account deleted";
  else if (!record.smpp_login_enabled)
    ended = "Connection terminated - SMPP access is not enabled for account";
  else if (!PasswordsEqual(c.password, RecordText(record.password, sizeof record.password)))
    ended = "Connection terminated - account password is no longer valid";
  else if (!AddressAllowed(c, record))
    ended = "Connection terminated - IP address restrictions have changed";
  if (ended) {
    DebugLog(kTag, ended);
    return false;
  }
  c.validation_tick = CurrentTickMs();
  return true;
}

// Inactivity and re-validation after each cycle; false ends the session.
bool SessionStillValid(SmppConnection& c) {
  if (InactivityExceeded(c)) {
    DebugLog(kTag, "Closing inactive connection");
    return false;
  }
  // Counts from the last check that passed, or from the login when there was none yet.
  if (CurrentTickMs() - c.validation_tick > c.settings.validate_interval_ms) return Revalidate(c);
  return true;
}

// One yield of up to seconds: the submissions it takes are handed to the flusher, and those
// already durable are answered after it. Returns the plug-in's end flag.
int32_t YieldOnce(SmppConnection& c, unsigned seconds) {
  int32_t end = 0;
  {
    // The receive callback runs inside this yield on the same thread and finds the connection's
    // window through Current(); without a window the scope carries null.
    SmppSubmissionWindow::Scope scope(c.submissions.get());
    Mordax().SMPPServerYield(c.sock, c.tls_io, seconds, c.account.c_str(), &end);
  }
  if (c.submissions) c.submissions->Drain(c.sock, c.tls_io);
  return end;
}

// Yields for about seconds in all; a yield that returns early (a submission became durable)
// is followed by the next.
int32_t YieldFor(SmppConnection& c, unsigned seconds) {
  const uint64_t until = CurrentTickMs() + uint64_t(seconds) * 1000;
  int32_t end = 0;
  // In steps of one second, so a stopping gateway is not held up.
  while (!end && !IsStopping() && CurrentTickMs() < until) end = YieldOnce(c, 1);
  return end;
}

void RunTransmitterSession(SmppConnection& c) {
  while (!IsStopping() && !IsConnectionClosed(c.sock)) {
    // Inactivity and re-validation are looked at only between these rounds, so either may be
    // noticed about five seconds late.
    const int32_t end = YieldFor(c, 5);
    if (end || !IsSocketAlive(c.sock)) return;
    if (!SessionStillValid(c)) return;
  }
}

SmppDeliverySession DeliverySession(SmppConnection& c) {
  SmppDeliverySession d;
  d.socket = c.sock;
  d.tls = c.tls_io;
  // Both names are the stored account name, not the spelling used in the bind, and YieldOnce
  // passes the same text, so the queue directory and the plug-in calls agree.
  d.user = c.account;
  d.account = c.account;
  d.user_state = c.state;
  d.async = c.async;
  d.window_size = c.settings.window_size;
  // Points into the connection, so the session must not outlive c. The second session that
  // EndConnection builds reaches the same window this way.
  d.window = &c.window;
  return d;
}

void RunReceiverSession(SmppConnection& c) {
  char name[16];
  // The socket number keeps the names of sessions open at the same time apart: socket 26 gives
  // "0000001A".
  std::snprintf(name, sizeof name, "%08X", unsigned(c.sock));
  c.event = CreateEventForInterface("SmppSubmitAsync", name);
  SmppDeliverySession d = DeliverySession(c);
  while (!IsStopping() && !IsConnectionClosed(c.sock)) {
    // True means a delivery was kept for a retry and the socket was found dead, so the session
    // ends without another yield.
    if (SmppServerQueuePass(d)) return;
    const int32_t end = YieldFor(c, 1);
    if (c.async) SMPPServerAsyncQComplete(c.window, 10);
    if (end || !IsSocketAlive(c.sock)) return;
    if (!SessionStillValid(c)) return;
  }
}

void AcceptLogin(SmppConnection& c) {
  const MordaxEntryPoints& m = Mordax();
  // Looked up by the name given in the bind. A value that is present replaces the general size,
  // even with 0, which turns asynchronous delivery off for this user.
  const std::string per_user = SMSIniGetProfileString("SMPPServerAsyncWindowSize", c.user, "", 100);
  if (!per_user.empty()) c.settings.window_size = ParseLeadingNumber(per_user);
  // Needs both a window size and the plug-in's entry point; otherwise DeliverFile submits each
  // message synchronously.
  c.async = c.settings.window_size != 0 && m.SMPPServerSubmitMessageNew != nullptr;
  g_failed_logins = 0;
  c.validation_tick = CurrentTickMs();
  // When the accept fails, accepted stays false, so the connection is neither registered nor later
  // unregistered, and EndConnection releases the rest.
  if (m.SMPPServerAcceptLogin(c.sock, c.tls_io, c.login_value, c.bind_command, c.login_byte) != 0)
    return;
  c.accepted = true;
  RegisterConnection(c.sock);
  SetSmppSocketOptions(c.sock);
  // Both entry points are optional. Without them, or when the wake descriptor cannot be set,
  // submissions stays null and no answer is deferred.
  if (m.SMPPServerSetWakeDescriptor && m.SMPPServerAnswerSubmission) {
    // Submissions are answered once durable, while the connection reads on.
    auto window = std::make_unique<SmppSubmissionWindow>();
    if (window->valid() && m.SMPPServerSetWakeDescriptor(c.sock, c.tls_io, window->wake_fd()) == 0)
      c.submissions = std::move(window);
  }
  CreateFlagFile(c);
  if (c.bind_command == MORDAX_BIND_TRANSMITTER)
    RunTransmitterSession(c);
  else
    RunReceiverSession(c);
}

void EndConnection(SmppConnection& c) {
  if (c.submissions) {
    // Every submission taken is finished (its logs, or its charge given back) and answered
    // while the link still lets it be.
    c.submissions->DrainAll(c.sock, c.tls_io);
    // Detached before reset() closes the descriptor, so the plug-in is not left watching a number
    // the system may give to another file.
    Mordax().SMPPServerSetWakeDescriptor(c.sock, c.tls_io, -1);
    c.submissions.reset();
  }
  // Has to come before ReleaseUserState, since finishing an entry counts on the state it points
  // to, and before the socket is closed, since the drain yields on it.
  if (c.async) {
    SmppDeliverySession d = DeliverySession(c);
    SmppServerDrainWindow(d);
  }
  c.event.reset();
  if (c.accepted) UnregisterConnection(c.sock);
  if (c.state) ReleaseUserState(c.state);
  c.state = nullptr;
  DebugLogF(kTag, "Releasing SMPP connection from %s", c.address.c_str());
  // The plug-in frees its session while the socket number is still this connection's.
  if (Mordax().SMPPServerCloseSession) Mordax().SMPPServerCloseSession(c.sock, c.tls_io);
  // Freed after the plug-in's close, which is still given c.tls_io, and before the socket the SSL
  // session runs on is closed.
  if (c.ssl && Fenlis().sslFreeSession) Fenlis().sslFreeSession(c.ssl);
  c.ssl = nullptr;
  CloseSocketGracefully(c.sock);
  c.sock = -1;
  if (c.flag_file) {
    // The hold is dropped first, so that the deletion does not find the file still held by this
    // session.
    c.flag_file.reset();
    platform::TryDeleteIfUnused(c.flag_path);
  }
  Wipe(c.password);
}

void StartConnectionThread(int sock, bool ssl) {
  const bool started =
      ssl ? StartFramedThread(kConnectionThreadName,
                              [sock] { ThreadProcessSSLSMPPConnection(sock); })
          : StartFramedThread(kConnectionThreadName, [sock] { ThreadProcessSMPPConnection(sock); });
  // No thread took the socket over, so it is closed here; once started, the thread body owns it.
  if (!started) {
    DebugLog(ssl ? kSslListenTag : kListenTag, "Error starting thread");
    CloseSocketGracefully(sock);
  }
}

void ListenLoop(int listening_socket, bool ssl) {
  const char* tag = ssl ? kSslListenTag : kListenTag;
  while (!IsStopping()) {
    pollfd fds[2] = {{listening_socket, POLLIN, 0}, {StopEvent().fd(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, kListenWaitMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      DebugLogF(tag, "Error %d waiting for connections", errno);
      return;
    }
    // Looked at before the listening socket, so a client arriving together with a stop is not
    // accepted.
    if (fds[1].revents != 0) return;
    if (rc == 0) continue;
    // A descriptor that is no longer open makes poll return at once, and going round again would
    // spin.
    if (fds[0].revents & POLLNVAL) return;
    // The client's address is not taken here; ReadPeer asks for it on the connection thread.
    const int sock = ::accept4(listening_socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) {
      // A shut-down listening socket ends the listener; running out of descriptors must not
      // turn the loop into a busy one.
      if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        SleepUnlessStopping(100);
      // Other errors, such as a client that left before the accept, concern that one connection,
      // and the listener goes on.
      continue;
    }
    StartConnectionThread(sock, ssl);
  }
}

}  // namespace

// "20/2/5" gives an interval of 2 x 1000 / 20 = 100 ms and 5 connections. "0/1/3" sets no interval
// but limits the connections to 3, and "abc" returns the defaults, which change nothing for the
// caller.
SmppThrottle ParseThrottleSpeed(std::string_view text) {
  SmppThrottle t;
  if (text.empty() || text[0] < '0' || text[0] > '9') return t;
  size_t pos = 0;
  auto digits = [&]() {
    uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Stops at 4294967295 instead of wrapping, so an overlong number cannot turn into a small
      // one.
      value = std::min<uint64_t>(value * 10 + uint64_t(text[pos] - '0'), 0xFFFFFFFFu);
      ++pos;
    }
    return uint32_t(value);
  };
  // Spaces are skipped only between N and the first slash: "10 /2" is read in full, while in "10/
  // 2" the space ends S as 0 and the rest is ignored.
  const uint32_t n = digits();
  while (pos < text.size() && text[pos] == ' ') ++pos;
  uint32_t seconds = 0;
  if (pos < text.size() && text[pos] == '/') {
    ++pos;
    seconds = digits();
    if (pos < text.size() && text[pos] == '/') {
      ++pos;
      t.max_connections = digits();
    }
  }
  if (n != 0) {
    // A missing S counts as one second, as does 0, so "10" and "10/0" both give 100 ms.
    if (seconds == 0) seconds = 1;
    t.sets_interval = true;
    // Rounded down to whole milliseconds: 3 messages in one second give 333, and more than 1000 a
    // second give 0.
    t.interval_ms = uint32_t(uint64_t(seconds) * 1000u / n);
  }
  return t;
}

std::string SmppSessionFlagFilePath(std::string_view address, uint16_t port, uint32_t bind_command,
                                    std::string_view user) {
  const char mode = bind_command == MORDAX_BIND_TRANSMITTER ? 'S'
                    : bind_command == MORDAX_BIND_RECEIVER  ? 'R'
                                                            : 'T';
  // The name comes from the client: it may name this one file and nothing else.
  std::string safe_user(user);
  for (char& ch : safe_user)
    if (ch == '/' || ch == '\\' || ch == ':' || uint8_t(ch) < 0x20) ch = '-';
  std::string name(address);
  ReplacePathSeparators(name);
  name += "-" + std::to_string(port) + "-" + mode + "-" + safe_user + ".FLG";
  return GetPrivateDataDirectory() + "SMPPData/ActiveUsers/" + name;
}

void ThreadListenForSMPPConnections(int listening_socket) {
  ListenLoop(listening_socket, false);
}

void ThreadListenForSSLSMPPConnections(int listening_socket) {
  ListenLoop(listening_socket, true);
}

bool StartSmppListeners(int smpp_socket, int smpp_ssl_socket) {
  bool ok = true;
  if (smpp_socket >= 0) {
    ok = StartFramedThread(kListenTag,
                           [smpp_socket] { ThreadListenForSMPPConnections(smpp_socket); });
  }
  if (smpp_ssl_socket >= 0 && SslAvailable()) {
    // The start stands first in the expression, so the SSL listener is started even when the plain
    // one failed, and ok still reports that failure.
    ok = StartFramedThread(
             kSslListenTag,
             [smpp_ssl_socket] { ThreadListenForSSLSMPPConnections(smpp_ssl_socket); }) &&
         ok;
  }
  return ok;
}

void ThreadProcessSMPPConnection(int sock) {
  InternalProcessSMPPConnection(sock, nullptr);
}

void ThreadProcessSSLSMPPConnection(int sock) {
  char text[2048] = "";
  void* session = nullptr;
  if (Fenlis().sslAcceptSession) session = Fenlis().sslAcceptSession(sock, text, sizeof text);
  if (session) {
    InternalProcessSMPPConnection(sock, session);
    return;
  }
  // The text stays empty when the plug-in has no accept function, which selects the fallback
  // message. InternalProcessSMPPConnection did not run, so the socket is closed here.
  DebugLog("ThreadProcessSSLSMPPConnection", text[0] ? text : "SSL is not available");
  CloseSocketGracefully(sock);
}

void InternalProcessSMPPConnection(int sock, void* ssl_session) {
  SmppConnection c;
  c.sock = sock;
  c.ssl = ssl_session;
  if (ssl_session) {
    const FenlisEntryPoints& f = Fenlis();
    c.tls = MordaxTlsIo{ssl_session, f.sslSend, f.sslRecv, f.sslDataPending};
    c.tls_io = &c.tls;
  }
  ReadPeer(c);
  DebugLogF(kTag, "Processing SMPP connection from %s...", c.address.c_str());
  c.settings = ReadServerSettings();

  const MordaxEntryPoints& m = Mordax();
  char user[MORDAX_LOGIN_TEXT_SIZE] = "";
  char password[MORDAX_LOGIN_TEXT_SIZE] = "";
  // Without the entry point, or when the wait brings no bind, the connection goes straight to
  // EndConnection: no reject is sent and the failed-login count does not rise.
  const bool bound =
      m.SMPPServerWaitForLogin &&
      m.SMPPServerWaitForLogin(sock, c.tls_io, g_login_wait_seconds.load(), user, password,
                               &c.login_value, &c.bind_command, &c.login_byte) != 0;
  if (bound) {
    // strnlen bounds the copy, so a text that fills its buffer without a terminator is not read
    // past the end.
    c.user.assign(user, strnlen(user, sizeof user));
    c.password.assign(password, strnlen(password, sizeof password));
    // The copy in c.password is kept for the session, because Revalidate compares it with the
    // stored password each time.
    std::fill(std::begin(password), std::end(password), '\0');
    if (CheckLogin(c))
      AcceptLogin(c);
    else
      RefuseLogin(c);
  }
  EndConnection(c);
}

uint32_t GetSmppFailedLoginCount() {
  return g_failed_logins.load();
}

void SetSmppServerTimingsForTests(uint32_t delay_unit_ms, uint32_t login_wait_seconds) {
  g_delay_unit_ms = delay_unit_ms;
  g_login_wait_seconds = login_wait_seconds;
}

void ResetSmppFailedLoginCountForTests() {
  g_failed_logins = 0;
}
