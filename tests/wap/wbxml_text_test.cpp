// The WBXML text encoder: inline strings, string-table references, entities, WML variables and
// the conversions between code pages and UTF-8, as tables of texts and their exact bytes.
#include "wap/wbxml_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wap_test_support.h"

namespace {

using wap_testing::Bytes;
using wap_testing::Hex;

// "abc" at 0, "user" at 4, "MAXPTIME" at 9, "def" at 18.
const std::string kTable("abc\0user\0MAXPTIME\0def\0", 22);

// Feeds texts to the WBXML text encoder and compares the bytes it appends with hand-written ones.
// Each row carries its mode and options, and all rows share kTable, so moving an entry there
// changes the offsets expected here. The later tests check the content and attribute entry points,
// which fix the mode, and the string table lookup that yields the offsets.
struct Case {
  const char* name;
  std::string text;
  bool attribute_mode;
  WbxmlTextOptions options;
  const char* bytes;
};

// The rows show the order: the code page of the input, whether the input is UTF-8, whether the
// output is UTF-8, and whether a variable without a suffix is escaped (40) or left unconverted
// (42).
constexpr WbxmlTextOptions kUtf8{0, true, true, false};
constexpr WbxmlTextOptions kLatin{1252, false, true, false};
constexpr WbxmlTextOptions kToLatin{0, true, false, false};

TEST(WbxmlText, CasesGiveTheirBytes) {
  // 03 starts an inline string ended by 00, and 83 a table reference: 83 12 is offset 18, def.
  // Variables use 40, 41 and 42 with an inline name, or 80, 81 and 82 with an offset; names match
  // the table without regard to case, so USER finds 4. 02 is an entity whose number is in 7-bit
  // groups: 81 20 is 1 * 128 + 32 = 160.
  const Case cases[] = {
      {"empty", "", false, kUtf8, ""},
      {"plain", "Hello", false, kUtf8, "03 'Hello' 00"},
      {"whole text is an entry", "def", false, kUtf8, "83 12"},
      {"tail is an entry", "xxdef", false, kUtf8, "03 'xx' 00 83 12"},
      {"entries match with case", "DEF", false, kUtf8, "03 'DEF' 00"},
      {"MAXPTIME as attribute", "MAXPTIME", true, kUtf8, "03 'MAXPTIME' 00"},
      {"MAXPTIME as content", "MAXPTIME", false, kUtf8, "83 09"},
      {"double dollar", "a$$b", false, kUtf8, "03 'a$b' 00"},
      {"dollar at the end", "a$", false, kUtf8, "03 'a' 00"},
      {"empty parentheses", "$()", false, kUtf8, ""},
      {"unescape suffix", "$(name:u)", false, kUtf8, "41 'name' 00"},
      {"no suffix", "$name", false, kUtf8, "42 'name' 00"},
      {"variable in the table", "$(USER:escape)", false, kUtf8, "80 04"},
      {"no-conversion suffix", "$(user:noesc)", false, kUtf8, "82 04"},
      {"first prefix letter only", "$(x:nx)", false, kUtf8, "42 'x' 00 03 'x)' 00"},
      {"unknown suffix stays text", "$(x:q)", false, kUtf8, "42 'x' 00 03 'q)' 00"},
      {"reference in a name", "$(a&#x62;x)", false, kUtf8, "42 'abx' 00"},
      {"text around a variable", "Hi $x!", false, kUtf8, "03 'Hi ' 00 42 'x' 00 03 '!' 00"},
      {"escaped dollar starts a variable", "&#36;(x)", false, kUtf8, "42 'x' 00"},
      {"hex dollar too", "&#X24;y", false, kUtf8, "42 'y' 00"},
      {"entity in content", "a&amp;b", false, kUtf8, "03 'a' 00 02 26 03 'b' 00"},
      {"entity in an attribute", "a&amp;b", true, kUtf8, "03 'a&b' 00"},
      {"named references", "&LT;&gt;&quot;&apos;", false, kUtf8, "02 3C 02 3E 02 22 02 27"},
      {"nbsp in content", "&nbsp;", false, kUtf8, "02 81 20"},
      {"nbsp in a UTF-8 attribute", "&nbsp;", true, kUtf8, "03 C2 A0 00"},
      {"unknown reference", "&foo;", false, kUtf8, "03 '&foo;' 00"},
      {"reference to 0", "&#0;", false, kUtf8, "03 '-' 00"},
      {"euro by hex reference", "&#x20AC;", false, kUtf8, "03 E2 82 AC 00"},
      {"decimal reference", "&#233;", true, kUtf8, "03 C3 A9 00"},
      {"ampersand hash alone", "&#;", false, kUtf8, "03 '&#;' 00"},
      {"UTF-8 copied", "caf\xC3\xA9", false, kUtf8, "03 'caf' C3 A9 00"},
      {"UTF-8 cut short", "\xE2\x82", false, kUtf8, "03 E2 82 00"},
      {"code page 1252 to UTF-8", "caf\xE9 \x80", false, kLatin, "03 'caf' C3 A9 20 E2 82 AC 00"},
      {"UTF-8 to code page 1252", "\xC3\xA9\xE2\x82\xAC", false, kToLatin, "03 E9 80 00"},
      {"missing in the code page", "\xE6\x97\xA5", false, kToLatin, "03 '?' 00"},
      {"stray continuation byte", "\x82", false, kToLatin, "03 '-' 00"},
      {"Shift_JIS pair", "\x93\xFA", false, {932, false, true, false}, "03 E6 97 A5 00"},
      {"Shift_JIS kept", "\x93\xFA", false, {932, false, false, false}, "03 93 FA 00"},
      {"escape by default", "$x", true, {0, true, true, true}, "40 'x' 00"},
      {"ends at NUL", std::string("ab\0cd", 5), false, kUtf8, "03 'ab' 00"},
  };
  // In the row $(x:nx) the letter n is accepted as the suffix, but what follows is not the closing
  // parenthesis, so x) goes out as text.
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EncodeWbxmlText(kTable, c.text, out, c.attribute_mode, c.options);
    EXPECT_EQ(Hex(out), Hex(Bytes(c.bytes))) << c.name;
  }
}

