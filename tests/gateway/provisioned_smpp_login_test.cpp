// An account made through /PROVISION on the real web listener logs in to the real SMPP server
// and its submission is queued as that account's.
#include <gtest/gtest.h>

#include "gateway/common/startup_tables.h"
#include "gateway/smpp_server/smpp_server_test_support.h"
#include "gateway/web/web_server.h"
#include "gateway/web/web_server_test_support.h"
#include "text/password_scrambler.h"
#include "text/text_encodings.h"

namespace {

using namespace smpp_server_testing;

// Puts a web listener on a loopback port beside the base fixture's SMPP server, so a test can add
// an account over HTTP and then bind with it. SetUp prepares the admin login and startup tables
// before the listener thread starts, and TearDown stops the threads before releasing what they
// use.
class ProvisionedSmppLogin : public SmppServerTest {
 protected:
  void SetUp() override {
    SmppServerTest::SetUp();
    // The ini holds the scrambled password, while Provision sends the plain "pw"; the two must
    // stay in step.
    SetIni("AdminUser=admin\r\nAdminPassword=" + ScramblePassword(GetPasswordScramblerKey(), "pw") +
           "\r\n");
    StartupTables& tables = GetStartupTables();
    FreeStartupTables(tables);
    BuildClientAddressLists(tables);
    ReadExtraHttpArgList(tables);
    web_listener_ = web_testing::ListenLoopback(web_port_);
    // The thread gets a plain copy of the descriptor; web_listener_ keeps ownership and must
    // outlive it.
    const int sock = web_listener_.get();
    ASSERT_TRUE(StartFramedThread("ThreadListenForConnections",
                                  [sock] { ThreadListenForConnections(sock); }));
  }
  void TearDown() override {
    SmppServerTest::TearDown();  // stops the web threads too
    web_listener_.reset();
    FreeStartupTables(GetStartupTables());
  }
  // The query goes into the URL as given, so callers must escape it themselves.
  std::string Provision(const std::string& query) {
    web_server_testing::Client client(web_port_);
    return client
        .Get("/PROVISION?" + query, "Authorization: Basic " + Base64Encode("admin:pw") + "\r\n")
        .body;
  }

  platform::UniqueFd web_listener_;
  uint16_t web_port_ = 0;
};

TEST_F(ProvisionedSmppLogin, ProvisionedAccountBindsAndItsSubmissionIsQueuedUnderIt) {
  // SMPP login stays off unless the request asks for it.
  ASSERT_EQ(Provision("Type=SMS&AdminAction=Add&Name=u2&Password=p"), "OK\r\n");
  Esme refused(port_);
  // The password is right, so the refusal comes from the missing EnableSmppLogin.
  EXPECT_EQ(refused.Bind(mordax::kBindTransmitter, "u2", "p"), int64_t(mordax::kBindFailed));

  ASSERT_EQ(Provision("Type=SMS&AdminAction=Add&Name=u1&Password=p&EnableSmppLogin=Yes"), "OK\r\n");
  Esme esme(port_);
  ASSERT_EQ(esme.Bind(mordax::kBindTransceiver, "u1", "p"), 0);
  std::optional<mordax::Pdu> answer = esme.Submit("447700900001", "provisioned");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->command_status, 0u);
  // Guards the [0] below, and shows that the refused client left nothing queued.
  ASSERT_EQ(QueuedFiles().size(), 1u);
  EXPECT_EQ(QueuedFiles()[0], "u1/" + answer->message_id + ".req");
  const std::string queued = ReadFile(QueueDir() + QueuedFiles()[0]);
  // The trailing line break makes the match exact: a user "u10" would not pass.
  EXPECT_NE(queued.find("SubmitUser=u1\r\n"), std::string::npos) << queued;
  EXPECT_NE(queued.find("447700900001"), std::string::npos) << queued;
  esme.Unbind();
}

}  // namespace
