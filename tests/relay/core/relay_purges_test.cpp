// The hourly purges over real folders, with the clock moved instead of the files' ages.
#include "relay/core/relay_purges.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "platform/clock.h"
#include "quendal/directories.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_directories.h"
#include "runtime/data_directories.h"
#include "runtime/vasp_directories.h"

namespace {

using relay_testing::RelayHome;
using testing_support::Exists;
namespace fs = std::filesystem;

// Writes a file, making its folders first.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testing_support::WriteFile(path, text);
}

// Noon lies hours from either midnight, so a daylight-saving shift cannot move the purge onto a
// neighbouring day.
time_t LocalNoon(int year, int month, int day) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = 12;
  return platform::FromLocalTime(t);
}

TEST(PurgeDates, DayOfYearAndRetention) {
  EXPECT_EQ(PurgeDayOfYear(2025, 12, 31), 365);
  EXPECT_EQ(PurgeDayOfYear(2024, 12, 31), 366);
  // 31 days of January plus 29 give 60.
  EXPECT_EQ(PurgeDayOfYear(2024, 2, 29), 60);
  // A month of 0 adds no days, so just the day itself comes back.
  EXPECT_EQ(PurgeDayOfYear(2025, 0, 5), 5);
  // The first date is the one being judged, retain the days it is kept, and ty, tm, td the day of
  // the purge. An age equal to retain is still kept: 1 March 2026 is day 60 and 31 March day 90,
  // 30 apart, while 1 April is day 91 and one too many.
  struct Case {
    int y, m, d, retain, ty, tm, td;
    bool expired;
  } cases[] = {
      {2025, 12, 31, 30, 2026, 1, 30, false},  // last year's last day: kept on 30 January
      {2025, 12, 31, 30, 2026, 1, 31, true},
      {2024, 12, 31, 30, 2026, 1, 30, false},  // two years back counts as last year
      {2024, 12, 31, 30, 2026, 1, 31, true},
      {2026, 3, 1, 30, 2026, 3, 31, false},
      {2026, 3, 1, 30, 2026, 4, 1, true},
      {2026, 12, 27, 90, 2026, 12, 27, false},  // today's log
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPurgeDateExpired(c.y, c.m, c.d, c.retain, c.ty, c.tm, c.td), c.expired)
        << c.y << c.m << c.d << " on " << c.ty << c.tm << c.td;
  }
}

TEST(RelayPurges, StoreFoldersAndLogsByTheirDates) {
  RelayHome home;
  // Taking the year from the real clock puts the folder's date in the year before the simulated
  // day, whenever the test runs.
  platform::LocalTime now = platform::LocalTimeNow();
  std::string last_year = std::to_string(now.year - 1);
  std::string data = GetTolvexDataDirectory();
  std::string day = data + last_year + "1231";
  WriteFile(day + "/05/ABCDEF01.INI", "[Recipient Status]\r\n");
  // Neither name is a date of eight digits: one has letters where the month would be, the other a
  // ninth digit. The purge has to leave what it cannot read as a date.
  fs::create_directories(data + "2000AB01");
  fs::create_directories(data + "200001011");
  std::string logs = GetTolvexLogDirectory();
  WriteFile(logs + "TOLVEX-20000101.LOG", "x");
  WriteFile(logs + "TOLVEX-2000AB01.LOG", "x");
  WriteFile(logs + "OTHER-20000101.LOG", "x");

  RunRelayPurges(LocalNoon(now.year, 1, 30));
  EXPECT_TRUE(Exists(day + "/05/ABCDEF01.INI"));
  // 31 December is now 31 days back, one more than on the run before, so the day folder goes
  // together with its hour folder and the record inside.
  RunRelayPurges(LocalNoon(now.year, 1, 31));
  EXPECT_FALSE(Exists(day));
  EXPECT_TRUE(Exists(data + "2000AB01"));
  EXPECT_TRUE(Exists(data + "200001011"));
  // A log goes only if its name has both the TOLVEX- prefix and a date in digits. The file was
  // written a moment ago, so its age comes from the name.
  EXPECT_FALSE(Exists(logs + "TOLVEX-20000101.LOG"));
  EXPECT_TRUE(Exists(logs + "TOLVEX-2000AB01.LOG"));
  EXPECT_TRUE(Exists(logs + "OTHER-20000101.LOG"));

  // From 1 January of last year to 31 January is 395 days, or 396 after a leap year. That is far
  // over the limit used above but within 400, so the folder stays only if the new key is read.
  home.WriteTolvexIni("[TOLVEX]\r\nDataRetainDays=400\r\n");
  std::string kept = data + last_year + "0101";
  fs::create_directories(kept);
  RunRelayPurges(LocalNoon(now.year, 1, 31));
  EXPECT_TRUE(Exists(kept));
}

