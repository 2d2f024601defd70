// A UCP/EMI SMSC for the tests on the plug-in's frame codec: O/60 logins checked against one
// account (numeric, or alphanumeric with OTON 5), O/51 submits recorded and acknowledged (or
// refused with the code a handler picks), O/31 alerts answered; it can drop a connection instead of
// answering, and it can connect to a gateway's ReceivePort to deliver O/52 messages and O/53
// notifications.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "plugins/ulvane/ucp_frame.h"

namespace ucp_testing {

// Listens on a loopback port from construction on, and after Start serves clients from one
// background thread: Loop polls the sockets and hands each readable one to Serve, which cuts
// frames from the connection's input, records logins and submits, and sends the answers. Tests may
// read the results meanwhile, since a mutex guards the recorded frames and ids and the counters
// are atomic. The thread reads submit_handler and drop_at_submit without a lock, so they must not
// change after Start. DeliverTo stands apart: a blocking client on the caller's thread that uses
// none of this state.
class UcpTestSmsc {
 public:
  // 0 = acknowledge; else the NACK's error code.
  using SubmitHandler = std::function<int(const ulvane::Frame&)>;

  UcpTestSmsc(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    // The zero port in addr lets the system choose one, which getsockname reads back; if a step
    // fails, port_ stays 0. Clients that connect before Start wait in the listen backlog.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listener_.get(), 64) == 0 &&
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &size) == 0)
      port_ = ntohs(addr.sin_port);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_.reset(fds[0]);
      wake_write_.reset(fds[1]);
    }
  }
  ~UcpTestSmsc() {
    // The flag goes up before the byte is written, and the byte ends a poll that could otherwise
    // sleep for up to a second. The join must come before the members the thread uses are
    // destroyed; joinable covers an object that was never started.
    stopping_ = true;
    (void)!::write(wake_write_.get(), "x", 1);
    if (loop_.joinable()) loop_.join();
  }
  UcpTestSmsc(const UcpTestSmsc&) = delete;
  UcpTestSmsc& operator=(const UcpTestSmsc&) = delete;

  // Set before Start.
  SubmitHandler submit_handler;
  // The submit with this number (1-based, over all connections) closes its connection instead
  // of being answered; 0 = never.
  int drop_at_submit = 0;

  // Call it once: assigning to a std::thread that is still joinable terminates the program.
  void Start() {
    loop_ = std::thread([this] { Loop(); });
  }
  uint16_t port() const { return port_; }
  int logins() const { return logins_; }
  int refused_logins() const { return refused_logins_; }
  // Counts all connections accepted so far, not those still open.
  int connections() const { return connections_; }
  int alerts() const { return alerts_; }
  // CPU seconds the SMSC's thread used so far (benchmarks subtract it from the process's).
  double cpu() const { return cpu_us_.load() / 1e6; }
  // Hands out a copy made under the lock, so a test can walk it while the thread appends more.
  std::vector<ulvane::Frame> Submits() const {
    std::lock_guard lock(mutex_);
    return submits_;
  }
  size_t SubmitCount() const {
    std::lock_guard lock(mutex_);
    return submits_.size();
  }
  std::vector<ulvane::Frame> Logins() const {
    std::lock_guard lock(mutex_);
    return login_frames_;
  }
  // The SMSC message id the acknowledgement of submit i (0-based) gave.
  std::string AckId(size_t i) const {
    std::lock_guard lock(mutex_);
    return i < ack_ids_.size() ? ack_ids_[i] : std::string();
  }

  // Connects to port, sends the frames one after another and waits for each acknowledgement;
  // false when one is missing within 10 s.
  static bool DeliverTo(uint16_t port, std::vector<ulvane::Frame> frames) {
    platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    std::string input;
    int trn = 0;
    for (ulvane::Frame& f : frames) {
      // Overwrites the caller's number in this copy of the frame: 0, 1, 2 and so on, which the
      // answer has to repeat.
      f.trn = trn++;
      std::string bytes;
      if (!ulvane::EncodeFrame(f, bytes)) return false;
      if (::send(sock.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return false;
      ulvane::Frame answer;
      bool acked = false;
      while (!acked) {
        // Looks in input before polling, because one recv may already have brought the whole
        // answer.
        if (ulvane::TakeFrame(input, answer) == ulvane::DecodeStatus::kOk) {
          // A negative answer, another transaction number or a frame that is not a result ends the
          // delivery at once.
          acked = answer.result && answer.trn == f.trn && answer.IsAck();
          if (!acked) return false;
          continue;
        }
        pollfd p{sock.get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        char chunk[4096];
        const ssize_t n = ::recv(sock.get(), chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        input.append(chunk, size_t(n));
      }
    }
    return true;
  }

 private:
  // Input keeps the bytes of an unfinished frame until a later Serve call completes it.
  struct Connection {
    platform::UniqueFd fd;
    std::string input;
  };

  void Loop() {
    std::vector<Connection> connections;
    while (!stopping_) {
      // Rebuilt each round, because connections come and go: slot 0 is the wake pipe, slot 1 the
      // listener, and connection i has slot i + 2.
      std::vector<pollfd> fds;
      fds.push_back({wake_read_.get(), POLLIN, 0});
      fds.push_back({listener_.get(), POLLIN, 0});
      for (const Connection& c : connections) fds.push_back({c.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[0].revents) break;
      if (fds[1].revents) {
        // Takes every waiting client; the loop ends because the listener is non-blocking and
        // accept4 fails once none is left.
        while (true) {
          const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) break;
          ++connections_;
          connections.push_back({platform::UniqueFd(fd), {}});
        }
      }
      std::vector<Connection> kept;
      for (size_t i = 0; i < connections.size(); ++i) {
        Connection& c = connections[i];
        // Connections accepted in this round have no slot in fds yet, so they are kept unserved
        // until the next poll.
        if (i + 2 < fds.size() && fds[i + 2].revents && !Serve(c)) continue;
        kept.push_back(std::move(c));
      }
      connections = std::move(kept);
      timespec t{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      // Whole microseconds: 2 s and 500000000 ns become 2500000, which cpu() returns as 2.5.
      cpu_us_ = int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    }
  }

  // False when the connection is done.
  bool Serve(Connection& c) {
    char chunk[16384];
    // Only one recv per poll event, as accepted sockets are blocking and a second call could stall
    // every client; poll reports any remaining bytes again.
    const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    c.input.append(chunk, size_t(n));
    std::string out;
    while (true) {
      ulvane::Frame f;
      const ulvane::DecodeStatus status = ulvane::TakeFrame(c.input, f);
      if (status == ulvane::DecodeStatus::kIncomplete) break;
      // Relies on TakeFrame having removed the malformed bytes from input; otherwise this loop
      // would not end.
      if (status == ulvane::DecodeStatus::kMalformed) continue;
      if (f.result) continue;
      ulvane::Frame answer;
      answer.trn = f.trn;
      answer.result = true;
      answer.operation = f.operation;
      if (f.operation == ulvane::kSessionManagement) {
        {
          std::lock_guard lock(mutex_);
          login_frames_.push_back(f);
        }
        const std::string user = f.At(ulvane::k60OTON) == "5"
                                     ? ulvane::DecodeAlphanumericAddress(f.At(ulvane::k60OAdC))
                                     : f.At(ulvane::k60OAdC);
        // Compares the password in its encoded form, so the field from the frame needs no
        // decoding.
        if (user == user_ && f.At(ulvane::k60PWD) == ulvane::IraHex(password_)) {
          ++logins_;
          answer.fields = {"A", ""};
        } else {
          ++refused_logins_;
          // A refused login leaves the connection open, so the client can try again on it.
          answer.fields = {"N", "07", ""};
        }
      } else if (f.operation == ulvane::kSubmitShortMessage) {
        int code = 0;
        size_t number = 0;
        {
          std::lock_guard lock(mutex_);
          submits_.push_back(f);
          // Read under the same lock as the push, this is the submit's 1-based place over all
          // connections.
          number = submits_.size();
        }
        if (drop_at_submit > 0 && number == size_t(drop_at_submit)) return false;
        // Runs without the mutex held, so a handler may call Submits or SubmitCount without
        // deadlock.
        if (submit_handler) code = submit_handler(f);
        if (code == 0) {
          char scts[16];
          // Submit 7 to AdC 12345 gets the id 12345:271200000007; the running number keeps ids to
          // one address apart.
          std::snprintf(scts, sizeof scts, "2712%08zu", number);
          const std::string id = f.At(ulvane::kAdC) + ":" + scts;
          {
            // Stored before the answer is sent, so a client that has its acknowledgement finds the
            // id already recorded.
            std::lock_guard lock(mutex_);
            ack_ids_.push_back(id);
          }
          answer.fields = {"A", "", id};
        } else {
          char ec[4];
          // Pads to two digits: a handler's 4 goes out as "04".
          std::snprintf(ec, sizeof ec, "%02d", code);
          {
            // A refusal takes a slot too, so the ids after it do not move up by one.
            std::lock_guard lock(mutex_);
            ack_ids_.push_back("");
          }
          answer.fields = {"N", ec, ""};
        }
      } else if (f.operation == ulvane::kAlert) {
        ++alerts_;
        answer.fields = {"A", ""};
      } else {
        answer.fields = {"N", "03", ""};
      }
      std::string bytes;
      if (ulvane::EncodeFrame(answer, bytes)) out += bytes;
    }
    // Answers to all frames taken in this pass go out in one send; MSG_NOSIGNAL turns a vanished
    // peer into an error instead of a SIGPIPE that would kill the test program.
    if (!out.empty() && ::send(c.fd.get(), out.data(), out.size(), MSG_NOSIGNAL) < 0) return false;
    return true;
  }

  std::string user_, password_;
  platform::UniqueFd listener_, wake_read_, wake_write_;
  uint16_t port_ = 0;
  std::thread loop_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> cpu_us_{0};
  std::atomic<int> logins_{0}, refused_logins_{0}, connections_{0}, alerts_{0};
  // Guards submits_, login_frames_ and ack_ids_; mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<ulvane::Frame> submits_, login_frames_;
  std::vector<std::string> ack_ids_;
};

}  // namespace ucp_testing
