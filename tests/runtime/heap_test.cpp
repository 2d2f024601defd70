// Heap blocks: the live count, zero-filled slack, zero-filled growth on resize, failed frees.
#include "runtime/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "support/test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Exercises the block allocator through its visible effects: byte contents, returned pointers, the
// process-wide live count and the debug log. Every block carries 64 usable bytes beyond the
// requested size, so the ranges checked run to size + 64, with the upper bound excluded. The count
// is shared by the whole process, so tests record it first and compare against that value, never
// against zero. The later fixture turns debugging on and sends the log to a temporary directory.
bool AllBytesAre(const void* block, size_t from, size_t to, unsigned char value) {
  const auto* p = static_cast<const unsigned char*>(block);
  for (size_t i = from; i < to; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

TEST(HeapTest, BlockIsZeroFilledWithSlackAndCounted) {
  uint32_t before = GetLiveBlockCount();
  void* block = GWmalloc(100);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(GetLiveBlockCount(), before + 1);
  // 100 requested bytes plus 64 of slack make 164, all of them zero.
  EXPECT_TRUE(AllBytesAre(block, 0, 164, 0));
  std::memset(block, 0x5A, 164);  // the slack is the caller's to use
  EXPECT_NE(GWfree(block), 0);
  EXPECT_EQ(GetLiveBlockCount(), before);

  // A request for zero bytes still yields a real, counted block made up of the slack alone.
  void* empty = GWmalloc(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(AllBytesAre(empty, 0, 64, 0));
  EXPECT_NE(GWfree(empty), 0);
  EXPECT_EQ(GetLiveBlockCount(), before);
}

TEST(HeapTest, ResizeZeroFillsGrowthKeepsContentAndCount) {
  uint32_t before = GetLiveBlockCount();
  void* block = GWmalloc(8);
  ASSERT_NE(block, nullptr);
  // The fill covers the slack too, so the resize must carry over 8 + 64 = 72 bytes, and zeros
  // start at offset 72.
  std::memset(block, 0xAB, 8 + 64);

  void* grown = GWrealloc(block, 4096);
  ASSERT_NE(grown, nullptr);
  EXPECT_TRUE(AllBytesAre(grown, 0, 72, 0xAB));
  EXPECT_TRUE(AllBytesAre(grown, 72, 4096 + 64, 0));
  EXPECT_EQ(GetLiveBlockCount(), before + 1);

  std::memset(grown, 0xCD, 4096 + 64);
  void* shrunk = GWrealloc(grown, 16);
  ASSERT_NE(shrunk, nullptr);
  // After the shrink to 16 bytes, 16 + 64 = 80 bytes remain meaningful. Growing to 200 must then
  // give zeros from 80 up to 264, although 0xCD had been written there.
  EXPECT_TRUE(AllBytesAre(shrunk, 0, 80, 0xCD));
  // Growing again must not bring back the bytes written before the shrink.
  void* regrown = GWrealloc(shrunk, 200);
  ASSERT_NE(regrown, nullptr);
  EXPECT_TRUE(AllBytesAre(regrown, 0, 80, 0xCD));
  EXPECT_TRUE(AllBytesAre(regrown, 80, 264, 0));
  EXPECT_EQ(GetLiveBlockCount(), before + 1);
  EXPECT_NE(GWfree(regrown), 0);
  EXPECT_EQ(GetLiveBlockCount(), before);
}

TEST(HeapTest, ImpossibleSizesFailAndLeaveCountAndBlock) {
  uint32_t before = GetLiveBlockCount();
  // Adding 64 bytes of slack to this size would wrap round to 53, so an unchecked sum would
  // succeed with a tiny block.
  EXPECT_EQ(GWmalloc(SIZE_MAX - 10), nullptr);
  EXPECT_EQ(GetLiveBlockCount(), before);
  void* block = GWmalloc(4);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x11, 4);
  EXPECT_EQ(GWrealloc(block, SIZE_MAX - 10), nullptr);
  EXPECT_TRUE(AllBytesAre(block, 0, 4, 0x11));  // the old block stays valid
  // Unlike std::realloc, resizing null does not allocate; it fails and leaves the count alone.
  EXPECT_EQ(GWrealloc(nullptr, 10), nullptr);
  EXPECT_NE(GWfree(block), 0);
  EXPECT_EQ(GetLiveBlockCount(), before);
}

TEST(HeapTest, CountStaysRightUnderManyThreads) {
  uint32_t before = GetLiveBlockCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      std::vector<void*> blocks;
      // Eight threads make 500 blocks each, 4000 in all, with sizes from 0 to 499. An
      // unsynchronised counter could lose updates here.
      for (int i = 0; i < 500; ++i) blocks.push_back(GWmalloc(static_cast<size_t>(i)));
      for (void* b : blocks) GWfree(b);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(GetLiveBlockCount(), before);
}

class HeapDebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings are global to the process, so the whole record is copied here and put back in
    // TearDown, including any debug2 change made by a test.
    saved_ = Settings();
    Settings().debug = true;
    SMSIniSetFilename(home_ / "PARLEN.INI");
    ResetDebugLogForTests();
  }
  void TearDown() override {
    ResetDebugLogForTests();
    Settings() = saved_;
  }
  std::string DebugLogText() const { return ReadFile(home_ / "SMSDEBUG.LOG"); }

  TempDir home_;
  // Declared after home_ because members are built in order and this one needs its path; the
  // variable is therefore set before SetUp runs.
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

TEST_F(HeapDebugTest, FreeingNullFailsWithErrorLineAndLeavesCount) {
  uint32_t before = GetLiveBlockCount();
  testing::internal::CaptureStderr();
  EXPECT_EQ(GWfree(nullptr), 0);
  // Ends the capture and drops the text; the assertion reads the log file instead.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(GetLiveBlockCount(), before);
  EXPECT_NE(DebugLogText().find("] GWfree:  Error\r\n"), std::string::npos);
}

TEST_F(HeapDebugTest, Debug2TracesTheCount) {
  // The quiet half must come first: the log accumulates, so trace lines from the second half would
  // break the check that none exist.
  Settings().debug2 = false;
  void* quiet = GWmalloc(1);
  GWfree(quiet);
  EXPECT_EQ(DebugLogText().find("Memory blocks"), std::string::npos);

  Settings().debug2 = true;
  testing::internal::CaptureStderr();
  void* block = GWmalloc(1);
  // Read while the block is alive. Both trace lines show the count after the change, so the free
  // line must hold one less.
  uint32_t with_block = GetLiveBlockCount();
  GWfree(block);
  testing::internal::GetCapturedStderr();
  std::string log = DebugLogText();
  EXPECT_NE(log.find("] GWmalloc:  Memory blocks = " + std::to_string(with_block) + "\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] GWfree:  Memory blocks = " + std::to_string(with_block - 1) + "\r\n"),
            std::string::npos)
      << log;
}

}  // namespace
