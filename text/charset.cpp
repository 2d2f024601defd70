// GSM 03.38 text to and from UTF-8 and code page 1252, with the gateway's look-alike fallbacks;
// UTF-8 and UCS-2; code-page text in place; charset names and their MIBenum numbers.
#include "text/charset.h"

#include <array>
#include <cerrno>
#include <string>

#include "quendal/gsm_text.h"
#include "runtime/debug_log.h"
#include "text/code_page_internal.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"

namespace {

constexpr uint8_t kEscape = 27;
constexpr uint8_t kUnknownSeptet = 0x2D;  // "-"
constexpr char kUnknownChar = '-';
constexpr uint8_t kPageBreak = 10;  // ESC 10: not shown by this gateway
constexpr char32_t kEuro = 0x20AC;
constexpr unsigned char kCp1252Euro = 0x80;
constexpr size_t kGsmLengthMaximum = 16383;
constexpr size_t kUnicodeCheckMaximum = 16384;

// Characters GSM lacks, by code page 1252 byte, and the GSM character written for each.
struct Lookalike {
  uint8_t first;
  uint8_t last;
  char32_t gsm;
};
// clang-format off
constexpr Lookalike kLookalikes[] = {
    {0xE7, 0xE7, 0x00C7},  // c cedilla as the capital GSM has
    {0xA0, 0xA0, U' '},
    {0x84, 0x84, U'"'}, {0x93, 0x94, U'"'}, {0xAB, 0xAB, U'"'}, {0xBB, 0xBB, U'"'},
    {0x60, 0x60, U'\''}, {0x82, 0x82, U'\''}, {0x8B, 0x8B, U'\''}, {0x91, 0x92, U'\''},
    {0x9B, 0x9B, U'\''}, {0xB4, 0xB4, U'\''},
    {0x85, 0x85, U'.'}, {0x95, 0x95, U'.'}, {0xB7, 0xB7, U'.'},
    {0xBA, 0xBA, U'0'}, {0xB9, 0xB9, U'1'}, {0xB2, 0xB2, U'2'}, {0xB3, 0xB3, U'3'},
    {0x98, 0x98, U'~'}, {0xA6, 0xA6, U'|'},
    {0xC0, 0xC3, U'A'}, {0xD0, 0xD0, U'D'}, {0xC8, 0xC8, U'E'}, {0xCA, 0xCB, U'E'},
    {0xCC, 0xCF, U'I'}, {0x8C, 0x8C, U'O'}, {0xD2, 0xD5, U'O'}, {0xAE, 0xAE, U'R'},
    {0x8A, 0x8A, U'S'}, {0xD9, 0xDB, U'U'}, {0x9F, 0x9F, U'Y'}, {0xDD, 0xDD, U'Y'},
    {0x8E, 0x8E, U'Z'},
    {0xAA, 0xAA, U'a'}, {0xE1, 0xE3, U'a'}, {0xA2, 0xA2, U'c'}, {0xA9, 0xA9, U'c'},
    {0xF0, 0xF0, U'd'}, {0xEA, 0xEB, U'e'}, {0x83, 0x83, U'f'}, {0xED, 0xEF, U'i'},
    {0x9C, 0x9C, U'o'}, {0xB0, 0xB0, U'o'}, {0xF3, 0xF5, U'o'}, {0x9A, 0x9A, U's'},
    {0x86, 0x86, U't'}, {0xB5, 0xB5, U'u'}, {0xFA, 0xFB, U'u'}, {0xD7, 0xD7, U'x'},
    {0xFD, 0xFD, U'y'}, {0xFF, 0xFF, U'y'}, {0x9E, 0x9E, U'z'},
};
// clang-format on

// Greek capitals GSM lacks that look like Latin capitals.
struct GreekLookalike {
  char16_t greek;
  char16_t latin;
};
constexpr GreekLookalike kGreekLookalikes[] = {
    {0x0391, u'A'}, {0x0392, u'B'}, {0x0395, u'E'}, {0x0396, u'Z'}, {0x0397, u'H'},
    {0x0399, u'I'}, {0x039A, u'K'}, {0x039C, u'M'}, {0x039D, u'N'}, {0x039F, u'O'},
    {0x03A1, u'P'}, {0x03A4, u'T'}, {0x03A5, u'Y'}, {0x03A7, u'X'},
};

// One or two septets (an escape pair when the first is ESC).
struct GsmCode {
  uint8_t first = kUnknownSeptet;
  uint8_t second = 0;
  size_t size() const { return first == kEscape ? 2 : 1; }
};

// The extension code of a character, leaving out the page break the gateway does not use.
int EscapeSeptetOf(char32_t cp) {
  const int septet = gsm::ExtensionSeptetOf(cp);
  return septet == kPageBreak ? -1 : septet;
}

// GSM code of a character of the two tables (escape pairs included), none when absent.
bool TableCodeOf(char32_t cp, GsmCode* code) {
  if (const int septet = gsm::DefaultSeptetOf(cp); septet >= 0) {
    *code = GsmCode{static_cast<uint8_t>(septet), 0};
    return true;
  }
  if (const int septet = EscapeSeptetOf(cp); septet >= 0) {
    *code = GsmCode{kEscape, static_cast<uint8_t>(septet)};
    return true;
  }
  return false;
}

// Code page 1252 byte (or UCS-2 unit below 256) to GSM.
std::array<GsmCode, 256> BuildEightBitToGsm() {
  std::array<GsmCode, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    // Below 0x80 and from 0xA0 up, 1252 is Latin-1; of its 0x80 row GSM has only the euro sign.
    const char32_t cp = byte == kCp1252Euro ? kEuro : byte;
    if (TableCodeOf(cp, &table[byte])) continue;
    for (const Lookalike& lookalike : kLookalikes) {
      if (byte >= lookalike.first && byte <= lookalike.last) {
        TableCodeOf(lookalike.gsm, &table[byte]);
        break;
      }
    }
  }
  return table;
}

