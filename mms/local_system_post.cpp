// The relay post of the gateway: one connection per message, no Host header (the relay's
// listener takes the account from the request path).
#include "mms/local_system_post.h"

#include <sys/socket.h>

#include <cctype>
#include <cstdlib>

#include "http/http_client.h"
#include "http/http_message.h"
#include "net/tcp_connect.h"
#include "platform/unique_fd.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"

namespace {

constexpr uint16_t kDefaultWebPort = 8080;

// 0 means no usable port, so the caller can go on to its next choice. The number ends at the first
// byte that is no digit: "8081x" reads as 8081, while "70000" and "abc" both give 0.
unsigned ReadPort(std::string_view key) {
  const std::string text = TolvexIniGetProfileString("TOLVEX", key, "", 50);
  const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  return value > 0 && value <= 65535 ? static_cast<unsigned>(value) : 0;
}

// "HTTP/1.0 200 OK" is read by finding the first blank, passing over the blanks and adding up
// digits to 200. The limit is tested after each digit, so status cannot overflow however long the
// digit run is.
unsigned StatusOf(const std::string& response) {
  size_t pos = response.find(' ');
  if (pos == std::string::npos) return 0;
  while (pos < response.size() && response[pos] == ' ') ++pos;
  unsigned status = 0;
  for (; pos < response.size() && std::isdigit(static_cast<unsigned char>(response[pos])); ++pos) {
    status = status * 10 + static_cast<unsigned>(response[pos] - '0');
    if (status > 100000) return 0;
  }
  return status;
}

}  // namespace

std::string GetLocalSystemPostHost() {
  // A setting that reads as empty also falls back, so the host is never an empty string.
  std::string host = TolvexIniGetProfileString("TOLVEX", "IPAddress", "127.0.0.1", 250);
  return host.empty() ? std::string("127.0.0.1") : host;
}

uint16_t GetLocalSystemPostPort() {
  unsigned port = ReadPort("WebPortDynamic");
  if (port == 0) port = ReadPort("WebPort");
  return static_cast<uint16_t>(port == 0 ? kDefaultWebPort : port);
}

// The answer tells how far the post came: connected false means no connection was made; connected
// true with an empty response means that sending failed or no answer arrived.
LocalSystemMmsPostAnswer SendLocalSystemMmsPost(std::string_view tag, std::string_view password,
                                                std::string_view query,
                                                std::span<const uint8_t> header,
                                                std::span<const uint8_t> body,
                                                int timeout_seconds) {
  LocalSystemMmsPostAnswer answer;
  const std::string host = GetLocalSystemPostHost();
  const uint16_t port = GetLocalSystemPostPort();
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid() || ConnectToHost(sock.get(), host, port) != 0) {
    DebugLogF(tag, "Unable to connect to %s:%u", host.c_str(), static_cast<unsigned>(port));
    return answer;
  }
  answer.connected = true;
  // The secret and the query go into the request line: nothing in them may end it.
  const std::string request_line = "POST /localSystem=" + EncodeRequestTarget(password) +
                                   EncodeRequestTarget(query) + " HTTP/1.0\r\n";
  // The length covers both spans because the receiver sees them as one body. The empty line at its
  // end closes the headers, so this has to be the last header sent.
  const std::string length =
      "Content-length: " + std::to_string(header.size() + body.size()) + "\r\n\r\n";
  // The first failed send stops the rest. The order is that of the wire: request line, headers,
  // then the PDU's header bytes ahead of its body bytes.
  if (!SendData(sock.get(), nullptr, request_line) ||
      !SendData(sock.get(), nullptr, "Content-Type: application/vnd.wap.mms-message\r\n") ||
      !SendData(sock.get(), nullptr, length) ||
      !SendData(sock.get(), nullptr, header.data(), header.size()) ||
      !SendData(sock.get(), nullptr, body.data(), body.size()))
    return answer;
  HttpResponseWait(sock.get(), nullptr, answer.response, false, timeout_seconds);
  answer.status = StatusOf(answer.response);
  return answer;
}
