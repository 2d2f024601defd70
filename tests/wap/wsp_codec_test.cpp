// The WSP primitives: integers at their boundaries in fixed bytes, decoded back and refused when
// cut short; the content-type table both ways; the Encoded-string-value; the header scanners.
#include "wap/wsp_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "wap_test_support.h"

namespace {

using wap_testing::Bytes;
using wap_testing::Hex;

using Encoder = void (*)(uint32_t, std::vector<uint8_t>&);
using Decoder = std::optional<uint32_t> (*)(const uint8_t*&, const uint8_t*);

// Checks the WSP primitives against hand-written bytes: integers, content types, encoded strings
// and the header scanners. The integer rows hold an encoder and its decoder as function pointers,
// so one loop runs every row both ways. Decoders take the cursor by reference and move it past the
// item when they succeed; on failure it has to stay, and the tests compare it each time. The
// header scanners instead get a whole block or a pointer pair, and most of their rows concern
// lengths that run past the end.
struct IntegerCase {
  const char* kind;
  Encoder encode;
  Decoder decode;
  uint32_t value;
  const char* bytes;
};

// A uintvar holds 7 bits a byte, with the top bit set on all but the last: 300 = 2 * 128 + 44
// gives 82 2C. A long integer is a byte count and the value, highest byte first, and 0 still takes
// one byte. An integer value uses one byte with the top bit set up to 126, FE; from 127 on it
// takes the long form, so 127 is 01 7F and not FF.
const IntegerCase kIntegerCases[] = {
    {"uintvar", EncodeUintvar, DecodeUintvar, 0, "00"},
    {"uintvar", EncodeUintvar, DecodeUintvar, 0x7F, "7F"},
    {"uintvar", EncodeUintvar, DecodeUintvar, 0x80, "81 00"},
    {"uintvar", EncodeUintvar, DecodeUintvar, 300, "82 2C"},
    {"uintvar", EncodeUintvar, DecodeUintvar, 16383, "FF 7F"},
    {"uintvar", EncodeUintvar, DecodeUintvar, 16384, "81 80 00"},
    {"uintvar", EncodeUintvar, DecodeUintvar, 0xFFFFFFFF, "8F FF FF FF 7F"},
    {"long", EncodeLongInteger, DecodeLongInteger, 0, "01 00"},
    {"long", EncodeLongInteger, DecodeLongInteger, 0x7F, "01 7F"},
    {"long", EncodeLongInteger, DecodeLongInteger, 0x80, "01 80"},
    {"long", EncodeLongInteger, DecodeLongInteger, 255, "01 FF"},
    {"long", EncodeLongInteger, DecodeLongInteger, 256, "02 01 00"},
    {"long", EncodeLongInteger, DecodeLongInteger, 0xFFFFFFFF, "04 FF FF FF FF"},
    {"integer", EncodeIntegerValue, DecodeIntegerValue, 0, "80"},
    {"integer", EncodeIntegerValue, DecodeIntegerValue, 126, "FE"},
    {"integer", EncodeIntegerValue, DecodeIntegerValue, 0x7F, "01 7F"},
    {"integer", EncodeIntegerValue, DecodeIntegerValue, 0x80, "01 80"},
    {"integer", EncodeIntegerValue, DecodeIntegerValue, 256, "02 01 00"},
    {"integer", EncodeIntegerValue, DecodeIntegerValue, 0xFFFFFFFF, "04 FF FF FF FF"},
};

TEST(WspIntegers, FixedBytesBothWaysAndCutShort) {
  for (const IntegerCase& c : kIntegerCases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.value));
    // The byte already there must survive, since the encoders append to a message under
    // construction.
    std::vector<uint8_t> out = {0xAA};  // appended after what is there
    c.encode(c.value, out);
    const std::vector<uint8_t> expected = Bytes(c.bytes);
    std::vector<uint8_t> appended = {0xAA};
    appended.insert(appended.end(), expected.begin(), expected.end());
    EXPECT_EQ(Hex(out), Hex(appended));