TEST(RelayPurges, MmsSmsFilesByTheirCreationTime) {
  RelayHome home;
  std::string dir = GetMmsSmsDataDirectory();
  WriteFile(dir + "R1/20261227/a.wml", "x");
  WriteFile(dir + "R1/keep.d/b.wml", "x");  // folders with a dot are not visited
  WriteFile(dir + "R2/c.wml", "x");
  time_t now = time(nullptr);
  // Files here are dated by when they were made, not by the 20261227 in their path, so a later
  // time is passed in to age them. The limit lies between the two runs, 14 and 16 days.
  RunRelayPurges(now + 14 * 86400);
  EXPECT_TRUE(Exists(dir + "R1/20261227/a.wml"));
  EXPECT_TRUE(Exists(dir + "R2/c.wml"));
  RunRelayPurges(now + 16 * 86400);
  EXPECT_FALSE(Exists(dir + "R1/20261227"));
  EXPECT_TRUE(Exists(dir + "R1/keep.d/b.wml"));
  // Folders left empty go with their files, but the data folder itself stays. R1 survives because
  // keep.d is still in it.
  EXPECT_FALSE(Exists(dir + "R2"));
  EXPECT_TRUE(Exists(dir));
}

TEST(RelayPurges, OrphanQueueRecordsGoOnceTenMinutesOld) {
  RelayHome home;
  std::string q = GetRelayVaspQueueDirectory();
  // X.ini is the orphan, as it has no X.mms. Y.mms is the reverse case, a message without a
  // record, which this purge leaves alone. Z is a full pair whose extensions differ in case.
  WriteFile(q + "X.ini", "[MMS]\r\n");
  WriteFile(q + "Y.mms", "mms");
  WriteFile(q + "Z.INI", "[MMS]\r\n");
  WriteFile(q + "Z.mms", "mms");
  time_t now = time(nullptr);
  RunRelayPurges(now + 5 * 60);
  EXPECT_TRUE(Exists(q + "X.ini"));
  RunRelayPurges(now + 60 * 60);
  EXPECT_FALSE(Exists(q + "X.ini"));
  EXPECT_TRUE(Exists(q + "Y.mms"));
  EXPECT_TRUE(Exists(q + "Z.INI"));
}

