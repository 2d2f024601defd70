// Text codings of SMPP short messages over the GSM 03.38 tables.
#include "plugins/mordax/smpp_text.h"

#include "quendal/gsm_text.h"

namespace mordax {

namespace {

// Stands for anything that cannot be decoded. Utf8ToLatin1 turns it into a question mark, while
// Utf8ToUcs2 keeps it as the unit FFFD.
constexpr char32_t kReplacement = 0xFFFD;

// Next code point of UTF-8 text at pos (advanced); malformed input gives U+FFFD and one byte.
char32_t NextCodePoint(std::string_view s, size_t& pos) {
  // pos must be below s.size(); the callers' loops check this.
  const unsigned char c = s[pos];
  if (c < 0x80) {
    ++pos;
    return c;
  }
  size_t extra = 0;
  char32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    ++pos;
    return kReplacement;
  }
  // The sequence is cut off by the end of the text. Only the lead byte is consumed, so a final E2
  // 82 gives two replacements, one for each byte.
  if (s.size() - pos <= extra) {
    ++pos;
    return kReplacement;
  }
  for (size_t i = 1; i <= extra; ++i) {
    const unsigned char cc = s[pos + i];
    if ((cc & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (cc & 0x3F);
  }
  pos += extra + 1;
  // Smallest value that needs each length, indexed by the number of continuation bytes. It rejects
  // overlong forms: C0 80 decodes to 0, below 0x80. By now pos is past the whole sequence, so this
  // gives a single replacement.
  static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

// Picks the shortest form. U+00E9, for example, becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

Alphabet AlphabetOf(uint8_t dcs) {
  // These two values must be tested first; the general group below would read both as the GSM
  // alphabet, since their bits 3..2 are zero.
  if (dcs == 0x01) return Alphabet::kAscii;
  if (dcs == 0x03) return Alphabet::kLatin1;
  if ((dcs & 0xC0) == 0x00 || (dcs & 0xC0) == 0x40) {
    // General data coding: bits 3..2 name the alphabet; a compressed text is opaque octets.
    if (dcs & 0x20) return Alphabet::kEightBit;
    // 0x04 gives 1, eight-bit data; 0x08 gives 2, UCS-2; 0 and the remaining value 3 mean the GSM
    // alphabet.
    switch ((dcs >> 2) & 3) {
      case 1:
        return Alphabet::kEightBit;
      case 2:
        return Alphabet::kUcs2;
      default:
        return Alphabet::kGsm7;
    }
  }
  // In this group bit 2 alone decides: 0xF5 is eight-bit data, 0xF0 is GSM text.
  if ((dcs & 0xF0) == 0xF0) return (dcs & 0x04) ? Alphabet::kEightBit : Alphabet::kGsm7;
  if ((dcs & 0xF0) == 0xE0) return Alphabet::kUcs2;
  if ((dcs & 0xE0) == 0xC0) return Alphabet::kGsm7;
  return Alphabet::kEightBit;  // reserved groups: pass the octets through
}

// Gives one septet per char, not yet packed. A character of the extension table takes two, the
// escape 0x1B and its code, so the result can be longer than the text.
std::string Utf8ToSeptets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = NextCodePoint(text, pos);
    // Septet 0 is a real character, '@', so only a negative value means that the character is
    // absent.
    int septet = gsm::DefaultSeptetOf(cp);
    if (septet >= 0) {
      out.push_back(char(septet));
      continue;
    }
    septet = gsm::ExtensionSeptetOf(cp);
    if (septet >= 0) {
      out.push_back(char(0x1B));
      out.push_back(char(septet));
      continue;
    }
    out.push_back('?');
  }
  return out;
}

std::string SeptetsToUtf8(std::string_view septets) {
  std::string out;
  out.reserve(septets.size());
  for (size_t i = 0; i < septets.size(); ++i) {
    const unsigned s = uint8_t(septets[i]) & 0x7F;
    if (s == 0x1B) {
      // An escape with nothing after it becomes a space.
      if (i + 1 == septets.size()) {
        out.push_back(' ');
        break;
      }
      const unsigned next = uint8_t(septets[++i]) & 0x7F;
      // An empty slot in the extension table falls back to the default alphabet, so the character
      // after the escape is still shown.
      const char32_t ext = gsm::kExtensionTable[next];
      AppendUtf8(out, ext ? ext : gsm::kDefaultAlphabet[next]);
      continue;
    }
    AppendUtf8(out, gsm::kDefaultAlphabet[s]);
  }
  return out;
}

std::string Utf8ToUcs2(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  size_t pos = 0;
  auto unit = [&](uint16_t u) {
    out.push_back(char(u >> 8));
    out.push_back(char(u));
  };
  while (pos < text.size()) {
    const char32_t cp = NextCodePoint(text, pos);
    if (cp >= 0x10000) {
      // Splits the value into a surrogate pair: U+1F600 gives v = 0xF600, hence D83D and DE00.
      // Units are written high octet first.
      const char32_t v = cp - 0x10000;
      unit(uint16_t(0xD800 | (v >> 10)));
      unit(uint16_t(0xDC00 | (v & 0x3FF)));
    } else {
      unit(uint16_t(cp));
    }
  }
  return out;
}

std::string Ucs2ToUtf8(std::string_view octets) {
  std::string out;
  out.reserve(octets.size());
  // An odd last octet is ignored.
  const size_t units = octets.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    char32_t u = (uint8_t(octets[2 * i]) << 8) | uint8_t(octets[2 * i + 1]);
    // A pair is joined only if the next unit exists and is a low surrogate. Otherwise just this
    // unit is replaced, and the next one is decoded on its own.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t low = (uint8_t(octets[2 * i + 2]) << 8) | uint8_t(octets[2 * i + 3]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = kReplacement;
    AppendUtf8(out, u);
  }
  return out;
}

std::string Utf8ToLatin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = NextCodePoint(text, pos);
    out.push_back(cp < 0x100 ? char(cp) : '?');
  }
  return out;
}

