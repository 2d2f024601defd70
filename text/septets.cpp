// GSM 7-bit packing of septets into hexadecimal octets and back, with the fill bits that align
// the text after a user data header.
#include <string>

#include "text/charset.h"
#include "text/text_format.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr size_t kTextMaximum = 8192;

// Zero bits before the first septet so that it starts on a septet boundary of the whole user
// data.
unsigned FillBits(size_t udh_octets) {
  return static_cast<unsigned>((7 - udh_octets % 7) % 7);
}

}  // namespace

std::string PackSeptetsToHex(std::span<const uint8_t> septets, size_t udh_octets) {
  std::string hex;
  if (septets.empty()) return hex;
  hex.reserve((septets.size() * 7 / 8 + 2) * 2);
  auto put = [&hex](uint32_t octet) {
    hex += kHexDigits[octet >> 4 & 0x0F];
    hex += kHexDigits[octet & 0x0F];
  };
  uint32_t bits = 0;
  unsigned count = FillBits(udh_octets);
  for (uint8_t septet : septets) {
    bits |= static_cast<uint32_t>(septet & 0x7F) << count;
    count += 7;
    while (count >= 8) {
      put(bits & 0xFF);
      bits >>= 8;
      count -= 8;
    }
  }
  if (count > 0) put(bits & 0xFF);
  return hex;
}

Septets UnpackHexSeptets(std::string_view hex, size_t maximum, size_t udh_octets) {
  Septets septets;
  const unsigned fill = FillBits(udh_octets);
  uint32_t bits = 0;
  unsigned count = 0;
  size_t octets = 0;
  bool capped = false;
  for (size_t i = 0; i + 1 < hex.size() && !capped; i += 2) {
    const int high = HexValue(hex[i]);
    const int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) break;
    const auto octet = static_cast<uint32_t>(high << 4 | low);
    if (octets++ == 0) {
      bits = octet >> fill;  // the fill bits carry nothing
      count = 8 - fill;
    } else {
      bits |= octet << count;
      count += 8;
    }
    while (count >= 7) {
      if (maximum != 0 && septets.size() >= maximum) {
        capped = true;
        break;
      }
      septets.push_back(static_cast<uint8_t>(bits & 0x7F));
      bits >>= 7;
      count -= 7;
    }
  }
  // Octets that end exactly on a septet boundary leave a whole septet of zero padding when the
  // text was one septet short of the group; a real "@" there looks the same.
  const bool on_boundary = octets > 0 && (octets * 8 - fill) % 7 == 0;
  if (!capped && on_boundary && !septets.empty() && septets.back() == 0) septets.pop_back();
  return septets;
}

std::string UnpackHexSeptetsToText(std::string_view hex, size_t udh_octets) {
  return GsmSeptetsToLatin1(UnpackHexSeptets(hex, kTextMaximum, udh_octets));
}
