// SMPP sessions on sockets: I/O, outstanding requests, completion and the answers of every
// state, shared by the client and server entry points.
#include "plugins/mordax/smpp_link_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

namespace mordax {

namespace {

std::atomic<SMPPReceiveMessageCallbackFn> g_client_callback{nullptr};
std::atomic<SMPPServerReceiveMessageCallbackFn> g_server_callback{nullptr};
std::atomic<SMPPServerActivityCallbackFn> g_activity_callback{nullptr};

// The session table (see the header). Handles count up from 1 and are never given out twice.
std::mutex g_sessions_mutex;
std::unordered_map<uint64_t, std::shared_ptr<Session>> g_sessions;  // by handle
std::unordered_map<int, uint64_t> g_socket_handles;                 // socket -> current handle
std::atomic<uint64_t> g_last_handle{0};
// Moves whenever a socket number gets or loses its session.
std::atomic<uint64_t> g_table_changes{0};

// The client session this thread found last, with the table as it was then: a thread that
// drives one link asks for it at every submit and yield, and the table still names it for
// that number unless it changed since. A client socket comes back only through a connect,
// which makes a new session, so its identity need not be looked at every time.
struct FoundClient {
  int fd = -1;
  uint64_t table = 0;
  std::weak_ptr<Session> session;
};
thread_local FoundClient t_found;

constexpr int kSendStallMs = 30000;
constexpr size_t kReadChunk = 16384;
// How long a read that found the socket open stands in for a look at it.
constexpr uint64_t kOpenReadValidMs = 10;

// The flags other threads of the host read while the plug-in writes (the client entry's done
// and cancel flags, 4-byte aligned) are atomics; every other field is plain memory written
// before the done flag, and the server entry is only read on the thread that yields.
int32_t LoadAtomic(const uint8_t* at) {
  return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(const_cast<uint8_t*>(at)))
      .load(std::memory_order_acquire);
}

void StoreAtomic(uint8_t* at, int32_t value) {
  std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(at)).store(value, std::memory_order_release);
}

int32_t LoadPlain(const uint8_t* at) {
  int32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void StorePlain(uint8_t* at, int32_t value) {
  std::memcpy(at, &value, sizeof value);
}

// Copies text into a host buffer of size bytes, always NUL-terminated.
void CopyText(uint8_t* at, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(at, text.data(), n);
  at[n] = 0;
}

bool HasLowerHexLetter(const std::string& id) {
  for (char c : id)
    if (c >= 'a' && c <= 'f') return true;
  return false;
}

// The file behind a socket number: device and inode, zero when the number is not open.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
};

FileIdentity IdentityOf(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

std::string PeerAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t size = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return {};
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  else if (addr.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  return text;
}

}  // namespace

SMPPReceiveMessageCallbackFn ClientCallback() {
  return g_client_callback.load();
}
SMPPServerReceiveMessageCallbackFn ServerCallback() {
  return g_server_callback.load();
}
SMPPServerActivityCallbackFn ActivityCallback() {
  return g_activity_callback.load();
}
void SetClientCallback(SMPPReceiveMessageCallbackFn callback) {
  g_client_callback.store(callback);
}
void SetServerCallback(SMPPServerReceiveMessageCallbackFn callback) {
  g_server_callback.store(callback);
}
void SetActivityCallback(SMPPServerActivityCallbackFn callback) {
  g_activity_callback.store(callback);
}

uint64_t NowMillis() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

Session::Session(int fd_in, Role role_in, uint64_t handle_in)
    : fd(fd_in),
      role(role_in),
      handle(handle_in),
      socket_device(IdentityOf(fd_in).device),
      socket_inode(IdentityOf(fd_in).inode) {
  // Concatenation references start apart per session, so two links never reuse one at once.
  std::random_device seed;
  reference_ = uint16_t(seed());
  if (role == Role::kServer) peer_address = PeerAddress(fd);
}

