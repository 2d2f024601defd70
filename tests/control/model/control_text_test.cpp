// The control program's text tests, and the shared retrying open as the program uses it.
#include "control/model/control_text.h"

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/file_routines.h"
#include "support/test_support.h"

namespace {

using control::FindSubstringNoCase;
using control::IsYesValue;
using control::SplitHostPort;

TEST(ControlText, IsYesValueAcceptsYesOneAndTrueButNotOn) {
  const struct {
    const char* text;
    bool yes;
  } cases[] = {{"yes", true},    {"Y", true},      {"1", true},      {"true", true}, {"TRUE", true},
               {"Yellow", true}, {"10", true},     {"On", false},    {"no", false},  {"0", false},
               {"", false},      {"TRUE ", false}, {"truth", false}, {" yes", false}};
  for (const auto& c : cases) EXPECT_EQ(IsYesValue(c.text), c.yes) << '"' << c.text << '"';
}

TEST(ControlText, FindSubstringNoCaseFindsTheSwitchAtItsHyphen) {
  const std::string line = "logs/run1 -quiet /removeservice";
  EXPECT_EQ(FindSubstringNoCase(line, "-QUIET"), 10u);
  EXPECT_EQ(FindSubstringNoCase("x -QuIeT", "-QUIET"), 2u);
  EXPECT_EQ(FindSubstringNoCase(line, "/REMOVESERVICE"), 17u);
  EXPECT_EQ(FindSubstringNoCase(line, "/R"), 4u);  // why whole-argument matching matters
  EXPECT_EQ(FindSubstringNoCase("", "-QUIET"), std::string_view::npos);
  EXPECT_EQ(FindSubstringNoCase(line, ""), std::string_view::npos);
  EXPECT_EQ(FindSubstringNoCase("-QUIE", "-QUIET"), std::string_view::npos);
}

TEST(ControlText, SplitHostPortKeepsThePortWithoutAColon) {
  std::string host;
  uint16_t port = 0;
  SplitHostPort("smsc.example.net:2775", &host, &port);
  EXPECT_EQ(host, "smsc.example.net");
  EXPECT_EQ(port, 2775);
  SplitHostPort("other.example.net", &host, &port);
  EXPECT_EQ(host, "other.example.net");
  EXPECT_EQ(port, 2775);
  SplitHostPort("bad:port", &host, &port);
  EXPECT_EQ(host, "bad");
  EXPECT_EQ(port, 0);
  port = 7;
  SplitHostPort("high:70000", &host, &port);
  EXPECT_EQ(port, 0);
  SplitHostPort(":80", &host, &port);
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, 80);
}

TEST(ControlText, RetryingOpenFailsAtOnceOnAMissingFile) {
  testing_support::TempDir dir;
  FileOpenRequest request;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(CreateFileWithRetry(dir / "MISSING.LOG", request, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  testing_support::WriteFile(dir / "THERE.LOG", "x");
  EXPECT_TRUE(CreateFileWithRetry(dir / "THERE.LOG", request, 5000));
  // No folder is made for a file that is only opened.
  EXPECT_FALSE(CreateFileWithRetry(dir / "NEW/X.LOG", request, 100));
  EXPECT_FALSE(testing_support::Exists(dir / "NEW"));
}

}  // namespace
