// The MM4 route section: one mail per batch, built from the queued PDU, sent over the route's
// kept SMTP connection.
#include "relay/mail/mm4_route.h"

#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "http/http_client.h"
#include "http/web_address.h"
#include "mime/mime_convert.h"
#include "mime/relay_charsets.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "relay/core/message_id_files.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_settings.h"
#include "relay/mail/mx_lookup.h"
#include "relay/mail/smtp_out.h"
#include "relay/mail/socket_readers.h"
#include "relay/routes/route_services.h"
#include "runtime/plugin_binding.h"
#include "text/charset.h"
#include "text/date_format.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/value_rules.h"
#include "wap/wsp_codec.h"

namespace mm4 {

namespace {

using routes::RouteEntry;
using routes::RouteThreadState;

// Tag on this section's log lines; it also goes into SmtpLink together with Log, so the SMTP
// client steps have the same tag and log function.
constexpr char kTag[] = "ThreadProcessVASPQ";
// Wait for the greeting of a new connection, much longer than kEndTimeout, which bounds the reply
// to RSET or QUIT once the mail itself is settled.
constexpr int kGreetingTimeout = 300;
constexpr int kEndTimeout = 10;

// Has the shape SmtpLink takes as its log function, so it must stay a plain function with these
// two parameters.
void Log(std::string_view tag, std::string_view text) {
  routes::RouteDebug(tag, text);
}

// The settings this section reads afresh for every batch, with the frame's snapshot.
struct BatchSettings {
  std::string version;
  // Leaves out the X-Mms headers and writes recipients as plain mail addresses instead of with
  // "/TYPE=PLMN".
  bool generic = false;
  bool ack = false;
  // Holds an '@' once ReadBatchSettings has run, so it can serve as MAIL FROM as it stands: for
  // reports, and for forwards without a sender.
  std::string originator;
  // May hold several header lines, joined by real line breaks.
  std::string extra_header;
  std::string mapped_domain;  // the sender's mapped domain
  // A value with an '@' is a complete address and replaces every recipient, in the envelope and in
  // the To line.
  std::string domain;         // [VASP] Domain
};

// Splits at CR and at LF and drops empty pieces, so "a\r\nb" gives "a" and "b" with nothing
// between them.
std::vector<std::string> MappingLines(const std::string& mapping) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < mapping.size()) {
    size_t end = mapping.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = mapping.size();
    if (end > pos) lines.push_back(mapping.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Reads the route's INI at each call, so a changed key counts from the next batch on, while the
// domain and the mapping come from the settings held in state.
BatchSettings ReadBatchSettings(const RouteThreadState& state, const RouteEntry& entry) {
  const std::string ini = routes::GetRouteIniPath(state.route);
  auto key = [&](const char* name, size_t size) {
    return quendal::IniGetString(ini, "VASP", name, "", size);
  };
  BatchSettings b;
  b.version = HeaderSafe(key("MM7Version", 250));
  if (b.version.empty()) b.version = "5.3.0";
  b.generic = EqualsNoCase(key("MessageFormat", 50), "Generic");
  b.ack = IsYes(key("RequestAck", 20));
  b.extra_header = key("ExtraHeader", 1000);
  // Unlike the header values around it, this one does not go through HeaderSafe, because its line
  // breaks are wanted.
  UnescapeLineBreaks(b.extra_header);
  // Has to be set before the originator below, which may need it as its domain.
  b.mapped_domain = HeaderSafe(GetDomainForRecipient(
      entry.sender, MappingLines(state.settings.domain_mapping)));
  b.domain = HeaderSafe(state.settings.domain);
  b.originator = HeaderSafe(key("MMSOriginatorSystem", 250));
  // The route's own key wins, then the relay's SystemUser1, then a fixed name; a result without
  // '@' gets the mapped domain appended.
  if (b.originator.empty()) b.originator = HeaderSafe(TolvexIniGetProfileString("TOLVEX", "SystemUser1", "", 250));
  if (b.originator.empty()) b.originator = "system-user";
  if (b.originator.find('@') == std::string::npos) b.originator += "@" + b.mapped_domain;
  return b;
}

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// "1234/TYPE=PLMN" becomes "1234"; without the suffix find gives npos and the whole address is
// kept.
std::string CutAtType(std::string_view address) {
  return std::string(address.substr(0, address.find("/TYPE=")));
}

// Marks a bare number as a phone address: "1234" becomes "1234/TYPE=PLMN". Empty, already typed
// and mail addresses pass unchanged, so applying it twice does no harm.
std::string WithPlmn(std::string address) {
  if (!address.empty() && !Has(address, "/TYPE=") && !Has(address, "@")) address += "/TYPE=PLMN";
  return address;
}

// The RCPT TO form. A complete address in Domain wins, then a recipient that already is a mail
// address. Otherwise "1234" becomes "1234/TYPE=PLMN@domain", or "1234@domain" in generic form,
// with the mapped domain when Domain is empty.
std::string EnvelopeAddress(const BatchSettings& b, std::string_view recipient) {
  if (Has(b.domain, "@")) return b.domain;
  std::string r = HeaderSafe(recipient);
  if (Has(r, "@")) return r;
  r = b.generic ? CutAtType(r) : WithPlmn(r);
  return r + "@" + (b.domain.empty() ? b.mapped_domain : b.domain);
}

// The To and Cc form. In MM4 form a number stays without a domain, as "1234/TYPE=PLMN"; in generic
// form it equals the envelope address, so that ordinary mail software can read it.
std::string HeaderAddress(const BatchSettings& b, std::string_view recipient) {
  if (b.generic) return EnvelopeAddress(b, recipient);
  if (Has(b.domain, "@")) return b.domain;
  return WithPlmn(HeaderSafe(recipient));
}

// BuildForward hands in a sender that WithPlmn may have typed already, hence the cut before the
// domain is added.
std::string GenericSender(const BatchSettings& b, std::string_view sender) {
  std::string s = HeaderSafe(sender);
  if (Has(s, "@")) return s;
  return CutAtType(s) + "@" + b.mapped_domain;
}

// A view only: the string must outlive the span and stay unchanged while it is in use.
std::span<const uint8_t> Bytes(const std::string& pdu) {
  return {reinterpret_cast<const uint8_t*>(pdu.data()), pdu.size()};
}

// The value byte of a one-byte field.
std::optional<uint8_t> ByteField(const std::string& pdu, uint8_t code) {
  // The field comes back with its code at index 0 and its value from index 1, so fewer than two
  // bytes means there is no value.
  std::vector<uint8_t> field;
  if (!FindWspHeader(Bytes(pdu), code, field, 1000) || field.size() < 2) return std::nullopt;
  return field[1];
}

// A field whose value is plain text (its first byte 0x20 to 0x7F), up to size characters.
std::string PlainField(const std::string& pdu, uint8_t code, size_t size = 99) {
  std::vector<uint8_t> field;
  if (!FindWspHeader(Bytes(pdu), code, field, 4096) || field.size() < 2) return {};
  // Another first byte means a value that is not plain text, such as a length or a coded number.
  // It counts as absent, and the callers then leave the header line out.
  if (field[1] < 0x20 || field[1] > 0x7F) return {};
  std::string text;
  for (size_t i = 1; i < field.size() && field[i] != 0 && text.size() < size; ++i)
    text += static_cast<char>(field[i]);
  return HeaderSafe(text);
}

// The subject as UTF-8 (encoded strings converted), up to 149 characters of the PDU's text.
std::string PduSubject(const std::string& pdu) {
  // Two bytes or fewer are the field code and at most one byte of value, which is no subject. The
  // cut to 149 comes before the conversion, so the UTF-8 result can be longer than that. Text in a
  // character set without a known name stays as it is.
  std::vector<uint8_t> field;
  if (!FindWspHeader(Bytes(pdu), 0x96, field, 4096) || field.size() <= 2) return {};
  const uint8_t* p = field.data() + 1;
  std::optional<MmsEncodedString> decoded = DecodeMmsEncodedString(p, field.data() + field.size());
  if (!decoded) return {};
  std::string text = decoded->text.substr(0, 149);
  if (decoded->has_charset) {
    std::string charset(GetCharsetNameForMibEnum(decoded->mib));
    if (!charset.empty()) mime::ConvertToUtf8(charset, text);
  }
  return text;
}

// The Content-Type value and the body after it, when the PDU has one.
bool SplitContent(const std::string& pdu, std::string_view& type, std::string_view& body) {
  // Walks the headers from the start of the PDU up to Content-Type (0x84), the last header of an
  // MMS PDU, so all that follows is the body. Both results are views into pdu, which must not
  // change while they are used.
  const uint8_t* begin = reinterpret_cast<const uint8_t*>(pdu.data());
  const uint8_t* p = begin;
  const uint8_t* end = begin + pdu.size();
  while (p < end) {
    const uint8_t code = *p;
    if (code & 0x80) {
      ++p;
    } else {
      p = SkipWspHeaderValue(p, end);  // an application header's name
    }
    const uint8_t* value = p;
    // A skip that does not move past value ends the walk in the checks below; without them a
    // broken header could keep the loop on one spot.
    p = SkipWspHeaderValue(p, end);
    if (code == 0x84) {
      if (p <= value) return false;
      type = std::string_view(pdu).substr(value - begin, p - value);
      body = std::string_view(pdu).substr(p - begin);
      return true;
    }
    if (p <= value) return false;
  }
  return false;
}

// Writes one folded header: each address after the first starts a new line with a space, which
// mail readers take as a continuation. An empty list gives no line at all.
std::string AddressList(std::string_view name, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return {};
  std::string line = std::string(name) + ": ";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i) line += ",\r\n ";
    line += addresses[i];
  }
  return line + "\r\n";
}

// Takes the entries of entry.roles that start with role ("TO:" or "CC:", letter case ignored) and
// cuts that prefix. It goes over the whole entry and not just the batch, so each batch of one
// message shows the same lists.
std::string RoleLines(const BatchSettings& b, const RouteEntry& entry, std::string_view role) {
  std::vector<std::string> addresses;
  for (const std::string& r : entry.roles) {
    if (!StartsWithNoCase(r, role)) continue;
    std::string_view a = std::string_view(r).substr(role.size());
    while (!a.empty() && (a[0] == ' ' || a[0] == '\t')) a.remove_prefix(1);
    addresses.push_back(HeaderAddress(b, a));
  }
  return AddressList(role == "TO:" ? "To" : "Cc", addresses);
}

// The value goes in as it is; callers pass text whose variable parts have been through HeaderSafe.
std::string Quoted(std::string_view name, std::string_view value) {
  return std::string(name) + ": \"" + std::string(value) + "\"\r\n";
}

std::string Line(std::string_view name, std::string_view value) {
  return std::string(name) + ": " + std::string(value) + "\r\n";
}

// Shared by forwards and reports, so a reply can reach the same application; a field that is
// absent or not plain text gives no line.
std::string ApplicLines(const std::string& pdu) {
  std::string out;
  if (std::string v = PlainField(pdu, 0xB7); !v.empty()) out += Line("X-Mms-Applic-ID", v);
  if (std::string v = PlainField(pdu, 0xB8); !v.empty()) out += Line("X-Mms-Reply-Applic-ID", v);
  if (std::string v = PlainField(pdu, 0xB9); !v.empty()) out += Line("X-Mms-Aux-Applic-Info", v);
  return out;
}

// MM4_delivery_report.REQ or MM4_read_reply_report.REQ for the batch's first recipient.
std::string BuildReport(const BatchSettings& b, const RouteEntry& entry, size_t first) {
  const bool delivery = entry.message_type == routes::kMmsDeliveryInd;
  char id[200];
  // Two fresh ids and the host name form an id such as "0000001A.0000001B@host". It names the
  // report itself, as transaction id and as Message-ID, while X-Mms-Message-ID carries the id
  // stored on the entry.
  const uint32_t a = routes::Services().next_unique_id();
  const uint32_t c = routes::Services().next_unique_id();
  std::snprintf(id, sizeof id, "%08X.%08X@%s", a, c,
                HeaderSafe(routes::Services().host_name()).c_str());
  // Stays when the status field is missing or holds another value, 0x83 for example. The body text
  // below compares with "Retrieved", so that word must stay the same in both places.
  std::string status = "Indeterminate";
  if (std::optional<uint8_t> v = ByteField(entry.mms, 0x95)) {
    if (*v == 0x80) status = "Expired";
    if (*v == 0x81) status = "Retrieved";
    if (*v == 0x82) status = "Rejected";
  }
  // Only 0x81 changes this; a missing field counts as read.
  std::string read_status = "Read";
  if (std::optional<uint8_t> v = ByteField(entry.mms, 0x9B); v && *v == 0x81)
    read_status = "Deleted without being read";
  const std::string recipient = HeaderSafe(entry.recipients[first]);
  std::string t;
  if (!b.generic) {
    t += Line("X-Mms-3GPP-MMS-Version", b.version);
    t += delivery ? "X-Mms-Message-Type: MM4_delivery_report.REQ\r\n"
                  : "X-Mms-Message-Type: MM4_read_reply_report.REQ\r\n";
    t += Quoted("X-Mms-Transaction-ID", id);
    t += Quoted("X-Mms-Message-ID", HeaderSafe(entry.message_id));
    t += Line("X-Mms-Ack-Request", b.ack ? "Yes" : "No");
  }
  t += "Message-ID: <" + std::string(id) + ">\r\n";
  t += Line("Date", FormatRfc822Date());
  // The originator system is the sender of the report mail, while From names the entry's sender;
  // generic mail has no Sender line.
  if (!b.generic) t += Line("Sender", b.originator);
  t += Line("From", b.generic ? GenericSender(b, entry.sender) : HeaderSafe(entry.sender));
  t += Line("To", HeaderAddress(b, recipient));
  if (!b.generic) {
    if (delivery) {
      t += Line("X-Mms-MM-Status-Code", status);
      t += Line("X-Mms-Status-text", status);
    } else {
      t += Line("X-Mms-Read-Status", read_status);
    }
    t += ApplicLines(entry.mms);
  }
  // PlainField returns nothing for a subject with a character set, so such a report goes out
  // without a Subject line.
  if (std::string s = PlainField(entry.mms, 0x96, 149); !s.empty()) t += Line("Subject", s);
  t += "\r\n";
  if (!b.extra_header.empty()) t += b.extra_header + "\r\n";
  // The text for human readers. Only "Retrieved" is worded as a success; the other three states
  // read as FAILED.
  if (delivery) {
    t += status == "Retrieved" ? "MMS message delivery to " + recipient + " was successful\r\n"
                               : "MMS message delivery to " + recipient + " FAILED\r\n";
  } else {
    t += "MMS message was " + read_status + " by recipient\r\n";
  }
  return t;
}

// What BuildForward hands back: the mail text before dot stuffing, and the sender that SendBatch
// turns into MAIL FROM.
struct Forward {
  std::string text;
  std::string sender;  // forward sender, empty for none
};

// Null means that no class header is written. That covers 0x80, the personal class of the MMS
// encoding, and a class given as text.
const char* ClassName(uint8_t v) {
  switch (v) {
    case 0x81: return "Advertisement";
    case 0x82: return "Informational";
    case 0x83: return "Auto";
    default: return nullptr;
  }
}

// Null for a value outside the three, and the priority header is then left out.
const char* PriorityName(uint8_t v) {
  switch (v) {
    case 0x80: return "Low";
    case 0x81: return "Normal";
    case 0x82: return "High";
    default: return nullptr;
  }
}

// MM4_forward.REQ (or its generic form); false with error set when the content cannot be
// converted.
bool BuildForward(const RouteThreadState& state, RouteEntry& entry, const BatchSettings& b,
                  size_t first, size_t end, std::string_view type, std::string_view body,
                  Forward& f, std::string& error) {
  // Lays the content out as one part of a WSP multipart: length of the type, length of the body,
  // then both. A type of 5 bytes and a body of 200 start with 05 81 48, as 200 is 1 * 128 + 72.
  std::vector<uint8_t> wrapped;
  EncodeUintvar(static_cast<uint32_t>(type.size()), wrapped);
  EncodeUintvar(static_cast<uint32_t>(body.size()), wrapped);
  wrapped.insert(wrapped.end(), type.begin(), type.end());
  wrapped.insert(wrapped.end(), body.begin(), body.end());
  mime::MimeOptions options;
  options.mm4_quoted_printable_ok = RelaySettingsRecord().mm4_quoted_printable_ok;
  const mime::MimeConversion mime = mime::ConvertWspMultipartToMime(wrapped, {}, false, options);
  if (!mime.ok || mime.content_type.empty() || mime.body.empty()) {
    error = "MM4 - error decoding message";
    return false;
  }
  const std::string id = entry.message_id;
  // The part before '@', used for the transaction id; an id without '@' is taken whole.
  const std::string local_id = HeaderSafe(MessageIdToFileName(id.substr(0, id.find('@'))));
  std::string id_form = HeaderSafe(MessageIdToFileName(id));
  // Batches of one entry share its message id, so a later batch adds the index of its first
  // recipient: ".x20" for the batch that starts at recipient 20. The first batch keeps the bare
  // id.
  if (first > 0) id_form += ".x" + std::to_string(first);

  const routes::RouteSettings& s = state.settings;
  std::string sender = HeaderSafe(entry.sender);
  // The route's own address replaces the sender when forced or when there is none. It may be empty
  // too; the mail then has no Sender or From line, and SendBatch takes the originator for the
  // envelope.
  if (s.force_sender_address || sender.empty()) sender = HeaderSafe(s.sender_address.substr(0, 149));
  sender = WithPlmn(sender);
  if (b.generic && !sender.empty()) sender = GenericSender(b, sender);
  f.sender = sender;

  std::string subject = PduSubject(entry.mms);
  // The order matters: first the default text for an empty subject, then the embedded sender, then
  // the copy on the entry. HeaderSafe comes last, so the entry keeps the text from before it.
  if (subject.empty()) subject = TranslateTextMultimediaMessage(50);
  if (s.force_sender_address && s.embed_sender_address)
    routes::ApplyEmbeddedSender(entry.sender, subject);
  entry.subject = subject;
  subject = HeaderSafe(subject);

  std::string t;
  if (!b.generic) {
    t += Line("X-Mms-3GPP-MMS-Version", b.version);
    t += "X-Mms-Message-Type: MM4_forward.REQ\r\n";
    // With one recipient per mail the transaction id ends in the recipient, with a leading '+'
    // written as 'p': "+1234" gives "-p1234". Otherwise a later batch ends in its first index and
    // the first batch has no ending.
    if (s.max_recips == 1) {
      std::string r = HeaderSafe(entry.recipients[first]);
      if (!r.empty() && r[0] == '+') r = "p" + r.substr(1);
      t += Quoted("X-Mms-Transaction-ID", local_id + "-" + r);
    } else if (first > 0) {
      t += Quoted("X-Mms-Transaction-ID", local_id + "-" + std::to_string(first));
    } else {
      t += Quoted("X-Mms-Transaction-ID", local_id);
    }
    t += Quoted("X-Mms-Message-ID", id_form);
    t += Line("X-Mms-Ack-Request", b.ack ? "Yes" : "No");
    t += Line("X-Mms-Originator-System", b.originator);
  }
  t += "Message-ID: <" + id_form + ">\r\n";
  t += Line("Date", FormatRfc822Date());
  if (!sender.empty()) {
    if (!b.generic) t += Line("Sender", Has(sender, "@") ? sender : sender + "@" + b.mapped_domain);
    t += Line("From", sender);
  }
  // The To line only shows recipients; delivery goes by the envelope addresses SendBatch builds.
  if (Has(b.domain, "@")) {
    t += Line("To", b.domain);
  } else if (s.support_cc && !s.force_bcc) {
    t += RoleLines(b, entry, "TO:");
    t += RoleLines(b, entry, "CC:");
  } else if (entry.recipients.size() > 10) {
    // The count is that of the whole entry, not of the batch: 11 recipients sent in batches of 5
    // still show the sender here, so no recipient sees the others.
    t += Line("To", sender);
  } else {
    std::vector<std::string> to;
    for (size_t i = first; i < end; ++i) to.push_back(HeaderAddress(b, entry.recipients[i]));
    t += AddressList("To", to);
  }
  if (!b.generic) {
    // This block copies a header only when the PDU has the field with a known value; nothing is
    // made up for a missing one. In the yes/no fields 0x80 is yes and 0x81 is no.
    if (auto v = ByteField(entry.mms, 0x8A); v && ClassName(*v))
      t += Line("X-Mms-Message-Class", ClassName(*v));
    if (auto v = ByteField(entry.mms, 0x8F); v && PriorityName(*v))
      t += Line("X-Mms-Priority", PriorityName(*v));
    if (auto v = ByteField(entry.mms, 0x86); v && (*v == 0x80 || *v == 0x81))
      t += Line("X-Mms-Delivery-Report", *v == 0x80 ? "Yes" : "No");
    if (auto v = ByteField(entry.mms, 0x90);
        v && (*v == 0x80 || *v == 0x81) && RelaySettingsRecord().enable_read_receipt)
      t += Line("X-Mms-Read-Reply", *v == 0x80 ? "Yes" : "No");
    t += ApplicLines(entry.mms);
  }
  // Header lines carry ASCII only, so a subject with eight-bit characters goes out as a UTF-8
  // encoded word; PduSubject has already converted the text.
  if (HasEightBitChars(subject)) {
    std::string encoded = subject;
    QuotedPrintableEncode(encoded);
    t += "Subject: =?utf-8?Q?" + encoded + "?=\r\n";
  } else {
    t += Line("Subject", subject);
  }
  if (!b.extra_header.empty()) t += b.extra_header + "\r\n";
  Log(kTag, t);  // the header block, for the operator
  t += "Content-Type: " + mime.content_type + "\r\n";
  t += mime.headers + "\r\n";
  t += mime.body + "\r\n";
  f.text = std::move(t);
  return true;
}

// A reply of several lines is cut to its first, which becomes the reason noted for each refused
// recipient.
std::string FirstLine(std::string_view reply) {
  return HeaderSafe(reply.substr(0, reply.find_first_of("\r\n")));
}

}  // namespace

