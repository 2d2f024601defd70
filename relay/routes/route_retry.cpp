// Retry schedules of the route queue.
#include "relay/routes/route_retry.h"

#include <cstdlib>

#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "relay/routes/route_services.h"
#include "text/text_compare.h"

namespace routes {
namespace {

// atol of a key, def when absent in both files.
long ReadLong(std::string_view key, long def) {
  std::string v = ReadRetryKey(key);
  // The default replaces an empty value only. Text that is no number goes through atol and counts
  // as 0.
  return v.empty() ? def : std::atol(v.c_str());
}

}  // namespace

std::string ReadRetryKey(std::string_view key) {
  std::string v = TolvexIniGetProfileString("TOLVEX", key, "", 100);
  if (v.empty()) v = SMSIniGetProfileString("PARLEN", key, "", 100);
  return v;
}

// The wait in seconds is RetryDelay times the multiplier times the attempts past the threshold.
// With the defaults 30, 1 and 2, one attempt waits 0, two wait 30 and three wait 60.
bool IsRetryDue(uint32_t n, const SystemTime& last) {
  if (n == 0 || last.year == 0) return true;
  uint32_t d = static_cast<uint32_t>(ReadLong("RetryDelay", 30));
  uint32_t m = static_cast<uint32_t>(ReadLong("RetryDelayMultiplier", 1));
  uint32_t a = static_cast<uint32_t>(ReadLong("RetryDelayAfterAttempts", 2));
  uint32_t x = static_cast<uint32_t>(ReadLong("RetryDelayMax", 0));
  // Lowers the threshold so that the delay begins with the named attempt itself. The test keeps 0
  // from wrapping.
  if (a != 0) --a;
  uint64_t w = 0;
  if (n > a) {
    // A multiplier of 0 gives the same RetryDelay each time. The product is formed in 64 bits so
    // that it does not wrap.
    w = static_cast<uint64_t>(m != 0 ? static_cast<uint64_t>(m) * (n - a) : 1) * d;
    // A maximum of 0 means no cap; with 45, the third attempt waits 45 instead of 60.
    if (x != 0 && x < w) w = x;
  }
  return RouteNow() >= SystemTimeToUnix(last) + static_cast<time_t>(w);
}

time_t GetQueueFileCreationTime(int fd) {
  platform::FileInfo info = platform::StatFd(fd);
  if (!info.exists) return 0;
  return static_cast<time_t>(DataFileMadeNs(info) / 1000000000);
}

bool IsRetryMaxAgeExceeded(int fd) {
  const time_t created = GetQueueFileCreationTime(fd);
  // Unreadable times must not make an entry look as old as 1970 and expire it.
  if (created == 0) return false;
  long age = ReadLong("RetryMaxAge", 1440);
  // The age is in minutes, by default 1440, one day. An entry exactly that old is not yet
  // exceeded.
  return created + static_cast<time_t>(age) * 60 < RouteNow();
}

time_t GetInitRetryTime(uint32_t f) {
  time_t t = RouteNow();
  if (f == 0) return t;
  // Without InitRetryDelay the pause grows by 20 seconds per failure up to the maximum: 3 failures
  // give 60, and 15 or more give 300. A maximum of 0 means no pause here, but no cap in the
  // schedule below.
  if (ReadRetryKey("InitRetryDelay").empty()) {
    uint32_t max = static_cast<uint32_t>(ReadLong("InitRetryDelayMax", 300));
    uint64_t w = static_cast<uint64_t>(20) * f;
    return t + static_cast<time_t>(max < w ? max : w);
  }
  uint32_t d = static_cast<uint32_t>(ReadLong("InitRetryDelay", 0));
  uint32_t m = static_cast<uint32_t>(ReadLong("InitRetryDelayMultiplier", 1));
  uint32_t a = static_cast<uint32_t>(ReadLong("InitRetryDelayAfterAttempts", 1));
  uint32_t x = static_cast<uint32_t>(ReadLong("InitRetryDelayMax", 300));
  if (a != 0) --a;
  // With InitRetryDelayAfterAttempts 3 the first two failures bring no pause. With InitRetryDelay
  // 10 and multiplier 1, the third then waits 10 seconds and the fourth 20.
  if (a >= f) return t;
  uint64_t w = static_cast<uint64_t>(m != 0 ? static_cast<uint64_t>(f - a) * m : 1) * d;
  if (x != 0 && x < w) w = x;
  return t + static_cast<time_t>(w);
}

bool IsInCommaList(std::string_view list, std::string_view value) {
  size_t pos = 0;
  bool first = true;
  // The bound includes the list's end, so "a," has an empty last item. An empty list matches
  // nothing, not even an empty value.
  while (pos <= list.size() && !list.empty()) {
    if (!first)
      while (pos < list.size() && list[pos] == ' ') ++pos;
    first = false;
    size_t comma = list.find(',', pos);
    std::string_view item =
        list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (EqualsNoCase(item, value)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

uint32_t ReadRouteRetryLimit() {
  // Text that is no number reads as 0 and moves on to the next key, just as a missing one does.
  long v = std::atol(TolvexIniGetProfileString("TOLVEX", "RetryMaxAttempts", "", 50).c_str());
  if (v == 0)
    v = std::atol(TolvexIniGetProfileString("TOLVEX", "VASPQRetryMaxAttempts", "", 50).c_str());
  if (v == 0) v = std::atol(SMSIniGetProfileString("PARLEN", "RetryMaxAttempts", "", 50).c_str());
  return v == 0 ? 20 : static_cast<uint32_t>(v);
}

}  // namespace routes
