// Small formatters and digit readers used by the logs, the queue writers and the links.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// printf into a string of at most 1023 bytes (longer output is cut).
inline std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Printf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Upper-case hex digits of value without leading zeros ("%X").
inline std::string HexNoZeros(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

// Two upper-case hex digits of the low byte of value.
inline std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

// 0-15 for a hex digit (either case), -1 for anything else.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

inline bool IsHexDigit(char c) {
  return HexValue(c) >= 0;
}

// At most max characters of text.
inline std::string CutToLength(std::string_view text, size_t max) {
  return std::string(text.substr(0, max));
}
// What a field of width bytes holds of text beside its terminator: at most width - 1
// characters (all of text for width 0).
inline std::string CutToWidth(std::string_view text, size_t width) {
  return std::string(width > 0 ? text.substr(0, width - 1) : text);
}
