// WSPConnect, WSPRequest and WSPDisconnect: connection-mode WSP over WTP on UDP, or, for a
// gateway written "http:host:port", the same requests through an HTTP proxy over TCP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "plugins/wendral/wendral_api.h"
#include "wendral_internal.h"

namespace {

using wendral::Bytes;
using wendral::Debug;
using Clock = std::chrono::steady_clock;

// Opens, uses and ends a session with a WAP gateway, over UDP or through a proxy on TCP.
// WSPConnect comes first: it fills a SessionRecord and copies it into the caller's block.
// WSPRequest loads that copy, sends one request through Transact or ProxyExchange, stores the
// changed record and returns the answer as HTTP text; WSPDisconnect ends the session and
// invalidates the record. The block is the only state between calls and has no lock, so calls on
// one session must not overlap. The socket number stays the caller's, though Reconnect may replace
// the connection behind it.
constexpr uint32_t kMagic = 0x57535053;  // "WSPS"
constexpr uint16_t kDefaultWspPort = 9201;
constexpr uint16_t kDefaultProxyPort = 8080;
constexpr int kRetransmitMs = 2000;  // WTP retry interval before the gateway acknowledges
// Counts the first sending too: with 2000 ms between them, silence ends the transaction after
// about 10 seconds.
constexpr int kMaxTransmissions = 5;
constexpr int kAnswerLimitMs = 60000;  // a fetch through the gateway may take that long
constexpr int kConnectLimitMs = 15000;
constexpr size_t kMaxAnswer = 4 * 1024 * 1024;
constexpr size_t kMaxDatagram = 65507;

// What the caller's 100-byte session block holds.
struct SessionRecord {
  uint32_t magic;
  uint8_t stream;     // HTTP proxy over TCP
  uint8_t connected;  // stream: the socket is connected to the proxy
  uint16_t next_tid;
  uint32_t server_session;
  sockaddr_in gateway;
};
static_assert(sizeof(SessionRecord) <= WENDRAL_SESSION_SIZE, "session block too small");

// "http:gw:3128/x" sets stream, then loses the prefix and the path, leaving host gw and port 3128;
// plain "gw" gets the UDP default of 9201. Leading slashes go before the cut at the next slash, or
// a name written with them would come out empty.
bool ParseGateway(const char* text, sockaddr_in* address, bool* stream) {
  std::string rest = text ? text : "";
  *stream = strncasecmp(rest.c_str(), "http:", 5) == 0;
  if (*stream) rest.erase(0, 5);
  while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  rest = rest.substr(0, rest.find('/'));
  std::string host = rest, port;
  if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return false;
  if (port.empty()) port = std::to_string(*stream ? kDefaultProxyPort : kDefaultWspPort);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = *stream ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return false;
  std::memcpy(address, found->ai_addr, sizeof *address);
  freeaddrinfo(found);
  return true;
}

// False for a null block, and for one without the magic, as after a disconnect has cleared it. The
// block must be readable for the full size of the record.
bool LoadRecord(const unsigned char* session, SessionRecord* record) {
  if (!session) return false;
  std::memcpy(record, session, sizeof *record);
  return record->magic == kMagic;
}

// Never negative, because poll takes a negative timeout as an endless wait.
int MsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Takes lines ending in LF or CRLF and skips one with no name before a colon. Null text gives no
// headers.
std::vector<std::pair<std::string, std::string>> HeaderLines(const char* text) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string all = text ? text : "";
  size_t from = 0;
  while (from < all.size()) {
    size_t end = all.find('\n', from);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    from = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    headers.emplace_back(line.substr(0, colon), line.substr(v));
  }
  return headers;
}

// The request for the debug log: its header lines only, an Authorization value left out.
void LogRequest(const char* request, unsigned length) {
  std::string head(request, length);
  head = head.substr(0, head.find("\r\n\r\n"));
  std::string shown;
  size_t from = 0;
  while (from <= head.size()) {
    size_t end = head.find("\r\n", from);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(from, end - from);
    if (strncasecmp(line.c_str(), "Authorization:", 14) == 0 ||
        strncasecmp(line.c_str(), "Proxy-Authorization:", 20) == 0)
      line = line.substr(0, line.find(':') + 1);
    shown += line + " | ";
    from = end + 2;
  }
  Debug("request (%u bytes): %s", length, shown.c_str());
}

