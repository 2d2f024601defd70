// The UCP and CIMD link dialogs: their fields and checks, the live login through the gateway's
// own plug-ins against the UCP test SMSC and Kannel's CIMD2 test SMSC, the entry text the SMSC
// page stores, a running gateway stopped for a test and started again, and the sealed password
// the real gateway logs in with.
#include "control/model/ucp_cimd_link_dialogs.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "control/model/property_sheet.h"
#include "control/model/service_control.h"
#include "control/model/smsc_page.h"
#include "control_test_support.h"
#include "platform/unique_fd.h"
#include "quendal/sealed_secret.h"
#include "runtime/service_control.h"
#include "support/free_port.h"
#include "support/gateway_process.h"
#include "support/peer_required.h"
#include "support/ucp_test_smsc.h"

namespace {

using control::PromptAnswer;
using control::UcpCimdField;
using control::UcpCimdKind;
using control::UcpCimdLinkDialog;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

constexpr char kTestCimd2[] = "/usr/lib/kannel/test/test_cimd2";

// The plug-ins of the build, bound as the program binds them at start-up.
const control::ProgramSetup& BoundSetup() {
  static const control::ProgramSetup setup = [] {
    testing_support::ScopedEnv dir("ZORVAT_PROGRAM_DIR", testing_support::TestBinDir());
    control::ProgramSetup s;
    control::PrepareProgram(s);
    return s;
  }();
  return setup;
}

class UcpCimdDialogTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    setup_ = BoundSetup();
    ASSERT_TRUE(setup_.ulvane_bound && setup_.corvish_bound) << "plug-ins not built";
    SMSIniSetFilename(parlen_ini());
    setup_.parlen_ini = parlen_ini();
    setup_.mordax_bound = true;
  }
  void TearDown() override {
    control::SmscHooks() = control::SmscPageHooks{};
    ControlTest::TearDown();
  }
  control::SmscPage& Page() {
    auto page = std::make_unique<control::SmscPage>(setup_);
    control::SmscPage* raw = page.get();
    sheet_.AddPage(std::move(page));
    sheet_.Create(0);
    return *raw;
  }
  std::string Key(const std::string& section, const std::string& key) {
    quendal::IniFlushCache();
    return quendal::IniGetString(parlen_ini(), section, key, "<absent>");
  }

  control::ProgramSetup setup_;
  control::ManualClock clock_;
  control::PropertySheet sheet_{"Title", false, clock_, prompter_};
};

TEST_F(UcpCimdDialogTest, UcpLoginPassesAndApplyStoresTheChangedKeysWithASealedPassword) {
  ucp_testing::UcpTestSmsc smsc("4477", "s3cret");
  smsc.Start();
  control::SmscPage& page = Page();
  UcpCimdLinkDialog dialog(UcpCimdKind::kUcp, setup_, &page, prompter_);
  ASSERT_TRUE(dialog.Open(""));
  EXPECT_EQ(dialog.Title(), "UCP/EMI Connection");
  dialog.host = "127.0.0.1";
  dialog.port = std::to_string(smsc.port());
  dialog.user_name = "4477";
  dialog.password = "s3cret";
  dialog.keep_alive = "0";
  dialog.receive_port = "7001";  // Receive is off: neither checked nor stored
  dialog.sender_address = "Zorvat";
  dialog.sender_override = false;
  ASSERT_TRUE(dialog.Ok()) << testing::PrintToString(prompter_.asked);
  EXPECT_EQ(prompter_.asked, (std::vector<std::string>{"UCP Connection OK"}));
  EXPECT_EQ(smsc.logins(), 1);

  const std::string name = "UCP - 127.0.0.1:" + std::to_string(smsc.port());
  const std::string& entry = dialog.result();
  ASSERT_EQ(control::InterfaceNameOf(entry), name);
  // In the dialog's order, and only what differs from the (absent) section.
  const size_t sealed_at = entry.find("\tPassword=sealed:");
  ASSERT_NE(sealed_at, std::string::npos) << entry;
  EXPECT_EQ(entry.find("s3cret"), std::string::npos);
  const std::string before = entry.substr(0, sealed_at);
  const std::string after = entry.substr(entry.find('\t', sealed_at + 1));
  EXPECT_EQ(before, name + "\tUserName=4477");
  EXPECT_EQ(after, "\tReceive=No\tReceiveMMS=No\tSenderAddress=Zorvat\tSenderAddressOverride=No");

  page.AppendEntry(entry);
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(Key("PARLEN", "Modem1"), name);
  EXPECT_EQ(Key(name, "KeepAlive"), "<absent>");
  EXPECT_EQ(Key(name, "ReceivePort"), "<absent>");
  EXPECT_EQ(Key(name, "Password").rfind("sealed:", 0), 0u);
  EXPECT_EQ(quendal::ReadSecretValue(parlen_ini(), name, "Password"), "s3cret");
  EXPECT_EQ(ReadFile(home_ / "PARLEN.INI").find("s3cret"), std::string::npos);

  // Test of the stored interface with nothing changed: the entry stays the bare name; a
  // keep-alive of 30 is a change.
  prompter_.asked.clear();
  UcpCimdLinkDialog again(UcpCimdKind::kUcp, setup_, &page, prompter_);
  ASSERT_TRUE(again.Open("TEST:" + name));
  EXPECT_TRUE(again.test_mode());
  EXPECT_EQ(again.password, "s3cret");
  EXPECT_EQ(again.sender_address, "Zorvat");
  EXPECT_FALSE(again.sender_override);
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(again.result(), name);
  again.keep_alive = "30";
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(again.result(), name + "\tKeepAlive=30");
  EXPECT_EQ(smsc.logins(), 3);
}

