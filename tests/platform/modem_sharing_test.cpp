// Modem sharing between threads and processes: hand-over on request, a queued second waiter,
// one modem under names differing in case, and the grant of a killed holder coming back.
#include "platform/modem_sharing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_support.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitFor;

class ModemSharingTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv home_{"ZORVAT_HOME", dir_.dir()};
};

TEST_F(ModemSharingTest, HolderSeesTheRequestAndHandsOver) {
  platform::ModemHold owner;
  ASSERT_TRUE(platform::AcquireModem("/dev/ttyUSB0", 1000, {}, &owner));
  EXPECT_FALSE(platform::ModemWanted(owner));

  std::atomic<bool> granted{false};
  std::thread borrower([&] {
    platform::ModemHold hold;
    granted = platform::AcquireModem("/dev/ttyUSB0", 10000, {}, &hold);
    // Held until the test has looked, then given back.
    WaitFor([&] { return platform::ModemWanted(hold); });
    platform::ReleaseModem(&hold);
  });
  ASSERT_TRUE(WaitFor([&] { return platform::ModemWanted(owner); }));
  EXPECT_FALSE(granted);
  // A third party cannot jump the queue while the borrower waits.
  platform::ModemHold third;
  EXPECT_FALSE(platform::AcquireModem("/DEV/TTYUSB0", 200, {}, &third));

  platform::ReleaseModem(&owner);
  EXPECT_FALSE(owner.grant.valid());
  ASSERT_TRUE(WaitFor([&] { return granted.load(); }));
  // The owner asks for it back and gets it once the borrower lets go.
  ASSERT_TRUE(platform::AcquireModem("/dev/ttyUSB0", 10000, {}, &owner));
  borrower.join();
  EXPECT_FALSE(platform::ModemWanted(owner));
}

TEST_F(ModemSharingTest, WaitEndsAtTheLimitOrTheStopFlag) {
  platform::ModemHold owner;
  ASSERT_TRUE(platform::AcquireModem("COM3:", 1000, {}, &owner));
  platform::ModemHold other;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::AcquireModem("com3:", 300, {}, &other));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_FALSE(platform::AcquireModem(
      "COM3:", 60000, [] { return true; }, &other));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Another modem is free.
  EXPECT_TRUE(platform::AcquireModem("COM4:", 100, {}, &other));
  // Every name stays a file inside the sharing folder.
  const std::string grant = platform::ModemGrantPath("../../etc/x");
  EXPECT_EQ(grant.rfind(dir_.dir() + "MODEMSHARE/", 0), 0u);
  EXPECT_EQ(grant.find('/', (dir_.dir() + "MODEMSHARE/").size()), std::string::npos);
}

TEST_F(ModemSharingTest, KilledHolderGivesTheModemBack) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::ModemHold hold;
    const char c = platform::AcquireModem("/dev/pts/9", 1000, {}, &hold) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  platform::ModemHold mine;
  EXPECT_FALSE(platform::AcquireModem("/dev/pts/9", 100, {}, &mine));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(platform::AcquireModem("/dev/pts/9", 5000, {}, &mine));
}

}  // namespace