std::string Latin1ToUtf8(std::string_view octets) {
  std::string out;
  out.reserve(octets.size() * 2);
  // The unsigned type matters: a signed char of 0xE9 would widen to a huge code point.
  for (unsigned char c : octets) AppendUtf8(out, c);
  return out;
}

std::string PackSeptets(std::string_view septets, size_t udh_octets) {
  // Bits are counted from the start of the user data, header included, so the first septet
  // starts on the next septet boundary after the header.
  const size_t start_bit = ((udh_octets * 8 + 6) / 7) * 7;
  const size_t total_bits = start_bit + septets.size() * 7;
  // The header is counted in the bits but not in the result. With 6 header octets, 153 septets
  // start at bit 49 and end at bit 1120, which is 140 octets, 134 of them returned.
  std::string out((total_bits + 7) / 8 - udh_octets, '\0');
  size_t bit = start_bit - udh_octets * 8;
  for (char c : septets) {
    const unsigned v = uint8_t(c) & 0x7F;
    const size_t byte = bit / 8, shift = bit % 8;
    out[byte] = char(uint8_t(out[byte]) | uint8_t(v << shift));
    // Seven bits fit into one octet at shift 0 or 1; from 2 on the upper ones spill into the next.
    // "AB" packs to 41 21.
    if (shift > 1) out[byte + 1] = char(uint8_t(out[byte + 1]) | uint8_t(v >> (8 - shift)));
    bit += 7;
  }
  return out;
}

// Inverse of PackSeptets: packed starts after the header, whose length is needed only to find the
// fill bits.
std::string UnpackSeptets(std::string_view packed, size_t udh_octets) {
  const size_t fill = ((udh_octets * 8 + 6) / 7) * 7 - udh_octets * 8;
  const size_t bits = packed.size() * 8;
  // Keeps the subtraction below from wrapping when there are fill bits but no octets.
  if (bits < fill) return {};
  const size_t count = (bits - fill) / 7;
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t bit = fill + i * 7, byte = bit / 8, shift = bit % 8;
    unsigned v = uint8_t(packed[byte]) >> shift;
    if (shift > 1 && byte + 1 < packed.size())
      v |= unsigned(uint8_t(packed[byte + 1])) << (8 - shift);
    out.push_back(char(v & 0x7F));
  }
  // Seven septets leave seven spare bits in their last octet, which read back as an eighth septet
  // of 0. That one is dropped; a lone septet of 0 stays.
  if (count > 1 && (bits - fill) % 7 == 0 && out.back() == 0) out.pop_back();
  return out;
}

}  // namespace mordax
