// GSM 7-bit tables and fallbacks, septet packing, UTF-8 / UCS-2, code pages and charset names.
#include "text/charset.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "support/test_support.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

Septets S(std::initializer_list<int> values) {
  Septets out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

Septets Ascii(std::string_view text) {
  return Septets(text.begin(), text.end());
}

TEST(Charset, Utf8ToGsmTable) {
  struct Case {
    const char* text;
    Septets septets;
  } cases[] = {
      {"hello", Ascii("hello")},
      {"\xE2\x82\xAC", S({27, 101})},  // euro sign
      {"\xC3\xA9", S({5})},            // e acute is in the alphabet
      {"\xC3\xAA", S({'e'})},          // e circumflex falls back to e
      {"\xE4\xB8\xAD", S({'-'})},      // a Chinese character
      {"\xF0\x9F\x98\x80", S({'-'})},  // outside the BMP: one "-", not two
      {"[]", S({27, 60, 27, 62})},
      {"{}\\^~|", S({27, 40, 27, 41, 27, 47, 27, 20, 27, 61, 27, 64})},
      {"@$_", S({0, 2, 17})},
      {"\xCE\x94\xCE\xA9", S({16, 21})},  // Greek capital Delta, Omega
      {"\xC3\xA7\xC3\x87", S({9, 9})},    // c cedilla becomes the capital
      {"`", S({'\''})},
      {"\xC2\xA0\xC2\xB2\xC3\x80\xC3\xBF", S({' ', '2', 'A', 'y'})},
      {"\xC2\xA6", S({27, 64})},  // broken bar as vertical bar
      {"\xC2\xA1\xC2\xBF\xC3\x9F", S({0x40, 0x60, 0x1E})},
      {"\xC2\xB1\xC3\xB7\x7F\x01", S({'-', '-', '-', '-'})},
      {"\x0C\x1B", S({'-', '-'})},  // form feed and ESC are not characters here
      {"a\r\nb", S({'a', 13, 10, 'b'})},
      {"\xE2\x80\x9C", S({'-'})},  // U+201C is above 0xFF: no look-alike
      {"\xE2\x82", S({'-'})},      // cut off inside a sequence
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToGsm(c.text), c.septets) << c.text;
}

TEST(Charset, Utf8ToGsmMaximumNeverSplitsAnEscapePair) {
  EXPECT_EQ(Utf8ToGsm("ab\xE2\x82\xAC"
                      "c",
                      3),
            Ascii("ab"));
  EXPECT_EQ(Utf8ToGsm("ab\xE2\x82\xAC"
                      "c",
                      4),
            S({'a', 'b', 27, 101}));
  EXPECT_EQ(Utf8ToGsm("abcdef", 2), Ascii("ab"));
  EXPECT_EQ(Utf8ToGsm("abcdef", 0), Ascii("abcdef"));
}

TEST(Charset, GetGsmLength) {
  EXPECT_EQ(GetGsmLength("[]"), 4u);
  EXPECT_EQ(GetGsmLength(""), 0u);
  EXPECT_EQ(GetGsmLength("hello \xE2\x82\xAC"), 8u);
  // The UTF-8 decoder keeps 8191 units.
  EXPECT_EQ(GetGsmLength(std::string(10000, 'a')), 8191u);
  EXPECT_EQ(GetGsmLength(std::string(10000, '[')), 16382u);
}

TEST(Charset, GsmToLatin1AndUtf8) {
  struct Case {
    Septets septets;
    std::string latin1;
    std::string utf8;
  } cases[] = {
      {Ascii("hello"), "hello", "hello"},
      {S({27, 10}), "-", "-"},  // page break is undefined here
      {S({27}), "-", "-"},      // escape at the end
      {S({27, 101}), "\x80", "\xE2\x82\xAC"},
      {S({27, 60, 27, 62}), "[]", "[]"},
      {S({27, 65}), "-", "-"},
      {S({16, 18}), "--", "\xCE\x94\xCE\xA6"},
      {S({0, 2, 9, 0x5B}), std::string("@$\xC7\xC4"), "@$\xC3\x87\xC3\x84"},
      {S({200, 'A', 128}), "A", "A"},
      {S({13, 10}), "\r\n", "\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GsmSeptetsToLatin1(c.septets), c.latin1);
    EXPECT_EQ(GsmToUtf8(c.septets), c.utf8);
  }
}

TEST(Charset, EveryDefaultSeptetRoundTripsThroughUtf8) {
  for (int septet = 0; septet < 128; ++septet) {
    if (septet == 27) continue;
    const Septets one = S({septet});
    EXPECT_EQ(Utf8ToGsm(GsmToUtf8(one)), one) << septet;
  }
}

class CharsetDebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings();
    Settings().debug = true;
    SMSIniSetFilename(home_ / "PARLEN.INI");
    ResetDebugLogForTests();
  }
  void TearDown() override {
    ResetDebugLogForTests();
    Settings() = saved_;
  }
  TempDir home_;
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

TEST_F(CharsetDebugTest, RequiresUnicodeEncoding) {
  struct Case {
    const char* text;
    bool unicode;
  } cases[] = {
      {"Hello {world}", false},
      {"{", false},
      {"\xCE\x94", false},             // Greek capital Delta
      {"price 5\xE2\x82\xAC", false},  // euro
      {"a\r\nb @ \xC3\xA9", false},
      {"", false},
      {"\xC3\xAA", true},      // e circumflex
      {"\xE4\xB8\xAD", true},  // Chinese
      {"\xC3\xA7", true},      // would arrive as the capital
      {"`", true},
      {"\x0C", true},
      {"\xF0\x9F\x98\x80", true},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(UTF8StringRequiresUnicodeEncoding(c.text), c.unicode) << c.text;
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.unicode) {
      EXPECT_EQ(log,
                "UTF8StringRequiresUnicodeEncoding: Translate to/from GSM string results in "
                "loss of data\nUTF8StringRequiresUnicodeEncoding: " +
                    std::string(c.text) +
                    "\nUTF8StringRequiresUnicodeEncoding: " + GsmToUtf8(Utf8ToGsm(c.text)) + "\n");
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST(Charset, PackSeptetsToHex) {
  EXPECT_EQ(PackSeptetsToHex(Ascii("hello")), "E8329BFD06");
  EXPECT_EQ(PackSeptetsToHex(Ascii("hello"), 7), "E8329BFD06");  // 7 octets: no fill
  EXPECT_EQ(PackSeptetsToHex(Ascii("hello"), 6), "D06536FB0D");  // one fill bit
  EXPECT_EQ(PackSeptetsToHex(Ascii("hello"), 5), "A0CB6CF61B");  // two fill bits
  EXPECT_EQ(PackSeptetsToHex(Ascii("hello"), 13), "D06536FB0D");
  EXPECT_EQ(PackSeptetsToHex(S({0x7F})), "7F");
  EXPECT_EQ(PackSeptetsToHex({}), "");
  // 23.038's example: eight septets fill seven octets.
  EXPECT_EQ(PackSeptetsToHex(Ascii("12345678")), "31D98C56B3DD70");
}

// Fill bits before the first septet, written out independently of the code under test.
size_t Fill(size_t udh) {
  return udh % 7 == 0 ? 0 : 7 - udh % 7;
}

TEST(Charset, UnpackInvertsPackForEveryLength) {
  std::mt19937 random(20240611);
  for (size_t udh : {0, 5, 6, 7, 12}) {
    for (size_t length = 1; length <= 160; ++length) {
      Septets text(length);
      for (auto& septet : text) septet = static_cast<uint8_t>(random() % 128);
      if (text.back() == 0) text.back() = 'x';
      const std::string hex = PackSeptetsToHex(text, udh);
      ASSERT_EQ(hex.size(), (Fill(udh) + 7 * length + 7) / 8 * 2);
      EXPECT_EQ(UnpackHexSeptets(hex, 0, udh), text) << "udh " << udh << " length " << length;

      // A trailing "@" survives unless the septets fill their octets exactly: then the data
      // looks like a text one septet shorter followed by zero fill.
      text.back() = 0;
      const std::string with_at = PackSeptetsToHex(text, udh);
      const bool ambiguous = (Fill(udh) + 7 * length) % 8 == 0;
      Septets expected = text;
      if (ambiguous) expected.pop_back();
      EXPECT_EQ(UnpackHexSeptets(with_at, 0, udh), expected)
          << "udh " << udh << " length " << length;
    }
  }
}

TEST(Charset, UnpackAtTheSevenOctetBoundary) {
  // Seven septets fill seven octets with a zero septet of padding, which is dropped.
  const std::string seven = PackSeptetsToHex(Ascii("1234567"));
  ASSERT_EQ(seven.size(), 14u);
  EXPECT_EQ(UnpackHexSeptets(seven, 0), Ascii("1234567"));
  // Eight septets fill them exactly; a real "@" in eighth place is dropped the same way.
  EXPECT_EQ(UnpackHexSeptets(PackSeptetsToHex(Ascii("12345678")), 0), Ascii("12345678"));
  EXPECT_EQ(UnpackHexSeptets(PackSeptetsToHex(S({'1', '2', '3', '4', '5', '6', '7', 0})), 0),
            Ascii("1234567"));
  // Nine septets with a trailing "@" need eight octets and keep it.
  const Septets nine = S({'1', '2', '3', '4', '5', '6', '7', '8', 0});
  EXPECT_EQ(UnpackHexSeptets(PackSeptetsToHex(nine), 0), nine);
}

TEST(Charset, UnpackLimitsAndBadInput) {
  const std::string hex = PackSeptetsToHex(Ascii("hello world"));
  EXPECT_EQ(UnpackHexSeptets(hex, 5), Ascii("hello"));
  std::string lower = hex;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  EXPECT_EQ(UnpackHexSeptets(lower, 0), Ascii("hello world"));
  // Reading ends at the first pair that is not two hex digits, and at an odd last digit.
  EXPECT_EQ(UnpackHexSeptets("E8329BFD06ZZ41", 0), Ascii("hello"));
  EXPECT_EQ(UnpackHexSeptets("E8329BFD06"
                             "4",
                             0),
            Ascii("hello"));
  EXPECT_EQ(UnpackHexSeptets("", 0), Septets());
  EXPECT_EQ(UnpackHexSeptetsToText(PackSeptetsToHex(S({'a', 27, 101, 16})), 0), "a\x80-");
  EXPECT_EQ(UnpackHexSeptetsToText("D06536FB0D", 6), "hello");
}

TEST(Charset, Ucs2AndUtf8BothWays) {
  const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // A e-acute euro emoji z
  const std::u16string units = Utf8ToUcs2(text);
  EXPECT_EQ(units, std::u16string({u'A', 0xE9, 0x20AC, 0xD83D, 0xDE00, u'z'}));
  EXPECT_EQ(Ucs2ToUtf8(units), text);

  // Capacity counts the terminator; a pair that does not fit ends the text.
  EXPECT_EQ(Utf8ToUcs2("abc", 3), u"ab");
  EXPECT_EQ(Utf8ToUcs2("a\xF0\x9F\x98\x80", 3), u"a");
  EXPECT_EQ(Utf8ToUcs2("a\xF0\x9F\x98\x80", 4), std::u16string({u'a', 0xD83D, 0xDE00}));
  // Stray continuation bytes are taken as they are; cut and zero values become "-".
  EXPECT_EQ(Utf8ToUcs2("\x80"), std::u16string({0x80}));
  EXPECT_EQ(Utf8ToUcs2("x\xC0\x80y"), u"x-y");
  EXPECT_EQ(Utf8ToUcs2("x\xE2\x82"), u"x-");
  EXPECT_EQ(Utf8ToUcs2(std::string_view("ab\0cd", 5)), u"ab");

  // Output stops when fewer than 8 bytes of the buffer remain.
  EXPECT_EQ(Ucs2ToUtf8(u"abcdef", 10), "abc");
  EXPECT_EQ(Ucs2ToUtf8(u"abcdef", 7), "");
  EXPECT_EQ(Ucs2ToUtf8(std::u16string({u'a', 0, u'b'})), "a");
  // A lone surrogate keeps its three-byte form.
  EXPECT_EQ(Ucs2ToUtf8(std::u16string({0xD800, u'a'})),
            "\xED\xA0\x80"
            "a");
}

TEST(Charset, ReplaceGreekLookalikes) {
  std::string text = "\xCE\x91\xCE\x92\xCE\x93 \xCE\xA7";  // Alpha Beta Gamma Chi
  EXPECT_TRUE(ReplaceGreekLookalikes(text));
  EXPECT_EQ(text, "AB\xCE\x93 X");
  std::string plain = "\xCE\x94 abc";
  EXPECT_FALSE(ReplaceGreekLookalikes(plain));
  EXPECT_EQ(plain, "\xCE\x94 abc");
}

TEST(Charset, CodePages) {
  std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD";
  EXPECT_TRUE(Utf8ToAnsi(text));
  EXPECT_EQ(text, "caf\xE9 \x80 ?");

  text = "\xE9\x80\x81";
  EXPECT_TRUE(AnsiToUtf8(text));
  EXPECT_EQ(text, "\xC3\xA9\xE2\x82\xAC\xC2\x81");  // 1252's holes keep their value

  text = "\xC0\xFF";
  EXPECT_TRUE(CodePageToUtf8(text, kNoSizeLimit, 1251));
  EXPECT_EQ(text, "\xD0\x90\xD1\x8F");

  text = "\xE6\x97\xA5\xE6\x9C\xAC";  // two Japanese characters
  EXPECT_TRUE(UTF8ToLocalString(text, kNoSizeLimit, 932));
  EXPECT_EQ(text, "\x93\xFA\x96\x7B");
  EXPECT_TRUE(CodePageToUtf8(text, kNoSizeLimit, 932));
  EXPECT_EQ(text, "\xE6\x97\xA5\xE6\x9C\xAC");

  text = "\xD9\xA1\xD9\xA2\xD9\xA3 \xD8\xB3";  // Arabic-Indic 1 2 3, seen
  EXPECT_TRUE(UTF8ToLocalString(text, kNoSizeLimit, 1256));
  EXPECT_EQ(text, "123 \xD3");

  text = "\xF0\x9F\x98\x80";
  EXPECT_TRUE(UTF8ToLocalString(text, kNoSizeLimit, 65001));
  EXPECT_EQ(text, "\xF0\x9F\x98\x80");
}

TEST(Charset, CodePageFailures) {
  std::string text = "abc";
  EXPECT_FALSE(UTF8ToLocalString(text, kNoSizeLimit, 12345));
  EXPECT_EQ(text, "abc");
  EXPECT_FALSE(CodePageToUtf8(text, kNoSizeLimit, 12345));
  EXPECT_EQ(text, "abc");
  // Too long for the buffer: cut at a character boundary.
  text = "abcdef";
  EXPECT_FALSE(Utf8ToAnsi(text, 4));
  EXPECT_EQ(text, "abc");
  text = "\xE6\x97\xA5\xE6\x9C\xAC";
  EXPECT_FALSE(UTF8ToLocalString(text, 4, 932));
  EXPECT_EQ(text, "\x93\xFA");
  text = "abcdefghij";
  EXPECT_TRUE(AnsiToUtf8(text, 10));
  EXPECT_EQ(text, "abc");
}

TEST(Charset, SmallRoutines) {
  EXPECT_EQ(GetCharsetNameForMibEnum(106), "utf-8");
  EXPECT_EQ(GetCharsetNameForMibEnum(3), "us-ascii");
  EXPECT_EQ(GetCharsetNameForMibEnum(12), "iso-8859-9");
  EXPECT_EQ(GetCharsetNameForMibEnum(17), "shift_JIS");
  EXPECT_EQ(GetCharsetNameForMibEnum(1000), "iso-10646-ucs-2");
  EXPECT_EQ(GetCharsetNameForMibEnum(2026), "big5");
  EXPECT_EQ(GetCharsetNameForMibEnum(13), "unknown");
  // Every name of the table gives back its number, without regard to case.
  for (unsigned mib : {3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 17u, 106u, 1000u, 2025u, 2026u}) {
    EXPECT_EQ(GetMibEnumForCharset(GetCharsetNameForMibEnum(mib)), mib) << mib;
  }
  EXPECT_EQ(GetMibEnumForCharset("UTF-8"), 106u);
  EXPECT_EQ(GetMibEnumForCharset("Shift_jis"), 17u);
  EXPECT_EQ(GetMibEnumForCharset("utf8"), 0u);
  EXPECT_EQ(GetMibEnumForCharset("iso-8859-15"), 0u);
  EXPECT_EQ(GetMibEnumForCharset(""), 0u);

  EXPECT_TRUE(IsDbcsLeadByte(932, 0x81));
  EXPECT_TRUE(IsDbcsLeadByte(932, 0xE0));
  EXPECT_FALSE(IsDbcsLeadByte(932, 0xA1));  // half-width katakana stands alone
  EXPECT_TRUE(IsDbcsLeadByte(936, 0xFE));
  EXPECT_FALSE(IsDbcsLeadByte(950, 0x41));
  EXPECT_FALSE(IsDbcsLeadByte(1252, 0x81));

  EXPECT_EQ(ParseHexNumber("1A2g"), 0x1A2u);
  EXPECT_EQ(ParseHexNumber("ffffffffff"), 0xFFFFFFFFFFu);
  EXPECT_EQ(ParseHexNumber(""), 0u);
  EXPECT_EQ(ParseHexNumber(" 12"), 0u);

  EXPECT_FALSE(HasEightBitChars("plain text\r\n"));
  EXPECT_TRUE(HasEightBitChars("caf\xC3\xA9"));
}

}  // namespace
