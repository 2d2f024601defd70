// The pages in the running relay program: its handlers and the templates shipped beside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/file_io.h"
#include "support/gateway_process.h"
#include "support/test_support.h"
#include "support/web_test_support.h"
#include "text/password_scrambler.h"

namespace {
using namespace testing_support;

// A relay on free ports in a data root of its own, with the administrator admin:pw and the
// given further [TOLVEX] lines, asked by curl.
class PagesProgram : public ::testing::Test {
 protected:
  // Starts the relay and waits for its web port; false (with its output) when it never opens.
  ::testing::AssertionResult StartRelay(const std::string& more_settings) {
    if (!platform::WriteWholeFile(
            home_ / "TOLVEX.INI",
            "[TOLVEX]\r\nWebPort=" + std::to_string(web_) + "\r\nSMTPPort=" +
                std::to_string(FreePort()) + "\r\nPOP3Port=" + std::to_string(FreePort()) +
                "\r\nAdminUser=admin\r\nAdminPassword=" +
                ScramblePassword(GetPasswordScramblerKey(), "pw") + "\r\n" + more_settings)) {
      return ::testing::AssertionFailure() << "no TOLVEX.INI";
    }
    relay_ = std::make_unique<ProgramRun>("Tolvex", home_.path(), TestInstance("pg"));
    if (!relay_->Start()) return ::testing::AssertionFailure() << "Tolvex did not start";
    const std::string line = "Using web port " + std::to_string(web_);
    if (!WaitFor([&] { return relay_->Stderr().find(line) != std::string::npos; },
                 std::chrono::seconds(20))) {
      return ::testing::AssertionFailure() << relay_->Stderr();
    }
    return ::testing::AssertionSuccess();
  }
  // curl's whole answer to args; empty when curl failed.
  std::string Curl(const std::string& args) {
    const std::string out = home_ / "curl.out";
    std::string cmd = "curl -s -i --max-time 20 " + args + " > " + out;
    if (std::system(cmd.c_str()) != 0) return std::string();
    return ReadFile(out);
  }

  TempDir home_;
  const uint16_t web_ = FreePort();
  const std::string base_ = "http://127.0.0.1:" + std::to_string(web_);
  std::unique_ptr<ProgramRun> relay_;
};

TEST_F(PagesProgram, AdminProvisioningAndUserPagesAnswer) {
  ASSERT_TRUE(StartRelay(""));
  std::string index = Curl("-u admin:pw " + base_ + "/ADMIN/");
  EXPECT_NE(index.find("HTTP/1.0 200 OK"), std::string::npos) << index;
  EXPECT_NE(index.find("ACTION=\"/ADMIN\""), std::string::npos);
  EXPECT_NE(Curl("-u admin:no " + base_ + "/ADMIN/").find("realm=\"Tolvex Administration\""),
            std::string::npos);
  std::string add = Curl("-u admin:pw '" + base_ +
                         "/PROVISION?AdminAction=add&PhoneNumber=%2B4477&Password=a+b'");
  EXPECT_NE(add.find("\r\n\r\nOK\r\n"), std::string::npos) << add;
  EXPECT_NE(Curl("-u '+4477:a b' " + base_ + "/USER").find("Phone number: +4477"),
            std::string::npos);
  EXPECT_NE(Curl(base_ + "/SIGNUP").find("ACTION=\"/SIGNUP\""), std::string::npos);
  EXPECT_NE(Curl(base_ + "/PASSWORD").find("ACTION=\"/PASSWORD\""), std::string::npos);
}

// Recovery SMS are limited per phone number and per client address: past either limit the page
// says when to try again and the gateway's web port sees no SMS request.
TEST_F(PagesProgram, PasswordRecoveryStopsAtItsLimits) {
  web_testing::ScriptedHttpServer gateway(
      [](const std::string&, int) { return web_testing::Reply{web_testing::OkResponse("OK")}; });
  ASSERT_TRUE(platform::WriteWholeFile(
      home_ / "PARLEN.INI",
      "[PARLEN]\r\nIPAddress=127.0.0.1\r\nWebPort=" + std::to_string(gateway.port()) + "\r\n"));
  ASSERT_TRUE(StartRelay("PasswordRecoveryPerAddress=5\r\n"));
  for (const char* phone : {"%2B4477", "%2B4478"}) {
    ASSERT_NE(Curl("-u admin:pw '" + base_ + "/PROVISION?AdminAction=add&PhoneNumber=" + phone +
                   "&Password=pw1'")
                  .find("\r\n\r\nOK\r\n"),
              std::string::npos);
  }
  auto recover = [&](const std::string& phone) {
    return Curl("--data 'RecoverPassword=1&PhoneNumber=" + phone + "' " + base_ + "/PASSWORD");
  };
  auto sms_count = [&] {
    size_t n = 0;
    for (const std::string& r : gateway.requests()) n += r.find("Text=") != std::string::npos;
    return n;
  };
  const std::string limited = "Too many password recovery requests.  Please try again after ";
  for (int i = 0; i < 3; ++i) {
    const std::string page = recover("%2B4477");
    EXPECT_NE(page.find("HTTP/1.0 200"), std::string::npos) << page;
    EXPECT_EQ(page.find(limited), std::string::npos) << page;
  }
  EXPECT_EQ(sms_count(), 3u);
  // The fourth for the number within the hour; the time shown is an hour away at most.
  const std::string fourth = recover("%2B4477");
  const size_t at = fourth.find(limited);
  ASSERT_NE(at, std::string::npos) << fourth;
  const std::string shown = fourth.substr(at + limited.size(), 5);
  EXPECT_TRUE(shown.size() == 5 && shown[2] == ':') << shown;
  EXPECT_EQ(sms_count(), 3u);
  // The other number still gets one, then the address has had its five tries.
  EXPECT_EQ(recover("%2B4478").find(limited), std::string::npos);
  EXPECT_EQ(sms_count(), 4u);
  EXPECT_NE(recover("%2B4478").find(limited), std::string::npos);
  EXPECT_NE(recover("%2B4400").find(limited), std::string::npos);  // unknown numbers count too
  EXPECT_EQ(sms_count(), 4u);
}

}  // namespace
