// Tests of the whitespace skippers, the case-insensitive searches and the header-block scan.
#include "text/text_search.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pins down the positions that the scanning helpers return, since callers go on from them. The
// skippers give the index of the first character not skipped, FindNoCase the start of a match,
// FindNoCaseEnd the index just after it, and FindHttpBody the first character after the blank
// line. The searches report failure as kNotFound, while the XML tag walker uses npos.
// CutAtControlChar and FindHttpBody also change the string passed in, so those tests check the
// text as well as the result.
TEST(TextSearch, CharToUpperChangesOnlyAsciiLetters) {
  EXPECT_EQ(CharToUpper('a'), 'A');
  EXPECT_EQ(CharToUpper('z'), 'Z');
  EXPECT_EQ(CharToUpper('Q'), 'Q');
  EXPECT_EQ(CharToUpper('@'), '@');
  EXPECT_EQ(CharToUpper('{'), '{');
  // A UTF-8 continuation byte must survive unchanged.
  EXPECT_EQ(CharToUpper('\xE9'), '\xE9');
}

TEST(TextSearch, SkipSpacesStopsAtTabSkipWhitespaceSkipsIt) {
  EXPECT_EQ(SkipSpaces("  \tx"), 2u);
  EXPECT_EQ(SkipWhitespace("  \tx"), 3u);
  // Control characters such as 0x01 count as white space here, not just blanks, tabs and line
  // ends.
  EXPECT_EQ(SkipWhitespace(" \r\n\x01y"), 4u);
  EXPECT_EQ(SkipSpaces("ab  c", 2), 4u);
  EXPECT_EQ(SkipSpaces("   "), 3u);
  EXPECT_EQ(SkipWhitespace(" \t"), 2u);
  EXPECT_EQ(SkipSpaces("", 0), 0u);
  // A start beyond the end is brought back to the text's size, so the result can still be used as
  // an index.
  EXPECT_EQ(SkipSpaces("ab", 7), 2u);
  // Bytes of UTF-8 characters are above 0x20 and are not skipped.
  EXPECT_EQ(SkipWhitespace(" \xC3\xA9"), 1u);
}

TEST(TextSearch, CutAtControlChar) {
  std::string line = "value\r\nnext";
  EXPECT_EQ(CutAtControlChar(line), 5u);
  EXPECT_EQ(line, "value");
  std::string tab = "a\tb";
  EXPECT_EQ(CutAtControlChar(tab), 1u);
  EXPECT_EQ(tab, "a");
  std::string plain = "no control \xC3\xA9";
  // With nothing to cut, the result is the full length rather than kNotFound.
  EXPECT_EQ(CutAtControlChar(plain), plain.size());
  EXPECT_EQ(plain, "no control \xC3\xA9");
}

TEST(TextSearch, FindNoCaseEnd) {
  EXPECT_EQ(FindNoCaseEnd("aBc", "b"), 2u);
  // The name is 15 characters long, so 15 is where the header's value part begins.
  EXPECT_EQ(FindNoCaseEnd("Content-Length: 5", "content-length:"), 15u);
  EXPECT_EQ(FindNoCaseEnd("abc", "abcd"), kNotFound);
  // Starting at 1 passes over the match at 0; the next one starts at 3 and ends at 6.
  EXPECT_EQ(FindNoCaseEnd("abcabc", "ABC", 1), 6u);
  EXPECT_EQ(FindNoCaseEnd("abc", ""), kNotFound);
}

struct FindCase {
  const char* text;
  const char* pattern;
  size_t from;
  size_t expected;
};

// For a token, the two "@" next to the name count: in "x@@@name@@y" the run covers 1 to 3, so the
// match starts at 2, not 1.
TEST(TextSearch, FindNoCaseTable) {
  const FindCase cases[] = {
      // Plain patterns: first character in either case, then the rest without case.
      {"Hello World", "world", 0, 6},
      {"Hello World", "WORLD", 0, 6},
      {"Hello World", "worlds", 0, kNotFound},
      {"aaab", "AAB", 0, 1},
      {"abcABC", "abc", 1, 3},
      {"abc", "c", 3, kNotFound},
      {"", "a", 0, kNotFound},
      {"abc", "", 0, kNotFound},
      // Template tokens: the last "@@" of a run directly before the name.
      {"x@@@name@@y", "@@Name@@", 0, 2},
      {"@@@@a@@", "@@A@@", 0, 2},
      {"@@other@@ @@name@@", "@@NAME@@", 0, 10},
      {"@@x@@@@y@@", "@@y@@", 0, 5},
      {"@@a@@b@@", "@@b@@", 0, 3},
      {"@@", "@@", 0, 0},
      {"@@@", "@@", 0, 1},
      // A pattern that itself holds three "@" can never match under the token rule.
      {"@@@a", "@@@a", 0, kNotFound},
      {"x @ @ name", "@@name", 0, kNotFound},
      {"@@name@@ @@name@@", "@@name@@", 1, 9},
      {"@@nam", "@@name@@", 0, kNotFound},
  };
  for (const FindCase& c : cases) {
    EXPECT_EQ(FindNoCase(c.text, c.pattern, c.from), c.expected)
        << "text '" << c.text << "' pattern '" << c.pattern << "' from " << c.from;
  }
}

