/*
 * Turns a MIME entity into WSP binary form, gathered in a WspEntity as content type, other headers
 * and body. Encode handles one entity: ReadHeaders unfolds the header and sorts its lines, giving
 * Content-Type to ReadContentType, and Fields carries what they learned to the body step. There
 * the transfer encoding is undone and a multipart is cut at its boundary, each part going through
 * Encode again one level deeper. The finished parts are then joined behind a count and their
 * lengths. A refusal at any depth empties the outermost result.
 */
#include "relay/routes/mime_to_wsp.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "http/http_message.h"
#include "mms/wsp_relay_tables.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "text/charset.h"
#include "text/digest_codec.h"
#include "text/text_compare.h"
#include "wap/wsp_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The size test comes first because a view need not end in a NUL, and strncasecmp must not run
// past it.
bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// "text" of WSP: the characters up to any NUL, then a NUL.
void PutText(Bytes& out, std::string_view text) {
  // A NUL inside the text would end it early for the reader, who would take the rest for the next
  // field.
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// The cast keeps bytes from 0x80 up from comparing as negative and being skipped as blanks.
std::string_view SkipLeading(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  return text.substr(i);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// A value at pos of line: quoted with " or ' to its closing quote (then blanks skipped), else up
// to a byte of 32 or less, ";" or a quote; cut to width characters. pos ends after it.
std::string ReadValue(std::string_view line, size_t& pos, size_t width) {
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  std::string value;
  if (pos < line.size() && (line[pos] == '"' || line[pos] == '\'')) {
    const char quote = line[pos++];
    while (pos < line.size() && line[pos] != quote) {
      // Characters beyond width are read but not kept, so pos still ends after the whole value.
      if (value.size() < width) value.push_back(line[pos]);
      ++pos;
    }
    if (pos < line.size()) ++pos;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    return value;
  }
  while (pos < line.size()) {
    const unsigned char c = static_cast<unsigned char>(line[pos]);
    if (c <= 0x20 || c == ';' || c == '"' || c == '\'') break;
    if (value.size() < width) value.push_back(line[pos]);
    ++pos;
  }
  return value;
}

// Puts the WSP value length in front of block: up to 30 it is one byte, above that 0x1F and a
// uintvar. So 12 gives 0C, and 200 gives 1F 81 48 (1 * 128 + 72).
void PutLength(Bytes& block) {
  Bytes prefix;
  if (block.size() <= 30) {
    prefix.push_back(static_cast<uint8_t>(block.size()));
  } else {
    prefix.push_back(0x1F);
    EncodeUintvar(static_cast<uint32_t>(block.size()), prefix);
  }
  block.insert(block.begin(), prefix.begin(), prefix.end());
}

// A type in the WSP table goes out as one byte with the high bit set, code 3 as 0x83; 255 means
// the table has none, and the type is written as text.
void PutTypeCode(Bytes& out, std::string_view media_type) {
  const uint8_t code = mms::GetWspContentTypeCode(media_type);
  if (code != 255)
    out.push_back(static_cast<uint8_t>(code | 0x80));
  else
    PutText(out, media_type);
}

// What the header step of one entity leaves for its body step.
struct Fields {
  std::string name;
  std::string media_type;
  // Already carries the leading "--" it has in the body.
  std::string boundary;
  std::string transfer_encoding;
  // 0 stands for no usable length.
  size_t content_length = 0;
  bool multipart = false;
  bool had_content_type = false;
};

// Expects out to be empty, since PutLength at the end measures all of it. The two application ids
// are the caller's defaults; a parameter of the same name in the line replaces them.
void ReadContentType(std::string_view line, Fields& f, Bytes& out, std::string_view reply_to_app,
                     std::string_view app) {
  f.had_content_type = true;
  size_t pos = 0;
  f.media_type = ReadValue(line, pos, 250);
  if (f.media_type.empty()) f.media_type = "application/octet-stream";
  if (StartsNoCase(f.media_type, "multipart/")) {
    // "multipart/mixed" becomes "application/vnd.wap.multipart.mixed"; the 10 characters dropped
    // are "multipart/".
    f.media_type = "application/vnd.wap.multipart." + f.media_type.substr(10);
    f.multipart = true;
  }
  PutTypeCode(out, f.media_type);
  // A type without parameters is complete as it stands; once one is written the value needs a
  // length in front.
  bool wrote = false;
  // Each round takes one parameter and must leave pos at the next ";" to go on. Unknown parameters
  // are passed over up to there.
  while (pos < line.size() && line[pos] == ';') {
    ++pos;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    const std::string_view rest = line.substr(pos);
    // A match also moves pos past the key, so ReadValue starts right at the value.
    auto param = [&](std::string_view key) {
      if (!StartsNoCase(rest, key)) return false;
      pos += key.size();
      return true;
    };
    if (param("boundary=")) {
      // Kept for cutting the body only; the binary form separates parts by length and needs no
      // boundary.
      f.boundary = "--" + ReadValue(line, pos, 150);
    } else if (param("charset=")) {
      const std::string v = ReadValue(line, pos, 250);
      // WSP names a charset by its MIB number; one without a number is left out.
      if (const unsigned mib = GetMibEnumForCharset(v); mib != 0) {
        out.push_back(0x81);
        EncodeIntegerValue(mib, out);
        wrote = true;
      }
    } else if (param("type=")) {
      const std::string v = ReadValue(line, pos, 250);
      if (!v.empty()) {
        out.push_back(0x89);
        PutTypeCode(out, v);
        wrote = true;
      }
    } else if (param("name=")) {
      const std::string v = ReadValue(line, pos, 250);
      if (!v.empty()) {
        out.push_back(0x85);
        PutText(out, v);
        // A name already taken from an earlier line stays.
        if (f.name.empty()) f.name = v.substr(0, 249);
        wrote = true;
      }
    } else if (param("filename=")) {
      const std::string v = ReadValue(line, pos, 250);
      if (!v.empty()) {
        out.push_back(0x86);
        PutText(out, v);
        wrote = true;
      }
    } else if (param("start=")) {
      const std::string v = ReadValue(line, pos, 250);
      if (!v.empty()) {
        out.push_back(0x8A);
        PutText(out, v);
        wrote = true;
      }
    } else if (param("Application-ID=")) {
      const std::string v = ReadValue(line, pos, 250);
      // Cleared before the value is looked at, so even an empty parameter suppresses the caller's
      // id.
      app = {};
      if (!v.empty()) {
        PutText(out, "Application-ID");
        PutText(out, v);
        wrote = true;
      }
    } else if (param("Reply-To-Application-ID=")) {
      const std::string v = ReadValue(line, pos, 250);
      reply_to_app = {};
      if (!v.empty()) {
        PutText(out, "Reply-To-Application-ID");
        PutText(out, v);
        wrote = true;
      }
    } else {
      while (pos < line.size() && line[pos] != ';') ++pos;
    }
  }
  // Still set only when the line had no such parameter.
  if (!app.empty()) {
    PutText(out, "Application-ID");
    PutText(out, app);
    wrote = true;
  }
  if (!reply_to_app.empty()) {
    PutText(out, "Reply-To-Application-ID");
    PutText(out, reply_to_app);
    wrote = true;
  }
  if (wrote) PutLength(out);
}

// Folded lines joined: a line break followed by a blank (not CR or LF) becomes TABs.
std::string Unfold(std::string_view header) {
  // Bytes are replaced in place, so the length stays: "a\r\n b" becomes "a", two TABs, " b".
  std::string text(header);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    size_t len = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    const size_t next = i + len;
    if (next < text.size() && static_cast<unsigned char>(text[next]) <= 0x20 &&
        text[next] != '\r' && text[next] != '\n') {
      for (size_t k = i; k < next; ++k) text[k] = '\t';
    }
    // Steps over the LF of a CRLF, which would otherwise be taken for a line break of its own.
    i = next - 1;
  }
  return text;
}

// Lines that match no branch are dropped. Content-Length, Content-Disposition and
// Content-Transfer-Encoding only feed Fields, as the body is written decoded and with its own
// length.
void ReadHeaders(std::string_view header, Fields& f, WspEntity& out, std::string_view reply_to_app,
                 std::string_view app) {
  const std::string text = Unfold(header);
  size_t pos = 0;
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) <= 0x20) ++pos;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    // Valid only once the line is known to start with name.
    auto value_of = [&](std::string_view name) { return SkipLeading(line.substr(name.size())); };
    if (StartsNoCase(line, "Content-location:")) {
      const std::string_view v = value_of("Content-location:");
      f.name = std::string(v.substr(0, 249));
      out.part_headers.push_back(0x8E);
      PutText(out.part_headers, v);
    } else if (StartsNoCase(line, "Content-Length:")) {
      const std::string_view v = value_of("Content-Length:");
      size_t n = 0;
      for (char c : v) {
        if (!isdigit(static_cast<unsigned char>(c))) break;
        // Sticks at SIZE_MAX instead of wrapping; so large a length is then ignored, because
        // Encode uses it only when it is below the real size.
        n = n > (SIZE_MAX - 9) / 10 ? SIZE_MAX : n * 10 + static_cast<size_t>(c - '0');
      }
      f.content_length = n;
    } else if (StartsNoCase(line, "Content-disposition:")) {
      const std::string_view v = value_of("Content-disposition:");
      const size_t at = FindNoCasePlain(v, "filename=");
      if (at != std::string_view::npos && f.name.empty()) {
        size_t vpos = at + 9;
        f.name = ReadValue(v, vpos, 249);
      }
    } else if (StartsNoCase(line, "X-WAP-Content-URI:")) {
      out.part_headers.push_back(0xB0);
      PutText(out.part_headers, value_of("X-WAP-Content-URI:"));
    } else if (StartsNoCase(line, "X-WAP-Initiator-URI:")) {
      out.part_headers.push_back(0xB1);
      PutText(out.part_headers, value_of("X-WAP-Initiator-URI:"));
    } else if (StartsNoCase(line, "Content-ID:")) {
      out.part_headers.push_back(0xC0);
      // A WSP quoted string opens with the quote character and ends at the NUL, with no closing
      // quote.
      out.part_headers.push_back(0x22);
      PutText(out.part_headers, value_of("Content-ID:"));
    } else if (StartsNoCase(line, "Content-Type:")) {
      // A second Content-Type would make the value two values: the first one counts.
      if (!f.had_content_type)
        ReadContentType(value_of("Content-Type:"), f, out.content_type, reply_to_app, app);
    } else if (StartsNoCase(line, "Content-Transfer-Encoding:")) {
      f.transfer_encoding = std::string(value_of("Content-Transfer-Encoding:").substr(0, 149));
    } else if (StartsNoCase(line, "X-") && line.find(':') != std::string_view::npos) {
      // Must stay behind the X-WAP- branches, which have one-byte codes; here both name and value
      // go out as text.
      const size_t colon = line.find(':');
      PutText(out.part_headers, line.substr(0, colon));
      PutText(out.part_headers, SkipLeading(line.substr(colon + 1)));
    }
    pos = end;
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) <= 0x20) ++pos;
  }
}

