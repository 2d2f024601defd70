// The yes/no rule and the small text routines of values.
#include "text/value_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IsYesTest, FollowsTheYesRule) {
  for (const char* yes : {"yes", "Yes", "YES", "Y", "y", "1", "10", "true", "TRUE", "On", "ON"}) {
    EXPECT_TRUE(IsYes(yes)) << yes;
  }
  // Near misses: a leading blank, a cut-off "tru" and an "On" with a digit after it all fail,
  // although "10" passes above.
  for (const char* no : {"No", "", "0", "On1", "T", "Off", "tru", " yes", "enabled"}) {
    EXPECT_FALSE(IsYes(no)) << '"' << no << '"';
  }
}

// One rule for every port read from a URL, a host text, a setting or a request.
TEST(PortNumberTest, LeadingNumberWithinThePortRange) {
  struct Case {
    const char* text;
    uint16_t port;
  };
  // Leading blanks and tabs are skipped and the number ends at the first other character, so
  // "443/path" gives 443. 0 stands for every refusal. 70000 tells a range check from mere
  // truncation, which would give 70000 - 65536 = 4464.
  const Case cases[] = {{"80", 80},       {"  8080", 8080}, {"\t25", 25}, {"443/path", 443},
                        {"65535", 65535}, {"65536", 0},     {"70000", 0}, {"4294967296", 0},
                        {"0", 0},         {"", 0},          {"x80", 0},   {"-1", 0},
                        {"00080", 80},    {"1", 1}};
  for (const Case& c : cases) EXPECT_EQ(ParsePortNumber(c.text), c.port) << c.text;
}

TEST(BindTypeSettingTest, EmptyIsTheDefaultAndTooBigIsRefused) {
  struct Case {
    std::string text;
    int value;
  };
  // -1 keeps an empty setting apart from a written "0", and 256 stands for every number above 255.
  // In the last case the 5 is the 50th character, so only blanks are read and the result is 0.
  const Case cases[] = {{"", -1},
                        {"0", 0},
                        {"1", 1},
                        {" 9", 9},
                        {"255", 255},
                        {"256", 256},
                        {"99999", 256},
                        {"x", 0},
                        // Only the first 49 characters count.
                        {std::string(49, ' ') + "5", 0}};
  for (const Case& c : cases) EXPECT_EQ(ParseBindTypeSetting(c.text), c.value) << c.text;
}

TEST(LineBreakTest, EscapeAndUnescapeRoundTrip) {
  std::string text = "a\r\nb";
  EscapeLineBreaks(text);
  EXPECT_EQ(text, "a\\r\\nb");
  EXPECT_EQ(text.size(), 6u);
  UnescapeLineBreaks(text);
  EXPECT_EQ(text, "a\r\nb");

  // Pairs are taken from the left: three backslashes and an n give one backslash and a line feed.
  // A backslash before t, or alone at the end, stays.
  struct Case {
    const char* escaped;
    const char* plain;
  };
  // An escaped backslash stands for itself, so "\\n" is a backslash and the letter n.
  for (const Case& c : {Case{"\\\\n", "\\n"}, Case{"x\\ty", "x\\ty"}, Case{"end\\", "end\\"},
                        Case{"\\n\\r", "\n\r"}, Case{"\\\\\\n", "\\\n"}, Case{"", ""}}) {
    std::string s = c.escaped;
    UnescapeLineBreaks(s);
    EXPECT_EQ(s, c.plain) << c.escaped;
  }

  // Texts holding a backslash before r or n come back unchanged.
  for (const char* plain : {"C:\\new\\road", "\\\\", "a\\\r\nb", "\\", "x\\ry"}) {
    std::string s = plain;
    EscapeLineBreaks(s);
    // The round trip alone would also pass if neither routine did anything; this shows that no raw
    // break is left.
    EXPECT_EQ(s.find_first_of("\r\n"), std::string::npos) << plain;
    UnescapeLineBreaks(s);
    EXPECT_EQ(s, plain);
  }
}

TEST(TextRoutinesTest, AppendStringBoundedKeepsRoomForTheNul) {
  struct Case {
    const char* buffer;
    const char* text;
    size_t size;
    const char* result;
  };
  // The size includes the NUL: "abc" in 6 has room for 6 - 1 - 3 = 2 more characters, "de". A
  // buffer already at or over its size is left uncut, and size 0 must not wrap around.
  for (const Case& c :
       {Case{"abc", "defg", 6, "abcde"}, Case{"abc", "d", 10, "abcd"}, Case{"abc", "x", 4, "abc"},
        Case{"abcd", "x", 4, "abcd"}, Case{"abcdef", "x", 4, "abcdef"}, Case{"", "xyz", 0, ""},
        Case{"", "xyz", 1, ""}, Case{"", "xyz", 3, "xy"}}) {
    std::string buffer = c.buffer;
    AppendStringBounded(buffer, c.text, c.size);
    EXPECT_EQ(buffer, c.result) << c.buffer << " + " << c.text << " in " << c.size;
  }
}

TEST(TextRoutinesTest, ReplacePathSeparators) {
  std::string text = "SMPP - a:b/c\\d";
  ReplacePathSeparators(text);
  EXPECT_EQ(text, "SMPP - a-b-c-d");
}

}  // namespace