const std::array<GsmCode, 256>& EightBitToGsm() {
  static const std::array<GsmCode, 256> table = BuildEightBitToGsm();
  return table;
}

// The code page 1252 byte of a default-alphabet septet; "-" for Greek and ESC.
char DefaultSeptetToLatin1(uint8_t septet) {
  const char32_t cp = gsm::kDefaultAlphabet[septet];
  if (septet == kEscape || cp > 0xFF) return kUnknownChar;
  return static_cast<char>(cp);
}

// The character of an extension code; 0 where the gateway leaves it undefined.
char32_t EscapeCharOf(uint8_t septet) {
  if (septet >= 128 || septet == kPageBreak) return 0;
  return gsm::kExtensionTable[septet];
}

bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

bool ToUtf8InPlace(std::string& text, size_t size, unsigned code_page, size_t capacity) {
  std::u16string units;
  int error = 0;
  if (!MultiByteToUcs2(code_page, UntilNul(text), capacity, units, &error)) {
    DebugLogF("CodePageToUtf8", "Error %u from MultiByteToWideChar (code page %u)",
              static_cast<unsigned>(error), code_page);
    return false;
  }
  text = Ucs2ToUtf8(units, size);
  return true;
}

}  // namespace

uint64_t ParseHexNumber(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) break;
    value = value << 4 | static_cast<unsigned>(HexDigitValue(c));
  }
  return value;
}

std::string GsmSeptetsToLatin1(std::span<const uint8_t> septets) {
  std::string out;
  out.reserve(septets.size());
  for (size_t i = 0; i < septets.size(); ++i) {
    const uint8_t septet = septets[i];
    if (septet >= 128) continue;
    if (septet != kEscape) {
      out += DefaultSeptetToLatin1(septet);
      continue;
    }
    // An escape at the end has no code to look up.
    const char32_t cp = ++i < septets.size() ? EscapeCharOf(septets[i]) : 0;
    if (cp == 0)
      out += kUnknownChar;
    else
      out += static_cast<char>(cp == kEuro ? kCp1252Euro : cp);
  }
  return out;
}

std::u16string Utf8ToUcs2(std::string_view text, size_t capacity) {
  text = UntilNul(text);
  std::u16string units;
  const size_t max_units = capacity > 0 ? capacity - 1 : 0;
  size_t pos = 0;
  while (pos < text.size() && units.size() < max_units) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const size_t length = lead >= 0xFC   ? 6
                          : lead >= 0xF8 ? 5
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC0 ? 2
                                         : 1;
    uint32_t value = lead;
    if (length > 1) {
      if (text.size() - pos < length) {
        value = 0;  // the text ends inside the sequence
        pos = text.size();
      } else {
        value = lead & (0x7Fu >> length);
        for (size_t k = 1; k < length; ++k) {
          value = value << 6 | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
        }
        pos += length;
      }
    } else {
      ++pos;
    }
    if (value == 0 || value > 0x10FFFF) {
      units += u'-';
    } else if (value > 0xFFFF) {
      if (units.size() + 2 > max_units) break;
      value -= 0x10000;
      units += static_cast<char16_t>(0xD800 + (value >> 10));
      units += static_cast<char16_t>(0xDC00 + (value & 0x3FF));
    } else {
      units += static_cast<char16_t>(value);
    }
  }
  return units;
}

Septets Utf8ToGsm(std::string_view text, size_t maximum) {
  const std::u16string units = Utf8ToUcs2(text, kUcs2Capacity);
  const auto& eight_bit = EightBitToGsm();
  Septets septets;
  septets.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    GsmCode code;
    if (unit <= 0xFF) {
      code = eight_bit[unit];
    } else if (!TableCodeOf(unit, &code) && IsHighSurrogate(unit) && i + 1 < units.size() &&
               IsLowSurrogate(units[i + 1])) {
      ++i;  // one character outside the BMP, one "-"
    }
    if (maximum != 0 && septets.size() + code.size() > maximum) break;
    septets.push_back(code.first);
    if (code.size() == 2) septets.push_back(code.second);
  }
  return septets;
}

