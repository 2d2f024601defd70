// Statistics counters: counter-file layout and day index, write-back, year change, gauges rebuilt
// from the queues at start, named counters and concurrent updates.
#include "queue/stats_counters.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "runtime/settings_record.h"
#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// The date the counters see while FakeNow is installed. It is atomic because worker and flusher
// threads may read the clock at the same time.
std::atomic<time_t> g_now{0};
time_t FakeNow() {
  return g_now.load();
}

// Takes local time, since the counters file their values by local day. The default of noon keeps a
// date clear of midnight.
time_t LocalSeconds(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return platform::FromLocalTime(t);
}

// Puts the value together byte by byte, lowest first, so the result does not depend on the host's
// byte order. Index 59 is read from offsets 236 to 239. A file too short for the index yields a
// marker value that matches none of the expected counts.
uint32_t CounterIn(const std::string& bytes, int index) {
  if (bytes.size() < static_cast<size_t>(index + 1) * 4) return 0xDEADBEEF;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + index * 4;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The inverse of CounterIn: a zeroed file holding one value. A size above the default produces a
// file with extra bytes after the counters.
std::string CounterFileWith(int index, uint32_t value, size_t size = kDailyCounterFileSize) {
  std::string bytes(size, '\0');
  for (int i = 0; i < 4; ++i) bytes[index * 4 + i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// Every other counter of the file must be 0.
bool OnlyCounterSet(const std::string& bytes, int index) {
  // A file that is too short fails here as well, because CounterIn returns its nonzero marker for
  // the indexes it lacks.
  for (int i = 0; i < kDailyCounterDays; ++i) {
    if (i != index && CounterIn(bytes, i) != 0) return false;
  }
  return true;
}

TEST(DayOfYearIndexTest, EveryYearDivisibleByFourIsALeapYear) {
  struct Case {
    int year, month, day, index;
  };
  const Case cases[] = {
      {2024, 1, 1, 0},     {2024, 1, 31, 30}, {2024, 2, 1, 31},    {2024, 2, 29, 59},
      {2024, 3, 1, 60},    {2023, 2, 28, 58}, {2023, 3, 1, 59},    {2023, 12, 31, 364},
      {2024, 12, 31, 365}, {2100, 3, 1, 60},  {2100, 12, 31, 365}, {2000, 3, 1, 60},
      {2025, 7, 4, 184},   {2028, 7, 4, 185},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DayOfYearIndex(c.year, c.month, c.day), c.index)
        << c.year << "-" << c.month << "-" << c.day;
  }
  EXPECT_EQ(kDailyCounterFileSize, 1464u);
  // Month lengths follow the same rule, so a month's last day indexes the day before the next.
  for (int year : {2023, 2024, 2100})
    for (int month = 1; month < 12; ++month)
      EXPECT_EQ(DayOfYearIndex(year, month, CounterDaysInMonth(year, month)) + 1,
                DayOfYearIndex(year, month + 1, 1))
          << year << "-" << month;
  EXPECT_EQ(CounterDaysInMonth(2100, 2), 29);
  EXPECT_EQ(CounterDaysInMonth(2023, 13), 0);
}

// Runs the counters in a private home on a fixed date, noon of 29 February 2024, whose index is 31
// + 28 = 59. That is where the daily counts of most tests are expected. Files under STATS hold the
// built-in counters, while named counters lie directly in the home.
class StatsCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings();
    SMSIniSetFilename(home_ / "PARLEN.INI");
    TolvexIniSetFilename(home_ / "TOLVEX.INI");
    WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n");
    WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\n");
    SMSIniFlushCache();
    // The date and the clock are in place before InitStatsCounters, so nothing is opened or
    // indexed under the real date.
    g_now = LocalSeconds(2024, 2, 29);
    SetStatsCounterClockForTests(FakeNow);
    InitStatsCounters();
  }
  void TearDown() override {
    // Closes the files while the temporary home still exists and before the real clock returns, so
    // that nothing is filed under today's date.
    CloseStatsCounters();
    SetStatsCounterClockForTests(nullptr);
    Settings() = saved_;
  }
  std::string Stats(const std::string& name) const { return home_.dir() + "STATS/" + name; }

  TempDir home_;
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

TEST_F(StatsCountersTest, UpdatesStayInMemoryUntilTheFlushWritesTheFileInPlace) {
  // Four different bytes, so a wrong byte order shows up in the file.
  IncrementStatsCounter(kCounterSmsSent, 0x01020304);
  const std::string path = Stats("SMSSENT-2024.CTR");
  // Opened on first use as a zeroed file; the update itself is not written.
  ASSERT_EQ(ReadFile(path), std::string(kDailyCounterFileSize, '\0'));
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsSent), 0x01020304u);
  // Keeps the inode from before the flush. A write-back through a new file and a rename would
  // change it.
  platform::FileInfo before = platform::StatPath(path);

  FlushStatsCounters();
  std::string bytes = ReadFile(path);
  ASSERT_EQ(bytes.size(), kDailyCounterFileSize);
  EXPECT_EQ(bytes.substr(59 * 4, 4), std::string("\x04\x03\x02\x01", 4));  // little-endian
  EXPECT_TRUE(OnlyCounterSet(bytes, 59));
  // Rewritten over the same file, so readers holding it open see the new counts.
  EXPECT_EQ(platform::StatPath(path).ino, before.ino);

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Other users get no read, write or search permission, neither on the file nor on the STATS
  // directory.
  EXPECT_EQ(st.st_mode & 0007, 0u);
  ASSERT_EQ(::stat(Stats("").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
}

TEST_F(StatsCountersTest, ExistingFilesAreReadShortOnesResetLongOnesKeepTheirTail) {
  ASSERT_TRUE(platform::MakeDirectory(home_.dir() + "STATS"));
  struct Case {
    const char* what;
    std::string initial;
    uint32_t expected;  // at index 59 after adding 1
    size_t size_after;
  };
  // Counter 5 at index 59, followed by a tail of 2000 - 1464 = 536 bytes of a pattern that a write
  // past the counters would disturb.
  std::string long_file = CounterFileWith(59, 5, 2000);
  long_file.replace(kDailyCounterFileSize, 2000 - kDailyCounterFileSize,
                    2000 - kDailyCounterFileSize, '\xAA');
  // A whole or long file is read and added to: 7 becomes 8 and 5 becomes 6. A file shorter than
  // the counters is not read in part but starts from zeros, so its 0xFF bytes, which cover indexes
  // 0 to 24, must all be gone.
  const Case cases[] = {
      {"whole file", CounterFileWith(59, 7), 8, kDailyCounterFileSize},
      {"short file", std::string(100, '\xFF'), 1, kDailyCounterFileSize},
      {"empty file", std::string(), 1, kDailyCounterFileSize},
      {"long file", long_file, 6, 2000},
  };
  for (const Case& c : cases) {
    const std::string path = Stats("SMSFAILED-2024.CTR");
    WriteFile(path, c.initial);
    // The flush that ended the previous case leaves no update pending when its file is closed
    // here, after the new content has been planted.
    InitStatsCounters();  // closes the file of the previous case
    IncrementStatsCounter(kCounterSmsFailed, 1);
    FlushStatsCounters();
    std::string bytes = ReadFile(path);
    ASSERT_EQ(bytes.size(), c.size_after) << c.what;
    EXPECT_EQ(CounterIn(bytes, 59), c.expected) << c.what;
    if (c.size_after == kDailyCounterFileSize) {
      EXPECT_TRUE(OnlyCounterSet(bytes, 59)) << c.what;
    } else {
      // Only the counters are written back; the tail must be byte for byte what it was.
      EXPECT_EQ(bytes.substr(kDailyCounterFileSize), long_file.substr(kDailyCounterFileSize));
    }
  }
}

TEST_F(StatsCountersTest, GaugesStopAtZeroAndDailyCountsWrap) {
  IncrementStatsCounter(kCounterSmsQSize, 3);
  // Taking 5 from 3 leaves 0 rather than a huge unsigned value. The deficit is not remembered
  // either: adding 4 and taking 1 gives 3.
  DecrementStatsCounter(kCounterSmsQSize, 5);
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsQSize), 0u);
  IncrementStatsCounter(kCounterSmsQSize, 4);
  DecrementStatsCounter(kCounterSmsQSize, 1);
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsQSize), 3u);

  // A daily count has no such stop. UINT32_MAX plus 2 wraps around to 1.
  IncrementStatsCounter(kCounterSmsSubmit, UINT32_MAX);
  IncrementStatsCounter(kCounterSmsSubmit, 2);
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsSubmit), 1u);

  FlushStatsCounters();
  std::string gauge = ReadFile(Stats("SMSQSIZE.CTR"));
  ASSERT_EQ(gauge.size(), kDailyCounterFileSize);
  // A gauge has one current value, kept at index 0 whatever the date, though its file is as large
  // as a daily one.
  EXPECT_EQ(CounterIn(gauge, 0), 3u);
  EXPECT_TRUE(OnlyCounterSet(gauge, 0));
}

