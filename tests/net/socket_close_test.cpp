// Tests of the graceful close against real loopback peers.
#include "net/socket_close.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "runtime/stop_flag.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

// A connected TCP pair over 127.0.0.1: ours is the side under test, peer the far end.
struct LoopbackPair {
  int ours = -1;
  UniqueFd peer;
};

LoopbackPair Connect() {
  LoopbackPair pair;
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_TRUE(listener.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  pair.ours = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(pair.ours, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  pair.peer.reset(::accept(listener.get(), nullptr, nullptr));
  EXPECT_TRUE(pair.peer.valid());
  return pair;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads until end of stream; true when the stream ended cleanly.
bool ReadToEnd(int fd) {
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

TEST(SocketClose, PeerThatClosesEndsTheWaitPromptly) {
  LoopbackPair pair = Connect();
  std::atomic<bool> peer_saw_end{false};
  std::thread peer([&] {
    // The peer learns of our shutdown, answers a little and closes, as HTTP clients do.
    peer_saw_end = ReadToEnd(pair.peer.get());
    ::send(pair.peer.get(), "bye", 3, MSG_NOSIGNAL);
    pair.peer.reset();
  });
  auto start = Clock::now();
  CloseSocketGracefully(pair.ours);
  double took = SecondsSince(start);
  peer.join();
  EXPECT_TRUE(peer_saw_end);
  EXPECT_LT(took, 1.0);
}

TEST(SocketClose, StopFlagEndsTheWaitAtOnce) {
  LoopbackPair pair = Connect();
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SetStopFlag();
  });
  auto start = Clock::now();
  CloseSocketGracefully(pair.ours);
  double took = SecondsSince(start);
  stopper.join();
  ResetStopFlagForTests();
  EXPECT_GE(took, 0.15);
  EXPECT_LT(took, 1.0);
}

TEST(SocketClose, AlreadyStoppingReturnsWithoutWaiting) {
  LoopbackPair pair = Connect();
  SetStopFlag();
  auto start = Clock::now();
  WaitForSocketClose(pair.ours, 30);
  double took = SecondsSince(start);
  ResetStopFlagForTests();
  EXPECT_LT(took, 0.5);
  ::close(pair.ours);
}

TEST(SocketClose, SilentPeerWaitsForTheGivenSeconds) {
  LoopbackPair pair = Connect();
  ::shutdown(pair.ours, SHUT_WR);
  auto start = Clock::now();
  WaitForSocketClose(pair.ours, 2);
  double took = SecondsSince(start);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 3.0);
  ::close(pair.ours);
}

TEST(SocketClose, DataFromThePeerIsDrained) {
  LoopbackPair pair = Connect();
  // More than fits in one read and more than the socket buffers hold, so the peer's send
  // only completes when we keep reading.
  const std::string payload(4 * 1024 * 1024, 'x');
  std::atomic<bool> all_sent{false};
  std::thread peer([&] {
    size_t sent = 0;
    while (sent < payload.size()) {
      ssize_t n =
          ::send(pair.peer.get(), payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    all_sent = sent == payload.size();
    pair.peer.reset();
  });
  ::shutdown(pair.ours, SHUT_WR);
  auto start = Clock::now();
  WaitForSocketClose(pair.ours, 10);
  double took = SecondsSince(start);
  peer.join();
  EXPECT_TRUE(all_sent);
  EXPECT_LT(took, 5.0);
  // Nothing is left unread: the next read sees the end of the stream.
  char c;
  EXPECT_EQ(::recv(pair.ours, &c, 1, MSG_DONTWAIT), 0);
  ::close(pair.ours);
}

TEST(SocketClose, InvalidSocketIsIgnored) {
  auto start = Clock::now();
  WaitForSocketClose(-1, 5);
  CloseSocketGracefully(-1);
  EXPECT_LT(SecondsSince(start), 0.5);
}

}  // namespace
