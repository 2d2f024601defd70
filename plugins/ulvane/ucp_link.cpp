// The UCP/EMI client sessions behind the entry points: one session per socket, its transaction
// numbers, requests and their acknowledgements, and the operations the SMSC starts (O/52, O/53,
// O/31), acknowledged and handed to the host's callback.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "plugins/link_core/link_session.h"
#include "plugins/ulvane/ucp_frame.h"
#include "plugins/ulvane/ulvane_api.h"

namespace ulvane {
namespace {

// Applies to each request, logins and link checks included; the entry point holds the session's
// mutex for as long as the wait lasts.
constexpr int kAnswerTimeoutMs = 30000;

linkcore::DebugDump g_dump("ULVANEDEBUG.LOG");
// Atomic because UCPSetReceiveMessageCallback stores it without a session's lock, while another
// thread may be delivering.
std::atomic<UCPReceiveMessageCallbackFn> g_callback{nullptr};

// A frame shown in the dump, the password of O/60 hidden.
std::string Shown(const Frame& f) {
  char head[32];
  std::snprintf(head, sizeof head, "%02d/%c/%02d", f.trn, f.result ? 'R' : 'O', f.operation);
  std::string out = head;
  for (size_t i = 0; i < f.fields.size(); ++i) {
    // The positions mean a password in the request alone, since the answer to O/60 has its own
    // layout. An empty password stays visible as empty, so the dump still tells whether one was
    // sent.
    const bool secret = !f.result && f.operation == kSessionManagement &&
                        (i == k60PWD || i == k60NPWD) && !f.fields[i].empty();
    out += "/" + (secret ? std::string("********") : f.fields[i]);
  }
  return out;
}

struct Session : linkcore::LinkSession {
  using LinkSession::LinkSession;
  // Starting at -1 gives the first request TRN 00.
  int last_trn = -1;

