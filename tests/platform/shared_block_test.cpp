// Single-instance shared blocks: refused while the owner lives, reclaimed after it dies.
#include "platform/shared_block.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/test_support.h"

namespace {

std::string UniqueName() {
  return platform::SharedBlockName("ZORVAT_TEST_ShMem_" + std::to_string(getpid()));
}

// Runs f in a child process and returns its exit code.
template <typename F>
int InChild(F f) {
  pid_t pid = fork();
  if (pid == 0) _exit(f());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SharedBlock, SecondOwnerIsRefusedAndReaderSeesBytes) {
  std::string name = UniqueName();
  platform::SharedBlock owner;
  ASSERT_EQ(owner.Create(name, 512), platform::SharedBlock::CreateResult::kCreated);
  owner.data()[1] = 1;
  EXPECT_EQ(InChild([&] {
              platform::SharedBlock second;
              return second.Create(name, 512) == platform::SharedBlock::CreateResult::kAlreadyActive
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(owner.data()[1], 1) << "the refused start must not zero the running block";
  EXPECT_EQ(InChild([&] {
              platform::SharedBlock reader;
              if (!reader.Open(name, 512)) return 1;
              if (reader.data()[1] != 1) return 2;
              reader.data()[0] = 1;  // a stop request from the control program
              return 0;
            }),
            0);
  EXPECT_EQ(owner.data()[0], 1);
  owner.Close();
  platform::SharedBlock late;
  EXPECT_FALSE(late.Open(name, 512));
}

TEST(SharedBlock, BlockOfACrashedOwnerIsReclaimed) {
  std::string name = UniqueName();
  // The child creates the block and dies without cleaning up.
  ASSERT_EQ(InChild([&] {
              platform::SharedBlock b;
              if (b.Create(name, 512) != platform::SharedBlock::CreateResult::kCreated) return 1;
              b.data()[3] = 7;
              _exit(0);
            }),
            0);
  platform::SharedBlock reader;
  EXPECT_FALSE(reader.Open(name, 512)) << "no live owner";
  platform::SharedBlock owner;
  ASSERT_EQ(owner.Create(name, 512), platform::SharedBlock::CreateResult::kCreated);
  EXPECT_EQ(owner.data()[3], 0) << "a reclaimed block starts zeroed";
}

// A multi-threaded owner killed right after starting its threads: the kernel may tear its
// address space down only after the process has been reaped. The next owner must get the block
// as soon as the wait for the killed one returns.
TEST(SharedBlock, BlockOfAKilledOwnerIsFreeOnceItIsReaped) {
  std::string name = UniqueName();
  for (int round = 0; round < 3; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
      platform::SharedBlock b;
      if (b.Create(name, 512) != platform::SharedBlock::CreateResult::kCreated) _exit(1);
      for (int i = 0; i < 16; ++i) std::thread([] { pause(); }).detach();
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child could not create the block";
    close(ready[0]);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    platform::SharedBlock next;
    EXPECT_EQ(next.Create(name, 512), platform::SharedBlock::CreateResult::kCreated)
        << "round " << round;
  }
}

TEST(SharedBlockName, InstanceSuffix) {
  EXPECT_EQ(platform::SharedBlockName("ZORVAT_PARLEN_ShMem").substr(0, 20), "/ZORVAT_PARLEN_ShMem");
  testing_support::ScopedEnv env("ZORVAT_INSTANCE", "t7");
  EXPECT_EQ(platform::SharedBlockName("ZORVAT_PARLEN_ShMem"), "/ZORVAT_PARLEN_ShMem_t7");
}

}  // namespace
