/*
 * Fires timers on simulated time: StartTimer stores an entry, Advance runs it when due, and
 * destroying the returned handle erases it, so the clock must outlive its handles.
 */
#include "control/model/page_clock.h"

#include <algorithm>

namespace control {

class ManualClock::Handle : public PageTimer {
 public:
  Handle(ManualClock* clock, uint64_t id) : clock_(clock), id_(id) {}
  ~Handle() override { clock_->timers_.erase(id_); }

 private:
  ManualClock* clock_;
  uint64_t id_;
};

std::unique_ptr<PageTimer> ManualClock::StartTimer(uint32_t period_ms, std::function<void()> tick) {
  const uint64_t id = next_id_++;
  // A zero period would never move due past target, and Advance would loop forever.
  const uint32_t period = std::max<uint32_t>(period_ms, 1);
  timers_.emplace(id, Entry{period, now_ + period, std::move(tick)});
  return std::make_unique<Handle>(this, id);
}

void ManualClock::Advance(uint64_t ms) {
  const uint64_t target = now_ + ms;
  for (;;) {
    // The earliest due tick; a tick may stop or start timers, so look again after each.
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->second.due <= target && (next == timers_.end() || it->second.due < next->second.due))
        next = it;
    if (next == timers_.end()) break;
    now_ = next->second.due;
    next->second.due += next->second.period;
    // Copied because the tick may destroy its own timer and so erase this entry.
    std::function<void()> tick = next->second.tick;
    tick();
  }
  now_ = target;
}

}  // namespace control
