// MM1 and EAIF submission, the forward of a stored message included.
#include "relay/mm1/mm1_submission.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

#include "http/http_client.h"
#include "http/http_message.h"
#include "mime/relay_charsets.h"
#include "mms/mms_content_gates.h"
#include "mms/mms_headers.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/queue_file.h"
#include "relay/core/address_match.h"
#include "relay/core/recipient_routing.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_headers.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_web_request.h"
#include "relay/deliver/delivery_engine.h"
#include "relay/deliver/store_id.h"
#include "relay/mm1/retrieval.h"
#include "relay/mm1/submitter_identity.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "text/charset.h"
#include "text/text_compare.h"
#include "text/text_format.h"
#include "wap/wsp_codec.h"

namespace {

constexpr const char* kTag = "ThreadProcessConnection";
constexpr size_t kMaxRecipients = 1000000;

// The span points into the caller's string, which must outlive it and stay unchanged meanwhile.
std::span<const uint8_t> Bytes(std::string_view pdu) {
  return {reinterpret_cast<const uint8_t*>(pdu.data()), pdu.size()};
}

bool HasHeader(std::string_view pdu, uint8_t code) {
  std::vector<uint8_t> header;
  return FindWspHeader(Bytes(pdu), code, header, 2048);
}

std::string HexDump(std::string_view bytes) {
  std::string out;
  // unsigned char keeps bytes from 0x80 up from being sign-extended, so 0x8C is written as 8C.
  for (unsigned char c : bytes) out += Printf("%02X ", c);
  return out;
}

// The EAIF answers: a bare status line with the Nokia version header.
void SendEaif(const RelayRequest& req, const char* status, std::string_view message_id = {}) {
  std::string text = std::string(req.http11 ? "HTTP/1.1" : "HTTP/1.0") + " " + status + "\r\n" +
                     (req.keep_alive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n") +
                     "Content-Length: 0\r\n";
  // Only the accepted message's answer carries an id, and only that answer is logged.
  if (!message_id.empty()) text += "X-Nokia-MMSC-Message-Id: " + std::string(message_id) + "\r\n";
  text += "X-Nokia-MMSC-Version: 2.0\r\n\r\n";
  if (!message_id.empty()) DebugLog(kTag, text);
  SendData(req.sock, req.session, text);
}

void SendConfirmation(const RelayRequest& req, uint8_t type, std::string_view original_body,
                      uint8_t status, std::string_view text, std::string_view message_id = {}) {
  const std::string pdu =
      BuildMm1Confirmation(type, Bytes(original_body), req.mms_version, status, text, message_id);
  DebugLog(kTag, HexDump(pdu));
  SendMm1Confirmation(req, pdu);
}

// Cuts trailing blanks and control bytes.
void TrimEnd(std::string& text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();
}

// Adds the addresses of one To/Cc/Bcc value (at v, up to end).
void AddAddresses(const uint8_t* v, const uint8_t* end, const std::string& prefix,
                  std::vector<std::string>& list) {
  // The first byte tells the form: up to 0x1F a length with a charset follows, from 0x20 to 0x7F
  // the text begins right here, and zero or 0x80 and up holds no address.
  if (v >= end || *v >= 0x80 || *v == 0) return;
  const uint8_t* text_end = end;
  if (*v <= 0x1F) {
    std::optional<uint32_t> length;
    const uint8_t* p = v;
    // 0x1F says that the length follows as a uintvar; a smaller byte is the length itself.
    if (*p == 0x1F) {
      ++p;
      length = DecodeUintvar(p, end);
    } else {
      length = *p++;
    }
    // A length that runs past the field would put text_end outside the PDU, so the whole value is
    // ignored.
    if (!length || *length > static_cast<size_t>(end - p)) return;
    text_end = p + *length;
    // Moves p past the charset number to the text. The number itself is not used: the address
    // bytes are taken as they are.
    if (!DecodeIntegerValue(p, text_end)) return;
    v = p;
  }
  std::string text(reinterpret_cast<const char*>(v), text_end - v);
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  size_t pos = 0;
  // One value may name several recipients: "a@x;b@y" with the prefix "CC: " adds "CC: a@x" and
  // "CC: b@y". Empty parts are left out.
  while (pos <= text.size()) {
    size_t sep = text.find_first_of(",;", pos);
    if (sep == std::string::npos) sep = text.size();
    std::string part = text.substr(pos, sep - pos);
    pos = sep + 1;
    while (!part.empty() && part[0] == ' ') part.erase(0, 1);
    DebugLogF(kTag, "%s%s", prefix.c_str(), part.c_str());
    TrimEnd(part);
    // The type suffix is cut from mail addresses only: "a@x/TYPE=T" becomes "a@x", while a phone
    // number keeps its suffix in the list.
    if (part.find('@') != std::string::npos) {
      const size_t type = FindNoCasePlain(part, "/TYPE=");
      if (type != std::string::npos) part.resize(type);
    }
    if (!part.empty() && list.size() < kMaxRecipients) list.push_back(prefix + part);
    if (sep == text.size()) break;
  }
}

// The From of a value-length form with the address-present token.
void ReadFrom(const uint8_t* v, const uint8_t* end, std::string& from) {
  const uint8_t* p = v;
  std::optional<uint32_t> length;
  if (p >= end) return;
  if (*p == 0x1F) {
    ++p;
    length = DecodeUintvar(p, end);
  } else if (*p < 0x1F) {
    length = *p++;
  } else {
    return;
  }
  // Only the token 0x80 is followed by an address; with any other, from keeps its value. The
  // length is tested before *p is read, so the token lies inside the field.
  if (!length || *length > static_cast<size_t>(end - p) || *length == 0 || *p != 0x80) return;
  const uint8_t* value_end = p + *length;
  ++p;
  // A small byte after the token starts a nested value with its own length and charset number;
  // otherwise the address is plain text.
  if (p < value_end && *p <= 0x1F) {
    const uint8_t* q = p;
    std::optional<uint32_t> inner;
    if (*q == 0x1F) {
      ++q;
      inner = DecodeUintvar(q, value_end);
    } else {
      inner = *q++;
    }
    if (!inner || *inner > static_cast<size_t>(value_end - q)) return;
    const uint8_t* text_end = q + *inner;
    std::optional<uint32_t> mib = DecodeIntegerValue(q, text_end);
    std::string text(reinterpret_cast<const char*>(q), text_end - q);
    text = text.substr(0, std::min(text.find('\0'), size_t{101}));
    // 106 is the IANA number of UTF-8, taken when the charset number cannot be decoded.
    std::string charset(GetCharsetNameForMibEnum(mib.value_or(106)));
    mime::ConvertToUtf8(charset, text);
    // Cut a second time because the conversion can lengthen the text: 60 accented Latin-1 letters
    // become 120 bytes.
    from = text.substr(0, 101);
    return;
  }
  std::string text(reinterpret_cast<const char*>(p), value_end - p);
  text.resize(std::min(text.find('\0'), text.size()));
  from = ExtractEMailAddress(text).substr(0, 101);
}

// Returns a view into entry without its prefix: "BCC: +1555" gives "+1555". A "D-TO: " or "D-CC: "
// entry sets *display and keeps its prefix, since it is shown to the recipients but not delivered
// to.
std::string_view DeliverableAddress(std::string_view entry, bool* display) {
  *display = StartsWithNoCase(entry, "D-TO: ") || StartsWithNoCase(entry, "D-CC: ");
  size_t start = 0;
  if (StartsWithNoCase(entry, "TO: ") || StartsWithNoCase(entry, "CC: ")) start = 4;
  if (StartsWithNoCase(entry, "BCC: ")) start = 5;
  while (start < entry.size() && entry[start] == ' ') ++start;
  return entry.substr(start);
}

// A stored message of this relay named by a content location: its PDU and record path. The
// location must name this relay (HostName or one of this machine's addresses) and a store id.
bool ReadOwnStoredMessage(std::string_view location, std::string& pdu, std::string& ini) {
  std::string_view url = location;
  if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) return false;
  // The scheme test above guarantees that "://" is found.
  url.remove_prefix(url.find("://") + 3);
  const size_t slash = url.find('/');
  if (slash == std::string_view::npos) return false;
  std::string host(url.substr(0, slash));
  // A port is not compared, so the relay's own name matches with any port.
  const size_t colon = host.find(':');
  if (colon != std::string::npos) host.resize(colon);
  const std::string own = TolvexIniGetProfileString("TOLVEX", "HostName", "X", 250);
  if (!EqualsNoCase(host, own) && !IsLocalHostAddress(host)) return false;
  std::string_view path = url.substr(slash + 1);
  const size_t query = path.find('?');
  // Declared out here because path may become a view into it and is used until the end of the
  // function.
  std::string expanded;
  if (query != std::string_view::npos) {
    // The compact form of a notification's location names the same stored file.
    expanded = ExpandCompactPath(path.substr(0, query), path.substr(query + 1));
    path = expanded.empty() ? path.substr(0, query) : std::string_view(expanded).substr(0, 24);
  }
  // YYYYMMDD/HH/XXXXXXXX.MMS and nothing else: no other file is reachable from a location.
  if (path.size() != 24 || !EqualsNoCase(path.substr(20), ".MMS")) return false;
  // With the length fixed at 24, positions 0 to 7 and 9 to 10 must be digits, 8 and 11 slashes,
  // and 12 to 19 hex digits.
  for (size_t i = 0; i < 20; ++i) {
    const char c = path[i];
    const bool ok = (i == 8 || i == 11) ? c == '/'
                    : i < 11            ? (c >= '0' && c <= '9')
                                        : IsHexDigit(c);
    if (!ok) return false;
  }
  // The first 20 characters are the common stem, so the message and its record differ only in the
  // extension.
  const std::string base = GetTolvexDataDirectory() + std::string(path.substr(0, 20));
  ini = base + ".INI";
  return platform::ReadWholeFile(base + ".MMS", pdu, 64u << 20);
}

// The copy of every header of the given codes in [p, end) up to Content-Type; the position of
// the Content-Type field (end when none) in *content_type.
void CopyHeaders(const uint8_t* p, const uint8_t* end, std::initializer_list<uint8_t> codes,
                 std::string& out, const uint8_t** content_type, int* sent_by = nullptr) {
  *content_type = end;
  while (p < end) {
    const uint8_t code = *p;
    if (code == 0x84) {
      *content_type = p;
      return;
    }
    // The inner call steps over the field's code, the outer one over its value, so next is the
    // start of the following field.
    const uint8_t* next = SkipWspHeaderValue(SkipWspHeaderValue(p, end), end);
    for (uint8_t c : codes) {
      if (c == code) {
        out.append(reinterpret_cast<const char*>(p), next - p);
        // Counts the earlier forwards; the caller numbers its own entry from this.
        if (code == 0xA0 && sent_by) ++*sent_by;
      }
    }
    // A value that does not advance would keep a damaged PDU in this loop for good.
    if (next <= p) break;
    p = next;
  }
}

// Turns an m-forward-req into an m-send-req of the stored message it names. 0 when done, else
// the status to answer.
uint8_t BuildForwardedRequest(RelayRequest& req, const SubmitterIdentity& id) {
  // A view into req.request, valid until the request is replaced at the end.
  const std::string_view body = req.Body();
  std::vector<uint8_t> location;
  // The header comes back with its code in front, so the value starts at index 1 and fewer than
  // two bytes mean no value.
  if (!FindWspHeader(Bytes(body), 0x83, location, 2048) || location.size() < 2) {
    DebugLog(kTag, "Forward request missing content-location header");
    return 0xE4;
  }
  std::string url(reinterpret_cast<const char*>(location.data() + 1), location.size() - 1);
  url.resize(std::min(url.find('\0'), url.size()));
  std::string fetched;
  std::string ini;
  // Only a message of this relay's store that the forwarder received.
  const bool own = ReadOwnStoredMessage(url, fetched, ini) && !id.account.empty() &&
                   !quendal::IniGetString(ini, "Recipient Status", id.account, "", 50).empty();
  // A message that does not exist and one the submitter never received get the same answer.
  // Without an account nothing can be forwarded, as the record is searched by account.
  if (!own) {
    DebugLog(kTag, "Unable to retrieve message");
    return 0xE4;
  }
  std::vector<uint8_t> type;
  if (!FindWspHeader(Bytes(fetched), 0x8C, type, 2048) || type.size() < 2) {
    DebugLog(kTag, "Forwarded message missing message type header");
    return 0xE4;
  }
  if (type[1] != 0x84) {
    DebugLog(kTag, "Forwarded message is not in m-retrieve-conf format");
    return 0xE4;
  }
  // Message type, transaction id and version have to open an MMS PDU in this order, so they are
  // written before any copied header.
  std::string pdu = "\x8C\x80";
  std::vector<uint8_t> tid;
  if (FindWspHeader(Bytes(body), 0x98, tid, 500) && !tid.empty()) {
    pdu.append(reinterpret_cast<const char*>(tid.data()), tid.size());
  } else {
    // Without a transaction id the text "nil" takes its place; the NUL that must end it is added
    // separately.
    pdu.append("\x98nil", 4);
    pdu.push_back('\0');
  }
  pdu.push_back(static_cast<char>(0x8D));
  pdu.push_back(static_cast<char>(req.mms_version));
  // A From with nothing but the token 0x81. ReadFrom passes over it, so the sender stays the
  // identified submitter. The explicit length keeps append from relying on a terminating NUL.
  pdu.append("\x89\x01\x81", 3);
  const uint8_t* ignored = nullptr;
  const uint8_t* b = Bytes(body).data();
  // The recipients come from the forward request. The stored message's own To, Cc and Bcc are not
  // in the second list, so they do not receive it again.
  CopyHeaders(b, b + body.size(), {0x81, 0x82, 0x97}, pdu, &ignored);
  const uint8_t* f = Bytes(fetched).data();
  const uint8_t* f_end = f + fetched.size();
  const uint8_t* content_type = f_end;
  int sent_by = 0;
  CopyHeaders(f, f_end, {0x8A, 0x8F, 0x96, 0xA0, 0xA1}, pdu, &content_type, &sent_by);
  if (content_type >= f_end) {
    DebugLog(kTag, "Could not locate content-type header in forwarded message");
    return 0xE2;
  }
  std::vector<uint8_t> from;
  // Below 100, the number added to 0x80 stays within one byte (at most 0xE3). Past that the
  // message is still forwarded, but without a new entry. Three bytes are the least for code,
  // length and token.
  if (sent_by < 100 && FindWspHeader(Bytes(fetched), 0x89, from, 2048) && from.size() >= 3) {
    // The From value: a length (one byte, or 1F and a uintvar), then the token.
    const uint8_t* p = from.data() + 1;
    const uint8_t* end = from.data() + from.size();
    const uint8_t* q = p;
    std::optional<uint32_t> length;
    if (*q == 0x1F) {
      ++q;
      length = DecodeUintvar(q, end);
    } else if (*q < 0x1F) {
      length = *q++;
    }
    if (length && q < end && *q == 0x80) {
      std::string header = "\xA0";
      header.append(reinterpret_cast<const char*>(p), end - p);
      // The number overwrites the token, byte for byte, so the copied length stays right. With a
      // one-byte length q - p is 1 and the token is at index 2; after two earlier forwards it
      // becomes 0x82.
      header[1 + (q - p)] = static_cast<char>(0x80 + sent_by);
      pdu += header;
      const time_t now = platform::FromLocalTime(platform::LocalTimeNow());
      if (now != static_cast<time_t>(-1)) {
        std::vector<uint8_t> date;
        EncodeLongInteger(static_cast<uint32_t>(now), date);
        if (!date.empty() && date.size() <= 9) {
          pdu.push_back(static_cast<char>(0xA1));
          // The length counts the number byte as well as the date: a date of 5 bytes gives 6.
          pdu.push_back(static_cast<char>(date.size() + 1));
          pdu.push_back(static_cast<char>(0x80 + sent_by));
          pdu.append(reinterpret_cast<const char*>(date.data()), date.size());
        }
      }
    }
  }
  // A Content-Type code as the very last byte has no value and no parts after it.
  if (content_type + 1 >= f_end) {
    DebugLog(kTag, "Corrupt Message, pointer past end of message");
    return 0xE2;
  }
  // Content-Type closes the headers and the parts follow it, so everything from there on is copied
  // unchanged and nothing may be added after it.
  pdu.append(reinterpret_cast<const char*>(content_type), f_end - content_type);
  // pdu was built in a string of its own, because body and b still point into the request replaced
  // here. The HTTP header is kept, so req.Body() now yields the new PDU.
  req.request = req.request.substr(0, req.header_length) + pdu;
  return 0;
}

}  // namespace

