// The push PDU builders: content type and parameters, provisioning security, header fields and
// body, checked against the caller's capacity before anything is written.
#include "wap/wap_push_pdu.h"

#include <algorithm>
#include <new>
#include <span>

#include "platform/clock.h"
#include "runtime/debug_log.h"
#include "text/charset.h"
#include "text/digest_codec.h"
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
#include "wap/wsp_headers.h"

namespace {

// Builds a WAP push message as bytes, and separately a push header as hex text.
// CreateWAPPushBinary wraps BuildPdu and turns a failed allocation into an error text. BuildPdu
// prepares the body first, because compiling XML can change the media type and the security MAC is
// computed over the finished bytes. Header fields, content type and parameters follow, then the
// size check, and the result is written last. BuildWapPushHeaderHex does not use that path: it
// appends to the caller's string, taking missing values from the INI settings.
constexpr const char* kLogTag = "CreateWAPPushBinary";
constexpr uint32_t kDefaultCapacity = 1000;
constexpr uint8_t kPushPdu = 0x06;
constexpr size_t kContentTypeMax = 499;
constexpr size_t kParameterMax = 250;
// The largest length that fits in a single value-length byte; 31 (0x1F) is the mark for a longer
// form.
constexpr size_t kShortLengthMax = 30;
constexpr size_t kImsiDigitsMax = 15;
constexpr size_t kInitiatorUriMax = 249;
constexpr size_t kPushFlagMax = 49;

// An XML body's compiler, found by the first row any of whose marks occurs in the body
// (without case); the XML content type is replaced by the WBXML one. Rows without a compiler
// are documents this build cannot compile yet.
struct XmlRoot {
  // The arrays behind these spans must have static storage, as the ones below do, because a row
  // does not own them.
  std::span<const std::string_view> marks;
  WbxmlCompiler compiler;
  std::span<const std::string_view> xml_types;
  std::string_view wbxml_type;
};
constexpr std::string_view kSiMarks[] = {"<si>"};
constexpr std::string_view kSiTypes[] = {"text/vnd.wap.si"};
// The form with a trailing blank finds a root that has attributes without also matching longer
// element names that begin with the same letters.
constexpr std::string_view kSlMarks[] = {"<sl>", "<sl "};
constexpr std::string_view kSlTypes[] = {"text/vnd.wap.sl"};
constexpr std::string_view kCoMarks[] = {"<co>", "<co "};
constexpr std::string_view kCoTypes[] = {"text/vnd.wap.co"};
constexpr std::string_view kProvisioningMarks[] = {"<wap-provisioningdoc>", "<wap-provisioning>",
                                                   "<wap-provisioningdoc ", "<wap-provisioning "};
constexpr std::string_view kProvisioningTypes[] = {"text/vnd.wap.connectivity-xml"};
constexpr std::string_view kRightsMarks[] = {"<o-ex:rights>", "<o-ex:rights"};
constexpr std::string_view kRightsTypes[] = {"application/vnd.oma.drm.rights+xml"};
constexpr std::string_view kRoapMarks[] = {"<roap:roapTrigger>", "<roap:roapTrigger"};
constexpr std::string_view kRoapTypes[] = {"application/vnd.oma.drm.roap-trigger+xml"};
constexpr std::string_view kEmnMarks[] = {"<emn>", "<emn"};
constexpr std::string_view kEmnTypes[] = {"application/vnd.wap.emn+xml", "text/vnd.wap.emn+xml"};
constexpr std::string_view kSyncMlMarks[] = {"<SyncML>", "<SyncML "};
constexpr std::string_view kSyncMlTypes[] = {"application/vnd.syncml+xml"};

// Row order decides when a body contains marks of more than one kind, because the search stops at
// the first row that matches.
constexpr XmlRoot kXmlRoots[] = {
    {kSiMarks, PushSICompile, kSiTypes, "application/vnd.wap.sic"},
    {kSlMarks, PushSLCompile, kSlTypes, "application/vnd.wap.slc"},
    {kCoMarks, PushCOCompile, kCoTypes, "application/vnd.wap.coc"},
    {kProvisioningMarks, OTAOMACompile, kProvisioningTypes,
     "application/vnd.wap.connectivity-wbxml"},
    {kRightsMarks, OMADRMCompile, kRightsTypes, "application/vnd.oma.drm.rights+wbxml"},
    {kRoapMarks, OMAROAPCompile, kRoapTypes, "application/vnd.oma.drm.roap-trigger+wbxml"},
    {kEmnMarks, OMAEMNCompile, kEmnTypes, "application/vnd.wap.emn+wbxml"},
    {kSyncMlMarks, SyncMLCompile, kSyncMlTypes, "application/vnd.syncml+wbxml"},
};

// Content-type parameters with a well-known WSP code, tested in this order.
enum class ParameterKind { kCharset, kType, kName, kFilename, kStart, kUntyped };
struct KnownParameter {
  std::string_view prefix;
  ParameterKind kind;
  uint8_t code;  // WSP parameter code + 0x80
};
// The '=' is part of the prefix, so a blank before it prevents a match: "charset =utf-8" is
// handled as an untyped parameter called "charset".
constexpr KnownParameter kKnownParameters[] = {
    {"charset=", ParameterKind::kCharset, 0x81}, {"type=", ParameterKind::kType, 0x89},
    {"name=", ParameterKind::kName, 0x85},       {"filename=", ParameterKind::kFilename, 0x86},
    {"start=", ParameterKind::kStart, 0x8A},
};

// SEC values of OMA provisioning security.
constexpr uint8_t kSecParameter = 0x91;
// These codes follow the same rule as the table above: 0x11 and 0x12 with the high bit set. The
// SEC values are the numbers 0, 1 and 2 written as short integers in the same way.
constexpr uint8_t kMacParameter = 0x92;
constexpr uint8_t kSecNetworkPin = 0x80;
constexpr uint8_t kSecUserPin = 0x81;
constexpr uint8_t kSecUserNetworkPin = 0x82;

bool IsControlOrBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

void Append(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Lengths up to 30 take one byte. Longer ones take 0x1F and a uintvar, so 300 becomes 1F 82 2C.
void AppendValueLength(size_t length, std::vector<uint8_t>& out) {
  if (length <= kShortLengthMax) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(0x1F);
    EncodeUintvar(static_cast<uint32_t>(length), out);
  }
}

std::vector<uint8_t> HexToBytes(std::string_view text) {
  std::vector<uint8_t> bytes;
  // Holds the first digit of a pair, or -1 while none is waiting.
  int high = -1;
  for (char c : text) {
    const int digit = HexValue(c);
    // Other characters are skipped even between the two digits of a pair, so "0 1-A" gives the
    // byte 01. The A left without a partner is dropped.
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return bytes;
}

// One parameter value at pos: quoted (to its closing quote) or up to a blank, ';' or a quote;
// at most kParameterMax characters are kept.
std::string ReadParameterValue(std::string_view text, size_t& pos) {
  while (pos < text.size() && IsControlOrBlank(text[pos])) ++pos;
  // end marks where the value stops and next where parsing goes on. They differ when a closing
  // quote has to be stepped over.
  size_t end;
  size_t next;
  if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
    const char quote = text[pos++];
    // Without a closing quote the value runs to the end of the text. Inside quotes a ';' is
    // ordinary text, so "a;b" stays one value.
    end = std::min(text.find(quote, pos), text.size());
    next = end < text.size() ? end + 1 : end;
  } else {
    end = pos;
    while (end < text.size() && !IsControlOrBlank(text[end]) && text[end] != ';' &&
           text[end] != '"' && text[end] != '\'')
      ++end;
    next = end;
  }
  // Only the kept text is shortened. pos still moves past the full value, so the parser does not
  // take the cut-off rest for a new parameter.
  std::string value(text.substr(pos, std::min(end - pos, kParameterMax)));
  pos = next;
  return value;
}

void EncodeParameter(ParameterKind kind, uint8_t code, std::string_view name,
                     std::string_view value, std::vector<uint8_t>& out) {
  // An empty value writes nothing at all, not even the code, since a code without a value would
  // make the reader misread the bytes after it.
  if (value.empty()) return;
  switch (kind) {
    case ParameterKind::kCharset:
      // A charset with no known number is left out. For utf-8 the number is 106 (0x6A), which as a
      // short integer gives the bytes 81 EA.
      if (const unsigned mib = GetMibEnumForCharset(value); mib != 0) {
        out.push_back(code);
        EncodeShortOrLongInteger(mib, out);
        DebugLogF(kLogTag, "charset=%.*s", static_cast<int>(value.size()), value.data());
      }
      return;
    case ParameterKind::kType:
      out.push_back(code);
      // A media type with a code takes one byte with the high bit set; others are written as text
      // ended by a zero byte.
      if (const uint8_t type = GetWspContentTypeCode(value); type != kUnknownContentType) {
        out.push_back(static_cast<uint8_t>(type | 0x80));
      } else {
        Append(out, value);
        out.push_back(0);
      }
      DebugLogF(kLogTag, "type=%.*s", static_cast<int>(value.size()), value.data());
      return;
    case ParameterKind::kName:
    case ParameterKind::kFilename:
    case ParameterKind::kStart:
      out.push_back(code);
      Append(out, value);
      out.push_back(0);
      if (kind != ParameterKind::kFilename) {
        DebugLogF(kLogTag, "%s=%.*s", kind == ParameterKind::kName ? "name" : "start",
                  static_cast<int>(value.size()), value.data());
      }
      return;
    case ParameterKind::kUntyped:
      // The caller has already read past the value at this point, so input such as ";=x" is
      // skipped without disturbing the parameters behind it.
      if (name.empty()) return;
      Append(out, name);
      out.push_back(0);
      Append(out, value);
      out.push_back(0);
      DebugLogF(kLogTag, "%.*s=%.*s", static_cast<int>(name.size()), name.data(),
                static_cast<int>(value.size()), value.data());
      return;
  }
}

// The parameters after the media type, from its first ';', in the order given.
std::vector<uint8_t> EncodeParameters(std::string_view text) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  // Parsing ends at the first character after a value that is not ';'. In "; charset=utf-8 x;
  // name=a" it stops at the x, and name is not written.
  while (pos < text.size() && text[pos] == ';') {
    ++pos;
    while (pos < text.size() && IsControlOrBlank(text[pos])) ++pos;
    const std::string_view rest = text.substr(pos);
    const KnownParameter* known = nullptr;
    for (const KnownParameter& parameter : kKnownParameters) {
      if (StartsWithNoCase(rest, parameter.prefix)) {
        known = &parameter;
        break;
      }
    }
    if (known) {
      pos += known->prefix.size();
      // ReadParameterValue moves pos as a side effect, so the prefix has to be stepped over before
      // this call. The string it returns lives until the call ends, which is long enough for the
      // view that EncodeParameter takes.
      EncodeParameter(known->kind, known->code, {}, ReadParameterValue(text, pos), out);
    } else {
      const size_t end = std::min(text.find_first_of(";=", pos), text.size());
      std::string name(text.substr(pos, std::min(end - pos, kParameterMax)));
      TrimTrailingBlanks(name);
      pos = end;
      // A name without '=' is dropped, and the loop goes on with the next ';'.
      if (pos < text.size() && text[pos] == '=') {
        ++pos;
        EncodeParameter(ParameterKind::kUntyped, 0, name, ReadParameterValue(text, pos), out);
      }
    }
    while (pos < text.size() && IsControlOrBlank(text[pos])) ++pos;
  }
  return out;
}

