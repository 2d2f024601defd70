// The Push Access Protocol server: the multipart/related push-message, its WSP push PDU, the
// accounting gate and the delivery by UDP or binary WAP push SMS, answered in PAP XML.
#include "gateway/web/pap_server.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/common/quotas_credits.h"
#include "gateway/common/sms_accounting.h"
#include "gateway/common/submission_utilities.h"
#include "gateway/common/user_state.h"
#include "gateway/smsc/queue_walk_support.h"
#include "gateway/smsc/user_queue_limits.h"
#include "gateway/web/sms_submission.h"
#include "gateway/web/submission_context.h"
#include "gateway/web/wap_push_delivery.h"
#include "gateway/web/web_request_internal.h"
#include "http/http_message.h"
#include "http/request_parameters.h"
#include "logs/message_logs.h"
#include "logs/user_message_log.h"
#include "net/tcp_connect.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "runtime/debug_hex_dump.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "text/charset.h"
#include "text/string_list.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_format.h"
#include "text/text_search.h"
#include "wap/oma_drm_compilers.h"
#include "wap/provisioning_compiler.h"
#include "wap/push_compilers.h"
#include "wap/syncml_compiler.h"
#include "wap/wbxml_compiler.h"
#include "wap/wsp_codec.h"

namespace {

constexpr char kTag[] = "ParsePushRequest";
// Checked in BuildPushPdu against the whole PDU, header octets included: 32767 bytes pass, 32768
// are refused.
constexpr size_t kMaxPduBytes = 32767;
constexpr size_t kUdpLimit = 64000;
// Fourteen hex digits, so 7 octets. ParsePushRequest counts the same 14 when it tests whether a
// push fits one SMS, so a longer header here means changing that test too.
constexpr std::string_view kPushUdh = "0605040B8423F0";

// A header or parameter value: blanks skipped, an opening quote passed over, then up to a
// blank, ";", a quote or a control byte; at most bound characters.
std::string ReadValue(std::string_view text, size_t at, size_t bound) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  // Only the opening quote is passed over. The loop below ends at a blank even inside quotes, so
  // "a b" in quotes reads as a.
  if (at < text.size() && (text[at] == '"' || text[at] == '\'')) ++at;
  std::string out;
  while (at < text.size() && out.size() < bound) {
    // The unsigned cast keeps bytes from 0x80 up out of the control byte test where char is
    // signed.
    const unsigned char ch = static_cast<unsigned char>(text[at]);
    if (ch <= ' ' || ch == ';' || ch == '"' || ch == '\'') break;
    out += static_cast<char>(ch);
    ++at;
  }
  return out;
}

// The value of "name=" anywhere in line, or empty.
std::string LineParameter(std::string_view line, std::string_view name, size_t bound) {
  size_t at = FindNoCasePlain(line, name);
  if (at == std::string_view::npos) return {};
  return ReadValue(line, at + name.size(), bound);
}

// The boundary of the request: "boundary=" anywhere, its value quoted (up to the closing
// quote) or bare (up to a blank, control byte or ";"); at most 150 characters.
std::string Boundary(std::string_view request) {
  size_t at = FindNoCasePlain(request, "boundary=");
  if (at == std::string_view::npos) return {};
  at += 9;
  std::string out;
  if (at < request.size() && (request[at] == '"' || request[at] == '\'')) {
    // Only the same kind of quote closes the value, so blanks, semicolons and the other quote stay
    // part of a quoted boundary.
    const char quote = request[at++];
    while (at < request.size() && request[at] != quote && out.size() < 150) out += request[at++];
    return out;
  }
  while (at < request.size() && out.size() < 150) {
    const unsigned char ch = static_cast<unsigned char>(request[at]);
    if (ch <= ' ' || ch == ';') break;
    out += static_cast<char>(ch);
    ++at;
  }
  return out;
}

