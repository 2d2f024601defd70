// Passwords set in the account dialog work where the services check them: a Net::SMPP client
// binds to the real gateway's SMPP server and Python's poplib logs in to the real relay's POP3
// server with APOP; an account the gateway's provisioning made logs in after an edit here.
#include <gtest/gtest.h>

#include "control/model/user_dialogs.h"
#include "control_test_support.h"
#include "plugins/plugin_test_support.h"
#include "support/gateway_process.h"
#include "text/password_scrambler.h"

namespace {

using control::UserInfoDialog;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

std::string PeerDir() {
  return SMPP_PEER_DIR;
}

// Both servers run in home_ and read the two ini files SetUp writes there, while store_ gives the
// test its own handle on the user store. A test starts the servers itself through StartServices,
// so it can store an account before or after they come up.
class UserPasswordsTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // A skip leaves SetUp here with no store opened. TearDown still runs after that, which is why
    // it tests store_ before closing it.
    if (!plugin_testing::RunQuietly({"perl", "-MNet::SMPP", "-e", "1"}, home_ / "check.log"))
      GTEST_SKIP() << "Net::SMPP (libnet-smpp-perl) is not installed";
    smpp_port_ = testing_support::FreePort();
    web_port_ = testing_support::FreePort();
    pop3_port_ = testing_support::FreePort();
    // The admin password goes in scrambled with the installation's key, while curl sends it in the
    // clear as admin:apw.
    WriteFile(parlen_ini(), "[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                                "\r\nSMPPPort=" + std::to_string(smpp_port_) +
                                "\r\nAdminUser=admin\r\nAdminPassword=" +
                                ScramblePassword(GetPasswordScramblerKey(), "apw") + "\r\n");
    // The web, SMTP and relay host ports are drawn only to avoid clashes. No test connects to
    // them, so just the POP3 port is kept in a member.
    WriteFile(home_ / "TOLVEX.INI",
              "[TOLVEX]\r\nWebPort=" + std::to_string(testing_support::FreePort()) +
                  "\r\nSMTPPort=" + std::to_string(testing_support::FreePort()) +
                  "\r\nPOP3Port=" + std::to_string(pop3_port_) + "\r\nRelayHost=127.0.0.1:" +
                  std::to_string(testing_support::FreePort()) + "\r\n");
    // The ini files were written directly and not through the ini calls, so cached contents are
    // dropped before the store is opened.
    quendal::IniFlushCache();
    ASSERT_TRUE(SMSOpenUserFile(&store_, kUserStoreRead | kUserStoreWrite));
  }
  void TearDown() override {
    // The programs run in home_, so they are let go before the store is closed and before the base
    // class tears down.
    relay_.reset();
    gateway_.reset();
    if (store_) SMSCloseUserFile(store_);
    ControlTest::TearDown();
  }
  // The ASSERT macros return without a value, so this function and EditHere have to be void.
  void StartServices() {
    gateway_ = std::make_unique<testing_support::ProgramRun>(
        "Parlens", home_.path(), testing_support::TestInstance("pwgw"));
    ASSERT_TRUE(gateway_->Start("parlens.stderr"));
    relay_ = std::make_unique<testing_support::ProgramRun>(
        "Tolvex", home_.path(), testing_support::TestInstance("pwrelay"));
    ASSERT_TRUE(relay_->Start("tolvex.stderr"));
    // A started process need not be listening yet, so each port a test will use is polled for up
    // to 60 seconds. The web port counts because provisioning goes through it.
    ASSERT_TRUE(WaitFor([&] { return testing_support::CanConnect(smpp_port_); },
                        std::chrono::seconds(60)))
        << gateway_->Stderr();
    ASSERT_TRUE(WaitFor([&] { return testing_support::CanConnect(web_port_); },
                        std::chrono::seconds(60)))
        << gateway_->Stderr();
    ASSERT_TRUE(WaitFor([&] { return testing_support::CanConnect(pop3_port_); },
                        std::chrono::seconds(60)))
        << relay_->Stderr();
  }
  // Opens the account dialog on record, lets edit change it, presses OK and stores the result.
  template <typename Edit>
  void EditHere(SMSUserRecord record, Edit edit) {
    // A zeroed record opens the dialog for a new account and one read from the store opens it for
    // an edit. Both end in the same SMSAddUser call.
    UserInfoDialog dialog(record, store_);
    edit(dialog);
    SMSUserRecord out{};
    ASSERT_TRUE(dialog.Ok(&out, prompter_));
    ASSERT_TRUE(SMSAddUser(store_, out));
  }
  // The tag names the output file in home_, so a failing check can print what its own client said.
  bool SmppBinds(const std::string& user, const std::string& password, const std::string& tag) {
    const std::string out = home_ / (tag + ".out");
    const bool ok = plugin_testing::RunQuietly(
        {"perl", PeerDir() + "/esme-client.pl", "--port", std::to_string(smpp_port_), "--user",
         user, "--pass", password, "--n", "1", "--wait", "0"},
        out);
    // A zero exit code is not enough: the client must also have printed the bind response with
    // status 0, which is success in SMPP.
    return ok && ReadFile(out).find("BOUND status=0") != std::string::npos;
  }
  // APOP sends an MD5 digest of the server's greeting stamp and the password, so the relay must be
  // able to recover the clear password from the stored row to check it.
  bool ApopLogsIn(const std::string& user, const std::string& password, const std::string& tag) {
    const std::string script = home_ / "apop.py";
    WriteFile(script,
              "import poplib, sys\n"
              "p = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
              "p.apop(sys.argv[2], sys.argv[3])\n"
              "print('APOP OK', p.stat())\n"
              "p.quit()\n");
    const std::string out = home_ / (tag + ".out");
    // poplib raises an exception when a login is refused, which ends the script with an error
    // before it prints. The stat() call is evaluated before the print too, so the marker also
    // proves that the mailbox answered.
    return plugin_testing::RunQuietly(
               {"python3", script, std::to_string(pop3_port_), user, password}, out) &&
           ReadFile(out).find("APOP OK") != std::string::npos;
  }

  UserStoreHandle* store_ = nullptr;
  std::unique_ptr<testing_support::ProgramRun> gateway_;
  std::unique_ptr<testing_support::ProgramRun> relay_;
  uint16_t smpp_port_ = 0;
  uint16_t web_port_ = 0;
  uint16_t pop3_port_ = 0;
};

