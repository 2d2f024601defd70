// Case-insensitive file-name patterns with the system's "*.*" and "*." conventions.
#include "platform/wildcard.h"

namespace platform {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "*" and "?" globbing without case; linear-time backtracking over the last "*".
bool Glob(std::string_view p, std::string_view n) {
  size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && Lower(p[pi]) == Lower(n[ni])))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ni;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool OnlyStarsAndDots(std::string_view p) {
  bool star = false;
  for (char c : p) {
    if (c == '*') star = true;
    else if (c != '.') return false;
  }
  return star;
}

}  // namespace

bool MatchFileNamePattern(std::string_view pattern, std::string_view name) {
  // The directory's own entries are listed by "*", "*.*" and "*.".
  if (name == "." || name == "..") return OnlyStarsAndDots(pattern);
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*") {
    if (Glob(pattern, name)) return true;
    // "x.*" also finds "x", and "*.*" finds names without a dot.
    return Glob(pattern.substr(0, pattern.size() - 2), name) &&
           name.find('.') == std::string_view::npos;
  }
  if (!pattern.empty() && pattern.back() == '.') {
    // A trailing dot asks for names without an extension.
    return name.find('.') == std::string_view::npos &&
           Glob(pattern.substr(0, pattern.size() - 1), name);
  }
  return Glob(pattern, name);
}

}  // namespace platform