TEST(WbxmlText, EntryPointsFixTheMode) {
  std::vector<uint8_t> out;
  // The same text goes through both entry points. Content writes the ampersand as the entity 02
  // 26, an attribute value keeps it in the inline string. The last variable differs by the
  // options, not by the mode.
  EncodeWbxmlContent("", "a&amp;$v", out, 0, true, true);
  EXPECT_EQ(Hex(out), Hex(Bytes("03 'a' 00 02 26 42 'v' 00")));
  out.clear();
  EncodeWbxmlAttrValue("", "a&amp;$v", out, {0, true, true, true});
  EXPECT_EQ(Hex(out), Hex(Bytes("03 'a&' 00 40 'v' 00")));
}

TEST(WbxmlText, StringTableLookup) {
  EXPECT_EQ(FindStringTableEntry(kTable, "abc", false), 0);
  // The third argument makes the comparison ignore case.
  EXPECT_EQ(FindStringTableEntry(kTable, "USER", true), 4);
  EXPECT_EQ(FindStringTableEntry(kTable, "USER", false), -1);
  EXPECT_EQ(FindStringTableEntry(kTable, "def", false), 18);
  // Only a whole entry matches; de is just the start of def.
  EXPECT_EQ(FindStringTableEntry(kTable, "de", false), -1);
  EXPECT_EQ(FindStringTableEntry("", "", false), -1);
  EXPECT_EQ(FindStringTableEntry(std::string_view("x\0y", 3), "y", false), 2);  // no final NUL
}

}  // namespace