TEST_F(StatsCountersTest, ChangeOfYearClosesTheOldFilesWithEveryEarlierUpdate) {
  // Back to the last second of 2023. That year has 365 days, so its last index is 364.
  g_now = LocalSeconds(2023, 12, 31, 23, 59, 59);
  IncrementStatsCounter(kCounterSmsSent, 4);
  IncrementStatsCounter(kCounterSmsRetry, 9);
  IncrementStatsCounter(kCounterSmsQSize, 2);
  // No flush before midnight: the change of year itself must write the old year's counts.
  g_now = LocalSeconds(2024, 1, 1, 0, 0, 0);
  // The first update in the new year. The retry counter gets none in 2024, yet its 9 must still
  // reach the 2023 file.
  IncrementStatsCounter(kCounterSmsSent, 1);
  IncrementStatsCounter(kCounterSmsQSize, 1);
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsRetry), 0u);  // a new year starts at zero
  FlushStatsCounters();

  std::string old_sent = ReadFile(Stats("SMSSENT-2023.CTR"));
  EXPECT_EQ(CounterIn(old_sent, 364), 4u);
  EXPECT_TRUE(OnlyCounterSet(old_sent, 364));
  EXPECT_EQ(CounterIn(ReadFile(Stats("SMSRETRY-2023.CTR")), 364), 9u);
  std::string new_sent = ReadFile(Stats("SMSSENT-2024.CTR"));
  EXPECT_EQ(CounterIn(new_sent, 0), 1u);
  EXPECT_TRUE(OnlyCounterSet(new_sent, 0));
  EXPECT_EQ(ReadFile(Stats("SMSRETRY-2024.CTR")), std::string(kDailyCounterFileSize, '\0'));
  // A gauge keeps its file and its value across the year.
  EXPECT_EQ(CounterIn(ReadFile(Stats("SMSQSIZE.CTR")), 0), 3u);
}

