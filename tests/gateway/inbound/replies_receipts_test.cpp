// Replies of 2-way commands split into segments, and REJECTD receipts of failed messages.
#include "gateway/inbound/replies_receipts.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "gateway/inbound/inbound_worker.h"
#include "inbound_test_support.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "runtime/data_directories.h"
#include "runtime/file_routines.h"
#include "runtime/settings_record.h"
#include "text/charset.h"

namespace {

using inbound_testing::FilesIn;
using inbound_testing::InboundHome;
using inbound_testing::Lines;
using testing_support::ReadFile;

std::string Field(const std::string& content, const std::string& key) {
  for (const std::string& line : Lines(content)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "<none>";
}

class RepliesTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.WriteIni("[PARLEN]\nAccountingExtended=No\n"); }
  InboundHome home_;
};

TEST_F(RepliesTest, LongRepliesAreSplitIntoSegmentsOfOneSet) {
  const std::string greek_alpha = "\xCE\x91";            // capital alpha looks like A
  const std::string euro_free_unicode = "\xE4\xB8\xAD";  // a CJK character needs UCS-2
  struct Case {
    std::string text;
    std::vector<size_t> lengths;  // septets or UCS-2 characters per file
    bool unicode;
  };
  const Case cases[] = {
      {std::string(160, 'a'), {160}, false},
      {std::string(161, 'a'), {153, 8}, false},
      {euro_free_unicode + std::string(69, 'b'), {70}, true},
      {euro_free_unicode + std::string(70, 'b'), {67, 4}, true},
  };
  SMSMessageRecord received;
  received.sender = "4470";
  received.recipient = "555";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    std::string text = c.text;
    const std::vector<std::string> files = BuildSMSReply("4470", received, text, "", "");
    ASSERT_EQ(files.size(), c.lengths.size());
    std::string stem;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string content = ReadFile(files[i]);
      const std::vector<std::string> lines = Lines(content);
      ASSERT_GE(lines.size(), 4u);
      EXPECT_EQ(lines[0], "[SMS]");
      EXPECT_EQ(lines[1], "SubmittedBy=Auto-response to 4470");
      EXPECT_EQ(lines[2], "SubmitUser=localsystem-2way");
      EXPECT_EQ(lines[3], "Sender=555");
      EXPECT_EQ(Field(content, "PhoneNumber"), "4470");
      const std::string data = Field(content, "Data");
      if (files.size() == 1) {
        EXPECT_EQ(Field(content, "UDH"), "<none>");
        if (c.unicode) {
          EXPECT_EQ(data.size(), c.lengths[i] * 4);
          EXPECT_EQ(Field(content, "dcs"), "08");
          EXPECT_EQ(Field(content, "Binary"), "1");
        } else {
          EXPECT_EQ(data, c.text);
          EXPECT_EQ(Field(content, "dcs"), "00");
          EXPECT_EQ(Field(content, "Binary"), "<none>");
        }
        continue;
      }
      const std::string udh = Field(content, "UDH");
      ASSERT_EQ(udh.size(), 12u);
      EXPECT_EQ(udh.substr(0, 6), "050003");
      EXPECT_EQ(udh.substr(8), (i == 0 ? "0201" : "0202"));
      EXPECT_EQ(Field(content, "Binary"), "1");
      if (c.unicode) {
        EXPECT_EQ(data.size(), c.lengths[i] * 4);
      } else {
        EXPECT_EQ(UnpackHexSeptets(data, 0, 6).size(), c.lengths[i]);
      }
      const std::string name = platform::BaseNameOf(files[i]);
      const std::string base = name.substr(0, name.rfind('-'));
      if (i == 0) stem = base;
      EXPECT_EQ(base, stem);  // one set: the same name but for the sequence
    }
    for (const std::string& f : files) std::filesystem::remove(f);
  }

  std::string text = "Gr" + greek_alpha + "nd";
  const std::vector<std::string> files = BuildSMSReply("4470", received, text, "Out1", "");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Field(ReadFile(files[0]), "Data"), "GrAnd");
  EXPECT_EQ(Field(ReadFile(files[0]), "SMSCRoute"), "Out1");
}