// A crash's leftovers: at start, route records and MMS-IN part folders a minute old go, and
// stored messages without record; the hourly purge takes the part folders once ten minutes old.
TEST(RelayPurges, CrashLeftoversAtStartAndByAge) {
  RelayHome home;
  const std::string q = GetRelayVaspQueueDirectory();
  const std::string in = GetMMSInDirectory();
  const std::string data = GetTolvexDataDirectory();
  WriteFile(q + "A.INI", "[MMS]\r\n");              // no .MMS
  WriteFile(in + "0000000A/part.jpg", "jpg");         // no header
  // The folder and its header differ in case, 0000000B and 0000000b, so the match has to ignore
  // case even on a file system that does not.
  WriteFile(in + "0000000B/part.jpg", "jpg");         // its header below
  WriteFile(in + "0000000b.HDR", "From: x\r\n");
  WriteFile(data + "20261228/18/0000000C.MMS", "m");  // no record
  WriteFile(data + "20261228/18/0000000D.MMS", "m");
  WriteFile(data + "20261228/18/0000000d.ini", "[Message]\r\n");
  WriteFile(data + "20261228/18/0000000E.INI", "[Message]\r\n");  // a record alone stays
  const time_t now = time(nullptr);

  PurgeCrashLeftovers(now + 30);  // written half a minute before the start: may be in flight
  EXPECT_TRUE(Exists(q + "A.INI"));
  EXPECT_TRUE(Exists(in + "0000000A/part.jpg"));
  // Stored messages without a record have no minute of grace at start: this one goes at an age of
  // 30 seconds, while the queue record and the part folder of the same age stay.
  EXPECT_FALSE(Exists(data + "20261228/18/0000000C.MMS"));
  EXPECT_TRUE(Exists(data + "20261228/18/0000000D.MMS"));
  EXPECT_TRUE(Exists(data + "20261228/18/0000000E.INI"));

  RunRelayPurges(now + 5 * 60);  // the hourly purge waits ten minutes
  EXPECT_TRUE(Exists(in + "0000000A/part.jpg"));
  // The time goes back from five minutes to two, which works because age is judged by the time
  // passed in. Two minutes is enough here, where five were too few for the hourly purge.
  PurgeCrashLeftovers(now + 2 * 60);
  EXPECT_FALSE(Exists(q + "A.INI"));
  EXPECT_FALSE(Exists(in + "0000000A"));
  EXPECT_TRUE(Exists(in + "0000000B/part.jpg"));

  // The start purge has already taken 0000000A, so the ten-minute rule needs a new folder. It is
  // written slightly after now was read, which leaves it just under 11 minutes old at the last
  // run.
  WriteFile(in + "0000000F/part.jpg", "jpg");
  RunRelayPurges(now + 5 * 60);
  EXPECT_TRUE(Exists(in + "0000000F/part.jpg"));
  RunRelayPurges(now + 11 * 60);
  EXPECT_FALSE(Exists(in + "0000000F"));
  EXPECT_TRUE(Exists(in + "0000000B/part.jpg"));
}

// A purge killed with SIGKILL part-way leaves every folder it was not due to remove.
TEST(RelayPurges, KillNineDuringAPurgeKeepsWhatIsNotDue) {
  RelayHome home;
  const std::string data = GetTolvexDataDirectory();
  platform::LocalTime now = platform::LocalTimeNow();
  const std::string kept = data + std::to_string(now.year) + "1201/00/";  // 26 days before
  WriteFile(kept + "KEEP.INI", "[Recipient Status]\r\n");
  // This makes 1000 hour folders with 2000 files, enough work for the kill to land in the middle.
  // Days stop at 28 so that each name is a real date in every month; the last one is 20000804.
  for (int d = 0; d < 200; ++d) {
    for (int h = 0; h < 5; ++h) {
      char day[32];
      std::snprintf(day, sizeof day, "2000%02d%02d/%02d/", 1 + d / 28, 1 + d % 28, h);
      WriteFile(data + day + "X.INI", "x");
      WriteFile(data + day + "X.MMS", "x");
    }
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child never leaves this loop, so it cannot run on into the parent's checks or destroy
    // the shared temporary home.
    for (;;) RunRelayPurges(LocalNoon(now.year, 12, 27));
  }
  // The first folder to vanish shows that the child has begun deleting, so the signal does not
  // arrive before there is anything to interrupt.
  ASSERT_TRUE(testing_support::WaitFor([&] { return !Exists(data + "20000101"); },
                                       std::chrono::seconds(60)));
  ::kill(child, SIGKILL);
  // Waiting for the child to end makes sure that its purge and the one below never work on the
  // folders at the same time.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(Exists(kept + "KEEP.INI"));
  RunRelayPurges(LocalNoon(now.year, 12, 27));  // the next pass finishes the work
  EXPECT_TRUE(Exists(kept + "KEEP.INI"));
  EXPECT_FALSE(Exists(data + "20000728"));
}

}  // namespace
