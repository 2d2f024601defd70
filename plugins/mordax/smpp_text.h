// Text codings of SMPP short messages: GSM 7-bit septets (unpacked and packed), UCS-2, Latin-1,
// and the alphabet a data coding selects. Pure routines; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mordax {

enum class Alphabet { kGsm7, kEightBit, kUcs2, kLatin1, kAscii };

// The alphabet of a data_coding value read as a GSM 03.38 data coding scheme, except the SMPP
// codings 0x01 (IA5) and 0x03 (Latin-1), which GSM leaves unused.
Alphabet AlphabetOf(uint8_t data_coding);

// Septets (one per byte, 0x1B before an extension character) of UTF-8 text; characters GSM
// lacks become "?".
std::string Utf8ToSeptets(std::string_view text);
// UTF-8 of septets; an undefined escape shows its base character, a lone trailing escape a
// blank, values above 127 are masked to 7 bits.
std::string SeptetsToUtf8(std::string_view septets);

// UCS-2 (UTF-16 big-endian) octets of UTF-8 text; characters beyond U+FFFF as surrogate pairs,
// malformed sequences as U+FFFD.
std::string Utf8ToUcs2(std::string_view text);
// UTF-8 of UTF-16 big-endian octets (an odd last octet is dropped; unpaired surrogates U+FFFD).
std::string Ucs2ToUtf8(std::string_view octets);

// Latin-1 octets of UTF-8 text ("?" for characters outside it), and back.
std::string Utf8ToLatin1(std::string_view text);
std::string Latin1ToUtf8(std::string_view octets);

// Septets packed LSB first after udh_octets octets of header (the fill bits come first).
std::string PackSeptets(std::string_view septets, size_t udh_octets);
// The septets of packed user data that follows udh_octets of header. When the data ends on a
// septet boundary and the last septet is 0, it is the sender's padding and dropped.
std::string UnpackSeptets(std::string_view packed, size_t udh_octets);

}  // namespace mordax
