// Directory getters of the data root, the queue directory of a message and inbound rotation.
#include "queue/queue_directories.h"
#include "runtime/data_directories.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "quendal/ini_access.h"
#include "queue/stats_counters.h"
#include "runtime/settings_record.h"
#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

bool IsDirectory(const std::string& path) {
  platform::FileInfo info = platform::StatPath(path);
  return info.exists && info.is_dir;
}

// Counters are reached only by adding and subtracting, so the gauge is first emptied and then
// raised. This relies on the decrement stopping at zero: with wrap-around, taking UINT32_MAX from
// 5 would leave 6, and the gauge would end at 6 + value.
void SetGauge(int counter, uint32_t value) {
  DecrementStatsCounter(counter, UINT32_MAX);
  IncrementStatsCounter(counter, value);
}

// Uses local time, and leaves the seconds unset because schedules are compared by the minute.
ScheduledTime ScheduledAt(time_t t) {
  platform::LocalTime lt = platform::ToLocalTime(t);
  ScheduledTime s;
  s.year = static_cast<uint16_t>(lt.year);
  s.month = static_cast<uint16_t>(lt.month);
  s.day = static_cast<uint16_t>(lt.day);
  s.hour = static_cast<uint16_t>(lt.hour);
  s.minute = static_cast<uint16_t>(lt.minute);
  return s;
}

// Same form as the rotating folder names, eight upper-case digits padded with zeros, so a test can
// compute the name that should follow: 255 gives 000000FF.
std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

TEST(ScheduledTimeTest, OnlyALaterMinuteIsInTheFuture) {
  EXPECT_FALSE(IsScheduledTimeInFuture(nullptr));
  ScheduledTime unscheduled;
  EXPECT_FALSE(IsScheduledTimeInFuture(&unscheduled));
  time_t now = std::time(nullptr);
  // 366 days back or ahead falls in another calendar year on whatever day the test runs, so here
  // the year decides.
  ScheduledTime last_year = ScheduledAt(now - 366 * 86400);
  EXPECT_FALSE(IsScheduledTimeInFuture(&last_year));
  ScheduledTime next_year = ScheduledAt(now + 366 * 86400);
  EXPECT_TRUE(IsScheduledTimeInFuture(&next_year));
  // Late in the evening this has a smaller hour on a later day (23:30 becomes 00:30), so the
  // larger fields must be compared first.
  ScheduledTime next_hour = ScheduledAt(now + 3600);
  EXPECT_TRUE(IsScheduledTimeInFuture(&next_hour));
  // Seconds are not compared: the current minute is not later, even at its last second.
  ScheduledTime this_minute = ScheduledAt(now);
  this_minute.second = 59;
  EXPECT_FALSE(IsScheduledTimeInFuture(&this_minute));
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are shared by the whole process; TearDown puts this copy back so that a changed
    // limit or route switch does not reach other tests.
    saved_ = Settings();
    Settings().max_qdir_entries = 10000;
    Settings().use_route_queues = false;
    SMSIniSetFilename(home_ / "PARLEN.INI");
    TolvexIniSetFilename(home_ / "TOLVEX.INI");
    WriteParlen("");
    WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\n");
    // Rotation state outlives a single call, so a test starting with leftovers would see a folder
    // already partly used.
    ResetInboundRotationForTests();
  }
  void TearDown() override {
    for (int gauge : {kCounterSmsQSize, kCounterSmsInQSize, kCounterSmsRcptQSize}) {
      SetGauge(gauge, 0);
    }
    ResetInboundRotationForTests();
    Settings() = saved_;
  }
  // Replaces the whole file, so keys from an earlier call are gone, QDir included. Without the
  // flush a getter could still answer from the previous text.
  void WriteParlen(const std::string& body) {
    WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n" + body);
    SMSIniFlushCache();
  }

  // Member order matters: env_ is built from the path of home_, and on destruction it goes first,
  // while the directory still exists.
  TempDir home_;
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

