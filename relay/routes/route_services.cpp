// The default table of relay routines the route queue calls.
#include "relay/routes/route_services.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/clock.h"
#include "queue/queue_file.h"
#include "relay/core/relay_alerts.h"
#include "relay/core/relay_counters.h"
#include "relay/core/relay_logs.h"
#include "runtime/debug_log.h"

namespace routes {
namespace {

// Routines without a default body here, start_mmssms_listener, bind_address and trusted_msisdn,
// stay unset. Calling an empty std::function throws, so callers must test these first.
RouteServices MakeDefaults() {
  RouteServices s;
  s.debug_log = [](std::string_view tag, std::string_view text) { DebugLog(tag, text); };
  s.log_activity = [](std::string_view kind, std::string_view origin, std::string_view sender,
                      std::string_view recipient, std::string_view status, std::string_view file,
                      uint64_t size) {
    LogActivity(kind, origin, sender, recipient, status, file, static_cast<uint32_t>(size));
  };
  s.write_route_error_file = [](std::string_view route, std::optional<std::string_view> text) {
    WriteRouteErrorFile(route, text.value_or(""));
  };
  // An empty answer means that the routing table names no route.
  s.check_outbound_routing = [](std::string_view, std::string_view, std::string_view) {
    return std::string();
  };
  // Empty bodies rather than unset members, so a call does nothing instead of throwing.
  s.write_mm4_delivery_report = [](auto, auto, auto, auto, auto, auto, auto, auto) {};
  s.mms_accounting_out = [](auto, auto, auto, uint64_t, auto) {};
  s.mms_accounting_out_failed = [](auto, auto, auto, uint64_t, auto) {};
  s.report_route_error = [](std::string_view route, std::string_view detail) {
    ReportRouteError(route, detail);
  };
  s.report_route_recovered = [](std::string_view route) { ReportRouteRecovered(route); };
  s.check_vasp_out_quota = [](std::string_view, uint32_t) {};
  s.increment_stats_counter = [](int kind, uint32_t n) { IncrementStatsCounter(kind, n); };
  s.add_named_daily_counter = [](std::string_view route, uint32_t n) {
    AddRouteDailyCounter(route, n);
  };
  s.host_name = [] { return std::string("davizivov"); };
  s.next_unique_id = [] { return GetNextUniqueId(); };
  s.steady_ms = [] { return platform::SteadyMillis(); };
  s.now = [] { return time(nullptr); };
  return s;
}

}  // namespace

RouteServices& Services() {
  // The first call builds the table, and the language makes that happen once even when several
  // threads arrive together.
  static RouteServices* services = new RouteServices(MakeDefaults());  // threads may outlive exit
  return *services;
}

void ResetRouteServices() {
  // Assigns into the existing table, so references from Services stay valid, but routines set
  // earlier are lost. No other thread may be calling through the table meanwhile.
  Services() = MakeDefaults();
}

void RouteDebug(std::string_view tag, std::string_view text) {
  Services().debug_log(tag, text);
}

void RouteDebugF(std::string_view tag, const char* format, ...) {
  char buf[2048];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the length the full text needs, not what it wrote. A text of 3000 characters
  // is therefore cut to the 2047 that the buffer holds.
  RouteDebug(tag, std::string_view(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)));
}

uint32_t RouteTickCount() {
  // Wraps after about 49.7 days, so compare two ticks by unsigned subtraction, not by which is
  // larger.
  return static_cast<uint32_t>(Services().steady_ms());
}

// Reads the clock through the table, so a replaced now routine moves the retry schedules too.
time_t RouteNow() {
  return Services().now();
}

}  // namespace routes
