// The EAIF route section against the recording HTTP fixture: the posted PDU and its headers,
// the answer table and the reports it carries or drops.
#include "relay/routes/eaif_route.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "binary_route_fixture.h"
#include "relay/core/relay_settings.h"
#include "relay/routes/message_id_tracking.h"
#include "runtime/plugin_binding.h"

namespace {

using namespace routes;
using route_test::BinaryPdu;
using route_test::Has;
using route_test::VaspRequest;

// Sends queue entries through the EAIF section to a scripted HTTP peer and checks both ends: the
// request the peer recorded, and what the relay side kept as activity lines, debug lines, reports
// and the entry's own record. A test starts the peer first, because Route() writes the peer's port
// into the route's settings, then adds entries and runs a pass. Restart() stands between the parts
// of a test, so that changed settings are read and the recorded lines start empty.
class EaifRouteTest : public route_test::BinaryRouteFixture {
 protected:
  EaifRouteTest() : BinaryRouteFixture(RouteProtocol::kEAIF, "EAIF") {}
  void SetUp() override {
    BinaryRouteFixture::SetUp();
    RegisterRouteSection(RouteProtocol::kEAIF, MakeEaifRouteSection());
  }
  void TearDown() override {
    // The settings record outlives a single test, so the flag is put back and the next test starts
    // with delivery reports off.
    RelaySettingsRecord().route_eaif_delivery_report = false;
    BinaryRouteFixture::TearDown();
  }
};

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count too: "aa" occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(EaifRouteTest, PostedPduAndRoutingHeaders) {
  // One scripted answer, repeated often enough for the three posts of this test.
  ASSERT_TRUE(StartPeer(R"({"raw": "HTTP/1.1 204 No Content\r\nX-Nokia-MMSC-Message-Id: r1\r\n\r\n", "repeat": 5})"
                        "\n"))
      << peer_.Output();
  // Without mm7DeliverReq: the charged-party line is the only EAIF header.
  Route("ReverseCharging=Yes\r\nUserName=app\r\nPassword=pw-secret\r\n");
  Entry("E1", {"+1234567", "a@b.c"}, BinaryPdu({"+1234567/TYPE=PLMN", "a@b.c"}));
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(1));
  VaspRequest r = peer_.Request(1);
  EXPECT_TRUE(r.head.starts_with("POST /in HTTP/1.1\r\n")) << r.head;
  EXPECT_TRUE(Has(r.head, "\r\nContent-Type: application/vnd.wap.mms-message\r\n")) << r.head;
  EXPECT_TRUE(Has(r.head, "\r\nx-nokia-mmsc-charged-party: Recipient\r\n")) << r.head;
  // Counts the common prefix, so that any further header of this family would show.
  EXPECT_EQ(1u, CountOf(r.head, "x-nokia-mmsc-")) << r.head;
  EXPECT_EQ("basic", r.Meta("auth"));
  ASSERT_GT(r.body.size(), 8u);
  EXPECT_EQ(std::string("\x8C\x80\x98", 3), r.body.substr(0, 3));
  EXPECT_TRUE(Has(r.body, "\x8D\x90"));
  // The length of 20 keeps the final NUL in the string: one byte for the header, 8 for the number,
  // 10 for "/TYPE=PLMN" and the terminator. The match therefore covers the whole address.
  EXPECT_TRUE(Has(r.body, std::string("\x97+1234567/TYPE=PLMN\0", 20)));
  // The literal is split because a hex escape takes in each hex digit that follows, and the "a" of
  // the address is one.
  EXPECT_TRUE(Has(r.body, std::string("\x97" "a@b.c\0", 7)));
  EXPECT_TRUE(Has(r.body, "\x84\x83hello"));
  // One post, but an activity line for each of the two recipients.
  EXPECT_EQ(2u, rec_.CountActivity(",OK,E1"));
  EXPECT_TRUE(rec_.HasDebug("Authorization: *****")) << "the head is logged, redacted";
  EXPECT_FALSE(rec_.HasDebug("YXMjLgA7SZOvF6NenI==")) << "the credentials stay out of the log";

