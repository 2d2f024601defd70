// The relay's charset rules on top of the gateway's GSM tables and code-page routine.
#include "mime/relay_charsets.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "mime/transfer_encoding.h"
#include "runtime/debug_log.h"
#include "text/digest_codec.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "wap/wsp_codec.h"

namespace mime {
namespace {

// Serves both as the GSM extension escape and as the first byte of an ISO-2022-JP escape sequence.
constexpr uint8_t kEscape = 0x1B;
constexpr size_t kMaxCharsetName = 100;
// Cutting here shortens what is decoded, not what is replaced: the word's end is fixed before the
// cut, so the excess disappears from the value. As a multiple of 4 it leaves whole base64 groups.
constexpr size_t kMaxEncodedWord = 4096;
// A decoded word may hold another word; this bounds the rounds a hostile value can cause.
constexpr size_t kMaxEncodedWords = 1000;
constexpr unsigned kUtf8MibEnum = 106;

struct CharsetCodePage {
  std::string_view name;
  unsigned code_page;
};
// Searched before GetCodePageForCharset is asked, so an entry here decides the page for its name.
constexpr CharsetCodePage kCodePages[] = {
    {"us-ascii", 1252},   {"iso-8859-1", 1252}, {"iso-8859-2", 1250}, {"iso-8859-4", 1257},
    {"iso-8859-5", 1251}, {"iso-8859-6", 1256}, {"iso-8859-7", 1253}, {"iso-8859-8", 1255},
    {"iso-8859-9", 1254}, {"big5", 950},        {"big-5", 950},       {"gbk", 936},
    {"gb2312", 936},      {"gb2312-80", 936},   {"shift-jis", 932},   {"shift_jis", 932},
};

struct NamedEntity {
  std::string_view name;  // with its ";"
  char16_t code;
};
constexpr NamedEntity kEntities[] = {
    {"quot;", 34}, {"amp;", 38},   {"apos;", 39}, {"lt;", 60},
    {"gt;", 62},   {"nbsp;", 160}, {"shy;", 173},
};

// A result of 0 makes ConvertToUtf8 leave the text alone; an empty name and utf-8 get it without
// the gateway lookup.
unsigned CodePageOf(std::string_view charset) {
  for (const CharsetCodePage& entry : kCodePages) {
    if (EqualsNoCase(entry.name, charset)) return entry.code_page;
  }
  if (charset.empty() || EqualsNoCase(charset, "utf-8")) return 0;
  return GetCodePageForCharset(charset);
}

// Base64 of a word's text: complete groups decoded, an incomplete last group kept as it is
// (keep_tail) or dropped.
std::string DecodeWordBase64(std::string_view text, bool keep_tail) {
  // Rounds down to whole groups of four: 10 characters give 8 to decode and a tail of 2.
  const size_t whole = text.size() / 4 * 4;
  std::string out = Base64DecodeString(std::string(text.substr(0, whole)));
  if (keep_tail) out.append(text.substr(whole));
  return out;
}

std::string DecodeWordQ(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      // In Q encoding "_" stands for a blank; a real underscore arrives as "=5F" and takes the
      // next branch.
      out += ' ';
    } else if (text[i] == '=' && i + 2 < text.size() &&
               isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // "=E9" gives 14 << 4 | 9 = 0xE9. An "=" without two hex digits after it, as in a cut "=E",
      // is copied literally.
      out += static_cast<char>(HexDigitValue(text[i + 1]) << 4 | HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One encoded word found at value[at] ("=?"): its charset, whether it is base64, its encoded
// text, and where the word ends. for_wsp reads a Q word up to "?=" (any case) as the WSP
// decoder does; otherwise the encoded text ends at the next "?". False when the word's head is
// incomplete.
struct EncodedWord {
  std::string charset;
  bool base64 = false;
  std::string_view text;
  size_t end = 0;
};
bool ParseEncodedWord(std::string_view value, size_t at, bool for_wsp, EncodedWord* word) {
  const size_t charset_start = at + 2;
  const size_t charset_end = value.find('?', charset_start);
  // In "=?utf-8?Q?a?=" the charset starts at 2 and ends at 7, the letter is at 8 and its "?" at 9,
  // the text is at 10 and the word ends at 13. The size test keeps the reads at charset_end + 1
  // and + 2 inside the value.
  if (charset_end == std::string_view::npos || charset_end + 2 >= value.size() ||
      value[charset_end + 2] != '?') {
    return false;
  }
  word->charset.assign(
      value.substr(charset_start, std::min(charset_end - charset_start, kMaxCharsetName)));
  const char letter = value[charset_end + 1];
  // A letter other than B is not rejected; the word is then read as Q.
  word->base64 = letter == 'B' || letter == 'b';
  const size_t text_start = charset_end + 3;
  size_t text_end = std::string_view::npos;
  if (for_wsp && !word->base64) {
    for (size_t i = text_start; i + 1 < value.size(); ++i) {
      if (value[i] == '?' && value[i + 1] == '=') {
        text_end = i;
        break;
      }
    }
  } else {
    text_end = value.find('?', text_start);
  }
  // A word without a terminator takes the rest of the value as its text.
  if (text_end == std::string_view::npos) text_end = value.size();
  word->text = value.substr(text_start, text_end - text_start);
  // The end lies past "?=", past a lone "?", or at the end of the value, so the caller's
  // replacement removes the terminator with the word.
  word->end = value.substr(text_end, 2) == "?=" ? text_end + 2
              : text_end < value.size()         ? text_end + 1
                                                : text_end;
  if (word->text.size() > kMaxEncodedWord) {
    DebugLogF("DecodeMimeHeaderWords", "encoded word of %zu characters cut to %zu",
              word->text.size(), kMaxEncodedWord);
    word->text = word->text.substr(0, kMaxEncodedWord);
  }
  return true;
}

// One unit takes at most 3 bytes: 0x20AC becomes E2 82 AC. Shifts bind tighter than "|", so the
// prefix bits are added last.
void AppendUnitUtf8(std::string& out, char16_t unit) {
  if (unit < 0x80) {
    out += static_cast<char>(unit);
  } else if (unit < 0x800) {
    out += static_cast<char>(0xC0 | unit >> 6);
    out += static_cast<char>(0x80 | (unit & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | unit >> 12);
    out += static_cast<char>(0x80 | (unit >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
  }
}

}  // namespace

Septets Utf8ToGsm(std::string_view text, size_t* limit) {
  const size_t maximum = limit ? *limit : 0;
  const Septets all = ::Utf8ToGsm(text, 0);
  Septets septets;
  septets.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // Tested before a character, not before its second septet, so an escape pair stays whole: with
    // a limit of 160 and 159 septets out, a pair still goes in and 161 is reported through limit.
    if (maximum != 0 && septets.size() >= maximum) break;
    septets.push_back(all[i]);
    if (all[i] == kEscape && i + 1 < all.size()) septets.push_back(all[++i]);
  }
  if (limit) *limit = septets.size();
  return septets;
}

std::string GsmToUtf8(std::span<const uint8_t> septets) {
  return ::GsmToUtf8(septets);
}

std::string Ucs2ToUtf8(std::u16string_view units, size_t capacity) {
  std::string out;
  for (char16_t unit : units) {
    // The margin of 8 exceeds the 3 bytes a unit can need, which leaves room for a NUL; a capacity
    // below 8 yields an empty result.
    if (unit == 0 || capacity < out.size() + 8) break;
    if (unit == 0xFEFF) continue;
    AppendUnitUtf8(out, unit);
  }
  return out;
}

void DecodeHtmlEntities(std::string& text) {
  size_t at = 0;
  while ((at = text.find('&', at)) != std::string::npos) {
    size_t pos = at + 1;
    unsigned code = 0;
    bool found = false;
    // Must come before the "#" test, which would match here too and find no decimal digit. The "x"
    // has to be lower case.
    if (text.compare(pos, 2, "#x") == 0) {
      pos += 2;
      const size_t digits = pos;
      while (pos < text.size() && isxdigit(static_cast<unsigned char>(text[pos]))) {
        // The mask keeps the code within one char16_t and stops a long run of digits from
        // overflowing.
        code = (code << 4 | HexDigitValue(text[pos++])) & 0xFFFF;
      }
      found = pos > digits;
    } else if (text.compare(pos, 1, "#") == 0) {
      ++pos;
      const size_t digits = pos;
      while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos]))) {
        code = (code * 10 + (text[pos++] - '0')) & 0xFFFF;
      }
      found = pos > digits;
    } else {
      for (const NamedEntity& entity : kEntities) {
        if (StartsWithNoCase(std::string_view(text).substr(pos), entity.name)) {
          code = entity.code;
          // Leaves pos where the numeric branches leave it, so the one test for ";" below serves
          // the three forms.
          pos += entity.name.size() - 1;  // at its ";"
          found = true;
          break;
        }
      }
    }
    // The "&" stays and the search resumes right behind it, so an entity later in the same text is
    // still found.
    if (!found || pos >= text.size() || text[pos] != ';') {
      ++at;
      continue;
    }
    const char16_t unit = static_cast<char16_t>(code);
    const std::string utf8 =
        code == 0 ? std::string() : Ucs2ToUtf8(std::u16string_view(&unit, 1), 16);
    text.replace(at, pos + 1 - at, utf8);
    // Skipping the output keeps this to one pass: "&amp;lt;" becomes "&lt;" and is not decoded
    // further.
    at += utf8.size();
  }
}

void XmlEscape(std::string& text, size_t capacity) {
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    std::string_view entity;
    if (c == '&')
      entity = "&amp;";
    else if (c == '<')
      entity = "&lt;";
    else if (c == '>')
      entity = "&gt;";
    else
      continue;
    // The trace goes with the debug lines (batched per request), not straight to stderr.
    const bool trace = DebugLogOn();
    if (trace) DebugLogF("MIME", "Before: xmlString=%s", text.c_str());
    // The new length is size - 1 + entity size, and the NUL adds one back, hence the plain sum.
    // The "-" replaces one character by one, so the text does not grow.
    if (text.size() + entity.size() > capacity) {
      text[at] = '-';
    } else {
      text.replace(at, 1, entity);
      // Together with the loop's increment this steps over the entity, whose own "&" would
      // otherwise be escaped again.
      at += entity.size() - 1;
    }
    if (trace) {
      DebugLogF("MIME", "After: xmlString=%s", text.c_str());
      DebugLogF("MIME", "Next: xmlString=%s", text.c_str() + at + 1);
    }
  }
}

