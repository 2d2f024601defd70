// Wall-clock and steady time in the forms the system uses.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

// Broken-down time with milliseconds; month 1..12, day_of_week 0 = Sunday.
struct LocalTime {
  int year = 0;
  int month = 0;
  int day_of_week = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

LocalTime LocalTimeNow();
LocalTime UtcTimeNow();
// Broken-down local / UTC form of seconds since 1970.
LocalTime ToLocalTime(time_t t);
LocalTime ToUtcTime(time_t t);
// Seconds since 1970 of a local broken-down time (millisecond and weekday ignored).
time_t FromLocalTime(const LocalTime& t);

// The 14-digit YYYYMMDDhhmmss form of times in files and names.
std::string FormatTimeStamp(const LocalTime& t);

// Monotonic milliseconds; never goes back.
uint64_t SteadyMillis();

// Seconds west of UTC in effect now (daylight saving included), as the zone of RFC 822 dates.
long CurrentUtcOffsetSeconds();

}  // namespace platform