TEST_F(StatsCountersTest, GaugesAreRebuiltFromTheQueuesAtStart) {
  const std::string root = home_.dir();
  ASSERT_TRUE(platform::MakeDirectory(root + "STATS"));
  // Leftover values that the start must replace, not add to. The second file is also longer than a
  // counter file should be.
  WriteFile(Stats("SMSQSIZE.CTR"), CounterFileWith(0, 99));
  WriteFile(Stats("SMSINQSIZE.CTR"), CounterFileWith(0, 50, 2000));
  WriteFile(Stats("SMSRCPTQSIZE.CTR"), CounterFileWith(0, 7));
  for (const char* dir :
       {"Q", "Q/user1", "Q/RT_-_SMPP - a-b_-_", "Q/MMSQ__route", "SMS-IN", "SMS-IN/65F0A1B2"}) {
    ASSERT_TRUE(platform::MakeDirectories(root + dir)) << dir;
  }
  for (const char* file :
       {"Q/a.req", "Q/b.REQ", "Q/user1/c.req", "Q/RT_-_SMPP - a-b_-_/d.req", "Q/MMSQ__route/e.req",
        "Q/notes.txt", "SMS-IN/f.in", "SMS-IN/65F0A1B2/g.IN", "SMS-IN/h.rec", "SMS-IN/i.rct",
        "SMS-IN/65F0A1B2/j.rct", "SMS-IN/k.tmp"}) {
    WriteFile(root + file, "[SMS]\r\n");
  }

  InitStatsCounters();
  // Files a to d are counted, one level of subdirectories included; the MMSQ__ directory and
  // notes.txt are left out. The incoming gauge takes f.in, g.IN and h.rec, and the receipt gauge
  // takes the two .rct files.
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsQSize), 4u);
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsInQSize), 3u);
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsRcptQSize), 2u);
  FlushStatsCounters();
  struct Case {
    const char* file;
    uint32_t count;
  };
  for (const Case& c :
       {Case{"SMSQSIZE.CTR", 4}, Case{"SMSINQSIZE.CTR", 3}, Case{"SMSRCPTQSIZE.CTR", 2}}) {
    std::string bytes = ReadFile(Stats(c.file));
    EXPECT_EQ(CounterIn(bytes, 0), c.count) << c.file;
    // The incoming gauge file began with 2000 bytes and is cut to size here, unlike a long daily
    // file, which keeps its tail.
    EXPECT_EQ(bytes.size(), kDailyCounterFileSize) << c.file;
    EXPECT_TRUE(OnlyCounterSet(bytes, 0)) << c.file;
  }
}

