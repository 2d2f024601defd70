// The route queue inside the real relay program: lock files, the activity line of a route
// without settings, a second start after SIGKILL, and an orderly stop during a failure pause.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <filesystem>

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
