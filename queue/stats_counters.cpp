// Statistics counters and named counters: 1464-byte counter files mirrored in memory, updated
// under one lock per counter and written back in place by the main loop.
#include "queue/stats_counters.h"

#include <fcntl.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/data_root.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "quendal/directories.h"
#include "queue/queue_walk.h"
#include "runtime/debug_log.h"
#include "runtime/file_retry.h"
#include "runtime/security.h"
#include "text/text_search.h"

namespace {

constexpr time_t kNamedCounterIdleSeconds = 300;

std::atomic<time_t (*)()> g_clock{nullptr};

time_t NowSeconds() {
  time_t (*clock)() = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : std::time(nullptr);
}

struct Today {
  int year = 0;
  int index = 0;  // day of the year - 1
};

// Converting the time costs more than the update itself, so each thread keeps the last second's
// result.
Today TodayNow() {
  thread_local time_t cached_second = -1;
  thread_local Today cached;
  time_t now = NowSeconds();
  if (now != cached_second) {
    platform::LocalTime t = platform::ToLocalTime(now);
    cached.year = t.year;
    cached.index = DayOfYearIndex(t.year, t.month, t.day);
    cached_second = now;
  }
  return cached;
}

StatsCounterProfile g_profile;

constexpr const char* kGatewayDailyPrefixes[] = {"SMSSUBMIT", "SMSSENT",  "SMSRECEIVED",
                                                 "SMSFAILED", "SMSRETRY", "MMSIN-MODEM"};

int DailyCount() {
  return g_profile.daily_names ? g_profile.daily_count : kCounterSmsQSize;
}

bool IsGauge(int counter) {
  return g_profile.with_gauges && counter >= DailyCount();
}

int CounterCount() {
  int n = DailyCount() + (g_profile.with_gauges ? kStatsCounterCount - kCounterSmsQSize : 0);
  return n < kStatsCounterCount ? n : kStatsCounterCount;
}

bool ValidCounter(int counter) {
  assert(counter >= 0 && counter < CounterCount());
  return counter >= 0 && counter < CounterCount();
}

std::string CounterFileName(int counter, int year) {
  static constexpr const char* kGaugeNames[] = {"SMSQSIZE.CTR", "SMSINQSIZE.CTR",
                                                "SMSRCPTQSIZE.CTR"};
  if (IsGauge(counter)) return kGaugeNames[counter - DailyCount()];
  const char* prefix =
      g_profile.daily_names ? g_profile.daily_names[counter] : kGatewayDailyPrefixes[counter];
  char name[96];
  std::snprintf(name, sizeof name, "%s-%u.CTR", prefix, static_cast<unsigned>(year));
  return name;
}

std::string StatsDirectory() {
  return GetPrivateDataDirectory() + "STATS";
}

// One of the nine statistics counters.
struct CounterState {
  std::mutex lock;
  platform::UniqueFd file;
  int file_year = 0;  // year of the open file's name
  DailyCounterBuffer buffer{};
  bool dirty = false;
  bool open_failed = false;  // so a lasting failure is logged once, not per update
};

std::array<CounterState, kStatsCounterCount>& Counters() {
  // Never destroyed: threads may still count while static objects go away at exit.
  static auto* counters = new std::array<CounterState, kStatsCounterCount>();
  return *counters;
}

// Lock held.
bool OpenCounterLocked(int counter, CounterState& state, int year) {
  std::string dir = StatsDirectory();
  platform::MakeDirectory(dir);
  std::string path = dir + "/" + CounterFileName(counter, year);
  platform::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, GetOpenSecurityAttributes()->file_mode));
  if (!fd) {
    if (!state.open_failed) {
      DebugLogF("StatsCounter", "Unable to open %s: %s", path.c_str(), std::strerror(errno));
    }
    state.open_failed = true;
    return false;
  }
  state.open_failed = false;
  size_t done = 0;
  ReadFileWithRetry(fd.get(), state.buffer.data(), state.buffer.size(), &done);
  if (done < state.buffer.size()) {
    // New, truncated or damaged: the file starts again from zero, or from the counts it holds.
    if (!g_profile.keep_short_files) done = 0;
    std::fill(state.buffer.begin() + static_cast<ptrdiff_t>(done), state.buffer.end(), 0);
    WriteDailyCounterFile(fd.get(), state.buffer);
    ::fsync(fd.get());
  }
  state.file = std::move(fd);
  state.file_year = year;
  state.dirty = false;
  return true;
}

// Lock held. Moves the counter to the file of the current year and opens it when needed; true
// when a file is open afterwards.
bool EnsureCurrentLocked(int counter, CounterState& state, const Today& today) {
  if (state.file && state.file_year != today.year) {
    if (state.dirty) WriteDailyCounterFile(state.file.get(), state.buffer);
    state.file.reset();
    state.dirty = false;
    // A gauge re-reads its value from the same file; a daily counter starts a new year.
    if (!IsGauge(counter)) state.buffer.fill(0);
  }
  if (state.file) return true;
  return OpenCounterLocked(counter, state, today.year);
}

