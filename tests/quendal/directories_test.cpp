// Directory getters: the data root from ZORVAT_HOME and the executable's directory.
#include "quendal/directories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/test_support.h"

namespace {
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Each name goes into the failure message of its getter. Both tests that loop over this table
// expect one and the same path from all entries, so a getter with a subdirectory of its own does
// not fit here.
const std::pair<const char*, std::function<std::string()>> kDataGetters[] = {
    {"GetProgramDataDirectory", GetProgramDataDirectory},
    {"GetPrivateDataDirectory", GetPrivateDataDirectory},
    {"GetLogDirectory", GetLogDirectory},
    {"GetDebugLogDirectory", GetDebugLogDirectory},
    {"GetTolvexLogDirectory", GetTolvexLogDirectory},
    {"GetTolvexDebugLogDirectory", GetTolvexDebugLogDirectory},
};

TEST(Directories, DataGettersFollowZorvatHomeAndCreateIt) {
  // A directory asked for with 0777 comes out as 0777 & ~007 = 0770 under this mask, so the exact
  // mode check does not depend on the mask the test was started with.
  mode_t old_umask = ::umask(007);
  TempDir dir;
  std::string root = dir / "data/root";
  ScopedEnv home("ZORVAT_HOME", root);
  for (const auto& [name, getter] : kDataGetters) {
    EXPECT_EQ(getter(), root + "/") << name;
  }
  struct stat st {};
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  ::umask(old_umask);

  // A trailing slash in the variable must not be doubled: the result stays root plus one slash.
  ScopedEnv with_slash("ZORVAT_HOME", root + "/");
  for (const auto& [name, getter] : kDataGetters) EXPECT_EQ(getter(), root + "/") << name;
}

TEST(Directories, RelativeHomeBecomesAbsolute) {
  TempDir dir;
  // The working directory belongs to the whole process, so it is put back before the temporary
  // directory goes away.
  std::string old_cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    ScopedEnv home("ZORVAT_HOME", "rel");
    for (const auto& [name, getter] : kDataGetters) {
      // The current directory is known by its resolved name.
      EXPECT_EQ(getter(), std::filesystem::canonical(dir.path()).string() + "/rel/") << name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "rel"));
  }
  ASSERT_EQ(chdir(old_cwd.c_str()), 0);
}

TEST(Directories, ProgramDirectoryIsTheExecutablesDirectory) {
  std::string got = GetRealProgramDirectory();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '/');
  // On Linux /proc/self/exe links to the running binary.
  std::string expected = std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/";
  EXPECT_EQ(got, expected);
}

}  // namespace
