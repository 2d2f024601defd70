// The steps the MM7 vendor forms share, and the AnnyWay dialect (a release-5 submitRequest in
// its own namespace form).
#include "relay/routes/mm7_dialects.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <span>
#include <vector>

#include "http/http_message.h"
#include "mime/relay_charsets.h"
#include "quendal/ini_file.h"
#include "relay/core/address_match.h"
#include "relay/core/relay_settings.h"
#include "relay/routes/mm1_route.h"
#include "relay/routes/route_retry.h"
#include "relay/routes/route_services.h"
#include "relay/routes/xml_element.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_search.h"
#include "wap/wsp_codec.h"

namespace routes {
namespace {

// Turns one queued MMS batch into a single HTTP POST and applies the peer's answer to its
// recipients. DialectSection::SendBatch runs the common preparation, which fills a DialectBatch
// with the boundary, the converted content, the sender and the subject, and then hands it to the
// virtual Send of the dialect. AnnyWay's Send builds the SOAP document, redraws the boundary if
// the document contains it, joins document and content into a multipart body and posts it. A step
// that returns false has already settled the batch or applied its failure, so the caller just
// returns. DrawDialectBoundary is the exception: it reports nothing, and its caller applies the
// failure.
constexpr const char* kTag = "ThreadProcessVASPQ";
constexpr const char* kXmlSchemaNamespace = "http://www.w3.org/2001/XMLSchema";
constexpr const char* kXmlSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";
// Upper limit on boundary draws for one message. The last draw is taken without the clash checks,
// so the loop in DrawDialectBoundary ends whatever the content holds.
constexpr int kBoundaryDraws = 16;

// MMS header fields AnnyWay reads (codes with their high bit).
constexpr uint8_t kFieldMessageClass = 0x8A;
constexpr uint8_t kFieldPriority = 0x8F;

// Works on a copy because XmlEscape changes its argument in place. The capacity is the limit
// handed to XmlEscape: 2048 unless the caller gives another, as the address elements do with 1024.
std::string Escaped(std::string_view text, size_t capacity = 2048) {
  std::string s(text);
  mime::XmlEscape(s, capacity);
  return s;
}

// The fixed text has 17 characters and the two ids with their dot 17 more, so a boundary has 34,
// well inside the buffer and under MIME's limit of 70. C++ leaves open which of the two id calls
// runs first, so nothing may depend on the order of the halves.
std::string NewBoundary() {
  char boundary[64];
  std::snprintf(boundary, sizeof boundary, "---mime-boundary-%08X.%08X",
                Services().next_unique_id(), Services().next_unique_id());
  return boundary;
}

}  // namespace

// Returns the second byte of the header found, so a header shorter than two bytes counts as
// absent. The values tested in this dialect start at 0x80, which lets 0 stand for "absent" without
// being taken for one of them.
uint8_t DialectPduByte(const RouteEntry& entry, uint8_t field) {
  std::vector<uint8_t> value;
  if (!FindWspHeader(PduSpan(entry.mms), field, value, 64) || value.size() < 2) return 0;
  return value[1];
}

// Cuts from the marker to the end of the text, so "12345/type=plmn" becomes "12345". An address
// without the marker comes back unchanged.
std::string CutTypeSuffix(std::string_view address) {
  std::string a(address);
  const size_t type = FindNoCasePlain(a, "/TYPE=");
  if (type != std::string::npos) a.resize(type);
  return a;
}

// The part before the host has a fixed shape: 14 digits of local time, a dash, 8 hex digits and
// "@", 24 characters in all. Two ids made in the same second still differ by the unique id. The
// text is not XML-escaped here, so a caller that puts it in a document must do that.
std::string DialectTransactionId() {
  const time_t now = RouteNow();
  struct tm t {};
  localtime_r(&now, &t);
  char id[64];
  std::snprintf(id, sizeof id, "%04d%02d%02d%02d%02d%02d-%08X@", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, Services().next_unique_id());
  // The host name callback is optional. Without it the id simply ends with "@".
  const std::string host = Services().host_name ? Services().host_name() : std::string();
  return id + SanitizeHeaderValue(host);
}

// Each draw replaces both batch.boundary and batch.converted, so a caller that redraws must build
// its body and Content-Type line afterwards. Nothing is reported on failure: false means that the
// message gave no content or that the conversion came back incomplete, and the caller decides what
// becomes of the entry.
bool DrawDialectBoundary(const RouteEntry& entry, const RouteSettings& settings,
                         DialectConversion conversion, std::string_view avoid,
                         DialectBatch& batch) {
  const std::vector<uint8_t> part = BuildPduContentEntry(entry);
  if (part.empty()) return false;
  const std::string_view source(reinterpret_cast<const char*>(part.data()), part.size());
  // Records who writes the part delimiters. Form data and single-level multipart have the
  // content's parts directly under the batch boundary. Otherwise the content is a multipart of its
  // own, nested as one part, and AnnyWayBody writes the delimiters around it.
  batch.converter_used_boundary =
      conversion == DialectConversion::kFormData || settings.single_level_multipart;
  mime::MimeOptions options;
  options.mm7_quoted_printable_ok = RelaySettingsRecord().mm7_quoted_printable_ok;
  for (int draw = 1;; ++draw) {
    batch.boundary = NewBoundary();
    const bool last = draw >= kBoundaryDraws;
    // The converters copy text byte for byte: a boundary in the source would be in the output.
    if (!last && (BoundaryClashes(batch, source) || BoundaryClashes(batch, avoid))) continue;
    const std::string_view own = batch.converter_used_boundary ? batch.boundary : "";
    batch.converted = conversion == DialectConversion::kFormData
                          ? mime::ConvertWspMultipartToFormData(part, batch.boundary)
                          : mime::ConvertWspMultipartToMime(part, own, true, options);
    const mime::MimeConversion& c = batch.converted;
    // A conversion that reports success but lacks a content type or a body is treated as failed
    // too, since the request could not describe or carry the content.
    if (!c.ok || c.content_type.empty() || c.body.empty()) return false;
    // If the converter was to write the boundary itself, finding it in the output is expected and
    // no clash. In the nested case the output is searched again, because encoded text or new
    // header lines can hold sequences that the source did not. A clash there starts another draw
    // and another conversion.
    if (last || batch.converter_used_boundary ||
        (!BoundaryClashes(batch, c.body) && !BoundaryClashes(batch, c.headers)))
      return true;
  }
}

// Looks for the boundary anywhere in the text, not just after "--" at the start of a line. This is
// stricter than MIME needs, and the price is at most another draw.
bool BoundaryClashes(const DialectBatch& batch, std::string_view text) {
  return text.find(batch.boundary) != std::string_view::npos;
}

// The order of the checks matters. A report is dropped before its content is looked at, a message
// without a content type is refused for good, and only then is the conversion paid for. The caller
// must pass a range that lies within the recipients, because the refusal loop uses first to end as
// indexes.
bool PrepareDialectBatch(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                         const Mm7SendSettings& send, DialectConversion conversion,
                         bool plmn_sender, DialectBatch& batch) {
  if (IsMmsReportType(entry.message_type)) {
    RouteDropReport(state, entry, first);
    return false;
  }
  if (!FindPduContentType(entry)) {
    for (size_t i = first; i < end; ++i)
      RouteRecipientRefused(state, entry, i, "Invalid Message Format", "FAILED");
    return false;
  }
  if (!DrawDialectBoundary(entry, state.settings, conversion, "", batch)) {
    RouteDebug(kTag, "MM7 - error decoding message");
    // A failed conversion is applied as a connection failure, not as a refusal, so the recipients
    // are not reported as failed here.
    RouteConnectionFailure(state, entry, "MM7 - error decoding message");
    return false;
  }
  std::string sender = entry.sender;
  // The configured address replaces the message's own sender when the route forces it, and fills
  // in when the message has none. If both are empty the sender stays empty, and the dialect has to
  // cope with that.
  if (state.settings.force_sender_address || sender.empty()) sender = send.sender_address;
  batch.sender = plmn_sender ? WithPlmnType(sender) : sender;
  entry.subject = BuildRouteSubject(state, entry);
  batch.subject = entry.subject;
  return true;
}

// The range is clamped to the recipients the entry really has, and an empty range ends the call
// before settings are read or anything is converted. With 3 recipients and a range of 2 to 10,
// only the recipient at index 2 is sent. The settings and the batch live in this frame, so Send
// must not keep references to them.
void DialectSection::SendBatch(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                               std::string& work) {
  end = std::min(end, entry.recipients.size());
  if (first >= end) return;
  const Mm7SendSettings send = ReadMm7SendSettings(state.route, state.settings);
  DialectBatch batch;
  if (!PrepareDialectBatch(state, entry, first, end, send, conversion_, plmn_sender_, batch))
    return;
  Send(state, entry, first, end, work, send, batch);
}

void DialectSection::CloseKeptConnection(RouteThreadState& state) {
  CloseMm7KeptConnection(state);
}

// The parts end their lines differently. extra_lines must bring its own CR LF after each line,
// while content_type and the extra header get theirs here. The path is written after a slash, so
// it must come without one. body_size must be the exact byte count of the body posted, because the
// peer uses it to find the end of the request.
std::string BuildDialectHead(const RouteThreadState& state, const Mm7Target& target,
                             const Mm7SendSettings& send, std::string_view extra_lines,
                             std::string_view content_type, size_t body_size) {
  std::string head = "POST /" + target.path + " HTTP/1.1\r\n";
  if (!state.settings.user_name.empty())
    head += "Authorization: Basic " +
            Base64Encode(state.settings.user_name + ":" + state.settings.password) + "\r\n";
  head += "Host: " + target.host_port + "\r\n";
  head += extra_lines;
  head += "Content-Length: " + std::to_string(body_size) + "\r\n";
  head += std::string(content_type) + "\r\n";
  head += "Connection: close\r\n";
  if (!send.extra_header.empty()) head += send.extra_header + "\r\n";
  head += "\r\n";
  return head;
}

// work holds the server text that is split into host and path. A false result means the failure is
// already applied to the batch and answer is left as it was, so the caller must not apply a second
// one.
bool PostDialectRequest(RouteThreadState& state, RouteEntry& entry, std::string& work,
                        const Mm7SendSettings& send, std::string_view extra_lines,
                        std::string_view content_type, std::string_view body,
                        std::string_view status_prefix, std::string& answer) {
  // One request per connection: a connection another protocol of this route kept goes first.
  if (state.kept_socket >= 0) CloseMm7KeptConnection(state);
  const Mm7Target target = SplitMm7Server(work, state.settings.ssl);
  Mm7Connection connection;
  if (!OpenMm7Connection(state, entry, target, send, "MM7", connection)) return false;
  // Reset as soon as the connection stands, before the request is sent. A peer that accepts the
  // connection but never answers is therefore charged to the message and not to the route's count
  // of connection failures.
  state.connection_failures = 0;
  const std::string head =
      BuildDialectHead(state, target, send, extra_lines, content_type, body.size());
  Mm7Exchange exchange;
  const Mm7ExchangeResult result = PostMm7Request(state, connection, head, body, exchange);
  // Closed before the result is looked at, so the timeout path and the answered path both give the
  // connection up. The exchange keeps its own copy of the response for the checks below.
  FinishMm7Connection(state, connection, false);
  if (result != Mm7ExchangeResult::kAnswered) {
    RouteMessageFailure(state, entry, "MM7 - timeout waiting for response");
    return false;
  }
  if (!CheckHttpAnswerStatus(state, entry, exchange.response, Mm1Transport::kDirect, status_prefix))
    return false;
  answer = std::move(exchange.response);
  return true;
}

namespace {

// The sender inside SenderIdentification: none for an empty or "VASP:" sender.
std::string AnnyWaySender(const std::string& text, const Mm7SendSettings& send) {
  // An empty result leaves the address element out, and SenderIdentification then carries at most
  // the VASPID and VASID.
  if (text.empty() || StartsWithNoCase(text, "VASP:")) return {};
  // The legacy form has the bare address directly inside SenderAddress, without a child element
  // that names its kind.
  if (send.legacy_ids)
    return "<SenderAddress>" + Escaped(CutTypeSuffix(text), 1024) + "</SenderAddress>\r\n";
  std::string inner;
  const RelaySettings& relay = RelaySettingsRecord();
  // Tested before the suffix is cut, so an address with "@" goes out whole. For the others the cut
  // takes off the "/TYPE=PLMN" that the shared preparation may have appended.
  if (text.find('@') != std::string::npos) {
    inner = "<RFC2822Address>" + Escaped(text, 1024) + "</RFC2822Address>";
  } else {
    const std::string cut = CutTypeSuffix(text);
    // A short code is a non-empty text without a leading "+" and no longer than the configured
    // limit. With a limit of 6, "12345" becomes a ShortCode, while "+12345" and "1234567" become
    // Number. The length is measured after the cut, since the suffix would push a short code over
    // the limit.
    if (!cut.empty() && cut[0] != '+' && cut.size() <= relay.short_code_max_length)
      inner = "<ShortCode>" + Escaped(cut, 1024) + "</ShortCode>";
    else if (relay.allow_alpha_recip && !IsPhoneNumber(cut))
      inner = "<Number>" + Escaped(cut, 1024) + "</Number>\r\n";
    else
      inner = "<Number>" + Escaped(cut, 1024) + "</Number>";
  }
  return "<SenderAddress>" + inner + "</SenderAddress>\r\n";
}

// Tests in a fixed order: an "@" makes a mail address, then comes the short code rule, then text
// that is no phone number where such recipients are allowed. What is left is a plain number.
std::string AnnyWayRecipient(const std::string& address, const Mm7SendSettings& send) {
  const RelaySettings& relay = RelaySettingsRecord();
  if (address.find('@') != std::string::npos)
    return "<RFC2822Address>" + Escaped(address, 1024) + "</RFC2822Address>\r\n";
  if (!address.empty() && address[0] != '+' && address.size() <= relay.short_code_max_length)
    return "<ShortCode>" + Escaped(address, 1024) + "</ShortCode>\r\n";
  if (relay.allow_alpha_recip && !IsPhoneNumber(address))
    return "<Number>" + Escaped(address, 1024) + "</Number>\r\n";
  std::string number = address;
  // Reached just by addresses that none of the earlier tests took. The legacy form wants numbers
  // without the plus, so "+15550100" is written as "15550100".
  if (send.legacy_ids && !number.empty() && number[0] == '+') number.erase(0, 1);
  return "<Number>" + Escaped(number, 1024) + "</Number>\r\n";
}

// The route setting wins over the message: "None" leaves the element out, and other text is
// written as it stands. With an empty setting the message's own byte picks the name, so 0x82 gives
// index 2, "Informational". A byte outside 0x80 to 0x83, including the 0 for an absent field,
// writes nothing.
std::string AnnyWayMessageClass(const RouteEntry& entry, const Mm7SendSettings& send) {
  if (EqualsNoCase(send.message_class, "None")) return {};
  if (!send.message_class.empty())
    return "<MessageClass>" + Escaped(send.message_class) + "</MessageClass>\r\n";
  static constexpr const char* kClasses[] = {"Personal", "Advertisement", "Informational", "Auto"};
  const uint8_t value = DialectPduByte(entry, kFieldMessageClass);
  if (value < 0x80 || value > 0x83) return {};
  return std::string("<MessageClass>") + kClasses[value - 0x80] + "</MessageClass>\r\n";
}

// The SOAP document of the batch; asks_report is set when it asks for a delivery report.
std::string AnnyWayDocument(const RouteThreadState& state, const RouteEntry& entry, size_t first,
                            size_t end, const Mm7SendSettings& send, const DialectBatch& batch,
                            bool& asks_report) {
  const std::string ns(kAnnyWayNamespace);
  std::string x = "<?xml version='1.0' encoding='UTF-8'?>\r\n";
  x += "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + std::string(kSoapEnvelopeNamespace) +
       "\" xmlns:xsi=\"" + kXmlSchemaInstanceNamespace + "\" xmlns:xsd=\"" + kXmlSchemaNamespace +
       "\">\r\n";
  x += "<SOAP-ENV:Header>\r\n";
  x += "<mm7:Transaction-ID  xmlns:mm7=\"" + ns + "\" SOAP-ENV:mustUnderstand=\"1\">" +
       Escaped(DialectTransactionId()) + "\r\n";
  x += "</mm7:Transaction-ID>\r\n</SOAP-ENV:Header>\r\n<SOAP-ENV:Body>\r\n";
  x += "<mm7:submitRequest xmlns=\"" + ns + "\" xmlns:mm7=\"" + ns + "\">\r\n";
  x += "<MM7-Version>5.3.0</MM7-Version>\r\n";
  x += "<SenderIdentification>\r\n";
  if (!send.vasp_id.empty()) x += "<VASPID>" + Escaped(send.vasp_id) + "</VASPID>\r\n";
  if (!send.vas_id.empty()) x += "<VASID>" + Escaped(send.vas_id) + "</VASID>\r\n";
  x += AnnyWaySender(batch.sender, send);
  x += "</SenderIdentification>\r\n";
  // The whole batch goes under one list element. The same variable closes it, so the opening and
  // closing tags cannot differ.
  const char* list = state.settings.force_bcc ? "Bcc" : "To";
  x += std::string("<Recipients>\r\n<") + list + ">\r\n";
  for (size_t i = first; i < end; ++i) x += AnnyWayRecipient(entry.recipients[i], send);
  x += std::string("</") + list + ">\r\n</Recipients>\r\n";
  if (!send.service_code.empty())
    x += "<ServiceCode>" + Escaped(send.service_code) + "</ServiceCode>\r\n";
  x += AnnyWayMessageClass(entry, send);
  switch (DialectPduByte(entry, kFieldPriority)) {
    case 0x80:
      x += "<Priority>Low</Priority>\r\n";
      break;
    case 0x81:
      x += "<Priority>Normal</Priority>\r\n";
      break;
    case 0x82:
      x += "<Priority>High</Priority>\r\n";
      break;
    default:
      break;
  }
  // Kept for the answer as well: it is stored with the peer's message id once the batch is
  // accepted.
  asks_report = DialectPduByte(entry, kMmsFieldDeliveryReport) == 0x80;
  if (asks_report) x += "<DeliveryReport>true</DeliveryReport>\r\n";
  if (RelaySettingsRecord().enable_read_receipt &&
      DialectPduByte(entry, kMmsFieldReadReport) == 0x80)
    x += "<ReadReply>true</ReadReply>\r\n";
  x += "<Subject>" + Escaped(batch.subject) + "</Subject>\r\n";
  if (send.reverse_charging) x += "<Reverse-Charging>Recipient</Reverse-Charging>\r\n";
  // The href names the Content-ID that AnnyWayBody gives to the nested content part, so the two
  // texts must be changed together.
  x += "<Content href=\"cid:mms_cid\" />\r\n</mm7:submitRequest>\r\n";
  x += "</SOAP-ENV:Body>\r\n</SOAP-ENV:Envelope>\r\n";
  // Done on the finished document and before it enters the multipart body, whose own line breaks
  // must stay because MIME delimiters depend on them.
  if (state.settings.strip_white_space) StripCrLf(x);
  return x;
}

// The first part is the SOAP document, whose Content-ID is the start parameter of the request's
// Content-Type line. Nested content gets a part header and the closing delimiter here. Content
// under the batch boundary is expected to bring its own delimiters, so nothing but line breaks is
// put around it.
std::string AnnyWayBody(const DialectBatch& batch, std::string_view document) {
  const std::string& b = batch.boundary;
  const mime::MimeConversion& c = batch.converted;
  std::string body;
  body.reserve(document.size() + c.content_type.size() + c.headers.size() + c.body.size() +
               3 * b.size() + 256);
  body += "--" + b + "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-ID: <mm7_msg>\r\n\r\n";
  body += document;
  body += "\r\n";
  if (!batch.converter_used_boundary)
    body += "--" + b + "\r\nContent-Type: " + c.content_type + "\r\nContent-ID: <mms_cid>\r\n" +
            c.headers + "\r\n";
  body += c.body;
  body += "\r\n";
  if (!batch.converter_used_boundary) body += "--" + b + "--\r\n";
  return body;
}

// The element's content as one line of text (at most size - 1 characters); empty when absent.
std::string AnswerElement(std::string_view answer, std::string_view name, size_t size) {
  std::string value;
  GetXmlElementValue(name, false, answer, size, value);
  return SanitizeHeaderValue(value);
}

// A message id is taken as acceptance before a status code is looked at. Without one, the code
// decides between four outcomes: a lowered recipient limit, success, a later retry or a refusal of
// each recipient in the range.
void ApplyAnnyWayAnswer(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                        std::string_view answer, size_t body_size, bool asks_report) {
  RouteDebug(kTag, "MM7 - got http ok response");
  RouteDebug(kTag, answer);
  std::string message_id = AnswerElement(answer, "Message-ID", 2048);
  if (message_id.empty()) message_id = AnswerElement(answer, "MessageID", 2048);
  if (!message_id.empty()) {
    RouteDebug(kTag, "MM7 - got MessageID");
    RecordRemoteMessageId(message_id, entry.message_id, asks_report);
    RouteBatchDelivered(state, entry, first, end, body_size);
    return;
  }
  std::string status = AnswerElement(answer, "Request-Status", 100);
  if (status.empty()) status = AnswerElement(answer, "StatusCode", 100);
  // The peer takes one recipient per request. The limit is written to the route's ini file, and
  // the entry gets a message failure instead of a refusal, so its recipients are not reported as
  // failed. A prefix test is used, so text after the code does no harm.
  if (status.starts_with("3003")) {
    quendal::IniWriteString(GetRouteIniPath(state.route), "VASP", "MaxRecips", std::string("1"));
    RouteDebug(kTag, answer);
    RouteMessageFailure(state, entry,
                        "MM7 - got status code 3003 - multiple recipients not supported");
    return;
  }
  if (status.starts_with("1000") || IsInCommaList(state.settings.success_status_codes, status)) {
    RouteDebug(kTag, "MM7 - got status OK (1000)");
    RouteBatchDelivered(state, entry, first, end, body_size);
    return;
  }
  // The answer may hold no status at all. It then never counts as a retry code and falls through
  // to the refusal, with "StatusCode=" left empty in the error text.
  const bool retry = !status.empty() && IsInCommaList(state.settings.retry_status_codes, status);
  std::string error = retry ? "MM7 Retry Pending" : "FAILED";
  error += " - MM7 returned StatusCode=" + status;
  std::string found;
  if (GetXmlElementValue("StatusText", false, answer, 500, found))
    error += ";StatusText=\"" + SanitizeHeaderValue(found) + "\"";
  if (GetXmlElementValue("Details", false, answer, 500, found))
    error += ";Details=\"" + SanitizeHeaderValue(found) + "\"";
  // The peer's texts can make the error long, up to about 500 characters for each of the two
  // elements, so the whole is held to 499. The cut comes last and therefore shortens the details
  // before the code.
  if (error.size() > 499) error.resize(499);
  if (retry) {
    RouteMessageFailure(state, entry, error);
    return;
  }
  std::string reason;
  // Peers name this element differently, so the first name with a non-empty value wins. The reason
  // stays empty if none of the three is there.
  for (const char* name : {"Request-Status-Text", "Status-Text", "StatusText"}) {
    reason = AnswerElement(answer, name, 1024);
    if (!reason.empty()) break;
  }
  for (size_t i = first; i < end; ++i) RouteRecipientRefused(state, entry, i, reason, error);
  // The refusal has been handed to each recipient with its reason, so no error text is left on the
  // entry as a whole.
  entry.error_text.clear();
}

class AnnyWaySection : public DialectSection {
 public:
  AnnyWaySection() : DialectSection(DialectConversion::kMime, true) {}

