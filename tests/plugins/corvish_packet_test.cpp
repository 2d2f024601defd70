// The CIMD2 packet codec: a table of packets decoded whole and byte by byte (packets Kannel's
// CIMD2 test SMSC sent among them), the parameter table's limits, the user-data text coding,
// and a bounded run of mutated packets.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mutation_test_support.h"
#include "plugins/corvish/cimd_packet.h"

namespace {

using corvish::DecodeStatus;
using corvish::Packet;

// Adds only the STX and ETX, so a body carries its own checksum digits, a wrong one, or none.
std::string Framed(const std::string& body) {
  return std::string(1, corvish::kStx) + body + std::string(1, corvish::kEtx);
}

// Header and parameters with the checksum.
std::string Build(const std::string& head_and_params) {
  // The checksum runs from the STX through the last TAB. For "51:001" and a TAB the bytes add up
  // to 316, or 0x13C, and the low byte gives the "3C" of the login answer.
  const std::string summed = std::string(1, corvish::kStx) + head_and_params;
  char sum[4];
  std::snprintf(sum, sizeof sum, "%02X", corvish::Checksum(summed));
  return summed + sum + std::string(1, corvish::kEtx);
}

// Operation and parameter count are compared only for rows that decode, so malformed rows leave
// them at zero.
struct Case {
  const char* name;
  std::string bytes;
  DecodeStatus status;
  int operation = 0;
  size_t parameters = 0;
};

// Most malformed rows go through Build, so their checksum is right and the named defect is what
// gets them refused. The rows that decode are also the seeds of the mutation run.
std::vector<Case> Cases() {
  return {
      // As Kannel's test SMSC answered a login, a wrong password, a submit and an alive.
      {"login answer", Framed("51:001\t3C"), DecodeStatus::kOk, 51, 0},
      {"login refused", Framed("51:001\t900:100\t901:invalid login\tA6"), DecodeStatus::kOk, 51, 2},
      {"submit answer", Framed("53:003\t021:4477001\t060:261227021422\tB5"), DecodeStatus::kOk, 53,
       2},
      {"alive answer", Framed("90:005\t43"), DecodeStatus::kOk, 90, 0},
      {"login request", Framed("01:001\t010:foo\t011:bar\t59"), DecodeStatus::kOk, 1, 2},
      {"without checksum", Framed("03:007\t021:123\t033:x\t"), DecodeStatus::kOk, 3, 2},
      {"deliver", Build("20:002\t021:4412345\t023:4477001\t060:261227021422\t033:hi _Oa\t"),
       DecodeStatus::kOk, 20, 4},
      {"checksum wrong", Framed("51:001\t3D"), DecodeStatus::kMalformed},
      {"packet number past 255", Build("51:256\t"), DecodeStatus::kMalformed},
      {"header without TAB", Build("51:001"), DecodeStatus::kMalformed},
      {"parameter code short", Build("03:001\t21:123\t"), DecodeStatus::kMalformed},
      {"digits parameter with a letter", Build("03:001\t021:12a\t"), DecodeStatus::kMalformed},
      {"user data past its limit", Build("03:001\t033:" + std::string(481, 'a') + "\t"),
       DecodeStatus::kMalformed},
      {"odd hex user data", Build("03:001\t034:ABC\t"), DecodeStatus::kMalformed},
      {"alphanumeric sender past 11", Build("20:001\t027:TwelveLetter\t"),
       DecodeStatus::kMalformed},
  };
}

TEST(CorvishPacketTest, DecoderTableWholeAndByteByByte) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Packet whole;
    std::string error;
    EXPECT_EQ(corvish::DecodePacket(c.bytes, whole, &error), c.status) << error;
    if (c.status == DecodeStatus::kOk) {
      EXPECT_EQ(whole.operation, c.operation);
      EXPECT_EQ(whole.parameters.size(), c.parameters);
      // The second encoding is decoded again rather than compared with the input bytes: the row
      // without a checksum gains one when it is encoded.
      std::string again;
      ASSERT_TRUE(corvish::EncodePacket(whole, again));
      Packet back;
      ASSERT_EQ(corvish::DecodePacket(again, back), DecodeStatus::kOk);
      EXPECT_EQ(back.parameters, whole.parameters);
    }
    // Bytes ahead of the STX must be skipped, and they must not change the verdict on the packet
    // that follows.
    std::string stream = "noise";
    Packet part;
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      stream += c.bytes[i];
      const DecodeStatus got = corvish::TakePacket(stream, part);
      if (i + 1 < c.bytes.size()) {
        // Even a malformed packet stays incomplete until its ETX arrives; the verdict falls on the
        // last byte.
        ASSERT_EQ(got, DecodeStatus::kIncomplete) << "at byte " << i;
      } else {
        EXPECT_EQ(got, c.status);
        // A malformed packet is taken off the stream too, otherwise the same bytes would be met
        // again at the next call.
        EXPECT_TRUE(stream.empty());
      }
    }
  }
}

