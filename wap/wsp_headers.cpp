// The HTTP-to-WSP header encoder: one dispatch table of line prefixes, each naming its field
// code and value writer.
#include "wap/wsp_headers.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "text/charset.h"
#include "text/text_compare.h"
#include "text/text_format.h"
#include "text/value_rules.h"
#include "wap/wsp_codec.h"

namespace {

// Turns a block of HTTP header lines into WSP header bytes. EncodeWspHeaders splits the block into
// lines, EncodeLine takes the first rule whose prefix matches, and that rule's writer appends the
// field byte and the encoded value. Lines without a rule go out as raw bytes when they consist of
// hex digits, otherwise as a textual name and value. Writers that can reject a value do so before
// they append, so out never holds half a field.
constexpr size_t kShortLengthMax = 30;
constexpr uint8_t kLengthQuote = 0x1F;
// Keeps the value length in EncodeAuthenticate at 251 or less, which is written as 1F 81 7B at the
// limit.
constexpr size_t kRealmMax = 249;
constexpr size_t kApplicationIdMax = 499;
constexpr int64_t kLastSignedSecond = 2147483647;  // 2038-01-19 03:14:07 UTC

// Selects the case in EncodeLine. Several writers append nothing for a value they do not know, so
// a header can be absent from the output.
enum class ValueWriter {
  kAuthenticate,   // a Basic challenge and its realm
  kDate,           // Long-integer seconds since 1970
  kCacheControl,   // the first directive
  kPragma,         // No-Cache only
  kText,           // the value as a Text-string
  kContentRange,   // first byte and entity length
  kAcceptRanges,   // bytes only
  kApplication,    // the whole line as a textual application header
  kApplicationId,  // a registered id as its number, else the text
  kPushFlag,       // the flag's low seven bits as a Short-integer
  kDrop,           // the push PDU encodes the content type itself
};

// The first match wins, so a longer prefix must stand before a shorter one that also fits: the
// X-WAP- rules take effect only because they precede X-. A field of 0 is never written, as those
// rules send the header's own name or nothing.
struct HeaderRule {
  std::string_view prefix;  // matched without case, in table order
  uint8_t field;            // WSP field code + 0x80
  ValueWriter writer;
};

// The misspelled initiator prefix is the one this encoder has always matched; the correct
// spelling goes out through the "X-" rule as a textual header.
constexpr HeaderRule kHeaderRules[] = {
    {"WWW-Authenticate:", 0xAD, ValueWriter::kAuthenticate},
    {"Proxy-Authenticate:", 0xA0, ValueWriter::kAuthenticate},
    {"Date:", 0x92, ValueWriter::kDate},
    {"Expires:", 0x94, ValueWriter::kDate},
    {"If-Modified-Since:", 0x97, ValueWriter::kDate},
    {"Cache-Control:", 0x88, ValueWriter::kCacheControl},
    {"Pragma:", 0x9F, ValueWriter::kPragma},
    {"Content-base:", 0x8A, ValueWriter::kText},
    {"Last-modified:", 0x9D, ValueWriter::kDate},
    {"ETag:", 0x93, ValueWriter::kText},
    {"Referer:", 0xA4, ValueWriter::kText},
    {"Location:", 0x9C, ValueWriter::kText},
    {"Content-Range:", 0xBE, ValueWriter::kContentRange},  // the WSP 1.3 code
    {"Accept-ranges:", 0x84, ValueWriter::kAcceptRanges},
    {"Set-Cookie:", 0, ValueWriter::kApplication},
    {"X-WAP-Content-URI:", 0xB0, ValueWriter::kText},
    {"X-WAP-Inititator-URI:", 0xB1, ValueWriter::kText},
    {"X-WAP-Application-ID:", 0xAF, ValueWriter::kApplicationId},
    {"Push-Flag", 0xB4, ValueWriter::kPushFlag},
    {"J-", 0, ValueWriter::kApplication},
    {"A-", 0, ValueWriter::kApplication},
    {"X-", 0, ValueWriter::kApplication},
    {"Content-Type:", 0, ValueWriter::kDrop},
};

// Cache-Control directives: a value beginning with the text gives the directive byte, followed
// by the delta-seconds when the directive takes one.
struct CacheDirective {
  // Directives with a number include the "=", so the digits follow the prefix directly. Max-Stale
  // without a value therefore matches no entry.
  std::string_view prefix;
  uint8_t directive;
  bool seconds;
};
constexpr CacheDirective kCacheDirectives[] = {
    {"Max-Age=", 0x82, true},        {"Max-Stale=", 0x83, true},       {"Min-Fresh=", 0x84, true},
    {"S-maxage=", 0x8B, true},       {"No-Cache", 0x80, false},        {"No-Store", 0x81, false},
    {"Only-if-cached", 0x85, false}, {"Public", 0x86, false},          {"Private", 0x87, false},
    {"No-transform", 0x88, false},   {"Must-revalidate", 0x89, false},
};

// The registered push application ids (OMNA), matched without case against the whole value.
struct ApplicationId {
  std::string_view text;
  uint32_t number;
};
constexpr ApplicationId kPushApplicationIdTable[] = {
    {"x-wap-application:push.sia", 1},    {"x-wap-application:wml.ua", 2},
    {"x-wap-application:wta.ua", 3},      {"x-wap-application:mms.ua", 4},
    {"x-wap-application:push.syncml", 5}, {"x-wap-application:loc.ua", 6},
    {"x-wap-application:syncml.dm", 7},   {"x-wap-application:drm.ua", 8},
    {"x-wap-application:enm.ua", 9},      {"x-wap-application:wv.ua", 10},
};

// ParseHttpDate takes the index plus one as the month, so the order matters.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Strips spaces only; a tab stays in the value.
std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

void Append(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// A length of 30 is the byte 1E, while 200 becomes 1F 81 48.
void AppendValueLength(size_t length, std::vector<uint8_t>& out) {
  if (length <= kShortLengthMax) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(kLengthQuote);
    EncodeUintvar(static_cast<uint32_t>(length), out);
  }
}

// Leading decimal digits at pos as a number that saturates; pos moves past them.
uint32_t ReadDigits(std::string_view text, size_t& pos) {
  // 64 bits hold ten times the limit plus a digit, so nothing wraps before the clamp: 4294967296
  // stays at 4294967295. Without a digit the result is 0 and pos does not move, which lets a
  // caller tell a missing number from a zero.
  uint64_t value = 0;
  for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[pos] - '0'), 0xFFFFFFFFu);
  }
  return static_cast<uint32_t>(value);
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day at the very end of the year. 1970-01-01
  // thus falls in year 1969.
  year -= month <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down. That keeps
  // year_of_era within 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m. January is 10
  // and gives 306.
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 146097 days make 400 years, and 719468 is the day number of 1970-01-01 in this count. For that
  // date the sum is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  // The month indexes the table unchecked and must be 1 to 12. ParseHttpDate ensures this, as it
  // starts from 1 and changes the month only on a match in kMonths.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

