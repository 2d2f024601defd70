// Blocking send of a whole buffer on a TCP socket.
#include "net/socket_send.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "platform/clock.h"
#include "runtime/stop_flag.h"

// Pushes the buffer out piece by piece with sends that do not block, and does its waiting in poll,
// where a process stop can interrupt it.
bool SendAllBytes(int sock, std::string_view data, int idle_timeout_ms) {
  uint64_t last = platform::SteadyMillis();
  while (!data.empty()) {
    if (IsStopping()) return false;
    // Never blocked inside send: the wait below also watches the stop event.
    ssize_t n = ::send(sock, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      // Progress restarts the idle limit, so a slow peer may take longer in total as long as it
      // keeps accepting data.
      last = platform::SteadyMillis();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    // -1 lets poll wait without limit. Otherwise only the remainder is waited: 5000 ms allowed and
    // 1200 idle leave 3800.
    int wait = -1;
    if (idle_timeout_ms >= 0) {
      const uint64_t idle = platform::SteadyMillis() - last;
      if (idle >= static_cast<uint64_t>(idle_timeout_ms)) return false;
      wait = static_cast<int>(static_cast<uint64_t>(idle_timeout_ms) - idle);
    }
    pollfd p[2] = {{sock, POLLOUT, 0}, {StopEvent().fd(), POLLIN, 0}};
    // Which descriptor woke poll is not examined; the next pass tests for a stop, tries to send
    // and measures the idle time again.
    if (::poll(p, 2, wait) < 0 && errno != EINTR) return false;
  }
  return true;
}
