// The LogicaCMG dialect: each batch as a PAP 2.0 push-message whose second part is the message
// as a MIME m-send-req; the answer's response-result names the peer's message id.
#include <algorithm>
#include <string>

#include "http/http_message.h"
#include "mime/relay_charsets.h"
#include "relay/routes/mm1_route.h"
#include "relay/routes/mm7_dialects.h"
#include "relay/routes/route_services.h"
#include "relay/routes/xml_element.h"
#include "text/text_compare.h"
#include "text/text_search.h"

namespace routes {
namespace {

// Sends a batch as one two-part HTTP post: an XML document listing the batch's recipients, then
// the message itself with its own mail-style headers. Send builds the document and the headers
// first, compares both with the batch's boundary, has the content converted again when they clash,
// and then joins the parts. Whether the message asks for a delivery report is found while the
// headers are written and used after the answer, when the peer's id is recorded. An answer without
// a message id counts as a refusal of the batch's recipients.
constexpr const char* kTag = "ThreadProcessVASPQ";

std::string Escaped(std::string_view text) {
  std::string s(text);
  mime::XmlEscape(s, 1024);
  return s;
}

std::string PapDocument(const RouteThreadState& state, const RouteEntry& entry, size_t first,
                        size_t end) {
  std::string x = "<?xml version=\"1.0\"?>\r\n";
  x += kPap20DocumentType;
  x += "<pap>\r\n<push-message push-id=\"" + Escaped(DialectTransactionId()) + "\">\r\n";
  for (size_t i = first; i < end; ++i)
    x += "<address address-value=\"" + Escaped(CutTypeSuffix(entry.recipients[i])) + "\"/>\r\n";
  x += "</push-message>\r\n</pap>\r\n";
  // Strips line breaks from the XML document alone, before PapBody frames it; the CRLFs around the
  // multipart delimiters have to stay.
  if (state.settings.strip_white_space) StripCrLf(x);
  return x;
}

// The address of a role list entry ("TO:" + address), blanks after the colon skipped.
std::string RoleAddress(std::string_view role, size_t prefix) {
  std::string address(role.substr(prefix));
  // An entry with nothing but blanks after the colon gives an empty address, since erase then runs
  // to the end. "TO: +491" with prefix 3 gives "+491".
  address.erase(0, address.find_first_not_of(' '));
  return address;
}

// The m-send-req's own header lines, every value one line.
std::string MessageHeaders(const RouteThreadState& state, const RouteEntry& entry, size_t first,
                           size_t end, const DialectBatch& batch, bool& asks_report) {
  std::string h = "Content-Type: " + SanitizeHeaderValue(batch.converted.content_type) + "\r\n";
  h += "Message-ID: <" + SanitizeHeaderValue(entry.message_id) + ">\r\n";
  if (!batch.sender.empty())
    h += "From: " + SanitizeHeaderValue(CutTypeSuffix(batch.sender)) + "\r\n";
  // With Cc support the lines show the message's whole role list, including addresses outside this
  // batch; otherwise they name just the batch's recipients.
  if (state.settings.support_cc && !state.settings.force_bcc) {
    // Two passes over the roles, so the To lines come before the Cc lines whatever order the entry
    // holds them in.
    for (const auto& [role, line] : {std::pair{"TO:", "To: "}, std::pair{"CC:", "Cc: "}}) {
      for (const std::string& r : entry.roles)
        if (StartsWithNoCase(r, role)) h += line + SanitizeHeaderValue(RoleAddress(r, 3)) + "\r\n";
    }
  } else {
    for (size_t i = first; i < end; ++i)
      h += "To: " + SanitizeHeaderValue(CutTypeSuffix(entry.recipients[i])) + "\r\n";
  }
  std::string subject = batch.subject;
  // Line breaks become blanks before the value is sanitized, so that words on either side of a
  // break stay apart.
  std::replace(subject.begin(), subject.end(), '\r', ' ');
  std::replace(subject.begin(), subject.end(), '\n', ' ');
  h += "Subject: " + SanitizeHeaderValue(subject) + "\r\n";
  h += "Mime-Version: 1.0\r\nX-Mms-Message-Type: m-send-req\r\n";
  h += "X-Mms-transaction-ID: " + DialectTransactionId() + "\r\n";
  h += "X-Mms-MMS-Version: 1.0\r\n";
  // 0x80 is the encoded Yes. An absent field or another value leaves the report line out and
  // asks_report false.
  asks_report = DialectPduByte(entry, kMmsFieldDeliveryReport) == 0x80;
  if (asks_report) h += "X-Mms-Delivery-Report: yes\r\n";
  return h + batch.converted.headers;
}

std::string PapBody(const DialectBatch& batch, std::string_view document,
                    std::string_view headers) {
  const std::string& b = batch.boundary;
  std::string body;
  body.reserve(document.size() + headers.size() + batch.converted.body.size() + 3 * b.size() + 256);
  // The Content-ID has to match the start parameter that Send puts in the request's Content-Type.
  body += "--" + b + "\r\nContent-Type: application/xml\r\nContent-ID: <mm7_msg>\r\n\r\n";
  body += document;
  body += "\r\n--" + b + "\r\n";
  body += headers;
  body += "\r\n";
  body += batch.converted.body;
  body += "\r\n--" + b + "--\r\n";
  return body;
}

// The message-id attribute of the answer's response-result: the first one found, unless a
// later response-result names its id first.
std::string ResponseMessageId(std::string_view answer) {
  std::string id, tag, name, value;
  for (size_t pos = 0; (pos = XmlNextTag(answer, pos, &tag)) != std::string_view::npos;) {
    if (!EqualsNoCase(tag, "response-result")) continue;
    for (int n = 1; XmlGetNthAttribute(answer, pos, n, &name, &value); ++n) {
      if (EqualsNoCase(name, "message-id")) {
        id = value.substr(0, 249);
        break;
      }
      // With an id already held, a later response-result is looked at no further than its first
      // attribute. One starting with message-id replaces the id; one starting with another
      // attribute leaves it alone.
      if (!id.empty()) break;
    }
  }
  return SanitizeHeaderValue(id);
}

class LogicaCmgSection : public DialectSection {
 public:
  LogicaCmgSection() : DialectSection(DialectConversion::kMime, true) {}

