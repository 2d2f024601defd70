// WSP multipart entries to MIME and to form data. Every read is bounded by the entry's end; the
// lengths of an entry are checked against the input before anything is read behind them.
#include "mime/mime_convert.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "mime/media_extensions.h"
#include "mime/relay_charsets.h"
#include "platform/clock.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "text/charset.h"
#include "text/date_format.h"
#include "text/text_compare.h"
#include "text/value_rules.h"
#include "wap/wsp_codec.h"

namespace mime {
namespace {

constexpr size_t kContentTypeCapacity = 65552;
constexpr size_t kMaxMediaType = 199;
constexpr size_t kMaxParameterText = 500;
constexpr size_t kMaxHeaderValue = 4095;
constexpr size_t kMaxFileNamePart = 249;
constexpr size_t kMaxParts = 1001;
// The outermost multipart has depth 0, so eight levels are expanded. One at depth 8 is reduced to
// its opening boundary line, which bounds the recursion between Convert and ConvertParts.
constexpr size_t kMaxDepth = 8;
constexpr std::string_view kWapMultipart = "application/vnd.wap.multipart.";

// Entry layout: the header block and the data, both inside the input.
struct Entry {
  // All three point into the caller's input and own nothing. The data begins where the header
  // block ends, so headers_end serves as both.
  const uint8_t* headers;
  const uint8_t* headers_end;
  const uint8_t* data_end;
};

std::optional<Entry> ReadEntry(const uint8_t* cursor, const uint8_t* end) {
  const std::optional<uint32_t> header_length = DecodeUintvar(cursor, end);
  if (!header_length) return std::nullopt;
  const std::optional<uint32_t> data_length = DecodeUintvar(cursor, end);
  if (!data_length) return std::nullopt;
  const auto room = static_cast<size_t>(end - cursor);
  // The header length is tested first so that the subtraction cannot go below zero, and
  // subtracting instead of adding keeps two large lengths from wrapping. With 10 bytes of room and
  // a header of 4, a data length up to 6 passes.
  if (*header_length > room || *data_length > room - *header_length) return std::nullopt;
  DebugLogF("MIME", "currHeaderLen=%u, currBodyLen=%u", *header_length, *data_length);
  return Entry{cursor, cursor + *header_length, cursor + *header_length + *data_length};
}

bool IsTextItem(const uint8_t* p, const uint8_t* end) {
  // Looks at the first byte alone. From 0x80 up it is a coded value and below 0x20 a length or a
  // control byte; the quote byte 0x7F counts as text and ReadText drops it.
  return p < end && *p >= 0x20 && *p < 0x80;
}

// A Text-string (its quote dropped) or Quoted-string up to its NUL or end, at most max bytes;
// control bytes are left out so that no value can end a header line.
std::string ReadText(const uint8_t* p, const uint8_t* end, size_t max) {
  if (p < end && *p == 0x7F) ++p;
  std::string text;
  for (; p < end && *p != 0 && text.size() < max; ++p) {
    if (*p >= 0x20) text += static_cast<char>(*p);
  }
  return text;
}

// A double-quoted header parameter value: its own quotes cannot close the value early.
std::string Quoted(std::string value) {
  for (char& c : value) {
    if (c == '"') c = '\'';
  }
  return "\"" + value + "\"";
}

// Position of the end of one item, never behind end; nullptr when the item makes no progress.
const uint8_t* SkipItem(const uint8_t* p, const uint8_t* end) {
  if (p >= end) return nullptr;
  const uint8_t* next = SkipWspHeaderValue(p, end);
  // Loops over parameters and headers stop on nullptr, so a skip that stays at p cannot make them
  // run forever.
  return next > p ? next : nullptr;
}

// End of a parameter's value: the Q value is a uintvar, every other one an encoded item.
const uint8_t* SkipParameterValue(uint8_t code, const uint8_t* p, const uint8_t* end) {
  // A uintvar may take several bytes. In 0x83 0x31 an ordinary skip would take 0x83 as a complete
  // short integer and leave 0x31 to be read as the start of the next parameter's name.
  if (code == 0x80) {
    const uint8_t* cursor = p;
    return DecodeUintvar(cursor, end) ? cursor : nullptr;
  }
  return SkipItem(p, end);
}

// The value part of a Content-Type in value-length form: [start, end).
struct ValueRange {
  const uint8_t* start;
  const uint8_t* end;
};
std::optional<ValueRange> LengthValue(const uint8_t* p, const uint8_t* end) {
  // A first byte of 0 to 0x1E is the length itself, and 0x1F says that the length follows as a
  // uintvar. Anything larger starts another form and gives no range.
  if (p >= end || *p > 0x1F) return std::nullopt;
  const uint8_t* cursor = p + 1;
  uint32_t length = *p;
  if (*p == 0x1F) {
    const std::optional<uint32_t> value = DecodeUintvar(cursor, end);
    if (!value) return std::nullopt;
    length = *value;
  }
  // A length that runs past the block is clipped, not refused: 40 with 12 bytes left gives a range
  // of 12 bytes, so what is there can still be read.
  const uint8_t* value_end = length > static_cast<size_t>(end - cursor) ? end : cursor + length;
  return ValueRange{cursor, value_end};
}

// Media type at p: a well-known code, a text, or nothing (an extension form is skipped).
std::string MediaType(const uint8_t*& p, const uint8_t* end, size_t max) {
  if (p >= end) return {};
  if (*p >= 0x80) {
    DebugLogF("MIME", "content type code is %X", static_cast<unsigned>(*p));
    return GetWspContentTypeName(*p++);
  }
  std::string name;
  if (IsTextItem(p, end)) name = ReadText(p, end, max);
  const uint8_t* next = SkipItem(p, end);
  // p is the caller's cursor and moves past the item. An item that cannot be skipped moves it to
  // the end, so the parameter loop that follows finds nothing to read.
  p = next ? next : end;
  return name;
}

// The item at p as text: a text, or an integer in decimal.
std::string ItemText(const uint8_t* p, const uint8_t* end, size_t max) {
  if (IsTextItem(p, end)) return ReadText(p, end, max);
  const uint8_t* cursor = p;
  if (const std::optional<uint32_t> value = DecodeIntegerValue(cursor, end)) {
    return std::to_string(*value);
  }
  return {};
}

std::string CharsetName(const uint8_t* p, const uint8_t* end) {
  const uint8_t* cursor = p;
  const std::optional<uint32_t> mib_enum = DecodeIntegerValue(cursor, end);
  // A value that is not an integer gives "unknown", the word ReadContentType tests for when it
  // leaves a charset out. The byte 0xEA is the short integer 106, the registered number of UTF-8.
  return mib_enum ? std::string(GetCharsetNameForMibEnum(*mib_enum)) : std::string("unknown");
}

// What the content-type scan of either converter gives.
struct ContentType {
  std::string text;      // media type and the parameters kept
  std::string name;      // name parameter (form data)
  std::string filename;  // filename parameter (form data)
  std::string charset;   // charset parameter, empty when none or unknown
};

// The content-type value at the start of the header block, up to ct_end. form keeps what the
// form-data converter needs and adds only start; otherwise the MIME parameters are added.
ContentType ReadContentType(const uint8_t* p, const uint8_t* ct_end, bool form) {
  ContentType type;
  if (p >= ct_end) return type;
  // A lone code or a bare text has no parameters, so the scan is done. Only the value-length form
  // below can carry them.
  if (*p >= 0x80 || IsTextItem(p, ct_end)) {
    type.text = MediaType(p, ct_end, kMaxMediaType);
    return type;
  }
  const std::optional<ValueRange> range = LengthValue(p, ct_end);
  if (!range) return type;
  p = range->start;
  const uint8_t* end = range->end;
  type.text = MediaType(p, end, kMaxMediaType);
  while (p < end) {
    const uint8_t code = *p;
    std::string text_name;
    const uint8_t* value;
    if (code >= 0x80) {
      value = p + 1;
    } else if (IsTextItem(p, end)) {
      // An untyped parameter is a text name followed by its value, so the value starts one item
      // further on. A typed one has a single code byte before the value.
      text_name = ReadText(p, end, kMaxParameterText);
      const uint8_t* next = SkipItem(p, end);
      if (!next) break;
      value = next;
    } else {
      break;
    }
    // The end is found before the value is used but tested at the bottom of the loop, so a last
    // value that cannot be skipped still adds what could be read from it.
    const uint8_t* next = SkipParameterValue(code, value, end);
    const bool text_value = IsTextItem(value, end);
    if (code == 0x81) {
      const std::string charset = CharsetName(value, end);
      if (charset != "unknown") {
        type.charset = charset;
        if (!form) type.text += "; charset=" + charset;
      }
    } else if ((code == 0x85 || code == 0x86) && text_value) {
      // The form converter takes these as file names and keeps 249 bytes; the MIME converter
      // writes them into the content type and allows 500.
      const std::string v = ReadText(value, end, form ? kMaxFileNamePart : kMaxParameterText);
      (code == 0x85 ? type.name : type.filename) = v;
      if (!form) type.text += (code == 0x85 ? "; name=" : "; filename=") + Quoted(v);
    } else if (code == 0x8A && text_value) {
      type.text += "; start=" + Quoted(ReadText(value, end, kMaxParameterText));
    } else if (code == 0x89 && !form) {
      // The value is itself a media type, a code or a text. MediaType moves the cursor it is
      // given, so it gets a copy and next keeps the position for the loop.
      const uint8_t* cursor = value;
      type.text += "; type=" + Quoted(MediaType(cursor, end, kMaxMediaType));
    } else if (code < 0x80 && !form) {
      type.text += "; " + text_name + "=" + ItemText(value, end, kMaxParameterText);
    }
    if (!next) break;
    p = next;
  }
  return type;
}

// MIME lines of the part headers after the content type; location gets the Content-Location.
std::string ReadPartHeaders(const uint8_t* p, const uint8_t* end, std::string* location) {
  std::string lines;
  while (p < end) {
    const uint8_t code = *p;
    std::string name;
    const uint8_t* value;
    if (code >= 0x80) {
      value = p + 1;
    } else if (IsTextItem(p, end) && code != 0x7F) {
      name = ReadText(p, end, kMaxHeaderValue);
      value = SkipItem(p, end);
      if (!value) break;
    } else {
      // A code-page shift (0x7F and its page, or a short-cut shift) carries no header.
      p += code == 0x7F && end - p > 1 ? 2 : 1;
      continue;
    }
    const uint8_t* next = SkipItem(value, end);
    if (!next) break;
    // Headers with a coded value are stepped over without a line, and so are text headers other
    // than Content-Location, Content-ID and names starting with X-.
    if (IsTextItem(value, end)) {
      if (code == 0x8E) {
        const std::string text = ReadText(value, end, kMaxHeaderValue);
        lines += "Content-location: " + text + "\r\n";
        // Only the copy used as a file name is cut to 249 bytes; the header line above keeps the
        // longer text.
        if (location) *location = text.substr(0, kMaxFileNamePart);
      } else if (code == 0xC0) {
        const uint8_t* text = value;
        // A WSP quoted string has an opening quote and no closing one, so the quote is dropped:
        // "<img1> with its leading mark becomes Content-ID: <img1>.
        if (*text == '"') ++text;
        lines += "Content-ID: " + ReadText(text, end, kMaxHeaderValue) + "\r\n";
      } else if (code < 0x80 && (name.starts_with("X-") || name.starts_with("x-"))) {
        std::string line = name + ": " + ReadText(value, end, kMaxHeaderValue);
        // Name and value may each reach the limit, so the joined line is cut again. This comes
        // before the CRLF is added, so the line still ends properly.
        if (line.size() > kMaxHeaderValue) line.resize(kMaxHeaderValue);
        lines += line + "\r\n";
      }
    }
    p = next;
  }
  return lines;
}

std::string NewBoundary() {
  char text[64];
  // Two statements fix the order of the two ids; as arguments of one call their order would be
  // unspecified. The finished text has 34 characters and fits the buffer.
  const uint32_t first = GetNextUniqueId();
  const uint32_t second = GetNextUniqueId();
  snprintf(text, sizeof text, "---mime-boundary-%08X.%08X", first, second);
  return text;
}

bool EndsInLf(const std::string& text) {
  return !text.empty() && text.back() == '\n';
}

std::string MediaTypeOnly(const std::string& content_type) {
  // Without a ";" find gives npos and substr returns the whole string.
  return content_type.substr(0, content_type.find(';'));
}

// UTF-16 units of UCS-2 text: big-endian unless a byte-order mark says otherwise.
std::u16string Ucs2Units(std::string_view data) {
  bool little_endian = false;
  if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF &&
      static_cast<unsigned char>(data[1]) == 0xFE) {
    little_endian = true;
  }
  std::u16string units;
  units.reserve(data.size() / 2);
  // Takes two bytes at a time, so an odd last byte is left out. The bytes 00 41 give U+0041; after
  // the mark FF FE the same letter is stored as 41 00.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto a = static_cast<unsigned char>(data[i]);
    const auto b = static_cast<unsigned char>(data[i + 1]);
    units += static_cast<char16_t>(little_endian ? (b << 8 | a) : (a << 8 | b));
  }
  return units;
}

