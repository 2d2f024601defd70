// A blocking SMTP client on 127.0.0.1 for the mail road tests and the intake benchmark: one
// command at a time, replies read whole (multi-line ones too), every wait bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace mail_testing {

class SmtpClient {
 public:
  explicit SmtpClient(int timeout_ms = 30000) : timeout_ms_(timeout_ms) {}

  // Connects and reads the greeting; true on a 220.
  bool Connect(uint16_t port) {
    Close();
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      return false;
    }
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (ReadReply(nullptr) != 220) {
      Close();
      return false;
    }
    return true;
  }
  bool connected() const { return fd_.valid(); }
  void Close() {
    fd_.reset();
    buffer_.clear();
  }

  // Sends line and CR LF; the reply's code, or -1 when the connection broke or fell silent
  // (the connection is then closed). The whole reply text in *reply when given.
  int Command(std::string_view line, std::string* reply = nullptr) {
    if (!Send(std::string(line) + "\r\n")) return -1;
    return ReadReply(reply);
  }

  // DATA with the message (lines ending CR LF), dot-stuffed here; the final reply's code or -1.
  // *sent turns true once the whole message and its end mark are written: from then on the
  // server may have taken it even when no reply comes.
  int Data(std::string_view message, bool* sent = nullptr, std::string* reply = nullptr) {
    if (sent) *sent = false;
    int code = Command("DATA", reply);
    if (code != 354) return code;
    std::string out;
    out.reserve(message.size() + 64);
    bool line_start = true;
    for (char c : message) {
      if (line_start && c == '.') out += '.';
      out += c;
      line_start = c == '\n';
    }
    if (!line_start) out += "\r\n";
    out += ".\r\n";
    if (!Send(out)) return -1;
    if (sent) *sent = true;
    return ReadReply(reply);
  }

 private:
  bool Send(const std::string& data) {
    if (!fd_.valid()) return false;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        Close();
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Lines up to the one whose code is followed by a blank (or nothing).
  int ReadReply(std::string* reply) {
    if (reply) reply->clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    for (;;) {
      size_t end;
      while ((end = buffer_.find("\r\n")) != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        if (reply) *reply += line + "\r\n";
        if (line.size() < 3) continue;
        if (line.size() == 3 || line[3] == ' ') return std::atoi(line.substr(0, 3).c_str());
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd p{fd_.get(), POLLIN, 0};
      char chunk[4096];
      ssize_t n = left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1
                      ? ::recv(fd_.get(), chunk, sizeof chunk, 0)
                      : -1;
      if (n <= 0) {
        Close();
        return -1;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  int timeout_ms_;
  platform::UniqueFd fd_;
  std::string buffer_;
};

}  // namespace mail_testing