// With listed set, the real recipients came from the HTTP header: To and Cc of the PDU are then
// taken for display only ("D-TO: ", "D-CC: ") and Bcc is ignored. from may be null when the PDU's
// From is not wanted. Reading stops at Content-Type.
void CollectPduRecipients(std::string_view pdu, bool listed, std::vector<std::string>& list,
                          std::string* from) {
  const uint8_t* p = Bytes(pdu).data();
  const uint8_t* end = p + pdu.size();
  while (p < end) {
    const uint8_t code = *p;
    if (code == 0x84) break;
    const uint8_t* value = SkipWspHeaderValue(p, end);
    const uint8_t* next = SkipWspHeaderValue(value, end);
    if (code == 0x81 && !listed) {
      AddAddresses(value, next, "BCC: ", list);
    } else if (code == 0x82) {
      AddAddresses(value, next, listed ? "D-CC: " : "CC: ", list);
    } else if (code == 0x97) {
      AddAddresses(value, next, listed ? "D-TO: " : "TO: ", list);
    } else if (code == 0x89 && from) {
      ReadFrom(value, next, *from);
    }
    if (next <= p) break;
    p = next;
  }
}

// Tests a shortened copy of each address and keeps the entry itself unchanged, prefix and type
// suffix included. The order of the list stays the same.
void RemoveInvalidRecipients(std::vector<std::string>& list) {
  const RelaySettings& s = RelaySettingsRecord();
  std::vector<std::string> kept;
  for (std::string& entry : list) {
    bool display = false;
    std::string address(DeliverableAddress(entry, &display).substr(0, 500));
    // Display entries are kept untested, as nothing is sent to them.
    if (!display) {
      const size_t type = FindNoCasePlain(address, "/TYPE=");
      if (type != std::string::npos) address.resize(type);
      const size_t at = address.find('@');
      bool valid;
      if (at != std::string::npos) {
        // A mail address passes with exactly one "@"; the number rules do not apply to it.
        valid = address.find('@', at + 1) == std::string::npos;
      } else {
        // A maximum of 0 means no length limit. With 15, an address of 16 characters is dropped
        // even when letters are allowed.
        valid = (IsPhoneNumber(address) || s.allow_alpha_recip) &&
                (s.phone_number_max_length == 0 || address.size() <= s.phone_number_max_length);
      }
      if (!valid) continue;
    }
    kept.push_back(std::move(entry));
  }
  list = std::move(kept);
}

