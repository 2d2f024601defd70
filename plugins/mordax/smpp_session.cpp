// The client entry points of libMordax.so: connect, bind, synchronous and windowed submits,
// yield, enquire_link, unbind, status texts.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "plugins/mordax/mordax_api.h"
#include "plugins/mordax/smpp_link_internal.h"

using mordax::Pdu;
using mordax::Role;
using mordax::Session;

namespace {

// Milliseconds for each address tried, not for the connect as a whole.
constexpr int kConnectTimeoutMs = 30000;

// Lets the host pass null for any text: null and "" mean the same from here on, and no std::string
// is built from a null pointer.
const char* Text(const char* s) {
  return s ? s : "";
}

// Connects with a time limit; the socket keeps the blocking mode it had.
bool ConnectWithin(int fd, const sockaddr* addr, socklen_t size, int timeout_ms) {
  // Non-blocking mode makes connect return at once with EINPROGRESS, so that poll can bound the
  // wait; the saved flags are put back at the end whatever the outcome.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool ok = ::connect(fd, addr, size) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    // A writable socket only says that the attempt ended. A refused connection also polls as 1,
    // and SO_ERROR then gives ECONNREFUSED, which becomes errno for the caller's log line.
    int error = 0;
    socklen_t length = sizeof error;
    ok = r == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    // On a timeout errno would still say EINPROGRESS.
    if (!ok && r == 0) errno = ETIMEDOUT;
    if (!ok && error) errno = error;
  }
  // Restoring the flags may overwrite errno, which SMPPConnect reads after a failure.
  const int saved = errno;
  ::fcntl(fd, F_SETFL, flags);
  errno = saved;
  return ok;
}

// Waits for the answer of a simple request; its status, or a plug-in failure.
int32_t AwaitAnswer(Session& s, uint32_t sequence, uint64_t timeout_ms, Pdu* response = nullptr) {
  // SendRequest returns 0 when the send failed, so there is no entry to wait for or forget.
  if (!sequence) return MORDAX_STATUS_LINK_FAILED;
  // The caller holds the session's mutex. Other PDUs arriving meanwhile are handled too, which can
  // change the table of requests, so the entry is looked up afresh each time and no pointer is
  // kept across rounds.
  const bool answered = s.Serve(mordax::NowMillis() + timeout_ms, [&] {
    const mordax::Outstanding* o = s.Find(sequence);
    return o && o->answered;
  });
  const mordax::Outstanding* o = s.Find(sequence);
  // Three outcomes: an answer gives the peer's own status (a refused password gives 0x0E, returned
  // as 14), silence on a working link gives the timeout status, and a broken link keeps this
  // default.
  int32_t status = MORDAX_STATUS_LINK_FAILED;
  if (answered && o) {
    status = int32_t(o->status);
    if (response) *response = o->response;
  } else if (!s.broken()) {
    status = MORDAX_STATUS_TIMEOUT;
  }
  // Must come after the copy above, since it erases the entry o points to. It also runs after a
  // timeout, so requests nobody waits for do not pile up.
  s.Forget(sequence);
  return status;
}

// Copies the host's arguments into strings of our own. receipt_message_id stays empty because it
// belongs to receipts delivered by a server.
mordax::OutboundMessage Outbound(const char* sender, const char* recipient, unsigned char pid,
                                 unsigned char dcs, const char* udh_hex, const char* data,
                                 unsigned flags, int binary, const char* options) {
  mordax::OutboundMessage m;
  m.sender = Text(sender);
  m.recipient = Text(recipient);
  m.pid = pid;
  m.dcs = dcs;
  m.udh_hex = Text(udh_hex);
  m.data = Text(data);
  m.flags = flags;
  m.binary = binary != 0;
  m.options = Text(options);
  return m;
}

