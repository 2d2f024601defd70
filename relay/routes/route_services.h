// What the route queue calls of the rest of the relay, as one table of routines. The relay fills
// it at start-up with its own; tests put recording stand-ins in its place.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace routes {

struct RouteServices {
  // The relay's debug log (tag, text).
  std::function<void(std::string_view, std::string_view)> debug_log;
  // One line of the daily activity log: kind, origin, sender, recipient, status, file, size.
  std::function<void(std::string_view, std::string_view, std::string_view, std::string_view,
                     std::string_view, std::string_view, uint64_t)>
      log_activity;
  // The route's error file: a text writes it, none or empty removes it.
  std::function<void(std::string_view, std::optional<std::string_view>)> write_route_error_file;
  // The route the outbound routing table gives (routing sender, recipient, the asking route,
  // which wins a tie), empty for none.
  std::function<std::string(std::string_view, std::string_view, std::string_view)>
      check_outbound_routing;
  // A delivery report to the sender: sender, recipient, message id, subject, first and second
  // reply-applic id (empty for none), status, status text.
  std::function<void(std::string_view, std::string_view, std::string_view, std::string_view,
                     std::string_view, std::string_view, std::string_view, std::string_view)>
      write_mm4_delivery_report;
  // Accounting events "MMSOut" / "MMSOutFailed": sender, recipient, message id, size, route.
  std::function<void(std::string_view, std::string_view, std::string_view, uint64_t,
                     std::string_view)>
      mms_accounting_out;
  std::function<void(std::string_view, std::string_view, std::string_view, uint64_t,
                     std::string_view)>
      mms_accounting_out_failed;
  // Route health alerts: (route, detail) and (route).
  std::function<void(std::string_view, std::string_view)> report_route_error;
  std::function<void(std::string_view)> report_route_recovered;
  // Account credit of the route and the counters of delivered recipients.
  std::function<void(std::string_view, uint32_t)> check_vasp_out_quota;
  std::function<void(int, uint32_t)> increment_stats_counter;
  std::function<void(std::string_view, uint32_t)> add_named_daily_counter;
  std::function<std::string()> host_name;
  std::function<uint32_t()> next_unique_id;
  // Serves the MMS-to-SMS retrieval site on a listening socket until the socket is shut down;
  // runs on a thread of its own and closes the socket at its end. False when it could not be
  // started. Unset: a placeholder that accepts and closes connections.
  std::function<bool(int, std::string_view)> start_mmssms_listener;
  // Address the retrieval site binds to (dotted); empty or unset: every address.
  std::function<std::string()> bind_address;
  // The phone number ("+" form) the MSISDN header of a request head names, when the peer is a
  // trusted MSISDN source; empty otherwise. Unset: empty.
  std::function<std::string(std::string_view head, std::string_view peer)> trusted_msisdn;
  // Clocks: steady milliseconds and seconds since 1970.
  std::function<uint64_t()> steady_ms;
  std::function<time_t()> now;
};

// The process-wide table. Set it up before the supervisor starts; read-only afterwards.
RouteServices& Services();
// Puts the built-in defaults back: the relay core's debug and activity logs, route error files,
// route alerts and counters, clocks and unique ids. The routines the relay core does not offer
// yet do nothing by default (outbound routing, delivery reports, accounting, the VASP quota)
// until the relay fills them in.
void ResetRouteServices();

// Shorthands over the table.
void RouteDebug(std::string_view tag, std::string_view text);
void RouteDebugF(std::string_view tag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
uint32_t RouteTickCount();  // steady milliseconds as a 32-bit tick (wraps)
time_t RouteNow();

}  // namespace routes
