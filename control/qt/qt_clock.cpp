/*
 * Supplies the page clock from the platform's steady time and from Qt timers, each wrapped in an
 * object its caller owns.
 */
#include "control/qt/qt_clock.h"

#include <QTimer>

#include "platform/clock.h"

namespace control {

namespace {

class QtTimer : public PageTimer {
 public:
  QtTimer(uint32_t period_ms, std::function<void()> tick) {
    timer_.setInterval(static_cast<int>(period_ms));
    // The connection belongs to timer_ and ends with it, so tick is not called after this object
    // is gone.
    QObject::connect(&timer_, &QTimer::timeout, [tick = std::move(tick)] { tick(); });
    timer_.start();
  }

 private:
  QTimer timer_;
};

}  // namespace

uint64_t QtClock::NowMillis() const {
  return platform::SteadyMillis();
}

std::unique_ptr<PageTimer> QtClock::StartTimer(uint32_t period_ms, std::function<void()> tick) {
  return std::make_unique<QtTimer>(period_ms, std::move(tick));
}

}  // namespace control
