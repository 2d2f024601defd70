// The server entry points of libMordax.so: logins of SMPP clients, their submissions through the
// host's callback, and deliveries to them, synchronous or windowed.
#include <cstring>
#include <string>

#include "plugins/mordax/mordax_api.h"
#include "plugins/mordax/smpp_link_internal.h"

using mordax::Pdu;
using mordax::Role;
using mordax::Session;

namespace {

// The system_id the server names itself with in bind responses.
constexpr char kServerSystemId[] = "Parlens";

// Turns a null C string from the host into an empty one, because building a std::string from a
// null pointer is undefined.
const char* Text(const char* s) {
  return s ? s : "";
}

// size counts the terminator and must be at least 1. Longer text is cut to fit: with a size of 16,
// a text of 20 characters leaves 15 characters and a zero at index 15. A null out means the host
// does not want the value.
void CopyOut(char* out, size_t size, const std::string& text) {
  if (!out) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

bool IsBindCommand(uint32_t command) {
  return command == MORDAX_BIND_RECEIVER || command == MORDAX_BIND_TRANSMITTER ||
         command == MORDAX_BIND_TRANSCEIVER;
}

// Shared end of SMPPServerAcceptLogin and SMPPServerRejectLogin. The bind values are the ones
// SMPPServerWaitForLogin handed out: login_value is the sequence number of the bind request, and
// the client matches the response to its request by it. A command that is no bind is refused
// before the session is touched.
int SendBindResponse(int socket, MordaxTlsIo* tls, uint32_t login_value, uint32_t bind_command,
                     unsigned char login_byte, uint32_t status) {
  if (!IsBindCommand(bind_command)) return MORDAX_STATUS_BAD_REQUEST;
  std::shared_ptr<Session> s = mordax::FindSession(socket);
  if (!s) return MORDAX_STATUS_LINK_FAILED;
  std::lock_guard lock(s->mutex);
  s->tls = tls;
  Pdu response;
  response.command_id = bind_command | mordax::kResponseBit;
  response.command_status = status;
  response.sequence_number = login_value;
  response.system_id = kServerSystemId;
  // Only an accepted login that announced 0x34 or later gets this TLV; a 0x33 client, or a
  // rejection, gets a response without it.
  if (status == 0 && login_byte >= 0x34)
    response.SetTlv(mordax::kTagScInterfaceVersion, mordax::TlvIntegerValue(0x34, 1));
  // The login counts as answered even if the send below fails, so a later wait does not report the
  // same bind again.
  s->login_pending = false;
  if (!s->Send(response)) return MORDAX_STATUS_LINK_FAILED;
  // The session becomes bound only once the acceptance has gone out; Deliver refuses to send until
  // then. A rejection leaves these fields as they were.
  if (status == 0) {
    s->bound = true;
    s->bind_command = bind_command;
    s->version = login_byte == 0x33 ? 0x33 : 0x34;
  }
  return 0;
}

// Common path of both submit calls. A null entry makes it synchronous: it serves the link until
// the message is complete and returns the final status. With an entry it returns 0 as soon as
// SendMessage has taken the PDUs, and the outcome is not waited for here.
int Deliver(int socket, MordaxTlsIo* tls, const char* user, const char* sender,
            const char* recipient, unsigned char pid, unsigned char dcs, const char* udh_hex,
            const char* text, unsigned flags, int binary, const char* receipt_message_id,
            const char* options, uint8_t* entry) {
  std::shared_ptr<Session> s = mordax::FindSession(socket);
  if (!s) return MORDAX_STATUS_LINK_FAILED;
  std::lock_guard lock(s->mutex);
  s->tls = tls;
  if (user && *user) s->name = user;
  // A client bound as transmitter only sends, so it cannot be given a deliver_sm; receivers and
  // transceivers can.
  if (s->broken() || !s->bound || s->bind_command == MORDAX_BIND_TRANSMITTER)
    return MORDAX_STATUS_LINK_FAILED;
  mordax::OutboundMessage m;
  m.sender = Text(sender);
  m.recipient = Text(recipient);
  m.pid = pid;
  m.dcs = dcs;
  m.udh_hex = Text(udh_hex);
  m.data = Text(text);
  m.flags = flags;
  m.binary = binary != 0;
  m.receipt_message_id = Text(receipt_message_id);
  m.options = Text(options);
  // The version stored when the login was accepted shapes the PDUs. One message may become several
  // PDUs, and all of them report to the single group created below.
  mordax::BuiltMessage built =
      mordax::BuildMessagePdus(m, mordax::kDeliverSm, s->version, s->NextReference());
  if (built.status != 0) {
    mordax::DebugLog("SMPPServerSubmitMessage", "%s: message to %s not sent: %s", s->name.c_str(),
                     m.recipient.c_str(), built.error.c_str());
    return built.status;
  }
  auto group = std::make_shared<mordax::MessageGroup>();
  // The deadline is set before sending, so the time spent in SendMessage counts against it.
  group->deadline_ms = mordax::NowMillis() + mordax::kDeliverTimeoutMs;
  // A refused send has two causes, told apart by the link's state: broken means the connection
  // failed, otherwise the message itself could not be taken.
  if (!s->SendMessage(built.pdus, group, nullptr, entry))
    return s->broken() ? MORDAX_STATUS_LINK_FAILED : MORDAX_STATUS_BAD_REQUEST;
  if (entry) return 0;
  s->Serve(group->deadline_ms, [&] { return group->complete; });
  // Serve can also return with the group still open, for instance at the deadline. Completing it
  // here gives the status read next a definite value.
  if (!group->complete) s->Complete(*group, MORDAX_STATUS_TIMEOUT);
  return group->status;
}

}  // namespace

extern "C" {

// No socket is passed, so the callback is set for the library as a whole and not for one session.
void SMPPServerSetReceiveMessageCallback(SMPPServerReceiveMessageCallbackFn callback) {
  mordax::SetServerCallback(callback);
}

void SMPPServerSetActivityCallback(SMPPServerActivityCallbackFn callback) {
  mordax::SetActivityCallback(callback);
}

// First call for a server socket: it creates the session that the other server calls look up.
// Returns 1 with the bind's values once a login is pending, or 0 on timeout or a broken link,
// leaving the outputs untouched. The host then answers with SMPPServerAcceptLogin or
// SMPPServerRejectLogin, passing the same values back.
int SMPPServerWaitForLogin(int socket, MordaxTlsIo* tls, unsigned seconds, char* user,
                           char* password, uint32_t* login_value, uint32_t* bind_command,
                           unsigned char* login_byte) {
  std::shared_ptr<Session> s = mordax::NewSession(socket, Role::kServer);
  std::lock_guard lock(s->mutex);
  s->tls = tls;
  // The cast comes before the multiplication because the product can exceed 32 bits: 4294968
  // seconds would otherwise wrap to 704 ms.
  s->Serve(mordax::NowMillis() + uint64_t(seconds) * 1000, [&] { return s->login_pending; });
  if (!s->login_pending || s->broken()) return 0;
  const Pdu& bind = s->login;
  CopyOut(user, MORDAX_LOGIN_TEXT_SIZE, bind.system_id);
  CopyOut(password, MORDAX_LOGIN_TEXT_SIZE, bind.password);
  if (login_value) *login_value = bind.sequence_number;
  if (bind_command) *bind_command = bind.command_id;
  if (login_byte) *login_byte = bind.interface_version;
  s->name = bind.system_id;
  mordax::DebugLog("SMPPServerWaitForLogin", "socket %d: %s from %s as %s", socket,
                   mordax::CommandName(bind.command_id), s->peer_address.c_str(),
                   bind.system_id.c_str());
  return 1;
}

int SMPPServerAcceptLogin(int socket, MordaxTlsIo* tls, uint32_t login_value, uint32_t bind_command,
                          unsigned char login_byte) {
  return SendBindResponse(socket, tls, login_value, bind_command, login_byte, mordax::kOk);
}

// Passes 0 as the login byte, which is of no consequence because a failing status neither adds the
// version TLV nor binds the session.
int SMPPServerRejectLogin(int socket, MordaxTlsIo* tls, uint32_t login_value,
                          uint32_t bind_command) {
  return SendBindResponse(socket, tls, login_value, bind_command, 0, mordax::kBindFailed);
}

// Serves the link until a message completes or the time is up. The return value is 0 in either
// case; the end of the link is told through end_flag alone, which is set to 1 but never cleared
// here, so the caller must zero it first.
int SMPPServerYield(int socket, MordaxTlsIo* tls, unsigned seconds, const char* user,
                    int32_t* end_flag) {
  std::shared_ptr<Session> s = mordax::FindSession(socket);
  if (!s) {
    if (end_flag) *end_flag = 1;
    return 0;
  }
  std::lock_guard lock(s->mutex);
  s->tls = tls;
  if (user && *user) s->name = user;
  // The counter is read under the lock before serving, so any change from this value means
  // something completed during this call.
  const uint64_t start = s->completions();
  // Raised just for this Serve; the waits in Deliver and SMPPServerEnquireLink do not raise it.
  s->stop_on_wake = true;
  s->Serve(mordax::NowMillis() + uint64_t(seconds) * 1000,
           [&] { return s->completions() != start; });
  s->stop_on_wake = false;
  if (s->broken() && end_flag) *end_flag = 1;
  return 0;
}

int SMPPServerSetWakeDescriptor(int socket, MordaxTlsIo* tls, int fd) {
  std::shared_ptr<Session> s = mordax::FindSession(socket);
  if (!s) return MORDAX_STATUS_LINK_FAILED;
  std::lock_guard lock(s->mutex);
  s->tls = tls;
  s->wake_fd = fd;
  return 0;
}

// Gives the host's verdict on a submission that was held instead of being answered at once. A
// return of 0 means the answer was handed to the session, not that the client has received it.
int SMPPServerAnswerSubmission(int socket, MordaxTlsIo* tls, const char* message_id,
                               int32_t status) {
  std::shared_ptr<Session> s = mordax::FindSession(socket);
  if (!s) return MORDAX_STATUS_LINK_FAILED;
  std::lock_guard lock(s->mutex);
  s->tls = tls;
  if (s->broken()) return MORDAX_STATUS_LINK_FAILED;
  s->AnswerHeld(Text(message_id), status);
  return 0;
}

int SMPPServerEnquireLink(int socket, MordaxTlsIo* tls, const char* user) {
  std::shared_ptr<Session> s = mordax::FindSession(socket);
  if (!s) return MORDAX_STATUS_LINK_FAILED;
  std::lock_guard lock(s->mutex);
  s->tls = tls;
  if (user && *user) s->name = user;
  if (s->broken()) return MORDAX_STATUS_LINK_FAILED;
  Pdu enquire;
  enquire.command_id = mordax::kEnquireLink;
  // Sequence 0 means the request could not be sent, so there is nothing to wait for.
  const uint32_t sequence = s->SendRequest(enquire);
  if (!sequence) return MORDAX_STATUS_LINK_FAILED;
  const bool answered = s->Serve(mordax::NowMillis() + mordax::kEnquireTimeoutMs, [&] {
    const mordax::Outstanding* o = s->Find(sequence);
    return o && o->answered;
  });
  // Looked up again after Serve rather than carrying a pointer across it. The status has to be
  // read before Forget drops the entry.
  const mordax::Outstanding* o = s->Find(sequence);
  const int32_t status = answered && o ? int32_t(o->status)
                         : s->broken() ? MORDAX_STATUS_LINK_FAILED
                                       : MORDAX_STATUS_TIMEOUT;
  s->Forget(sequence);
  return status;
}

void SMPPServerCloseSession(int socket, MordaxTlsIo* tls) {
  std::shared_ptr<Session> s = mordax::FindSession(socket);
  if (!s) return;
  {
    std::lock_guard lock(s->mutex);
    s->tls = tls;
    // The host ends the connection itself, so it needs no word of it.
    s->Break("connection ended by the host", /*notify=*/false);
  }
  // Called after the lock's scope has ended, while the local shared_ptr still keeps the session
  // alive.
  mordax::ForgetSession(socket, s.get());
}

int SMPPServerSubmitMessage(int socket, MordaxTlsIo* tls, const char* user, const char* sender,
                            const char* recipient, unsigned char pid, unsigned char dcs,
                            const char* udh_hex, const char* text, unsigned flags, int binary,
                            const char* receipt_message_id, int reserved, const char* options) {
  (void)reserved;
  return Deliver(socket, tls, user, sender, recipient, pid, dcs, udh_hex, text, flags, binary,
                 receipt_message_id, options, nullptr);
}

int SMPPServerSubmitMessageNew(int socket, MordaxTlsIo* tls, const char* user, const char* sender,
                               const char* recipient, unsigned char pid, unsigned char dcs,
                               const char* udh_hex, const char* text, unsigned flags, int binary,
                               const char* receipt_message_id, int reserved, const char* options,
                               void* entry) {
  (void)reserved;
  auto* block = static_cast<uint8_t*>(entry);
  // A null entry has to be refused here because Deliver would take it as a request for a
  // synchronous delivery. The address must also be a multiple of 4: one ending in 0x2 is rejected.
  if (!block || reinterpret_cast<uintptr_t>(block) % 4 != 0) return MORDAX_STATUS_BAD_REQUEST;
  return Deliver(socket, tls, user, sender, recipient, pid, dcs, udh_hex, text, flags, binary,
                 receipt_message_id, options, block);
}

size_t MordaxSessionCount(void) {
  return mordax::SessionCount();
}

}  // extern "C"
