// The relay's counter profile over the shared counter files.
#include "relay/core/relay_counters.h"

namespace {

// Indexed by RelayCounterKind, so the order must follow the enum: entry 4 is MMSOUT-SMTP because
// kRelayMmsOutSmtp is 4.
constexpr const char* kRelayCounterNames[kRelayCounterKindCount] = {
    "MMSIN-USER", "MMSIN-VASP", "MMSOUT-TOLVEX", "MMSOUT-VASP", "MMSOUT-SMTP", "MMSRETRIEVED"};

// GetRouteCounterPath and AddRouteDailyCounter both take the name from here, so the path handed
// out and the counter incremented stay the same file.
std::string RouteCounterName(std::string_view route) {
  return "TOLVEXROUTE--" + std::string(route);
}

}  // namespace

void InitCounterFiles() {
  StatsCounterProfile profile;
  profile.daily_names = kRelayCounterNames;
  profile.daily_count = kRelayCounterKindCount;
  profile.with_gauges = false;
  profile.write_through = true;
  profile.keep_short_files = true;
  profile.named_counters_ignore_case = true;
  SetStatsCounterProfile(profile);
}

std::string GetRouteCounterPath(std::string_view route) {
  return GetNamedCounterPath(RouteCounterName(route));
}

void AddRouteDailyCounter(std::string_view route, uint32_t n) {
  AddNamedDailyCounter(RouteCounterName(route), n);
}
