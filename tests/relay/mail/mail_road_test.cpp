// One MMS from its stored PDU to the sink: converted into TOLVEXOUT, sent by the transport to
// the relay host, once per mail recipient, blind copies blind and dots transparent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_peer_support.h"
#include "platform/dir_walk.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "relay/core/mail_queue_files.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_counters.h"
#include "relay/deliver/mms_fixture.h"
#include "relay/deliver/mms_to_email.h"
#include "relay/mail/smtp_out.h"
#include "text/text_encodings.h"
#include "support/peer_required.h"

namespace {

// Converts one MMS with ConvertMmsToEmail, which writes into the outbound mail queue, then runs a
// single RunSmtpOutPass over that same directory and reads back what a live SMTP sink received.
// The fixture starts the sink before it writes the settings, because the relay host line needs the
// sink's port. Call supplies one TO and one BCC recipient, so both tests expect two deliveries, in
// that order.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class MailRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mail_testing::HavePython("aiosmtpd")) SKIP_OR_FAIL_WITHOUT_PEER() << "python3-aiosmtpd is not installed";
    SetQueueSyncMode(QueueSyncMode::kNone);
    InitCounterFiles();
    ASSERT_TRUE(sink_.Start()) << sink_.Log();
    home_.WriteTolvexIni("[TOLVEX]\r\nDomainName=relay.example\r\nRelayHost=127.0.0.1:" +
                         std::to_string(sink_.port()) + "\r\n");
  }
  void TearDown() override {
    CloseStatsCounters();
    SetQueueSyncMode(QueueSyncMode::kJournal);
  }
  MmsToEmailCall Call(const std::vector<uint8_t>& pdu) {
    MmsToEmailCall call;
    call.sender = "+447700900001/TYPE=PLMN";
    call.message_number = 0x00C0FFEE;
    call.store_id = "20270615/12/00C0FFEE.MMS";
    call.pdu = pdu;
    call.recipients = {"TO: u@example.com", "BCC: b@example.com"};
    return call;
  }
  bool OutboxEmpty() {
    // The "." entry is tolerated; any other name counts as a leftover.
    for (const auto& e : platform::ListDirectoryNames(MailQueueDirectory(MailQueue::kOut), "*"))
      if (e.name != ".") return false;
    return true;
  }

  relay_testing::RelayHome home_;
  mail_testing::SmtpSink sink_;
};

TEST_F(MailRoadTest, AMultipartMmsReachesEachRecipientOnce) {
  const std::vector<uint8_t> pdu = mms_fixture::Pdu();
  ASSERT_TRUE(ConvertMmsToEmail(Call(pdu)));
  RunSmtpOutPass(MailQueueDirectory(MailQueue::kOut));
  auto got = sink_.Messages();
  ASSERT_EQ(got.size(), 2u) << home_.Log();
  EXPECT_EQ(got[0].rcpt, std::vector<std::string>{"u@example.com"});
  EXPECT_EQ(got[1].rcpt, std::vector<std::string>{"b@example.com"});
  for (const auto& m : got) {
    // The +2 keeps the CR LF of the last header line, so checks that end in CR LF also match
    // there, and body text cannot satisfy them.
    const std::string header = m.data.substr(0, m.data.find("\r\n\r\n") + 2);
    EXPECT_TRUE(Has(header, "X-Mms-Message-Type: m-retrieve-conf\r\n"));
    EXPECT_TRUE(Has(header, "boundary=\"--mime-boundary-mms-message-00C0FFEE\""));
    EXPECT_FALSE(Has(header, "X-TOLVEX"));
    // This holds for both deliveries, including the one that goes to the blind recipient.
    EXPECT_FALSE(Has(header, "b@example.com"));
    const size_t image = m.data.find("image/jpeg");
    ASSERT_NE(image, std::string::npos);
    // Searching from the image's content type finds the blank line that ends that part's headers;
    // the +4 steps over it.
    const size_t start = m.data.find("\r\n\r\n", image) + 4;
    std::string flat;
    // The base64 alphabet has no hyphen, so "--" can only be the next boundary. Line breaks are
    // dropped before decoding.
    for (size_t i = start; i < m.data.size() && m.data.compare(i, 2, "--") != 0; ++i)
      if (m.data[i] != '\r' && m.data[i] != '\n') flat += m.data[i];
    EXPECT_EQ(Base64Decode(flat), mms_fixture::Jpeg());
  }
  EXPECT_TRUE(OutboxEmpty());
  EXPECT_EQ(GetStatsCounterValue(kRelayMmsOutSmtp), 2u);
}

TEST_F(MailRoadTest, ALineThatBeginsWithADotIsStuffedInTheQueueOnly) {
  std::vector<uint8_t> pdu;
  mms_fixture::Add(pdu, {0x8C, 0x80, 0x98});
  mms_fixture::AddText(pdu, "T3");
  mms_fixture::Add(pdu, {0x8D, 0x90, 0x84, 0x83});  // text/plain
  const std::string text = "one\r\n.x\r\n";
  pdu.insert(pdu.end(), text.begin(), text.end());
  std::string name;
  ASSERT_TRUE(ConvertMmsToEmail(Call(pdu), &name));
  // The queue file already holds the doubled dot: ".x" is stored as "..x".
  EXPECT_TRUE(Has(testing_support::ReadFile(MailQueueDirectory(MailQueue::kOut) + name),
                  "\r\none\r\n..x\r\n"));
  RunSmtpOutPass(MailQueueDirectory(MailQueue::kOut));
  auto got = sink_.Messages();
  ASSERT_EQ(got.size(), 2u) << home_.Log();
  // The receiver removes one dot, so "..x" arrives as ".x". Stuffing it again while sending would
  // make it arrive as "..x".
  EXPECT_TRUE(Has(got[0].data, "\r\n\r\none\r\n.x\r\n")) << got[0].data;
}

}  // namespace
