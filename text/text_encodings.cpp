// Base64, quoted-printable, hexadecimal UCS-2 to UTF-8, hex digits, trimming and line reads.
#include "text/text_encodings.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "platform/file_io.h"
#include "runtime/debug_log.h"
#include "text/digest_codec.h"
#include "text/text_format.h"

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kBase64Invalid = 255;
constexpr size_t kMaxHexUcs2Chars = 8191;
constexpr size_t kMaxLineRead = 4095;
constexpr char kCtrlZ = 0x1A;

}  // namespace

std::string_view UntilNul(std::string_view text) {
  const size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// The lead byte carries the top bits and each following byte six more: U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view CutUtf8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte dropped. While it is a continuation byte the cut moves back to the
  // character's lead byte: "a" plus the three bytes of U+20AC, cut at 3, leaves "a".
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string Base64Encode(std::string_view text) {
  text = UntilNul(text);
  std::string out;
  out.reserve((text.size() + 2) / 3 * 4);
  for (size_t i = 0; i < text.size(); i += 3) {
    const size_t n = std::min<size_t>(3, text.size() - i);
    // Up to three bytes fill a 24-bit group from the top, read out as four 6-bit values. "Ma"
    // gives "TWE=", its missing third byte becoming the padding.
    uint32_t group = static_cast<unsigned char>(text[i]) << 16;
    if (n > 1) group |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (n > 2) group |= static_cast<unsigned char>(text[i + 2]);
    out += kBase64Alphabet[group >> 18 & 0x3F];
    out += kBase64Alphabet[group >> 12 & 0x3F];
    out += n > 1 ? kBase64Alphabet[group >> 6 & 0x3F] : '=';
    out += n > 2 ? kBase64Alphabet[group & 0x3F] : '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  text = UntilNul(text);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    unsigned char v[4];
    const size_t n = std::min<size_t>(4, text.size() - i);
    for (size_t k = 0; k < 4; ++k) {
      // Places past the end count as invalid, just as "=" does, so "TWE" and "TWE=" both decode to
      // "Ma". Decoding resumes with the next group, so padding in mid-text does not end it.
      v[k] = k < n ? Base64CharValue(static_cast<unsigned char>(text[i + k])) : kBase64Invalid;
    }
    // Each output byte needs the character that completes it; an invalid one ends the group.
    if (v[0] == kBase64Invalid || v[1] == kBase64Invalid) continue;
    out += static_cast<char>(v[0] << 2 | v[1] >> 4);
    if (v[2] == kBase64Invalid) continue;
    out += static_cast<char>((v[1] & 0x0F) << 4 | v[2] >> 2);
    if (v[3] == kBase64Invalid) continue;
    out += static_cast<char>((v[2] & 0x03) << 6 | v[3]);
  }
  return out;
}

void QuotedPrintableEncode(std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool control = byte < 0x20 || byte == 0x7F;
    // CR and LF are control characters too and become =0D and =0A, so the result holds no line
    // break.
    if (byte == '=' || byte >= 0x80 || (control && byte != 0x1B)) {
      out += '=';
      out += HexDigitChar(byte >> 4);
      out += HexDigitChar(byte & 0x0F);
    } else {
      out += c;
    }
  }
  text = std::move(out);
}

std::string HexUcs2ToUtf8(std::string_view hex) {
  // The characters first, so that a surrogate pair can be joined into one.
  std::u16string units;
  size_t pos = 0;
  while (pos < hex.size() && units.size() < kMaxHexUcs2Chars && IsHexDigit(hex[pos])) {
    uint32_t value = 0;
    // A last group with fewer than four digits still counts, with the value of the digits it has:
    // "004" gives 4. The first character that is not a hex digit ends the text.
    for (size_t k = 0; k < 4 && pos < hex.size() && IsHexDigit(hex[pos]); ++k, ++pos) {
      value = value << 4 | static_cast<uint32_t>(HexDigitValue(hex[pos]));
    }
    if (value == 0) break;
    units += static_cast<char16_t>(value);
  }
  std::string out;
  out.reserve(units.size() * 2);
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t cp = units[i];
    const bool high = cp >= 0xD800 && cp <= 0xDBFF;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The second
      // half is then skipped.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // The same result as for "0", so a caller that must tell them apart checks IsHexDigit first, as
  // HexUcs2ToUtf8 does.
  return 0;
}