template <typename Change>
void UpdateCounter(int counter, Change change) {
  if (!ValidCounter(counter)) return;
  CounterState& state = Counters()[counter];
  std::lock_guard<std::mutex> lock(state.lock);
  // The date is read under the lock so two threads around midnight cannot switch the file back.
  Today today = TodayNow();
  if (!EnsureCurrentLocked(counter, state, today)) return;  // dropped, as the file is missing
  int index = IsGauge(counter) ? 0 : today.index;
  SetDailyCounter(state.buffer, index, change(GetDailyCounter(state.buffer, index)));
  if (g_profile.write_through) {
    // The one counter in place: a count is in the file before the call returns.
    if (::pwrite(state.file.get(), state.buffer.data() + index * 4, 4, index * 4) == 4) return;
  }
  state.dirty = true;
}

// Named counters: entries newest first, found through the index by exact path.
struct NamedCounterCache {
  std::mutex lock;        // entries and their fields
  std::mutex flush_lock;  // one writer-back at a time, so a file is never closed under a write
  std::list<std::unique_ptr<NamedCounter>> entries;
  std::unordered_map<std::string, NamedCounter*> by_path;
};

NamedCounterCache& NamedCounters() {
  static auto* cache = new NamedCounterCache();
  return *cache;
}

std::string NamedCounterPathFor(std::string_view name, int year) {
  std::string path = GetPrivateDataDirectory();
  for (char c : name) path += (c == ':' || c == '/' || c == '\\') ? '-' : c;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "-%d.CTR", year);
  return path + suffix;
}

// A sending thread counts every message under one name: its path is worked out again only when
// the name, the year or the data root changes. The root is made when the path is; should it go
// later, the counter's open makes it again.
const std::string& KeptNamedCounterPath(std::string_view name, int year) {
  struct Kept {
    std::string root;
    std::string name;
    int year = 0;
    std::string path;
  };
  thread_local Kept kept;
  std::string root = platform::DataRoot();
  if (kept.path.empty() || kept.year != year || kept.name != name || kept.root != root) {
    kept.path = NamedCounterPathFor(name, year);
    kept.root = std::move(root);
    kept.name = name;
    kept.year = year;
  }
  return kept.path;
}

std::string NamedCounterKey(const std::string& path) {
  if (!g_profile.named_counters_ignore_case) return path;
  std::string key = path;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// The name an existing file of the directory has for path when it differs only in case, so
// counters of one route written under two spellings stay in one file across restarts.
std::string ExistingSpelling(const std::string& path) {
  if (platform::StatPath(path).exists) return path;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (const platform::DirEntry& e : platform::ListDirectoryNames(dir + "/", "*")) {
    if (!e.is_dir && e.name.size() == name.size() &&
        ::strncasecmp(e.name.c_str(), name.c_str(), name.size()) == 0) {
      return path.substr(0, slash + 1) + e.name;
    }
  }
  return path;
}

}  // namespace

void SetStatsCounterProfile(const StatsCounterProfile& profile) {
  g_profile = profile;
}

int CounterDaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && year % 4 == 0) return 29;
  return kDays[month - 1];
}

int DayOfYearIndex(int year, int month, int day) {
  static constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  assert(month >= 1 && month <= 12 && day >= 1 && day <= 31);
  if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
  int day_of_year = kDaysBefore[month - 1] + day;
  if (year % 4 == 0 && month > 2) ++day_of_year;
  return day_of_year - 1;
}