TEST_F(StatsCountersTest, AFileThatCannotBeOpenedDropsUpdatesUntilItCan) {
  // A plain file where the STATS directory belongs.
  WriteFile(home_.dir() + "STATS", "x");
  // With no directory to hold the file, the 5 is dropped and not kept for later. Once the obstacle
  // is gone the next update opens the file by itself, and the count ends at 2, not 7.
  IncrementStatsCounter(kCounterSmsReceived, 5);
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsReceived), 0u);
  ASSERT_EQ(::unlink((home_.dir() + "STATS").c_str()), 0);
  IncrementStatsCounter(kCounterSmsReceived, 2);
  FlushStatsCounters();
  EXPECT_EQ(CounterIn(ReadFile(Stats("SMSRECEIVED-2024.CTR")), 59), 2u);
}

TEST_F(StatsCountersTest, NamedCounterPathsJoinNamesThatDifferOnlyBySeparators) {
  const std::string root = home_.dir();
  EXPECT_EQ(GetNamedCounterPath("SMPP - a:b"), root + "SMPP - a-b-2024.CTR");
  // Slash, backslash and colon each become a dash, so the trailing colon puts two dashes before
  // the year.
  EXPECT_EQ(GetNamedCounterPath("x/y\\z:"), root + "x-y-z--2024.CTR");

  // Both names lead to one path, so they share one entry and one file: 1 + 2 = 3.
  AddNamedDailyCounter("SMPP - a:b", 1);
  AddNamedDailyCounter("SMPP - a-b", 2);
  // Leaves an entry in use through the flushes and TearDown, which must cope without its release.
  AcquireNamedCounter(GetNamedCounterPath("other"));  // held, never released
  FlushStatsCounters();
  std::string bytes = ReadFile(root + "SMPP - a-b-2024.CTR");
  ASSERT_EQ(bytes.size(), kDailyCounterFileSize);
  EXPECT_EQ(CounterIn(bytes, 59), 3u);
  EXPECT_TRUE(OnlyCounterSet(bytes, 59));
  // Lookups are exact: a name differing in case is another file.
  AddNamedDailyCounter("smpp - a-b", 1);
  FlushStatsCounters();
  EXPECT_TRUE(Exists(root + "smpp - a-b-2024.CTR"));
  EXPECT_EQ(CounterIn(ReadFile(root + "SMPP - a-b-2024.CTR"), 59), 3u);
}