// Expected is the body's index, or kNotFound when the header block has no blank line.
struct BodyCase {
  const char* name;
  std::string text;
  size_t expected;
  std::string after;  // text after the scan (one CR may have become LF)
};

TEST(TextSearch, FindHttpBodyTable) {
  const BodyCase cases[] = {
      {"lf lf", "A: 1\n\nbody", 6, "A: 1\n\nbody"},
      {"crlf crlf", "A: 1\r\n\r\nbody", 8, "A: 1\r\n\r\nbody"},
      {"lf cr lf", "A: 1\n\r\nbody", 7, "A: 1\n\r\nbody"},
      {"lf blanks cr lf", "A: 1\n  \r\nbody", 9, "A: 1\n  \r\nbody"},
      {"lf blanks lf", "A: 1\n \nbody", 7, "A: 1\n \nbody"},
      {"second header line", "A: 1\r\nB: 2\r\n\r\nxy", 14, "A: 1\r\nB: 2\r\n\r\nxy"},
      {"lone cr after lf", "A: 1\n\rbody", 6, "A: 1\n\nbody"},
      {"blank line at end", "A: 1\r\n\r\n", 8, "A: 1\r\n\r\n"},
      {"no blank line", "A: 1\r\nB: 2\r\n", kNotFound, "A: 1\r\nB: 2\r\n"},
      {"no line end", "A: 1", kNotFound, "A: 1"},
      {"empty", "", kNotFound, ""},
      {"lf blanks then text", "A: 1\n  x\n", kNotFound, "A: 1\n  x\n"},
  };
  for (const BodyCase& c : cases) {
    // The scan may write to its argument, so it works on a copy. For "A: 1\n\rbody" the CR at
    // index 5 becomes LF and the body starts at 6.
    std::string text = c.text;
    EXPECT_EQ(FindHttpBody(text), c.expected) << c.name;
    EXPECT_EQ(text, c.after) << c.name;
  }
}

TEST(TextSearch, FindHttpBodyPointsAtTheWordBody) {
  std::string text = "Host: x\r\n\r\nbody";
  size_t pos = FindHttpBody(text);
  // Stops the test here on failure, so that substr is not given a kNotFound position.
  ASSERT_NE(pos, kNotFound);
  EXPECT_EQ(text.substr(pos), "body");
}

TEST(TextSearch, XmlTagsAndAttributes) {
  const std::string xml =
      "<?xml version=\"1.0\"?><!-- a <nested> comment --><si a=\"1\" b='2' c=x/></si>";
  std::string name;
  // Each returned position is the start for the next call and also the place from which the
  // current tag's attributes are read. The tag inside the comment is not reported.
  size_t pos = XmlNextTag(xml, 0, &name);
  EXPECT_EQ(name, "?xml");
  pos = XmlNextTag(xml, pos, &name);
  EXPECT_EQ(name, "si");
  std::string attr, value;
  // Attributes are counted from 1, and single, double or missing quotes are accepted.
  EXPECT_TRUE(XmlGetNthAttribute(xml, pos, 2, &attr, &value));
  EXPECT_EQ(attr, "b");
  EXPECT_EQ(value, "2");
  EXPECT_TRUE(XmlGetNthAttribute(xml, pos, 3, &attr, &value));
  // The unquoted value ends before the slash that closes the tag.
  EXPECT_EQ(value, "x");
  EXPECT_FALSE(XmlGetNthAttribute(xml, pos, 4, &attr, &value));
  pos = XmlNextTag(xml, pos, &name);
  EXPECT_EQ(name, "/si");
  EXPECT_EQ(XmlNextTag(xml, pos, &name), std::string::npos);
  EXPECT_EQ(name, "");

  // A CDATA section is reported as one tag without attributes, and the "<b>" within it is passed
  // over, so the next name is "c".
  const std::string cdata = "<a><![CDATA[<b>]]><c>";
  pos = XmlNextTag(cdata, 0, &name);
  pos = XmlNextTag(cdata, pos, &name);
  EXPECT_EQ(name, "![CDATA[");
  EXPECT_FALSE(XmlGetNthAttribute(cdata, pos, 1, &attr, &value));
  XmlNextTag(cdata, pos, &name);
  EXPECT_EQ(name, "c");
}

}  // namespace
