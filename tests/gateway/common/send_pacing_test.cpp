// Pacing on the millisecond tick: the interval check at its edges and the stop-aware wait.
#include "gateway/common/send_pacing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/stop_flag.h"
#include "support/test_support.h"

namespace {

// Checks the interval arithmetic on fixed ticks first, then the same helpers on the live tick. The
// check moves the caller's last tick only when it reports true, and its differences are unsigned,
// so they hold across the 32-bit wrap. The waiting tests run in real time, and the last one raises
// a shared stop flag that it has to clear again.
TEST(SendPacing, IsIntervalElapsedEdges) {
  struct Case {
    uint32_t interval;
    uint32_t last;
    uint32_t now;
    bool elapsed;
    uint32_t last_after;
  } cases[] = {
      {1000, 5000, 5999, false, 5000},
      {1000, 5000, 6000, true, 6000},
      {1000, 5000, 6001, true, 6000},  // one tick late: the cadence keeps its phase
      {1000, 5000, 6002, true, 6002},
      {0, 5000, 5000, true, 5000},
      {0, 5000, 7, true, 7},
      {1000, 0xFFFFFF00u, 0xFFFFFF00u + 1000u, true, 0xFFFFFF00u + 1000u},  // across the wrap
      {1000, 0xFFFFFF00u, 0x000002E7u, false, 0xFFFFFF00u},                 // 999 ms after
  };
  for (const Case& c : cases) {
    uint32_t last = c.last;
    EXPECT_EQ(IsIntervalElapsedAt(c.interval, &last, c.now), c.elapsed) << c.now;
    EXPECT_EQ(last, c.last_after) << c.now;
  }
}

TEST(SendPacing, IsIntervalElapsedOnTheClock) {
  uint32_t last = CurrentTickMs();
  EXPECT_FALSE(IsIntervalElapsed(60000, &last));
  EXPECT_TRUE(IsIntervalElapsed(0, &last));
}

TEST(SendPacing, WaitForIntervalWaitsOutTheRest) {
  using Clock = std::chrono::steady_clock;
  const uint32_t start = CurrentTickMs();
  // The difference is unsigned, so a returned tick earlier than start would wrap to a huge number
  // and fail too.
  EXPECT_LE(WaitForInterval(0, start) - start, 1000u);

  const auto before = Clock::now();
  const uint32_t returned = WaitForInterval(60, start);
  EXPECT_GE(returned - start, 60u);
  // The bound is below 60 because start was read before this clock, so part of the interval may
  // already be used up.
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(50));

  // An interval that passed long ago costs nothing.
  const auto again = Clock::now();
  WaitForInterval(60, start - 100000);
  EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(40));
}

TEST(SendPacing, StopEndsTheWait) {
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    started = true;
    WaitForInterval(60000, CurrentTickMs());
    done = true;
  });
  ASSERT_TRUE(testing_support::WaitFor([&] { return started.load(); }));
  SetStopFlag();
  // Taken before the join, which would otherwise sit out the rest of the minute and hide a stop
  // that was ignored.
  const bool ended = testing_support::WaitFor([&] { return done.load(); }, std::chrono::seconds(5));
  waiter.join();
  ResetStopFlagForTests();
  EXPECT_TRUE(ended);
}

}  // namespace