// Builds and sends one message; the group, or null with *status set when nothing went out.
std::shared_ptr<mordax::MessageGroup> StartSubmit(Session& s, const mordax::OutboundMessage& m,
                                                  uint64_t default_timeout_ms, uint8_t* entry,
                                                  int32_t* status) {
  if (s.broken() || !s.bound) {
    *status = MORDAX_STATUS_LINK_FAILED;
    return nullptr;
  }
  // Each call takes a new reference, even for a text that fits in one PDU or is then rejected. It
  // has 16 bits, so 65535 is followed by 0.
  mordax::BuiltMessage built =
      mordax::BuildMessagePdus(m, mordax::kSubmitSm, s.version, s.NextReference());
  if (built.status != 0) {
    mordax::DebugLog("SMPPSubmitMessage", "%s: message to %s not sent: %s", s.name.c_str(),
                     m.recipient.c_str(), built.error.c_str());
    *status = built.status;
    return nullptr;
  }
  // Shared because the session tracks the group until it completes; an asynchronous caller can
  // therefore drop the returned pointer.
  auto group = std::make_shared<mordax::MessageGroup>();
  group->wants_receipt =
      (m.flags & (mordax::kFlagReceiptRequested | mordax::kFlagNonDeliveryReceiptRequested)) != 0;
  // CommandTimeout= in the options wins over the caller's default: 30 gives 30000 ms. Widening
  // before the multiplication matters, as 4294968 seconds in milliseconds no longer fits in 32
  // bits.
  const uint64_t timeout =
      built.timeout_seconds ? uint64_t(built.timeout_seconds) * 1000 : default_timeout_ms;
  group->deadline_ms = mordax::NowMillis() + timeout;
  // False means that no PDU went out and the entry is untouched, so the status returned is the
  // only report. A failure after the first PDU reaches the host through the group instead.
  if (!s.SendMessage(built.pdus, group, entry)) {
    *status = s.broken() ? MORDAX_STATUS_LINK_FAILED : MORDAX_STATUS_BAD_REQUEST;
    return nullptr;
  }
  *status = 0;
  return group;
}

}  // namespace

