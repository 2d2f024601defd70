// Delivery of an account's queue to its bound SMPP receiver or transceiver over real sockets:
// one at a time and through the window, the outcome of each answer, and receipts for messages
// the client submitted.
#include <gtest/gtest.h>

#include <set>

#include "gateway/smpp_server/smpp_server_delivery.h"
#include "gateway/smpp_server/smpp_server_test_support.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"

namespace {

using namespace smpp_server_testing;

// Puts message files into an account's queue, binds a test client as that account and watches what
// the server delivers and what becomes of each file. The client's answer decides: success or a
// final refusal removes the file, while a temporary failure or a lost session keeps it with a
// retry record. The fixture supplies the file text, the list of files left and a collector for
// incoming deliveries. One test needs no server and checks just the sorting of result codes into
// outcomes. Files change after the client has answered, so the tests wait for them.
constexpr uint16_t kTagReceiptedMessageId = 0x001E;

class SmppServerDelivery : public SmppServerTest {
 protected:
  // The text in more follows the last [SMS] line directly, so it can add keys to that section or
  // open a new one such as [ErrorDetail].
  static std::string Message(const std::string& recipient, const std::string& text,
                             const std::string& more = "") {
    return "[SMS]\r\nSender=4470001\r\nPhoneNumber=" + recipient + "\r\nData=" + text +
           "\r\npid=00\r\ndcs=00\r\nBinary=0\r\n" + more;
  }
  std::vector<std::string> AccountFiles(const std::string& account) const {
    return FilesBelow(GetUserQueueDirectory(account), ".req");
  }
  // Deliveries that arrive until none comes for quiet_ms.
  static std::vector<mordax::Pdu> Deliveries(Esme& esme, int quiet_ms) {
    std::vector<mordax::Pdu> out;
    // The quiet time starts anew with each PDU, so the whole call may last much longer than
    // quiet_ms. It answers nothing, which leaves the deliveries outstanding for the caller.
    while (std::optional<mordax::Pdu> p = esme.Next(quiet_ms)) {
      EXPECT_EQ(p->command_id, uint32_t(mordax::kDeliverSm));
      out.push_back(*p);
    }
    return out;
  }
};

TEST(SmppDeliveryResult, RetriesOnlyThrottlingQueueFullAndOwnFailures) {
  struct Case {
    int32_t result;
    SmppDeliveryOutcome outcome;
  };
  // The whole 32-bit value counts: 0x58 is throttling and worth a retry, but 0x00010058, with the
  // same low half, is a rejection. Values with 0xFFFF in the upper half are failures on the
  // server's own side, not answers from the client, and are retried.
  const Case cases[] = {
      {0, SmppDeliveryOutcome::kDelivered},
      {0x58, SmppDeliveryOutcome::kRetry},
      {0x14, SmppDeliveryOutcome::kRetry},
      {MORDAX_STATUS_LINK_FAILED, SmppDeliveryOutcome::kRetry},
      {MORDAX_STATUS_TIMEOUT, SmppDeliveryOutcome::kRetry},
      {int32_t(0xFFFF1234), SmppDeliveryOutcome::kRetry},
      {0x0B, SmppDeliveryOutcome::kRejected},
      {0x08, SmppDeliveryOutcome::kRejected},
      {0x00010058, SmppDeliveryOutcome::kRejected},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClassifySmppDeliveryResult(c.result), c.outcome) << c.result;
}

TEST_F(SmppServerDelivery, SynchronousAnswersDecideEachFile) {
  // A retry waits from the first one on.
  SetIni("RetryDelayAfterAttempts=1\r\nRetryDelay=600\r\n");
  AddAccount("rita");
  struct Case {
    const char* text;
    uint32_t status;
    bool kept;
    std::string retry_block = "";
  };
  // A RetryCount of 20 is still sent once more, while the file with 21 further down is removed
  // without a delivery. Both carry a LastRetryTime long past, so the delay doesn't hold them back.
  const std::vector<Case> cases = {
      {"accepted", 0, false},
      {"throttled", 0x58, true},
      {"queue full", 0x14, true},
      {"invalid destination", 0x0B, false},
      // The last try allowed still goes out.
      {"last try", 0, false, "[ErrorDetail]\r\nRetryCount=20\r\nLastRetryTime=20000101000000\r\n"},
  };
  std::vector<std::string> paths;
  for (size_t i = 0; i < cases.size(); ++i)
    paths.push_back(QueueForAccount(
        "rita", "M" + std::to_string(i) + ".req",
        Message("44770090003" + std::to_string(i), cases[i].text, cases[i].retry_block)));
  // Retries used up: deleted unsent.
  const std::string used_up = QueueForAccount(
      "rita", "U.req",
      Message("447700900039", "too late",
              "[ErrorDetail]\r\nRetryCount=21\r\nLastRetryTime=20000101000000\r\n"));
  // The files are queued before the client connects, so the bind alone has to set the delivery
  // going.
  Esme esme(port_);
  ASSERT_EQ(esme.Bind(mordax::kBindReceiver, "rita", "secret"), 0);
  std::set<std::string> delivered;
  for (size_t n = 0; n < cases.size(); ++n) {
    std::optional<mordax::Pdu> d = esme.Next(10000);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->command_id, uint32_t(mordax::kDeliverSm));
    EXPECT_EQ(d->source_addr, "4470001");
    // Deliveries are matched by text because their order isn't fixed. The used-up message has no
    // entry in cases, so sending it would fail here.
    auto c = std::find_if(cases.begin(), cases.end(),
                          [&](const Case& k) { return d->short_message == k.text; });
    ASSERT_NE(c, cases.end()) << d->short_message;
    // The recipient's last digit is the index of the case, which ties the address to the same file
    // as the text.
    EXPECT_EQ(d->destination_addr, "44770090003" + std::to_string(c - cases.begin()));
    EXPECT_TRUE(delivered.insert(c->text).second);
    esme.Answer(*d, c->status);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    if (cases[i].kept) {
      ASSERT_TRUE(
          WaitFor([&] { return ReadFile(paths[i]).find("[ErrorDetail]") != std::string::npos; }));
      // The first failure creates the record with a count of 1; the final 2 is just the first
      // digit of the year, as the exact time can't be known.
      EXPECT_NE(ReadFile(paths[i]).find("[ErrorDetail]\r\nRetryCount=1\r\nLastRetryTime=2"),
                std::string::npos)
          << ReadFile(paths[i]);
    } else {
      EXPECT_TRUE(WaitFor([&] { return !testing_support::Exists(paths[i]); }));
    }
  }
  // The scan reaches it in its own time, maybe after the others.
  EXPECT_TRUE(WaitFor([&] { return !testing_support::Exists(used_up); }));
  // Kept files are not due again yet: no second delivery.
  std::optional<mordax::Pdu> again = esme.Next(1200);
  EXPECT_FALSE(again) << again->short_message;
  esme.Unbind();
}