// A recipient of an address-value: without "WAPPUSH=", cut at "@" and at "/TYPE=".
std::string CleanRecipient(std::string value) {
  if (StartsWithNoCase(value, "wappush=")) value.erase(0, 8);
  // Without an "@", find gives npos and the minimum leaves the length as it is. Example:
  // "WAPPUSH=+123/TYPE=PLMN@host" loses its prefix, becomes "+123/TYPE=PLMN" here and "+123" after
  // the next cut.
  value.resize(std::min(value.size(), value.find('@')));
  size_t type = FindNoCasePlain(value, "/TYPE=");
  if (type != std::string::npos) value.resize(type);
  return value;
}

// The push content and its headers.
struct PushContent {
  // Without parameters, since ReadValue stops at the ";". An empty type makes ParsePushRequest
  // refuse the content.
  std::string type;
  std::string charset;
  // A PIN method name. BuildPushPdu writes it only when it is one of the four in its table.
  std::string sec;
  std::string mac;
  // Decimal digits for a registered or "0x" number, otherwise the name as received; empty leaves
  // the header out of the PDU.
  std::string application_id;
  std::string initiator_uri;
  // Tells a flag sent as 0 from no flag at all; only the former puts the header into the PDU.
  bool has_push_flag = false;
  unsigned push_flag = 0;
  // A view into the request text, not a copy, so the request must stay unchanged while this is in
  // use.
  std::string_view body;
};

// The registered number of a push application name, or the value itself ("0x" values as
// their decimal text, 0 as empty).
std::string ApplicationId(std::string value) {
  // The position is the data: index plus one is the number sent, so "x-wap-application:mms.ua",
  // the fourth entry, gives "4". Inserting or reordering names would renumber the ones behind.
  static constexpr std::string_view kNames[] = {
      "x-wap-application:push.sia",  "x-wap-application:wml.ua",      "x-wap-application:wta.ua",
      "x-wap-application:mms.ua",    "x-wap-application:push.syncml", "x-wap-application:loc.ua",
      "x-wap-application:syncml.dm", "x-wap-application:drm.ua",      "x-wap-application:emn.ua",
      "x-wap-application:wv.ua"};
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (EqualsNoCase(value, kNames[i])) return std::to_string(i + 1);
  }
  if (StartsWithNoCase(value, "0x")) {
    // Base 16 after the prefix, so "0x10" becomes "16". Text without hex digits reads as 0 and is
    // dropped like a real zero.
    unsigned long number = std::strtoul(value.c_str() + 2, nullptr, 16);
    return number == 0 ? std::string() : std::to_string(number);
  }
  return value;
}

// Splits the headers at line feeds and matches each line by its leading name. A carriage return
// left at the end does no harm because ReadValue stops at control bytes. Unknown lines are passed
// over, a repeated header overwrites the earlier value, and length keeps the caller's value when
// no Content-length line is present.
void ReadContentHeaders(std::string_view headers, PushContent& content, uint64_t& length) {
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find('\n', start);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(start, end - start);
    start = end + 1;
    auto value_of = [&](std::string_view name, size_t bound) {
      return ReadValue(line, name.size(), bound);
    };
    if (StartsWithNoCase(line, "Content-Type:")) {
      content.type = value_of("Content-Type:", 499);
      // Skips the 13 characters of "Content-Type:". From "Content-Type: text/vnd.wap.si;
      // charset=utf-8" the type is "text/vnd.wap.si", and the charset is found in this remainder.
      std::string_view rest = line.substr(13);
      content.charset = LineParameter(rest, "charset=", 99);
      content.sec = LineParameter(rest, "SEC=", 99);
      content.mac = LineParameter(rest, "MAC=", 99);
    } else if (StartsWithNoCase(line, "Content-length:")) {
      // Text that is not a number gives 0, which ReadContent treats like a missing length.
      length = std::strtoull(value_of("Content-length:", 20).c_str(), nullptr, 10);
    } else if (StartsWithNoCase(line, "X-Wap-Application-ID:")) {
      content.application_id = ApplicationId(value_of("X-Wap-Application-ID:", 99));
    } else if (StartsWithNoCase(line, "X-Wap-Initiator-URI:")) {
      content.initiator_uri = value_of("X-Wap-Initiator-URI:", 249);
    } else if (StartsWithNoCase(line, "Push-flag:")) {
      content.has_push_flag = true;
      content.push_flag =
          static_cast<unsigned>(std::strtoul(value_of("Push-flag:", 20).c_str(), nullptr, 10));
    }
  }
}

