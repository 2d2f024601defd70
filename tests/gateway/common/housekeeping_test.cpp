// The hourly purges of logs and data on given dates and ages, what they must never touch, the
// queue-size alert with its hourly repeat and resolved notice, and the scan thread's stop.
#include "gateway/common/housekeeping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

// Plants files in a temporary data root, runs the purges or the queue alert on them and checks
// which files and mails are left. Time comes from g_now through FakeNow once a test installs it as
// the housekeeping clock. The planted files keep their real times, so moving g_now ahead makes
// them look old, while dated logs are judged by the date in their name. Settings reach the tested
// code through PARLEN.INI, which SetParlen rewrites before a run.
std::atomic<time_t> g_now{0};
time_t FakeNow() {
  return g_now.load();
}

// Noon keeps the value well inside the wanted local day, so an hour's clock change cannot move it
// to a neighbouring date.
time_t LocalNoon(int year, int month, int day) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = 12;
  return platform::FromLocalTime(t);
}

class HousekeepingTest : public ::testing::Test {
 protected:
  // The INI names, the INI cache, the id counter and the alert state belong to the process, so
  // they are pointed at this test's directory or reset before any test body runs.
  void SetUp() override {
    saved_ = Settings();
    SMSIniSetFilename(home_ / "PARLEN.INI");
    TolvexIniSetFilename(home_ / "TOLVEX.INI");
    SetParlen("");
    WriteFile(home_ / "TOLVEX.INI", "");
    SMSIniFlushCache();
    ResetUniqueIdForTests();
    ResetQueueSizeAlertForTests();
  }
  // The real clock goes back first, so nothing that runs later still reads g_now.
  void TearDown() override {
    SetHousekeepingClockForTests(nullptr);
    ResetQueueSizeAlertForTests();
    ResetUniqueIdForTests();
    Settings() = saved_;
  }
  // Replaces the whole section, so keys from an earlier call are gone. Without the flush, the next
  // read could still give the cached old values.
  void SetParlen(const std::string& keys) {
    WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n" + keys);
    SMSIniFlushCache();
  }
  // Creates the file (and its directories) under the data root; returns its path.
  std::string Make(const std::string& relative) {
    std::string path = home_ / relative;
    platform::MakeDirectories(platform::DirectoryOf(path));
    WriteFile(path, "x");
    return path;
  }
  bool Has(const std::string& relative) const { return Exists(home_ / relative); }
  // Runs the purge as if it were the given number of seconds later than now (0: the real clock).
  void PurgeDataAfter(time_t seconds) {
    if (seconds == 0) return PurgeOldData();
    // The files were created at the real present time, so a clock set ahead by the given seconds
    // gives them that age without touching their timestamps.
    g_now = std::time(nullptr) + seconds;
    SetHousekeepingClockForTests(FakeNow);
    PurgeOldData();
    SetHousekeepingClockForTests(nullptr);
  }
  std::vector<std::string> Mails() const {
    std::vector<std::string> mails;
    // An alert mail shows up as an RFC file in TOLVEXOUT, so the number of files is the number of
    // mails sent so far.
    for (const platform::DirEntry& e : platform::ListDirectory(home_.dir() + "TOLVEXOUT", "*.RFC"))
      if (!e.is_dir) mails.push_back(ReadFile(home_.dir() + "TOLVEXOUT/" + e.name));
    return mails;
  }

