// The send windows: the times of recent sends per key, under one lock, bounded in size.
#include "relay/pages/page_send_limits.h"

#include <time.h>

#include <cctype>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>

#include "quendal/ini_access.h"
#include "text/value_rules.h"

namespace relay_pages {
namespace {

using Clock = std::chrono::steady_clock;

// A window never holds more keys than this: the least recently used go first.
constexpr size_t kMaxKeys = 20000;

// Each list of times runs from oldest to newest, because Take reads the clock and appends under
// the lock. The trimming from the front depends on that order.
struct Windows {
  std::mutex mutex;
  std::map<const SendWindow*, std::map<std::string, std::deque<Clock::time_point>>> sends;
};

Windows& State() {
  static Windows windows;
  return windows;
}

// Keys are cut to 250 bytes, so longer ones that agree that far share one count.
std::string Upper(std::string_view text) {
  std::string out(text.substr(0, 250));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void Prune(std::map<std::string, std::deque<Clock::time_point>>& keys, Clock::time_point since) {
  for (auto it = keys.begin(); it != keys.end();) {
    while (!it->second.empty() && it->second.front() <= since) it->second.pop_front();
    // Dropping keys without sends here is what lets the loop below call back() on every remaining
    // list.
    it = it->second.empty() ? keys.erase(it) : std::next(it);
  }
  while (keys.size() >= kMaxKeys) {
    auto oldest = keys.begin();
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      // The newest send decides a key's age, so a key used a moment ago outlives one with older
      // sends only.
      if (it->second.back() < oldest->second.back()) oldest = it;
    }
    keys.erase(oldest);
  }
}

// Text without a usable number, 0 and anything above 1000000 all give the fallback.
unsigned ReadLimit(const char* key, unsigned fallback) {
  const long long n = ParseLeadingNumber(TolvexIniGetProfileString("TOLVEX", key, "", 32));
  return n >= 1 && n <= 1000000 ? static_cast<unsigned>(n) : fallback;
}

}  // namespace

// A refused try is not recorded, so repeated tries do not push the next permitted time further
// away.
bool SendWindow::Take(std::string_view key, unsigned limit, Clock::time_point* next) {
  Windows& s = State();
  std::lock_guard lock(s.mutex);
  auto& keys = s.sends[this];
  const Clock::time_point now = Clock::now();
  const std::string name = Upper(key);
  auto found = keys.find(name);
  if (found != keys.end()) {
    auto& times = found->second;
    while (!times.empty() && times.front() <= now - window_) times.pop_front();
    // With limit 3, a one-hour window and sends at 10:00, 10:10 and 10:20, a try at 10:30 is
    // refused until 11:00. If the limit has since dropped to 2, the index moves to the 10:10 send
    // and the answer is 11:10. A limit of at least 1 keeps the index inside the list.
    if (times.size() >= limit) {
      // The send that would leave the window first, counted from the newest `limit` sends.
      if (next) *next = times[times.size() - limit] + window_;
      return false;
    }
  } else {
    // Only a new key makes the map grow, so the walk over all keys is left to this case; a known
    // key has just its own times trimmed.
    Prune(keys, now - window_);
  }
  keys[name].push_back(now);
  return true;
}

void SendWindow::Refund(std::string_view key) {
  Windows& s = State();
  std::lock_guard lock(s.mutex);
  auto& keys = s.sends[this];
  auto found = keys.find(Upper(key));
  if (found == keys.end()) return;
  // Keys are not kept with an empty list, so there is a time to remove; the next line keeps it
  // that way.
  found->second.pop_back();
  if (found->second.empty()) keys.erase(found);
}

void SendWindow::ClearForTests() {
  Windows& s = State();
  std::lock_guard lock(s.mutex);
  s.sends.erase(this);
}

SendWindow& RecoveryByNumber() {
  static SendWindow window(std::chrono::hours(1));
  return window;
}

SendWindow& RecoveryByAddress() {
  static SendWindow window(std::chrono::hours(1));
  return window;
}

RecoveryLimits ReadRecoveryLimits() {
  RecoveryLimits limits;
  // The member defaults serve as fallbacks, so they are set in one place.
  limits.per_number = ReadLimit("PasswordRecoveryPerNumber", limits.per_number);
  limits.per_address = ReadLimit("PasswordRecoveryPerAddress", limits.per_address);
  return limits;
}

std::string LocalTimeAfter(Clock::time_point when) {
  // A steady clock has no time of day, so the remaining wait is added to the wall clock. A moment
  // already past counts as no wait. At 14:05:20 a wait of 40 seconds shows 14:06, and one of 41
  // seconds shows 14:07.
  const auto wait = std::chrono::ceil<std::chrono::seconds>(when - Clock::now());
  // Rounded up to the minute, so the time shown has passed when the user tries again.
  time_t at = ::time(nullptr) + (wait.count() > 0 ? wait.count() : 0) + 59;
  struct tm local {};
  ::localtime_r(&at, &local);
  char text[8];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

}  // namespace relay_pages
