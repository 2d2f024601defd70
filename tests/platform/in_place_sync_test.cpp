// The in-place sync of a preallocated file: used only where every block is on disk already.
#include "platform/in_place_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace {
using testing_support::ReadFile;
using testing_support::TempDir;

// Checks which files InPlaceSync accepts and that records written over an accepted file can be
// read back. Prepare gets the descriptor, the size asked for and the folder; ready() then repeats
// its answer, and Sync follows a successful Prepare after each write. WriteZeros builds files with
// or without holes, and the tests that expect a yes skip unless the temp folder passes OnExt4. All
// of them ask for kSize, which is 1 MiB.
constexpr uint64_t kSize = 1 << 20;

bool OnExt4(const std::string& dir) {
  struct statfs fs;
  // ext2 and ext3 report the same magic number, so they pass this check too.
  return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC;
}

bool WriteZeros(int fd, uint64_t from, uint64_t to) {
  const std::string zeros(64 * 1024, '\0');
  // Whole 64 KiB pieces are written, so the range has to be a multiple of that or the last one
  // would run past its end. A short write counts as failure.
  for (uint64_t at = from; at < to; at += zeros.size())
    if (::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(at)) != ssize_t(zeros.size()))
      return false;
  return true;
}

TEST(InPlaceSync, OnlyAFileWhoseEveryBlockIsWrittenQualifies) {
  TempDir dir;
  if (!OnExt4(dir.path())) GTEST_SKIP() << "the temp dir is not on ext4";
  struct Case {
    const char* name;
    std::function<bool(int)> make;
    bool qualifies;
  };
  // In all but the last case the file is 1 MiB long, so its size cannot tell them apart. Blocks
  // from fallocate are reserved but marked unwritten, and the first write to them still changes
  // the file's metadata.
  const Case cases[] = {
      {"written out", [](int fd) { return WriteZeros(fd, 0, kSize); }, true},
      {"a hole only", [](int fd) { return ::ftruncate(fd, kSize) == 0; }, false},
      {"allocated, not written",
       [](int fd) { return ::fallocate(fd, 0, 0, static_cast<off_t>(kSize)) == 0; }, false},
      {"a hole at its end",
       [](int fd) { return WriteZeros(fd, 0, kSize / 2) && ::ftruncate(fd, kSize) == 0; }, false},
      {"a hole in its middle",
       [](int fd) {
         // Nothing is written from 256 KiB to 512 KiB, which leaves the hole.
         return WriteZeros(fd, 0, kSize / 4) && WriteZeros(fd, kSize / 2, kSize);
       },
       false},
      {"shorter than asked", [](int fd) { return WriteZeros(fd, 0, kSize / 2); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case names double as file names, so they must be unique and free of slashes.
    const std::string path = dir / c.name;
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(c.make(fd.get()));
    platform::InPlaceSync sync;
    EXPECT_EQ(sync.Prepare(fd.get(), kSize, dir.path()), c.qualifies);
    EXPECT_EQ(sync.ready(), c.qualifies);
  }
}

TEST(InPlaceSync, OverwritesAreSyncedAndReadBack) {
  TempDir dir;
  if (!OnExt4(dir.path())) GTEST_SKIP() << "the temp dir is not on ext4";
  const std::string path = dir / "journal";
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(WriteZeros(fd.get(), 0, kSize));
  platform::InPlaceSync sync;
  ASSERT_TRUE(sync.Prepare(fd.get(), kSize, dir.path()));
  // The flush file has no name: nothing new is left in the folder.
  size_t names = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++names;
  EXPECT_EQ(names, 1u);
  for (int n = 0; n < 3; ++n) {
    const std::string record = "record " + std::to_string(n);
    // The records go to 0, 4096 and 8192, over zeros already written, so the file does not grow.
    ASSERT_EQ(::pwrite(fd.get(), record.data(), record.size(), 4096 * n), ssize_t(record.size()));
    ASSERT_TRUE(sync.Sync(fd.get()));
  }
  const std::string text = ReadFile(path);
  ASSERT_EQ(text.size(), kSize);
  EXPECT_EQ(text.substr(4096, 8), "record 1");
  EXPECT_EQ(text.substr(8192, 8), "record 2");
}

TEST(InPlaceSync, AFileSystemThatIsNotExt4IsRefused) {
  const std::string shm = "/dev/shm";
  struct statfs fs;
  if (::statfs(shm.c_str(), &fs) != 0 || fs.f_type == EXT4_SUPER_MAGIC)
    GTEST_SKIP() << "no other file system at hand";
  const std::string path = shm + "/in-place-sync-" + std::to_string(::getpid());
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ::unlink(path.c_str());
  // The file is written out in full, so a hole cannot be the reason for the refusal.
  ASSERT_TRUE(WriteZeros(fd.get(), 0, kSize));
  platform::InPlaceSync sync;
  EXPECT_FALSE(sync.Prepare(fd.get(), kSize, shm));
  EXPECT_FALSE(sync.ready());
}

}  // namespace
