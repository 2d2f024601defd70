// Phone-number normalisation, RFC 822 address parts, the routing wildcard matcher and the
// preferred-sender lookup of the relay.
#include "relay/core/address_match.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "quendal/ini_access.h"
#include "relay/core/relay_settings.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"

namespace {

constexpr size_t kMaxAddress = 250;

std::mutex g_sender_lock;
// A table is never changed once it stands here. A lookup copies the pointer under g_sender_lock
// and scans its copy without the lock, so a replaced table lives until its last reader is done.
std::shared_ptr<const std::vector<PreferredSender>> g_senders;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The country-code table as ranges of codes of one length; no entry is a prefix of another.
struct CodeRange {
  int first;
  int last;
};
// GetCountryCodePrefix stops at the shortest hit, so an added code must not begin another: 35 as a
// two-digit code would hide 350 to 359.
constexpr CodeRange kOneDigit[] = {{1, 1}, {7, 7}};
constexpr CodeRange kTwoDigits[] = {{20, 20}, {27, 28}, {30, 34}, {36, 36}, {39, 49}, {51, 58},
                                    {60, 66}, {81, 84}, {86, 86}, {89, 95}, {98, 98}};
constexpr CodeRange kThreeDigits[] = {{210, 269}, {290, 299}, {350, 359}, {370, 389},
                                      {500, 509}, {590, 599}, {670, 699}, {800, 809},
                                      {850, 859}, {870, 889}, {960, 979}, {990, 999}};

template <size_t N>
bool InRanges(const CodeRange (&ranges)[N], int code) {
  for (const CodeRange& r : ranges)
    if (code >= r.first && code <= r.last) return true;
  return false;
}

// Trims trailing and skips leading blanks.
std::string TrimBlanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return std::string(text);
}

// The text up to 250 characters, cut at the first byte of code 13 or less.
std::string FirstLine(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kMaxAddress)) {
    if (static_cast<unsigned char>(c) <= 13) break;
    out += c;
  }
  return out;
}

// End (exclusive) of the bracketed part opened at open: the matching ">" with nesting, or the
// end of the text.
size_t MatchingClose(std::string_view text, size_t open, char opener, char closer) {
  // The bracket at open itself raises the depth to 1, so "<a<b>c>" ends at index 6, not 4. A
  // result equal to the text's size means the part was never closed.
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == opener) {
      ++depth;
    } else if (text[i] == closer && --depth == 0) {
      return i;
    }
  }
  return text.size();
}

// Position of the first "<" outside quotes and parentheses, or npos.
size_t FindAddressBracket(std::string_view text) {
  // Parentheses count only outside quotes, and a quote left open hides every bracket after it.
  bool quoted = false;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted) {
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth > 0) --depth;
      } else if (c == '<' && depth == 0) {
        return i;
      }
    }
  }
  return std::string_view::npos;
}

// Position of the first "(" or "<" outside curly braces, or npos.
size_t FindFirstConstruct(std::string_view text) {
  // Quotes do not count here, unlike in FindAddressBracket, so a "<" behind an unclosed quote is
  // still found.
  int braces = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{') {
      ++braces;
    } else if (c == '}') {
      if (braces > 0) --braces;
    } else if (braces == 0 && (c == '(' || c == '<')) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool IsWrappingPair(char first, char last) {
  return (first == '"' && last == '"') || (first == '\'' && last == '\'') ||
         (first == '<' && last == '>') || (first == '(' && last == ')') ||
         (first == '[' && last == ']');
}

// Trims trailing blanks and removes wrapping pairs while they enclose the whole text.
std::string Unwrap(std::string text) {
  while (true) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.size() < 2 || !IsWrappingPair(text.front(), text.back())) return text;
    text = text.substr(1, text.size() - 2);
  }
}

}  // namespace

int IsPhoneNumber(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  // Only the part before the suffix is tested: "+4520123456/TYPE=PLMN" passes on its ten digits.
  size_t end = FindNoCasePlain(text, "/TYPE=");
  if (end == std::string_view::npos) end = text.size();
  for (size_t i = 0; i < end; ++i)
    if (!IsDigit(text[i])) return 0;
  return 1;
}

size_t CountPhoneDigits(std::string_view text) {
  size_t n = (!text.empty() && text[0] == '+') ? 1 : 0;
  while (n < text.size() && IsDigit(text[n])) ++n;
  return n;
}

std::string GetCountryCodePrefix(std::string_view number) {
  if (number.empty() || number[0] != '+') return {};
  int code = 0;
  // Each length asks its own table: for "+35312", 3 and 35 are in none, but 353 lies in 350 to
  // 359, so "+353" is returned.
  for (size_t len = 1; len <= 3 && len < number.size() && IsDigit(number[len]); ++len) {
    code = code * 10 + (number[len] - '0');
    bool found = len == 1   ? InRanges(kOneDigit, code)
                 : len == 2 ? InRanges(kTwoDigits, code)
                            : InRanges(kThreeDigits, code);
    if (found) return std::string(number.substr(0, len + 1));
  }
  return {};
}

