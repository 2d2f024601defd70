// A command's template split into arguments: blanks separate, quotes group and are removed.
#include "text/program_arguments.h"

#include <gtest/gtest.h>

namespace {

// Runs command templates through SplitProgramArguments and compares the whole argument list, so a
// missing, extra or empty argument fails the row.
TEST(ProgramArgumentsTest, BlanksSeparateAndQuotesGroup) {
  const struct {
    const char* command;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"/bin/echo @@SENDER@@ @@SMS@@", {"/bin/echo", "@@SENDER@@", "@@SMS@@"}},
      {"prog \"two words\" 'and three here'", {"prog", "two words", "and three here"}},
      {"prog a\"b c\"d", {"prog", "ab cd"}},
      {"prog \"\"", {"prog", ""}},
      {"prog 'it\"s'", {"prog", "it\"s"}},
      {"prog \"unclosed quote", {"prog", "unclosed quote"}},
      {"prog x; touch /tmp/f", {"prog", "x;", "touch", "/tmp/f"}},
  };
  // Quotes inside a word join its pieces, so a"b c"d gives "ab cd"; an empty pair still yields an
  // argument.
  for (const auto& c : cases) EXPECT_EQ(SplitProgramArguments(c.command), c.args) << c.command;
}

}  // namespace
