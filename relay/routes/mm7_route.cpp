// The MM7 route section: request building, the connection, the exchange and the answer table.
#include "relay/routes/mm7_route.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

#include "http/http_client.h"
#include "http/http_message.h"
#include "http/web_address.h"
#include "mime/mime_convert.h"
#include "mime/relay_charsets.h"
#include "net/socket_close.h"
#include "net/tcp_connect.h"
#include "plugins/fenlis/fenlis_api.h"
#include "quendal/ini_file.h"
#include "relay/core/address_match.h"
#include "relay/core/message_id_files.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_settings.h"
#include "relay/routes/http_auth.h"
#include "relay/routes/message_id_tracking.h"
#include "relay/routes/route_retry.h"
#include "relay/routes/route_services.h"
#include "relay/routes/xml_element.h"
#include "runtime/debug_hex_dump.h"
#include "runtime/plugin_binding.h"
#include "text/charset.h"
#include "text/text_compare.h"
#include "text/text_search.h"
#include "text/value_rules.h"
#include "wap/wsp_codec.h"

namespace routes {
namespace {

// Turns a batch of a queued multimedia message into an MM7 SOAP request, posts it over a plain or
// TLS connection and records the outcome the answer calls for. SendBatch drives this: settings,
// request element, envelope and body are prepared once, then a loop connects, posts and sorts the
// HTTP status. The message's fields are read straight from the encoded PDU in entry.mms. A kept
// socket and its TLS session live in RouteThreadState, move into an Mm7Connection while in use and
// move back when the exchange ends well. The body has to be complete before the request head,
// which states its length.
constexpr const char* kTag = "ThreadProcessVASPQ";

// MMS header field codes (with their high bit).
constexpr uint8_t kFieldContentType = 0x84;
constexpr uint8_t kFieldDeliveryReport = 0x86;
constexpr uint8_t kFieldMessageClass = 0x8A;
constexpr uint8_t kFieldPriority = 0x8F;
constexpr uint8_t kFieldReadReport = 0x90;
constexpr uint8_t kFieldStatus = 0x95;
constexpr uint8_t kFieldSubject = 0x96;
constexpr uint8_t kFieldReadStatus = 0x9B;
constexpr uint8_t kFieldApplicId = 0xB7;
constexpr uint8_t kFieldReplyApplicId = 0xB8;
constexpr uint8_t kFieldAuxApplicInfo = 0xB9;

std::string Schema(std::string_view name) {
  return std::string(kMm7NamespaceBase) + std::string(name);
}

// Works on a copy because XmlEscape changes its argument in place.
std::string Escaped(std::string_view text, size_t capacity = 1024) {
  std::string s(text);
  mime::XmlEscape(s, capacity);
  return s;
}

// Escapes the text but writes the name as it stands, so a name that comes from settings has to
// pass IsXmlName first, as BuildSubmit sees to.
std::string Element(std::string_view name, std::string_view text) {
  std::string line =
      "<" + std::string(name) + ">" + Escaped(text) + "</" + std::string(name) + ">\r\n";
  return line;
}

// A name an element may carry: a letter or "_" first, then letters, digits, "_", "-", "."
// (a ":" inside, for a prefix).
bool IsXmlName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.' && c != ':') return false;
  }
  // A trailing colon would be a prefix without a name: "x:" is refused while "x:Item" passes. The
  // name is not empty at this point, so back() is valid.
  return name.back() != ':';
}

// The view borrows entry.mms and is valid as long as that buffer is not changed.
std::span<const uint8_t> PduBytes(const RouteEntry& entry) {
  return {reinterpret_cast<const uint8_t*>(entry.mms.data()), entry.mms.size()};
}

// The value byte of a one-byte header field (a Short-integer with its high bit), 0 when absent.
uint8_t HeaderByte(const RouteEntry& entry, uint8_t field) {
  std::vector<uint8_t> value;
  // The value starts at index 1, behind the field code. Priority sent as 0x8F 0x82 therefore gives
  // 130, which PriorityLine writes as High. The 0 for an absent field falls into the default
  // branch of the callers' switches.
  if (!FindWspHeader(PduBytes(entry), field, value, 64) || value.size() < 2) return 0;
  return value[1];
}

// A text-valued header (first byte 32 to 127), empty otherwise.
std::string HeaderText(const RouteEntry& entry, uint8_t field, size_t max) {
  std::vector<uint8_t> value;
  if (!FindWspHeader(PduBytes(entry), field, value, 1024) || value.size() < 2) return {};
  // A first byte outside this range means the value is a length or an encoded number instead of
  // plain text, so it is treated as absent.
  if (value[1] < 32 || value[1] > 127) return {};
  std::string text;
  for (size_t i = 1; i < value.size() && value[i] != 0 && text.size() < max; ++i)
    text += static_cast<char>(value[i]);
  return text;
}

// X-Mms-Subject as UTF-8, up to 150 characters.
std::string ReadSubject(const RouteEntry& entry) {
  std::vector<uint8_t> field;
  // Two bytes are the field code and a lone value byte, such as the terminator of an empty text,
  // so there is no subject to read.
  if (!FindWspHeader(PduBytes(entry), kFieldSubject, field, 4096) || field.size() <= 2) return {};
  const uint8_t* p = field.data() + 1;
  const uint8_t* end = field.data() + field.size();
  std::string charset;
  // A first byte of 1 to 31 is a value length, which means that a charset number precedes the
  // text. Lengths up to 30 stand in the byte itself and 31 announces a uintvar. Example: 0x07 0xEA
  // "Hello" 0x00 has length 7, charset 0x6A = 106, which is UTF-8, and then the text.
  if (*p >= 1 && *p <= 31) {
    uint32_t length = *p++;
    if (length == 31) {
      std::optional<uint32_t> l = DecodeUintvar(p, end);
      if (!l) return {};
      length = *l;
    }
    // A stated length that runs past the field leaves end at the field's own end, so the reads
    // below stay inside the buffer.
    if (static_cast<size_t>(end - p) > length) end = p + length;
    std::optional<uint32_t> mib = DecodeIntegerValue(p, end);
    if (!mib) return {};
    charset = std::string(GetCharsetNameForMibEnum(*mib));
  }
  std::string text;
  while (p < end && *p != 0 && text.size() < 150) text += static_cast<char>(*p++);
  // The limit of 150 has been applied to the bytes in the message's own charset, before this
  // conversion. Text that names no charset is passed on unchanged.
  if (!charset.empty()) mime::ConvertToUtf8(charset, text);
  return text;
}

// The position of the Content-Type field code in the PDU's header block, null when none.
const uint8_t* FindContentTypeField(const RouteEntry& entry) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(entry.mms.data());
  const uint8_t* end = p + entry.mms.size();
  while (p < end) {
    // The walk goes header by header because the byte 0x84 may also occur inside another field's
    // value. Content-Type is the last header of an MMS PDU, so what follows its value is the
    // message content. The returned pointer refers into entry.mms.
    if (*p == kFieldContentType) return p;
    // The first skip steps over the field name, the second over its value. A name with no value
    // behind it ends the search.
    const uint8_t* after_code = SkipWspHeaderValue(p, end);
    if (after_code >= end) return nullptr;
    p = SkipWspHeaderValue(after_code, end);
  }
  return nullptr;
}

