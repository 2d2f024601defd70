// The pages in the running relay program: its handlers and the templates shipped beside it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/file_io.h"
#include "support/gateway_process.h"
#include "support/test_support.h"
#include "text/password_scrambler.h"

namespace {
using namespace testing_support;

TEST(PagesProgram, AdminProvisioningAndUserPagesAnswer) {
  TempDir home;
  const uint16_t web = FreePort();
  ASSERT_TRUE(platform::WriteWholeFile(
      home / "TOLVEX.INI",
      "[TOLVEX]\r\nWebPort=" + std::to_string(web) + "\r\nSMTPPort=" + std::to_string(FreePort()) +
          "\r\nPOP3Port=" + std::to_string(FreePort()) + "\r\nAdminUser=admin\r\nAdminPassword=" +
          ScramblePassword(GetPasswordScramblerKey(), "pw") + "\r\n"));
  ProgramRun relay("Tolvex", home.path(), TestInstance("pg"));
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor(
      [&] { return relay.Stderr().find("Using web port " + std::to_string(web)) != std::string::npos; },
      std::chrono::seconds(20)))
      << relay.Stderr();
  const std::string base = "http://127.0.0.1:" + std::to_string(web);
  auto curl = [&](const std::string& args) {
    const std::string out = home / "curl.out";
    std::string cmd = "curl -s -i --max-time 20 " + args + " > " + out;
    if (std::system(cmd.c_str()) != 0) return std::string();
    return ReadFile(out);
  };
  std::string index = curl("-u admin:pw " + base + "/ADMIN/");
  EXPECT_NE(index.find("HTTP/1.0 200 OK"), std::string::npos) << index;
  EXPECT_NE(index.find("ACTION=\"/ADMIN\""), std::string::npos);
  EXPECT_NE(curl("-u admin:no " + base + "/ADMIN/").find("realm=\"Tolvex Administration\""),
            std::string::npos);
  std::string add = curl("-u admin:pw '" + base + "/PROVISION?AdminAction=add&PhoneNumber=%2B4477&Password=a+b'");
  EXPECT_NE(add.find("\r\n\r\nOK\r\n"), std::string::npos) << add;
  EXPECT_NE(curl("-u '+4477:a b' " + base + "/USER").find("Phone number: +4477"), std::string::npos);
  EXPECT_NE(curl(base + "/SIGNUP").find("ACTION=\"/SIGNUP\""), std::string::npos);
  EXPECT_NE(curl(base + "/PASSWORD").find("ACTION=\"/PASSWORD\""), std::string::npos);
}

}  // namespace