Session::~Session() {
  // An entry handed to us is always completed, also when the session just goes away.
  for (auto& group : std::vector<std::shared_ptr<MessageGroup>>(groups_))
    Complete(*group, MORDAX_STATUS_LINK_FAILED);
}

void Session::Break(const std::string& why, bool notify) {
  if (broken_) return;
  broken_ = true;
  bound = false;
  held_out_.clear();  // the groups complete as failed: nothing of theirs goes out
  DebugLog("SMPPLink", "socket %d (%s, session %llu): session ends: %s", fd, name.c_str(),
           static_cast<unsigned long long>(handle), why.c_str());
  for (auto& group : std::vector<std::shared_ptr<MessageGroup>>(groups_))
    Complete(*group, MORDAX_STATUS_LINK_FAILED);
  if (role == Role::kServer && notify)
    if (SMPPServerActivityCallbackFn activity = ActivityCallback()) activity(fd, 1);
}

uint32_t Session::NextSequence() {
  // Sequence numbers run 1..0x7FFFFFFF.
  sequence_ = sequence_ >= 0x7FFFFFFF ? 1 : sequence_ + 1;
  return sequence_;
}

bool Session::WriteAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t chunk = std::min<size_t>(bytes.size() - done, 1 << 30);
    if (tls) {
      const int n = tls->send(tls->ssl, bytes.data() + done, int(chunk));
      if (n < 1) return false;
      done += size_t(n);
      continue;
    }
    const ssize_t n = ::send(fd, bytes.data() + done, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A peer that stops reading must not hold the caller forever.
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, kSendStallMs);
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      errno = r == 0 ? ETIMEDOUT : errno;
    }
    return false;
  }
  return true;
}

bool Session::AppendEncoded(Pdu& pdu, std::string& out) {
  if (pdu.sequence_number == 0) pdu.sequence_number = NextSequence();
  std::string bytes, error;
  if (!EncodePdu(pdu, bytes, &error)) {
    DebugLog("SMPPLink", "socket %d: cannot encode %s: %s", fd, CommandName(pdu.command_id),
             error.c_str());
    return false;
  }
  if (DebugMode()) DebugLog("SMPPSend", "socket %d: %s", fd, DumpPdu(pdu).c_str());
  out += bytes;
  return true;
}

bool Session::SendBytes(const std::string& bytes) {
  if (broken_) return false;
  if (!WriteAll(bytes)) {
    Break(std::string("send failed: ") + std::strerror(errno));
    return false;
  }
  return true;
}

bool Session::Send(Pdu& pdu) {
  if (broken_) return false;
  // Anything else goes out behind the held submits, in the same write.
  if (!AppendEncoded(pdu, held_out_)) return false;
  if (holding_now && held_out_.size() < kMaxHeldSubmitBytes) return true;
  return FlushHeldSubmits();
}

bool Session::FlushHeldSubmits() {
  if (broken_) return false;
  if (held_out_.empty()) return true;
  std::string bytes;
  bytes.swap(held_out_);
  const bool sent = SendBytes(bytes);
  // A holding session keeps the buffer's room for its next batch; others keep none.
  bytes.clear();
  if (hold_submits && held_out_.empty()) held_out_.swap(bytes);
  return sent;
}

uint32_t Session::SendRequest(Pdu& pdu, std::shared_ptr<MessageGroup> group) {
  pdu.sequence_number = NextSequence();
  Outstanding& o = outstanding_[pdu.sequence_number];
  o.command_id = pdu.command_id;
  o.group = std::move(group);
  const uint32_t sequence = pdu.sequence_number;
  if (!Send(pdu)) {
    outstanding_.erase(sequence);
    return 0;
  }
  return sequence;
}

void Session::Answer(const Pdu& request, uint32_t status) {
  Pdu response;
  response.command_id = request.command_id | kResponseBit;
  response.command_status = status;
  response.sequence_number = request.sequence_number;
  Send(response);
}

const Outstanding* Session::Find(uint32_t sequence) const {
  auto it = outstanding_.find(sequence);
  return it == outstanding_.end() ? nullptr : &it->second;
}

