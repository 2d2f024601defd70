// The MM1 route section: the m-send-req of a batch, the direct exchange and the answer.
#include "relay/routes/mm1_route.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <span>
#include <vector>

#include "http/http_message.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_headers.h"
#include "relay/core/relay_settings.h"
#include "relay/routes/http_auth.h"
#include "relay/routes/mm1_wap_transport.h"
#include "relay/routes/route_services.h"
#include "runtime/debug_hex_dump.h"
#include "runtime/plugin_binding.h"
#include "text/text_compare.h"
#include "text/text_search.h"
#include "wap/wsp_codec.h"

namespace routes {
namespace {

// Turns one batch of a queued message into an m-send-req PDU, sends it and applies the answer to
// the batch's recipients. SendBatch drops report messages, builds the PDU once, then hands it
// either to the installed gateway function or to the direct HTTP exchange. Both ways meet again in
// ApplyMm1Answer, which decides between a retry, delivery and refusal. The gateway function is the
// one piece of process-wide state here and is read and replaced under a mutex; everything else
// travels in the thread state and the entry.
constexpr const char* kTag = "ThreadProcessVASPQ";
constexpr uint8_t kFieldVersion = 0x8D;
constexpr uint8_t kFieldResponseStatus = 0x92;
constexpr std::string_view kMmsType = "application/vnd.wap.mms-message";

// Guards the function object returned by GatewaySend(). As a function-local static it is built on
// first use, so the start-up order of other files does not matter.
std::mutex& GatewayMutex() {
  static std::mutex m;
  return m;
}
// Returns a reference to the shared object, so callers hold GatewayMutex() while they read or
// assign it. It starts empty, which means no gateway transport is installed.
Mm1GatewaySend& GatewaySend() {
  static Mm1GatewaySend send;
  return send;
}

// The text value of a field of an answer's PDU when it begins with a byte from 0x20 to 0x7F.
bool FindText(std::string_view pdu, uint8_t field, bool& present, std::string& text) {
  // FindWspHeader hands back the field code in value[0] and the value from value[1] on, which is
  // why the text starts at index 1. The present flag and the result differ on purpose: a field
  // that exists but does not start with a text byte gives present = true, an empty text and a
  // false result.
  std::vector<uint8_t> value;
  present = FindWspHeader(PduSpan(pdu), field, value, 2048);
  text.clear();
  if (!present || value.size() < 2 || value[1] < 0x20 || value[1] > 0x7F) return false;
  for (size_t i = 1; i < value.size() && value[i] != 0; ++i) text += static_cast<char>(value[i]);
  return true;
}

// The role a recipient has in the queued PDU: To, Cc, else Bcc.
uint8_t RecipientField(const RouteEntry& entry, std::string_view recipient) {
  // Each role line is reduced to its bare address before comparing: with the role line "To:
  // 123/TYPE=PLMN" the recipient "123" gets the To code. All lines are tried as To before any is
  // tried as Cc, so an address listed under both goes out as To.
  for (const auto& [role, code] : {std::pair{"TO:", kMmsFieldTo}, std::pair{"CC:", kMmsFieldCc}}) {
    for (const std::string& r : entry.roles) {
      if (!StartsWithNoCase(r, role)) continue;
      std::string address = r.substr(std::string_view(role).size());
      // For an address of blanks only, find_first_not_of gives npos and the erase empties the
      // string, which is well defined.
      address.erase(0, address.find_first_not_of(' '));
      size_t type = FindNoCasePlain(address, "/TYPE=");
      if (type != std::string::npos) address.resize(type);
      if (EqualsNoCase(address, recipient)) return code;
    }
  }
  // A recipient with no matching To or Cc line goes out as Bcc, so it is not shown to the others
  // under a role the message never gave it.
  return kMmsFieldBcc;
}

// MMSVersion as its minor number: 0 to 3.
int ReadMinorVersion(const std::string& route) {
  // "1.2" gives 2. An empty setting, "1.0" or any other text gives 0, so callers can rely on the
  // range 0 to 3.
  const std::string v = quendal::IniGetString(GetRouteIniPath(route), "VASP", "MMSVersion", "", 20);
  for (int minor = 1; minor <= 3; ++minor)
    if (EqualsNoCase(v, "1." + std::to_string(minor))) return minor;
  return 0;
}

// Holds no data of its own: batches are sent from here, while the modem and dial-up hooks pass on
// to the gateway transport, which keeps its state in RouteThreadState.
class Mm1RouteSection : public RouteSection {
 public:
  void SendBatch(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                 std::string& work) override;
  void AfterConnectionFailures(RouteThreadState& state) override {
    WapGatewayAfterConnectionFailures(state, *this);
  }
  bool IdleStep(RouteThreadState& state) override { return WapGatewayIdleStep(state, *this); }
  void EndThread(RouteThreadState& state) override { WapGatewayEndThread(state); }
};

void Mm1RouteSection::SendBatch(RouteThreadState& state, RouteEntry& entry, size_t first,
                                size_t end, std::string& work) {
  // The caller's end may lie past the recipient list; after the clamp, first to end is a valid
  // index range for all the steps below, and an empty range sends nothing.
  end = std::min(end, entry.recipients.size());
  if (first >= end) return;
  if (IsMmsReportType(entry.message_type)) {
    RouteDropReport(state, entry, first);
    return;
  }
  bool asks_report = false;
  const std::string pdu = BuildMm1SendReq(state, entry, first, end, asks_report);
  Mm1GatewaySend gateway;
  if (!state.settings.wap_gateway_ip.empty() && LoadWapGatewayLibrary()) {
    // The function object is copied under the lock and called after the lock is released, so a
    // slow gateway exchange does not block other route threads or a call to
    // SetMm1GatewayTransport.
    std::lock_guard lock(GatewayMutex());
    gateway = GatewaySend();
  }
  // An empty function object tests false. That covers no gateway address, a library that did not
  // load and no transport installed; each falls through to the direct exchange.
  if (gateway) {
    gateway(state, entry, first, end, pdu, asks_report);
    return;
  }
  SendMm1Direct(state, entry, first, end, work, pdu, asks_report, "MM1");
}

}  // namespace

// Applying it twice changes nothing, since the second call finds "/TYPE=" already there.
std::string WithPlmnType(std::string_view address) {
  std::string a(address);
  if (!a.empty() && a.find('@') == std::string::npos &&
      FindNoCasePlain(a, "/TYPE=") == std::string::npos)
    a += "/TYPE=PLMN";
  return a;
}

void AppendPduText(std::string& pdu, uint8_t field, std::string_view text) {
  pdu += static_cast<char>(field);
  for (char c : text)
    if (c != '\0') pdu += c;
  pdu += '\0';
}

// Values 0 to 30 stand for themselves, and 31 (0x1F) is the marker for a longer form. So 30 is
// written as 1E, 31 as 1F 1F, and 200 as 1F 81 48 (200 = 1 * 128 + 72).
void AppendValueLength(std::string& pdu, uint32_t length) {
  if (length <= 30) {
    pdu += static_cast<char>(length);
    return;
  }
  pdu += static_cast<char>(0x1F);
  std::vector<uint8_t> v;
  EncodeUintvar(length, v);
  pdu.append(v.begin(), v.end());
}

void AppendPduFrom(std::string& pdu, std::string_view address) {
  pdu += static_cast<char>(kMmsFieldFrom);
  if (address.empty()) {
    // A value of length 1 holding only the insert-address token 0x81, which asks the receiving
    // centre to fill in the sender.
    pdu += "\x01\x81";
    return;
  }
  // NUL bytes are taken out before the length is computed, because the length must match the bytes
  // really written.
  std::string text;
  for (char c : address)
    if (c != '\0') text += c;
  // The 2 extra bytes are the address-present token 0x80 and the closing NUL. "123/TYPE=PLMN" has
  // 13 characters, so the length byte is 15 (0x0F).
  AppendValueLength(pdu, static_cast<uint32_t>(text.size() + 2));
  pdu += static_cast<char>(0x80);
  pdu += text;
  pdu += '\0';
}

bool CopyPduField(const RouteEntry& entry, uint8_t field, std::string& pdu, size_t room,
                  uint8_t* value_out) {
  // Cleared before any return, so a field that is missing or does not fit reads as 0 and not as an
  // older value.
  if (value_out) *value_out = 0;
  std::vector<uint8_t> value;
  if (!FindWspHeader(PduSpan(entry.mms), field, value, 4096) || value.empty()) return false;
  // A field is copied whole or not at all; a truncated one would make the receiver misread
  // everything after it.
  if (value.size() > room) return false;
  pdu.append(value.begin(), value.end());
  if (value_out && value.size() >= 2) *value_out = value[1];
  return true;
}

// Must be the last step of building a PDU: Content-Type ends the headers, and whatever follows it
// is read as the body.
void AppendContentTypeAndBody(const RouteEntry& entry, std::string& pdu, size_t room) {
  const uint8_t* ct = FindPduContentType(entry);
  if (!ct) {
    pdu += "\x84\xB3";
    return;
  }
  // The limit passed to SkipWspHeaderValue, so the search for the end of the value is bounded by
  // the queued PDU.
  const uint8_t* end = reinterpret_cast<const uint8_t*>(entry.mms.data()) + entry.mms.size();
  const uint8_t* rest = SkipWspHeaderValue(ct + 1, end);
  // The Content-Type field with its parameters, then every byte after it.
  if (static_cast<size_t>(end - ct) > room) return;
  pdu.append(reinterpret_cast<const char*>(ct), static_cast<size_t>(rest - ct));
  pdu.append(reinterpret_cast<const char*>(rest), static_cast<size_t>(end - rest));
}

// With ForceSenderAddress set and SenderAddress empty the result is empty, and AppendPduFrom then
// writes the insert-address token.
std::string RouteSenderAddress(const RouteThreadState& state, const RouteEntry& entry,
                               std::string_view sender_address) {
  std::string sender = entry.sender;
  if (state.settings.force_sender_address || sender.empty()) sender = std::string(sender_address);
  return WithPlmnType(sender);
}

std::string BuildMm1SendReq(const RouteThreadState& state, RouteEntry& entry, size_t first,
                            size_t end, bool& asks_delivery_report) {
  asks_delivery_report = false;
  const std::string ini = GetRouteIniPath(state.route);
  const int minor = ReadMinorVersion(state.route);
  const std::string sender_address = quendal::IniGetString(ini, "VASP", "SenderAddress", "", 150);
  // Serves both as the reservation and as the ceiling that room() measures against: the queued PDU
  // plus 4096 bytes for the fields written anew.
  const size_t capacity = entry.mms.size() + 4096;
  std::string pdu;
  pdu.reserve(capacity);
  // The encapsulation wants message type, transaction id and version first and in this order, so
  // nothing may be added between or before them.
  pdu += "\x8C\x80";
  char id[16];
  std::snprintf(id, sizeof id, "%08X", Services().next_unique_id());
  AppendPduText(pdu, kMmsFieldTransactionId, id);
  pdu += static_cast<char>(kFieldVersion);
  // The version is one byte with the high bit set, the major number in the next three bits and the
  // minor in the low four: 1.0 is 0x90 and 1.2 is 0x92.
  pdu += static_cast<char>(0x90 + minor);
  const std::string from = RouteSenderAddress(state, entry, sender_address);
  // When the sender is embedded in the message, an empty address is passed on purpose so that From
  // carries the insert-address token.
  AppendPduFrom(pdu, state.settings.embed_sender_address ? std::string() : from);
  for (size_t i = first; i < end; ++i) {
    const uint8_t field = state.settings.force_bcc ? kMmsFieldBcc
                                                   : RecipientField(entry, entry.recipients[i]);
    AppendPduText(pdu, field, WithPlmnType(entry.recipients[i]));
  }
  entry.subject = BuildRouteSubject(state, entry);
  bool eight_bit = false;
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
  // never reach 0x80.
  for (char c : entry.subject) eight_bit = eight_bit || static_cast<uint8_t>(c) >= 0x80;
  if (eight_bit) {
    pdu += static_cast<char>(kMmsFieldSubject);
    // The length counts the charset byte and the closing NUL as well: a subject of 10 bytes is
    // announced as 12.
    AppendValueLength(pdu, static_cast<uint32_t>(entry.subject.size() + 2));
    pdu += static_cast<char>(0xEA);  // UTF-8
    pdu += entry.subject;
    pdu += '\0';
  } else {
    AppendPduText(pdu, kMmsFieldSubject, entry.subject);
  }
  // Evaluated again for every copy because pdu grows in between. The comparison keeps the unsigned
  // subtraction from wrapping to a huge value once the capacity is used up.
  auto room = [&] { return capacity > pdu.size() ? capacity - pdu.size() : 0; };
  for (uint8_t field : {0x8A, 0x88, 0x87, 0x8F, 0x94}) CopyPduField(entry, field, pdu, room());
  uint8_t report = 0;
  CopyPduField(entry, kMmsFieldDeliveryReport, pdu, room(), &report);
  // Only the value byte 0x80 (yes) counts as a request; a missing field leaves report at 0 and so
  // asks for none.
  asks_delivery_report = report == 0x80;
  if (RelaySettingsRecord().enable_read_receipt)
    CopyPduField(entry, kMmsFieldReadReport, pdu, room());
  // The version-bound fields are cumulative: minor 0 copies none of the three groups, 1 only the
  // 0x9C to 0x9F group, 2 adds 0xA2 to 0xA4, and 3 copies them all.
  if (minor >= 2)
    for (uint8_t field : {0xA2, 0xA3, 0xA4}) CopyPduField(entry, field, pdu, room());
  if (minor >= 1)
    for (uint8_t field : {0x9C, 0x9D, 0x9F, 0x9E}) CopyPduField(entry, field, pdu, room());
  if (minor >= 3)
    for (uint8_t field : {0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC})
      CopyPduField(entry, field, pdu, room());
  AppendContentTypeAndBody(entry, pdu, room());
  return pdu;
}

std::string BuildRouteSubject(const RouteThreadState& state, const RouteEntry& entry) {
  std::string subject = ReadPduSubject(entry).substr(0, 149);
  if (subject.empty()) subject = TranslateTextMultimediaMessage(50);
  if (state.settings.force_sender_address && state.settings.embed_sender_address)
    ApplyEmbeddedSender(entry.sender, subject);
  // Cut a second time because the embedded sender can lengthen a subject that already had 149
  // bytes.
  return subject.substr(0, 149);
}

bool CheckHttpAnswerStatus(RouteThreadState& state, RouteEntry& entry, std::string_view answer,
                           Mm1Transport transport, std::string_view prefix) {
  const std::string p(prefix);
  std::string status;
  // The status is what follows the first run of blanks: "HTTP/1.1 200 OK" gives "200 OK". An
  // answer without a blank leaves it empty and is treated as an error.
  size_t blank = answer.find(' ');
  if (blank != std::string_view::npos) {
    size_t at = answer.find_first_not_of(' ', blank);
    if (at != std::string_view::npos) status = std::string(answer.substr(at, 499));
  }
  // The 499 bytes taken above can run on into the header lines, so the text is cut where the
  // status line ends.
  CutAtControlChar(status);
  if (status.empty() || status[0] != '2') {
    std::string error = p + " - got unknown response - HTTP Status: " + status;
    if (error.size() > 499) error.resize(499);
    RouteDebug(kTag, error);
    RouteDebug(kTag, answer);
    if (transport == Mm1Transport::kDirect) {
      RouteMessageFailure(state, entry, error);
    } else {
      // Over the gateway the count is saved and put back, so a bad HTTP status leaves it as it
      // was; WapGatewayAfterConnectionFailures bases its modem reset on that count.
      const uint32_t connection_failures = state.connection_failures;
      RouteMessageFailure(state, entry, error);
      state.connection_failures = connection_failures;
    }
    return false;
  }
  return true;
}

void ApplyMm1Answer(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                    std::string_view answer, Mm1Transport transport, uint64_t size,
                    bool asks_delivery_report, std::string_view prefix) {
  const std::string p(prefix);
  // The failure has already been recorded inside the check, so the batch must not be given a
  // second outcome here.
  if (!CheckHttpAnswerStatus(state, entry, answer, transport, prefix)) return;
  RouteDebug(kTag, p + " - got http ok response");
  const HttpAnswerParts parts = SplitHttpAnswer(answer);
  const std::string_view header = parts.header, body = parts.body;
  const bool has_type = parts.has_content_type;
  const bool binary = parts.binary;
  std::string remote_id;
  bool accepted = false;
  if (binary) {
    DebugHexDump(kTag, body.data(), body.size());
    bool present = false;
    std::string ignored;
    // A missing message type or transaction id only leaves a debug line; the message id and the
    // response status decide.
    FindText(body, kMmsFieldMessageType, present, ignored);
    if (!present) RouteDebug(kTag, p + " - no message type");
    FindText(body, kMmsFieldTransactionId, present, ignored);
    if (!present) RouteDebug(kTag, p + " - no transaction id");
    FindText(body, kMmsFieldMessageId, present, remote_id);
    if (present) {
      // The presence of the field is enough, even when its value is not readable text and
      // remote_id stays empty.
      accepted = true;
    } else {
      RouteDebug(kTag, p + " - no message id in response");
      std::vector<uint8_t> value;
      // Without a message id the batch still counts as accepted unless a response status is there
      // and differs from 0x80 (ok). The bytes 92 80 accept; 92 followed by another value refuses.
      accepted = !FindWspHeader(PduSpan(body), kFieldResponseStatus, value, 16) ||
                 value.size() < 2 || value[1] == 0x80;
      if (!accepted) RouteDebug(kTag, p + " - MMS Response Status indicates error");
    }
  } else if (has_type) {
    // An answer of some other content type counts as accepted only if it carries an id in this
    // header.
    relay::GetHeaderFieldValue(header, "X-Nokia-MMSC-Message-Id:", remote_id, 2048);
    accepted = !remote_id.empty();
    if (!accepted) RouteDebug(kTag, p + " - invalid content type in response or no message-id");
  } else if (transport == Mm1Transport::kWapGateway) {
    RouteDebug(kTag, p + " - missing content type in response");
  } else {
    relay::GetHeaderFieldValue(header, "X-Nokia-MMSC-Message-Id:", remote_id, 2048);
    std::string version;
    // On the direct exchange a version header alone is taken as acceptance; without it the batch
    // is refused, even if an id was found.
    accepted = relay::GetHeaderFieldValue(header, "X-Nokia-MMSC-Version:", version, 64) > 0;
    RouteDebug(kTag, accepted ? p + " - no message id in response (warning only)"
                              : p + " - missing content type in response");
  }
  // Ties the other centre's id to the message's own and notes whether a delivery report was asked
  // for. It depends on the id alone, not on accepted.
  if (!remote_id.empty()) RecordRemoteMessageId(remote_id, entry.message_id, asks_delivery_report);
  if (accepted) {
    RouteBatchDelivered(state, entry, first, end, size);
    return;
  }
  for (size_t i = first; i < end; ++i)
    RouteRecipientRefused(state, entry, i, "Message Rejected by Tolvex", "FAILED");
}

// The views in the result point into answer, so the answer's buffer must outlive them.
HttpAnswerParts SplitHttpAnswer(std::string_view answer) {
  HttpAnswerParts parts;
  const size_t body_at = BodyStartOf(answer);
  // A body position at or past the end means there is no body: the header view then takes the
  // whole answer and the body is empty.
  parts.header = answer.substr(0, std::min(body_at, answer.size()));
  parts.body = body_at < answer.size() ? answer.substr(body_at) : "";
  parts.has_content_type = FindHeaderName(parts.header, "Content-Type:") != std::string_view::npos;
  // Compared as a prefix, so a type followed by parameters still counts as a PDU.
  parts.binary = parts.has_content_type &&
                 StartsWithNoCase(GetHeaderValue(parts.header, "Content-Type:", 200), kMmsType);
  return parts;
}

void SendMm1Direct(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                   std::string& work, std::string_view pdu, bool asks_delivery_report,
                   std::string_view prefix) {
  const std::string p(prefix);
  const Mm7SendSettings send = ReadMm7SendSettings(state.route, state.settings);
  const Mm7Target target = SplitMm7Server(work, state.settings.ssl);
  Mm7Connection connection;
  if (!OpenMm7Connection(state, entry, target, send, p, connection)) return;
  // An opened connection ends a run of connection failures, whatever the exchange then brings.
  state.connection_failures = 0;
  std::string head = "POST /" + target.path + " HTTP/1.1\r\n";
  if (!state.settings.user_name.empty())
    head += BuildHttpAuthHeader(state.route, state.settings.user_name, state.settings.password,
                                target.path);
  head += "Host: " + target.host_port + "\r\n";
  head += "Content-Length: " + std::to_string(pdu.size()) + "\r\n";
  head += "Content-Type: application/vnd.wap.mms-message\r\n";
  head += "Accept: application/vnd.wap.mms-message\r\n";
  head += Mm1DeviceHeaders();
  if (!send.extra_header.empty()) head += send.extra_header + "\r\n";
  head += "\r\n";
  Mm7Exchange exchange;
  const Mm7ExchangeResult result = PostMm7Request(state, connection, head, pdu, exchange, true);
  // Finished before the result is looked at, so the failure return below does not leave the
  // connection open. The answer is held in exchange, not in the connection.
  FinishMm7Connection(state, connection, false);  // one request per connection
  if (result != Mm7ExchangeResult::kAnswered) {
    RouteMessageFailure(state, entry, p + " - timeout waiting for response");
    return;
  }
  ApplyMm1Answer(state, entry, first, end, exchange.response, Mm1Transport::kDirect,
                 head.size() + pdu.size(), asks_delivery_report, p);
}

// Each line carries its own CRLF, so the result can be put straight into a header block; with
// neither setting present it is empty and adds nothing.
std::string Mm1DeviceHeaders() {
  std::string lines;
  const std::string agent =
      SanitizeHeaderValue(TolvexIniGetProfileString("TOLVEX", "HeaderUserAgent", "", 2047));
  if (!agent.empty()) lines += "User-Agent: " + agent + "\r\n";
  const std::string profile =
      SanitizeHeaderValue(TolvexIniGetProfileString("TOLVEX", "HeaderProfile", "", 2047));
  if (!profile.empty()) lines += "x-wap-profile: " + profile + "\r\n";
  return lines;
}

// Replaces the transport for all MM1 sections of the process. An empty function switches the route
// back to the direct exchange; a send already running keeps its own copy.
void SetMm1GatewayTransport(Mm1GatewaySend send) {
  std::lock_guard lock(GatewayMutex());
  GatewaySend() = std::move(send);
}

std::shared_ptr<RouteSection> MakeMm1RouteSection() {
  // Installed before the section exists, so its first batch already finds the transport.
  SetMm1GatewayTransport(SendMm1ThroughWapGateway);
  return std::make_shared<Mm1RouteSection>();
}

}  // namespace routes
