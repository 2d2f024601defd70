// A TCP port for a server a test starts later (a program, a peer): free a moment ago.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <fstream>
#include <mutex>
#include <random>

namespace testing_support {

namespace free_port_detail {

// True when port can be bound on 127.0.0.1 now; with port 0, *port gets the kernel's choice.
inline bool Bindable(uint16_t* port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(*port);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(s);
  if (ok) *port = ntohs(addr.sin_port);
  return ok;
}

// The lowest port the kernel gives outgoing connections.
inline unsigned LowestEphemeralPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  return in >> low ? low : 0;
}

}  // namespace free_port_detail

// Drawn at random below the ports the kernel gives outgoing connections: the many connections
// of tests running beside this one would otherwise take a port the kernel just handed out here
// before the server binds it. Where that range leaves no room below it, the kernel's choice.
inline uint16_t FreeTcpPort() {
  static std::mutex lock;
  static std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  static uint16_t recent[64] = {};
  static size_t next = 0;
  constexpr unsigned kFirst = 20000;
  const unsigned end = free_port_detail::LowestEphemeralPort();
  if (end > kFirst + 1000) {
    for (int tries = 0; tries < 200; ++tries) {
      uint16_t port;
      {
        std::lock_guard<std::mutex> held(lock);
        port = static_cast<uint16_t>(kFirst + draw() % (end - kFirst));
        // Not one handed out lately: a test asks for several at once before any is bound.
        if (std::find(std::begin(recent), std::end(recent), port) != std::end(recent)) continue;
        recent[next++ % std::size(recent)] = port;
      }
      if (free_port_detail::Bindable(&port)) return port;
    }
  }
  uint16_t port = 0;
  return free_port_detail::Bindable(&port) ? port : 0;
}

}  // namespace testing_support
