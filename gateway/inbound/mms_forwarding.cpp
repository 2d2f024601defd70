// Received MMS past MMS-IN: the relay post for e-mail targets, the VASP queue entry for routes,
// and the "(FM:" target of the subject.
#include "gateway/inbound/mms_forwarding.h"

#include <algorithm>

#include "mms/local_system_post.h"
#include "mms/mms_headers.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/queue_file.h"
#include "queue/vasp_queue_entry.h"
#include "runtime/debug_log.h"
#include "runtime/loopback_password.h"
#include "runtime/vasp_directories.h"
#include "text/charset.h"
#include "text/text_compare.h"
#include "text/value_rules.h"
#include "wap/wsp_codec.h"

namespace {

// Bounds both a single looked-up field and the whole rebuilt header.
constexpr size_t kHeaderBlockMax = 2048;
constexpr size_t kMessageIdMax = 499;
constexpr size_t kEmbeddedAddressMax = 149;
constexpr int kRelayAnswerSeconds = 1800;
constexpr uint8_t kMessageType = 0x8C;
constexpr uint8_t kDeliveryInd = 0x86;
constexpr uint8_t kRetrieveConf = 0x84;

// Comparing length with what remains avoids the overflow that offset + length could cause. With
// 100 bytes, offset 90 and length 50 this gives 10 bytes; an offset past the end gives none.
std::span<const uint8_t> PduOf(std::span<const uint8_t> buffer, size_t offset, size_t length) {
  offset = std::min(offset, buffer.size());
  return buffer.subspan(offset, std::min(length, buffer.size() - offset));
}

// The field of code from the first block that has it (code byte and value), else empty.
std::vector<uint8_t> FindField(uint8_t code, std::span<const uint8_t> first,
                               std::span<const uint8_t> second = {}) {
  // The argument order sets the precedence. Because the code byte is part of the result, callers
  // treat a size below 2 as no value and start reading at index 1.
  std::vector<uint8_t> field;
  if (FindWspHeader(first, code, field, kHeaderBlockMax)) return field;
  if (!second.empty() && FindWspHeader(second, code, field, kHeaderBlockMax)) return field;
  return {};
}

// A Value-length at cursor: its length, the cursor moved past it; nullopt when there is none.
std::optional<uint32_t> ValueLength(const uint8_t*& cursor, const uint8_t* end) {
  if (cursor >= end) return std::nullopt;
  // In WSP a byte of 0 to 30 is the length itself, while 31 announces a uintvar: 1F 81 00 means
  // 128. The cursor moves only when a length was read.
  if (*cursor < 31) return *cursor++;
  if (*cursor != 31) return std::nullopt;
  const uint8_t* p = cursor + 1;
  std::optional<uint32_t> length = DecodeUintvar(p, end);
  if (length) cursor = p;
  return length;
}

// A Text-string at [cursor, end): up to its NUL (or end), a leading quote 0x7F dropped.
std::string TextAt(const uint8_t* cursor, const uint8_t* end) {
  if (cursor < end && *cursor == 0x7F) ++cursor;
  // A missing NUL is tolerated; the text then runs to the end of the range.
  const uint8_t* stop = std::find(cursor, end, 0);
  return std::string(cursor, stop);
}

// Bytes below 0x20 are left for ValueLength, which is how the plain and the charset form of a
// string are told apart.
bool StartsAsText(const uint8_t* cursor, const uint8_t* end) {
  return cursor < end && *cursor >= 0x20;
}

// An Encoded-string-value at [cursor, end): its text and the charset name ("" for plain
// text). False when it is in neither form.
bool EncodedString(const uint8_t* cursor, const uint8_t* end, std::string& text,
                   std::string& charset) {
  if (StartsAsText(cursor, end)) {
    text = TextAt(cursor, end);
    charset.clear();
    return true;
  }
  // The charset form is length, charset number, text. In 07 EA 48 65 6C 6C 6F 00 the length is 7,
  // EA is the short integer 106 (utf-8) and the text is "Hello".
  std::optional<uint32_t> length = ValueLength(cursor, end);
  if (!length) return false;
  // A declared length longer than the field is cut to the bytes present.
  const uint8_t* value_end = cursor + std::min<size_t>(*length, static_cast<size_t>(end - cursor));
  std::optional<uint32_t> mib = DecodeIntegerValue(cursor, value_end);
  if (!mib) return false;
  text = TextAt(cursor, value_end);
  charset = std::string(GetCharsetNameForMibEnum(*mib));
  return true;
}

// The sender of a From field: the address-present form only, "?charset?text" unless utf-8.
std::string SenderOfFrom(const std::vector<uint8_t>& field) {
  if (field.size() < 2) return {};
  const uint8_t* cursor = field.data() + 1;
  const uint8_t* end = field.data() + field.size();
  std::optional<uint32_t> length = ValueLength(cursor, end);
  // 0x80 is the address-present token. The insert-address form carries no address, so it ends here
  // with an empty sender.
  if (!length || cursor >= end || *cursor != 0x80) return {};
  end = cursor + std::min<size_t>(*length, static_cast<size_t>(end - cursor));
  std::string text, charset;
  if (!EncodedString(cursor + 1, end, text, charset)) return {};
  if (charset.empty() || EqualsNoCase(charset, "utf-8")) return text;
  return "?" + charset + "?" + text;
}

// The address with its "/TYPE=" suffix (any case) cut off.
std::string_view WithoutType(std::string_view address) {
  // "+4912/TYPE=PLMN" becomes "+4912".
  const size_t type = FindNoCasePlain(address, "/TYPE=");
  return type == std::string_view::npos ? address : address.substr(0, type);
}

// The old type is removed first so that the result carries just one: "+4912/TYPE=PLMN" with route
// "abc" gives "+4912/TYPE=VASP:abc".
std::string VaspRecipient(std::string_view recipient, std::string_view route) {
  return std::string(WithoutType(recipient)) + "/TYPE=VASP:" + std::string(route);
}

}  // namespace