bool Session::SendMessage(std::vector<Pdu>& pdus, const std::shared_ptr<MessageGroup>& group,
                          uint8_t* client_entry, uint8_t* server_entry) {
  group->answers_missing = pdus.size();
  groups_.push_back(group);
  for (size_t i = 0; i < pdus.size(); ++i) {
    const uint32_t sequence = SendRequest(pdus[i], group);
    if (!sequence) {
      // The link broke (the group is complete now) or a PDU could not be encoded.
      if (!group->complete) Complete(*group, MORDAX_STATUS_BAD_REQUEST);
      return i > 0;
    }
    group->sequences.push_back(sequence);
    if (i == 0) {
      group->client_entry = client_entry;
      group->server_entry = server_entry;
    }
  }
  return true;
}

void Session::Complete(MessageGroup& group, int32_t status) {
  if (group.complete) return;
  group.complete = true;
  if (status != 0 && group.status == 0) group.status = status;
  for (uint32_t sequence : group.sequences) outstanding_.erase(sequence);
  for (auto it = groups_.begin(); it != groups_.end(); ++it) {
    if (it->get() == &group) {
      groups_.erase(it);
      break;
    }
  }
  if (uint8_t* entry = group.client_entry) {
    const bool track = group.status == 0 && group.wants_receipt && !group.message_id.empty();
    StorePlain(entry + MORDAX_ASYNC_STATUS, group.status);
    CopyText(entry + MORDAX_ASYNC_MESSAGE_ID, MORDAX_MESSAGE_ID_SIZE, group.message_id);
    StorePlain(entry + MORDAX_ASYNC_TRACK, track ? 1 : 0);
    // Done last, with release order: the host may free the entry as soon as it sees it.
    StoreAtomic(entry + MORDAX_ASYNC_DONE, 1);
    group.client_entry = nullptr;
    ++completions_;
  }
  if (uint8_t* entry = group.server_entry) {
    StorePlain(entry + MORDAX_SERVER_ASYNC_RESULT, group.status);
    std::atomic_thread_fence(std::memory_order_release);
    StorePlain(entry + MORDAX_SERVER_ASYNC_DONE, 1);
    group.server_entry = nullptr;
    ++completions_;
  }
}

void Session::CheckTimers() {
  if (groups_.empty()) return;
  const uint64_t now = NowMillis();
  // Mostly nothing is due: the list is copied (completing a group changes it) only when it is.
  const bool any_due = std::any_of(groups_.begin(), groups_.end(), [&](const auto& group) {
    return now >= group->deadline_ms ||
           (group->client_entry && LoadAtomic(group->client_entry + MORDAX_ASYNC_CANCEL) != 0) ||
           (group->server_entry &&
            LoadPlain(group->server_entry + MORDAX_SERVER_ASYNC_CANCELLED) != 0) ||
           group->cancel_deadline_ms != 0;
  });
  if (!any_due) return;
  for (auto& group : std::vector<std::shared_ptr<MessageGroup>>(groups_)) {
    const bool cancel =
        group->client_entry   ? LoadAtomic(group->client_entry + MORDAX_ASYNC_CANCEL) != 0
        : group->server_entry ? LoadPlain(group->server_entry + MORDAX_SERVER_ASYNC_CANCELLED) != 0
                              : false;
    if (cancel && group->cancel_deadline_ms == 0) {
      // A late answer is still taken, but only for a short while: the host is draining.
      const uint64_t grace =
          std::min(kCancelGraceMs, group->deadline_ms - std::min(group->deadline_ms, now));
      group->cancel_deadline_ms = now + grace;
    }
    const bool cancelled = group->cancel_deadline_ms && now >= group->cancel_deadline_ms;
    if (now >= group->deadline_ms || cancelled) {
      DebugLog("SMPPLink", "socket %d: %s without an answer", fd,
               cancelled ? "cancelled message" : "message timed out");
      Complete(*group, MORDAX_STATUS_TIMEOUT);
    }
  }
}

