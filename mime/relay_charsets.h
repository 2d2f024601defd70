// The relay's text conversions: GSM 7-bit to and from UTF-8 on the gateway's tables, UCS-2,
// HTML and XML entities, ISO-2022-JP, named charsets to UTF-8 through the one code-page routine,
// and RFC 2047 encoded words to UTF-8 or to a WSP Encoded-string-value. No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/charset.h"

namespace mime {

// Septets (one per byte, ESC before an extension septet) of UTF-8 text, at most 8192
// characters. *limit on entry: 0 = none, else characters are written while fewer septets than
// that are out, so an escape pair begun one below the limit ends one beyond it; on return the
// number of septets written.
Septets Utf8ToGsm(std::string_view text, size_t* limit);
// UTF-8 of septets (the gateway's routine): values from 0x80 skipped, an unknown escape "-".
std::string GsmToUtf8(std::span<const uint8_t> septets);
// UTF-8 of UCS-2 units up to the first 0; U+FEFF is dropped wherever it stands and surrogate
// halves are encoded one by one. Stops while fewer than 8 bytes of capacity remain.
std::string Ucs2ToUtf8(std::u16string_view units, size_t capacity);

// In place: "&#N;", "&#xH;" and the names quot amp apos lt gt nbsp shy (each with its ";") to
// UTF-8, one pass; a code 0 removes the entity; anything else stays.
void DecodeHtmlEntities(std::string& text);
// In place: "&", "<", ">" to entities, or "-" where the entity would pass capacity (its NUL
// included). Each replacement is traced on standard error.
void XmlEscape(std::string& text, size_t capacity);

// Shift-JIS pair of a JIS X 0208 pair (each byte 0x21..0x7E).
void JisToShiftJis(uint8_t j1, uint8_t j2, uint8_t out[2]);
// In place, ISO-2022-JP to Shift-JIS: true when an escape sequence was met (the text is then
// Shift-JIS), false (text unchanged) when there was none.
bool DecodeIso2022Jp(std::string& text);
// In place, text in charset to UTF-8 (at most 16384 units through the code-page routine): true
// when converted, false when left as it is (empty text, utf-8 or a charset without a code page).
// ISO-2022-JP text with escapes becomes Shift-JIS first and charset becomes "shift-jis".
bool ConvertToUtf8(std::string& charset, std::string& text);

// In place, every RFC 2047 word of a header value (ending at its first NUL) to UTF-8; blanks
// between words stay. Encoded texts beyond 4096 characters are cut there.
void DecodeMimeHeaderWords(std::string& value);
// Appends the WSP form of a header value whose encoded words are decoded without conversion:
// the plain text and its NUL when no charset is named and the text is 7-bit, else value
// length, charset (Integer-value of the last word's MIBenum, utf-8 when unknown), text and 0.
void Rfc2047ToWspEncodedString(std::string_view value, std::vector<uint8_t>& out);

}  // namespace mime
