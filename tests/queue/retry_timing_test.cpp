// Retry timing: message retry waits, attempt and age limits, link reconnection waits and file
// time arithmetic, with the settings read from the interface's section before [PARLEN].
#include <fcntl.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "queue/queue_walk.h"
#include "support/test_support.h"
#include "text/connection_names.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// The plain connection name, as callers pass it; its section in the file carries the encoded form.
constexpr const char* kInterface = "SMPP - alpha";

// Gives each test a private home and a PARLEN.INI that it rewrites as often as it needs. The
// helpers turn the timing functions into lists of waits in seconds, so a whole schedule can be
// compared at once.
class RetryTimingTest : public ::testing::Test {
 protected:
  void SetUp() override { SMSIniSetFilename(home_ / "PARLEN.INI"); }

  // Replaces the whole file, so no key survives from an earlier call. The cache is flushed because
  // the settings would otherwise still be served from the previous text. The interface section is
  // written only when it has keys.
  void WriteIni(const std::string& parlen, const std::string& interface_keys = "") {
    std::string text = "[PARLEN]\r\n" + parlen;
    if (!interface_keys.empty())
      text += "[" + EncodeConnectionName(kInterface) + "]\r\n" + interface_keys;
    WriteFile(home_ / "PARLEN.INI", text);
    SMSIniFlushCache();
  }

  // The wait IsRetryDue applies after attempts failures: the smallest age of the last retry at
  // which the message is due (searched to the second).
  int WaitAfter(uint32_t attempts, const char* interface_name = nullptr) {
    // Measured again when the clock ticked meanwhile, so a second boundary cannot shift it.
    for (;;) {
      time_t now = time(nullptr);
      int found = -1;
      // Counting up from 0 makes the first hit the smallest wait. If nothing is due within 4000
      // seconds, found stays -1 and the comparison with the expected list fails.
      for (int wait = 0; wait <= 4000 && found < 0; ++wait) {
        SystemTime last = SystemTimeFromUnix(now - wait);
        if (IsRetryDue(attempts, last, interface_name ? interface_name : "")) found = wait;
      }
      if (time(nullptr) == now) return found;
    }
  }
  std::vector<int> Waits(int count, const char* interface_name = nullptr) {
    std::vector<int> waits;
    // Starts at one failure, so waits[0] is the wait after the first failed attempt.
    for (int a = 1; a <= count; ++a) waits.push_back(WaitAfter(a, interface_name));
    return waits;
  }
  // GetNextInitRetryTime returns an absolute time, so the present is subtracted. If the second
  // changed during the call, the difference could be one off, and the same attempt is measured
  // again.
  std::vector<long> InitWaits(int count, const char* interface_name = "") {
    std::vector<long> waits;
    for (int a = 1; a <= count; ++a) {
      for (;;) {
        time_t before = time(nullptr);
        long wait = static_cast<long>(GetNextInitRetryTime(a, interface_name) - before);
        if (time(nullptr) != before) continue;
        waits.push_back(wait);
        break;
      }
    }
    return waits;
  }

  TempDir home_;
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
};

