// Date texts of e-mail and HTTP headers and of the crash record.
#pragma once

#include <string>

#include "platform/clock.h"

// Now, local: "Tue, 1 Dec 2026 14:03:07 +0100".
std::string FormatRfc822Date();
// Now, local long date of the locale; fallback "December 1, 2026".
std::string FormatLocalDate();
// Now, local time without seconds; fallback "14:03".
std::string FormatLocalTime();
// A UTC time as "Tue, 01 Dec 2026 14:03:07 GMT"; a month outside 1..12 prints as Jan, a
// weekday above 6 as Sun.
std::string FormatHttpDate(const platform::LocalTime& utc);
// The same for explicit local time (tests): day/month/weekday names and the zone of offset
// seconds west of UTC.
std::string FormatRfc822DateFor(const platform::LocalTime& local, long seconds_west);
