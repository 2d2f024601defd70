// Wall-clock and steady time.
#include "platform/clock.h"

#include <sys/time.h>

#include <chrono>
#include <cstdio>

namespace platform {
namespace {
LocalTime FromTm(const struct tm& tm, int millisecond) {
  LocalTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day_of_week = tm.tm_wday;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = millisecond;
  return t;
}

// Both values come from one reading of the clock, so the milliseconds belong to that second; two
// readings could straddle a second's end.
void Now(time_t* seconds, int* millisecond) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *seconds = ts.tv_sec;
  *millisecond = static_cast<int>(ts.tv_nsec / 1000000);
}
}  // namespace

LocalTime LocalTimeNow() {
  time_t s;
  int ms;
  Now(&s, &ms);
  struct tm tm;
  localtime_r(&s, &tm);
  return FromTm(tm, ms);
}

LocalTime UtcTimeNow() {
  time_t s;
  int ms;
  Now(&s, &ms);
  struct tm tm;
  gmtime_r(&s, &tm);
  return FromTm(tm, ms);
}

LocalTime ToLocalTime(time_t t) {
  // The C library's conversion takes its time zone lock; log lines and counters ask for the
  // same second many times, so each thread keeps its last answer.
  thread_local bool known = false;
  thread_local time_t last = 0;
  thread_local LocalTime local;
  // known is needed because 0 is a valid time: without it a first call with t = 0 would equal last
  // and return the still empty local.
  if (!known || t != last) {
    struct tm tm;
    localtime_r(&t, &tm);
    local = FromTm(tm, 0);
    last = t;
    known = true;
  }
  return local;
}

LocalTime ToUtcTime(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  return FromTm(tm, 0);
}

time_t FromLocalTime(const LocalTime& t) {
  struct tm tm = {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // -1 lets mktime work out from the zone rules whether daylight saving applies; 0 would shift
  // summer times by the saving.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

uint64_t SteadyMillis() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

long CurrentUtcOffsetSeconds() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // tm_gmtoff counts seconds east, hence the sign: a zone one hour ahead of UTC has 3600 there and
  // gives -3600.
  return -tm.tm_gmtoff;
}

std::string FormatTimeStamp(const LocalTime& t) {
  char text[32];
  // Zero padding keeps text order equal to time order for four-digit years: 5 March 2024, 07:08:09
  // becomes 20240305070809.
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

}  // namespace platform
