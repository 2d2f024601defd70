// Kept file lines and folder listings on real files in a temp folder: read as a line-by-line read
// gives them, kept while unchanged, every change seen within the recheck time, the gateway's own
// writes seen at once.
#include "gateway/common/kept_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/unique_fd.h"
#include "support/test_support.h"
#include "text/text_encodings.h"

namespace {

using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

std::vector<std::string> LinesOf(const kept_files::Lines& lines) {
  return lines ? *lines : std::vector<std::string>{"<missing>"};
}

// What a line-by-line read of the file gives.
std::vector<std::string> ReadDirectly(const std::string& path, size_t size) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::string> lines;
  std::string line;
  while (fd && ReadFileLine(fd.get(), line, size)) lines.push_back(line);
  return lines;
}

// Within the recheck time of a look that found the file settled.
void WaitUntilSettled(const std::string& path) {
  ASSERT_TRUE(WaitFor([&] {
    platform::DirectoryStamp stamp;
    return platform::StampDirectory(path, &stamp) && platform::IsSettled(stamp);
  }));
}

const auto kWithinRecheck = std::chrono::milliseconds(kept_files::kRecheckMs * 5);

// True once reading gives want, polled up to a few recheck times.
bool Becomes(const std::function<kept_files::Lines()>& read, const std::vector<std::string>& want) {
  return WaitFor([&] { return LinesOf(read()) == want; }, kWithinRecheck);
}

TEST(KeptFiles, LinesAsReadAndKeptWhileUnchanged) {
  TempDir dir;
  const std::string path = dir.path() + "/page.htm";
  const std::string text = "one\r\ntwo\n\nthree\r\r\n" + std::string(300, 'x') + " tail";
  WriteFile(path, text);
  EXPECT_EQ(LinesOf(kept_files::ReadKeptLines(path, {250, false})), ReadDirectly(path, 250));
  // A byte order mark is skipped only when asked for.
  const std::string bom_path = dir.path() + "/list.TXT";
  WriteFile(bom_path,
            "\xEF\xBB\xBF"
            "111\r\n222\r\n");
  EXPECT_EQ(LinesOf(kept_files::ReadKeptLines(bom_path, {250, true})),
            (std::vector<std::string>{"111", "222"}));

  WaitUntilSettled(path);
  const uint64_t looked = platform::SteadyMillis();
  const std::vector<std::string> kept = LinesOf(kept_files::ReadKeptLines(path, {250, false}));
  std::filesystem::remove(path);
  const kept_files::Lines again = kept_files::ReadKeptLines(path, {250, false});
  if (platform::SteadyMillis() - looked < static_cast<uint64_t>(kept_files::kRecheckMs)) {
    EXPECT_EQ(LinesOf(again), kept) << "looked at the file again within the recheck time";
  }
  // Gone: seen within the recheck time.
  EXPECT_TRUE(WaitFor(
      [&] {
        return !kept_files::ReadKeptLines(path, {250, false});
      },
      kWithinRecheck));
}

TEST(KeptFiles, EveryChangeIsSeenWithinTheRecheckTime) {
  TempDir dir;
  const std::string path = dir.path() + "/SUBMITOK.HTM";
  const kept_files::LineRules rules{2048, false};
  EXPECT_FALSE(kept_files::ReadKeptLines(path, rules));
  WriteFile(path, "first\r\n");
  EXPECT_TRUE(Becomes([&] { return kept_files::ReadKeptLines(path, rules); }, {"first"}));
  WaitUntilSettled(path);
  kept_files::ReadKeptLines(path, rules);
  // Rewritten in place to the same size: the same inode, only the times move.
  WriteFile(path, "again\r\n");
  EXPECT_TRUE(Becomes([&] { return kept_files::ReadKeptLines(path, rules); }, {"again"}));
  // Replaced by a rename.
  WriteFile(path + ".new", "renamed\r\n");
  std::filesystem::rename(path + ".new", path);
  EXPECT_TRUE(Becomes([&] { return kept_files::ReadKeptLines(path, rules); }, {"renamed"}));
  // The gateway's own write is seen by the very next read.
  WaitUntilSettled(path);
  kept_files::ReadKeptLines(path, rules);
  WriteFile(path, "own\r\n");
  kept_files::ForgetKeptFile(path);
  EXPECT_EQ(LinesOf(kept_files::ReadKeptLines(path, rules)), std::vector<std::string>{"own"});
}

TEST(KeptFiles, NamesInAFolderComeFromItsKeptListing) {
  TempDir home;
  const std::string dir = home.path() + "/DLists/";
  const kept_files::LineRules rules{250, true};
  // No folder: nothing is there.
  EXPECT_FALSE(kept_files::ReadKeptLinesIn(dir, "sales.TXT", rules));
  std::filesystem::create_directories(dir);
  WriteFile(dir + "sales.TXT", "4401\r\n");
  EXPECT_TRUE(
      Becomes([&] { return kept_files::ReadKeptLinesIn(dir, "sales.TXT", rules); }, {"4401"}));
  // Names are exact, as the file system's.
  EXPECT_FALSE(kept_files::ReadKeptLinesIn(dir, "SALES.TXT", rules));
  EXPECT_FALSE(kept_files::ReadKeptLinesIn(dir, "4477.TXT", rules));
  // A list added beside it, and one removed.
  WriteFile(dir + "staff.TXT", "4402\r\n");
  EXPECT_TRUE(
      Becomes([&] { return kept_files::ReadKeptLinesIn(dir, "staff.TXT", rules); }, {"4402"}));
  std::filesystem::remove(dir + "sales.TXT");
  EXPECT_TRUE(WaitFor([&] { return !kept_files::ReadKeptLinesIn(dir, "sales.TXT", rules); },
                      kWithinRecheck));
  // A hidden name is never listed, so it is looked at each time.
  WriteFile(dir + ".hidden.TXT", "4403\r\n");
  EXPECT_EQ(LinesOf(kept_files::ReadKeptLinesIn(dir, ".hidden.TXT", rules)),
            std::vector<std::string>{"4403"});
  // The gateway's own new list is seen at once.
  WaitUntilSettled(dir);
  kept_files::ReadKeptLinesIn(dir, "own.TXT", rules);
  WriteFile(dir + "own.TXT", "4404\r\n");
  kept_files::ForgetKeptFile(dir + "own.TXT");
  EXPECT_EQ(LinesOf(kept_files::ReadKeptLinesIn(dir, "own.TXT", rules)),
            std::vector<std::string>{"4404"});
}

}  // namespace