  // Runs from 00 to 99 and back to 00, the range EncodeFrame accepts. It takes no lock: Request
  // calls it with the session's mutex already held by the entry point.
  int NextTrn() {
    last_trn = (last_trn + 1) % 100;
    return last_trn;
  }
};

linkcore::SessionTable<Session> g_sessions;

const linkcore::UnitCodec<Frame> kFrames{EncodeFrame, TakeFrame, Shown, "frame", &g_dump};
constexpr linkcore::FailureCodes kFailures{ULVANE_STATUS_LINK_FAILED, ULVANE_STATUS_TIMEOUT,
                                           ULVANE_STATUS_BAD_REQUEST};

// The answer repeats the TRN and operation of the request, the same pair by which Request finds
// its own answers. The field lists must follow kNackRules, kAck5xRules and kAckRules in count and
// order, or EncodeFrame refuses the frame. error is used in a NACK alone.
Frame Answer(const Frame& request, bool ack, const std::string& sm, const char* error = "") {
  Frame a;
  a.trn = request.trn;
  a.result = true;
  a.operation = request.operation;
  const bool five = request.operation == kSubmitShortMessage ||
                    request.operation == kDeliverShortMessage ||
                    request.operation == kDeliverNotification;
  if (!ack) {
    a.fields = {"N", error, sm};
  } else if (five) {
    a.fields = {"A", "", sm};
  } else {
    a.fields = {"A", sm};
  }
  return a;
}

// The message of a 5x frame as the host takes it: text, or hexadecimal with binary set.
void MessageOf(const Frame& f, std::string& udh_hex, unsigned char& dcs, std::string& data,
               int& binary) {
  // MT decides the form: 4 is octets, given as text if they are UCS-2 and as hexadecimal
  // otherwise; 3 is IRA text; anything else is handed on as it came. Without XSer the UDH is empty
  // and the DCS 0.
  std::string udh;
  int xser_dcs = -1;
  if (!f.At(kXSer).empty()) DecodeXSer(f.At(kXSer), udh, xser_dcs);
  udh_hex = ToHex(udh);
  dcs = static_cast<unsigned char>(xser_dcs < 0 ? 0 : xser_dcs);
  binary = 0;
  if (f.At(kMT) == "4") {
    std::string octets;
    FromHex(f.At(kMsg), octets);
    // The mask drops bits 0, 1, 4 and 5, so 08, 18 and 19 all count as UCS-2 while 04 and F5 do
    // not. With a UDH even UCS-2 stays hexadecimal, and the header goes separately in udh_hex.
    if (udh.empty() && (dcs & 0xCC) == 0x08) {
      data = Ucs2ToUtf8(octets);
    } else {
      data = ToHex(octets);
      binary = 1;
    }
  } else if (f.At(kMT) == "3") {
    data = DecodeIraText(f.At(kMsg));
  } else {
    data = f.At(kMsg);  // numeric
  }
}

// Runs with the session's mutex held, from UCPYield or from within a Request, so the host's
// callback may be called during a submit or a login. Other calls that need this session wait until
// it returns.
void Deliver(Session& s, const Frame& f) {
  std::string sender = f.At(kOAdC);
  if (f.At(kOTOA) == "5039") sender = DecodeAlphanumericAddress(sender);
  std::string recipient = f.At(kAdC);
  std::string udh, data;
  unsigned char dcs = 0;
  int binary = 0;
  MessageOf(f, udh, dcs, data, binary);
  // An empty RPID reads as 0, just as UCPSubmitMessageEx leaves the field empty for a pid of 0.
  const unsigned char pid = static_cast<unsigned char>(std::atoi(f.At(kRPID).c_str()));
  unsigned flags = 0;
  // Built from the frame and not from recipient, which a notification swaps further down. AdC
  // 12345 and SCTS 010203040506 give "12345:010203040506", the form HandleIncoming also puts in
  // its acknowledgement.
  std::string smsc_id = f.At(kAdC) + ":" + f.At(kSCTS);
  std::string extra;
  if (f.operation == kDeliverNotification) {
    const std::string& dst = f.At(kDst);
    // Dst "0" gives 0x0C, "1" gives 0x14, and any other value, an empty field included, gives
    // 0x24.
    flags = 0x04 | (dst == "0" ? 0x08 : dst == "1" ? 0x10 : 0x20);
    extra = "UcpMsgId=" + smsc_id + "; Dst=" + dst + "; Rsn=" + f.At(kRsn);
    if (!f.At(kDSCTS).empty()) extra += "; DSCTS=" + f.At(kDSCTS);
    // The host maps the SMSC's id to its message through its store, which outlives a restart.
    extra += "; ResolveReceiptID=Yes";
    // A notification is about the phone its message went to.
    std::swap(sender, recipient);
  }
  // Loaded once, so the pointer tested is the pointer called even if the host changes it
  // meanwhile. The strings belong to this call and to the session, so the host must copy what it
  // wants to keep.
  if (auto callback = g_callback.load())
    callback(s.name.c_str(), sender.c_str(), recipient.c_str(), pid, dcs, udh.c_str(), data.c_str(),
             flags, binary, smsc_id.c_str(), extra.c_str());
}

// An operation the SMSC started: acknowledged, and a message or notification handed on.
void HandleIncoming(Session& s, const Frame& f) {
  // Such an answer can come in after its Request has timed out. Going on would send an answer to
  // an answer.
  if (f.result) return;  // an answer nobody waits for any more
  switch (f.operation) {
    case kDeliverShortMessage:
    case kDeliverNotification:
      // Deliver comes first, so the SMSC gets its acknowledgement after the host's callback has
      // returned. It is sent with or without a callback set, so the host should set one before it
      // serves the link.
      Deliver(s, f);
      linkcore::SendUnit(s, kFrames, Answer(f, true, f.At(kAdC) + ":" + f.At(kSCTS)));
      break;
    case kAlert:
    case kSessionManagement:
      linkcore::SendUnit(s, kFrames, Answer(f, true, ""));
      break;
    default:
      // O/51 ends here too, since this side is the client and takes no submissions.
      linkcore::SendUnit(s, kFrames, Answer(f, false, "", "03"));  // operation not supported
      break;
  }
}

// Sends a request and waits for its answer, serving what else comes meanwhile.
int Request(Session& s, Frame request, Frame* answer_out = nullptr) {
  // request is a copy, so the number is set without touching the caller's frame.
  request.trn = s.NextTrn();
  Frame f;
  // Each side numbers its own operations, so an O/52 from the SMSC may bear the same TRN as the
  // request under way; the result flag and the operation keep them apart. What does not match goes
  // to HandleIncoming.
  const int failed = linkcore::Exchange(
      s, kFrames, request, kFailures, kAnswerTimeoutMs, f,
      [&](const Frame& a) {
        return a.result && a.trn == request.trn && a.operation == request.operation;
      },
      [&](const Frame& other) { HandleIncoming(s, other); });
  // These are the codes of kFailures; answer_out is left untouched, as there is no answer to give.
  if (failed) return failed;
  if (answer_out) *answer_out = f;
  if (f.IsAck()) return 0;
  // DecodeFrame lets no result through but "A" and "N", so this is a NACK and field 1 is its EC:
  // "07" gives 7.
  const int code = std::atoi(f.At(1).c_str());
  return code > 0 ? code : 2;  // a NACK without a code counts as a syntax error
}

using linkcore::IsPhoneNumber;

// Request returns the EC of a NACK and the local failures as one kind of number, so one table
// serves both and the ULVANE_STATUS codes must not share a value with an EC.
constexpr linkcore::CodeText kErrorTexts[] = {
    {1, "Checksum error"},
    {2, "Syntax error"},
    {3, "Operation not supported by system"},
    {4, "Operation not allowed"},
    {5, "Call barring active"},
    {6, "AdC invalid"},
    {7, "Authentication failure"},
    {8, "Legitimisation code for all calls, failure"},
    {9, "GA not valid"},
    {10, "Repetition not allowed"},
    {11, "Legitimisation code for repetition, failure"},
    {12, "Priority call not allowed"},
    {13, "Legitimisation code for priority call, failure"},
    {14, "Urgent message not allowed"},
    {15, "Legitimisation code for urgent message, failure"},
    {16, "Reverse charging not allowed"},
    {17, "Legitimisation code for reverse charging, failure"},
    {18, "Deferred delivery not allowed"},
    {19, "New AC not valid"},
    {20, "New legitimisation code not valid"},
    {21, "Standard text not valid"},
    {22, "Time period not valid"},
    {23, "Message type not supported by system"},
    {24, "Message too long"},
    {25, "Requested standard text not valid"},
    {26, "Message type not valid for the pager type"},
    {27, "Message not found in SMSC"},
    {30, "Subscriber hang-up"},
    {31, "Fax group not supported"},
    {32, "Fax message type not supported"},
    {33, "Address already in list"},
    {34, "Address not in list"},
    {35, "List full, cannot add address to list"},
    {36, "RPID already in use"},
    {37, "Delivery in progress"},
    {38, "Message forwarded"},
    {ULVANE_STATUS_LINK_FAILED, "Link failure"},
    {ULVANE_STATUS_TIMEOUT, "No answer from the SMSC"},
    {ULVANE_STATUS_BAD_REQUEST, "Message cannot be encoded"},
};

}  // namespace
}  // namespace ulvane

