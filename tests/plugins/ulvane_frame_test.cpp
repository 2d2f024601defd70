// The UCP/EMI frame codec: a table of frames decoded whole and byte by byte (frames of the public
// UCP description among them), the field tables' limits, the text codings, and a bounded run of
// mutated frames.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mutation_test_support.h"
#include "plugins/ulvane/ucp_frame.h"

namespace {

using ulvane::DecodeStatus;
using ulvane::Frame;

std::string Framed(const std::string& body) {
  return std::string(1, ulvane::kStx) + body + std::string(1, ulvane::kEtx);
}

// A valid frame of the given header and fields, with its length and checksum.
std::string Build(const std::string& head_trn, char kind, int op,
                  const std::vector<std::string>& fields) {
  std::string body_fields;
  for (const std::string& f : fields) body_fields += f + "/";
  char head[32];
  const size_t length = 14 + body_fields.size() + 2;
  std::snprintf(head, sizeof head, "%s/%05zu/%c/%02d/", head_trn.c_str(), length, kind, op);
  const std::string body = head + body_fields;
  char sum[4];
  std::snprintf(sum, sizeof sum, "%02X", ulvane::Checksum(body));
  return Framed(body + sum);
}

std::vector<std::string> Empty5x() {
  return std::vector<std::string>(ulvane::kFieldCount5x);
}

struct Case {
  const char* name;
  std::string bytes;
  DecodeStatus status;
  int operation = 0;
  bool result = false;
  size_t fields = 0;
};

std::vector<Case> Cases() {
  std::vector<std::string> submit = Empty5x();
  submit[ulvane::kAdC] = "0612345678";
  submit[ulvane::kOAdC] = "0687654321";
  submit[ulvane::kMT] = "3";
  submit[ulvane::kMsg] = "48656C6C6F";
  std::vector<std::string> short_submit = submit;
  short_submit.pop_back();
  std::vector<std::string> letters = submit;
  letters[ulvane::kAdC] = "06123X";
  std::vector<std::string> long_msg = submit;
  long_msg[ulvane::kMsg] = std::string(642, 'A');
  const std::string good_31 = "02/00035/O/31/0234765439845/0139/A0";
  std::string bad_sum = good_31;
  bad_sum.back() = '1';
  std::string bad_length = good_31;
  bad_length[7] = '6';
  return {
      // From the UCP description: an O/30 (kept as it stands) and an O/31 alert.
      {"description O/30", Framed("01/00045/O/30/66677789///1//////68656C6C6F/CE"),
       DecodeStatus::kOk, 30, false, 10},
      {"description O/31", Framed(good_31), DecodeStatus::kOk, 31, false, 2},
      {"O/51 submit", Build("05", 'O', 51, submit), DecodeStatus::kOk, 51, false, 33},
      {"R/51 ACK", Build("05", 'R', 51, {"A", "", "0612345678:020599123455"}), DecodeStatus::kOk,
       51, true, 3},
      {"R/51 NACK", Build("05", 'R', 51, {"N", "24", ""}), DecodeStatus::kOk, 51, true, 3},
      {"R/60 ACK", Build("00", 'R', 60, {"A", ""}), DecodeStatus::kOk, 60, true, 2},
      {"O/51 with 32 fields", Build("05", 'O', 51, short_submit), DecodeStatus::kMalformed},
      {"digits field with a letter", Build("05", 'O', 51, letters), DecodeStatus::kMalformed},
      {"Msg past its limit", Build("05", 'O', 51, long_msg), DecodeStatus::kMalformed},
      {"R/60 with 3 fields after A", Build("00", 'R', 60, {"A", "", ""}), DecodeStatus::kMalformed},
      {"result neither A nor N", Build("00", 'R', 31, {"X", ""}), DecodeStatus::kMalformed},
      {"checksum wrong", Framed(bad_sum), DecodeStatus::kMalformed},
      {"length wrong", Framed(bad_length), DecodeStatus::kMalformed},
      {"header short", Framed("01/00010/O/"), DecodeStatus::kMalformed},
      {"neither O nor R", Framed("02/00035/X/31/0234765439845/0139/A0"), DecodeStatus::kMalformed},
  };
}

TEST(UlvaneFrameTest, DecoderTableWholeAndByteByByte) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Frame whole;
    std::string error;
    EXPECT_EQ(ulvane::DecodeFrame(c.bytes, whole, &error), c.status) << error;
    if (c.status == DecodeStatus::kOk) {
      EXPECT_EQ(whole.operation, c.operation);
      EXPECT_EQ(whole.result, c.result);
      EXPECT_EQ(whole.fields.size(), c.fields);
      // Encoding gives the same bytes back.
      std::string again;
      ASSERT_TRUE(ulvane::EncodeFrame(whole, again));
      EXPECT_EQ(again, c.bytes);
    }
    // Byte by byte, behind some noise: nothing until the ETX, then the same verdict.
    std::string stream = "noise";
    Frame part;
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      stream += c.bytes[i];
      const DecodeStatus got = ulvane::TakeFrame(stream, part);
      if (i + 1 < c.bytes.size()) {
        ASSERT_EQ(got, DecodeStatus::kIncomplete) << "at byte " << i;
      } else {
        EXPECT_EQ(got, c.status);
        EXPECT_TRUE(stream.empty());
      }
    }
  }
}