void JisToShiftJis(uint8_t j1, uint8_t j2, uint8_t out[2]) {
  // Two JIS rows share one lead byte. The larger offset from 0x5F on jumps from 0x9F to 0xE0, over
  // the single-byte katakana: 0x5E gives 0x9F, 0x5F gives 0xE0.
  out[0] = static_cast<uint8_t>((j1 + 1) / 2 + (j1 < 0x5F ? 0x70 : 0xB0));
  // Odd rows fill the lower half of the trail bytes, skipping 0x7F, and even rows the upper half:
  // 25 22 becomes 83 41, and 30 21 becomes 88 9F.
  if (j1 & 1)
    out[1] = static_cast<uint8_t>(j2 + (j2 < 0x60 ? 0x1F : 0x20));
  else
    out[1] = static_cast<uint8_t>(j2 + 0x7E);
}

bool DecodeIso2022Jp(std::string& text) {
  text.resize(UntilNul(text).size());
  std::string out;
  out.reserve(text.size());
  bool escapes = false;
  bool double_byte = false;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape sequence switches the mode and is itself left out of the output; an ESC with fewer
    // than two bytes after it is treated as ordinary text.
    if (text[i] == kEscape && i + 2 < text.size()) {
      const char a = text[i + 1];
      const char b = static_cast<char>(toupper(static_cast<unsigned char>(text[i + 2])));
      if (a == '(' && (b == 'B' || b == 'J')) {
        double_byte = false;
        escapes = true;
        i += 2;
        continue;
      }
      if (a == '$' && (b == '@' || b == 'B')) {
        double_byte = true;
        escapes = true;
        i += 2;
        continue;
      }
    }
    // A single byte left over at the end has no partner and is copied unchanged.
    if (double_byte && i + 1 < text.size()) {
      uint8_t pair[2];
      JisToShiftJis(static_cast<uint8_t>(text[i]), static_cast<uint8_t>(text[i + 1]), pair);
      out += static_cast<char>(pair[0]);
      out += static_cast<char>(pair[1]);
      ++i;
      continue;
    }
    out += text[i];
  }
  if (escapes) text = std::move(out);
  return escapes;
}

