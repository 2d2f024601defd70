// Framing, digits, hexadecimal, UTF-8 and UCS-2 of the UCP/EMI and CIMD2 codecs.
#include "plugins/link_core/link_text.h"

namespace linkcore {

// Each kMalformed return has already removed bytes from stream, so a caller that retries at once
// makes progress. On kIncomplete, append more input and call again.
DecodeStatus CutFrame(std::string& stream, size_t max_size, const char* unit, std::string& frame,
                      std::string* error) {
  const size_t start = stream.find(kStx);
  if (start == std::string::npos) {
    stream.clear();
    return DecodeStatus::kIncomplete;
  }
  // With the STX at index 0, end + 1 below is the frame's length and the search for a second STX
  // can begin at 1.
  if (start > 0) stream.erase(0, start);
  const size_t end = stream.find(kEtx);
  if (end == std::string::npos) {
    // Bounds the buffer when a peer never sends an ETX.
    if (stream.size() > max_size) {
      stream.clear();
      if (error) *error = std::string("no ETX within the ") + unit + " limit";
      return DecodeStatus::kMalformed;
    }
    return DecodeStatus::kIncomplete;
  }
  // A second STX before the ETX means the first frame was cut short: drop up to it.
  const size_t restart = stream.find(kStx, 1);
  // For STX a STX b ETX this leaves STX b ETX, which the next call cuts as a whole frame.
  if (restart != std::string::npos && restart < end) {
    stream.erase(0, restart);
    if (error) *error = std::string(unit) + " cut short";
    return DecodeStatus::kMalformed;
  }
  frame = stream.substr(0, end + 1);
  stream.erase(0, end + 1);
  return DecodeStatus::kOk;
}

unsigned Checksum(std::string_view bytes) {
  unsigned sum = 0;
  for (char c : bytes) sum += static_cast<unsigned char>(c);
  // 0xFF + 0x02 = 0x101 gives 0x01. Wrapping of the unsigned sum does no harm, as 2^32 is a
  // multiple of 256.
  return sum & 0xFF;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  // Lower case is tested first because 'a' lies above 'F' in ASCII; 'b' and 'B' both give 11.
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  // The loop passes an empty view, so it is refused here.
  return !s.empty();
}
// An empty view gives 0. Nothing here checks the range; nine digits fit a 32-bit int.
int ParseDigits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

uint32_t NextCodePoint(std::string_view text, size_t& i) {
  const unsigned char c = static_cast<unsigned char>(text[i++]);
  if (c < 0x80) return c;
  // The lead byte tells how many continuation bytes follow; -1 marks a stray continuation byte
  // (0x80 to 0xBF).
  const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (extra < 0 || c >= 0xF8) return 0xFFFD;
  // Keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 continuation bytes.
  uint32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    // The offending byte is not consumed, so the next call starts at it and a valid character
    // after a truncated sequence survives.
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  // The cap also keeps the surrogate halves in Utf8ToUcs2 within 10 bits each.
  return cp > 0x10FFFF ? 0xFFFD : cp;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf8ToUcs2(std::string_view utf8) {
  std::string out;
  size_t i = 0;
  auto put = [&](uint32_t unit) {
    out += static_cast<char>(unit >> 8);
    out += static_cast<char>(unit & 0xFF);
  };
  while (i < utf8.size()) {
    uint32_t cp = NextCodePoint(utf8, i);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

std::string Ucs2ToUtf8(std::string_view octets) {
  std::string out;
  // A trailing odd octet is ignored.
  for (size_t i = 0; i + 1 < octets.size(); i += 2) {
    uint32_t unit =
        (static_cast<unsigned char>(octets[i]) << 8) | static_cast<unsigned char>(octets[i + 1]);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < octets.size()) {
      const uint32_t low = (static_cast<unsigned char>(octets[i + 2]) << 8) |
                           static_cast<unsigned char>(octets[i + 3]);
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        // Skips the low half; the loop's own step skips the high one.
        i += 2;
        continue;
      }
    }
    // An unpaired surrogate is replaced alone, and the unit after it is still read on its own.
    if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;
    AppendUtf8(out, unit);
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that c >> 4 stays a valid index for octets from 0x80 up.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool FromHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2) return false;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!IsHexDigit(hex[i]) || !IsHexDigit(hex[i + 1])) return false;
    bytes += static_cast<char>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1]));
  }
  // Assigned only once every pair has passed, so a bad digit late in the text leaves out as it
  // was.
  out = std::move(bytes);
  return true;
}

}  // namespace linkcore
