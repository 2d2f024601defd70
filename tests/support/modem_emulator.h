// A GSM modem of our own for the modem tests: an AT command responder over TCP (an IP modem
// speaking telnet) or over a pseudo-terminal (a modem on a serial port). It keeps a message
// storage, takes AT+CMGS bodies, can push unsolicited lines and can fall silent.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_port.h"
#include "platform/unique_fd.h"

namespace smsc_testing {

// Plays a modem on one background thread, which polls a wake pipe, the TCP listener if there is
// one, and the current connection. Bytes read pass through Take, which separates telnet commands,
// message bodies and command lines; Command and Answer then choose between login answers, the
// test's handler and the built-in replies. Test threads only change settings, queue pushes and
// read copies of what was recorded, under mutex_ or through atomics, while the loop thread does
// the writing to the connection. Destruction wakes that thread and joins it before the descriptors
// close.
class AtModemEmulator {
 public:
  enum class Kind { kTcp, kPty };
  // Answer of a command, or nullopt for the built-in answer.
  using Handler = std::function<std::optional<std::string>(const std::string& command)>;

  explicit AtModemEmulator(Kind kind) : kind_(kind) {
    if (kind == Kind::kTcp) {
      listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      int on = 1;
      ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      // sin_port stays 0, so the kernel picks a port and getsockname reads it back. port() remains
      // 0 if one of these steps fails.
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof addr;
      if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_.get(), 16) == 0 &&
          ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &size) == 0)
        port_ = ntohs(addr.sin_port);
    } else {
      // A pseudo-terminal has its connection from the start, so Accept never runs for it: no
      // greeting is sent and connections() stays 0.
      platform::OpenPseudoTerminal(&connection_, &device_path_, &device_);
      ::fcntl(connection_.get(), F_SETFL, ::fcntl(connection_.get(), F_GETFL) | O_NONBLOCK);
    }
    // Both ends are non-blocking: the drain in Loop ends when the pipe is empty, and a Push never
    // hangs on a full one.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_.reset(fds[0]);
      wake_write_.reset(fds[1]);
    }
    // Started last, because Loop uses the descriptors set up above without a lock.
    loop_ = std::thread([this] { Loop(); });
  }
  ~AtModemEmulator() {
    // The flag is set before the byte is written, so the loop finds it when it wakes instead of
    // sitting out the rest of its 200 ms poll.
    stopping_ = true;
    (void)!::write(wake_write_.get(), "x", 1);
    loop_.join();
  }
  AtModemEmulator(const AtModemEmulator&) = delete;
  AtModemEmulator& operator=(const AtModemEmulator&) = delete;

  uint16_t port() const { return port_; }
  const std::string& device_path() const { return device_path_; }
  std::string ip_modem_name() const { return "IPModem - 127.0.0.1:" + std::to_string(port_); }

  void SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  // Silence holds back answers only. Commands are still recorded, and greetings and pushes still
  // go out.
  void SetSilent(bool silent) { silent_ = silent; }
  // A pseudo-terminal modem that hears only at this line speed (termios constant such as B57600,
  // as the device side set it); 0 hears at every speed.
  void SetAnswerSpeed(speed_t speed) { answer_speed_ = speed; }
  // Sent once on each new TCP connection (telnet negotiation, a login prompt).
  void SetGreeting(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    greeting_ = std::move(bytes);
  }
  // Answers in the login dialogue: text to send after a line was received, by line.
  void SetLoginAnswers(std::map<std::string, std::string> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    login_answers_ = std::move(answers);
  }
  void StoreMessage(unsigned index, const std::string& pdu) {
    std::lock_guard<std::mutex> lock(mutex_);
    storage_[index] = pdu;
  }
  size_t StoredCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return storage_.size();
  }
  // Bytes pushed to the gateway as they are (unsolicited results).
  void Push(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued before the wake byte is written, so the loop finds the bytes when it wakes.
    pushes_.push_back(bytes);
    (void)!::write(wake_write_.get(), "p", 1);
  }

  std::vector<std::string> commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  std::vector<std::string> bodies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }
  std::string telnet_received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return telnet_;
  }
  int connections() const { return connections_; }
  // Takes the lock through commands(), so it must not be called with mutex_ held.
  int CountCommand(const std::string& prefix) const {
    int n = 0;
    for (const std::string& c : commands()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  void Loop() {
    while (!stopping_) {
      std::vector<pollfd> fds;
      fds.push_back({wake_read_.get(), POLLIN, 0});
      if (listener_) fds.push_back({listener_.get(), POLLIN, 0});
      // The connection's place depends on the listener: index 2 for TCP, 1 for a pseudo-terminal.
      const size_t conn_at = fds.size();
      if (connection_) fds.push_back({connection_.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 200) < 0) continue;
      if (fds[0].revents) {
        char drain[64];
        while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
        }
        if (stopping_) break;
      }
      FlushPushes();
      if (listener_ && fds[1].revents) Accept();
      // After a first Accept the connection is open but was not in this poll, so the size check
      // keeps the index inside fds; its bytes are read in the next round. If a new connection
      // replaced a polled one, the non-blocking read just finds nothing yet.
      if (connection_ && conn_at < fds.size() && fds[conn_at].revents) ReadConnection();
    }
  }

  void Accept() {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // One connection at a time: a new one takes the place of the old, and a half-received line or
    // body is dropped with it.
    connection_.reset(fd);
    buffer_.clear();
    in_body_ = false;
    ++connections_;
    std::string greeting;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      greeting = greeting_;
    }
    if (!greeting.empty()) Write(greeting);
  }

  void ReadConnection() {
    char chunk[4096];
    const ssize_t n = ::read(connection_.get(), chunk, sizeof chunk);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == EIO)) {
        // A pseudo-terminal gives EIO while nobody has the device side open, and poll returns at
        // once in that state; the pause keeps the loop from spinning until it is opened.
        if (errno == EIO) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      if (kind_ == Kind::kTcp) connection_.reset();
      return;
    }
    for (ssize_t i = 0; i < n; ++i) Take(static_cast<unsigned char>(chunk[i]));
  }

  void Take(unsigned char c) {
    if (telnet_left_ > 0) {
      --telnet_left_;
      std::lock_guard<std::mutex> lock(mutex_);
      telnet_ += static_cast<char>(c);
      return;
    }
    // 255 opens a telnet command, taken here as three bytes: 255 253 1 goes whole into telnet_ and
    // never reaches a command line. On a pseudo-terminal 255 is ordinary data.
    if (c == 255 && kind_ == Kind::kTcp) {
      telnet_left_ = 2;
      std::lock_guard<std::mutex> lock(mutex_);
      telnet_ += static_cast<char>(c);
      return;
    }
    if (in_body_) {
      // Only Ctrl-Z (26) or Escape (27) ends a body; CR and LF inside it are kept as text.
      if (c == 26 || c == 27) {
        in_body_ = false;
        const std::string body = buffer_;
        buffer_.clear();
        if (c == 27) return;  // cancelled
        {
          std::lock_guard<std::mutex> lock(mutex_);
          bodies_.push_back(body);
        }
        // The handler sees the body as a command starting with "<body>", so a test can refuse a
        // message after its text has arrived. The reference counts up even when that answer is
        // replaced: the first body takes 1, the next 2.
        Answer("<body>" + body, "\r\n+CMGS: " + std::to_string(++reference_) + "\r\n\r\nOK\r\n");
        return;
      }
      buffer_ += static_cast<char>(c);
      return;
    }
    if (c == 27) {
      buffer_.clear();
      return;
    }
    // CR and LF each end a line and empty lines are dropped, so "AT\r\n" gives one command, not
    // two.
    if (c == '\r' || c == '\n') {
      std::string line = buffer_;
      buffer_.clear();
      if (line.empty()) return;
      Command(line);
      return;
    }
    buffer_ += static_cast<char>(c);
  }

  bool WrongSpeed() const {
    const speed_t wanted = answer_speed_;
    if (kind_ != Kind::kPty || wanted == 0) return false;
    termios tio{};
    // Read afresh for each command, since the other side may change speed between two of them.
    // Settings that cannot be read count as a wrong speed.
    return ::tcgetattr(connection_.get(), &tio) != 0 || ::cfgetospeed(&tio) != wanted;
  }

  void Command(const std::string& line) {
    std::optional<std::string> login_answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(line);
      // Login answers match the whole line and come before the AT commands and the handler.
      auto login = login_answers_.find(line);
      if (login != login_answers_.end()) login_answer = login->second;
    }
    if (WrongSpeed()) return;  // kept in commands(), but at a wrong speed it is only noise
    if (login_answer) {
      if (!silent_) Write(*login_answer);
      return;
    }
    if (line.rfind("AT+CMGS=", 0) == 0) {
      // Returns without entering body mode, so text sent after an unanswered AT+CMGS is read as
      // command input.
      if (silent_) return;
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = handler_;
      }
      std::optional<std::string> custom = handler ? handler(line) : std::nullopt;
      if (custom) {
        Write(*custom);
        // A custom answer counts as the prompt only if it contains ">". An error such as "+CMS
        // ERROR: 500" has none, so the modem stays in command mode.
        if (custom->find('>') == std::string::npos) return;
      } else {
        Write("\r\n> ");
      }
      in_body_ = true;
      return;
    }
    // The built-in answer is worked out before Answer looks at silence or the handler, so AT+CMGD
    // deletes the message even when its OK is held back or replaced.
    Answer(line, BuiltInAnswer(line));
  }

  void Answer(const std::string& command, const std::string& built_in) {
    if (silent_) return;
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied under the lock but called outside it, so a handler may itself call StoreMessage or
      // Push without a deadlock. It runs on the loop thread, and no other input is read until it
      // returns.
      handler = handler_;
    }
    std::optional<std::string> custom = handler ? handler(command) : std::nullopt;
    Write(custom ? *custom : built_in);
  }

  std::string BuiltInAnswer(const std::string& line) {
    const std::string ok = "\r\nOK\r\n";
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string used = std::to_string(storage_.size());
    if (line == "AT+CFUN?") return "\r\n+CFUN: 1\r\n" + ok;
    if (line == "AT+COPS?") return "\r\n+COPS: 0,0,\"Test Net\"\r\n" + ok;
    if (line == "AT+CREG?") return "\r\n+CREG: 0,1\r\n" + ok;
    if (line == "AT+CPMS=?")
      return "\r\n+CPMS: (\"SM\",\"ME\"),(\"SM\",\"ME\"),(\"SM\",\"ME\")\r\n" + ok;
    if (line == "AT+CPMS?")
      return "\r\n+CPMS: \"SM\"," + used + ",20,\"SM\"," + used + ",20,\"SM\"," + used + ",20\r\n" +
             ok;
    if (line.rfind("AT+CPMS=", 0) == 0)
      return "\r\n+CPMS: " + used + ",20," + used + ",20," + used + ",20\r\n" + ok;
    if (line == "AT+CNMI?") return "\r\n+CNMI: 2,1,0,1,0\r\n" + ok;
    if (line == "AT+CNUM") return "\r\n+CNUM: \"\",\"+447700900001\",145\r\n" + ok;
    if (line == "ATI0") return "\r\nTest Modem 1.0\r\n" + ok;
    // Both forms list the whole storage by rising index and leave it unchanged. The length is the
    // PDU's octets less the first one: 40 hex digits give 20 - 1 = 19.
    if (line == "AT+CMGL=0" || line == "AT+CMGL=4") {
      std::string out = "\r\n";
      for (const auto& [index, pdu] : storage_) {
        out += "+CMGL: " + std::to_string(index) + ",0,," + std::to_string(pdu.size() / 2 - 1) +
               "\r\n" + pdu + "\r\n";
      }
      return out + ok;
    }
    if (line.rfind("AT+CMGD=", 0) == 0) {
      // stoul stops at the first non-digit, so "AT+CMGD=3,0" deletes index 3. An index that is not
      // stored still gets OK.
      storage_.erase(static_cast<unsigned>(std::stoul(line.substr(8))));
      return ok;
    }
    // Commands not listed above, a plain AT among them, simply succeed.
    return ok;
  }

  void FlushPushes() {
    std::vector<std::string> pushes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Swapped out so that the lock is not held during slow writes. Pushes made while nobody is
      // connected are discarded here, not kept for the next connection.
      pushes.swap(pushes_);
    }
    for (const std::string& p : pushes) Write(p);
  }

  void Write(const std::string& bytes) {
    if (!connection_) return;
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n =
          kind_ == Kind::kTcp
              ? ::send(connection_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
              : ::write(connection_.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        // A full buffer is waited on in steps of 100 ms and the rest is sent from where it
        // stopped; other errors drop the remainder.
        pollfd p{connection_.get(), POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else {
        return;
      }
    }
  }

  Kind kind_;
  platform::UniqueFd listener_;
  platform::UniqueFd connection_;
  platform::UniqueFd device_;
  std::string device_path_;
  uint16_t port_ = 0;
  platform::UniqueFd wake_read_;
  platform::UniqueFd wake_write_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> silent_{false};
  std::atomic<speed_t> answer_speed_{0};
  std::atomic<int> connections_{0};
  // Guards the fields from handler_ to telnet_. It is not recursive, so methods that take it must
  // not call one another while holding it.
  mutable std::mutex mutex_;
  Handler handler_;
  std::string greeting_;
  std::map<std::string, std::string> login_answers_;
  std::map<unsigned, std::string> storage_;
  std::vector<std::string> pushes_;
  std::vector<std::string> commands_;
  std::vector<std::string> bodies_;
  std::string telnet_;
  // Loop thread only.
  std::string buffer_;
  bool in_body_ = false;
  int telnet_left_ = 0;
  unsigned reference_ = 0;
  std::thread loop_;
};

}  // namespace smsc_testing