TEST_F(StatsCountersTest, NamedCounterFilesCloseAfterFiveIdleMinutes) {
  const std::string path = home_.dir() + "If1-2024.CTR";
  // All later times are offsets from here, the moment of the first use and release.
  const time_t t0 = g_now;
  AddNamedDailyCounter("If1", 1);
  FlushStatsCounters();
  ASSERT_EQ(CounterIn(ReadFile(path), 59), 1u);

  // While the file is held the cache is the truth: an outside change is written over.
  WriteFile(path, CounterFileWith(59, 10));
  // Exactly 300 seconds idle is not yet too long, so the flush keeps the file open. The cached 1
  // becomes 2 and overwrites the planted 10.
  g_now = t0 + 300;
  FlushStatsCounters();
  AddNamedDailyCounter("If1", 1);
  FlushStatsCounters();
  EXPECT_EQ(CounterIn(ReadFile(path), 59), 2u);

  // More than 300 s after the last release the flush closes it; the next use re-reads the file.
  WriteFile(path, CounterFileWith(59, 10));
  // Idle time counts from the last use, which was at t0 + 300, and 301 seconds exceed the limit.
  // The planted 10 is therefore read again and becomes 11.
  g_now = t0 + 300 + 301;
  FlushStatsCounters();
  AddNamedDailyCounter("If1", 1);
  FlushStatsCounters();
  EXPECT_EQ(CounterIn(ReadFile(path), 59), 11u);

  // An entry still in use stays open however long ago it was last released.
  NamedCounter* held = AcquireNamedCounter(path);
  ASSERT_NE(held, nullptr);
  // AddNamedDailyCounter released the entry after each use, so this is the only hold on it.
  EXPECT_EQ(held->use_count, 1);
  WriteFile(path, CounterFileWith(59, 20));
  // Far beyond the idle limit, but the hold prevents the close. The count goes on from the cached
  // 11 to 12 and the planted 20 is never read.
  g_now = t0 + 5000;
  FlushStatsCounters();
  AddNamedDailyCounter("If1", 1);
  FlushStatsCounters();
  EXPECT_EQ(CounterIn(ReadFile(path), 59), 12u);
  ReleaseNamedCounter(held);
  ReleaseNamedCounter(held);  // never below 0
  EXPECT_EQ(held->use_count, 0);
}

TEST_F(StatsCountersTest, ConcurrentUpdatesAreAllCountedWhileFlushesRun) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  const std::string sent = Stats("SMSSENT-2024.CTR");
  const std::string named = home_.dir() + "If2-2024.CTR";
  // Adding 0 makes the files exist at full size after the flush. Without this the reader could
  // find a missing file and record a wrong size.
  IncrementStatsCounter(kCounterSmsSent, 0);
  AddNamedDailyCounter("If2", 0);
  FlushStatsCounters();

  std::atomic<bool> done{false};
  std::atomic<int> wrong_sizes{0};
  std::thread reader([&] {
    // What the status pages and the relay see while the gateway writes back.
    while (!done) {
      // A write-back that emptied the file first, or wrote it out in growing pieces, would be
      // caught here at some moment.
      if (platform::StatPath(sent).size != kDailyCounterFileSize) ++wrong_sizes;
      if (platform::StatPath(named).size != kDailyCounterFileSize) ++wrong_sizes;
    }
  });
  std::thread flusher([&] {
    while (!done) FlushStatsCounters();
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back([] {
      for (int j = 0; j < kPerThread; ++j) {
        IncrementStatsCounter(kCounterSmsSent, 1);
        // Each round adds a net 1. Every thread adds before it takes away, so the gauge cannot
        // touch its stop at zero, and a lost update would show in the total of 8 * 2000 = 16000.
        IncrementStatsCounter(kCounterSmsQSize, 2);
        DecrementStatsCounter(kCounterSmsQSize, 1);
        AddNamedDailyCounter("If2", 1);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  // Set only after the workers have ended, so flushes and size checks run during all the updates.
  // The flush after the joins writes whatever the flusher's last round missed.
  done = true;
  flusher.join();
  reader.join();
  FlushStatsCounters();

  EXPECT_EQ(wrong_sizes.load(), 0);
  EXPECT_EQ(CounterIn(ReadFile(sent), 59), uint32_t{kThreads * kPerThread});
  EXPECT_EQ(CounterIn(ReadFile(named), 59), uint32_t{kThreads * kPerThread});
  EXPECT_EQ(CounterIn(ReadFile(Stats("SMSQSIZE.CTR")), 0), uint32_t{kThreads * kPerThread});
}

}  // namespace