    const uint8_t* cursor = expected.data();
    // The decoder returns an optional, so a refusal also fails this comparison.
    EXPECT_EQ(c.decode(cursor, expected.data() + expected.size()), c.value);
    EXPECT_EQ(cursor, expected.data() + expected.size());
    // Every shorter view of the item is refused, and the cursor stays.
    for (size_t cut = 0; cut < expected.size(); ++cut) {
      cursor = expected.data();
      // The cut starts at 0, so an empty view is refused as well.
      EXPECT_FALSE(c.decode(cursor, expected.data() + cut)) << cut;
      EXPECT_EQ(cursor, expected.data());
    }
  }
}

// Inputs that the encoders never write but the decoders accept, with the number of bytes each uses
// up.
TEST(WspIntegers, DecoderQuirks) {
  struct Case {
    Decoder decode;
    const char* bytes;
    uint32_t value;
    size_t used;
  } cases[] = {
      {DecodeIntegerValue, "8A", 10, 1},
      {DecodeIntegerValue, "02 01 2C", 300, 3},
      {DecodeIntegerValue, "00", 0, 1},
      {DecodeLongInteger, "06 01 02 03 04 05 06", 0x03040506, 7},  // the last four bytes
      {DecodeUintvar, "81 00 55", 128, 2},
      {DecodeUintvar, "80 80 80 80 80 81 00", 128, 7},  // more groups than WSP allows
      {DecodeUintvar, "9F FF FF FF FF 7F", 0xFFFFFFFF, 6},
  };
  // A long integer of length 0 reads as 0 and uses one byte. Leading 80 groups of a uintvar add
  // nothing, so five of them before 81 00 still give 128. In the last row the number needs more
  // than 32 bits, and the result is 0xFFFFFFFF.
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = Bytes(c.bytes);
    const uint8_t* cursor = bytes.data();
    EXPECT_EQ(c.decode(cursor, bytes.data() + bytes.size()), c.value) << c.bytes;
    EXPECT_EQ(static_cast<size_t>(cursor - bytes.data()), c.used) << c.bytes;
  }
}

TEST(WspIntegers, RoundTripOfRandomValues) {
  // A fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937 random(20240531);
  for (int i = 0; i < 2000; ++i) {
    // The shift by 0 to 31 bits spreads the values over all lengths. Without it nearly all would
    // need four bytes, and the short forms would hardly be tried.
    const uint32_t value = random() >> (random() % 32);
    for (const auto& [encode, decode] : {std::pair<Encoder, Decoder>{EncodeUintvar, DecodeUintvar},
                                         {EncodeLongInteger, DecodeLongInteger},
                                         {EncodeIntegerValue, DecodeIntegerValue}}) {
      std::vector<uint8_t> out;
      encode(value, out);
      const uint8_t* cursor = out.data();
      // ASSERT stops at the first bad value, where EXPECT could repeat the failure thousands of
      // times.
      ASSERT_EQ(decode(cursor, out.data() + out.size()), value);
      ASSERT_EQ(cursor, out.data() + out.size());
    }
  }
}

