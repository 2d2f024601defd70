// The user data header of an SMS given as hexadecimal text (length octet first): its octets,
// its information elements, its concatenation and port elements, and the header without its
// concatenation elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// How the hexadecimal text is read into octets.
enum class UdhDigits {
  kPairs,  // two digits an octet; reading stops at the first pair that is not two digits
  kLoose,  // one or two digits an octet (a lone digit is the high nibble); reading stops at the
           // first character that is not a digit
};

struct UdhOctets {
  bool present = false;        // the text begins with a length octet
  size_t declared_length = 0;  // that octet as written
  // The octets after it: min(declared_length, max_octets) of them, fewer where the text ends.
  std::vector<uint8_t> body;
};
UdhOctets ReadUdhOctets(std::string_view hex, size_t max_octets, UdhDigits digits);

// One information element: identifier, length octet and data.
struct UdhElement {
  uint8_t id = 0;
  size_t length = 0;               // as its length octet gives it
  std::span<const uint8_t> data;   // what the header holds of its data
  std::span<const uint8_t> whole;  // identifier, length octet and data, as far as held
  // The element runs past the header's end: data holds fewer than length octets.
  bool cut_off() const { return data.size() < length; }
};
// The element at *pos of a header's body, moving *pos past it (a cut-off element moves it past
// the end); false when fewer than two octets are left.
bool NextUdhElement(std::span<const uint8_t> body, size_t* pos, UdhElement* element);

// What removing the concatenation elements does with a cut-off element.
enum class UdhCutOff {
  kEndsHeader,  // the header ends at the element's start
  kKeptAsHeld,  // an element of another kind is kept as far as the header holds it
};
// The body without its concatenation elements (identifiers 0x00 and 0x08), the others in order.
std::vector<uint8_t> WithoutConcatenationElements(std::span<const uint8_t> body, UdhCutOff cut_off);

// Concatenation and port information of a user data header; every field 0 when absent.
struct UdhConcatPorts {
  uint8_t reference = 0;  // low 8 bits of the reference
  uint8_t total = 0;
  uint8_t sequence = 0;
  uint16_t destination_port = 0;
  uint16_t source_port = 0;
  uint16_t wide_reference = 0;  // the whole reference (16 bits for element 0x08)
};

// Reads the concatenation (0x00, 0x08) and port (0x05) elements of a UDH given as hexadecimal
// text, at most max_octets header octets; a later element overwrites an earlier one. An element
// that runs past the header counts as far as it holds the octets read. True when both total and
// sequence are non-zero.
bool ParseUdhConcatAndPorts(std::string_view udh, UdhConcatPorts* out,
                            UdhDigits digits = UdhDigits::kLoose, size_t max_octets = 149);