std::string GetMsisdnLocalPrefix(std::string_view country_code) {
  if (!country_code.empty() && country_code[0] == '+') country_code.remove_prefix(1);
  // The general prefix is both the answer without a code and the default for the code's own key,
  // which for "45" is MSISDNHeaderLocalPrefix45.
  std::string fallback = TolvexIniGetProfileString("TOLVEX", "MSISDNHeaderLocalPrefix", "0", 41);
  if (country_code.empty()) return fallback;
  std::string key = "MSISDNHeaderLocalPrefix" + std::string(country_code);
  return TolvexIniGetProfileString("TOLVEX", key, fallback, 41);
}

void NormalizePhoneNumber(std::string_view sender, std::string& number) {
  const RelaySettings& s = RelaySettingsRecord();
  if (!number.empty() && number[0] == '+') return;
  const size_t digits = CountPhoneDigits(number);
  // With a limit set, text without a leading digit also stops here, since it counts 0 digits; a
  // limit of 0 turns the test off.
  if (s.short_code_max_length != 0 && digits <= s.short_code_max_length) return;

  if (s.local_number_max_length != 0) {
    if (!s.local_number_prefix.empty() && digits <= s.local_number_max_length) {
      number = s.local_number_prefix + number;
    } else if (s.city_code_length != 0 && digits == s.local_number_max_length) {
      // The sender lends its city code only when its digits after the country code are exactly
      // city plus local length. With 3 and 7, sender "+12125550123" turns "5550145" into
      // "2125550145", and the steps below add the "+1".
      std::string sender_prefix = GetCountryCodePrefix(sender);
      if (!sender_prefix.empty()) {
        std::string_view rest = sender.substr(sender_prefix.size());
        size_t sender_digits = 0;
        while (sender_digits < rest.size() && IsDigit(rest[sender_digits])) ++sender_digits;
        if (sender_digits == s.local_number_max_length + s.city_code_length)
          number = std::string(rest.substr(0, s.city_code_length)) + number;
      }
    }
  }

  if (sender.empty() || sender[0] != '+') return;
  const std::string prefix = GetCountryCodePrefix(sender);
  if (prefix.empty()) return;
  const std::string_view code = std::string_view(prefix).substr(1);
  const std::string before = number;
  // Order matters: a number opening with the sender's own code digits is taken as already
  // international, then the "00" and, for code 1, "011" forms are tried. What is left counts as
  // national and gets the sender's code.
  if (number.compare(0, code.size(), code) == 0) {
    number = "+" + number;
  } else if (number.compare(0, 2, "00") == 0) {
    number = "+" + number.substr(2);
  } else if (number.compare(0, 3, "011") == 0 && code == "1") {
    number = "+" + number.substr(3);
  } else {
    std::string national = GetMsisdnLocalPrefix(code);
    std::string rest = number;
    if (!national.empty() && rest.compare(0, national.size(), national) == 0) {
      if (!s.msisdn_header_dn_code.empty()) {
        // The national prefix is still on, so the offsets count from its first digit, and only the
        // first occurrence is looked at. With prefix "0", code "15" and 3 within the offsets,
        // "0111512345678" loses "15", then "0", leaving "1112345678".
        size_t at = rest.find(s.msisdn_header_dn_code);
        if (at != std::string::npos && at >= s.msisdn_header_dn_offset_min &&
            at <= s.msisdn_header_dn_offset_max)
          rest.erase(at, s.msisdn_header_dn_code.size());
      }
      rest.erase(0, national.size());
    }
    number = prefix + rest;
  }
  DebugLog("NormalizePhoneNumber", "Normalized " + before + " to " + number);
}

void ApplyRecipientPrefixConvert(std::string& number) {
  const std::string& list = RelaySettingsRecord().msisdn_recipient_prefix_convert;
  if (number.empty() || list.empty()) return;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string_view rule = std::string_view(list).substr(pos, comma - pos);
    pos = comma + 1;
    while (pos < list.size() && list[pos] == ' ') ++pos;
    size_t colon = rule.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view old_part = rule.substr(0, colon);
    std::string_view new_part = rule.substr(colon + 1);
    if (!StartsWithNoCase(number, old_part)) continue;
    number = std::string(new_part) + number.substr(old_part.size());
    // One rule at most is applied, so the order of the list decides: "00:+,0:+45" turns "0046"
    // into "+46", while the reverse order would give "+45046".
    return;
  }
}