// How a content type goes into the PDU, and the compiler of its XML form.
struct ContentCoding {
  // Used only while text is empty; BuildPushPdu sets the high bit when it writes it.
  uint8_t code = kUnknownContentType;
  std::string text;  // sent as text when not empty
  WbxmlCompiler compiler = nullptr;  // the XML forms' compiler; null: copied as it is
};

// Starts from the WSP code of the type, then lets the override table replace code, text and
// compiler together. On return either text is set or the code is a known one, which is what
// BuildPushPdu relies on when it chooses between the two forms.
ContentCoding CodingOf(const std::string& type) {
  ContentCoding c;
  c.code = GetWspContentTypeCode(type);
  // These two codes are known to the lookup but the type still goes out as text, because
  // BuildPushPdu prefers text whenever it is set.
  if (c.code == 0x3E || c.code == 0x46) c.text = type;
  struct Override {
    std::string_view type;
    uint8_t code;
    std::string_view text;
    WbxmlCompiler compiler;
  };
  static const Override kOverrides[] = {
      {"text/vnd.wap.si", 0x2E, "", PushSICompile},
      {"text/vnd.wap.sl", 0x30, "", PushSLCompile},
      {"text/vnd.wap.co", 0x32, "", PushCOCompile},
      {"text/vnd.wap.connectivity-xml", 0x36, "", OTAOMACompile},
      {"application/vnd.oma.drm.rights+xml", 0x4B, "", OMADRMCompile},
      {"application/vnd.oma.drm.rights+wbxml", 0x4B, "", nullptr},
      {"application/vnd.wap.emn+xml", kUnknownContentType, "application/vnd.wap.emn+wbxml",
       OMAEMNCompile},
      {"text/vnd.wap.emn+xml", kUnknownContentType, "application/vnd.wap.emn+wbxml", OMAEMNCompile},
      {"application/vnd.syncml+xml", kUnknownContentType, "application/vnd.syncml+wbxml",
       SyncMLCompile},
  };
  for (const Override& o : kOverrides) {
    if (!EqualsNoCase(type, o.type)) continue;
    // The row replaces the text as well, so an empty text here undoes one set above and the
    // one-octet code is sent.
    c.code = o.code;
    c.text = std::string(o.text);
    c.compiler = o.compiler;
    break;
  }
  // Catches types that neither the lookup nor the table knows: they are named in full and their
  // body is copied. The rows with their own text keep it.
  if (c.code == kUnknownContentType && c.text.empty()) c.text = type;
  return c;
}

