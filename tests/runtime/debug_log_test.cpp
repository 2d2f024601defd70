// The debug log: line form, thread numbers, rotation at start, by size and by date, closing,
// and the Debug switch.
#include "runtime/debug_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "runtime/settings_record.h"
#include "runtime/thread_registry.h"
#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// Parses "hh:mm:ss:mmm [n] " and returns n and the rest, or false when the head is malformed.
bool SplitHead(const std::string& line, std::string* number, std::string* rest) {
  auto digits = [&](size_t from, size_t count) {
    // Guards the indexing below, so a line cut short counts as malformed and is not read past its
    // end.
    if (line.size() < from + count) return false;
    for (size_t i = from; i < from + count; ++i) {
      if (line[i] < '0' || line[i] > '9') return false;
    }
    return true;
  };
  // In "09:05:07:042 [3] text" the time fields start at 0, 3, 6 and 9. Passing these checks proves
  // at least 12 characters, which the separator tests after them need.
  if (!digits(0, 2) || !digits(3, 2) || !digits(6, 2) || !digits(9, 3)) return false;
  if (line[2] != ':' || line[5] != ':' || line[8] != ':' || line.compare(12, 2, " [") != 0) {
    return false;
  }
  // The number starts at 14, so a bracket found right there means that it is empty.
  size_t close = line.find("] ", 14);
  if (close == std::string::npos || close == 14 || !digits(14, close - 14)) return false;
  *number = line.substr(14, close - 14);
  *rest = line.substr(close + 2);
  return true;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline removes the line feed but leaves the carriage return, so expected line ends in these
  // tests carry "\r".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A console stream sent to a file while it lives; Take returns what arrived since the last take.
class StreamTap {
 public:
  StreamTap(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    // Text buffered before the tap has to reach the old target, so it is flushed before the
    // descriptor changes.
    std::fflush(fd == STDOUT_FILENO ? stdout : stderr);
    saved_ = ::dup(fd);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(file, fd);
    ::close(file);
  }
  ~StreamTap() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  std::string Take() {
    // Reads the whole file again and cuts off what earlier calls returned, which works because the
    // file only grows while the tap lives.
    const std::string all = ReadFile(path_);
    std::string fresh = all.substr(taken_);
    taken_ = all.size();
    return fresh;
  }

 private:
  int fd_;
  std::string path_;
  int saved_ = -1;
  size_t taken_ = 0;
};

// Each test logs into a fresh directory with known settings. They are process-wide, so the old
// ones are saved and put back.
class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings();
    Settings().debug = true;
    Settings().debug2 = false;
    // 512 MiB, far more than these tests write, so rotation by size happens only where a test
    // lowers the limit.
    Settings().debug_max_size = 512ull << 20;
    SMSIniSetFilename(home_ / "PARLEN.INI");
    ResetDebugLogForTests();
  }
  void TearDown() override {
    ResetDebugLogForTests();
    Settings() = saved_;
  }

  std::string LogPath() const { return home_ / "SMSDEBUG.LOG"; }
  std::string BackupPath() const { return home_ / "SMSDEBUG.BAK"; }

  // Moves a file's times back by days, as left by a run on an earlier day.
  static void AgeFile(const std::string& path, int days) {
    // The time is passed in nanoseconds: 2 days become 172800 seconds times 1,000,000,000.
    int64_t then = (static_cast<int64_t>(std::time(nullptr)) - days * 86400LL) * 1000000000LL;
    ASSERT_TRUE(platform::SetWriteTime(path, then));
  }

  TempDir home_;
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