  TempDir home_;
  // Declared after home_ because its initializer uses home_.path(). Members are destroyed in
  // reverse, so the variable is undone before the directory goes.
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

constexpr time_t kHour = 3600;
constexpr time_t kDay = 86400;

TEST_F(HousekeepingTest, LogRetentionOnGivenDates) {
  struct Case {
    int year, month, day;  // today
    uint16_t days;
    const char* name;
    bool kept;
  };
  // A log is kept while its age is at most the retention. On 15 March with 10 days, 5 March is 10
  // days old and stays, and 4 March is 11 days old and goes. The January rows cross a year end: 26
  // December is 5 + 31 - 26 = 10 days before 5 January.
  const Case cases[] = {
      {2023, 3, 15, 10, "SMSOUT-20230305.LOG", true},
      {2023, 3, 15, 10, "SMSOUT-20230304.LOG", false},
      {2023, 1, 5, 10, "SMSOUT-20221226.LOG", true},
      {2023, 1, 5, 10, "SMSOUT-20221225.LOG", false},
      // After February of a year divisible by 4 the day counts one more.
      {2024, 3, 10, 10, "SMSIN-20240229.LOG", true},
      {2024, 3, 10, 10, "SMSIN-20240228.LOG", false},
      {2025, 1, 5, 10, "SMSWEB-20241226.LOG", true},
      {2025, 1, 5, 10, "SMSWEB-20241225.LOG", false},
      // All four prefixes, without case; a month of 00 counts as January.
      {2023, 3, 15, 10, "sms-20230301.log", false},
      {2023, 3, 15, 10, "SmsWeb-20230301.Log", false},
      {2023, 3, 15, 90, "SMSOUT-20230001.LOG", true},
      {2023, 6, 15, 90, "SMSOUT-20230001.LOG", false},
      // Only the exact name form is a daily log.
      {2023, 3, 15, 10, "SMSOUT-2023.LOG", true},
      {2023, 3, 15, 10, "SMSOUT-202303011.LOG", true},
      {2023, 3, 15, 10, "SMSOUT-2023x301.LOG", true},
      {2023, 3, 15, 10, "SMSX-20230301.LOG", true},
      {2023, 3, 15, 10, "SMSOUT-20231301.LOG", true},
      {2023, 3, 15, 10, "SMSOUT-20230301.TXT", true},
      // Years apart still age out; a date ahead of today never does.
      {2023, 1, 5, 90, "SMSOUT-20201231.LOG", false},
      {2023, 12, 31, 10, "SMSOUT-20240101.LOG", true},
  };
  const std::string dir = home_.dir() + "logs/";
  SetHousekeepingClockForTests(FakeNow);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(c.year) + "-" +
                 std::to_string(c.month) + "-" + std::to_string(c.day));
    // The file itself is created now, long after the pretended date, so only the date in its name
    // can explain a deletion.
    Make("logs/" + std::string(c.name));
    g_now = LocalNoon(c.year, c.month, c.day);
    DeleteOldLogFiles(dir, c.days);
    EXPECT_EQ(Exists(dir + c.name), c.kept);
    // Clears a file that was kept, so it cannot affect the next case; removing one that is already
    // gone is no error.
    std::filesystem::remove(dir + c.name);
  }
}

TEST_F(HousekeepingTest, LogPurgeCoversTheLogAndAccountDirectoriesAndSparesHeldOrDirectories) {
  SetParlen("LogRetainDays=10\r\n");
  g_now = LocalNoon(2023, 3, 15);
  SetHousekeepingClockForTests(FakeNow);
  for (const char* dir : {"", "USERS/bob/", "USERS/alice/"}) {
    Make(std::string(dir) + "SMSOUT-20230305.LOG");
    Make(std::string(dir) + "SMS-20230304.LOG");
  }
  Make("USERS/bob/Q/SMS-20230304.LOG");  // below an account directory: not a log directory
  // A directory may carry a daily log's name; the purge must pass over it.
  std::filesystem::create_directories(home_ / "SMSIN-20230101.LOG");
  // The descriptor stays open across the purge to stand for a log still in use.
  platform::UniqueFd held = platform::OpenAndHold(Make("SMSWEB-20230101.LOG"), false);
  ASSERT_TRUE(held.valid());

  PurgeOldLogs();
  for (const char* dir : {"", "USERS/bob/", "USERS/alice/"}) {
    EXPECT_TRUE(Has(std::string(dir) + "SMSOUT-20230305.LOG")) << dir;
    EXPECT_FALSE(Has(std::string(dir) + "SMS-20230304.LOG")) << dir;
  }
  EXPECT_TRUE(Has("USERS/bob/Q/SMS-20230304.LOG"));
  EXPECT_TRUE(Has("SMSIN-20230101.LOG"));
  EXPECT_TRUE(Has("SMSWEB-20230101.LOG"));
  // Once released, the same file is deleted by the next purge, which shows that only the hold had
  // spared it.
  held.reset();
  PurgeOldLogs();
  EXPECT_FALSE(Has("SMSWEB-20230101.LOG"));
}

