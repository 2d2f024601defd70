// Finding php-cgi and a command's program file: PHPRC first, then each PATH entry, executables
// only.
#include "runtime/program_lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

void MakeProgram(const std::string& path, mode_t mode) {
  WriteFile(path, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(ProgramLookupTest, PhpCgiComesFromPhprcElseTheFirstExecutableOnPath) {
  TempDir plain, runnable, phprc;
  MakeProgram(plain / "php-cgi", 0644);  // not executable: skipped
  MakeProgram(runnable / "php-cgi", 0755);
  MakeProgram(runnable / "tool", 0755);
  ScopedEnv no_phprc("PHPRC", "");
  {
    ScopedEnv path("PATH", " " + plain.path() + "::" + runnable.path());
    EXPECT_EQ(FindPhpCgi(), runnable / "php-cgi");
    EXPECT_EQ(FindProgramFile("tool"), runnable / "tool");
    EXPECT_EQ(FindProgramFile("missing-tool"), "");
    EXPECT_EQ(FindProgramFile(runnable / "tool"), runnable / "tool");
    EXPECT_EQ(FindProgramFile(plain / "php-cgi"), "");
    EXPECT_EQ(FindProgramFile(runnable.path()), "");  // a folder is no program
  }
  {
    // A PHPRC folder without php-cgi ends the search there.
    ScopedEnv rc("PHPRC", phprc.path());
    ScopedEnv path("PATH", runnable.path());
    EXPECT_EQ(FindPhpCgi(), "");
    MakeProgram(phprc / "php-cgi", 0755);
    EXPECT_EQ(FindPhpCgi(), phprc.dir() + "php-cgi");
  }
}

TEST(ProgramLookupTest, DebiansPhpCgiIsFoundOnTheSystemPath) {
  if (!IsExecutableFile("/usr/bin/php-cgi")) GTEST_SKIP() << "php-cgi is not installed";
  ScopedEnv no_phprc("PHPRC", "");
  ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(FindPhpCgi(), "/usr/bin/php-cgi");
}

}  // namespace
