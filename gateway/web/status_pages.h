// The administration pages that report on the running system: /ADMIN/STATUS, /ADMIN/XMLSTATUS
// and /ADMIN/LOGFILES. They only read what the interfaces, counters, SMPP server and relay
// leave on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct WebRequest;

// The pages; the caller has checked the administrator's access. Each answers the request.
void ShowStatusPage(WebRequest& request);
void ShowXmlStatus(WebRequest& request);
void ShowLogFilesPage(WebRequest& request);

struct CounterFigures {
  uint32_t today = 0;
  uint32_t seven_days = 0;
  uint32_t thirty_days = 0;
};

// Figures of a daily counter on the given date: today's slot and the sums of the 7 and 30
// slots ending with it, going on into the previous year's file from 31 December backwards.
// path_of_year names the counter file of a year; a missing or short file counts as zeros.
CounterFigures ReadDailyCounterFigures(const std::function<std::string(int year)>& path_of_year,
                                       int year, int month, int day);

// A statistics counter of STATS/ by name (SMSSUBMIT, MMSIN-USER ...); a name holding both
// "SMS" and "QSIZE" is a gauge, all three figures its current value. Today's date.
CounterFigures ReadStatsCounter(std::string_view name);
// The named counter of an interface, or of an outbound MMS route. Today's date.
CounterFigures ReadConnectionCounter(std::string_view interface_name);
CounterFigures ReadRouteCounter(std::string_view route_name);
// The last error text of an outbound MMS route, empty when none.
std::string ReadRouteError(std::string_view route_name);
// Messages waiting to be sent: the SMSQSIZE gauge and the *.REQ files of the MMSQ__ folders
// of the outbound queue.
uint32_t GetOutboundQueueSize();
