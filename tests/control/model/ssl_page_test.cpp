// The SSL/TLS page through the real SSL plug-in: its texts before and after a certificate, the
// request dialog's checks, SSL.INI without a readable password, the sign request as openssl
// reads it, and the gateway's SSL web port after a restart.
#include "control/model/ssl_page.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "control/model/service_control.h"
#include "control/model/web_page.h"
#include "control_test_support.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "runtime/plugin_binding.h"
#include "support/gateway_process.h"
#include "text/password_scrambler.h"

namespace {

using control::PromptAnswer;
using control::SslCertificateDialog;
using control::SslPage;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kPassword = "Chal-Pass 7";

class SslPageTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    ResetPluginBindingsForTests();
    ASSERT_TRUE(SslAvailable()) << "libFenlis.so beside the tests";
    setup_.parlen_ini = parlen_ini();
    setup_.ssl_available = true;
    auto web = std::make_unique<control::WebPage>(setup_);
    web_ = web.get();
    sheet_.AddPage(std::move(web));
    auto ssl = std::make_unique<SslPage>(setup_);
    ssl_ = ssl.get();
    sheet_.AddPage(std::move(ssl));
    sheet_.Create(0);
  }
  // The dialog as the operator fills it: department, city and state left empty.
  static void Fill(SslCertificateDialog& dialog, const std::string& again = kPassword) {
    dialog.SetText(SslCertificateDialog::kHost, "gw.example.test");
    dialog.SetText(SslCertificateDialog::kEmail, "ops@example.test");
    dialog.SetText(SslCertificateDialog::kCompany, "Zorvat Tests");
    dialog.SetText(SslCertificateDialog::kCountry, "GB");
    dialog.SetText(SslCertificateDialog::kPassword, kPassword);
    dialog.SetText(SslCertificateDialog::kPasswordAgain, again);
  }
  // Generates through the page; the number of times the dialog ran.
  int Generate() {
    int runs = 0;
    ssl_->run_dialog = [&](SslCertificateDialog& dialog) {
      ++runs;
      Fill(dialog);
      return dialog.Generate();
    };
    ssl_->GenerateCertificate();
    return runs;
  }
  std::string Openssl(const std::vector<std::string>& args) {
    const std::string out = home_ / "openssl.out";
    platform::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
    platform::SpawnOptions options;
    options.stdout_fd = fd.get();
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    int code = -1;
    if (!platform::RunProcess(argv, options, 20000, &code) || code != 0) return "";
    return ReadFile(out);
  }

  // The plug-in is bound from the programs' folder, as the control program binds it.
  testing_support::ScopedEnv programs_{"ZORVAT_PROGRAM_DIR", testing_support::TestBinDir()};
  control::ProgramSetup setup_;
  control::ManualClock clock_;
  control::PropertySheet sheet_{"Title", false, clock_, prompter_};
  control::WebPage* web_ = nullptr;
  SslPage* ssl_ = nullptr;
};

TEST_F(SslPageTest, AGeneratedCertificateEnablesTheServerAndItsSslPorts) {
  // The gateway already runs, without a certificate, as on a first installation.
  const uint16_t web_port = testing_support::FreePort();
  const uint16_t ssl_port = testing_support::FreePort();
  WriteFile(parlen_ini(), "[PARLEN]\nWebPort=" + std::to_string(web_port) + "\n");
  control_testing::LocalService service(ServiceKind::kGateway);
  control::StartGatewayService(1);
  ASSERT_TRUE(IsServiceRunning(ServiceKind::kGateway)) << service.Output();

  EXPECT_EQ(ssl_->line(1), SslPage::kLine1);
  EXPECT_EQ(ssl_->line(2), SslPage::kLine2NotEnabled);
  EXPECT_EQ(ssl_->line(3), "");
  EXPECT_FALSE(ssl_->ca_button_visible());
  EXPECT_FALSE(web_->visible(control::WebPage::kWebPortSsl));

  ASSERT_EQ(Generate(), 1);
  EXPECT_TRUE(prompter_.asked.empty());
  EXPECT_EQ(ssl_->line(2), SslPage::kLine2Enabled);
  EXPECT_EQ(ssl_->line(3), SslPage::kLine3Unsigned);
  EXPECT_TRUE(ssl_->ca_button_visible());
  EXPECT_TRUE(setup_.server_cert_exists);

  // SSL.INI: the subject as typed, the empty ones as empty values, no readable password.
  const std::string ini = SslCertificateDialog::IniPath();
  quendal::IniFlushCache();
  for (const char* key : {"Department", "City", "State"})
    EXPECT_EQ(quendal::IniGetString(ini, "SSL", key, "<none>"), "") << key;
  EXPECT_EQ(quendal::IniGetString(ini, "SSL", "Host", ""), "gw.example.test");
  EXPECT_EQ(quendal::IniGetString(ini, "SSL", "Country", ""), "GB");
  const std::string text = ReadFile(ini);
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  EXPECT_EQ(text.find(ScramblePassword("gw.example.test", kPassword)), std::string::npos);
  EXPECT_EQ(quendal::IniGetString(ini, "SSL", "Password", "").rfind("sealed:", 0), 0u);
  struct stat st = {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Reopened, the dialog shows the stored password in both fields.
  SslCertificateDialog reopened(prompter_);
  reopened.Open();
  EXPECT_EQ(reopened.text(SslCertificateDialog::kPassword), kPassword);
  EXPECT_EQ(reopened.text(SslCertificateDialog::kPasswordAgain), kPassword);
  EXPECT_EQ(reopened.text(SslCertificateDialog::kCompany), "Zorvat Tests");

  const std::string csr = home_ / "SSL.CSR";
  const std::string subject = Openssl({"req", "-in", csr, "-noout", "-subject"});
  EXPECT_NE(subject.find("gw.example.test"), std::string::npos) << subject;
  EXPECT_NE(subject.find("Zorvat Tests"), std::string::npos) << subject;
  EXPECT_NE(subject.find("C = GB"), std::string::npos) << subject;
  const std::string dump = Openssl({"req", "-in", csr, "-noout", "-text"});
  EXPECT_NE(dump.find("challengePassword"), std::string::npos) << dump;
  EXPECT_NE(dump.find(kPassword), std::string::npos) << dump;

  // The Web page offers the SSL web port when shown again; applied, the gateway serves it
  // once restarted.
  web_->Activated();
  ASSERT_TRUE(web_->visible(control::WebPage::kWebPortSsl));
  web_->SetText(control::WebPage::kWebPort, std::to_string(web_port));
  web_->SetText(control::WebPage::kWebPortSsl, std::to_string(ssl_port));
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "WebPortSSL", ""),
            std::to_string(ssl_port));
  EXPECT_FALSE(testing_support::CanConnect(ssl_port));
  control::RestartGatewayService(1);
  ASSERT_TRUE(IsServiceRunning(ServiceKind::kGateway)) << service.Output();
  ASSERT_TRUE(testing_support::WaitFor([&] { return testing_support::CanConnect(ssl_port); },
                                       std::chrono::seconds(60)))
      << service.Output();
  const std::string hello =
      Openssl({"s_client", "-connect", "127.0.0.1:" + std::to_string(ssl_port)});
  EXPECT_NE(hello.find("BEGIN CERTIFICATE"), std::string::npos) << hello;
  EXPECT_NE(hello.find("gw.example.test"), std::string::npos) << hello;
  control::StopGatewayService(1);
  EXPECT_FALSE(IsServiceRunning(ServiceKind::kGateway)) << service.Output();
  EXPECT_TRUE(prompter_.asked.empty()) << prompter_.asked[0];
}

