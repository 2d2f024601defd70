// The restart watch in this process: a later trigger written behind the program's back
// relaunches it, an equal one or the program's own does not, and an open dialog delays it.
#include "control/model/restart_watch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "control_test_support.h"

namespace {

using testing_support::WaitFor;

class RestartWatchTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    WriteTrigger("20260101120000");
  }
  void TearDown() override {
    control::CloseSheetAndWaitForWatch();
    EXPECT_TRUE(control::Program().watch_thread_ended);
    ControlTest::TearDown();
  }
  // As another process writes it: straight to the file, past this process's settings cache.
  void WriteTrigger(const std::string& value) {
    testing_support::WriteFile(
        parlen_ini(),
        "[PARLEN]\nCacheQSize=Yes\nConfigurationUpdateTriggerRestart=" + value + "\n");
  }
  void Start() {
    control::WatchHooks hooks;
    hooks.relaunch = [this] { relaunches.fetch_add(1); };
    hooks.count_outbound_queue = [this] {
      counts.fetch_add(1);
      return 42u;
    };
    ASSERT_TRUE(control::StartWatchThread(hooks));
    ASSERT_TRUE(WaitFor([] { return control::LastRestartTrigger() == "20260101120000"; }));
  }
  // Waits until the watch has read the file n more times.
  void WaitPasses(uint64_t n) {
    const uint64_t target = control::WatchPasses() + n;
    ASSERT_TRUE(WaitFor([&] { return control::WatchPasses() >= target; }));
  }
  std::atomic<int> relaunches{0};
  std::atomic<int> counts{0};
};

TEST_F(RestartWatchTest, LaterTriggerRelaunchesWithinASecondEqualOneDoesNot) {
  const auto started = std::chrono::steady_clock::now();
  Start();
  WaitPasses(1);
  EXPECT_EQ(control::Program().queued_message_count, 42u);
  WriteTrigger("20260101120000");
  WaitPasses(3);
  WriteTrigger("20251231235959");  // earlier
  WaitPasses(3);
  EXPECT_EQ(relaunches, 0);

  WriteTrigger("20260101120001");
  EXPECT_TRUE(WaitFor([&] { return relaunches == 1; }, std::chrono::milliseconds(1000)));
  EXPECT_TRUE(WaitFor([] { return control::Program().watch_thread_ended.load(); }));
  // The queue is counted on the first pass, then once per recount period (3 s with CacheQSize).
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  EXPECT_GE(counts, 1);
  EXPECT_LE(counts, 1 + elapsed.count() / 3000);
}

TEST_F(RestartWatchTest, OwnRestartDoesNotRelaunch) {
  Start();
  // What a restart from this window does: raise the known value before writing the key.
  control::SetLastRestartTrigger("20260101130000");
  WriteTrigger("20260101130000");
  WaitPasses(3);
  EXPECT_EQ(relaunches, 0);
}

TEST_F(RestartWatchTest, OpenDialogDelaysTheRelaunchUntilItCloses) {
  Start();
  {
    control::RelaunchBlocker dialog;
    WriteTrigger("20260101120001");
    WaitPasses(3);
    EXPECT_EQ(relaunches, 0);
  }
  EXPECT_TRUE(WaitFor([&] { return relaunches == 1; }, std::chrono::milliseconds(1000)));
}

TEST_F(RestartWatchTest, ClosedSheetEndsTheWatchPromptly) {
  Start();
  const auto started = std::chrono::steady_clock::now();
  control::CloseSheetAndWaitForWatch();
  EXPECT_TRUE(control::Program().watch_thread_ended);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
}

}  // namespace
