// The relay's charset conversions as tables, and encoded words against Python's email.header.
#include "mime/relay_charsets.h"

#include <gtest/gtest.h>

#include <sstream>

#include "mime_test_support.h"

namespace mime {
namespace {

using mime_testing::AsText;
using mime_testing::Hex;

// Every septet prints as two hex digits, so an escaped character reads as 1b plus its code: a left
// bracket is 1b3c.
std::string SeptetHex(const Septets& septets) {
  return Hex(std::string(septets.begin(), septets.end()));
}

// The limit goes in as a pointer and comes back as the number of septets made; 0 going in means no
// limit. An escape pair is not split: "[a" with limit 1 still gives 1b3c, one septet past the
// limit, while limit 3 leaves room for the a as well. Characters outside the tables become one 2d
// each.
TEST(RelayCharsets, Utf8ToGsmOnTheGatewayTables) {
  struct Case {
    std::string text;
    size_t limit;
    std::string septets;
    size_t count;
  };
  const Case cases[] = {
      {"@\xC2\xA3$", 0, "000102", 3},
      {"[x]", 0, "1b3c781b3e", 5},
      {"\xE2\x82\xAC", 0, "1b65", 2},
      {"[a", 1, "1b3c", 2},
      {"[a", 2, "1b3c", 2},
      {"[a", 3, "1b3c61", 3},
      {"abc", 2, "6162", 2},
      {"\xCE\x94\xCE\xA9", 0, "1015", 2},      // Greek capitals in the default alphabet
      {"\xC3\xA7\xC3\xA9`", 0, "090527", 3},   // c cedilla as the capital, e acute, grave
      {"\xC2\xA6\xC2\x98", 0, "1b401b3d", 4},  // broken bar and 1252 tilde as escapes
      {"\xC4\x80\xC2\xB1", 0, "2d2d", 2},      // outside the tables
      {"\xF0\x9F\x98\x80x", 0, "2d78", 2},     // outside the BMP: one position
  };
  for (const Case& c : cases) {
    // The call overwrites the limit with its count, so it works on a copy and the table row stays
    // as written.
    size_t limit = c.limit;
    EXPECT_EQ(SeptetHex(Utf8ToGsm(c.text, &limit)), c.septets) << Hex(c.text);
    EXPECT_EQ(limit, c.count) << Hex(c.text);
  }
}

TEST(RelayCharsets, GsmAndUcs2ToUtf8) {
  struct Case {
    std::string septets;
    std::string utf8;
  };
  // A lone escape at the end and an escape with an unlisted code both become a hyphen, and a byte
  // of 0x80 is dropped. The literal with \x80 is split in two because a hex escape would otherwise
  // take the B that follows as a further digit.
  const Case cases[] = {
      {"\x1b\x65", "\xE2\x82\xAC"},
      {"\x1b\x41", "-"},
      {"\x10", "\xCE\x94"},
      {"\x1b", "-"},
      {"A\x80"
       "B",
       "AB"},
      {"\x1b\x3c\x1b\x3e", "[]"},
      {"\x05\x7f", "\xC3\xA9\xC3\xA0"},
  };
  for (const Case& c : cases) {
    const std::span<const uint8_t> septets(reinterpret_cast<const uint8_t*>(c.septets.data()),
                                           c.septets.size());
    EXPECT_EQ(Hex(GsmToUtf8(septets)), Hex(c.utf8)) << Hex(c.septets);
  }
  EXPECT_EQ(Ucs2ToUtf8(u"\uFEFFA\uFEFF", 100), "A");
  // Three one-byte characters with a limit of 9 give only two, so the limit is not a plain count
  // of output bytes.
  EXPECT_EQ(Ucs2ToUtf8(u"ABC", 9), "AB");
  EXPECT_EQ(Hex(Ucs2ToUtf8(u"\u00E9\u20AC", 100)), "c3a9e282ac");
  // Each half of a surrogate pair is encoded by itself as three bytes, D83D as eda0bd and DE00 as
  // edb880. The pair is not joined into the four-byte form f09f9880.
  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  EXPECT_EQ(Hex(Ucs2ToUtf8(pair, 100)), "eda0bdedb880");
}

TEST(RelayCharsets, EntitiesAndXmlEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Decoding is a single pass, so "&amp;lt;" stops at "&lt;". Names match in either case, but the
  // x of a hex reference must be lower case. A reference to zero vanishes, and one without digits
  // or without its semicolon stays as text.
  const Case entities[] = {
      {"&amp;lt;", "&lt;"},
      {"&#65;", "A"},
      {"&#x41", "&#x41"},
      {"&#x41;&#X41;", "A&#X41;"},
      {"&LT;&Quot;", "<\""},
      {"a&#0;b", "ab"},
      {"&#233;", "\xC3\xA9"},
      {"&nbsp;", "\xC2\xA0"},
      {"a & b &unknown; &", "a & b &unknown; &"},
      {"&amp", "&amp"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
  };
  for (const Case& c : entities) {
    std::string text = c.in;
    DecodeHtmlEntities(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
  struct EscapeCase {
    std::string in;
    size_t capacity;
    std::string out;
  };
  // The capacity includes one position for a terminator. "a&b" escapes to 7 characters and so
  // needs 8; with 7 the ampersand turns into a hyphen. In "<<" with 8 the first escape takes 4,
  // and a second would need 9 in all.
  const EscapeCase escapes[] = {
      {"a<b>&c", 100, "a&lt;b&gt;&amp;c"},
      {"a&b", 8, "a&amp;b"},
      {"a&b", 7, "a-b"},
      {"<", 5, "&lt;"},
      {"<<", 8, "&lt;-"},
      {"\"'", 10, "\"'"},
  };
  for (const EscapeCase& c : escapes) {
    std::string text = c.in;
    XmlEscape(text, c.capacity);
    EXPECT_EQ(text, c.out) << c.in << " " << c.capacity;
  }
}

TEST(RelayCharsets, JapaneseAndCodePages) {
  struct Pair {
    uint8_t j1, j2, s1, s2;
  };
  // The last two pairs sit on the gaps of Shift-JIS. For 21 60 the trail byte would be 7F, which
  // is skipped, giving 80. For 60 21 the lead byte would be A0, so it jumps to E0.
  const Pair pairs[] = {
      {0x30, 0x21, 0x88, 0x9F}, {0x24, 0x22, 0x82, 0xA0}, {0x21, 0x21, 0x81, 0x40},
      {0x21, 0x60, 0x81, 0x80}, {0x60, 0x21, 0xE0, 0x9F},
  };
  for (const Pair& p : pairs) {
    uint8_t out[2];
    JisToShiftJis(p.j1, p.j2, out);
    EXPECT_EQ(out[0], p.s1);
    EXPECT_EQ(out[1], p.s2);
  }
  // ESC $ B switches to two-byte characters and ESC ( B back to ASCII, so only the bytes 24 22
  // between them are converted, to 82a0. The result tells whether there was an escape to act on.
  std::string jis = "a\x1b$B$\"\x1b(Bb";
  EXPECT_TRUE(DecodeIso2022Jp(jis));
  EXPECT_EQ(Hex(jis), "6182a062");
  std::string plain = "no escapes";
  EXPECT_FALSE(DecodeIso2022Jp(plain));
  EXPECT_EQ(plain, "no escapes");

  struct Case {
    std::string charset;
    std::string text;
    bool converted;
    std::string out;
    std::string charset_after;
  };
  // Byte 80 under ISO-8859-1 comes out as the euro sign, which is its windows-1252 reading. The
  // charset name is in and out: ISO-2022-JP text passes through Shift-JIS, and the name is left as
  // shift-jis. A false result leaves both strings as they were.
  const Case cases[] = {
      {"iso-8859-1", "\xE9", true, "\xC3\xA9", "iso-8859-1"},
      {"ISO-8859-1", "\x80", true, "\xE2\x82\xAC", "ISO-8859-1"},
      {"utf-8", "\xE9", false, "\xE9", "utf-8"},
      {"x-unknown", "\xE9", false, "\xE9", "x-unknown"},
      {"iso-8859-1", "", false, "", "iso-8859-1"},
      {"iso-8859-7", "\xE1", true, "\xCE\xB1", "iso-8859-7"},
      {"ISO-2022-JP", "\x1b$B$\"\x1b(B", true, "\xE3\x81\x82", "shift-jis"},
      {"shift_jis", "\x82\xA0", true, "\xE3\x81\x82", "shift_jis"},
  };
  for (const Case& c : cases) {
    std::string charset = c.charset;
    std::string text = c.text;
    EXPECT_EQ(ConvertToUtf8(charset, text), c.converted) << c.charset;
    EXPECT_EQ(Hex(text), Hex(c.out)) << c.charset;
    EXPECT_EQ(charset, c.charset_after);
  }
}

// Python's reading of each line of the input file as a header value, in hex UTF-8.
constexpr std::string_view kHeaderPeer = R"(import sys
from email.header import decode_header, make_header
for line in open(sys.argv[1], 'rb').read().split(b'\n'):
    if line:
        print(str(make_header(decode_header(line.decode('ascii')))).encode('utf-8').hex())
)";

TEST(RelayCharsets, EncodedWordsMatchPython) {
  testing_support::TempDir dir;
  // Each value has to be one line of pure ASCII, since the peer splits its input at line feeds and
  // decodes each line as ASCII.
  const std::string values[] = {
      "=?iso-8859-1?q?=E9t=E9?=",           "=?utf-8?b?w6l0w6k=?=",
      "=?ISO-8859-1?Q?caf=E9_au_lait?=",    "Hello =?utf-8?B?5pel5pys?=",
      "=?ISO-2022-JP?B?GyRCJEgkJxsoQg==?=", "=?iso-2022-jp?Q?=1B$B$H$'=1B(B?=",
      "=?windows-1252?Q?=80_5?=",           "plain text",
  };
  std::string input;
  for (const std::string& value : values) input += value + "\n";
  std::istringstream python(mime_testing::RunPython(dir, kHeaderPeer, input));
  std::string line;
  for (const std::string& value : values) {
    // Lines and values are paired by order alone, so a missing line ends the test.
    ASSERT_TRUE(std::getline(python, line)) << value;
    std::string decoded = value;
    DecodeMimeHeaderWords(decoded);
    EXPECT_EQ(Hex(decoded), line) << value;
  }
}

TEST(RelayCharsets, EncodedWordsOutsidePython) {
  struct Case {
    std::string in;
    std::string out;
  };
  // An encoded word that never closes is still decoded up to the end of the text, but one without
  // an encoding letter is left alone.
  const Case cases[] = {
      // A raw ISO-2022-JP value is Shift-JIS, then UTF-8.
      {"\x1b$B$H$'\x1b(B", "\xE3\x81\xA8\xE3\x81\x87"},
      // Blanks between adjacent words stay.
      {"=?utf-8?q?a?= =?utf-8?q?b?=", "a b"},
      // An incomplete last base64 group stays as it is.
      {"=?utf-8?b?QUJDRA?=", "ABCRA"},
      // An unknown charset leaves the decoded bytes.
      {"=?x-none?q?=E9?=", "\xE9"},
      // Incomplete heads are passed over; what follows is still decoded.
      {"=? x =?utf-8?q?y?=", "=? x y"},
      {"=?utf-8", "=?utf-8"},
      {"=?utf-8?q?open", "open"},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    DecodeMimeHeaderWords(text);
    EXPECT_EQ(Hex(text), Hex(c.out)) << c.in;
  }
  // A word longer than the 4 KB work area is cut there.
  std::string huge = "=?utf-8?q?" + std::string(10000, 'x') + "?=";
  // The remaining 5904 characters are dropped, not copied through undecoded.
  DecodeMimeHeaderWords(huge);
  EXPECT_EQ(huge, std::string(4096, 'x'));
}

TEST(RelayCharsets, EncodedWordsToWspValues) {
  struct Case {
    std::string in;
    std::string out_hex;
  };
  // Plain ASCII is the text and a NUL. Other values are a length, a charset byte, the text and a
  // NUL: for "07eac3a974c3a900" the length is 1 + 5 + 1 = 7. Forty letters make 42, which is over
  // the one-byte limit of 30, so 1f comes first and then 2a. Unlike in DecodeMimeHeaderWords, an
  // incomplete base64 group is dropped here.
  const Case cases[] = {
      {"plain", Hex(std::string("plain\0", 6))},
      {"=?utf-8?B?w6l0w6k=?=", "07eac3a974c3a900"},
      {"\xC3\xA9", "04eac3a900"},
      {"=?iso-8859-1?Q?=E9?=", "0384e900"},
      {"=?x-foo?Q?a_b?=",
       "05ea612062"
       "00"},
      {"=?utf-8?B?QUJDRA?=", "05ea41424300"},
      {"=?utf-8?Q?a?b?=", "05ea613f6200"},
      {"=?utf-8?Q?" + std::string(40, 'a') + "?=", "1f2aea" + Hex(std::string(40, 'a')) + "00"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    Rfc2047ToWspEncodedString(c.in, out);
    EXPECT_EQ(Hex(AsText(out)), c.out_hex) << c.in;
  }
}

}  // namespace
}  // namespace mime
