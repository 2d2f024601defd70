// The yes/no rule, leading numbers, the DCS setting and small text routines of values.
#include "text/value_rules.h"

#include <algorithm>

#include <cctype>

#include "text/text_compare.h"
#include "text/text_format.h"

bool IsYes(std::string_view text) {
  if (text.empty()) return false;
  // The first character alone decides, so "yellow" and "10" are yes, while "true" needs the
  // whole-word comparison below.
  if (text[0] == 'Y' || text[0] == 'y' || text[0] == '1') return true;
  return EqualsNoCase(text, "TRUE") || EqualsNoCase(text, "On");
}

uint32_t ParseLeadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t value = 0;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Clamping in each round keeps value times ten within 64 bits however many digits follow:
    // "4294967296" gives 4294967295 instead of wrapping to 0.
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
  }
  return static_cast<uint32_t>(value);
}

uint16_t ParsePortNumber(std::string_view text) {
  const uint32_t value = ParseLeadingNumber(text);
  // 65536 becomes 0 rather than being truncated, and "99999999999" is clamped first and then also
  // gives 0.
  return value <= 0xFFFF ? static_cast<uint16_t>(value) : 0;
}

void ParsePortPair(std::string_view text, uint32_t& local, uint32_t& remote) {
  local = ParseLeadingNumber(text);
  const size_t colon = text.find(':');
  remote = colon == std::string_view::npos ? 0 : ParseLeadingNumber(text.substr(colon + 1));
}

int ParseBindTypeSetting(std::string_view text) {
  const std::string_view value = text.substr(0, 49);
  if (value.empty()) return -1;
  return static_cast<int>(std::min<uint32_t>(ParseLeadingNumber(value), 256));
}

bool ParseWholeDecimal(std::string_view text, uint32_t* value) {
  // Nine digits reach at most 999999999, which fits 32 bits, so the loop needs no overflow test.
  if (text.empty() || text.size() > 9) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  *value = v;
  return true;
}

bool ParseWholeHex(std::string_view text, uint32_t* value) {
  // Eight digits fill the 32 bits exactly; a ninth would shift the first one out.
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    const int digit = HexValue(c);
    if (digit < 0) return false;
    v = v << 4 | static_cast<uint32_t>(digit);
  }
  *value = v;
  return true;
}

uint8_t ParseDcsSetting(std::string_view text, uint8_t fallback) {
  if (text.empty() || HexValue(text[0]) < 0) return fallback;
  int value = HexValue(text[0]);
  // A lone digit is the low nibble: "8" gives 0x08, "F5" gives 0xF5, and "8x" gives 0x08 because
  // the second character is no digit.
  if (text.size() > 1 && HexValue(text[1]) >= 0) value = value * 16 + HexValue(text[1]);
  return static_cast<uint8_t>(value);
}

void EscapeLineBreaks(std::string& text) {
  // The backslash is escaped too, or a text holding "\n" literally (C:\new) would come back
  // as a line break.
  if (text.find_first_of("\r\n\\") == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  text = std::move(out);
}

void UnescapeLineBreaks(std::string& text) {
  if (text.find('\\') == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The NUL stands in after the last character, so a backslash at the very end matches no escape
    // and is kept.
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (text[i] == '\\' && (next == 'r' || next == 'n' || next == '\\')) {
      out += next == 'r' ? '\r' : next == 'n' ? '\n' : '\\';
      // Taking both characters at once keeps escaped backslashes apart from line breaks:
      // backslash, backslash, "n" comes back as a backslash and "n".
      ++i;
    } else {
      // Any other backslash stays as written.
      out += text[i];
    }
  }
  text = std::move(out);
}

void AppendStringBounded(std::string& buffer, std::string_view text, size_t buffer_size) {
  // This also covers a buffer_size of 0 and an overfull buffer, where the subtraction below would
  // wrap. With 8 bytes held and a buffer_size of 10, room is 1.
  if (buffer.size() + 1 >= buffer_size) return;
  size_t room = buffer_size - 1 - buffer.size();
  buffer.append(text.substr(0, room));
}

void ReplacePathSeparators(std::string& text) {
  for (char& c : text) {
    if (c == ':' || c == '/' || c == '\\') c = '-';
  }
}

bool IsSingleFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Bytes above 0x7F pass, so UTF-8 names are accepted, and so is ":".
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}