TEST(WspContentTypes, WellKnownCodesBothWays) {
  struct Case {
    uint8_t code;
    const char* name;
  } cases[] = {
      {0x00, "*/*"},
      {0x03, "text/plain"},
      {0x06, "text/x-vCalendar"},
      {0x07, "text/x-vCard"},
      {0x0E, "multipart/byteranges"},
      {0x1E, "image/jpeg"},
      {0x2E, "application/vnd.wap.sic"},
      {0x30, "application/vnd.wap.slc"},
      {0x32, "application/vnd.wap.coc"},
      {0x36, "application/vnd.wap.connectivity-wbxml"},
      {0x3E, "application/vnd.wap.mms-message"},
      {0x46, "application/vnd.wv.csp.cir"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetWspContentTypeName(c.code), c.name);
    // The top bit marks a Short-integer and is ignored by the lookup: 0x83 names text/plain just
    // as 0x03 does.
    EXPECT_EQ(GetWspContentTypeName(c.code | 0x80), c.name);  // as a Short-integer
    EXPECT_EQ(GetWspContentTypeCode(c.name), c.code) << c.name;
  }
  // Every named code comes back from its name.
  for (uint8_t code = 0; code < 0x47; ++code) {
    // This also proves that no two codes below 0x47 share a name, because the name could lead back
    // to only one of them.
    EXPECT_EQ(GetWspContentTypeCode(GetWspContentTypeName(code)), code) << int{code};
  }
  // The codes after the WSP table are known by name only.
  EXPECT_EQ(GetWspContentTypeName(0x47), "application/unknown");
  EXPECT_EQ(GetWspContentTypeName(0x7F), "application/unknown");
  // These codes work in one direction: the name gives 0x47, but 0x47 gives application/unknown, so
  // a round trip through the name loses them.
  EXPECT_EQ(GetWspContentTypeCode("application/vnd.oma.dd+xml"), 0x47);
  EXPECT_EQ(GetWspContentTypeCode("application/vnd.oma.drm.message"), 0x48);
  EXPECT_EQ(GetWspContentTypeCode("application/vnd.syncml.ds.notification"), 0x4E);
  // Names are compared without regard to case.
  EXPECT_EQ(GetWspContentTypeCode("IMAGE/JPEG"), 0x1E);
  EXPECT_EQ(GetWspContentTypeCode("image/jpg"), kUnknownContentType);
  // Parameters are not cut off, so a caller has to pass the bare type to get a code.
  EXPECT_EQ(GetWspContentTypeCode("text/plain; charset=utf-8"), kUnknownContentType);
  EXPECT_EQ(GetWspContentTypeCode(""), kUnknownContentType);
}

TEST(WspEncodedString, TextStringOrCharsetForm) {
  std::vector<uint8_t> buffer = {0x96};
  EncodeMmsEncodedString(buffer, "Hi");
  // Plain ASCII needs no charset: the text and its NUL follow the byte already in the buffer.
  EXPECT_EQ(buffer, std::vector<uint8_t>({0x96, 'H', 'i', 0}));

  buffer.clear();
  EncodeMmsEncodedString(buffer, "\xC3\xA9");
  // The length 4 counts the charset byte, the two text bytes and the NUL. EA is 106, the number of
  // UTF-8, as a Short-integer.
  EXPECT_EQ(buffer, std::vector<uint8_t>({4, 0xEA, 0xC3, 0xA9, 0}));

  // 40 bytes with an 8-bit one: Length-quote, uintvar 42, UTF-8, text, NUL.
  const std::string subject = std::string(38, 'a') + "\xC3\xA9";
  buffer.clear();
  EncodeMmsEncodedString(buffer, subject);
  std::vector<uint8_t> expected = {31, 42, 0xEA};
  // Byte by byte: g++ 12 warns falsely on a range insert here in optimised builds.
  for (unsigned char c : subject) expected.push_back(c);
  expected.push_back(0);
  EXPECT_EQ(buffer, expected);

  // 28 bytes give a length of 30, the longest short form; 29 need the quote.
  buffer.clear();
  EncodeMmsEncodedString(buffer, std::string(26, 'a') + "\xC3\xA9");
  EXPECT_EQ(buffer[0], 30);
  buffer.clear();
  EncodeMmsEncodedString(buffer, std::string(27, 'a') + "\xC3\xA9");
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 3),
            std::vector<uint8_t>({31, 31, 0xEA}));
  buffer.clear();
  // The text has 200 bytes, and charset and NUL make it 202. As a uintvar that is 1 * 128 + 74, so
  // 81 4A, and the header grows to four bytes.
  EncodeMmsEncodedString(buffer, std::string(198, 'a') + "\xC3\xA9");  // length 202
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4),
            std::vector<uint8_t>({31, 0x81, 0x4A, 0xEA}));
  EXPECT_EQ(buffer.size(), 4u + 200u + 1u);
  // The text ends at a NUL.
  buffer.clear();
  EncodeMmsEncodedString(buffer, std::string("ab\0cd", 5));
  EXPECT_EQ(buffer, std::vector<uint8_t>({'a', 'b', 0}));
}