// The closing zero is part of the encoding: it is how a reader of the PDU finds the end of the
// text.
void AppendText(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// The WSP push PDU of the content; empty with reason set when it cannot be built.
std::vector<uint8_t> BuildPushPdu(const PushContent& content, std::string& reason) {
  const ContentCoding coding = CodingOf(content.type);
  // Zero means that no charset parameter is written.
  unsigned mib = content.charset.empty() ? 0 : GetMibEnumForCharset(content.charset);
  std::vector<uint8_t> body;
  if (coding.compiler) {
    // 106 is the registered number of UTF-8. Content without a charset is compiled as UTF-8 too.
    const bool input_utf8 = mib == 0 || mib == 106;
    coding.compiler(content.body, body, input_utf8, true, nullptr, nullptr);
    // Empty output is the only sign of a failed compilation that is looked at here.
    if (body.empty()) {
      reason = "Invalid push content";
      return {};
    }
  } else {
    body.assign(content.body.begin(), content.body.end());
  }

  std::vector<uint8_t> headers;
  std::vector<uint8_t> media;
  if (!coding.text.empty()) {
    AppendText(media, coding.text);
  } else {
    // The high bit marks a one-octet integer, so 0x2E for "text/vnd.wap.si" is written as 0xAE.
    media.push_back(static_cast<uint8_t>(coding.code | 0x80));
  }
  const bool parameters = !content.charset.empty() || !content.sec.empty() || !content.mac.empty();
  // With parameters the content type becomes a length followed by the media type and its
  // parameters. The value is therefore built apart first, since its size has to precede it.
  if (parameters) {
    std::vector<uint8_t> value = media;
    if (mib != 0) {
      value.push_back(0x81);
      EncodeIntegerValue(mib, value);
    }
    static constexpr std::pair<std::string_view, uint8_t> kSec[] = {
        {"NETWPIN", 0x80}, {"USERPIN", 0x81}, {"USERNETWPIN", 0x82}, {"USERPINMAC", 0x83}};
    for (const auto& [name, code] : kSec) {
      // A name outside the table adds nothing, though the content type still takes the form with a
      // length.
      if (!content.sec.empty() && EqualsNoCase(content.sec, name)) {
        value.push_back(0x91);
        value.push_back(code);
      }
    }
    if (!content.mac.empty()) {
      value.push_back(0x92);
      AppendText(value, content.mac);
    }
    // Lengths up to 30 fit the single octet. 31 is itself the marker for a longer length, so a
    // value of 30 octets starts with 1E and one of 31 with 1F 1F.
    if (value.size() <= 30) {
      headers.push_back(static_cast<uint8_t>(value.size()));
    } else {
      headers.push_back(0x1F);
      EncodeUintvar(static_cast<uint32_t>(value.size()), headers);
    }
    headers.insert(headers.end(), value.begin(), value.end());
  } else {
    headers = media;
  }
  if (!content.application_id.empty()) {
    headers.push_back(0xAF);
    // ApplicationId has already turned known names into digits, so these go out as an integer.
    // Other names, a plain "0" and digits that read as 0 are sent as text.
    const bool digits = content.application_id.find_first_not_of("0123456789") == std::string::npos;
    unsigned long number = digits ? std::strtoul(content.application_id.c_str(), nullptr, 10) : 0;
    if (number != 0) {
      EncodeIntegerValue(static_cast<uint32_t>(number), headers);
    } else {
      AppendText(headers, content.application_id);
    }
  }
  if (!content.initiator_uri.empty()) {
    headers.push_back(0xB1);
    AppendText(headers, content.initiator_uri);
  }
  if (content.has_push_flag) {
    headers.push_back(0xB3);
    // The high bit makes it a one-octet integer: a flag of 1 is written as 0x81.
    headers.push_back(static_cast<uint8_t>((content.push_flag | 0x80) & 0xFF));
  }

  std::vector<uint8_t> pdu;
  // The PDU starts with a transaction id, the push type 0x06 and the length of the headers. That
  // length includes the content type, which is the first thing in headers; the body follows
  // without a length of its own.
  pdu.push_back(NextPushTransactionId());
  pdu.push_back(0x06);
  EncodeUintvar(static_cast<uint32_t>(headers.size()), pdu);
  pdu.insert(pdu.end(), headers.begin(), headers.end());
  pdu.insert(pdu.end(), body.begin(), body.end());
  if (pdu.size() > kMaxPduBytes) {
    char text[96];
    std::snprintf(text, sizeof text, "Push data is too large (%zu > %zu)", pdu.size(),
                  kMaxPduBytes);
    reason = text;
    return {};
  }
  return pdu;
}

// The multipart request: the control entity and the content part; reason set on failure.
struct PapParts {
  // Runs from just behind the first delimiter to the second, so it still holds the entity's own
  // headers. ScanControl looks for tags and needs no separate parsing of them.
  std::string_view control;
  // Starts on the line after the second delimiter and ends at the third, with the line end before
  // that delimiter still attached.
  std::string_view content_part;
};

// Needs three delimiters in order: before the control entity, between the entities, and after the
// content. Both results are views into the request. On false the reason is set and ends up in the
// error reply.
bool SplitRequest(const WebRequest& r, PapParts& parts, std::string& reason) {
  const std::string_view request = r.request;
  const std::string content_type = GetHeaderValue(request, "Content-Type:", 1024);
  if (!r.is_post || content_type.empty()) {
    reason = "Unsupported or invalid Push Access Protocol (PAP) request - missing content type";
    return false;
  }
  if (!StartsWithNoCase(content_type, "multipart/")) {
    reason = "Unsupported or invalid Push Access Protocol (PAP) request - request is not multipart";
    return false;
  }
  const std::string boundary = Boundary(request);
  if (boundary.empty()) {
    reason = "Multipart MIME boundary invalid or missing";
    return false;
  }
  const std::string delimiter = "--" + boundary;
  // The search for delimiters starts behind the HTTP headers so that header text cannot match.
  // Without a blank line it starts at the beginning.
  size_t body = request.find("\r\n\r\n");
  body = body == std::string_view::npos ? 0 : body + 4;
  const size_t first = request.find(delimiter, body);
  if (first == std::string_view::npos) {
    reason = "Invalid MIME boundary";
    return false;
  }
  const size_t second = request.find(delimiter, first + delimiter.size());
  if (second == std::string_view::npos) {
    reason = "Closing MIME boundary not found";
    return false;
  }
  parts.control = request.substr(first + delimiter.size(), second - first - delimiter.size());
  // Skips the rest of the delimiter line so that the part begins with its first header.
  size_t start = request.find('\n', second + delimiter.size());
  start = start == std::string_view::npos ? request.size() : start + 1;
  if (start >= request.size()) {
    reason = "Push MIME content part not found";
    return false;
  }
  const size_t closing = request.find(delimiter, start);
  if (closing == std::string_view::npos) {
    reason = "Closing MIME boundary for push content part not found";
    return false;
  }
  parts.content_part = request.substr(start, closing - start);
  return true;
}

// The push id and the recipients of the control entity.
void ScanControl(std::string_view control, std::string& push_id, StringList& recipients) {
  size_t pos = 0;
  std::string name;
  // The position returned here is reused to read the attributes of the same tag, so it must not
  // move before they are done.
  while ((pos = XmlNextTag(control, pos, &name)) != std::string_view::npos) {
    const bool message = EqualsNoCase(name, "push-message");
    const bool address = EqualsNoCase(name, "address");
    if (message || address) {
      std::string attribute;
      std::string value;
      for (int n = 1; XmlGetNthAttribute(control, pos, n, &attribute, &value); ++n) {
        if (message && EqualsNoCase(attribute, "push-id")) {
          // With several push-message tags the last id wins. When none is found it stays empty and
          // the reply says "unknown".
          push_id = value.substr(0, 500);
        } else if (address && EqualsNoCase(attribute, "address-value")) {
          std::string recipient = CleanRecipient(value.substr(0, 1024));
          // An address with nothing left after cleaning is dropped, so a request made only of such
          // addresses is refused for having no recipients.
          if (!recipient.empty()) StringListAdd(recipients, recipient);
        }
      }
    }
    // Steps over the name just read; the minimum of 1 keeps the loop moving when the name is
    // empty.
    pos += std::max<size_t>(name.size(), 1);
  }
}

// The content of the part: after its header lines and blank line, Content-length bytes or up to
// the closing delimiter less its line end.
bool ReadContent(std::string_view part, PushContent& content) {
  size_t blank = part.find("\r\n\r\n");
  size_t skip = 4;
  const size_t lf = part.find("\n\n");
  // Takes whichever blank line comes first, so LF-only headers are not read on into content that
  // happens to hold a CRLF blank line.
  if (blank == std::string_view::npos || (lf != std::string_view::npos && lf < blank)) {
    blank = lf;
    skip = 2;
  }
  if (blank == std::string_view::npos) return false;
  uint64_t length = 0;
  ReadContentHeaders(part.substr(0, blank), content, length);
  std::string_view rest = part.substr(blank + skip);
  // Zero stands for a missing, unreadable or zero length. Just one line end is removed, the one
  // before the delimiter; further ones belong to the content.
  if (length == 0) {
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  } else if (length < rest.size()) {
    rest = rest.substr(0, static_cast<size_t>(length));
  }
  content.body = rest;
  return true;
}

// One binary SMS file of the push; its logs, accounting and counters once it is durable.
void QueueSegment(WebRequest& r, const std::string& directory, const std::string& recipient,
                  const std::string& route, const std::string& udh, const std::string& data,
                  uint32_t sar_id, size_t total, size_t number, const AccountingLists& lists,
                  size_t index) {
  const GatewaySettings& s = Settings();
  // Segments of a longer push share sar_id and carry their number and total; a single message gets
  // an ordinary unique file. The file name serves as message id from here on.
  PendingQueueFile file =
      total > 1 ? CreateSarFile(directory, recipient, sar_id, static_cast<uint32_t>(total),
                                static_cast<uint32_t>(number), "req")
                : CreateUniqueQueueFile(directory, "req");
  if (!file.valid()) return;
  const std::string message_id = GetFileNamePart(file.path());
  std::string file_route = route;
  // The accounting message holds pointers to these strings, so they must live until the callback
  // has returned.
  std::string to = recipient;
  std::string no_sender;
  std::string none;
  SmsAccountingMessage m;
  m.account = r.account;
  m.recipient = &to;
  m.submit_address = r.client_address;
  m.sender = &no_sender;
  m.binary = true;
  m.pid = 0;
  m.dcs = s.binary_dcs;
  m.udh = udh;
  m.data = data;
  m.requested_route = route;
  m.smpp_options = &none;
  m.validity = &none;
  m.service_type = &none;
  std::optional<std::string_view> charge = StringListGet(&lists.charges, index);
  std::optional<std::string_view> user_data = StringListGet(&lists.user_data, index);
  // Has to run before the content is put together, because the accounting server may replace the
  // route that is written to the file.
  if (!r.account.empty()) {
    std::string override_route;
    SmsAccountingEvent e;
    e.message_id = message_id;
    e.route_charge = charge.value_or("");
    e.user_data = user_data.value_or("");
    e.route = &override_route;
    SMSAccountingCallback("SMSSend", m, e);
    if (!override_route.empty()) file_route = override_route;
  }
  std::string content = "[SMS]\r\n";
  if (!r.account.empty()) AppendQueueFileLine(content, "SubmitUser", r.account);
  if (!file_route.empty()) AppendQueueFileLine(content, "SMSCRoute", file_route);
  AppendQueueFileLine(content, "SubmittedBy", r.client_address);
  AppendQueueFileLine(content, "PhoneNumber", recipient);
  AppendQueueFileLine(content, "Data", data);
  AppendQueueFileLine(content, "UDH", udh);
  content += "dcs=" + Hex2(s.binary_dcs) + "\r\nBinary=1\r\n";
  MessageRoutesAdd(file.path(), file_route, r.account, "", recipient, true, "");
  // Everything below waits for the commit, so a file that could not be committed is not logged,
  // debited or counted.
  if (!CommitQueueFile(file, content)) return;

  LogWebMessage(r.client_address, r.account, message_id, "WAPPPG");
  if (!r.account.empty()) {
    WriteUserSmsLog(r.account, "SMSSubmit", recipient, r.client_address, message_id, "WAPPPG", true,
                    0, s.binary_dcs, udh, data);
    std::string text;
    // Runs once per file, so a push of three segments debits the recipient's charge three times,
    // in line with the segment count in the earlier credit check.
    AdjustUserCreditBalance(r.account, &text, GetRecipientRouteCharge(&lists.charges, index),
                            kCreditDebit);
    CheckUserQuota(r.account, &text, 1, false);
  }
  IncrementStatsCounter(kCounterSmsSubmit, 1);
  IncrementStatsCounter(kCounterSmsQSize, 1);
}

void SendPapResponse(WebRequest& r, std::string_view status, const std::string& body) {
  char head[160];
  const std::string_view connection = ConnectionLine(r);
  // The views are not zero-terminated, hence the explicit lengths. The connection text is followed
  // directly by the next header, so it must bring its own line end or be empty.
  std::snprintf(head, sizeof head,
                "%.*s %.*s\r\nContent-Type: application/xml\r\n%.*sContent-length: %zu\r\n\r\n",
                static_cast<int>(HttpVersionText(r).size()), HttpVersionText(r).data(),
                static_cast<int>(status.size()), status.data(), static_cast<int>(connection.size()),
                connection.data(), body.size());
  SendData(r.sock, r.session, std::string(head) + body);
  r.answered = true;
}

std::string XmlAttributeEscape(std::string_view text) {
  // Apostrophes may stay because the attributes built here are enclosed in double quotes.
  return HtmlEscape(text, HtmlApostrophe::kKept);
}

}  // namespace

