// The UCP/EMI client sessions behind the entry points: one session per socket, its transaction
// numbers, requests and their acknowledgements, and the operations the SMSC starts (O/52, O/53,
// O/31), acknowledged and handed to the host's callback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/data_root.h"
#include "platform/file_io.h"
#include "platform/modes.h"
#include "platform/unique_fd.h"
#include "plugins/ulvane/ucp_frame.h"
#include "plugins/ulvane/ulvane_api.h"

namespace ulvane {
namespace {

constexpr int kConnectTimeoutMs = 30000;
constexpr int kAnswerTimeoutMs = 30000;
constexpr int kSendTimeoutMs = 30000;

std::atomic<bool> g_debug{false};
std::mutex g_log_mutex;
std::atomic<UCPReceiveMessageCallbackFn> g_callback{nullptr};

// The plug-in keeps none of the host's state, so its dump goes to a file of its own.
void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Debug(const char* format, ...) {
  if (!g_debug.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const platform::LocalTime t = platform::LocalTimeNow();
  char line[1200];
  const int n = std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s\n", t.year,
                              t.month, t.day, t.hour, t.minute, t.second, t.millisecond, text);
  std::lock_guard lock(g_log_mutex);
  const std::string path = platform::DataRoot() + "ULVANEDEBUG.LOG";
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, platform::kFileMode));
  if (fd && n > 0)
    platform::WriteWithRetry(fd.get(), line, std::min<size_t>(size_t(n), sizeof line - 1));
}

// A frame shown in the dump, the password of O/60 hidden.
std::string Shown(const Frame& f) {
  char head[32];
  std::snprintf(head, sizeof head, "%02d/%c/%02d", f.trn, f.result ? 'R' : 'O', f.operation);
  std::string out = head;
  for (size_t i = 0; i < f.fields.size(); ++i) {
    const bool secret = !f.result && f.operation == kSessionManagement &&
                        (i == k60PWD || i == k60NPWD) && !f.fields[i].empty();
    out += "/" + (secret ? std::string("********") : f.fields[i]);
  }
  return out;
}