bool LegacyIds(const Mm7SendSettings& send) {
  return send.legacy_ids;
}

std::string UtcStamp(std::string_view element) {
  time_t now = RouteNow();
  struct tm t {};
  gmtime_r(&now, &t);
  // The buffer holds the 20-character time, the tags and the line end for element names of up to
  // 34 characters: 27 + 2 * 34 = 95, plus the terminator. A longer name would be cut by snprintf.
  char buf[96];
  std::snprintf(buf, sizeof buf, "<%.*s>%04u-%02u-%02uT%02u:%02u:%02uZ</%.*s>\r\n",
                static_cast<int>(element.size()), element.data(),
                static_cast<unsigned>(t.tm_year + 1900), static_cast<unsigned>(t.tm_mon + 1),
                static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour),
                static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec),
                static_cast<int>(element.size()), element.data());
  return buf;
}

// Declares the MM7 schema as the default namespace, so the elements inside need no prefix. The
// caller writes the closing tag.
std::string StartTag(std::string_view name, const Mm7SendSettings& send) {
  return "<" + std::string(name) + " xmlns=\"" + Escaped(send.schema) + "\">\r\n";
}

// Gives nothing unless the schema is release 6 in version 4 or later, see application_ids in
// ReadMm7SendSettings; an older schema does not know these elements.
std::string ApplicationIdLines(const RouteEntry& entry, const Mm7SendSettings& send) {
  if (!send.application_ids) return {};
  std::string lines;
  std::string id = HeaderText(entry, kFieldApplicId, 99);
  if (!id.empty()) lines += Element("ApplicID", id);
  id = HeaderText(entry, kFieldReplyApplicId, 99);
  if (!id.empty()) lines += Element("ReplyApplicID", id);
  id = HeaderText(entry, kFieldAuxApplicInfo, 99);
  if (!id.empty()) lines += Element("AuxApplicInfo", id);
  return lines;
}

// DeliveryReportReq or ReadReplyReq for the batch's first recipient.
std::string BuildReport(const RouteEntry& entry, size_t first, const Mm7SendSettings& send,
                        bool read_report) {
  const char* name = read_report ? "ReadReplyReq" : "DeliveryReportReq";
  std::string x = StartTag(name, send);
  x += Element("MM7Version", send.version);
  // The encoded form for the legacy schemas is the counterpart of the decoding in ApplyMm7Answer.
  x += Element("MessageID",
               LegacyIds(send) ? EncodeMessageIdForFile(entry.message_id) : entry.message_id);
  // A report names the parties of the message it reports on. The entry's sender is the one who
  // received that message, so it becomes Recipient, and the entry's recipient becomes Sender.
  x += "<Recipient>\r\n" + Mm7AddressElement(entry.sender, Mm7AddressForm::kLine, false, send) +
       "</Recipient>\r\n";
  const std::string& recipient = entry.recipients[first];
  if (!StartsWithNoCase(recipient, "VASP:"))
    x += "<Sender>\r\n" + Mm7AddressElement(recipient, Mm7AddressForm::kLine, false, send) +
         "</Sender>\r\n";
  // A delivery report carries Date unless the schema is one of those listed for time_stamp; a read
  // report uses TimeStamp throughout.
  x += UtcStamp(read_report || send.time_stamp ? "TimeStamp" : "Date");
  // Stays in place when the status field is absent or holds a value without a case below.
  const char* word = "Indeterminate";
  if (read_report) {
    switch (HeaderByte(entry, kFieldReadStatus)) {
      case 128:
        word = "Read";
        break;
      case 129:
        word = "Deleted";
        break;
      default:
        break;
    }
  } else {
    switch (HeaderByte(entry, kFieldStatus)) {
      case 128:
        word = "Expired";
        break;
      case 129:
        word = "Retrieved";
        break;
      case 130:
        word = "Rejected";
        break;
      default:
        break;
    }
  }
  x += read_report ? Element("MMStatus", word) : Element("MMStatus", word);
  x += Element("StatusText", word);
  x += ApplicationIdLines(entry, send);
  x += "</" + std::string(name) + ">\r\n";
  return x;
}

// The sender SubmitReq and DeliverReq name: the route's SenderAddress when forced or when the
// entry has none.
std::string ChosenSender(const RouteThreadState& state, const RouteEntry& entry,
                         const Mm7SendSettings& send) {
  std::string sender = entry.sender;
  if (state.settings.force_sender_address || sender.empty()) sender = send.sender_address;
  // Tested after the choice, so it applies to a configured SenderAddress too. With an empty result
  // the builders leave the sender element out.
  if (StartsWithNoCase(sender, "VASP:")) sender.clear();
  return sender;
}

bool IsBatchRecipient(const RouteEntry& entry, size_t first, size_t end, std::string_view address) {
  for (size_t i = first; i < end; ++i)
    if (EqualsNoCase(entry.recipients[i], address)) return true;
  return false;
}

// Lists the batch in one of two shapes. Without Cc support, or with forced Bcc, there is a single
// list of the batch's recipients. Otherwise the message's own To and Cc addresses are shown and
// recipients that these do not name are added as Bcc.
std::string BuildRecipients(const RouteThreadState& state, const RouteEntry& entry, size_t first,
                            size_t end, const Mm7SendSettings& send) {
  std::string x = "<Recipients>\r\n";
  const RouteSettings& s = state.settings;
  if (!s.support_cc || s.force_bcc) {
    // Forced Bcc takes precedence over Cc support, so the recipients do not see each other's
    // addresses.
    const char* list = s.force_bcc ? "Bcc" : "To";
    x += "<" + std::string(list) + ">\r\n";
    for (size_t i = first; i < end; ++i)
      x += Mm7AddressElement(entry.recipients[i], Mm7AddressForm::kList, false, send);
    x += "</" + std::string(list) + ">\r\n";
  } else {
    std::vector<std::string> listed;
    for (const char* role : {"TO:", "CC:"}) {
      const char* list = role[0] == 'T' ? "To" : "Cc";
      for (const std::string& r : entry.roles) {
        if (!StartsWithNoCase(r, role)) continue;
        std::string address = r.substr(std::strlen(role));
        address.erase(0, address.find_first_not_of(' '));
        // Role entries may carry an address type that must not reach the peer: "+491/TYPE=PLMN"
        // becomes "+491".
        size_t type = FindNoCasePlain(address, "/TYPE=");
        if (type != std::string::npos) address.resize(type);
        listed.push_back(address);
        // The role list covers the whole message, while this request may serve a part of its
        // recipients. An address not found in the batch is marked displayOnly, which tells the
        // peer to show it without delivering to it.
        bool shown_only = !IsBatchRecipient(entry, first, end, address);
        x += "<" + std::string(list) + ">\r\n" +
             Mm7AddressElement(address, Mm7AddressForm::kList, shown_only, send) + "</" +
             std::string(list) + ">\r\n";
      }
    }
    // A recipient without a matching role entry still has to be in the request, or the peer would
    // not deliver to it. Bcc keeps it hidden from the others.
    for (size_t i = first; i < end; ++i) {
      bool named = false;
      for (const std::string& a : listed) named = named || EqualsNoCase(a, entry.recipients[i]);
      if (!named)
        x += "<Bcc>\r\n" +
             Mm7AddressElement(entry.recipients[i], Mm7AddressForm::kList, false, send) +
             "</Bcc>\r\n";
    }
  }
  return x + "</Recipients>\r\n";
}

