// HTTP-style header lines to binary WSP header fields (WAP-230 header encoding), as a WAP push
// PDU carries them, and the HTTP date reader of the date-valued headers. No I/O, no state.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/clock.h"

// Appends the WSP fields of header lines (LF or CR LF ends a line; the text ends at its end or
// first NUL). Known headers get their field code and compact value, registered push
// application ids their numbers, a line of hex digits is copied as bytes, and any other line
// with a colon goes out as an application header. What cannot be encoded is left out.
void EncodeWspHeaders(std::string_view headers, std::vector<uint8_t>& out);

// The date and time of an RFC 1123 or RFC 850 date (the zone is not read): year, month, day,
// hour, minute and second; weekday and milliseconds 0. Always a valid date: missing parts get
// defaults, a year before 1980 gives 1980-02-02 00:00:00, an impossible date the current UTC
// time.
platform::LocalTime ParseHttpDate(std::string_view text);

// Integer-value with 0..127 as a Short-integer and 128 and more as a Long-integer.
void EncodeShortOrLongInteger(uint32_t value, std::vector<uint8_t>& out);
