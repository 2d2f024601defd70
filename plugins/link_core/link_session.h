// What the UCP/EMI and CIMD2 client sessions share: one session per socket (a socket number
// handed out again gets a new one), whole sends and reads under a deadline, the connect, the
// link check, and the plug-in's own debug dump. The protocol code keeps its framing and codes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "plugins/link_core/link_text.h"

namespace linkcore {

// A plug-in keeps none of the host's state, so its dump goes to a file of its own in the data
// root. Thread-safe.
class DebugDump {
 public:
  explicit DebugDump(const char* file_name) : file_name_(file_name) {}
  void SetOn(bool on) { on_.store(on, std::memory_order_relaxed); }
  // One time-stamped line, when the dump is on.
  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  const char* file_name_;
  std::atomic<bool> on_{false};
  std::mutex mutex_;
};

// Milliseconds of the steady clock.
uint64_t NowMs();

struct SocketIdentity {
  uint64_t device = 0, inode = 0;
  bool operator==(const SocketIdentity&) const = default;
};
SocketIdentity IdentityOf(int fd);

// The state every session has; a protocol adds its numbering. Used under its mutex.
struct LinkSession {
  LinkSession(int f, SocketIdentity id) : fd(f), identity(id) {}
  std::mutex mutex;
  const int fd;
  const SocketIdentity identity;
  std::string name;
  std::string input;
  bool broken = false;

  // Takes the interface name when the call gives one.
  void Rename(const char* interface_name) {
    if (interface_name && *interface_name) name = interface_name;
  }
};

// The sessions of one plug-in by socket number. Thread-safe.
template <class Session>
class SessionTable {
 public:
  // The session of fd; a fresh one when asked or when fd now names another socket.
  std::shared_ptr<Session> Of(int fd, bool fresh = false) {
    const SocketIdentity id = IdentityOf(fd);
    std::lock_guard lock(mutex_);
    auto& slot = sessions_[fd];
    if (fresh || !slot || !(slot->identity == id)) slot = std::make_shared<Session>(fd, id);
    return slot;
  }

 private:
  std::mutex mutex_;
  std::map<int, std::shared_ptr<Session>> sessions_;
};

// Connects the host's socket to host:port (30 s limit) and sets TCP_NODELAY; false (the
// session broken, a dump line written) when there is no connection.
bool ConnectLink(LinkSession& s, const char* host, unsigned short port, DebugDump& dump);
// Sends all bytes within 30 s; false (the session broken) when they could not go.
bool SendAll(LinkSession& s, const std::string& bytes);
// Waits until the deadline for bytes and appends them to s.input. 1: bytes came; 0: the
// deadline passed; -1: the link broke (the session broken).
int ReceiveMore(LinkSession& s, uint64_t deadline);
// Non-zero while the session is usable: not broken, and the peer has not closed.
int LinkStatus(LinkSession& s);

// A protocol's units as a session sends and reads them: its codec's encode and take routines,
// how the dump shows one, its noun ("frame", "packet") and the plug-in's dump.
template <class Unit>
struct UnitCodec {
  bool (*encode)(const Unit& unit, std::string& out);
  DecodeStatus (*take)(std::string& stream, Unit& unit, std::string* error);
  std::string (*shown)(const Unit& unit);
  const char* noun;
  DebugDump* dump;
};

// Encodes and sends one unit, with a dump line; false when it cannot be encoded (the session
// stays usable) or sent (the session broken).
template <class Unit>
bool SendUnit(LinkSession& s, const UnitCodec<Unit>& codec, const Unit& unit) {
  std::string bytes;
  if (!codec.encode(unit, bytes)) return false;
  codec.dump->Write("%s sent %s", s.name.c_str(), codec.shown(unit).c_str());
  return SendAll(s, bytes);
}

// The next whole unit off s.input, reading until the deadline. Malformed units are dropped
// with a dump line. 1: a unit; 0: the deadline passed; -1: the link broke.
template <class Unit>
int ReadUnit(LinkSession& s, uint64_t deadline, const UnitCodec<Unit>& codec, Unit& unit) {
  while (true) {
    std::string why;
    const DecodeStatus status = codec.take(s.input, unit, &why);
    if (status == DecodeStatus::kOk) {
      codec.dump->Write("%s received %s", s.name.c_str(), codec.shown(unit).c_str());
      return 1;
    }
    if (status == DecodeStatus::kMalformed) {
      codec.dump->Write("%s dropped a malformed %s: %s", s.name.c_str(), codec.noun, why.c_str());
      continue;
    }
    const int got = ReceiveMore(s, deadline);
    if (got <= 0) return got;
  }
}

// Hands what the SMSC sends to handle(unit) for up to wait_ms, or until the link breaks.
template <class Unit, class Handle>
void ServeFor(LinkSession& s, const UnitCodec<Unit>& codec, unsigned wait_ms, Handle handle) {
  const uint64_t deadline = NowMs() + wait_ms;
  while (!s.broken) {
    Unit unit;
    if (ReadUnit(s, deadline, codec, unit) <= 0) break;
    handle(unit);
  }
}

// What a protocol answers when a request fails inside the plug-in.
struct FailureCodes {
  int link_failed;  // not connected, or the link broke
  int timed_out;    // no answer in time
  int not_encoded;  // the request cannot be encoded
};

// Sends request and reads until is_answer(unit) holds (the answer is left in answer), for up to
// timeout_ms, handing everything else to handle(unit). 0 when answered, else the failure's
// code. A time-out breaks the session: a late answer would be taken for the next request's.
template <class Unit, class IsAnswer, class Handle>
int Exchange(LinkSession& s, const UnitCodec<Unit>& codec, const Unit& request,
             const FailureCodes& codes, int timeout_ms, Unit& answer, IsAnswer is_answer,
             Handle handle) {
  if (s.broken) return codes.link_failed;
  if (!SendUnit(s, codec, request)) return s.broken ? codes.link_failed : codes.not_encoded;
  const uint64_t deadline = NowMs() + uint64_t(timeout_ms);
  while (true) {
    answer = Unit();
    const int got = ReadUnit(s, deadline, codec, answer);
    if (got < 0) return codes.link_failed;
    if (got == 0) {
      s.broken = true;
      return codes.timed_out;
    }
    if (is_answer(answer)) return 0;
    handle(answer);
  }
}

// A phone number: digits with an optional leading "+".
bool IsPhoneNumber(const char* text);

struct CodeText {
  int code;
  const char* text;
};
// The text of code in a table, "Unknown error" when it has none.
template <size_t N>
const char* TextOfCode(const CodeText (&table)[N], int code) {
  for (const CodeText& e : table)
    if (e.code == code) return e.text;
  return "Unknown error";
}

}  // namespace linkcore
