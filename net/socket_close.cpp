// Graceful close of TCP connections: shut down sending, drain until the peer closes, close.
#include "net/socket_close.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/clock.h"
#include "runtime/debug_log.h"
#include "runtime/stop_flag.h"

namespace {
// Ends a TCP connection in a way that lets the peer finish: sending is shut down, incoming bytes
// are thrown away until the peer closes, then the descriptor is closed. WaitForSocketClose does
// only the middle step and leaves the socket open, while CloseSocketGracefully runs all three. The
// deadline or a process stop cuts the wait short.
constexpr const char* kTag = "WaitForSocketClose";
constexpr int kPollMillis = 5000;
constexpr int kIdleSleepMillis = 100;
constexpr size_t kDrainChunk = 500;
}  // namespace

void WaitForSocketClose(int sock, int seconds) {
  if (sock < 0 || seconds <= 0) return;
  // Fixed once on the steady clock, so a peer that keeps sending cannot prolong the wait.
  const uint64_t deadline = platform::SteadyMillis() + static_cast<uint64_t>(seconds) * 1000;
  std::array<char, kDrainChunk> discard;
  while (!IsStopping()) {
    const uint64_t now = platform::SteadyMillis();
    if (now >= deadline) return;
    // Never wait past the deadline, so short waits end on time.
    int wait_ms = static_cast<int>(std::min<uint64_t>(kPollMillis, deadline - now));
    // With the stop event in the set, a stop wakes poll at once instead of after as much as five
    // seconds.
    pollfd fds[2] = {{sock, POLLIN, 0}, {StopEvent().fd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      DebugLogF(kTag, "WinSock reported select condition %u", static_cast<unsigned>(errno));
      return;
    }
    if (ready == 0) {
      SleepUnlessStopping(kIdleSleepMillis);
      continue;
    }
    if (fds[0].revents == 0) continue;  // only the stop event: the loop test ends the wait
    int waiting = 0;
    if (::ioctl(sock, FIONREAD, &waiting) != 0) {
      DebugLogF(kTag, "WinSock reported ioctlsocket condition %u", static_cast<unsigned>(errno));
      return;
    }
    // Reported by poll yet holding no bytes: the peer has closed or the socket is in error, so
    // nothing is left to drain.
    if (waiting == 0) {
      DebugLog(kTag, "WinSock reported ioctlsocket complete");
      return;
    }
    ssize_t got = ::recv(sock, discard.data(), discard.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      DebugLogF(kTag, "WinSock reported recv condition %u", static_cast<unsigned>(errno));
      return;
    }
    if (got == 0) {
      DebugLog(kTag, "WinSock reported recv complete");
      return;
    }
  }
}

void CloseSocketGracefully(int sock, int seconds) {
  if (sock < 0) return;
  ::shutdown(sock, SHUT_WR);
  // Returns nothing on purpose of closing: after a peer close, an error, a timeout or a stop, the
  // socket is closed all the same.
  WaitForSocketClose(sock, seconds);
  ::close(sock);
}
