// Case-insensitive comparisons shared by the routines of this folder.
#pragma once

#include <strings.h>

#include <string_view>

namespace inbound_internal {

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || ::strncasecmp(a.data(), b.data(), a.size()) == 0);
}

inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         (prefix.empty() || ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0);
}

// Position of the first case-insensitive occurrence of needle at or after from, or npos.
inline size_t FindNoCasePlain(std::string_view text, std::string_view needle, size_t from = 0) {
  if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (::strncasecmp(text.data() + i, needle.data(), needle.size()) == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace inbound_internal