// Drops what cannot stand inside a double-quoted file name.
std::string SafeFileName(std::string name) {
  std::string out;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') out += c;
  }
  return out;
}

class Converter {
 public:
  // form and mm7 hold for the whole tree of nested parts. The object keeps no other state between
  // calls, which lets Convert call itself through ConvertParts.
  Converter(bool form, bool mm7, const MimeOptions& options)
      : form_(form), mm7_(mm7), options_(options) {}

  // Handles one entry, whether a multipart or a single part. A multipart goes to ConvertParts,
  // which calls back here for every part; a single part goes to FormPart or MimePart. An empty
  // boundary leaves headers and body apart for the caller to join.
  MimeConversion Convert(std::span<const uint8_t> input, std::string_view boundary, size_t depth) {
    MimeConversion out;
    const uint8_t* begin = input.data();
    const uint8_t* end = begin + input.size();
    const std::optional<Entry> entry = ReadEntry(begin, end);
    if (!entry) {
      printf("Corrupt WSP file\n");
      DebugLog("ConvertWspMultipartToMime", "Corrupt WSP file");
      return out;
    }
    // Set once the outer lengths are valid. A corrupt entry further in ends its list of parts but
    // leaves ok true, with the parts read until then in the body.
    out.ok = true;
    // Quoted-printable may turn one byte into three, as "=" into "=3D", and the fixed amount is
    // added on top: 1000 bytes of input give 19384.
    const size_t capacity = 3 * input.size() + 16384;
    // The content type comes first in the header block, without a field name, so its end is where
    // the ordinary part headers begin.
    const uint8_t* ct_end = SkipWspHeaderValue(entry->headers, entry->headers_end);
    ContentType type = ReadContentType(entry->headers, ct_end, form_);
    std::string location;
    out.headers = ReadPartHeaders(ct_end, entry->headers_end, &location);
    out.content_type = type.text.substr(0, kContentTypeCapacity - 1);
    if (StartsWithNoCase(out.content_type, kWapMultipart)) {
      // Only the prefix is replaced, so subtype and parameters stay:
      // application/vnd.wap.multipart.related becomes multipart/related, and the boundary is added
      // after them.
      out.content_type.replace(0, kWapMultipart.size(), "multipart/");
      // The caller's boundary applies to the outermost level. Nested calls pass none, so each
      // inner multipart gets a new one.
      const std::string own = boundary.empty() ? NewBoundary() : std::string(boundary);
      AppendStringBounded(out.content_type, "; boundary=" + Quoted(own), kContentTypeCapacity);
      ConvertParts(entry->headers_end, entry->data_end, own, depth, out.body);
      return out;
    }
    std::string data(reinterpret_cast<const char*>(entry->headers_end),
                     static_cast<size_t>(entry->data_end - entry->headers_end));
    if (form_)
      FormPart(type, location, std::move(data), boundary, out);
    else
      MimePart(capacity, std::move(data), boundary, out);
    return out;
  }

