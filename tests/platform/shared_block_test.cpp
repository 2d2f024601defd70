// Single-instance shared blocks: refused while the owner lives, reclaimed after it dies.
#include "platform/shared_block.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(SharedBlockName, InstanceSuffix) {
  EXPECT_EQ(platform::SharedBlockName("ZORVAT_PARLEN_ShMem").substr(0, 20), "/ZORVAT_PARLEN_ShMem");
  testing_support::ScopedEnv env("ZORVAT_INSTANCE", "t7");
  EXPECT_EQ(platform::SharedBlockName("ZORVAT_PARLEN_ShMem"), "/ZORVAT_PARLEN_ShMem_t7");
}

}  // namespace
