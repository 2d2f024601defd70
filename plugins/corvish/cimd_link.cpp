// The CIMD2 client sessions behind the entry points: one session per socket, its packet
// numbers, requests and their answers, and the packets the SMSC sends on its own (deliveries,
// status reports, alive), answered and handed to the host's callback.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "plugins/corvish/cimd_packet.h"
#include "plugins/corvish/corvish_api.h"
#include "plugins/link_core/link_session.h"

namespace corvish {
namespace {

constexpr int kAnswerTimeoutMs = 30000;

linkcore::DebugDump g_dump("CORVISHDEBUG.LOG");
std::atomic<CIMDReceiveMessageCallbackFn> g_callback{nullptr};
std::atomic<CIMDReceiveMessageCallbackExFn> g_callback_ex{nullptr};

// A packet shown in the dump: frame bytes as <STX>, <TAB>, <ETX>, the password hidden.
std::string Shown(const Packet& p) {
  std::string out = std::to_string(p.operation) + ":" + std::to_string(p.number);
  for (const auto& [code, value] : p.parameters)
    out += " " + std::to_string(code) + "=" + (code == kPassword ? "********" : value);
  return out;
}

struct Session : linkcore::LinkSession {
  using LinkSession::LinkSession;
  int last_number = -1;  // ours are odd: 1, 3, ... 255, then 1 again
  bool logged_in = false;