// Sends recipients first to end - 1 as one mail. The mail is built before a socket is touched, so
// content that cannot be sent costs no connection. Each path reports its result to the route
// services: dropped, refused per recipient, failed connection, failed message or delivered. At the
// end the connection goes back to state or is closed.
void Mm4RouteSection::SendBatch(RouteThreadState& state, RouteEntry& entry, size_t first,
                                size_t end, std::string& work) {
  using routes::RouteConnectionFailure;
  using routes::RouteMessageFailure;
  const routes::RouteSettings& s = state.settings;
  const bool report = routes::IsMmsReportType(entry.message_type);
  if (report && s.disable_delivery_report) {
    routes::RouteDropReport(state, entry, first);
    return;
  }
  // A report concerns a single recipient, so the batch shrinks to the first one; the calls after
  // the transaction use this end too.
  if (report) end = first + 1;
  const BatchSettings b = ReadBatchSettings(state, entry);
  const char* timeout_text = entry.message_type == routes::kMmsDeliveryInd
                                 ? "MM4 - Timeout during message transmission"
                                 : "MM4 - timeout during message transmission";
  Forward f;
  std::string mail_from;
  std::vector<std::string> rcpt;
  if (report) {
    f.text = BuildReport(b, entry, first);
    mail_from = b.originator;
    rcpt.push_back(EnvelopeAddress(b, entry.recipients[first]));
  } else {
    std::string_view type, body;
    if (!SplitContent(entry.mms, type, body)) {
      // A PDU without a Content-Type would fail in the same way at each new try, so its recipients
      // are refused for good instead of the batch counting as failed.
      for (size_t i = first; i < end; ++i)
        routes::RouteRecipientRefused(state, entry, i, "Invalid Message Format", "FAILED");
      return;
    }
    std::string error;
    if (!BuildForward(state, entry, b, first, end, type, body, f, error)) {
      Log(kTag, error);
      RouteConnectionFailure(state, entry, error);
      return;
    }
    // Without a sender the originator system stands in: "@domain" is no address a server takes.
    mail_from = f.sender.empty()       ? b.originator
                : Has(f.sender, "@") ? f.sender
                                     : f.sender + "@" + b.mapped_domain;
    for (size_t i = first; i < end; ++i) rcpt.push_back(EnvelopeAddress(b, entry.recipients[i]));
  }
  // A line that starts with a dot would otherwise be able to end the SMTP data early. The stuffed
  // size is also the one reported for a delivered batch.
  const std::string data = DotStuffed(f.text);

  // The connection: the kept one when it still stands, else a new one.
  size_t cut = work.find('/');
  // Only host and port are wanted, so "host:2525/path" becomes "host:2525"; a backslash counts
  // only when there is no slash. This shortens the caller's string, and the connect error below
  // shows the short form.
  if (cut == std::string::npos) cut = work.find('\\');
  if (cut != std::string::npos) work.resize(cut);
  std::string host;
  uint16_t port = 0;
  ResolveLocalWebAddress(work, host, port, true);
  // The usual SMTP port when the address names none.
  if (port == 0) port = 25;
  SmtpLink link{-1, nullptr, kTag, Log};
  // Ownership moves from state to link here. The two fields are cleared at once, so that the
  // socket has one owner whichever way this batch ends, and only a good end puts it back.
  if (s.use_keep_alive && state.kept_socket >= 0) {
    if (IsSocketAlive(state.kept_socket)) {
      Log(kTag, "Re-using keep-alive connection");
      link.sock = state.kept_socket;
      link.session = state.ssl_session;
      entry.reused_keep_alive = true;
    } else {
      Log(kTag, "Error Re-using keep-alive connection");
      CloseKeptConnection(state);
    }
    state.kept_socket = -1;
    state.ssl_session = nullptr;
  }
  if (link.sock < 0) {
    // Until release() the UniqueFd closes the socket on the early returns; after it, link owns the
    // socket and SmtpClose has to end it.
    platform::UniqueFd sock = NewSmtpSocket();
    if (!sock.valid()) {
      Log(kTag, "MM4 - general socket error");
      RouteConnectionFailure(state, entry, "MM4 - general socket error");
      return;
    }
    if (InetServerConnect(sock.get(), host, port) != 0) {
      const std::string error = "MM4 - unable to connect to server " + work;
      Log(kTag, error);
      RouteConnectionFailure(state, entry, error);
      return;
    }
    link.sock = sock.release();
    // A hello the server refuses is a message failure: the connection itself was made.
    if (!SmtpReply(link, kGreetingTimeout) ||
        !SmtpHello(link, s.user_name, s.password, host, routes::RouteVerifiesPeer(state.route))) {
      // The counter is put back after the call, whatever RouteMessageFailure does to it, since the
      // server was reached.
      const uint32_t connection_failures = state.connection_failures;
      RouteMessageFailure(state, entry, timeout_text);
      state.connection_failures = connection_failures;
      SmtpClose(link);
      return;
    }
  }
  // Reached only with a live kept connection or a new one whose greeting and hello went through.
  state.connection_failures = 0;

  // Three results: delivered; rejected, with the server's reply; or neither, when the exchange
  // broke off without a verdict and the whole message counts as failed.
  SmtpOutcome outcome = SmtpTransaction(link, mail_from, rcpt, data);
  bool keep = false;
  if (outcome.delivered) {
    // Recorded before RSET or QUIT is sent, so trouble while ending the session cannot turn a
    // delivered mail into a failed one that is sent again.
    routes::RouteBatchDelivered(state, entry, first, end, data.size(),
                                !report ? "MMSOUT"
                                : entry.message_type == routes::kMmsDeliveryInd
                                    ? "MMSOUT-DeliveryReport"
                                    : "MMSOUT-ReadReport");
    // RSET clears the session for the next mail and QUIT ends it. The connection is kept only when
    // keep-alive is on, the reply came and the socket still stands.
    keep = SmtpCommand(link, s.use_keep_alive ? "RSET" : "QUIT") &&
           SmtpReply(link, kEndTimeout) && s.use_keep_alive && IsSocketAlive(link.sock);
  } else if (outcome.rejected) {
    const std::string text = FirstLine(outcome.reply);
    for (size_t i = first; i < end; ++i)
      routes::RouteRecipientRefused(state, entry, i, text, "FAILED");
  } else {
    RouteMessageFailure(state, entry, timeout_text);
  }
  if (keep) {
    // Hands socket and session back to state for the next batch; no older kept socket is
    // overwritten, as it was taken over or closed above.
    state.kept_socket = link.sock;
    state.ssl_session = link.session;
  } else {
    SmtpClose(link);
  }
}

// Does nothing without a kept socket, so it can be called twice. QUIT is a courtesy to a live
// peer: its reply is read but not judged, and the socket is closed either way.
void Mm4RouteSection::CloseKeptConnection(RouteThreadState& state) {
  if (state.kept_socket < 0) return;
  SmtpLink link{state.kept_socket, state.ssl_session, kTag, Log};
  if (IsSocketAlive(link.sock) && SmtpCommand(link, "QUIT")) SmtpReply(link, kEndTimeout);
  SmtpClose(link);
  state.kept_socket = -1;
  state.ssl_session = nullptr;
}

// One object serves the whole protocol. That works because the class has no fields: the kept
// socket and session live in the RouteThreadState passed to each call.
void RegisterMm4Route() {
  routes::RegisterRouteSection(routes::RouteProtocol::kMM4, std::make_shared<Mm4RouteSection>());
}

}  // namespace mm4
