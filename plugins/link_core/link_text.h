// What the UCP/EMI and CIMD2 codecs share: STX/ETX framing of a byte stream, digits,
// hexadecimal, UTF-8 and UCS-2. No sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace linkcore {

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;

enum class DecodeStatus { kOk, kIncomplete, kMalformed };

// Cuts the first STX..ETX frame off the front of a stream buffer into frame. Bytes before an
// STX are dropped. kIncomplete: no ETX yet (the buffer keeps what it has); kMalformed: a second
// STX came before the ETX (dropped up to it) or no ETX within max_size (error says which,
// naming the unit, "frame" or "packet").
DecodeStatus CutFrame(std::string& stream, size_t max_size, const char* unit, std::string& frame,
                      std::string* error);
// The sum of the bytes modulo 256, the checksum both protocols put before the ETX.
unsigned Checksum(std::string_view bytes);

bool IsDigit(char c);
bool IsHexDigit(char c);
// The value of a hexadecimal digit (IsHexDigit must hold).
int HexValue(char c);
// Non-empty and decimal digits only.
bool AllDigits(std::string_view s);
// The number of a run of digits (AllDigits must hold).
int ParseDigits(std::string_view s);

// The code point of the UTF-8 sequence at text[i], advancing i; U+FFFD for a malformed one.
uint32_t NextCodePoint(std::string_view text, size_t& i);
void AppendUtf8(std::string& out, uint32_t cp);
// UCS-2 (UTF-16 big-endian) of UTF-8 text and back; malformed input becomes U+FFFD.
std::string Utf8ToUcs2(std::string_view utf8);
std::string Ucs2ToUtf8(std::string_view octets);
// Upper-case hexadecimal and back; false (out untouched) for an odd length or a non-hex digit.
std::string ToHex(std::string_view bytes);
bool FromHex(std::string_view hex, std::string& out);

}  // namespace linkcore
