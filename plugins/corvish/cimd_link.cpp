// The CIMD2 client sessions behind the entry points: one session per socket, its packet
// numbers, requests and their answers, and the packets the SMSC sends on its own (deliveries,
// status reports, alive), answered and handed to the host's callback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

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
#include "plugins/corvish/cimd_packet.h"
#include "plugins/corvish/corvish_api.h"

namespace corvish {
namespace {

constexpr int kConnectTimeoutMs = 30000;
constexpr int kAnswerTimeoutMs = 30000;
constexpr int kSendTimeoutMs = 30000;

std::atomic<bool> g_debug{false};
std::mutex g_log_mutex;
std::atomic<CIMDReceiveMessageCallbackFn> g_callback{nullptr};
std::atomic<CIMDReceiveMessageCallbackExFn> g_callback_ex{nullptr};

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
  const std::string path = platform::DataRoot() + "CORVISHDEBUG.LOG";
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, platform::kFileMode));
  if (fd && n > 0)
    platform::WriteWithRetry(fd.get(), line, std::min<size_t>(size_t(n), sizeof line - 1));
}

// A packet shown in the dump: frame bytes as <STX>, <TAB>, <ETX>, the password hidden.
std::string Shown(const Packet& p) {
  std::string out = std::to_string(p.operation) + ":" + std::to_string(p.number);
  for (const auto& [code, value] : p.parameters)
    out += " " + std::to_string(code) + "=" + (code == kPassword ? "********" : value);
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
  int last_number = -1;  // ours are odd: 1, 3, ... 255, then 1 again
  bool broken = false;
  bool logged_in = false;

  int NextNumber() {
    last_number = last_number < 0 || last_number >= 255 ? 1 : last_number + 2;
    return last_number;
  }
};

std::mutex g_sessions_mutex;
std::map<int, std::shared_ptr<Session>> g_sessions;

// The session of a socket; a socket number handed out again gets a new one.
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

bool SendPacket(Session& s, const Packet& p) {
  std::string bytes;
  if (!EncodePacket(p, bytes)) return false;
  Debug("%s sent %s", s.name.c_str(), Shown(p).c_str());
  if (!SendAll(s, bytes)) {
    s.broken = true;
    return false;
  }
  return true;
}