std::string ExtractEMailAddress(std::string_view text) {
  std::string line = FirstLine(text);
  std::string result;
  size_t open = FindAddressBracket(line);
  if (open != std::string::npos) {
    size_t close = MatchingClose(line, open, '<', '>');
    result = line.substr(open + 1, close - open - 1);
  } else {
    result = line;
    size_t at = FindFirstConstruct(result);
    if (at != std::string::npos) {
      if (result[at] == '(') {
        size_t close = MatchingClose(result, at, '(', ')');
        result.erase(at, close == result.size() ? close - at : close - at + 1);
      } else {
        size_t close = MatchingClose(result, at, '<', '>');
        result = result.substr(at + 1, close - at - 1);
      }
    }
    result = TrimBlanks(result);
  }
  result = Unwrap(result);
  // Quoted addresses escaped once more by some clients: \"addr\"" or \"addr\".
  if (result.compare(0, 3, "\"\\\"") == 0) {
    result.erase(0, 3);
    size_t end = result.find("\\\"\"");
    if (end != std::string::npos) result.erase(end, 3);
  }
  // Unwrap has already taken the outer quotes of "\"addr\"", which leaves \"addr\" for this step.
  if (result.compare(0, 2, "\\\"") == 0) {
    result.erase(0, 2);
    size_t end = result.find("\\\"");
    if (end != std::string::npos) result.erase(end, 2);
  }
  return result;
}

std::string ExtractDisplayName(std::string_view text) {
  std::string line = FirstLine(text);
  size_t open = FindAddressBracket(line);
  if (open != std::string::npos) {
    size_t close = MatchingClose(line, open, '<', '>');
    line.erase(open, close == line.size() ? close - open : close - open + 1);
  } else {
    int braces = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '{') {
        ++braces;
      } else if (c == '}') {
        if (braces > 0) --braces;
      } else if (c == '(' && braces == 0) {
        size_t close = MatchingClose(line, i, '(', ')');
        line = line.substr(i + 1, close - i - 1);
        break;
      }
    }
  }
  return Unwrap(TrimBlanks(line));
}

int CheckPatternMatch(std::string_view pattern, std::string_view text) {
  auto verdict = [&](const char* what, int result) {
    std::string line = "CheckPatternMatch:  ";
    line += what;
    line += " - patternString=";
    line += pattern;
    line += " - inString=";
    line += text;
    line += "\r\n";
    WriteConsoleLine(STDERR_FILENO, line);
    return result;
  };
  size_t p = 0;
  size_t t = 0;
  while (p < pattern.size() && t < text.size()) {
    char c = pattern[p];
    if (c == '?') {
      ++p;
      ++t;
    } else if (c == '*') {
      size_t run_end = pattern.find_first_of("*?", p + 1);
      if (run_end == std::string_view::npos) run_end = pattern.size();
      std::string_view run = pattern.substr(p + 1, run_end - p - 1);
      // A star with no literal text right after it accepts the rest of the text unread.
      if (run.empty()) return verdict("Found Match1", 1);
      size_t at = text.find(run, t);
      if (at == std::string_view::npos) return verdict("No Match", 0);
      // The run is now compared again as ordinary characters, so a star may stand for nothing.
      // Since only the first occurrence is tried, "*ab" on "xabab" stops with "ab" left over and
      // fails.
      t = at;
      ++p;
    } else {
      if (c != text[t]) return verdict("No Match", 0);
      ++p;
      ++t;
    }
  }
  if (p == pattern.size() && t == text.size()) return verdict("Found Match2", 1);
  return verdict("No Match", 0);
}

void SetPreferredSenderTable(std::vector<PreferredSender> table) {
  auto made = std::make_shared<const std::vector<PreferredSender>>(std::move(table));
  std::lock_guard<std::mutex> lock(g_sender_lock);
  g_senders = std::move(made);
}

int FindPreferredSenderRoute(std::string_view sender, std::string_view route,
                             std::string* found_route) {
  if (sender.empty()) return 0;
  std::shared_ptr<const std::vector<PreferredSender>> table;
  {
    std::lock_guard<std::mutex> lock(g_sender_lock);
    table = g_senders;
  }
  if (!table) return 0;
  for (const PreferredSender& entry : *table) {
    if (!EqualsNoCase(entry.address, sender)) continue;
    if (!route.empty() && !EqualsNoCase(entry.route, route)) continue;
    // The first fitting entry in table order wins; with an empty route that is the first one with
    // this address. On a 0 result *found_route keeps its old value.
    if (found_route) *found_route = entry.route;
    return 1;
  }
  return 0;
}

int IsLocalCountryNumber(std::string_view number) {
  const std::string& code = RelaySettingsRecord().msisdn_header_default_country_code;
  if (code.empty() || number.empty() || number[0] != '+') return 0;
  // The configured code is compared with the digits after the "+", so it must be set without one.
  return StartsWithNoCase(number.substr(1), code) ? 1 : 0;
}

std::string MakeLocalNumber(std::string_view number) {
  if (!IsLocalCountryNumber(number)) return std::string(number);
  const std::string& code = RelaySettingsRecord().msisdn_header_default_country_code;
  // The 1 stands for the "+": with code "45" and local prefix "0", "+4520123456" becomes
  // "020123456".
  return RelaySettingsRecord().msisdn_header_local_prefix +
         std::string(number.substr(1 + code.size()));
}
