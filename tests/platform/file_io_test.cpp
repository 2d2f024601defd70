// Whole-file writes, no-replace moves and retrying I/O.
#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/dir_walk.h"
#include "support/test_support.h"

namespace {
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Exercises whole-file writes, positional and retrying I/O, moves, folder creation and stat on
// real files. Calls report success as a bool or in an IoResult, and several hand out the errno of
// a failure through an optional pointer; the tests check that as well as what is left on disk.
// After a refused write or move the old content is read back to show it was not touched. Two tests
// add a second thread, one to replace a file under a reader and one to drain a full pipe.
TEST(WriteWholeFile, WritesWithModeAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir / "PARLEN.INI";
  ASSERT_TRUE(platform::WriteWholeFile(path, "a=1\r\n", {.mode = 0640}));
  EXPECT_EQ(ReadFile(path), "a=1\r\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(platform::WriteWholeFile(path, "a=2\r\n"));
  EXPECT_EQ(ReadFile(path), "a=2\r\n");
  // Only the final file is left: no hidden temporary stays behind.
  EXPECT_EQ(platform::ListDirectory(dir.path(), "*").size(), 2u);
  // ListDirectory hides work files, so its count of two (the base and the file) could miss one. ls
  // -A shows dot files but leaves out "." and "..", so one line is expected.
  std::string cmd = "ls -A " + dir.path() + " | wc -l";
  FILE* p = popen(cmd.c_str(), "r");
  int count = 0;
  ASSERT_EQ(fscanf(p, "%d", &count), 1);
  pclose(p);
  EXPECT_EQ(count, 1);
}

TEST(WriteWholeFile, NoReplaceRefusesAnExistingFile) {
  TempDir dir;
  std::string path = dir / "0000ABCD.REQ";
  WriteFile(path, "old");
  int err = 0;
  EXPECT_FALSE(platform::WriteWholeFile(path, "new", {.replace_existing = false}, &err));
  EXPECT_EQ(err, EEXIST);
  EXPECT_EQ(ReadFile(path), "old");
}

TEST(WriteWholeFile, MissingDirectoryFails) {
  TempDir dir;
  int err = 0;
  EXPECT_FALSE(platform::WriteWholeFile(dir / "none/x.req", "x", {}, &err));
  // The parent folder is not created on the way; its absence is the error.
  EXPECT_EQ(err, ENOENT);
}

TEST(WriteWholeFile, ReaderNeverSeesAPartialFile) {
  TempDir dir;
  std::string path = dir / "state.ini";
  // The texts differ in letter and in length, so a cut-off or mixed read equals neither.
  std::string a(200000, 'a'), b(300000, 'b');
  // The file has to exist before the reader starts, because every read below must succeed. Leaving
  // out the sync keeps the 200 rewrites quick.
  ASSERT_TRUE(platform::WriteWholeFile(path, a, {.sync = false}));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) platform::WriteWholeFile(path, i % 2 ? a : b, {.sync = false});
    done = true;
  });
  int reads = 0;
  while (!done) {
    std::string got;
    ASSERT_TRUE(platform::ReadWholeFile(path, got));
    ASSERT_TRUE(got == a || got == b) << "partial read of " << got.size() << " bytes";
    ++reads;
  }
  writer.join();
  // Without at least one read the loop would have proved nothing.
  EXPECT_GT(reads, 0);
}

