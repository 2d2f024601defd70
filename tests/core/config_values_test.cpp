// The yes/no rule, directory getters, the queue directory of a message, inbound rotation and
// the small file and text routines.
#include "core/config_values.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "core/gateway_settings.h"
#include "core/stats_counters.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "quendal/ini_access.h"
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

// Sets a gauge through the two calls that change it. This relies on the decrement stopping at
// zero; one that wrapped round would leave the gauge one above its old value before the new value
// is added.
void SetGauge(int counter, uint32_t value) {
  DecrementStatsCounter(counter, UINT32_MAX);
  IncrementStatsCounter(counter, value);
}

// Splits the time into local calendar fields. Callers add their offset in seconds beforehand, so
// the carry into the next hour, day or year is done by the conversion. The seconds are not filled
// in.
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

// Eight upper-case digits with leading zeros, the form in which the rotating directories are
// named.
std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

TEST(IsYesTest, FollowsTheYesRule) {
  for (const char* yes : {"yes", "Yes", "YES", "Y", "y", "1", "10", "true", "TRUE", "On", "ON"}) {
    EXPECT_TRUE(IsYes(yes)) << yes;
  }
  // The whole text has to match: a leading blank or an extra character spoils it. A lone Y counts
  // as yes, but a lone T does not.
  for (const char* no : {"No", "", "0", "On1", "T", "Off", "tru", " yes", "enabled"}) {
    EXPECT_FALSE(IsYes(no)) << '"' << no << '"';
  }
}

TEST(ScheduledTimeTest, OnlyALaterMinuteIsInTheFuture) {
  EXPECT_FALSE(IsScheduledTimeInFuture(nullptr));
  ScheduledTime unscheduled;
  EXPECT_FALSE(IsScheduledTimeInFuture(&unscheduled));
  time_t now = std::time(nullptr);
  // No year is longer than 366 days, so this always falls in an earlier calendar year, and the
  // same step forward in a later one.
  ScheduledTime last_year = ScheduledAt(now - 366 * 86400);
  EXPECT_FALSE(IsScheduledTimeInFuture(&last_year));
  ScheduledTime next_year = ScheduledAt(now + 366 * 86400);
  EXPECT_TRUE(IsScheduledTimeInFuture(&next_year));
  ScheduledTime next_hour = ScheduledAt(now + 3600);
  EXPECT_TRUE(IsScheduledTimeInFuture(&next_hour));
  // Seconds are not compared: the current minute is not later, even at its last second.
  ScheduledTime this_minute = ScheduledAt(now);
  this_minute.second = 59;
  // Holds even if the clock passes into the next minute before the call, since the time is then in
  // the past.
  EXPECT_FALSE(IsScheduledTimeInFuture(&this_minute));
}

TEST(LineBreakTest, EscapeAndUnescapeRoundTrip) {
  std::string text = "a\r\nb";
  EscapeLineBreaks(text);
  EXPECT_EQ(text, "a\\r\\nb");
  // Each of the two control characters becomes two visible ones, so 4 characters grow to 6.
  EXPECT_EQ(text.size(), 6u);
  UnescapeLineBreaks(text);
  EXPECT_EQ(text, "a\r\nb");

  struct Case {
    const char* escaped;
    const char* plain;
  };
  // An escaped backslash stands for itself, so "\\n" is a backslash and the letter n.
  for (const Case& c : {Case{"\\\\n", "\\n"}, Case{"x\\ty", "x\\ty"}, Case{"end\\", "end\\"},
                        Case{"\\n\\r", "\n\r"}, Case{"\\\\\\n", "\\\n"}, Case{"", ""}}) {
    // Pairs are read from left to right. Three backslashes and an n give one backslash from the
    // first pair, then a line feed from the second. A backslash before any other letter, or at the
    // very end, stays as it is.
    std::string s = c.escaped;
    UnescapeLineBreaks(s);
    EXPECT_EQ(s, c.plain) << c.escaped;
  }

  // Texts holding a backslash before r or n come back unchanged.
  for (const char* plain : {"C:\\new\\road", "\\\\", "a\\\r\nb", "\\", "x\\ry"}) {
    // These need the backslash itself to be escaped. Otherwise the "\n" in "C:\new" would come
    // back as a line feed.
    std::string s = plain;
    EscapeLineBreaks(s);
    EXPECT_EQ(s.find_first_of("\r\n"), std::string::npos) << plain;
    UnescapeLineBreaks(s);
    EXPECT_EQ(s, plain);
  }
}

