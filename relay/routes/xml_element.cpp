/*
 * Locates one element in raw SOAP text by scanning for tags, without building a tree, and hands
 * back a pointer into the caller's buffer. FindXmlElement calls Find, which settles one path
 * component per pass and calls itself on the content found for the rest of the path.
 * GetXmlElementValue copies that content and can drop its tags with XmlTagEnd. The pointer is good
 * only while the text it points into lives.
 */
#include "relay/routes/xml_element.h"

#include <strings.h>
#include <cctype>

namespace {

struct Span {
  const char* p;
  const char* end;
};

// The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 letters, would otherwise
// be negative and count as blank.
bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

bool IsAlnum(char c) {
  return isalnum(static_cast<unsigned char>(c)) != 0;
}

bool StartsNoCase(const char* p, const char* end, std::string_view word) {
  return static_cast<size_t>(end - p) >= word.size() &&
         strncasecmp(p, word.data(), word.size()) == 0;
}

// Where the component ends when the tag name at p is it, with or without a prefix; else null.
const char* MatchName(const char* p, const char* end, std::string_view component) {
  // Only the start of the name is compared, so Find must still look at the byte after the result:
  // "Name" also matches the start of "Names".
  if (StartsNoCase(p, end, component)) return p + component.size();
  const char* q = p;
  while (q < end && IsAlnum(*q)) ++q;
  if (q > p && q < end && *q == ':' && StartsNoCase(q + 1, end, component))
    return q + 1 + component.size();
  return nullptr;
}

// Reads the rest of a tag from p: quoted values as a whole, up to the first "/" or ">". That
// character, or end.
const char* ReadTag(const char* p, const char* end) {
  while (p < end && *p != '/' && *p != '>') {
    if (*p == '"' || *p == '\'') {
      const char quote = *p++;
      while (p < end && *p != quote) ++p;
      if (p == end) return end;
    }
    ++p;
  }
  return p;
}

const char* After(const char* p, const char* end, char c) {
  while (p < end && *p != c) ++p;
  return p < end ? p + 1 : end;
}

const char* SkipSpaces(const char* p, const char* end) {
  while (p < end && *p == ' ') ++p;
  return p;
}

bool Find(std::string_view wanted, int index, const char* text, const char* end, Span& found) {
  const size_t slash = wanted.find('/');
  const std::string_view component = wanted.substr(0, slash);
  const std::string_view rest =
      slash == std::string_view::npos ? std::string_view() : wanted.substr(slash + 1);
  // Kept apart from rest, which is empty for both "A" and "A/"; the latter goes on to an empty
  // component and finds nothing.
  const bool has_rest = slash != std::string_view::npos;
  if (component.empty()) return false;
  const char* p = text;
  for (;;) {
    while (p < end && *p != '<') ++p;
    if (p == end) return false;
    p = SkipSpaces(p + 1, end);
    const char* m = MatchName(p, end, component);
    if (!m) continue;
    if (m < end && IsAlnum(*m)) {
      p = m;  // a longer name: no occurrence
      continue;
    }
    // Outer components take their first occurrence; index counts down only at the last one. With
    // index 2, two matching start tags are passed over and the third is taken.
    if (!has_rest && index > 0) {
      --index;
      p = m;
      continue;
    }
    const char* stop = ReadTag(m, end);
    if (stop == end) return false;
    if (*stop == '/') {
      const char* gt = stop;
      while (gt < end && *gt != '>') ++gt;
      found = {gt, gt};
      break;
    }
    const char* content = stop + 1;
    while (content < end && static_cast<unsigned char>(*content) <= 32) ++content;
    found = {content, content};  // an end tag never found: length 0
    // Depth counts open tags without comparing names. When a holds b, the start of b raises it to
    // 1, the end of b brings it back to 0, and the next end tag closes a.
    int depth = 0;
    const char* q = content;
    while (q < end) {
      if (*q != '<') {
        ++q;
        continue;
      }
      const char* lt = q;
      q = SkipSpaces(q + 1, end);
      if (q < end && *q == '/') {
        if (depth == 0) {
          found.end = lt;
          break;
        }
        --depth;
        q = After(q, end, '>');
        continue;
      }
      const char* tag_end = ReadTag(q, end);
      // A self-closing tag stops ReadTag at its "/" and adds no depth, since no end tag will
      // follow to take it off.
      if (tag_end < end && *tag_end == '>') ++depth;
      q = After(tag_end, end, '>');
    }
    break;
  }
  if (has_rest) return Find(rest, index, found.p, found.end, found);
  return true;
}

}  // namespace

int FindXmlElement(std::string_view wanted, int index, const char* text, size_t length,
                   const char** start, size_t* content_length) {
  *start = nullptr;
  *content_length = 0;
  if (!text) return 0;
  wanted = wanted.substr(0, 1023);
  Span found{nullptr, nullptr};
  if (!Find(wanted, index, text, text + length, found)) return 0;
  while (found.end > found.p && static_cast<unsigned char>(found.end[-1]) <= 32) --found.end;
  *start = found.p;
  *content_length = static_cast<size_t>(found.end - found.p);
  return 1;
}

size_t XmlTagEnd(std::string_view text, size_t p) {
  for (size_t i = p + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      size_t close = text.find(c, i + 1);
      if (close == std::string_view::npos) return text.size();
      i = close;
    } else if (c == '>') {
      return i;
    }
  }
  return text.size();
}

bool GetXmlElementValue(std::string_view path, bool strip_tags, std::string_view xml,
                        size_t out_size, std::string& out) {
  out.clear();
  const char* start = nullptr;
  size_t length = 0;
  if (!FindXmlElement(path, 0, xml.data(), xml.size(), &start, &length)) return false;
  std::string_view content(start, length);
  if (out_size == 0) return true;
  // The cut comes before the stripping, so tags use up the limit too. A tag cut in half has no
  // end, and XmlTagEnd then makes the loop drop what is left of it.
  content = content.substr(0, out_size - 1);
  if (!strip_tags) {
    out.assign(content);
    return true;
  }
  for (size_t p = 0; p < content.size();) {
    if (content[p] != '<') {
      out += content[p++];
      continue;
    }
    size_t end = XmlTagEnd(content, p);
    p = end < content.size() ? end + 1 : end;
    while (p < content.size() && IsBlank(content[p])) ++p;
  }
  return true;
}

std::string& StripCrLf(std::string& text) {
  // out never passes i, so the bytes can move down within the same string. "ab\r\n  cd" becomes
  // "abcd"; spaces before the break stay.
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\r' || text[i] == '\n') {
      ++i;
      while (i < text.size() && IsBlank(text[i])) ++i;
      continue;
    }
    text[out++] = text[i++];
  }
  text.resize(out);
  return text;
}