// 1: a packet; 0: the deadline passed; -1: the link broke.
int ReadPacket(Session& s, uint64_t deadline, Packet& p) {
  while (true) {
    std::string why;
    const DecodeStatus status = TakePacket(s.input, p, &why);
    if (status == DecodeStatus::kOk) {
      Debug("%s received %s", s.name.c_str(), Shown(p).c_str());
      return 1;
    }
    if (status == DecodeStatus::kMalformed) {
      Debug("%s dropped a malformed packet: %s", s.name.c_str(), why.c_str());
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

int NumberOf(const Packet& p, int code, int fallback) {
  const std::string* v = p.Find(code);
  return v && !v->empty() ? std::atoi(v->c_str()) : fallback;
}

// Delivery (20) and status report (23) to the host.
void Deliver(Session& s, const Packet& p) {
  auto text = [&](int code) {
    const std::string* v = p.Find(code);
    return v ? *v : std::string();
  };
  std::string sender = text(kOriginatingAddress);
  if (sender.empty()) sender = DecodeUserText(text(kAlphanumericOriginatingAddress));
  const std::string recipient = text(kDestinationAddress);
  const unsigned char pid = static_cast<unsigned char>(NumberOf(p, kProtocolIdentifier, 0));
  const unsigned char dcs = static_cast<unsigned char>(NumberOf(p, kDataCodingScheme, 0));
  std::string udh = text(kUserDataHeader);
  std::string data;
  int binary = 0;
  unsigned flags = 0;
  std::string message_id, extra;
  if (p.operation == kDeliverStatusReport) {
    const int code = NumberOf(p, kStatusCode, 0);
    flags = 0x04 | (code == 4 ? 0x08 : code == 1 ? 0x10 : 0x20);
    message_id = text(kMcTimestamp);
    extra = "StatusCode=" + std::to_string(code);
    if (p.Find(kStatusErrorCode)) extra += "; StatusErrorCode=" + text(kStatusErrorCode);
    if (p.Find(kDischargeTime)) extra += "; DischargeTime=" + text(kDischargeTime);
    // The phone the receipt is about is its destination.
    sender = recipient;
  } else if (p.Find(kUserDataBinary)) {
    std::string octets;
    FromHex(text(kUserDataBinary), octets);
    // UCS-2 text without a header reads as text; anything else stays binary.
    if (udh.empty() && (dcs & 0xCC) == 0x08) {
      data = Ucs2ToUtf8(octets);
    } else {
      data = ToHex(octets);
      binary = 1;
    }
    message_id = text(kMcTimestamp);
  } else {
    data = DecodeUserText(text(kUserData));
    message_id = text(kMcTimestamp);
  }
  if (auto ex = g_callback_ex.load()) {
    ex(s.name.c_str(), sender.c_str(), recipient.c_str(), pid, dcs, udh.c_str(), data.c_str(),
       flags, binary, message_id.c_str(), extra.c_str());
  } else if (auto basic = g_callback.load()) {
    if (p.operation == kDeliverMessage)
      basic(s.name.c_str(), sender.c_str(), recipient.c_str(), pid, dcs, udh.c_str(), data.c_str(),
            binary);
  }
}

// A packet the SMSC sent on its own: answered, and a delivery handed on.
void HandleIncoming(Session& s, const Packet& p) {
  if (p.operation >= kResponse) return;  // an answer nobody waits for any more
  Packet answer;
  answer.operation = p.operation + kResponse;
  answer.number = p.number;
  switch (p.operation) {
    case kDeliverMessage:
    case kDeliverStatusReport:
      Deliver(s, p);
      break;
    case kAlive:
    case kLogin:
      break;
    case kLogout:
      SendPacket(s, answer);
      s.broken = true;
      return;
    default:
      answer.Add(kErrorCode, "1");  // unexpected operation
      break;
  }
  SendPacket(s, answer);
}

// Sends a request and waits for its answer, serving what else comes meanwhile.
int Request(Session& s, Packet request, Packet* answer_out = nullptr) {
  if (s.broken) return CORVISH_STATUS_LINK_FAILED;
  request.number = s.NextNumber();
  std::string bytes;
  if (!EncodePacket(request, bytes)) return CORVISH_STATUS_BAD_REQUEST;
  Debug("%s sent %s", s.name.c_str(), Shown(request).c_str());
  if (!SendAll(s, bytes)) {
    s.broken = true;
    return CORVISH_STATUS_LINK_FAILED;
  }
  const uint64_t deadline = NowMs() + kAnswerTimeoutMs;
  while (true) {
    Packet p;
    const int got = ReadPacket(s, deadline, p);
    if (got < 0) return CORVISH_STATUS_LINK_FAILED;
    if (got == 0) {
      // A late answer would be taken for the next request's: start again.
      s.broken = true;
      return CORVISH_STATUS_TIMEOUT;
    }
    if (p.number == request.number &&
        (p.operation == request.operation + kResponse || p.operation == kGeneralErrorResponse)) {
      if (answer_out) *answer_out = p;
      const int code = NumberOf(p, kErrorCode, p.operation == kGeneralErrorResponse ? 6 : 0);
      return code;
    }
    if (p.operation == kNack && p.number == request.number) return CORVISH_STATUS_NACK;
    HandleIncoming(s, p);
  }
}

bool IsAddress(const char* text) {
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
    {0, "No error"},
    {1, "Unexpected operation"},
    {2, "Syntax error"},
    {3, "Unsupported parameter error"},
    {4, "Connection to SMS Center lost"},
    {5, "No response from SMS Center"},
    {6, "General system error"},
    {7, "Cannot find information"},
    {8, "Parameter formatting error"},
    {9, "Requested operation failed"},
    {10, "Temporary congestion error"},
    {100, "Invalid login"},
    {101, "Incorrect access type"},
    {102, "Too many users with this login ID"},
    {103, "Login refused by SMS Center"},
    {104, "Invalid window size"},
    {105, "Windowing disabled"},
    {106, "Virtual SMS Center-based barring"},
    {107, "Invalid subaddr"},
    {108, "Alias account, login refused"},
    {300, "Incorrect destination address"},
    {301, "Incorrect number of destination addresses"},
    {302, "Syntax error in user data parameter"},
    {303, "Incorrect bin/head/normal user data parameter combination"},
    {304, "Incorrect dcs parameter usage"},
    {305, "Incorrect validity period parameters usage"},
    {306, "Incorrect originator address usage"},
    {307, "Incorrect PID parameter usage"},
    {308, "Incorrect first delivery parameter usage"},
    {309, "Incorrect reply path usage"},
    {310, "Incorrect status report request parameter usage"},
    {311, "Incorrect cancel enabled parameter usage"},
    {312, "Incorrect priority parameter usage"},
    {313, "Incorrect tariff class parameter usage"},
    {314, "Incorrect service description parameter usage"},
    {315, "Incorrect transport type parameter usage"},
    {316, "Incorrect message type parameter usage"},
    {318, "Incorrect MMS parameter usage"},
    {319, "Incorrect operation timer parameter usage"},
    {320, "Incorrect dialogue ID parameter usage"},
    {321, "Incorrect alpha originator address usage"},
    {322, "Invalid data for alpha numeric originator"},
    {CORVISH_STATUS_LINK_FAILED, "Link failure"},
    {CORVISH_STATUS_TIMEOUT, "No answer from the SMSC"},
    {CORVISH_STATUS_BAD_REQUEST, "Message cannot be encoded"},
    {CORVISH_STATUS_NACK, "Packet refused by the SMSC"},
};

}  // namespace
}  // namespace corvish

using namespace corvish;

extern "C" {

__attribute__((visibility("default"))) void CIMDSetDebugMode(int on) {
  g_debug.store(on != 0);
}

__attribute__((visibility("default"))) int CIMDConnect(const char* interface_name, int sock,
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
      return CORVISH_STATUS_LINK_FAILED;
    }
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  const int flags = ::fcntl(sock, F_GETFL, 0);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
    s->broken = true;
    return CORVISH_STATUS_LINK_FAILED;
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
    return CORVISH_STATUS_LINK_FAILED;
  }
  int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return 0;
}