bool Session::ConnectionAlive() {
  if (broken_) return false;
  // A read since the last look found the connection open (it would have seen the peer's close
  // or a reset): the socket need not be asked again.
  if (open_read_ms_ != 0) {
    const bool recent = NowMillis() - open_read_ms_ <= kOpenReadValidMs;
    open_read_ms_ = 0;
    if (recent) return true;
  }
  if (!tls && role == Role::kClient) {
    // One read answers it; what it brings waits in the reader for the next serve.
    char chunk[kReadChunk];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) reader_.Feed(std::string_view(chunk, size_t(n)));
    if (n == 0) return false;
    return n > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  if (r < 0) return errno == EINTR;
  if (r == 0) return true;
  if (p.revents & (POLLERR | POLLNVAL)) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  return true;
}

bool Session::ReadAndHandle(int wait_ms) {
  bool handled = false;
  bool read_first = true;
  for (;;) {
    const bool held_full = role == Role::kServer && held_.size() >= kMaxHeldAnswers;
    // Whole PDUs already buffered come first.
    while (!held_full) {
      Pdu pdu;
      DecodeResult r = reader_.Next(pdu);
      if (r.status == DecodeStatus::kNeedMore) break;
      Handle(pdu, r);
      handled = true;
      if (broken_) return true;
      // A bind waits for the host's answer before anything sent after it is handled, so a
      // submission in the same write is not refused as unbound.
      if (login_pending) return true;
      // Answers that became due go out before the next PDU is taken.
      if (stop_on_wake && wake_fd >= 0 && !held_.empty()) {
        pollfd w{wake_fd, POLLIN, 0};
        if (::poll(&w, 1, 0) > 0) {
          woken = true;
          return true;
        }
      }
    }
    if (handled) return true;
    const bool watch_wake = stop_on_wake && wake_fd >= 0;
    if (held_full) {
      // The host answers first; until then the client's PDUs wait in the socket.
      if (!watch_wake) return false;
      pollfd w{wake_fd, POLLIN, 0};
      if (::poll(&w, 1, wait_ms) > 0) woken = true;
      return false;
    }
    // A plain socket is read first and polled only when nothing waits: answers have mostly come
    // by the time the host yields.
    const bool plain = !tls && !watch_wake;
    const bool skip_poll = plain && read_first;
    // TLS may hold decrypted bytes the socket no longer shows.
    if (!skip_poll && !(tls && tls->pending(tls->ssl) > 0)) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int r = ::poll(p, watch_wake ? 2 : 1, wait_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        Break(std::string("poll failed: ") + std::strerror(errno));
        return false;
      }
      if (r == 0) return false;
      if (watch_wake && p[1].revents != 0) woken = true;
      if (p[0].revents == 0) return false;
    }
    // On the stack: sessions the host never ends explicitly keep no read buffer of their own.
    char chunk[kReadChunk];
    ssize_t n;
    if (tls) {
      n = tls->recv(tls->ssl, chunk, int(sizeof chunk));
    } else {
      n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (skip_poll) {
          if (errno == EINTR) continue;
          open_read_ms_ = NowMillis();
          if (wait_ms == 0) return false;
          read_first = false;  // nothing waits: the poll waits for it, then the read
          continue;
        }
        wait_ms = 0;
        continue;
      }
    }
    if (n == 0) {
      Break("connection closed by the peer");
      return false;
    }
    if (n < 0) {
      Break(std::string("receive failed: ") + std::strerror(errno));
      return false;
    }
    if (plain) open_read_ms_ = NowMillis();
    read_first = true;
    reader_.Feed(std::string_view(chunk, size_t(n)));
    wait_ms = 0;
  }
}

