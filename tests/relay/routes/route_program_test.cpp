// The route queue inside the real relay program: lock files, the activity line of a route
// without settings, a second start after SIGKILL, and an orderly stop during a failure pause.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace {

using testing_support::ProgramRun;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

class RouteProgramTest : public ::testing::Test {
 protected:
  bool Held(const std::string& name) {
    platform::UniqueFd fd(::open((home_.dir() + "VASPLOCK/" + name).c_str(), O_RDONLY));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
  }
  std::string ActivityLog() {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path()))
      if (e.path().filename().string().rfind("TOLVEX-", 0) == 0 && e.path().extension() == ".LOG")
        all += testing_support::ReadFile(e.path().string());
    return all;
  }
  TempDir home_;
};

// The local address of the listening TCP socket on port, from /proc/net/tcp ("0100007F" is
// 127.0.0.1, "00000000" every address); empty when none listens there.
std::string ListeningAddress(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() == 13 && local.substr(8) == wanted) return local.substr(0, 8);
  }
  return {};
}

// The MMS-to-SMS site of an "SMS" route listens on the relay's configured address only, and
// takes the phone number from the MSISDN header of a trusted gateway, never of anybody else.
TEST_F(RouteProgramTest, RetrievalSiteBindsTheConfiguredAddressAndBelievesTrustedHeaders) {
  const uint16_t site = testing_support::FreePort();
  std::filesystem::create_directories(home_.dir() + "VASPOUT/sms");
  WriteFile(home_.dir() + "VASPOUT/sms/VASP.INI",
            "[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerPort=" + std::to_string(site) + "\r\n");
  WriteFile(home_.dir() + "TOLVEX.INI",
            "[TOLVEX]\r\nWebPort=" + std::to_string(testing_support::FreePort()) +
                "\r\nSMTPPort=" + std::to_string(testing_support::FreePort()) +
                "\r\nPOP3Port=" + std::to_string(testing_support::FreePort()) +
                "\r\nIPAddress=127.0.0.1\r\nMSISDNHeader=X-MSISDN\r\n"
                "MSISDNHeaderGateways=127.0.0.2\r\n");
  const std::string store = home_.dir() + "MMSSMS/";
  std::filesystem::create_directories(store + "12/34");
  WriteFile(store + "LOGIN.HTM", "<html>login</html>");
  WriteFile(store + "12/34/567890.HTM", "<html>message</html>");
  WriteFile(store + "12/34/567890.INI",
            "[Message]\r\nSender=+449999\r\nRecipient=+441234567890\r\nStatus=Pending\r\n"
            "Code=12345678\r\n");
  ProgramRun relay("Tolvex", home_.path(), testing_support::TestInstance("mmssms"));
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return !ListeningAddress(site).empty(); }, std::chrono::seconds(20)))
      << relay.Stderr();
  EXPECT_EQ(ListeningAddress(site), "0100007F");

  auto body = [&](const std::string& from, const std::string& header) {
    const std::string out = home_.dir() + "curl.out";
    std::string cmd = "curl -s --max-time 20 --interface " + from + " ";
    if (!header.empty()) cmd += "-H '" + header + "' ";
    cmd += "'http://127.0.0.1:" + std::to_string(site) + "/?Code=12345678' > " + out;
    if (std::system(cmd.c_str()) != 0) return std::string("curl failed");
    return testing_support::ReadFile(out);
  };
  EXPECT_EQ(body("127.0.0.2", "X-MSISDN: +441234567890"), "<html>message</html>");
  EXPECT_EQ(body("127.0.0.1", "X-MSISDN: +441234567890"), "<html>login</html>");
  EXPECT_EQ(body("127.0.0.2", ""), "<html>login</html>");
}

TEST_F(RouteProgramTest, RoutesGetTheirThreadsAndAKilledRelayIsTakenOver) {
  std::filesystem::create_directories(home_.dir() + "VASPOUT/routeA");
  std::filesystem::create_directories(home_.dir() + "VASPOUT/routeB");
  std::filesystem::create_directories(home_.dir() + "VASPQ");
  WriteFile(home_.dir() + "VASPOUT/routeB/VASP.INI", "[VASP]\r\nThreadCount=3\r\n");
  // The relay's own listeners on free ports (its built-in defaults are fixed ones).
  WriteFile(home_.dir() + "TOLVEX.INI",
            "[TOLVEX]\r\nWebPort=" + std::to_string(testing_support::FreePort()) +
                "\r\nSMTPPort=" + std::to_string(testing_support::FreePort()) +
                "\r\nPOP3Port=" + std::to_string(testing_support::FreePort()) + "\r\n");
  WriteFile(
      home_.dir() + "VASPQ/0000ABCD.INI",
      "[Routing]\r\nSenderAddress=+1555\r\n\r\n[Recipients]\r\nRecip1=+123/TYPE=VASP:routeA\r\n");
  WriteFile(home_.dir() + "VASPQ/0000ABCD.MMS", std::string("\x8C\x80\x84\x83x", 5));

  for (int run = 0; run < 2; ++run) {
    ProgramRun relay("Tolvex", home_.path(), testing_support::TestInstance("routes"));
    ASSERT_TRUE(relay.Start());
    EXPECT_TRUE(WaitFor(
        [&] {
          return Held("routeA.LCK") && Held("routeB.LCK") && Held("routeB1.LCK") &&
                 Held("routeB2.LCK");
        },
        std::chrono::seconds(8)))
        << relay.Stderr();
    EXPECT_FALSE(std::filesystem::exists(home_.dir() + "VASPLOCK/routeA1.LCK"));
    EXPECT_TRUE(WaitFor(
        [&] {
          std::string log = ActivityLog();
          const std::string line =
              ",MMSOUT,VASP:routeA,+1555/TYPE=PLMN,+123,Retry Pending - Invalid Tolvex route for "
              "VASP routeA,0000ABCD.MMS\r\n";
          int n = 0;
          for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
          return n == run + 1;  // one per run: each start pauses after its first failure
        },
        std::chrono::seconds(8)));
    // The route's error file follows its activity line.
    EXPECT_TRUE(WaitFor([&] {
      return testing_support::ReadFile(home_.dir() + "TOLVEXROUTE--routeA.ERR") ==
             "Invalid Tolvex route for VASP routeA";
    }));
    if (run == 0) {
      relay.KillHard();  // the lock files stay behind, unheld
      EXPECT_TRUE(std::filesystem::exists(home_.dir() + "VASPLOCK/routeA.LCK"));
    } else {
      // The threads sit in their connection-failure pause; a stop still ends the program soon.
      uint64_t t0 = platform::SteadyMillis();
      relay.Signal(SIGTERM);
      EXPECT_EQ(0, relay.Wait(10000)) << relay.Stderr();
      EXPECT_LT(platform::SteadyMillis() - t0, 5000u);
      EXPECT_FALSE(std::filesystem::exists(home_.dir() + "VASPLOCK/routeA.LCK"));
    }
  }
  EXPECT_EQ(std::string::npos,
            testing_support::ReadFile(home_.dir() + "VASPQ/0000ABCD.INI").find("RetryCount"));
}

}  // namespace
