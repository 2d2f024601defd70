// The WBXML text encoder: one pass over a scratch copy of the text, rewriting references in it
// as they are met, so that a '$' written as a character reference still starts a variable.
#include "wap/wbxml_text.h"

#include <algorithm>
#include <optional>
#include <string>

#include "text/charset.h"
#include "text/text_compare.h"
#include "wap/wsp_codec.h"

namespace {

// Turns text into WBXML tokens. EncodeWbxmlText walks a scratch copy and at each position chooses
// between an entity token, a variable, a string-table reference for all that is left, and one more
// character of an inline string. WriteVariable and WriteCharacter write their piece and return the
// next position. They share a TextWriter, which remembers whether an inline string is open, so a
// token is written after Close and a character after Open. The string table is only read here; the
// two short functions at the end pick the mode and options.
constexpr char kUnknownChar = '-';

struct NamedReference {
  std::string_view name;
  unsigned char value;
};
constexpr NamedReference kNamedReferences[] = {
    {"&amp;", '&'}, {"&quot;", '"'},  {"&lt;", '<'},
    {"&gt;", '>'},  {"&apos;", '\''}, {"&nbsp;", 0xA0},
};

// The conversion index of a WML variable, added to EXT_I_0 / EXT_T_0.
enum VariableConversion : uint8_t { kEscape = 0, kUnescape = 1, kNoConversion = 2 };
struct VariableSuffix {
  std::string_view text;
  VariableConversion conversion;
};
// Tested in this order; the first that matches is taken.
constexpr VariableSuffix kVariableSuffixes[] = {
    {"noesc", kNoConversion}, {"n", kNoConversion}, {"escape", kEscape}, {"esc", kEscape},
    {"e", kEscape},           {"unesc", kUnescape}, {"u", kUnescape},
};

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

struct NumericReference {
  size_t length;   // bytes of the reference, the optional ';' included
  uint32_t value;  // modulo 2^32; callers keep 8 or 16 bits
};

// "&#" then x or X and hexadecimal digits, or decimal digits, and an optional ';' at p.
std::optional<NumericReference> ReadNumericReference(std::string_view s, size_t p) {
  if (p + 2 >= s.size() || s[p] != '&' || s[p + 1] != '#') return std::nullopt;
  size_t q = p + 2;
  const bool hex = s[q] == 'x' || s[q] == 'X';
  if (hex) ++q;
  const size_t digits_start = q;
  uint32_t value = 0;
  for (; q < s.size(); ++q) {
    const char c = s[q];
    if (c >= '0' && c <= '9') {
      // Unsigned arithmetic wraps, so an overlong number gives some value and no undefined
      // behaviour. "&#x41;" gives length 6 and value 65.
      value = value * (hex ? 16 : 10) + static_cast<uint32_t>(c - '0');
    } else if (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      value = value * 16 + static_cast<uint32_t>(CharToLower(c) - 'a' + 10);
    } else {
      break;
    }
  }
  if (q == digits_start) return std::nullopt;
  if (q < s.size() && s[q] == ';') ++q;
  return NumericReference{q - p, value};
}

// Keeps the inline-string state: every token other than a character closes an open string.
class TextWriter {
 public:
  explicit TextWriter(std::vector<uint8_t>& out) : out_(out) {}
  std::vector<uint8_t>& out() { return out_; }
  // Open and Close may be called repeatedly: just a change of state writes the STR_I or the ending
  // NUL.
  void Open() {
    if (!open_) out_.push_back(kWbxmlStrI);
    open_ = true;
  }
  void Close() {
    if (open_) out_.push_back(0);
    open_ = false;
  }
  void Append(std::string_view bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

 private:
  std::vector<uint8_t>& out_;
  bool open_ = false;
};

// Writes a UTF-16 value in the output's form: UTF-8, or the code page (its low byte when the
// code page cannot say it).
void WriteUnit(char16_t unit, unsigned code_page, bool output_utf8, TextWriter& writer) {
  std::string utf8 = Ucs2ToUtf8(std::u16string(1, unit));
  if (output_utf8) {
    writer.Append(utf8);
    return;
  }
  // For example 0x20AC in a code page without that character leaves the byte 0xAC.
  if (!UTF8ToLocalString(utf8, kNoSizeLimit, code_page) || utf8.empty()) {
    writer.out().push_back(static_cast<uint8_t>(unit & 0xFF));
    return;
  }
  writer.Append(utf8);
}

// One character of ordinary text at p, converted; returns the position after it.
size_t WriteCharacter(const std::string& s, size_t p, const WbxmlTextOptions& options,
                      TextWriter& writer) {
  const auto byte = static_cast<unsigned char>(s[p]);
  if (options.input_utf8 && byte >= 0x80) {
    // The lead byte gives the length; a stray continuation byte stands alone.
    size_t length = byte >= 0xFC   ? 6
                    : byte >= 0xF8 ? 5
                    : byte >= 0xF0 ? 4
                    : byte >= 0xE0 ? 3
                    : byte >= 0xC0 ? 2
                                   : 1;
    length = std::min(length, s.size() - p);
    const std::string_view sequence(s.data() + p, length);
    if (options.output_utf8) {
      writer.Append(sequence);
    } else if (length == 1) {
      writer.out().push_back(kUnknownChar);  // a stray continuation byte
    } else {
      // The low 16 bits of the code point, in the system's code page.
      const std::u16string units = Utf8ToUcs2(sequence, 3);
      char32_t code_point = units.empty() ? 0 : units[0];
      // A surrogate pair is joined first: D83D DE00 gives 0x1F600, of which the low 16 bits,
      // 0xF600, are then kept.
      if (units.size() == 2 && code_point >= 0xD800 && code_point <= 0xDBFF) {
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (units[1] - 0xDC00);
      }
      const auto unit = static_cast<char16_t>(code_point & 0xFFFF);
      // A NUL would end the inline string early, so it is replaced by '-'.
      WriteUnit(unit == 0 ? char16_t{kUnknownChar} : unit, 0, false, writer);
    }
    return p + length;
  }
  // Tested before the ASCII shortcut, so that a lead byte and its trail byte are converted as one
  // character; the trail byte alone may look like ASCII.
  const bool lead = IsDbcsLeadByte(options.code_page, byte);
  std::optional<NumericReference> reference;
  if (byte == '&') reference = ReadNumericReference(s, p);
  if (byte < 0x80 && !lead && !reference) {
    writer.out().push_back(byte);
    return p + 1;
  }
  if (reference) {
    const auto unit = static_cast<char16_t>(reference->value & 0xFFFF);
    WriteUnit(unit == 0 ? char16_t{kUnknownChar} : unit, options.code_page, options.output_utf8,
              writer);
    return p + reference->length;
  }
  const size_t length = lead && p + 1 < s.size() ? 2 : 1;
  std::string utf8 = s.substr(p, length);
  if (!CodePageToUtf8(utf8, kNoSizeLimit, options.code_page) || utf8.empty()) {
    // When the conversion fails, the byte's own value is taken as the character, 0xE9 as U+00E9.
    utf8 = Ucs2ToUtf8(std::u16string(1, static_cast<char16_t>(byte)));
  }
  if (options.output_utf8) {
    writer.Append(utf8);
  } else if (UTF8ToLocalString(utf8, kNoSizeLimit, options.code_page) && !utf8.empty()) {
    writer.Append(utf8);
  } else {
    writer.out().push_back(byte);
  }
  return p + length;
}

// The variable whose '$' is at p; returns the position after it.
size_t WriteVariable(const std::string& s, size_t p, std::string_view string_table,
                     const WbxmlTextOptions& options, TextWriter& writer) {
  VariableConversion conversion = options.escape_variables ? kEscape : kNoConversion;
  size_t q = p + 1;
  const bool parenthesised = q < s.size() && s[q] == '(';
  if (parenthesised) ++q;
  std::string name;
  while (q < s.size()) {
    if (IsAsciiAlnum(s[q]) || s[q] == '_') {
      name.push_back(s[q++]);
      continue;
    }
    std::optional<NumericReference> reference = ReadNumericReference(s, q);
    if (!reference) break;
    // References count as part of the name: "$a&#98;" names the variable ab. A zero is left out
    // because the name ends at a NUL.
    if (const char c = static_cast<char>(reference->value & 0xFF); c != 0) name.push_back(c);
    q += reference->length;
  }
  if (q < s.size() && s[q] == ':') {
    ++q;
    const std::string_view rest = std::string_view(s).substr(q);
    // The longer spelling has to be tried first: if "e" came before "escape", "$(a:escape)" would
    // leave "scape)" as text.
    for (const VariableSuffix& suffix : kVariableSuffixes) {
      if (StartsWithNoCase(rest, suffix.text)) {
        conversion = suffix.conversion;
        q += suffix.text.size();
        break;
      }
    }
  }
  if (parenthesised && q < s.size() && s[q] == ')') ++q;
  // No name, no token: the '$' and its parentheses are gone, and an open string stays open.
  if (name.empty()) return q;
  writer.Close();
  // Names are looked up without case here, unlike whole texts. "$(x:noesc)" with no entry x
  // becomes EXT_I_0 + 2, "x" and a NUL; with one, EXT_T_0 + 2 and its offset.
  const int64_t offset = FindStringTableEntry(string_table, name, /*no_case=*/true);
  if (offset >= 0) {
    writer.out().push_back(static_cast<uint8_t>(int{kWbxmlExtT0} + int{conversion}));
    EncodeUintvar(static_cast<uint32_t>(offset), writer.out());
  } else {
    writer.out().push_back(static_cast<uint8_t>(int{kWbxmlExtI0} + int{conversion}));
    writer.Append(name);
    writer.out().push_back(0);
  }
  return q;
}

}  // namespace

int64_t FindStringTableEntry(std::string_view string_table, std::string_view name, bool no_case) {
  size_t offset = 0;
  while (offset < string_table.size()) {
    size_t nul = string_table.find('\0', offset);
    // A last entry without a NUL still counts. With "ab" and "cd" in the table, "cd" is at 3 and
    // "b" is not found, since whole entries are compared.
    if (nul == std::string_view::npos) nul = string_table.size();
    const std::string_view entry = string_table.substr(offset, nul - offset);
    if (no_case ? EqualsNoCase(entry, name) : entry == name) return static_cast<int64_t>(offset);
    offset = nul + 1;
  }
  return -1;
}

void EncodeWbxmlText(std::string_view string_table, std::string_view text,
                     std::vector<uint8_t>& out, bool attribute_mode,
                     const WbxmlTextOptions& options) {
  // Cut at the first NUL, since a NUL inside an inline string would end it.
  std::string s(text.substr(0, text.find('\0')));
  const size_t initial_length = s.size();
  TextWriter writer(out);
  size_t p = 0;
  while (p < s.size() && p <= initial_length) {
    // Built anew on each use: a view kept across a replace or erase would show the wrong text.
    const auto rest = [&] { return std::string_view(s).substr(p); };
    if (StartsWithNoCase(rest(), "&#36;")) s.replace(p, 5, 1, '$');
    if (StartsWithNoCase(rest(), "&#x24;")) s.replace(p, 6, 1, '$');
    if (s[p] == '&') {
      bool entity_written = false;
      for (const NamedReference& reference : kNamedReferences) {
        if (!StartsWithNoCase(rest(), reference.name)) continue;
        if (!attribute_mode) {
          // In content "&nbsp;" becomes ENTITY and the uintvar 81 20 (160); an open string must be
          // ended first.
          writer.Close();
          out.push_back(kWbxmlEntity);
          EncodeUintvar(reference.value, out);
          p += reference.name.size();
          entity_written = true;
        } else if (reference.value >= 0x80 && options.input_utf8) {
          // As UTF-8, so that the copy below stays valid UTF-8.
          s.replace(p, reference.name.size(), "\xC2\xA0");
        } else {
          // In an attribute value the character is put back into s and p stays, so it is handled
          // below like any other.
          s.replace(p, reference.name.size(), 1, static_cast<char>(reference.value));
        }
        break;
      }
      if (entity_written) continue;
    }
    if (s[p] == '$') {
      // "$$" stands for one '$': the first is erased and the second is written as a character, so
      // "$$5" reads "$5".
      if (p + 1 < s.size() && s[p + 1] == '$') {
        s.erase(p, 1);
      } else {
        p = WriteVariable(s, p, string_table, options, writer);
        continue;
      }
    }
    if (!string_table.empty() && !(attribute_mode && EqualsNoCase(rest(), "MAXPTIME"))) {
      // The lookup is for everything from p to the end, tried again as p moves on. With "http" and
      // ".com" in the table, "a.com" gives an inline "a", then STR_T with offset 5, and the text
      // is finished.
      const int64_t offset = FindStringTableEntry(string_table, rest(), /*no_case=*/false);
      if (offset >= 0) {
        writer.Close();
        out.push_back(kWbxmlStrT);
        EncodeUintvar(static_cast<uint32_t>(offset), out);
        return;
      }
    }
    // Opened only with a character at hand, so empty text or a lone variable leaves no empty
    // string.
    writer.Open();
    p = WriteCharacter(s, p, options, writer);
  }
  writer.Close();
}

void EncodeWbxmlAttrValue(std::string_view string_table, std::string_view text,
                          std::vector<uint8_t>& out, const WbxmlTextOptions& options) {
  EncodeWbxmlText(string_table, text, out, /*attribute_mode=*/true, options);
}

void EncodeWbxmlContent(std::string_view string_table, std::string_view text,
                        std::vector<uint8_t>& out, unsigned code_page, bool input_utf8,
                        bool output_utf8) {
  // The fixed false means that a variable in content without a suffix is sent with no conversion.
  EncodeWbxmlText(string_table, text, out, /*attribute_mode=*/false,
                  WbxmlTextOptions{code_page, input_utf8, output_utf8, false});
}