TEST(CorvishPacketTest, EncoderWritesTheChecksumAndRefusesBadValues) {
  Packet login;
  login.operation = corvish::kLogin;
  login.number = 1;
  login.Add(corvish::kUserIdentity, "foo");
  login.Add(corvish::kPassword, "bar");
  std::string out;
  ASSERT_TRUE(corvish::EncodePacket(login, out));
  EXPECT_EQ(out, Framed("01:001\t010:foo\t011:bar\t59"));
  // Each value breaks one rule: a TAB would end the parameter early, an address takes digits only,
  // 33 characters are too long for the identity, and hex data needs an even number of digits.
  for (const auto& [code, value] :
       std::vector<std::pair<int, std::string>>{{corvish::kUserData, "tab\there"},
                                                {corvish::kDestinationAddress, "12a"},
                                                {corvish::kUserIdentity, std::string(33, 'u')},
                                                {corvish::kUserDataBinary, "0"}}) {
    Packet bad;
    bad.operation = corvish::kSubmit;
    bad.Add(code, value);
    EXPECT_FALSE(corvish::EncodePacket(bad, out)) << code;
  }
  Packet past;
  // One past the largest packet number, 255, the same limit the decoder table tests.
  past.number = 256;
  EXPECT_FALSE(corvish::EncodePacket(past, out));
}

TEST(CorvishPacketTest, UserTextCoding) {
  // With cimd false the text has no coding in this alphabet, and coded is not looked at.
  struct TextCase {
    std::string utf8;
    bool cimd;
    std::string coded;
  } cases[] = {
      {"Hello, world?", true, "Hello, world?"},
      {"@ \xC2\xA3 _ \xC3\xA9", true, "_Oa _L- _-- _e'"},
      {"\xC3\x84\xC3\x96\xC3\x9C \xCE\xA9", true, "_A\"_O\"_U\" _go"},
      {"\xD0\x96", false, ""},
      {"[x]", false, ""},
  };
  // An underscore starts a coded character, so a literal one must be coded as well: "@" becomes
  // "_Oa" and "_" becomes "_--". Decoding has to restore the exact UTF-8.
  for (const TextCase& c : cases) {
    std::string coded;
    EXPECT_EQ(corvish::EncodeUserText(c.utf8, coded), c.cimd) << c.utf8;
    if (!c.cimd) continue;
    EXPECT_EQ(coded, c.coded);
    EXPECT_EQ(corvish::DecodeUserText(coded), c.utf8);
  }
  // The second character, U+1F600, does not fit in 16 bits and survives only as a surrogate pair.
  EXPECT_EQ(corvish::Ucs2ToUtf8(corvish::Utf8ToUcs2("\xD0\x96\xF0\x9F\x98\x80")),
            "\xD0\x96\xF0\x9F\x98\x80");
}

TEST(CorvishPacketTest, BoundedMutationRun) {
  std::vector<std::string> seeds;
  for (const Case& c : Cases())
    if (c.status == DecodeStatus::kOk) seeds.push_back(c.bytes);
  // The callbacks take a packet from a stream, encode it, decode it whole and compare two packets
  // by their parameters alone.
  const int decoded = mutation_testing::MutationRun<Packet>(
      seeds, [](std::string& stream, Packet& p) { return corvish::TakePacket(stream, p); },
      corvish::EncodePacket,
      [](const std::string& bytes, Packet& p) { return corvish::DecodePacket(bytes, p); },
      [](const Packet& a, const Packet& b) { return a.parameters == b.parameters; });
  // Guards against a run that passes only because no packet was ever decoded.
  EXPECT_GT(decoded, 0);
}

}  // namespace
