// The yes/no rule, scheduled-time test and small text routines of settings and paths.
#include "core/config_values.h"

#include <tuple>

#include "core/text_compare.h"
#include "platform/clock.h"
#include "quendal/ini_access.h"

namespace {

constexpr std::string_view kLocalWebAlias = "dedazodevidizu";
constexpr uint16_t kDefaultWebPort = 8800;

// A port number, or 0 when the text is not one.
uint16_t ParsePort(std::string_view text) {
  unsigned long value = 0;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  // Stops at the first character that is not a digit, so "8800/x" gives 8800, while text with no
  // leading digits gives 0.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    // Checked after each digit, so value never exceeds 655359 and cannot overflow however long the
    // text is.
    if (value > 65535) return 0;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

bool IsYes(std::string_view text) {
  if (text.empty()) return false;
  // Only the first character counts here, so "Yellow" is a yes; "On" must match whole, so "Only"
  // is not.
  if (text[0] == 'Y' || text[0] == 'y' || text[0] == '1') return true;
  return EqualsNoCase(text, "TRUE") || EqualsNoCase(text, "On");
}

bool IsScheduledTimeInFuture(const ScheduledTime* time) {
  if (!time || time->year == 0) return false;
  platform::LocalTime now = platform::LocalTimeNow();
  // Seconds are left out, so a time within the current minute is not in the future: 12:30:45
  // tested at 12:30:10 gives false.
  return std::make_tuple(int{time->year}, int{time->month}, int{time->day}, int{time->hour},
                         int{time->minute}) >
         std::make_tuple(now.year, now.month, now.day, now.hour, now.minute);
}

void EscapeLineBreaks(std::string& text) {
  // The backslash is escaped too, or a text holding "\n" literally (C:\new) would come back
  // as a line break.
  if (text.find_first_of("\r\n\\") == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  text = std::move(out);
}

// Goes left to right and consumes each pair whole: in an escaped "C:\\new" the first backslash
// takes the second, and the n stays a letter. A backslash at the very end is kept.
void UnescapeLineBreaks(std::string& text) {
  if (text.find('\\') == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (text[i] == '\\' && (next == 'r' || next == 'n' || next == '\\')) {
      out += next == 'r' ? '\r' : next == 'n' ? '\n' : '\\';
      ++i;
    } else {
      // Any other backslash stays as written.
      out += text[i];
    }
  }
  text = std::move(out);
}

void AppendStringBounded(std::string& buffer, std::string_view text, size_t buffer_size) {
  // Adding on the left avoids subtracting from a buffer_size of 0, and guarantees at least one
  // free byte for the line below. With 7 characters in a buffer of 10, room is 10 - 1 - 7 = 2.
  if (buffer.size() + 1 >= buffer_size) return;
  size_t room = buffer_size - 1 - buffer.size();
  buffer.append(text.substr(0, room));
}

void ReplacePathSeparators(std::string& text) {
  for (char& c : text) {
    if (c == ':' || c == '/' || c == '\\') c = '-';
  }
}

// Without the alias or a colon, port is left untouched, so the caller must set it beforehand.
void ResolveLocalWebAddress(std::string_view host_text, std::string& host, uint16_t& port,
                            bool plain) {
  host.assign(host_text);
  if (EqualsNoCase(host_text, kLocalWebAlias)) {
    host = "127.0.0.1";
    std::string value =
        SMSIniGetProfileString("PARLEN", plain ? "WebPort" : "WebPortSSL", "8800", 16);
    port = ParsePort(value);
    // Covers a value that is zero, not a number or above 65535, for both keys alike.
    if (port == 0) port = kDefaultWebPort;
    return;
  }
  size_t colon = host.find(':');
  if (colon == std::string::npos) return;
  // Read before the resize, which cuts these digits off host.
  port = ParsePort(std::string_view(host).substr(colon + 1));
  host.resize(colon);
}

std::string ExtractUrlHost(std::string_view url) {
  if (StartsWithNoCase(url, "http://")) {
    url.remove_prefix(7);
  } else if (StartsWithNoCase(url, "https://")) {
    url.remove_prefix(8);
  }
  url = url.substr(0, url.find('\\'));
  url = url.substr(0, url.find('/'));
  return std::string(url);
}