using namespace ulvane;

extern "C" {

// All sessions write to the one dump, so this switch is not per socket.
__attribute__((visibility("default"))) void UCPSetDebugMode(int on) {
  g_dump.SetOn(on != 0);
}

__attribute__((visibility("default"))) int UCPConnect(int sock, const char* interface_name,
                                                      const char* host, unsigned short port) {
  std::shared_ptr<Session> s = g_sessions.Of(sock, true);
  std::lock_guard lock(s->mutex);
  // A null name empties the session's name here, while UCPBind keeps the one it has.
  s->name = interface_name ? interface_name : "";
  return linkcore::ConnectLink(*s, host, port, g_dump) ? 0 : ULVANE_STATUS_LINK_FAILED;
}

__attribute__((visibility("default"))) int UCPBind(int sock, const char* interface_name,
                                                   const char* user, const char* password) {
  std::shared_ptr<Session> s = g_sessions.Of(sock);
  std::lock_guard lock(s->mutex);
  if (interface_name) s->name = interface_name;
  Frame login;
  login.operation = kSessionManagement;
  login.fields.assign(kFieldCount60, std::string());
  const char* name = user ? user : "";
  login.fields[k60ONPI] = "5";  // SMSC specific: private
  // An empty name takes this branch and goes as an empty OAdC, because EncodeAlphanumericAddress
  // would refuse it.
  if (IsPhoneNumber(name) || !*name) {
    login.fields[k60OAdC] = name;
    login.fields[k60OTON] = "6";  // abbreviated number
  } else if (EncodeAlphanumericAddress(name, login.fields[k60OAdC])) {
    login.fields[k60OTON] = "5";  // alphanumeric, coded as a 5x alphanumeric OAdC
  } else {
    return ULVANE_STATUS_BAD_REQUEST;
  }
  login.fields[k60STYP] = "1";  // open session
  // Hexadecimal doubles the length, so the 64 digits of PWD hold a password of at most 32 bytes;
  // EncodeFrame refuses a longer one.
  login.fields[k60PWD] = IraHex(password ? password : "");
  login.fields[k60VERS] = "0100";
  return Request(*s, login);
}

__attribute__((visibility("default"))) int UCPSubmitMessageEx(
    int sock, const char* interface_name, const char* sender, const char* /*unused*/,
    const char* recipient, unsigned char pid, unsigned char dcs, const char* udh_hex,
    const char* data, unsigned flags, int binary, const char* /*options*/, char* smsc_message_id) {
  // Cleared before anything can fail, so the caller reads an empty id after each early return.
  if (smsc_message_id) *smsc_message_id = 0;
  std::shared_ptr<Session> s = g_sessions.Of(sock);
  std::lock_guard lock(s->mutex);
  s->Rename(interface_name);
  if (!IsPhoneNumber(recipient)) return ULVANE_STATUS_BAD_REQUEST;
  Frame submit = Make5x(kSubmitShortMessage);
  submit.fields[kAdC] = recipient;
  if (sender && *sender) {
    if (IsPhoneNumber(sender)) {
      submit.fields[kOAdC] = sender;
    } else if (EncodeAlphanumericAddress(sender, submit.fields[kOAdC])) {
      submit.fields[kOTOA] = "5039";
    } else {
      return ULVANE_STATUS_BAD_REQUEST;
    }
  }
  // NT adds up its bits, 1 for delivery and 2 for non-delivery, so "3" asks for both and "2" for
  // failures alone. With both flags set, 0x02 wins.
  if (flags & 0x02) {
    submit.fields[kNRq] = "1";
    submit.fields[kNT] = "3";  // delivered and not delivered
  } else if (flags & 0x40) {
    submit.fields[kNRq] = "1";
    submit.fields[kNT] = "2";
  }
  // The number goes as four decimal digits, so 65 becomes "0065"; 0 leaves RPID empty.
  if (pid) {
    char text[8];
    std::snprintf(text, sizeof text, "%04u", unsigned(pid));
    submit.fields[kRPID] = text;
  }
  std::string udh;
  if (!FromHex(udh_hex ? udh_hex : "", udh)) return ULVANE_STATUS_BAD_REQUEST;
  const std::string body = data ? data : "";
  std::string octets;
  int xser_dcs = -1;
  // For text the dcs argument plays no part, since the coding follows from the characters. Binary
  // data with a dcs of 0 goes as 0x04, 8-bit data.
  if (binary) {
    if (!FromHex(body, octets)) return ULVANE_STATUS_BAD_REQUEST;
    xser_dcs = dcs ? dcs : 0x04;
  } else if (udh.empty() && EncodeIraText(body, submit.fields[kMsg])) {
    submit.fields[kMT] = "3";
  } else {
    octets = Utf8ToUcs2(body);
    xser_dcs = 0x08;
  }
  // MT is still empty here if octets were chosen above. NB counts bits, so 5 octets give "40". Msg
  // holds 640 digits, so EncodeFrame refuses more than 320 octets.
  if (submit.fields[kMT].empty()) {
    submit.fields[kMT] = "4";
    submit.fields[kNB] = std::to_string(octets.size() * 8);
    submit.fields[kMsg] = ToHex(octets);
    submit.fields[kXSer] = EncodeXSer(udh, xser_dcs);
  }
  Frame answer;
  const int status = Request(*s, submit, &answer);
  // The acknowledgement of a 5x operation is "A", MVP, SM, so index 2 is the SMSC's id. The
  // caller's buffer must have ULVANE_MESSAGE_ID_SIZE bytes; a longer id is cut to fit.
  if (status == 0 && smsc_message_id)
    std::snprintf(smsc_message_id, ULVANE_MESSAGE_ID_SIZE, "%s", answer.At(2).c_str());
  return status;
}

__attribute__((visibility("default"))) int UCPSubmitMessage(
    int sock, const char* interface_name, const char* sender, const char* unused,
    const char* recipient, unsigned char pid, unsigned char dcs, const char* udh_hex,
    const char* data, unsigned flags, int binary, const char* options) {
  // The null pointer drops the SMSC's id, so a host that matches notifications to its messages
  // needs UCPSubmitMessageEx.
  return UCPSubmitMessageEx(sock, interface_name, sender, unused, recipient, pid, dcs, udh_hex,
                            data, flags, binary, options, nullptr);
}

__attribute__((visibility("default"))) void UCPYield(int sock, const char* interface_name,
                                                     unsigned wait_ms) {
  std::shared_ptr<Session> s = g_sessions.Of(sock);
  // Held for the whole of wait_ms, so a submit on the same socket from another thread waits until
  // the serving ends.
  std::lock_guard lock(s->mutex);
  s->Rename(interface_name);
  linkcore::ServeFor(*s, kFrames, wait_ms, [&](const Frame& f) { HandleIncoming(*s, f); });
}

__attribute__((visibility("default"))) int UCPCheckLinkStatus(int sock,
                                                              const char* /*interface_name*/) {
  std::shared_ptr<Session> s = g_sessions.Of(sock);
  std::lock_guard lock(s->mutex);
  // Builds no request, unlike UCPEnquireLink, and leaves the session's name alone.
  return linkcore::LinkStatus(*s);
}

__attribute__((visibility("default"))) int UCPEnquireLink(int sock, const char* interface_name,
                                                          const char* user) {
  std::shared_ptr<Session> s = g_sessions.Of(sock);
  std::lock_guard lock(s->mutex);
  s->Rename(interface_name);
  Frame alert;
  alert.operation = kAlert;
  // A user that is not a number, such as an alphanumeric login, is left out, since AdC takes
  // digits with an optional "+".
  alert.fields = {IsPhoneNumber(user) ? user : "", "0539"};
  // A code from a NACK means that the SMSC refused the alert but did answer, unlike a link failure
  // or a timeout.
  return Request(*s, alert);
}

__attribute__((visibility("default"))) const char* UCPErrorText(int status) {
  return linkcore::TextOfCode(kErrorTexts, status);
}

__attribute__((visibility("default"))) void UCPSetReceiveMessageCallback(
    UCPReceiveMessageCallbackFn callback) {
  // Null turns delivery off. A delivery that has already loaded the old callback still calls it,
  // so that function must stay valid until such a call is over.
  g_callback.store(callback);
}

}  // extern "C"