TEST_F(RetryTimingTest, RetryDelaySchedules) {
  struct Case {
    const char* name;
    const char* parlen;
    std::vector<int> waits;
  };
  // From the threshold on, the wait is delay times multiplier times the number of attempts counted
  // from there, up to the ceiling. With delay 10, multiplier 2 and the default start at the second
  // failure, attempts 2, 3 and 4 give 20, 40 and 60. With RetryDelayMax=45 the default 60 and 90
  // both become 45.
  const std::vector<Case> cases = {
      {"defaults", "", {0, 30, 60, 90}},
      {"empty values take the defaults",
       "RetryDelay=\r\nRetryDelayMultiplier=\r\n",
       {0, 30, 60, 90}},
      {"no threshold", "RetryDelayAfterAttempts=0\r\n", {30, 60, 90, 120}},
      {"multiplier 0 keeps the delay", "RetryDelayMultiplier=0\r\n", {0, 30, 30, 30}},
      {"multiplier 2", "RetryDelayMultiplier=2\r\nRetryDelay=10\r\n", {0, 20, 40, 60}},
      {"ceiling", "RetryDelayMax=45\r\n", {0, 30, 45, 45}},
      {"threshold 3", "RetryDelayAfterAttempts=3\r\n", {0, 0, 30, 60}},
      {"non-numeric counts as 0", "RetryDelay=soon\r\n", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIni(c.parlen);
    EXPECT_EQ(Waits(4), c.waits);
  }
  // Never failed, or no time recorded: due at once.
  WriteIni("RetryDelay=1000\r\nRetryDelayAfterAttempts=0\r\n");
  // The last retry is this very second and the delay is 1000, yet zero attempts make the message
  // due. In the next check a zeroed time does the same despite five attempts.
  EXPECT_TRUE(IsRetryDue(0, SystemTimeFromUnix(time(nullptr)), ""));
  EXPECT_TRUE(IsRetryDue(5, SystemTime{}, ""));
}

TEST_F(RetryTimingTest, InterfaceSectionComesBeforeParlen) {
  WriteIni("RetryDelay=60\r\nRetryDelayMultiplier=2\r\nRetryDelayMax=1000\r\n",
           "RetryDelay=10\r\nRetryDelayMultiplier=\r\nRetryDelayMax=25\r\n");
  // The interface's RetryDelay and RetryDelayMax, [PARLEN]'s multiplier (empty there).
  EXPECT_EQ(Waits(4, kInterface), (std::vector<int>{0, 20, 25, 25}));
  // No section exists for this name, so all three keys come from [PARLEN]: 60 times 2 is 120, then
  // 240. For the configured interface, 10 times 2 gives 20, and the following 40 and 60 are cut to
  // 25.
  EXPECT_EQ(Waits(3, "SMPP - beta"), (std::vector<int>{0, 120, 240}));
  EXPECT_EQ(Waits(3), (std::vector<int>{0, 120, 240}));
}

TEST_F(RetryTimingTest, AttemptLimit) {
  WriteIni("");
  EXPECT_EQ(GetRetryMaxAttempts(""), 20u);
  WriteIni("RetryMaxAttempts=5\r\n", "RetryMaxAttempts=7\r\n");
  EXPECT_EQ(GetRetryMaxAttempts(""), 5u);
  EXPECT_EQ(GetRetryMaxAttempts(kInterface), 7u);
  // Text that is not a number reads as 0 and does not fall back to the default of 20.
  WriteIni("RetryMaxAttempts=many\r\n");
  EXPECT_EQ(GetRetryMaxAttempts(""), 0u);
}

TEST_F(RetryTimingTest, MaxAgeCountsFromTheFirstQueueTime) {
  std::string path = home_ / "age.req";
  // A negative age leaves out the [ErrorDetail] section, as in a file that has never failed. The
  // claimed descriptor is closed when the lambda returns, so each call claims a freshly written
  // file.
  auto age_exceeded = [&](int recorded_minutes_ago, const char* interface_name) {
    std::string text = "[SMS]\r\nPhoneNumber=1\r\n";
    if (recorded_minutes_ago >= 0) {
      text += "[ErrorDetail]\r\nRetryCount=1\r\nFirstAttemptTime=" +
              FormatQueueTimestamp(SystemTimeFromUnix(time(nullptr) - recorded_minutes_ago * 60)) +
              "\r\n";
    }
    WriteFile(path, text);
    platform::UniqueFd fd = platform::ClaimQueueFile(path);
    EXPECT_TRUE(fd.valid());
    return IsRetryMaxAgeExceeded(fd.get(), interface_name);
  };
  WriteIni("");
  // The default limit is 1440 minutes, one day. Testing a minute to either side leaves room for
  // the seconds the test itself takes.
  EXPECT_TRUE(age_exceeded(1441, ""));
  EXPECT_FALSE(age_exceeded(1439, ""));
  EXPECT_FALSE(age_exceeded(-1, ""));  // just created
  WriteIni("RetryMaxAge=2\r\n", "RetryMaxAge=10\r\n");
  EXPECT_TRUE(age_exceeded(3, ""));
  EXPECT_FALSE(age_exceeded(3, kInterface));
  // An invalid descriptor counts as not too old.
  EXPECT_FALSE(IsRetryMaxAgeExceeded(-1, ""));

  // The retry rewrite keeps the time: a file first queued long ago stays old after rewrites.
  WriteIni("");
  // 2000 minutes is well past the default limit of 1440.
  WriteFile(path, "[SMS]\r\nPhoneNumber=1\r\n[ErrorDetail]\r\nRetryCount=1\r\nFirstAttemptTime=" +
                      FormatQueueTimestamp(SystemTimeFromUnix(time(nullptr) - 2000 * 60)) + "\r\n");
  platform::UniqueFd fd = platform::ClaimQueueFile(path);
  // Two rewrites in a row, because each one reads what the last one left. If either replaced
  // FirstAttemptTime with the present, the age would drop to nearly zero and the final check would
  // fail.
  ASSERT_TRUE(WriteRetryDetail(fd.get(), 2, "x", "y"));
  ASSERT_TRUE(WriteRetryDetail(fd.get(), 3, "x", "y"));
  EXPECT_TRUE(IsRetryMaxAgeExceeded(fd.get(), ""));
}

TEST_F(RetryTimingTest, ConnectionRetryWaits) {
  WriteIni("");
  EXPECT_EQ(GetNextInitRetryTime(0, ""), time(nullptr));
  std::vector<long> waits = InitWaits(16);
  // The wait is 20 seconds times the attempt number, up to 300. Attempt 15 reaches 300 exactly,
  // and attempt 16 would be 320 without the ceiling.
  EXPECT_EQ(waits[0], 20);
  EXPECT_EQ(waits[1], 40);
  EXPECT_EQ(waits[2], 60);
  EXPECT_EQ(waits[14], 300);
  EXPECT_EQ(waits[15], 300);

  WriteIni("InitRetryDelay=5\r\n");
  waits = InitWaits(70);
  EXPECT_EQ(waits[0], 5);
  EXPECT_EQ(waits[1], 10);
  EXPECT_EQ(waits[2], 15);
  // 5 times 60 is 300, so attempt 60 is the first to reach the ceiling; attempt 70 would otherwise
  // wait 350.
  EXPECT_EQ(waits[59], 300);
  EXPECT_EQ(waits[69], 300);

  WriteIni("InitRetryDelay=5\r\nInitRetryDelayAfterAttempts=3\r\nInitRetryDelayMax=0\r\n",
           "InitRetryDelay=7\r\n");
  // Attempts below the threshold of 3 wait 0 seconds, and counting starts there with 5, then 10. A
  // maximum of 0 means no ceiling, not a ceiling of zero. The interface below overrides only the
  // delay and takes the threshold and maximum from [PARLEN].
  EXPECT_EQ(InitWaits(4), (std::vector<long>{0, 0, 5, 10}));
  EXPECT_EQ(InitWaits(4, kInterface), (std::vector<long>{0, 0, 7, 14}));
  // A multiplier of 0 keeps the delay constant instead of making it zero.
  WriteIni("InitRetryDelay=5\r\nInitRetryDelayMultiplier=0\r\nInitRetryDelayMax=0\r\n");
  EXPECT_EQ(InitWaits(3), (std::vector<long>{5, 5, 5}));
}

TEST_F(RetryTimingTest, MinutesElapsed) {
  time_t now = time(nullptr);
  EXPECT_TRUE(IsMinutesElapsed(0, SystemTimeFromUnix(now)));
  // A zeroed time means none was recorded and counts as elapsed, as it does for IsRetryDue.
  EXPECT_TRUE(IsMinutesElapsed(5, SystemTime{}));
  // Five minutes are 300 seconds. 301 is just past them, while 200 leaves enough margin for a slow
  // run.
  EXPECT_TRUE(IsMinutesElapsed(5, SystemTimeFromUnix(now - 301)));
  EXPECT_FALSE(IsMinutesElapsed(5, SystemTimeFromUnix(now - 200)));
}

TEST_F(RetryTimingTest, FileTimeArithmetic) {
  FileTime epoch = FileTimeFromUnix(0);
  // A FileTime counts units of 100 ns from the start of 1601, and this is the Unix epoch on that
  // scale. So 1500 ns are 15 units, 2 seconds are 20000000 and 3 minutes are 1800000000.
  EXPECT_EQ(epoch, 116444736000000000ULL);
  EXPECT_EQ(FileTimeFromUnixNs(1500), epoch + 15);
  FileTime t = epoch;
  FileTimeAddSeconds(t, 2);
  EXPECT_EQ(t, epoch + 20000000ULL);
  FileTimeAddMinutes(t, 3);
  EXPECT_EQ(t, epoch + 20000000ULL + 1800000000ULL);
  FileTimeMinusMinutes(t, 3);
  EXPECT_EQ(t, epoch + 20000000ULL);
  FileTime now = FileTimeNow();
  EXPECT_LE(FileTimeFromUnix(time(nullptr) - 1), now);
  // time() reads the coarse clock, which may lag the precise one by a tick past a second.
  EXPECT_LE(now, FileTimeFromUnix(time(nullptr) + 2));
}

}  // namespace
