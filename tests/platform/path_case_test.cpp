// Names found without regard to case, on real directories.
#include "platform/path_case.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// Looks up a table of relative paths in a small real folder tree and expects the spelling found on
// disk, or an empty string for a miss or a refused path.
TEST(PathCase, ComponentsMatchWithoutCaseAndNeverLeaveTheRoot) {
  TempDir root;
  std::filesystem::create_directories(root.dir() + "20071105/05");
  WriteFile(root.dir() + "20071105/05/0000001A.MMS", "x");
  WriteFile(root.dir() + "20071105/05/0000001A.mms.bak", "x");
  WriteFile(root.dir() + "Page.WML", "x");
  // Empty, "." and ".." components are refused even where they lead to a real file, as
  // "./Page.WML" does.
  struct Case {
    const char* relative;
    std::string expected;  // below the root; empty: not found
  } cases[] = {
      {"20071105/05/0000001A.MMS", "20071105/05/0000001A.MMS"},
      {"20071105/05/0000001a.mms", "20071105/05/0000001A.MMS"},
      {"page.wml", "Page.WML"},
      {"PAGE.WML", "Page.WML"},
      {"page.htm", ""},
      {"20071105/../Page.WML", ""},
      {"../x", ""},
      {"./Page.WML", ""},
      {"", ""},
      {"20071105//05/0000001A.MMS", ""},
  };
  for (const Case& c : cases) {
    std::string got = platform::ResolvePathNoCase(root.dir(), c.relative);
    // The root is put in front just for a hit; a miss must give an empty string, not the root.
    EXPECT_EQ(got, c.expected.empty() ? "" : root.dir() + c.expected) << c.relative;
  }
}

}  // namespace