// The IMSI as the semi-octets of a mobile identity: the first digit with the odd/even flag and
// the IMSI type, then two digits a byte, the earlier in the low half, 0xF filling the last.
std::string ImsiSemiOctets(std::string_view imsi) {
  imsi = imsi.substr(0, kImsiDigitsMax);
  std::string key;
  if (imsi.empty()) return key;
  // The low four bits of the character are used without a check, so the input is expected to
  // consist of digits.
  const auto digit = [&](size_t i) { return static_cast<unsigned>(imsi[i] - '0') & 0x0F; };
  // The low half is 9 for an odd number of digits and 1 for an even one: "12345" becomes 19 32 54,
  // and "1234" becomes 11 32 F4.
  key.push_back(static_cast<char>(digit(0) << 4 | (imsi.size() % 2 == 1 ? 0x9 : 0x1)));
  for (size_t i = 1; i < imsi.size(); i += 2) {
    const unsigned high = i + 1 < imsi.size() ? digit(i + 1) : 0xF;
    key.push_back(static_cast<char>(high << 4 | digit(i)));
  }
  return key;
}

// SEC and MAC of OMA provisioning security over the body.
void AppendSecurity(std::string_view pin, std::string_view pin_type,
                    const std::vector<uint8_t>& body, std::vector<uint8_t>& out) {
  // A type other than the two network ones uses the PIN characters themselves as the key.
  uint8_t sec = kSecUserPin;
  std::string key(pin);
  if (EqualsNoCase(pin_type, "NETWPIN") || EqualsNoCase(pin_type, "USERNETWPIN")) {
    const size_t colon = pin.find(':');
    // The colon, not the type name, chooses between the two network modes. With "IMSI:PIN" the key
    // is the packed IMSI followed by the PIN characters; without a colon the whole text is taken
    // as the IMSI.
    sec = colon == std::string_view::npos ? kSecNetworkPin : kSecUserNetworkPin;
    key = ImsiSemiOctets(pin.substr(0, colon));
    if (colon != std::string_view::npos) key.append(pin.substr(colon + 1));
  }
  const std::string mac =
      GenerateHMAC(key, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  out.push_back(kSecParameter);
  out.push_back(sec);
  out.push_back(kMacParameter);
  // The MAC goes out as text, so it needs the zero byte after it for the reader to find its end.
  Append(out, mac);
  out.push_back(0);
}

bool BuildPdu(uint8_t transaction_id, std::string_view content_type, std::string_view body_text,
              int body_kind, std::string_view application_id, std::string_view header_lines,
              std::string_view pin, std::string_view pin_type, std::string& error,
              std::vector<uint8_t>& pdu, uint32_t capacity) {
  // The limit covers media type and parameters together, so parameters beyond 499 characters are
  // cut off before parsing.
  content_type = content_type.substr(0, kContentTypeMax);
  const size_t semicolon = content_type.find(';');
  std::string media(content_type.substr(0, semicolon));
  TrimTrailingBlanks(media);
  // The text keeps its leading ';' because EncodeParameters starts a parameter only at that
  // character.
  const std::string_view parameter_text =
      semicolon == std::string_view::npos ? std::string_view() : content_type.substr(semicolon);

  std::vector<uint8_t> body;
  if (body_kind == kWapPushBodyHex) {
    body = HexToBytes(body_text);
  } else if (body_kind == kWapPushBodyXml) {
    const XmlRoot* root = nullptr;
    for (const XmlRoot& candidate : kXmlRoots) {
      for (std::string_view mark : candidate.marks) {
        if (FindNoCasePlain(body_text, mark) != std::string_view::npos) root = &candidate;
        if (root) break;
      }
      if (root) break;
    }
    if (root && !root->compiler) {
      DebugLogF(kLogTag, "No compiler for %.*s documents",
                static_cast<int>(root->wbxml_type.size()), root->wbxml_type.data());
      root = nullptr;
    }
    if (!root) {
      error = "XML Content Not Recognised";
      return false;
    }
    // The compiler's own result is not checked: a document it finds no root in is empty.
    root->compiler(body_text, body, true, true, nullptr, nullptr);
    for (std::string_view xml_type : root->xml_types) {
      // Only the XML type that belongs to the matched row is replaced, for example
      // "text/vnd.wap.si" by "application/vnd.wap.sic". A caller who already gives the WBXML type,
      // or a different one, keeps it.
      if (EqualsNoCase(media, xml_type)) media = root->wbxml_type;
    }
  } else {
    // Body kinds other than hex and XML are copied byte for byte.
    body.assign(body_text.begin(), body_text.end());
  }

  std::vector<uint8_t> headers;
  // The caller's header lines come first and the application id is added behind them in the same
  // buffer, so both count towards the header length below.
  if (!header_lines.empty()) EncodeWspHeaders(header_lines, headers);
  if (!application_id.empty()) {
    // One line only: a line break in the id must not add header lines of its own.
    std::string line = "X-WAP-Application-ID: " + std::string(application_id);
    CutAtControlChar(line);
    EncodeWspHeaders(line, headers);
  }

  std::vector<uint8_t> media_bytes;
  if (const uint8_t code = GetWspContentTypeCode(media); code != kUnknownContentType) {
    media_bytes.push_back(static_cast<uint8_t>(code | 0x80));
  } else {
    Append(media_bytes, media);
    media_bytes.push_back(0);
  }
  std::vector<uint8_t> parameters = EncodeParameters(parameter_text);
  // This must come after the body has reached its final form, because the receiver computes the
  // MAC over the bytes it gets. The security parameters follow those of the content type.
  if (!pin.empty()) AppendSecurity(pin, pin_type, body, parameters);

  std::vector<uint8_t> content_field;
  // A content type without parameters stands alone; with parameters it needs a length over both
  // parts. A media byte AE with charset utf-8 becomes 03 AE 81 EA.
  if (!parameters.empty()) AppendValueLength(media_bytes.size() + parameters.size(), content_field);
  content_field.insert(content_field.end(), media_bytes.begin(), media_bytes.end());
  content_field.insert(content_field.end(), parameters.begin(), parameters.end());

  std::vector<uint8_t> head = {transaction_id, kPushPdu};
  // The length counts content type and header fields but not itself or the body, which lets the
  // receiver find where the body begins. For the four-byte example and no further headers,
  // transaction 1 starts 01 06 04 03 AE 81 EA.
  EncodeUintvar(static_cast<uint32_t>(content_field.size() + headers.size()), head);
  head.insert(head.end(), content_field.begin(), content_field.end());

  // A capacity of 0 selects the default limit of 1000 bytes.
  if (capacity == 0) capacity = kDefaultCapacity;
  // head already contains the content type, so the sum is the size of the complete message. One
  // that fits exactly is accepted.
  if (head.size() + headers.size() + body.size() > capacity) {
    error = Printf("Push data is too large (%u + %u + %u > %u)", static_cast<unsigned>(head.size()),
                   static_cast<unsigned>(headers.size()), static_cast<unsigned>(body.size()),
                   static_cast<unsigned>(capacity));
    return false;
  }
  pdu = std::move(head);
  pdu.insert(pdu.end(), headers.begin(), headers.end());
  pdu.insert(pdu.end(), body.begin(), body.end());
  return true;
}

}  // namespace

