// Sessions, sends, reads, connect and link check of the UCP/EMI and CIMD2 plug-ins.
#include "plugins/link_core/link_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "platform/clock.h"
#include "platform/data_root.h"
#include "platform/file_io.h"
#include "platform/modes.h"
#include "platform/unique_fd.h"

namespace linkcore {
namespace {

constexpr int kConnectTimeoutMs = 30000;
constexpr int kSendTimeoutMs = 30000;

}  // namespace

// Appends one time-stamped line. A message is cut at 1023 bytes, which with stamp and newline
// still fits line. The file is opened anew each time, so a removed file is created again.
void DebugDump::Write(const char* format, ...) {
  // Relaxed order is enough because the flag publishes no other data.
  if (!on_.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const platform::LocalTime t = platform::LocalTimeNow();
  char line[1200];
  const int n = std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s\n", t.year,
                              t.month, t.day, t.hour, t.minute, t.second, t.millisecond, text);
  std::lock_guard lock(mutex_);
  const std::string path = platform::DataRoot() + file_name_;
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, platform::kFileMode));
  if (fd && n > 0)
    platform::WriteWithRetry(fd.get(), line, std::min<size_t>(size_t(n), sizeof line - 1));
}

uint64_t NowMs() {
  return platform::SteadyMillis();
}

// A descriptor number can be reused after a close; device and inode tell whether it is still the
// same socket. A bad descriptor gives a zero identity.
SocketIdentity IdentityOf(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// Connects the socket already in s.fd, over IPv4 only. Each failure marks the session broken. A
// numeric address skips the resolver; for a name the first address found is used.
bool ConnectLink(LinkSession& s, const char* host, unsigned short port, DebugDump& dump) {
  const int sock = s.fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (!host || ::inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (!host || ::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
      s.broken = true;
      return false;
    }
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  // Non-blocking mode lets poll limit the connection time; the original flags are put back
  // afterwards.
  const int flags = ::fcntl(sock, F_GETFL, 0);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
    s.broken = true;
    return false;
  }
  int rc = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{sock, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // A failed connect also makes the socket writable, so SO_ERROR decides whether it succeeded.
    rc = ::poll(&p, 1, kConnectTimeoutMs) == 1 &&
                 ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0
             ? 0
             : -1;
  }
  ::fcntl(sock, F_SETFL, flags);
  if (rc != 0) {
    dump.Write("%s: no connection to %s:%u", s.name.c_str(), host, unsigned(port));
    s.broken = true;
    return false;
  }
  int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

// One deadline covers the whole message. MSG_DONTWAIT keeps send from blocking whatever mode the
// socket is in, so waiting happens only in poll.
bool SendAll(LinkSession& s, const std::string& bytes) {
  size_t done = 0;
  const uint64_t deadline = NowMs() + kSendTimeoutMs;
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(s.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const uint64_t now = NowMs();
      if (now >= deadline) break;
      pollfd p{s.fd, POLLOUT, 0};
      ::poll(&p, 1, int(deadline - now));
      continue;
    }
    break;
  }
  // A message cut short would leave the peer out of step, so the session cannot be used further. A
  // session that was broken before also returns false.
  if (done < bytes.size()) s.broken = true;
  return !s.broken;
}

// Returns 1 after appending up to 4096 bytes to s.input, 0 at the deadline, and -1 when the link
// is broken. With the deadline already past it still polls once without waiting, so data that has
// arrived is read.
int ReceiveMore(LinkSession& s, uint64_t deadline) {
  while (true) {
    const uint64_t now = NowMs();
    pollfd pfd{s.fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, now >= deadline ? 0 : int(deadline - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) return 0;
    char chunk[4096];
    const ssize_t n = ::recv(s.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      s.input.append(chunk, size_t(n));
      return 1;
    }
    // Readiness can turn out to be false; the loop then waits again for the time left.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    break;
  }
  s.broken = true;
  return -1;
}

int LinkStatus(LinkSession& s) {
  if (s.broken || s.fd < 0) return 0;
  char c;
  // Peeking leaves the byte in the socket for ReceiveMore. A result of 0 means the peer closed;
  // EAGAIN means the link is up with nothing to read.
  const ssize_t n = ::recv(s.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    s.broken = true;
    return 0;
  }
  return 1;
}

// Accepts "+4712" and "4712"; rejects null, "", "+" and "47-12". Length is not checked.
bool IsPhoneNumber(const char* text) {
  if (!text || !*text) return false;
  const char* p = *text == '+' ? text + 1 : text;
  if (!*p) return false;
  for (; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

}  // namespace linkcore
