// Route reports and route error files of the relay.
#include "relay/core/relay_alerts.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/file_io.h"
#include "runtime/debug_log.h"
#include "text/value_rules.h"

namespace {

constexpr size_t kReportSize = 1024;  // with the terminator
constexpr std::chrono::hours kAccountAlertPeriod{1};
// Keys raised within the hour are forgotten past this many, so no flood of names grows it.
constexpr size_t kMaxAccountAlertKeys = 10000;

struct AccountAlerts {
  std::mutex mutex;
  std::map<std::string, std::chrono::steady_clock::time_point> raised;
};

AccountAlerts& HourlyAlerts() {
  static AccountAlerts alerts;
  return alerts;
}

// True when key was not raised within the hour; it counts as raised now.
bool HourlyAlertDue(std::string_view key) {
  std::string name(key);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  AccountAlerts& a = HourlyAlerts();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(a.mutex);
  auto found = a.raised.find(name);
  if (found != a.raised.end() && now - found->second < kAccountAlertPeriod) return false;
  if (found == a.raised.end() && a.raised.size() >= kMaxAccountAlertKeys) {
    for (auto it = a.raised.begin(); it != a.raised.end();)
      it = now - it->second >= kAccountAlertPeriod ? a.raised.erase(it) : std::next(it);
    if (a.raised.size() >= kMaxAccountAlertKeys) a.raised.clear();
  }
  a.raised[name] = now;
  return true;
}

}  // namespace

void RaiseHourlyAccountAlert(std::string_view key, std::string_view text) {
  if (!HourlyAlertDue(key)) return;
  std::string report;
  AppendStringBounded(report, text, kReportSize);
  RaiseAlert(kAlertError, report);
}

void ResetHourlyAccountAlertsForTests() {
  AccountAlerts& a = HourlyAlerts();
  std::lock_guard lock(a.mutex);
  a.raised.clear();
}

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

void WriteRouteErrorFile(std::string_view route, std::string_view text) {
  std::string path = RouteErrorFilePath(route);
  if (text.empty()) {
    ::unlink(path.c_str());
    return;
  }
  // Whole or not at all: a reader never sees a mix of an old and a new text.
  if (!platform::WriteWholeFile(path, text))
    DebugLogF("WriteRouteErrorFile", "Unable to write %s", path.c_str());
}