extern "C" {

void SMPPSetDebugMode(int on) {
  mordax::SetDebugMode(on != 0);
}

// Returns 0 or 1, not an SMPP status. A new session is made each time, so nothing such as an
// earlier bind carries over. Its mutex stays locked while resolving and connecting, so other calls
// on this socket wait.
int SMPPConnect(int socket, const char* interface_name, const char* host, unsigned port) {
  std::shared_ptr<Session> s = mordax::NewSession(socket, Role::kClient);
  std::lock_guard lock(s->mutex);
  s->name = Text(interface_name);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  sockaddr_storage own{};
  socklen_t own_size = sizeof own;
  // Only addresses of the socket's own family can be tried on it.
  hints.ai_family = ::getsockname(socket, reinterpret_cast<sockaddr*>(&own), &own_size) == 0
                        ? own.ss_family
                        : AF_UNSPEC;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(Text(host), service.c_str(), &hints, &found);
  if (rc != 0) {
    mordax::DebugLog("SMPPConnect", "%s: cannot resolve %s: %s", s->name.c_str(), Text(host),
                     gai_strerror(rc));
    // Anyone already holding this session sees it broken; once it is forgotten, later calls find
    // none for the socket.
    s->Break("not connected");
    mordax::ForgetSession(socket, s.get());
    return 1;
  }
  bool connected = false;
  // Addresses are tried in the resolver's order until one connects.
  for (addrinfo* a = found; a && !connected; a = a->ai_next)
    connected = ConnectWithin(socket, a->ai_addr, a->ai_addrlen, kConnectTimeoutMs);
  const int error = errno;
  ::freeaddrinfo(found);
  if (!connected) {
    mordax::DebugLog("SMPPConnect", "%s: cannot connect to %s:%u: %s", s->name.c_str(), Text(host),
                     port, std::strerror(error));
    s->Break("not connected");
    // The host closes a socket that did not connect without unbinding it.
    mordax::ForgetSession(socket, s.get());
    return 1;
  }
  mordax::DebugLog("SMPPConnect", "%s: connected to %s:%u", s->name.c_str(), Text(host), port);
  return 0;
}

int SMPPBind(int socket, MordaxTlsIo* tls, const char* interface_name, unsigned version,
             unsigned mode, const char* user, const char* password, const char* system_type) {
  return SMPPBindAddressRange(socket, tls, interface_name, version, mode, user, password,
                              system_type, nullptr, 0, 0);
}

int SMPPBindAddressRange(int socket, MordaxTlsIo* tls, const char* interface_name, unsigned version,
                         unsigned mode, const char* user, const char* password,
                         const char* system_type, const char* address_range, int addr_ton,
                         int addr_npi) {
  // Both go into one octet, where a cast would turn 300 into 44. Negative values are accepted and
  // become 0 below.
  if (addr_ton > 255 || addr_npi > 255) return MORDAX_STATUS_BAD_REQUEST;
  std::shared_ptr<Session> s = mordax::SessionFor(socket, Role::kClient);
  std::lock_guard lock(s->mutex);
  s->tls = tls;
  s->name = Text(interface_name);
  // Anything but 0x33 counts as 0x34. Submits use this stored version and ignore the one passed to
  // them.
  s->version = version == 0x33 ? 0x33 : 0x34;
  Pdu bind;
  switch (mode) {
    case MORDAX_BIND_RECEIVER:
      bind.command_id = mordax::kBindReceiver;
      break;
    case MORDAX_BIND_TRANSCEIVER:
      bind.command_id = mordax::kBindTransceiver;
      break;
    // An unknown mode also binds as transmitter.
    default:
      bind.command_id = mordax::kBindTransmitter;
      break;
  }
  bind.system_id = Text(user);
  bind.password = Text(password);
  bind.system_type = Text(system_type);
  bind.address_range = Text(address_range);
  bind.addr_ton = uint8_t(addr_ton < 0 ? 0 : addr_ton);
  bind.addr_npi = uint8_t(addr_npi < 0 ? 0 : addr_npi);
  bind.interface_version = uint8_t(s->version);
  std::string error;
  std::string unused;
  // A trial encoding whose bytes are dropped. Without it a 9-character password would fail inside
  // SendRequest and be reported as a failed link instead of a bad request.
  if (!mordax::EncodePdu(bind, unused, &error)) {
    // The standard's field sizes: system_id 15, password 8, system_type 12 characters.
    mordax::DebugLog("SMPPBind", "%s: bind not sent: %s", s->name.c_str(), error.c_str());
    return MORDAX_STATUS_BAD_REQUEST;
  }
  const int32_t status = AwaitAnswer(*s, s->SendRequest(bind), mordax::kBindTimeoutMs);
  // A refused or unanswered bind leaves this false, also after an earlier success, and StartSubmit
  // then sends nothing.
  s->bound = status == 0;
  s->bind_command = mode;
  mordax::DebugLog("SMPPBind", "%s: bind as %s: %s", s->name.c_str(),
                   mordax::CommandName(bind.command_id), mordax::StatusText(status));
  return status;
}

int SMPPSubmitMessage(int socket, MordaxTlsIo* tls, const char* interface_name, unsigned version,
                      const char* sender, const char* recipient, unsigned char pid,
                      unsigned char dcs, const char* udh_hex, const char* data, unsigned flags,
                      int binary, char* message_id, const char* gateway_id, const char* options) {
  (void)version;
  (void)gateway_id;
  std::shared_ptr<Session> s = mordax::FindSession(socket);
  if (!s) return MORDAX_STATUS_LINK_FAILED;
  std::lock_guard lock(s->mutex);
  s->tls = tls;
  if (interface_name && *interface_name) s->name = interface_name;
  const mordax::OutboundMessage m =
      Outbound(sender, recipient, pid, dcs, udh_hex, data, flags, binary, options);
  int32_t status = 0;
  std::shared_ptr<mordax::MessageGroup> group =
      StartSubmit(*s, m, mordax::kSubmitTimeoutMs, nullptr, &status);
  if (!group) return status;
  // The mutex is held for the whole wait and callbacks run under it, so a callback must not call
  // an entry point for the same socket.
  s->Serve(group->deadline_ms, [&] { return group->complete; });
  // Serve can return with answers still missing. Completing the group here sets its status and
  // removes its requests before the result is read.
  if (!group->complete) s->Complete(*group, MORDAX_STATUS_TIMEOUT);
  // The buffer needs MORDAX_MESSAGE_ID_SIZE bytes: a longer id is cut to leave room for the NUL,
  // and a missing one gives "". It is not written when nothing was sent.
  if (message_id) {
    const size_t n = std::min<size_t>(group->message_id.size(), MORDAX_MESSAGE_ID_SIZE - 1);
    std::memcpy(message_id, group->message_id.data(), n);
    message_id[n] = 0;
  }
  return group->status;
}

int SMPPSubmitMessageAsync(int socket, MordaxTlsIo* tls, const char* interface_name,
                           unsigned version, const char* sender, const char* recipient,
                           unsigned char pid, unsigned char dcs, const char* udh_hex,
                           const char* data, unsigned flags, int binary, char* message_id,
                           const char* gateway_id, const char* options, void* entry) {
  (void)version;
  (void)gateway_id;
  (void)message_id;
  auto* block = static_cast<uint8_t*>(entry);
  // Refused before anything is read from it, so the host's entry stays as it was.
  if (!block || reinterpret_cast<uintptr_t>(block) % 4 != 0) return MORDAX_STATUS_BAD_REQUEST;
  std::shared_ptr<Session> s = mordax::FindSession(socket);
  if (!s) return MORDAX_STATUS_LINK_FAILED;
  std::lock_guard lock(s->mutex);
  s->tls = tls;
  if (interface_name && *interface_name) s->name = interface_name;
  uint32_t timeout_seconds = 0;
  // The entry's own limit in seconds, 0 for the default. With 10 here and CommandTimeout=30 in the
  // options, the message gets 30 seconds.
  std::memcpy(&timeout_seconds, block + MORDAX_ASYNC_COMMAND_TIMEOUT, sizeof timeout_seconds);
  const uint64_t timeout_ms =
      timeout_seconds ? uint64_t(timeout_seconds) * 1000 : mordax::kSubmitTimeoutMs;
  const mordax::OutboundMessage m =
      Outbound(sender, recipient, pid, dcs, udh_hex, data, flags, binary, options);
  int32_t status = 0;
  // Set only around this send, so synchronous submits and other requests are not held back.
  s->holding_now = s->hold_submits;
  // The group is not needed here: 0 means accepted, and the outcome is written later into block,
  // which must stay valid until then.
  StartSubmit(*s, m, timeout_ms, block, &status);
  s->holding_now = false;
  return status;
}

int SMPPHoldSubmits(int socket, MordaxTlsIo* tls, const char* interface_name, int hold) {
  std::shared_ptr<Session> s = mordax::FindSession(socket);
  if (!s) return MORDAX_STATUS_LINK_FAILED;
  std::lock_guard lock(s->mutex);
  s->tls = tls;
  if (interface_name && *interface_name) s->name = interface_name;
  s->hold_submits = hold != 0;
  // Runs when holding is switched off as well as on; otherwise PDUs already held would wait for
  // the session's next send.
  return s->FlushHeldSubmits() ? 0 : MORDAX_STATUS_LINK_FAILED;
}

void SMPPYield(int socket, MordaxTlsIo* tls, const char* interface_name, unsigned version,
               unsigned wait_ms, int* link_error) {
  (void)version;
  std::shared_ptr<Session> s = mordax::FindSession(socket);
  if (!s) {
    // link_error is only ever set to 1, so the host must clear it before the call.
    if (link_error) *link_error = 1;
    return;
  }
  std::lock_guard lock(s->mutex);
  s->tls = tls;
  if (interface_name && *interface_name) s->name = interface_name;
  // Only completions after this point end the wait: starting at 7, the eighth returns at once,
  // while received messages alone do not. With wait_ms 0, only what is already waiting is handled.
  const uint64_t start = s->completions();
  s->Serve(mordax::NowMillis() + wait_ms, [&] { return s->completions() != start; });
  if (s->broken() && link_error) *link_error = 1;
}

int SMPPCheckLinkStatus(int socket, MordaxTlsIo* tls, const char* interface_name) {
  (void)interface_name;
  std::shared_ptr<Session> s = mordax::FindSession(socket);
  if (!s) return 0;
  std::lock_guard lock(s->mutex);
  s->tls = tls;
  if (!s->bound || s->broken()) return 0;
  // Looks at the socket without sending anything. Breaking the session here completes its
  // outstanding messages as failed, so their entries do not wait for a time limit.
  if (!s->ConnectionAlive()) {
    s->Break("connection closed by the peer");
    return 0;
  }
  return 1;
}

int SMPPEnquireLink(int socket, MordaxTlsIo* tls, const char* interface_name, unsigned version) {
  (void)version;
  std::shared_ptr<Session> s = mordax::FindSession(socket);
  if (!s) return MORDAX_STATUS_LINK_FAILED;
  std::lock_guard lock(s->mutex);
  s->tls = tls;
  if (interface_name && *interface_name) s->name = interface_name;
  if (s->broken()) return MORDAX_STATUS_LINK_FAILED;
  Pdu enquire;
  enquire.command_id = mordax::kEnquireLink;
  return AwaitAnswer(*s, s->SendRequest(enquire), mordax::kEnquireTimeoutMs);
}

void SMPPUnbind(int socket, MordaxTlsIo* tls, const char* interface_name, unsigned version) {
  (void)version;
  std::shared_ptr<Session> s = mordax::FindSession(socket);
  if (!s) return;
  {
    std::lock_guard lock(s->mutex);
    s->tls = tls;
    if (interface_name && *interface_name) s->name = interface_name;
    if (!s->broken()) {
      Pdu unbind;
      unbind.command_id = mordax::kUnbind;
      // The answer's status is ignored: the session ends either way, after at most the unbind time
      // limit.
      AwaitAnswer(*s, s->SendRequest(unbind), mordax::kUnbindTimeoutMs);
    }
    // Messages still unanswered complete as failed here, so no asynchronous entry is left open.
    // The socket itself is left for the host to close.
    s->Break("unbound");
  }
  // The local pointer keeps the session, and the mutex just released, alive until this returns.
  mordax::ForgetSession(socket, s.get());
}

const char* SMPPErrorText(int status) {
  return mordax::StatusText(status);
}

// One callback serves every client session, not one per socket.
void SMPPSetReceiveMessageCallback(SMPPReceiveMessageCallbackFn callback) {
  mordax::SetClientCallback(callback);
}

void SMPPReceiveFromAsyncQ(const char* interface_name) {
  (void)interface_name;
}

}  // extern "C"