  // With mm7DeliverReq: the routing headers, one x-nokia-mmsc-to per recipient while the head
  // stays under 8192 bytes; a 29-character sender has a uintvar length.
  Restart();
  Route("mm7DeliverReq=Yes\r\n");
  const std::string sender = "+1234567890123456789012345/TYPE=PLMN";  // 36 characters
  std::vector<std::string> to;
  // Each number has 903 characters, so a header line takes 17 + 903 + 10 + 2 = 932 bytes. Ten
  // lines would need 9320 bytes and nine 8388, both over 8192; eight take 7456 and leave room for
  // the other headers.
  for (int i = 0; i < 10; ++i) to.push_back("+49" + std::string(900, static_cast<char>('0' + i)));
  std::vector<std::string> pdu_to;
  for (const auto& t : to) pdu_to.push_back(t + "/TYPE=PLMN");
  Entry("E2", to, BinaryPdu(pdu_to), sender);
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(2));
  r = peer_.Request(2);
  EXPECT_TRUE(Has(r.head, "\r\nx-nokia-mmsc-version: 2.0\r\n")) << r.head;
  EXPECT_TRUE(Has(r.head, "\r\nx-nokia-mmsc-message-type: MultiMediaMessage\r\n"));
  EXPECT_TRUE(Has(r.head, "\r\nx-nokia-mmsc-from: " + sender + "\r\n"));
  EXPECT_TRUE(Has(r.head, "\r\nx-nokia-mmsc-message-id: mid-E2\r\n"));
  const size_t lines = CountOf(r.head, "x-nokia-mmsc-to: ");
  EXPECT_GT(lines, 5u);
  EXPECT_LT(lines, 10u) << "lines past the bound are left out";
  EXPECT_LT(r.head.size(), 8192u);
  for (const auto& t : pdu_to) EXPECT_TRUE(Has(r.body, "\x97" + t)) << "every recipient in the PDU";
  // From: 0x89, 0x1F, uintvar(36 + 2 = 38), 0x80, the address.
  EXPECT_TRUE(Has(r.body, "\x89\x1F\x26\x80" + sender + std::string(1, '\0')));

  // A 28-character sender fits the one-byte length 0x1E.
  Restart();
  const std::string short_sender = "+12345678901234567/TYPE=PLMN";  // 28 characters
  Entry("E3", {"+1234567"}, BinaryPdu({"+1234567/TYPE=PLMN"}), "+12345678901234567");
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(3));
  // The length counts the 0x80 before the address and the NUL after it: 28 + 2 = 30, which is
  // 0x1E. One character more would give 31, and 0x1F is the mark for a uintvar length, so 28 is
  // the longest address for the short form.
  EXPECT_TRUE(Has(peer_.Request(3).body, "\x89\x1E\x80" + short_sender));
}