bool IsVaspRouteFolderName(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos)
    return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

bool IsConfiguredVaspRoute(std::string_view name) {
  // Must come before the settings read, because the name becomes part of the file path.
  if (!IsVaspRouteFolderName(name)) return false;
  return !quendal::IniGetString(GetVaspConfigDirectory() + "VASPOUT/" + std::string(name) +
                                    "/VASP.INI",
                                "VASP", "Protocol", "", 251)
              .empty();
}

std::vector<uint8_t> BuildForwardSendRequestHeader(std::string_view target,
                                                   std::span<const uint8_t> notification,
                                                   std::span<const uint8_t> pdu) {
  // MMS encapsulation wants message type, transaction id and version first, in this order, so the
  // general loop below cannot place them.
  std::vector<uint8_t> block{0x8C, 0x80};
  auto add = [&block](const std::vector<uint8_t>& field) {
    // Each field is tested by itself: after one that is too large, a smaller one can still go in.
    if (!field.empty() && block.size() + field.size() <= kHeaderBlockMax)
      block.insert(block.end(), field.begin(), field.end());
  };
  add(FindField(0x98, pdu, notification));
  add(FindField(0x8D, pdu, notification));
  std::vector<uint8_t> to{0x97};
  for (char c : target) {
    // A NUL inside the target would end the To string early, and the bytes after it would be read
    // as further header fields.
    if (c == 0) break;
    to.push_back(static_cast<uint8_t>(c));
  }
  to.push_back(0);
  add(to);
  add(FindField(0x89, pdu, notification));
  for (unsigned code = 0x81; code <= 0x96; ++code) {
    // These codes are placed separately or not passed on. The received To (0x97) lies above the
    // range, so it cannot join the new one.
    if (code == 0x83 || code == 0x84 || code == 0x89 || code == 0x8C || code == 0x8D) continue;
    add(FindField(static_cast<uint8_t>(code), pdu, notification));
  }
  // Content-Type has to be the last field, since the body follows directly after its value.
  add(FindField(0x84, notification, pdu));
  return block;
}

