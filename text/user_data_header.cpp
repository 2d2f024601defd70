// User data header octets and elements.
#include "text/user_data_header.h"

#include <algorithm>

#include "text/text_format.h"

namespace {

// The octet at *pos of hex, moving *pos past its digits; false where none can be read.
bool ReadOctet(std::string_view hex, size_t* pos, UdhDigits digits, uint8_t* octet) {
  if (*pos >= hex.size()) return false;
  const int high = HexValue(hex[*pos]);
  if (high < 0) return false;
  // A missing second digit and a wrong one look alike here. For "5" kLoose gives 0x50 and moves
  // one character; kPairs fails and leaves *pos and *octet as they were.
  const int low = *pos + 1 < hex.size() ? HexValue(hex[*pos + 1]) : -1;
  if (low < 0 && digits == UdhDigits::kPairs) return false;
  *octet = static_cast<uint8_t>(low < 0 ? high << 4 : high << 4 | low);
  *pos += low < 0 ? 1 : 2;
  return true;
}

}  // namespace

UdhOctets ReadUdhOctets(std::string_view hex, size_t max_octets, UdhDigits digits) {
  UdhOctets udh;
  size_t pos = 0;
  uint8_t octet = 0;
  if (!ReadOctet(hex, &pos, digits, &octet)) return udh;
  udh.present = true;
  udh.declared_length = octet;
  // "00" is a present header with an empty body. The loop below may end before wanted is reached,
  // so body.size(), not declared_length, tells what is really held.
  const size_t wanted = std::min(udh.declared_length, max_octets);
  while (udh.body.size() < wanted && ReadOctet(hex, &pos, digits, &octet))
    udh.body.push_back(octet);
  return udh;
}

bool NextUdhElement(std::span<const uint8_t> body, size_t* pos, UdhElement* element) {
  const size_t at = *pos;
  // A cut-off element leaves *pos beyond the body, so the first test must precede the subtraction,
  // which would wrap.
  if (at >= body.size() || body.size() - at < 2) return false;
  element->id = body[at];
  element->length = body[at + 1];
  const size_t held = std::min(element->length, body.size() - at - 2);
  // Both spans point into body, which has to outlive the element. For body 00 03 2A 02 01 the data
  // is 2A 02 01 and *pos becomes 5, where the next call returns false.
  element->data = body.subspan(at + 2, held);
  element->whole = body.subspan(at, held + 2);
  *pos = at + 2 + element->length;
  return true;
}

std::vector<uint8_t> WithoutConcatenationElements(std::span<const uint8_t> body,
                                                  UdhCutOff cut_off) {
  std::vector<uint8_t> kept;
  size_t pos = 0;
  UdhElement element;
  while (NextUdhElement(body, &pos, &element)) {
    // This test precedes the identifier test, so kEndsHeader stops at a cut-off element of
    // whatever kind. A cut-off concatenation element is dropped in both modes.
    if (element.cut_off() && cut_off == UdhCutOff::kEndsHeader) break;
    if (element.id != 0x00 && element.id != 0x08)
      kept.insert(kept.end(), element.whole.begin(), element.whole.end());
  }
  return kept;
}

bool ParseUdhConcatAndPorts(std::string_view udh, UdhConcatPorts* out, UdhDigits digits,
                            size_t max_octets) {
  *out = {};
  const UdhOctets header = ReadUdhOctets(udh, max_octets, digits);
  size_t pos = 0;
  UdhElement element;
  // "0500032A0201" declares five octets; its one element has identifier 0 and data 2A 02 01,
  // giving reference 0x2A, total 2, sequence 1 and true.
  while (NextUdhElement(header.body, &pos, &element)) {
    const std::span<const uint8_t> data = element.data;
    if (element.id == 0x00 && data.size() >= 3) {
      out->reference = data[0];
      out->wide_reference = data[0];
      out->total = data[1];
      out->sequence = data[2];
    } else if (element.id == 0x08 && data.size() >= 4) {
      out->reference = data[1];
      out->wide_reference = static_cast<uint16_t>(data[0] << 8 | data[1]);
      out->total = data[2];
      out->sequence = data[3];
    } else if (element.id == 0x05 && data.size() >= 2) {
      out->destination_port = static_cast<uint16_t>(data[0] << 8 | data[1]);
      if (data.size() >= 4) out->source_port = static_cast<uint16_t>(data[2] << 8 | data[3]);
    }
  }
  // A header with ports alone returns false although *out holds them.
  return out->total != 0 && out->sequence != 0;
}