TEST_F(EaifRouteTest, AnswerTable) {
  // An empty activity, error or debug leaves that check out, whereas an empty report asserts that
  // no report was sent.
  struct Case {
    const char* reply;
    const char* activity;  // part of the entry's activity line
    bool stays;
    const char* error;     // in LastErrorInfo, empty for none
    const char* debug;     // a debug line, empty for none
    const char* report;    // the reason of the "Rejected" report to the sender, empty for none
  };
  // The rows part three outcomes. A refusal ends the entry and reports "Rejected" to the sender, a
  // 503 keeps the entry for a retry without a report, and a success ends it quietly, with a debug
  // warning where the empty 200 answer names no id.
  const Case cases[] = {
      {R"({"status": 403, "reason": "Forbidden", "body": "no"})",
       ",FAILED -- EAIF - Message rejected by Tolvex, Error=403 Forbidden,", false, "", "",
       "Message Rejected by Tolvex"},
      {R"({"status": 503, "reason": "Busy", "body": "later"})", "", true,
       "EAIF - got unknown response 503 Busy", "", ""},
      {R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"})", ",OK,", false, "",
       "EAIF - no message id in response (warning)", ""},
      {R"({"body": "accepted"})",
       ",FAILED -- EAIF - invalid content type in response or no message-id,", false, "", "",
       "Message Rejected by Tolvex"},
      {R"({"status": 204, "raw": "HTTP/1.1 204 No Content\r\nX-Nokia-MMSC-Message-Id: r-9\r\nX-Nokia-MMSC-Version: 2.0\r\n\r\n"})",
       ",OK,", false, "", "", ""},
      // An m-send-conf with a message id.
      {R"({"body_hex": "8c81983100008d908b72656d6f74652d3100"})", ",OK,", false, "", "", ""},
      // A 200 carrying a refusal: no id and an error status, with and without a text (the
      // text's control byte dropped); Ok without an id, and an id with an error status, pass.
      {R"({"body_hex": "8c819831008d90928393557365720a204e6f7420446566696e656400"})",
       ",FAILED -- EAIF - MMS Response Status indicates error: User Not Defined,", false, "", "",
       "User Not Defined"},
      {R"({"body_hex": "8c819831008d9092c1"})",
       ",FAILED -- EAIF - MMS Response Status indicates error,", false, "", "",
       "Message Rejected by Tolvex"},
      {R"({"body_hex": "8c819831008d909280"})", ",OK,", false, "", "", ""},
      {R"({"body_hex": "8c819831008d9092818b72656d6f74652d3200"})", ",OK,", false, "", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Clears what the row before recorded, so that the counts below belong to this row alone.
    Restart();
    // A new peer for each row starts its request count again and may have another port, which is
    // why Route() follows it.
    ASSERT_TRUE(StartPeer(std::string(c.reply) + "\n")) << peer_.Output();
    Route();
    const std::string name = "A" + std::to_string(++n);
    Entry(name, {"+1234567"}, BinaryPdu({"+1234567/TYPE=PLMN"}));
    Pass();
    ASSERT_TRUE(peer_.WaitForCount(1));
    // Read before the queue directory is removed, as the checks below still need the text.
    const std::string ini = IniOf(name);
    // "Recip1" in the record means that the recipient still waits for a retry. The comparison
    // works both ways, so an entry that wrongly stays fails as well as one that wrongly goes.
    EXPECT_EQ(c.stays, Has(ini, "Recip1")) << ini;
    std::filesystem::remove_all(QueueDir());  // no retry of this entry in the next case
    if (*c.error) {
      EXPECT_TRUE(Has(ini, c.error)) << ini;
    }
    if (*c.debug) {
      EXPECT_TRUE(rec_.HasDebug(c.debug));
    }
    if (*c.activity) {
      EXPECT_EQ(1u, rec_.CountActivity(c.activity)) << testing::PrintToString(rec_.Activity());
    }
    std::vector<std::string> reports = Reports();
    if (*c.report) {
      ASSERT_EQ(1u, reports.size());
      EXPECT_EQ("+1234567/TYPE=PLMN,Rejected," + std::string(c.report), reports[0]);
    } else {
      EXPECT_TRUE(reports.empty());
    }
  }
}

TEST_F(EaifRouteTest, RemoteIdOfAReportAskingMessageIsRecorded) {
  ASSERT_TRUE(StartPeer(R"({"raw": "HTTP/1.1 204 No Content\r\nX-Nokia-MMSC-Message-Id: eaif-77\r\n\r\n"})"
                        "\n"))
      << peer_.Output();
  Route();
  // The header bytes 0x86 0x80 ask for a delivery report; the id the peer returns has to be kept
  // so that a later report can be matched to this message.
  Entry("E1", {"+1234567"}, BinaryPdu({"+1234567/TYPE=PLMN"}, 0x80, "\x86\x80"));
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(1));
  EXPECT_TRUE(Has(peer_.Request(1).body, "\x86\x80"));
  // The id is looked for where this setup keeps it, in the SQL library when that offers the lookup
  // and otherwise in the tracking records.
  if (LoadSqlLibrary() && Sarvoq().sqlMMSRemoteIDGet) {
    char found[256] = "";
    EXPECT_EQ(1, Sarvoq().sqlMMSRemoteIDGet("eaif-77", found, sizeof found));
    EXPECT_STREQ("mid-E1", found);
  } else {
    std::string local;
    ASSERT_EQ(1, FindMM7MessageIDTracking("eaif-77", local));
    EXPECT_EQ("mid-E1", local);
  }
}

