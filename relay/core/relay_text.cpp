// The relay's own small text routines.
#include "relay/core/relay_text.h"

#include "runtime/file_retry.h"
#include "text/charset.h"

void SanitizeFileName(std::string& text) {
  for (char& c : text) {
    switch (c) {
      case '?':
      case '*':
      case ':':
      case '/':
      case '\\':
      case '|':
      case '>':
      case '<':
        c = '-';
        break;
      default:
        break;
    }
  }
}

void ReplaceControlChars(std::string& text) {
  for (char& c : text) {
    // Without the cast, bytes of 128 and above would be negative where char is signed and would be
    // blanked too, breaking UTF-8 text.
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
}

size_t FindInBuffer(std::string_view data, std::string_view needle) {
  return data.find(needle);
}

// The result 0 is ambiguous: the digit "0" and a character that is no digit both give it, so
// callers that must tell them apart check the character first. "Z" gives 25 + 10 = 35 and "a"
// gives 0 + 36 = 36, so the ranges join without a gap.
int AlnumDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return 0;
}

char Base62DigitChar(int value) {
  if (value >= 0 && value <= 9) return static_cast<char>('0' + value);
  if (value >= 10 && value <= 35) return static_cast<char>('A' + value - 10);
  if (value >= 36 && value <= 61) return static_cast<char>('a' + value - 36);
  return '0';
}

std::string XmlEscapedUtf8(std::string_view text) {
  std::u16string units = Utf8ToUcs2(text, text.size() * 2 + 8);
  std::string out;
  out.reserve(text.size() * 2 + 16);
  // Counts the "[[[" still open, so raw parts may nest. A stray "]]]" still writes ">" but cannot
  // take the count below 0, so the text after it is escaped as usual.
  int depth = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    // Both bracket tests come before the raw branch, or a raw part could never be closed.
    // "a&[[[b/]]]" gives "a&amp;<b/>".
    if (i + 2 < units.size() && u == '[' && units[i + 1] == '[' && units[i + 2] == '[') {
      out += '<';
      ++depth;
      // Two here and one from the loop step over all three brackets.
      i += 2;
      continue;
    }
    if (i + 2 < units.size() && u == ']' && units[i + 1] == ']' && units[i + 2] == ']') {
      out += '>';
      if (depth > 0) --depth;
      i += 2;
      continue;
    }
    if (depth > 0) {
      // Raw parts are meant to hold ASCII markup; anything else keeps its low byte.
      out += static_cast<char>(u);
      continue;
    }
    switch (u) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '$':
        out += "$$";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
        out += ' ';
        break;
      default:
        if (u >= 128) {
          // The number is decimal: U+00E9 becomes "&#233;".
          out += "&#" + std::to_string(static_cast<unsigned>(u)) + ";";
        } else {
          out += static_cast<char>(u);
        }
    }
  }
  return out;
}

size_t WriteXmlEscapedUtf8(int fd, std::string_view text) {
  return WriteFileText(fd, XmlEscapedUtf8(text));
}