__attribute__((visibility("default"))) int CIMDBind(const char* interface_name, int sock,
                                                    const char* user, const char* password) {
  std::shared_ptr<Session> s = SessionOf(sock);
  std::lock_guard lock(s->mutex);
  if (interface_name) s->name = interface_name;
  Packet login;
  login.operation = kLogin;
  login.Add(kUserIdentity, user ? user : "");
  login.Add(kPassword, password ? password : "");
  const int status = Request(*s, login);
  s->logged_in = status == 0;
  return status;
}

__attribute__((visibility("default"))) int CIMDSubmitMessage(
    const char* interface_name, int sock, const char* sender, const char* /*options*/,
    const char* recipient, unsigned char pid, unsigned char dcs, const char* udh_hex,
    const char* data, unsigned flags, int binary) {
  std::shared_ptr<Session> s = SessionOf(sock);
  std::lock_guard lock(s->mutex);
  if (interface_name && *interface_name) s->name = interface_name;
  if (!IsAddress(recipient)) return CORVISH_STATUS_BAD_REQUEST;
  Packet submit;
  submit.operation = kSubmit;
  submit.Add(kDestinationAddress, recipient);
  if (sender && *sender) {
    if (IsAddress(sender)) {
      submit.Add(kOriginatingAddress, sender);
    } else {
      std::string alpha;
      if (!EncodeUserText(sender, alpha)) return CORVISH_STATUS_BAD_REQUEST;
      submit.Add(kAlphanumericOriginatingAddress, alpha);
    }
  }
  const std::string udh = udh_hex ? udh_hex : "";
  const std::string body = data ? data : "";
  if (binary || !udh.empty()) {
    std::string octets;
    if (!FromHex(udh, octets)) return CORVISH_STATUS_BAD_REQUEST;
    if (!binary) {
      // A header with text: the text goes as UCS-2 octets beside it.
      submit.Add(kDataCodingScheme, "8");
      submit.Add(kUserDataHeader, ToHex(octets));
      submit.Add(kUserDataBinary, ToHex(Utf8ToUcs2(body)));
    } else {
      std::string payload;
      if (!FromHex(body, payload)) return CORVISH_STATUS_BAD_REQUEST;
      submit.Add(kDataCodingScheme, std::to_string(dcs ? dcs : 4));
      if (!udh.empty()) submit.Add(kUserDataHeader, ToHex(octets));
      submit.Add(kUserDataBinary, ToHex(payload));
    }
  } else {
    std::string text;
    if (EncodeUserText(body, text)) {
      if (dcs) submit.Add(kDataCodingScheme, std::to_string(dcs));
      submit.Add(kUserData, text);
    } else {
      submit.Add(kDataCodingScheme, "8");
      submit.Add(kUserDataBinary, ToHex(Utf8ToUcs2(body)));
    }
  }
  if (pid) submit.Add(kProtocolIdentifier, std::to_string(pid));
  // Final outcomes only: delivered, failed, expired, cancelled, deleted (or failures only).
  if (flags & 0x02) {
    submit.Add(kStatusReportRequest, "62");
  } else if (flags & 0x40) {
    submit.Add(kStatusReportRequest, "54");
  }
  return Request(*s, submit);
}

__attribute__((visibility("default"))) void CIMDYield(const char* interface_name, int sock,
                                                      unsigned wait_ms) {
  std::shared_ptr<Session> s = SessionOf(sock);
  std::lock_guard lock(s->mutex);
  if (interface_name && *interface_name) s->name = interface_name;
  const uint64_t deadline = NowMs() + wait_ms;
  while (!s->broken) {
    Packet p;
    if (ReadPacket(*s, deadline, p) <= 0) break;
    HandleIncoming(*s, p);
  }
}

__attribute__((visibility("default"))) int CIMDCheckLinkStatus(const char* /*interface_name*/,
                                                               int sock) {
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

__attribute__((visibility("default"))) int CIMDEnquireLink(const char* interface_name, int sock,
                                                           const char* /*user*/) {
  std::shared_ptr<Session> s = SessionOf(sock);
  std::lock_guard lock(s->mutex);
  if (interface_name && *interface_name) s->name = interface_name;
  Packet alive;
  alive.operation = kAlive;
  return Request(*s, alive);
}

__attribute__((visibility("default"))) const char* CIMDErrorText(int status) {
  for (const ErrorText& e : kErrorTexts)
    if (e.code == status) return e.text;
  return "Unknown error";
}

__attribute__((visibility("default"))) void CIMDSetReceiveMessageCallback(
    CIMDReceiveMessageCallbackFn callback) {
  g_callback.store(callback);
}

__attribute__((visibility("default"))) void CIMDSetReceiveMessageCallbackEx(
    CIMDReceiveMessageCallbackExFn callback) {
  g_callback_ex.store(callback);
}

}  // extern "C"
