// The routing wildcard: case-insensitive, "?" one character, "*" jumps to its literal run once.
#include "text/wildcard_match.h"

#include <gtest/gtest.h>

namespace {

TEST(WildcardMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"44*", "447700900123", true},
      {"44*", "44", true},  // the text ends where only "*" is left
      {"44*", "4", false},
      {"447*", "4420", false},
      {"*", "", true},
      {"", "", true},
      {"", "1", false},
      {"4?2", "412", true},
      {"4?2", "42", false},
      {"4?", "4", false},
      {"PROMO*", "promo1", true},  // letters without case
      {"PROMO*", "", false},
      {"*77*", "4477001", true},
      {"a*b", "axxb", true},
      // No backtracking: "*b" jumps to the first "b" and must then match to the end.
      {"a*b", "axbyb", false},
      {"*7", "4477", false},
      {"*?", "x", true},  // a "*" with no literal run after it matches the rest
      {"**", "abc", true},
      {"4477", "4477", true},
      {"4477", "44770", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

}  // namespace