bool SendDatagram(int fd, const sockaddr_in& to, const Bytes& pdu) {
  return ::sendto(fd, pdu.data(), pdu.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(pdu.size());
}

// One WTP transaction of class 2: the invoke (sent again while the gateway has not
// acknowledged it), then the result, whole or in segments, acknowledged. Datagrams from any
// other address or transaction are dropped.
bool Transact(int fd, SessionRecord& record, const Bytes& wsp, Bytes* answer) {
  const uint16_t tid = record.next_tid;
  // Moved on before anything is sent, so a failed transaction's id is not used again by the next
  // one. The mask keeps 15 bits: 0x7FFF is followed by 0.
  record.next_tid = static_cast<uint16_t>((record.next_tid + 1) & 0x7FFF);
  const Bytes invoke = wendral::WtpInvoke(tid, 2, false, wsp);
  if (invoke.size() > kMaxDatagram) {
    Debug("request of %zu bytes does not fit one datagram", invoke.size());
    return false;
  }
  if (!SendDatagram(fd, record.gateway, invoke)) {
    Debug("sendto failed: %s", std::strerror(errno));
    return false;
  }
  int transmissions = 1;
  bool acknowledged = false;
  const auto limit = Clock::now() + std::chrono::milliseconds(kAnswerLimitMs);
  auto retransmit_at = Clock::now() + std::chrono::milliseconds(kRetransmitMs);
  // Keyed by sequence number: segments that arrive out of order are put in order, and one that
  // arrives twice takes its old place and is not counted again.
  std::map<uint8_t, Bytes> segments;
  int last_psn = -1;
  std::vector<uint8_t> buffer(kMaxDatagram + 1);
  for (;;) {
    // Until the gateway acknowledges, the wait ends at the next retry; afterwards only the overall
    // limit counts. Both are fixed points in time, so an interrupted poll does not start the wait
    // anew.
    const auto wake = acknowledged ? limit : std::min(limit, retransmit_at);
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, MsLeft(wake));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (Clock::now() >= limit) break;
      if (acknowledged) continue;
      if (transmissions >= kMaxTransmissions) break;
      ++transmissions;
      Debug("no answer, invoke %u sent again (%d)", tid, transmissions);
      SendDatagram(fd, record.gateway, wendral::WtpInvoke(tid, 2, true, wsp));
      retransmit_at = Clock::now() + std::chrono::milliseconds(kRetransmitMs);
      continue;
    }
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n <= 0) continue;
    if (from.sin_addr.s_addr != record.gateway.sin_addr.s_addr ||
        from.sin_port != record.gateway.sin_port)
      continue;
    const wendral::WtpPdu pdu = wendral::DecodeWtp(buffer.data(), static_cast<size_t>(n));
    // A late answer to an earlier transaction has the right sender but another tid, and must not
    // be taken for this one.
    if (pdu.type == wendral::WtpPdu::kNone || pdu.tid != tid) continue;
    if (pdu.type == wendral::WtpPdu::kAbort) {
      Debug("gateway aborted transaction %u", tid);
      return false;
    }
    if (pdu.type == wendral::WtpPdu::kAck) {
      if (buffer[0] & 0x04) {  // the gateway verifies our transaction id: confirm it
        const Bytes ok = {0x1C, static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid & 0xFF)};
        SendDatagram(fd, record.gateway, ok);
      }
      acknowledged = true;
      continue;
    }
    acknowledged = true;
    segments[pdu.psn] = pdu.data;
    if (pdu.last) last_psn = pdu.psn;
    // Numbers start at 0, so a last number of 2 needs three segments, and the last may come before
    // the others. A whole result has number 0 and is complete at once; its Ack carries no number.
    if (last_psn >= 0 && segments.size() == static_cast<size_t>(last_psn) + 1) {
      SendDatagram(fd, record.gateway, wendral::WtpAck(tid, last_psn > 0 ? last_psn : -1));
      answer->clear();
      for (const auto& [psn, data] : segments)
        answer->insert(answer->end(), data.begin(), data.end());
      return true;
    }
    if (pdu.group_end) SendDatagram(fd, record.gateway, wendral::WtpAck(tid, pdu.psn));
  }
  Debug("no result for transaction %u", tid);
  return false;
}

bool ConnectStream(int fd, const sockaddr_in& to) {
  // Non-blocking mode lets poll limit the connect to kConnectLimitMs. The old flags are put back
  // at the end because the send loop in ProxyExchangeOnce treats a send that would block as a
  // failure.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // Writable means only that the attempt is over; SO_ERROR tells whether it worked.
    rc = (::poll(&p, 1, kConnectLimitMs) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
             ? 0
             : -1;
  }
  ::fcntl(fd, F_SETFL, flags);
  return rc == 0;
}

