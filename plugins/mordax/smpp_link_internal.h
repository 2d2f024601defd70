// One SMPP session on a socket, client or server side: PDU I/O, outstanding requests and their
// completion, the answers every state gives, and the table of sessions.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugins/mordax/mordax_api.h"
#include "plugins/mordax/smpp_message.h"
#include "plugins/mordax/smpp_pdu.h"

namespace mordax {

// Debug dump to MORDAXDEBUG.LOG in the data root, written only while debug mode is on.
void SetDebugMode(bool on);
bool DebugMode();
void DebugLog(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Callbacks registered by the host; null until set.
SMPPReceiveMessageCallbackFn ClientCallback();
SMPPServerReceiveMessageCallbackFn ServerCallback();
SMPPServerActivityCallbackFn ActivityCallback();
void SetClientCallback(SMPPReceiveMessageCallbackFn callback);
void SetServerCallback(SMPPServerReceiveMessageCallbackFn callback);
void SetActivityCallback(SMPPServerActivityCallbackFn callback);

uint64_t NowMillis();

enum class Role { kClient, kServer };

// The submits (client) or deliveries (server) of one message: complete when every segment is
// answered, the time limit passed, the host cancelled it and the grace time passed, or the link
// broke. An asynchronous one carries the host's entry, written once at completion.
struct MessageGroup {
  std::vector<uint32_t> sequences;
  size_t answers_missing = 0;
  int32_t status = 0;
  std::string message_id;  // the first segment's
  bool wants_receipt = false;
  bool complete = false;
  uint8_t* client_entry = nullptr;  // SmppSubmitAsyncEntry
  uint8_t* server_entry = nullptr;  // SmppServerAsyncEntry
  uint64_t deadline_ms = 0;
  uint64_t cancel_deadline_ms = 0;  // set when the host's cancel flag was first seen
};

// A request of ours waiting for its answer.
struct Outstanding {
  uint32_t command_id = 0;
  std::shared_ptr<MessageGroup> group;  // submits and deliveries
  bool answered = false;
  uint32_t status = 0;
  Pdu response;
};

// A session. Entry points lock mutex for the whole call; the callbacks run under it.
class Session {
 public:
  // handle names this session in the table and is never given to another one; the socket's
  // file identity tells a socket number closed and handed out again from the one it had.
  Session(int fd, Role role, uint64_t handle);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::mutex mutex;

  const int fd;
  const Role role;
  const uint64_t handle;
  const uint64_t socket_device;
  const uint64_t socket_inode;
  MordaxTlsIo* tls = nullptr;
  std::string name;  // interface name (client) or bound user (server)
  unsigned version = 0x34;
  bool bound = false;
  uint32_t bind_command = 0;
  std::string peer_address;
  bool lower_case_ids = false;  // seen in SMPP 3.3 submit_sm_resp ids

  // Server side: the bind a login wait picked up.
  bool login_pending = false;
  Pdu login;
  // Server side: the host's wake descriptor (-1 none), and whether the current serve returns
  // when it becomes readable (only a yield does).
  int wake_fd = -1;
  bool stop_on_wake = false;
  bool woken = false;

  // Answers the held submission of message_id and sends every answer now due, in order.
  void AnswerHeld(const std::string& message_id, int32_t status);

  bool broken() const { return broken_; }
  // Ends the session: every outstanding message completes with MORDAX_STATUS_LINK_FAILED. A
  // server session tells the host through its activity callback unless notify is false (the
  // host ended the connection itself, or it is long gone).
  void Break(const std::string& why, bool notify = true);

  uint32_t NextSequence();
  uint16_t NextReference() { return reference_++; }
  // Encodes and writes a PDU (a request without a sequence gets the next one). False when the
  // session is or became broken.
  bool Send(Pdu& pdu);
  // Sends a request and records it; its sequence, or 0 when the send failed.
  uint32_t SendRequest(Pdu& pdu, std::shared_ptr<MessageGroup> group = nullptr);
  // Answers a request with an empty response of the given status.
  void Answer(const Pdu& request, uint32_t status);

  // Reads and handles PDUs until done() holds, the deadline passes or the session breaks;
  // a deadline of now only handles what is already waiting. Returns done().
  template <typename Done>
  bool Serve(uint64_t deadline_ms, Done done) {
    // Past the deadline only what is already waiting is handled, and only so much of it, so a
    // peer that never stops sending cannot hold the caller.
    int rounds_after_deadline = 64;
    woken = false;
    // Answers are awaited only for what the SMSC was given.
    FlushHeldSubmits();
    while (!done()) {
      CheckTimers();
      if (broken_ || done() || woken) break;
      const uint64_t now = NowMillis();
      const bool last = now >= deadline_ms;
      // Short polls keep the time limits and the host's cancel flags noticed.
      const int wait = last ? 0 : int(std::min<uint64_t>(deadline_ms - now, 200));
      if (!ReadAndHandle(wait) && last) break;
      if (last && --rounds_after_deadline <= 0) break;
    }
    return done();
  }

  // Sends every PDU of a message, recording the group. False when nothing could be sent; the
  // host's entry (client or server kind, or none) is attached once the first PDU went out, so
  // a failed call leaves it untouched and any later failure completes it.
  bool SendMessage(std::vector<Pdu>& pdus, const std::shared_ptr<MessageGroup>& group,
                   uint8_t* client_entry = nullptr, uint8_t* server_entry = nullptr);
  // Writes the host's entry (if any) and forgets the group's outstanding requests.
  void Complete(MessageGroup& group, int32_t status);
  // Times out messages and cancelled entries.
  void CheckTimers();
  // Number of entries completed so far, so a yield can return once one has.
  uint64_t completions() const { return completions_; }

  // The answer of a simple request (bind, enquire_link, unbind), once it has come.
  const Outstanding* Find(uint32_t sequence) const;
  void Forget(uint32_t sequence) { outstanding_.erase(sequence); }

  // Non-blocking look at the socket: false when the peer has closed or it failed.
  bool ConnectionAlive();

  // While set, the PDUs of asynchronous submits are numbered, counted and timed as sent but
  // kept in one buffer, written with whatever the session sends next or by FlushHeldSubmits.
  bool hold_submits = false;
  // Set by the asynchronous submit around its own sends.
  bool holding_now = false;
  // Writes the held PDUs in one write; false when the session is or became broken.
  bool FlushHeldSubmits();

 private:
  // Reads what arrives within wait_ms and handles every complete PDU; true when one was.
  bool ReadAndHandle(int wait_ms);
  void Handle(Pdu& pdu, const DecodeResult& result);
  void HandleResponse(const Pdu& pdu, bool body_ok);
  void HandleClientMessage(const Pdu& pdu);
  void HandleServerSubmission(const Pdu& pdu);
  void HandleBind(const Pdu& pdu);
  bool WriteAll(const std::string& bytes);
  // Encodes pdu (a request without a sequence gets the next one) onto out; false when it
  // cannot be encoded.
  bool AppendEncoded(Pdu& pdu, std::string& out);
  // Writes encoded PDUs; false when the session is or became broken.
  bool SendBytes(const std::string& bytes);
  // Sends the held answers from the front while they are ready.
  void FlushHeld();

  // Server side: submissions whose answers wait for the host, in arrival order, with the
  // answers due after them (ready ones) and a held unbind.
  struct HeldAnswer {
    uint32_t command_id = 0;
    uint32_t sequence = 0;
    std::string message_id;
    bool ready = false;
    uint32_t status = 0;
    bool unbind = false;
  };
  std::deque<HeldAnswer> held_;

  bool broken_ = false;
  std::string held_out_;  // encoded submits not yet written
  // When a read last found the socket open (0: not since the last look), taken by the next
  // ConnectionAlive.
  uint64_t open_read_ms_ = 0;
  uint32_t sequence_ = 0;
  uint16_t reference_;
  uint64_t completions_ = 0;
  PduReader reader_;
  std::unordered_map<uint32_t, Outstanding> outstanding_;
  std::vector<std::shared_ptr<MessageGroup>> groups_;  // incomplete messages
};

// The session table: sessions by their handle, and each open socket's current handle, set when
// its connection starts (connect, login wait) and dropped when it ends (unbind, the host's close,
// a failed connect). A socket number whose file is no longer the session's socket (closed and
// handed out again) never finds the old session: that one is broken and dropped.

// The current session of a socket, or null.
std::shared_ptr<Session> FindSession(int fd);
// A fresh session for the socket; the one the socket number had before is broken and dropped.
std::shared_ptr<Session> NewSession(int fd, Role role);
// The session of the socket, made when there is none (or only one of the other side).
std::shared_ptr<Session> SessionFor(int fd, Role role);
// Drops the socket's session if it is still this one.
void ForgetSession(int fd, const Session* session);
// Sessions in the table.
size_t SessionCount();

// Time limits, in milliseconds.
constexpr uint64_t kBindTimeoutMs = 30000;
constexpr uint64_t kEnquireTimeoutMs = 30000;
constexpr uint64_t kUnbindTimeoutMs = 5000;
constexpr uint64_t kSubmitTimeoutMs = 120000;
constexpr uint64_t kDeliverTimeoutMs = 60000;
constexpr uint64_t kCancelGraceMs = 1000;
// Held submissions of one session past which it reads nothing more until the host answers.
constexpr size_t kMaxHeldAnswers = 256;
// Held submit bytes past which they are written at once.
constexpr size_t kMaxHeldSubmitBytes = 64 * 1024;

}  // namespace mordax