TEST_F(HousekeepingTest, LogRetainDaysDefaultsTo90) {
  g_now = LocalNoon(2023, 6, 30);  // day 181
  SetHousekeepingClockForTests(FakeNow);
  // An empty value, 0, a non-number and 65536, which does not fit in 16 bits, must all fall back
  // to 90 days. 1 April is day 91 and 181 - 91 = 90, so it is just kept.
  for (const char* value : {"", "0", "abc", "65536"}) {
    SCOPED_TRACE(value);
    SetParlen(std::string("LogRetainDays=") + value + "\r\n");
    Make("SMSOUT-20230401.LOG");  // 90 days before: kept
    Make("SMSOUT-20230331.LOG");  // 91 days before
    PurgeOldLogs();
    EXPECT_TRUE(Has("SMSOUT-20230401.LOG"));
    EXPECT_FALSE(Has("SMSOUT-20230331.LOG"));
  }
}

TEST_F(HousekeepingTest, BadQueueFilesGoWithTheLogsRetention) {
  struct Case {
    const char* value;
    time_t later;
    bool kept;
  };
  // The ages lie one day either side of the limit, 9 and 11 around 10, then 89 and 91 around the
  // default 90, so the running time of the test cannot tip a case.
  const Case cases[] = {
      {"10", 9 * kDay, true},
      {"10", 11 * kDay, false},
      {"", 89 * kDay, true},
      {"", 91 * kDay, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " +" + std::to_string(c.later / kDay) + "d");
    SetParlen(std::string("LogRetainDays=") + c.value + "\r\n");
    Make("BADQ/0000BAD1.req");
    Make("BADQ/sub-0000BAD2.req-1");
    platform::UniqueFd held = platform::OpenAndHold(Make("BADQ/held.req"), false);
    ASSERT_TRUE(held.valid());
    // These names carry no date, so their age comes from the file time and the clock has to move
    // instead.
    g_now = std::time(nullptr) + c.later;
    SetHousekeepingClockForTests(FakeNow);
    PurgeOldLogs();
    SetHousekeepingClockForTests(nullptr);
    EXPECT_EQ(Has("BADQ/0000BAD1.req"), c.kept);
    EXPECT_EQ(Has("BADQ/sub-0000BAD2.req-1"), c.kept);
    EXPECT_TRUE(Has("BADQ/held.req"));
    // The hold ends and the directory is emptied here, so the next case starts with newly dated
    // files.
    held.reset();
    std::filesystem::remove_all(home_ / "BADQ");
  }
}

