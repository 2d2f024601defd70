// Alerts and their once-a-day markers.
#include "core/alerts.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/config_values.h"
#include "core/event_log.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"

namespace {

void ReportUnlessDisabled(int level, std::string_view text) {
  if (IsYes(SMSIniGetProfileString("PARLEN", "DisableEventLog", "No"))) return;
  ReportEventLog(level, text);
}

// Compares local calendar dates, not a 24-hour span: a marker written at 23:59 is already stale at
// 00:01.
bool WrittenToday(const platform::FileInfo& info) {
  platform::LocalTime written = platform::ToLocalTime(info.write_time_ns / 1000000000LL);
  platform::LocalTime now = platform::LocalTimeNow();
  return written.year == now.year && written.month == now.month && written.day == now.day;
}

}  // namespace

void RaiseAlert(int level, std::string_view text) {
  ReportUnlessDisabled(level, text);
}

void RaiseDailyAlert(std::string_view marker, int level, std::string_view text) {
  std::string path = GetPrivateDataDirectory() + std::string(marker);
  platform::FileInfo info = platform::StatPath(path);
  // A stale marker has to be removed, not just reopened: the open below has no O_TRUNC and writes
  // nothing, so an old file would keep its old write time.
  if (info.exists && !WrittenToday(info)) {
    ::unlink(path.c_str());
    info = platform::StatPath(path);
  }
  if (info.exists) return;
  // A marker that cannot be made still lets the alert through.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, platform::kFileMode));
  // Closed while still empty, since only the file's existence and write time are ever looked at.
  // The marker is made even when DisableEventLog then suppresses the report.
  fd.reset();
  ReportUnlessDisabled(level, text);
}