// A proxy that closed the last connection gets a new one on the caller's descriptor number.
bool Reconnect(int fd, const sockaddr_in& to) {
  const int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fresh < 0) return false;
  // dup3 puts the new connection under the caller's number and closes the old one. It runs only
  // after the connect succeeded, so a failed connect leaves fd as it was. fresh is closed either
  // way, since fd then holds its own reference.
  const bool ok = ConnectStream(fresh, to) && ::dup3(fresh, fd, O_CLOEXEC) >= 0;
  ::close(fresh);
  return ok;
}

size_t ContentLength(const std::string& head, bool* found) {
  *found = false;
  // A match must follow a CRLF, so the name counts only at the start of a line. The 17 is 2 for
  // the CRLF and 15 for the name with its colon.
  for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos; at += 2) {
    if (strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0) {
      *found = true;
      return std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
  }
  return 0;
}

// Sends the request to the proxy and reads its answer: the header block, then Content-Length
// bytes, or everything up to the close when no length is given.
bool ProxyExchangeOnce(int fd, SessionRecord& record, const std::string& request,
                       std::string* answer) {
  // ProxyExchange tests for an empty answer to decide on a second try, so nothing of an earlier
  // try may remain.
  answer->clear();
  if (!record.connected && !Reconnect(fd, record.gateway)) {
    Debug("proxy connect failed: %s", std::strerror(errno));
    return false;
  }
  record.connected = 1;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      record.connected = 0;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  const auto limit = Clock::now() + std::chrono::milliseconds(kAnswerLimitMs);
  size_t body_at = std::string::npos;
  size_t want = 0;
  bool has_length = false;
  char chunk[16384];
  for (;;) {
    // Tested before each wait, because the proxy may keep the connection open after the last byte
    // and poll would then run to the limit.
    if (body_at != std::string::npos && has_length && answer->size() >= body_at + want) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, MsLeft(limit));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // The answer might still arrive later and be read as the reply to the next request, so this
      // connection is given up.
      record.connected = 0;
      return false;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      record.connected = 0;
      // A close is a proper end only when the header block has come and gave no length; with a
      // length it means that the body was cut short.
      return body_at != std::string::npos && !has_length;
    }
    answer->append(chunk, static_cast<size_t>(n));
    if (answer->size() > kMaxAnswer) {
      Debug("answer over %zu bytes refused", kMaxAnswer);
      record.connected = 0;
      return false;
    }
    if (body_at == std::string::npos) {
      const size_t end = answer->find("\r\n\r\n");
      if (end != std::string::npos) {
        body_at = end + 4;
        want = ContentLength(answer->substr(0, end + 2), &has_length);
        const std::string head = answer->substr(0, end + 2);
        // HTTP/1.0 closes unless it says otherwise.
        if (strcasestr(head.c_str(), "\r\nConnection: close") ||
            (head.rfind("HTTP/1.0", 0) == 0 &&
             !strcasestr(head.c_str(), "\r\nConnection: keep-alive")))
          record.connected = 0;
      }
    }
  }
  answer->resize(body_at + want);
  if (!has_length) record.connected = 0;
  return true;
}

// A kept connection the proxy closed meanwhile fails before any answer: one more try on a
// new connection.
bool ProxyExchange(int fd, SessionRecord& record, std::string request, std::string* answer) {
  const size_t head_end = request.find("\r\n\r\n");
  const std::string head = request.substr(0, head_end == std::string::npos ? 0 : head_end + 2);
  // The proxy must fetch afresh: a message fetched or posted twice is not the same message.
  if (strcasestr(head.c_str(), "\r\nCache-Control:") == nullptr) {
    const size_t line_end = request.find("\r\n");
    if (line_end != std::string::npos) request.insert(line_end + 2, "Cache-Control: No-Cache\r\n");
  }
  // Read before the first try, which changes record.connected. An exchange that had to open its
  // own connection gets no second try, and neither does one that had already received bytes.
  const bool reused = record.connected;
  if (ProxyExchangeOnce(fd, record, request, answer)) return true;
  return reused && answer->empty() && ProxyExchangeOnce(fd, record, request, answer);
}

