// Tests of the MD5 and HMAC-SHA1 hex digests and the counted base64 decoder.
#include "text/digest_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the hex digests against published vectors and the base64 decoder against its own rules.
// MD5 is expected in lower case and HMAC-SHA1 in upper case, and the comparisons are exact. The
// decoder is covered from the bottom up: first the value of a single character, then a table of
// skipped, invalid and cut-off input, then one run over the 256 byte values. The tests share no
// state, so their order does not matter.
TEST(DigestCodec, Md5KnownDigests) {
  // RFC 1321 test suite.
  EXPECT_EQ(MD5HexDigest(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5HexDigest("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5HexDigest("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  // These 80 characters exceed MD5's 64-byte block, so this case needs state carried from one
  // block to the next.
  EXPECT_EQ(MD5HexDigest("12345678901234567890123456789012345678901234567890123456789012345678"
                         "901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(DigestCodec, HmacSha1KnownDigests) {
  // RFC 2202 test cases 1, 2 and 6 (a key longer than the block), in upper case.
  EXPECT_EQ(GenerateHMAC(std::string(20, '\x0b'), "Hi There"),
            "B617318655057264E28BC0B6FB378C8EF146BE00");
  EXPECT_EQ(GenerateHMAC("Jefe", "what do ya want for nothing?"),
            "EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79");
  // HMAC replaces a key over 64 bytes by its 20-byte SHA-1 digest, a step the shorter keys above
  // do not reach.
  EXPECT_EQ(GenerateHMAC(std::string(80, '\xaa'),
                         "Test Using Larger Than Block-Size Key - Hash Key First"),
            "AA4AE5E15272D00E95705637CE8A3B55ED402112");
  // Binary keys and data with NUL bytes are taken whole.
  EXPECT_NE(GenerateHMAC(std::string("a\0b", 3), "x"), GenerateHMAC("a", "x"));
  EXPECT_EQ(GenerateHMAC("", "").size(), 40u);
}

TEST(DigestCodec, Base64CharValueAlphabet) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    EXPECT_EQ(Base64CharValue(static_cast<unsigned char>(alphabet[i])), i) << alphabet[i];
  }
  // The loop above proves that the 64 letters have values; counting exactly 64 over all bytes
  // proves that nothing else has one. 255 marks an invalid character.
  int valid = 0;
  for (int c = 0; c < 256; ++c) {
    if (Base64CharValue(static_cast<unsigned char>(c)) != 255) ++valid;
  }
  EXPECT_EQ(valid, 64);
  EXPECT_EQ(Base64CharValue('='), 255);
  EXPECT_EQ(Base64CharValue('-'), 255);
  EXPECT_EQ(Base64CharValue(0xC3), 255);
}

// The length is separate from the text because it may be shorter (4 of 8 characters) or longer (10
// for an empty text). Strings rather than char pointers keep embedded NUL bytes.
struct DecodeCase {
  const char* name;
  std::string text;
  size_t length;
  std::string expected;
};

TEST(DigestCodec, Base64DecodeBufferTable) {
  const DecodeCase cases[] = {
      {"line break inside a group", "QU\r\nJD", 6, "ABC"},
      {"two pads", "QQ==", 4, "A"},
      {"one pad", "QUI=", 4, "AB"},
      {"two groups", "QUJDREVG", 8, "ABCDEF"},
      {"mime lines", "QUJD\r\nREVG\r\n", 12, "ABCDEF"},
      {"blanks and tabs", "Q U\tJ D", 7, "ABC"},
      {"short last group", "QUJDRA", 6, "ABCD"},
      {"all invalid", "!!!!", 4, ""},
      {"invalid second", "Q!JD", 4, ""},
      {"invalid third", "QU!D", 4, "A"},
      // The first value is used unchecked: 255 * 4 + 16 / 16 keeps its low eight bits.
      {"invalid first", "!QID", 4, std::string("\xFD\x02\x03", 3)},
      {"stops at NUL", std::string("QUJD\0REVG", 9), 9, "ABC"},
      {"length ends before second group", "QUJDREVG", 4, "ABC"},
      // Only the start of a group is checked against the length.
      {"group begun inside length is completed", "QUJDREVG", 5, "ABCDEF"},
      {"zero length", "QUJD", 0, ""},
      {"decoded zero byte kept", "AAAA", 4, std::string(3, '\0')},
      {"empty", "", 10, ""},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(Base64DecodeBuffer(c.text, c.length), c.expected) << c.name;
  }
}

TEST(DigestCodec, Base64DecodeBufferAllByteValues) {
  // Encoded with a standard encoder: bytes 0..255 in order, broken into 76-character lines.
  std::string encoded;
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  size_t line = 0;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned b0 = static_cast<unsigned char>(bytes[i]);
    unsigned b1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    unsigned b2 = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    encoded += kAlphabet[b0 >> 2];
    encoded += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    // The input ends with one byte, 255, since 256 = 85 * 3 + 1. Its group is "/w==": 255 >> 2 is
    // 63, and (3 << 4) is 48.
    encoded += i + 1 < bytes.size() ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
    encoded += i + 2 < bytes.size() ? kAlphabet[b2 & 63] : '=';
    if ((line += 4) == 76) {
      encoded += "\r\n";
      line = 0;
    }
  }
  // The length must count the CR LF pairs too, or the tail would be lost.
  EXPECT_EQ(Base64DecodeBuffer(encoded, encoded.size()), bytes);
}

}  // namespace
