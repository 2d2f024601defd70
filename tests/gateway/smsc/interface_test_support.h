// Fixtures of the interface-thread tests: a local HTTP server that answers and counts requests,
// a runner for interface threads, queue-file writers and log readers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/smsc/interface_thread.h"
#include "platform/unique_fd.h"
#include "queue/queue_file.h"
#include "runtime/stop_flag.h"
#include "support/test_support.h"

namespace smsc_testing {

// What the server sends back for one request head.
struct HttpAnswer {
  int status = 200;
  std::string body = "OK";
  bool drop = false;  // close the connection without answering
};

// A single-threaded HTTP server on 127.0.0.1 (port 0 = any free one, or a given one to come
// back on). Answers every request with handler's answer, keeps a connection open when the
// request asks for Keep-Alive, records the request heads. Stops and joins in its destructor.
class LocalHttpServer {
 public:
  using Handler = std::function<HttpAnswer(const std::string& head)>;

  explicit LocalHttpServer(Handler handler = nullptr, uint16_t port = 0)
      : handler_(std::move(handler)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t size = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listener_.get(), 512) == 0 &&
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_.reset(fds[0]);
      wake_write_.reset(fds[1]);
    }
    loop_ = std::thread([this] { Loop(); });
  }
  ~LocalHttpServer() {
    stopping_ = true;
    (void)!::write(wake_write_.get(), "x", 1);
    loop_.join();
  }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  int connections() const { return connections_; }
  std::vector<std::string> heads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
  }
  void SetRecording(bool on) { recording_ = on; }

 private:
  struct Connection {
    platform::UniqueFd fd;
    std::string buffer;
  };

  void Loop() {
    std::vector<Connection> connections;
    while (!stopping_) {
      std::vector<pollfd> fds;
      fds.push_back({wake_read_.get(), POLLIN, 0});
      fds.push_back({listener_.get(), POLLIN, 0});
      for (const Connection& c : connections) fds.push_back({c.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[0].revents) break;
      if (fds[1].revents) {
        while (true) {
          int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) break;
          ++connections_;
          connections.push_back({platform::UniqueFd(fd), {}});
        }
      }
      std::vector<Connection> kept;
      for (size_t i = 0; i < connections.size(); ++i) {
        Connection& c = connections[i];
        if (i + 2 < fds.size() && fds[i + 2].revents && !Serve(c)) continue;
        kept.push_back(std::move(c));
      }
      connections = std::move(kept);
    }
  }

  // False when the connection is done.
  bool Serve(Connection& c) {
    char chunk[8192];
    ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
    c.buffer.append(chunk, static_cast<size_t>(n));
    while (true) {
      size_t end = c.buffer.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      std::string head = c.buffer.substr(0, end + 4);
      c.buffer.erase(0, end + 4);
      ++requests_;
      if (recording_) {
        std::lock_guard<std::mutex> lock(mutex_);
        heads_.push_back(head);
      }
      HttpAnswer answer = handler_ ? handler_(head) : HttpAnswer{};
      if (answer.drop) return false;
      const bool keep = ContainsNoCase(head, "Connection: Keep-Alive");
      std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " Status\r\n" +
                          "Content-Length: " + std::to_string(answer.body.size()) + "\r\n" +
                          (keep ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n") + "\r\n" +
                          answer.body;
      (void)!::send(c.fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      if (!keep) return false;
    }
  }

  static bool ContainsNoCase(const std::string& text, const std::string& needle) {
    auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    return it != text.end();
  }

  Handler handler_;
  platform::UniqueFd listener_;
  platform::UniqueFd wake_read_;
  platform::UniqueFd wake_write_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> recording_{true};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread loop_;
};

// Interface threads running ThreadProcessModem; stopped and joined in the destructor.
class InterfaceThreads {
 public:
  InterfaceThreads() = default;
  explicit InterfaceThreads(const std::vector<uint32_t>& arguments) {
    for (uint32_t a : arguments) Start(a);
  }
  ~InterfaceThreads() { StopAll(); }
  InterfaceThreads(const InterfaceThreads&) = delete;
  InterfaceThreads& operator=(const InterfaceThreads&) = delete;

  void Start(uint32_t argument) {
    threads_.emplace_back([argument] { ThreadProcessModem(argument); });
  }
  void StopAll() {
    if (threads_.empty()) return;
    SetStopFlag();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    // As the program does at its end: sent files handed to the recycler have left the queue
    // before a test counts what is left.
    FinishSentQueueFileRecycling();
    ResetStopFlagForTests();
  }

 private:
  std::vector<std::thread> threads_;
};

// Writes one outbound queue file into directory (created) under a unique name; returns its path.
inline std::string QueueMessage(const std::string& directory, const std::string& body,
                                const std::string& name = "") {
  std::filesystem::create_directories(directory);
  if (!name.empty()) {
    const std::string path = directory + name;
    testing_support::WriteFile(path, body);
    return path;
  }
  PendingQueueFile file = CreateUniqueQueueFile(directory, "req");
  const std::string path = file.path();
  CommitQueueFile(file, body, /*durable=*/false);
  return path;
}

// "[SMS]" content with CR LF line ends from "Key=Value\n" lines.
inline std::string SmsFile(const std::string& lines) {
  std::string out = "[SMS]\r\n";
  for (char c : lines) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// All lines of every SMSOUT log in the data root.
inline std::string ReadOutLogs(const std::string& root) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("SMSOUT-", 0) == 0) all += testing_support::ReadFile(entry.path().string());
  }
  return all;
}

inline int CountOccurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

inline int CountFilesWithExtension(const std::string& directory, const std::string& extension) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    std::string ext = entry.path().extension().string();
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (ext == extension) ++n;
  }
  return n;
}

}  // namespace smsc_testing
