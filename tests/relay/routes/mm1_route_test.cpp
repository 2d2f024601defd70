// The MM1 route section against the recording HTTP fixture playing the other centre's MM1
// address: the m-send-req it posts, the answer table, reports, and where Server leads.
#include "relay/routes/mm1_route.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "binary_route_fixture.h"
#include "relay/routes/message_id_tracking.h"
#include "runtime/plugin_binding.h"
#include "route_tls_certificates.h"
#include "support/free_port.h"
#include "support/gateway_process.h"

namespace {

using namespace routes;
using route_test::BinaryPdu;
using route_test::Has;
using route_test::VaspRequest;

// An m-send-conf: message id (empty for none) and response status.
std::string SendConfHex(const std::string& message_id, uint8_t status) {
  std::string pdu = std::string("\x8C\x81\x98T1\0\x8D\x90", 8);
  pdu += "\x92";
  pdu += static_cast<char>(status);
  if (!message_id.empty()) pdu += "\x8B" + message_id + std::string(1, '\0');
  return route_test::HexOf(pdu);
}

std::string Reply(const std::string& message_id, uint8_t status) {
  return "{\"body_hex\": \"" + SendConfHex(message_id, status) + "\", \"repeat\": 20}\n";
}

class Mm1RouteTest : public route_test::BinaryRouteFixture {
 protected:
  Mm1RouteTest() : BinaryRouteFixture(RouteProtocol::kMM1, "MM1") {}
  void SetUp() override {
    BinaryRouteFixture::SetUp();
    RegisterRouteSection(RouteProtocol::kMM1, MakeMm1RouteSection());
  }
};

TEST_F(Mm1RouteTest, SendReqFormByVersionSenderAndRoles) {
  ASSERT_TRUE(StartPeer(Reply("c-1", 0x80))) << peer_.Output();
  // Fields only version 1.3 copies, then the body.
  const std::string extra = std::string("\x9C\x80\xB7" "app\0\xB9" "aux\0\xBA\x80\xBC\x80", 16);
  struct Case {
    const char* more;
    const char* sender;
    std::string from;     // the From field expected
    char version;         // the MMS version byte
    bool copies;          // reply charging and applic fields copied
    uint8_t cc_field;     // what the PDU's Cc recipient becomes
  };
  const Case cases[] = {
      {"MMSVersion=1.3\r\n", "+12345678901234567",
       "\x89\x1E\x80+12345678901234567/TYPE=PLMN" + std::string(1, '\0'), '\x93', true, 0x82},
      {"MMSVersion=1.0\r\nForceBCC=Yes\r\n", "+123456789012345678",
       "\x89\x1F\x1F\x80+123456789012345678/TYPE=PLMN" + std::string(1, '\0'), '\x90', false,
       0x81},
      {"EmbedSenderAddress=Yes\r\n", "+4911", "\x89\x01\x81", '\x90', false, 0x82},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.more);
    Restart();
    Route(c.more);
    const std::string name = "E" + std::to_string(++n);
    std::string pdu = BinaryPdu({"+111/TYPE=PLMN"}, 0x80,
                                std::string("\x82+222/TYPE=PLMN\0", 16) + extra);
    Entry(name, {"+111", "+222", "+333"}, pdu, c.sender);
    Pass();
    ASSERT_TRUE(peer_.WaitForCount(n));
    VaspRequest r = peer_.Request(n);
    EXPECT_TRUE(r.head.starts_with("POST /in HTTP/1.1\r\n")) << r.head;
    EXPECT_TRUE(Has(r.head, "\r\nContent-Type: application/vnd.wap.mms-message\r\n"));
    EXPECT_TRUE(Has(r.head, "\r\nAccept: application/vnd.wap.mms-message\r\n"));
    EXPECT_FALSE(Has(r.head, "Cache-Control")) << r.head;
    EXPECT_FALSE(Has(r.head, "Connection:")) << r.head;
    EXPECT_EQ(std::string("\x8C\x80\x98", 3), r.body.substr(0, 3));
    EXPECT_TRUE(Has(r.body, std::string("\x8D") + c.version));
    EXPECT_TRUE(Has(r.body, c.from));
    const char to_field = c.cc_field == 0x81 ? '\x81' : '\x97';
    EXPECT_TRUE(Has(r.body, to_field + std::string("+111/TYPE=PLMN\0", 15)));
    EXPECT_TRUE(Has(r.body, static_cast<char>(c.cc_field) + std::string("+222/TYPE=PLMN\0", 15)));
    EXPECT_TRUE(Has(r.body, std::string("\x81+333/TYPE=PLMN\0", 16))) << "unlisted: Bcc";
    EXPECT_EQ(c.copies, Has(r.body, std::string("\xB9" "aux\0", 5)));
    EXPECT_EQ(c.copies, Has(r.body, std::string("\xBC\x80", 2)));
    EXPECT_EQ(c.copies, Has(r.body, std::string("\x9C\x80", 2)));
    EXPECT_TRUE(r.body.ends_with("\x84\x83hello")) << testing::PrintToString(r.body);
    // The size logged is the whole request's: head (the fixture keeps it without the blank
    // line) and PDU.
    const size_t head_size = r.head.size() + (r.head.ends_with("\r\n\r\n") ? 0 : 2);
    EXPECT_EQ(3u, rec_.CountActivity(",OK," + name + ".MMS," +
                                     std::to_string(head_size + r.body.size())))
        << testing::PrintToString(rec_.Activity());
  }
  // One connection per request.
  EXPECT_NE(peer_.Request(1).Meta("connection"), peer_.Request(2).Meta("connection"));
}

