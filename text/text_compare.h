// Case-insensitive comparisons of ASCII letters for names, keys, header values and prefixes.
// Bytes from 0x80 compare as they are: texts are UTF-8.
#pragma once

#include <strings.h>

#include <cstddef>
#include <string_view>

// Lower-case form of one ASCII letter; any other byte unchanged.
inline char CharToLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || ::strncasecmp(a.data(), b.data(), a.size()) == 0);
}

// -1, 0 or 1: the case-ignoring sort order of account lists, which is also the relay account
// store's order (ASCII letters folded, other bytes as they are, a prefix first).
inline int CompareForSort(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n == 0 ? 0 : ::strncasecmp(a.data(), b.data(), n);
  if (c == 0) c = a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         (prefix.empty() || ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0);
}

inline bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         (suffix.empty() || ::strncasecmp(text.data() + text.size() - suffix.size(),
                                          suffix.data(), suffix.size()) == 0);
}

// Position of the first case-insensitive occurrence of needle at or after from, or npos. Plain
// text: no template-token rules (see FindNoCase in core/text_search.h for those).
inline size_t FindNoCasePlain(std::string_view text, std::string_view needle, size_t from = 0) {
  if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (::strncasecmp(text.data() + i, needle.data(), needle.size()) == 0) return i;
  }
  return std::string_view::npos;
}