TEST_F(HousekeepingTest, DeleteFilesOlderThanWalksTheTreeAndSparesStoresAndHeldFiles) {
  const std::vector<std::string> files = {"tree/a.LCK", "tree/b.TXT", "tree/sub/c.LCK",
                                          "tree/sub/deeper/d.lck", "tree/empty/e.LCK"};
  // Besides the database itself, its -wal, -shm and -journal companions must survive. SQLite needs
  // a leftover journal or write-ahead log to recover, so deleting one beside its database can lose
  // or damage data.
  const std::vector<std::string> stores = {"tree/sub/STORE.DB", "tree/sub/STORE.DB-wal",
                                           "tree/sub/STORE.DB-shm", "tree/sub/OLD.db-journal"};
  for (const std::string& f : files) Make(f);
  for (const std::string& f : stores) Make(f);
  platform::UniqueFd held = platform::OpenAndHold(Make("tree/sub/held.LCK"), false);
  ASSERT_TRUE(held.valid());
  const std::string tree = home_ / "tree";

  FileTime past = FileTimeNow();
  // The cutoff lies an hour before the files were made, so none is older than it and even the
  // pattern for everything deletes nothing.
  FileTimeMinusMinutes(past, 60);
  DeleteFilesOlderThan(tree, "*", past);
  for (const std::string& f : files) EXPECT_TRUE(Has(f)) << f;

  FileTime future = FileTimeNow();
  // A cutoff an hour ahead makes every file just created count as old, so from here only the
  // pattern, the hold and the store names decide.
  FileTimeAddMinutes(future, 60);
  // The directory is given with a trailing slash here and without one elsewhere; both forms must
  // work. The pattern also matches d.lck, so case does not matter.
  DeleteFilesOlderThan(tree + "/", "*.LCK", future);
  EXPECT_FALSE(Has("tree/a.LCK"));
  EXPECT_FALSE(Has("tree/sub/c.LCK"));
  EXPECT_FALSE(Has("tree/sub/deeper/d.lck"));
  EXPECT_TRUE(Has("tree/b.TXT"));
  EXPECT_TRUE(Has("tree/sub/held.LCK"));
  // A pattern keeps the emptied directories.
  EXPECT_TRUE(Has("tree/empty"));
  EXPECT_TRUE(Has("tree/sub/deeper"));

  // An empty pattern takes every file and also removes directories left empty. tree/sub stays
  // because the stores and the held file are still in it.
  DeleteFilesOlderThan(tree, "", future);
  EXPECT_FALSE(Has("tree/b.TXT"));
  EXPECT_FALSE(Has("tree/empty"));
  EXPECT_FALSE(Has("tree/sub/deeper"));
  for (const std::string& f : stores) EXPECT_TRUE(Has(f)) << f;
  EXPECT_TRUE(Has("tree/sub/held.LCK"));

  // The hold and the stores must go first. While one file remained, tree could not become empty,
  // and the last call could not remove the starting directory itself.
  held.reset();
  for (const std::string& f : stores) std::filesystem::remove(home_ / f);
  DeleteFilesOlderThan(tree, "*.*", future);
  EXPECT_FALSE(Has("tree"));
  // A missing directory is simply empty.
  DeleteFilesOlderThan(tree, "*", future);
}

TEST_F(HousekeepingTest, DirectoryLinkLoopsAreWalkedOnce) {
  Make("loop/a/x.TMP");
  // back points to its own grandparent, so a walk that simply followed links would go round
  // loop/a/back/a/back without end.
  std::filesystem::create_directory_symlink(home_ / "loop", home_ / "loop/a/back");
  FileTime future = FileTimeNow();
  FileTimeAddMinutes(future, 60);
  DeleteFilesOlderThan(home_ / "loop", "*.TMP", future);
  EXPECT_FALSE(Has("loop/a/x.TMP"));
}

TEST_F(HousekeepingTest, FlagFilesOfConnectedClientsStay) {
  // A connected client is recognised by its flag file being held open. The purge removes a flag
  // nobody holds, whatever its age, and leaves other extensions alone.
  platform::UniqueFd connected = platform::OpenAndHold(Make("SMPPData/ActiveUsers/bob.FLG"), false);
  ASSERT_TRUE(connected.valid());
  Make("SMPPData/ActiveUsers/gone.FLG");
  Make("SMPPData/ActiveUsers/other.TXT");
  PurgeOldData();
  EXPECT_TRUE(Has("SMPPData/ActiveUsers/bob.FLG"));
  EXPECT_FALSE(Has("SMPPData/ActiveUsers/gone.FLG"));
  EXPECT_TRUE(Has("SMPPData/ActiveUsers/other.TXT"));
}

TEST_F(HousekeepingTest, ErrorQueueRetention) {
  struct Case {
    const char* value;
    time_t later;
    bool kept;
  };
  // 0 and 00 delete error files at once. An empty or non-numeric value means 3 days, so 2 days is
  // kept and 3 days and an hour is not.
  const Case cases[] = {
      {"0", 0, false},         {"", 2 * kDay, true},   {"", 3 * kDay + kHour, false},
      {"abc", 2 * kDay, true}, {"1", 2 * kDay, false}, {"5", 4 * kDay, true},
      {"00", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " +" + std::to_string(c.later));
    SetParlen(std::string("ErrorQRetainDays=") + c.value + "\r\n");
    Make("Q/Q0001.ERR");
    Make("Q/sub/Q0002.err");
    Make("Q/Q0003.REQ");
    PurgeDataAfter(c.later);
    EXPECT_EQ(Has("Q/Q0001.ERR"), c.kept);
    EXPECT_EQ(Has("Q/sub/Q0002.err"), c.kept);
    EXPECT_TRUE(Has("Q/Q0003.REQ"));
  }
}

