// Messages SMPP clients submit to the gateway's SMPP server: the plug-in's receive callback, the
// split of long messages into segments, and the account checks and queue file of each one.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

struct MordaxTlsIo;

// One submitted message as the plug-in hands it over (texts never null here).
struct SmppSubmission {
  std::string client_address;
  std::string user;  // the account the connection is bound to; may be empty
  std::string sender;
  std::string recipient;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string udh;      // hexadecimal, may be empty
  std::string message;  // UTF-8 text, or hexadecimal octets when binary
  uint32_t flags = 0;   // SMSMessageRecord flag bits
  bool binary = false;
  std::string receipt_message_id;
  std::string extra;  // "name=value" items separated by ";"
};

// The plug-in's receive callback (handed over with SMPPServerSetReceiveMessageCallback): splits
// and queues one submitted message. 0 with message_id (a buffer of 261 bytes) holding the queue
// file name without extension, else the SMPP command status to answer with. Runs on the
// submitting connection's thread and blocks for the checks, the durable write and the pacing.
extern "C" int SMPPServerReceiveMessageCallback(
    const char* client_address, const char* user_name, const char* sender, const char* recipient,
    unsigned char pid, unsigned char dcs, const char* udh_hex, const char* message, unsigned flags,
    int binary, const char* receipt_message_id, char* message_id, const char* extra);

// The callback's work on a decoded submission: a message already carrying a concatenation
// element is queued as it is, a long one is split into segments queued one after another (the
// first refusal stops and is returned; earlier segments stay queued). *message_id gets the id
// of the first queued segment.
int ReceiveSmppServerMessage(const SmppSubmission& submission, std::string* message_id);

// Queues one message or segment after the account's checks (quota, pre-authorisation, credit,
// outbound queue limit). 0 when its queue file is durable; *message_id, when empty, then gets
// the file's name without extension. Otherwise the SMPP status: the pre-authorisation's, 0x58
// for a refused quota, credit or queue limit, 0x08 when the file could not be written; nothing
// is queued or charged then. Blocks.
// With may_defer and a window (SmppSubmissionWindow::Current()), the durable write is only
// started: the result is MORDAX_SERVER_ANSWER_LATER with *message_id set, and the window answers
// it once the file is durable.
int QueueSmppServerMessage(const SmppSubmission& submission, std::string* message_id,
                           bool may_defer = false);

// The submissions of one SMPP connection whose files are being made durable: the connection's
// thread hands each to the flusher and reads on, and answers it (through the plug-in, which
// keeps the answers in order) once its file is durable. The connection thread owns it.
class SmppSubmissionWindow {
 public:
  SmppSubmissionWindow();
  ~SmppSubmissionWindow();
  SmppSubmissionWindow(const SmppSubmissionWindow&) = delete;
  SmppSubmissionWindow& operator=(const SmppSubmissionWindow&) = delete;

  bool valid() const { return wake_.valid(); }
  // Readable while finished submissions wait to be answered (given to the plug-in).
  int wake_fd() const { return wake_.get(); }
  // Counts a submission in before its commit starts.
  void Begin();
  // From the committing thread: the submission of message_id is durable (ok: answered with 0)
  // or failed (answered with 0x08); finish runs on the connection thread after the answer, and
  // a submission it finishes with 0 counts against the quota of user (none when empty).
  void Complete(std::string message_id, std::string user, std::function<int(bool ok)> finish,
                bool ok);
  // On the connection thread: answers, finishes and counts every completed submission.
  void Drain(int socket, MordaxTlsIo* tls);
  // On the connection thread, at its end: waits for every submission in flight and finishes it.
  void DrainAll(int socket, MordaxTlsIo* tls);

  // The window of the connection the calling thread serves, while it yields.
  static SmppSubmissionWindow* Current();
  class Scope {
   public:
    explicit Scope(SmppSubmissionWindow* window);
    ~Scope();

   private:
    SmppSubmissionWindow* previous_;
  };

 private:
  struct Done {
    std::string message_id;
    std::string user;
    std::function<int(bool)> finish;
    bool ok = false;
  };
  // Answers, finishes and counts one batch taken from done_.
  void DrainBatch(int socket, MordaxTlsIo* tls, std::vector<Done>& ready);

  platform::UniqueFd wake_;
  std::mutex lock_;
  std::vector<Done> done_;
  bool draining_now_ = false;  // under lock_: a drain runs and looks at done_ again before it ends
  // The batch being drained (connection thread only); emptied, it goes back as done_, so the
  // flusher's completions find room without growing the list.
  std::vector<Done> draining_;
  size_t in_flight_ = 0;  // under lock_
};

// True when route names an interface ([PARLEN] Modem1.. up to the first empty one) or the
// RouteName of its section, without case. An unknown non-empty route writes "Unknown
// smscRoute=<route>" to the debug log.
bool ValidateSMSCRoute(std::string_view route);

// The concatenation element of a user data header (hexadecimal, length byte first, at most 149
// header octets read): element 0x00 of 3 or more octets, or 0x08 of 4 or more (low reference
// byte). found is set for the first such element.
struct UdhConcatInfo {
  bool found = false;
  uint32_t reference = 0;
  uint32_t total = 0;
  uint32_t sequence = 0;
};
UdhConcatInfo ParseUdhConcat(std::string_view udh_hex);

// The extra parameters the submission code reads, each cut to the width it keeps; options is
// the text of the "SMPPOption_" items that [SMPPOptions] of PARLEN.INI allows.
struct SmppExtraParameters {
  std::string service_type;
  std::string route_to_local_user;
  std::string validity;
  std::string smsc_route_info;
  std::string options;
};
SmppExtraParameters ParseSmppExtraParameters(std::string_view extra);