// A stored RouteLocal selects its account when the dialog opens and, untouched, gives no pair;
// "(disabled)" or receiving turned off removes it.
TEST_F(UcpCimdDialogTest, StoredLocalRouteIsSelectedAndOnlyAChangeWritesIt) {
  ASSERT_TRUE(control_testing::AddStoreAccounts({"alice", "bob"}));
  ucp_testing::UcpTestSmsc smsc("u", "p");
  smsc.Start();
  const std::string name = "UCP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteFile(parlen_ini(), "[" + name +
                              "]\r\nUserName=u\r\nPassword=p\r\nReceive=Yes\r\nReceiveMMS=No\r\n"
                              "SenderAddressOverride=Yes\r\nRouteLocal=bob\r\n");
  quendal::IniFlushCache();
  control::SmscPage& page = Page();
  struct Case {
    const char* change;  // "", "disabled" or "receive off"
    const char* result;  // the pairs after the name
  } cases[] = {
      {"", ""},
      {"disabled", "\tRouteLocal="},
      {"receive off", "\tReceive=No\tRouteLocal="},
  };
  for (const Case& c : cases) {
    prompter_.asked.clear();
    UcpCimdLinkDialog dialog(UcpCimdKind::kUcp, setup_, &page, prompter_);
    ASSERT_TRUE(dialog.Open(name));
    ASSERT_EQ(dialog.accounts, (std::vector<std::string>{"(disabled)", "alice", "bob"}));
    EXPECT_EQ(dialog.account, 2);
    if (std::string(c.change) == "disabled") dialog.account = 0;
    if (std::string(c.change) == "receive off") dialog.receive = false;
    ASSERT_TRUE(dialog.Ok()) << testing::PrintToString(prompter_.asked);
    EXPECT_EQ(dialog.result(), name + c.result) << c.change;
  }
}