TEST_F(HousekeepingTest, StaleLocksTemporaryFilesAndUnfinishedWritesGoAfterFourHours) {
  const std::vector<std::string> stale = {"Q/sub/SAR-1.LCK",
                                          "Q/.~Q00000001.REQ.part",
                                          "Q/sub/.~Q00000002.REQ.77.3.part",
                                          "TEMP/upload.bin",
                                          "TEMP/deep/x",
                                          "leftover.TMP",
                                          "USERS/bob/edit.tmp",
                                          "SMS-IN/.~R00000001.IN.part"};
  // These sit beside the stale files but are a live request, a plain hidden file, a credit file
  // and a database with its log, so age alone must not remove them.
  const std::vector<std::string> kept = {"Q/Q00000003.REQ", "Q/.hidden", "USERS/bob/SMS.CTR",
                                         "SMSCMSGID.DB", "SMSCMSGID.DB-wal"};
  for (const std::string& f : stale) Make(f);
  for (const std::string& f : kept) Make(f);

  // 3 and 5 hours lie either side of the four-hour limit.
  PurgeDataAfter(3 * kHour);
  for (const std::string& f : stale) EXPECT_TRUE(Has(f)) << f;
  PurgeDataAfter(5 * kHour);
  for (const std::string& f : stale) EXPECT_FALSE(Has(f)) << f;
  for (const std::string& f : kept) EXPECT_TRUE(Has(f)) << f;
  // TEMP is cleared together with its emptied directories, while Q/sub stays although both of its
  // files are gone.
  EXPECT_FALSE(Has("TEMP"));
  EXPECT_TRUE(Has("Q/sub"));
}

TEST_F(HousekeepingTest, SmppDataTrackingAndRetrievedMmsAge) {
  // The tracking directory lies outside the data root, which shows that the purge follows the
  // configured path.
  TempDir tracking;
  SetParlen("SMPPDataRetainDays=15\r\nMessageIDTrackingDir=" + tracking.path() + "/\r\n");
  const std::vector<std::string> aged = {"SMPPData/bob/msgids.dat", "SMPPData/x.idx",
                                         "MMSINQ/0001.D21", "MMSINQ/sub/0002.d2x"};
  const std::vector<std::string> kept = {"SMPPData/MMSIDS.DB", "SMPPData/MMSIDS.DB-shm",
                                         "MMSINQ/0003.TXT"};
  for (const std::string& f : aged) Make(f);
  for (const std::string& f : kept) Make(f);
  WriteFile(tracking / "ids.trk", "x");

  PurgeDataAfter(14 * kDay);
  for (const std::string& f : aged) EXPECT_TRUE(Has(f)) << f;
  EXPECT_TRUE(Exists(tracking / "ids.trk"));
  PurgeDataAfter(16 * kDay);
  for (const std::string& f : aged) EXPECT_FALSE(Has(f)) << f;
  for (const std::string& f : kept) EXPECT_TRUE(Has(f)) << f;
  EXPECT_FALSE(Exists(tracking / "ids.trk"));
  // Under SMPPData an emptied subdirectory goes too; under MMSINQ only the matching files go and
  // sub remains.
  EXPECT_FALSE(Has("SMPPData/bob"));
  EXPECT_TRUE(Has("MMSINQ/sub"));

  // 0 and non-numbers mean 15 days.
  SetParlen("SMPPDataRetainDays=0\r\n");
  Make("SMPPData/y.idx");
  PurgeDataAfter(14 * kDay);
  EXPECT_TRUE(Has("SMPPData/y.idx"));
  PurgeDataAfter(16 * kDay);
  EXPECT_FALSE(Has("SMPPData/y.idx"));
}