TEST(TextRoutinesTest, AppendStringBoundedKeepsRoomForTheNul) {
  struct Case {
    const char* buffer;
    const char* text;
    size_t size;
    const char* result;
  };
  // The size includes the terminating NUL: "abc" plus "defg" in 6 leaves room for 5 characters, so
  // "abcde". A buffer that is already too long is left alone and not cut, and a size of 0 adds
  // nothing.
  for (const Case& c :
       {Case{"abc", "defg", 6, "abcde"}, Case{"abc", "d", 10, "abcd"}, Case{"abc", "x", 4, "abc"},
        Case{"abcd", "x", 4, "abcd"}, Case{"abcdef", "x", 4, "abcdef"}, Case{"", "xyz", 0, ""},
        Case{"", "xyz", 1, ""}, Case{"", "xyz", 3, "xy"}}) {
    std::string buffer = c.buffer;
    AppendStringBounded(buffer, c.text, c.size);
    EXPECT_EQ(buffer, c.result) << c.buffer << " + " << c.text << " in " << c.size;
  }
}

TEST(TextRoutinesTest, ReplacePathSeparators) {
  std::string text = "SMPP - a:b/c\\d";
  ReplacePathSeparators(text);
  EXPECT_EQ(text, "SMPP - a-b-c-d");
}

TEST(TextRoutinesTest, ExtractUrlHost) {
  struct Case {
    const char* url;
    const char* host;
  };
  for (const Case& c : {Case{"http://host.example:8080/path/x", "host.example:8080"},
                        Case{"HTTPS://Secure/", "Secure"}, Case{"host\\share/x", "host"},
                        Case{"hTtP://only", "only"}, Case{"ftp://a/b", "ftp:"}, Case{"http://", ""},
                        Case{"", ""}}) {
    EXPECT_EQ(ExtractUrlHost(c.url), c.host) << c.url;
  }
}

// Points both INI files and the data root at a temporary directory. The settings, the gauges and
// the rotation state are shared by the process, so they are put back after each test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings();
    Settings().max_qdir_entries = 10000;
    Settings().use_route_queues = false;
    SMSIniSetFilename(home_ / "PARLEN.INI");
    TolvexIniSetFilename(home_ / "TOLVEX.INI");
    WriteParlen("");
    WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\n");
    ResetInboundRotationForTests();
  }
  void TearDown() override {
    // Cleared because the gauges outlive the test, and a large value left behind would make later
    // tests split or rotate their queues.
    for (int gauge : {kCounterSmsQSize, kCounterSmsInQSize, kCounterSmsRcptQSize}) {
      SetGauge(gauge, 0);
    }
    ResetInboundRotationForTests();
    Settings() = saved_;
  }
  void WriteParlen(const std::string& body) {
    WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n" + body);
    // Without the flush the getters could still answer from the file as it was before.
    SMSIniFlushCache();
  }

  // home_ must be declared before env_, which takes its path when it is constructed.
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
    // The getter has to run before the directory is looked for, because the call itself creates
    // it.
    EXPECT_EQ(c.getter(), root + c.name + "/");
    EXPECT_EQ(IsDirectory(root + c.name), c.created) << c.name;
    if (c.created) {
      struct stat st;
      ASSERT_EQ(::stat((root + c.name).c_str(), &st), 0);
      // 0002 is the write permission for users who are neither the owner nor in the group.
      EXPECT_EQ(st.st_mode & 0002, 0u) << c.name << " is world-writable";
    }
  }
  EXPECT_EQ(GetUsersDirectory(), root + "USERS/");
  EXPECT_EQ(GetUsersDirectory("bob"), root + "USERS/bob/");
  EXPECT_EQ(GetUserQueueDirectory("bob"), root + "USERS/bob/Q/");
  // Without UsersLogDir the logs lie in the user's own directory, while the queue gets a Q
  // directory below it.
  EXPECT_EQ(GetUserLogDirectory("bob"), root + "USERS/bob/");
  EXPECT_EQ(GetQueueDirectory("", "", 0, nullptr), root + "Q/");
}

