// Which interface may send a queued message: the route table, preferred senders, allowed users,
// message types, service-type and blocked routes, and the interface failure/recovery reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "queue/queue_file.h"

// The inputs of one routing decision, taken from the message's record by the caller.
struct RouteQuery {
  std::string_view submit_user;   // U
  std::string_view sender;        // S
  std::string_view recipient;     // R
  bool binary = false;            // B
  std::string_view service_type;  // T
};
// The query of a loaded record (views into it: keep the record alive).
RouteQuery RouteQueryFromRecord(const SMSMessageRecord& record);

// True when interface may send the message. When no_route is given it is set to 1 only when no
// configured interface at all can take the message (the caller then fails it), else 0.
// Reads the start-up tables and INI values only; any thread.
bool CheckRouteForMessage(const RouteQuery& message, std::string_view interface_name,
                          int* no_route = nullptr);
// The names of every interface that may send the message (for the route cache); the list is
// replaced. Any thread.
void GetRoutesForMessage(const RouteQuery& message, std::vector<std::string>& routes);

// AllowedUserOnly / AllowedUser<n> of the interface admit the account.
bool IsUserAllowedOnRoute(std::string_view submit_user, std::string_view interface_name);
// BinaryOrTextOnly of the interface admits a message of this kind.
bool IsMessageTypeAllowedOnRoute(std::string_view interface_name, bool binary);
// The interface is one of the sender's preferred interfaces.
bool IsPreferredSenderRoute(std::string_view sender, std::string_view interface_name);
// One route-table pattern against the recipient or, for "=service_type=...", the service type.
bool MatchRoutePattern(std::string_view pattern, std::string_view recipient,
                       std::string_view service_type);
// True when the interface must not send the message: one of its "!" routes matches, or it has
// service-type routes and none matches.
bool CheckBlockedRoute(std::string_view interface_name, std::string_view recipient,
                       std::string_view service_type);
// The interface owns the best matching service-type route (ties go to the interface asked
// about); another interface owns it.
bool IsBestServiceTypeRoute(std::string_view interface_name, std::string_view service_type);
bool HasOtherServiceTypeRoute(std::string_view interface_name, std::string_view service_type);

// Alerts and event-log entries for an interface that became unavailable / recovered.
void ReportInterfaceError(std::string_view interface_name);
void ReportInterfaceRecovered(std::string_view interface_name);

// While one lives on a thread, the interfaces' routing settings read by the checks above
// (RoutePrefOnly, Route1, AllowedUserOnly, AllowedUser<n>, BinaryOrTextOnly) are read once
// each and kept, until Forget (the thread's settings check) or the end of the scope. For a
// thread that checks many messages between two settings checks; scopes do not nest.
class RouteSettingsReuse {
 public:
  RouteSettingsReuse();
  ~RouteSettingsReuse();
  RouteSettingsReuse(const RouteSettingsReuse&) = delete;
  RouteSettingsReuse& operator=(const RouteSettingsReuse&) = delete;
  // Drops what the calling thread's scope keeps (no scope: nothing happens).
  static void Forget();
};

// AlphaSenderAddressBug of the interface (used by the modem receiver).
bool IsAlphaSenderAddressBug(std::string_view interface_name);
