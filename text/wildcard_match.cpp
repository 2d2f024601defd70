// The non-backtracking wildcard match of routing patterns.
#include "text/wildcard_match.h"

#include <cctype>

#include "text/text_compare.h"

namespace {

bool SameNoCase(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  while (p < pattern.size() && t < text.size()) {
    const char c = pattern[p];
    if (c == '?') {
      ++p;
      ++t;
      continue;
    }
    if (c == '*') {
      const size_t run_start = p + 1;
      size_t run_end = pattern.find_first_of("*?", run_start);
      if (run_end == std::string_view::npos) run_end = pattern.size();
      // A "*" directly followed by another wildcard, or ending the pattern, accepts at once
      // whatever comes after it.
      if (run_end == run_start) return true;
      // Only the first occurrence is tried. "ab*cd" matches "ABxxCD", the run being found at 4,
      // but "*ab" does not match "abab": the run is found at 0 and two characters are left over.
      const size_t found = FindNoCasePlain(text, pattern.substr(run_start, run_end - run_start), t);
      if (found == std::string_view::npos) return false;
      // Matching goes on with the run itself at the place it was found.
      t = found;
      p = run_start;
      continue;
    }
    if (!SameNoCase(c, text[t])) return false;
    ++p;
    ++t;
  }
  if (p == pattern.size() && t == text.size()) return true;
  // "ab*" matches "ab" through this line, since the loop ended before it reached the "*".
  return t == text.size() && pattern.substr(p) == "*";
}