// The text comes back already escaped, so it is put between the tags directly; Element would
// escape it a second time.
std::string BuildSubject(const RouteThreadState& state, RouteEntry& entry) {
  return "<Subject>" + BuildMm7SubjectText(state, entry) + "</Subject>\r\n";
}

// Without a priority in the message the element is left out and the peer applies its own default.
std::string PriorityLine(const RouteEntry& entry) {
  switch (HeaderByte(entry, kFieldPriority)) {
    case 128:
      return "<Priority>Low</Priority>\r\n";
    case 129:
      return "<Priority>Normal</Priority>\r\n";
    case 130:
      return "<Priority>High</Priority>\r\n";
    default:
      return {};
  }
}

// The elements up to Content follow the sequence the MM7 schema prescribes for a SubmitReq, so a
// new one has to go in its proper place, not simply at the end. Besides returning the XML, this
// sets request.asks_delivery_report, and through the subject it also changes entry.
std::string BuildSubmit(const RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                        const Mm7SendSettings& send, Mm7Request& request) {
  std::string x = StartTag("SubmitReq", send);
  x += Element("MM7Version", send.version);
  x += "<SenderIdentification>\r\n";
  if (!send.vasp_id.empty()) x += Element("VASPID", send.vasp_id);
  if (!send.vas_id.empty()) x += Element("VASID", send.vas_id);
  std::string sender = ChosenSender(state, entry, send);
  if (!sender.empty())
    x += "<SenderAddress>" +
         Mm7AddressElement(sender, Mm7AddressForm::kSenderAddress, false, send) +
         "</SenderAddress>\r\n";
  x += "</SenderIdentification>\r\n";
  x += BuildRecipients(state, entry, first, end, send);
  if (!send.service_code.empty()) x += Element("ServiceCode", send.service_code);
  // A configured class replaces the message's own one, and the word None suppresses the element
  // altogether. With no setting the class comes from the PDU, and an absent or unlisted value
  // writes nothing.
  if (send.message_class.empty()) {
    switch (HeaderByte(entry, kFieldMessageClass)) {
      case 128:
        x += "<MessageClass>Personal</MessageClass>\r\n";
        break;
      case 129:
        x += "<MessageClass>Advertisement</MessageClass>\r\n";
        break;
      case 130:
        x += "<MessageClass>Informational</MessageClass>\r\n";
        break;
      case 131:
        x += "<MessageClass>Auto</MessageClass>\r\n";
        break;
      default:
        break;
    }
  } else if (!EqualsNoCase(send.message_class, "None")) {
    x += Element("MessageClass", send.message_class);
  }
  // 128 is Yes and 129 is No. The legacy schemas get no element for No, the same as when the field
  // is absent.
  uint8_t report = HeaderByte(entry, kFieldDeliveryReport);
  if (report == 128) {
    x += "<DeliveryReport>true</DeliveryReport>\r\n";
    // Remembered for the time after the answer, when RecordRemoteMessageId needs it to decide
    // whether the peer's id has to be tracked for a later report.
    request.asks_delivery_report = true;
  } else if (report == 129 && !send.legacy_ids) {
    x += "<DeliveryReport>false</DeliveryReport>\r\n";
  }
  if (RelaySettingsRecord().enable_read_receipt) {
    uint8_t read = HeaderByte(entry, kFieldReadReport);
    if (read == 128)
      x += "<ReadReply>true</ReadReply>\r\n";
    else if (read == 129 && !send.legacy_ids)
      x += "<ReadReply>false</ReadReply>\r\n";
  }
  x += PriorityLine(entry);
  x += BuildSubject(state, entry);
  // A named charged party wins over ReverseCharging, so at most one of the two writes the element.
  if (!send.charged_party.empty())
    x += Element("ChargedParty", send.charged_party);
  else if (send.reverse_charging)
    x += "<ChargedParty>Recipient</ChargedParty>\r\n";
  x += ApplicationIdLines(entry, send);
  // Refers to the Content-ID that AssembleMm7Body gives the content part in the nested layout; the
  // two have to stay the same.
  x += "<Content href=\"cid:mms_cid\" />\r\n";
  for (const auto& [name, value] : send.additional) {
    // Element writes names unescaped, so one bad name from the settings would make the whole
    // request malformed. It is skipped and the message still goes out.
    if (!IsXmlName(name)) {
      RouteDebugF(kTag, "MM7 - AdditionalSettings name %s is not an XML name, left out",
                  Escaped(name, 200).c_str());
      continue;
    }
    // A setting without a value becomes an empty element.
    x += value.empty() ? "<" + name + "/>\r\n" : Element(name, value);
  }
  return x + "</SubmitReq>\r\n";
}

// The DeliverReq counterpart of BuildSubmit. It has no VASP ids, message class or report elements,
// and its sender goes into a Sender element of its own.
std::string BuildDeliver(const RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                         const Mm7SendSettings& send, Mm7Request& request) {
  std::string x = StartTag("DeliverReq", send);
  x += Element("MM7Version", send.version);
  std::string sender = ChosenSender(state, entry, send);
  if (!sender.empty())
    x += "<Sender>\r\n" + Mm7AddressElement(sender, Mm7AddressForm::kLine, false, send) +
         "</Sender>\r\n";
  x += BuildRecipients(state, entry, first, end, send);
  x += PriorityLine(entry);
  x += BuildSubject(state, entry);
  // Stored in the request whether or not the schema allows the lines; ApplicationIdLines decides
  // separately what is written.
  request.applic_id = HeaderText(entry, kFieldApplicId, 99);
  request.reply_applic_id = HeaderText(entry, kFieldReplyApplicId, 99);
  x += ApplicationIdLines(entry, send);
  x += "<Content href=\"cid:mms_cid\" />\r\n";
  return x + "</DeliverReq>\r\n";
}

void CloseConnection(Mm7Connection& connection, bool graceful) {
  // The TLS session goes first because it works over the socket. Both fields are reset afterwards,
  // so a second call on the same object does nothing.
  if (connection.session && Fenlis().sslFreeSession) Fenlis().sslFreeSession(connection.session);
  connection.session = nullptr;
  if (connection.sock >= 0) {
    if (graceful)
      CloseSocketGracefully(connection.sock, 5);
    else
      ::close(connection.sock);
  }
  connection.sock = -1;
}