void EncodeAuthenticate(uint8_t field, std::string_view value, std::vector<uint8_t>& out) {
  // Other schemes, such as Digest, write no field at all.
  if (!StartsWithNoCase(value, "Basic")) return;
  std::string_view rest = SkipBlanks(value.substr(5));
  // Stands when there is no "Realm=": everything after the scheme is then the realm.
  std::string_view realm = rest;
  if (StartsWithNoCase(rest, "Realm=")) {
    rest.remove_prefix(6);
    // The opening quote has to go first, or the search for the closing one would stop on it and
    // give an empty realm. Without a closing quote the realm runs to the end of the value.
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
    realm = rest.substr(0, std::min(rest.find_first_of("\"'"), rest.size()));
  }
  realm = realm.substr(0, kRealmMax);
  out.push_back(field);
  // For WWW-Authenticate, Basic realm="WAP" gives the length 5 and AD 05 80 57 41 50 00 in all.
  AppendValueLength(realm.size() + 2, out);  // the scheme byte, the realm and its NUL
  out.push_back(0x80);                       // Basic
  Append(out, realm);
  out.push_back(0);
}

void EncodeDate(uint8_t field, std::string_view value, std::vector<uint8_t>& out) {
  // ParseHttpDate returns a date for any input, so a malformed value is sent as its substitute
  // instead of dropping the header.
  const platform::LocalTime t = ParseHttpDate(value);
  const int64_t seconds =
      DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * 86400 +
      t.hour * 3600 + t.minute * 60 + t.second;
  // Tested before the field byte, so a date out of range drops the header whole. 1 Jan 1980
  // 00:00:00 is 3652 days or 315532800 seconds, and Date sends 92 04 12 CE A6 00.
  if (seconds < 0 || seconds > kLastSignedSecond) return;
  out.push_back(field);
  EncodeLongInteger(static_cast<uint32_t>(seconds), out);
}