 protected:
  void Send(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end, std::string& work,
            const Mm7SendSettings& send, DialectBatch& batch) override {
    bool asks_report = false;
    std::string document = AnnyWayDocument(state, entry, first, end, send, batch, asks_report);
    // The shared preparation drew the boundary before this document existed, so it is checked
    // against the content alone. A clash here brings a new draw that also avoids the document, and
    // the content is converted again. This must happen before the body and the Content-Type line
    // are built, as both quote batch.boundary.
    if (BoundaryClashes(batch, document) &&
        !DrawDialectBoundary(entry, state.settings, DialectConversion::kMime, document, batch)) {
      RouteConnectionFailure(state, entry, "MM7 - error decoding message");
      return;
    }
    const std::string body = AnnyWayBody(batch, document);
    const std::string content_type = "Content-Type: multipart/related; boundary=\"" +
                                     batch.boundary + "\"; type=\"text/xml\"; start=\"<mm7_msg>\"";
    std::string answer;
    if (!PostDialectRequest(state, entry, work, send, "SOAPAction: \"\"\r\n", content_type, body,
                            "MM7", answer))
      return;
    ApplyAnnyWayAnswer(state, entry, first, end, answer, body.size(), asks_report);
  }
};

}  // namespace

// Each call makes a new object. It holds nothing but the conversion kind and the sender flag, and
// what belongs to a batch stays in SendBatch's frame.
std::shared_ptr<RouteSection> MakeAnnyWayRouteSection() {
  return std::make_shared<AnnyWaySection>();
}

}  // namespace routes