TEST_F(ConfigTest, ConfiguredDirectoriesAreTakenAsGivenWithASlash) {
  const std::string root = home_.dir();
  // Some values end in a slash and some do not, and every result must end in exactly one. The user
  // name is added below each of the three user directories, with Q after it for the queue.
  WriteParlen("SmsInDir=" + root + "in\r\nMMSDir=" + root + "mms/\r\nUsersDir=" + root +
              "people\r\nUsersQDir=" + root + "uq\r\nUsersLogDir=" + root + "ul/\r\n" +
              "QDir=" + root + "Queue\r\n");
  WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nDataDir=" + root + "relaydata\r\n");
  // WriteParlen flushed before TOLVEX.INI was rewritten, so another flush is needed for DataDir to
  // be seen.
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

// The route and the subdirectory are joined into one name, with their path separators turned into
// dashes. A large queue adds ### and the count divided by max_qdir_entries.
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
  // The limit is 10000, so 25000 / 10000 gives ###0002. SMSQSIZE has to be above the limit: 10001
  // splits, 10000 does not. A count of exactly 10000 splits the subdirectory u into u###0001, but
  // leaves the bare queue whole.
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
    Settings().use_route_queues = c.route_queues;
    // Set for every row, because the gauge keeps its value from one row to the next.
    SetGauge(kCounterSmsQSize, c.queue_size);
    EXPECT_EQ(GetQueueDirectory(c.route, c.subdirectory, c.count, nullptr), c.expected) << c.what;
  }
}

TEST_F(ConfigTest, DelayedMessagesGoIntoTheDelayQueueFromTheNextMinute) {
  const std::string q = home_.dir() + "Queue";
  WriteParlen("QDir=" + q + "\r\n");

  // Scheduled for this very minute: not delayed.
  ScheduledTime now = ScheduledAt(std::time(nullptr));
  // If the minute turns before the call, the time is past and the message still goes undelayed.
  EXPECT_EQ(GetQueueDirectory("", "", 0, &now), q + "/");

  // A queue directory that does not exist yet is made with the delay directories.
  ScheduledTime later = ScheduledAt(std::time(nullptr) + 120);
  EXPECT_NE(GetQueueDirectory("", "", 0, &later).find(q + "/DELAYQ/"), std::string::npos);
  EXPECT_TRUE(platform::StatPath(q + "/DELAYQ").is_dir);

  // Where a delay directory cannot be made (a file stands in its way) the message goes undelayed.
  {
    // A second queue directory is used because the first one already has a real DELAYQ.
    const std::string q2 = home_.dir() + "Queue2";
    ASSERT_TRUE(platform::MakeDirectory(q2));
    ASSERT_TRUE(platform::WriteWholeFile(q2 + "/DELAYQ", "x"));
    WriteParlen("QDir=" + q2 + "\r\n");
    EXPECT_EQ(GetQueueDirectory("", "", 0, &later), q2 + "/");
    WriteParlen("QDir=" + q + "\r\n");
  }
  // The time is only one minute ahead, so the clock can overtake it during the call. A round in
  // which the minute number changed proves nothing and is tried again, up to three times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    time_t before = std::time(nullptr);
    ScheduledTime next = ScheduledAt(before + 60);
    std::string dir = GetQueueDirectory("", "", 0, &next);
    if (std::time(nullptr) / 60 != before / 60) continue;  // the minute turned meanwhile
    char expected[64];
    // The directory is the local date, then the time: 09:05 on February 29, 2024 gives
    // /DELAYQ/20240229/0905/.
    std::snprintf(expected, sizeof expected, "/DELAYQ/%04d%02d%02d/%02d%02d/", next.year,
                  next.month, next.day, next.hour, next.minute);
    EXPECT_EQ(dir, q + expected);
    EXPECT_TRUE(IsDirectory(dir));

    // A delayed message splits by its count alone, whatever SMSQSIZE says.
    SetGauge(kCounterSmsQSize, 0);
    // 25000 / 10000 gives ###0002 again, here with the gauge at 0, which would have prevented a
    // split in the ordinary queue.
    EXPECT_EQ(GetQueueDirectory("", "", 25000, &next), q + expected + "###0002/");
    return;
  }
  // Reached only when all three rounds were skipped, as a completed round returns from the test.
  FAIL() << "the minute kept turning";
}

