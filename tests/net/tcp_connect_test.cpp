// ConnectToHost: real connects on loopback addresses, the rotation over a name's addresses
// through its seam, and the "#digits" host texts.
#include "net/tcp_connect.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

namespace {

struct Listener {
  platform::UniqueFd fd;
  uint16_t port = 0;
};

Listener ListenOn127001() {
  Listener l;
  l.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // Port 0 in the bind lets the kernel pick a free port, which getsockname reads back. If a step
  // fails, port stays 0 and the tests stop on it.
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(l.fd.get(), 16) == 0 &&
      ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    l.port = ntohs(addr.sin_port);
  }
  return l;
}

in_addr Address(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

platform::UniqueFd NewSocket() {
  return platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// The wait is limited to 5000 ms, so a connection that never arrives gives false instead of
// blocking in accept4.
bool Accepts(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  platform::UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
  return fd.valid();
}

TEST(ConnectToHost, RotationStartsAtTheTickAndSkipsUnreachableAddresses) {
  Listener listener = ListenOn127001();
  ASSERT_NE(listener.port, 0);
  // Only 127.0.0.1 listens; 127.0.0.2 and .3 refuse at once.
  const std::vector<in_addr> addresses = {Address("127.0.0.2"), Address("127.0.0.3"),
                                          Address("127.0.0.1")};
  for (uint64_t tick : {0u, 1u, 2u, 3u, 7u, 3000000001u}) {
    SCOPED_TRACE(tick);
    platform::UniqueFd sock = NewSocket();
    // 99 is no index of the list, so a value left unset shows up.
    size_t connected = 99;
    EXPECT_EQ(ConnectToAnyAddress(sock.get(), addresses, listener.port, tick, &connected), 0);
    EXPECT_EQ(connected, 2u);
    EXPECT_TRUE(Accepts(listener.fd.get()));
  }
  // The first address tried is tick mod n: with every address listening, it wins.
  const std::vector<in_addr> same = {Address("127.0.0.1"), Address("127.0.0.1"),
                                     Address("127.0.0.1")};
  for (uint64_t tick : {0u, 1u, 2u, 5u}) {
    platform::UniqueFd sock = NewSocket();
    size_t connected = 99;
    ASSERT_EQ(ConnectToAnyAddress(sock.get(), same, listener.port, tick, &connected), 0);
    EXPECT_EQ(connected, tick % 3);
    EXPECT_TRUE(Accepts(listener.fd.get()));
  }
  platform::UniqueFd sock = NewSocket();
  EXPECT_EQ(ConnectToAnyAddress(sock.get(), {Address("127.0.0.2"), Address("127.0.0.3")},
                                listener.port, 0),
            1);
  // An empty list is a plain failure, though tick mod n has no value for n = 0.
  EXPECT_EQ(ConnectToAnyAddress(sock.get(), {}, listener.port, 0), 1);
}

TEST(ConnectToHost, HostTextsWithEntrySuffixes) {
  Listener listener = ListenOn127001();
  ASSERT_NE(listener.port, 0);
  struct Case {
    const char* host;
    int result;
  };
  // A # followed only by digits, or by nothing, is dropped before the connect; with #x the text
  // stays whole and fails.
  const Case cases[] = {
      {"127.0.0.1", 0},  {"127.0.0.1#2", 0}, {"localhost#17", 0},
      {"localhost#", 0}, {"127.0.0.1#x", 1}, {"127.0.0.2", 1},
      {"", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    platform::UniqueFd sock = NewSocket();
    EXPECT_EQ(ConnectToHost(sock.get(), c.host, listener.port), c.result);
    if (c.result == 0) {
      EXPECT_TRUE(Accepts(listener.fd.get()));
    }
  }
  EXPECT_EQ(StripHostEntrySuffix("host#12"), "host");
  EXPECT_EQ(StripHostEntrySuffix("host#1a"), "host#1a");
  // Long names are cut: 300 characters come back as 249.
  EXPECT_EQ(StripHostEntrySuffix(std::string(300, 'h')).size(), 249u);
}

}  // namespace