// Positional reads and writes leave the file offset where it was; a read stops at the end.
TEST(ReadWriteAtWithRetry, LeaveTheOffsetAndStopAtTheEnd) {
  TempDir dir;
  WriteFile(dir / "f", "0123456789");
  platform::UniqueFd fd(::open((dir / "f").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Offset 3 is neither the start, the end nor a place used below, so any shift would show.
  ASSERT_EQ(::lseek(fd.get(), 3, SEEK_SET), 3);
  // "ab" replaces "89" at positions 8 and 9, and the length stays 10.
  EXPECT_TRUE(platform::WriteAtWithRetry(fd.get(), "ab", 2, 8).ok);
  std::string text(16, '\0');
  // Sixteen bytes are asked for from position 6, but four remain: the result is ok with bytes at
  // 4, not a failure.
  platform::IoResult r = platform::ReadAtWithRetry(fd.get(), text.data(), text.size(), 6);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(text.substr(0, r.bytes), "67ab");
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 3);
  EXPECT_EQ(ReadFile(dir / "f"), "01234567ab");
  // One read's worth: the same text, and nothing (but no failure) at the end.
  std::string some(16, '\0');
  r = platform::ReadSomeAtWithRetry(fd.get(), some.data(), some.size(), 6);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(some.substr(0, r.bytes), "67ab");
  // Position 10 is the end of the file. Zero bytes with ok set tells the end from an error.
  r = platform::ReadSomeAtWithRetry(fd.get(), some.data(), some.size(), 10);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 3);
}

TEST(MoveFileNoReplace, MovesAndNeverReplaces) {
  TempDir dir;
  WriteFile(dir / "a", "A");
  WriteFile(dir / "b", "B");
  int err = 0;
  EXPECT_FALSE(platform::MoveFileNoReplace(dir / "a", dir / "b", &err));
  EXPECT_EQ(err, EEXIST);
  EXPECT_EQ(ReadFile(dir / "b"), "B");
  EXPECT_TRUE(platform::MoveFileNoReplace(dir / "a", dir / "c"));
  EXPECT_FALSE(Exists(dir / "a"));
  EXPECT_EQ(ReadFile(dir / "c"), "A");
}

// Across file systems the move is a copy: when the source name cannot be removed afterwards, the
// move fails and the copy goes, rather than leave the file in both places.
TEST(MoveFileNoReplace, AcrossFileSystemsFailsWholeWhenTheSourceStays) {
  TempDir dir;
  // The process id keeps runs at the same time out of each other's folder.
  const std::string shm = "/dev/shm/move-test-" + std::to_string(::getpid());
  ASSERT_TRUE(platform::MakeDirectory(shm));
  WriteFile(shm + "/a", "A");
  WriteFile(shm + "/b", "B");
  // An append-only folder: its names cannot be removed, not even by root.
  platform::UniqueFd folder(::open(shm.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  long flags = 0;
  // The present flags are read first so that the append flag is added to them and nothing else is
  // lost. Setting it needs privilege and support from the file system; without either, fixed is
  // false and the move is not tried.
  const bool fixed = ::ioctl(folder.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= FS_APPEND_FL, ::ioctl(folder.get(), FS_IOC_SETFLAGS, &flags) == 0);
  int err = 0;
  const bool moved = fixed && platform::MoveFileNoReplace(shm + "/a", dir / "a", &err);
  if (fixed) {
    // The flag has to come off before the second move and before remove_all, neither of which
    // could remove a name from the folder otherwise.
    flags &= ~FS_APPEND_FL;
    ::ioctl(folder.get(), FS_IOC_SETFLAGS, &flags);
  }
  // Differing device numbers show that the move could not have been a plain rename.
  const bool other_fs = platform::StatPath(shm).dev != platform::StatPath(dir.path()).dev;
  if (fixed && other_fs) {
    EXPECT_FALSE(moved);
    // EPERM is what removing a name from an append-only folder gives, so the caller learns why the
    // source stayed.
    EXPECT_EQ(err, EPERM);
    EXPECT_FALSE(Exists(dir / "a"));
    EXPECT_EQ(ReadFile(shm + "/a"), "A");
    // With the source removable the same move goes through.
    EXPECT_TRUE(platform::MoveFileNoReplace(shm + "/b", dir / "b"));
    EXPECT_FALSE(Exists(shm + "/b"));
    EXPECT_EQ(ReadFile(dir / "b"), "B");
  }
  std::filesystem::remove_all(shm);
  // The skip comes last so that the folder is gone by then in either case.
  if (!fixed || !other_fs) GTEST_SKIP() << "needs root and /dev/shm on another file system";
}

TEST(ReadWholeFile, LimitIsEnforced) {
  TempDir dir;
  WriteFile(dir / "big", std::string(1000, 'x'));
  std::string out;
  int err = 0;
  // The limit is inclusive: 1000 bytes are too many for 999 but are read with a limit of 1000.
  EXPECT_FALSE(platform::ReadWholeFile(dir / "big", out, 999, &err));
  EXPECT_EQ(err, EFBIG);
  EXPECT_TRUE(platform::ReadWholeFile(dir / "big", out, 1000));
  EXPECT_EQ(out.size(), 1000u);
}

TEST(WriteWithRetry, RidesOutAFullPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  fcntl(fds[0], F_SETFL, 0);  // the reader blocks, the writer sees EAGAIN while full
  // 256 KiB is more than a Linux pipe holds by default (64 KiB), so the writer fills it while the
  // reader sleeps its 50 ms.
  std::string data(256 * 1024, 'z');
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char buf[65536];
    size_t total = 0;
    while (total < data.size()) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      // Leaving on end or error keeps a failed read from looping forever.
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
  });
  platform::IoResult r = platform::WriteWithRetry(fds[1], data.data(), data.size());
  reader.join();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, data.size());
  // At least one retry shows that the writer really met a full pipe.
  EXPECT_GE(r.retries, 1u);
  close(fds[0]);
  close(fds[1]);
}