TEST_F(DebugLogTest, LinesCarryTimeThreadNumberTagAndText) {
  testing::internal::CaptureStderr();
  DebugLog("tag", "text");
  // Written by the worker and read after join, which puts the two accesses in order.
  uint32_t worker_number = 0;
  std::thread worker([&] {
    worker_number = AssignThreadNumber("DebugLogTestWorker");
    DebugLog("tag", "text");
    ReleaseThreadNumber();
  });
  worker.join();
  DebugLogF("tag", "%s", "text");
  std::string echoed = testing::internal::GetCapturedStderr();

  ASSERT_NE(worker_number, 0u);
  std::vector<std::string> lines = SplitLines(ReadFile(LogPath()));
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::string> numbers;
  for (const std::string& line : lines) {
    std::string number, rest;
    ASSERT_TRUE(SplitHead(line, &number, &rest)) << line;
    // The file line has two blanks after the tag and ends in CR LF, while the echo checked below
    // has one blank, a bare line feed and no time or number.
    EXPECT_EQ(rest, "tag:  text\r");
    numbers.push_back(number);
  }
  // A thread that was given no number logs as 0.
  EXPECT_EQ(numbers[0], "0");
  EXPECT_EQ(numbers[1], std::to_string(worker_number));
  EXPECT_EQ(echoed, "tag: text\ntag: text\ntag: text\n");
}

TEST_F(DebugLogTest, DebugLogFFormatsItsArguments) {
  DebugLogF("GWmalloc", "Memory blocks = %u, %s", 42u, "ok");
  std::string log = ReadFile(LogPath());
  EXPECT_NE(log.find("] GWmalloc:  Memory blocks = 42, ok\r\n"), std::string::npos) << log;
}

TEST_F(DebugLogTest, FirstLineAfterStartMovesPreviousLogToBackup) {
  WriteFile(LogPath(), "previous run\r\n");
  WriteFile(BackupPath(), "older backup\r\n");
  // Both files date from earlier days, so the first line must move the log over the older backup
  // instead of appending to it.
  AgeFile(LogPath(), 2);
  AgeFile(BackupPath(), 3);

  DebugLog("main", "started");

  EXPECT_EQ(ReadFile(BackupPath()), "previous run\r\n");
  std::vector<std::string> lines = SplitLines(ReadFile(LogPath()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("main:  started"), std::string::npos);
}

TEST_F(DebugLogTest, OpenRotatesOnlyAFileOfAnEarlierDay) {
  WriteFile(LogPath(), "written today\r\n");
  ASSERT_TRUE(OpenDebugLog());
  CloseDebugLog();
  EXPECT_EQ(ReadFile(LogPath()), "written today\r\n");
  EXPECT_FALSE(Exists(BackupPath()));

  // Stands for a new start of the program. The file kept a moment ago is now a day old and must be
  // rotated, leaving an empty log.
  ResetDebugLogForTests();
  AgeFile(LogPath(), 1);
  ASSERT_TRUE(OpenDebugLog());
  EXPECT_EQ(ReadFile(BackupPath()), "written today\r\n");
  EXPECT_EQ(ReadFile(LogPath()), "");
}

TEST_F(DebugLogTest, LineAfterTheSizeLimitStartsAFreshFile) {
  Settings().debug_max_size = 1000;
  const std::string text(80, 'x');
  size_t line_size = 0;
  for (int i = 0; i < 30; ++i) {
    DebugLog("size", text);
    // One line serves as the measure, since time, thread number and text have the same width in
    // each.
    if (i == 0) line_size = ReadFile(LogPath()).size();
  }
  ASSERT_TRUE(Exists(BackupPath()));
  size_t backup_size = ReadFile(BackupPath()).size();
  // The backup ends with the line that took the file past the limit.
  EXPECT_GT(backup_size, 1000u);
  // The limit is passed before rotation takes place. A line has 17 + 7 + 80 + 2 = 106 bytes, so
  // ten lines make 1060 and the eleventh opens a fresh file.
  EXPECT_LE(backup_size, 1000u + line_size);
  EXPECT_EQ(ReadFile(LogPath()).size() % line_size, 0u);
  EXPECT_LE(ReadFile(LogPath()).size(), 1000u + line_size);
}

TEST_F(DebugLogTest, SizeLimitZeroNeverRotates) {
  // Zero switches the limit off; it does not mean that each line is too much.
  Settings().debug_max_size = 0;
  for (int i = 0; i < 30; ++i) DebugLog("size", std::string(80, 'x'));
  EXPECT_FALSE(Exists(BackupPath()));
  EXPECT_EQ(SplitLines(ReadFile(LogPath())).size(), 30u);
}

TEST_F(DebugLogTest, AfterCloseLinesOfTheSameDayGoToStderrOnly) {
  DebugLog("main", "before close");
  CloseDebugLog();
  testing::internal::CaptureStderr();
  // A later line does not reopen the closed file, so only its echo remains.
  DebugLog("main", "after close");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "main: after close\n");
  std::string log = ReadFile(LogPath());
  EXPECT_NE(log.find("before close"), std::string::npos);
  EXPECT_EQ(log.find("after close"), std::string::npos);
}

