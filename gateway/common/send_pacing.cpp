// Send pacing waits through the stop-aware sleep, so a stop ends them at once.
#include "gateway/common/send_pacing.h"

#include <algorithm>

#include "platform/clock.h"
#include "runtime/stop_flag.h"

namespace {
constexpr uint32_t kLongestSleepMs = 60000;
}  // namespace

uint32_t CurrentTickMs() {
  return static_cast<uint32_t>(platform::SteadyMillis());
}

uint32_t WaitForInterval(uint32_t interval_ms, uint32_t start_tick) {
  if (interval_ms == 0) return CurrentTickMs();
  // Bounded as 2 x interval_ms one-millisecond sleeps would be, should the clock stall.
  const uint64_t deadline = platform::SteadyMillis() + 2ull * interval_ms;
  for (;;) {
    const uint32_t elapsed = CurrentTickMs() - start_tick;
    if (elapsed >= interval_ms || platform::SteadyMillis() >= deadline) break;
    const uint32_t remaining = std::min<uint32_t>(interval_ms - elapsed, kLongestSleepMs);
    if (!SleepUnlessStopping(static_cast<int>(remaining))) break;
  }
  return CurrentTickMs();
}

bool IsIntervalElapsed(uint32_t interval_ms, uint32_t* last_tick) {
  return IsIntervalElapsedAt(interval_ms, last_tick, CurrentTickMs());
}

bool IsIntervalElapsedAt(uint32_t interval_ms, uint32_t* last_tick, uint32_t now) {
  if (interval_ms == 0) {
    *last_tick = now;
    return true;
  }
  const uint32_t elapsed = now - *last_tick;
  if (elapsed < interval_ms) return false;
  *last_tick = elapsed == interval_ms + 1 ? now - 1 : now;
  return true;
}