int RouteInboundMMSToEMail(std::string_view target, std::string_view /*recipient*/,
                           std::span<const uint8_t> notification, std::span<const uint8_t> buffer,
                           size_t offset, size_t length) {
  constexpr std::string_view kTag = "RouteInboundMMSToEMail";
  const std::span<const uint8_t> pdu = PduOf(buffer, offset, length);
  const std::vector<uint8_t> type = FindField(kMessageType, pdu, notification);
  // As a value of the message type field 0x84 means m-retrieve-conf; as a field code the same byte
  // is Content-Type.
  if (type.size() < 2 || type[1] != kRetrieveConf) {
    DebugLog(kTag, "Only a retrieved MMS can go to an e-mail address");
    return 0;
  }
  const std::vector<uint8_t> header = BuildForwardSendRequestHeader(target, notification, pdu);
  // When no body is found the header is still posted, with an empty body.
  const uint8_t* body = mms::FindMmsBody(pdu.data(), pdu.data() + pdu.size());
  const std::span<const uint8_t> body_bytes =
      body ? std::span<const uint8_t>(body, pdu.data() + pdu.size()) : std::span<const uint8_t>();
  const LocalSystemMmsPostAnswer answer = SendLocalSystemMmsPost(
      kTag, GetLoopbackPassword(), "", header, body_bytes, kRelayAnswerSeconds);
  if (!answer.connected) return 0;
  // Has to precede the status test, where an empty answer with status 0 would pass as success.
  if (answer.response.empty()) {
    DebugLog(kTag, "Invalid response from Tolvex");
    return 0;
  }
  if (answer.status != 0 && answer.status != 200) {
    DebugLogF(kTag, "Error code %u from Tolvex", answer.status);
    return 0;
  }
  return 1;
}

int RouteInboundMMSToVASP(std::string_view target, std::string_view recipient_in,
                          std::span<const uint8_t> notification, std::span<const uint8_t> buffer,
                          size_t offset, size_t length) {
  constexpr std::string_view kTag = "RouteInboundMMSToVASP";
  if (target.find('@') != std::string_view::npos) {
    DebugLog("RouteInboundMMSToEMail",
             "Routing inbound MMS to e-mail address:  " + std::string(target));
    return RouteInboundMMSToEMail(target, recipient_in, notification, buffer, offset, length);
  }
  const std::span<const uint8_t> pdu = PduOf(buffer, offset, length);
  const std::vector<uint8_t> type = FindField(kMessageType, pdu, notification);
  // A message whose type cannot be read is handled as a report, like a delivery indication.
  const bool report = type.size() < 2 || type[1] == kDeliveryInd;
  DebugLog(kTag, "Routing inbound MMS to VASP:  " + std::string(target));

  std::string recipients = "[Recipients]\r\n";
  std::string routing = "[Routing]\r\n";
  std::string recipient(recipient_in);
  // In a report the caller's recipient is who receives it, while the To field names whom it is
  // about. Given "+491", route "abc" and To "+492/TYPE=PLMN", Recip1 is "+491/TYPE=VASP:abc" and
  // SenderAddress "+492/TYPE=PLMN". Clearing recipient makes the next step read that To field.
  if (report && !recipient.empty()) {
    AppendQueueFileLine(recipients, "Recip1", VaspRecipient(recipient, target));
    recipient.clear();
  }
  // For other messages this is just a fallback when the caller named no recipient. Only a To in
  // plain text form is taken; with a charset form recipient stays empty.
  if (recipient.empty()) {
    const std::vector<uint8_t> to = FindField(0x97, pdu);
    if (to.size() > 1 && StartsAsText(to.data() + 1, to.data() + to.size()))
      recipient = TextAt(to.data() + 1, to.data() + to.size());
  }
  if (report) {
    std::string sender(WithoutType(recipient));
    // The type was cut off above, so a number gets exactly one suffix whether or not it came with
    // one; an e-mail address gets none.
    if (!sender.empty() && sender.find('@') == std::string::npos) sender += "/TYPE=PLMN";
    if (!sender.empty()) AppendQueueFileLine(routing, "SenderAddress", sender);
  } else {
    AppendQueueFileLine(recipients, "Recip1", VaspRecipient(recipient, target));
  }
  const std::vector<uint8_t> message_id = FindField(0x8B, pdu, notification);
  if (message_id.size() > 1) {
    std::string id = TextAt(message_id.data() + 1, message_id.data() + message_id.size());
    if (id.size() > kMessageIdMax) id.resize(kMessageIdMax);
    AppendQueueFileLine(routing, "MessageID", id);
  }
  // A report already has its SenderAddress from the To field; other messages take it from From,
  // and the line is left out when that holds no address.
  if (!report) {
    const std::string sender = SenderOfFrom(FindField(0x89, pdu, notification));
    if (!sender.empty()) AppendQueueFileLine(routing, "SenderAddress", sender);
  }
  // The entry carries the complete PDU, headers included, not only the body.
  const std::string_view bytes(reinterpret_cast<const char*>(pdu.data()), pdu.size());
  // The gateway writes its pairs in lower case (x.mms, x.ini); the route threads find either.
  if (!WriteVaspQueueEntry(GetRelayVaspQueueDirectory(), recipients + routing, bytes,
                           /*lower_case=*/true)) {
    return 0;
  }
  return 1;
}

