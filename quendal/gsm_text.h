// GSM 03.38 text: the default alphabet and its extension table, national language shift tables,
// and conversion of received 7-bit user data to UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 text of GSM 7-bit user data given as hexadecimal octets. udh_hex is the user data header
// as hexadecimal (may be empty); its length decides the fill bits before the first septet.
// Decoding stops at the first pair that is not two hex digits. When the octets end exactly on a
// septet boundary, a last septet 0 or CR is taken as the sender's padding and dropped (unless it
// is the only septet). A lone trailing escape shows as a space. Any thread.
std::string GSM7ToUTF8String(std::string_view udh_hex, std::string_view data_hex);

// Writes text (UTF-8) as septets of national language `language` (1 Turkish .. 13 Urdu):
// septets get one value 0..127 each (0x1B before a single-shift character), at most *count
// on entry; *count is the number written. Result: bit 1 when the language's single-shift table
// was needed, bit 0 when its locking-shift table was; 0 when the text cannot be written with
// that language (or is too long). The default alphabet with the single-shift table is tried
// first (result 2, also when no character needed the shift), then the locking-shift table with
// it (1 or 3). On 0, septets is empty and *count is 0. Any thread.
int UTF8ToShiftTableString(int language, std::string_view text, std::vector<uint8_t>& septets,
                           int* count);

namespace gsm {
// Unicode code point of default-alphabet septet 0..127 (0x1B holds U+001B, the escape).
extern const char32_t kDefaultAlphabet[128];
// Unicode code point of the extension-table septet after escape 0x1B, 0 where undefined.
extern const char32_t kExtensionTable[128];
// Septet of a code point in the default alphabet, -1 when it has none (also for U+001B: the
// escape at 0x1B is not a character).
int DefaultSeptetOf(char32_t cp);
// Septet (after the escape) of a code point in the extension table, -1 when it has none.
int ExtensionSeptetOf(char32_t cp);
}  // namespace gsm