TEST_F(ConfigTest, InboundQueueRotatesOnlyWhileLarge) {
  Settings().max_qdir_entries = 3;
  const std::string in = home_.dir() + "SMS-IN/";
  // The inbound and receipt gauges are added together: 2 + 1 = 3 only reaches the limit and does
  // not rotate, while 2 + 2 = 4 further down does.
  SetGauge(kCounterSmsInQSize, 2);
  SetGauge(kCounterSmsRcptQSize, 1);
  EXPECT_EQ(GetSmsInQueueDirectory(), in);

  SetGauge(kCounterSmsRcptQSize, 2);
  // The first directory is named after the current time in seconds, written in hexadecimal. Its
  // value must therefore lie between the clock readings taken before and after the calls.
  uint32_t start = static_cast<uint32_t>(std::time(nullptr));
  std::vector<std::string> dirs;
  for (int i = 0; i < 7; ++i) dirs.push_back(GetSmsInQueueDirectory());
  uint32_t end = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_EQ(dirs[0].substr(0, in.size()), in);
  uint32_t first = static_cast<uint32_t>(std::stoul(dirs[0].substr(in.size(), 8), nullptr, 16));
  EXPECT_GE(first, start);
  EXPECT_LE(first, end);
  for (int i = 0; i < 7; ++i) {
    // Each directory takes three messages and the next name is one higher, whatever the clock
    // says. Calls 0 to 2 get the first name, 3 to 5 the next, and call 6 the one after that.
    EXPECT_EQ(dirs[i], in + Hex8(first + static_cast<uint32_t>(i / 3)) + "/") << i;
  }

  // The gauges still add up to 4, so it is the setting alone that stops the rotation.
  WriteParlen("EnableBulkSmsIn=No\r\n");
  EXPECT_EQ(GetSmsInQueueDirectory(), in);
}

TEST_F(ConfigTest, UserBulkQueueRotatesWithItsOwnCounter) {
  Settings().max_qdir_entries = 2;
  SetGauge(kCounterSmsInQSize, 100);
  GetSmsInQueueDirectory();
  GetSmsInQueueDirectory();

  const std::string uq = home_.dir() + "USERS/bob/Q/";
  std::vector<std::string> dirs;
  for (int i = 0; i < 5; ++i) dirs.push_back(GetUserBulkQueueDirectory("bob"));
  uint32_t first = static_cast<uint32_t>(std::stoul(dirs[0].substr(uq.size(), 8), nullptr, 16));
  // With a limit of 2, the five calls are spread as two, two and one over three consecutive names.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(dirs[i], uq + Hex8(first + static_cast<uint32_t>(i / 2)) + "/") << i;
  }

  WriteParlen("EnableBulkSmsIn=No\r\n");
  EXPECT_EQ(GetUserBulkQueueDirectory("bob"), uq);
}