// Each check that fails sends its answer and returns, so the client gets one answer: a bare EAIF
// status line or an MM1 confirmation. The order matters: identity first, then the forward's
// rewrite, the recipients, the limits and last the delivery.
void ProcessMm1Submission(RelayRequest& req, bool forward) {
  // The connection handler has logged "Got m-send-req" / "Got m-forward-req".
  const uint8_t type = forward ? 0x8A : 0x81;
  // A copy, not a view: the forward replaces the request, yet the confirmation has to be built
  // from the PDU the client sent.
  const std::string original_body(req.Body());
  SubmitterIdentity id;
  ParseSubmitPath(req, id);
  // Clients above version 0x90 get the newer status codes, the others the old ones, such as 0x83
  // in place of 0xE2.
  const bool above_10 = req.mms_version > 0x90;

  uint8_t status = 0;
  // A forward request carries no content of its own, so this test and the completeness test apply
  // to a send request only.
  if (!forward && !HasHeader(original_body, 0x84)) {
    DebugLog(kTag, "Message missing content-type header");
    status = above_10 ? 0xE2 : 0x83;
  } else if (!forward && !mms::IsMmsBodyComplete(Bytes(original_body).data(),
                                                 Bytes(original_body).data() + original_body.size())) {
    // A cut PDU would be stored and announced as a message the phone cannot read.
    DebugLog(kTag, "Message body ends before its parts do");
    status = above_10 ? 0xE2 : 0x83;
  } else if (!IsTransactionIdText(Bytes(original_body))) {
    DebugLog(kTag, "Transaction-ID is not a terminated text");
    status = above_10 ? 0xE2 : 0x83;
  }
  // Done even when status is already set, because eaif decides the form of the refusal below.
  IdentifySubmitter(req, req.mms_version, id);
  const bool eaif = id.vasp && id.eaif_path;
  if (id.identified && status == 0) {
    std::vector<uint8_t> visibility;
    if (FindWspHeader(Bytes(original_body), 0x94, visibility, 2048) && visibility.size() >= 2 &&
        visibility[1] == 0x80) {
      DebugLog(kTag, "Address hiding not supported");
      // Up to version 0x91 the wish is only logged and the message goes on; newer clients are
      // refused.
      if (req.mms_version > 0x91) status = 0xEA;
    }
  }
  if (id.identified && status == 0 &&
      (HasHeader(original_body, 0x9C) || HasHeader(original_body, 0x9E))) {
    DebugLog(kTag, "Reply charging not supported");
    status = above_10 ? 0xE9 : 0x87;
  }
  // Needs the account found above, as only a recipient of the stored message may forward it.
  // Afterwards the request reads like a plain send request.
  if (forward && id.identified && status == 0) status = BuildForwardedRequest(req, id);
  if (!id.identified || status != 0) {
    if (eaif) {
      SendEaif(req, "499 Rejected");
    } else {
      // A status of 0 here means that the submitter was not identified.
      SendConfirmation(req, type, original_body, status != 0 ? status : (above_10 ? 0xC1 : 0x84),
                       "");
    }
    return;
  }

  // Taken after the rewrite, which would leave an earlier view pointing at freed text. req.request
  // has to stay unchanged while pdu is in use.
  const std::string_view pdu = req.Body();
  std::vector<std::string> recipients;
  bool listed = false;
  if (id.vasp) {
    // Recipients a VASP names in the HTTP header take the place of those in the PDU, and go in as
    // "BCC: ".
    relay::ParseHeaderValueToArray(req.request.substr(0, req.header_length),
                                   "X-Nokia-MMSC-To:", "BCC: ", recipients, kMaxRecipients);
    listed = !recipients.empty();
  }
  bool from_given = false;
  if (id.vasp) {
    std::string from;
    relay::GetHeaderFieldValue(req.request.substr(0, req.header_length), "X-Nokia-MMSC-From", from,
                               1024);
    if (!from.empty()) {
      id.sender_address = from.substr(0, 101);
      from_given = true;
    }
  }
  std::string pdu_from;
  // The HTTP header's From wins over the PDU's. The PDU's From is read for internal and VASP
  // submitters only; any other sender keeps the address found by identification.
  CollectPduRecipients(pdu, listed, recipients,
                       !from_given && (id.internal || id.vasp) ? &pdu_from : nullptr);
  if (!pdu_from.empty()) id.sender_address = pdu_from;
  RemoveInvalidRecipients(recipients);
  bool any = false;
  for (const std::string& r : recipients) {
    // Display entries do not count: a list made up of them alone has nobody to deliver to.
    any = any || !(StartsWithNoCase(r, "D-TO: ") || StartsWithNoCase(r, "D-CC: "));
  }
  if (!any) {
    DebugLog(kTag, "No valid recipients!");
    if (eaif) {
      SendEaif(req, "400 No Valid Message Recipients");
    } else {
      SendConfirmation(req, type, original_body, above_10 ? 0xE2 : 0x83,
                       "No valid recipients for message");
    }
    return;
  }
  std::string auto_bcc = TolvexIniGetProfileString("TOLVEX", "AutoBCC", "", 1024);
  while (!auto_bcc.empty() && static_cast<unsigned char>(auto_bcc.back()) <= 0x20) {
    auto_bcc.pop_back();
  }
  // Added after the recipient test, so the automatic copy alone does not make a message without
  // recipients acceptable.
  if (!auto_bcc.empty() && recipients.size() < kMaxRecipients) {
    recipients.push_back("BCC: " + auto_bcc);
  }
  // Has to come before the routing, which is given the sender address.
  ApplyVaspSenderRule(id);
  RouteRecipientList(id.account, recipients, id.sender_address, "",
                     static_cast<uint32_t>(pdu.size()));

  // Internal submissions skip the quota and the pre-authorization, but not the size limit below.
  if (!id.internal) {
    std::string text;
    if (!CheckMmsQuota(id.account, static_cast<uint32_t>(recipients.size()), true, &text)) {
      if (eaif) {
        SendEaif(req, "599 Message Quota Exceeded");
      } else {
        SendConfirmation(req, type, original_body, 0x82, "Message rejected");
      }
      return;
    }
    // Cleared so that text left by the quota check cannot turn up as the reason for a
    // pre-authorization refusal.
    text.clear();
    if (!PreAuthRecipientList("MMSSend", id.account, recipients,
                              static_cast<uint32_t>(recipients.size()),
                              static_cast<uint32_t>(pdu.size()), "", &req.request, &text)) {
      if (eaif) {
        SendEaif(req, "499 Message Rejected");
      } else {
        SendConfirmation(req, type, original_body, 0x82, text.empty() ? "Message rejected" : text);
      }
      return;
    }
  }
  const uint64_t limit = RelaySettingsRecord().mms_message_size_limit;
  // A limit of 0 means none. The limit itself still passes: with 300000, a PDU of 300000 bytes is
  // taken and one of 300001 refused.
  if (limit != 0 && pdu.size() > limit) {
    const std::string text =
        Printf("Message Size Limit Exceeded:  %u > %u", static_cast<unsigned>(pdu.size()),
               static_cast<unsigned>(limit));
    DebugLog(kTag, text);
    if (eaif) {
      SendEaif(req, "599 Message Size Limit Exceeded");
    } else {
      SendConfirmation(req, type, original_body, 0x82, text);
    }
    return;
  }
  // Content from VASPs and from the EAIF path is not tested against the block list.
  if (!id.vasp && !id.eaif_path &&
      mms::CheckMMSBlockedContent(Bytes(pdu).data(), pdu.size(),
                                  GetProgramDataDirectory() + "MMSBLOCK.TXT")) {
    DebugLog(kTag, "Message Content is not allowed");
    SendConfirmation(req, type, original_body, 0x82, "Message Content is not allowed");
    return;
  }

  MmsDeliveryArgs args;
  args.message_number = GetNextUniqueId();
  args.store_id = NewStoreId();
  // Built from the store id, so the id the client receives also names the stored message.
  args.message_id = args.store_id + "@" + GetHostName();
  ApplyVaspSenderRule(id);
  // The list is moved out here; recipients must not be used after this.
  args.recipients = std::move(recipients);
  args.sender = id.account;
  args.display_sender = id.sender_address;
  args.sender_full_name = id.full_name;
  args.peer = id.PeerArgument(req.peer);
  args.submitted_by = id.submitted_by;
  args.pdu = pdu;
  // Options from the query are honoured for internal submitters only; others keep the defaults.
  if (id.internal) args.options = id.query_options;
  args.request_text = &req.request;
  // Without a store id no delivery is tried, and the 0 leads to the failure answer. Only 1 counts
  // as accepted.
  const int result = args.store_id.empty() ? 0 : DeliverMMSMessage(args);
  if (result == 1) {
    if (eaif) {
      SendEaif(req, "204 No Content", args.message_id);
    } else {
      SendConfirmation(req, type, original_body, 0x80, "", args.message_id);
    }
    return;
  }
  // The delivery's own error text goes to an MM1 client; an EAIF client gets the fixed status
  // line, and the text is then found in the log alone.
  const std::string text =
      args.error_text.empty() ? std::string("Invalid message recipient") : args.error_text;
  DebugLog(kTag, text);
  if (eaif) {
    SendEaif(req, "400 Message Format Corrupt");
  } else {
    SendConfirmation(req, type, original_body, above_10 ? 0xE5 : 0x83, text);
  }
}