TEST(WspEncodedString, ReadBackBothFormsAndCutShort) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    const char* text;
    bool has_charset;
    uint32_t mib;
    size_t used;  // bytes the cursor moved
  };
  // In the second charset row 31 is the Length-quote, 4 the length and 83 charset 3, so six bytes
  // are used. In the row 3, 2, 0 the charset claims two bytes where one is left, and the whole
  // string is refused. A trailing 97 stands for the next header and must not be consumed.
  const std::vector<Case> cases = {
      {{'H', 'i', 0, 0x97}, true, "Hi", false, 0, 3},
      {{'H', 'i'}, true, "Hi", false, 0, 2},  // no NUL: the text runs to the end
      {{4, 0xEA, 0xC3, 0xA9, 0, 0x97}, true, "\xC3\xA9", true, 106, 5},
      {{31, 4, 0x83, 'a', 'b', 0}, true, "ab", true, 3, 6},
      {{9, 0xEA, 'a', 'b', 0}, true, "ab", true, 106, 5},  // a length past the end reaches it
      {{31, 0x81}, false, "", false, 0, 0},                // the uintvar is cut
      {{3, 0x02, 0x00}, false, "", false, 0, 0},           // the charset's Long-integer is cut
      {{}, false, "", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const uint8_t* p = c.bytes.data();
    std::optional<MmsEncodedString> s = DecodeMmsEncodedString(p, c.bytes.data() + c.bytes.size());
    // ASSERT and the continue below keep the empty optional from being dereferenced.
    ASSERT_EQ(c.ok, s.has_value());
    if (!c.ok) {
      EXPECT_EQ(p, c.bytes.data()) << "the cursor stays";
      continue;
    }
    EXPECT_EQ(c.text, s->text);
    EXPECT_EQ(c.has_charset, s->has_charset);
    EXPECT_EQ(c.mib, s->mib);
    EXPECT_EQ(c.used, static_cast<size_t>(p - c.bytes.data()));
  }
  // What the encoder writes reads back whole, in both forms.
  for (const std::string& text : {std::string("plain"), std::string(40, 'a') + "\xC3\xA9"}) {
    std::vector<uint8_t> buffer;
    EncodeMmsEncodedString(buffer, text);
    const uint8_t* p = buffer.data();
    std::optional<MmsEncodedString> s = DecodeMmsEncodedString(p, buffer.data() + buffer.size());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(text, s->text);
    EXPECT_EQ(p, buffer.data() + buffer.size());
  }
}

