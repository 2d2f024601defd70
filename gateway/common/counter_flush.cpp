// ThreadFlushCounters: writes the cached per-account quota and credit files back twice a
// second. Kept apart so it is linked only into the program that starts it.
#include "gateway/common/housekeeping.h"
#include "runtime/stop_flag.h"

namespace {
constexpr int kFlushIntervalMs = 500;
}  // namespace

void ThreadFlushCounters() {
  while (!IsStopping()) {
    FlushUserQuotaFiles();
    FlushUserCreditFiles();
    if (!IsStopping()) SleepUnlessStopping(kFlushIntervalMs);
  }
}
