// WSP integers, the content-type table, the Encoded-string-value and the header-block scanners.
#include "wap/wsp_codec.h"

#include <algorithm>
#include <array>

#include "text/charset.h"
#include "text/text_compare.h"

namespace {

// Encodes and decodes the variable-length items of WSP headers. The first byte of an item tells
// its kind: below 0x1F it counts the bytes that follow, 0x1F announces a uintvar length, 0x20 to
// 0x7F starts NUL-terminated text, and 0x80 or more is a complete one-byte value. ItemEnd holds
// that rule for both block scanners, while the decoders apply the parts they need. Encoders only
// append; decoders move the caller's cursor once the whole item has been read.
constexpr uint8_t kLengthQuote = 0x1F;
constexpr uint8_t kContentTypeField = 0x84;
constexpr uint8_t kUtf8Charset = 0xEA;  // MIBenum 106 as a Short-integer
// The largest length that fits a Short-length byte. 31 is the Length-quote itself, so lengths from
// 31 up need the quote and a uintvar.
constexpr size_t kShortLengthMax = 30;

// WAP-230 Appendix A with the OMNA register's continuation; codes past kNamedCodes are known
// only in the name-to-code direction.
constexpr std::array<std::string_view, 0x4F> kContentTypes = {
    "*/*",                                        // 0x00
    "text/*",                                     // 0x01
    "text/html",                                  // 0x02
    "text/plain",                                 // 0x03
    "text/x-hdml",                                // 0x04
    "text/x-ttml",                                // 0x05
    "text/x-vCalendar",                           // 0x06
    "text/x-vCard",                               // 0x07
    "text/vnd.wap.wml",                           // 0x08
    "text/vnd.wap.wmlscript",                     // 0x09
    "text/vnd.wap.wta-event",                     // 0x0A
    "multipart/*",                                // 0x0B
    "multipart/mixed",                            // 0x0C
    "multipart/form-data",                        // 0x0D
    "multipart/byteranges",                       // 0x0E
    "multipart/alternative",                      // 0x0F
    "application/*",                              // 0x10
    "application/java-vm",                        // 0x11
    "application/x-www-form-urlencoded",          // 0x12
    "application/x-hdmlc",                        // 0x13
    "application/vnd.wap.wmlc",                   // 0x14
    "application/vnd.wap.wmlscriptc",             // 0x15
    "application/vnd.wap.wta-eventc",             // 0x16
    "application/vnd.wap.uaprof",                 // 0x17
    "application/vnd.wap.wtls-ca-certificate",    // 0x18
    "application/vnd.wap.wtls-user-certificate",  // 0x19
    "application/x-x509-ca-cert",                 // 0x1A
    "application/x-x509-user-cert",               // 0x1B
    "image/*",                                    // 0x1C
    "image/gif",                                  // 0x1D
    "image/jpeg",                                 // 0x1E
    "image/tiff",                                 // 0x1F
    "image/png",                                  // 0x20
    "image/vnd.wap.wbmp",                         // 0x21
    "application/vnd.wap.multipart.*",            // 0x22
    "application/vnd.wap.multipart.mixed",        // 0x23
    "application/vnd.wap.multipart.form-data",    // 0x24
    "application/vnd.wap.multipart.byteranges",   // 0x25
    "application/vnd.wap.multipart.alternative",  // 0x26
    "application/xml",                            // 0x27
    "text/xml",                                   // 0x28
    "application/vnd.wap.wbxml",                  // 0x29
    "application/x-x968-cross-cert",              // 0x2A
    "application/x-x968-ca-cert",                 // 0x2B
    "application/x-x968-user-cert",               // 0x2C
    "text/vnd.wap.si",                            // 0x2D
    "application/vnd.wap.sic",                    // 0x2E
    "text/vnd.wap.sl",                            // 0x2F
    "application/vnd.wap.slc",                    // 0x30
    "text/vnd.wap.co",                            // 0x31
    "application/vnd.wap.coc",                    // 0x32
    "application/vnd.wap.multipart.related",      // 0x33
    "application/vnd.wap.sia",                    // 0x34
    "text/vnd.wap.connectivity-xml",              // 0x35
    "application/vnd.wap.connectivity-wbxml",     // 0x36
    "application/pkcs7-mime",                     // 0x37
    "application/vnd.wap.hashed-certificate",     // 0x38
    "application/vnd.wap.signed-certificate",     // 0x39
    "application/vnd.wap.cert-response",          // 0x3A
    "application/xhtml+xml",                      // 0x3B
    "application/wml+xml",                        // 0x3C
    "text/css",                                   // 0x3D
    "application/vnd.wap.mms-message",            // 0x3E
    "application/vnd.wap.rollover-certificate",   // 0x3F
    "application/vnd.wap.locc+wbxml",             // 0x40
    "application/vnd.wap.loc+xml",                // 0x41
    "application/vnd.syncml.dm+wbxml",            // 0x42
    "application/vnd.syncml.dm+xml",              // 0x43
    "application/vnd.syncml.notification",        // 0x44
    "application/vnd.wap.xhtml+xml",              // 0x45
    "application/vnd.wv.csp.cir",                 // 0x46
    "application/vnd.oma.dd+xml",                 // 0x47
    "application/vnd.oma.drm.message",            // 0x48
    "application/vnd.oma.drm.content",            // 0x49
    "application/vnd.oma.drm.rights+xml",         // 0x4A
    "application/vnd.oma.drm.rights+wbxml",       // 0x4B
    "application/vnd.wv.csp+xml",                 // 0x4C
    "application/vnd.wv.csp+wbxml",               // 0x4D
    "application/vnd.syncml.ds.notification",     // 0x4E
};
// Must not exceed the size of kContentTypes: it is the only bound GetWspContentTypeName checks
// before it indexes the table.
constexpr size_t kNamedCodes = 0x47;

// The end of the item at p, which lies before end: nullopt when the item runs past end.
std::optional<const uint8_t*> ItemEnd(const uint8_t* p, const uint8_t* end) {
  // Needs p < end; both scanners check that before they call.
  const uint8_t first = *p;
  if (first >= 0x80) return p + 1;
  if (first < kLengthQuote) {
    // Compares the count with the bytes left, because forming p + 1 + first beyond the buffer
    // would already be undefined. A count of 0 is a complete item of one byte.
    if (static_cast<size_t>(end - p) - 1 < first) return std::nullopt;
    return p + 1 + first;
  }
  if (first == kLengthQuote) {
    const uint8_t* q = p + 1;
    // DecodeUintvar moves q past the length bytes, so the payload is measured from the new q. 1F
    // 81 00 announces 128 bytes, and the item ends 131 bytes after p.
    std::optional<uint32_t> length = DecodeUintvar(q, end);
    if (!length || static_cast<size_t>(end - q) < *length) return std::nullopt;
    return q + *length;
  }
  // The NUL belongs to the item, so text with no NUL before end counts as cut short.
  const uint8_t* nul = std::find(p, end, uint8_t{0});
  if (nul == end) return std::nullopt;
  return nul + 1;
}

}  // namespace

