// Auto- and manual-reset events.
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace {

// Runs threads and timed waits against events to pin down how a set is used up: an auto-reset
// event gives it to one waiter, a manual-reset event keeps it until Reset. Wait takes
// milliseconds, so Wait(0) just polls.
TEST(Event, AutoResetWakesExactlyOneWaiterPerSet) {
  platform::Event event(/*manual_reset=*/false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      // The three waiters left over time out after 1500 ms, which lets the joins finish.
      if (event.Wait(1500)) ++woken;
    });
  event.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_FALSE(event.IsSet());
}

TEST(Event, SettingASetEventChangesNothing) {
  platform::Event event(/*manual_reset=*/false);
  event.Set();
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
}

TEST(Event, ManualResetStaysSetUntilReset) {
  platform::Event event(/*manual_reset=*/true);
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.IsSet());
  event.Reset();
  EXPECT_FALSE(event.IsSet());
}

TEST(Event, InitiallySetAndTimeout) {
  platform::Event set(false, true);
  EXPECT_TRUE(set.Wait(0));
  EXPECT_FALSE(set.Wait(0));
  uint64_t start = platform::SteadyMillis();
  EXPECT_FALSE(set.Wait(100));
  uint64_t elapsed = platform::SteadyMillis() - start;
  // The lower bound leaves 5 ms for clock rounding.
  EXPECT_GE(elapsed, 95u);
  EXPECT_LT(elapsed, 1000u);
}

TEST(WaitForAnyEvent, ReportsWhichFired) {
  platform::Event a(false), b(true);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    b.Set();
  });
  // The result is the position in the list, so b gives 1; -1 means time-out.
  EXPECT_EQ(platform::WaitForAnyEvent({&a, &b}, 2000), 1);
  setter.join();
  EXPECT_EQ(platform::WaitForAnyEvent({&a}, 10), -1);
}

}  // namespace