// Opens a new TCP connection (and TLS for an https route); false with the error text set.
bool ConnectNew(RouteThreadState& state, RouteEntry& entry, const Mm7Target& target,
                const Mm7SendSettings& send, std::string_view prefix, Mm7Connection& connection) {
  const std::string p(prefix);
  // Without the SSL plug-in an https route must not even connect.
  if (state.settings.ssl && (!SslAvailable() || !Fenlis().sslInitSession)) {
    RouteDebug(kTag, "SSL plug-in not available for an https route");
    RouteConnectionFailure(state, entry,
                           p + " - unable to negotiate SSL/TLS connection with server " +
                               target.host_port);
    return false;
  }
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    RouteConnectionFailure(state, entry, p + " - general socket error");
    return false;
  }
  // A fixed local address is optional. If it does not parse or the bind fails, the connection is
  // still tried and the system picks the source address.
  std::string bind_to = Services().bind_address ? Services().bind_address() : std::string();
  if (!bind_to.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, bind_to.c_str(), &local.sin_addr) == 1)
      (void)::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  if (ConnectToHost(sock, target.host, target.port) != 0) {
    ::close(sock);
    RouteConnectionFailure(state, entry, p + " - unable to connect to server " + target.host_port);
    return false;
  }
  // From here on connection owns the socket, which is why a TLS failure below cleans up through
  // CloseConnection while the earlier failure closes the socket directly.
  connection.sock = sock;
  connection.session = nullptr;
  connection.reused = false;
  if (!state.settings.ssl) return true;
  const std::string tls_failure =
      p + " - unable to negotiate SSL/TLS connection with server " + target.host_port;
  if (!send.verify_peer)
    RouteDebugF(kTag, "Outbound route %s: SSLVerifyPeer=No, the server certificate is not checked",
                state.route.c_str());
  // Starts out empty so that the test after a successful handshake can tell whether the plug-in
  // left a message.
  char text[512] = "";
  connection.session = Fenlis().sslInitSession(sock, target.host.c_str(),
                                               send.verify_peer ? 0u : unsigned{FENLIS_VERIFY_OFF},
                                               text, sizeof text);
  if (!connection.session) {
    RouteDebug(kTag, text);
    CloseConnection(connection, false);
    RouteConnectionFailure(state, entry, tls_failure);
    return false;
  }
  RouteDebug(kTag, "SSL OK");
  if (text[0]) RouteDebug(kTag, text);
  return true;
}

// Adds no fields of its own: the connection that outlives a batch stands in the thread's state,
// which is passed to both methods.
class Mm7RouteSection : public RouteSection {
 public:
  void SendBatch(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                 std::string& work) override;
  void CloseKeptConnection(RouteThreadState& state) override { CloseMm7KeptConnection(state); }
};

// Every recipient of the batch refused as an invalid message, without any connection.
void RejectInvalidFormat(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end) {
  for (size_t i = first; i < end; ++i)
    RouteRecipientRefused(state, entry, i, "Invalid Message Format", "FAILED");
}

// Work names the server and path to post to and is set back to the configured server when a Digest
// challenge is answered. Once the range is known not to be empty, each way out has an outcome
// recorded, either here or in the called OpenMm7Connection or ApplyMm7Answer, so the caller must
// not add another.
void Mm7RouteSection::SendBatch(RouteThreadState& state, RouteEntry& entry, size_t first,
                                size_t end, std::string& work) {
  // The range is cut to the recipients that exist, and an empty one returns before anything is
  // built or sent.
  end = std::min(end, entry.recipients.size());
  if (first >= end) return;
  const Mm7SendSettings send = ReadMm7SendSettings(state.route, state.settings);
  Mm7Request request;
  request.report = IsMmsReportType(entry.message_type);
  // Of the report types, the delivery indication is a delivery report and the others are handled
  // as read reports.
  request.read_report = request.report && entry.message_type != kMmsDeliveryInd;
  if (request.report) {
    end = first + 1;  // a report's request and outcome concern its first recipient only
    if (state.settings.disable_delivery_report) {
      RouteDropReport(state, entry, first,
                      request.read_report ? "MMSOUT-ReadReport" : "MMSOUT-DeliveryReport");
      return;
    }
  }
  // False means that the PDU has no Content-Type field. That is found before a connection is
  // opened, so a broken message costs no traffic.
  if (!BuildMm7RequestElement(state, entry, first, end, send, request)) {
    RejectInvalidFormat(state, entry, first, end);
    return;
  }
  request.envelope = BuildMm7Envelope(state.settings, send, request.request_element);
  // A report has no content part, so the bare envelope is the whole body and no multipart framing
  // is needed.
  if (request.report) {
    request.body = request.envelope;
    request.content_type = "Content-Type: text/xml; charset=utf-8";
  } else if (!BuildMm7Body(state.settings, entry, request)) {
    RouteDebug(kTag, "MM7 - error decoding message");
    RouteConnectionFailure(state, entry, "MM7 - error decoding message");
    return;
  }

  // Each flag allows one extra pass, so the loop posts at most three times: after a dropped kept
  // connection, after a Digest challenge, and the final try. The envelope and body were built
  // before the loop, so a repeat carries the same transaction id.
  bool digest_retried = false;
  bool replaced_kept = false;
  for (;;) {
    // Split inside the loop because the Digest branch may change work between passes.
    const Mm7Target target = SplitMm7Server(work, state.settings.ssl);
    Mm7Connection connection;
    if (!OpenMm7Connection(state, entry, target, send, "MM7", connection)) return;
    if (connection.reused) entry.reused_keep_alive = true;
    // Built anew in each pass, so that the authorization header can take up a challenge saved by
    // the previous one.
    const std::string head = BuildMm7RequestHead(state, target, send, request);
    Mm7Exchange exchange;
    // A steady clock keeps the timeout comparison below correct when the system time is changed.
    const auto sent_at = std::chrono::steady_clock::now();
    Mm7ExchangeResult result = PostMm7Request(state, connection, head, request.body, exchange);
    if (result != Mm7ExchangeResult::kAnswered) {
      CloseConnection(connection, false);
      // A kept connection the peer dropped between our check and the request is replaced once;
      // that costs the entry no attempt. A peer that let HttpTimeout pass is not asked again.
      const bool waited_out = std::chrono::steady_clock::now() - sent_at >=
                              std::chrono::seconds(state.settings.http_timeout);
      // Example with a timeout of 30 seconds: a kept connection that fails after one second is
      // replaced and the request sent again, while one that fails after 30 seconds ends in the
      // failure below. A newly opened connection gets no second try.
      if (connection.reused && !replaced_kept && !waited_out) {
        replaced_kept = true;
        RouteDebug(kTag, "Error Re-using keep-alive connection");
        continue;
      }
      RouteMessageFailure(state, entry, "MM7 - timeout waiting for response");
      return;
    }
    entry.peer_asked_close = exchange.peer_asked_close;
    // Both sides have to agree: the route must use keep-alive and the peer must not have announced
    // that it closes.
    const bool keep = state.settings.use_keep_alive && !exchange.peer_asked_close;
    // The status starts with the code, as in "200 OK", so the first digit accepts the whole 2xx
    // class.
    if (!exchange.status.empty() && exchange.status[0] == '2') {
      RouteDebug(kTag, "MM7 - got http ok response");
      RouteDebug(kTag, exchange.response);
      // The connection can be handed back before the answer is applied because the response text
      // is held in exchange.
      FinishMm7Connection(state, connection, keep);
      // For a report the HTTP success settles the matter; the status code inside the answer is not
      // examined.
      if (request.report) {
        RouteBatchDelivered(state, entry, first, end, request.envelope.size(),
                            request.read_report ? "MMSOUT-ReadReport" : "MMSOUT-DeliveryReport");
        return;
      }
      ApplyMm7Answer(state, entry, first, end, send, request, exchange);
      return;
    }
    if (exchange.status.starts_with("401") || exchange.status.starts_with("407")) {
      RouteDebug(kTag, "MM7 - got authorization failure");
      RouteDebug(kTag, RedactForLog(exchange.response));
      bool proxy = false;
      std::string challenge = GetHeaderValue(exchange.response, "WWW-Authenticate:", 1024);
      // The proxy's header is looked at when the server's own one is missing, and the flag tells
      // SaveDigestChallenge which of the two the challenge came from.
      if (challenge.empty()) {
        challenge = GetHeaderValue(exchange.response, "Proxy-Authenticate:", 1024);
        proxy = true;
      }
      // Another attempt needs a Digest challenge that could be saved, and happens once. A second
      // refusal, or another scheme, goes on to the failure below.
      if (!digest_retried && StartsWithNoCase(challenge, "Digest") &&
          SaveDigestChallenge(state.route, proxy, challenge)) {
        digest_retried = true;
        CloseConnection(connection, false);
        work = state.settings.server;  // the retry posts to the same path
        continue;
      }
      SaveDigestChallenge(state.route, false, "");
      FinishMm7Connection(state, connection, keep);
      RouteConnectionFailure(state, entry, "MM7 - got authorization failure");
      return;
    }
    // The peer chose this text and it becomes part of the entry's error, so it is limited in
    // length and cut at the first control character.
    std::string line = exchange.status.substr(0, 500);
    CutAtControlChar(line);
    const std::string error = "MM7 - got unknown response - HTTP status - " + line;
    RouteDebug(kTag, error);
    RouteDebug(kTag, exchange.response);
    FinishMm7Connection(state, connection, keep);
    RouteMessageFailure(state, entry, error);
    return;
  }
}

}  // namespace

