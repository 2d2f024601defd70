// ThreadScanAlerts: the minute-by-minute count of the outbound queue with its size alert and
// resolved notice, and the periodic save of the unique-id counter.
#include <atomic>
#include <cstdio>
#include <string>

#include "gateway/common/alerts.h"
#include "gateway/common/housekeeping.h"
#include "gateway/common/housekeeping_internal.h"
#include "quendal/ini_access.h"
#include "queue/outbound_queue_count.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "text/value_rules.h"

namespace {

constexpr time_t kRepeatSeconds = 3600;
constexpr int kScanIntervalMs = 60000;

// Time of the last queue-size alert; 0 while none is active. Memory only, so a restart
// reports a queue still too large again.
std::atomic<time_t> g_last_alert{0};

std::string Format(const char* format, uint32_t count) {
  char text[160];
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(count));
  return text;
}

}  // namespace

uint32_t CheckQueueSizeAlert() {
  // Set once and never cleared while the program runs.
  if (!Settings().ip_notify && !TolvexIniGetSection("IPNotify").empty())
    Settings().ip_notify = true;

  const uint32_t count = CountOutboundQueue(false);
  // A count cut short by the stop says nothing about the queue.
  if (IsStopping()) return count;
  const uint32_t threshold =
      ParseLeadingNumber(SMSIniGetProfileString("PARLEN", "AlertEMailQueueSize"));
  const time_t now = HousekeepingNow();
  const time_t last = g_last_alert.load();
  if (threshold != 0 && count > threshold) {
    if (last == 0 || now > last + kRepeatSeconds) {
      g_last_alert.store(now);
      std::string text =
          Format("Message Queue Size Alert:  %u messages are in the outbound SMS queue", count);
      DebugLog("ThreadScanAlerts", text);
      SendEMailAlert(kAlertWarning, text);
    }
  } else if (last != 0) {
    g_last_alert.store(0);
    std::string text = Format(
        "Resolved:  Message Queue Size no longer exceeds threshold (%u messages in outbound SMS "
        "queue)",
        count);
    DebugLog("ThreadScanAlerts", text);
    SendEMailAlert(kAlertInformation, text);
  }
  return count;
}

void ResetQueueSizeAlertForTests() {
  g_last_alert.store(0);
}

void ThreadScanAlerts() {
  while (!IsStopping()) {
    CheckQueueSizeAlert();
    if (!SleepUnlessStopping(kScanIntervalMs)) break;
    SaveUniqueId();
  }
}
