// A loopback stand-in for an operator's MMS server: answers each request by its path (the
// scripted reply, else 404), records every request whole, one connection at a time.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "support/web_test_support.h"

namespace inbound_testing {

// Runs a one-thread accept loop that reads a request, records it, waits while answers are held,
// then looks up the reply for its path. The test thread and the loop share replies_, requests_ and
// held_, all under mutex_. Recording comes before the wait, so a test can hold, see a request
// arrive, script its reply and only then release it.
class MmsServer {
 public:
  MmsServer() {
    listener_ = web_testing::ListenLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~MmsServer() {
    // An idle loop sees the flag within its 50 ms poll. A connection in progress is finished
    // first, so destroying the server while held can wait out the 30 seconds below.
    stopping_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Reply(const std::string& path, std::string reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call for the same path replaces the first reply. The match is exact, query string
    // included.
    replies_[path] = std::move(reply);
  }
  // "HTTP/1.0 200 OK" with the content type and body.
  static std::string Ok(const std::string& type, const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // While held, requests are read and recorded but answered only once released.
  void Hold(bool hold) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = hold;
    }
    released_.notify_all();
  }
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The requests whose request line starts with prefix ("GET /m1", "POST /ack").
  std::vector<std::string> Requests(const std::string& prefix) const {
    std::vector<std::string> out;
    // The other overload takes the lock and returns a copy. Locking here as well would deadlock,
    // since the mutex is not recursive.
    for (const std::string& r : Requests())
      if (r.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
    return out;
  }

 private:
  void Serve() {
    while (!stopping_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      platform::UniqueFd sock(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!sock.valid()) continue;
      std::string request;
      // npos stands for "length not known yet": every size is below it, so reading goes on until
      // the blank line is found.
      size_t want = std::string::npos;
      char chunk[4096];
      while (request.size() < want) {
        pollfd q{sock.get(), POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::recv(sock.get(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<size_t>(n));
        const size_t end = request.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          std::string lower = request.substr(0, end);
          std::transform(lower.begin(), lower.end(), lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
          const size_t at = lower.find("\r\ncontent-length: ");
          // The total is header, blank line and body: with end at 60 and a length of 5, want is
          // 69. The 18 skips the searched text itself; without that header the body counts as
          // empty.
          want = end + 4 + (at != std::string::npos ? std::stoul(lower.substr(at + 18)) : 0);
        }
      }
      const size_t first = request.find(' ');
      const size_t second = first == std::string::npos ? first : request.find(' ', first + 1);
      // "GET /m1 HTTP/1.0" has its spaces at 3 and 7, which gives "/m1".
      const std::string path = second == std::string::npos
                                   ? std::string()
                                   : request.substr(first + 1, second - first - 1);
      std::string reply = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      {
        std::unique_lock<std::mutex> lock(mutex_);
        requests_.push_back(request);
        // The wait gives up the mutex, so Reply, Hold and Requests still work meanwhile.
        released_.wait_for(lock, std::chrono::seconds(30), [&] { return !held_; });
        auto it = replies_.find(path);
        if (it != replies_.end()) reply = it->second;
      }
      web_testing::WriteAll(sock.get(), reply);
    }
  }

  platform::UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> requests_;
  bool held_ = false;
  std::condition_variable released_;
};

}  // namespace inbound_testing
