// Where the gateway keeps its data: the directory getters, the outbound queue directory of a
// message and the rotating subdirectories of the inbound queues.
#include <cstdio>
#include <ctime>
#include <mutex>
#include <tuple>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "queue/queue_directories.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"
#include "runtime/settings_record.h"
#include "text/value_rules.h"

namespace {

bool BulkSmsInEnabled() {
  // An absent or empty key means Yes, for the SMS-IN queue and the per-user queues alike.
  std::string value = SMSIniGetProfileString("PARLEN", "EnableBulkSmsIn", "", 16);
  return value.empty() || IsYes(value);
}

// A file counter and the current subdirectory number of one inbound queue.
struct InboundRotation {
  uint32_t file_count = 0;
  uint32_t subdirectory = 0;
};

std::mutex g_rotation_lock;
InboundRotation g_sms_in_rotation;
InboundRotation g_user_rotation;

// Starts at the current time so subdirectories of different runs do not collide, then moves
// on by one after every MaxQDirEntries files.
uint32_t NextRotationSubdirectory(InboundRotation& rotation) {
  std::lock_guard<std::mutex> lock(g_rotation_lock);
  if (rotation.file_count == 0) {
    rotation.subdirectory = static_cast<uint32_t>(std::time(nullptr));
    rotation.file_count = 1;
  } else {
    uint32_t old = rotation.file_count++;
    if (old % MaxQDirEntries() == 0) ++rotation.subdirectory;
  }
  return rotation.subdirectory;
}

std::string AppendRotation(std::string dir, uint32_t subdirectory) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X/", subdirectory);
  return dir + name;
}

}  // namespace

bool IsScheduledTimeInFuture(const ScheduledTime* time) {
  if (!time || time->year == 0) return false;
  platform::LocalTime now = platform::LocalTimeNow();
  return std::make_tuple(int{time->year}, int{time->month}, int{time->day}, int{time->hour},
                         int{time->minute}) >
         std::make_tuple(now.year, now.month, now.day, now.hour, now.minute);
}

std::string GetQueueDirectory(std::string_view route_name, std::string_view subdirectory,
                              uint32_t queue_count, const ScheduledTime* scheduled) {
  std::string base = ConfiguredDataDirectory("QDir", "Q", false);
  std::string dir = base;
  bool delayed = false;
  if (IsScheduledTimeInFuture(scheduled)) {
    char day[24];
    char minute[16];
    std::snprintf(day, sizeof day, "%04d%02d%02d", scheduled->year, scheduled->month,
                  scheduled->day);
    std::snprintf(minute, sizeof minute, "%02d%02d", scheduled->hour, scheduled->minute);
    delayed = true;
    for (const std::string& part : {std::string("DELAYQ"), std::string(day), std::string(minute)}) {
      dir.append(part);
      // MakeDirectories: on a fresh data root the queue directory itself does not exist yet,
      // and a delayed message must not go out at once for that.
      if (!platform::MakeDirectories(dir)) {
        // Queued undelayed rather than lost.
        dir = base;
        delayed = false;
        break;
      }
      dir += '/';
    }
  }

  const uint32_t max_entries = MaxQDirEntries();
  if (subdirectory.empty() && route_name.empty() && queue_count <= max_entries) return dir;

  std::string appended;
  if (!route_name.empty() && Settings().use_route_queues) {
    appended.append("RT_-_").append(route_name).append("_-_");
  }
  appended.append(subdirectory);
  ReplacePathSeparators(appended);
  if (queue_count >= max_entries &&
      (delayed || GetStatsCounterValue(kCounterSmsQSize) > max_entries)) {
    char split[16];
    std::snprintf(split, sizeof split, "###%04X", queue_count / max_entries);
    appended += split;
  }
  if (appended.empty()) return dir;
  return dir + appended + "/";
}

std::string GetSmsInQueueDirectory() {
  std::string dir = GetSmsInDirectory();
  uint64_t queued = uint64_t{GetStatsCounterValue(kCounterSmsInQSize)} +
                    GetStatsCounterValue(kCounterSmsRcptQSize);
  if (queued <= MaxQDirEntries() || !BulkSmsInEnabled()) return dir;
  return AppendRotation(std::move(dir), NextRotationSubdirectory(g_sms_in_rotation));
}

std::string GetUserBulkQueueDirectory(std::string_view user) {
  std::string dir = GetUserQueueDirectory(user);
  if (!BulkSmsInEnabled()) return dir;
  return AppendRotation(std::move(dir), NextRotationSubdirectory(g_user_rotation));
}

void ResetInboundRotationForTests() {
  std::lock_guard<std::mutex> lock(g_rotation_lock);
  g_sms_in_rotation = InboundRotation{};
  g_user_rotation = InboundRotation{};
}