bool ConvertToUtf8(std::string& charset, std::string& text) {
  if (UntilNul(text).empty()) return false;
  // The name must change with the bytes, since the lookup below has to find the page of what the
  // text now is. Without escapes both stay as they came.
  if (EqualsNoCase(charset, "ISO-2022-JP") && DecodeIso2022Jp(text)) charset = "shift-jis";
  const unsigned code_page = CodePageOf(charset);
  if (code_page == 0) return false;
  return CodePageToUtf8(text, kNoSizeLimit, code_page);
}

void DecodeMimeHeaderWords(std::string& value) {
  value.resize(UntilNul(value).size());
  // Raw escape sequences settle the whole value as Japanese text, and encoded words in it are then
  // not looked for.
  if (DecodeIso2022Jp(value)) {
    std::string charset = "shift-jis";
    ConvertToUtf8(charset, value);
    return;
  }
  // Searched again from the decoded word on; an incomplete "=?" is passed over.
  size_t at = 0;
  size_t words = 0;
  while ((at = value.find("=?", at)) != std::string::npos) {
    if (words >= kMaxEncodedWords) {
      DebugLog("DecodeMimeHeaderWords", "too many encoded words");
      break;
    }
    EncodedWord word;
    if (!ParseEncodedWord(value, at, false, &word)) {
      at += 2;
      continue;
    }
    // The kept tail leaves an incomplete base64 group visible in the header instead of losing it.
    std::string decoded = word.base64 ? DecodeWordBase64(word.text, true) : DecodeWordQ(word.text);
    if (!decoded.empty()) ConvertToUtf8(word.charset, decoded);
    // The position stays at the start of the decoded text, which is what lets a word inside a word
    // be found.
    value.replace(at, word.end - at, decoded);
    ++words;
  }
}