TEST(UlvaneFrameTest, EncoderRefusesWhatTheTablesForbid) {
  Frame f = ulvane::Make5x(ulvane::kSubmitShortMessage);
  f.fields[ulvane::kAdC] = "4477";
  std::string out;
  EXPECT_TRUE(ulvane::EncodeFrame(f, out));
  for (const auto& [field, value] : std::vector<std::pair<size_t, std::string>>{
           {ulvane::kAdC, "44/77"},               // the separator
           {ulvane::kAdC, std::string(17, '1')},  // past 16 digits
           {ulvane::kMsg, "ABC"},                 // odd hex
           {ulvane::kNRq, "x"}}) {
    Frame bad = f;
    bad.fields[field] = value;
    EXPECT_FALSE(ulvane::EncodeFrame(bad, out)) << value;
  }
  f.fields.pop_back();
  EXPECT_FALSE(ulvane::EncodeFrame(f, out));
  f = Frame{};
  f.trn = 100;
  f.operation = 31;
  f.fields = {"1", "0539"};
  EXPECT_FALSE(ulvane::EncodeFrame(f, out));
}

TEST(UlvaneFrameTest, TextCodings) {
  struct TextCase {
    std::string utf8;
    bool ira;
    std::string hex;  // expected IRA hex when ira
  } cases[] = {
      {"Hello", true, "48656C6C6F"},
      {"@\xC2\xA3$", true, "40A324"},  // @ £ $
      {"\xCE\x94", true, "10"},        // Δ: no IRA or Latin-1 code, its GSM code
      {"\xE2\x82\xAC", true, "1B65"},  // € after the escape
      {"{x}", true, "7B787D"},
      {"\xD0\x96", false, ""},  // Cyrillic: UCS-2 instead
      {"`", false, ""},
  };
  for (const TextCase& c : cases) {
    std::string hex;
    EXPECT_EQ(ulvane::EncodeIraText(c.utf8, hex), c.ira) << c.utf8;
    if (!c.ira) continue;
    EXPECT_EQ(hex, c.hex);
    EXPECT_EQ(ulvane::DecodeIraText(hex), c.utf8);
  }
  std::string address;
  ASSERT_TRUE(ulvane::EncodeAlphanumericAddress("ALPHA", address));
  EXPECT_EQ(address, "094126141904");  // 5 septets = 9 semi-octets, packed
  EXPECT_EQ(ulvane::DecodeAlphanumericAddress(address), "ALPHA");
  EXPECT_FALSE(ulvane::EncodeAlphanumericAddress("TwelveLetter", address));
  std::string udh;
  int dcs = 0;
  ASSERT_TRUE(
      ulvane::DecodeXSer(ulvane::EncodeXSer(std::string("\x00\x03\x01\x02\x01", 5), 8), udh, dcs));
  EXPECT_EQ(udh, std::string("\x00\x03\x01\x02\x01", 5));
  EXPECT_EQ(dcs, 8);
  EXPECT_FALSE(ulvane::DecodeXSer("0105AABB", udh, dcs));  // shorter than it says
}

// Mutated frames never crash the decoder, and whatever it takes encodes back to itself.
TEST(UlvaneFrameTest, BoundedMutationRun) {
  std::vector<std::string> seeds;
  for (const Case& c : Cases())
    if (c.status == DecodeStatus::kOk) seeds.push_back(c.bytes);
  const int decoded = mutation_testing::MutationRun<Frame>(
      seeds, [](std::string& stream, Frame& f) { return ulvane::TakeFrame(stream, f); },
      ulvane::EncodeFrame,
      [](const std::string& bytes, Frame& f) { return ulvane::DecodeFrame(bytes, f); },
      [](const Frame& a, const Frame& b) { return a.fields == b.fields; });
  EXPECT_GT(decoded, 0);
}

}  // namespace
