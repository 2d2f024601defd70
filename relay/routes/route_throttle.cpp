// Route throttles: one reference-counted record per route name in a process-wide list.
#include "relay/routes/route_throttle.h"

#include <list>
#include <memory>
#include <thread>

#include "quendal/ini_file.h"
#include "relay/routes/route_services.h"
#include "relay/routes/route_settings.h"
#include "runtime/stop_flag.h"
#include "text/text_compare.h"

namespace routes {
namespace {

// Open and close both cut names to this length, so routes that differ only after character 249
// share one record.
constexpr size_t kMaxName = 249;

struct ThrottleList {
  std::mutex mutex;
  std::list<std::unique_ptr<RouteThrottle>> records;  // head first
};

ThrottleList& List() {
  static ThrottleList* list = new ThrottleList();  // route threads may outlive exit
  return *list;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Works in whole milliseconds, rounded down: "5/2" gives 2 * 1000 / 5 = 400, while "2000" gives
// 1000 / 2000 = 0, which means no limit. Both numbers are capped at 2^31 as they are read, so a
// long run of digits cannot overflow the 64-bit arithmetic.
uint32_t ParseSendLimit(std::string_view v) {
  size_t i = 0;
  uint64_t n = 0;
  if (v.empty() || !IsDigit(v[0])) return 0;
  while (i < v.size() && IsDigit(v[i])) n = std::min<uint64_t>(n * 10 + (v[i++] - '0'), 1u << 31);
  if (n == 0) return 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  uint64_t m = 0;
  if (i < v.size() && v[i] == '/') {
    ++i;
    while (i < v.size() && IsDigit(v[i])) m = std::min<uint64_t>(m * 10 + (v[i++] - '0'), 1u << 31);
  }
  if (m == 0) m = 1;
  uint64_t delay = m * 1000 / n;
  return delay > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(delay);
}

// The pointer stays usable until closes have matched the opens; the last close destroys the
// record, so a thread must not touch it after giving back its own reference.
RouteThrottle* OpenRouteThrottle(std::string_view route) {
  std::string name(route.substr(0, kMaxName));
  ThrottleList& list = List();
  std::lock_guard lock(list.mutex);
  for (auto& r : list.records)
    if (EqualsNoCase(r->name, name)) {
      ++r->reference_count;
      return r.get();
    }
  auto record = std::make_unique<RouteThrottle>();
  record->name = name;
  record->reference_count = 1;
  list.records.push_front(std::move(record));
  return list.records.front().get();
}

void CloseRouteThrottle(std::string_view route) {
  std::string name(route.substr(0, kMaxName));
  ThrottleList& list = List();
  std::lock_guard lock(list.mutex);
  for (auto it = list.records.begin(); it != list.records.end(); ++it) {
    if (!EqualsNoCase((*it)->name, name)) continue;
    if ((*it)->reference_count > 0) --(*it)->reference_count;
    if ((*it)->reference_count == 0) list.records.erase(it);
    return;
  }
}

// The lock is held through the sleep, so threads of one route queue up here and each measures its
// delay from the stamp the previous one left.
void WaitRouteThrottle(RouteThrottle* throttle) {
  if (!throttle || throttle->send_delay.load() == 0) return;
  std::lock_guard lock(throttle->lock);
  // Read again because the limit may have changed while this thread waited for the lock.
  uint32_t delay = throttle->send_delay.load();
  if (delay != 0) {
    // The first wait after creation passes at once: nothing was sent yet.
    bool first = throttle->last_send == 0;
    // Bounds the wait by sleeps as well, so a tick count that stands still cannot hold the route
    // forever.
    uint64_t steps = 2ull * delay;
    for (uint64_t step = 0; !first && step < steps; ++step) {
      if (IsStopping()) break;
      // Unsigned subtraction gives the right elapsed time across a tick wrap: from 4294967290 to 5
      // is 11 ms.
      if (static_cast<uint32_t>(RouteTickCount() - throttle->last_send) >= delay) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  throttle->last_send = RouteTickCount();
  if (throttle->last_send == 0) throttle->last_send = 1;  // 0 means "never sent"
}

void LoadVASPOutTickDelay(RouteThrottle* throttle) {
  if (!throttle) return;
  std::string value =
      quendal::IniGetString(GetRouteIniPath(throttle->name), "VASP", "SendLimit", "", 1000);
  uint32_t delay = ParseSendLimit(value);
  if (delay != throttle->send_delay.load()) {
    RouteDebugF("LoadVASPOutTickDelay", "%s Tick Delay = %u", throttle->name.c_str(), delay);
    throttle->send_delay.store(delay);
  }
}

}  // namespace routes