void Rfc2047ToWspEncodedString(std::string_view value, std::vector<uint8_t>& out) {
  std::string text(UntilNul(value));
  std::string charset;
  size_t at = 0;
  // Decoded text is not searched again: the WSP form carries it as it is.
  while ((at = text.find("=?", at)) != std::string::npos) {
    EncodedWord word;
    if (!ParseEncodedWord(text, at, true, &word)) {
      at += 2;
      continue;
    }
    const std::string decoded =
        word.base64 ? DecodeWordBase64(word.text, false) : DecodeWordQ(word.text);
    // The WSP form has room for one charset, so a later word's name replaces an earlier one's; the
    // bytes of the words are not converted to match.
    charset = word.charset;
    text.replace(at, word.end - at, decoded);
    at += decoded.size();
  }
  // Decoding can produce a NUL, which would end the WSP text early and make the length computed
  // below wrong.
  text.resize(UntilNul(text).size());
  if (charset.empty()) {
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte > 0x7F) {
        charset = "utf-8";
        break;
      }
    }
  }
  if (charset.empty()) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return;
  }
  unsigned mib_enum = GetMibEnumForCharset(charset);
  if (mib_enum == 0) mib_enum = kUtf8MibEnum;
  std::vector<uint8_t> charset_bytes;
  EncodeIntegerValue(mib_enum, charset_bytes);
  // The length covers charset, text and NUL but not itself. The two UTF-8 bytes of "é" with the
  // one-byte charset 0xEA give 4: 04 EA C3 A9 00.
  const size_t length = text.size() + 1 + charset_bytes.size();
  // WSP lengths up to 30 fit in one byte; 31 announces a uintvar, so a length of 42 is written as
  // 1F 2A.
  if (length <= 30) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(31);
    EncodeUintvar(static_cast<uint32_t>(length), out);
  }
  out.insert(out.end(), charset_bytes.begin(), charset_bytes.end());
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

}  // namespace mime