TEST_F(UcpCimdDialogTest, ChecksRefuseBadFieldsInOrderWithoutATest) {
  control::SmscPage& page = Page();
  struct Case {
    const char* host;
    const char* port;
    bool receive;
    const char* receive_port;
    const char* local_port;
    UcpCimdField focus;
    const char* message;
  } cases[] = {
      {"", "5000", false, "", "", UcpCimdField::kHost, "Field is required"},
      {"h", "", false, "", "", UcpCimdField::kPort, "Field is required"},
      {"h", "0", false, "", "", UcpCimdField::kPort, "Invalid Port Number"},
      {"h", "65536", false, "", "", UcpCimdField::kPort, "Invalid Port Number"},
      {"h", "5000", true, "70000", "", UcpCimdField::kReceivePort, "Invalid Port Number"},
      {"h", "5000", false, "", "0", UcpCimdField::kLocalPort, "Invalid Port Number"},
  };
  for (const Case& c : cases) {
    prompter_.asked.clear();
    UcpCimdLinkDialog dialog(UcpCimdKind::kUcp, setup_, &page, prompter_);
    ASSERT_TRUE(dialog.Open(""));
    dialog.host = c.host;
    dialog.port = c.port;
    dialog.receive = c.receive;
    dialog.receive_port = c.receive_port;
    dialog.local_port = c.local_port;
    EXPECT_FALSE(dialog.Ok()) << c.host << ":" << c.port;
    EXPECT_EQ(prompter_.asked, std::vector<std::string>{c.message}) << c.port;
    EXPECT_EQ(dialog.focus(), c.focus) << c.port;
    EXPECT_TRUE(dialog.result().empty());
  }

  // Without its plug-in the dialog does not run.
  control::ProgramSetup none = setup_;
  none.corvish_bound = false;
  UcpCimdLinkDialog cimd(UcpCimdKind::kCimd, none, &page, prompter_);
  EXPECT_FALSE(cimd.Open(""));
}

