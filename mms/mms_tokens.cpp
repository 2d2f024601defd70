// The three token replacers of the relay's templates.
#include "mms/mms_tokens.h"

#include <functional>

#include "text/charset.h"
#include "text/text_compare.h"
#include "text/text_search.h"

namespace mms {

namespace {

// Replaces tokens in a caller's text in place, one occurrence after another. The three public
// functions each hand ReplaceEach two callbacks: find, which returns a Found for the next
// occurrence, and render, which yields the text put in its place. A Found whose pos is npos means
// no match and ends the loop. The XML render may lengthen its Found to take in a width suffix, so
// render has to run before the replacement reads the length.
struct Found {
  size_t pos = std::string::npos;
  size_t length = 0;  // of the token as found, with its width suffix
};

// The as-given, lower-case, upper-case search of ReplaceToken and ReplaceTokenXmlEscaped.
Found FindTokenVariant(const std::string& text, std::string_view token, const std::string& lower,
                       const std::string& upper, size_t from) {
  // The order of this list decides, not the position in the text: an as-given spelling further on
  // is taken before a lower-case one nearer to from. Other mixtures are not found, so the token
  // "@@Id" leaves "@@iD" alone.
  for (std::string_view variant : {token, std::string_view(lower), std::string_view(upper)}) {
    const size_t pos = text.find(variant, from);
    if (pos != std::string::npos) return {pos, variant.size()};
  }
  return {};
}

// Replaces occurrence after occurrence: find gives the next one from a position, render the
// text that takes its place (it may lengthen the occurrence, for a width suffix).
void ReplaceEach(std::string& text, size_t capacity,
                 const std::function<Found(size_t from)>& find,
                 const std::function<std::string(Found&)>& render) {
  // Zero leaves the text untouched and keeps capacity - 1 from wrapping round to the largest
  // size_t.
  if (capacity == 0) return;
  const size_t limit = capacity - 1;
  size_t from = 0;
  while (from <= text.size()) {
    Found found = find(from);
    if (found.pos == std::string::npos) break;
    const std::string value = render(found);
    text.replace(found.pos, found.length, value);
    if (text.size() > limit) text.resize(limit);
    // Resuming behind the inserted value keeps a value that contains its own token from being
    // expanded again.
    from = found.pos + value.size();
    if (from >= text.size()) break;
  }
  // Needed for a text that held no occurrence, which the loop leaves uncut.
  if (text.size() > limit) text.resize(limit);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = CharToLower(c);
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = CharToUpper(c);
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void ReplaceToken(std::string& text, std::string_view token, std::string_view value,
                  size_t capacity) {
  // An empty token matches at every position, and with an empty value the search would never move
  // on.
  if (token.empty()) return;
  const std::string lower = Lower(token);
  const std::string upper = Upper(token);
  ReplaceEach(
      text, capacity,
      [&](size_t from) { return FindTokenVariant(text, token, lower, upper, from); },
      [&](Found&) { return std::string(value); });
}

void ReplaceTokenXmlEscaped(std::string& text, std::string_view token, std::string_view value,
                            size_t capacity) {
  if (token.empty()) return;
  const std::string lower = Lower(token);
  const std::string upper = Upper(token);
  const std::u16string chars = Utf8ToUcs2(value, value.size() + 1);
  int depth = 0;
  ReplaceEach(
      text, capacity,
      [&](size_t from) { return FindTokenVariant(text, token, lower, upper, from); },
      [&](Found& found) {
        // A width suffix right after the token is part of it.
        size_t width = 0;
        bool has_width = false;
        bool pad_front = false;
        size_t at = found.pos + found.length;
        if (at < text.size() && text[at] == ':') {
          size_t digits = at + 1;
          const bool minus = digits < text.size() && text[digits] == '-';
          if (minus) ++digits;
          // At most nine digits are taken, so the number fits stoul's result; a tenth stays behind
          // as text. A colon with no digit after it is no suffix and stays too.
          size_t stop = digits;
          while (stop < text.size() && IsDigit(text[stop]) && stop - digits < 9) ++stop;
          if (stop > digits) {
            width = std::stoul(text.substr(digits, stop - digits));
            has_width = true;
            pad_front = minus;
            found.length = stop - found.pos;
          }
        }
        std::string out;
        size_t written = 0;
        // Width counts characters of the value, not bytes of output: "a&bcd" with ":3" gives
        // "a&amp;b". A bracket triple counts as one, and ":0" yields nothing.
        for (size_t i = 0; i < chars.size() && (!has_width || written < width); ++i, ++written) {
          const char16_t c = chars[i];
          if (c == u'[' && i + 2 < chars.size() && chars[i + 1] == u'[' && chars[i + 2] == u'[') {
            out += '<';
            ++depth;
            i += 2;
            continue;
          }
          if (c == u']' && i + 2 < chars.size() && chars[i + 1] == u']' && chars[i + 2] == u']') {
            out += '>';
            if (depth > 0) --depth;
            i += 2;
            continue;
          }
          if (depth > 0) {
            out += static_cast<char>(c & 0xFF);
            continue;
          }
          switch (c) {
            case u'"': out += "&quot;"; break;
            case u'&': out += "&amp;"; break;
            case u'\'': out += "&apos;"; break;
            case u'<': out += "&lt;"; break;
            case u'>': out += "&gt;"; break;
            default:
              // A decimal reference keeps the output ASCII: U+00E9 becomes "&#233;".
              if (c > 0x7F)
                out += "&#" + std::to_string(static_cast<unsigned>(c)) + ";";
              else
                out += static_cast<char>(c);
          }
        }
        if (has_width && written < width) {
          const std::string blanks(width - written, ' ');
          out = pad_front ? blanks + out : out + blanks;
        }
        return out;
      });
}

void ReplaceTokenUrlEncoded(std::string& text, std::string_view token, std::string_view value,
                            size_t capacity) {
  if (token.empty()) return;
  static constexpr std::string_view kEncoded = " !\"#%&*+,<>\\";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : value) {
    const unsigned char b = static_cast<unsigned char>(c);
    // "a b&c" becomes "a%20b%26c"; since "%" is encoded as well, a value already holding "%20"
    // comes out as "%2520".
    if (b < 0x21 || b >= 0x7F || kEncoded.find(c) != std::string_view::npos) {
      encoded += '%';
      encoded += kHex[b >> 4];
      encoded += kHex[b & 0x0F];
    } else {
      encoded += c;
    }
  }
  ReplaceEach(
      text, capacity,
      [&](size_t from) {
        const size_t pos = FindNoCase(text, token, from);
        // Translates the search's own not-found value into the npos that ReplaceEach tests.
        return pos == kNotFound ? Found{} : Found{pos, token.size()};
      },
      [&](Found&) { return encoded; });
}

}  // namespace mms
