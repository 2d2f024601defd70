// GSM 7-bit user data to UTF-8, and UTF-8 text to septets of a national language's shift tables.
#include "quendal/gsm_text.h"

#include "quendal/gsm_national_internal.h"

namespace {

constexpr uint8_t kEscape = 0x1B;
constexpr uint8_t kCarriageReturn = 0x0D;
constexpr char32_t kReplacement = 0xFFFD;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Octets of hexadecimal text, up to the first pair that is not two hex digits.
std::vector<uint8_t> HexToOctets(std::string_view hex) {
  std::vector<uint8_t> octets;
  octets.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = HexValue(hex[i]);
    const int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) break;
    octets.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return octets;
}

// Septets packed least significant bit first, the first one starting after fill_bits bits.
// The 7 bits left over when the octets end exactly on a septet boundary are what a sender pads
// with when its text ends one septet short of a full octet group: zero bits, or a CR as the
// standard asks. With only the octets to go by, that last septet is dropped when it is 0 or CR
// and at least one septet comes before it (a text that ends in "@" there cannot be told apart).
std::vector<uint8_t> UnpackSeptets(const std::vector<uint8_t>& octets, int fill_bits) {
  std::vector<uint8_t> septets;
  const size_t total_bits = octets.size() * 8;
  if (total_bits <= static_cast<size_t>(fill_bits)) return septets;
  const size_t bits = total_bits - fill_bits;
  const size_t count = bits / 7;
  septets.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t bit = fill_bits + i * 7;
    const size_t index = bit / 8;
    unsigned word = octets[index];
    if (index + 1 < octets.size()) word |= static_cast<unsigned>(octets[index + 1]) << 8;
    septets.push_back(static_cast<uint8_t>(word >> (bit % 8) & 0x7F));
  }
  if (count >= 2 && bits % 7 == 0 && (septets.back() == 0 || septets.back() == kCarriageReturn)) {
    septets.pop_back();
  }
  return septets;
}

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

// Next code point of UTF-8 text at *pos, advancing it. A malformed, overlong or truncated
// sequence, a surrogate or a value above U+10FFFF gives U+FFFD for its first byte alone.
char32_t NextCodePoint(std::string_view text, size_t* pos) {
  const auto lead = static_cast<unsigned char>(text[*pos]);
  if (lead < 0x80) {
    ++*pos;
    return lead;
  }
  int length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
    min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
    min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
    min = 0x10000;
  } else {
    ++*pos;
    return kReplacement;
  }
  if (text.size() - *pos < static_cast<size_t>(length)) {
    ++*pos;
    return kReplacement;
  }
  for (int i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[*pos + i]);
    if ((next & 0xC0) != 0x80) {
      ++*pos;
      return kReplacement;
    }
    cp = cp << 6 | (next & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*pos;
    return kReplacement;
  }
  *pos += length;
  return cp;
}

// Septets of text with one locking table (its lookup) and one single-shift table, at most
// limit of them. False when a character is in neither table or the limit is passed.
template <typename LockingLookup>
bool WriteSeptets(std::string_view text, LockingLookup locking, int language, size_t limit,
                  std::vector<uint8_t>& septets, bool* used_single_shift) {
  septets.clear();
  *used_single_shift = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = NextCodePoint(text, &pos);
    const int septet = locking(cp);
    if (septet >= 0) {
      if (septets.size() + 1 > limit) return false;
      septets.push_back(static_cast<uint8_t>(septet));
      continue;
    }
    const int shifted = gsm::NationalSingleShiftSeptetOf(language, cp);
    if (shifted < 0 || septets.size() + 2 > limit) return false;
    septets.push_back(kEscape);
    septets.push_back(static_cast<uint8_t>(shifted));
    *used_single_shift = true;
  }
  return true;
}

}  // namespace

std::string GSM7ToUTF8String(std::string_view udh_hex, std::string_view data_hex) {
  // The header and the fill bits after it take whole septets of the user data.
  const size_t udh_octets = udh_hex.size() / 2;
  const int fill_bits = static_cast<int>((7 - udh_octets % 7) % 7);
  const std::vector<uint8_t> septets = UnpackSeptets(HexToOctets(data_hex), fill_bits);

  std::string text;
  text.reserve(septets.size() + septets.size() / 2);
  for (size_t i = 0; i < septets.size(); ++i) {
    const uint8_t septet = septets[i];
    if (septet != kEscape) {
      AppendUtf8(text, gsm::kDefaultAlphabet[septet]);
      continue;
    }
    // As the standard has receivers do: a lone escape and the reserved escape-escape show as a
    // space, an undefined extension code as its default-alphabet character.
    if (i + 1 == septets.size()) {
      text += ' ';
      break;
    }
    const uint8_t code = septets[++i];
    if (code == kEscape) {
      text += ' ';
    } else if (gsm::kExtensionTable[code] != 0) {
      AppendUtf8(text, gsm::kExtensionTable[code]);
    } else {
      AppendUtf8(text, gsm::kDefaultAlphabet[code]);
    }
  }
  return text;
}

int UTF8ToShiftTableString(int language, std::string_view text, std::vector<uint8_t>& septets,
                           int* count) {
  if (!count) return 0;
  const size_t limit = *count > 0 ? static_cast<size_t>(*count) : 0;
  *count = 0;
  septets.clear();
  if (language < gsm::kFirstNationalLanguage || language > gsm::kLastNationalLanguage) return 0;

  bool used_single_shift = false;
  // The default alphabet first, so that a receiver without the locking table still reads all
  // but the shifted characters. Success always sets bit 1 so that it is never mistaken for 0.
  if (WriteSeptets(
          text, [](char32_t cp) { return gsm::DefaultSeptetOf(cp); }, language, limit, septets,
          &used_single_shift)) {
    *count = static_cast<int>(septets.size());
    return 2;
  }
  if (gsm::NationalLockingShiftTable(language) &&
      WriteSeptets(
          text, [language](char32_t cp) { return gsm::NationalLockingShiftSeptetOf(language, cp); },
          language, limit, septets, &used_single_shift)) {
    *count = static_cast<int>(septets.size());
    return used_single_shift ? 3 : 1;
  }
  septets.clear();
  return 0;
}
