// File-name pattern rules of the directory walks.
#include "platform/wildcard.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* pattern;
  const char* name;
  bool match;
};

TEST(MatchFileNamePattern, Table) {
  // Matching ignores case and must cover the whole name. A pattern ending in ".*" also takes a
  // name without an extension, so "x.*" matches "x" but not "xy". "*." takes only names without an
  // extension: "DELAYQ" but not "file.req". An empty pattern matches just the empty name.
  const Case cases[] = {
      {"*.REQ", "0000ABCD.req", true},
      {"*.REQ", "0000ABCD.REQ", true},
      {"*.REQ", "0000ABCD.req.tmp", false},
      {"*.REQ", "REQ", false},
      {"*.IN", "x.In", true},
      {"*", "anything.at.all", true},
      {"*.*", "noext", true},
      {"*.*", "a.b", true},
      {"*.", "DELAYQ", true},
      {"*.", "file.req", false},
      {"SMS*.LOG", "smsout-20261221.log", true},
      {"SMS*.LOG", "SMSDEBUG.BAK", false},
      {"x.*", "x", true},
      {"x.*", "x.txt", true},
      {"x.*", "xy", false},
      {"?.REQ", "a.req", true},
      {"?.REQ", "ab.req", false},
      {"*.D2?", "1234.D2A", true},
      {"A*B*C", "aXXbYYc", true},
      {"A*B*C", "aXXbYY", false},
      {"*", ".", true},
      {"*.", ".", true},
      {"*.*", ".", true},
      {"*.REQ", ".", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    // EXPECT keeps the loop going, so one run reports every failing row.
    EXPECT_EQ(platform::MatchFileNamePattern(c.pattern, c.name), c.match)
        << "pattern " << c.pattern << " name " << c.name;
  }
}

}  // namespace
