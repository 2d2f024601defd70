// Fixtures of the SMPP plug-in tests: libMordax.so bound once, an in-process SMSC and ESME on
// 127.0.0.1 speaking through the codec, and recorders for the plug-in's callbacks.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/common/protocol_plugins.h"
#include "plugins/mordax/smpp_pdu.h"
#include "plugins/plugin_test_support.h"

namespace mordax_testing {

using namespace std::chrono_literals;

// Binds libMordax.so from the build's installation directory; the record of its entry points.
inline const MordaxEntryPoints& Plugin() {
  // The initialiser of a function-local static runs once per process, even when several threads
  // arrive together. Later calls reuse the stored result, so a failed binding is not tried again.
  static const bool bound = [] {
    testing_support::ScopedEnv dir("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir());
    return BindMordax() != nullptr;
  }();
  // Checked outside the initialiser, so a failed binding fails each test that calls Plugin(), not
  // just the first.
  EXPECT_TRUE(bound);
  return Mordax();
}

// The sessions the plug-in holds, client and server.
inline size_t SessionCount() {
  // Called for its effect: the binding has to happen with ZORVAT_PROGRAM_DIR set, before the
  // library handle is asked for below.
  Plugin();
  static const auto count =
      reinterpret_cast<MordaxSessionCountFn>(::dlsym(BindMordax(), "MordaxSessionCount"));
  EXPECT_NE(count, nullptr);
  return count ? count() : 0;
}

// One received message as the client callback saw it.
struct Received {
  std::string interface_name, sender, recipient;
  unsigned pid = 0, dcs = 0;
  std::string udh, data;
  unsigned flags = 0;
  int binary = 0;
  std::string smsc_message_id, extra;
};

// Records the client callback's calls; answer is what the callback returns.
class ClientRecorder {
 public:
  static ClientRecorder& Get() {
    // The callback is a plain function with no context argument, so it can only reach a
    // process-wide recorder. Tests share it and need Reset() to drop what an earlier one left.
    static ClientRecorder recorder;
    return recorder;
  }
  static int Callback(const char* interface_name, const char* sender, const char* recipient,
                      unsigned char pid, unsigned char dcs, const char* udh, const char* data,
                      unsigned flags, int binary, const char* smsc_message_id, const char* extra) {
    ClientRecorder& r = Get();
    std::lock_guard lock(r.mutex_);
    // Filled by position: the order must match the fields of Received, and two swapped strings
    // would still compile. Each text is copied up to its first NUL, so nothing here points into
    // the caller's memory afterwards.
    r.received_.push_back({interface_name, sender, recipient, pid, dcs, udh, data, flags, binary,
                           smsc_message_id, extra});
    return r.answer_;
  }
  void Reset(int answer = 1) {
    std::lock_guard lock(mutex_);
    received_.clear();
    answer_ = answer;
  }
  std::vector<Received> Messages() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return received_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Received> received_;
  int answer_ = 1;
};

// A connection-serving peer on 127.0.0.1 that speaks through the codec: records every PDU and
// answers the way the test sets. Serves one connection at a time; stops and joins at the end.
class Peer {
 public:
  // Custom handling; return true when the PDU was dealt with (no default answer).
  using Handler = std::function<bool(Peer&, const mordax::Pdu&)>;

  // The socket listens from construction on, so port() is valid and a client can already connect
  // before Start(); it waits in the backlog until Run() accepts it.
  Peer() : listener_(plugin_testing::Listen()) {}
  ~Peer() { Stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return listener_.port; }

  void Start(Handler handler = nullptr) {
    // Stored before the thread exists, which is why Run() can read it without a lock. Start() may
    // be called once only: assigning over a joinable thread ends the process.
    handler_ = std::move(handler);
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    // The thread sees the flag after its current wait, 50 ms at most in accept or 20 ms in poll.
    // Must not be called from a handler, which runs on the thread being joined.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Sends a PDU (a request without a sequence gets the next one). Any thread.
  bool Send(mordax::Pdu pdu) {
    // Zero stands for "not set": the first such PDU gets 1000, the next 1001.
    if (pdu.sequence_number == 0) pdu.sequence_number = next_sequence_++;
    std::string bytes;
    if (!mordax::EncodePdu(pdu, bytes)) return false;
    return SendRaw(bytes);
  }
  bool SendRaw(const std::string& bytes) {
    // Held for the whole write, so PDUs sent by the test and by the peer's own thread cannot
    // interleave, and Run() cannot close the descriptor halfway.
    std::lock_guard lock(write_mutex_);
    int fd = fd_.load();
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could kill the test process. A short write continues at done.
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  // Closes the connection now (the plug-in sees the peer go).
  void Drop() { drop_ = true; }
  // Stays true for a moment after Drop(), until the serving loop has noticed the flag.
  bool connected() const { return fd_.load() >= 0; }

  std::vector<mordax::Pdu> Pdus() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<mordax::Pdu> Pdus(uint32_t command_id) {
    std::lock_guard lock(mutex_);
    std::vector<mordax::Pdu> out;
    for (const auto& p : received_)
      if (p.command_id == command_id) out.push_back(p);
    return out;
  }
  size_t Count(uint32_t command_id) { return Pdus(command_id).size(); }
  // Counts over the peer's whole life, as received PDUs are never cleared: after a reconnect, the
  // second bind is awaited with n = 2.
  bool WaitForCount(uint32_t command_id, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return testing_support::WaitFor([&] { return Count(command_id) >= n; }, timeout);
  }

  // Default answers.
  std::atomic<uint32_t> bind_status{0};
  // When false, submits are still recorded but get no default answer.
  std::atomic<bool> answer_submits{true};
  std::function<uint32_t(const mordax::Pdu&)> submit_status;  // set before Start

  void Answer(const mordax::Pdu& request, uint32_t status, const std::string& message_id = "") {
    mordax::Pdu r;
    // An SMPP response carries the request's id with the top bit set: submit_sm 0x00000004 is
    // answered by 0x80000004. The echoed sequence number is what pairs the two.
    r.command_id = request.command_id | mordax::kResponseBit;
    r.command_status = status;
    r.sequence_number = request.sequence_number;
    r.message_id = message_id;
    if (request.command_id == mordax::kBindTransmitter ||
        request.command_id == mordax::kBindReceiver ||
        request.command_id == mordax::kBindTransceiver)
      r.system_id = "FAKE";
    Send(r);
  }

 private:
  void Run() {
    while (!stop_) {
      platform::UniqueFd conn = plugin_testing::AcceptWithin(listener_.fd.get(), 50);
      if (!conn) continue;
      // Sends small PDUs at once instead of letting the kernel hold them back to merge them.
      int one = 1;
      ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = conn.get();
      Serve(conn.get());
      {
        // Waits for a send in progress before conn closes the descriptor at the end of this pass.
        // Without the lock, that send could write to a reused descriptor number.
        std::lock_guard lock(write_mutex_);
        fd_ = -1;
      }
      // Cleared so that the drop of this connection does not end the next one too.
      drop_ = false;
    }
  }

  void Serve(int fd) {
    // One reader per connection, so a PDU cut off by a lost connection cannot spoil the start of
    // the next.
    mordax::PduReader reader;
    std::string chunk(65536, '\0');
    while (!stop_ && !drop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) return;
      reader.Feed(std::string_view(chunk.data(), size_t(n)));
      // One read can hold several PDUs or a part of one. With one and a half, the first pass
      // yields a PDU, the second kNeedMore, and the half waits for the next Feed().
      for (;;) {
        mordax::Pdu pdu;
        mordax::DecodeResult r = reader.Next(pdu);
        if (r.status == mordax::DecodeStatus::kNeedMore) break;
        if (r.status != mordax::DecodeStatus::kPdu) {
          ADD_FAILURE() << "peer got a bad PDU: " << r.error;
          // After a bad frame the connection is given up; other decode errors cost only the one
          // PDU, and reading goes on behind it.
          if (r.status == mordax::DecodeStatus::kBadFrame) return;
          continue;
        }
        {
          // Recorded before any answer goes out, so a test that sees the response also finds the
          // request. The lock ends before the handler runs, because a handler may call Pdus(),
          // which takes it again.
          std::lock_guard lock(mutex_);
          received_.push_back(pdu);
        }
        if (handler_ && handler_(*this, pdu)) continue;
        Default(pdu);
      }
    }
  }

  void Default(const mordax::Pdu& pdu) {
    switch (pdu.command_id) {
      case mordax::kBindTransmitter:
      case mordax::kBindReceiver:
      case mordax::kBindTransceiver:
        Answer(pdu, bind_status);
        break;
      case mordax::kSubmitSm:
        if (answer_submits) {
          const uint32_t status = submit_status ? submit_status(pdu) : 0;
          // The id follows from the request: sequence 7 gives "M7", also when the status is an
          // error.
          Answer(pdu, status, "M" + std::to_string(pdu.sequence_number));
        }
        break;
      case mordax::kEnquireLink:
      case mordax::kUnbind:
        Answer(pdu, 0);
        break;
      default:
        break;
    }
  }

  plugin_testing::Listener listener_;
  Handler handler_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  // A borrowed copy of the descriptor that Run() owns; -1 while no client is served.
  std::atomic<int> fd_{-1};
  std::atomic<uint32_t> next_sequence_{1000};
  std::mutex mutex_;
  std::mutex write_mutex_;
  std::vector<mordax::Pdu> received_;
};

// A client socket of the plug-in, connected (and optionally bound) to a port of 127.0.0.1.
class ClientLink {
 public:
  explicit ClientLink(uint16_t port, const std::string& name = "SMPP - test")
      : name_(name), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    connected_ = Plugin().SMPPConnect(fd_.get(), name_.c_str(), "127.0.0.1", port) == 0;
  }
  ~ClientLink() {
    // Runs before the members are destroyed, so the plug-in still gets an open descriptor. It is
    // also called for a link that never connected or bound.
    if (!unbound_) Plugin().SMPPUnbind(fd_.get(), nullptr, name_.c_str(), version_);
  }
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }
  const char* name() const { return name_.c_str(); }

  int Bind(unsigned mode = MORDAX_BIND_TRANSMITTER, unsigned version = 0x34,
           const char* user = "user", const char* password = "secret",
           const char* system_type = "") {
    // Kept because the later calls, the unbind included, must pass the version the link was bound
    // with.
    version_ = version;
    return Plugin().SMPPBind(fd_.get(), nullptr, name_.c_str(), version, mode, user, password,
                             system_type);
  }
  int Submit(const char* sender, const char* recipient, const char* text, std::string* id = nullptr,
             const char* options = "", unsigned char dcs = 0, const char* udh = "", int binary = 0,
             unsigned flags = 0) {
    // Starts empty, so a submit that writes no id hands back "".
    char buffer[MORDAX_MESSAGE_ID_SIZE] = "";
    int status =
        Plugin().SMPPSubmitMessage(fd_.get(), nullptr, name_.c_str(), version_, sender, recipient,
                                   0, dcs, udh, text, flags, binary, buffer, "Q1", options);
    if (id) *id = buffer;
    return status;
  }
  int SubmitAsync(void* entry, const char* recipient, const char* text, const char* options = "",
                  unsigned flags = 0) {
    char buffer[MORDAX_MESSAGE_ID_SIZE] = "";
    return Plugin().SMPPSubmitMessageAsync(fd_.get(), nullptr, name_.c_str(), version_, "12345",
                                           recipient, 0, 0, "", text, flags, 0, buffer, "Q1",
                                           options, entry);
  }
  // Yields; true when the plug-in reported a link error.
  bool Yield(unsigned wait_ms) {
    int link_error = 0;
    Plugin().SMPPYield(fd_.get(), nullptr, name_.c_str(), version_, wait_ms, &link_error);
    return link_error != 0;
  }
  int LinkStatus() { return Plugin().SMPPCheckLinkStatus(fd_.get(), nullptr, name_.c_str()); }
  int Enquire() { return Plugin().SMPPEnquireLink(fd_.get(), nullptr, name_.c_str(), version_); }
  void Unbind() {
    Plugin().SMPPUnbind(fd_.get(), nullptr, name_.c_str(), version_);
    // Keeps the destructor from unbinding a second time; the socket itself stays open until then.
    unbound_ = true;
  }

 private:
  std::string name_;
  platform::UniqueFd fd_;
  bool connected_ = false;
  bool unbound_ = false;
  unsigned version_ = 0x34;
};

// A zero-filled, aligned SmppSubmitAsyncEntry block.
struct AsyncEntry {
  alignas(8) uint8_t bytes[MORDAX_ASYNC_ENTRY_SIZE] = {};