TEST_F(SmppServerDelivery, WindowKeepsAtMostItsSizeOutstanding) {
  SetIni("SMPPServerAsyncWindowSize=10\r\n");
  AddAccount("sara");
  constexpr int kMessages = 25;
  // Numbering from 100 keeps file names and recipients equally long, from W100.req to W124.req.
  for (int i = 0; i < kMessages; ++i)
    QueueForAccount("sara", "W" + std::to_string(100 + i) + ".req",
                    Message("4477009" + std::to_string(100 + i), "w" + std::to_string(i)));
  Esme esme(port_);
  ASSERT_EQ(esme.Bind(mordax::kBindTransceiver, "sara", "secret"), 0);
  std::set<std::string> seen;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Nothing is answered while collecting, so the deliveries stop once the window is full, and
    // 400 ms of silence shows that no eleventh is coming.
    const std::vector<mordax::Pdu> outstanding = Deliveries(esme, 400);
    ASSERT_EQ(outstanding.size(), 10u) << "window 10 holds 10 unanswered deliveries";
    for (const mordax::Pdu& p : outstanding) {
      EXPECT_TRUE(seen.insert(p.short_message).second) << "delivered twice: " << p.short_message;
      esme.Answer(p, 0);
    }
  }
  // Two rounds of 10 answers remove 20 of the 25 files.
  ASSERT_TRUE(WaitFor([&] { return AccountFiles("sara").size() == 5u; }));
  // The last five stay unanswered; the session's end completes them and keeps their files.
  const std::vector<mordax::Pdu> last = Deliveries(esme, 400);
  EXPECT_EQ(last.size(), 5u);
  // Closes without an unbind or any answers, so the server has to settle the five open deliveries
  // by itself.
  esme.Close();
  ASSERT_TRUE(DebugLogHas("Releasing SMPP connection"));
  const std::vector<std::string> kept = AccountFiles("sara");
  EXPECT_EQ(kept.size(), 5u);
  // An unanswered delivery counts as a failed try, so the message survives for the next session
  // but doesn't get its attempt for free.
  for (const std::string& file : kept)
    EXPECT_NE(ReadFile(GetUserQueueDirectory("sara") + file).find("RetryCount=1"),
              std::string::npos);
}