TEST_F(RepliesTest, SendingAsIsKeepsOneFileAndEmptyCallerHasNoSender) {
  Settings().send_long_messages_as_is = true;
  SMSMessageRecord received;
  std::string text(300, 'z');
  std::vector<std::string> files = BuildSMSReply("4470", received, text, "", "");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Field(ReadFile(files[0]), "Data"), std::string(300, 'z'));
  EXPECT_EQ(Field(ReadFile(files[0]), "Sender"), "<none>");
  std::string wide = "\xE4\xB8\xAD" + std::string(99, 'b');
  files = BuildSMSReply("4470", received, wide, "", "");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Field(ReadFile(files[0]), "Data").size(), 70u * 4);
}

TEST_F(RepliesTest, FailureReceiptGoesToTheSubmitterWithTheErrorCode) {
  struct Case {
    uint32_t code;
    const char* shown;
  };
  const Case cases[] = {{11, "err:00B"}, {0x1234, "err:234"}};
  for (const Case& c : cases) {
    const std::string failed = home_.dir() + "Q/ABCD0001.REQ";
    CreateDirectoryPath(failed);
    testing_support::WriteFile(failed, "[SMS]\r\n");
    platform::UniqueFd fd(::open(failed.c_str(), O_RDWR));
    QueueFailureReceipt(fd.get(), failed, "SMPP - Out", "alice", "+4411", "4499", c.code,
                        "a text longer than nineteen characters");
    const std::vector<std::string> receipts = FilesIn(GetSmsInDirectory(), ".REC");
    ASSERT_EQ(receipts.size(), 1u);
    const std::string content = ReadFile(receipts[0]);
    const std::vector<std::string> lines = Lines(content);
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0], "[SMS-IN]");
    EXPECT_EQ(lines[1], "ModemName=SMPP - Out");
    EXPECT_EQ(lines[2], "RouteToLocalUser=alice");
    EXPECT_EQ(lines[3], "Sender=4499");
    EXPECT_EQ(lines[4], "PhoneNumber=+4411");
    const std::string data = Field(content, "Data");
    EXPECT_EQ(data.rfind("id:ABCD0001 sub:001 dlvrd:000 submit date:", 0), 0u) << data;
    EXPECT_NE(data.find(std::string(" stat:REJECTD ") + c.shown + " text:a text longer than "),
              std::string::npos)
        << data;
    EXPECT_EQ(data.substr(data.size() - 19), "a text longer than ");
    EXPECT_EQ(lines[6], "Binary=0");
    EXPECT_EQ(lines[7], "ReceiptFailed=Yes");
    EXPECT_EQ(lines[8], "ReceiptMessageId=ABCD0001");
    std::filesystem::remove(receipts[0]);
  }
}

TEST_F(RepliesTest, ReceiptWorkerHandsTheFailureReceiptToTheSubmitter) {
  home_.WriteIni("[PARLEN]\nAccountingExtended=No\nReceiveSMS=Yes\n");
  home_.AddAccount("alice", true);
  const std::string failed = home_.dir() + "Q/ABCD0002.REQ";
  CreateDirectoryPath(failed);
  testing_support::WriteFile(failed, "[SMS]\r\n");
  platform::UniqueFd fd(::open(failed.c_str(), O_RDWR));
  QueueFailureReceipt(fd.get(), failed, "SMPP - Out", "alice", "+4411", "4499", 0x45, "hi");
  EXPECT_EQ(ScanInboundQueueOnce(0), 0);  // message workers leave receipts alone
  EXPECT_EQ(ScanInboundQueueOnce(2), 1);
  const std::vector<std::string> queued = FilesIn(GetUserBulkQueueDirectory("alice"), ".req");
  ASSERT_EQ(queued.size(), 1u);
  SMSMessageRecord record;
  LoadSMSMessageFromText(ReadFile(queued[0]), record);
  EXPECT_EQ(record.recipient, "+4411");
  EXPECT_NE(record.data.find("stat:REJECTD err:045 text:hi"), std::string::npos);
  EXPECT_TRUE(record.flags & kFlagReceiptFailed);
  EXPECT_EQ(record.receipt_message_id, "ABCD0002");
  EXPECT_TRUE(FilesIn(GetSmsInDirectory()).empty());
}

}  // namespace
