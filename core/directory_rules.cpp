// Where the gateway keeps its data: the directory getters, the outbound queue directory of a
// message and the rotating subdirectories of the inbound queues.
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/config_values.h"
#include "core/gateway_settings.h"
#include "core/stats_counters.h"
#include "platform/file_io.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"

namespace {

constexpr size_t kPathValueSize = 261;  // values are read up to 260 characters

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::string ParlenValue(std::string_view key) {
  return SMSIniGetProfileString("PARLEN", key, "", kPathValueSize);
}

// A configured directory as given, else default_name under the program-data directory.
std::string ConfiguredDirectory(std::string_view key, std::string_view default_name,
                                bool create_default) {
  std::string value = ParlenValue(key);
  if (!value.empty()) return WithSlash(std::move(value));
  std::string dir = GetProgramDataDirectory();
  dir.append(default_name).append("/");
  // A failure is left for the caller's own file operation to report.
  if (create_default) platform::MakeDirectories(dir);
  return dir;
}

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

std::string GetSmsInDirectory() {
  return ConfiguredDirectory("SmsInDir", "SMS-IN", false);
}

std::string GetMMSInDirectory() {
  return ConfiguredDirectory("MMSDir", "MMS-IN", true);
}

std::string GetBulkQueueDirectory() {
  return ConfiguredDirectory("BulkQDir", "BULKQ", true);
}

std::string GetTolvexDataDirectory() {
  std::string value = TolvexIniGetProfileString("TOLVEX", "DataDir", "", kPathValueSize);
  if (!value.empty()) return WithSlash(std::move(value));
  std::string dir = GetProgramDataDirectory() + "TOLVEXDATA/";
  platform::MakeDirectories(dir);
  return dir;
}

std::string GetUsersDirectory(std::string_view user) {
  std::string dir = ConfiguredDirectory("UsersDir", "USERS", false);
  if (!user.empty()) dir.append(user).append("/");
  return dir;
}

std::string GetPHPDirectory() {
  return ConfiguredDirectory("PHPDir", "PHP", false);
}

std::string GetUserQueueDirectory(std::string_view user) {
  std::string value = ParlenValue("UsersQDir");
  std::string dir;
  if (!value.empty()) {
    dir = WithSlash(std::move(value));
    dir.append(user).append("/");
  } else {
    dir = GetUsersDirectory(user);
  }
  return dir + "Q/";
}

std::string GetUserLogDirectory(std::string_view user) {
  std::string value = ParlenValue("UsersLogDir");
  if (value.empty()) return GetUsersDirectory(user);
  std::string dir = WithSlash(std::move(value));
  dir.append(user).append("/");
  return dir;
}

std::string GetMessageIdTrackingDir() {
  return ConfiguredDirectory("MessageIDTrackingDir", "SMPPData", true);
}

std::string BadQueueFileDirectory() {
  return GetPrivateDataDirectory() + "BADQ/";
}

std::string GetQueueDirectory(std::string_view route_name, std::string_view subdirectory,
                              uint32_t queue_count, const ScheduledTime* scheduled) {
  std::string base = ConfiguredDirectory("QDir", "Q", false);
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