// Collects the bytes from the lowest up, then writes them in reverse after their count: 256 gives
// 02 01 00.
void EncodeLongInteger(uint32_t value, std::vector<uint8_t>& out) {
  // Four bytes are enough, since a 32-bit value leaves the loop after at most three shifts.
  uint8_t bytes[4];
  size_t count = 0;
  while (value > 255) {
    bytes[count++] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
  // Stored outside the loop so that 0 still yields one byte.
  bytes[count++] = static_cast<uint8_t>(value);
  out.push_back(static_cast<uint8_t>(count));
  while (count > 0) out.push_back(bytes[--count]);
}

// Needs no count byte, because the high bit tells the reader whether the number goes on. 300 is 2
// * 128 + 44 and becomes 82 2C.
void EncodeUintvar(uint32_t value, std::vector<uint8_t>& out) {
  // 32 bits fill at most five groups of seven.
  uint8_t groups[5];
  size_t count = 0;
  while (value > 127) {
    groups[count++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  }
  groups[count++] = static_cast<uint8_t>(value);
  while (count > 1) out.push_back(static_cast<uint8_t>(groups[--count] | 0x80));
  // The lowest group goes last with its high bit clear, which is where DecodeUintvar stops.
  out.push_back(groups[0]);
}

void EncodeIntegerValue(uint32_t value, std::vector<uint8_t>& out) {
  // 127 takes the long form here, 01 7F, while EncodeShortOrLongInteger writes FF.
  // DecodeIntegerValue reads both as 127.
  if (value < 127) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
  } else {
    EncodeLongInteger(value, out);
  }
}

void EncodeMmsEncodedString(std::vector<uint8_t>& out, std::string_view text) {
  // A NUL inside the text would end it early for the reader and make the length below disagree
  // with it. Without a NUL, find returns npos and the whole text stays.
  text = text.substr(0, text.find('\0'));
  if (HasEightBitChars(text)) {
    // 28 bytes of text make 30 and need only 1E; 29 make 31 and are written as 1F 1F, the quote
    // and then the uintvar.
    const size_t length = text.size() + 2;  // the charset byte and the NUL
    if (length <= kShortLengthMax) {
      out.push_back(static_cast<uint8_t>(length));
    } else {
      out.push_back(kLengthQuote);
      EncodeUintvar(static_cast<uint32_t>(length), out);
    }
    out.push_back(kUtf8Charset);
  }
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

std::optional<uint32_t> DecodeLongInteger(const uint8_t*& cursor, const uint8_t* end) {
  if (cursor >= end) return std::nullopt;
  const size_t count = *cursor;
  // The cursor moves only after this check, so a failed read leaves it in place.
  if (static_cast<size_t>(end - cursor) - 1 < count) return std::nullopt;
  uint32_t value = 0;
  // The unsigned shift pushes older bytes out at the top, so a long count cannot overflow. 02 01
  // 00 runs 1, then 256.
  for (size_t i = 1; i <= count; ++i) value = (value << 8) | cursor[i];
  cursor += 1 + count;
  return value;
}

std::optional<uint32_t> DecodeIntegerValue(const uint8_t*& cursor, const uint8_t* end) {
  if (cursor >= end) return std::nullopt;
  if (*cursor & 0x80) return static_cast<uint32_t>(*cursor++ & 0x7F);
  return DecodeLongInteger(cursor, end);
}

std::optional<uint32_t> DecodeUintvar(const uint8_t*& cursor, const uint8_t* end) {
  uint32_t value = 0;
  // Walks a copy of the cursor, so a number without a closing group leaves the caller's position
  // alone. 82 2C runs 2, then 2 * 128 + 44 = 300.
  for (const uint8_t* p = cursor; p < end; ++p) {
    value = (value << 7) | (*p & 0x7F);
    if (*p < 0x80) {
      cursor = p + 1;
      return value;
    }
  }
  return std::nullopt;
}

std::optional<MmsEncodedString> DecodeMmsEncodedString(const uint8_t*& cursor, const uint8_t* end) {
  if (cursor >= end) return std::nullopt;
  // Parsing advances p and sets cursor at the very end, so a failure in the length or the charset
  // changes nothing for the caller.
  const uint8_t* p = cursor;
  MmsEncodedString out;
  const uint8_t* text_end = end;
  // 0 is left out because a lone NUL is an empty Text-string, not a length.
  if (*p >= 1 && *p <= kLengthQuote) {
    uint32_t length = *p++;
    if (length == kLengthQuote) {
      std::optional<uint32_t> l = DecodeUintvar(p, end);
      if (!l) return std::nullopt;
      length = *l;
    }
    // From here text_end limits both the charset and the text, so neither can run into the next
    // header.
    if (static_cast<size_t>(end - p) > length) text_end = p + length;
    // Fails when the length leaves no room for a charset, as in 1F 00.
    std::optional<uint32_t> mib = DecodeIntegerValue(p, text_end);
    if (!mib) return std::nullopt;
    out.has_charset = true;
    out.mib = *mib;
  }
  // Without a NUL, find returns text_end and the text is taken whole.
  const uint8_t* nul = std::find(p, text_end, 0);
  out.text.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(nul - p));
  // With a length, the length decides, and bytes after the NUL inside the value are skipped.
  // Without one, the cursor stops just past the NUL.
  cursor = out.has_charset ? text_end : (nul < text_end ? nul + 1 : text_end);
  return out;
}

std::string GetWspContentTypeName(uint8_t code) {
  // Encoded codes carry the high bit, so BE and 3E both give application/vnd.wap.mms-message.
  code &= 0x7F;
  if (code < kNamedCodes) return std::string(kContentTypes[code]);
  return "application/unknown";
}

uint8_t GetWspContentTypeCode(std::string_view mime_type) {
  // Searches past kNamedCodes too: application/vnd.oma.drm.content gets 0x49, although
  // GetWspContentTypeName does not turn 0x49 back into that name.
  for (size_t code = 0; code < kContentTypes.size(); ++code) {
    if (EqualsNoCase(kContentTypes[code], mime_type)) return static_cast<uint8_t>(code);
  }
  return kUnknownContentType;
}

bool FindWspHeader(std::span<const uint8_t> block, uint8_t field_code, std::vector<uint8_t>& out,
                   size_t capacity) {
  const uint8_t* p = block.data();
  const uint8_t* const end = p + block.size();
  while (p < end) {
    const uint8_t* const start = p;
    // The name, then the value; a field the block cuts short ends the walk unfound.
    std::optional<const uint8_t*> name_end = ItemEnd(p, end);
    // A name that ends exactly at end has no value. This also secures the p < end that the next
    // ItemEnd call needs.
    if (!name_end || *name_end >= end) return false;
    std::optional<const uint8_t*> field_end = ItemEnd(*name_end, end);
    if (!field_end) return false;
    // Tested before the Content-Type stop below, so 0x84 itself can be looked up. out keeps its
    // old content on every false return.
    if (*start == field_code) {
      if (static_cast<size_t>(*field_end - start) > capacity) return false;
      out.assign(start, *field_end);
      return true;
    }
    if (*start == kContentTypeField) return false;  // the body follows
    p = *field_end;
  }
  return false;
}

const uint8_t* SkipWspHeaderValue(const uint8_t* position, const uint8_t* end) {
  // ItemEnd reads the first byte at once, so an empty range has to be caught here.
  if (position >= end) return end;
  std::optional<const uint8_t*> after = ItemEnd(position, end);
  return after ? *after : end;
}
