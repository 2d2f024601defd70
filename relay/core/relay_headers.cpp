/*
 * Picks header values out of raw HTTP request text, ignoring the case of names.
 * GetHeaderFieldValue and ParseHeaderValueToArray stay within the header block, the first
 * returning one value and the second collecting a list. The Host, Profile and User-Agent getters
 * search the whole request text for the first occurrence of their name. Nothing is kept between
 * calls, and apart from the list, which is added to, results are fresh copies with a length limit.
 */
#include "relay/core/relay_headers.h"

#include "http/http_message.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"

namespace relay {
namespace {

constexpr size_t kMaxName = 498;
constexpr size_t kMaxToken = 500;

// The header block of a request: up to its body start, the whole text without one.
std::string_view HeaderBlock(std::string_view request) {
  return request.substr(0, BodyStartOf(request));
}

size_t SkipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && text[i] == ' ') ++i;
  return i;
}

// Up to max bytes from position i that pass keep.
template <typename Keep>
std::string TakeWhile(std::string_view text, size_t i, size_t max, Keep keep) {
  size_t end = i;
  while (end < text.size() && end - i < max && keep(static_cast<unsigned char>(text[end]))) ++end;
  return std::string(text.substr(i, end - i));
}

// Position just after the first occurrence of name anywhere (any case), npos when absent.
size_t AfterNameAnywhere(std::string_view text, std::string_view name) {
  size_t at = FindNoCasePlain(text, name);
  return at == std::string_view::npos ? at : at + name.size();
}

}  // namespace

size_t GetHeaderFieldValue(std::string_view request, std::string_view name, std::string& out,
                           size_t out_size) {
  out.clear();
  std::string key(name.substr(0, kMaxName));
  // Callers may pass "Host" or "Host:"; both search for "Host:".
  if (key.empty() || key.back() != ':') key += ':';
  std::string_view block = HeaderBlock(request);
  if (block.empty() || out_size == 0) return 0;
  size_t from = 0;
  while (true) {
    size_t at = FindNoCasePlain(block, key, from);
    if (at == std::string_view::npos) return 0;
    from = at + 1;
    // A name counts only at the start of the block or after a control byte such as a line feed, so
    // "Host:" is not found inside "X-Host:".
    if (at != 0 && static_cast<unsigned char>(block[at - 1]) >= 0x20) continue;
    size_t i = SkipBlanks(block, at + key.size());
    // One byte of out_size is reserved for a terminator, so a size of 1 can never yield a value.
    // The value ends at the first control byte, normally the line end.
    out = TakeWhile(block, i, out_size - 1, [](unsigned char c) { return c >= 0x20; });
    // A header with an empty value does not end the search; a later one of the same name may still
    // supply it.
    if (!out.empty()) return out.size();
  }
}

// Appends to list without clearing it, and maximum limits its total size, earlier entries
// included. The name is used as given, with no colon added. For "To: a;x=1, b" with name "To:" and
// prefix "P", it stores "Pa", skips ";x=1" and the comma, then stores "Pb". Blanks separate values
// as well as commas do.
void ParseHeaderValueToArray(std::string_view request, std::string_view name,
                             std::string_view prefix, std::vector<std::string>& list,
                             size_t maximum) {
  std::string_view block = HeaderBlock(request);
  if (block.empty() || name.empty()) return;
  const size_t n = block.size();
  size_t from = 0;
  while (true) {
    size_t at = FindNoCasePlain(block, name, from);
    if (at == std::string_view::npos) return;
    size_t i = at + name.size();
    from = i;
    while (true) {
      // Stops at a line end, so an empty value does not run on into the next header.
      while (i < n && static_cast<unsigned char>(block[i]) <= 0x20 && block[i] != '\r' &&
             block[i] != '\n') {
        ++i;
      }
      size_t start = i;
      while (i < n && static_cast<unsigned char>(block[i]) > 0x20 && block[i] != ',' &&
             block[i] != ';') {
        ++i;
      }
      // Only the stored copy is cut to 500 bytes; i is already past the whole token, so the rest
      // does not come back as a second value.
      std::string_view token = block.substr(start, std::min(i - start, kMaxToken));
      if (!token.empty() && list.size() < maximum) {
        list.push_back(std::string(prefix) + std::string(token));
        DebugLog("ParseHeaderValueToArray", list.back());
      }
      if (i < n && block[i] == ';') {
        while (i < n && block[i] != ',' && block[i] != '\r' && block[i] != '\n') ++i;
      }
      while (i < n && (block[i] == ' ' || block[i] == '\t')) ++i;
      if (i < n && block[i] == ',') {
        ++i;
        while (i < n && (block[i] == ' ' || block[i] == '\t')) ++i;
      }
      if (i >= n) break;
      if (block[i] == '\r' || block[i] == '\n') {
        size_t next = i;
        if (block[next] == '\r') ++next;
        if (next < n && block[next] == '\n') ++next;
        // A line break followed by a space or tab continues the same header, so "a,\r\n b" still
        // yields both values. Any other line start ends this occurrence.
        if (next < n && (block[next] == ' ' || block[next] == '\t')) {
          i = next;
          continue;  // folded line
        }
        break;
      }
      // Any other byte goes on with the next value of this occurrence.
    }
    // The search resumes behind the values just read, so a name that appears inside one of them is
    // not taken for another header.
    from = std::max(from, i);
  }
}

std::string GetHostHeader(std::string_view request) {
  size_t i = AfterNameAnywhere(request, "Host:");
  if (i == std::string_view::npos) return {};
  return TakeWhile(request, SkipBlanks(request, i), 100, [](unsigned char c) { return c > 0x20; });
}

std::string GetProfileHeader(std::string_view request) {
  size_t i = AfterNameAnywhere(request, "Profile:");
  if (i == std::string_view::npos) i = AfterNameAnywhere(request, "x-wap-profile:");
  if (i == std::string_view::npos) return {};
  i = SkipBlanks(request, i);
  // A quoted profile runs to its closing quote and may hold spaces, while an unquoted one ends at
  // the first blank. The quotes are not returned.
  if (i < request.size() && request[i] == '"') {
    return TakeWhile(request, i + 1, 250,
                     [](unsigned char c) { return c >= 0x20 && c != '"'; });
  }
  return TakeWhile(request, i, 250, [](unsigned char c) { return c > 0x20; });
}

std::string GetUserAgentHeader(std::string_view request) {
  size_t i = AfterNameAnywhere(request, "User-Agent:");
  if (i == std::string_view::npos) return {};
  // Spaces are kept, unlike in GetHostHeader, because a user agent is usually several words; the
  // value ends at a control byte or after 250 bytes.
  return TakeWhile(request, SkipBlanks(request, i), 250, [](unsigned char c) { return c >= 0x20; });
}

bool IsAllDigits(std::string_view text) {
  // Without this check the loop would accept empty text as a number.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace relay
