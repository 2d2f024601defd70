// Directory listings: base directory first, hidden work files never listed, stable order.
#include "platform/dir_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace {
using testing_support::TempDir;
using testing_support::WriteFile;

std::vector<std::string> Names(const std::vector<platform::DirEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

TEST(ListDirectory, BaseFirstThenSortedMatchesWithoutCase) {
  TempDir dir;
  WriteFile(dir / "b.req", "1");
  WriteFile(dir / "A.REQ", "22");
  WriteFile(dir / "c.txt", "");
  WriteFile(dir / ".~b.req.1.0.part", "partial");
  mkdir((dir / "SUB").c_str(), 0770);

  auto all = platform::ListDirectory(dir.path(), "*");
  EXPECT_EQ(Names(all), (std::vector<std::string>{".", "A.REQ", "b.req", "c.txt", "SUB"}));
  EXPECT_TRUE(all[0].is_dir);
  EXPECT_TRUE(all[4].is_dir);

  auto req = platform::ListDirectory(dir.path(), "*.req");
  EXPECT_EQ(Names(req), (std::vector<std::string>{"A.REQ", "b.req"}));
  EXPECT_EQ(req[0].size, 2u);

  auto no_ext = platform::ListDirectory(dir.path(), "*.");
  EXPECT_EQ(Names(no_ext), (std::vector<std::string>{".", "SUB"}));
}

TEST(ListDirectory, MissingDirectoryIsEmpty) {
  TempDir dir;
  EXPECT_TRUE(platform::ListDirectory(dir / "nope", "*").empty());
}

TEST(SplitSearchPath, Parts) {
  std::string d, p;
  platform::SplitSearchPath("/var/q/*.REQ", d, p);
  EXPECT_EQ(d, "/var/q");
  EXPECT_EQ(p, "*.REQ");
  platform::SplitSearchPath("*.IN", d, p);
  EXPECT_EQ(d, ".");
  EXPECT_EQ(p, "*.IN");
}

}  // namespace
