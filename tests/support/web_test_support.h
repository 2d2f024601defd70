// Fixtures of the web tests: socket pairs fed in steps, a scripted HTTP server on 127.0.0.1:0,
// and a data root with the debug log switched on.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "support/test_support.h"

namespace web_testing {

using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitFor;

// A data root with Debug on, so tests can read SMSDEBUG.LOG.
class DebugHome {
 public:
  DebugHome() {
    saved_ = Settings();
    Settings().debug = true;
    ResetDebugLogForTests();
  }
  ~DebugHome() {
    ResetDebugLogForTests();
    Settings() = saved_;
  }
  std::string Log() const { return ReadFile(home_ / "SMSDEBUG.LOG"); }
  const TempDir& dir() const { return home_; }

 private:
  TempDir home_;
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

// Two connected stream sockets: the code under test uses inner, the test writes to outer.
struct SocketPair {
  platform::UniqueFd inner;
  platform::UniqueFd outer;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      inner.reset(fds[0]);
      outer.reset(fds[1]);
    }
  }
};

inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

inline int Waiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Sends data one byte at a time, each only after the reader took the one before.
inline void FeedByteByByte(int outer, int inner, std::string_view data) {
  for (char c : data) {
    WaitFor([&] { return Waiting(inner) == 0; });
    if (!WriteAll(outer, std::string_view(&c, 1))) return;
  }
}

// Reads everything until the peer closes or timeout_ms passes without bytes.
inline std::string ReadUntilClosed(int fd, int timeout_ms = 10000) {
  std::string out;
  char buf[8192];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A listening socket on a loopback address (127.0.0.1 unless given, host order) with a port
// the system chose.
inline platform::UniqueFd ListenLoopback(uint16_t& port, uint32_t address = INADDR_LOOPBACK) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  socklen_t size = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 64) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    return platform::UniqueFd();
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// What the scripted server does with one request.
struct Reply {
  std::string bytes;        // written as they stand
  bool close_after = true;  // close the connection after writing
  bool drop = false;        // close without answering
};

// An HTTP server on 127.0.0.1:0 (or another loopback address) that answers each request header
// with handler's reply; one thread per connection. Records every request and counts
// connections. Stops and joins in its destructor.
class ScriptedHttpServer {
 public:
  using Handler = std::function<Reply(const std::string& request, int connection)>;

  explicit ScriptedHttpServer(Handler handler, uint32_t address = INADDR_LOOPBACK)
      : handler_(std::move(handler)) {
    listener_ = ListenLoopback(port_, address);
    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    in_addr a{htonl(address)};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    host_ = text;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      stop_read_.reset(fds[0]);
      stop_write_.reset(fds[1]);
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedHttpServer() {
    stopping_ = true;
    (void)!::write(stop_write_.get(), "x", 1);
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& t : workers_) t.join();
  }
  uint16_t port() const { return port_; }
  std::string base() const { return "http://" + host_ + ":" + std::to_string(port_); }
  int connections() const { return connections_; }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int finished() const { return finished_; }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int index = ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
  }
  void Serve(int fd, int index) {
    platform::UniqueFd sock(fd);
    std::string buffer;
    char chunk[4096];
    while (!stopping_) {
      size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || p[1].revents) break;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        continue;
      }
      std::string request = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      Reply reply = handler_(request, index);
      if (reply.drop) break;
      WriteAll(fd, reply.bytes);
      if (reply.close_after) {
        ::shutdown(fd, SHUT_WR);
        break;
      }
    }
    ++finished_;
  }

  Handler handler_;
  platform::UniqueFd listener_;
  platform::UniqueFd stop_read_;
  platform::UniqueFd stop_write_;
  uint16_t port_ = 0;
  std::string host_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> finished_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// "HTTP/1.1 200 OK" with a body and its Content-Length, plus extra header lines.
inline std::string OkResponse(const std::string& body, const std::string& extra = "",
                              const std::string& version = "HTTP/1.1") {
  return version +
         " 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

}  // namespace web_testing
