// Whitespace skippers, line cutters, case-insensitive searches and the header-block end scan.
#include "text/text_search.h"

namespace {

// Case-insensitive comparison of pattern against text at pos; false when text runs out.
bool MatchesAt(std::string_view text, size_t pos, std::string_view pattern) {
  if (pos > text.size() || text.size() - pos < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (CharToUpper(text[pos + i]) != CharToUpper(pattern[i])) return false;
  }
  return true;
}

size_t FindPlainNoCase(std::string_view text, std::string_view pattern, size_t from) {
  // An empty pattern would "match" everywhere and spin callers that loop over matches.
  if (pattern.empty() || from >= text.size()) return kNotFound;
  const char first = CharToUpper(pattern[0]);
  for (size_t pos = from; pos < text.size(); ++pos) {
    if (CharToUpper(text[pos]) == first && MatchesAt(text, pos, pattern)) return pos;
  }
  return kNotFound;
}

// Template tokens: where a run of "@" precedes a name, the candidate is the last "@@" before it.
size_t FindTemplateToken(std::string_view text, std::string_view pattern, size_t from) {
  size_t pos = from;
  while (pos < text.size()) {
    pos = text.find("@@", pos);
    if (pos == std::string_view::npos) return kNotFound;
    while (pos + 2 < text.size() && text[pos + 2] == '@') ++pos;
    if (MatchesAt(text, pos, pattern)) return pos;
    pos += 2;
  }
  return kNotFound;
}

}  // namespace

char CharToUpper(char c) {
  // ASCII only: texts are UTF-8, so bytes above 0x7F belong to multi-byte characters.
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return c;
}

size_t SkipSpaces(std::string_view text, size_t pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  return pos < text.size() ? pos : text.size();
}

size_t SkipWhitespace(std::string_view text, size_t pos) {
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) <= 0x20) ++pos;
  return pos < text.size() ? pos : text.size();
}

size_t CutAtControlChar(std::string& text) {
  for (size_t pos = 0; pos < text.size(); ++pos) {
    if (static_cast<unsigned char>(text[pos]) < 0x20) {
      text.resize(pos);
      return pos;
    }
  }
  return text.size();
}

size_t FindNoCaseEnd(std::string_view text, std::string_view pattern, size_t from) {
  size_t pos = FindPlainNoCase(text, pattern, from);
  return pos == kNotFound ? kNotFound : pos + pattern.size();
}

size_t FindNoCase(std::string_view text, std::string_view pattern, size_t from) {
  if (pattern.size() >= 2 && pattern[0] == '@' && pattern[1] == '@') {
    return FindTemplateToken(text, pattern, from);
  }
  return FindPlainNoCase(text, pattern, from);
}

size_t FindHttpBody(std::string& text) {
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    if (text[i] != '\n') continue;
    size_t pos = i;
    if (pos + 1 < n && text[pos + 1] == '\r') {
      if (pos + 2 < n && text[pos + 2] == '\n') {
        pos = pos + 1;
      } else {
        // A lone CR after a line end counts as an empty line.
        text[pos + 1] = '\n';
      }
    }
    size_t next = pos + 1;
    while (next < n && (text[next] == ' ' || text[next] == '\r')) ++next;
    if (next < n && text[next] == '\n') pos = next - 1;
    if (pos + 1 < n && text[pos + 1] == '\n') return pos + 2;
  }
  return kNotFound;
}
