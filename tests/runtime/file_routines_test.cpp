// File routines: existence tests and counts, path creation, the waiting open, the seek to the end.
#include "runtime/file_routines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Checks the file routines against a real directory tree. Each test builds its files in the
// fixture's temporary directory, calls the routines and compares their answers with the file
// system itself, through StatPath, stat or a read of the content. The sharing tests keep
// descriptors open on purpose, because a held descriptor is what makes a later open fail or wait.
bool IsDirectory(const std::string& path) {
  platform::FileInfo info = platform::StatPath(path);
  return info.exists && info.is_dir;
}

// GoogleTest builds a new fixture for each test, so no test sees files left by another.
class FileRoutinesTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FileRoutinesTest, ExistenceTestsAndCounts) {
  WriteFile(dir_ / "A.REQ", "x");
  WriteFile(dir_ / "b.req", "x");
  WriteFile(dir_ / "c.txt", "x");
  ASSERT_TRUE(platform::MakeDirectory(dir_ / "sub.req"));

  EXPECT_TRUE(FileExists(dir_ / "A.REQ"));
  EXPECT_TRUE(FileExists(dir_ / "sub.req"));
  EXPECT_TRUE(FileExists(dir_ / "*.txt"));
  EXPECT_FALSE(FileExists(dir_ / "*.zip"));
  EXPECT_FALSE(FileExists(dir_ / "missing"));
  // Matching ignores case: the pattern takes in both A.REQ and b.req, which gives 2.
  EXPECT_EQ(CountFiles(dir_ / "*.REQ"), 2);  // the directory is not counted
  EXPECT_EQ(CountFiles(dir_ / "*.*"), 3);
  EXPECT_EQ(CountFiles(dir_ / "nodir/*.*"), 0);
  // A wildcard sees what a listing sees: no hidden files, no dangling links.
  WriteFile(dir_ / ".hidden.zip", "x");
  ASSERT_EQ(::symlink((dir_ / "gone").c_str(), (dir_ / "dangling.lnk").c_str()), 0);
  // This link has a target, so the wildcard further down must find it, unlike the dangling one.
  ASSERT_EQ(::symlink((dir_ / "c.txt").c_str(), (dir_ / "c.cfg").c_str()), 0);
  EXPECT_FALSE(FileExists(dir_ / "*.zip"));
  EXPECT_FALSE(FileExists(dir_ / "*.lnk"));
  EXPECT_TRUE(FileExists(dir_ / "*.CFG"));
  EXPECT_FALSE(FileExists(dir_ / "nodir/*.*"));
  EXPECT_TRUE(IsPlainFile(dir_ / "c.txt"));
  EXPECT_FALSE(IsPlainFile(dir_ / "sub.req"));
  EXPECT_FALSE(IsPlainFile(dir_ / "missing"));
}

TEST_F(FileRoutinesTest, CreateDirectoryPathStopsBeforeTheFileName) {
  CreateDirectoryPath(dir_ / "a/b/c/file.txt");
  EXPECT_TRUE(IsDirectory(dir_ / "a/b/c"));
  EXPECT_FALSE(Exists(dir_ / "a/b/c/file.txt"));
  // With a trailing slash the part after the last separator is empty, so y counts as a directory
  // and is created too.
  CreateDirectoryPath(dir_ / "x/y/");
  EXPECT_TRUE(IsDirectory(dir_ / "x/y"));
}

TEST_F(FileRoutinesTest, CreateFileWithRetryWithNoBudgetStillTries) {
  // The create-new request has to make new/dirs itself, as neither level exists yet.
  FileOpenRequest create{true, true, FileShare::kExclusive, FileDisposition::kCreateNew};
  platform::UniqueFd fd = CreateFileWithRetry(dir_ / "new/dirs/F.REQ", create, 0);
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(IsPlainFile(dir_ / "new/dirs/F.REQ"));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "new/dirs/F.REQ").c_str(), &st), 0);
  // The new file must not be writable by other users.
  EXPECT_EQ(st.st_mode & 0002, 0u);

  FileOpenRequest open{true, false, FileShare::kShared, FileDisposition::kOpenExisting};
  EXPECT_TRUE(CreateFileWithRetry(dir_ / "new/dirs/F.REQ", open, 0).valid());
  EXPECT_FALSE(CreateFileWithRetry(dir_ / "missing/F.REQ", open, 0).valid());
  EXPECT_FALSE(Exists(dir_ / "missing"));  // open-existing never creates directories

  // A missing file is not held by anyone: no waiting out a long budget.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CreateFileWithRetry(dir_ / "gone", open, 10000).valid());
  // The budget is 10000 ms, so finishing within two seconds shows the open gave up on the missing
  // file instead of waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(FileRoutinesTest, CreateFileWithRetryHonoursOtherHolders) {
  const std::string path = dir_ / "HELD.REQ";
  WriteFile(path, "content");
  platform::UniqueFd holder = platform::ClaimQueueFile(path);
  ASSERT_TRUE(holder.valid());

  // Four requests against one held file: the claim shuts out every mode except kShared, which
  // tolerates other holders.
  FileOpenRequest exclusive{true, true, FileShare::kExclusive, FileDisposition::kOpenExisting};
  FileOpenRequest read_only{true, false, FileShare::kReadOnly, FileDisposition::kOpenExisting};
  FileOpenRequest shared{true, false, FileShare::kShared, FileDisposition::kOpenExisting};
  FileOpenRequest rewrite{true, true, FileShare::kExclusive, FileDisposition::kCreateAlways};
  EXPECT_FALSE(CreateFileWithRetry(path, exclusive, 0).valid());
  EXPECT_FALSE(CreateFileWithRetry(path, read_only, 0).valid());
  EXPECT_TRUE(CreateFileWithRetry(path, shared, 0).valid());
  // A short budget runs out while the holder is still there. The next check proves that
  // kCreateAlways empties the file only once the open has won it.
  EXPECT_FALSE(CreateFileWithRetry(path, rewrite, 20).valid());
  EXPECT_EQ(ReadFile(path), "content");  // a held file is never truncated

  // The holder lets go some time into the budget (when exactly does not matter).
  std::thread release([&] {
    // The 30 ms delay is far below the 10000 ms budget, and the test also passes if the release
    // happens before the open begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    holder.reset();
  });
  platform::UniqueFd fd = CreateFileWithRetry(path, rewrite, 10000);
  // Join before any assertion that can return early: destroying a joinable std::thread terminates
  // the program.
  release.join();
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(ReadFile(path), "");

  // Two readers may share; a writer may not join them.
  fd.reset();
  // This descriptor stays open to the end of the test. The second reader is a temporary that
  // closes at the end of its own statement, so this one alone makes the exclusive open fail.
  platform::UniqueFd reader = CreateFileWithRetry(path, read_only, 0);
  ASSERT_TRUE(reader.valid());
  EXPECT_TRUE(CreateFileWithRetry(path, read_only, 0).valid());
  EXPECT_FALSE(CreateFileWithRetry(path, exclusive, 0).valid());
}

TEST_F(FileRoutinesTest, SeekEndPastLocksReturnsTheEnd) {
  const std::string path = dir_ / "LOG.TXT";
  WriteFile(path, std::string(1500, 'x'));
  FileOpenRequest append{true, true, FileShare::kShared, FileDisposition::kOpenAlways};
  platform::UniqueFd fd = CreateFileWithRetry(path, append, 0);
  ASSERT_TRUE(fd.valid());
  // The returned offset equals the file size, 1500 bytes.
  EXPECT_EQ(SeekEndPastLocks(fd.get()), 1500);
}

}  // namespace
