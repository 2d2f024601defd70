// The one routine through which the gateway opens outgoing TCP connections.
#include "net/tcp_connect.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/clock.h"

namespace {

// Connects a socket the caller created to an IPv4 host. ConnectToHost cuts a numeric suffix from
// the name, takes the rest as a dotted address or resolves it, and passes the result to
// ConnectToAnyAddress, which tries one address after another. Both return 0 on success and 1 on
// failure, and neither closes the socket.
constexpr size_t kMaxHostText = 249;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool ParseIPv4Address(std::string_view text, in_addr& address) {
  size_t begin = 0;
  while (begin < text.size() && text[begin] == ' ') ++begin;
  size_t end = text.size();
  while (end > begin && text[end - 1] == ' ') --end;
  if (begin == end) return false;
  uint32_t fields[4] = {0, 0, 0, 0};
  int dots = 0;
  for (size_t i = begin; i < end; ++i) {
    char c = text[i];
    if (c == '.') {
      // Tested before dots serves as an index, so a fourth dot cannot reach past fields.
      if (++dots > 3) return false;
    } else if (IsDigit(c)) {
      uint32_t& field = fields[dots];
      field = field * 10 + static_cast<uint32_t>(c - '0');
      // Checked after each digit, which also keeps a long number from overflowing.
      if (field > 255) return false;
    } else {
      return false;
    }
  }
  if (dots != 3 || fields[0] == 0) return false;
  address.s_addr = htonl(fields[0] << 24 | fields[1] << 16 | fields[2] << 8 | fields[3]);
  return true;
}

bool IsIPv4Address(std::string_view text) {
  in_addr unused{};
  return ParseIPv4Address(text, unused);
}

std::string StripHostEntrySuffix(std::string_view host) {
  std::string text(host.substr(0, kMaxHostText));
  size_t hash = text.find('#');
  if (hash != std::string::npos) {
    // The suffix goes only when nothing but digits follows the first #: "smsc1#2" becomes "smsc1",
    // while "smsc#a" stays whole. A # at the very end is cut too.
    bool digits_only = true;
    for (size_t i = hash + 1; i < text.size(); ++i) digits_only = digits_only && IsDigit(text[i]);
    if (digits_only) text.resize(hash);
  }
  return text;
}

int ConnectToAnyAddress(int sock, const std::vector<in_addr>& addresses, uint16_t port,
                        uint64_t tick, size_t* connected) {
  const size_t n = addresses.size();
  if (n == 0) return 1;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  // tick chooses the starting point and the loop wraps: with 3 addresses and tick 1000 the order
  // is 1, 2, 0.
  size_t index = static_cast<size_t>(tick % n);
  for (size_t tried = 0; tried < n; ++tried, index = (index + 1) % n) {
    target.sin_addr = addresses[index];
    int rc;
    do {
      rc = ::connect(sock, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      // The position in addresses, not the number of attempts.
      if (connected) *connected = index;
      return 0;
    }
  }
  return 1;
}

int ConnectToHost(int sock, std::string_view host, uint16_t port) {
  std::string name = StripHostEntrySuffix(host);
  std::vector<in_addr> addresses;
  in_addr direct{};
  if (ParseIPv4Address(name, direct)) {
    addresses.push_back(direct);
    return ConnectToAnyAddress(sock, addresses, port, 0);
  }
  if (name.empty()) return 1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return 1;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    bool seen = false;
    // Repeated addresses are dropped so that one round does not try the same one twice.
    for (const in_addr& a : addresses) seen = seen || a.s_addr == sin->sin_addr.s_addr;
    if (!seen) addresses.push_back(sin->sin_addr);
  }
  ::freeaddrinfo(found);
  // The clock as tick varies the starting address between calls, which spreads connections over a
  // name with several addresses.
  return ConnectToAnyAddress(sock, addresses, port, platform::SteadyMillis());
}