TEST_F(SmppServerDelivery, ReceiptForASubmittedMessageReturnsToItsClient) {
  AddAccount("tess");
  Esme esme(port_);
  ASSERT_EQ(esme.Bind(mordax::kBindTransceiver, "tess", "secret"), 0);
  std::optional<mordax::Pdu> r =
      esme.Request(Esme::SubmitPdu("4470005", "447700900040", "track me", 0, 0, 1));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->command_status, 0u);
  const std::string id = r->message_id;
  ASSERT_FALSE(id.empty());
  const std::vector<std::string> submitted = QueuedFiles();
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_NE(ReadFile(QueueDir() + submitted[0]).find("ReceiptRequested=Yes"), std::string::npos);

  // The receipt filed into the submitter's queue as the inbound side's delivery to a local
  // user writes it.
  PendingQueueFile file = CreateUniqueQueueFile(GetUserBulkQueueDirectory("tess"), "req");
  ASSERT_TRUE(file.valid());
  // Sender and recipient are swapped against the submission: the receipt comes from the number
  // that was texted and goes to 4470005. ReceiptMessageId carries the id the client was given, the
  // only link back to its message.
  ASSERT_TRUE(CommitQueueFile(
      file, "[SMS]\r\nSender=447700900040\r\nPhoneNumber=4470005\r\nData=id:" + id +
                " stat:DELIVRD\r\npid=00\r\ndcs=00\r\nBinary=0\r\nReceiptDelivered=Yes\r\n"
                "ReceiptMessageId=" +
                id + "\r\nModemName=SMPP - 127.0.0.1:2775\r\n"));

  std::optional<mordax::Pdu> d = esme.Next(10000);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->command_id, uint32_t(mordax::kDeliverSm));
  // The mask keeps the message type bits of esm_class, so flags outside them, such as the one for
  // a user data header, can't disturb the comparison.
  EXPECT_EQ(d->esm_class & 0x3C, 0x04) << "a delivery receipt";
  const mordax::Tlv* receipted = d->FindTlv(kTagReceiptedMessageId);
  ASSERT_NE(receipted, nullptr);
  // The id travels as a C-style string, so the value includes the terminating zero octet and is
  // one longer than the id.
  EXPECT_EQ(receipted->value, id + std::string(1, '\0'));
  EXPECT_EQ(d->destination_addr, "4470005");
  esme.Answer(*d, 0);
  EXPECT_TRUE(WaitFor([&] { return AccountFiles("tess").empty(); }));
  esme.Unbind();
}

}  // namespace