uint32_t GetDailyCounter(const DailyCounterBuffer& buffer, int index) {
  assert(index >= 0 && index < kDailyCounterDays);
  const uint8_t* p = buffer.data() + index * 4;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void SetDailyCounter(DailyCounterBuffer& buffer, int index, uint32_t value) {
  assert(index >= 0 && index < kDailyCounterDays);
  uint8_t* p = buffer.data() + index * 4;
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

bool WriteDailyCounterFile(int fd, const DailyCounterBuffer& buffer) {
  // One positioned write: the file keeps its inode and size, and a reader sees each page old or
  // new.
  ssize_t n = ::pwrite(fd, buffer.data(), buffer.size(), 0);
  if (n == static_cast<ssize_t>(buffer.size())) return true;
  // Short or failed: the retrying writer rides out interruptions and resource shortages.
  size_t done = 0;
  if (::lseek(fd, 0, SEEK_SET) == 0 &&
      WriteFileWithRetry(fd, buffer.data(), buffer.size(), &done) && done == buffer.size()) {
    return true;
  }
  DebugLogF("WriteDailyCounterFile", "Counter file write failed: %s", std::strerror(errno));
  return false;
}

void InitStatsCounters() {
  for (CounterState& state : Counters()) {
    std::lock_guard<std::mutex> lock(state.lock);
    state.file.reset();
    state.file_year = 0;
    state.buffer.fill(0);
    state.dirty = false;
    state.open_failed = false;
  }
  {
    NamedCounterCache& cache = NamedCounters();
    std::scoped_lock lock(cache.flush_lock, cache.lock);
    cache.by_path.clear();
    cache.entries.clear();
  }
  // The gauges are rebuilt from the queues. A leftover gauge file is zeroed in place rather than
  // deleted, so a reader holding it open sees the new counts too.
  const DailyCounterBuffer zero{};
  for (int gauge : {kCounterSmsQSize, kCounterSmsInQSize, kCounterSmsRcptQSize}) {
    std::string path = StatsDirectory() + "/" + CounterFileName(gauge, 0);
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) continue;
    if (!WriteDailyCounterFile(fd.get(), zero) ||
        ::ftruncate(fd.get(), static_cast<off_t>(zero.size())) != 0) {
      DebugLogF("InitStatsCounters", "Unable to reset %s: %s", path.c_str(), std::strerror(errno));
    }
  }
  CountQueuedFiles();
}

void IncrementStatsCounter(int counter, uint32_t n) {
  UpdateCounter(counter, [n](uint32_t value) { return value + n; });  // wraps modulo 2^32
}

void DecrementStatsCounter(int counter, uint32_t n) {
  UpdateCounter(counter, [n](uint32_t value) { return value < n ? 0 : value - n; });
}

uint32_t GetStatsCounterValue(int counter) {
  if (!ValidCounter(counter)) return 0;
  CounterState& state = Counters()[counter];
  std::lock_guard<std::mutex> lock(state.lock);
  Today today = TodayNow();
  EnsureCurrentLocked(counter, state, today);
  return GetDailyCounter(state.buffer, IsGauge(counter) ? 0 : today.index);
}

void FlushStatsCounters() {
  for (CounterState& state : Counters()) {
    std::lock_guard<std::mutex> lock(state.lock);
    if (!state.dirty || !state.file) continue;
    state.dirty = false;
    WriteDailyCounterFile(state.file.get(), state.buffer);
  }
  FlushNamedCounters();
}

void CloseStatsCounters() {
  FlushStatsCounters();
  for (CounterState& state : Counters()) {
    std::lock_guard<std::mutex> lock(state.lock);
    if (state.dirty && state.file) WriteDailyCounterFile(state.file.get(), state.buffer);
    state.file.reset();
    state.file_year = 0;
    state.dirty = false;
  }
  NamedCounterCache& cache = NamedCounters();
  std::scoped_lock lock(cache.flush_lock, cache.lock);
  for (auto& entry : cache.entries) {
    if (entry->dirty && entry->file) WriteDailyCounterFile(entry->file.get(), entry->counters);
    entry->file.reset();
    entry->dirty = false;
  }
}

std::string GetNamedCounterPath(std::string_view name) {
  return NamedCounterPathFor(name, TodayNow().year);
}

std::string GetNamedCounterPathForYear(std::string_view name, int year) {
  return NamedCounterPathFor(name, year);
}

void AddNamedDailyCounter(std::string_view name, uint32_t n) {
  // Path and index from one reading of the clock, so a count at New Year lands in one file.
  Today today = TodayNow();
  NamedCounter* entry = AcquireNamedCounter(KeptNamedCounterPath(name, today.year));
  if (!entry) return;
  {
    std::lock_guard<std::mutex> lock(NamedCounters().lock);
    SetDailyCounter(entry->counters, today.index,
                    GetDailyCounter(entry->counters, today.index) + n);
    entry->dirty = true;
  }
  ReleaseNamedCounter(entry);
}

NamedCounter* AcquireNamedCounter(const std::string& path_in) {
  NamedCounterCache& cache = NamedCounters();
  std::lock_guard<std::mutex> lock(cache.lock);
  NamedCounter* entry = nullptr;
  const std::string key = NamedCounterKey(path_in);
  auto found = cache.by_path.find(key);
  if (found != cache.by_path.end()) {
    entry = found->second;
  } else {
    try {
      auto made = std::make_unique<NamedCounter>();
      made->path = g_profile.named_counters_ignore_case ? ExistingSpelling(path_in) : path_in;
      cache.entries.push_front(std::move(made));
      entry = cache.entries.front().get();
      try {
        cache.by_path.emplace(key, entry);
      } catch (const std::bad_alloc&) {
        cache.entries.pop_front();
        throw;
      }
    } catch (const std::bad_alloc&) {
      DebugLogF("AcquireNamedCounter", "Out of memory for %s", path_in.c_str());
      return nullptr;
    }
  }
  const std::string& path = entry->path;
  if (!entry->file) {
    const auto mode = GetOpenSecurityAttributes()->file_mode;
    entry->file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode));
    const size_t slash = path.rfind('/');
    if (!entry->file && errno == ENOENT && slash != std::string::npos && slash > 0 &&
        platform::MakeDirectories(path.substr(0, slash)))
      entry->file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode));
    if (entry->file) {
      // A short file is read as far as it goes; the rest of the buffer keeps what it held.
      size_t done = 0;
      ReadFileWithRetry(entry->file.get(), entry->counters.data(), entry->counters.size(), &done);
    } else {
      DebugLogF("AcquireNamedCounter", "Unable to open %s: %s", path.c_str(), std::strerror(errno));
    }
  }
  if (entry->file) ++entry->use_count;
  return entry;
}

