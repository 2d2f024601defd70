// The queue-file claim and deletion of unused flag files, across threads and processes.
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {
using testing_support::Exists;
using testing_support::TempDir;
using testing_support::WriteFile;

// Checks that holding an open descriptor decides who may work on a file or delete it.
// ClaimQueueFile returns the claim as a descriptor: it lasts until the descriptor is closed, and a
// loser gets an invalid one and an errno instead of waiting. TryDeleteIfUnused leaves a file alone
// while a descriptor from OpenAndHold is open on it. Threads and forked processes compete for the
// same files, and the claim through a directory handle is compared with the claim by path.
TEST(ClaimQueueFile, SecondClaimerLosesWhileFirstHolds) {
  TempDir dir;
  std::string path = dir / "0000ABCD.REQ";
  WriteFile(path, "[SMS]\r\n");
  platform::UniqueFd first = platform::ClaimQueueFile(path);
  ASSERT_TRUE(first.valid());
  int err = 0;
  EXPECT_FALSE(platform::ClaimQueueFile(path, &err).valid());
  EXPECT_EQ(err, EWOULDBLOCK);
  first.reset();
  EXPECT_TRUE(platform::ClaimQueueFile(path).valid());
}

TEST(ClaimQueueFile, ThreadsNeverBothWin) {
  TempDir dir;
  for (int round = 0; round < 200; ++round) {
    std::string path = dir / ("F" + std::to_string(round) + ".REQ");
    WriteFile(path, "x");
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    // The winner's descriptor is kept here until all eight threads have tried. Held inside the
    // thread it would be released when the thread ended, and a later one could win as well. Each
    // thread writes its own slot, so no lock is needed.
    std::vector<platform::UniqueFd> held(8);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        held[t] = platform::ClaimQueueFile(path);
        if (held[t].valid()) ++winners;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(winners.load(), 1) << "round " << round;
  }
}

TEST(ClaimQueueFile, ProcessesNeverBothWinAndDeletedFilesAreNotClaimed) {
  TempDir dir;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) WriteFile(dir / (std::to_string(i) + ".REQ"), "x");
  // Each claimer "sends" a file by claiming it, recording it, and deleting it while holding it,
  // as an interface thread does. A file may be sent only once.
  std::string log = dir / "sent.log";
  std::vector<pid_t> children;
  for (int c = 0; c < 4; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens the log for itself in append mode, so lines from the four processes go to
      // the end and do not overwrite each other.
      FILE* out = fopen(log.c_str(), "a");
      for (int i = 0; i < kFiles; ++i) {
        std::string path = dir / (std::to_string(i) + ".REQ");
        platform::UniqueFd fd = platform::ClaimQueueFile(path);
        // Losing is normal here: another process holds the file or has already deleted it.
        if (!fd) continue;
        fprintf(out, "%d\n", i);
        fflush(out);
        // The name goes while fd still holds the claim, which ends with this round of the loop.
        // Released first, the file could be claimed and recorded a second time.
        unlink(path.c_str());
      }
      fclose(out);
      // The child must stop here rather than run on through the rest of the test and destroy its
      // copy of the TempDir.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<int> seen(kFiles, 0);
  FILE* in = fopen(log.c_str(), "r");
  int n;
  while (fscanf(in, "%d", &n) == 1) ++seen[n];
  fclose(in);
  // A count of 0 is a file nobody sent, a count of 2 one that was sent twice.
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(seen[i], 1) << "file " << i;
}

TEST(ClaimQueueFile, MissingFileIsNotClaimed) {
  TempDir dir;
  int err = 0;
  EXPECT_FALSE(platform::ClaimQueueFile(dir / "gone.REQ", &err).valid());
  EXPECT_EQ(err, ENOENT);
}

// A claim through a directory handle gives what the claim by path gives: the file and its size
// when it is free, nothing while another holds it or once it is gone.
TEST(ClaimQueueFile, ClaimThroughTheDirectoryAgreesWithTheClaimByPath) {
  struct Case {
    const char* what;
    bool held_elsewhere;
    bool removed;
    bool claimed;
    // Looked at just in the cases where the claim is expected to fail.
    int error;
  } cases[] = {
      {"free", false, false, true, 0},
      {"held", true, false, false, EWOULDBLOCK},
      {"removed", false, true, false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string name = "0000ABCD.REQ";
    WriteFile(dir / name, "[SMS]\r\nPhoneNumber=1\r\n");
    platform::UniqueFd other;
    // This claim lives until the end of the case, so it stands in the way of both kinds of claim
    // below.
    if (c.held_elsewhere) other = platform::ClaimQueueFile(dir / name);
    if (c.removed) ::unlink((dir / name).c_str());
    platform::UniqueFd handle = platform::OpenQueueDirectory(dir.dir());
    ASSERT_TRUE(handle.valid());
    // Each claim is closed at the end of its round, so in the free case the second kind finds the
    // file free again.
    for (bool through_directory : {false, true}) {
      int error = 0;
      uint64_t size = 0;
      platform::UniqueFd claim = through_directory
                                     ? platform::ClaimQueueFileAt(handle.get(), name, &error, &size)
                                     : platform::ClaimQueueFile(dir / name, &error, &size);
      EXPECT_EQ(claim.valid(), c.claimed) << through_directory;
      if (c.claimed) {
        // "[SMS]" and its line end make 7 bytes, "PhoneNumber=1" and its line end 15, together 22.
        EXPECT_EQ(size, 22u) << through_directory;
      } else {
        EXPECT_EQ(error, c.error) << through_directory;
      }
    }
  }
}

TEST(TryDeleteIfUnused, HeldFilesSurviveReleasedOnesGo) {
  TempDir dir;
  std::string flag = dir / "127.0.0.1-4000-T-alice.FLG";
  platform::UniqueFd owner = platform::OpenAndHold(flag, /*create=*/true);
  ASSERT_TRUE(owner.valid());
  EXPECT_FALSE(platform::TryDeleteIfUnused(flag));
  EXPECT_TRUE(Exists(flag));
  owner.reset();
  EXPECT_TRUE(platform::TryDeleteIfUnused(flag));
  EXPECT_FALSE(Exists(flag));
  // A file that is already gone gives false, so true means that this call deleted it.
  EXPECT_FALSE(platform::TryDeleteIfUnused(flag));
}

TEST(TryDeleteIfUnused, HolderInAnotherProcess) {
  TempDir dir;
  std::string flag = dir / "session.FLG";
  // The child reports over ready that it holds the file, and waits on release until the parent has
  // tried to delete it.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    platform::UniqueFd fd = platform::OpenAndHold(flag, true);
    char c = fd.valid() ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    // The hold is not given up by hand: _exit runs no destructors, so it is the end of the process
    // that closes the descriptor.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(platform::TryDeleteIfUnused(flag));
  (void)!write(release[1], "x", 1);
  int status;
  // The child has to be gone before the next attempt, or its hold could still be in place.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(platform::TryDeleteIfUnused(flag));
}

}  // namespace