 private:
  void ConvertParts(const uint8_t* p, const uint8_t* end, const std::string& boundary, size_t depth,
                    std::string& body) {
    body = "--" + boundary;
    if (depth >= kMaxDepth) {
      DebugLogF("ConvertWspMultipartToMime", "multipart nested deeper than %zu levels cut",
                kMaxDepth);
      body += "\r\n";
      return;
    }
    // The count is not needed to walk the entries; read as the uintvar it is.
    const std::optional<uint32_t> count = DecodeUintvar(p, end);
    printf("Debug mutlipart - %u parts\n", count ? *count : 0);
    size_t parts = 0;
    // Without a readable count p is not at a part, so no part is read. Otherwise the end of the
    // data ends the walk, whatever the count says.
    while (count && p < end) {
      if (parts == kMaxParts) {
        DebugLogF("ConvertWspMultipartToMime", "parts after the first %zu left out", kMaxParts);
        break;
      }
      printf("decoding part %zu\n", parts);
      const uint8_t* cursor = p;
      const std::optional<Entry> entry = ReadEntry(cursor, end);
      if (!entry) {
        printf("message file is corrupt\n");
        DebugLog("ConvertWspMultipartToMime", "message file is corrupt");
        break;
      }
      // The entry was read above to learn where this part ends. Convert reads it again from a span
      // that stops there, so a part cannot reach into the next one.
      const MimeConversion part =
          Convert(std::span<const uint8_t>(p, entry->data_end), {}, depth + 1);
      printf("headerLen = %zu, contentTypeLen = %zu, bodyLen = %zu\n", part.headers.size(),
             part.content_type.size(), part.body.size());
      // Piece by piece: a part body may be megabytes, copied once.
      body += "\r\nContent-Type: ";
      body += part.content_type;
      body += "\r\n";
      body += part.headers;
      body += "\r\n";
      body += part.body;
      // MIME data that already ends in LF gets no extra line. Form data gets the CRLF in every
      // case, because its Content-Length has counted the bytes before it.
      if (form_ || !EndsInLf(part.body)) body += "\r\n";
      body += "--" + boundary;
      ++parts;
      p = entry->data_end;
    }
    // Each part leaves a boundary without a line end behind it. The next part's leading CRLF
    // completes it as a separator, and here "--" turns the last one into the closing boundary.
    // With no parts the opening line is merely ended.
    body += parts > 0 ? "--\r\n" : "\r\n";
  }