// The switch stops the echo as well as the file, which is not even created.
TEST_F(DebugLogTest, DebugNoWritesNothingAnywhere) {
  Settings().debug = false;
  testing::internal::CaptureStderr();
  DebugLog("main", "hidden");
  DebugLogF("main", "%s", "hidden");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(Exists(LogPath()));
  EXPECT_FALSE(Exists(BackupPath()));
}

// A batch holds its thread's console lines, each stream apart, until the outermost one ends;
// the log file gets each line at once, other threads' lines are not held, and a large batch goes
// out before its end.
TEST_F(DebugLogTest, EchoBatchHoldsAThreadsConsoleLinesUntilItEnds) {
  StreamTap err(STDERR_FILENO, home_ / "err.txt");
  StreamTap out(STDOUT_FILENO, home_ / "out.txt");
  {
    DebugEchoBatch request;
    DebugLog("first", "one");
    WriteConsoleLine(STDOUT_FILENO, "record\n");
    {
      // The end of the inner batch must release nothing, as the outer one is still open; the Take
      // below sees only the other thread's line.
      DebugEchoBatch nested;
      DebugLogF("second", "%d", 2);
    }
    // Joined at once, so this line must have reached stderr before the next check looks for it.
    std::thread([] { DebugLog("other", "thread"); }).join();
    EXPECT_EQ(err.Take(), "other: thread\n");
    EXPECT_EQ(out.Take(), "");
    EXPECT_NE(ReadFile(LogPath()).find("second:  2\r\n"), std::string::npos);
  }
  EXPECT_EQ(err.Take(), "first: one\nsecond: 2\n");
  EXPECT_EQ(out.Take(), "record\n");
  {
    DebugEchoBatch big;
    const std::string text(1000, 'x');
    // 100 echoed lines of 1006 bytes make 100600, so a batch that held everything back would leave
    // the next Take empty.
    for (int i = 0; i < 100; ++i) DebugLog("big", text);
    const std::string early = err.Take();
    EXPECT_GT(early.size(), 32u * 1024);
    // The 6 stands for "big: " and the line feed. A remainder of 0 shows that the early part ends
    // between lines, not inside one.
    EXPECT_EQ(early.size() % (text.size() + 6), 0u);
  }
  EXPECT_EQ(err.Take().size() % 1006, 0u);
  Settings().debug = false;
  {
    DebugEchoBatch off;
    DebugLog("hidden", "line");
  }
  EXPECT_EQ(err.Take(), "");
}

TEST_F(DebugLogTest, LinesOfManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Letter and length (40 to 47) differ for each thread, so a mixture of two lines cannot pass
      // for either.
      std::string text = "thread " + std::to_string(t) + " " + std::string(40 + t, 'a' + t);
      for (int i = 0; i < kLines; ++i) DebugLog("many", text);
    });
  }
  for (auto& th : threads) th.join();
  // The echo is captured and dropped to keep 1600 lines off the console.
  testing::internal::GetCapturedStderr();

  std::vector<std::string> lines = SplitLines(ReadFile(LogPath()));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    std::string number, rest;
    ASSERT_TRUE(SplitHead(line, &number, &rest)) << line;
    EXPECT_EQ(number, "0");
    ASSERT_EQ(rest.compare(0, 14, "many:  thread "), 0) << line;
    // "many:  thread " has 14 characters, so the thread's digit stands at index 14; one digit is
    // enough while kThreads stays at 10 or below.
    int t = rest[14] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(rest.substr(15), " " + std::string(40 + t, 'a' + t) + "\r") << line;
  }
}

}  // namespace