 protected:
  void Send(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end, std::string& work,
            const Mm7SendSettings& send, DialectBatch& batch) override {
    // The document does not depend on the boundary, so it is built once and stays valid when
    // another boundary is drawn; the headers do not.
    const std::string document = PapDocument(state, entry, first, end);
    bool asks_report = false;
    std::string headers = MessageHeaders(state, entry, first, end, batch, asks_report);
    if (BoundaryClashes(batch, document) || BoundaryClashes(batch, headers)) {
      if (!DrawDialectBoundary(entry, state.settings, DialectConversion::kMime, document + headers,
                               batch)) {
        RouteConnectionFailure(state, entry, "MM7 - error decoding message");
        return;
      }
      // The content was converted again: its type names a boundary of its own.
      headers = MessageHeaders(state, entry, first, end, batch, asks_report);
    }
    const std::string body = PapBody(batch, document, headers);
    const std::string content_type = "Content-Type: multipart/related; boundary=\"" +
                                     batch.boundary +
                                     "\"; type=\"application/xml\"; start=\"<mm7_msg>\"";
    std::string answer;
    if (!PostDialectRequest(state, entry, work, send, "", content_type, body, "MM7", answer))
      return;
    RouteDebug(kTag, "MM7 - got http ok response");
    RouteDebug(kTag, answer);
    const std::string remote_id = ResponseMessageId(answer);
    // An HTTP success is not enough here: without an id each recipient of the batch is marked
    // failed.
    if (remote_id.empty()) {
      for (size_t i = first; i < end; ++i)
        RouteRecipientRefused(state, entry, i, "Failed", "FAILED");
      return;
    }
    RouteDebug(kTag, "MM7 - got MessageID");
    RecordRemoteMessageId(remote_id, entry.message_id, asks_report);
    RouteBatchDelivered(state, entry, first, end, body.size());
  }
};

}  // namespace

std::shared_ptr<RouteSection> MakeLogicaCmgRouteSection() {
  return std::make_shared<LogicaCmgSection>();
}

}  // namespace routes
