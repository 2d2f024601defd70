// Tests of the e-mail, HTTP and local date texts.
#include "text/date_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Nothing is checked or derived: months count from 1, weekdays from 0 for Sunday, and the caller
// must pass the weekday that fits the date. This also lets tests pass impossible fields.
platform::LocalTime MakeTime(int year, int month, int day, int day_of_week, int hour, int minute,
                             int second) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.day_of_week = day_of_week;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return t;
}

TEST(DateFormat, HttpDate) {
  EXPECT_EQ(FormatHttpDate(MakeTime(2026, 12, 1, 2, 14, 3, 7)), "Tue, 01 Dec 2026 14:03:07 GMT");
  EXPECT_EQ(FormatHttpDate(MakeTime(2024, 2, 29, 4, 0, 0, 0)), "Thu, 29 Feb 2024 00:00:00 GMT");
  // Out-of-range fields print as the first name rather than reading past the tables.
  EXPECT_EQ(FormatHttpDate(MakeTime(2026, 13, 5, 1, 1, 2, 3)), "Mon, 05 Jan 2026 01:02:03 GMT");
  // Month 0 and weekday 7 lie just outside their ranges; the cases around this one cover month 13
  // and negative values.
  EXPECT_EQ(FormatHttpDate(MakeTime(2026, 0, 5, 7, 1, 2, 3)), "Sun, 05 Jan 2026 01:02:03 GMT");
  EXPECT_EQ(FormatHttpDate(MakeTime(2026, -3, 5, -1, 1, 2, 3)), "Sun, 05 Jan 2026 01:02:03 GMT");
}

TEST(DateFormat, Rfc822DateZones) {
  const platform::LocalTime t = MakeTime(2026, 12, 1, 2, 14, 3, 7);
  struct Case {
    // Counted west of Greenwich, so the sign flips in the text: -3600 gives +0100, and 3 * 3600 +
    // 30 * 60 = 12600 gives -0330.
    long seconds_west;
    const char* expected;
  } cases[] = {
      {-3600, "Tue, 1 Dec 2026 14:03:07 +0100"},
      {5 * 3600, "Tue, 1 Dec 2026 14:03:07 -0500"},
      {0, "Tue, 1 Dec 2026 14:03:07 +0000"},
      {-(5 * 3600 + 30 * 60), "Tue, 1 Dec 2026 14:03:07 +0530"},
      {3 * 3600 + 30 * 60, "Tue, 1 Dec 2026 14:03:07 -0330"},
      {-14 * 3600, "Tue, 1 Dec 2026 14:03:07 +1400"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRfc822DateFor(t, c.seconds_west), c.expected) << c.seconds_west;
  }
  // The hour is padded to "09", while the day of the month is not padded, as "1 Dec" above shows;
  // the HTTP form writes "01".
  EXPECT_EQ(FormatRfc822DateFor(MakeTime(2027, 1, 31, 0, 9, 5, 0), 0),
            "Sun, 31 Jan 2027 09:05:00 +0000");
}

// Now-based forms: compare with the expected text of the clock read just before and after.
template <typename Expected, typename Actual>
void ExpectNowMatches(Expected expected, Actual actual) {
  // If the texts before and after agree, the clock did not tick over in between and the actual
  // text must equal them. Otherwise the attempt proves nothing and is repeated, at most three
  // times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string before = expected(platform::LocalTimeNow());
    std::string got = actual();
    std::string after = expected(platform::LocalTimeNow());
    if (before == after) {
      EXPECT_EQ(got, before);
      return;
    }
  }
  ADD_FAILURE() << "clock kept changing";
}

TEST(DateFormat, NowFormsUseTheFallbacks) {
  static const char* kLongMonths[] = {"January",   "February", "March",    "April",
                                      "May",       "June",     "July",     "August",
                                      "September", "October",  "November", "December"};
  ExpectNowMatches(
      [](const platform::LocalTime& t) {
        // Months count from 1 and the table from 0. The day has no leading zero, as in "December
        // 1, 2026".
        return std::string(kLongMonths[t.month - 1]) + " " + std::to_string(t.day) + ", " +
               std::to_string(t.year);
      },
      [] { return FormatLocalDate(); });
  ExpectNowMatches(
      [](const platform::LocalTime& t) {
        char buf[16];
        std::snprintf(buf, sizeof(buf), "%02d:%02d", t.hour, t.minute);
        return std::string(buf);
      },
      [] { return FormatLocalTime(); });
  ExpectNowMatches(
      [](const platform::LocalTime& t) {
        // Uses the formatter already tested above, so what is checked here is that
        // FormatRfc822Date feeds it the current time and offset. The offset goes in as seconds
        // west, unchanged.
        return FormatRfc822DateFor(t, platform::CurrentUtcOffsetSeconds());
      },
      [] { return FormatRfc822Date(); });
}

}  // namespace