TEST_F(UcpCimdDialogTest, FailedTestsSayWhyAndKeepTheDialogOpen) {
  ucp_testing::UcpTestSmsc smsc("4477", "right");
  smsc.Start();
  control::SmscPage& page = Page();
  const uint16_t closed = testing_support::FreeTcpPort();
  // A listening socket holds the local port.
  platform::UniqueFd busy(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(busy.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(busy.get(), 1), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(busy.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  const unsigned busy_port = ntohs(address.sin_port);

  struct Case {
    uint16_t port;
    const char* password;
    std::string local_port;
    std::string message_start;
    UcpCimdField focus;
  } cases[] = {
      {smsc.port(), "right", std::to_string(busy_port),
       "Unable to bind to local UCP port " + std::to_string(busy_port), UcpCimdField::kPort},
      {closed, "right", "",
       "Unable to connect to UCP server at 127.0.0.1:" + std::to_string(closed),
       UcpCimdField::kHost},
      {smsc.port(), "wrong", "", "Unable to login to UCP server with specified parameters.\r\n",
       UcpCimdField::kHost},
  };
  for (const Case& c : cases) {
    prompter_.asked.clear();
    UcpCimdLinkDialog dialog(UcpCimdKind::kUcp, setup_, &page, prompter_);
    ASSERT_TRUE(dialog.Open(""));
    dialog.host = "127.0.0.1";
    dialog.port = std::to_string(c.port);
    dialog.user_name = "4477";
    dialog.password = c.password;
    dialog.local_port = c.local_port;
    EXPECT_FALSE(dialog.Ok());
    ASSERT_EQ(prompter_.asked.size(), 1u);
    EXPECT_EQ(prompter_.asked[0].rfind(c.message_start, 0), 0u) << prompter_.asked[0];
    // The plug-in's own text follows the login message; the password never shows.
    if (c.message_start.back() == '\n') {
      EXPECT_GT(prompter_.asked[0].size(), c.message_start.size());
    }
    EXPECT_EQ(prompter_.asked[0].find(c.password), std::string::npos);
    EXPECT_EQ(dialog.focus(), c.focus);
  }
  EXPECT_EQ(smsc.refused_logins(), 1);
}

TEST_F(UcpCimdDialogTest, ASecondInterfaceOfTheSameHostAndPortGetsASuffix) {
  ucp_testing::UcpTestSmsc smsc("u", "p");
  smsc.Start();
  control::SmscPage& page = Page();
  const std::string port = std::to_string(smsc.port());
  page.AppendEntry("UCP - 127.0.0.1:" + port);
  UcpCimdLinkDialog dialog(UcpCimdKind::kUcp, setup_, &page, prompter_);
  ASSERT_TRUE(dialog.Open(""));
  dialog.host = "127.0.0.1";
  dialog.port = port;
  dialog.user_name = "u";
  dialog.password = "p";
  ASSERT_TRUE(dialog.Ok()) << testing::PrintToString(prompter_.asked);
  EXPECT_EQ(control::InterfaceNameOf(dialog.result()), "UCP - 127.0.0.1#2:" + port);
}

TEST_F(UcpCimdDialogTest, CimdLoginPassesAgainstKannelsTestSmsc) {
  if (!testing_support::Exists(kTestCimd2))
    GTEST_SKIP() << kTestCimd2 << " missing (Debian kannel-extras)";
  const uint16_t port = testing_support::FreeTcpPort();
  platform::UniqueFd out(::open((home_ / "cimd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  platform::SpawnOptions options;
  options.stdout_fd = out.get();
  options.stderr_fd = out.get();
  pid_t pid = 0;
  ASSERT_TRUE(platform::SpawnProcess(
      {kTestCimd2, "--port", std::to_string(port), "--activity", "1", "--logging", "1"}, options,
      &pid));
  struct Kill {
    pid_t pid;
    ~Kill() {
      if (pid > 0) platform::KillProcessTree(pid);
    }
  } kill{pid};

  control::SmscPage& page = Page();
  UcpCimdLinkDialog dialog(UcpCimdKind::kCimd, setup_, &page, prompter_);
  ASSERT_TRUE(dialog.Open(""));
  EXPECT_EQ(dialog.Title(), "CIMD2 Connection");
  dialog.host = "127.0.0.1";
  dialog.port = std::to_string(port);
  dialog.user_name = "foo";
  dialog.password = "bar";
  dialog.sender_prefix = "44";
  dialog.keep_alive = "60";
  dialog.receive = true;
  dialog.any_outbound = false;
  dialog.routes.Add("44*");
  // The server may not listen yet when the first attempt comes: a failed attempt keeps the
  // dialog open and OK is pressed again, as the operator would.
  bool ok = false;
  ASSERT_TRUE(WaitFor(
      [&] {
        prompter_.asked.clear();
        ok = dialog.Ok();
        return ok;
      },
      std::chrono::seconds(20)))
      << testing::PrintToString(prompter_.asked);
  EXPECT_EQ(prompter_.asked, (std::vector<std::string>{"CIMD Connection OK"}));
  const std::string name = "CIMD - 127.0.0.1:" + std::to_string(port);
  const std::string& entry = dialog.result();
  const size_t sealed_at = entry.find("\tPassword=sealed:");
  ASSERT_NE(sealed_at, std::string::npos) << entry;
  EXPECT_EQ(entry.substr(0, sealed_at), name + "\tUserName=foo");
  EXPECT_EQ(entry.substr(entry.find('\t', sealed_at + 1)),
            "\tReceive=Yes\tReceiveMMS=No\tKeepAlive=60\tSenderPrefix=44\tSenderAddressOverride=Yes"
            "\tRoutePrefOnly=Yes"
            "\tRoute1=44*");
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(home_ / "cimd.out").find("010:foo<TAB>011:bar") != std::string::npos;
  })) << ReadFile(home_ / "cimd.out");

  // Applied, then tested from the page with nothing changed: the entry stays the bare name. The
  // test SMSC serves one connection; a new one takes the port for the second.
  platform::KillProcessTree(kill.pid);
  kill.pid = 0;
  platform::UniqueFd out2(
      ::open((home_ / "cimd2.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  options.stdout_fd = out2.get();
  options.stderr_fd = out2.get();
  ASSERT_TRUE(platform::SpawnProcess(
      {kTestCimd2, "--port", std::to_string(port), "--activity", "1", "--logging", "1"}, options,
      &kill.pid));
  page.AppendEntry(entry);
  ASSERT_TRUE(sheet_.Apply());
  prompter_.asked.clear();
  UcpCimdLinkDialog again(UcpCimdKind::kCimd, setup_, &page, prompter_);
  ASSERT_TRUE(again.Open("TEST:" + name));
  EXPECT_TRUE(again.test_mode());
  EXPECT_EQ(again.password, "bar");
  ASSERT_TRUE(WaitFor(
      [&] {
        prompter_.asked.clear();
        return again.Ok();
      },
      std::chrono::seconds(20)))
      << testing::PrintToString(prompter_.asked);
  EXPECT_EQ(prompter_.asked, (std::vector<std::string>{"CIMD Connection OK"}));
  EXPECT_EQ(again.result(), name);
}

TEST_F(UcpCimdDialogTest, ARunningGatewayStoppedForTheTestRunsAgainAfterSuccessAndFailure) {
  ucp_testing::UcpTestSmsc smsc("4477", "pw");
  smsc.Start();
  const std::string name = "UCP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteFile(parlen_ini(),
            "[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(testing_support::FreeTcpPort()) +
                "\r\nModem1=" + name + "\r\n[" + name + "]\r\nUserName=4477\r\nPassword=pw\r\n");
  quendal::IniFlushCache();
  testing_support::ScopedEnv dir("ZORVAT_PROGRAM_DIR", testing_support::TestBinDir());
  control::StartGatewayService(0);
  ASSERT_TRUE(WaitFor([] { return control::IsGatewayServiceRunning(); }, std::chrono::seconds(30)));
  struct StopAtEnd {
    ~StopAtEnd() {
      RequestServiceStop(ServiceKind::kGateway);
      WaitForServiceStopped(ServiceKind::kGateway, std::chrono::seconds(30));
    }
  } stop_at_end;

  control::SmscPage& page = Page();
  const std::string pid_file = home_ / (ServiceUnitName(ServiceKind::kGateway) + ".PID");
  for (const char* password : {"pw", "bad"}) {
    const std::string pid_before = ReadFile(pid_file);
    prompter_.asked.clear();
    prompter_.answers = {PromptAnswer::kYes};
    UcpCimdLinkDialog dialog(UcpCimdKind::kUcp, setup_, &page, prompter_);
    ASSERT_TRUE(dialog.Open(name));
    dialog.password = password;
    const bool passed = dialog.Ok();
    EXPECT_EQ(passed, std::string(password) == "pw");
    ASSERT_GE(prompter_.asked.size(), 2u);
    EXPECT_EQ(prompter_.asked[0],
              "Gateway service is active.  Do you wish to temporarily stop the service to test "
              "the SMSC connection?");
    EXPECT_TRUE(
        WaitFor([] { return control::IsGatewayServiceRunning(); }, std::chrono::seconds(30)))
        << password;
    // Stopped for the test and started again: a new process.
    EXPECT_NE(ReadFile(pid_file), pid_before) << password;
  }

  // No: the test is skipped and OK completes with the changes.
  prompter_.asked.clear();
  prompter_.answers = {PromptAnswer::kNo};
  UcpCimdLinkDialog skipped(UcpCimdKind::kUcp, setup_, &page, prompter_);
  ASSERT_TRUE(skipped.Open(name));
  skipped.user_name = "other";
  ASSERT_TRUE(skipped.Ok());
  EXPECT_EQ(prompter_.asked.size(), 1u);
  EXPECT_EQ(skipped.result(),
            name + "\tUserName=other\tReceive=No\tReceiveMMS=No\tSenderAddressOverride=Yes");
  EXPECT_TRUE(control::IsGatewayServiceRunning());
}

TEST_F(UcpCimdDialogTest, TheRealGatewayLogsInWithThePasswordTheDialogSealed) {
  ucp_testing::UcpTestSmsc smsc("4477", "Open Sesame");
  smsc.Start();
  control::SmscPage& page = Page();
  UcpCimdLinkDialog dialog(UcpCimdKind::kUcp, setup_, &page, prompter_);
  ASSERT_TRUE(dialog.Open(""));
  dialog.host = "127.0.0.1";
  dialog.port = std::to_string(smsc.port());
  dialog.user_name = "4477";
  dialog.password = "Open Sesame";
  ASSERT_TRUE(dialog.Ok()) << testing::PrintToString(prompter_.asked);
  page.AppendEntry(dialog.result());
  ASSERT_TRUE(sheet_.Apply());
  ASSERT_EQ(smsc.logins(), 1);
  quendal::IniWriteString(parlen_ini(), "PARLEN", "WebPort",
                          std::to_string(testing_support::FreeTcpPort()));
  quendal::IniWriteString(parlen_ini(), "PARLEN", "InitRetryDelay", std::string("0"));

  testing_support::ProgramRun gateway("Parlens", home_.path(),
                                      testing_support::TestInstance("ucpseal"));
  ASSERT_TRUE(gateway.Start());
  EXPECT_TRUE(WaitFor([&] { return smsc.logins() >= 2; }, std::chrono::seconds(30)))
      << gateway.Stderr();
  EXPECT_EQ(smsc.refused_logins(), 0);
  gateway.Signal(SIGTERM);
  EXPECT_GE(gateway.Wait(30000), 0);
}

}  // namespace
