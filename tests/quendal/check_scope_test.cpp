// A unit of work checks a settings file and the data root once: changes made by others show
// from a later unit on (the settings cache looks at a file at most once a second), its own
// writes at once, and a removed data root is made again.
#include "quendal/check_scope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/file_io.h"
#include "quendal/directories.h"
#include "quendal/ini_file.h"
#include "support/test_support.h"

namespace {
using quendal::FileCheckScope;
using quendal::IniGetString;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

// Another program's edit, dated back so the cache trusts the identity it has.
void EditBehindTheCache(const std::string& path, const std::string& content) {
  WriteFile(path, content);
  ASSERT_TRUE(
      platform::SetWriteTime(path, platform::StatPath(path).write_time_ns - 5'000'000'000LL));
}

TEST(FileCheckScope, SettingsChangesShowFromTheNextUnitOwnWritesAtOnce) {
  TempDir dir;
  const std::string path = dir / "S.INI";
  EditBehindTheCache(path, "[A]\nk=one\n");
  ASSERT_EQ(IniGetString(path, "A", "k", ""), "one");
  {
    FileCheckScope unit;
    EXPECT_EQ(IniGetString(path, "A", "k", ""), "one");
    EditBehindTheCache(path, "[A]\nk=changed\n");
    // This unit checked the file already, and an inner unit does not look again either.
    EXPECT_EQ(IniGetString(path, "A", "k", ""), "one");
    {
      FileCheckScope nested;
      EXPECT_EQ(IniGetString(path, "A", "k", ""), "one");
    }
    // A thread outside any unit sees the change within about a second.
    EXPECT_TRUE(WaitFor([&] {
      std::string other;
      std::thread([&] { other = IniGetString(path, "A", "k", ""); }).join();
      return other == "changed";
    }));
    ASSERT_TRUE(quendal::IniWriteString(path, "A", "mine", "written"));
    EXPECT_EQ(IniGetString(path, "A", "mine", ""), "written");
    EXPECT_EQ(IniGetString(path, "A", "k", ""), "changed");
  }
  {
    FileCheckScope next;
    EditBehindTheCache(path, "[A]\nk=again\n");
    EXPECT_TRUE(WaitFor([&] { return IniGetString(path, "A", "k", "") == "again"; }));
    std::filesystem::remove(path);
  }
  FileCheckScope last;
  EXPECT_TRUE(WaitFor([&] { return IniGetString(path, "A", "k", "gone") == "gone"; }));
}

// Units of a run may share a recent look at a settings file: another program's change shows
// once the look is old enough, soon after a forget or the run, at once after an own write.
TEST(FileCheckScope, RunOfUnitsSharesARecentLookUntilItAgesOrIsForgotten) {
  TempDir dir;
  const std::string path = dir / "S.INI";
  const auto read = [&] {
    FileCheckScope unit;
    return IniGetString(path, "A", "k", "");
  };
  EditBehindTheCache(path, "[A]\nk=one\n");
  {
    quendal::SettingsReuse run(60'000);
    EXPECT_EQ(read(), "one");
    EditBehindTheCache(path, "[A]\nk=two\n");
    EXPECT_EQ(read(), "one");
    quendal::check_scope::ForgetAllSettingsFiles();
    EXPECT_TRUE(WaitFor([&] { return read() == "two"; }));
    EditBehindTheCache(path, "[A]\nk=three\n");
    EXPECT_EQ(read(), "two");
    ASSERT_TRUE(quendal::IniWriteString(path, "A", "mine", "written"));
    EXPECT_EQ(read(), "three");
    EditBehindTheCache(path, "[A]\nk=four\n");
    // Outside a unit a read looks once the cache's last look is a second old.
    EXPECT_TRUE(WaitFor([&] { return IniGetString(path, "A", "k", "") == "four"; }));
  }
  EditBehindTheCache(path, "[A]\nk=five\n");
  EXPECT_TRUE(WaitFor([&] { return read() == "five"; }));
  {
    quendal::SettingsReuse run(1);
    EXPECT_EQ(read(), "five");
    EditBehindTheCache(path, "[A]\nk=six\n");
    EXPECT_TRUE(WaitFor([&] { return read() == "six"; }));
  }
}

TEST(FileCheckScope, RemovedDataRootIsMadeAgainByTheNextUnit) {
  TempDir dir;
  const std::string root = dir / "root";
  ScopedEnv home("ZORVAT_HOME", root);
  {
    FileCheckScope unit;
    EXPECT_EQ(GetProgramDataDirectory(), root + "/");
    EXPECT_TRUE(std::filesystem::is_directory(root));
    std::filesystem::remove_all(root);
    // A new root within the same unit is made at once.
    ScopedEnv moved("ZORVAT_HOME", root + "2");
    EXPECT_EQ(GetProgramDataDirectory(), root + "2/");
    EXPECT_TRUE(std::filesystem::is_directory(root + "2"));
  }
  {
    FileCheckScope next;
    EXPECT_EQ(GetLogDirectory(), root + "/");
    EXPECT_TRUE(std::filesystem::is_directory(root));
  }
  std::filesystem::remove_all(root);
  EXPECT_EQ(GetProgramDataDirectory(), root + "/");
  EXPECT_TRUE(std::filesystem::is_directory(root));
}

}  // namespace
