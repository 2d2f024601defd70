// User data header analysis, segment file names and the rebuilding of a long message.
#include "gateway/smsc/segment_recombination.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "interface_test_support.h"
#include "smsc_test_support.h"
#include "text/charset.h"

namespace {

using smsc_testing::GatewayHome;

// The header strings are hex octets led by a length octet, and the elements after it are read one
// by one as identifier, length and value.
TEST(SegmentRecombinationTest, HeaderElements) {
  // 0E announces 14 octets: element 05 with its two ports takes 6, element 00 takes 5 and element
  // 01 takes 3.
  UdhSummary wap = AnalyzeUdh("0E05040B8423F00003010201010100");
  EXPECT_TRUE(wap.wap_port);
  EXPECT_EQ(wap.destination_port, 0x0B84);
  EXPECT_EQ(wap.source_port, 0x23F0);
  EXPECT_TRUE(wap.concatenation);
  EXPECT_TRUE(wap.other);  // element 01
  // Taking out the 5 octets of element 00 must also lower the length octet, from 0E (14) to 09;
  // otherwise the header would claim text as its own.
  EXPECT_EQ(RemoveConcatenationElements("0E05040B8423F00003010201010100"), "0905040B8423F0010100");
  // With no element left the result is empty, not a lone zero length octet.
  EXPECT_EQ(RemoveConcatenationElements("050003AB0201"), "");
  EXPECT_EQ(RemoveConcatenationElements("0608040001020"), "");  // cut short: nothing kept
  EXPECT_FALSE(AnalyzeUdh("").concatenation);
}

TEST(SegmentRecombinationTest, FileNamesParseFromTheEnd) {
  SarFileName name;
  // The last three fields are the reference in hexadecimal, the total and the sequence; what
  // stands before them is the stem, however many dashes it holds.
  ASSERT_TRUE(ParseSarFileName("SAR-+44-77-1f-3-2.req", name));  // a "-" inside the sender
  EXPECT_EQ(name.stem, "SAR-+44-77");
  EXPECT_EQ(name.reference, 0x1Fu);
  EXPECT_EQ(name.total, 3u);
  EXPECT_EQ(name.sequence, 2u);
  // The reference is written back as lowercase hexadecimal, so the name matches the sibling's
  // file.
  EXPECT_EQ(SarSegmentFileName(name, 3), "SAR-+44-77-1f-3-3.req");
  EXPECT_FALSE(ParseSarFileName("0000ABCD.req", name));
  EXPECT_FALSE(ParseSarFileName("SAR-x-zz-3-1.req", name));
}

TEST(SegmentRecombinationTest, GsmSegmentsBecomeOneText) {
  GatewayHome home;
  const std::string q = home.QueueDir();
  auto segment = [&](int sequence, const std::string& text) {
    // One digit completes the last octet, so this works for sequences 1 to 9. The header is 6
    // octets, or 48 bits, and packed septets after it start behind one fill bit.
    const std::string udh = "05000342020" + std::to_string(sequence);
    const std::string data = PackSeptetsToHex(Utf8ToGsm(text), 6);
    return smsc_testing::SmsFile("PhoneNumber=4412\nBinary=1\nDCS=00\nUDH=" + udh +
                                 "\nData=" + data + "\n");
  };
  smsc_testing::QueueMessage(q, segment(1, "Hello "), "SAR-999-42-2-1.req");
  smsc_testing::QueueMessage(q, segment(2, "world"), "SAR-999-42-2-2.req");

  SMSMessageRecord record;
  LoadSMSMessageFromText(testing_support::ReadFile(q + "SAR-999-42-2-2.req"), record);
  std::vector<ClaimedSegment> others;
  // The call starts from segment 2, yet the text begins with segment 1: the sequence decides the
  // order. The caller's own segment is not listed in others.
  ASSERT_EQ(RecombineLongMessage(q, "SAR-999-42-2-2.req", record, others),
            RecombineOutcome::kRecombined);
  EXPECT_EQ(record.data, "Hello world");
  EXPECT_FALSE(record.binary);
  EXPECT_EQ(record.udh, "");
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].file_name, "SAR-999-42-2-1.req");

  // A claimed segment cannot be claimed again, so the message waits.
  SMSMessageRecord again;
  LoadSMSMessageFromText(testing_support::ReadFile(q + "SAR-999-42-2-2.req"), again);
  std::vector<ClaimedSegment> none;
  // A segment that is taken gives the same outcome as an absent one, and the list stays empty, so
  // a failed call leaves nothing for the caller to release.
  EXPECT_EQ(RecombineLongMessage(q, "SAR-999-42-2-2.req", again, none),
            RecombineOutcome::kMissingSegment);
  EXPECT_TRUE(none.empty());
}

}  // namespace