TEST_F(SslPageTest, GeneratingAgainAsksAndNoChangesNothing) {
  ASSERT_EQ(Generate(), 1);
  const std::string csr = ReadFile(home_ / "SSL.CSR");
  const std::string ini = ReadFile(SslCertificateDialog::IniPath());
  prompter_.answers = {PromptAnswer::kNo};
  EXPECT_EQ(Generate(), 0);
  ASSERT_EQ(prompter_.asked.size(), 1u);
  EXPECT_EQ(
      prompter_.asked[0].rfind("A Certificate Sign Request (CSR) has already been generated.", 0),
      0u);
  EXPECT_EQ(ReadFile(home_ / "SSL.CSR"), csr);
  EXPECT_EQ(ReadFile(SslCertificateDialog::IniPath()), ini);
  prompter_.answers = {PromptAnswer::kYes};
  EXPECT_EQ(Generate(), 1);
  EXPECT_NE(ReadFile(home_ / "SSL.CSR"), csr);

  ssl_->RequestFromCa();
  EXPECT_NE(prompter_.asked.back().find("SSL.CA"), std::string::npos);
}

TEST_F(SslPageTest, TheDialogRefusesMissingFieldsAndDifferingPasswords) {
  const struct {
    SslCertificateDialog::Field empty;  // kFieldCount: passwords differ
    const char* message;
    SslCertificateDialog::Field focus;
  } cases[] = {
      {SslCertificateDialog::kHost, "Field is required", SslCertificateDialog::kHost},
      {SslCertificateDialog::kEmail, "Field is required", SslCertificateDialog::kEmail},
      {SslCertificateDialog::kCompany, "Field is required", SslCertificateDialog::kCompany},
      {SslCertificateDialog::kCountry, "Field is required", SslCertificateDialog::kCountry},
      {SslCertificateDialog::kPassword, "Field is required", SslCertificateDialog::kPassword},
      {SslCertificateDialog::kFieldCount, "Passwords must match", SslCertificateDialog::kPassword},
  };
  for (const auto& c : cases) {
    SslCertificateDialog dialog(prompter_);
    dialog.Open();
    Fill(dialog, c.empty == SslCertificateDialog::kFieldCount ? "chal-pass 7" : kPassword);
    if (c.empty != SslCertificateDialog::kFieldCount) dialog.SetText(c.empty, "");
    prompter_.asked.clear();
    EXPECT_FALSE(dialog.Generate()) << c.empty;
    EXPECT_EQ(prompter_.asked, std::vector<std::string>{c.message}) << c.empty;
    EXPECT_EQ(dialog.focus(), c.focus);
  }
  EXPECT_FALSE(platform::StatPath(SslCertificateDialog::IniPath()).exists);
  EXPECT_FALSE(platform::StatPath(home_ / "SSL.CSR").exists);
}

TEST_F(SslPageTest, APasswordScrambledUnderItsHostIsStillRead) {
  WriteFile(SslCertificateDialog::IniPath(), "[SSL]\nHost=old.example\nPassword=" +
                                                 ScramblePassword("old.example", "old-pw") + "\n");
  SslCertificateDialog dialog(prompter_);
  dialog.Open();
  EXPECT_EQ(dialog.text(SslCertificateDialog::kPassword), "old-pw");
  EXPECT_EQ(dialog.text(SslCertificateDialog::kPasswordAgain), "old-pw");
}

}  // namespace
