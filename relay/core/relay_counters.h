// The relay's statistics counters over the shared counter files of queue/stats_counters.h:
// six relay-wide daily counters in STATS/<name>-<year>.CTR, written through at every increment
// (IncrementStatsCounter with the kinds below), and one daily counter per outbound route in
// TOLVEXROUTE--<route>-<year>.CTR, buffered and written by FlushStatsCounters once a second.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "queue/stats_counters.h"

enum RelayCounterKind : int {
  kRelayMmsInUser = 0,       // MMSIN-USER: received from phone users
  kRelayMmsInVasp = 1,       // MMSIN-VASP: received from VASP accounts
  kRelayMmsOutTolvex = 2,    // MMSOUT-TOLVEX: delivered to phones of this relay
  kRelayMmsOutVasp = 3,      // MMSOUT-VASP: sent over outbound routes
  kRelayMmsOutSmtp = 4,      // MMSOUT-SMTP: sent as e-mail
  kRelayMmsRetrieved = 5,    // MMSRETRIEVED: retrieved by phones
  kRelayCounterKindCount = 6,
};

// Makes IncrementStatsCounter, FlushStatsCounters and CloseStatsCounters the relay's: the six
// kinds above, written through, route files one per name whatever its case. main, once, before
// any thread starts.
void InitCounterFiles();

// The route's counter file for the current year.
std::string GetRouteCounterPath(std::string_view route);
// Adds n to today's counter of the route; reaches its file within a second. Any thread.
void AddRouteDailyCounter(std::string_view route, uint32_t n);