void EncodeCacheControl(uint8_t field, std::string_view value, std::vector<uint8_t>& out) {
  for (const CacheDirective& directive : kCacheDirectives) {
    // Only the start of the value is compared: "public, max-age=60" sends 88 86 and leaves out the
    // age.
    if (!StartsWithNoCase(value, directive.prefix)) continue;
    out.push_back(field);
    if (!directive.seconds) {
      out.push_back(directive.directive);
      return;
    }
    size_t pos = 0;
    const std::string_view digits = SkipBlanks(value.substr(directive.prefix.size()));
    // Encoded aside because the length byte in front depends on its size. Max-Age=3600 gives 02 0E
    // 10 here and 88 04 82 02 0E 10 in all.
    std::vector<uint8_t> seconds;
    EncodeShortOrLongInteger(ReadDigits(digits, pos), seconds);
    // The number takes at most five bytes, so the length always fits a Short-length.
    out.push_back(static_cast<uint8_t>(1 + seconds.size()));
    out.push_back(directive.directive);
    out.insert(out.end(), seconds.begin(), seconds.end());
    return;
  }
}

// An empty value still writes the field and a lone NUL.
void EncodeText(uint8_t field, std::string_view value, std::vector<uint8_t>& out) {
  out.push_back(field);
  Append(out, value);
  out.push_back(0);
}