  void MimePart(size_t capacity, std::string data, std::string_view boundary, MimeConversion& out) {
    // 1 stands for quoted-printable and 2 for base64; any other result leaves the data and headers
    // as they are.
    switch (ChooseTransferEncoding(data, mm7_, options_)) {
      case 1:
        // SMIL gets line breaks after its tags in place of quoted-printable when the options do
        // not allow that encoding, so no transfer-encoding header is written for it.
        if (StartsWithNoCase(out.content_type, "application/smil") &&
            !options_.mm4_quoted_printable_ok) {
          BreakLinesAfterTags(data, capacity);
        } else {
          out.headers += "Content-Transfer-Encoding: quoted-printable\r\n";
          QuotedPrintableEncodeInPlace(data, capacity);
        }
        break;
      case 2:
        out.headers += "Content-Transfer-Encoding: base64\r\n";
        data = Base64EncodeLines(data);
        if (!EndsInLf(data)) data += "\r\n";
        break;
      default:
        break;
    }
    // A part of a multipart arrives without a boundary and is framed by ConvertParts. With a
    // boundary, a single part is wrapped here as the one part between an opening and a closing
    // line.
    if (boundary.empty()) {
      out.body = std::move(data);
      return;
    }
    out.body = "--" + std::string(boundary) + "\r\nContent-Type: " + out.content_type + "\r\n" +
               out.headers + "\r\n" + data;
    if (!EndsInLf(out.body)) out.body += "\r\n";
    out.body += "--" + std::string(boundary) + "--\r\n";
  }

