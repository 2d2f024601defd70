// Timers of the pages through an injectable clock: the window runs them on its event loop,
// tests and headless runs advance a manual clock by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace control {

// A running timer; destroying it stops the ticks.
class PageTimer {
 public:
  virtual ~PageTimer() = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic milliseconds.
  virtual uint64_t NowMillis() const = 0;
  // Calls tick every period_ms on the window thread until the returned timer is destroyed.
  virtual std::unique_ptr<PageTimer> StartTimer(uint32_t period_ms, std::function<void()> tick) = 0;
};

// A clock that moves only when told: Advance runs every tick that falls due, in time order, on
// the calling thread. Not thread-safe; for one thread.
class ManualClock : public Clock {
 public:
  uint64_t NowMillis() const override { return now_; }
  std::unique_ptr<PageTimer> StartTimer(uint32_t period_ms, std::function<void()> tick) override;
  void Advance(uint64_t ms);
  size_t running_timers() const { return timers_.size(); }

 private:
  struct Entry {
    uint32_t period;
    uint64_t due;
    std::function<void()> tick;
  };
  class Handle;
  uint64_t now_ = 0;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Entry> timers_;
};

}  // namespace control