void EncodeContentRange(uint8_t field, std::string_view value, std::vector<uint8_t>& out) {
  if (!StartsWithNoCase(value, "bytes")) return;
  const std::string_view range = SkipBlanks(value.substr(5));
  if (range.empty() || !IsDigit(range.front())) return;
  size_t pos = 0;
  const uint32_t first = ReadDigits(range, pos);
  // Passes over the last byte position, which this form does not carry. A control character or a
  // missing slash drops the header.
  for (; pos < range.size() && range[pos] != '/'; ++pos) {
    if (static_cast<unsigned char>(range[pos]) < 0x20) return;
  }
  if (pos >= range.size()) return;
  ++pos;
  // Gathered apart so that a bad entity length leaves out untouched. "bytes 0-499/1234" gives 00
  // 89 52 and goes out as BE 03 00 89 52.
  std::vector<uint8_t> bytes;
  EncodeUintvar(first, bytes);
  if (pos < range.size() && range[pos] == '*') {
    bytes.push_back(0x80);  // unknown length
  } else if (pos < range.size() && IsDigit(range[pos])) {
    EncodeUintvar(ReadDigits(range, pos), bytes);
  } else {
    return;
  }
  out.push_back(field);
  // Two uintvars take at most ten bytes, so one Short-length byte is enough.
  out.push_back(static_cast<uint8_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void EncodeApplicationId(uint8_t field, std::string_view value, std::vector<uint8_t>& out) {
  out.push_back(field);
  std::string id(value.substr(0, kApplicationIdMax));
  for (const ApplicationId& entry : kPushApplicationIdTable) {
    if (EqualsNoCase(entry.text, id)) {
      // Replaced by digits so that names, hex and decimal ids all meet in ReadDigits below.
      // x-wap-application:mms.ua becomes 4 and is sent as AF 84.
      id = std::to_string(entry.number);
      break;
    }
  }
  if (StartsWithNoCase(id, "0x")) {
    const uint64_t number = ParseHexNumber(std::string_view(id).substr(2)) & 0xFFFFFFFFu;
    // 0x10 becomes "16" and is sent as 90. A hex zero becomes empty text, which leaves a lone NUL
    // as the value.
    id = number == 0 ? std::string() : std::to_string(number);
  }
  size_t pos = 0;
  const uint32_t number = ReadDigits(id, pos);
  // Leading digits decide, whatever follows them: "12abc" is sent as 12. A decimal zero stays
  // text.
  if (pos > 0 && number != 0) {
    EncodeIntegerValue(number, out);
  } else {
    Append(out, id);
    out.push_back(0);
  }
}

void EncodePushFlag(uint8_t field, std::string_view value, std::vector<uint8_t>& out) {
  value = SkipBlanks(value);
  // The rule's prefix has no colon, so it is removed here, with blanks allowed on both sides as in
  // "Push-Flag : 1".
  if (!value.empty() && value.front() == ':') value.remove_prefix(1);
  value = SkipBlanks(value);
  size_t pos = 0;
  out.push_back(field);
  // A missing number reads as 0 and gives 80; 129 loses its eighth bit and gives 81.
  out.push_back(static_cast<uint8_t>((ReadDigits(value, pos) & 0x7F) | 0x80));
}

void EncodeApplication(std::string_view line, std::vector<uint8_t>& out) {
  // The first colon ends the name, so later ones, as in a URL, stay in the value. A line without a
  // colon writes nothing.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  Append(out, line.substr(0, colon));
  out.push_back(0);
  Append(out, SkipBlanks(line.substr(colon + 1)));
  out.push_back(0);
}

// An empty line would pass too, but EncodeWspHeaders hands over at least one character.
bool IsAllHex(std::string_view line) {
  for (char c : line) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

void EncodeLine(std::string_view line, std::vector<uint8_t>& out) {
  // Every case returns, so later rules are not tried even when the writer rejects the value.
  for (const HeaderRule& rule : kHeaderRules) {
    if (!StartsWithNoCase(line, rule.prefix)) continue;
    const std::string_view value = SkipBlanks(line.substr(rule.prefix.size()));
    switch (rule.writer) {
      case ValueWriter::kAuthenticate:
        return EncodeAuthenticate(rule.field, value, out);
      case ValueWriter::kDate:
        return EncodeDate(rule.field, value, out);
      case ValueWriter::kCacheControl:
        return EncodeCacheControl(rule.field, value, out);
      case ValueWriter::kPragma:
        if (StartsWithNoCase(value, "No-Cache")) out.insert(out.end(), {rule.field, 0x80});
        return;
      case ValueWriter::kText:
        return EncodeText(rule.field, value, out);
      case ValueWriter::kContentRange:
        return EncodeContentRange(rule.field, value, out);
      case ValueWriter::kAcceptRanges:
        if (StartsWithNoCase(value, "bytes")) out.insert(out.end(), {rule.field, 0x81});
        return;
      case ValueWriter::kApplication:
        return EncodeApplication(line, out);
      case ValueWriter::kApplicationId:
        return EncodeApplicationId(rule.field, value, out);
      case ValueWriter::kPushFlag:
        return EncodePushFlag(rule.field, line.substr(rule.prefix.size()), out);
      case ValueWriter::kDrop:
        return;
    }
  }
  // A header with a colon cannot land here, since a colon is no hex digit. The digits are copied
  // as finished bytes, B481 giving B4 81, and an odd last digit is ignored.
  if (IsAllHex(line)) {
    for (size_t i = 0; i + 1 < line.size(); i += 2) {
      out.push_back(static_cast<uint8_t>(HexValue(line[i]) * 16 + HexValue(line[i + 1])));
    }
    return;
  }
  EncodeApplication(line, out);
}

}  // namespace

void EncodeWspHeaders(std::string_view headers, std::vector<uint8_t>& out) {
  headers = headers.substr(0, headers.find('\0'));
  size_t pos = 0;
  while (true) {
    while (pos < headers.size() && static_cast<unsigned char>(headers[pos]) <= 0x20) ++pos;
    // The skip above also removes empty lines and indentation, so an indented continuation is
    // handled as a header line of its own.
    if (pos >= headers.size()) return;
    const size_t lf = headers.find('\n', pos);
    size_t line_end = headers.size();
    if (lf != std::string_view::npos) {
      const size_t cr = headers.find('\r', pos);
      // npos is the largest value, so a line without a CR ends at its LF.
      line_end = cr < lf ? cr : lf;
    }
    EncodeLine(headers.substr(pos, line_end - pos), out);
    if (lf == std::string_view::npos) return;
    pos = lf + 1;
  }
}

// Reads day, month name, year and time in that order and skips whatever lies between, so the
// weekday and the separators do not matter. "Sunday, 06-Nov-94 08:49:37 GMT" gives 1994-11-06
// 08:49:37.
platform::LocalTime ParseHttpDate(std::string_view text) {
  platform::LocalTime t;
  size_t pos = 0;
  const auto skip_to_digit = [&] {
    while (pos < text.size() && !IsDigit(text[pos])) ++pos;
  };
  skip_to_digit();
  // Limited before the conversion to int. 1000 is still no day of any month, so it reaches the
  // fallback at the end.
  t.day = static_cast<int>(std::min<uint32_t>(ReadDigits(text, pos), 1000));
  if (t.day == 0) t.day = 1;
  while (pos < text.size() && !IsLetter(text[pos])) ++pos;
  // January stands when no name matches. Three letters are compared, so full month names work too.
  t.month = 1;
  for (size_t m = 0; m < std::size(kMonths); ++m) {
    if (StartsWithNoCase(text.substr(pos), kMonths[m])) {
      t.month = static_cast<int>(m + 1);
      break;
    }
  }
  skip_to_digit();
  uint32_t year = ReadDigits(text, pos);
  if (year == 0) year = 1980;
  // Two-digit years turn at 80: 94 becomes 1994 and 79 becomes 2079.
  if (year < 100) year += year >= 80 ? 1900 : 2000;
  t.year = static_cast<int>(std::min<uint32_t>(year, 100000));
  int* const clock[] = {&t.hour, &t.minute, &t.second};
  for (int* part : clock) {
    skip_to_digit();
    *part = static_cast<int>(std::min<uint32_t>(ReadDigits(text, pos), 1000));
  }
  // A bad clock part is zeroed alone, while a bad day replaces the whole date.
  if (t.hour > 23) t.hour = 0;
  if (t.minute > 59) t.minute = 0;
  if (t.second > 59) t.second = 0;
  // Comes before the day check, so 31 Feb 1975 turns into 2 Feb 1980 and not into the current
  // time.
  if (t.year < 1980) {
    t = platform::LocalTime{};
    t.year = 1980;
    t.month = 2;
    t.day = 2;
  }
  // Beyond the calendar range of the platform's file times, or not a day of the month.
  if (t.year > 30827 || t.day > DaysInMonth(t.year, t.month)) {
    // 31 Feb 2020 ends here and yields the current time.
    t = platform::UtcTimeNow();
    t.day_of_week = 0;
    t.millisecond = 0;
  }
  return t;
}

// Cache-Control uses this for its seconds: 127 gives FF and 128 gives 01 80.
void EncodeShortOrLongInteger(uint32_t value, std::vector<uint8_t>& out) {
  if (value <= 127) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
  } else {
    EncodeLongInteger(value, out);
  }
}
