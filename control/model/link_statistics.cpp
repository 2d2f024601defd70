/*
 * Turns yearly files of daily message counters into text lines, one per day with messages and a
 * total after each month that had any. The public functions walk the years in order and AddYear
 * appends to one shared list, so the lines come out oldest first.
 */
#include "control/model/link_statistics.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/file_io.h"
#include "queue/stats_counters.h"

namespace control {

namespace {

constexpr int kFirstYear = 2000;
// A counter file is 1464 bytes; anything far larger is not one.
constexpr size_t kReadLimit = 65536;

constexpr const char* kMonths[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};
// Day-of-year index just past each month in a common year; leap years add one from February on.
constexpr int kMonthEnds[12] = {31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

void AddYear(const std::string& name, int year, std::vector<std::string>& lines) {
  std::string data;
  if (!platform::ReadWholeFile(GetNamedCounterPathForYear(name, year), data, kReadLimit)) return;
  // Counters past a short file's end count as 0.
  DailyCounterBuffer counters{};
  std::memcpy(counters.data(), data.data(), std::min(data.size(), counters.size()));
  const int leap = year % 4 == 0 ? 1 : 0;
  // Runs through the whole year without a reset, so each month starts where the last ended. Index
  // 59 is February 29 in 2024 (59 - 31 + 1) but March 1 in 2023.
  int index = 0;
  for (int month = 0; month < 12; ++month) {
    const int end = kMonthEnds[month] + (month >= 1 ? leap : 0);
    // Wider than the 32-bit counts, so a month's sum cannot overflow.
    uint64_t sum = 0;
    for (int day = 1; index < end; ++index, ++day) {
      const uint32_t count = GetDailyCounter(counters, index);
      if (count == 0) continue;
      sum += count;
      lines.push_back(std::string(kMonths[month]) + " " + std::to_string(day) + ", " +
                      std::to_string(year) + "\t" + std::to_string(count) + " messages");
    }
    if (sum != 0)
      lines.push_back("   TOTAL - " + std::string(kMonths[month]) + " " + std::to_string(year) +
                      "\t" + std::to_string(sum) + " messages");
  }
}

}  // namespace

std::vector<std::string> LinkStatisticsLines(const std::string& interface_name, int last_year) {
  std::vector<std::string> lines;
  for (int year = kFirstYear; year <= last_year; ++year) AddYear(interface_name, year, lines);
  return lines;
}

std::vector<std::string> LinkStatisticsLines(const std::string& interface_name) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900.
  return LinkStatisticsLines(interface_name, local.tm_year + 1900);
}

}  // namespace control
