// The page clock on Qt's event loop: timers are QTimers of the window thread.
#pragma once

#include "control/model/page_clock.h"

namespace control {

class QtClock : public Clock {
 public:
  uint64_t NowMillis() const override;
  // Window thread only.
  std::unique_ptr<PageTimer> StartTimer(uint32_t period_ms, std::function<void()> tick) override;
};

}  // namespace control