void Session::Handle(Pdu& pdu, const DecodeResult& result) {
  if (role == Role::kServer)
    if (SMPPServerActivityCallbackFn activity = ActivityCallback()) activity(fd, 0);
  if (result.status == DecodeStatus::kBadFrame) {
    DebugLog("SMPPLink", "socket %d: %s", fd, result.error.c_str());
    Pdu nack;
    nack.command_id = kGenericNack;
    nack.command_status = result.nack_status;
    nack.sequence_number = pdu.sequence_number;
    Send(nack);
    Break("unreadable PDU stream");
    return;
  }
  if (DebugMode()) DebugLog("SMPPReceive", "socket %d: %s", fd, DumpPdu(pdu).c_str());
  if (result.status == DecodeStatus::kBadBody) {
    DebugLog("SMPPLink", "socket %d: bad %s seq=%u: %s", fd, CommandName(pdu.command_id),
             pdu.sequence_number, result.error.c_str());
    if (pdu.command_id & kResponseBit) {
      HandleResponse(pdu, false);
    } else if (NeedsResponse(pdu.command_id)) {
      Pdu nack;
      nack.command_id = kGenericNack;
      nack.command_status = result.nack_status;
      nack.sequence_number = pdu.sequence_number;
      Send(nack);
    }
    return;
  }

  switch (pdu.command_id) {
    case kEnquireLink:
      Answer(pdu, kOk);
      return;
    case kUnbind:
      if (!held_.empty()) {
        // Answered after the submissions before it.
        HeldAnswer h;
        h.command_id = pdu.command_id;
        h.sequence = pdu.sequence_number;
        h.ready = true;
        h.unbind = true;
        held_.push_back(std::move(h));
        return;
      }
      Answer(pdu, kOk);
      Break("unbind by the peer");
      return;
    case kGenericNack:
      HandleResponse(pdu, true);
      return;
    case kAlertNotification:
    case kOutbind:
      return;  // nothing to answer
    case kDeliverSm:
    case kDataSm:
      if (role == Role::kClient) {
        HandleClientMessage(pdu);
        return;
      }
      if (pdu.command_id == kDataSm) {
        HandleServerSubmission(pdu);
        return;
      }
      Answer(pdu, kInvalidBindStatus);
      return;
    case kSubmitSm:
      if (role == Role::kServer) {
        HandleServerSubmission(pdu);
        return;
      }
      Answer(pdu, kInvalidBindStatus);
      return;
    case kBindReceiver:
    case kBindTransmitter:
    case kBindTransceiver:
      HandleBind(pdu);
      return;
    default:
      break;
  }
  if (pdu.command_id & kResponseBit) {
    HandleResponse(pdu, true);
    return;
  }
  Pdu nack;
  nack.command_id = kGenericNack;
  nack.command_status = kInvalidCommandId;
  nack.sequence_number = pdu.sequence_number;
  Send(nack);
}

void Session::HandleResponse(const Pdu& pdu, bool body_ok) {
  auto it = outstanding_.find(pdu.sequence_number);
  if (it == outstanding_.end()) {
    DebugLog("SMPPLink", "socket %d: %s seq=%u matches no request", fd, CommandName(pdu.command_id),
             pdu.sequence_number);
    return;
  }
  Outstanding& o = it->second;
  const bool nack = pdu.command_id == kGenericNack;
  if (!nack && pdu.command_id != (o.command_id | kResponseBit)) {
    DebugLog("SMPPLink", "socket %d: %s seq=%u answers %s", fd, CommandName(pdu.command_id),
             pdu.sequence_number, CommandName(o.command_id));
    return;
  }
  // A generic_nack always refuses; one with status 0 would otherwise read as success.
  const uint32_t status = nack && pdu.command_status == 0 ? kInvalidCommandId : pdu.command_status;
  if (!o.group) {
    o.answered = true;
    o.status = status;
    if (body_ok) o.response = pdu;
    return;
  }
  std::shared_ptr<MessageGroup> group = o.group;
  outstanding_.erase(it);
  if (status != 0 && group->status == 0) group->status = int32_t(status);
  if (status == 0 && group->message_id.empty() && !group->sequences.empty() &&
      group->sequences.front() == pdu.sequence_number) {
    group->message_id = pdu.message_id;
    if (version == 0x33 && HasLowerHexLetter(pdu.message_id)) lower_case_ids = true;
  }
  if (group->answers_missing > 0) --group->answers_missing;
  if (group->answers_missing == 0) Complete(*group, 0);
}