TEST(WspHeaderScan, FindWspHeader) {
  // The code is compared with its top bit set, as it stands in the block. The capacity covers the
  // name byte, the value and its NUL: 98 'abc' 00 is 5 bytes, so 5 is enough and 4 is not.
  struct Case {
    const char* block;
    uint8_t code;
    size_t capacity;
    const char* found;  // null: not found
  } cases[] = {
      {"8C 80 98 'abc' 00 84 A3", 0x98, 100, "98 'abc' 00"},
      {"8C 80 98 'abc' 00 84 A3", 0x8C, 100, "8C 80"},
      {"8C 80 98 'abc' 00 84 A3", 0x84, 100, "84 A3"},
      {"8C 80 98 'abc' 00 84 A3", 0x96, 100, nullptr},  // Content-Type ends the walk
      {"8C 80 84 A3 96 'x' 00", 0x96, 100, nullptr},    // the body is never examined
      {"8C 80 98 'abc' 00", 0x98, 4, nullptr},          // longer than the capacity
      {"98 'ab' 00 98 'c' 00", 0x98, 3, nullptr},       // the first match decides
      {"8C 80 98 'abc' 00", 0x98, 5, "98 'abc' 00"},
      {"89 03 01 02 03 96 'x' 00", 0x96, 100, "96 'x' 00"},       // Short-length value
      {"89 1F 03 01 02 03 96 'x' 00", 0x96, 100, "96 'x' 00"},    // Length-quote value
      {"'X-Foo' 00 'bar' 00 96 'x' 00", 0x96, 100, "96 'x' 00"},  // application header
      {"8C 80 98 'abc'", 0x98, 100, nullptr},                     // text without its NUL
      {"8C 80 98 05 01 02", 0x98, 100, nullptr},                  // a length past the end
      {"8C 80 98 1F 85", 0x98, 100, nullptr},                     // an unterminated uintvar
      {"8C 80 98", 0x98, 100, nullptr},                           // a name without its value
      {"", 0x98, 100, nullptr},
  };
  // In the row with two 98 headers the first takes 4 bytes and does not fit in 3. The second would
  // fit but is not tried. To reach 96 the walk must step over each value by its own form, or bytes
  // inside a value would be read as header names.
  for (const Case& c : cases) {
    const std::vector<uint8_t> block = Bytes(c.block);
    // The placeholder byte must be gone after a match, so the result replaces the contents and is
    // not appended.
    std::vector<uint8_t> out = {0xEE};
    const bool found = FindWspHeader(block, c.code, out, c.capacity);
    EXPECT_EQ(found, c.found != nullptr) << c.block;
    if (c.found) {
      EXPECT_EQ(Hex(out), Hex(Bytes(c.found))) << c.block;
    }
  }
}

// The first byte decides the form: up to 30 is a length, 31 is followed by a uintvar length, 32 to
// 127 starts text, and from 128 on the byte is the whole value.
TEST(WspHeaderScan, SkipWspHeaderValue) {
  struct Case {
    std::vector<uint8_t> bytes;
    size_t after;
  } cases[] = {
      {Bytes("03 01 02 03 FF"), 4},  // Short-length 3
      {Bytes("A3 00"), 1},           // Short-integer
      {Bytes("'abc' 00 'd'"), 4},    // text and its NUL
      {Bytes("'abc'"), 3},           // text cut short: the end
      {Bytes("05 01 02"), 3},        // length past the end: the end
      {Bytes("1F 81"), 2},           // unterminated uintvar: the end
      {Bytes("00 99"), 1},           // Short-length 0
  };
  // The result never passes end, even where the stated length does: 05 01 02 stops at 3 and not at
  // 6. A caller can therefore continue from it without a further bounds check.
  for (const Case& c : cases) {
    const uint8_t* end = c.bytes.data() + c.bytes.size();
    EXPECT_EQ(SkipWspHeaderValue(c.bytes.data(), end) - c.bytes.data(),
              static_cast<ptrdiff_t>(c.after))
        << Hex(c.bytes);
  }
  // 81 00 is a length of 128, so the value ends at 3 + 128 = 131.
  std::vector<uint8_t> quoted = Bytes("1F 81 00");
  quoted.resize(3 + 128, 0x41);
  EXPECT_EQ(SkipWspHeaderValue(quoted.data(), quoted.data() + quoted.size()), quoted.data() + 131);
  // With one byte too few the skip stops at the end given, 130.
  EXPECT_EQ(SkipWspHeaderValue(quoted.data(), quoted.data() + 130), quoted.data() + 130);
  EXPECT_EQ(SkipWspHeaderValue(quoted.data() + 5, quoted.data() + 5), quoted.data() + 5);
  // A start already beyond the end is brought back to the end.
  EXPECT_EQ(SkipWspHeaderValue(quoted.data() + 6, quoted.data() + 5), quoted.data() + 5);
}

}  // namespace
