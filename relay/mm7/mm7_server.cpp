/*
 * Serves MM7 requests from value-added service providers: it authenticates the account, turns the
 * SOAP or PAP request into a binary MMS PDU, hands that to the delivery engine and answers in the
 * dialect the request used. ProcessMM7Request checks transport and credentials, reads the
 * account's settings and picks the multipart or the plain XML handler by content type. The
 * handlers report through an Outcome, whose error text decides between success and failure when
 * SendSoapReply builds the answer. Apart from the delivery hook, which has its own mutex, state
 * lives on the stack of the call, so requests share nothing else here.
 */
#include "relay/mm7/mm7_server.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>

#include "http/http_client.h"
#include "http/http_message.h"
#include "http/request_parameters.h"
#include "mime/relay_charsets.h"
#include "platform/clock.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/queue_file.h"
#include "relay/core/address_match.h"
#include "relay/core/recipient_routing.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_accounts.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_request.h"
#include "relay/core/relay_settings.h"
#include "relay/core/vasp_accounts.h"
#include "relay/deliver/delivery_engine.h"
#include "relay/mm7/mm7_parsing.h"
#include "relay/mm7/mm7_store_ids.h"
#include "relay/routes/message_id_tracking.h"
#include "relay/routes/mime_to_wsp.h"
#include "relay/routes/xml_element.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/vasp_directories.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_search.h"
#include "text/value_rules.h"
#include "wap/wsp_codec.h"

namespace {

constexpr const char* kTag = "ProcessMM7Request";
// The schema assumed for an account that sets no MM7Schema; its ending selects plain message ids
// and a MessageID element in the reply.
constexpr std::string_view kSchema12 =
    "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2";
constexpr std::string_view kV009Namespace = "http://www.3gpp.org/MMS/Rel5/MM7";
constexpr std::string_view kSoapEnvelope = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kSoapEncoding = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr std::string_view kXsi = "http://www.w3.org/1999/XMLSchema-instance";
constexpr std::string_view kXsd = "http://www.w3.org/1999/XMLSchema";
constexpr std::string_view kV009Env = "http://schemas.xmlsoap.org/soap/soap-envelope";
// Where a deliver-type request that names nobody goes when the account's MMSRouting holds no
// mail address of its own.
constexpr std::string_view kPlaceholderRecipient = "postmaster@localhost";

// Guards g_hook, which may be replaced while requests are being served on other threads.
std::mutex g_hook_mutex;
Mm7DeliverHook g_hook;

// The delivery engine itself, unless a test put a recorder in its place.
int Deliver(Mm7Delivery& d, std::string& error) {
  // The hook is copied under the lock and called outside it, so a slow delivery does not hold up
  // other requests, and a hook that calls SetMm7DeliverHook does not deadlock.
  Mm7DeliverHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) return hook(d, error);
  MmsDeliveryArgs args;
  args.recipients = *d.recipients;
  args.sender = d.sender;
  args.display_sender = d.display_sender;
  args.peer = d.peer;
  args.submitted_by = d.submitted_by;
  args.message_number = d.id_number;
  args.store_id = d.store_id;
  args.message_id = d.message_id;
  // The view points into d.pdu, which has to stay unchanged until DeliverMMSMessage returns.
  args.pdu = std::string_view(reinterpret_cast<const char*>(d.pdu.data()), d.pdu.size());
  args.request_text = d.request;
  const int taken = DeliverMMSMessage(args);
  *d.recipients = std::move(args.recipients);
  error = args.error_text;
  return taken;
}

// Selects the layout of the reply: the 3GPP schema forms, the v0.09 forms, the RPC-like MultiMedia
// forms with typed elements, or the PAP push response.
enum class Dialect { k3gpp, kV009, kMultiMedia, kPap };
enum class Request {
  kSubmit,
  kDeliver,         // 3GPP DeliverReq
  kDeliveryReport,  // DeliveryReportReq or PAP m-delivery-ind
  kReadReport,      // ReadReplyReq
};

struct AccountSettings {
  std::string mm7_version = "5.5.0";
  std::string schema = std::string(kSchema12);
  std::string service_code;
  std::string mms_routing;
  // Set only when MMSRouting is not empty; HandleMultipart tests mms_routing before using it.
  std::string default_recipient;
  bool strip_white_space = false;
  // Whether a 3GPP SubmitRsp names the stored message; the replies of the other dialects do not
  // consult it.
  bool message_id_element = true;
  // Applies in both directions: ids are encoded in replies and decoded again when a report quotes
  // them.
  bool escape_ids = false;
};

// Reads the VASP.INI of an account that has already been accepted. The last part derives behaviour
// from how the schema name ends, ignoring case: the default ending in 1-2 gives a MessageID
// element and plain ids, 1-1 gives the element with escaped ids, 1-0 gives escaped ids without the
// element, and v0.09 gives neither.
AccountSettings ReadAccountSettings(const std::string& account) {
  AccountSettings s;
  const std::string file = GetVaspConfigDirectory() + "VASPIN/" + account + "/VASP.INI";
  s.mm7_version = quendal::IniGetString(file, "VASP", "MM7Version", "5.5.0", 100);
  s.schema = quendal::IniGetString(file, "VASP", "MM7Schema", kSchema12, 250);
  s.service_code = quendal::IniGetString(file, "VASP", "ServiceCode", "", 250);
  s.mms_routing = quendal::IniGetString(file, "VASP", "MMSRouting", "", 250);
  if (!s.mms_routing.empty()) {
    // A routing value with "@" is itself usable as the recipient; any other value is a routing
    // word, so the placeholder address stands in unless DefaultRecipient is set.
    const std::string fallback = s.mms_routing.find('@') != std::string::npos
                                     ? s.mms_routing
                                     : std::string(kPlaceholderRecipient);
    s.default_recipient = quendal::IniGetString(file, "VASP", "DefaultRecipient", fallback, 250);
  }
  s.strip_white_space = IsYes(quendal::IniGetString(file, "VASP", "StripWhiteSpace", "", 50));
  auto ends = [&](std::string_view tail) {
    // The length test comes first because the subtraction would wrap around for a schema shorter
    // than the tail.
    return s.schema.size() >= tail.size() &&
           EqualsNoCase(std::string_view(s.schema).substr(s.schema.size() - tail.size()), tail);
  };
  const bool v009 = ends("/MMS/Rel5/MM7/v0.09");
  const bool v10 = ends("REL-5-MM7-1-0");
  const bool v11 = ends("REL-5-MM7-1-1");
  s.message_id_element = !v009 && !v10;
  s.escape_ids = v10 || v11;
  return s;
}

