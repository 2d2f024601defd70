// Thread registry, the thread frame, the crash record and the console control handler.
#include "runtime/thread_frame.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_registry.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;

// Checks the registry through its return values and counts, then real framed threads, and last the
// crash record and the console handler. Registry, stop flag, settings and debug log are state of
// the whole process, so the tests reset what they use before they start. The crash test does its
// work in a forked child, because the handler ends the process.
TEST(ThreadRegistry, FullRegistryGivesNumberZeroAndCountNeverGoesNegative) {
  ResetThreadRegistry();
  for (int i = 1; i <= kThreadRegistrySize; ++i)
    ASSERT_EQ(AssignThreadNumber("ThreadProcessModem"), static_cast<uint32_t>(i));
  EXPECT_EQ(AssignThreadNumber("one too many"), 0u);
  ResetThreadRegistry();
  ThreadStarted();
  // One start and two ends: the second end must leave the unsigned count at 0, where a plain
  // decrement would wrap to a huge number.
  ThreadEnded();
  ThreadEnded();
  EXPECT_EQ(GetRunningThreadCount(), 0u);
}

TEST(ThreadRegistry, DescriptionsAreCutAt99) {
  ResetThreadRegistry();
  uint32_t n = AssignThreadNumber(std::string(150, 'x'));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(GetThreadDescription(), std::string(99, 'x'));
  EXPECT_EQ(ReleaseThreadNumber(), 1u);
  EXPECT_EQ(GetThreadNumber(), 0u);
  // The first release gave back number 1 and left this thread with none, so a second release has
  // only 0 to return.
  EXPECT_EQ(ReleaseThreadNumber(), 0u);
}

TEST(ThreadFrame, FramedThreadsAreCountedUntilTheirLastAct) {
  ResetThreadRegistry();
  std::atomic<bool> release{false};
  std::atomic<uint32_t> number{0};
  // The body borrows release and number by reference, so this scope has to outlast it; the last
  // wait, for a count of 0, sees to that.
  ASSERT_TRUE(StartFramedThread("ThreadScanAlerts", [&] {
    number = GetThreadNumber();
    while (!release) usleep(1000);
  }));
  // Counted from the moment of the start, before the body runs.
  EXPECT_EQ(GetRunningThreadCount(), 1u);
  ASSERT_TRUE(WaitFor([&] { return number.load() != 0; }));
  EXPECT_EQ(number.load(), 1u);
  release = true;
  ASSERT_TRUE(WaitFor([] { return GetRunningThreadCount() == 0; }));
}

TEST(ThreadFrame, FatalSignalInAWorkerWritesTheCrashRecordAndExits177) {
  TempDir home;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("ZORVAT_HOME", home.path().c_str(), 1);
    ResetThreadRegistry();
    InstallCrashHandler();
    AssignThreadNumber("main-side filler");  // so the worker gets number 2
    StartFramedThread("ThreadProcessModem", [] { raise(SIGSEGV); });
    // Keeps the child's main thread alive while the worker crashes. If nothing ends the process,
    // exit code 1 tells that apart from 177, and _exit keeps the child from running on into the
    // parent's tests.
    sleep(10);
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 177);  // 45233 through 8 bits
  std::string record = ReadFile(home / "EXCEPT.LOG");
  // rfind with position 0 matches at the very start only, so nothing may come before this header.
  EXPECT_EQ(record.rfind("Exception occurred in thread #2\r\nThread Description:  "
                         "ThreadProcessModem\r\n",
                         0),
            0u)
      << record;
  EXPECT_NE(record.find(" @ "), std::string::npos);
  // Seven dashes and CR LF make the 9 characters.
  EXPECT_EQ(record.substr(record.size() - 9), "-------\r\n");
}

TEST(HandlerRoutine, StopEventsStopOthersDoNot) {
  struct Case {
    int type;
    bool stops;
  } cases[] = {{0, true}, {1, true}, {2, true}, {5, false}, {6, true}, {3, false}};
  for (const Case& c : cases) {
    // Without a reset for each case, the stop set by type 2 would still be seen at type 5.
    ResetStopFlagForTests();
    EXPECT_TRUE(HandlerRoutine(c.type));
    EXPECT_EQ(IsStopping(), c.stops) << "event " << c.type;
  }
  ResetStopFlagForTests();
}

// Main closes the debug log as soon as it sees the stop: the handler's line must be in the file
// by the time the flag can be seen.
TEST(HandlerRoutine, ItsLineIsInTheLogBeforeTheStopIsSeen) {
  TempDir home;
  ScopedEnv env("ZORVAT_HOME", home.path());
  GatewaySettings saved = Settings();
  Settings().debug = true;
  SMSIniSetFilename(home / "PARLEN.INI");
  ResetDebugLogForTests();
  ResetStopFlagForTests();
  std::atomic<bool> watching{false};
  std::thread main_loop([&] {
    watching = true;
    while (!IsStopping()) {
    }
    CloseDebugLog();
  });
  // The handler runs only once the other thread is polling, so that thread closes the log as soon
  // as the flag shows.
  while (!watching) {
  }
  testing::internal::CaptureStderr();
  DebugLog("main", "running");  // the log is open, as in a running gateway
  HandlerRoutine(0);
  main_loop.join();
  testing::internal::GetCapturedStderr();
  EXPECT_NE(ReadFile(home / "SMSDEBUG.LOG").find("HandlerRoutine:  Initiating shutdown...\r\n"),
            std::string::npos);
  ResetDebugLogForTests();
  ResetStopFlagForTests();
  Settings() = saved;
}

}  // namespace
