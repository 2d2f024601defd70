// Recipient lists, validity periods, form parameters and address lists of the submission paths.
#include "gateway/common/submission_utilities.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "gateway/common/kept_files.h"
#include "http/http_client.h"
#include "http/request_parameters.h"
#include "net/tcp_connect.h"
#include "quendal/directories.h"
#include "runtime/settings_record.h"
#include "text/text_encodings.h"

namespace {

// Counted in bytes, like the other limits here.
constexpr size_t kMaxListItem = 100;
constexpr size_t kMaxListLine = 250;  // 249 characters and the NUL
constexpr size_t kMaxFormValue = 8192;
constexpr size_t kMaxFormLine = 8703;

bool IsSeparatorOrSpace(char c) {
  // The cast keeps bytes from 0x80 up out of the blank range where char is signed; otherwise they
  // would be negative and split the text.
  return c == ',' || c == ';' || static_cast<unsigned char>(c) <= 0x20;
}

// Normalises unless the entry is an IPv4 address, and keeps it when something is left.
void AddRecipientEntry(std::string entry, StringList& list, std::string* port) {
  if (!IsIPv4Address(entry)) NormalisePhoneNumber(entry, port);
  if (!entry.empty()) StringListAdd(list, entry);
}

// Adds the entries of one list file in dir; false when it cannot be opened. Every recipient
// that names no list is looked for as one, so the folder's names are kept.
bool AddListFile(const std::string& dir, const std::string& name, StringList& list,
                 std::string* port) {
  kept_files::Lines lines = kept_files::ReadKeptLinesIn(dir, name, {kMaxListLine, true});
  if (!lines) return false;
  // Each line is copied because the cut and the normalising change it, and the kept lines must
  // stay as read.
  for (std::string line : *lines) {
    CutAtBlank(line);
    AddRecipientEntry(line, list, port);
  }
  // True even if no line gave an entry, so the caller does not then take the list's name as a
  // recipient.
  return true;
}

}  // namespace

bool IsSafeDirectoryName(std::string_view name) {
  // Two dots are refused anywhere, so "a..b" fails too, not only the parent directory.
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

void NormalisePhoneNumber(std::string& number, std::string* suffix) {
  // Returning here also leaves any ":port" inside the number and *suffix untouched.
  if (Settings().allow_alpha_recip) return;
  size_t start = !number.empty() && number[0] == '+' ? 1 : 0;
  size_t colon = number.rfind(':');
  if (colon != std::string::npos && colon >= start) {
    // Only the first suffix is kept, but the text is cut off either way. "+44 (0)20:5000" gives
    // suffix "5000" and number "+44020".
    if (suffix && suffix->empty()) *suffix = number.substr(colon + 1);
    number.resize(colon);
  }
  std::string out = number.substr(0, start);
  for (size_t i = start; i < number.size(); ++i) {
    if (number[i] >= '0' && number[i] <= '9') out += number[i];
  }
  number.swap(out);
}

void ExpandDistributionLists(std::string_view account, std::string_view text, StringList& list,
                             std::string* port) {
  // An unsuitable account name only turns off the list lookup; the items are still added as
  // recipients.
  const bool account_ok = account.empty() || IsSafeDirectoryName(account);
  std::string base;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
    size_t start = i;
    while (i < n && !IsSeparatorOrSpace(text[i])) ++i;
    // The scan has already reached the separator, so characters beyond the limit are discarded and
    // do not become a second item.
    std::string item(text.substr(start, std::min(i - start, kMaxListItem)));
    // Stepping over the separator guarantees progress even for an empty item, as in "1,,2".
    if (i < n) ++i;  // the separator
    TrimTrailingBlanks(item);
    if (item.empty()) continue;
    if (account_ok && IsSafeDirectoryName(item)) {
      // The folder path is built once, at the first item that can name a list.
      if (base.empty()) {
        base = GetProgramDataDirectory() + "DLists/";
        if (!account.empty()) base.append(account).append("/");
      }
      // Lines of a list go straight in as entries and are not looked up as lists themselves, so a
      // list that names itself cannot loop.
      if (AddListFile(base, item + ".TXT", list, port)) continue;
    }
    AddRecipientEntry(std::move(item), list, port);
  }
}

bool ParseValidityPeriod(std::string_view text, int* days, int* hours, int* minutes) {
  *days = *hours = *minutes = 0;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i >= text.size() || !isdigit(static_cast<unsigned char>(text[i]))) return false;
  long long value = 0;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
    // Clamping at every digit keeps the next multiplication within long long and the result within
    // int, however many digits arrive.
    value = std::min<long long>(value * 10 + (text[i] - '0'), 0x7FFFFFFF);
    ++i;
  }
  // Zero and a number without a unit are both refused before any output is set.
  if (value == 0 || i >= text.size()) return false;
  // Only the character right after the digits counts: "2days" is 2 days, while "2 h" is refused.
  switch (text[i]) {
    case 'd':
    case 'D':
      *days = static_cast<int>(value);
      return true;
    case 'h':
    case 'H':
      *hours = static_cast<int>(value);
      return true;
    case 'm':
    case 'M':
      *minutes = static_cast<int>(value);
      return true;
    default:
      return false;
  }
}

size_t WriteFormParametersToFile(std::string& content, std::string_view request,
                                 const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::string value;
    GetUrlParameter(request, name, value, kMaxFormValue);
    if (value.empty()) continue;
    std::string line = name + "=";
    for (char c : value) {
      // A raw line break in a value would start a new line in the file and could pass for another
      // parameter.
      if (c == '\r') {
        line += "\\r";
      } else if (c == '\n') {
        line += "\\n";
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        line += c;
      }
    }
    // The limit covers name, "=" and escaped value; CR LF is added afterwards, so even a cut line
    // is terminated.
    if (line.size() > kMaxFormLine) line.resize(kMaxFormLine);
    content += line;
    content += "\r\n";
  }
  return names.size();
}

bool IsInCommaList(std::string_view word, std::string_view list) {
  size_t start = 0;
  // With "<=" the empty entry after a trailing comma is examined too; an empty word therefore
  // matches it, and also matches an empty list.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(start, end - start);
    if (entry.size() == word.size() && strncasecmp(entry.data(), word.data(), word.size()) == 0) {
      return true;
    }
    if (end == list.size()) break;
    // In "a, b ,c" the second entry is "b ", so the word "b" does not match it.
    start = end + 1;
    while (start < list.size() && list[start] == ' ') ++start;
  }
  return false;
}

int CompareNamesNoCase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // tolower is undefined for negative values other than EOF, hence the unsigned casts.
    int ca = tolower(static_cast<unsigned char>(a[i]));
    int cb = tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
  }
  // With equal beginnings the shorter name sorts first: "Ann" before "Anna".
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

int CompareByNamePart(std::string_view a, std::string_view b) {
  auto name_part = [](std::string_view line) -> std::string_view {
    size_t blank = line.find(' ');
    // A line without a blank has an empty name part, so it sorts before named lines and equals
    // others of its kind.
    if (blank == std::string_view::npos) return {};
    size_t i = blank;
    while (i < line.size() && line[i] == ' ') ++i;
    // One dash at most is skipped, so "12 - Bob" and "12 Bob" both give "Bob".
    if (i < line.size() && line[i] == '-') ++i;
    while (i < line.size() && line[i] == ' ') ++i;
    return line.substr(i);
  };
  return CompareNamesNoCase(name_part(a), name_part(b));
}