TEST_F(HousekeepingTest, QueueSizeAlertAtItsThresholdRepeatsHourlyAndResolvesOnce) {
  SetParlen("AlertEMailQueueSize=1000\r\nAlertEMailRecip=ops@example.org\r\n");
  // 600 files in Q and 401 in Q/bob make 1001, one over the threshold. The deeper file, the ERR
  // file and the directory named dir.REQ would each raise the count if they were taken in.
  for (int i = 0; i < 600; ++i) Make("Q/Q" + std::to_string(i) + ".REQ");
  for (int i = 600; i < 1001; ++i) Make("Q/bob/Q" + std::to_string(i) + ".req");
  Make("Q/bob/deeper/Q9999.REQ");  // only direct subdirectories count
  Make("Q/Q0001.ERR");
  std::filesystem::create_directories(home_ / "Q/dir.REQ");
  g_now = std::time(nullptr);
  SetHousekeepingClockForTests(FakeNow);

  EXPECT_EQ(CheckQueueSizeAlert(), 1001u);
  std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("\r\n\r\nMessage Queue Size Alert:  1001 messages are in the "
                          "outbound SMS queue\r\n"),
            std::string::npos);
  EXPECT_NE(mails[0].find("Subject:  DaviziVOV Alert - Warning\r\n"), std::string::npos);

  g_now += kHour;  // not more than an hour yet
  CheckQueueSizeAlert();
  EXPECT_EQ(Mails().size(), 1u);
  // Now 3601 seconds have passed since the first mail, just over the hour, so the alert repeats.
  g_now += 1;
  CheckQueueSizeAlert();
  EXPECT_EQ(Mails().size(), 2u);

  // Down to exactly 1000. The threshold has to be exceeded, so this counts as resolved and sends
  // the third mail.
  std::filesystem::remove(home_ / "Q/Q0.REQ");
  EXPECT_EQ(CheckQueueSizeAlert(), 1000u);
  mails = Mails();
  ASSERT_EQ(mails.size(), 3u);
  bool resolved = false;
  // A directory listing promises no order, so the notice is looked for in every mail instead of
  // the last one.
  for (const std::string& mail : mails) {
    if (mail.find("\r\n\r\nResolved:  Message Queue Size no longer exceeds threshold (1000 "
                  "messages in outbound SMS queue)\r\n") != std::string::npos) {
      resolved = true;
      EXPECT_NE(mail.find("Subject:  DaviziVOV Alert - Information\r\n"), std::string::npos);
    }
  }
  EXPECT_TRUE(resolved);
  // Still at 1000 with no alert active, so the notice is not sent again.
  CheckQueueSizeAlert();
  EXPECT_EQ(Mails().size(), 3u);

  // Back above: alerted at once, as no alert is active.
  Make("Q/Q0.REQ");
  CheckQueueSizeAlert();
  EXPECT_EQ(Mails().size(), 4u);
}

TEST_F(HousekeepingTest, NoQueueSizeAlertWithoutThresholdAndIpNotifyNoted) {
  Make("Q/Q1.REQ");
  WriteFile(home_ / "TOLVEX.INI", "[IPNotify]\r\n+4912345=10.0.0.1\r\n");
  SMSIniFlushCache();
  // Cleared first, so finding it true afterwards shows that the check picked up the IPNotify
  // section.
  Settings().ip_notify = false;
  SetParlen("AlertEMailRecip=ops@example.org\r\n");
  EXPECT_EQ(CheckQueueSizeAlert(), 1u);
  EXPECT_TRUE(Mails().empty());
  EXPECT_TRUE(Settings().ip_notify);
}

TEST_F(HousekeepingTest, ScanThreadAlertsAndEndsAtOnceOnStop) {
  SetParlen("AlertEMailQueueSize=1\r\nAlertEMailRecip=ops@example.org\r\n");
  Make("Q/Q1.REQ");
  Make("Q/Q2.REQ");
  std::thread scan(ThreadScanAlerts);
  // The result is stored, not asserted, because a return before join would destroy a running
  // std::thread and end the process.
  bool mailed = WaitFor([&] { return Mails().size() == 1; });
  SetStopFlag();
  scan.join();  // the minute's wait ends with the stop
  // The flag is cleared only after the join; cleared sooner, the thread might miss the stop and go
  // on waiting.
  ResetStopFlagForTests();
  EXPECT_TRUE(mailed);
}

}  // namespace
