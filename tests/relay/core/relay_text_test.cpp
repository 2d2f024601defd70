// The relay's small text routines.
#include "relay/core/relay_text.h"

#include <gtest/gtest.h>

namespace {

TEST(RelayText, XmlEscapes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A `[[[` or `]]]` turns into a bare angle bracket, paired or not, and quotes between the two
  // stay unescaped. The UTF-8 bytes c3 a9 come out as one reference to code point 233.
  const Case cases[] = {
      {"a<b", "a&lt;b"},
      {"a&b", "a&amp;b"},
      {"$5", "$$5"},
      {"[[[i]]]", "<i>"},
      {"[[[a href=\"x\"]]]&", "<a href=\"x\">&amp;"},
      {"\"'\t>", "&quot;&apos; &gt;"},
      {"\xc3\xa9", "&#233;"},
      {"]]]x", ">x"},
  };
  for (const Case& c : cases) EXPECT_EQ(XmlEscapedUtf8(c.in), c.out) << c.in;
}

TEST(RelayText, SmallRoutines) {
  for (int v = 0; v < 62; ++v) EXPECT_EQ(AlnumDigitValue(Base62DigitChar(v)), v);
  EXPECT_EQ(Base62DigitChar(62), '0');
  EXPECT_EQ(AlnumDigitValue('-'), 0);
  std::string name = "a?b*c:d/e\\f|g>h<i";
  SanitizeFileName(name);
  EXPECT_EQ(name, "a-b-c-d-e-f-g-h-i");
  std::string text = "a\r\nb\x01";
  ReplaceControlChars(text);
  EXPECT_EQ(text, "a  b ");
  // The explicit length keeps the embedded NULs in the data, so the match on z, NUL, q starts at
  // index 3.
  std::string data("x\0yz\0q", 6);
  EXPECT_EQ(FindInBuffer(data, std::string_view("z\0q", 3)), 3u);
  EXPECT_EQ(FindInBuffer(data, "Z"), std::string_view::npos);
}

}  // namespace
