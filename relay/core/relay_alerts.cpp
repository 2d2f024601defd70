// Route reports and route error files of the relay.
#include "relay/core/relay_alerts.h"

#include <unistd.h>

#include "quendal/directories.h"
#include "runtime/debug_log.h"
#include "platform/file_io.h"
#include "text/value_rules.h"

namespace {

constexpr size_t kReportSize = 1024;  // with the terminator

}  // namespace

void ConfigureRelayAlerts() {
  AlertMailProfile profile;
  profile.other_level_word = "Unknown";
  SetAlertMailProfile(profile);
}

void ReportRouteError(std::string_view route, std::string_view detail) {
  std::string text = "Error initializing Tolvex Route '";
  AppendStringBounded(text, route, kReportSize);
  AppendStringBounded(text, "'.  ", kReportSize);
  AppendStringBounded(text, detail, kReportSize);
  SendEMailAlert(kAlertError, text);
  ReportAlertEvent(kAlertError, text);
}

void ReportRouteRecovered(std::string_view route) {
  std::string text = "Tolvex Route '" + std::string(route) +
                     "' successfully initiaized.  Error condition resolved.";
  SendEMailAlert(kAlertInformation, text);
  ReportAlertEvent(kAlertInformation, text);
}

std::string RouteErrorFilePath(std::string_view route) {
  std::string name = "TOLVEXROUTE--" + std::string(route);
  ReplacePathSeparators(name);
  return GetPrivateDataDirectory() + name + ".ERR";
}

void WriteRouteErrorFile(std::string_view route, std::string_view text) {
  std::string path = RouteErrorFilePath(route);
  if (text.empty()) {
    ::unlink(path.c_str());
    return;
  }
  // Whole or not at all: a reader never sees a mix of an old and a new text.
  if (!platform::WriteWholeFile(path, text)) DebugLogF("WriteRouteErrorFile", "Unable to write %s", path.c_str());
}
