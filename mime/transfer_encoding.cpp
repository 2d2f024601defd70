// Quoted-printable and base64 for outgoing MIME, and the decoders of incoming mail parts.
#include "mime/transfer_encoding.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/file_io.h"
#include "runtime/debug_log.h"
#include "text/digest_codec.h"
#include "text/text_encodings.h"

namespace mime {
namespace {

// Reaching this count gives result 2 in ChooseTransferEncoding; 19 such bytes still give 1 or, on
// the MM7 path, possibly 0.
constexpr size_t kBadByteLimit = 20;
constexpr size_t kMaxPlainColumn = 80;
constexpr size_t kQpSourceBytesPerLine = 79;
constexpr size_t kBase64GroupsPerLine = 20;
// Line sizes the part decoders read (the NUL's room included).
constexpr size_t kBase64LineSize = 251;
constexpr size_t kQpLineSize = 551;
constexpr size_t kPlainLineSize = 2101;
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Empty data succeeds without touching the descriptor, and a short write counts as a failure even
// if the call itself reported success.
bool WriteAll(int fd, std::string_view data, const char* tag) {
  if (data.empty()) return true;
  const platform::IoResult result = platform::WriteWithRetry(fd, data.data(), data.size());
  if (!result.ok || result.bytes != data.size()) {
    DebugLogF(tag, "write of %zu bytes to fd %d failed: %s", data.size(), fd,
              strerror(result.error));
    return false;
  }
  return true;
}

void AppendEscaped(std::string& out, unsigned char byte) {
  out += '=';
  out += HexDigitChar(byte >> 4);
  out += HexDigitChar(byte & 0x0F);
}

// The encoding both QP encoders share; escape_dot escapes a "." opening a line.
std::string EncodeQuotedPrintable(std::string_view data, bool escape_dot) {
  std::string out;
  out.reserve(data.size() + data.size() / 8 + 16);
  size_t column = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    if (byte == '\r' || byte == '\n') {
      // CR LF, a lone CR and a lone LF each come out as one CR LF; skipping the LF of a pair
      // prevents a second break.
      if (byte == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      out += "\r\n";
      column = 0;
      continue;
    }
    // Has to precede the range test, which would escape ESC as a control byte.
    if (byte == 0x1B) {
      out += static_cast<char>(byte);
    } else if (byte == '=' || byte < 0x20 || byte > 0x7F ||
               (escape_dot && byte == '.' && column == 0)) {
      AppendEscaped(out, byte);
    } else {
      out += static_cast<char>(byte);
    }
    ++column;
    // A soft break only where more of the same line follows.
    if (column >= kQpSourceBytesPerLine && i + 1 < data.size()) {
      const char next = data[i + 1];
      // A soft break before a real line break would add a needless continuation, so the line is
      // left to end by itself.
      if (next != '\0' && next != '\r' && next != '\n') {
        out += "=\r\n";
        // The text after a soft break opens a new output line, so a "." there is escaped too when
        // escape_dot is set.
        column = 0;
      }
    }
  }
  return out;
}

void CutToCapacity(std::string& text, size_t capacity) {
  // The capacity counts the NUL, so 10 keeps 9 bytes; 0 is tested first because the subtraction
  // would wrap.
  const size_t keep = capacity > 0 ? capacity - 1 : 0;
  if (text.size() > keep) text.resize(keep);
}

// Appends the bytes of one group of up to four base64 characters.
void DecodeGroup(std::string_view group, std::string& out) {
  unsigned v[4];
  for (size_t k = 0; k < 4; ++k) {
    // Positions beyond a short group get 255, the value that ends the output. "TWE" gives 19, 22,
    // 4, 255 and so the two bytes "Ma".
    v[k] = k < group.size() ? Base64CharValue(static_cast<unsigned char>(group[k])) : 255;
  }
  if (v[1] == 255) return;
  out += static_cast<char>((v[0] << 2 | v[1] >> 4) & 0xFF);
  if (v[2] == 255) return;
  out += static_cast<char>((v[1] << 4 | v[2] >> 2) & 0xFF);
  if (v[3] == 255) return;
  out += static_cast<char>((v[2] << 6 | v[3]) & 0xFF);
}

bool IsBlankTail(std::string_view rest) {
  for (char c : rest) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

// Reads the next line of a part; false at a boundary line (input moved back to its start) or
// at the end of the input (*at_end set).
bool NextPartLine(int in, std::string_view boundary, size_t size, std::string& line, bool* at_end) {
  // Taken before the read so that a boundary line can be put back for the caller. On an input that
  // cannot seek this is negative, and the boundary line stays consumed.
  const int64_t start = lseek(in, 0, SEEK_CUR);
  if (!ReadFileLine(in, line, size)) {
    *at_end = true;
    return false;
  }
  if (IsBoundaryLine(line, boundary)) {
    if (start >= 0) lseek(in, start, SEEK_SET);
    *at_end = false;
    return false;
  }
  return true;
}

}  // namespace

int ChooseTransferEncoding(std::string_view text, bool mm7, const MimeOptions& options) {
  // Controls and bytes above 0x7F are counted one by one. Bare line breaks, tabs and long lines
  // merely raise 0 to 1, so however many there are, they cannot reach the limit alone.
  size_t bad = 0;
  size_t line_start = 0;
  for (size_t i = 0; i < text.size() && bad < kBadByteLimit; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      } else if (bad == 0) {
        bad = 1;
      }
      line_start = i + 1;
    } else if (byte == '\n') {
      if (bad == 0) bad = 1;
      line_start = i + 1;
    } else if (byte == '.' && i == line_start) {
      // Applies to a line that merely starts with a dot, including the first line of the text.
      return 2;  // a lone "." line would end an SMTP message
    } else if (byte == '\t') {
      if (bad == 0) bad = 1;
    } else if (byte == 0) {
      return 2;
    } else if (byte < 0x20 || byte > 0x7F) {
      // CR, LF, tab and NUL are handled by earlier branches and do not get here; 0x7F is not
      // counted.
      ++bad;
    } else if (i - line_start + 1 > kMaxPlainColumn && bad == 0) {
      bad = 1;
    }
  }
  if (bad == 0) return 0;
  if (bad >= kBadByteLimit) return 2;
  // On the MM7 path a mildly unsuitable text gets 0 unless the options allow quoted-printable.
  return mm7 && !options.mm7_quoted_printable_ok ? 0 : 1;
}

