// Helpers of the per-minute delivery jobs.
#include "relay/core/delivery_jobs.h"

#include <gtest/gtest.h>

namespace {

TEST(MatchPatternList, AnyPatternOfTheListMatches) {
  struct Case {
    const char* text;
    const char* list;
    int expect;
  } cases[] = {
      {"+447700900001", "", 0},
      {"+447700900001", "+44770090000?", 1},
      {"+447700900001", "+331*,  +44*  ", 1},
      {"+447700900001", "+331*, +449*", 0},
      {"spam@example.com", "*@example.com", 1},
      {"x", ",,", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchPatternList(c.text, c.list), c.expect) << c.list;
}

}  // namespace
