// Stop signals arrive as control events on the watcher thread.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "support/test_support.h"

namespace {

// Raises SIGINT, SIGHUP and SIGTERM on the test's own process, each only after the last one was
// recorded: signals pending together carry no promised order, and the final comparison depends on
// it.
TEST(SignalWatcher, MapsSignalsToControlEvents) {
  std::mutex lock;
  std::vector<int> events;
  // The handler runs on the watcher thread while the test thread polls count(), so both take lock.
  ASSERT_TRUE(platform::StartSignalWatcher([&](int type) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(type);
  }));
  auto count = [&] {
    std::lock_guard<std::mutex> g(lock);
    return events.size();
  };
  kill(getpid(), SIGINT);
  ASSERT_TRUE(testing_support::WaitFor([&] { return count() == 1; }));
  kill(getpid(), SIGHUP);
  ASSERT_TRUE(testing_support::WaitFor([&] { return count() == 2; }));
  kill(getpid(), SIGTERM);
  ASSERT_TRUE(testing_support::WaitFor([&] { return count() == 3; }));
  platform::StopSignalWatcher();
  EXPECT_EQ(events, (std::vector<int>{platform::kCtrlCEvent, platform::kCtrlCloseEvent,
                                      platform::kCtrlShutdownEvent}));
}

}  // namespace
