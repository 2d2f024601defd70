// The relay's shared services: cached names, mail domains, translations, a text SMS through the
// real gateway program, and short-link codes in the real SQL plug-in.
#include "relay/core/relay_handoffs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

#include "plugins/plugin_test_support.h"
#include "relay/core/relay_core_test_support.h"
#include "runtime/loopback_password.h"
#include "runtime/plugin_binding.h"
#include "support/gateway_process.h"

namespace {

using relay_testing::RelayHome;
using testing_support::ReadFile;

// Output of a program run without a shell.
std::string RunProgram(std::vector<std::string> args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(RelayHandoffs, CachedNamesDomainsAndTranslations) {
  RelayHome home;
  home.WriteTolvexIni(
      "[TOLVEX]\r\nDomainName=mms.example\r\n[TranslateText]\r\nSubject=Betreff\r\n");
  char machine[256] = "";
  gethostname(machine, sizeof machine - 1);
  EXPECT_EQ(GetHostName(), machine);
  EXPECT_EQ(GetSmtpHostName(), "unknown");
  EXPECT_EQ(GetDomainName(), "mms.example");

  const std::vector<std::string> mapping = {"no-equals", "+44*=uk.example", "*=other.example"};
  EXPECT_EQ(GetDomainForRecipient("+447700900001/TYPE=PLMN", mapping), "uk.example");
  EXPECT_EQ(GetDomainForRecipient("+337700900001", mapping), "other.example");
  EXPECT_EQ(GetDomainForRecipient("+447700900001", {}), "mms.example");

  EXPECT_EQ(TranslateTextSubject(50), "Betreff");
  EXPECT_EQ(TranslateTextFrom(50), "From");
  home.WriteTolvexIni("[TranslateText]\r\nSubject=Asunto\r\nFrom=Von\r\n");
  EXPECT_EQ(TranslateTextSubject(3), "Betreff") << "kept for the process";
  EXPECT_EQ(TranslateTextFrom(50), "From");
  EXPECT_EQ(TranslateTextDownloadImage(5), "Downl");
}

TEST(RelayHandoffs, ShortUrlCodesAreStoredInTheSqlPlugIn) {
  RelayHome home;
  {
    testing_support::TempDir empty;
    testing_support::ScopedEnv none("ZORVAT_PROGRAM_DIR", empty.path());
    ResetPluginBindingsForTests();
    std::string code = "untouched";
    EXPECT_EQ(MakeShortUrlCode("http://x/", code), 0);
    EXPECT_EQ(code, "untouched");
  }
  testing_support::ScopedEnv plugins("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir());
  ResetPluginBindingsForTests();
  std::set<std::string> codes;
  for (int i = 0; i < 20; ++i) {
    std::string code;
    ASSERT_EQ(MakeShortUrlCode("http://mms.example/view?id=" + std::to_string(i), code), 1);
    ASSERT_EQ(code.size(), 12u) << code;
    EXPECT_EQ(code.substr(0, 4), "/MZ/");
    EXPECT_EQ(code.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-.", 4),
              std::string::npos)
        << code;
    codes.insert(code);
    if (i == 0) {
      std::string row =
          RunProgram({"sqlite3", home.dir() + "SMPPData/SHORTURL.DB",
                      "SELECT target FROM short_urls WHERE code = '" + code.substr(4) + "'"});
      EXPECT_EQ(row, "http://mms.example/view?id=0\n");
    }
  }
  EXPECT_EQ(codes.size(), 20u);
  ResetPluginBindingsForTests();
}

TEST(RelayHandoffs, SendTextSmsQueuesThroughTheRealGateway) {
  RelayHome home;
  const uint16_t port = testing_support::FreePort();
  home.WriteParlenIni("[PARLEN]\r\nWebPort=" + std::to_string(port) +
                      "\r\nWebAuth=Yes\r\nDebug=Yes\r\n");
  testing_support::ProgramRun gateway("Parlens", home.dir(), testing_support::TestInstance("sms"));
  ASSERT_TRUE(gateway.Start("parlens.stderr"));
  ASSERT_TRUE(testing_support::WaitFor([&] { return testing_support::CanConnect(port); },
                                       std::chrono::seconds(30)))
      << gateway.Stderr();

  SendTextSMS("", "4477001", "a b&c");
  std::string queued;
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        for (const auto& e : std::filesystem::recursive_directory_iterator(home.dir())) {
          if (e.is_regular_file() && e.path().extension() == ".req") {
            queued = ReadFile(e.path());
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30)))
      << gateway.Stderr();
  EXPECT_NE(queued.find("Data=a b&c\r\n"), std::string::npos) << queued;
  EXPECT_NE(queued.find("PhoneNumber=4477001\r\n"), std::string::npos) << queued;
  EXPECT_NE(queued.find("SubmitUser=localsystem\r\n"), std::string::npos) << queued;
  EXPECT_EQ(queued.find("Sender="), std::string::npos) << queued;
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(30000), 0);

  // The secret is in its key file and nowhere else: not in either program's logs.
  const std::string secret = GetLoopbackPassword();
  ASSERT_EQ(secret.size(), 32u);
  int logs = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.dir())) {
    if (!e.is_regular_file() || e.path().filename() == "LOCALSYSTEM.KEY") continue;
    std::string name = e.path().filename().string();
    if (name.find(".LOG") != std::string::npos || name.find(".stderr") != std::string::npos) ++logs;
    EXPECT_EQ(ReadFile(e.path()).find(secret), std::string::npos) << e.path();
  }
  EXPECT_GE(logs, 2);
}

TEST(RelayHandoffs, SendTextSmsWithoutAGatewayLogsTheFailure) {
  RelayHome home;
  home.WriteParlenIni("[PARLEN]\r\nWebPort=" + std::to_string(testing_support::FreePort()) +
                      "\r\n");
  SendTextSMS("+441632960000", "4477001", "hi");
  EXPECT_NE(home.Log().find("Internal Error - Unable to connect to SMS Gateway to send message"),
            std::string::npos);
}

}  // namespace