  int NextNumber() {
    last_number = last_number < 0 || last_number >= 255 ? 1 : last_number + 2;
    return last_number;
  }
};

linkcore::SessionTable<Session> g_sessions;

const linkcore::UnitCodec<Packet> kPackets{EncodePacket, TakePacket, Shown, "packet", &g_dump};
constexpr linkcore::FailureCodes kFailures{CORVISH_STATUS_LINK_FAILED, CORVISH_STATUS_TIMEOUT,
                                           CORVISH_STATUS_BAD_REQUEST};

int NumberOf(const Packet& p, int code, int fallback) {
  const std::string* v = p.Find(code);
  return v && !v->empty() ? std::atoi(v->c_str()) : fallback;
}

// Delivery (20) and status report (23) to the host.
void Deliver(Session& s, const Packet& p) {
  auto text = [&](int code) {
    const std::string* v = p.Find(code);
    return v ? *v : std::string();
  };
  std::string sender = text(kOriginatingAddress);
  if (sender.empty()) sender = DecodeUserText(text(kAlphanumericOriginatingAddress));
  const std::string recipient = text(kDestinationAddress);
  const unsigned char pid = static_cast<unsigned char>(NumberOf(p, kProtocolIdentifier, 0));
  const unsigned char dcs = static_cast<unsigned char>(NumberOf(p, kDataCodingScheme, 0));
  std::string udh = text(kUserDataHeader);
  std::string data;
  int binary = 0;
  unsigned flags = 0;
  std::string message_id, extra;
  if (p.operation == kDeliverStatusReport) {
    const int code = NumberOf(p, kStatusCode, 0);
    flags = 0x04 | (code == 4 ? 0x08 : code == 1 ? 0x10 : 0x20);
    message_id = text(kMcTimestamp);
    extra = "StatusCode=" + std::to_string(code);
    if (p.Find(kStatusErrorCode)) extra += "; StatusErrorCode=" + text(kStatusErrorCode);
    if (p.Find(kDischargeTime)) extra += "; DischargeTime=" + text(kDischargeTime);
    // The phone the receipt is about is its destination.
    sender = recipient;
  } else if (p.Find(kUserDataBinary)) {
    std::string octets;
    FromHex(text(kUserDataBinary), octets);
    // UCS-2 text without a header reads as text; anything else stays binary.
    if (udh.empty() && (dcs & 0xCC) == 0x08) {
      data = Ucs2ToUtf8(octets);
    } else {
      data = ToHex(octets);
      binary = 1;
    }
    message_id = text(kMcTimestamp);
  } else {
    data = DecodeUserText(text(kUserData));
    message_id = text(kMcTimestamp);
  }
  if (auto ex = g_callback_ex.load()) {
    ex(s.name.c_str(), sender.c_str(), recipient.c_str(), pid, dcs, udh.c_str(), data.c_str(),
       flags, binary, message_id.c_str(), extra.c_str());
  } else if (auto basic = g_callback.load()) {
    if (p.operation == kDeliverMessage)
      basic(s.name.c_str(), sender.c_str(), recipient.c_str(), pid, dcs, udh.c_str(), data.c_str(),
            binary);
  }
}

// A packet the SMSC sent on its own: answered, and a delivery handed on.
void HandleIncoming(Session& s, const Packet& p) {
  if (p.operation >= kResponse) return;  // an answer nobody waits for any more
  Packet answer;
  answer.operation = p.operation + kResponse;
  answer.number = p.number;
  switch (p.operation) {
    case kDeliverMessage:
    case kDeliverStatusReport:
      Deliver(s, p);
      break;
    case kAlive:
    case kLogin:
      break;
    case kLogout:
      linkcore::SendUnit(s, kPackets, answer);
      s.broken = true;
      return;
    default:
      answer.Add(kErrorCode, "1");  // unexpected operation
      break;
  }
  linkcore::SendUnit(s, kPackets, answer);
}

// Sends a request and waits for its answer, serving what else comes meanwhile.
int Request(Session& s, Packet request) {
  request.number = s.NextNumber();
  Packet p;
  const int failed = linkcore::Exchange(
      s, kPackets, request, kFailures, kAnswerTimeoutMs, p,
      [&](const Packet& a) {
        return a.number == request.number &&
               (a.operation == request.operation + kResponse ||
                a.operation == kGeneralErrorResponse || a.operation == kNack);
      },
      [&](const Packet& other) { HandleIncoming(s, other); });
  if (failed) return failed;
  if (p.operation == kNack) return CORVISH_STATUS_NACK;
  return NumberOf(p, kErrorCode, p.operation == kGeneralErrorResponse ? 6 : 0);
}

using linkcore::IsPhoneNumber;

constexpr linkcore::CodeText kErrorTexts[] = {
    {0, "No error"},
    {1, "Unexpected operation"},
    {2, "Syntax error"},
    {3, "Unsupported parameter error"},
    {4, "Connection to SMS Center lost"},
    {5, "No response from SMS Center"},
    {6, "General system error"},
    {7, "Cannot find information"},
    {8, "Parameter formatting error"},
    {9, "Requested operation failed"},
    {10, "Temporary congestion error"},
    {100, "Invalid login"},
    {101, "Incorrect access type"},
    {102, "Too many users with this login ID"},
    {103, "Login refused by SMS Center"},
    {104, "Invalid window size"},
    {105, "Windowing disabled"},
    {106, "Virtual SMS Center-based barring"},
    {107, "Invalid subaddr"},
    {108, "Alias account, login refused"},
    {300, "Incorrect destination address"},
    {301, "Incorrect number of destination addresses"},
    {302, "Syntax error in user data parameter"},
    {303, "Incorrect bin/head/normal user data parameter combination"},
    {304, "Incorrect dcs parameter usage"},
    {305, "Incorrect validity period parameters usage"},
    {306, "Incorrect originator address usage"},
    {307, "Incorrect PID parameter usage"},
    {308, "Incorrect first delivery parameter usage"},
    {309, "Incorrect reply path usage"},
    {310, "Incorrect status report request parameter usage"},
    {311, "Incorrect cancel enabled parameter usage"},
    {312, "Incorrect priority parameter usage"},
    {313, "Incorrect tariff class parameter usage"},
    {314, "Incorrect service description parameter usage"},
    {315, "Incorrect transport type parameter usage"},
    {316, "Incorrect message type parameter usage"},
    {318, "Incorrect MMS parameter usage"},
    {319, "Incorrect operation timer parameter usage"},
    {320, "Incorrect dialogue ID parameter usage"},
    {321, "Incorrect alpha originator address usage"},
    {322, "Invalid data for alpha numeric originator"},
    {CORVISH_STATUS_LINK_FAILED, "Link failure"},
    {CORVISH_STATUS_TIMEOUT, "No answer from the SMSC"},
    {CORVISH_STATUS_BAD_REQUEST, "Message cannot be encoded"},
    {CORVISH_STATUS_NACK, "Packet refused by the SMSC"},
};

}  // namespace
}  // namespace corvish

using namespace corvish;