// Text for XML character data and attribute values: nothing from the request can open a tag.
std::string Xml(std::string_view text) {
  std::string clean(text);
  for (char& c : clean) {
    // Line breaks become blanks too, as XML 1.0 forbids most control characters; a tab is left
    // alone. "a", line feed, "b" gives "a b".
    if (static_cast<unsigned char>(c) < 32 && c != '\t') c = ' ';
  }
  return HtmlEscape(clean, HtmlApostrophe::kNamed);
}

std::string StatusLine(const RelayRequest& req, std::string_view status) {
  return std::string(req.http11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::string(status);
}

// The 401 and 403 answers: header block and HTML body, each sent as one line.
void SendAuthReply(const RelayRequest& req, bool forbidden, std::string_view reason) {
  // The body is built first because the head has to state its length. These refusals are plain
  // HTTP and HTML, since they come before the account's settings and the request's dialect are
  // known.
  std::string body;
  std::string head;
  if (forbidden) {
    body =
        "<HTML><HEAD><TITLE>Connection not allowed</TITLE></HEAD><BODY>ERROR:  Connection "
        "not allowed." +
        Xml(reason) + "</BODY></HTML>";
    head = StatusLine(req, "403 Forbidden") + "\r\n";
  } else {
    body =
        "<HTML><HEAD><TITLE>Authorisation Required</TITLE></HEAD><BODY>Authorisation "
        "Required</BODY></HTML>";
    head = StatusLine(req, "401 Auth Required") + "\r\nWWW-Authenticate: Basic realm=MM7\r\n";
  }
  head += "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!req.keep_alive) head += "Connection: close\r\n";
  DebugLog(kTag, head + "\r\n" + body);
  // The body is skipped when the head could not be sent.
  if (SendLine(req.sock, req.session, head)) SendLine(req.sock, req.session, body);
}

// Account and password of the request path "/mm7/<account>=<password>".
void CredentialsFromPath(std::string_view request, std::string& account, std::string& password) {
  // The path "/mm7/acme=pw1?x=2" gives account "acme" and password "pw1". The slash after "/mm7"
  // is optional, and a slash ends the password but not the account. Both strings are appended to,
  // so the caller passes them in empty.
  std::string_view path = RelayRequestPath(request);
  if (StartsWithNoCase(path, "/mm7")) path.remove_prefix(4);
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  size_t i = 0;
  // Reads path[i] unchecked; both loops test i against the size before calling it.
  auto stops = [&](std::string_view seps) {
    return static_cast<unsigned char>(path[i]) <= ' ' || seps.find(path[i]) != seps.npos;
  };
  while (i < path.size() && !stops("=?")) {
    // Characters past 250 are dropped, yet the scan goes on, so the "=" behind an overlong account
    // is still found.
    if (account.size() < 250) account += path[i];
    ++i;
  }
  if (i < path.size() && path[i] == '=') {
    ++i;
    while (i < path.size() && !stops("/=?")) {
      if (password.size() < 250) password += path[i];
      ++i;
    }
  }
}

// The outcome of the request as the reply reports it.
struct Outcome {
  // The defaults matter: a request refused before its dialect is recognised is answered as a
  // failed 3GPP submission.
  Dialect dialect = Dialect::k3gpp;
  Request request = Request::kSubmit;
  bool v009_or_mm_deliver = false;  // deliverRequest / MultiMediaDeliver
  std::string transaction_id;
  std::string push_id;
  // Empty means success; the reply builder has no other flag for failure.
  std::string error;
  std::string message_id;  // of a successful submission
  // Set when the request's own SOAP body was on one line; the reply is then written without line
  // breaks as well.
  bool strip = false;
};

// The id as the sender will quote it back. An id without "@" gets the host name: "abc" on host
// "relay1" becomes "abc@relay1". Escaping comes last so that it covers the added host part, and it
// applies only if both the dialect and the account's schema call for it.
std::string IdForReply(const Outcome& o, const AccountSettings& s, bool escape) {
  std::string id = o.message_id;
  if (id.find('@') == std::string::npos) id += "@" + GetHostName();
  return escape && s.escape_ids ? EncodeMessageIdForFile(id) : id;
}

// Builds the reply in the layout of the request's dialect and sets the HTTP status to go with it.
// The MultiMedia and v0.09 forms answer 200 even on failure, PAP answers 202 in both cases, and
// the 3GPP form turns a failure into a SOAP fault with 500. Clients of the first three therefore
// learn of an error from the status code inside the body.
std::string BuildReplyBody(const Outcome& o, const AccountSettings& s, int* http_status) {
  const bool failed = !o.error.empty();
  const std::string tid = Xml(o.transaction_id.empty() ? "unknown" : o.transaction_id);
  std::string b;
  *http_status = 200;
  if (o.dialect == Dialect::kMultiMedia) {
    const bool deliver = o.v009_or_mm_deliver;
    const std::string kind = deliver ? "Deliver" : "Submit";
    // Escapes the value itself, so callers pass raw text. Passing the already escaped tid would
    // escape it twice, turning "A&B" into "A&amp;amp;B".
    auto el = [](std::string_view name, std::string_view value) {
      return "<" + std::string(name) + " xsi:type=\"xsd:string\">" + Xml(value) + "</" +
             std::string(name) + ">\r\n";
    };
    b = "<?xml version='1.0' encoding='UTF-8'?>\r\n";
    b += "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + std::string(kSoapEnvelope) + "\" xmlns:xsi=\"" +
         std::string(kXsi) + "\" xmlns:xsd=\"" + std::string(kXsd) + "\">\r\n";
    b += " <SOAP-ENV:Header>\r\n  <MM7Header SOAP-ENV:encodingStyle=\"" +
         std::string(kSoapEncoding) + "\" xmlns:ns1=\"urn:xml-MM7Header\">\r\n   " +
         el("Transaction-ID", o.transaction_id.empty() ? "unknown" : o.transaction_id) +
         "  </MM7Header>\r\n </SOAP-ENV:Header>\r\n";
    b += " <SOAP-ENV:Body>\r\n  <MultiMedia" + kind + "Response xmlns=\"urn:MM7" + kind +
         ".Res\" SOAP-ENV:encodingStyle=\"" + std::string(kSoapEncoding) + "\">\r\n";
    b += "   " + el("Version", "5.3.0");
    b += "   " + el("Message-Type", "MM7" + kind + ".Res");
    // The id is written without the file-name escape here, whatever the account's schema says.
    if (!failed && !deliver && !o.message_id.empty()) {
      b += "   " + el("Message-ID", IdForReply(o, s, false));
    }
    b += "   " + el("Request-Status", failed ? "4003" : "1000");
    b += "   " + el("Request-Status-Text", failed ? "Unsupported request -" + o.error : "OK");
    b += "  </MultiMedia" + kind + "Response>\r\n </SOAP-ENV:Body>\r\n</SOAP-ENV:Envelope>\r\n";
    return b;
  }
  if (o.dialect == Dialect::kV009) {
    const std::string ns(kV009Namespace);
    const std::string kind = o.v009_or_mm_deliver ? "deliverResponse" : "submitResponse";
    b = "<?xml version='1.0' encoding='UTF-8'?>\r\n";
    b += "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + std::string(kSoapEnvelope) + "\" xmlns:xsi=\"" +
         std::string(kXsi) + "\" xmlns:env=\"" + std::string(kV009Env) + "\" xmlns:xsd=\"" +
         std::string(kXsd) + "\">\r\n";
    b += " <SOAP-ENV:Header>\r\n  <mm7:Transaction-ID xmlns:mm7=\"" + ns +
         "\" SOAP-ENV:mustUnderstand=\"1\">" + tid + "</mm7:Transaction-ID>\r\n";
    b += " </SOAP-ENV:Header>\r\n <SOAP-ENV:Body>\r\n";
    b += "  <mm7:" + kind + " xmlns=\"" + ns + "\" xmlns:mm7=\"" + ns + "\">\r\n";
    b += "   <MM7-Version>" + Xml(s.mm7_version) + "</MM7-Version>\r\n";
    if (failed) {
      b += "   <Request-Status>4003</Request-Status>\r\n   <Status-Text>Unsupported Operation - " +
           Xml(o.error) + "</Status-Text>\r\n";
    } else {
      b += "   <Request-Status>1000</Request-Status>\r\n   <Status-Text>Success - "
           "OK</Status-Text>\r\n";
      // A deliver-type response reports no id; the sender of a submission needs it to match later
      // reports.
      if (!o.v009_or_mm_deliver && !o.message_id.empty()) {
        b += "   <Message-ID>" + Xml(IdForReply(o, s, true)) + "</Message-ID>\r\n";
      }
    }
    b += "  </mm7:" + kind + ">\r\n </SOAP-ENV:Body>\r\n</SOAP-ENV:Envelope>\r\n";
    return b;
  }
  if (o.dialect == Dialect::kPap) {
    *http_status = 202;
    b = "<?xml version=\"1.0\"?>\r\n";
    b += "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
         "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">\r\n";
    b += "<pap>\r\n <push-response push-id=\"" + Xml(o.push_id.empty() ? "unknown" : o.push_id) +
         "\">\r\n";
    if (failed) {
      b += "  <response-result code=\"2000\" desc=\"" + Xml(o.error) + "\"/>\r\n";
    } else {
      b += "  <response-result code=\"1000\"";
      if (!o.message_id.empty()) b += " message-id=\"" + Xml(IdForReply(o, s, true)) + "\"";
      b += "/>\r\n";
    }
    b += " </push-response>\r\n</pap>\r\n";
    return b;
  }
  // SOAP 1.1 over HTTP requires status 500 for a response that carries a Fault.
  if (failed) *http_status = 500;
  const bool deliver = o.request == Request::kDeliver;
  std::string r;
  // Failure is tested first, so a refused delivery or read report is answered with RSErrorRsp like
  // a refused submission.
  if (failed) {
    r = deliver ? "VASPErrorRsp" : "RSErrorRsp";
  } else if (o.request == Request::kReadReport) {
    r = "ReadReplyRsp";
  } else if (o.request == Request::kDeliveryReport) {
    r = "DeliveryReportRsp";
  } else {
    r = deliver ? "DeliverRsp" : "SubmitRsp";
  }
  const std::string schema = Xml(s.schema);
  b = "<?xml version=\"1.0\" ?>\r\n";
  b += "<env:Envelope xmlns:env=\"" + std::string(kSoapEnvelope) + "\">\r\n";
  b += " <env:Header>\r\n  <TransactionID xmlns=\"" + schema + "\" env:mustUnderstand=\"1\">" +
       tid + "</TransactionID>\r\n </env:Header>\r\n <env:Body>\r\n";
  // On failure the response element sits inside the fault's detail element, two levels deeper; the
  // same code below writes both cases and only the indent differs.
  std::string indent = "  ";
  if (failed) {
    b += "  <env:Fault>\r\n   <faultcode>env:Client</faultcode>\r\n   <faultstring>" +
         Xml(o.error) + "</faultstring>\r\n   <detail>\r\n";
    indent = "    ";
  }
  b += indent + "<" + r + " xmlns=\"" + schema + "\">\r\n";
  b += indent + " <MM7Version>" + Xml(s.mm7_version) + "</MM7Version>\r\n";
  b += indent + " <Status>\r\n";
  if (failed) {
    b += indent + "  <StatusCode>4003</StatusCode>\r\n" + indent +
         "  <StatusText>Unsupported Operation</StatusText>\r\n" + indent + "  <Details>" +
         Xml(o.error) + "</Details>\r\n";
  } else {
    b += indent + "  <StatusCode>1000</StatusCode>\r\n" + indent +
         "  <StatusText>Success</StatusText>\r\n";
  }
  b += indent + " </Status>\r\n";
  if (deliver && !s.service_code.empty()) {
    b += indent + " <ServiceCode>" + Xml(s.service_code) + "</ServiceCode>";
  }
  // Reports and deliver requests carry no id back, and neither do accounts whose schema ends in
  // 1-0 or v0.09.
  if (!failed && o.request == Request::kSubmit && !o.message_id.empty() && s.message_id_element) {
    b += indent + " <MessageID>" + Xml(IdForReply(o, s, true)) + "</MessageID>\r\n";
  }
  b += indent + "</" + r + ">\r\n";
  if (failed) b += "   </detail>\r\n  </env:Fault>\r\n";
  b += " </env:Body>\r\n</env:Envelope>\r\n";
  return b;
}

void SendSoapReply(const RelayRequest& req, const Outcome& o, const AccountSettings& s) {
  int status = 200;
  std::string body = BuildReplyBody(o, s, &status);
  // Line breaks have to go before the head is built, because Content-Length is taken from the body
  // as it will be sent. Either the account's setting or the form of the request is enough to
  // trigger it.
  if (o.strip || s.strip_white_space) StripCrLf(body);
  std::string head = StatusLine(req, status == 200   ? "200 OK"
                                     : status == 202 ? "202 Accepted"
                                                     : "500 Internal Server Error");
  head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  head += o.dialect == Dialect::kPap ? "Content-Type: application/xml\r\n"
                                     : "Content-Type: text/xml\r\n";
  if (!req.keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  DebugLog(kTag, head + body);
  SendData(req.sock, req.session, head + body);
}

// Writes one MMS text header: the field code, the characters and the zero byte that ends a text
// string.
void AppendText(std::vector<uint8_t>& pdu, uint8_t code, std::string_view text) {
  pdu.push_back(code);
  pdu.insert(pdu.end(), text.begin(), text.end());
  pdu.push_back(0);
}

// Marks a bare number as a phone address: "15551234" becomes "15551234/TYPE=PLMN". Mail addresses
// and addresses that already state a type stay as they are, and an empty address stays empty so
// that the caller can still see it is missing.
std::string WithPlmn(std::string address) {
  if (!address.empty() && address.find('@') == std::string::npos &&
      FindNoCasePlain(address, "/TYPE=") == std::string::npos) {
    address += "/TYPE=PLMN";
  }
  return address;
}

// Writes the From header, whose value starts with its own length. The count covers the token byte
// 0x80, the text and the closing zero, hence size plus 2.
void AppendFrom(std::vector<uint8_t>& pdu, const std::string& sender) {
  pdu.push_back(0x89);
  // Without a sender the value is the single insert-address token, which leaves the address to be
  // filled in by the relay.
  if (sender.empty()) {
    pdu.push_back(0x01);
    pdu.push_back(0x81);
    return;
  }
  const std::string text = WithPlmn(sender);
  const uint32_t length = static_cast<uint32_t>(text.size() + 2);
  // WSP keeps one-byte lengths up to 30. "15551234/TYPE=PLMN" has 18 characters, so its length
  // byte is 20; a 40-character address gives 42, written as 0x1F followed by the uintvar 0x2A.
  if (length <= 30) {
    pdu.push_back(static_cast<uint8_t>(length));
  } else {
    pdu.push_back(0x1F);
    EncodeUintvar(length, pdu);
  }
  pdu.push_back(0x80);
  pdu.insert(pdu.end(), text.begin(), text.end());
  pdu.push_back(0);
}

void AppendDate(std::vector<uint8_t>& pdu) {
  time_t now = time(nullptr);
  // Leaves the Date header out when the clock gives no usable time.
  if (now <= 0) return;
  pdu.push_back(0x85);
  EncodeLongInteger(static_cast<uint32_t>(now), pdu);
}

// Maps an MM7 status word to the MMS status value. A report without a status counts as retrieved,
// and a word not listed here becomes 0x84, unrecognised.
uint8_t DeliveryStatusByte(std::string_view status) {
  if (EqualsNoCase(status, "Expired")) return 0x80;
  if (status.empty() || EqualsNoCase(status, "Retrieved")) return 0x81;
  if (EqualsNoCase(status, "Rejected")) return 0x82;
  return 0x84;
}

struct ApplicFields {
  std::string applic_id, reply_applic_id, aux_applic_info;
  // Decides the MMS version written in the PDU: these headers belong to version 1.3, coded 0x93,
  // so one filled field is enough to raise it.
  bool Any() const {
    return !applic_id.empty() || !reply_applic_id.empty() || !aux_applic_info.empty();
  }
  void Append(std::vector<uint8_t>& pdu) const {
    if (!applic_id.empty()) AppendText(pdu, 0xB7, applic_id);
    if (!reply_applic_id.empty()) AppendText(pdu, 0xB8, reply_applic_id);
    if (!aux_applic_info.empty()) AppendText(pdu, 0xB9, aux_applic_info);
  }
};

ApplicFields ReadApplicFields(std::string_view xml) {
  ApplicFields a;
  GetXmlElementValue("ApplicID", false, xml, 100, a.applic_id);
  GetXmlElementValue("ReplyApplicID", false, xml, 100, a.reply_applic_id);
  GetXmlElementValue("AuxApplicInfo", false, xml, 100, a.aux_applic_info);
  return a;
}

// Builds an m-delivery-ind PDU about message_id. recipient is the phone the report is about, not
// the one who receives the report. applic may be null, as it is for PAP reports, and the version
// then stays 1.0, coded 0x90.
std::vector<uint8_t> BuildDeliveryInd(std::string_view message_id, std::string_view recipient,
                                      std::string_view status, const ApplicFields* applic) {
  std::vector<uint8_t> pdu = {0x8C, 0x86, 0x8D,
                              static_cast<uint8_t>(applic && applic->Any() ? 0x93 : 0x90)};
  AppendText(pdu, 0x8B, message_id);
  AppendText(pdu, 0x97, WithPlmn(std::string(recipient)));
  AppendDate(pdu);
  pdu.push_back(0x95);
  pdu.push_back(DeliveryStatusByte(status));
  if (applic) applic->Append(pdu);
  return pdu;
}

// Hands one report to the engine after routing and pre-authorisation of its target.
void DeliverReport(const RelayRequest& req, const std::string& account, Request kind,
                   std::string target, const std::string& reported_recipient,
                   const std::string& message_id, std::vector<uint8_t> pdu, bool pre_auth,
                   std::string& error) {
  const std::string user = "VASP:" + account;
  std::vector<std::string> table = {std::move(target)};
  // Routing comes before the pre-authorisation, which therefore judges the table as routing left
  // it.
  RouteRecipientList(user, table, reported_recipient, "", 0);
  if (pre_auth) {
    std::string message;
    if (!PreAuthRecipientList(kind == Request::kReadReport ? "MMSReadReport" : "MMSDeliveryReport",
                              user, table, 1, 0, reported_recipient, nullptr, &message)) {
      error = message.empty() ? "Message rejected" : message;
      return;
    }
  }
  Mm7Delivery d;
  d.recipients = &table;
  d.sender = user;
  // The report appears to come from the phone it is about.
  d.display_sender = reported_recipient;
  d.peer = req.peer;
  // Only the number is new; the store id and message id below are those of the reported message,
  // which tie the report to it.
  d.id_number = GetNextUniqueId();
  d.store_id = message_id;
  d.message_id = message_id;
  d.pdu = std::move(pdu);
  d.request = &req.request;
  std::string text;
  if (Deliver(d, text)) {
    error.clear();
  } else {
    error = text.empty() ? "Error Delivering message" : text;
  }
}

// A 3GPP DeliveryReportReq or ReadReplyReq posted as text/xml.
void HandleXmlReport(const RelayRequest& req, const std::string& account, const AccountSettings& s,
                     Outcome& o) {
  const std::string_view xml(req.request.data() + req.header_length,
                             req.request.size() - req.header_length);
  // The reply has to quote this id, so a report without one is refused before its type is looked
  // at and is answered with "unknown".
  if (!GetXmlElementValue("TransactionID", false, xml, 250, o.transaction_id) ||
      o.transaction_id.empty()) {
    o.error = "Missing transaction id in request";
    return;
  }
  std::string probe;
  // Only the presence of the element counts; the limit of 2 keeps the copied content short.
  if (GetXmlElementValue("DeliveryReportReq", false, xml, 2, probe)) {
    o.request = Request::kDeliveryReport;
  } else if (GetXmlElementValue("ReadReplyReq", false, xml, 2, probe)) {
    o.request = Request::kReadReport;
  } else {
    o.error = "Unsupported MM7 transaction";
    return;
  }
  std::string sender, recipient, message_id, status;
  GetXmlElementValue("Sender", true, xml, 250, sender);
  mime::DecodeHtmlEntities(sender);
  GetXmlElementValue("Recipient", true, xml, 150, recipient);
  mime::DecodeHtmlEntities(recipient);
  GetXmlElementValue("MessageID", false, xml, 250, message_id);
  GetXmlElementValue("MMStatus", false, xml, 150, status);
  const ApplicFields applic = ReadApplicFields(xml);
  // Undoes the escape that IdForReply applied for such schemas. It has to precede the mapping,
  // which is given the id in its plain form.
  if (s.escape_ids) message_id = DecodeMessageIdFromFile(message_id);
  MapRemoteMessageId(message_id);
  // The report goes to the address in Sender; Recipient is the phone that received or read the
  // message.
  std::string target = WithPlmn(sender);
  std::vector<uint8_t> pdu;
  if (o.request == Request::kDeliveryReport) {
    pdu = BuildDeliveryInd(message_id, recipient, status, &applic);
  } else {
    // A read report: message type 0x87, with version 1.2 coded 0x92 unless application fields
    // raise it to 1.3. Its From is the phone that read the message.
    pdu = {0x8C, 0x87, 0x8D, static_cast<uint8_t>(applic.Any() ? 0x93 : 0x92)};
    AppendText(pdu, 0x8B, message_id);
    AppendFrom(pdu, recipient);
    AppendText(pdu, 0x97, WithPlmn(sender));
    AppendDate(pdu);
    pdu.push_back(0x9B);
    // A status starting with "Deleted" means deleted without being read; anything else, a missing
    // status included, counts as read.
    pdu.push_back(StartsWithNoCase(status, "Deleted") ? 0x81 : 0x80);
    applic.Append(pdu);
  }
  DeliverReport(req, account, o.request, std::move(target), recipient, message_id, std::move(pdu),
                true, o.error);
}

// The value of the attribute named wanted (any case) of the start tag whose name is at pos, at
// most limit characters; empty when the tag has no such attribute.
std::string TagAttribute(std::string_view text, size_t pos, std::string_view wanted, size_t limit) {
  std::string name, value;
  // Attributes are numbered from 1, and the first number without an attribute ends the search.
  for (int n = 1; XmlGetNthAttribute(text, pos, n, &name, &value); ++n) {
    if (EqualsNoCase(name, wanted)) return value.substr(0, limit);
  }
  return {};
}

// The boundary parameter's value (at most 150 characters) and the position after it; false
// without "boundary=".
bool FindBoundary(std::string_view request, std::string& boundary, size_t* after) {
  size_t at = FindNoCasePlain(request, "boundary=");
  if (at == std::string_view::npos) return false;
  size_t p = at + 9;
  while (p < request.size() && (request[p] == ' ' || request[p] == '\t')) ++p;
  char quote = 0;
  // A quoted value runs to the same quote character and may hold blanks or semicolons; an unquoted
  // one ends at a blank, a semicolon or a quote.
  if (p < request.size() && (request[p] == '"' || request[p] == '\'')) quote = request[p++];
  while (p < request.size()) {
    const char c = request[p];
    if (quote ? c == quote
              : (static_cast<unsigned char>(c) <= ' ' || c == ';' || c == '\'' || c == '"')) {
      break;
    }
    if (boundary.size() < 150) boundary += c;
    ++p;
  }
  *after = p;
  return true;
}

// Skips at most one line end, as CR LF, LF or CR. A second one is left in place, because the blank
// line of a part without headers separates them from its body.
size_t SkipLineEnd(std::string_view text, size_t p) {
  if (p < text.size() && text[p] == '\r') ++p;
  if (p < text.size() && text[p] == '\n') ++p;
  return p;
}

bool IsBlankByte(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

// Whether the SOAP body of the first part is written on one line: stripping is switched on
// when the body starts inside the part, and off at a line break with more text after it.
bool SoapBodyIsOneLine(std::string_view part) {
  std::string copy(part);
  const size_t start = FindBodyStart(copy);
  if (start >= copy.size()) return false;
  for (size_t i = start; i < copy.size(); ++i) {
    // Line breaks followed by nothing but blanks are allowed, since a one-line body usually ends
    // with one.
    if (copy[i] != '\r' && copy[i] != '\n') continue;
    size_t j = i;
    while (j < copy.size() && IsBlankByte(copy[j])) ++j;
    if (j < copy.size()) return false;
  }
  return true;
}

void AppendAddressHeaders(std::vector<uint8_t>& pdu, const std::vector<std::string>& table) {
  // A table of ten or more entries gets no address headers, which keeps the PDU from growing with
  // the list; the engine still receives the recipients through the table.
  if (table.size() >= 10) return;
  for (const std::string& entry : table) {
    uint8_t code = 0;
    size_t skip = 0;
    if (StartsWithNoCase(entry, "TO: ")) {
      code = 0x97;
      skip = 4;
    } else if (StartsWithNoCase(entry, "CC: ")) {
      code = 0x82;
      skip = 4;
    } else {
      // Bcc and display-only entries are left out, so a blind copy does not show up in the message
      // others receive.
      continue;
    }
    while (skip < entry.size() && entry[skip] == ' ') ++skip;
    AppendText(pdu, code, std::string_view(entry).substr(skip));
  }
}

// Writes the class and priority headers for the words it knows, ignoring case. An empty or unknown
// word writes no header, which leaves the choice of a default to the receiver.
void AppendClassPriority(std::vector<uint8_t>& pdu, std::string_view message_class,
                         std::string_view priority) {
  if (EqualsNoCase(message_class, "Personal")) {
    pdu.insert(pdu.end(), {0x8A, 0x80});
  } else if (EqualsNoCase(message_class, "Advertisement") ||
             EqualsNoCase(message_class, "Advertizement")) {
    pdu.insert(pdu.end(), {0x8A, 0x81});
  } else if (EqualsNoCase(message_class, "Informational")) {
    pdu.insert(pdu.end(), {0x8A, 0x82});
  } else if (EqualsNoCase(message_class, "Auto")) {
    pdu.insert(pdu.end(), {0x8A, 0x83});
  }
  if (EqualsNoCase(priority, "Low")) {
    pdu.insert(pdu.end(), {0x8F, 0x80});
  } else if (EqualsNoCase(priority, "Normal")) {
    pdu.insert(pdu.end(), {0x8F, 0x81});
  } else if (EqualsNoCase(priority, "High")) {
    pdu.insert(pdu.end(), {0x8F, 0x82});
  }
}

// The content after Content-Type: a multipart as it came, any other entity as a multipart of
// one entry.
bool AppendContent(std::vector<uint8_t>& pdu, std::string_view second_part,
                   const ApplicFields& applic) {
  WspEntity entity;
  // Encoding comes before the first write, so a failure leaves pdu as it was.
  if (!EncodeMimeToWsp(second_part, entity, applic.reply_applic_id, applic.applic_id)) {
    return false;
  }
  // Content-Type has to be the last header of an MMS PDU, because the body follows its value
  // directly; nothing may be appended after this function.
  pdu.push_back(0x84);
  if (entity.part_count > 0) {
    pdu.insert(pdu.end(), entity.content_type.begin(), entity.content_type.end());
    pdu.insert(pdu.end(), entity.body.begin(), entity.body.end());
    return true;
  }
  // Wraps a single entity in a multipart/mixed of one entry: the entry count, then the lengths of
  // its headers and of its data, then both.
  pdu.push_back(0xA3);
  pdu.push_back(0x01);
  // The header length includes the content type. An empty type is written as the one byte 0x80, so
  // it counts as 1: with 10 bytes of part headers the length is 11.
  const size_t type_length = entity.content_type.empty() ? 1 : entity.content_type.size();
  EncodeUintvar(static_cast<uint32_t>(type_length + entity.part_headers.size()), pdu);
  EncodeUintvar(static_cast<uint32_t>(entity.body.size()), pdu);
  if (entity.content_type.empty()) {
    pdu.push_back(0x80);
  } else {
    pdu.insert(pdu.end(), entity.content_type.begin(), entity.content_type.end());
  }
  pdu.insert(pdu.end(), entity.part_headers.begin(), entity.part_headers.end());
  pdu.insert(pdu.end(), entity.body.begin(), entity.body.end());
  return true;
}

// Handles a request of two MIME parts: the SOAP or PAP document and the message content. It splits
// the parts, finds recipients and dialect, applies routing, quota and pre-authorisation, then
// builds the PDU and delivers it. Failure at any step puts a text in o.error and returns, and the
// caller sends the reply. record is the account record found at authentication and supplies the
// sender defaults.
void HandleMultipart(const RelayRequest& req, const std::string& account,
                     const uint8_t (&record)[512], const AccountSettings& s, Outcome& o) {
  const std::string_view request(req.request);
  std::string boundary;
  size_t after = 0;
  if (!FindBoundary(request, boundary, &after)) {
    o.error = "Multipart MIME boundary invalid or missing";
    return;
  }
  const std::string delimiter = "--" + boundary;
  size_t first = FindNoCasePlain(request, delimiter, after);
  if (first == std::string_view::npos) {
    o.error = "Invalid MIME boundary";
    return;
  }
  // Searching for the next delimiter from behind this one keeps the first from being found again.
  const size_t first_start = SkipLineEnd(request, first + delimiter.size());
  size_t second = FindNoCasePlain(request, delimiter, first_start);
  if (second == std::string_view::npos) {
    o.error = "Closing MIME boundary not found";
    return;
  }
  const std::string_view soap = request.substr(first_start, second - first_start);
  const size_t second_start = SkipLineEnd(request, second + delimiter.size());
  if (second_start >= request.size()) {
    o.error = "Second MIME content part not found";
    return;
  }
  size_t closing = FindNoCasePlain(request, delimiter, second_start);
  if (closing == std::string_view::npos) {
    o.error = "Closing MIME boundary for second content part not found";
    return;
  }
  size_t second_end = closing;
  // The line end before a delimiter belongs to the delimiter under MIME rules, not to the content.
  // LF is removed before CR, so a lone LF works too, and the bound protects an empty part.
  if (second_end > second_start && request[second_end - 1] == '\n') --second_end;
  if (second_end > second_start && request[second_end - 1] == '\r') --second_end;
  const std::string_view content = request.substr(second_start, second_end - second_start);

  if (!s.strip_white_space) o.strip = SoapBodyIsOneLine(soap);

  // Read this early so that the refusals below can quote the id in their reply; those above answer
  // with "unknown".
  GetXmlElementValue("TransactionID", false, soap, 250, o.transaction_id);
  std::vector<std::string> table;
  ParseMm7Recipients(soap, table);

  // One request element with the dialect and request type it implies. deliver also lets the
  // account's default recipient be used when the request names nobody.
  struct Kind {
    const char* element;
    Dialect dialect;
    Request request;
    bool deliver;
  };
  static constexpr Kind kKinds[] = {
      {"DeliverReq", Dialect::k3gpp, Request::kDeliver, true},
      {"deliverRequest", Dialect::kV009, Request::kSubmit, true},
      {"submitRequest", Dialect::kV009, Request::kSubmit, false},
      {"MultiMediaDeliver", Dialect::kMultiMedia, Request::kSubmit, true},
      {"MultiMediaSubmit", Dialect::kMultiMedia, Request::kSubmit, false},
      {"SubmitReq", Dialect::k3gpp, Request::kSubmit, false},
  };
  bool found = false;
  bool deliver_type = false;
  // The first element present decides, in table order. If none matches and the document is not PAP
  // either, the request goes on as a 3GPP submission, the default of Outcome.
  for (const Kind& k : kKinds) {
    std::string probe;
    if (GetXmlElementValue(k.element, false, soap, 2, probe) && !probe.empty()) {
      o.dialect = k.dialect;
      o.request = k.request;
      // A 3GPP deliver is told apart by o.request instead, so the flag stays false for it.
      o.v009_or_mm_deliver = k.deliver && k.dialect != Dialect::k3gpp;
      deliver_type = k.deliver;
      found = true;
      break;
    }
  }
  if (!found) {
    bool pap = false;
    std::string name;
    for (size_t pos = 0; (pos = XmlNextTag(soap, pos, &name)) != std::string_view::npos;) {
      if (EqualsNoCase(name, "push-message")) {
        pap = true;
        o.push_id = TagAttribute(soap, pos, "push-id", 249);
        break;
      }
    }
    if (pap) {
      o.dialect = Dialect::kPap;
      for (size_t pos = 0; (pos = XmlNextTag(soap, pos, &name)) != std::string_view::npos;) {
        if (!EqualsNoCase(name, "address")) continue;
        const std::string value = TagAttribute(soap, pos, "address-value", kMaxRecipientEntry);
        // PAP addresses go in as written, without the "TO: " prefix or the PLMN type that
        // ParseMm7Recipients adds.
        if (table.size() < kMaxMm7Recipients && !value.empty()) table.push_back(value);
      }
    }
  }
  // The fallback is for deliver-type requests of accounts with a routing; a submission that names
  // nobody is refused below.
  if (table.empty() && deliver_type && !s.mms_routing.empty()) {
    table.push_back(s.default_recipient);
  }
  if (table.empty()) {
    o.error = "No valid recipients";
    DebugLog(kTag, o.error);
    return;
  }
  std::string auto_bcc = TolvexIniGetProfileString("TOLVEX", "AutoBCC", "", 250);
  TrimTrailingBlanks(auto_bcc);
  // Added after the check for an empty table, so the automatic copy cannot make a request without
  // recipients pass, and before routing and quota, so it is counted like the others.
  if (!auto_bcc.empty() && table.size() < kMaxMm7Recipients) table.push_back("BCC: " + auto_bcc);

  auto read_sender = [&] {
    // Tries SenderAddress, then Sender, then From; an element that is present but empty counts as
    // missing.
    std::string sender;
    if (!GetXmlElementValue("SenderAddress", true, soap, 250, sender) || sender.empty()) {
      if (!GetXmlElementValue("Sender", true, soap, 250, sender) || sender.empty()) {
        GetXmlElementValue("From", true, soap, 250, sender);
      }
    }
    mime::DecodeHtmlEntities(sender);
    return sender;
  };
  std::string sender = read_sender();

  const std::string user = "VASP:" + account;
  const uint32_t size = static_cast<uint32_t>(req.request.size());
  // Routing has to come first: the quota and the pre-authorisation both work with the table it
  // leaves, including its size. The pre-authorisation is not asked once the quota has refused.
  RouteRecipientList(user, table, sender, "", size);
  std::string message;
  if (!CheckMmsQuota(user, static_cast<uint32_t>(table.size()), true, &message) ||
      !PreAuthRecipientList("MMSSend", user, table, static_cast<uint32_t>(table.size()), size,
                            sender, &req.request, &message)) {
    o.error = message.empty() ? "Message quota exceeded or invalid recipient" : message;
    return;
  }

  // Taken after the checks, so a refused request uses up no store identity.
  const Mm7StoreIdentity identity = NewMm7StoreIdentity();
  if (identity.store_id.empty()) {
    o.error = "Error Delivering message";
    return;
  }

  std::string submitted_by;
  std::string message_class, priority, subject, delivery_report, read_reply;
  ApplicFields applic;
  bool pap_report = false;
  std::string pap_message_id, pap_to, pap_status;
  if (o.dialect == Dialect::kPap) {
    // The PAP fields are the content part's own MIME headers.
    const std::string_view headers = content.substr(0, BodyStartOf(content));
    std::string from = GetHeaderValue(headers, "From:", 250);
    // The From header of the content part replaces the sender read from the PAP document, but an
    // empty one does not erase it.
    if (!from.empty()) sender = from;
    message_class = GetHeaderValue(headers, "X-Mms-Message-Class:", 100);
    priority = GetHeaderValue(headers, "X-Mms-Priority:", 100);
    subject = GetHeaderValue(headers, "Subject:", 250);
    delivery_report = GetHeaderValue(headers, "X-Mms-Delivery-Report:", 100);
    read_reply = GetHeaderValue(headers, "X-Mms-Read-Reply:", 100);
    const std::string type = GetHeaderValue(headers, "X-MMS-Message-Type:", 8192);
    // A PAP push can carry a delivery report instead of a message; its fields are kept here and
    // sent further down, once the recipient table is known to be in order. A missing type header
    // means an ordinary message.
    if (StartsWithNoCase(type, "m-delivery-ind")) {
      pap_report = true;
      pap_message_id = GetHeaderValue(headers, "Message-ID:", 250);
      pap_to = GetHeaderValue(headers, "To:", 250);
      pap_status = GetHeaderValue(headers, "X-MMS-Status:", 50);
    } else if (!type.empty() && !StartsWithNoCase(type, "m-send-req") &&
               !StartsWithNoCase(type, "m-deliver-req")) {
      DebugLogF(kTag, "Unsupported Logica PAP request: %s", type.c_str());
      o.error = "Unsupported request type " + type.substr(0, 100);
      return;
    }
  } else {
    if (!GetXmlElementValue("TransactionID", false, soap, 250, o.transaction_id) ||
        o.transaction_id.empty()) {
      GetXmlElementValue("Transaction-ID", false, soap, 250, o.transaction_id);
    }
    GetXmlElementValue("VASPID", false, soap, 150, submitted_by);
    sender = read_sender();
    const bool mm = o.dialect == Dialect::kMultiMedia;
    // Reads the plain name first and tries the hyphenated one only for the MultiMedia dialect,
    // which spells some elements that way.
    auto read = [&](const char* name, const char* mm_name, size_t limit, std::string& out) {
      if ((!GetXmlElementValue(name, false, soap, limit, out) || out.empty()) && mm) {
        GetXmlElementValue(mm_name, false, soap, limit, out);
      }
    };
    read("MessageClass", "Message-Class", 100, message_class);
    GetXmlElementValue("Priority", false, soap, 100, priority);
    GetXmlElementValue("Subject", false, soap, 250, subject);
    mime::DecodeHtmlEntities(subject);
    read("DeliveryReport", "Delivery-Report", 100, delivery_report);
    read("ReadReply", "Read-Reply", 100, read_reply);
    applic = ReadApplicFields(soap);
  }

  // Sender rules.
  if (!sender.empty() && sender.find('@') == std::string::npos && !IsPhoneNumber(sender) &&
      !RelaySettingsRecord().allow_alpha_recip) {
    sender.clear();
  }
  const std::string default_sender = relay_accounts::GetText(
      record, relay_accounts::kVaspDefaultSender, relay_accounts::kVaspDefaultSenderWidth);
  // Example: with alphanumeric senders off, "ACME" has just been cleared and takes the account's
  // default sender. With the force flag set, the default also replaces a valid number, but an
  // empty default replaces nothing. If the sender is still empty, AppendFrom writes the
  // insert-address form.
  if (sender.empty()) sender = default_sender;
  if (record[relay_accounts::kVaspForceDefaultSender] != 0 && !default_sender.empty()) {
    sender = default_sender;
  }

  // A report goes to the first recipient alone and ends the request here; o.message_id stays
  // empty, so the PAP reply names no message.
  if (pap_report) {
    MapRemoteMessageId(pap_message_id);
    std::string target = table.front();
    std::vector<uint8_t> pdu = BuildDeliveryInd(pap_message_id, pap_to, pap_status, nullptr);
    o.request = Request::kDeliveryReport;
    DeliverReport(req, account, Request::kDeliveryReport, std::move(target), pap_to, pap_message_id,
                  std::move(pdu), true, o.error);
    return;
  }

  std::vector<uint8_t> pdu;
  pdu.reserve(req.request.size() + 1024);
  char tid[16];
  // The transaction id is the message number as eight hex digits: 6699 gives "00001A2B".
  std::snprintf(tid, sizeof tid, "%08X", identity.id_number);
  // MMS fixes the start of a PDU: message type, transaction id and version, in that order. The
  // remaining headers may follow in any order up to Content-Type.
  pdu.insert(pdu.end(), {0x8C, 0x80});
  AppendText(pdu, 0x98, tid);
  pdu.insert(pdu.end(), {0x8D, static_cast<uint8_t>(applic.Any() ? 0x93 : 0x90)});
  AppendText(pdu, 0x8B, identity.message_id);
  AppendDate(pdu);
  AppendFrom(pdu, sender);
  AppendAddressHeaders(pdu, table);
  if (!subject.empty()) {
    pdu.push_back(0x96);
    mime::Rfc2047ToWspEncodedString(subject, pdu);
  }
  AppendClassPriority(pdu, message_class, priority);
  // Without the element no header is written, which is not the same as an explicit no, coded 0x81.
  if (!delivery_report.empty())
    pdu.insert(pdu.end(), {0x86, IsYes(delivery_report) ? uint8_t{0x80} : uint8_t{0x81}});
  // The sender's wish is dropped when read receipts are switched off for the relay.
  if (!read_reply.empty() && RelaySettingsRecord().enable_read_receipt) {
    pdu.insert(pdu.end(), {0x90, IsYes(read_reply) ? uint8_t{0x80} : uint8_t{0x81}});
  }
  applic.Append(pdu);
  if (!AppendContent(pdu, content, applic)) {
    o.error = "Invalid MIME content in request";
    return;
  }
  // Bounds the growth caused by the conversion: a request of 10000 bytes may give a PDU of at most
  // 21024 bytes.
  if (pdu.size() > 2 * req.request.size() + 1024) {
    o.error = "Insufficient memory at server";
    return;
  }

  Mm7Delivery d;
  d.recipients = &table;
  d.sender = user;
  d.display_sender = sender;
  d.peer = req.peer;
  d.submitted_by = submitted_by;
  d.id_number = identity.id_number;
  d.store_id = identity.store_id;
  d.message_id = identity.message_id;
  d.pdu = std::move(pdu);
  d.request = &req.request;
  std::string text;
  if (Deliver(d, text)) {
    o.error.clear();
    // Set only once the engine has taken the message, so a reply does not name an id that was not
    // accepted.
    o.message_id = identity.message_id;
  } else {
    o.error = text.empty() ? "Error Delivering message" : text;
  }
  // Deliver writes the engine's list back into table, so with the real engine this logs the
  // recipients as it left them, after failures too.
  for (const std::string& entry : table) DebugLog("mm7 Recip", entry);
}

}  // namespace

// An empty hook restores the real engine. A delivery that has already copied the old hook still
// finishes with it.
void SetMm7DeliverHook(Mm7DeliverHook hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_hook = std::move(hook);
}

// Runs one request from transport check to reply. Up to the point where the account is accepted, a
// refusal is an HTML answer with 401 or 403; from there on, errors travel in the Outcome and the
// request ends in a single SOAP or PAP reply.
void ProcessMM7Request(RelayRequest& req) {
  // 1. Transport.
  if (!req.session && IsYes(TolvexIniGetProfileString("TOLVEX", "MM7SSLRequired", "", 50))) {
    // A request without a session came over a plain connection. It is turned away before its
    // credentials are read.
    const std::string reason = "SSL/TLS is required for MM7 connections";
    DebugLog(kTag, reason);
    SendAuthReply(req, true, reason);
    return;
  }

  // 2, 3. Credentials and authentication. The password is never logged.
  std::string account, password;
  relay::GetBasicAuthorization(req.request, account, password);
  if (account.empty()) {
    // Basic authorisation may have supplied a password without an account name; it must not be
    // combined with the account from the path.
    password.clear();
    CredentialsFromPath(req.request, account, password);
  }
  uint8_t record[512] = {};
  bool accepted = false;
  if (!account.empty() && FindVaspAccountRecord(account, record)) {
    // A known account with a wrong password, or without MM7 rights, is refused at once; the lookup
    // by peer address is not tried for it.
    if (!VaspPasswordMatches(record, password) || record[relay_accounts::kVaspMm7Allowed] == 0) {
      DebugLogF(kTag, "Authorisation failed for account %s", account.c_str());
      SendAuthReply(req, false, {});
      return;
    }
    const std::string list = relay_accounts::GetText(record, relay_accounts::kVaspAllowedAddresses,
                                                     relay_accounts::kVaspAllowedAddressesWidth);
    // An empty list means no restriction by address. The answer is 403 rather than 401, since
    // other credentials are not what is lacking.
    if (!list.empty() && !IsAddressInList(req.peer, list)) {
      char reason[400];
      std::snprintf(reason, sizeof reason, "Access not allowed for account %s from IP address %s",
                    account.c_str(), req.peer.c_str());
      DebugLog(kTag, reason);
      SendAuthReply(req, true, reason);
      return;
    }
    accepted = true;
  } else if (FindVaspAccountRecord(req.peer, record) && VaspPasswordMatches(record, "") &&
             record[relay_accounts::kVaspMm7Allowed] != 0) {
    // From here the peer's address serves as the account name: it selects the settings directory
    // and appears in "VASP:" followed by the address. record already holds the matching entry.
    account = req.peer;
    password.clear();
    accepted = true;
  }
  if (!accepted) {
    DebugLog(kTag, "Requesting authorisation credentials");
    SendAuthReply(req, false, {});
    return;
  }

  // 4. The account's settings, afresh for every request.
  const AccountSettings settings = ReadAccountSettings(account);
  // The settings are needed even when the request is refused below, because the reply states the
  // account's schema and MM7 version.
  Outcome o;

  if (!StartsWithNoCase(req.request, "POST ")) {
    o.error = "HTTP GET not supported on MM7 interface";
  } else {
    // The header length is clamped to the text, so the view cannot reach past the end of the
    // request.
    const std::string_view header(req.request.data(),
                                  std::min(req.header_length, req.request.size()));
    const std::string type = GetHeaderValue(header, "Content-Type:", 250);
    // Looks for the header name itself, so that a missing header is reported differently from a
    // type that is not supported.
    if (FindNoCasePlain(header, "Content-Type:") == std::string_view::npos) {
      o.error = "Missing Content-type header";
    } else if (StartsWithNoCase(type, "multipart/")) {
      HandleMultipart(req, account, record, settings, o);
    } else if (StartsWithNoCase(type, "text/xml")) {
      HandleXmlReport(req, account, settings, o);
    } else {
      o.error = "Unsupported content type in request";
    }
  }
  SendSoapReply(req, o, settings);
}
