// A loopback HTTP peer for the posting tests: reads each request whole (header and the bytes
// its Content-Length names), records it, answers with the scripted reply and closes.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "support/web_test_support.h"

namespace inbound_testing {

// Accepts connections one after another on its own thread and gives each the same current reply,
// whatever the path. The test thread reaches requests_ and reply_ only through the locked methods.
// The thread starts last in the constructor, once the listener and port are set, and is joined
// before any member goes away.
class WholeRequestServer {
 public:
  explicit WholeRequestServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = web_testing::ListenLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~WholeRequestServer() {
    // Noticed within 50 ms when idle; a connection being served is finished first.
    stopping_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  void set_reply(std::string reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
  }

 private:
  void Serve() {
    while (!stopping_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      platform::UniqueFd sock(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!sock.valid()) continue;
      std::string request;
      size_t want = std::string::npos;
      char chunk[4096];
      while (request.size() < want) {
        pollfd q{sock.get(), POLLIN, 0};
        // Five seconds of silence end the read, and what has arrived by then is still recorded and
        // answered.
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
          // With end at 40 and a length of 12, want is 56: header, four bytes of blank line, body.
          want = end + 4 + (at != std::string::npos ? std::stoul(lower.substr(at + 18)) : 0);
        }
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recording and copying the reply share one lock, so a test that sees a request and then
        // calls set_reply changes only later answers.
        requests_.push_back(request);
        reply = reply_;
      }
      web_testing::WriteAll(sock.get(), reply);
    }
  }

  std::string reply_;
  platform::UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace inbound_testing