TEST_F(ConfigTest, ResolveLocalWebAddress) {
  struct Case {
    const char* ini;
    const char* host_text;
    bool plain;
    const char* host;
    uint16_t port;
  };
  // The local name matches in any case and gives 127.0.0.1. The plain flag selects WebPort,
  // otherwise WebPortSSL is read. A port that is zero or not set becomes 8800, which is why
  // WebPort=9000 has no effect in the second row.
  const Case cases[] = {
      {"WebPort=9000\r\n", "dedazodevidizu", true, "127.0.0.1", 9000},
      {"WebPort=9000\r\n", "DedazoDevidizu", false, "127.0.0.1", 8800},
      {"WebPortSSL=9443\r\n", "dedazodevidizu", false, "127.0.0.1", 9443},
      {"WebPort=0\r\n", "dedazodevidizu", true, "127.0.0.1", 8800},
      {"", "dedazodevidizu", true, "127.0.0.1", 8800},
      {"", "example.org:8081", true, "example.org", 8081},
      {"", "example.org", true, "example.org", 1234},  // port left as it was
  };
  for (const Case& c : cases) {
    WriteParlen(c.ini);
    // Starting values that differ from the expected results, so that a host that was never set, or
    // a port that was left alone, can be told apart.
    std::string host = "unchanged";
    uint16_t port = 1234;
    ResolveLocalWebAddress(c.host_text, host, port, c.plain);
    EXPECT_EQ(host, c.host) << c.host_text << " " << c.ini;
    EXPECT_EQ(port, c.port) << c.host_text << " " << c.ini;
  }
}

class FileRoutinesTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FileRoutinesTest, ExistenceTestsAndCounts) {
  WriteFile(dir_ / "A.REQ", "x");
  WriteFile(dir_ / "b.req", "x");
  WriteFile(dir_ / "c.txt", "x");
  ASSERT_TRUE(platform::MakeDirectory(dir_ / "sub.req"));

  EXPECT_TRUE(FileExists(dir_ / "A.REQ"));
  // FileExists accepts directories and wildcard patterns, whereas IsPlainFile below is true for
  // regular files only.
  EXPECT_TRUE(FileExists(dir_ / "sub.req"));
  EXPECT_TRUE(FileExists(dir_ / "*.txt"));
  EXPECT_FALSE(FileExists(dir_ / "*.zip"));
  EXPECT_FALSE(FileExists(dir_ / "missing"));
  // Patterns ignore case, so *.REQ counts both A.REQ and b.req.
  EXPECT_EQ(CountFiles(dir_ / "*.REQ"), 2);  // the directory is not counted
  EXPECT_EQ(CountFiles(dir_ / "*.*"), 3);
  EXPECT_EQ(CountFiles(dir_ / "nodir/*.*"), 0);
  EXPECT_TRUE(IsPlainFile(dir_ / "c.txt"));
  EXPECT_FALSE(IsPlainFile(dir_ / "sub.req"));
  EXPECT_FALSE(IsPlainFile(dir_ / "missing"));
}

TEST_F(FileRoutinesTest, CreateDirectoryPathStopsBeforeTheFileName) {
  // Whatever follows the last slash is taken as a file name and not created. The path below ends
  // in a slash, so all of it becomes directories.
  CreateDirectoryPath(dir_ / "a/b/c/file.txt");
  EXPECT_TRUE(IsDirectory(dir_ / "a/b/c"));
  EXPECT_FALSE(Exists(dir_ / "a/b/c/file.txt"));
  CreateDirectoryPath(dir_ / "x/y/");
  EXPECT_TRUE(IsDirectory(dir_ / "x/y"));
}