Mm7SendSettings ReadMm7SendSettings(const std::string& route, const RouteSettings& settings) {
  const std::string ini = GetRouteIniPath(route);
  auto get = [&](std::string_view key, std::string_view def, size_t size) {
    return quendal::IniGetString(ini, "VASP", key, def, size);
  };
  Mm7SendSettings s;
  // With first_hop the prefix is fixed, because BuildMm7Envelope then writes an opening tag with
  // soap-env spelled out and the closing tag uses this setting.
  s.envelope_prefix = settings.first_hop ? "soap-env" : get("NSSoapEnvelope", "env", 50);
  if (s.envelope_prefix.empty() || !IsXmlName(s.envelope_prefix)) s.envelope_prefix = "env";
  s.xml_schema_prefix = get("NSXMLSchema", "", 50);
  s.xml_schema_instance_prefix = get("NSXMLSchemaInstance", "", 50);
  s.transaction_id_prefix = get("NSMM7TransactionID", "", 50);
  // Prefixes go into tag names unescaped. One that is not a valid name is emptied, which has the
  // same effect as leaving the setting out.
  for (std::string* prefix :
       {&s.xml_schema_prefix, &s.xml_schema_instance_prefix, &s.transaction_id_prefix}) {
    if (!prefix->empty() && !IsXmlName(*prefix)) {
      RouteDebugF(kTag, "MM7 - namespace prefix %s is not an XML name, left out",
                  Escaped(*prefix, 100).c_str());
      prefix->clear();
    }
  }
  s.version = get("MM7Version", "5.5.0", 250);
  s.schema = get("MM7Schema", Schema("REL-5-MM7-1-2"), 500);
  s.deliver_req = IsYes(get("mm7DeliverReq", "No", 20));
  s.submit_req = IsYes(get("mm7SubmitReq", "No", 20));
  s.vasp_id = get("VASPID", "", 250);
  s.vas_id = get("VASID", "", 250);
  s.sender_address = get("SenderAddress", "", 150);
  s.service_code = get("ServiceCode", "", 250);
  s.message_class = get("MessageClass", "", 250);
  s.charged_party = get("ChargedParty", "", 250);
  s.reverse_charging = IsYes(get("ReverseCharging", "No", 20));
  s.extra_header = get("ExtraHeader", "", 1024);
  UnescapeLineBreaks(s.extra_header);
  s.verify_peer = RouteVerifiesPeer(route);
  for (auto& [name, value] : quendal::IniGetSection(ini, "AdditionalSettings"))
    s.additional.emplace_back(name, value);
  // These two schemas share several differences: message ids travel encoded, the sender address is
  // bare text, numbers lose their plus sign and a No for reports is not written.
  s.legacy_ids = EqualsNoCase(s.schema, Schema("REL-5-MM7-1-0")) ||
                 EqualsNoCase(s.schema, Schema("REL-5-MM7-1-1"));
  s.time_stamp = EqualsNoCase(s.schema, Schema("REL-5-MM7-1-4")) ||
                 EqualsNoCase(s.schema, Schema("REL-6-MM7-1-1"));
  const std::string rel6 = Schema("REL-6-MM7-1-");
  if (StartsWithNoCase(s.schema, rel6))
    s.application_ids = std::atoi(s.schema.c_str() + rel6.size()) >= 4;
  return s;
}

// Chooses the element by the look of the address. An "@" makes it an RFC2822Address, a short text
// without a leading plus a ShortCode, and the rest a Number. With a short code limit of 6, "12345"
// is a ShortCode, while "+12345" and "4917012345" are Numbers.
std::string Mm7AddressElement(std::string_view address, Mm7AddressForm form, bool display_only,
                              const Mm7SendSettings& send) {
  std::string text(address);
  const char* name = "Number";
  if (text.find('@') != std::string::npos) {
    name = "RFC2822Address";
  } else {
    size_t type = FindNoCasePlain(text, "/TYPE=");
    if (type != std::string::npos) text.resize(type);
    const RelaySettings& relay = RelaySettingsRecord();
    if (!text.empty() && text[0] != '+' && text.size() <= relay.short_code_max_length) {
      name = "ShortCode";
    } else if (send.legacy_ids && !text.empty() && text[0] == '+' &&
               !(relay.allow_alpha_recip && !IsPhoneNumber(text))) {
      // The legacy schemas take numbers without the plus. The condition above spares texts that
      // merely start with a plus and are not phone numbers, where the relay allows such
      // recipients.
      text.erase(0, 1);
    }
  }
  // Escaping comes after the classification, because entities would lengthen the text and distort
  // the short code test.
  mime::XmlEscape(text, 1024);
  // The caller supplies the SenderAddress tags and wants no line end inside them. For the legacy
  // schemas the bare text is the whole content.
  if (form == Mm7AddressForm::kSenderAddress) {
    if (send.legacy_ids) return text;
    return "<" + std::string(name) + ">" + text + "</" + name + ">";
  }
  // Has an effect in recipient lists alone; the other forms ignore display_only.
  std::string attribute =
      form == Mm7AddressForm::kList && display_only ? " displayOnly=\"true\"" : "";
  return "<" + std::string(name) + attribute + ">" + text + "</" + name + ">\r\n";
}