  int32_t Int(size_t offset) const {
    // Acquire pairs with a release store of the same field: whatever the writer stored before it
    // is visible once the new value is seen. So wait for done() before the plain reads in status()
    // and message_id(). The offset must be a multiple of 4.
    return std::atomic_ref<int32_t>(
               *reinterpret_cast<int32_t*>(const_cast<uint8_t*>(bytes) + offset))
        .load(std::memory_order_acquire);
  }
  void SetInt(size_t offset, int32_t v) {
    std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(bytes + offset))
        .store(v, std::memory_order_release);
  }
  bool done() const { return Int(MORDAX_ASYNC_DONE) != 0; }
  int32_t status() const {
    int32_t v;
    std::memcpy(&v, bytes + MORDAX_ASYNC_STATUS, sizeof v);
    return v;
  }
  bool track() const {
    int32_t v;
    std::memcpy(&v, bytes + MORDAX_ASYNC_TRACK, sizeof v);
    return v != 0;
  }
  std::string message_id() const {
    // Reads up to the first NUL; in the zero-filled block that gives "" until an id is written.
    return std::string(reinterpret_cast<const char*>(bytes + MORDAX_ASYNC_MESSAGE_ID));
  }
  void SetTimeout(uint32_t seconds) {
    std::memcpy(bytes + MORDAX_ASYNC_COMMAND_TIMEOUT, &seconds, sizeof seconds);
  }
};

// Hexadecimal octets of a readable form with blanks ("00 00 00 10").
inline std::string Bytes(std::string_view spaced_hex) {
  std::string hex;
  for (char c : spaced_hex)
    if (c != ' ') hex.push_back(c);
  std::string out;
  // "00 00 00 10" arrives here as "00000010" and becomes four octets. Bad digits fail the test but
  // do not stop it.
  EXPECT_TRUE(mordax::FromHex(hex, out)) << spaced_hex;
  return out;
}

}  // namespace mordax_testing
