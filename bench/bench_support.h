// Pieces the benchmarks share: timing and CPU figures, loopback sockets, keep-alive HTTP
// clients, and an SMPP sink that answers at once. Header-only; each benchmark is one program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "plugins/mordax/smpp_pdu.h"

namespace bench_support {

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// User plus system CPU seconds of this process (RUSAGE_SELF) or thread (RUSAGE_THREAD).
inline double CpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User plus system CPU seconds of a process (all its threads), from /proc; negative when
// unknown.
inline double ProcessCpuSeconds(pid_t pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Polls ready every 10 ms until it holds or timeout_ms have passed.
inline bool WaitUntil(const std::function<bool()>& ready, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// A port on 127.0.0.1 that was free a moment ago.
inline uint16_t FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// A TCP_NODELAY connection to 127.0.0.1:port, or -1.
inline int Connect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// What the keep-alive clients need from a server: the request target for submission n, and
// whether an answer means accepted.
struct Road {
  int port = 0;
  std::function<std::string(int)> target;
  std::string status_prefix;  // "HTTP/1.1 200"
  std::string body_marker;    // found in an accepting body
};

// Reads one whole HTTP answer from sock (headers, then a body of its Content-Length): head
// gets the status line and headers, body the body, buffer keeps what came after. False when
// the peer closed or timeout_ms (-1: none) passed without data.
inline bool ReadAnswer(int sock, std::string& buffer, std::string& head, std::string& body,
                       int timeout_ms) {
  char chunk[16384];
  for (;;) {
    const size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t cl = buffer.find("Content-Length: ");
      const size_t length = cl < end ? std::strtoul(buffer.c_str() + cl + 16, nullptr, 10) : 0;
      if (buffer.size() >= end + 4 + length) {
        head.assign(buffer, 0, end);
        body.assign(buffer, end + 4, length);
        buffer.erase(0, end + 4 + length);
        return true;
      }
    }
    pollfd p{sock, POLLIN, 0};
    const ssize_t got = ::poll(&p, 1, timeout_ms) == 1 ? ::recv(sock, chunk, sizeof chunk, 0) : -1;
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(got));
  }
}

// Sends an MM1 request (an m-send-req over HTTP) on sock and reads one answer from it (buffer
// keeps what came after); true when the m-send-conf confirms a stored message.
inline bool ExchangeMm1(int sock, const std::string& request, std::string& buffer) {
  if (::send(sock, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string head, body;
  return ReadAnswer(sock, buffer, head, body, 120000) &&
         body.find("\x92\x80\x8B") != std::string::npos;
}

// One keep-alive client: sends its share of submissions one after another and counts the
// accepting answers.
inline void RunClient(const Road& road, int first, int count, std::atomic<int>& accepted,
                      std::atomic<int>& failed) {
  int sock = Connect(road.port);
  std::string buffer;
  for (int i = 0; i < count; ++i) {
    if (sock < 0) {
      failed += count - i;
      return;
    }
    std::string request = "GET " + road.target(first + i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(sock, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      ::close(sock);
      sock = Connect(road.port);
      ++failed;
      continue;
    }
    std::string head, body;
    if (!ReadAnswer(sock, buffer, head, body, 30000)) {
      ++failed;
      ::close(sock);
      sock = Connect(road.port);
      buffer.clear();
      continue;
    }
    const bool ok = head.compare(0, road.status_prefix.size(), road.status_prefix) == 0 &&
                    body.find(road.body_marker) != std::string::npos;
    (ok ? accepted : failed) += 1;
  }
  if (sock >= 0) ::close(sock);
}

// count submissions shared out over clients concurrent keep-alive clients; returns when all
// are answered or failed.
inline void RunClients(const Road& road, int count, int clients, std::atomic<int>& accepted,
                       std::atomic<int>& failed) {
  std::vector<std::thread> threads;
  int first = 0;
  for (int c = 0; c < clients; ++c) {
    int share = count / clients + (c < count % clients ? 1 : 0);
    threads.emplace_back(RunClient, std::cref(road), first, share, std::ref(accepted),
                         std::ref(failed));
    first += share;
  }
  for (std::thread& t : threads) t.join();
}

// An SMSC on 127.0.0.1 that answers binds, every submit_sm (all answers of one read in one
// write), enquire_link and unbind, one connection at a time. Message ids count from 1 on each
// connection. With count_cpu it also adds up its own thread's CPU time.
class SmppSink {
 public:
  explicit SmppSink(bool count_cpu = false) : count_cpu_(count_cpu) {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_.get(), 4) != 0 ||
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      std::perror("sink");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~SmppSink() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // submit_sm answered over all connections.
  uint64_t submits() const { return submits_; }
  // Binds answered over all connections.
  uint64_t binds() const { return binds_; }
  // When the last submit_sm was read, in seconds since the epoch.
  double last_submit_epoch() const { return last_submit_; }
  double cpu() const { return cpu_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listen_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      platform::UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      int one = 1;
      ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Serve(conn.get());
    }
  }
  void Serve(int fd) {
    mordax::PduReader reader;
    std::string chunk(65536, '\0'), out, bytes;
    uint64_t ids = 0;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const double cpu_start = count_cpu_ ? CpuSeconds(RUSAGE_THREAD) : 0;
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) return;
      reader.Feed(std::string_view(chunk.data(), size_t(n)));
      out.clear();
      const uint64_t submits_before = submits_;
      for (;;) {
        mordax::Pdu pdu;
        if (reader.Next(pdu).status != mordax::DecodeStatus::kPdu) break;
        if (!mordax::NeedsResponse(pdu.command_id)) continue;
        mordax::Pdu r;
        r.command_id = pdu.command_id | mordax::kResponseBit;
        r.sequence_number = pdu.sequence_number;
        if (pdu.command_id == mordax::kSubmitSm) {
          r.message_id = std::to_string(++ids);
          ++submits_;
        }
        if (pdu.command_id != mordax::kSubmitSm && pdu.command_id != mordax::kUnbind &&
            pdu.command_id != mordax::kEnquireLink)
          r.system_id = "SINK";
        if (pdu.command_id == mordax::kBindTransmitter || pdu.command_id == mordax::kBindReceiver ||
            pdu.command_id == mordax::kBindTransceiver)
          ++binds_;
        mordax::EncodePdu(r, bytes);
        out += bytes;
      }
      if (submits_ != submits_before)
        last_submit_ = std::chrono::duration<double>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
      if (count_cpu_) cpu_ = cpu_ + (CpuSeconds(RUSAGE_THREAD) - cpu_start);
    }
  }

  const bool count_cpu_;
  platform::UniqueFd listen_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> submits_{0};
  std::atomic<uint64_t> binds_{0};
  std::atomic<double> last_submit_{0};
  std::atomic<double> cpu_{0};
};

}  // namespace bench_support