bool BuildMm7RequestElement(const RouteThreadState& state, RouteEntry& entry, size_t first,
                            size_t end, const Mm7SendSettings& send, Mm7Request& request) {
  if (request.report) {
    request.request_element = BuildReport(entry, first, send, request.read_report);
    return true;
  }
  // Tested for messages but not for reports, which carry no content.
  if (!FindContentTypeField(entry)) return false;
  // mm7DeliverReq wins when both settings are on. With neither, the message type decides: a
  // retrieve confirmation goes out as DeliverReq, another type as SubmitReq. mm7SubmitReq alone
  // forces SubmitReq for retrieve confirmations too.
  bool deliver = send.deliver_req || (!send.submit_req && entry.message_type == kMmsRetrieveConf);
  request.request_element = deliver ? BuildDeliver(state, entry, first, end, send, request)
                                    : BuildSubmit(state, entry, first, end, send, request);
  return true;
}

// Wraps the request element in the SOAP header and body. The element is inserted as it is, so its
// texts have to be escaped already.
std::string BuildMm7Envelope(const RouteSettings& settings, const Mm7SendSettings& send,
                             std::string_view request_element) {
  const std::string& e = send.envelope_prefix;
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  if (settings.first_hop) {
    x += "<soap-env:Envelope xmlns:soap-env=\"" + std::string(kSoapEnvelopeNamespace) +
         "\" xmlns:xsi=\"" + kXmlSchemaInstanceNamespace + "\" xsi:schemaLocation=\"" +
         std::string(kSoapEnvelopeNamespace) + " soap-envelope.xsd\">\r\n";
  } else {
    x += "<" + e + ":Envelope xmlns:" + e + "=\"" + std::string(kSoapEnvelopeNamespace) + "\"";
    if (!send.xml_schema_prefix.empty())
      x += " xmlns:" + send.xml_schema_prefix + "=\"" + kXmlSchemaNamespace + "\"";
    if (!send.xml_schema_instance_prefix.empty())
      x += " xmlns:" + send.xml_schema_instance_prefix + "=\"" + kXmlSchemaInstanceNamespace + "\"";
    x += ">\r\n";
  }
  x += "<" + e + ":Header>\r\n";
  char id[24];
  // Two 32-bit values in hex give 16 characters, for example 0000002A0001F400, which fit the
  // buffer together with the terminator.
  std::snprintf(id, sizeof id, "%08X%08X", Services().next_unique_id(), RouteTickCount());
  const std::string ns = Escaped(send.schema);
  const std::string& p = send.transaction_id_prefix;
  // With a prefix the schema is bound to that prefix; without one it becomes the default namespace
  // of the TransactionID element. In both cases the element belongs to the MM7 schema.
  if (!p.empty())
    x += "<" + p + ":TransactionID " + e + ":mustUnderstand=\"1\" xmlns:" + p + "=\"" + ns + "\">" +
         id + "</" + p + ":TransactionID>\r\n";
  else
    x += "<TransactionID xmlns=\"" + ns + "\" " + e + ":mustUnderstand=\"1\">" + id +
         "</TransactionID>\r\n";
  x += "</" + e + ":Header>\r\n<" + e + ":Body>\r\n";
  x += request_element;
  x += "</" + e + ":Body>\r\n</" + e + ":Envelope>\r\n";
  // Done while the text is still pure XML. After the multipart framing it would remove the line
  // ends that separate headers and parts.
  if (settings.strip_white_space) StripCrLf(x);
  return x;
}

// The envelope must be finished before this call, since the boundary is chosen so that it does not
// occur in it.
bool BuildMm7Body(const RouteSettings& settings, const RouteEntry& entry, Mm7Request& request) {
  Mm7Content content;
  if (!ConvertMm7Content(settings, entry, request.envelope, content)) return false;
  AssembleMm7Body(settings, content, request);
  return true;
}

// Converts the PDU's content to MIME and picks a boundary that occurs neither in the content nor
// in avoid. False means a missing Content-Type or a conversion without a usable result, and
// content is then left untouched.
bool ConvertMm7Content(const RouteSettings& settings, const RouteEntry& entry,
                       std::string_view avoid, Mm7Content& content) {
  const uint8_t* ct = FindContentTypeField(entry);
  if (!ct) return false;
  const uint8_t* end = reinterpret_cast<const uint8_t*>(entry.mms.data()) + entry.mms.size();
  const uint8_t* rest = SkipWspHeaderValue(ct + 1, end);
  const std::vector<uint8_t> part = BuildPduContentEntry(entry);
  mime::MimeOptions options;
  options.mm7_quoted_printable_ok = RelaySettingsRecord().mm7_quoted_printable_ok;
  const bool single = settings.single_level_multipart;
  // The message content as encoded, from behind the Content-Type value to the end of the PDU. It
  // is used for the boundary test of the single-level case.
  const std::string_view source(reinterpret_cast<const char*>(rest), end - rest);
  // A boundary the content or the envelope holds would cut the body short at the peer: draw
  // another. Under a single level the converter writes the boundary itself, so the message's
  // own bytes are what must not hold it.
  for (int draw = 0;; ++draw) {
    char boundary[64];
    std::snprintf(boundary, sizeof boundary, "---mime-boundary-%08X.%08X",
                  Services().next_unique_id(), Services().next_unique_id());
    mime::MimeConversion converted = mime::ConvertWspMultipartToMime(
        part, single ? std::string_view(boundary) : "", true, options);
    if (!converted.ok || converted.content_type.empty() || converted.body.empty()) return false;
    const std::string_view b = boundary;
    // In the single-level case the converted body contains the boundary by design, so searching it
    // would report a clash on each draw; the encoded source is searched instead.
    const bool clash = avoid.find(b) != std::string_view::npos ||
                       converted.headers.find(b) != std::string::npos ||
                       (single ? source.find(b) != std::string_view::npos
                               : converted.content_type.find(b) != std::string::npos ||
                                     converted.body.find(b) != std::string::npos);
    // The draws are numbered 0 to 15, so there are at most sixteen. The last one is used even if
    // it clashes, which bounds the loop and is noted in the log.
    if (!clash || draw == 15) {
      if (clash) RouteDebug(kTag, "MM7 - no boundary found that the content does not hold");
      content.boundary = boundary;
      content.content_type = std::move(converted.content_type);
      content.headers = std::move(converted.headers);
      content.body = std::move(converted.body);
      return true;
    }
  }
}

