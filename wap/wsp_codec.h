// WSP (WAP-230) primitives: Long-integer, Integer-value and uintvar, the well-known content-type
// table, the Encoded-string-value of MMS headers and the two scanners of encoded header blocks.
// No I/O and no state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Encoders append to out. Multi-byte integers are big-endian.
// Long-integer: a Short-length (1..4) and the fewest bytes that hold value (0 gives 01 00).
void EncodeLongInteger(uint32_t value, std::vector<uint8_t>& out);
// uintvar: 7-bit groups, most significant first, the high bit on every group but the last.
void EncodeUintvar(uint32_t value, std::vector<uint8_t>& out);
// Integer-value: 0..126 as a Short-integer (value + 0x80), 127 and more as a Long-integer.
void EncodeIntegerValue(uint32_t value, std::vector<uint8_t>& out);
// Appends the Encoded-string-value of text (up to its first NUL): a Text-string when it is
// 7-bit, else Value-length, 0xEA (UTF-8) and the text; each form ends in NUL.
void EncodeMmsEncodedString(std::vector<uint8_t>& out, std::string_view text);

// Decoders read the item that starts at cursor and never read at or past end. With the value,
// the cursor has moved past the item; nullopt (cursor unchanged) when the item runs past end.
// Long-integer: any count byte is taken (more than 4 bytes keep the last four, 0 gives 0).
std::optional<uint32_t> DecodeLongInteger(const uint8_t*& cursor, const uint8_t* end);
// Integer-value: a byte with the high bit is a Short-integer, otherwise a Long-integer.
std::optional<uint32_t> DecodeIntegerValue(const uint8_t*& cursor, const uint8_t* end);
// uintvar of any number of groups; the low 32 bits are kept.
std::optional<uint32_t> DecodeUintvar(const uint8_t*& cursor, const uint8_t* end);

// An Encoded-string-value read back: a Text-string (no charset), or Value-length, the charset's
// MIBenum and the text. The text runs to its NUL or to the end of the value (a Value-length
// longer than what is left counts as reaching end); nullopt when the length or the charset is
// cut short. With the value, the cursor has moved past it.
struct MmsEncodedString {
  std::string text;
  bool has_charset = false;
  uint32_t mib = 0;
};
std::optional<MmsEncodedString> DecodeMmsEncodedString(const uint8_t*& cursor, const uint8_t* end);

// Well-known content types: codes 0x00..0x46 both ways, 0x47..0x4E for the code only.
constexpr uint8_t kUnknownContentType = 0xFF;
// The MIME type of a code (its high bit ignored); "application/unknown" for codes past 0x46.
std::string GetWspContentTypeName(uint8_t code);
// The code 0x00..0x4E of a bare MIME type (compared without case), kUnknownContentType when
// it has none; a type followed by parameters is unknown.
uint8_t GetWspContentTypeCode(std::string_view mime_type);

// Copies the field whose first byte is field_code (as written, with 0x80: 0x98, ...) into out
// (replacing its content): the code byte and its encoded value. The walk ends at the block's
// end or after the Content-Type field (0x84). False when the field is missing, longer than
// capacity (the first match decides) or cut short by the end of the block.
bool FindWspHeader(std::span<const uint8_t> block, uint8_t field_code, std::vector<uint8_t>& out,
                   size_t capacity);
// Position after the one encoded item at position (Short-integer, Short-length, Length-quote
// or text up to its NUL); end when position is at or past end or the item runs past it.
const uint8_t* SkipWspHeaderValue(const uint8_t* position, const uint8_t* end);