// Ids are given for the outermost entity only. On false, out is empty.
bool Encode(std::string_view entity, WspEntity& out, std::string_view reply_to_app,
            std::string_view app, int depth) {
  out = WspEntity{};
  // The outermost entity has depth 0, so kWspMaxNesting levels are allowed below it.
  if (depth > kWspMaxNesting) {
    DebugLog("EncodeMimeToWsp", "Multiparts nested too deep: refused");
    return false;
  }
  const size_t header_len = BodyStartOf(entity);
  Fields f;
  ReadHeaders(entity.substr(0, header_len), f, out, reply_to_app, app);
  // A single part with a type but no name gets a Content-Location of its own: a unique number in
  // hex plus the extension for its type.
  if (!f.multipart && f.name.empty() && f.had_content_type) {
    char id[16];
    snprintf(id, sizeof id, "%08X", GetNextUniqueId());
    f.name = id + mms::GetExtensionForContentType(f.media_type);
    out.part_headers.push_back(0x8E);
    PutText(out.part_headers, f.name);
  }
  size_t body_len = entity.size() - header_len;
  // The stated length can only shorten the body: 200 cuts 300 bytes to 200, while 500 changes
  // nothing. It counts the bytes before decoding.
  if (f.content_length != 0 && f.content_length < body_len) body_len = f.content_length;
  const std::string_view raw = entity.substr(header_len, body_len);
  std::string decoded;
  if (StartsNoCase(f.transfer_encoding, "base64"))
    decoded = Base64DecodeBuffer(raw, raw.size());
  else if (StartsNoCase(f.transfer_encoding, "quoted-printable"))
    decoded = QuotedPrintableDecodeToBuffer(raw, raw.size());
  else
    decoded.assign(raw);
  if (!f.multipart) {
    out.body.assign(decoded.begin(), decoded.end());
    return true;
  }
  const std::string boundary = f.boundary.empty() ? "---bogus-boundary---" : f.boundary;
  std::vector<WspEntity> parts;
  // Anything in front of the first boundary is skipped.
  size_t at = FindNoCasePlain(decoded, boundary);
  while (at != std::string::npos) {
    size_t p = at + boundary.size();
    if (decoded.compare(p, 2, "--") == 0) break;  // the end boundary
    if (p < decoded.size() && decoded[p] == '\r') ++p;
    if (p < decoded.size() && decoded[p] == '\n') ++p;
    const size_t next = FindNoCasePlain(decoded, boundary, p);
    const size_t end = next == std::string::npos ? decoded.size() : next;
    size_t part_len = end - p;
    // The line break before a boundary belongs to the boundary: "abc" with CRLF is 5 bytes and is
    // cut to 3. The size test keeps both looks back inside the part.
    if (part_len > 2) {
      if (decoded[end - 1] == '\n') --part_len;
      if (decoded[end - 2] == '\r') --part_len;
    }
    // Tested before adding, so exactly kWspMaxParts parts still pass.
    if (parts.size() == kWspMaxParts) {
      DebugLog("EncodeMimeToWsp", "Too many parts in one multipart: refused");
      out = WspEntity{};
      return false;
    }
    parts.emplace_back();
    // The inner call fills a parts list of its own, so the reference to parts.back() stays valid
    // throughout.
    if (!Encode(std::string_view(decoded).substr(p, part_len), parts.back(), {}, {}, depth + 1)) {
      out = WspEntity{};
      return false;
    }
    at = next;
  }
  // The body holds the part count, then for each part the header length, the data length, the
  // content type, the other headers and the data. A 1-byte type, 10 bytes of headers and 300 of
  // data start with 0B 82 2C.
  EncodeUintvar(static_cast<uint32_t>(parts.size()), out.body);
  for (const WspEntity& part : parts) {
    EncodeUintvar(static_cast<uint32_t>(part.part_headers.size() + part.content_type.size()),
                  out.body);
    EncodeUintvar(static_cast<uint32_t>(part.body.size()), out.body);
    out.body.insert(out.body.end(), part.content_type.begin(), part.content_type.end());
    out.body.insert(out.body.end(), part.part_headers.begin(), part.part_headers.end());
    out.body.insert(out.body.end(), part.body.begin(), part.body.end());
  }
  out.part_count = parts.size();
  return true;
}

// Takes both cases; -1 tells the decoder that the "=" starts no escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool EncodeMimeToWsp(std::string_view entity, WspEntity& out, std::string_view reply_to_app,
                     std::string_view app) {
  return Encode(entity, out, reply_to_app, app, 0);
}

std::string QuotedPrintableDecodeToBuffer(std::string_view text, size_t length) {
  // The caller's length is a limit, not a promise that so much text exists.
  length = std::min(length, text.size());
  std::string out;
  out.reserve(length);
  size_t i = 0;
  // A NUL ends the text even before length is reached.
  while (i < length && text[i] != '\0') {
    if (text[i] != '=') {
      out.push_back(text[i++]);
      continue;
    }
    if (i + 2 < length && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      // "=3D" gives 3 * 16 + 13 = 61, the "=" itself.
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 3;
    } else if (i + 1 < length && (text[i + 1] == '\r' || text[i + 1] == '\n')) {
      // A "=" at a line end is a soft break: it goes together with the CR and LF after it, so
      // "a=\r\nb" gives "ab".
      ++i;
      while (i < length && (text[i] == '\r' || text[i] == '\n')) ++i;
    } else {
      ++i;  // a lone "=" is dropped
    }
  }
  return out;
}