void ReleaseNamedCounter(NamedCounter* entry) {
  if (!entry) return;
  std::lock_guard<std::mutex> lock(NamedCounters().lock);
  entry->last_release = NowSeconds();
  if (entry->use_count > 0) --entry->use_count;
}

void FlushNamedCounters() {
  NamedCounterCache& cache = NamedCounters();
  std::lock_guard<std::mutex> flush_lock(cache.flush_lock);
  std::unique_lock<std::mutex> lock(cache.lock);
  // New entries go in at the front, so this walk stays valid while the lock is let go.
  for (auto& entry : cache.entries) {
    if (!entry->dirty || !entry->file) continue;
    entry->dirty = false;
    const DailyCounterBuffer copy = entry->counters;
    const int fd = entry->file.get();
    lock.unlock();
    WriteDailyCounterFile(fd, copy);
    lock.lock();
  }
  time_t now = NowSeconds();
  for (auto& entry : cache.entries) {
    // An entry changed during the writes above stays open until it has been written.
    if (entry->use_count == 0 && entry->file && !entry->dirty &&
        now - entry->last_release > kNamedCounterIdleSeconds) {
      entry->file.reset();
    }
  }
}

void SetStatsCounterClockForTests(time_t (*now)()) {
  g_clock.store(now, std::memory_order_relaxed);
}

namespace {

// Reads a counter file; false when it is missing (a short file is padded with zeros).
bool ReadCounterFile(const std::string& path, DailyCounterBuffer& buffer) {
  buffer.fill(0);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::read(fd.get(), buffer.data() + done, buffer.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Today by the clock the updates are dated with, so a reader and the writer agree on the day.
CounterFigures TodayFigures(const std::function<std::string(int)>& path_of_year) {
  platform::LocalTime now = platform::ToLocalTime(NowSeconds());
  return ReadDailyCounterFigures(path_of_year, now.year, now.month, now.day);
}

}  // namespace

CounterFigures ReadDailyCounterFigures(const std::function<std::string(int year)>& path_of_year,
                                       int year, int month, int day) {
  CounterFigures f;
  DailyCounterBuffer buffer;
  ReadCounterFile(path_of_year(year), buffer);
  int index = DayOfYearIndex(year, month, day);
  f.today = GetDailyCounter(buffer, index);
  bool previous_read = false;
  for (int back = 0; back < 30; ++back) {
    int slot = index - back;
    uint32_t value = 0;
    if (slot >= 0) {
      value = GetDailyCounter(buffer, slot);
    } else {
      if (!previous_read) {
        ReadCounterFile(path_of_year(year - 1), buffer);
        previous_read = true;
      }
      int last = DayOfYearIndex(year - 1, 12, 31);
      value = GetDailyCounter(buffer, last + 1 + slot);
    }
    if (back < 7) f.seven_days += value;
    f.thirty_days += value;
  }
  return f;
}

CounterFigures ReadStatsCounter(std::string_view name) {
  const std::string dir = StatsDirectory() + "/";
  if (FindNoCase(name, "SMS") != kNotFound && FindNoCase(name, "QSIZE") != kNotFound) {
    DailyCounterBuffer buffer;
    ReadCounterFile(dir + std::string(name) + ".CTR", buffer);
    uint32_t value = GetDailyCounter(buffer, 0);
    return {value, value, value};
  }
  return TodayFigures(
      [&](int year) { return dir + std::string(name) + "-" + std::to_string(year) + ".CTR"; });
}

CounterFigures ReadConnectionCounter(std::string_view interface_name) {
  return TodayFigures([&](int year) { return GetNamedCounterPathForYear(interface_name, year); });
}

CounterFigures ReadRouteCounter(std::string_view route_name) {
  return ReadConnectionCounter("TOLVEXROUTE--" + std::string(route_name));
}