  void FormPart(const ContentType& type, const std::string& location, std::string data,
                std::string_view boundary, MimeConversion& out) {
    const std::string media_type = MediaTypeOnly(out.content_type);
    // Text is brought to UTF-8 before its length is written into the headers. Plain text without a
    // charset, or already in UTF-8, is passed on unchanged, as is every other media type.
    if (EqualsNoCase(media_type, "text/plain") && !type.charset.empty() &&
        !EqualsNoCase(type.charset, "utf-8")) {
      if (EqualsNoCase(type.charset, "iso-10646-ucs-2")) {
        // Two input bytes make one unit and a unit needs at most three UTF-8 bytes, so the limit
        // is ample: 10 bytes give up to 15, and 56 are allowed.
        data = Ucs2ToUtf8(Ucs2Units(data), 4 * data.size() + 16);
      } else if (const unsigned code_page = GetCodePageForCharset(type.charset);
                 code_page != 0 && code_page != 65001) {
        CodePageToUtf8(data, kNoSizeLimit, code_page);
      }
    }
    // The filename parameter wins over the name parameter, and Content-Location is the last
    // choice.
    std::string file_name = !type.filename.empty() ? type.filename
                            : !type.name.empty()   ? type.name
                                                   : location;
    file_name = SafeFileName(file_name);
    // Tested after the clean-up, so a name made up entirely of dropped characters is replaced too.
    // The new name is eight hex digits and the type's extension, such as 0000002A.jpg, or the
    // digits alone for a type not in the table.
    if (file_name.empty()) {
      char id[16];
      snprintf(id, sizeof id, "%08X", GetNextUniqueId());
      file_name = std::string(id) + std::string(MediaTypeExtension(media_type));
    }
    out.headers += "Content-Disposition: form-data; name=\"MMSFile[]\"; filename=\"" + file_name +
                   "\"\r\nContent-Length: " + std::to_string(data.size()) + "\r\n";
    if (boundary.empty()) {
      out.body = std::move(data);
      return;
    }
    out.body = "--" + std::string(boundary) + "\r\nContent-Type: " + out.content_type + "\r\n" +
               out.headers + "\r\n" + data + "\r\n--" + std::string(boundary) + "--\r\n";
  }