char HexDigitChar(unsigned value) {
  if (value >= 16) return '0';
  return "0123456789ABCDEF"[value];
}

int TrimTrailingBlanks(std::string& text) {
  // Bytes are compared unsigned; as signed values, UTF-8 bytes from 0x80 could be negative and be
  // trimmed as blanks. "ab" followed by a space and LF returns 1.
  size_t end = text.size();
  while (end > 0 && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  text.resize(end);
  return static_cast<int>(end) - 1;
}

size_t CutAtBlank(std::string& text) {
  const size_t blank = text.find(' ');
  if (blank != std::string::npos) text.resize(blank);
  return blank;
}

std::string GetFileNamePart(std::string_view path) {
  // Upload names from Windows browsers still carry backslashes.
  const size_t sep = path.find_last_of("/\\");
  // A path that ends in a separator gives an empty name.
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

int64_t SeekFile(int fd, int64_t distance, int method) {
  const off_t position = lseek(fd, static_cast<off_t>(distance), method);
  if (position < 0) {
    DebugLogF("SeekFile", "lseek of fd %d failed: %s", fd, strerror(errno));
    return 0;
  }
  return static_cast<int64_t>(position);
}

// Reads a block ahead, finds the line end in it and then moves the position back to just behind
// the line. This needs a seekable file: on a pipe the first lseek fails and the result is false.
bool ReadFileLine(int fd, std::string& line, size_t size) {
  line.clear();
  // size counts one place more than the text may use, so a size of 0 or 1 leaves no room and
  // returns false.
  const size_t limit = std::min(size > 0 ? size - 1 : 0, kMaxLineRead);
  const off_t start = lseek(fd, 0, SEEK_CUR);
  if (start < 0 || limit == 0) return false;
  // Two bytes past the limit show whether a line end follows right after a full line, and
  // whether a CR at the edge is part of a CR LF.
  char buffer[kMaxLineRead + 2];
  const platform::IoResult read = platform::ReadWithRetry(fd, buffer, limit + 2);
  // Bytes that arrived before an error are still used as data; only a read that brought none is
  // logged.
  if (!read.ok && read.bytes == 0) {
    DebugLogF("ReadFileLine", "read of fd %d failed: %s", fd, strerror(read.error));
  }
  const size_t n = read.bytes;
  if (n == 0) {
    lseek(fd, start, SEEK_SET);
    return false;
  }
  const std::string_view data(buffer, n);
  size_t end = 0;
  while (end < n && end <= limit && data[end] != '\r' && data[end] != '\n') ++end;
  size_t consumed;
  // A line end at index limit still belongs to this line, so a text of exactly limit characters is
  // returned whole.
  if (end < n && end <= limit) {
    line.assign(data.substr(0, end));
    size_t at = end;
    // CR CR LF is one line end; the extra CR leaves a blank at the end of the line.
    while (data[at] == '\r' && at + 1 < n && data[at + 1] == '\r' && line.size() < limit) {
      line += ' ';
      ++at;
    }
    // at now stands on the last CR or the LF. For "ab" CR LF, at is 2 and consumed 4; for "ab" CR
    // CR LF, at is 3 and consumed 5.
    consumed = at + (data[at] == '\r' && at + 1 < n && data[at + 1] == '\n' ? 2 : 1);
  } else if (n <= limit) {
    line.assign(data);  // the last line of the file, without a line end
    consumed = n;
  } else {
    // Longer than the limit: cut after the last blank, the next call goes on behind it.
    const size_t blank = data.substr(0, limit).find_last_of(' ');
    // The blank stays with this line: with limit 10, "hello world again" returns "hello " and the
    // next call starts at "world". Without a blank the cut falls at the limit, so the position
    // still advances.
    consumed = blank == std::string_view::npos ? limit : blank + 1;
    line.assign(data.substr(0, consumed));
  }
  // Done after consumed is fixed, so removed Ctrl-Z bytes are not read again. A line of nothing
  // else becomes empty but still returns true.
  const size_t text_start = line.find_first_not_of(kCtrlZ);
  line.erase(0, text_start == std::string::npos ? line.size() : text_start);
  lseek(fd, start + static_cast<off_t>(consumed), SEEK_SET);
  return true;
}
