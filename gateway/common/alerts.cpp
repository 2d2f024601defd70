// The once-a-day markers over the shared alert mails and event-log reports.
#include "gateway/common/alerts.h"

#include <string>

#include "quendal/directories.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"

namespace {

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
  RaiseDailyMarkedAlert(path, level, text, "RaiseDailyAlert");
}

void RaiseQuotaAlert(std::string_view account, std::string_view text) {
  std::string path;
  if (IsDirectoryName(account)) {
    path = GetUsersDirectory(account) + "QUOTA.ERR";
  } else {
    DebugLogF("RaiseQuotaAlert", "No marker for account name \"%.*s\"",
              static_cast<int>(account.size()), account.data());
  }
  RaiseDailyMarkedAlert(path, kAlertWarning, text, "RaiseDailyAlert");
}
