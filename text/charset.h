// GSM 7-bit text and septet packing, UTF-8 / UCS-2 conversion, code pages and IANA charset
// names. All routines are pure; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// GSM septet text: one code 0..127 per byte, 27 (ESC) before an extension-table code. Counted,
// never terminated.
using Septets = std::vector<uint8_t>;

// Capacities in UCS-2 units of the conversions (the last unit is the terminator's room).
constexpr size_t kUcs2Capacity = 8192;
constexpr size_t kUcs2CapacityWide = 16384;
// No output limit for the routines that take the size of the caller's buffer.
constexpr size_t kNoSizeLimit = SIZE_MAX;

// Value of the leading hexadecimal digits of text; 0 when there are none.
uint64_t ParseHexNumber(std::string_view text);

// Code page 1252 text of septets, for logs and single-byte consumers: codes GSM has but 1252
// lacks (Greek, ESC) and undefined escapes show as "-"; values of 128 and above are skipped.
std::string GsmSeptetsToLatin1(std::span<const uint8_t> septets);

// UCS-2 units of UTF-8 text (ending at its end or first NUL), at most capacity - 1 units.
// Characters above U+FFFF become surrogate pairs (a pair that does not fit ends the text);
// a sequence cut off by the end of the text, a value 0 and values above U+10FFFF give "-".
std::u16string Utf8ToUcs2(std::string_view text, size_t capacity = kUcs2Capacity);

// Septets of UTF-8 text through the GSM tables, characters GSM lacks as look-alikes or "-".
// maximum 0 means no limit; otherwise at most maximum septets, and an escape pair that would
// not fit is not started (the conversion ends there).
Septets Utf8ToGsm(std::string_view text, size_t maximum = 0);

// Number of septets of Utf8ToGsm (escape pairs count 2), at most 16383.
size_t GetGsmLength(std::string_view text);

// UTF-8 of septets: Greek capitals and the euro sign in their own forms, undefined escapes "-",
// values of 128 and above skipped.
std::string GsmToUtf8(std::span<const uint8_t> septets);

// Upper-case hexadecimal of septets packed LSB first. udh_octets is the length of a user data
// header (its length octet included) that precedes the text; the fill bits that align the first
// septet come first. A partly filled last octet has zero high bits.
std::string PackSeptetsToHex(std::span<const uint8_t> septets, size_t udh_octets = 0);

// UTF-8 of UCS-2 units up to the first 0 unit; a high surrogate followed by a low one is one
// character. Stops when fewer than 8 bytes of size (the caller's buffer, NUL included) remain.
std::string Ucs2ToUtf8(std::u16string_view units, size_t size = kNoSizeLimit);

// Septets of hexadecimal packed data (the inverse of PackSeptetsToHex), at most maximum
// (0: none). Reading ends at the first pair that is not two hex digits. When the data ends
// exactly on a septet boundary and the last septet is 0, it is taken as fill and dropped
// (a real trailing "@" there cannot be told apart).
Septets UnpackHexSeptets(std::string_view hex, size_t maximum, size_t udh_octets = 0);

// Code page 1252 text of hexadecimal packed data (at most 8192 septets).
std::string UnpackHexSeptetsToText(std::string_view hex, size_t udh_octets = 0);

// True when a byte of text is 0x80 or above.
bool HasEightBitChars(std::string_view text);

// Rewrites Greek capitals GSM lacks that look like Latin ones (Alpha -> A, ...). The text is
// rewritten (as Ucs2ToUtf8 with size) only when something was replaced; returns whether it was.
bool ReplaceGreekLookalikes(std::string& text, size_t size = kNoSizeLimit);

// True when text does not survive a round trip through GSM 7-bit byte for byte (then it must go
// as UCS-2); writes three debug lines saying so.
bool UTF8StringRequiresUnicodeEncoding(std::string_view text);

// In place, UTF-8 to code page 1252 (size: the caller's buffer, NUL included). Characters the
// code page lacks become "?". False (text cut to what fits, or unchanged) on failure.
bool Utf8ToAnsi(std::string& text, size_t size = kNoSizeLimit);
// As Utf8ToAnsi for a Windows code page number (0 is 1252, 65001 UTF-8, 1200 UTF-16LE, ...).
// For 1256 the Arabic-Indic digits become "0".."9" first. Failures write a debug line.
bool UTF8ToLocalString(std::string& text, size_t size, unsigned code_page);
// In place, code page 1252 to UTF-8 (8192 units), stopping as Ucs2ToUtf8 does.
bool AnsiToUtf8(std::string& text, size_t size = kNoSizeLimit);
// In place, a Windows code page to UTF-8 (16384 units). Unchanged and false when the code page
// is unknown.
bool CodePageToUtf8(std::string& text, size_t size, unsigned code_page);
// The Windows code page of a MIME charset name (blanks and quotes around it ignored, compared
// without case), 0 when unknown.
unsigned GetCodePageForCharset(std::string_view charset);
// Every charset name GetCodePageForCharset knows, aliases included, in the order of its table.
std::vector<std::string> KnownCharsetNames();

// True when byte starts a two-byte character in a double-byte Windows code page (932, 936,
// 949, 950); false for every other code page.
bool IsDbcsLeadByte(unsigned code_page, unsigned char byte);

// IANA MIBenum of a charset name (compared without case: utf-8 106, us-ascii 3, iso-8859-1 to -9
// 4 to 12, shift_JIS 17, iso-10646-ucs-2 1000, gb2312 2025, big5 2026); 0 when unknown.
unsigned GetMibEnumForCharset(std::string_view charset);
// Charset name of an IANA MIBenum (the names above, "utf-8" for 106, ...); "unknown" for others.
std::string_view GetCharsetNameForMibEnum(unsigned mib_enum);