TEST(ReadWithRetry, StopsAtEndOfFile) {
  TempDir dir;
  WriteFile(dir / "f", "hello");
  platform::UniqueFd fd(open((dir / "f").c_str(), O_RDONLY));
  char buf[64];
  platform::IoResult r = platform::ReadWithRetry(fd.get(), buf, sizeof buf);
  EXPECT_TRUE(r.ok);
  // The buffer has room for 64 bytes, but the end after 5 finishes the read without counting as a
  // retry.
  EXPECT_EQ(r.bytes, 5u);
  EXPECT_EQ(r.retries, 0u);
}

TEST(PathParts, DirectoryAndBaseName) {
  EXPECT_EQ(platform::DirectoryOf("/a/b/c"), "/a/b");
  // A trailing slash is ignored, so "/a/b/" splits into "/a" and "b" just as "/a/b" would.
  EXPECT_EQ(platform::DirectoryOf("/a/b/"), "/a");
  EXPECT_EQ(platform::DirectoryOf("c"), ".");
  EXPECT_EQ(platform::DirectoryOf("/c"), "/");
  EXPECT_EQ(platform::BaseNameOf("/a/b/c"), "c");
  EXPECT_EQ(platform::BaseNameOf("/a/b/"), "b");
}

TEST(MakeDirectories, CreatesEveryLevelWithGroupMode) {
  TempDir dir;
  ASSERT_TRUE(platform::MakeDirectories(dir / "x/y/z/"));
  struct stat st;
  ASSERT_EQ(stat((dir / "x/y/z").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Others must not get write permission, whatever the owner and group have.
  EXPECT_EQ(st.st_mode & 0002, 0u);
  // Folders that are there already count as success, but a plain file of that name, tried below,
  // does not.
  EXPECT_TRUE(platform::MakeDirectories(dir / "x/y/z"));
  WriteFile(dir / "file", "");
  EXPECT_FALSE(platform::MakeDirectories(dir / "file"));
}

TEST(StatPath, SizesTimesAndMissing) {
  TempDir dir;
  WriteFile(dir / "f", "12345");
  platform::FileInfo info = platform::StatPath(dir / "f");
  EXPECT_TRUE(info.exists);
  EXPECT_FALSE(info.is_dir);
  EXPECT_EQ(info.size, 5u);
  EXPECT_GT(info.birth_time_ns, 0);
  // Times are in nanoseconds: one billion times 86400 seconds is one day after the epoch. The LL
  // is needed because the product does not fit in 32 bits.
  ASSERT_TRUE(platform::SetWriteTime(dir / "f", 1000000000LL * 86400));
  EXPECT_EQ(platform::StatPath(dir / "f").write_time_ns, 1000000000LL * 86400);
  EXPECT_FALSE(platform::StatPath(dir / "missing").exists);
}

}  // namespace
