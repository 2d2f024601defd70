// Statistics counters: the nine daily counters and queue-size gauges kept in 1464-byte counter
// files, the per-interface named counters, and the counter-file format they share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

enum StatsCounter : int {
  kCounterSmsSubmit = 0,
  kCounterSmsSent = 1,
  kCounterSmsReceived = 2,
  kCounterSmsFailed = 3,
  kCounterSmsRetry = 4,
  kCounterMmsInModem = 5,
  kCounterSmsQSize = 6,
  kCounterSmsInQSize = 7,
  kCounterSmsRcptQSize = 8,
  kStatsCounterCount = 9,
};

// A counter file: 366 little-endian 32-bit counters, one per day of the year, no header.
constexpr int kDailyCounterDays = 366;
constexpr size_t kDailyCounterFileSize = kDailyCounterDays * 4;  // 1464
using DailyCounterBuffer = std::array<uint8_t, kDailyCounterFileSize>;

// Index of a date in a counter file (0 = 1 January). Every year divisible by 4 is a leap year,
// 2100 included, as all programs sharing the files count it.
int DayOfYearIndex(int year, int month, int day);
// Days of a month (1-12) by the same rule: February has 29 in every year divisible by 4.
int CounterDaysInMonth(int year, int month);
uint32_t GetDailyCounter(const DailyCounterBuffer& buffer, int index);
void SetDailyCounter(DailyCounterBuffer& buffer, int index, uint32_t value);
// Rewrites the whole buffer over the start of an open counter file, in place (readers in other
// processes keep their handles); fd must not be in append mode. True when all 1464 bytes were
// written. Blocks.
bool WriteDailyCounterFile(int fd, const DailyCounterBuffer& buffer);

// What differs between the programs' statistics counters. The gateway keeps the default (its six
// daily counters and three gauges, written back by FlushStatsCounters); the relay names its own
// six daily counters, writes every change through to its file at once, keeps the counts of a
// short file and treats named-counter paths that differ only in case as one counter.
struct StatsCounterProfile {
  const char* const* daily_names = nullptr;  // file prefixes of counters 0..daily_count-1;
  int daily_count = 0;                       // null: the gateway's
  bool with_gauges = true;                   // the queue-size gauges 6..8 after them
  bool write_through = false;
  bool keep_short_files = false;
  bool named_counters_ignore_case = false;
};
// main, once, before any thread counts (daily_names must outlive every thread).
void SetStatsCounterProfile(const StatsCounterProfile& profile);

// Called once by main before any worker thread starts: resets the three gauge files, closes
// every counter, then recounts the queues into the gauges (CountQueuedFiles).
void InitStatsCounters();
// Adds n to today's counter (0-5) or to the gauge (6-8); wraps modulo 2^32. Memory only (the
// 4 bytes are written at once with a write-through profile). Any thread.
void IncrementStatsCounter(int counter, uint32_t n);
// Subtracts n, never below 0. Memory only. Any thread.
void DecrementStatsCounter(int counter, uint32_t n);
// Today's value (daily counters) or the gauge's value. Any thread.
uint32_t GetStatsCounterValue(int counter);
// Writes every changed counter back to its file, then FlushNamedCounters. Main loop, once a
// second, and at shutdown.
void FlushStatsCounters();
// At shutdown, after the last worker thread: flushes and closes every counter file.
void CloseStatsCounters();

// A counter file held open while in use, keyed by its full path. Fields are guarded by the
// named-counter lock; entries live until the program ends.
struct NamedCounter {
  std::string path;
  platform::UniqueFd file;
  time_t last_release = 0;
  int use_count = 0;
  bool dirty = false;
  DailyCounterBuffer counters{};
};

// Private data directory + name (':', '/' and '\' made '-') + "-<current year>.CTR".
std::string GetNamedCounterPath(std::string_view name);
// The same for the file of year.
std::string GetNamedCounterPathForYear(std::string_view name, int year);
// Adds n to today's counter of the named counter of name. Memory only. Any thread.
void AddNamedDailyCounter(std::string_view name, uint32_t n);
// The cached entry of path, opened (and read) when needed, its use count raised when its file is
// open; null when no memory is left. The entry stays owned by the cache. Any thread.
NamedCounter* AcquireNamedCounter(const std::string& path);
// Stamps the release time and lowers the use count (not below 0). Any thread.
void ReleaseNamedCounter(NamedCounter* entry);
// Writes back changed entries and closes files unused for more than 300 seconds.
void FlushNamedCounters();

// What the status pages show of a daily counter.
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

// A statistics counter of STATS/ by name (SMSSUBMIT, MMSIN-USER ...) as its file holds it, for
// today's local date; a name holding both "SMS" and "QSIZE" is a gauge, all three figures its
// current value. Reads the files only (what the owning service last wrote back). Any thread.
CounterFigures ReadStatsCounter(std::string_view name);
// The named counter of an interface, or of an outbound MMS route. Today's date.
CounterFigures ReadConnectionCounter(std::string_view interface_name);
CounterFigures ReadRouteCounter(std::string_view route_name);

// Replaces the clock (seconds since 1970) the counters date their updates and the readers'
// "today" with; null restores the real clock. Tests only.
void SetStatsCounterClockForTests(time_t (*now)());