TEST_F(EaifRouteTest, DeliveryReportsOnlyWhenAskedAndReadReportsNever) {
  ASSERT_TRUE(StartPeer()) << peer_.Output();
  Route();
  // PDU type 0x86 is a delivery report and 0x88 a read report. With the setting off both fail
  // without a post, and both are logged under the same activity name.
  Entry("D1", {"+1234567"}, BinaryPdu({"+1234567/TYPE=PLMN"}, 0x86, "\x95\x81"));
  Entry("R1", {"+1234567"}, BinaryPdu({"+1234567/TYPE=PLMN"}, 0x88, "\x9B\x80"));
  Pass();
  EXPECT_EQ(1u, rec_.CountActivity(
                    "MMSOUT-DeliveryReport,VASP:vasp1,+4911/TYPE=PLMN,+1234567,FAILED,D1.MMS,16"));
  EXPECT_EQ(1u, rec_.CountActivity(
                    "MMSOUT-DeliveryReport,VASP:vasp1,+4911/TYPE=PLMN,+1234567,FAILED,R1.MMS,16"));
  EXPECT_EQ(0u, peer_.Count());

  // Read by the section when it handles the next entries, so it is set before the pass. It lets D2
  // through while R2 still fails.
  RelaySettingsRecord().route_eaif_delivery_report = true;
  Restart();
  Entry("D2", {"+1234567"}, BinaryPdu({"+1234567/TYPE=PLMN"}, 0x86, "\x95\x81"));
  Entry("R2", {"+1234567"}, BinaryPdu({"+1234567/TYPE=PLMN"}, 0x88, "\x9B\x80"));
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(1));
  VaspRequest r = peer_.Request(1);
  EXPECT_TRUE(Has(r.head, "\r\nx-nokia-mmsc-message-type: DeliveryReport\r\n")) << r.head;
  EXPECT_TRUE(Has(r.body, std::string("\x8C\x86", 2)));
  // BinaryPdu() puts no message id into the PDU, so this one comes from the entry's record.
  EXPECT_TRUE(Has(r.body, std::string("\x8B" "mid-D2\0", 8)));
  // The report is addressed to the entry's sender, +4911, although the queued PDU named +1234567
  // in its To header.
  EXPECT_TRUE(Has(r.body, std::string("\x97+4911/TYPE=PLMN\0", 17)));
  EXPECT_TRUE(Has(r.body, "\x95\x81"));
  EXPECT_EQ(1u, rec_.CountActivity("MMSOUT,VASP:vasp1,+4911/TYPE=PLMN,+1234567,OK,D2.MMS"));
  EXPECT_EQ(1u, rec_.CountActivity("FAILED,R2.MMS,16"));
  // Still one request after the whole pass: the read report was dropped before it reached the
  // peer.
  EXPECT_EQ(1u, peer_.Count());
}

TEST_F(EaifRouteTest, AnswerOverTheReadersLimitIsNoAnswer) {
  // The peer's body has 4096 bytes and the reader takes 1024. The answer counts as missing, so the
  // entry keeps its recipient and this error text for a retry.
  EXPECT_EQ("EAIF - timeout waiting for response from server", OversizedAnswerError());
  EXPECT_EQ(0u, rec_.CountActivity(",OK,BIG"));
}

TEST_F(EaifRouteTest, MessageValuesLoseControlBytesInRoutingHeaders) {
  ASSERT_TRUE(StartPeer()) << peer_.Output();
  Route("mm7DeliverReq=Yes\r\n");
  // Control bytes sit inside the recipient and the sender. The literals are split after each
  // escape, since the digits behind it would otherwise be read as part of it.
  Entry("C1", {"+12\x01" "34"}, BinaryPdu({"+1234/TYPE=PLMN"}), "+49\x1B" "11");
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(1));
  const std::string head = peer_.Request(1).head;
  EXPECT_TRUE(Has(head, "\r\nx-nokia-mmsc-from: +4911/TYPE=PLMN\r\n")) << head;
  EXPECT_TRUE(Has(head, "\r\nx-nokia-mmsc-to: +1234/TYPE=PLMN\r\n")) << head;
  // CR and LF are let through because they end the header lines. The cast matters where char is
  // signed: a byte from 0x80 up would be negative there and count as below 0x20.
  for (char c : head) EXPECT_FALSE(c != '\r' && c != '\n' && static_cast<unsigned char>(c) < 0x20);
}

}  // namespace