TEST_F(ConfigTest, DirectoryDefaultsLieUnderTheDataRootAndSomeAreCreated) {
  const std::string root = home_.dir();
  struct Case {
    std::string (*getter)();
    const char* name;
    bool created;
  };
  for (const Case& c :
       {Case{GetSmsInDirectory, "SMS-IN", false}, Case{GetMMSInDirectory, "MMS-IN", true},
        Case{GetBulkQueueDirectory, "BULKQ", true},
        Case{GetTolvexDataDirectory, "TOLVEXDATA", true}, Case{GetPHPDirectory, "PHP", false},
        Case{GetMessageIdTrackingDir, "SMPPData", true}}) {
    // The getter has to run before the directory check, because the call itself is what creates
    // the folder.
    EXPECT_EQ(c.getter(), root + c.name + "/");
    EXPECT_EQ(IsDirectory(root + c.name), c.created) << c.name;
    if (c.created) {
      struct stat st;
      ASSERT_EQ(::stat((root + c.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0002, 0u) << c.name << " is world-writable";
    }
  }
  EXPECT_EQ(GetUsersDirectory(), root + "USERS/");
  EXPECT_EQ(GetUsersDirectory("bob"), root + "USERS/bob/");
  EXPECT_EQ(GetUserQueueDirectory("bob"), root + "USERS/bob/Q/");
  EXPECT_EQ(GetUserLogDirectory("bob"), root + "USERS/bob/");
  EXPECT_EQ(GetQueueDirectory("", "", 0, nullptr), root + "Q/");
}

TEST_F(ConfigTest, ConfiguredDirectoriesAreTakenAsGivenWithASlash) {
  const std::string root = home_.dir();
  // SmsInDir is given without a final slash and MMSDir with one; both must come back with exactly
  // one.
  WriteParlen("SmsInDir=" + root + "in\r\nMMSDir=" + root + "mms/\r\nUsersDir=" + root +
              "people\r\nUsersQDir=" + root + "uq\r\nUsersLogDir=" + root + "ul/\r\n" +
              "QDir=" + root + "Queue\r\n");
  WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nDataDir=" + root + "relaydata\r\n");
  // TOLVEX.INI was written directly, not through WriteParlen, so the flush is done here.
  SMSIniFlushCache();
  EXPECT_EQ(GetSmsInDirectory(), root + "in/");
  EXPECT_EQ(GetMMSInDirectory(), root + "mms/");
  EXPECT_FALSE(Exists(root + "mms"));  // only defaults are created
  EXPECT_EQ(GetTolvexDataDirectory(), root + "relaydata/");
  EXPECT_EQ(GetUsersDirectory("bob"), root + "people/bob/");
  EXPECT_EQ(GetUserQueueDirectory("bob"), root + "uq/bob/Q/");
  EXPECT_EQ(GetUserLogDirectory("bob"), root + "ul/bob/");
  EXPECT_EQ(GetQueueDirectory("", "", 0, nullptr), root + "Queue/");
}

TEST_F(ConfigTest, QueueDirectoryOfRoutesSubdirectoriesAndLargeQueues) {
  const std::string q = home_.dir() + "Queue";
  WriteParlen("QDir=" + q + "\r\n");
  struct Case {
    const char* what;
    bool route_queues;
    const char* route;
    const char* subdirectory;
    uint32_t count;
    uint32_t queue_size;  // SMSQSIZE
    std::string expected;
  };
  // The split number is the count divided by the limit: 25000 / 10000 gives ###0002. It also needs
  // SMSQSIZE above 10000, so 10001 splits and 10000 does not. A count of exactly 10000 splits a
  // subdirectory (###0001) but not the plain queue. In route and subdirectory names, ':' and '/'
  // become '-'.
  const Case cases[] = {
      {"plain", false, "", "", 0, 0, q + "/"},
      {"route queue", true, "SMPP - a:b", "", 0, 0, q + "/RT_-_SMPP - a-b_-_/"},
      {"route without route queues", false, "SMPP - a:b", "", 5, 0, q + "/"},
      {"subdirectory", false, "", "user/1", 5, 0, q + "/user-1/"},
      {"route and subdirectory", true, "R", "u", 5, 0, q + "/RT_-_R_-_u/"},
      {"split", false, "", "", 25000, 10001, q + "/###0002/"},
      {"split of a subdirectory", false, "", "user1", 25000, 10001, q + "/user1###0002/"},
      {"split at exactly the limit", false, "", "u", 10000, 10001, q + "/u###0001/"},
      {"no split while SMSQSIZE is at the limit", false, "", "", 25000, 10000, q + "/"},
      {"count at the limit alone", false, "", "", 10000, 20000, q + "/"},
  };
  for (const Case& c : cases) {
    // Both inputs are set for each row, since the values of the previous row would otherwise carry
    // over.
    Settings().use_route_queues = c.route_queues;
    SetGauge(kCounterSmsQSize, c.queue_size);
    EXPECT_EQ(GetQueueDirectory(c.route, c.subdirectory, c.count, nullptr), c.expected) << c.what;
  }
}

TEST_F(ConfigTest, DelayedMessagesGoIntoTheDelayQueueFromTheNextMinute) {
  const std::string q = home_.dir() + "Queue";
  WriteParlen("QDir=" + q + "\r\n");

  // Scheduled for this very minute: not delayed.
  ScheduledTime now = ScheduledAt(std::time(nullptr));
  // If the minute turns before this call, the time lies in the past and the answer is the same.
  EXPECT_EQ(GetQueueDirectory("", "", 0, &now), q + "/");

  // A queue directory that does not exist yet is made with the delay directories.
  ScheduledTime later = ScheduledAt(std::time(nullptr) + 120);
  EXPECT_NE(GetQueueDirectory("", "", 0, &later).find(q + "/DELAYQ/"), std::string::npos);
  EXPECT_TRUE(platform::StatPath(q + "/DELAYQ").is_dir);

  // Where a delay directory cannot be made (a file stands in its way) the message goes undelayed.
  {
    const std::string q2 = home_.dir() + "Queue2";
    ASSERT_TRUE(platform::MakeDirectory(q2));
    ASSERT_TRUE(platform::WriteWholeFile(q2 + "/DELAYQ", "x"));
    WriteParlen("QDir=" + q2 + "\r\n");
    EXPECT_EQ(GetQueueDirectory("", "", 0, &later), q2 + "/");
    WriteParlen("QDir=" + q + "\r\n");
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    time_t before = std::time(nullptr);
    // Only one minute ahead, so a turn of the minute makes this time current and no longer
    // delayed. Such an attempt proves nothing and is repeated, up to three times: begun at second
    // 119 and checked at 120, the minute number goes from 1 to 2.
    ScheduledTime next = ScheduledAt(before + 60);
    std::string dir = GetQueueDirectory("", "", 0, &next);
    if (std::time(nullptr) / 60 != before / 60) continue;  // the minute turned meanwhile
    char expected[64];
    std::snprintf(expected, sizeof expected, "/DELAYQ/%04d%02d%02d/%02d%02d/", next.year,
                  next.month, next.day, next.hour, next.minute);
    EXPECT_EQ(dir, q + expected);
    EXPECT_TRUE(IsDirectory(dir));

    // A delayed message splits by its count alone, whatever SMSQSIZE says.
    SetGauge(kCounterSmsQSize, 0);
    EXPECT_EQ(GetQueueDirectory("", "", 25000, &next), q + expected + "###0002/");
    return;
  }
  FAIL() << "the minute kept turning";
}

TEST_F(ConfigTest, InboundQueueRotatesOnlyWhileLarge) {
  Settings().max_qdir_entries = 3;
  const std::string in = home_.dir() + "SMS-IN/";
  // The two gauges are added: 2 + 1 only reaches the limit of 3 and gives the plain folder, while
  // 2 + 2 below exceeds it and starts the rotation.
  SetGauge(kCounterSmsInQSize, 2);
  SetGauge(kCounterSmsRcptQSize, 1);
  EXPECT_EQ(GetSmsInQueueDirectory(), in);

  SetGauge(kCounterSmsRcptQSize, 2);
  // The first folder is named after the clock in seconds, so reading the time before and after the
  // calls bounds the value it may have.
  uint32_t start = static_cast<uint32_t>(std::time(nullptr));
  std::vector<std::string> dirs;
  for (int i = 0; i < 7; ++i) dirs.push_back(GetSmsInQueueDirectory());
  uint32_t end = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_EQ(dirs[0].substr(0, in.size()), in);
  uint32_t first = static_cast<uint32_t>(std::stoul(dirs[0].substr(in.size(), 8), nullptr, 16));
  EXPECT_GE(first, start);
  EXPECT_LE(first, end);
  for (int i = 0; i < 7; ++i) {
    // Three calls share a folder before the number rises by one: calls 0 to 2 get first, 3 to 5
    // get first + 1, and call 6 gets first + 2.
    EXPECT_EQ(dirs[i], in + Hex8(first + static_cast<uint32_t>(i / 3)) + "/") << i;
  }

  WriteParlen("EnableBulkSmsIn=No\r\n");
  // The gauges still add up to 4, above the limit, so it is the setting alone that stops the
  // rotation.
  EXPECT_EQ(GetSmsInQueueDirectory(), in);
}

TEST_F(ConfigTest, UserBulkQueueRotatesWithItsOwnCounter) {
  Settings().max_qdir_entries = 2;
  SetGauge(kCounterSmsInQSize, 100);
  // These two calls use up one inbound folder at a limit of 2 before the user's queue is asked for
  // the first time.
  GetSmsInQueueDirectory();
  GetSmsInQueueDirectory();

  const std::string uq = home_.dir() + "USERS/bob/Q/";
  std::vector<std::string> dirs;
  for (int i = 0; i < 5; ++i) dirs.push_back(GetUserBulkQueueDirectory("bob"));
  // Later names are measured from the first one returned, so its starting value is not itself
  // checked. With two calls to a folder, the five calls give first, first, first + 1, first + 1
  // and first + 2.
  uint32_t first = static_cast<uint32_t>(std::stoul(dirs[0].substr(uq.size(), 8), nullptr, 16));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(dirs[i], uq + Hex8(first + static_cast<uint32_t>(i / 2)) + "/") << i;
  }

  WriteParlen("EnableBulkSmsIn=No\r\n");
  EXPECT_EQ(GetUserBulkQueueDirectory("bob"), uq);
}

}  // namespace