TEST_F(FileRoutinesTest, CreateFileWithRetryWithNoBudgetStillTries) {
  FileOpenRequest create{true, true, FileShare::kExclusive, FileDisposition::kCreateNew};
  // A budget of 0 still allows one attempt. Creating a new file also makes the missing directories
  // above it.
  platform::UniqueFd fd = CreateFileWithRetry(dir_ / "new/dirs/F.REQ", create, 0);
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(IsPlainFile(dir_ / "new/dirs/F.REQ"));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "new/dirs/F.REQ").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u);

  FileOpenRequest open{true, false, FileShare::kShared, FileDisposition::kOpenExisting};
  EXPECT_TRUE(CreateFileWithRetry(dir_ / "new/dirs/F.REQ", open, 0).valid());
  EXPECT_FALSE(CreateFileWithRetry(dir_ / "missing/F.REQ", open, 0).valid());
  EXPECT_FALSE(Exists(dir_ / "missing"));  // open-existing never creates directories

  // A missing file is not held by anyone: no waiting out a long budget.
  auto start = std::chrono::steady_clock::now();
  // The large budget makes the point: if a missing file were retried like a held one, the call
  // would run far past the two seconds allowed below.
  EXPECT_FALSE(CreateFileWithRetry(dir_ / "gone", open, 10000).valid());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(FileRoutinesTest, CreateFileWithRetryHonoursOtherHolders) {
  const std::string path = dir_ / "HELD.REQ";
  WriteFile(path, "content");
  platform::UniqueFd holder = platform::ClaimQueueFile(path);
  ASSERT_TRUE(holder.valid());

  // Four ways of asking for the same file. While it is claimed, only the shared request gets
  // through; the read-only and the exclusive ones are refused.
  FileOpenRequest exclusive{true, true, FileShare::kExclusive, FileDisposition::kOpenExisting};
  FileOpenRequest read_only{true, false, FileShare::kReadOnly, FileDisposition::kOpenExisting};
  FileOpenRequest shared{true, false, FileShare::kShared, FileDisposition::kOpenExisting};
  FileOpenRequest rewrite{true, true, FileShare::kExclusive, FileDisposition::kCreateAlways};
  EXPECT_FALSE(CreateFileWithRetry(path, exclusive, 0).valid());
  EXPECT_FALSE(CreateFileWithRetry(path, read_only, 0).valid());
  EXPECT_TRUE(CreateFileWithRetry(path, shared, 0).valid());
  // This request would empty the file, so the hold has to be tested before anything is truncated.
  // The check of the content below depends on that order.
  EXPECT_FALSE(CreateFileWithRetry(path, rewrite, 20).valid());
  EXPECT_EQ(ReadFile(path), "content");  // a held file is never truncated

  // The holder lets go some time into the budget (when exactly does not matter).
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    holder.reset();
  });
  platform::UniqueFd fd = CreateFileWithRetry(path, rewrite, 10000);
  // The thread uses holder by reference, so it has to finish before the test can leave this scope.
  release.join();
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(ReadFile(path), "");

  // Two readers may share; a writer may not join them.
  fd.reset();
  platform::UniqueFd reader = CreateFileWithRetry(path, read_only, 0);
  ASSERT_TRUE(reader.valid());
  // The second reader is closed at the end of this statement, so the first one alone is what keeps
  // the writer out below.
  EXPECT_TRUE(CreateFileWithRetry(path, read_only, 0).valid());
  EXPECT_FALSE(CreateFileWithRetry(path, exclusive, 0).valid());
}

TEST_F(FileRoutinesTest, SeekEndPastLocksReturnsTheEnd) {
  const std::string path = dir_ / "LOG.TXT";
  WriteFile(path, std::string(1500, 'x'));
  // kOpenAlways keeps the content of an existing file, so the end is still at the 1500 bytes
  // written above.
  FileOpenRequest append{true, true, FileShare::kShared, FileDisposition::kOpenAlways};
  platform::UniqueFd fd = CreateFileWithRetry(path, append, 0);
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(SeekEndPastLocks(fd.get()), 1500);
}

}  // namespace