// The block comes from malloc, so it must be released with free. The ending NUL is not in the
// length that WSPRequest reports.
char* HeapCopy(const std::string& text) {
  char* block = static_cast<char*>(std::malloc(text.size() + 1));
  if (!block) return nullptr;
  std::memcpy(block, text.data(), text.size());
  block[text.size()] = '\0';
  return block;
}

}  // namespace

extern "C" {

int WSPConnect(int socket, const char* wap_gateway, const char* extra_headers,
               unsigned char* session, const char* profile) {
  SessionRecord record{};
  bool stream = false;
  if (!session || !ParseGateway(wap_gateway, &record.gateway, &stream)) {
    Debug("WSPConnect: cannot use gateway address \"%s\"", wap_gateway ? wap_gateway : "");
    return 0;
  }
  record.magic = kMagic;
  record.stream = stream ? 1 : 0;
  // Mixing the process id with the time makes it unlikely that a new session starts with ids the
  // gateway has just seen and would take for repeats.
  record.next_tid = static_cast<uint16_t>((::getpid() ^ time(nullptr)) & 0x7FFF);
  Debug("WSPConnect %s (%s) profile %s", wap_gateway, stream ? "HTTP proxy" : "WSP over UDP",
        profile ? profile : "");
  if (stream) {
    if (!ConnectStream(socket, record.gateway)) {
      Debug("WSPConnect: proxy connect failed: %s", std::strerror(errno));
      return 0;
    }
    record.connected = 1;
  } else {
    Bytes reply;
    if (!Transact(socket, record, wendral::EncodeConnect(HeaderLines(extra_headers)), &reply))
      return 0;
    const std::optional<uint32_t> id = wendral::DecodeConnectReply(reply);
    if (!id) {
      Debug("WSPConnect: the gateway refused the session");
      return 0;
    }
    record.server_session = *id;
  }
  std::memcpy(session, &record, sizeof record);
  return 1;
}

int WSPRequest(int socket, const char* wap_gateway, unsigned char* session, const char* request,
               unsigned request_length, char** response, unsigned* response_length,
               const char* /*profile*/) {
  // Cleared first, so that on each failure path the caller sees a null response and length 0.
  if (response) *response = nullptr;
  if (response_length) *response_length = 0;
  SessionRecord record;
  if (!LoadRecord(session, &record) || !request || !response) {
    Debug("WSPRequest without a session to %s", wap_gateway ? wap_gateway : "");
    return 0;
  }
  LogRequest(request, request_length);
  std::string answer;
  bool ok = false;
  if (record.stream) {
    ok = ProxyExchange(socket, record, std::string(request, request_length), &answer);
  } else {
    wendral::HttpRequest parsed;
    Bytes pdu, reply;
    if (!wendral::ParseHttpRequest(std::string_view(request, request_length), &parsed) ||
        !wendral::EncodeMethod(parsed, &pdu)) {
      Debug("WSPRequest: not a request WSP can carry");
    } else if (Transact(socket, record, pdu, &reply)) {
      std::optional<std::string> text = wendral::DecodeReply(reply);
      if (text) {
        answer = std::move(*text);
        ok = true;
      } else {
        Debug("WSPRequest: malformed reply (%zu bytes)", reply.size());
      }
    }
  }
  // Written back on failure too: Transact has used up an id and ProxyExchange may have marked the
  // connection as gone, and the next request must know.
  std::memcpy(session, &record, sizeof record);
  if (!ok) return 0;
  *response = HeapCopy(answer);
  if (!*response) return 0;
  if (response_length) *response_length = static_cast<unsigned>(answer.size());
  Debug("answer: %s", answer.substr(0, answer.find("\r\n")).c_str());
  return 1;
}

void WSPDisconnect(int socket, const char* wap_gateway, unsigned char* session,
                   const char* /*profile*/) {
  SessionRecord record;
  if (!LoadRecord(session, &record)) return;
  Debug("WSPDisconnect %s", wap_gateway ? wap_gateway : "");
  if (record.stream) {
    ::shutdown(socket, SHUT_RDWR);
  } else {
    // Class 0: the gateway answers nothing.
    const uint16_t tid = record.next_tid;
    SendDatagram(
        socket, record.gateway,
        wendral::WtpInvoke(tid, 0, false, wendral::EncodeDisconnect(record.server_session)));
  }
  // Without the magic LoadRecord refuses the block, so a later request or a second disconnect on
  // it is turned away.
  record.magic = 0;
  std::memcpy(session, &record, sizeof record);
}

}  // extern "C"