bool CreateWAPPushBinary(uint8_t transaction_id, std::string_view content_type,
                         std::string_view body, int body_kind, std::string_view application_id,
                         std::string_view header_lines, std::string_view pin,
                         std::string_view pin_type, std::string& error, std::vector<uint8_t>& pdu,
                         uint32_t capacity) {
  // Cleared up front so that a failure leaves the caller an empty message. On success error is not
  // touched.
  pdu.clear();
  try {
    return BuildPdu(transaction_id, content_type, body, body_kind, application_id, header_lines,
                    pin, pin_type, error, pdu, capacity);
  } catch (const std::bad_alloc&) {
    // Memory can run out while headers or body are being appended, when pdu already holds the
    // start of a message, so it is emptied again.
    pdu.clear();
    error = "Insufficient Memory to process request";
    return false;
  }
}

void BuildWapPushHeaderHex(std::string& hex, std::string_view content_type_hex,
                           std::string_view initiator_uri, std::string_view push_flag) {
  const WapPushSettings settings = ReadWapPushSettings();
  // A value from the caller takes precedence over the INI setting, and an empty one selects the
  // setting.
  std::string uri(initiator_uri.empty() ? settings.initiator_uri : initiator_uri);
  std::string flag(push_flag.empty() ? settings.push_flag : push_flag);
  // Both values are cut before the length is computed below, so the announced length matches what
  // is written.
  uri.resize(std::min(uri.size(), kInitiatorUriMax));
  flag.resize(std::min(flag.size(), kPushFlagMax));

  std::vector<uint8_t> date;
  if (settings.include_date) {
    const time_t now = platform::FromLocalTime(platform::LocalTimeNow());
    // If the clock gives no usable time, the date header is left out entirely.
    if (now > 0) {
      // This is the code of the Date header, 0x12 with the high bit. It equals kMacParameter in
      // number, but that one is a content-type parameter and unrelated.
      date.push_back(0x92);
      EncodeLongInteger(static_cast<uint32_t>(now), date);
    }
  }
  // Two hex digits make one byte, so content_type_hex must be plain pairs without separators. The
  // other parts add two bytes beside the URI text, for its code and closing zero, and two for the
  // flag. "AE" with URI "a", flag "1" and no date gives 1 + 3 + 2 = 6, written as 06AEB16100B481.
  size_t length = content_type_hex.size() / 2 + date.size();
  if (!uri.empty()) length += uri.size() + 2;
  if (!flag.empty()) length += 2;
  std::vector<uint8_t> bytes;
  EncodeUintvar(static_cast<uint32_t>(length), bytes);
  for (uint8_t b : bytes) hex += Hex2(b);
  hex.append(content_type_hex);
  for (uint8_t b : date) hex += Hex2(b);
  if (!uri.empty()) {
    hex += "B1";
    for (char c : uri) hex += Hex2(static_cast<unsigned char>(c));
    hex += "00";
  }
  if (!flag.empty()) {
    hex += "B4";
    // One or two hex digits are read as a number and written as a short integer: "3" gives 83 and
    // "1F" gives 9F. Other texts fall through to 80, which is flag value 0, so the two bytes
    // counted above are written in each case.
    if (flag.size() == 1 && HexValue(flag[0]) >= 0) {
      hex += Hex2(0x80 + static_cast<unsigned>(HexValue(flag[0])));
    } else if (flag.size() == 2 && HexValue(flag[0]) >= 0 && HexValue(flag[1]) >= 0) {
      hex += Hex2(0x80 + static_cast<unsigned>(HexValue(flag[0]) * 16 + HexValue(flag[1])));
    } else {
      hex += "80";
    }
  }
}