bool WriteQuotedPrintable(std::string_view data, int fd) {
  return WriteAll(fd, EncodeQuotedPrintable(data, true), "WriteQuotedPrintable");
}

void QuotedPrintableEncodeInPlace(std::string& text, size_t capacity) {
  // A dot opening a line stays literal here, unlike in WriteQuotedPrintable.
  text = EncodeQuotedPrintable(text, false);
  CutToCapacity(text, capacity);
}

void BreakLinesAfterTags(std::string& text, size_t capacity) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] != '>') continue;
    if (i + 1 < text.size() && text[i + 1] == '\r') {
      // A break already behind the ">" is swallowed, whether CR LF, CR or LF, so that the CR LF
      // added below replaces it instead of making an empty line.
      ++i;
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
    }
    out += "\r\n";
  }
  text = std::move(out);
  CutToCapacity(text, capacity);
}

std::string Base64EncodeLines(std::string_view data) {
  const size_t groups = (data.size() + 2) / 3;
  // The exact final size, which the raw pointer below relies on. 61 bytes make 21 groups: 84
  // characters and one CR LF, 86 in total. A last line of exactly 20 groups also ends in CR LF.
  std::string out(groups * 4 + groups / kBase64GroupsPerLine * 2, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t group = 0; group < groups; ++group) {
    const size_t i = group * 3;
    const size_t n = data.size() - i < 3 ? data.size() - i : 3;
    // Up to three bytes form a 24-bit value cut into four 6-bit indexes; missing bytes count as
    // zero bits and their characters become "=".
    uint32_t bits = static_cast<uint32_t>(in[i]) << 16;
    if (n > 1) bits |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (n > 2) bits |= in[i + 2];
    *o++ = kBase64Alphabet[bits >> 18 & 0x3F];
    *o++ = kBase64Alphabet[bits >> 12 & 0x3F];
    *o++ = n > 1 ? kBase64Alphabet[bits >> 6 & 0x3F] : '=';
    *o++ = n > 2 ? kBase64Alphabet[bits & 0x3F] : '=';
    // Must agree with the break count in the size above, or the writes would miss the end of the
    // string.
    if ((group + 1) % kBase64GroupsPerLine == 0) {
      *o++ = '\r';
      *o++ = '\n';
    }
  }
  return out;
}