void Session::HandleClientMessage(const Pdu& pdu) {
  InboundMessage m = ParseInboundMessage(pdu);
  const std::string orig = m.receipt_id;
  // SMPP 3.3 receipts give the id in decimal where the submit answer gave it in hex.
  if (version == 0x33 && (m.flags & kFlagIsReceipt) && !pdu.FindTlv(kTagReceiptedMessageId))
    m.receipt_id = ReceiptIdAsHex(orig, lower_case_ids);
  const std::string extra = BuildExtraParameters(m, orig);
  const std::string udh = m.udh_hex;
  SMPPReceiveMessageCallbackFn callback = ClientCallback();
  int taken = 0;
  if (callback)
    taken =
        callback(name.c_str(), m.sender.c_str(), m.recipient.c_str(), m.pid, m.dcs, udh.c_str(),
                 m.data.c_str(), m.flags, m.binary ? 1 : 0, m.receipt_id.c_str(), extra.c_str());
  // Refused messages are left with the SMSC, which delivers them again later.
  Answer(pdu, taken == 1 ? kOk : kReceiverTemporaryError);
}

void Session::HandleServerSubmission(const Pdu& pdu) {
  if (!bound || bind_command == MORDAX_BIND_RECEIVER) {
    Answer(pdu, kInvalidBindStatus);
    return;
  }
  InboundMessage m = ParseInboundMessage(pdu);
  InboundMessage for_extra = m;
  for_extra.flags &= ~kFlagIsReceipt;  // a client's receipt needs no resolving here
  const std::string extra = BuildExtraParameters(for_extra, "");
  char message_id[MORDAX_SERVER_MESSAGE_ID_SIZE] = "";
  int32_t status = kSystemError;
  if (SMPPServerReceiveMessageCallbackFn callback = ServerCallback())
    status = callback(peer_address.c_str(), name.c_str(), m.sender.c_str(), m.recipient.c_str(),
                      m.pid, m.dcs, m.udh_hex.c_str(), m.data.c_str(), m.flags, m.binary ? 1 : 0,
                      m.receipt_id.c_str(), message_id, extra.c_str());
  message_id[sizeof message_id - 1] = 0;
  if (status == MORDAX_SERVER_ANSWER_LATER && wake_fd < 0) status = kSystemError;
  if (status == MORDAX_SERVER_ANSWER_LATER || !held_.empty()) {
    // Held until the host answers, or behind answers that are.
    HeldAnswer h;
    h.command_id = pdu.command_id;
    h.sequence = pdu.sequence_number;
    h.message_id = message_id;
    h.ready = status != MORDAX_SERVER_ANSWER_LATER;
    h.status = h.ready ? uint32_t(status) : 0;
    held_.push_back(std::move(h));
    return;
  }
  Pdu response;
  response.command_id = pdu.command_id | kResponseBit;
  response.command_status = uint32_t(status);
  response.sequence_number = pdu.sequence_number;
  // message_id is a 65-octet field; longer ids cannot be answered whole.
  response.message_id = std::string(message_id).substr(0, 64);
  Send(response);
}

void Session::AnswerHeld(const std::string& message_id, int32_t status) {
  for (HeldAnswer& h : held_) {
    if (h.ready || h.unbind || h.message_id != message_id) continue;
    h.ready = true;
    h.status = uint32_t(status);
    break;
  }
  FlushHeld();
}

void Session::FlushHeld() {
  // The answers due together go out in one write.
  std::string out;
  bool unbind = false;
  while (!held_.empty() && held_.front().ready && !broken_ && !unbind) {
    HeldAnswer h = std::move(held_.front());
    held_.pop_front();
    Pdu response;
    response.command_id = h.command_id | kResponseBit;
    response.command_status = h.status;
    response.sequence_number = h.sequence;
    unbind = h.unbind;
    if (h.status == 0 && !unbind) response.message_id = h.message_id.substr(0, 64);
    AppendEncoded(response, out);
  }
  if (!out.empty()) SendBytes(out);
  if (unbind) Break("unbind by the peer");
}

