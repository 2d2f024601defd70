// Date texts for e-mail and HTTP headers, the crash record and the status pages.
#include "text/date_format.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// English names are fixed here because mail and HTTP headers require them whatever the locale;
// index 0 is January.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongMonths[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Out-of-range fields print as the first name instead of reading past the tables.
int MonthIndex(int month) {
  return (month >= 1 && month <= 12) ? month - 1 : 0;
}
int WeekdayIndex(int day_of_week) {
  return (day_of_week >= 0 && day_of_week <= 6) ? day_of_week : 0;
}

// Declared separately to carry the attribute that lets the compiler check the arguments against
// the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n < 0) return std::string();
  // vsnprintf returns the length the full text needs, which may exceed the buffer. A text needing
  // 200 characters is cut to the 127 that were stored.
  return std::string(buffer, static_cast<size_t>(n) < sizeof(buffer) ? n : sizeof(buffer) - 1);
}

// A null second argument only queries the locale and changes nothing.
bool IsPlainCLocale() {
  const char* name = std::setlocale(LC_TIME, nullptr);
  return name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0;
}

std::string FormatLocalDateFor(const platform::LocalTime& t) {
  if (!IsPlainCLocale()) {
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so December 2026 becomes 126 and 11.
    tm.tm_year = t.year - 1900;
    tm.tm_mon = MonthIndex(t.month);
    tm.tm_mday = t.day;
    tm.tm_wday = WeekdayIndex(t.day_of_week);
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    char buffer[100];
    // "%-d" is the glibc form without a leading zero; the month name comes from the locale, as in
    // "1 December 2026". A result of 0 means nothing usable was written, and the English form
    // below is used.
    size_t n = std::strftime(buffer, sizeof(buffer), "%-d %B %Y", &tm);
    if (n > 0) return std::string(buffer, n);
  }
  return Format("%s %d, %d", kLongMonths[MonthIndex(t.month)], t.day, t.year);
}

}  // namespace

std::string FormatRfc822DateFor(const platform::LocalTime& local, long seconds_west) {
  long bias = seconds_west / 60;
  // The input counts west as positive while the header writes east as "+", so the sign is turned
  // round; zero gives "+0000".
  const char* sign = bias <= 0 ? "+" : "-";
  long magnitude = std::labs(bias);
  // Packs hours and minutes into four digits: -19800 seconds is a bias of -330 minutes, and 5 *
  // 100 + 30 gives "+0530".
  std::string zone = sign + Format("%04ld", (magnitude / 60) * 100 + magnitude % 60);
  return Format("%s, %d %s %02d %02d:%02d:%02d %s", kWeekdays[WeekdayIndex(local.day_of_week)],
                local.day, kMonths[MonthIndex(local.month)], local.year, local.hour, local.minute,
                local.second, zone.c_str());
}

std::string FormatRfc822Date() {
  return FormatRfc822DateFor(platform::LocalTimeNow(), platform::CurrentUtcOffsetSeconds());
}

std::string FormatLocalDate() {
  return FormatLocalDateFor(platform::LocalTimeNow());
}

std::string FormatLocalTime() {
  platform::LocalTime t = platform::LocalTimeNow();
  return Format("%02d:%02d", t.hour, t.minute);
}

// "GMT" is fixed text and nothing is converted, so the caller must pass UTC. Unlike in the mail
// date, the day is padded to two digits.
std::string FormatHttpDate(const platform::LocalTime& utc) {
  return Format("%s, %02d %s %d %02d:%02d:%02d GMT", kWeekdays[WeekdayIndex(utc.day_of_week)],
                utc.day, kMonths[MonthIndex(utc.month)], utc.year, utc.hour, utc.minute,
                utc.second);
}
