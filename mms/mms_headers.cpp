// The MMS header table: each field code with the form its value is read in and the line it
// gives, and the walk over a header block that drives it.
#include "mms/mms_headers.h"

#include <ctime>
#include <optional>
#include <span>

#include "mms/wsp_relay_tables.h"
#include "platform/clock.h"
#include "text/charset.h"
#include "text/date_format.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "wap/wsp_codec.h"

namespace mms {

namespace {

// Turns the binary header block of an MMS into text lines and finds or checks the body behind it.
// DecodeMmsHeaders takes a code byte, looks up its row in kFields and lets FieldLine read the
// value in that row's form, which moves the cursor p and appends to lines. Values with a length
// prefix are parsed through a second cursor while p jumps to the declared end, so a bad inner part
// cannot shift the next field. Content-Type closes the headers, and decoding stops behind it.
// FindMmsBody and IsMmsBodyComplete walk the same bytes without producing text. The writer option
// selects relay or gateway output.
constexpr size_t kEncodedWordMax = 99;

// A wire byte and its text. The value keeps its high bit, so lookups compare the raw byte without
// masking.
struct TokenName {
  uint8_t value;
  std::string_view text;
};

constexpr TokenName kYesNo[] = {{0x80, "Yes"}, {0x81, "No"}};
constexpr TokenName kMessageClass[] = {
    {0x80, "Personal"}, {0x81, "Advertisement"}, {0x82, "Informational"}, {0x83, "Auto"}};
constexpr TokenName kMessageType[] = {
    {0x80, "m-send-req"},        {0x81, "m-send-conf"},        {0x82, "m-notification-ind"},
    {0x83, "m-notifyresp-ind"},  {0x84, "m-retrieve-conf"},    {0x85, "m-acknowledge-ind"},
    {0x86, "m-delivery-ind"},    {0x87, "m-read-rec-ind"},     {0x88, "m-read-orig-ind"},
    {0x89, "m-forward-req"},     {0x8A, "m-forward-conf"},     {0x8B, "m-mbox-store-req"},
    {0x8C, "m-mbox-store-conf"}, {0x8D, "m-mbox-view-req"},    {0x8E, "m-mbox-view-conf"},
    {0x8F, "m-mbox-upload-req"}, {0x90, "m-mbox-upload-conf"}, {0x91, "m-mbox-delete-req"},
    {0x92, "m-mbox-delete-conf"}, {0x93, "m-mbox-descr"}};
constexpr TokenName kPriority[] = {{0x80, "low"}, {0x81, "normal"}, {0x82, "high"}};
// The codes have gaps between the 0x80, 0xC0 and 0xE0 groups. A byte in a gap is still reported,
// because field 0x92 sets numeric_fallback: 0x89 gives "Response-status: 137".
constexpr TokenName kResponseStatus[] = {
    {0x80, "Ok"},
    {0x81, "Error-unspecified"},
    {0x82, "Error-service-denied"},
    {0x83, "Error-message-format-corrupt"},
    {0x84, "Error-sending-address-unresolved"},
    {0x85, "Error-message-not-found"},
    {0x86, "Error-network-problem"},
    {0x87, "Error-content-not-accepted"},
    {0x88, "Error-unsupported-message"},
    {0xC0, "Error-transient-failure"},
    {0xC1, "Error-transient-sending-address-unresolved"},
    {0xC2, "Error-transient-message-not-found"},
    {0xC3, "Error-transient-network-problem"},
    {0xC4, "Error-transient-partial-success"},
    {0xE0, "Error-permanent-failure"},
    {0xE1, "Error-permanent-service-denied"},
    {0xE2, "Error-permanent-message-format-corrupt"},
    {0xE3, "Error-permanent-sending-address-unresolved"},
    {0xE4, "Error-permanent-message-not-found"},
    {0xE5, "Error-permanent-content-not-accepted"},
    {0xE6, "Error-permanent-reply-charging-limitations-not-met"},
    {0xE7, "Error-permanent-reply-charging-request-not-accepted"},
    {0xE8, "Error-permanent-reply-charging-forwarding-denied"},
    {0xE9, "Error-permanent-reply-charging-not-supported"},
    {0xEA, "Error-permanent-address-hiding-not-supported"}};
constexpr TokenName kSenderVisibility[] = {{0x80, "Hide"}, {0x81, "Show"}};
constexpr TokenName kStatus[] = {{0x80, "Expired"},      {0x81, "Retrieved"},
                                 {0x82, "Rejected"},     {0x83, "Deferred"},
                                 {0x84, "Unrecognised"}, {0x85, "Indeterminate"},
                                 {0x86, "Forwarded"},    {0x87, "Unreachable"}};
// Not interchangeable with kResponseStatus although the groups look alike: 0xE2 means
// message-not-found here and message-format-corrupt there.
constexpr TokenName kRetrieveStatus[] = {{0x80, "Ok"},
                                         {0xC0, "Error-transient-failure"},
                                         {0xC1, "Error-transient-message-not-found"},
                                         {0xC2, "Error-transient-network-problem"},
                                         {0xE0, "Error-permanent-failure"},
                                         {0xE1, "Error-permanent-service-denied"},
                                         {0xE2, "Error-permanent-message-not-found"},
                                         {0xE3, "Error-permanent-content-unsupported"}};
constexpr TokenName kReadStatus[] = {{0x80, "Read"}, {0x81, "Deleted"}};
constexpr TokenName kReplyCharging[] = {{0x80, "Requested"},
                                        {0x81, "Requested-text"},
                                        {0x82, "Accepted"},
                                        {0x83, "Accepted-text"}};
constexpr TokenName kMmState[] = {
    {0x80, "Draft"}, {0x81, "Sent"}, {0x82, "New"}, {0x83, "Retrieved"}, {0x84, "Forwarded"}};
constexpr TokenName kStoreStatus[] = {{0x80, "Success"},
                                      {0xC0, "Error-transient-failure"},
                                      {0xC1, "Error-transient-network-problem"},
                                      {0xE0, "Error-permanent-failure"},
                                      {0xE1, "Error-permanent-service-denied"},
                                      {0xE2, "Error-permanent-message-format-corrupt"},
                                      {0xE3, "Error-permanent-message-not-found"},
                                      {0xE4, "Error-permanent-mmbox-full"}};
// One value is named. Field 0xB4 has no numeric fallback, so another mode byte is consumed without
// giving a line.
constexpr TokenName kRetrievalMode[] = {{0x80, "Manual"}};
constexpr TokenName kContentClass[] = {
    {0x80, "text"},        {0x81, "image-basic"}, {0x82, "image-rich"},    {0x83, "video-basic"},
    {0x84, "video-rich"},  {0x85, "megapixel"},   {0x86, "content-basic"}, {0x87, "content-rich"}};
constexpr TokenName kCancelStatus[] = {{0x80, "Cancel Request Successfully received"},
                                       {0x81, "Cancel Request corrupted"}};
constexpr TokenName kMmFlags[] = {{0x80, "Add-token"}, {0x81, "Remove-token"}, {0x82, "Filter-token"}};
constexpr TokenName kMboxTotals[] = {{0x80, "Message-total-token"}, {0x81, "Size-total-token"}};
constexpr TokenName kMboxQuotas[] = {{0x80, "Message-quota-token"}, {0x81, "Size-quota-token"}};

// How a field's value is read and written.
enum class Form {
  kRecipientText,  // text, left out when the caller gave recipients (relay)
  kText,
  kToken,          // one byte of 0x80 or above, named by the table
  kEncodedString,
  kSubject,        // encoded string; utf-8 written whole
  kDate,           // Long-integer seconds since 1970
  kLongDecimal,    // Long-integer
  kTime,           // value-length, 0x80 date or 0x81 relative seconds
  // Seven bits per byte, with the high bit set on each byte but the last.
  kUintvar,
  // One byte of 0x80 or above: major number in bits 4 to 6, minor in the low four.
  kVersion,
  // Value-length, then 0x80 and an encoded string, or 0x81 alone for an address to be inserted.
  kFrom,
  // Value-length, uintvar count, encoded string; written as "count,text".
  kPreviouslySentBy,
  // Value-length, uintvar count, Long-integer date; written as "count,date".
  kPreviouslySentDate,
  // Value-length, token, encoded string; written as "token,text".
  kMmFlags,
  kMboxCounts,     // value-length, token, uintvar
  // Read like kText; a form of its own because the gateway spells the field name differently.
  kContentLocation,
  kContentType,
};

// One row of the field table. The form decides which of the other members FieldLine looks at.
struct Field {
  uint8_t code;
  Form form;
  // Must carry its own colon and blank, since AppendLine joins name and value with nothing between
  // them.
  std::string_view name;  // the line up to its value
  // Needed by kToken, kMmFlags and kMboxCounts; the other forms leave it empty. It points into the
  // constant tables above, which live as long as the program.
  std::span<const TokenName> tokens = {};
  // Without it an unnamed token is consumed silently. Honoured for kToken alone: kMmFlags and
  // kMboxCounts drop the line in that case.
  bool numeric_fallback = false;  // an unnamed token gives "%u"
};

// The search is linear and takes the first match, so a code must appear once, while the order is
// free. Codes without a row, such as 0xA8 or 0xAE, are skipped together with their value. A new
// row needs a form that matches the wire layout, otherwise its value is skipped and no line
// appears.
constexpr Field kFields[] = {
    {0x81, Form::kRecipientText, "Bcc: "},
    {0x82, Form::kRecipientText, "Cc: "},
    {0x83, Form::kContentLocation, "Content-Location: "},
    {0x84, Form::kContentType, "Content-Type: "},
    {0x85, Form::kDate, "Date: "},
    {0x86, Form::kToken, "Delivery-report: ", kYesNo},
    {0x87, Form::kTime, "Delivery-time: "},
    {0x88, Form::kTime, "Expiry: "},
    {0x89, Form::kFrom, "From: "},
    {0x8A, Form::kToken, "Message-class: ", kMessageClass},
    {0x8B, Form::kText, "Message-id: "},
    {0x8C, Form::kToken, "Message-type: ", kMessageType},
    {0x8D, Form::kVersion, "MMS-version: "},
    {0x8E, Form::kLongDecimal, "Message-size: "},
    {0x8F, Form::kToken, "Priority: ", kPriority},
    {0x90, Form::kToken, "Read-reply: ", kYesNo},
    {0x91, Form::kToken, "Report-allowed: ", kYesNo},
    {0x92, Form::kToken, "Response-status: ", kResponseStatus, true},
    {0x93, Form::kText, "Response-text: "},
    {0x94, Form::kToken, "Sender-visibility: ", kSenderVisibility},
    {0x95, Form::kToken, "Status: ", kStatus, true},
    {0x96, Form::kSubject, "Subject: "},
    {0x97, Form::kRecipientText, "To: "},
    {0x98, Form::kText, "Transaction-id: "},
    {0x99, Form::kToken, "X-Mms-Retrieve-Status: ", kRetrieveStatus, true},
    {0x9A, Form::kEncodedString, "X-Mms-Retrieve-Text: "},
    {0x9B, Form::kToken, "X-Mms-Read-Status: ", kReadStatus},
    {0x9C, Form::kToken, "X-Mms-Reply-Charging: ", kReplyCharging},
    {0x9D, Form::kTime, "X-Mms-Reply-Charging-Deadline: "},
    {0x9E, Form::kText, "X-Mms-Reply-Charging-ID: "},
    {0x9F, Form::kLongDecimal, "X-Mms-Reply-Charging-Size: "},
    {0xA0, Form::kPreviouslySentBy, "X-Mms-Previously-Sent-By: "},
    {0xA1, Form::kPreviouslySentDate, "X-Mms-Previously-Sent-Date: "},
    {0xA2, Form::kToken, "X-Mms-Store: ", kYesNo},
    {0xA3, Form::kToken, "X-Mms-MM-State: ", kMmState},
    {0xA4, Form::kMmFlags, "X-Mms-MM-Flags: ", kMmFlags},
    {0xA5, Form::kToken, "X-Mms-Store-Status: ", kStoreStatus, true},
    {0xA6, Form::kEncodedString, "X-Mms-Store-Status-Text: "},
    {0xA7, Form::kToken, "X-Mms-Stored: ", kYesNo},
    {0xA9, Form::kToken, "X-Mms-Totals: ", kYesNo},
    {0xAA, Form::kMboxCounts, "X-Mms-Mbox-Totals: ", kMboxTotals},
    {0xAB, Form::kToken, "X-Mms-Quotas: ", kYesNo},
    {0xAC, Form::kMboxCounts, "X-Mms-Mbox-Quotas: ", kMboxQuotas},
    {0xAD, Form::kUintvar, "X-Mms-Message-Count: "},
    {0xAF, Form::kUintvar, "X-Mms-Start: "},
    {0xB1, Form::kToken, "X-Mms-Distribution-Indicator: ", kYesNo},
    {0xB3, Form::kUintvar, "X-Mms-Limit: "},
    {0xB4, Form::kToken, "X-Mms-Recommended-Retrieval-Mode: ", kRetrievalMode},
    // The text field carries the name of the mode field: there is no name of its own.
    {0xB5, Form::kEncodedString, "X-Mms-Recommended-Retrieval-Mode: "},
    {0xB6, Form::kEncodedString, "X-Mms-Status-Text: "},
    {0xB7, Form::kText, "X-Mms-Applic-ID: "},
    {0xB8, Form::kText, "X-Mms-Reply-Applic-ID: "},
    {0xB9, Form::kText, "X-Mms-Aux-Applic-Info: "},
    {0xBA, Form::kToken, "X-Mms-Content-Class: ", kContentClass, true},
    {0xBB, Form::kToken, "X-Mms-DRM-Content: ", kYesNo},
    {0xBC, Form::kToken, "X-Mms-Adaptation-Allowed: ", kYesNo},
    {0xBD, Form::kText, "X-Mms-Replace-ID: "},
    {0xBE, Form::kText, "X-Mms-Cancel-ID: "},
    {0xBF, Form::kToken, "X-Mms-Cancel-Status: ", kCancelStatus},
};

// The pointer refers to the constant table and stays valid; nullptr tells the caller to skip the
// value.
const Field* FindField(uint8_t code) {
  for (const Field& field : kFields) {
    if (field.code == code) return &field;
  }
  return nullptr;
}

std::optional<std::string_view> TokenText(std::span<const TokenName> tokens, uint8_t value) {
  for (const TokenName& token : tokens) {
    if (token.value == value) return token.text;
  }
  return std::nullopt;
}

// The first byte tells the value forms apart: 0 is an empty string, 1 to 31 a length, 0x20 to 0x7F
// text, and 0x80 upwards a code or short integer. An empty string is therefore not a text start.
bool IsTextStart(uint8_t b) { return b >= 0x20 && b <= 0x7F; }

// Text from p to its NUL (or end); p after the NUL.
std::string ReadText(const uint8_t*& p, const uint8_t* end) {
  const uint8_t* start = p;
  while (p < end && *p != 0) ++p;
  std::string text(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
  // Text that runs to end without a NUL is accepted whole; p then stays at end instead of passing
  // it.
  if (p < end) ++p;
  return text;
}

// A Value-length at p (1..30, or 31 and a uintvar): the end of the value, cut to end. nullopt,
// p unchanged, when p holds another form.
std::optional<const uint8_t*> ReadValueLength(const uint8_t*& p, const uint8_t* end) {
  // A zero byte is refused here, so callers see an empty string as another form and not as a value
  // of length 0.
  if (p >= end || *p == 0 || *p > 0x1F) return std::nullopt;
  const uint8_t* q = p + 1;
  uint32_t length = *p;
  // 31 announces a longer length: 1F 81 00 gives 1 * 128 + 0 = 128 bytes, counted from behind the
  // uintvar.
  if (*p == 0x1F) {
    std::optional<uint32_t> v = DecodeUintvar(q, end);
    if (!v) return std::nullopt;
    length = *v;
  }
  // Moved only once the length is known, which keeps p unchanged on failure.
  p = q;
  // Compares with the bytes left before adding, so a huge length never forms a pointer beyond the
  // buffer.
  return static_cast<size_t>(end - q) < length ? end : q + length;
}

std::optional<uint32_t> ReadLongInteger(const uint8_t*& p, const uint8_t* end) {
  // The first byte is the count of octets that follow; above 30 it is a different form, and p
  // stays for the caller to skip.
  if (p >= end || *p > 30) return std::nullopt;
  return DecodeLongInteger(p, end);
}

std::string HttpDate(uint32_t seconds) {
  return FormatHttpDate(platform::ToUtcTime(static_cast<time_t>(seconds)));
}

// Text in the bytes of its own charset. Nothing is converted here; RenderEncoded decides how the
// charset shows in the line.
struct EncodedString {
  std::string text;
  std::string charset;  // empty for plain text
};

// An Encoded-string-value at p; nullopt (p unchanged) when p holds another form.
std::optional<EncodedString> ReadEncodedString(const uint8_t*& p, const uint8_t* end) {
  if (p >= end) return std::nullopt;
  // A lone NUL is a valid empty string and counts as read, so the field still gives a line with an
  // empty value.
  if (*p == 0) {
    ++p;
    return EncodedString{};
  }
  if (IsTextStart(*p)) return EncodedString{ReadText(p, end), {}};
  // Works on a copy, because ReadValueLength moves its cursor before the rest of the value is
  // known.
  const uint8_t* q = p;
  std::optional<const uint8_t*> value_end = ReadValueLength(q, end);
  if (!value_end) return std::nullopt;
  EncodedString out;
  // The charset number comes first, as a short or long integer. If it cannot be read, 0 is looked
  // up instead and the text is still taken.
  std::optional<uint32_t> mib = DecodeIntegerValue(q, *value_end);
  out.charset = std::string(GetCharsetNameForMibEnum(mib ? *mib : 0));
  out.text = ReadText(q, *value_end);
  // Goes to the declared end even when the text's NUL came earlier, so trailing bytes are not
  // taken for the next field.
  p = *value_end;
  return out;
}

// Plain text passes unchanged, and so does utf-8 when utf8_whole is set, as for Subject.
// Everything else becomes an encoded word, which can shorten it, so utf8_whole also protects long
// utf-8 text from the cut.
std::string RenderEncoded(const EncodedString& value, bool utf8_whole) {
  if (value.charset.empty()) return value.text;
  if (utf8_whole && EqualsNoCase(value.charset, "utf-8")) return value.text;
  return EncodedWord(value.charset, value.text);
}

void AppendLine(std::string& lines, std::string_view name, std::string_view value) {
  lines += name;
  lines += value;
  lines += "\r\n";
}

std::string VersionText(uint8_t value) {
  // The high bit is the short-integer mark and is masked off: 0x92 gives major 1 and minor 2,
  // "1.2".
  const unsigned major = (value >> 4) & 0x07;
  const unsigned minor = value & 0x0F;
  std::string text = std::to_string(major);
  // A minor of 15 means there is none: 0x9F gives "1".
  if (minor != 15) text += "." + std::to_string(minor);
  return text;
}

// Relay and gateway name types from two different tables. The leading :: is required for the
// gateway, since a plain call inside namespace mms finds the relay's function first.
std::string ContentTypeName(uint8_t code, MmsWriter writer) {
  return writer == MmsWriter::kRelay ? mms::GetWspContentTypeName(code)
                                     : ::GetWspContentTypeName(code);
}

// Parameters of a value-length Content-Type as the relay writes them: Q, charset and untyped
// ones; the rest is consumed.
void RelayParameters(const uint8_t* q, const uint8_t* end, std::string& line) {
  // q is a copy. The caller moves on by the value's length, so stopping early on a bad parameter
  // loses the remaining parameters but not the next header.
  while (q < end) {
    const uint8_t c = *q;
    if (c == 0x80) {
      ++q;
      if (std::optional<uint32_t> v = DecodeUintvar(q, end))
        line += "; Q=0." + std::to_string(*v <= 100 ? *v - 1 : *v - 100);
      else
        break;
    } else if (c == 0x81) {
      ++q;
      if (std::optional<uint32_t> v = DecodeIntegerValue(q, end))
        line += "; charset=" + std::string(GetCharsetNameForMibEnum(*v));
      else
        break;
    } else if (c > 0x20 && c < 0x80) {
      // An untyped parameter is a NUL-ended name followed by its value. A value that is not text
      // is skipped, and "; name=" stands without one.
      const std::string name = ReadText(q, end);
      line += "; " + name + "=";
      if (q < end) {
        if (IsTextStart(*q))
          line += ReadText(q, end);
        else
          q = SkipWspHeaderValue(q, end);
      }
    } else if (c >= 0x82 && c <= 0x9D) {
      ++q;
      // 0x90 is a flag without a value; skipping a value after it would swallow the next
      // parameter.
      if (c != 0x90) q = SkipWspHeaderValue(q, end);
    } else if (c >= 0x80) {
      ++q;
      // Reached for codes from 0x9E up. The value must be one high byte or text; a byte up to 0x20
      // ends the walk, as its extent is not worked out here.
      if (q >= end || *q <= 0x20) break;
      if (*q >= 0x80)
        ++q;
      else
        ReadText(q, end);
    } else {
      break;
    }
  }
}

// Parameters as the gateway writes them: every well-known one with a value it can show.
void GatewayParameters(const uint8_t* q, const uint8_t* end, std::string& line) {
  // The three helpers share q by reference and take it past the value. When the value has another
  // form it is skipped and the parameter name is left out too, so no half-written parameter
  // appears.
  auto text_param = [&](std::string_view name) {
    if (q < end && IsTextStart(*q)) {
      line += "; ";
      line += name;
      line += "=" + ReadText(q, end);
    } else {
      q = SkipWspHeaderValue(q, end);
    }
  };
  auto integer_param = [&](std::string_view name) {
    if (std::optional<uint32_t> v = DecodeIntegerValue(q, end)) {
      line += "; ";
      line += name;
      line += "=" + std::to_string(*v);
    } else {
      q = SkipWspHeaderValue(q, end);
    }
  };
  // Dates inside Content-Type are Long-integers of seconds, shown in the same HTTP form as the
  // Date field.
  auto date_param = [&](std::string_view name) {
    if (std::optional<uint32_t> v = ReadLongInteger(q, end)) {
      line += "; ";
      line += name;
      line += "=" + HttpDate(*v);
    } else {
      q = SkipWspHeaderValue(q, end);
    }
  };
  while (q < end) {
    const uint8_t c = *q;
    if (c > 0x20 && c < 0x80) {
      const std::string name = ReadText(q, end);
      line += "; " + name + "=";
      if (q < end) {
        if (IsTextStart(*q))
          line += ReadText(q, end);
        else
          q = SkipWspHeaderValue(q, end);
      }
      continue;
    }
    // Such a byte can start neither a name nor a well-known code, so the rest is left unread.
    if (c <= 0x20) break;
    ++q;
    switch (c) {
      case 0x80:
        if (std::optional<uint32_t> v = DecodeUintvar(q, end))
          line += "; Q=0." + std::to_string(*v <= 100 ? *v - 1 : *v - 100);
        else
          return;
        break;
      case 0x81:
        if (std::optional<uint32_t> v = DecodeIntegerValue(q, end))
          line += "; charset=" + std::string(GetCharsetNameForMibEnum(*v));
        else
          return;
        break;
      case 0x82:
        // The version comes as one high byte or as text: 82 92 gives "; version=1.2".
        if (q < end && *q >= 0x80) {
          line += "; version=" + VersionText(*q);
          ++q;
        } else {
          text_param("version");
        }
        break;
      case 0x83: integer_param("type"); break;
      // Two codes lead to the same parameter name, here and in the cases below that pair an 0x8X
      // code with an 0x9X one.
      case 0x85: case 0x97: text_param("name"); break;
      case 0x86: case 0x98: text_param("filename"); break;
      // The value is consumed without being shown, but it must be consumed or its bytes would be
      // read as parameters.
      case 0x87:
        if (q < end && *q >= 0x80)
          ++q;
        else
          q = SkipWspHeaderValue(q, end);
        break;
      case 0x88: integer_param("padding"); break;
      case 0x89:
        // A high byte is a well-known type number and goes through the gateway's type table;
        // otherwise the type is spelled out as text.
        if (q < end && *q >= 0x80) {
          line += "; type=" + ::GetWspContentTypeName(*q);
          ++q;
        } else {
          text_param("type");
        }
        break;
      case 0x8A: case 0x99: text_param("start"); break;
      case 0x8B: case 0x9A: text_param("start-info"); break;
      case 0x8C: case 0x9B: text_param("comment"); break;
      case 0x8D: case 0x9C: text_param("domain"); break;
      case 0x8E: integer_param("max-age"); break;
      case 0x8F: case 0x9D: text_param("path"); break;
      // A flag: only its code byte is taken, and no value follows.
      case 0x90: line += "; secure"; break;
      case 0x91: integer_param("SEC"); break;
      case 0x92: text_param("MAC"); break;
      case 0x93: date_param("creation-date"); break;
      case 0x94: date_param("modification-date"); break;
      case 0x95: date_param("read-date"); break;
      case 0x96: integer_param("size"); break;
      default:
        // Left for 0x84 and the codes above 0x9D. With no value, or one starting at 0x20 or below,
        // the walk ends.
        if (q >= end || *q <= 0x20) return;
        q = SkipWspHeaderValue(q, end);
        break;
    }
  }
}

// The Content-Type value at p; p after it.
void ContentTypeLine(const uint8_t*& p, const uint8_t* end, MmsWriter writer, std::string& lines) {
  // Built apart and appended at the end on every path, so a Content-Type that cannot be read still
  // gives a line with an empty value.
  std::string line = "Content-Type: ";
  // The first byte selects the form: a well-known number, a spelled-out type, or a length that
  // encloses the type and its parameters. Only the last can carry parameters.
  if (p < end && *p >= 0x80) {
    line += ContentTypeName(*p, writer);
    ++p;
  } else if (p < end && IsTextStart(*p)) {
    line += ReadText(p, end);
  } else if (std::optional<const uint8_t*> value_end = ReadValueLength(p, end)) {
    const uint8_t* q = p;
    if (q < *value_end) {
      if (*q >= 0x80) {
        line += ContentTypeName(*q, writer);
        ++q;
      } else if (IsTextStart(*q)) {
        line += ReadText(q, *value_end);
      } else {
        // A type in neither form is stepped over so that the parameters after it can still be
        // written.
        q = SkipWspHeaderValue(q, *value_end);
      }
    }
    if (writer == MmsWriter::kRelay)
      RelayParameters(q, *value_end, line);
    else
      GatewayParameters(q, *value_end, line);
    // The declared length decides where the body begins, wherever the parameter walk stopped.
    p = *value_end;
  } else {
    p = SkipWspHeaderValue(p, end);
  }
  lines += line;
  lines += "\r\n";
}

// One field whose code byte is already consumed; p at its value, moved past it.
void FieldLine(const Field& field, const uint8_t*& p, const uint8_t* end,
               const MmsHeaderOptions& options, std::string& lines) {
  const bool relay = options.writer == MmsWriter::kRelay;
  // Keeps the start of the value for the skip at the end, because a failed read may already have
  // moved p.
  const uint8_t* const value = p;
  bool consumed = false;  // the value was read in its form
  switch (field.form) {
    case Form::kRecipientText:
    case Form::kText:
    case Form::kContentLocation:
      if (p < end && IsTextStart(*p)) {
        const std::string text = ReadText(p, end);
        consumed = true;
        // The text must be read before this break: the line is dropped, yet p has to pass the
        // value.
        if (field.form == Form::kRecipientText && relay && options.recipients_given) break;
        std::string_view name = field.name;
        if (field.form == Form::kContentLocation && !relay) name = "Content-location: ";
        AppendLine(lines, name, text);
      }
      break;
    case Form::kToken:
      if (p < end && *p >= 0x80) {
        // Taken before the name lookup, so an unknown token moves p as well.
        const uint8_t token = *p++;
        consumed = true;
        if (std::optional<std::string_view> text = TokenText(field.tokens, token))
          AppendLine(lines, field.name, *text);
        else if (field.numeric_fallback)
          AppendLine(lines, field.name, std::to_string(token));
      }
      break;
    case Form::kVersion:
      if (p < end && *p >= 0x80) {
        AppendLine(lines, field.name, VersionText(*p++));
        consumed = true;
      }
      break;
    case Form::kEncodedString:
    case Form::kSubject:
      if (std::optional<EncodedString> text = ReadEncodedString(p, end)) {
        consumed = true;
        // Subject keeps utf-8 text whole; the other encoded strings turn it into an encoded word.
        AppendLine(lines, field.name, RenderEncoded(*text, field.form == Form::kSubject));
      }
      break;
    case Form::kDate:
    case Form::kLongDecimal:
      if (std::optional<uint32_t> v = ReadLongInteger(p, end)) {
        consumed = true;
        AppendLine(lines, field.name,
                   field.form == Form::kDate ? HttpDate(*v) : std::to_string(*v));
      }
      break;
    case Form::kUintvar:
      if (std::optional<uint32_t> v = DecodeUintvar(p, end)) {
        consumed = true;
        AppendLine(lines, field.name, std::to_string(*v));
      }
      break;
    case Form::kTime:
      if (std::optional<const uint8_t*> value_end = ReadValueLength(p, end)) {
        const uint8_t* q = p;
        // 0x80 marks an absolute date, 0x81 a number of seconds from now. Example: Expiry with 05
        // 81 03 09 3A 80 has length 5 and the integer 0x093A80, giving "Expiry: 604800", one week.
        if (q < *value_end && *q == 0x80) {
          ++q;
          if (std::optional<uint32_t> v = ReadLongInteger(q, *value_end))
            AppendLine(lines, field.name, HttpDate(*v));
        } else if (q < *value_end && *q == 0x81) {
          ++q;
          if (std::optional<uint32_t> v = DecodeIntegerValue(q, *value_end))
            AppendLine(lines, field.name, std::to_string(*v));
        }
        // Set whether or not a line was written: an unknown marker or bad number drops the line
        // but not the position.
        p = *value_end;
        consumed = true;
      }
      break;
    case Form::kFrom:
      if (std::optional<const uint8_t*> value_end = ReadValueLength(p, end)) {
        const uint8_t* q = p;
        // p is moved first, so the breaks below can leave at once with the value already passed.
        p = *value_end;
        consumed = true;
        if (relay && options.sender_given) break;
        if (q < *value_end && *q == 0x81) {
          AppendLine(lines, field.name, "Insert-address-token");
        } else if (q < *value_end && *q == 0x80) {
          ++q;
          if (std::optional<EncodedString> text = ReadEncodedString(q, *value_end)) {
            // The gateway puts charset and text between question marks with the text unescaped,
            // even for utf-8. The relay writes utf-8 plainly and other charsets as an encoded
            // word.
            if (!relay && !text->charset.empty())
              AppendLine(lines, field.name, "?" + text->charset + "?" + text->text);
            else
              AppendLine(lines, field.name, RenderEncoded(*text, true));
          }
        }
      }
      break;
    case Form::kPreviouslySentBy:
    case Form::kPreviouslySentDate:
      if (std::optional<const uint8_t*> value_end = ReadValueLength(p, end)) {
        const uint8_t* q = p;
        p = *value_end;
        consumed = true;
        // The count comes before the sender or date and is written in front of it, so without it
        // no line is given.
        std::optional<uint32_t> count = DecodeUintvar(q, *value_end);
        if (!count) break;
        if (field.form == Form::kPreviouslySentBy) {
          if (std::optional<EncodedString> text = ReadEncodedString(q, *value_end))
            AppendLine(lines, field.name,
                       std::to_string(*count) + "," + RenderEncoded(*text, false));
        } else if (std::optional<uint32_t> date = ReadLongInteger(q, *value_end)) {
          AppendLine(lines, field.name, std::to_string(*count) + "," + HttpDate(*date));
        }
      }
      break;
    case Form::kMmFlags:
    case Form::kMboxCounts:
      if (std::optional<const uint8_t*> value_end = ReadValueLength(p, end)) {
        const uint8_t* q = p;
        p = *value_end;
        consumed = true;
        // The length may have been cut to the end of the data, leaving nothing; this guards the
        // read of the token byte.
        if (q >= *value_end) break;
        std::optional<std::string_view> token = TokenText(field.tokens, *q++);
        if (!token) break;
        if (field.form == Form::kMmFlags) {
          if (std::optional<EncodedString> text = ReadEncodedString(q, *value_end))
            AppendLine(lines, field.name,
                       std::string(*token) + "," + RenderEncoded(*text, false));
        } else if (std::optional<uint32_t> number = DecodeUintvar(q, *value_end)) {
          // Example for X-Mms-Mbox-Totals: 03 80 81 48 is length 3, token 0x80 and 1 * 128 + 72,
          // giving "Message-total-token,200".
          AppendLine(lines, field.name, std::string(*token) + "," + std::to_string(*number));
        }
      }
      break;
    case Form::kContentType:
      ContentTypeLine(p, end, options.writer, lines);
      consumed = true;
      break;
  }
  // The value did not have the form of its field: no line was written, and it is stepped over from
  // its first byte so that the next field code is found.
  if (!consumed) p = SkipWspHeaderValue(value, end);
}

}  // namespace

// Builds one Q-encoded word, "=?charset?Q?text?=". The text must already be in the named charset,
// as only its bytes are escaped.
std::string EncodedWord(std::string_view charset, std::string_view text) {
  std::string encoded(text);
  QuotedPrintableEncode(encoded);
  // Inside an encoded word blanks, "?" and "_" must be escaped too, or readers split the word.
  std::string word;
  for (char c : encoded) {
    // A blank becomes "=20" and "?" becomes "=3F". The "=" signs that QuotedPrintableEncode wrote
    // are left alone, or they would be escaped twice.
    if (c == ' ' || c == '?' || c == '_' || c == '\t') {
      word += '=';
      word += HexDigitChar(static_cast<unsigned char>(c) >> 4);
      word += HexDigitChar(static_cast<unsigned char>(c) & 0x0F);
    } else {
      word += c;
    }
  }
  // The limit applies to the escaped text without charset and frame. What exceeds it is dropped;
  // no second word follows.
  size_t cut = std::min(word.size(), kEncodedWordMax);
  // Never end inside an "=XX" escape.
  for (size_t back = 1; back <= 2 && back <= cut; ++back) {
    // With a cut at 99, an "=" at index 98 or 97 has lost digits and the cut moves back to it; one
    // at 96 is complete and stays. The bound on back keeps the index valid for words shorter than
    // two characters.
    if (word[cut - back] == '=') {
      cut -= back;
      break;
    }
  }
  return "=?" + std::string(charset) + "?Q?" + word.substr(0, cut) + "?=";
}

// Appends to lines without clearing them. The result points behind the Content-Type value, where
// the body starts, or is end when that field is absent.
const uint8_t* DecodeMmsHeaders(const uint8_t* begin, const uint8_t* end,
                                const MmsHeaderOptions& options, std::string& lines) {
  const uint8_t* p = begin;
  while (p < end) {
    const uint8_t code = *p;
    if (code >= 0x80) {
      ++p;
      const Field* field = FindField(code);
      if (!field) {
        // An unlisted code is dropped with its value, and later fields are still read.
        p = SkipWspHeaderValue(p, end);
        continue;
      }
      FieldLine(*field, p, end, options, lines);
      // Bytes behind this field belong to the body and must not be read as field codes.
      if (code == 0x84) return p;
    } else if (IsTextStart(code)) {
      // A header spelled out as text: name, then value. With a value that is not text, the name is
      // still written, with nothing after it.
      const std::string name = ReadText(p, end);
      std::string value;
      if (p < end) {
        if (IsTextStart(*p))
          value = ReadText(p, end);
        else
          p = SkipWspHeaderValue(p, end);
      }
      if (!name.empty()) AppendLine(lines, name + ": ", value);
    } else {
      // A byte below 0x20 starts neither a code nor a name, so one item is skipped as the name and
      // one as its value.
      p = SkipWspHeaderValue(p, end);
      p = SkipWspHeaderValue(p, end);
    }
  }
  return end;
}

const uint8_t* FindMmsBody(const uint8_t* begin, const uint8_t* end) {
  const uint8_t* p = begin;
  while (p < end) {
    // Noted before p moves. The code byte counts as a one-byte value, so the first skip passes the
    // code and the second its value.
    const bool content_type = *p == 0x84;
    p = SkipWspHeaderValue(p, end);
    p = SkipWspHeaderValue(p, end);
    if (content_type) return p;
  }
  // Distinguishes a missing Content-Type from an empty body, for which the result can equal end.
  return nullptr;
}

// Checks that the data holds all of the message: headers through Content-Type and, for a
// multipart, each part with its full length.
bool IsMmsBodyComplete(const uint8_t* begin, const uint8_t* end) {
  const uint8_t* p = begin;
  while (p < end && *p != 0x84) {
    const uint8_t* next = SkipWspHeaderValue(SkipWspHeaderValue(p, end), end);
    // A skip that makes no progress would loop forever, so it counts as incomplete.
    if (next <= p) return false;
    p = next;
  }
  if (p >= end) return false;
  ++p;
  // The media type: a well-known number, a text, or either inside a value length.
  std::string media;
  const uint8_t* value_end = nullptr;
  if (p < end && *p >= 0x80) {
    // Unqualified inside namespace mms, so this is the relay's type table, whichever writer the
    // caller has in mind.
    media = GetWspContentTypeName(*p);
    value_end = p + 1;
  } else if (p < end && *p >= 0x01 && *p <= 0x1F) {
    const uint8_t* q = p + 1;
    uint32_t length = *p;
    if (*p == 0x1F) {
      std::optional<uint32_t> v = DecodeUintvar(q, end);
      if (!v) return false;
      length = *v;
    }
    // Unlike ReadValueLength, which cuts the value to the data present, a length beyond the end
    // means here that bytes are still lacking.
    if (length > static_cast<size_t>(end - q)) return false;
    value_end = q + length;
    if (q < value_end && *q >= 0x80) {
      media = GetWspContentTypeName(*q);
    } else if (q < value_end && IsTextStart(*q)) {
      media = ReadText(q, value_end);
    }
  } else if (p < end && IsTextStart(*p)) {
    media = ReadText(p, end);
    // ReadText steps past a NUL when it finds one, so the byte before p shows whether the text was
    // ended. At least one byte was read, so p[-1] exists.
    if (p[-1] != 0) return false;  // the text ran to the end
    value_end = p;
  } else {
    return false;
  }
  // A media type left empty, because the value held neither a number nor text, also passes as a
  // single body.
  if (!StartsWithNoCase(media, "application/vnd.wap.multipart.") &&
      !StartsWithNoCase(media, "multipart/")) {
    return true;  // a single body has no length of its own
  }
  p = value_end;
  // A multipart body begins with the number of parts; each part has its header length, its data
  // length, then both blocks.
  std::optional<uint32_t> count = DecodeUintvar(p, end);
  if (!count) return false;
  for (uint32_t i = 0; i < *count; ++i) {
    std::optional<uint32_t> headers_length = DecodeUintvar(p, end);
    if (!headers_length) return false;
    std::optional<uint32_t> data_length = DecodeUintvar(p, end);
    if (!data_length) return false;
    // Added in 64 bits, because two 32-bit lengths can wrap: 0xFFFFFFFF + 1 would become 0 and
    // pass.
    if (static_cast<uint64_t>(*headers_length) + *data_length > static_cast<size_t>(end - p)) {
      return false;
    }
    p += *headers_length + static_cast<size_t>(*data_length);
  }
  // Also reached with a count of 0. Bytes after the last part are not looked at.
  return true;
}

}  // namespace mms