void Session::HandleBind(const Pdu& pdu) {
  if (role == Role::kClient) {
    Answer(pdu, kInvalidBindStatus);
    return;
  }
  if (bound || login_pending) {
    Answer(pdu, 0x05);  // ESME already bound
    return;
  }
  login = pdu;
  login_pending = true;
}

namespace {

// Takes the socket's entry out of the table when it names a session; the caller breaks that
// session outside the table's lock. Under g_sessions_mutex.
std::shared_ptr<Session> TakeLocked(int fd) {
  auto at = g_socket_handles.find(fd);
  if (at == g_socket_handles.end()) return nullptr;
  g_table_changes.fetch_add(1, std::memory_order_acq_rel);
  std::shared_ptr<Session> old;
  if (auto it = g_sessions.find(at->second); it != g_sessions.end()) {
    old = std::move(it->second);
    g_sessions.erase(it);
  }
  g_socket_handles.erase(at);
  return old;
}

// Ends a session that lost its socket number. Nobody is told: its connection is gone already.
void BreakQuietly(const std::shared_ptr<Session>& old, const char* why) {
  if (!old) return;
  std::lock_guard lock(old->mutex);
  old->Break(why, /*notify=*/false);
}

}  // namespace

std::shared_ptr<Session> FindSession(int fd) {
  if (t_found.fd == fd && t_found.table == g_table_changes.load(std::memory_order_acquire))
    if (std::shared_ptr<Session> known = t_found.session.lock()) return known;
  const uint64_t table = g_table_changes.load(std::memory_order_acquire);
  const FileIdentity now = IdentityOf(fd);
  std::shared_ptr<Session> stale;
  {
    std::lock_guard lock(g_sessions_mutex);
    auto at = g_socket_handles.find(fd);
    if (at == g_socket_handles.end()) return nullptr;
    auto it = g_sessions.find(at->second);
    if (it != g_sessions.end() && it->second->socket_device == now.device &&
        it->second->socket_inode == now.inode) {
      if (it->second->role == Role::kClient) t_found = {fd, table, it->second};
      return it->second;
    }
    // The number was closed without the session being ended and now names another file.
    stale = TakeLocked(fd);
  }
  BreakQuietly(stale, "socket closed and its number reused");
  return nullptr;
}

std::shared_ptr<Session> NewSession(int fd, Role role) {
  auto fresh = std::make_shared<Session>(fd, role, ++g_last_handle);
  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(g_sessions_mutex);
    old = TakeLocked(fd);
    g_sessions[fresh->handle] = fresh;
    g_socket_handles[fd] = fresh->handle;
    g_table_changes.fetch_add(1, std::memory_order_acq_rel);
  }
  BreakQuietly(old, "socket reused");
  return fresh;
}

std::shared_ptr<Session> SessionFor(int fd, Role role) {
  // A session of the other side is a closed connection whose socket number came back.
  if (std::shared_ptr<Session> s = FindSession(fd); s && s->role == role) return s;
  return NewSession(fd, role);
}

void ForgetSession(int fd, const Session* session) {
  std::shared_ptr<Session> forgotten;  // freed after the lock
  std::lock_guard lock(g_sessions_mutex);
  g_table_changes.fetch_add(1, std::memory_order_acq_rel);
  auto at = g_socket_handles.find(fd);
  if (at != g_socket_handles.end() && at->second == session->handle) g_socket_handles.erase(at);
  if (auto it = g_sessions.find(session->handle); it != g_sessions.end()) {
    forgotten = std::move(it->second);
    g_sessions.erase(it);
  }
}

size_t SessionCount() {
  std::lock_guard lock(g_sessions_mutex);
  return g_sessions.size();
}

}  // namespace mordax
