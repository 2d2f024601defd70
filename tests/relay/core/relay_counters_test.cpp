// The relay's statistics counters over real files, on an injected clock.
#include "relay/core/relay_counters.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "platform/clock.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;

std::atomic<time_t> g_now{0};
time_t Now() {
  return g_now.load();
}

time_t LocalNoon(int year, int month, int day) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = 12;
  return platform::FromLocalTime(t);
}

uint32_t CounterAt(const std::string& path, size_t offset) {
  std::string data = ReadFile(path);
  if (data.size() < offset + 4) return UINT32_MAX;
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[offset + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

// Descriptors of this process open on path.
int OpenCount(const std::string& path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

class RelayCounters : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCounterFiles();
    SetStatsCounterClockForTests(Now);
  }
  void TearDown() override {
    CloseStatsCounters();
    SetStatsCounterClockForTests(nullptr);
  }
  TempDir dir_;
  ScopedEnv home_{"ZORVAT_HOME", dir_.path()};
};

TEST_F(RelayCounters, RelayWideCountsAreWrittenThroughAtTheirDay) {
  struct Case {
    int kind;
    int year, month, day;
    const char* file;
    size_t offset;
  };
  const Case cases[] = {
      {kRelayMmsRetrieved, 2028, 3, 1, "STATS/MMSRETRIEVED-2028.CTR", 240},
      {kRelayMmsRetrieved, 2027, 3, 1, "STATS/MMSRETRIEVED-2027.CTR", 236},
      {kRelayMmsInUser, 2028, 12, 31, "STATS/MMSIN-USER-2028.CTR", 1460},
      {kRelayMmsOutSmtp, 2027, 1, 1, "STATS/MMSOUT-SMTP-2027.CTR", 0},
      {kRelayMmsOutTolvex, 2026, 2, 28, "STATS/MMSOUT-TOLVEX-2026.CTR", 58 * 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    g_now = LocalNoon(c.year, c.month, c.day);
    IncrementStatsCounter(c.kind, 2);
    IncrementStatsCounter(c.kind, 3);
    // No flush: the count is in the file when the call returns.
    std::string path = dir_ / c.file;
    EXPECT_EQ(ReadFile(path).size(), 1464u);
    EXPECT_EQ(CounterAt(path, c.offset), 5u);
  }
}

TEST_F(RelayCounters, AShortFileKeepsItsCountsAndANewYearStartsAfresh) {
  std::filesystem::create_directories(dir_ / "STATS");
  std::string path = dir_ / "STATS/MMSIN-VASP-2028.CTR";
  WriteFile(path, std::string("\x07\0\0\0\x09\0\0\0", 8));
  g_now = LocalNoon(2028, 1, 2);
  IncrementStatsCounter(kRelayMmsInVasp, 1);
  EXPECT_EQ(ReadFile(path).size(), 1464u);
  EXPECT_EQ(CounterAt(path, 0), 7u);
  EXPECT_EQ(CounterAt(path, 4), 10u);
  g_now = LocalNoon(2029, 1, 1);
  IncrementStatsCounter(kRelayMmsInVasp, 4);
  EXPECT_EQ(CounterAt(dir_ / "STATS/MMSIN-VASP-2029.CTR", 0), 4u);
  EXPECT_EQ(CounterAt(path, 4), 10u);
}

TEST_F(RelayCounters, RouteCountsShareOneFileWhateverTheCaseAndIdleFilesClose) {
  g_now = LocalNoon(2028, 3, 1);
  AddRouteDailyCounter("R1", 2);
  AddRouteDailyCounter("r1", 3);
  std::string path = GetRouteCounterPath("R1");
  EXPECT_EQ(path, dir_ / "TOLVEXROUTE--R1-2028.CTR");
  // Buffered until the once-a-second flush.
  FlushStatsCounters();
  EXPECT_EQ(CounterAt(path, 240), 5u);
  EXPECT_FALSE(Exists(dir_ / "TOLVEXROUTE--r1-2028.CTR"));
  EXPECT_EQ(OpenCount(path), 1);

  g_now = g_now + 300;
  FlushStatsCounters();
  EXPECT_EQ(OpenCount(path), 1);  // not idle for more than 300 s yet
  g_now = g_now + 1;
  FlushStatsCounters();
  EXPECT_EQ(OpenCount(path), 0);

  // Reopened and re-read by the next count; another run's spelling finds the same file.
  CloseStatsCounters();
  AddRouteDailyCounter("r1", 1);
  FlushStatsCounters();
  EXPECT_EQ(CounterAt(path, 240), 6u);
  EXPECT_FALSE(Exists(dir_ / "TOLVEXROUTE--r1-2028.CTR"));
  EXPECT_EQ(GetRouteCounterPath("a/b:c"), dir_ / "TOLVEXROUTE--a-b-c-2028.CTR");
}

TEST_F(RelayCounters, AHardKillLosesNoCountAlreadyWritten) {
  g_now = LocalNoon(2028, 3, 1);
  // The child counts and reports each count done through a pipe; the parent kills it mid-way.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    for (uint32_t done = 1;; ++done) {
      IncrementStatsCounter(kRelayMmsOutVasp, 1);
      if (::write(fds[1], &done, sizeof done) != sizeof done) ::_exit(1);
    }
  }
  ::close(fds[1]);
  uint32_t reported = 0;
  uint32_t value = 0;
  while (reported < 2000 && ::read(fds[0], &value, sizeof value) == sizeof value) reported = value;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  while (::read(fds[0], &value, sizeof value) == sizeof value) reported = value;
  ::close(fds[0]);
  EXPECT_GE(CounterAt(dir_ / "STATS/MMSOUT-VASP-2028.CTR", 240), reported);
}

}  // namespace
