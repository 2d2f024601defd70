// Retrying reads and writes: a real EAGAIN on a full or empty non-blocking pipe, ridden out
// once or twice, and the debug line that records it.
#include "runtime/file_retry.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/unique_fd.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "support/test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitFor;

// Milliseconds the thread asked to sleep when it is blocked in a sleep, else -1. The request
// lives on that thread's stack, which stays put while it sleeps.
long SleepRequestMs(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string line;
  if (!std::getline(in, line)) return -1;
  std::istringstream fields(line);
  long number = -1;
  if (!(fields >> number)) return -1;  // "running"
  std::string arg0, arg1, arg2;
  fields >> arg0 >> arg1 >> arg2;
  const timespec* request = nullptr;
  if (number == SYS_nanosleep) {
    request = reinterpret_cast<const timespec*>(std::stoull(arg0, nullptr, 16));
  } else if (number == SYS_clock_nanosleep) {
    request = reinterpret_cast<const timespec*>(std::stoull(arg2, nullptr, 16));
  }
  if (!request) return -1;
  return request->tv_sec * 1000 + request->tv_nsec / 1000000;
}

class FileRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings();
    Settings().debug = true;
    SMSIniSetFilename(home_ / "PARLEN.INI");
    ResetDebugLogForTests();
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    read_end_.reset(fds[0]);
    write_end_.reset(fds[1]);
  }
  void TearDown() override {
    ResetDebugLogForTests();
    Settings() = saved_;
  }

  void FillPipe() {
    char block[4096] = {};
    while (::write(write_end_.get(), block, sizeof block) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }
  void DrainPipe() {
    char block[4096];
    while (::read(read_end_.get(), block, sizeof block) > 0) {
    }
  }
  // Waits until the thread sleeps before its retry number `retry` (the k-th wait is k x 100 ms).
  static void WaitForRetrySleep(const std::atomic<pid_t>& tid, int retry) {
    ASSERT_TRUE(WaitFor([&] { return tid.load() != 0 && SleepRequestMs(tid) == retry * 100; }));
  }
  std::string DebugLogText() const { return ReadFile(home_ / "SMSDEBUG.LOG"); }

  TempDir home_;
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
  platform::UniqueFd read_end_;
  platform::UniqueFd write_end_;
};

TEST_F(FileRetryTest, WriteRiddenOutOnceLogsOneRetryAttemptWithoutPlural) {
  FillPipe();
  std::atomic<pid_t> tid{0};
  bool ok = false;
  size_t done = 0;
  std::thread writer([&] {
    tid = static_cast<pid_t>(::gettid());
    ok = WriteFileWithRetry(write_end_.get(), "0123456789", 10, &done);
  });
  WaitForRetrySleep(tid, 1);
  DrainPipe();
  writer.join();

  EXPECT_TRUE(ok);
  EXPECT_EQ(done, 10u);
  std::string log = DebugLogText();
  EXPECT_NE(log.find("] WriteFileWithRetry:  Debug:  ERROR_NO_SYSTEM_RESOURCES triggered 1 retry "
                     "attempt\r\n"),
            std::string::npos)
      << log;
}

TEST_F(FileRetryTest, ReadRiddenOutTwiceLogsPlural) {
  std::atomic<pid_t> tid{0};
  bool ok = false;
  size_t done = 0;
  char buf[5] = {};
  std::thread reader([&] {
    tid = static_cast<pid_t>(::gettid());
    ok = ReadFileWithRetry(read_end_.get(), buf, sizeof buf, &done);
  });
  WaitForRetrySleep(tid, 2);
  ASSERT_EQ(::write(write_end_.get(), "abcde", 5), 5);
  reader.join();

  EXPECT_TRUE(ok);
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(std::string(buf, 5), "abcde");
  std::string log = DebugLogText();
  EXPECT_NE(log.find("] ReadFileWithRetry:  Debug:  ERROR_NO_SYSTEM_RESOURCES triggered 2 retry "
                     "attempts\r\n"),
            std::string::npos)
      << log;
}

TEST_F(FileRetryTest, NoRetryNoLineAndOtherErrorsFailAtOnce) {
  EXPECT_EQ(WriteFileText(write_end_.get(), "hello"), 5u);
  char buf[5];
  size_t done = 0;
  EXPECT_TRUE(ReadFileWithRetry(read_end_.get(), buf, sizeof buf, &done));
  EXPECT_EQ(done, 5u);

  // A bad descriptor is no resource shortage: one attempt, no retry line.
  EXPECT_EQ(WriteFileText(-1, "x"), 0u);
  EXPECT_FALSE(ReadFileWithRetry(-1, buf, sizeof buf, &done));
  EXPECT_EQ(DebugLogText().find("ERROR_NO_SYSTEM_RESOURCES"), std::string::npos);
}

}  // namespace