void AssembleMm7Body(const RouteSettings& settings, const Mm7Content& content,
                     Mm7Request& request) {
  const bool single = settings.single_level_multipart;
  const std::string& b = content.boundary;
  std::string& body = request.body;
  body.clear();
  body.reserve(request.envelope.size() + content.content_type.size() + content.headers.size() +
               content.body.size() + 3 * b.size() + 4096);
  body += "--" + b + "\r\nContent-Type: text/xml; charset=utf-8\r\n";
  // The id chosen here is what the start parameter further down refers to, so the two names have
  // to be changed together.
  body += settings.first_hop ? "Content-ID: <mm7-submit>\r\n" : "Content-ID: <mm7_msg>\r\n";
  body += "\r\n";
  body += request.envelope;
  body += "\r\n";
  // In the nested layout the content becomes a second part with its own type and id. In the
  // single-level layout the converter has already put delimiters with the same boundary into the
  // body, so neither a part header nor the closing delimiter is added here.
  if (!single) {
    body += "--" + b + "\r\nContent-Type: " + content.content_type +
            "\r\nContent-ID: <mms_cid>\r\n" + content.headers + "\r\n";
  }
  body += content.body;
  body += "\r\n";
  if (!single) body += "--" + b + "--\r\n";
  request.content_type = "Content-Type: multipart/related; boundary=\"" + b +
                         "\"; type=\"text/xml\"; start=\"" +
                         (settings.first_hop ? "mm7-submit" : "<mm7_msg>") + "\"";
}

Mm7Target SplitMm7Server(std::string_view server, bool ssl) {
  Mm7Target t;
  // The path is stored without its leading separator because BuildMm7RequestHead writes the slash
  // itself. "host:8080/mm7/in" splits into "host:8080" and "mm7/in". A backslash counts as
  // separator when there is no slash at all.
  size_t cut = server.find('/');
  if (cut == std::string_view::npos) cut = server.find('\\');
  if (cut == std::string_view::npos) {
    t.host_port = std::string(server);
  } else {
    t.host_port = std::string(server.substr(0, cut));
    t.path = std::string(server.substr(cut + 1));
  }
  ResolveLocalWebAddress(t.host_port, t.host, t.port, !ssl);
  // Port 0 stands for no port given, and the scheme's usual one is filled in.
  if (t.port == 0) t.port = ssl ? 443 : 80;
  return t;
}

bool OpenMm7Connection(RouteThreadState& state, RouteEntry& entry, const Mm7Target& target,
                       const Mm7SendSettings& send, std::string_view text_prefix,
                       Mm7Connection& connection) {
  if (state.kept_socket >= 0) {
    // The kept connection is taken out of the state before it is tested, so the state does not go
    // on naming a socket that is in use or closed. The last field marks it as reused, which is
    // what lets SendBatch replace it after a failed post.
    Mm7Connection kept{state.kept_socket, state.ssl_session, true};
    state.kept_socket = -1;
    state.ssl_session = nullptr;
    // The setting is checked again because a connection may have been kept before keep-alive was
    // turned off.
    if (state.settings.use_keep_alive && IsSocketAlive(kept.sock)) {
      RouteDebug(kTag, "Re-using keep-alive connection");
      connection = kept;
      return true;
    }
    RouteDebug(kTag, "Error Re-using keep-alive connection");
    CloseConnection(kept, false);
  }
  return ConnectNew(state, entry, target, send, text_prefix, connection);
}

// With nothing kept the socket is -1 and the session null, and the close does nothing, so calling
// this repeatedly is harmless.
void CloseMm7KeptConnection(RouteThreadState& state) {
  Mm7Connection kept{state.kept_socket, state.ssl_session, true};
  CloseConnection(kept, false);
  state.kept_socket = -1;
  state.ssl_session = nullptr;
}

void FinishMm7Connection(RouteThreadState& state, Mm7Connection& connection, bool keep) {
  if (connection.sock < 0) return;
  // The socket is tested once more, since the peer may have closed it right after its answer. If
  // it is still open, ownership moves to the state and connection is emptied, so that the caller's
  // object can no longer close it.
  if (keep && IsSocketAlive(connection.sock)) {
    state.kept_socket = connection.sock;
    state.ssl_session = connection.session;
    state.idle_since = RouteNow();
    connection = {};
    return;
  }
  CloseConnection(connection, true);
}

// Needs the finished request: Content-Length is taken from request.body and the type line, with
// its boundary, from request.content_type.
std::string BuildMm7RequestHead(const RouteThreadState& state, const Mm7Target& target,
                                const Mm7SendSettings& send, const Mm7Request& request) {
  std::string head = "POST /" + target.path + " HTTP/1.1\r\n";
  if (!state.settings.user_name.empty())
    head += BuildHttpAuthHeader(state.route, state.settings.user_name, state.settings.password,
                                target.path);
  head += "Host: " + target.host_port + "\r\n";
  head += "SOAPAction: \"\"\r\n";
  head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  head += request.content_type + "\r\n";
  // HTTP/1.1 connections stay open by default, so a route without keep-alive has to ask for the
  // close.
  if (!state.settings.use_keep_alive) head += "Connection: close\r\n";
  if (!send.extra_header.empty()) head += send.extra_header + "\r\n";
  head += "\r\n";
  return head;
}

Mm7ExchangeResult PostMm7Request(const RouteThreadState& state, Mm7Connection& connection,
                                 std::string_view head, std::string_view body,
                                 Mm7Exchange& exchange, bool hex_dump) {
  // The log gets a redacted copy of the head, while the head itself is sent unchanged.
  const std::string logged_head = RedactForLog(head);
  RouteDebug(kTag, logged_head);
  if (hex_dump) {
    DebugHexDump(kTag, logged_head.data(), logged_head.size());
    DebugHexDump(kTag, body.data(), body.size());
  } else {
    RouteDebug(kTag, body.substr(0, 4096));
  }
  // Head and body are joined and handed over in a single SendData call.
  std::string request;
  request.reserve(head.size() + body.size());
  request.append(head);
  request.append(body);
  if (!SendData(connection.sock, connection.session, request)) return Mm7ExchangeResult::kNoAnswer;
  if (HttpResponseWait(connection.sock, connection.session, exchange.response, false,
                       static_cast<int>(state.settings.http_timeout)) == 0)
    return Mm7ExchangeResult::kNoAnswer;
  const std::string& r = exchange.response;
  if (hex_dump) DebugHexDump(kTag, r.data(), r.size());
  const std::string connection_value = GetHeaderValue(r, "Connection:", 50);
  // The two versions have opposite defaults: HTTP/1.0 closes unless the peer says Keep-Alive,
  // while later versions stay open unless it says close.
  if (r.starts_with("HTTP/1.0"))
    exchange.peer_asked_close = !EqualsNoCase(connection_value, "Keep-Alive");
  else
    exchange.peer_asked_close = EqualsNoCase(connection_value, "close");
  size_t blank = r.find(' ');
  size_t eol = r.find_first_of("\r\n");
  // "HTTP/1.1 200 OK" gives the status "200 OK". A first line without a blank leaves the status
  // empty; the exchange still counts as answered and SendBatch treats it as an unknown response.
  if (blank != std::string::npos && (eol == std::string::npos || blank < eol)) {
    size_t at = r.find_first_not_of(' ', blank);
    if (at != std::string::npos)
      exchange.status = r.substr(at, (eol == std::string::npos ? r.size() : eol) - at);
  }
  return Mm7ExchangeResult::kAnswered;
}