  bool form_;
  bool mm7_;
  MimeOptions options_;
};

// One parameter of FormatWspContentTypeParams: its text, or nothing.
std::string FormatParameter(uint8_t code, const uint8_t* value, const uint8_t* end) {
  const bool text = IsTextItem(value, end);
  auto integer = [&]() -> std::string {
    const uint8_t* cursor = value;
    const std::optional<uint32_t> v = DecodeIntegerValue(cursor, end);
    return v ? std::to_string(*v) : std::string();
  };
  auto text_of = [&](std::string_view label) -> std::string {
    // A value that is not text drops the label as well, so no parameter is written.
    return text ? std::string(label) + ReadText(value, end, kMaxParameterText) : std::string();
  };
  switch (code) {
    case 0x80: {
      const uint8_t* cursor = value;
      const std::optional<uint32_t> v = DecodeUintvar(cursor, end);
      if (!v) return {};
      char q[32];
      snprintf(q, sizeof q, "; Q=0.%u", *v <= 100 ? *v - 1 : *v - 100);
      return q;
    }
    case 0x81:
      return "; charset=" + CharsetName(value, end);
    case 0x82:
      if (value < end && *value >= 0x80) {
        // Bits 4 to 6 hold the major version and the low four bits the minor, where 15 means none:
        // 0x92 gives 1.2 and 0x9F gives 1.
        const unsigned major = *value >> 4 & 0x07;
        const unsigned minor = *value & 0x0F;
        std::string v = "; version=" + std::to_string(major);
        if (minor != 15) v += "." + std::to_string(minor);
        return v;
      }
      return text_of("; version=");
    case 0x83:
      return "; type=" + integer();
    // WSP gives several parameters two numbers, so both codes lead to the same label.
    case 0x85:
    case 0x97:
      return text_of("; name=");
    case 0x86:
    case 0x98:
      return text_of("; filename=");
    case 0x8A:
    case 0x99:
      return text_of("; start=");
    case 0x8B:
    case 0x9A:
      return text_of("; start-info=");
    case 0x8C:
    case 0x9B:
      return text_of("; comment=");
    case 0x8D:
    case 0x9C:
      return text_of("; domain=");
    case 0x8F:
    case 0x9D:
      return text_of("; path=");
    case 0x92:
      return text_of("; MAC=");
    case 0x87:
      // Produces no text, but the code counts as known in FormatWspContentTypeParams, which steps
      // over its value and goes on.
      return {};
    case 0x88:
      return "; padding=" + integer();
    case 0x8E:
      return "; max-age=" + integer();
    case 0x91:
      return "; SEC=" + integer();
    case 0x96:
      return "; size=" + integer();
    case 0x89: {
      const uint8_t* cursor = value;
      return "; type=" + MediaType(cursor, end, kMaxParameterText);
    }
    case 0x90:
      return "; secure";
    case 0x93:
    case 0x94:
    case 0x95: {
      const uint8_t* cursor = value;
      const std::optional<uint32_t> seconds = DecodeLongInteger(cursor, end);
      if (!seconds) return {};
      const char* label = code == 0x93   ? "; creation-date="
                          : code == 0x94 ? "; modification-date="
                                         : "; read-date=";
      return label + FormatHttpDate(platform::ToUtcTime(static_cast<time_t>(*seconds)));
    }
    default:
      return {};
  }
}

}  // namespace

