// A configured bind address is used only when this host has it; otherwise any address.
#include "net/bind_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Collects the host's IPv4 addresses as text and checks a wanted address against them.
// HostBindAddress builds the list afresh on each call, so a changed interface counts from the next
// one. Interfaces and name look-up fill the same vector and share its limit.
constexpr size_t kMaxHostAddresses = 100;

std::string DottedAddress(const sockaddr* address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  return text;
}

// getaddrinfo answers each address once per socket type, and the host name usually resolves to
// an interface's address: a list for people to choose from names each address once.
void AddOnce(std::vector<std::string>& found, std::string address) {
  if (std::find(found.begin(), found.end(), address) == found.end())
    found.push_back(std::move(address));
}

}  // namespace

std::vector<std::string> HostAddresses() {
  std::vector<std::string> found;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (struct ifaddrs* ifa = list; ifa && found.size() < kMaxHostAddresses; ifa = ifa->ifa_next)
      if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET)
        AddOnce(found, DottedAddress(ifa->ifa_addr));
    freeifaddrs(list);
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return found;
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0) return found;
  for (struct addrinfo* ai = res; ai && found.size() < kMaxHostAddresses; ai = ai->ai_next)
    AddOnce(found, DottedAddress(ai->ai_addr));
  freeaddrinfo(res);
  return found;
}

uint32_t HostBindAddress(std::string_view wanted) {
  if (wanted.empty()) return 0;
  for (const std::string& text : HostAddresses()) {
    // wanted need not end in a zero, so the lengths are compared first and then bound the
    // comparison.
    if (text.size() != wanted.size() || strncasecmp(text.c_str(), wanted.data(), text.size()) != 0)
      continue;
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) == 1) return address.s_addr;
  }
  return 0;
}
