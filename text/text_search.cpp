// Whitespace skippers, line cutters, case-insensitive searches, the header-block end scan and
// the XML tag scanner.
#include "text/text_search.h"

#include <algorithm>

#include "text/text_encodings.h"

namespace {

constexpr size_t kMaxTagName = 100;
constexpr size_t kMaxAttributeText = 8192;

// Every byte up to 0x20 counts, NUL and other control characters included. The cast matters: where
// char is signed, a UTF-8 byte such as 0xC3 would be negative and pass as white space.
bool IsXmlSpace(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// Case-insensitive comparison of pattern against text at pos; false when text runs out.
bool MatchesAt(std::string_view text, size_t pos, std::string_view pattern) {
  // The first test must come first: with pos beyond the end, the unsigned subtraction would wrap
  // to a huge remainder.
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
    // With pattern "@@Name" and text "@@@@Name" the search stops at 0, the loop below slides to 2,
    // the last pair before the name, and the match succeeds there.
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
  // A start beyond the end also comes back as the size, so the result can be used as an offset in
  // substr.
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
    // For "a\r\n\r\nb" the line feed at 2 is followed by CR LF, so pos moves to 3, the line feed
    // at 4 is seen as the second one, and 5 is returned.
    if (pos + 1 < n && text[pos + 1] == '\r') {
      if (pos + 2 < n && text[pos + 2] == '\n') {
        pos = pos + 1;
      } else {
        // A lone CR after a line end counts as an empty line.
        text[pos + 1] = '\n';
      }
    }
    // Blanks and CRs between two line feeds are passed over, so a line holding only spaces also
    // ends the header: "a\n  \nb" gives 5.
    size_t next = pos + 1;
    while (next < n && (text[next] == ' ' || text[next] == '\r')) ++next;
    if (next < n && text[next] == '\n') pos = next - 1;
    if (pos + 1 < n && text[pos + 1] == '\n') return pos + 2;
  }
  return kNotFound;
}

size_t XmlNextTag(std::string_view text, size_t pos, std::string* name) {
  name->clear();
  constexpr std::string_view kCdata = "![CDATA[";
  const size_t n = text.size();
  // A caller goes on by passing back the offset it got. When that offset is a CDATA section, its
  // content is skipped here, so a "<" inside is not taken for a tag; an unclosed section uses up
  // the rest. pos must not exceed the text's size, as substr throws beyond it, so npos must not be
  // passed back.
  if (text.substr(pos, kCdata.size()) == kCdata) {
    size_t end = text.find("]]>", pos);
    pos = end == std::string_view::npos ? n : end + 3;
  }
  while (pos < n) {
    if (text[pos] != '<') {
      ++pos;
      continue;
    }
    ++pos;
    while (pos < n && IsXmlSpace(text[pos])) ++pos;
    if (text.substr(pos, kCdata.size()) == kCdata) {
      *name = std::string(kCdata);
      return pos;
    }
    if (pos < n && text[pos] == '!') {
      // A comment or declaration: up to its matching ">".
      int depth = 1;
      ++pos;
      while (pos < n && depth > 0) {
        // Nested declarations raise the depth: in "<!DOCTYPE a [<!ELEMENT b ANY>]>" it goes 1, 2,
        // 1, 0, and scanning resumes after the last ">".
        if (text[pos] == '<') ++depth;
        if (text[pos] == '>') --depth;
        ++pos;
      }
      continue;
    }
    size_t start = pos;
    // A "/" ends the name except as its first character, so "</a>" yields "/a" while "<br/>"
    // yields "br".
    while (pos < n && text[pos] != '>' && !(text[pos] == '/' && pos != start) &&
           !IsXmlSpace(text[pos])) {
      ++pos;
    }
    // An empty name, as in "<>", is no tag and the scan goes on. The 100-character cut shortens
    // only *name, never the returned offset.
    if (pos > start) {
      *name = std::string(text.substr(start, std::min(pos - start, kMaxTagName)));
      return start;
    }
  }
  return std::string_view::npos;
}

bool XmlGetNthAttribute(std::string_view text, size_t pos, int n, std::string* name,
                        std::string* value) {
  name->clear();
  value->clear();
  const size_t size = text.size();
  if (text.substr(pos, 8) == "![CDATA[") return false;
  while (pos < size && text[pos] != '>' && text[pos] != '/' && !IsXmlSpace(text[pos])) ++pos;
  // Each call walks again from the tag name over the attributes before the wanted one. For the tag
  // a x="1" y=2 and n = 2, the first round reads x and 1, the second clears both and reads y and
  // 2. With n below 1 the loop does not run and the empty name gives false.
  for (int k = 1; k <= n; ++k) {
    name->clear();
    value->clear();
    while (pos < size && IsXmlSpace(text[pos])) ++pos;
    if (pos >= size || text[pos] == '>' || text[pos] == '/') return false;
    size_t start = pos;
    while (pos < size && text[pos] != '=' && text[pos] != '>' && text[pos] != '/') ++pos;
    *name = std::string(text.substr(start, std::min(pos - start, kMaxAttributeText - 1)));
    TrimTrailingBlanks(*name);
    if (pos < size && text[pos] == '=') {
      ++pos;
      while (pos < size && IsXmlSpace(text[pos])) ++pos;
      // Inside quotes ">" and "/" belong to the value; a bare value ends at either. A value whose
      // closing quote is absent runs to the end of the text.
      if (pos < size && (text[pos] == '"' || text[pos] == '\'')) {
        char quote = text[pos++];
        size_t vstart = pos;
        while (pos < size && text[pos] != quote) ++pos;
        *value = std::string(text.substr(vstart, std::min(pos - vstart, kMaxAttributeText - 1)));
        if (pos < size) ++pos;
      } else {
        size_t vstart = pos;
        while (pos < size && !IsXmlSpace(text[pos]) && text[pos] != '>' && text[pos] != '/') ++pos;
        *value = std::string(text.substr(vstart, std::min(pos - vstart, kMaxAttributeText - 1)));
      }
      TrimTrailingBlanks(*value);
    }
  }
  return !name->empty();
}