// target is assigned only in the last statement, so every earlier return leaves the caller's
// choice as it was.
void CheckEmbedSenderAddress(std::span<const uint8_t> buffer, size_t offset, size_t length,
                             std::string& target) {
  constexpr std::string_view kTag = "CheckEmbedSenderAddress";
  if (!IsYes(TolvexIniGetProfileString("TOLVEX", "EmbedSenderAddressEnabled", "", 50))) return;
  const std::vector<uint8_t> field = FindField(0x96, PduOf(buffer, offset, length));
  if (field.size() < 2) return;
  std::string subject, charset;
  // A subject that cannot be decoded counts as empty, so the search below finds nothing.
  if (!EncodedString(field.data() + 1, field.data() + field.size(), subject, charset))
    subject.clear();
  DebugLog(kTag, subject);
  size_t pos = FindNoCasePlain(subject, "(FM:");
  if (pos == std::string::npos) return;
  // Skips the four characters of "(FM:". From "(fm: bob) hi" the address read is "bob".
  pos += 4;
  while (pos < subject.size() && subject[pos] == ' ') ++pos;
  std::string address;
  // A blank, a control byte or ")" ends the address. The closing bracket is not required; the end
  // of the subject or the length limit ends it too.
  while (pos < subject.size() && address.size() < kEmbeddedAddressMax) {
    const unsigned char c = static_cast<unsigned char>(subject[pos]);
    if (c <= 0x20 || c == 0x7F || c == ')') break;
    address += static_cast<char>(c);
    ++pos;
  }
  if (address.empty()) return;
  // The relay puts the address into its mail: nothing in it may add a recipient or a header.
  if (address.find_first_of("\"<>,") != std::string::npos) {
    DebugLog(kTag, "Ignored embedded address " + address);
    return;
  }
  // A bare name is tried as an e-mail address first. It can mean a route only when neither domain
  // setting has a value.
  if (address.find('@') == std::string::npos) {
    std::string domain = TolvexIniGetProfileString("TOLVEX", "EmbedSenderDefaultDomain", "", 150);
    if (domain.empty()) domain = TolvexIniGetProfileString("TOLVEX", "DomainName", "", 150);
    if (!domain.empty()) {
      address += "@" + domain;
    } else if (!IsConfiguredVaspRoute(address)) {
      DebugLog(kTag, "No configured route " + address);
      return;
    }
  }
  // Whether this contains "@" later decides in RouteInboundMMSToVASP between the relay post and
  // the route's queue entry.
  target = address;
}