std::string FormatWspContentTypeParams(const uint8_t* cursor, const uint8_t* end, size_t capacity) {
  std::string out;
  if (cursor >= end) return out;
  // cursor stands on the header's field code; the value begins one byte later.
  const uint8_t* p = cursor + 1;
  if (p >= end) return out;
  if (*p >= 0x80 || IsTextItem(p, end)) {
    AppendStringBounded(out, MediaType(p, end, kMaxParameterText), capacity);
    return out;
  }
  const std::optional<ValueRange> range = LengthValue(p, end);
  if (!range) return out;
  p = range->start;
  const uint8_t* value_end = range->end;
  if (p < value_end && *p < 0x20) {
    const uint8_t* next = SkipItem(p, value_end);  // an extension form: no name
    p = next ? next : value_end;
  } else {
    AppendStringBounded(out, MediaType(p, value_end, kMaxParameterText), capacity);
  }
  while (p < value_end) {
    const uint8_t code = *p;
    std::string parameter;
    const uint8_t* next;
    if (code >= 0x80) {
      const uint8_t* value = p + 1;
      parameter = FormatParameter(code, value, value_end);
      const bool known = (code >= 0x80 && code <= 0x9D);
      // After a code outside the known range, a byte below 0x21 is not taken as a value and the
      // scan ends. What was gathered before is kept.
      if (!known && value < value_end && *value < 0x21) break;
      next = SkipParameterValue(code, value, value_end);
      // This parameter has no value of its own, so the single byte in its place is stepped over
      // whatever it holds.
      if (code == 0x90 && value < value_end) next = value + 1;
    } else if (code >= 0x21 && IsTextItem(p, value_end)) {
      const std::string name = ReadText(p, value_end, kMaxParameterText);
      const uint8_t* value = SkipItem(p, value_end);
      if (!value || value >= value_end) break;
      if (IsTextItem(value, value_end)) {
        parameter = "; " + name + "=" + ReadText(value, value_end, kMaxParameterText);
      }
      next = SkipItem(value, value_end);
    } else {
      break;
    }
    // The cut includes the label, so one long value takes at most 500 bytes of the result. The
    // text is added before next is tested, which keeps a last parameter whose end cannot be found.
    if (parameter.size() > kMaxParameterText) parameter.resize(kMaxParameterText);
    AppendStringBounded(out, parameter, capacity);
    if (!next) break;
    p = next;
  }
  return out;
}

MimeConversion ConvertWspMultipartToMime(std::span<const uint8_t> entry, std::string_view boundary,
                                         bool mm7, const MimeOptions& options) {
  // Each call has its own Converter, so calls share no converter state; depth starts at 0 for the
  // outermost entry.
  return Converter(false, mm7, options).Convert(entry, boundary, 0);
}

MimeConversion ConvertWspMultipartToFormData(std::span<const uint8_t> entry,
                                             std::string_view boundary) {
  // The MM7 flag and the options are read in MimePart alone, which form conversion does not reach,
  // so default values do.
  return Converter(true, false, MimeOptions{}).Convert(entry, boundary, 0);
}

uint8_t GetMmsMessageType(std::span<const uint8_t> pdu) {
  std::vector<uint8_t> field;
  // The message type is the second byte of the field found, hence the size test. Without the
  // header the result is 0x80, the value of a send request.
  if (FindWspHeader(pdu, 0x8C, field, 2048) && field.size() >= 2) return field[1];
  return 0x80;
}

bool IsMmsDeliveryInd(std::span<const uint8_t> pdu) {
  // 0x86 is the delivery indication. A PDU without a message type gives 0x80 above and so is not
  // taken for one.
  return GetMmsMessageType(pdu) == 0x86;
}

}  // namespace mime
