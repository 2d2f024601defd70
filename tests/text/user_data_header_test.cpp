// Tests of the user data header reader: the two ways of reading digits, the octet limit, the
// element walk over cut-off elements, the two ways of removing concatenation elements and the
// concatenation and port elements.
#include "text/user_data_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Octets = std::vector<uint8_t>;

TEST(UserDataHeader, ReadsOctetsByPairsOrLooseDigits) {
  struct Case {
    const char* hex;
    UdhDigits digits;
    size_t max_octets;
    bool present;
    size_t declared;
    Octets body;
  };
  const Case cases[] = {
      {"0500030A0201", UdhDigits::kPairs, 149, true, 5, {0x00, 0x03, 0x0A, 0x02, 0x01}},
      {"0500030a0201FF", UdhDigits::kPairs, 149, true, 5, {0x00, 0x03, 0x0A, 0x02, 0x01}},
      {"05000", UdhDigits::kPairs, 149, true, 5, {0x00}},        // a lone last digit is no octet
      {"05000", UdhDigits::kLoose, 149, true, 5, {0x00, 0x00}},  // ... but a high nibble here
      {"050x0A", UdhDigits::kPairs, 149, true, 5, {}},
      {"050x0A", UdhDigits::kLoose, 149, true, 5, {0x00}},  // reading stops at the "x"
      {"5x", UdhDigits::kLoose, 149, true, 0x50, {}},
      {"5x", UdhDigits::kPairs, 149, false, 0, {}},
      {"", UdhDigits::kLoose, 149, false, 0, {}},
      {"0301020304", UdhDigits::kPairs, 2, true, 3, {0x01, 0x02}},  // at most max_octets
  };
  for (const Case& c : cases) {
    const UdhOctets udh = ReadUdhOctets(c.hex, c.max_octets, c.digits);
    EXPECT_EQ(udh.present, c.present) << c.hex;
    EXPECT_EQ(udh.declared_length, c.declared) << c.hex;
    EXPECT_EQ(udh.body, c.body) << c.hex;
  }
}

TEST(UserDataHeader, WalksElementsUpToACutOffOne) {
  // A port element, then a concatenation element that claims four octets of which two are held.
  const Octets body = {0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0, 0x00, 0x04, 0x0A, 0x02};
  size_t pos = 0;
  UdhElement element;
  ASSERT_TRUE(NextUdhElement(body, &pos, &element));
  EXPECT_EQ(element.id, 0x05);
  EXPECT_EQ(element.data.size(), 4u);
  EXPECT_FALSE(element.cut_off());
  ASSERT_TRUE(NextUdhElement(body, &pos, &element));
  EXPECT_EQ(element.id, 0x00);
  EXPECT_EQ(element.length, 4u);
  EXPECT_EQ(Octets(element.data.begin(), element.data.end()), (Octets{0x0A, 0x02}));
  EXPECT_EQ(element.whole.size(), 4u);
  EXPECT_TRUE(element.cut_off());
  EXPECT_FALSE(NextUdhElement(body, &pos, &element));
  // A lone identifier octet is no element.
  pos = 0;
  EXPECT_FALSE(NextUdhElement(Octets{0x05}, &pos, &element));
}

TEST(UserDataHeader, RemovesConcatenationElementsKeepingOrEndingAtACutOffOne) {
  struct Case {
    const char* what;
    Octets body;
    Octets ends_header;
    Octets kept_as_held;
  };
  const Case cases[] = {
      {"8-bit and 16-bit references go, a port element stays",
       {0x00, 0x03, 0x01, 0x02, 0x01, 0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0, 0x08, 0x04, 0, 1, 2, 1},
       {0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0},
       {0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0}},
      {"a cut-off element of another kind",
       {0x00, 0x03, 0x01, 0x02, 0x01, 0x24, 0x03, 0x01},
       {},
       {0x24, 0x03, 0x01}},
      {"a cut-off concatenation element goes either way",
       {0x24, 0x01, 0x01, 0x00, 0x03, 0x01},
       {0x24, 0x01, 0x01},
       {0x24, 0x01, 0x01}},
      {"nothing left", {0x00, 0x03, 0x01, 0x02, 0x01}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutConcatenationElements(c.body, UdhCutOff::kEndsHeader), c.ends_header)
        << c.what;
    EXPECT_EQ(WithoutConcatenationElements(c.body, UdhCutOff::kKeptAsHeld), c.kept_as_held)
        << c.what;
  }
}

}  // namespace

TEST(UserDataHeader, ConcatenationAndPortsWithTheWholeReference) {
  struct Case {
    const char* udh;
    UdhDigits digits;
    bool result;
    uint16_t wide_reference;
    uint8_t reference;
  } cases[] = {
      {"0608041A2B0201", UdhDigits::kPairs, true, 0x1A2B, 0x2B},
      {"050003AB0201", UdhDigits::kPairs, true, 0xAB, 0xAB},
      // The later element wins.
      {"0B00030102010804BEEF0302", UdhDigits::kPairs, true, 0xBEEF, 0xEF},
      {"05000301021", UdhDigits::kPairs, false, 0, 0},  // the last octet is one digit
      {"05000301021", UdhDigits::kLoose, true, 1, 1},
  };
  for (const Case& c : cases) {
    UdhConcatPorts out;
    EXPECT_EQ(ParseUdhConcatAndPorts(c.udh, &out, c.digits), c.result) << c.udh;
    EXPECT_EQ(out.wide_reference, c.wide_reference) << c.udh;
    EXPECT_EQ(out.reference, c.reference) << c.udh;
  }
}