// Parses, encodes, authorises, queues and answers, in that order. The shared state is reason:
// while it is empty the push is still good, and the first stage to fail sets it, which skips the
// later stages and selects the error reply. Nothing is sent or queued before the checks have
// passed for all recipients.
void ParsePushRequest(WebRequest& r) {
  const GatewaySettings& s = Settings();
  std::string route;
  GetUrlParameter(r.request, "SMSCRoute", route, 101);
  // An unknown route is only logged; it is still used for accounting and queueing.
  if (!route.empty() && !IsConfiguredRoute(route)) {
    DebugLog(kTag, "Unknown smscRoute=" + route);
  }
  DebugHexDump(kTag, r.request.data(), r.request.size());

  std::string reason;
  std::string push_id;
  StringList recipients;
  std::string push_hex;
  PapParts parts;
  PushContent content;
  if (SplitRequest(r, parts, reason)) {
    ScanControl(parts.control, push_id, recipients);
    if (recipients.empty()) {
      reason = "No valid push recipients";
      DebugLog("ThreadProcessConnection ", reason);
    } else if (!ReadContent(parts.content_part, content) || content.body.empty() ||
               content.type.empty()) {
      reason = "Invalid push content";
    } else {
      std::vector<uint8_t> pdu = BuildPushPdu(content, reason);
      // Two hex digits per octet, so the sizes below are in digits. A failed build leaves this
      // empty with reason set.
      for (uint8_t b : pdu) push_hex += Hex2(b);
      if (!pdu.empty()) DebugLog(kTag, push_hex);
    }
  }

  // Segments of the SMS form.
  const size_t m = s.max_sms_segment_length_binary < 40 ? 140 : s.max_sms_segment_length_binary;
  // Digits left per segment after a header of 12 octets, or 13 with a 16-bit reference. With m at
  // 140 that is 256 or 254 digits; the result is even, so no octet is split.
  const size_t per = 2 * m - (s.concat_ref_16bit ? 26 : 24);
  size_t segments = 1;
  // The single form needs only the 14 digits of kPushUdh. With m at 140, 266 digits fit; 268 do
  // not and give 267 / 256 + 1 = 2 segments. Subtracting 1 keeps an exact 512 at two.
  if (reason.empty() && push_hex.size() + 14 > 2 * m) {
    segments = (push_hex.size() - 1) / per + 1;
    // Applies to the whole request, even when the recipients are IP addresses that need no
    // segments.
    if (segments > kMaxPushSegments) {
      char text[96];
      std::snprintf(text, sizeof text, "Push data is too large (%zu segments > %zu)", segments,
                    kMaxPushSegments);
      reason = text;
    }
  }

  AccountingLists lists;
  if (reason.empty() && !r.account.empty()) {
    std::string refusal;
    const uint32_t count = static_cast<uint32_t>(recipients.size() * segments);
    // Quota, accounting server, credit and queue limit are asked in turn, and a refusal stops the
    // ones after it. The lists filled by the accounting server must keep the order of the
    // recipients, as they are read by the same index later.
    bool refused =
        !CheckUserQuota(r.account, &refusal, static_cast<uint32_t>(recipients.size()), true);
    if (!refused) {
      std::string no_sender;
      std::string none;
      SmsAccountingMessage msg;
      msg.account = r.account;
      msg.submit_address = r.client_address;
      msg.sender = &no_sender;
      msg.binary = true;
      msg.pid = 0;
      msg.dcs = s.binary_dcs;
      msg.udh = kPushUdh;
      msg.data = push_hex;
      msg.requested_route = route;
      msg.smpp_options = &none;
      msg.validity = &none;
      msg.service_type = &none;
      refused = SMSAccountingPreAuthRecipients("SMSSend", msg, recipients, count, &lists.routes,
                                               &lists.charges, &lists.user_data, &refusal) != 0;
    }
    if (!refused) {
      int64_t cost =
          GetMessageCreditCost(recipients, &lists.charges, static_cast<uint32_t>(segments));
      // Only checks the balance against the cost of all segments; the debit follows in
      // QueueSegment for each committed file.
      refused = AdjustUserCreditBalance(r.account, &refusal, cost, kCreditCheckOnly) < 0;
    }
    if (!refused) refused = IsUserOutboundQueueFull(r.user_state, &refusal);
    if (refused) {
      if (refusal.empty()) refusal = "User account over quota:  " + r.account;
      DebugLog("ThreadProcessConnection ", refusal);
      reason = refusal;
    }
  }

  if (reason.empty()) {
    // The stop flag is looked at between recipients, not between segments, so stopping does not
    // break off a message halfway.
    for (size_t index = 0; index < recipients.size() && !IsStopping(); ++index) {
      const std::string& recipient = recipients[index];
      // An IP recipient gets the whole PDU in a datagram, whatever the segment count, and is
      // booked only if the send succeeded.
      if (IsIPv4Address(recipient)) {
        if (SendWapPushDatagram(r, recipient, recipient, push_hex, kUdpLimit, "WAPPPG")) {
          BookWapPushDatagram(r.account, lists, index);
        }
        continue;
      }
      std::optional<std::string_view> listed = StringListGet(&lists.routes, index);
      // A route given by the accounting server for this recipient goes before the one in the
      // request.
      const std::string recipient_route = listed && !listed->empty() ? std::string(*listed) : route;
      uint32_t counter = static_cast<uint32_t>(index);
      if (s.separate_user_queues && r.user_state) {
        // The counter is shared by the user's submissions and taken atomically, so that
        // simultaneous requests get different values; otherwise the recipient's index is used.
        counter = r.user_state->submission_counter.fetch_add(1);
      }
      const std::string directory = GetQueueDirectory(
          recipient_route, s.separate_user_queues ? r.account : std::string(), counter, nullptr);
      if (segments == 1) {
        QueueSegment(r, directory, recipient, recipient_route, std::string(kPushUdh), push_hex, 0,
                     1, 1, lists, index);
        continue;
      }
      // Both ids are taken once per recipient and shared by its segments, which is what ties them
      // together; taking them inside the loop would make the parts unrelated.
      const uint8_t reference = NextPushTransactionId();
      const uint32_t sar_id = GetNextUniqueId();
      for (size_t i = 0; i < segments; ++i) {
        QueueSegment(r, directory, recipient, recipient_route,
                     PushSegmentUdh(PushPortFamily::kWapPush, reference, segments, i + 1,
                                    s.concat_ref_16bit),
                     push_hex.substr(i * per, per), sar_id, segments, i + 1, lists, index);
      }
    }
  }

  if (reason.empty()) {
    const std::string body =
        "<?xml version=\"1.0\"?>\r\n"
        "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" "
        "\"http://www.wapforum.org/DTD/pap_1.0.dtd\">\r\n"
        "<pap>\r\n<push-response push-id=\"" +
        XmlAttributeEscape(push_id.empty() ? "unknown" : push_id) +
        "\">\r\n<response-result code=\"1001\"/>\r\n</push-response>\r\n</pap>\r\n";
    SendPapResponse(r, "202 Accepted", body);
    DebugLog(kTag, "202 Accepted");
    DebugLog(kTag, body);
  }
  for (const std::string& recipient : recipients) DebugLog(kTag, "push Recip " + recipient);
  if (!reason.empty()) {
    // The refusal is carried in the XML, so the HTTP status is still 200. The reason is escaped
    // because it becomes an attribute value.
    SendPapResponse(r, "200 OK",
                    "<pap>\r\n<badmessage-response code=\"2000\" desc=\"" +
                        XmlAttributeEscape(reason) + "\"/>\r\n</pap>\r\n");
  }
}
