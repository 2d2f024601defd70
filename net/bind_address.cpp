// A configured bind address is used only when this host has it; otherwise any address.
#include "net/bind_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

uint32_t HostBindAddress(std::string_view wanted_view) {
  const std::string wanted(wanted_view);
  if (wanted.empty()) return 0;
  int seen = 0;
  // Addresses of this host: those of its interfaces, then those its name resolves to.
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (struct ifaddrs* ifa = list; ifa && seen < 100; ifa = ifa->ifa_next) {
      if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
      ++seen;
      auto* in = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      if (strcasecmp(text, wanted.c_str()) == 0) {
        uint32_t address = in->sin_addr.s_addr;
        freeifaddrs(list);
        return address;
      }
    }
    freeifaddrs(list);
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return 0;
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0) return 0;
  uint32_t found = 0;
  for (struct addrinfo* ai = res; ai && seen < 100; ai = ai->ai_next, ++seen) {
    auto* in = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    if (strcasecmp(text, wanted.c_str()) == 0) {
      found = in->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(res);
  return found;
}