uint64_t NowMs() {
  using namespace std::chrono;
  return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

struct SocketIdentity {
  uint64_t device = 0, inode = 0;
  bool operator==(const SocketIdentity&) const = default;
};
SocketIdentity IdentityOf(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

struct Session {
  Session(int f, SocketIdentity id) : fd(f), identity(id) {}
  std::mutex mutex;
  const int fd;
  const SocketIdentity identity;
  std::string name;
  std::string input;
  int last_trn = -1;
  bool broken = false;

  int NextTrn() {
    last_trn = (last_trn + 1) % 100;
    return last_trn;
  }
};

std::mutex g_sessions_mutex;
std::map<int, std::shared_ptr<Session>> g_sessions;

std::shared_ptr<Session> SessionOf(int fd, bool fresh = false) {
  const SocketIdentity id = IdentityOf(fd);
  std::lock_guard lock(g_sessions_mutex);
  auto& slot = g_sessions[fd];
  if (fresh || !slot || !(slot->identity == id)) slot = std::make_shared<Session>(fd, id);
  return slot;
}

bool SendAll(Session& s, const std::string& bytes) {
  size_t done = 0;
  const uint64_t deadline = NowMs() + kSendTimeoutMs;
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(s.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const uint64_t now = NowMs();
      if (now >= deadline) return false;
      pollfd p{s.fd, POLLOUT, 0};
      ::poll(&p, 1, int(deadline - now));
      continue;
    }
    return false;
  }
  return true;
}

bool SendFrame(Session& s, const Frame& f) {
  std::string bytes;
  if (!EncodeFrame(f, bytes)) return false;
  Debug("%s sent %s", s.name.c_str(), Shown(f).c_str());
  if (!SendAll(s, bytes)) {
    s.broken = true;
    return false;
  }
  return true;
}

// 1: a frame; 0: the deadline passed; -1: the link broke.
int ReadFrame(Session& s, uint64_t deadline, Frame& f) {
  while (true) {
    std::string why;
    const DecodeStatus status = TakeFrame(s.input, f, &why);
    if (status == DecodeStatus::kOk) {
      Debug("%s received %s", s.name.c_str(), Shown(f).c_str());
      return 1;
    }
    if (status == DecodeStatus::kMalformed) {
      Debug("%s dropped a malformed frame: %s", s.name.c_str(), why.c_str());
      continue;
    }
    const uint64_t now = NowMs();
    pollfd pfd{s.fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, now >= deadline ? 0 : int(deadline - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      s.broken = true;
      return -1;
    }
    if (ready == 0) return 0;
    char chunk[4096];
    const ssize_t n = ::recv(s.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      s.input.append(chunk, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    s.broken = true;
    return -1;
  }
}

Frame Answer(const Frame& request, bool ack, const std::string& sm, const char* error = "") {
  Frame a;
  a.trn = request.trn;
  a.result = true;
  a.operation = request.operation;
  const bool five = request.operation == kSubmitShortMessage ||
                    request.operation == kDeliverShortMessage ||
                    request.operation == kDeliverNotification;
  if (!ack) {
    a.fields = {"N", error, sm};
  } else if (five) {
    a.fields = {"A", "", sm};
  } else {
    a.fields = {"A", sm};
  }
  return a;
}

// The message of a 5x frame as the host takes it: text, or hexadecimal with binary set.
void MessageOf(const Frame& f, std::string& udh_hex, unsigned char& dcs, std::string& data,
               int& binary) {
  std::string udh;
  int xser_dcs = -1;
  if (!f.At(kXSer).empty()) DecodeXSer(f.At(kXSer), udh, xser_dcs);
  udh_hex = ToHex(udh);
  dcs = static_cast<unsigned char>(xser_dcs < 0 ? 0 : xser_dcs);
  binary = 0;
  if (f.At(kMT) == "4") {
    std::string octets;
    FromHex(f.At(kMsg), octets);
    if (udh.empty() && (dcs & 0xCC) == 0x08) {
      data = Ucs2ToUtf8(octets);
    } else {
      data = ToHex(octets);
      binary = 1;
    }
  } else if (f.At(kMT) == "3") {
    data = DecodeIraText(f.At(kMsg));
  } else {
    data = f.At(kMsg);  // numeric
  }
}

void Deliver(Session& s, const Frame& f) {
  std::string sender = f.At(kOAdC);
  if (f.At(kOTOA) == "5039") sender = DecodeAlphanumericAddress(sender);
  std::string recipient = f.At(kAdC);
  std::string udh, data;
  unsigned char dcs = 0;
  int binary = 0;
  MessageOf(f, udh, dcs, data, binary);
  const unsigned char pid = static_cast<unsigned char>(std::atoi(f.At(kRPID).c_str()));
  unsigned flags = 0;
  std::string smsc_id = f.At(kAdC) + ":" + f.At(kSCTS);
  std::string extra;
  if (f.operation == kDeliverNotification) {
    const std::string& dst = f.At(kDst);
    flags = 0x04 | (dst == "0" ? 0x08 : dst == "1" ? 0x10 : 0x20);
    extra = "UcpMsgId=" + smsc_id + "; Dst=" + dst + "; Rsn=" + f.At(kRsn);
    if (!f.At(kDSCTS).empty()) extra += "; DSCTS=" + f.At(kDSCTS);
    // The host maps the SMSC's id to its message through its store, which outlives a restart.
    extra += "; ResolveReceiptID=Yes";
    // A notification is about the phone its message went to.
    std::swap(sender, recipient);
  }
  if (auto callback = g_callback.load())
    callback(s.name.c_str(), sender.c_str(), recipient.c_str(), pid, dcs, udh.c_str(), data.c_str(),
             flags, binary, smsc_id.c_str(), extra.c_str());
}

// An operation the SMSC started: acknowledged, and a message or notification handed on.
void HandleIncoming(Session& s, const Frame& f) {
  if (f.result) return;  // an answer nobody waits for any more
  switch (f.operation) {
    case kDeliverShortMessage:
    case kDeliverNotification:
      Deliver(s, f);
      SendFrame(s, Answer(f, true, f.At(kAdC) + ":" + f.At(kSCTS)));
      break;
    case kAlert:
    case kSessionManagement:
      SendFrame(s, Answer(f, true, ""));
      break;
    default:
      SendFrame(s, Answer(f, false, "", "03"));  // operation not supported
      break;
  }
}

// Sends a request and waits for its answer, serving what else comes meanwhile.
int Request(Session& s, Frame request, Frame* answer_out = nullptr) {
  if (s.broken) return ULVANE_STATUS_LINK_FAILED;
  request.trn = s.NextTrn();
  std::string bytes;
  if (!EncodeFrame(request, bytes)) return ULVANE_STATUS_BAD_REQUEST;
  Debug("%s sent %s", s.name.c_str(), Shown(request).c_str());
  if (!SendAll(s, bytes)) {
    s.broken = true;
    return ULVANE_STATUS_LINK_FAILED;
  }
  const uint64_t deadline = NowMs() + kAnswerTimeoutMs;
  while (true) {
    Frame f;
    const int got = ReadFrame(s, deadline, f);
    if (got < 0) return ULVANE_STATUS_LINK_FAILED;
    if (got == 0) {
      // A late answer would be taken for the next request's: start again.
      s.broken = true;
      return ULVANE_STATUS_TIMEOUT;
    }
    if (f.result && f.trn == request.trn && f.operation == request.operation) {
      if (answer_out) *answer_out = f;
      if (f.IsAck()) return 0;
      const int code = std::atoi(f.At(1).c_str());
      return code > 0 ? code : 2;  // a NACK without a code counts as a syntax error
    }
    HandleIncoming(s, f);
  }
}

bool IsNumber(const char* text) {
  if (!text || !*text) return false;
  const char* p = *text == '+' ? text + 1 : text;
  if (!*p) return false;
  for (; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

struct ErrorText {
  int code;
  const char* text;
};
constexpr ErrorText kErrorTexts[] = {
    {1, "Checksum error"},
    {2, "Syntax error"},
    {3, "Operation not supported by system"},
    {4, "Operation not allowed"},
    {5, "Call barring active"},
    {6, "AdC invalid"},
    {7, "Authentication failure"},
    {8, "Legitimisation code for all calls, failure"},
    {9, "GA not valid"},
    {10, "Repetition not allowed"},
    {11, "Legitimisation code for repetition, failure"},
    {12, "Priority call not allowed"},
    {13, "Legitimisation code for priority call, failure"},
    {14, "Urgent message not allowed"},
    {15, "Legitimisation code for urgent message, failure"},
    {16, "Reverse charging not allowed"},
    {17, "Legitimisation code for reverse charging, failure"},
    {18, "Deferred delivery not allowed"},
    {19, "New AC not valid"},
    {20, "New legitimisation code not valid"},
    {21, "Standard text not valid"},
    {22, "Time period not valid"},
    {23, "Message type not supported by system"},
    {24, "Message too long"},
    {25, "Requested standard text not valid"},
    {26, "Message type not valid for the pager type"},
    {27, "Message not found in SMSC"},
    {30, "Subscriber hang-up"},
    {31, "Fax group not supported"},
    {32, "Fax message type not supported"},
    {33, "Address already in list"},
    {34, "Address not in list"},
    {35, "List full, cannot add address to list"},
    {36, "RPID already in use"},
    {37, "Delivery in progress"},
    {38, "Message forwarded"},
    {ULVANE_STATUS_LINK_FAILED, "Link failure"},
    {ULVANE_STATUS_TIMEOUT, "No answer from the SMSC"},
    {ULVANE_STATUS_BAD_REQUEST, "Message cannot be encoded"},
};

}  // namespace
}  // namespace ulvane

using namespace ulvane;

extern "C" {

__attribute__((visibility("default"))) void UCPSetDebugMode(int on) {
  g_debug.store(on != 0);
}

__attribute__((visibility("default"))) int UCPConnect(int sock, const char* interface_name,
                                                      const char* host, unsigned short port) {
  std::shared_ptr<Session> s = SessionOf(sock, true);
  std::lock_guard lock(s->mutex);
  s->name = interface_name ? interface_name : "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (!host || ::inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (!host || ::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
      s->broken = true;
      return ULVANE_STATUS_LINK_FAILED;
    }
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  const int flags = ::fcntl(sock, F_GETFL, 0);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
    s->broken = true;
    return ULVANE_STATUS_LINK_FAILED;
  }
  int rc = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{sock, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    rc = ::poll(&p, 1, kConnectTimeoutMs) == 1 &&
                 ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0
             ? 0
             : -1;
  }
  ::fcntl(sock, F_SETFL, flags);
  if (rc != 0) {
    Debug("%s: no connection to %s:%u", s->name.c_str(), host, unsigned(port));
    s->broken = true;
    return ULVANE_STATUS_LINK_FAILED;
  }
  int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return 0;
}

__attribute__((visibility("default"))) int UCPBind(int sock, const char* interface_name,
                                                   const char* user, const char* password) {
  std::shared_ptr<Session> s = SessionOf(sock);
  std::lock_guard lock(s->mutex);
  if (interface_name) s->name = interface_name;
  Frame login;
  login.operation = kSessionManagement;
  login.fields.assign(kFieldCount60, std::string());
  const char* name = user ? user : "";
  login.fields[k60ONPI] = "5";  // SMSC specific: private
  if (IsNumber(name) || !*name) {
    login.fields[k60OAdC] = name;
    login.fields[k60OTON] = "6";  // abbreviated number
  } else if (EncodeAlphanumericAddress(name, login.fields[k60OAdC])) {
    login.fields[k60OTON] = "5";  // alphanumeric, coded as a 5x alphanumeric OAdC
  } else {
    return ULVANE_STATUS_BAD_REQUEST;
  }
  login.fields[k60STYP] = "1";  // open session
  login.fields[k60PWD] = IraHex(password ? password : "");
  login.fields[k60VERS] = "0100";
  return Request(*s, login);
}

__attribute__((visibility("default"))) int UCPSubmitMessageEx(
    int sock, const char* interface_name, const char* sender, const char* /*unused*/,
    const char* recipient, unsigned char pid, unsigned char dcs, const char* udh_hex,
    const char* data, unsigned flags, int binary, const char* /*options*/,
    char* smsc_message_id) {
  if (smsc_message_id) *smsc_message_id = 0;
  std::shared_ptr<Session> s = SessionOf(sock);
  std::lock_guard lock(s->mutex);
  if (interface_name && *interface_name) s->name = interface_name;
  if (!IsNumber(recipient)) return ULVANE_STATUS_BAD_REQUEST;
  Frame submit = Make5x(kSubmitShortMessage);
  submit.fields[kAdC] = recipient;
  if (sender && *sender) {
    if (IsNumber(sender)) {
      submit.fields[kOAdC] = sender;
    } else if (EncodeAlphanumericAddress(sender, submit.fields[kOAdC])) {
      submit.fields[kOTOA] = "5039";
    } else {
      return ULVANE_STATUS_BAD_REQUEST;
    }
  }
  if (flags & 0x02) {
    submit.fields[kNRq] = "1";
    submit.fields[kNT] = "3";  // delivered and not delivered
  } else if (flags & 0x40) {
    submit.fields[kNRq] = "1";
    submit.fields[kNT] = "2";
  }
  if (pid) {
    char text[8];
    std::snprintf(text, sizeof text, "%04u", unsigned(pid));
    submit.fields[kRPID] = text;
  }
  std::string udh;
  if (!FromHex(udh_hex ? udh_hex : "", udh)) return ULVANE_STATUS_BAD_REQUEST;
  const std::string body = data ? data : "";
  std::string octets;
  int xser_dcs = -1;
  if (binary) {
    if (!FromHex(body, octets)) return ULVANE_STATUS_BAD_REQUEST;
    xser_dcs = dcs ? dcs : 0x04;
  } else if (udh.empty() && EncodeIraText(body, submit.fields[kMsg])) {
    submit.fields[kMT] = "3";
  } else {
    octets = Utf8ToUcs2(body);
    xser_dcs = 0x08;
  }
  if (submit.fields[kMT].empty()) {
    submit.fields[kMT] = "4";
    submit.fields[kNB] = std::to_string(octets.size() * 8);
    submit.fields[kMsg] = ToHex(octets);
    submit.fields[kXSer] = EncodeXSer(udh, xser_dcs);
  }
  Frame answer;
  const int status = Request(*s, submit, &answer);
  if (status == 0 && smsc_message_id)
    std::snprintf(smsc_message_id, ULVANE_MESSAGE_ID_SIZE, "%s", answer.At(2).c_str());
  return status;
}

__attribute__((visibility("default"))) int UCPSubmitMessage(
    int sock, const char* interface_name, const char* sender, const char* unused,
    const char* recipient, unsigned char pid, unsigned char dcs, const char* udh_hex,
    const char* data, unsigned flags, int binary, const char* options) {
  return UCPSubmitMessageEx(sock, interface_name, sender, unused, recipient, pid, dcs, udh_hex,
                            data, flags, binary, options, nullptr);
}

__attribute__((visibility("default"))) void UCPYield(int sock, const char* interface_name,
                                                     unsigned wait_ms) {
  std::shared_ptr<Session> s = SessionOf(sock);
  std::lock_guard lock(s->mutex);
  if (interface_name && *interface_name) s->name = interface_name;
  const uint64_t deadline = NowMs() + wait_ms;
  while (!s->broken) {
    Frame f;
    if (ReadFrame(*s, deadline, f) <= 0) break;
    HandleIncoming(*s, f);
  }
}

__attribute__((visibility("default"))) int UCPCheckLinkStatus(int sock,
                                                              const char* /*interface_name*/) {
  std::shared_ptr<Session> s = SessionOf(sock);
  std::lock_guard lock(s->mutex);
  if (s->broken || sock < 0) return 0;
  char c;
  const ssize_t n = ::recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    s->broken = true;
    return 0;
  }
  return 1;
}

__attribute__((visibility("default"))) int UCPEnquireLink(int sock, const char* interface_name,
                                                          const char* user) {
  std::shared_ptr<Session> s = SessionOf(sock);
  std::lock_guard lock(s->mutex);
  if (interface_name && *interface_name) s->name = interface_name;
  Frame alert;
  alert.operation = kAlert;
  alert.fields = {IsNumber(user) ? user : "", "0539"};
  return Request(*s, alert);
}

__attribute__((visibility("default"))) const char* UCPErrorText(int status) {
  for (const ErrorText& e : kErrorTexts)
    if (e.code == status) return e.text;
  return "Unknown error";
}

__attribute__((visibility("default"))) void UCPSetReceiveMessageCallback(
    UCPReceiveMessageCallbackFn callback) {
  g_callback.store(callback);
}

}  // extern "C"