TEST_F(Mm1RouteTest, SubjectWithUnderscoreAndLettersGoesAsUtf8) {
  ASSERT_TRUE(StartPeer(Reply("c-1", 0x80))) << peer_.Output();
  Route();
  const std::string subject = "gr\xC3\xBC\xC3\x9F_dich";  // UTF-8
  std::string field = "\x96";
  field += static_cast<char>(subject.size() + 2);
  field += "\xEA" + subject + std::string(1, '\0');
  Entry("S1", {"+111"}, BinaryPdu({"+111/TYPE=PLMN"}, 0x80, field));
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(1));
  EXPECT_TRUE(Has(peer_.Request(1).body, field)) << "length, UTF-8 mark, text unchanged";
  // No subject at all: the translated default, plain text.
  Entry("S2", {"+111"}, BinaryPdu({"+111/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(2));
  EXPECT_TRUE(Has(peer_.Request(2).body, "\x96Multimedia Message"));
}

TEST_F(Mm1RouteTest, AnswerTable) {
  struct Case {
    std::string reply;
    bool delivered;
    bool stays;  // left for a retry
    const char* error;
    std::string recorded;  // remote id recorded, empty for none
  };
  const Case cases[] = {
      {Reply("c-7", 0x81), true, false, "", "c-7"},
      {Reply("", 0x81), false, false, "", ""},
      {Reply("", 0x80), true, false, "", ""},
      {R"({"raw": "HTTP/1.1 204 No Content\r\nX-Nokia-MMSC-Message-Id: n-5\r\nX-Nokia-MMSC-Version: 2.0\r\n\r\n"})"
       "\n",
       true, false, "", "n-5"},
      {R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"})" "\n", false, false, "", ""},
      {R"({"body": "fine"})" "\n", false, false, "", ""},
      {R"({"status": 500, "reason": "Broken", "body": "no"})" "\n", false, true,
       "MM1 - got unknown response - HTTP Status: 500 Broken", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Restart();
    ASSERT_TRUE(StartPeer(c.reply)) << peer_.Output();
    Route();
    const std::string name = "A" + std::to_string(++n);
    Entry(name, {"+111"}, BinaryPdu({"+111/TYPE=PLMN"}, 0x80, "\x86\x80"));
    Pass();
    ASSERT_TRUE(peer_.WaitForCount(1));
    const std::string ini = IniOf(name);
    EXPECT_EQ(c.stays, Has(ini, "Recip1")) << ini;
    if (*c.error) {
      EXPECT_TRUE(Has(ini, c.error)) << ini;
    }
    EXPECT_EQ(c.delivered ? 1u : 0u, rec_.CountActivity(",OK," + name));
    const std::vector<std::string> reports = Reports();
    if (!c.delivered && !c.stays) {
      EXPECT_EQ(1u, rec_.CountActivity(",FAILED," + name));
      ASSERT_EQ(1u, reports.size());
      EXPECT_EQ("+111/TYPE=PLMN,Rejected,Message Rejected by Tolvex", reports[0]);
    } else {
      EXPECT_TRUE(reports.empty());
    }
    if (!c.recorded.empty() && !(LoadSqlLibrary() && Sarvoq().sqlMMSRemoteIDGet)) {
      std::string local;
      ASSERT_EQ(1, FindMM7MessageIDTracking(c.recorded, local));
      EXPECT_EQ("mid-" + name, local);
    }
    std::filesystem::remove_all(QueueDir());
  }
}

TEST_F(Mm1RouteTest, ReportsAreDroppedAndGatewayWithoutLibrarySendsDirectly) {
  ASSERT_TRUE(StartPeer(Reply("c-1", 0x80))) << peer_.Output();
  // WAPGatewayIP names a gateway nobody runs; without the gateway library the route posts to
  // Server itself.
  Route("WAPGatewayIP=127.0.0.1\r\n");
  Entry("D1", {"+111"}, BinaryPdu({"+111/TYPE=PLMN"}, 0x86, "\x95\x81"));
  Entry("M1", {"+111"}, BinaryPdu({"+111/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(1));
  EXPECT_EQ(1u, rec_.CountActivity(
                    "MMSOUT-DeliveryReport,VASP:vasp1,+4911/TYPE=PLMN,+111,FAILED,D1.MMS,16"));
  EXPECT_EQ(1u, rec_.CountActivity(",OK,M1.MMS"));
  EXPECT_EQ(1u, peer_.Count()) << "the report made no request";
}

TEST_F(Mm1RouteTest, LocalAliasGoesToTheGatewaysWebPort) {
  ASSERT_TRUE(StartPeer(Reply("c-1", 0x80))) << peer_.Output();
  testing_support::WriteFile(home_ / "PARLEN.INI",
                             "[PARLEN]\r\nWebPort=" + std::to_string(peer_.port()) + "\r\n");
  quendal::IniFlushCache();
  WriteRoute("vasp1", "[VASP]\r\nProtocol=MM1\r\nServer=http://dedazodevidizu/mm1\r\n");
  Entry("M1", {"+111"}, BinaryPdu({"+111/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(1));
  VaspRequest r = peer_.Request(1);
  EXPECT_TRUE(r.head.starts_with("POST /mm1 HTTP/1.1\r\n")) << r.head;
  EXPECT_TRUE(Has(r.head, "\r\nHost: dedazodevidizu\r\n")) << r.head;
  EXPECT_EQ(1u, rec_.CountActivity(",OK,M1.MMS"));
  // Nobody listening: a connection failure with the host part in the text.
  Restart();
  const uint16_t closed = testing_support::FreeTcpPort();
  Route();
  WriteRoute("vasp1", ("[VASP]\r\nProtocol=MM1\r\nServer=127.0.0.1:" + std::to_string(closed) +
                       "/x\r\n").c_str());
  Entry("M2", {"+111"}, BinaryPdu({"+111/TYPE=PLMN"}));
  Pass();
  EXPECT_TRUE(Has(IniOf("M2"), "Recip1")) << "the recipient stays";
  EXPECT_EQ(1u, State().connection_failures);
  EXPECT_EQ("MM1 - unable to connect to server 127.0.0.1:" + std::to_string(closed),
            rec_.errors.empty() ? std::string() : rec_.errors.back());
}

TEST_F(Mm1RouteTest, AnswerOverTheReadersLimitIsNoAnswer) {
  EXPECT_EQ("MM1 - timeout waiting for response", OversizedAnswerError());
  EXPECT_EQ(0u, rec_.CountActivity(",OK,BIG"));
}

class Mm1RouteTlsTest : public Mm1RouteTest {
 protected:
  testing_support::ScopedEnv program_dir_{"ZORVAT_PROGRAM_DIR", testing_support::TestBinDir()};
};

TEST_F(Mm1RouteTlsTest, HttpsLocalAliasGoesToTheGatewaysSslWebPortOverTls) {
  const std::string certs = route_test::SharedTestCertificates();
  ASSERT_FALSE(certs.empty()) << "openssl could not make the test certificates";
  if (!SslAvailable() || !Fenlis().sslInitSession) GTEST_SKIP() << "no libFenlis.so";
  testing_support::WriteFile(home_ / "reply.jsonl", Reply("c-1", 0x80));
  ASSERT_TRUE(peer_.Start(home_ / "tls", {"--tls", certs + "cert.pem", certs + "key.pem",
                                          "--script", home_ / "reply.jsonl"}))
      << peer_.Output();
  // WebPort leads nowhere: only WebPortSSL reaches the peer.
  testing_support::WriteFile(home_ / "PARLEN.INI",
                             "[PARLEN]\r\nWebPort=" +
                                 std::to_string(testing_support::FreeTcpPort()) +
                                 "\r\nWebPortSSL=" + std::to_string(peer_.port()) + "\r\n");
  quendal::IniFlushCache();
  WriteRoute("vasp1", "[VASP]\r\nProtocol=MM1\r\nServer=https://dedazodevidizu/mm1\r\n");
  Entry("T1", {"+111"}, BinaryPdu({"+111/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(1)) << peer_.Connections();
  EXPECT_TRUE(peer_.Request(1).head.starts_with("POST /mm1 HTTP/1.1\r\n"));
  EXPECT_EQ(1u, rec_.CountActivity(",OK,T1.MMS"));
  EXPECT_TRUE(rec_.HasDebug("SSL OK"));
}

}  // namespace