extern "C" {

__attribute__((visibility("default"))) void CIMDSetDebugMode(int on) {
  g_dump.SetOn(on != 0);
}

__attribute__((visibility("default"))) int CIMDConnect(const char* interface_name, int sock,
                                                       const char* host, unsigned short port) {
  std::shared_ptr<Session> s = g_sessions.Of(sock, true);
  std::lock_guard lock(s->mutex);
  s->name = interface_name ? interface_name : "";
  return linkcore::ConnectLink(*s, host, port, g_dump) ? 0 : CORVISH_STATUS_LINK_FAILED;
}

__attribute__((visibility("default"))) int CIMDBind(const char* interface_name, int sock,
                                                    const char* user, const char* password) {
  std::shared_ptr<Session> s = g_sessions.Of(sock);
  std::lock_guard lock(s->mutex);
  if (interface_name) s->name = interface_name;
  Packet login;
  login.operation = kLogin;
  login.Add(kUserIdentity, user ? user : "");
  login.Add(kPassword, password ? password : "");
  const int status = Request(*s, login);
  s->logged_in = status == 0;
  return status;
}

__attribute__((visibility("default"))) int CIMDSubmitMessage(
    const char* interface_name, int sock, const char* sender, const char* /*options*/,
    const char* recipient, unsigned char pid, unsigned char dcs, const char* udh_hex,
    const char* data, unsigned flags, int binary) {
  std::shared_ptr<Session> s = g_sessions.Of(sock);
  std::lock_guard lock(s->mutex);
  s->Rename(interface_name);
  if (!IsPhoneNumber(recipient)) return CORVISH_STATUS_BAD_REQUEST;
  Packet submit;
  submit.operation = kSubmit;
  submit.Add(kDestinationAddress, recipient);
  if (sender && *sender) {
    if (IsPhoneNumber(sender)) {
      submit.Add(kOriginatingAddress, sender);
    } else {
      std::string alpha;
      if (!EncodeUserText(sender, alpha)) return CORVISH_STATUS_BAD_REQUEST;
      submit.Add(kAlphanumericOriginatingAddress, alpha);
    }
  }
  const std::string udh = udh_hex ? udh_hex : "";
  const std::string body = data ? data : "";
  if (binary || !udh.empty()) {
    std::string octets;
    if (!FromHex(udh, octets)) return CORVISH_STATUS_BAD_REQUEST;
    if (!binary) {
      // A header with text: the text goes as UCS-2 octets beside it.
      submit.Add(kDataCodingScheme, "8");
      submit.Add(kUserDataHeader, ToHex(octets));
      submit.Add(kUserDataBinary, ToHex(Utf8ToUcs2(body)));
    } else {
      std::string payload;
      if (!FromHex(body, payload)) return CORVISH_STATUS_BAD_REQUEST;
      submit.Add(kDataCodingScheme, std::to_string(dcs ? dcs : 4));
      if (!udh.empty()) submit.Add(kUserDataHeader, ToHex(octets));
      submit.Add(kUserDataBinary, ToHex(payload));
    }
  } else {
    std::string text;
    if (EncodeUserText(body, text)) {
      if (dcs) submit.Add(kDataCodingScheme, std::to_string(dcs));
      submit.Add(kUserData, text);
    } else {
      submit.Add(kDataCodingScheme, "8");
      submit.Add(kUserDataBinary, ToHex(Utf8ToUcs2(body)));
    }
  }
  if (pid) submit.Add(kProtocolIdentifier, std::to_string(pid));
  // Final outcomes only: delivered, failed, expired, cancelled, deleted (or failures only).
  if (flags & 0x02) {
    submit.Add(kStatusReportRequest, "62");
  } else if (flags & 0x40) {
    submit.Add(kStatusReportRequest, "54");
  }
  return Request(*s, submit);
}

__attribute__((visibility("default"))) void CIMDYield(const char* interface_name, int sock,
                                                      unsigned wait_ms) {
  std::shared_ptr<Session> s = g_sessions.Of(sock);
  std::lock_guard lock(s->mutex);
  s->Rename(interface_name);
  linkcore::ServeFor(*s, kPackets, wait_ms, [&](const Packet& p) { HandleIncoming(*s, p); });
}

__attribute__((visibility("default"))) int CIMDCheckLinkStatus(const char* /*interface_name*/,
                                                               int sock) {
  std::shared_ptr<Session> s = g_sessions.Of(sock);
  std::lock_guard lock(s->mutex);
  return linkcore::LinkStatus(*s);
}

__attribute__((visibility("default"))) int CIMDEnquireLink(const char* interface_name, int sock,
                                                           const char* /*user*/) {
  std::shared_ptr<Session> s = g_sessions.Of(sock);
  std::lock_guard lock(s->mutex);
  s->Rename(interface_name);
  Packet alive;
  alive.operation = kAlive;
  return Request(*s, alive);
}

__attribute__((visibility("default"))) const char* CIMDErrorText(int status) {
  return linkcore::TextOfCode(kErrorTexts, status);
}

__attribute__((visibility("default"))) void CIMDSetReceiveMessageCallback(
    CIMDReceiveMessageCallbackFn callback) {
  g_callback.store(callback);
}

__attribute__((visibility("default"))) void CIMDSetReceiveMessageCallbackEx(
    CIMDReceiveMessageCallbackExFn callback) {
  g_callback_ex.store(callback);
}

}  // extern "C"
