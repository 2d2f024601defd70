// The process-wide stop flag and the event that wakes stop-aware waits.
#include "runtime/stop_flag.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_stop_flag{0};

platform::Event& StopEventInstance() {
  static platform::Event event(/*manual_reset=*/true);
  return event;
}
}  // namespace

bool IsStopping() {
  return g_stop_flag.load(std::memory_order_acquire) != 0;
}

void SetStopFlag() {
  // The flag goes first: a thread woken by the event tests IsStopping() right away and has to find
  // it set.
  g_stop_flag.store(1, std::memory_order_release);
  StopEventInstance().Set();
}

platform::Event& StopEvent() {
  return StopEventInstance();
}

bool SleepUnlessStopping(int ms) {
  if (IsStopping()) return false;
  // Whether the wait timed out or was woken is not looked at; the flag read afterwards decides.
  StopEventInstance().Wait(ms);
  return !IsStopping();
}

void ResetStopFlagForTests() {
  g_stop_flag.store(0, std::memory_order_release);
  StopEventInstance().Reset();
}