bool WriteBase64(std::string_view data, int fd) {
  return WriteAll(fd, Base64EncodeLines(data), "WriteBase64");
}

std::string Base64DecodeString(std::string_view text) {
  text = UntilNul(text);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  // Groups are taken by position and nothing is skipped between them, so line breaks have to be
  // removed beforehand. The last group may be short.
  for (size_t i = 0; i < text.size(); i += 4) DecodeGroup(text.substr(i, 4), out);
  return out;
}

size_t QuotedPrintableDecodeInPlace(std::string& text) {
  text.resize(UntilNul(text).size());
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
      continue;
    }
    const size_t rest = text.size() - i - 1;
    if (rest >= 2 && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // The result goes to a separate string, so a decoded "=" is not read again: "=3D41" yields
      // "=41".
      out += static_cast<char>(HexDigitValue(text[i + 1]) << 4 | HexDigitValue(text[i + 2]));
      i += 2;
    } else if (rest >= 1 && text[i + 1] == '\r') {
      // A soft break: the "=" and the line end both disappear, joining the two lines.
      i += rest >= 2 && text[i + 2] == '\n' ? 2 : 1;
    } else if (rest >= 1 && text[i + 1] == '\n') {
      i += 1;
    } else {
      out += '=';
    }
  }
  text = std::move(out);
  return text.size();
}

bool IsBoundaryLine(std::string_view line, std::string_view boundary) {
  // The comparison starts at the first character, so boundary must include its leading dashes.
  // With an empty boundary no line matches and a part runs to the end of the input.
  if (boundary.empty() || line.substr(0, boundary.size()) != boundary) return false;
  std::string_view rest = line.substr(boundary.size());
  if (rest.substr(0, 2) == "--") rest.remove_prefix(2);
  // Requiring a blank rest keeps "--ab" from matching a line "--abc".
  return IsBlankTail(rest);
}

bool IsClosingBoundaryLine(std::string_view line, std::string_view boundary) {
  if (boundary.empty() || line.substr(0, boundary.size()) != boundary) return false;
  const std::string_view rest = line.substr(boundary.size());
  return rest.substr(0, 2) == "--" && IsBlankTail(rest.substr(2));
}

int DecodeBase64Part(int in, int out, std::string_view boundary) {
  std::string line;
  std::string carry;
  bool at_end = false;
  while (NextPartLine(in, boundary, kBase64LineSize, line, &at_end)) {
    if (line.empty()) continue;
    carry += line;
    // Groups may straddle lines: a line of 78 characters decodes 76 and carries 2 into the next.
    const size_t whole = carry.size() / 4 * 4;
    std::string bytes;
    for (size_t i = 0; i < whole; i += 4) DecodeGroup(std::string_view(carry).substr(i, 4), bytes);
    carry.erase(0, whole);
    if (!WriteAll(out, bytes, "DecodeBase64Part")) break;
  }
  // The result is 1 only when the input ran out before a boundary line.
  return at_end ? 1 : 0;
}

int DecodeQuotedPrintablePart(int in, int out, std::string_view boundary) {
  std::string line;
  bool at_end = false;
  while (NextPartLine(in, boundary, kQpLineSize, line, &at_end)) {
    // Checked before decoding, because a line ending in "=3D" would afterwards end in "=" as well.
    const bool soft_break = !line.empty() && line.back() == '=';
    if (soft_break) line.pop_back();
    // Undoes SMTP dot stuffing, also before decoding, so that dots written as "=2E" are not taken
    // for stuffed ones.
    if (line.compare(0, 2, "..") == 0) line.erase(0, 1);
    QuotedPrintableDecodeInPlace(line);
    if (!soft_break) line += "\r\n";
    if (!WriteAll(out, line, "DecodeQuotedPrintablePart")) break;
  }
  return 0;
}

int CopyPlainPart(int in, int out, std::string_view boundary) {
  std::string line;
  bool at_end = false;
  while (NextPartLine(in, boundary, kPlainLineSize, line, &at_end)) {
    // Puts back the line end that reading removed, as CR LF whatever the input used; dots at the
    // line start are left as they are.
    line += "\r\n";
    if (!WriteAll(out, line, "CopyPlainPart")) break;
  }
  return 0;
}

}  // namespace mime
