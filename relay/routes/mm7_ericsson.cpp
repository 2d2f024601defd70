// The EricssonMM7 route section: the SOAP-encoded envelope, the request head and the answer rules.
#include "relay/routes/mm7_ericsson.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "http/http_message.h"
#include "http/request_parameters.h"
#include "mime/relay_charsets.h"
#include "relay/core/relay_settings.h"
#include "relay/routes/mm7_route.h"
#include "relay/routes/route_retry.h"
#include "relay/routes/route_services.h"
#include "relay/routes/xml_element.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_search.h"

namespace routes {
namespace {

// Sends a batch as a SOAP-encoded MultiMediaSubmit or, when the route's settings ask for it, as a
// MultiMediaDeliver, and sorts the answer into delivered, retry or refused. SendBatch builds the
// envelope twice: first as a probe that the boundary has to avoid, then for real once the
// conversion has given the content type. The body is assembled from that second envelope, and the
// head after the body, because it states the body's length. Each batch uses its own connection.
// The Mm7Request carries the envelope, the body and the delivery report flag from building to
// ApplyAnswer.
constexpr const char* kTag = "ThreadProcessVASPQ";
constexpr const char* kSoapEncoding = "http://schemas.xmlsoap.org/soap/encoding/";

// MMS header field codes (with their high bit).
constexpr uint8_t kFieldDeliveryReport = 0x86;
constexpr uint8_t kFieldMessageClass = 0x8A;
constexpr uint8_t kFieldPriority = 0x8F;
constexpr uint8_t kFieldReadReport = 0x90;

// XmlEscape changes its argument in place, so it works on a copy. 1024 is the limit it is given
// for one value.
std::string Escaped(std::string_view text) {
  std::string s(text);
  mime::XmlEscape(s, 1024);
  return s;
}

// One element of this form: every value carries its xsi:type.
std::string Typed(std::string_view name, std::string_view type, std::string_view text) {
  // The text is inserted as it comes. Callers must escape a value that may hold markup characters
  // before passing it in.
  const std::string n(name);
  return "<" + n + " xsi:type=\"xsd:" + std::string(type) + "\">" + std::string(text) + "</" + n +
         ">\r\n";
}

// An address without its "/TYPE=" suffix, with "/TYPE=PLMN" when asked and it has no "@".
std::string Address(std::string_view address, bool with_plmn) {
  // An existing suffix is cut first, so a number that already ends in "/TYPE=PLMN" does not get it
  // twice. Escaping comes last, because the search for the suffix and the "@" needs the plain
  // text.
  std::string text(address);
  const size_t type = FindNoCasePlain(text, "/TYPE=");
  if (type != std::string::npos) text.resize(type);
  if (with_plmn && text.find('@') == std::string::npos) text += "/TYPE=PLMN";
  return Escaped(text);
}

// The format must take exactly six integers in the order year, month, day, hour, minute, second.
// struct tm counts years from 1900 and months from 0, hence the two corrections.
std::string Stamp(const char* format, const struct tm& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  return buf;
}

// Each call draws a new unique id, so the probe and the final envelope of a batch carry different
// ids, and the final one is what the peer sees. The local buffer needs 11 bytes: a dash, 8 hex
// digits, "@" and the terminator. A missing host name callback leaves the id ending in "@".
std::string TransactionId() {
  const time_t now = RouteNow();
  struct tm local {};
  localtime_r(&now, &local);
  char id[16];
  std::snprintf(id, sizeof id, "-%08X@", Services().next_unique_id());
  const std::string host = Services().host_name ? Services().host_name() : std::string();
  return Stamp("%04d%02d%02d%02d%02d%02d", local) + id + Escaped(host);
}

// The envelope of the batch [first, end); content_type is the converter's, written only for
// MultiMediaDeliver (empty while probing for a boundary).
std::string BuildEnvelope(const RouteThreadState& state, RouteEntry& entry, size_t first,
                          size_t end, const Mm7SendSettings& send, bool deliver,
                          std::string_view content_type, Mm7Request& request) {
  const std::string kind = deliver ? "MultiMediaDeliver" : "MultiMediaSubmit";
  std::string x = "<?xml version='1.0' ?>\r\n";
  x += "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + std::string(kSoapEnvelopeNamespace) +
       "\" xmlns:xsi=\"" + kXmlSchemaInstanceNamespace + "\" xmlns:xsd=\"" + kXmlSchemaNamespace +
       "\">\r\n";
  x += "<SOAP-ENV:Header>\r\n";
  x += "<MM7Header SOAP-ENV:encodingStyle=\"" + std::string(kSoapEncoding) +
       "\" xmlns:ns1=\"urn:xml-MM7Header\">\r\n";
  x += Typed("Transaction-ID", "string", TransactionId());
  x += "</MM7Header>\r\n</SOAP-ENV:Header>\r\n<SOAP-ENV:Body>\r\n";
  x += "<" + kind + " SOAP-ENV:encodingStyle=\"" + kSoapEncoding + "\" xmlns=\"" +
       (deliver ? "urn:MM7_deliver.REQ" : "urn:MM7Submit.Req") + "\">\r\n";
  x += Typed("Version", "string", "1");
  x += Typed("Message-Type", "string", deliver ? "MM7_deliver.REQ" : "MM7Submit.Req");
  if (deliver) {
    // The date is the queue file's creation time and not the time of sending, so a retry states
    // the same moment. It is converted with gmtime_r because the format ends in "Z", which means
    // UTC.
    const time_t created = GetQueueFileCreationTime(entry.mms_fd.get());
    struct tm utc {};
    gmtime_r(&created, &utc);
    x += Typed("Date", "dateTime", Stamp("%04d-%02d-%02dT%02d:%02d:%02dZ", utc));
  }
  if (!send.vasp_id.empty()) x += Typed("VASP-ID", "string", Escaped(send.vasp_id));
  if (!send.vas_id.empty()) x += Typed("VAS-ID", "string", Escaped(send.vas_id));
  if (send.reverse_charging) x += Typed("Reverse-Charging", "boolean", "True");
  if (deliver) x += Typed("Linked-ID", "string", Escaped(entry.message_id));
  // This form names a "VASP:" sender as it stands.
  std::string sender = entry.sender;
  if (state.settings.force_sender_address || sender.empty()) sender = send.sender_address;
  // The PLMN suffix goes on one side of the message. A deliver request marks the sender and leaves
  // the recipients bare, and a submit request does the opposite, which is why the flag is negated
  // in the loop below. The element is left out when neither the message nor the settings name a
  // sender.
  if (!sender.empty()) x += Typed("From", "string", Address(sender, deliver));
  for (size_t i = first; i < end; ++i)
    x += "<Recipient Recipient-Type=\"TO\" xsi:type=\"xsd:string\">" +
         Address(entry.recipients[i], !deliver) + "</Recipient>\r\n";
  static constexpr const char* kClasses[] = {"Advertisement", "Informational", "Auto"};
  const uint8_t message_class = ReadPduByte(entry, kFieldMessageClass);
  // The table starts at 129, so 130 gives index 1, "Informational". Other values, 128 among them,
  // write no element.
  if (message_class >= 129 && message_class <= 131)
    x += Typed("Message-Class", "string", kClasses[message_class - 129]);
  static constexpr const char* kPriorities[] = {"Low", "Normal", "High"};
  const uint8_t priority = ReadPduByte(entry, kFieldPriority);
  // The bounds keep the index inside the table: 128 gives "Low" and 130 gives index 2, "High". A
  // value outside them leaves the priority to the peer.
  if (priority >= 128 && priority <= 130)
    x += Typed("Priority", "string", kPriorities[priority - 128]);
  const uint8_t report = ReadPduByte(entry, kFieldDeliveryReport);
  // Three cases: 128 asks for a report, 129 declines it explicitly, and any other value writes no
  // element. The flag is only ever set here and never cleared, so a caller that reuses the request
  // must reset it before building again.
  if (report == 128) {
    x += Typed("Delivery-Report", "boolean", "True");
    request.asks_delivery_report = true;
  } else if (report == 129) {
    x += Typed("Delivery-Report", "boolean", "False");
  }
  // With read receipts switched off in the relay's settings, the message's wish is not passed on,
  // not even as an explicit "False".
  if (RelaySettingsRecord().enable_read_receipt) {
    const uint8_t read = ReadPduByte(entry, kFieldReadReport);
    if (read == 128) x += Typed("Read-Reply", "boolean", "True");
    if (read == 129) x += Typed("Read-Reply", "boolean", "False");
  }
  x += Typed("Subject", "string", BuildMm7SubjectText(state, entry));
  if (deliver) {
    std::string line = "<Content-Type xsi:type=\"xsd:string\">@@REPLACEME@@</Content-Type>\r\n";
    // A content type usually holds quotation marks around its parameters, so it is put in through
    // the replacing step that escapes it. While probing it is empty, and the element is written
    // without text.
    ReplaceTokenHtmlEscaped(line, "@@REPLACEME@@", content_type, 4096);
    x += line;
  }
  x += "</" + kind + ">\r\n</SOAP-ENV:Body>\r\n</SOAP-ENV:Envelope>\r\n";
  // Strips the envelope while it stands alone. The line breaks of the multipart body are added
  // later and must not be touched.
  if (state.settings.strip_white_space) StripCrLf(x);
  return x;
}

// Needs a request whose body is already assembled, because the length and the Content-Type line
// are read from it. That line and the extra header are stored without CR LF and get it here. The
// empty line at the end separates the head from the body.
std::string BuildHead(const RouteThreadState& state, const Mm7Target& target,
                      const Mm7SendSettings& send, const Mm7Request& request, bool deliver) {
  std::string head = "POST /" + target.path + " HTTP/1.1\r\n";
  const RouteSettings& s = state.settings;
  if (!s.user_name.empty())
    head += "Authorization: Basic " + Base64Encode(s.user_name + ":" + s.password) + "\r\n";
  head += "Host: " + target.host_port + "\r\n";
  head +=
      deliver ? "SOAPAction: \"MultiMediaDeliver\"\r\n" : "SOAPAction: \"MultiMediaSubmit\"\r\n";
  head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  head += request.content_type + "\r\n";
  head += "Connection: close\r\n";
  if (!send.extra_header.empty()) head += send.extra_header + "\r\n";
  head += "\r\n";
  return head;
}

// The first of two elements that is not empty.
std::string Either(std::string_view xml, const char* first, const char* second, size_t size) {
  // The second name is looked up when the first is absent or present but empty. The result is
  // empty if neither holds a value.
  std::string value;
  GetXmlElementValue(first, false, xml, size, value);
  if (value.empty()) GetXmlElementValue(second, false, xml, size, value);
  return value;
}

// A 2xx answer: delivered, retried with the route paused, or refused with a "Rejected" report.
void ApplyAnswer(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end, bool deliver,
                 const Mm7Request& request, const std::string& response) {
  const std::string message_id = Either(response, "Message-ID", "MessageID", 2048);
  // For a deliver request a 2xx answer is enough: the batch counts as delivered without a message
  // id, and a status code in the answer is not read. A submit request without an id goes on to the
  // status code. An id is recorded only if there is one, together with whether a delivery report
  // was asked for.
  if (!message_id.empty() || deliver) {
    if (!message_id.empty()) {
      RouteDebug(kTag, "MM7 - got MessageID");
      RecordRemoteMessageId(message_id, entry.message_id, request.asks_delivery_report);
    }
    RouteBatchDelivered(state, entry, first, end, request.body.size());
    return;
  }
  const std::string code = Either(response, "Request-Status", "StatusCode", 100);
  std::string error;
  bool retry = false;
  // True means that the call has already settled the batch, so nothing more may be applied.
  // Otherwise it leaves the error text and the retry flag for the two cases below.
  if (ApplyMm7StatusCode(state, entry, first, end, request, code, response, error, retry)) return;
  if (retry) {
    // This peer's retry codes mean it is busy: the route backs off, the entry keeps its count.
    RouteConnectionFailure(state, entry, error);
    return;
  }
  const std::string report_text = Either(response, "Request-Status-Text", "StatusText", 1024);
  for (size_t i = first; i < end; ++i) RouteRecipientRefused(state, entry, i, report_text, error);
  // Each recipient has been given the error, so none is left on the entry itself.
  entry.error_text.clear();
}

class EricssonMm7RouteSection : public RouteSection {
 public:
  void SendBatch(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                 std::string& work) override;
  void CloseKeptConnection(RouteThreadState& state) override { CloseMm7KeptConnection(state); }
};

// Whatever can end the batch without the peer comes first: an empty range, a report, a missing
// content type, a failed conversion. No connection is opened before all of these are passed.
void EricssonMm7RouteSection::SendBatch(RouteThreadState& state, RouteEntry& entry, size_t first,
                                        size_t end, std::string& work) {
  // Keeps the range within the recipients present, as later loops index them without a check of
  // their own.
  end = std::min(end, entry.recipients.size());
  if (first >= end) return;
  if (IsMmsReportType(entry.message_type)) {
    RouteDropReport(state, entry, first);
    return;
  }
  const Mm7SendSettings send = ReadMm7SendSettings(state.route, state.settings);
  const bool deliver = send.deliver_req;
  // This form has no second Content-ID for the first hop.
  RouteSettings body_settings = state.settings;
  body_settings.first_hop = false;

  Mm7Request request;
  Mm7Content content;
  if (!FindPduContentType(entry)) {
    for (size_t i = first; i < end; ++i)
      RouteRecipientRefused(state, entry, i, "Invalid Message Format", "FAILED");
    return;
  }
  // The envelope's texts are known before the conversion except the content type, so a probe
  // without it lets the boundary be drawn clear of both.
  const std::string probe = BuildEnvelope(state, entry, first, end, send, deliver, "", request);
  // The probe is handed over so that the boundary can be kept out of the envelope's text. A
  // failure counts as a connection failure and not as a refusal, so the recipients are not
  // reported as failed.
  if (!ConvertMm7Content(body_settings, entry, probe, content)) {
    RouteDebug(kTag, "MM7 - error decoding message");
    RouteConnectionFailure(state, entry, "MM7 - error decoding message");
    return;
  }
  // The probe may already have set the flag. Clearing it ties the value to the envelope that is
  // really sent.
  request.asks_delivery_report = false;
  request.envelope =
      BuildEnvelope(state, entry, first, end, send, deliver, content.content_type, request);
  // Needs the final envelope in the request and must run before BuildHead, which reads the body's
  // size.
  AssembleMm7Body(body_settings, content, request);

  // Every batch has a connection of its own: a connection another section kept goes first.
  if (state.kept_socket >= 0) CloseMm7KeptConnection(state);
  const Mm7Target target = SplitMm7Server(work, state.settings.ssl);
  Mm7Connection connection;
  if (!OpenMm7Connection(state, entry, target, send, "MM7", connection)) return;
  // Reaching the peer ends the run of connection failures, even if the exchange then fails. A
  // missing answer is charged to the message below.
  state.connection_failures = 0;
  const std::string head = BuildHead(state, target, send, request, deliver);
  Mm7Exchange exchange;
  const Mm7ExchangeResult result = PostMm7Request(state, connection, head, request.body, exchange);
  // Runs before the result is judged, so the connection is given up on the timeout path too.
  FinishMm7Connection(state, connection, false);
  if (result != Mm7ExchangeResult::kAnswered) {
    RouteMessageFailure(state, entry, "MM7 - timeout waiting for response");
    return;
  }
  // A status such as "200 OK" passes, since the first digit decides. For any other the text is
  // held to 500 characters and cut at the first control character, which keeps the error to one
  // line. The entry then gets a message failure, so a refusal at HTTP level is not reported to the
  // recipients here.
  if (!exchange.status.starts_with("2")) {
    std::string line = exchange.status.substr(0, 500);
    CutAtControlChar(line);
    const std::string error = "MM7 - got unknown response - HTTP Status: " + line;
    RouteDebug(kTag, error);
    RouteDebug(kTag, RedactForLog(exchange.response));
    RouteMessageFailure(state, entry, error);
    return;
  }
  RouteDebug(kTag, "MM7 - got http ok response");
  RouteDebug(kTag, exchange.response);
  ApplyAnswer(state, entry, first, end, deliver, request, exchange.response);
}

}  // namespace

// Each call makes a new object. The section has no fields of its own, so what lasts between
// batches is kept in the thread's RouteThreadState.
std::shared_ptr<RouteSection> MakeEricssonMm7RouteSection() {
  return std::make_shared<EricssonMm7RouteSection>();
}

}  // namespace routes