// SMPP carries at most 8 password characters; this one has a blank and a mark in it.
TEST_F(UserPasswordsTest, PasswordSetHereBindsOverSmppAndLogsInWithApop) {
  SMSUserRecord fresh{};
  EditHere(fresh, [](UserInfoDialog& d) {
    d.SetText(UserInfoDialog::kUserName, "bob");
    d.SetText(UserInfoDialog::kPassword, "S3c pw!x");
    d.SetChecked(UserInfoDialog::kSmppLogin, true);
    d.SetChecked(UserInfoDialog::kSmtpLogin, true);
  });
  // The account is already stored when the servers start. The other test covers an account that
  // appears and changes while they run.
  StartServices();
  EXPECT_TRUE(SmppBinds("bob", "S3c pw!x", "bob-smpp"))
      << ReadFile(home_ / "bob-smpp.out");
  // The refused logins show that the successes depend on the password and not just on the user
  // name.
  EXPECT_FALSE(SmppBinds("bob", "wrong", "bob-wrong"));
  EXPECT_TRUE(ApopLogsIn("bob", "S3c pw!x", "bob-apop")) << ReadFile(home_ / "bob-apop.out");
  EXPECT_FALSE(ApopLogsIn("bob", "wrong", "bob-apop-wrong"));
  // The password never reaches the debug log.
  EXPECT_EQ(ReadFile(home_ / "SMSDEBUG.LOG").find("S3c pw"), std::string::npos);
}

TEST_F(UserPasswordsTest, ProvisionedAccountLogsInAfterAnEditHere) {
  StartServices();
  const std::string out = home_ / "provision.out";
  platform::SpawnOptions spawn;
  int code = -1;
  ASSERT_TRUE(platform::RunProcess(
      {"curl", "-s", "-o", out, "-u", "admin:apw",
       "http://127.0.0.1:" + std::to_string(web_port_) +
           "/PROVISION?Type=SMS&AdminAction=Add&Name=carl&Password=cpw&FullName=Carl"
           "&EnableSmppLogin=Yes&EnableSmtpLogin=Yes"},
      spawn, 20000, &code));
  // curl exits with 0 even on an HTTP error status, so the reply itself is checked. rfind with
  // position 0 matches only when the text begins with OK.
  ASSERT_EQ(ReadFile(out).rfind("OK", 0), 0u) << ReadFile(out);
  SMSUserRecord provisioned;
  ASSERT_TRUE(SMSFindUserRecord(store_, "carl", &provisioned));
  // Only the full name is changed. The password passes through the dialog untouched, so the logins
  // below fail if loading or storing the record alters it.
  EditHere(provisioned, [](UserInfoDialog& d) {
    EXPECT_EQ(d.text(UserInfoDialog::kPassword), "cpw");
    d.SetText(UserInfoDialog::kFullName, "Carl Jones");
  });
  EXPECT_TRUE(SmppBinds("carl", "cpw", "carl-smpp")) << ReadFile(home_ / "carl-smpp.out");
  EXPECT_TRUE(ApopLogsIn("carl", "cpw", "carl-apop")) << ReadFile(home_ / "carl-apop.out");
  // And the gateway reads the row written here.
  ASSERT_TRUE(platform::RunProcess(
      {"curl", "-s", "-o", out, "-u", "admin:apw",
       "http://127.0.0.1:" + std::to_string(web_port_) +
           "/PROVISION?Type=SMS&AdminAction=CreditCheck&Name=carl"},
      spawn, 20000, &code));
  EXPECT_EQ(ReadFile(out).rfind("OK", 0), 0u) << ReadFile(out);
}

}  // namespace
