// The send limit of an outbound route, shared by all threads of the route.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace routes {

struct RouteThrottle {
  std::string name;
  uint32_t last_send = 0;               // tick of the last batch start, 0 at creation
  std::atomic<uint32_t> send_delay{0};  // ms between batch starts, 0 = no limit
  int reference_count = 0;              // under the list lock
  std::mutex lock;                      // serialises the waits of the route's threads
};

// The delay in ms of a SendLimit value: N[ blanks][/M] gives M * 1000 / N (M = 1 when absent,
// 0 or not right after the slash); 0 when N is 0 or the text does not begin with a digit.
uint32_t ParseSendLimit(std::string_view value);
// The route's throttle with one more reference (created on first open). Never null.
RouteThrottle* OpenRouteThrottle(std::string_view route);
// Gives back one reference; the last one frees the throttle.
void CloseRouteThrottle(std::string_view route);
// Blocks until the route may start its next batch (or the stop flag), then stamps the time.
// A null throttle does nothing.
void WaitRouteThrottle(RouteThrottle* throttle);
// Reads the route's SendLimit from its VASP.INI and sets the delay, logging a change.
void LoadVASPOutTickDelay(RouteThrottle* throttle);

}  // namespace routes
