// Tests of the GSM 03.38 tables, GSM7ToUTF8String and UTF8ToShiftTableString.
#include "quendal/gsm_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quendal/gsm_national_internal.h"

namespace {

constexpr int kTurkish = 1;
constexpr int kSpanish = 2;
constexpr int kPortuguese = 3;
constexpr int kHindi = 6;
constexpr int kKannada = 7;
constexpr int kTamil = 11;
constexpr int kTelugu = 12;
constexpr int kUrdu = 13;

// Packs septets LSB first after fill_bits zero bits, as a sender would.
std::string Pack(const std::vector<uint8_t>& septets, int fill_bits) {
  std::vector<uint8_t> octets((fill_bits + septets.size() * 7 + 7) / 8);
  size_t bit = fill_bits;
  for (uint8_t septet : septets) {
    for (int i = 0; i < 7; ++i, ++bit) {
      if (septet >> i & 1) octets[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
    }
  }
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (uint8_t octet : octets) {
    hex += kDigits[octet >> 4];
    hex += kDigits[octet & 15];
  }
  return hex;
}

std::string Utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// ---- Table data ----

TEST(GsmTables, DefaultAlphabetMatchesPublishedValues) {
  struct Case {
    int septet;
    char32_t cp;
  };
  const Case cases[] = {
      {0x00, U'@'},   {0x01, 0x00A3}, {0x02, U'$'},   {0x03, 0x00A5}, {0x04, 0x00E8},
      {0x07, 0x00EC}, {0x09, 0x00C7}, {0x0A, U'\n'},  {0x0B, 0x00D8}, {0x0D, U'\r'},
      {0x0E, 0x00C5}, {0x10, 0x0394}, {0x11, U'_'},   {0x1A, 0x039E}, {0x1B, 0x001B},
      {0x1C, 0x00C6}, {0x1E, 0x00DF}, {0x1F, 0x00C9}, {0x20, U' '},   {0x24, 0x00A4},
      {0x40, 0x00A1}, {0x41, U'A'},   {0x5A, U'Z'},   {0x5B, 0x00C4}, {0x5F, 0x00A7},
      {0x60, 0x00BF}, {0x61, U'a'},   {0x7A, U'z'},   {0x7B, 0x00E4}, {0x7E, 0x00FC},
      {0x7F, 0x00E0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gsm::kDefaultAlphabet[c.septet], c.cp) << "septet " << c.septet;
  }
}

TEST(GsmTables, ExtensionTableHoldsExactlyTheStandardsTenCharacters) {
  struct Case {
    int septet;
    char32_t cp;
  };
  const Case cases[] = {{0x0A, U'\f'}, {0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2F, U'\\'},
                        {0x3C, U'['},  {0x3D, U'~'}, {0x3E, U']'}, {0x40, U'|'}, {0x65, 0x20AC}};
  int defined = 0;
  for (char32_t cp : gsm::kExtensionTable) defined += cp != 0;
  EXPECT_EQ(defined, 10);
  for (const Case& c : cases) {
    EXPECT_EQ(gsm::kExtensionTable[c.septet], c.cp) << "septet " << c.septet;
  }
  EXPECT_EQ(gsm::kExtensionTable[0x1B], 0u);
}

TEST(GsmTables, ReverseLookupsInvertTheTables) {
  for (int septet = 0; septet < 128; ++septet) {
    if (septet == 0x1B) continue;
    EXPECT_EQ(gsm::DefaultSeptetOf(gsm::kDefaultAlphabet[septet]), septet);
    if (gsm::kExtensionTable[septet] != 0) {
      EXPECT_EQ(gsm::ExtensionSeptetOf(gsm::kExtensionTable[septet]), septet);
    }
  }
  EXPECT_EQ(gsm::DefaultSeptetOf(0x1B), -1);    // the escape is not a character
  EXPECT_EQ(gsm::DefaultSeptetOf(0x00E7), -1);  // small c cedilla: only the capital is there
  EXPECT_EQ(gsm::DefaultSeptetOf(0x20AC), -1);
  EXPECT_EQ(gsm::DefaultSeptetOf(0), -1);
  EXPECT_EQ(gsm::ExtensionSeptetOf(0x20AC), 0x65);
  EXPECT_EQ(gsm::ExtensionSeptetOf(U'a'), -1);
  EXPECT_EQ(gsm::ExtensionSeptetOf(0), -1);
}

TEST(GsmNationalTables, EntriesMatchPublishedValues) {
  struct Case {
    int language;
    bool locking;
    int septet;
    char32_t cp;
  };
  const Case cases[] = {
      // Turkish locking (A.3.1) and single shift (A.2.1).
      {kTurkish, true, 0x04, 0x20AC},
      {kTurkish, true, 0x07, 0x0131},
      {kTurkish, true, 0x0B, 0x011E},
      {kTurkish, true, 0x0C, 0x011F},
      {kTurkish, true, 0x1C, 0x015E},
      {kTurkish, true, 0x1D, 0x015F},
      {kTurkish, true, 0x40, 0x0130},
      {kTurkish, true, 0x60, 0x00E7},
      {kTurkish, false, 0x47, 0x011E},
      {kTurkish, false, 0x49, 0x0130},
      {kTurkish, false, 0x53, 0x015E},
      {kTurkish, false, 0x63, 0x00E7},
      {kTurkish, false, 0x67, 0x011F},
      {kTurkish, false, 0x69, 0x0131},
      {kTurkish, false, 0x73, 0x015F},
      // Spanish single shift (A.2.2).
      {kSpanish, false, 0x09, 0x00E7},
      {kSpanish, false, 0x41, 0x00C1},
      {kSpanish, false, 0x49, 0x00CD},
      {kSpanish, false, 0x4F, 0x00D3},
      {kSpanish, false, 0x55, 0x00DA},
      {kSpanish, false, 0x61, 0x00E1},
      {kSpanish, false, 0x69, 0x00ED},
      {kSpanish, false, 0x6F, 0x00F3},
      {kSpanish, false, 0x75, 0x00FA},
      // Portuguese locking (A.3.3) and single shift (A.2.3).
      {kPortuguese, true, 0x04, 0x00EA},
      {kPortuguese, true, 0x12, 0x00AA},
      {kPortuguese, true, 0x15, 0x221E},
      {kPortuguese, true, 0x24, 0x00BA},
      {kPortuguese, true, 0x60, U'~'},
      {kPortuguese, true, 0x7B, 0x00E3},
      {kPortuguese, true, 0x7D, U'`'},
      {kPortuguese, false, 0x05, 0x00EA},
      {kPortuguese, false, 0x12, 0x03A6},
      {kPortuguese, false, 0x1F, 0x00CA},
      {kPortuguese, false, 0x7F, 0x00E2},
      // Indic and Urdu samples.
      {4, true, 0x00, 0x0981},
      {4, false, 0x13, 0x00A1},
      {4, false, 0x15, 0x00A1},
      {kHindi, true, 0x00, 0x0901},
      {kHindi, true, 0x2C, U','},
      {kHindi, true, 0x3D, 0x092A},
      {kHindi, true, 0x60, 0x0950},
      {kHindi, true, 0x7F, 0x097F},
      {kHindi, false, 0x19, 0x0964},
      {kHindi, false, 0x1C, 0x0966},
      {kKannada, true, 0x24, 0x0CAA},
      {kKannada, true, 0x3D, 0x0CAA},
      {8, true, 0x7F, 0x0D79},
      {9, false, 0x20, 0x0B6A},
      {10, true, 0x60, 0x0A51},
      {kTamil, true, 0x11, 0},
      {kTamil, false, 0x24, 0x0BEF},
      {kTamil, false, 0x25, 0x0BEF},
      {kTelugu, true, 0x11, 0},
      {kTelugu, false, 0x22, 0x0C6C},
      {kTelugu, false, 0x23, 0x0C6D},
      {kUrdu, true, 0x00, 0x0627},
      {kUrdu, true, 0x7F, 0x0670},
      {kUrdu, false, 0x1F, 0x06F3},
  };
  for (const Case& c : cases) {
    const char32_t* table = c.locking ? gsm::NationalLockingShiftTable(c.language)
                                      : gsm::NationalSingleShiftTable(c.language);
    ASSERT_NE(table, nullptr) << "language " << c.language;
    EXPECT_EQ(table[c.septet], c.cp)
        << "language " << c.language << (c.locking ? " locking" : " single") << " septet "
        << c.septet;
  }
}

// Every table shares a frame with the default alphabet; a slip in transcription breaks it.
TEST(GsmNationalTables, TablesKeepTheCommonFrame) {
  EXPECT_EQ(gsm::NationalLockingShiftTable(kSpanish), nullptr);
  EXPECT_EQ(gsm::NationalLockingShiftTable(0), nullptr);
  EXPECT_EQ(gsm::NationalSingleShiftTable(14), nullptr);
  for (int language = 1; language <= 13; ++language) {
    SCOPED_TRACE(language);
    const char32_t* single = gsm::NationalSingleShiftTable(language);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single[0x0A], U'\f');
    EXPECT_EQ(single[0x1B], 0u);
    EXPECT_EQ(single[0x14], U'^');
    EXPECT_EQ(single[0x28], U'{');
    EXPECT_EQ(single[0x29], U'}');
    EXPECT_EQ(single[0x2F], U'\\');
    EXPECT_EQ(single[0x3C], U'[');
    EXPECT_EQ(single[0x3D], U'~');
    EXPECT_EQ(single[0x3E], U']');
    EXPECT_EQ(single[0x40], U'|');
    EXPECT_EQ(single[0x65], U'\u20AC');

    const char32_t* locking = gsm::NationalLockingShiftTable(language);
    if (language == kSpanish) continue;
    ASSERT_NE(locking, nullptr);
    EXPECT_EQ(locking[0x0A], U'\n');
    EXPECT_EQ(locking[0x0D], U'\r');
    EXPECT_EQ(locking[0x1B], 0x1Bu);
    EXPECT_EQ(locking[0x20], U' ');
    EXPECT_EQ(locking[0x21], U'!');
    EXPECT_EQ(locking[0x2C], U',');
    EXPECT_EQ(locking[0x2E], U'.');
    EXPECT_EQ(locking[0x3F], U'?');
    for (int digit = 0; digit < 10; ++digit)
      EXPECT_EQ(locking[0x30 + digit], static_cast<char32_t>(U'0' + digit));
    for (int letter = 0; letter < 26; ++letter)
      EXPECT_EQ(locking[0x61 + letter], static_cast<char32_t>(U'a' + letter));
  }
}

TEST(GsmNationalTables, LookupsAvoidTheStandardsMisprintedSeptets) {
  EXPECT_EQ(gsm::NationalLockingShiftSeptetOf(kKannada, 0x0CAA), 0x3D);
  EXPECT_EQ(gsm::NationalLockingShiftSeptetOf(kKannada, 0x0CA1), -1);
  EXPECT_EQ(gsm::NationalSingleShiftSeptetOf(kTamil, 0x0BEF), 0x25);
  EXPECT_EQ(gsm::NationalSingleShiftSeptetOf(kTamil, 0x0BEE), -1);
  EXPECT_EQ(gsm::NationalLockingShiftSeptetOf(kSpanish, U'a'), -1);
  EXPECT_EQ(gsm::NationalLockingShiftSeptetOf(kTurkish, 0x1B), -1);
  EXPECT_EQ(gsm::NationalSingleShiftSeptetOf(0, 0x20AC), -1);
  for (int language = 1; language <= 13; ++language) {
    const char32_t* tables[] = {gsm::NationalLockingShiftTable(language),
                                gsm::NationalSingleShiftTable(language)};
    for (int which = 0; which < 2; ++which) {
      if (!tables[which]) continue;
      for (int septet = 0; septet < 128; ++septet) {
        const char32_t cp = tables[which][septet];
        if (cp == 0 || cp == 0x1B) continue;
        const int found = which == 0 ? gsm::NationalLockingShiftSeptetOf(language, cp)
                                     : gsm::NationalSingleShiftSeptetOf(language, cp);
        ASSERT_GE(found, septet) << "language " << language << " septet " << septet;
        EXPECT_EQ(tables[which][found], cp);
      }
    }
  }
}

// ---- GSM7ToUTF8String ----

TEST(GSM7ToUTF8String, DecodesFixedVectors) {
  struct Case {
    const char* udh;
    const char* data;
    std::string text;
  };
  const Case cases[] = {
      {"", "E8329BFD06", "hello"},
      {"", "e8329bfd06", "hello"},
      {"", "", ""},
      // 6-octet header: one fill bit; 5 octets: two; 7 octets: none.
      {"050003CC0201", "D06536FB0D", "hello"},
      {"0500030102", "A0CB6CF61B", "hello"},
      {"06080400010201", "E8329BFD06", "hello"},
      // Euro sign and form feed through the escape.
      {"", "9B32", "\xE2\x82\xAC"},
      {"", "E14D3906",
       "a\xE2\x82\xAC"
       "1"},
      {"", "1B05", "\f"},
      // Undefined extension code: the default character; escape-escape and a lone escape: space.
      {"", "9B20", "A"},
      {"", "9B0D1E", " x"},
      {"", "61F17803", "abc "},
      // Greek, pound, a with grave.
      {"", "90C01F", "\xCE\x94\xC2\xA3\xC3\xA0"},
      // Stops at the first pair that is not hex; an odd last digit is ignored.
      {"", "E8329BZZ06", "hel"},
      {"", "E8329BFD0", "hell"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GSM7ToUTF8String(c.udh, c.data), c.text) << c.udh << " / " << c.data;
  }
}

TEST(GSM7ToUTF8String, SeptetAndOctetBoundaries) {
  struct Case {
    const char* udh;
    const char* data;
    std::string text;
  };
  const Case cases[] = {
      // Seven septets fill seven octets with 7 spare zero bits: no trailing "@".
      {"", "61F1985C369F01", "abcdefg"},
      // Eight septets fill them exactly.
      {"", "61F1985C369FD1", "abcdefgh"},
      // Spare bits filled with CR, as the standard asks: dropped too.
      {"", "61F1985C369F1B", "abcdefg"},
      // A CR that is not in the spare position stays.
      {"", "61F1985C363700", "abcdef\r"},
      // Two octet groups.
      {"", "61F1985C369FD169F59ADD76BF01", "abcdefghijklmno"},
      {"", "61F1985C369FD169F59ADD7603", "abcdefghijklmn"},
      // With one fill bit the spare septet falls at the end of eight octets.
      {"050003CC0201", "C2E231B96C3EA301", "abcdefgh"},
      {"050003CC0201", "C2E231B96C3E03", "abcdefg"},
      // A lone "@" is kept, with or without a header.
      {"", "00", "@"},
      {"050003CC0201", "00", "@"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GSM7ToUTF8String(c.udh, c.data), c.text) << c.udh << " / " << c.data;
  }
}

TEST(GSM7ToUTF8String, EveryDefaultSeptetAfterEachHeaderLength) {
  std::vector<uint8_t> septets;
  std::string expected;
  for (int septet = 1; septet < 128; ++septet) {
    if (septet == 0x1B) continue;
    septets.push_back(static_cast<uint8_t>(septet));
    expected += Utf8(gsm::kDefaultAlphabet[septet]);
  }
  septets.push_back(0);  // "@" last, where it cannot be taken for padding
  expected += "@";
  for (int udh_octets = 0; udh_octets <= 14; ++udh_octets) {
    const int fill = (7 - udh_octets % 7) % 7;
    const std::string udh(udh_octets * 2, '0');
    EXPECT_EQ(GSM7ToUTF8String(udh, Pack(septets, fill)), expected) << udh_octets;
  }
}

TEST(GSM7ToUTF8String, EveryExtensionCharacter) {
  std::vector<uint8_t> septets;
  std::string expected;
  for (int code = 0; code < 128; ++code) {
    if (gsm::kExtensionTable[code] == 0) continue;
    septets.push_back(0x1B);
    septets.push_back(static_cast<uint8_t>(code));
    expected += Utf8(gsm::kExtensionTable[code]);
  }
  EXPECT_EQ(GSM7ToUTF8String("", Pack(septets, 0)), expected);
}

// ---- UTF8ToShiftTableString ----

struct ShiftResult {
  int result;
  std::vector<uint8_t> septets;
  int count;
};

ShiftResult Shift(int language, const std::string& text, int count = 8191) {
  ShiftResult r{0, {0x55, 0x55}, count};
  r.result = UTF8ToShiftTableString(language, text, r.septets, &r.count);
  return r;
}

TEST(UTF8ToShiftTableString, WritesWithTheLanguagesTables) {
  struct Case {
    int language;
    std::string text;
    int result;
    std::vector<uint8_t> septets;
  };
  const Case cases[] = {
      // Turkish s and g with cedilla and breve: single shift on the default alphabet.
      {kTurkish, "a\xC5\x9F\xC4\x9F", 2, {0x61, 0x1B, 0x73, 0x1B, 0x67}},
      {kTurkish, "\xC4\xB0\xC4\xB1", 2, {0x1B, 0x49, 0x1B, 0x69}},
      // Spanish c cedilla and a acute.
      {kSpanish, "\xC3\xA7\xC3\xA1", 2, {0x1B, 0x09, 0x1B, 0x61}},
      // Portuguese ordinal indicator: only the locking table has it.
      {kPortuguese, "1\xC2\xAA", 1, {0x31, 0x12}},
      // Ordinal plus Greek Phi: locking table plus single shift.
      {kPortuguese, "\xC2\xAA\xCE\xA6", 3, {0x12, 0x1B, 0x12}},
      {kPortuguese, "\xC3\xA3", 2, {0x1B, 0x7B}},
      // Hindi "namaste": locking table; a Devanagari digit one adds the single shift.
      {kHindi,
       "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
       1,
       {0x2F, 0x42, 0x4C, 0x5F, 0x27, 0x59}},
      {kHindi, "\xE0\xA4\xA8 \xE0\xA5\xA7", 3, {0x2F, 0x20, 0x1B, 0x1D}},
      // Urdu "salam".
      {kUrdu, "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", 1, {0x3D, 0x4D, 0x00, 0x4E}},
      // Kannada PA is written at 0x3D, never at the misprinted 0x24.
      {kKannada, "\xE0\xB2\xAA", 1, {0x3D}},
      // Plain default-alphabet text succeeds on the first table.
      {kTurkish, "abc@", 2, {0x61, 0x62, 0x63, 0x00}},
      {kSpanish, "", 2, {}},
  };
  for (const Case& c : cases) {
    const ShiftResult r = Shift(c.language, c.text);
    EXPECT_EQ(r.result, c.result) << c.language << " " << c.text;
    EXPECT_EQ(r.septets, c.septets) << c.language << " " << c.text;
    EXPECT_EQ(r.count, static_cast<int>(c.septets.size())) << c.language << " " << c.text;
  }
}

TEST(UTF8ToShiftTableString, FailsWhenTextCannotBeWritten) {
  struct Case {
    int language;
    std::string text;
  };
  const Case cases[] = {
      {kTurkish, "a\xE4\xB8\xAD"},     // a Chinese character
      {kSpanish, "\xC5\x9F"},          // Turkish s cedilla; Spanish has no locking table
      {kKannada, "\xE0\xB2\xA1"},      // DDA, lost to the standard's misprint
      {kTamil, "\xE0\xAF\xAE"},        // Tamil digit eight, likewise
      {kTurkish, "\xF0\x9F\x98\x80"},  // outside the BMP
      {kTurkish, "ab\xFF"},            // not UTF-8
      {kTurkish, "\xC3"},              // truncated sequence
      {kTurkish, "\xC0\xA1"},          // overlong "!"
      {kTurkish, std::string("a\x1B"
                             "b",
                             3)},  // the escape itself is not a character
      {kHindi, "\xC2\xAA"},
  };
  for (const Case& c : cases) {
    const ShiftResult r = Shift(c.language, c.text);
    EXPECT_EQ(r.result, 0) << c.language << " " << c.text;
    EXPECT_TRUE(r.septets.empty());
    EXPECT_EQ(r.count, 0);
  }
}

TEST(UTF8ToShiftTableString, UnknownLanguages) {
  for (int language : {0, -1, 14, 255}) {
    const ShiftResult r = Shift(language, "abc");
    EXPECT_EQ(r.result, 0) << language;
    EXPECT_TRUE(r.septets.empty());
    EXPECT_EQ(r.count, 0);
  }
}

TEST(UTF8ToShiftTableString, CountLimitsTheSeptets) {
  const std::string three_s = "\xC5\x9F\xC5\x9F\xC5\x9F";  // six septets with escapes
  EXPECT_EQ(Shift(kTurkish, three_s, 6).result, 2);
  EXPECT_EQ(Shift(kTurkish, three_s, 6).count, 6);
  // Turkish locking table holds s cedilla unshifted, so three septets fit where six do not.
  const ShiftResult locked = Shift(kTurkish, three_s, 5);
  EXPECT_EQ(locked.result, 1);
  EXPECT_EQ(locked.septets, (std::vector<uint8_t>{0x1D, 0x1D, 0x1D}));
  EXPECT_EQ(Shift(kTurkish, three_s, 2).result, 0);
  EXPECT_EQ(Shift(kTurkish, three_s, 2).count, 0);
  EXPECT_EQ(Shift(kTurkish, "abc", 3).result, 2);
  EXPECT_EQ(Shift(kTurkish, "abc", 2).result, 0);
  EXPECT_EQ(Shift(kTurkish, "abc", 0).result, 0);
  EXPECT_EQ(Shift(kTurkish, "abc", -5).result, 0);
  // Spanish has no locking table to fall back on.
  EXPECT_EQ(Shift(kSpanish, "\xC3\xA7", 1).result, 0);
  // An escape pair never straddles the limit.
  const ShiftResult split = Shift(kSpanish, "a\xC3\xA7", 2);
  EXPECT_EQ(split.result, 0);
  EXPECT_TRUE(split.septets.empty());

  std::vector<uint8_t> septets;
  EXPECT_EQ(UTF8ToShiftTableString(kTurkish, "abc", septets, nullptr), 0);
}

TEST(UTF8ToShiftTableString, LongTextUpToTheCallersLimit) {
  std::string text;
  for (int i = 0; i < 8191; ++i) text += "\xC4\x9F";  // g with breve
  const ShiftResult r = Shift(kTurkish, text);
  EXPECT_EQ(r.result, 1);  // 16382 shifted septets would not fit; the locking table's do
  EXPECT_EQ(r.count, 8191);
  EXPECT_EQ(r.septets, std::vector<uint8_t>(8191, 0x0C));
  text += "a";
  EXPECT_EQ(Shift(kTurkish, text).result, 0);
}

}  // namespace