size_t GetGsmLength(std::string_view text) {
  return Utf8ToGsm(text, kGsmLengthMaximum).size();
}

std::string GsmToUtf8(std::span<const uint8_t> septets) {
  std::string out;
  out.reserve(septets.size());
  for (size_t i = 0; i < septets.size(); ++i) {
    const uint8_t septet = septets[i];
    if (septet >= 128) continue;
    if (septet == kEscape) {
      const char32_t cp = ++i < septets.size() ? EscapeCharOf(septets[i]) : 0;
      if (cp == 0)
        out += kUnknownChar;
      else
        AppendUtf8(out, cp);
      continue;
    }
    const char32_t cp = gsm::kDefaultAlphabet[septet];
    AppendUtf8(out, cp);
  }
  return out;
}

std::string Ucs2ToUtf8(std::u16string_view units, size_t size) {
  std::string out;
  for (size_t i = 0; i < units.size() && units[i] != 0; ++i) {
    if (size < out.size() + 8) break;
    char32_t cp = units[i];
    if (IsHighSurrogate(units[i]) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

bool HasEightBitChars(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

bool ReplaceGreekLookalikes(std::string& text, size_t size) {
  std::u16string units = Utf8ToUcs2(text, kUcs2Capacity);
  bool replaced = false;
  for (char16_t& unit : units) {
    for (const GreekLookalike& lookalike : kGreekLookalikes) {
      if (unit == lookalike.greek) {
        unit = lookalike.latin;
        replaced = true;
        break;
      }
    }
  }
  if (replaced) text = Ucs2ToUtf8(units, size);
  return replaced;
}

bool UTF8StringRequiresUnicodeEncoding(std::string_view text) {
  text = UntilNul(text);
  const std::string back = GsmToUtf8(Utf8ToGsm(text, kUnicodeCheckMaximum));
  if (back == text) return false;
  DebugLog("UTF8StringRequiresUnicodeEncoding",
           "Translate to/from GSM string results in loss of data");
  DebugLog("UTF8StringRequiresUnicodeEncoding", text);
  DebugLog("UTF8StringRequiresUnicodeEncoding", back);
  return true;
}

bool Utf8ToAnsi(std::string& text, size_t size) {
  return UTF8ToLocalString(text, size, 1252);
}

bool UTF8ToLocalString(std::string& text, size_t size, unsigned code_page) {
  std::u16string units = Utf8ToUcs2(text, kUcs2Capacity);
  if (code_page == 1256) {
    // Arabic-Indic digits are written as the digits every phone shows.
    for (char16_t& unit : units) {
      if (unit >= 0x0660 && unit <= 0x0669) unit = static_cast<char16_t>(u'0' + (unit - 0x0660));
    }
  }
  std::string converted;
  int error = 0;
  const bool ok = Ucs2ToMultiByte(code_page, units, size, converted, &error);
  if (!ok) {
    DebugLogF("UTF8ToLocalString", "Error %u from WideCharToMultiByte",
              static_cast<unsigned>(error));
    // A text cut to the buffer is still the best there is; an unknown code page leaves it.
    if (error != E2BIG) return false;
  }
  text = std::move(converted);
  return ok;
}

bool AnsiToUtf8(std::string& text, size_t size) {
  return ToUtf8InPlace(text, size, 1252, kUcs2Capacity);
}

bool CodePageToUtf8(std::string& text, size_t size, unsigned code_page) {
  return ToUtf8InPlace(text, size, code_page, kUcs2CapacityWide);
}

namespace {

// The charset names of WSP, MMS and WBXML headers and their IANA MIBenum numbers, both ways.
struct CharsetMibEnum {
  std::string_view name;
  unsigned mib_enum;
};
constexpr CharsetMibEnum kMibEnums[] = {
    {"gb2312", 2025},   {"big5", 2026},     {"iso-10646-ucs-2", 1000},
    {"iso-8859-1", 4},  {"iso-8859-2", 5},  {"iso-8859-3", 6},
    {"iso-8859-4", 7},  {"iso-8859-5", 8},  {"iso-8859-6", 9},
    {"iso-8859-7", 10}, {"iso-8859-8", 11}, {"iso-8859-9", 12},
    {"shift_JIS", 17},  {"us-ascii", 3},    {"utf-8", 106},
};

}  // namespace

unsigned GetMibEnumForCharset(std::string_view charset) {
  for (const CharsetMibEnum& entry : kMibEnums) {
    if (EqualsNoCase(entry.name, charset)) return entry.mib_enum;
  }
  return 0;
}

std::string_view GetCharsetNameForMibEnum(unsigned mib_enum) {
  for (const CharsetMibEnum& entry : kMibEnums) {
    if (entry.mib_enum == mib_enum) return entry.name;
  }
  return "unknown";
}
