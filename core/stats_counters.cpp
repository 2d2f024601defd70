// The nine statistics counters in memory: a day-of-year table per counter, mirroring the
// layout of the counter files, each under its own lock.
#include "core/stats_counters.h"

#include <array>
#include <cassert>
#include <mutex>

#include "platform/clock.h"

namespace {

constexpr int kDaysPerFile = 366;

// One counter: the 366 daily values of its year (a gauge uses index 0 only).
struct StatsCounterState {
  std::mutex lock;
  int year = 0;  // year the values belong to; 0 before first use
  std::array<uint32_t, kDaysPerFile> values{};
  bool dirty = false;  // changed since the values were last written back
};

std::array<StatsCounterState, kStatsCounterCount>& Counters() {
  static auto* counters = new std::array<StatsCounterState, kStatsCounterCount>();
  return *counters;
}

bool IsGauge(int counter) {
  return counter >= kCounterSmsQSize;
}

// Every year divisible by 4 counts as a leap year, as the counter files of all programs do.
int DayOfYear(const platform::LocalTime& t) {
  static constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int day = kDaysBefore[(t.month - 1) % 12] + t.day;
  if (t.year % 4 == 0 && t.month > 2) ++day;
  return day;
}

// Index of today's value; switches a daily counter to a new year first. Lock held.
int CurrentIndex(int counter, StatsCounterState& state) {
  platform::LocalTime now = platform::LocalTimeNow();
  if (state.year != now.year) {
    // Daily values start again with each year; a gauge keeps its value across years.
    if (!IsGauge(counter) && state.year != 0) state.values.fill(0);
    state.year = now.year;
  }
  return IsGauge(counter) ? 0 : DayOfYear(now) - 1;
}

bool ValidCounter(int counter) {
  assert(counter >= 0 && counter < kStatsCounterCount);
  return counter >= 0 && counter < kStatsCounterCount;
}

}  // namespace

void IncrementStatsCounter(int counter, uint32_t n) {
  if (!ValidCounter(counter)) return;
  StatsCounterState& state = Counters()[counter];
  std::lock_guard<std::mutex> lock(state.lock);
  state.values[CurrentIndex(counter, state)] += n;  // wraps modulo 2^32
  state.dirty = true;
}

void DecrementStatsCounter(int counter, uint32_t n) {
  if (!ValidCounter(counter)) return;
  StatsCounterState& state = Counters()[counter];
  std::lock_guard<std::mutex> lock(state.lock);
  uint32_t& value = state.values[CurrentIndex(counter, state)];
  value = value < n ? 0 : value - n;
  state.dirty = true;
}

uint32_t GetStatsCounterValue(int counter) {
  if (!ValidCounter(counter)) return 0;
  StatsCounterState& state = Counters()[counter];
  std::lock_guard<std::mutex> lock(state.lock);
  return state.values[CurrentIndex(counter, state)];
}