void ApplyMm7Answer(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                    const Mm7SendSettings& send, const Mm7Request& request,
                    const Mm7Exchange& exchange) {
  const std::string& r = exchange.response;
  std::string message_id;
  GetXmlElementValue("MessageID", false, r, 2048, message_id);
  if (send.legacy_ids && !message_id.empty()) message_id = DecodeMessageIdFromFile(message_id);
  // A MessageID means that the peer took the message, so the batch is delivered without a look at
  // the StatusCode. The code matters for answers that carry no id.
  if (!message_id.empty()) {
    RouteDebug(kTag, "MM7 - got MessageID");
    RecordRemoteMessageId(message_id, entry.message_id, request.asks_delivery_report);
    RouteBatchDelivered(state, entry, first, end, request.body.size());
    return;
  }
  std::string code;
  GetXmlElementValue("StatusCode", false, r, 100, code);
  std::string error;
  bool retry = false;
  if (ApplyMm7StatusCode(state, entry, first, end, request, code, r, error, retry)) return;
  if (retry) {
    RouteMessageFailure(state, entry, error);
    return;
  }
  std::string report_text;
  GetXmlElementValue("StatusText", false, r, 1024, report_text);
  // A final refusal is recorded per recipient, with the peer's text and the composed error.
  for (size_t i = first; i < end; ++i) RouteRecipientRefused(state, entry, i, report_text, error);
  entry.error_text.clear();
}

// Returns true when it has recorded the outcome itself. On false the caller has to act on error
// and retry: fail the message for another attempt, or refuse the recipients.
bool ApplyMm7StatusCode(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                        const Mm7Request& request, std::string_view code, std::string_view response,
                        std::string& error, bool& retry) {
  // The peer cannot take several recipients in one request. MaxRecips=1 is written to the route's
  // ini file so that the limit outlasts this batch, and the message is recorded as failed, not
  // refused.
  if (code.starts_with("3003")) {
    quendal::IniWriteString(GetRouteIniPath(state.route), "VASP", "MaxRecips", std::string("1"));
    RouteMessageFailure(state, entry,
                        "MM7 - got status code 3003 - multiple recipients not supported");
    return true;
  }
  // The prefix test also accepts 1000 followed by further text. A route can name more codes that
  // count as success, and these are checked before the retry list, so a code in both lists is a
  // success.
  if (code.starts_with("1000") || IsInCommaList(state.settings.success_status_codes, code)) {
    RouteDebug(kTag, "MM7 - got status OK (1000)");
    RouteBatchDelivered(state, entry, first, end, request.body.size());
    return true;
  }
  // An answer without a code does not qualify for a retry.
  retry = !code.empty() && IsInCommaList(state.settings.retry_status_codes, code);
  error = retry ? "MM7 Retry Pending" : "FAILED";
  // A code 4000 with the text Busy, not listed for retry, gives: FAILED - MM7 returned
  // StatusCode=4000;StatusText="Busy". StatusText and Details are added when the answer has them,
  // and the whole is cut to 500 characters.
  error += " - MM7 returned StatusCode=" + std::string(code);
  std::string text;
  if (GetXmlElementValue("StatusText", false, response, 500, text))
    error += ";StatusText=\"" + text + "\"";
  std::string details;
  if (GetXmlElementValue("Details", false, response, 500, details))
    error += ";Details=\"" + details + "\"";
  if (error.size() > 500) error.resize(500);
  return false;
}

void RecordRemoteMessageId(std::string_view remote_id, std::string_view local_id,
                           bool asks_delivery_report) {
  RouteDebug(kTag, "Remote message id " + SanitizeHeaderValue(remote_id) + " for " +
                       SanitizeHeaderValue(local_id));
  // With the SQL library the pair of ids is stored there for each accepted message. Without it the
  // tracking keeps the pair just when a delivery report was asked for, since that report will name
  // the peer's id.
  if (LoadSqlLibrary() && Sarvoq().sqlMMSRemoteIDAdd)
    Sarvoq().sqlMMSRemoteIDAdd(std::string(remote_id).c_str(), std::string(local_id).c_str());
  else if (asks_delivery_report)
    AddMM7MessageIDTracking(remote_id, local_id);
}

// This and the similar functions below give code outside the unnamed namespace access to the PDU
// readers defined there.
std::string ReadPduSubject(const RouteEntry& entry) {
  return ReadSubject(entry);
}

std::string ReadPduText(const RouteEntry& entry, uint8_t field, size_t max) {
  return HeaderText(entry, field, max);
}

const uint8_t* FindPduContentType(const RouteEntry& entry) {
  return FindContentTypeField(entry);
}

uint8_t ReadPduByte(const RouteEntry& entry, uint8_t field) {
  return HeaderByte(entry, field);
}

std::string BuildMm7SubjectText(const RouteThreadState& state, RouteEntry& entry) {
  std::string subject = ReadSubject(entry);
  if (subject.empty()) subject = TranslateTextMultimediaMessage(50);
  // The sender is worked into the subject before escaping, so that its characters are escaped
  // together with the rest.
  if (state.settings.force_sender_address && state.settings.embed_sender_address)
    ApplyEmbeddedSender(entry.sender, subject);
  mime::XmlEscape(subject, 150);
  // As well as returning the text, this stores the escaped subject in the entry, cut to 149
  // characters.
  entry.subject = subject.substr(0, 149);
  return subject;
}

// Rebuilds the message as one entry of a WSP multipart, the form the converter reads: header
// length, data length, Content-Type value, data. A 3-byte type with 200 bytes of content gives
// 0x03, then 0x81 0x48 for 200, then the 203 bytes. Without a Content-Type the result is empty.
std::vector<uint8_t> BuildPduContentEntry(const RouteEntry& entry) {
  const uint8_t* ct = FindContentTypeField(entry);
  if (!ct) return {};
  const uint8_t* end = reinterpret_cast<const uint8_t*>(entry.mms.data()) + entry.mms.size();
  const uint8_t* value = ct + 1;
  const uint8_t* rest = SkipWspHeaderValue(value, end);
  std::vector<uint8_t> part;
  part.reserve(entry.mms.size() + 128);
  EncodeUintvar(static_cast<uint32_t>(rest - value), part);
  EncodeUintvar(static_cast<uint32_t>(end - rest), part);
  // One copy is enough because the type value and the content lie next to each other in the PDU.
  part.insert(part.end(), value, end);
  return part;
}

std::shared_ptr<RouteSection> MakeMm7RouteSection() {
  return std::make_shared<Mm7RouteSection>();
}

}  // namespace routes
