// The once-a-day markers over the shared alert mails and event-log reports.
#include "gateway/common/alerts.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/file_routines.h"
#include "runtime/security.h"

namespace {

bool WrittenToday(const platform::FileInfo& info) {
  platform::LocalTime written = platform::ToLocalTime(info.write_time_ns / 1000000000LL);
  platform::LocalTime now = platform::LocalTimeNow();
  return written.year == now.year && written.month == now.month && written.day == now.day;
}

// The daily rule on one marker path, then mail and report. An empty path means no marker.
void RaiseWithMarker(const std::string& path, int level, std::string_view text) {
  if (!path.empty()) {
    platform::FileInfo info = platform::StatPath(path);
    if (info.exists && !WrittenToday(info)) {
      ::unlink(path.c_str());
      info = platform::StatPath(path);
    }
    if (info.exists) return;
    platform::UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, GetOpenSecurityAttributes()->file_mode));
    if (!fd) DebugLogF("RaiseDailyAlert", "Unable to create marker %s", path.c_str());
  }
  SendEMailAlert(level, text);
  ReportAlertEvent(level, text);
}

// An account name that can stand as one directory name below the users directory.
bool IsDirectoryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}

}  // namespace

void RaiseDailyAlert(std::string_view marker, int level, std::string_view text) {
  std::string path;
  if (IsDirectoryName(marker)) path = GetPrivateDataDirectory() + std::string(marker);
  RaiseWithMarker(path, level, text);
}

void RaiseQuotaAlert(std::string_view account, std::string_view text) {
  std::string path;
  if (IsDirectoryName(account)) {
    path = GetUsersDirectory(account) + "QUOTA.ERR";
    CreateDirectoryPath(path);
  } else {
    DebugLogF("RaiseQuotaAlert", "No marker for account name \"%.*s\"",
              static_cast<int>(account.size()), account.data());
  }
  RaiseWithMarker(path, kAlertWarning, text);
}
