// Quotas of gateway users, relay MMS users and VASP accounts, route counts and SMS credit, on
// real counter and credit files in a temporary data root.
#include "relay/core/relay_quotas.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "plugins/plugin_test_support.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/stats_counters.h"
#include "relay/core/relay_alerts.h"
#include "relay/core/relay_settings.h"
#include "runtime/data_directories.h"
#include "runtime/plugin_binding.h"
#include "runtime/vasp_accounts.h"
#include "runtime/vasp_directories.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;

// The quota code takes its time from FixedNow, so a test changes the date by setting g_now. SetUp
// puts it back to 15 June 2027.
time_t g_now = 0;
time_t FixedNow() {
  return g_now;
}

// At noon the local date is the one asked for, even on a day when the clocks change, so the
// counter slot is certain.
time_t LocalNoon(int year, int month, int day) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = 12;
  return platform::FromLocalTime(t);
}

// Stands in for the lookup of a user's own limits and finds a record for every address: 5 messages
// a day, and 0 for no monthly limit.
bool RecordOfFive(std::string_view, uint32_t* daily, uint32_t* monthly) {
  *daily = 5;
  *monthly = 0;
  return true;
}

// Puts the lowest byte first, as the counter and credit files hold their numbers: 500 is 0x01F4
// and becomes F4 01 00 00.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Reads the count of one day, four bytes at index * 4. A slot beyond the end of the file reads as
// 0, so a short file needs no special case in the tests. The cast to uint8_t keeps bytes above
// 0x7F from being sign-extended into the higher ones.
uint32_t Slot(const std::string& file, int index) {
  if (file.size() < static_cast<size_t>(index) * 4 + 4) return 0;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(file[index * 4 + i]);
  return v;
}

class RelayQuotas : public ::testing::Test {
 protected:
  void SetUp() override {
    SMSIniSetFilename(dir_ / "PARLEN.INI");
    TolvexIniSetFilename(dir_ / "TOLVEX.INI");
    Parlen("");
    Tolvex("");
    SetMmsUserLimitLookupForTests(RecordOfFive);
    // The budgets are small so that the tests with a locked file give up soon. The two tests with
    // many threads raise them again, since their threads queue for one counter file.
    SetRelayQuotaBudgetsForTests(200, 200);
    g_now = LocalNoon(2027, 6, 15);
    SetRelayQuotaClockForTests(FixedNow);
    // The hourly alert memory outlives a single test, so an alert for u1 in one test could
    // otherwise silence the one that the next test counts.
    ResetHourlyAccountAlertsForTests();
  }
  // The hooks and the settings record are shared by the whole process, so each goes back to its
  // normal value before another test runs.
  void TearDown() override {
    SetMmsUserLimitLookupForTests(nullptr);
    SetRelayQuotaBudgetsForTests(30000, 60000);
    SetRelayQuotaClockForTests(nullptr);
    SetVaspCreditCheck(nullptr);
    RelaySettingsRecord() = RelaySettings{};
  }
  // Replaces the whole file, so keys from an earlier call are gone, and flushes the cache so that
  // the next check reads the new ones. The alert recipient has to be there for alerts to become
  // the mails that Mails() counts.
  void Parlen(const std::string& lines) {
    WriteFile(dir_ / "PARLEN.INI",
              "[PARLEN]\r\nDisableEventLog=Yes\r\nAlertEMailRecip=ops@example.com\r\n" + lines);
    SMSIniFlushCache();
  }
  void Tolvex(const std::string& lines) {
    WriteFile(dir_ / "TOLVEX.INI", "[TOLVEX]\r\n" + lines);
    quendal::IniFlushCache();
  }
  // Each alert leaves one .RFC file in TOLVEXOUT, so the number of files is the number of alerts
  // raised so far in this test.
  size_t Mails() {
    size_t n = 0;
    for (const auto& e : platform::ListDirectory(dir_ / "TOLVEXOUT/", "*.RFC")) n += !e.is_dir;
    return n;
  }
  std::string VaspDir(const std::string& account) {
    return GetVaspConfigDirectory() + "VASPIN/" + account + "/";
  }
  // Builds the fixed 512-byte account record: the name at offset 0, the daily limit at 207 and the
  // monthly one at 211, both low byte first, and zeros elsewhere. A limit of 0 means none. Calling
  // it again for the same account replaces its limits.
  void VaspRecord(const std::string& account, uint32_t daily, uint32_t monthly) {
    std::string record(512, '\0');
    record.replace(0, account.size(), account);
    record.replace(207, 4, Le32(daily));
    record.replace(211, 4, Le32(monthly));
    std::filesystem::create_directories(VaspDir(account));
    // VASP accounts live in the account store of the SQL plug-in.
    ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir());
    // An earlier attempt may have failed before the program folder was set and been remembered, so
    // the bindings are reset and the load is tried once more.
    if (!LoadSqlLibrary()) {
      ResetPluginBindingsForTests();
      ASSERT_NE(LoadSqlLibrary(), nullptr);
    }
    ASSERT_TRUE(WriteVaspAccount(record.data()));
  }
  std::string CreditPath(const std::string& user) { return GetUsersDirectory(user) + "SMS.CTR"; }
  // The presence of SMS.CTR is what puts a user under credit control, so a user for whom this was
  // never called has none.
  void WriteCredit(const std::string& user, const std::string& bytes) {
    std::filesystem::create_directories(GetUsersDirectory(user));
    WriteFile(CreditPath(user), bytes);
  }

  // home_ is built from dir_.path(), so dir_ must be declared first. It is then also destroyed
  // last, after the variable has been restored.
  TempDir dir_;
  ScopedEnv home_{"ZORVAT_HOME", dir_.path()};
};

TEST_F(RelayQuotas, MmsUserRecordCountsOnlyWhenBothDefaultsAreSet) {
  // One default is no limit: the record's 5 is not read.
  Tolvex("DefaultMsgLimitPerDay=10\r\nDefaultMsgLimitPerMonth=0\r\n");
  std::string text;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(CheckMmsQuota("+447700900001", 1, false, &text)) << i;
  EXPECT_FALSE(CheckMmsQuota("+447700900001", 1, false, &text));
  EXPECT_NE(text.find("no more than 10 messages per day."), std::string::npos);

  // Both set: the record's 5 applies, and one warning is raised however often it refuses.
  Tolvex("DefaultMsgLimitPerDay=10\r\nDefaultMsgLimitPerMonth=100\r\n");
  // A new user starts at zero; the ten messages counted above would already be over a limit of 5.
  const std::string user = "+447700900002";
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(CheckMmsQuota(user, 1, false, &text)) << i;
  const size_t mails_before = Mails();
  for (int i = 0; i < 3; ++i) {
    // Clearing the text shows that each refusal writes it anew, although only the first one raises
    // a warning.
    text.clear();
    EXPECT_FALSE(CheckMmsQuota(user, 1, false, &text));
    EXPECT_EQ(text,
              "MMS Account +447700900002:  message quota exceeded.  Account can generate no more "
              "than 5 messages per day.");
  }
  EXPECT_EQ(Mails(), mails_before + 1);
  const std::string folder = GetRelayUserDirectory(user);
  EXPECT_TRUE(std::filesystem::exists(folder + user + "-QUOTA.ERR"));
  // The three refusals were not counted, so the day still stands at 5. The counter file carries
  // the year in its name.
  EXPECT_EQ(Slot(ReadFile(folder + user + "-2027.QTA"), DayOfYearIndex(2027, 6, 15)), 5u);

  // Check-only neither counts nor creates; DisableMMSUserStats lets everything through.
  EXPECT_TRUE(CheckMmsQuota("+447700900003", 1, true, &text));
  EXPECT_FALSE(std::filesystem::exists(GetRelayUserDirectory("+447700900003")));
  RelaySettingsRecord().disable_mms_user_stats = true;
  // This user was refused a moment ago at the same date and limit, so only the switch can let the
  // message through.
  EXPECT_TRUE(CheckMmsQuota(user, 1, false, &text));
}

TEST_F(RelayQuotas, GatewayUserAndLocalSystem) {
  Parlen("DefaultMsgLimitPerDay=2\r\nDefaultMsgLimitPerMonth=0\r\n");
  std::string text;
  // Two messages in one call use up the limit of 2 exactly, which is allowed; the third would make
  // it 3.
  EXPECT_TRUE(CheckMessageQuota("u1", 2, false, &text));
  EXPECT_FALSE(CheckMessageQuota("u1", 1, false, &text));
  EXPECT_EQ(text,
            "Account u1:  message quota exceeded.  Account can send no more than 2 messages per "
            "day.");
  EXPECT_TRUE(std::filesystem::exists(GetUsersDirectory("u1") + "QUOTA.ERR"));
  EXPECT_TRUE(CheckMessageQuota("localsystem", 100, false, &text));
  // Names that would leave the users folder are never used as paths.
  EXPECT_TRUE(CheckMessageQuota("../x", 100, false, &text));
  // The name joined to the users folder would end up here, so nothing may have been created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
}

TEST_F(RelayQuotas, ShortCounterFilesAndLeapMonths) {
  // daily and monthly are the account's limits, with 0 for none. A null text marks a case that is
  // allowed.
  struct Case {
    int year, month, day;
    uint32_t daily, monthly;
    std::string file;  // the counter file before the check
    bool allowed;
    const char* text;
  };
  // Slots count from 0, so 25 January is slot 24, the last one in these 100 bytes. With 7 already
  // counted, one more fits a limit of 8 but not of 7.
  std::string jan25 = std::string(24 * 4, '\0') + Le32(7);       // 100 bytes: 25 counts
  // In a leap year 31 March is the 91st day, slot 90. A March taken from an ordinary year would
  // end at slot 89 and miss these 5, and the message on 1 March would wrongly pass the monthly
  // limit.
  std::string leap_mar31 = std::string(90 * 4, '\0') + Le32(5);  // 31 March 2028
  const Case cases[] = {
      {2027, 1, 25, 8, 0, jan25, true, nullptr},
      {2027, 1, 25, 7, 0, jan25, false, "no more than 7 messages per day."},
      {2027, 1, 26, 7, 0, jan25, true, nullptr},  // beyond the file's end: zeros
      {2028, 3, 1, 0, 5, leap_mar31, false, "no more than 5 messages per month."},
      {2028, 3, 1, 0, 6, leap_mar31, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.daily);
    g_now = LocalNoon(c.year, c.month, c.day);
    VaspRecord("v1", c.daily, c.monthly);
    const std::string path = VaspDir("v1") + std::to_string(c.year) + ".QTA";
    // Each case starts from its own counter file, so counts from the case before cannot add up.
    WriteFile(path, c.file);
    std::string text;
    EXPECT_EQ(CheckVaspInQuota("VASP:v1", 1, false, &text), c.allowed);
    const std::string after = ReadFile(path);
    if (c.allowed) {
      // A counted message extends a short file to its full size and adds one to today's slot. For
      // 26 January the slot was beyond the end, so it goes from 0 to 1.
      EXPECT_EQ(after.size(), kDailyCounterFileSize);
      EXPECT_EQ(Slot(after, DayOfYearIndex(c.year, c.month, c.day)),
                Slot(c.file, DayOfYearIndex(c.year, c.month, c.day)) + 1);
    } else {
      // A refusal leaves the file as it was, byte for byte, and does not even extend it.
      EXPECT_EQ(after, c.file);
      EXPECT_NE(text.find(std::string("VASP Account v1:  message quota exceeded.  Account can "
                                      "generate ") +
                          c.text),
                std::string::npos)
          << text;
    }
  }
}

TEST_F(RelayQuotas, OutboundRouteCountsOnlyWhenCounting) {
  const std::string path = GetVaspConfigDirectory() + "VASPOUT/r1/2027.QTA";
  EXPECT_TRUE(CheckVaspOutQuota("VASP:r1", 3, true));
  // With check-only set, not even the folder is made.
  EXPECT_FALSE(std::filesystem::exists(GetVaspConfigDirectory() + "VASPOUT"));
  EXPECT_TRUE(CheckVaspOutQuota("VASP:r1", 3, false));
  EXPECT_TRUE(CheckVaspOutQuota("r1", 2, false));
  // The name with and without the VASP: prefix leads to the same route, so 3 and 2 add up to 5.
  EXPECT_EQ(Slot(ReadFile(path), DayOfYearIndex(2027, 6, 15)), 5u);
  const auto stamp = std::filesystem::last_write_time(path);
  EXPECT_TRUE(CheckVaspOutQuota("r1", 9, true));
  // An unchanged time shows that check-only did not write at all, which equal contents alone would
  // not prove.
  EXPECT_EQ(std::filesystem::last_write_time(path), stamp);
  EXPECT_EQ(Slot(ReadFile(path), DayOfYearIndex(2027, 6, 15)), 5u);
}

TEST_F(RelayQuotas, CreditBalances) {
  std::string text;
  // Without a credit file the answer is a special value rather than a balance, so it cannot be
  // taken for an empty account.
  EXPECT_EQ(CheckCreditLimit("nobody", &text, 5000, false), kRelayNoCreditControl);
  EXPECT_EQ(CheckCreditLimit("localsystem", &text, 5000, false), kRelayNoCreditControl);
  EXPECT_FALSE(IsUserCreditEnabled("nobody"));

  // The older 4-byte form holds whole credits; a refused debit changes nothing.
  WriteCredit("u1", Le32(3));
  EXPECT_TRUE(IsUserCreditEnabled("u1"));
  // Balances are in thousandths of a credit: 3 credits are 3000, and 3000 - 5000 gives -2000. A
  // negative answer is what would be missing, and check-only gives the same one without touching
  // the file or the text.
  EXPECT_EQ(CheckCreditLimit("u1", &text, 5000, true), -2000);
  EXPECT_EQ(CheckCreditLimit("u1", &text, 5000, false), -2000);
  EXPECT_EQ(text, "Account u1:  credit limit exceeded.");
  EXPECT_EQ(ReadFile(CreditPath("u1")), Le32(3));
  // One warning a day through QUOTA.ERR.
  EXPECT_EQ(Mails(), 1u);
  EXPECT_TRUE(std::filesystem::exists(GetUsersDirectory("u1") + "QUOTA.ERR"));
  EXPECT_EQ(CheckCreditLimit("u1", &text, 5000, false), -2000);
  EXPECT_EQ(Mails(), 1u);

  // A covered debit is written back in the 8-byte form.
  EXPECT_EQ(CheckCreditLimit("u1", &text, 2500, false), 500);
  // 3000 - 2500 leaves 500. The file has now changed from whole credits in 4 bytes to thousandths
  // in 8, so its size decides how the number is read.
  EXPECT_EQ(ReadFile(CreditPath("u1")), Le32(500) + std::string(4, '\0'));
  // Negative balances count as 0, other short files as 0.
  WriteCredit("u2", std::string(8, '\xff'));
  // Eight 0xFF bytes are -1 as a signed number. Counted as 0, a debit of 1 gives -1; taken as it
  // stands it would give -2.
  EXPECT_EQ(CheckCreditLimit("u2", nullptr, 1, true), -1);
  WriteCredit("u3", "abc");
  EXPECT_EQ(CheckCreditLimit("u3", nullptr, 0, true), 0);
}

TEST_F(RelayQuotas, WholeCreditUnits) {
  std::string text;
  // The special value for no credit control is divided by 1000 like a balance, so callers in whole
  // units must compare with the divided one.
  EXPECT_EQ(ApplyUserCreditUnits("nobody", &text, 1, false), kRelayNoCreditControl / 1000);
  WriteCredit("u1", Le32(2500) + std::string(4, '\0'));      // 2.5 credits
  EXPECT_EQ(ApplyUserCreditUnits("u1", &text, 1, true), 1);  // 1.5 truncated
  // 2500 - 2000 leaves 500, which is less than one whole credit and reads as 0. The debit still
  // went through, as the file shows.
  EXPECT_EQ(ApplyUserCreditUnits("u1", &text, 2, false), 0);
  EXPECT_EQ(ReadFile(CreditPath("u1")), Le32(500) + std::string(4, '\0'));
  // 500 - 1000 is -500, and plain division by 1000 would cut that to 0, the same answer as a
  // covered debit. A refusal therefore has to come back as -1.
  EXPECT_EQ(ApplyUserCreditUnits("u1", &text, 1, false), -1);
  EXPECT_EQ(text, "Account u1:  credit limit exceeded.");
  // Multiplying this by 1000 does not fit in 64 bits, and a wrapped result could look like credit,
  // so it has to be refused.
  EXPECT_EQ(ApplyUserCreditUnits("u1", &text, INT64_MAX, true), -1);  // no overflow to credit
  EXPECT_EQ(ReadFile(CreditPath("u1")), Le32(500) + std::string(4, '\0'));
}

TEST_F(RelayQuotas, LockedCreditFileAsksToTryLater) {
  WriteCredit("u1", Le32(100) + std::string(4, '\0'));
  // flock belongs to the open file, not to the process, so this second descriptor blocks the quota
  // code even though both are in one process.
  platform::UniqueFd holder(::open(CreditPath("u1").c_str(), O_RDWR));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  std::string text;
  EXPECT_EQ(CheckCreditLimit("u1", &text, 10, false), -1);
  // The result is -1 as it would be for a small shortage, so the text is what tells a caller that
  // the balance could not be read and a retry may work.
  EXPECT_EQ(text, "Please try again later.  Account u1:  credit balance unavailable.");
  // Even checking waits for the one who counts.
  EXPECT_EQ(CheckCreditLimit("u1", &text, 10, true), -1);
  ::flock(holder.get(), LOCK_UN);
  // 100 - 10 is 90, so the attempts made under the lock took nothing.
  EXPECT_EQ(CheckCreditLimit("u1", &text, 10, false), 90);
}

// Every message of a user whose credit file cannot be used is refused: one alert per user and
// hour says so.
TEST_F(RelayQuotas, UnusableCreditFileAlertsOncePerUserAndHour) {
  WriteCredit("u1", Le32(100) + std::string(4, '\0'));
  WriteCredit("u2", Le32(100) + std::string(4, '\0'));
  // The vector owns the descriptors, and with them the locks, until it is cleared near the end of
  // the test.
  std::vector<platform::UniqueFd> holders;
  for (const char* user : {"u1", "u2"}) {
    holders.emplace_back(::open(CreditPath(user).c_str(), O_RDWR));
    ASSERT_TRUE(holders.back());
    ASSERT_EQ(::flock(holders.back().get(), LOCK_EX), 0);
  }
  std::string text;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CheckCreditLimit("u1", &text, 10, false), -1);
  EXPECT_EQ(Mails(), 1u);
  // Whole-unit calls share the hourly alert with CheckCreditLimit, so a second way to the same
  // file adds no mail.
  EXPECT_EQ(ApplyUserCreditUnits("u1", nullptr, 1, true), -1);
  EXPECT_EQ(Mails(), 1u);
  EXPECT_EQ(CheckCreditLimit("u2", &text, 10, false), -1);
  EXPECT_EQ(Mails(), 2u);
  std::string mail;
  for (const auto& e : platform::ListDirectory(dir_ / "TOLVEXOUT/", "*.RFC"))
    mail += ReadFile(dir_ / ("TOLVEXOUT/" + e.name));
  EXPECT_NE(mail.find("Account u1:  credit file " + CreditPath("u1") + " cannot be used"),
            std::string::npos)
      << mail;
  // Closing the descriptors releases both locks, and the next debit works without another alert.
  holders.clear();
  EXPECT_EQ(CheckCreditLimit("u1", &text, 10, false), 90);
  EXPECT_EQ(Mails(), 2u);
}

int64_t g_credit_answer = 0;
// Stands in for the credit check of an account and returns whatever the test put in
// g_credit_answer. Below 0 is a refusal, and only then is the text set, if the caller wants one.
int64_t SeamCredit(std::string_view, uint32_t, bool, std::string* message) {
  if (g_credit_answer < 0 && message) *message = "VASP Account v1:  credit limit exceeded.";
  return g_credit_answer;
}

TEST_F(RelayQuotas, VaspQuotaCountsOnlyWithCredit) {
  VaspRecord("v1", 10, 0);
  const std::string path = VaspDir("v1") + "2027.QTA";
  const int today = DayOfYearIndex(2027, 6, 15);
  SetVaspCreditCheck(SeamCredit);
  g_credit_answer = -1;
  std::string text;
  EXPECT_FALSE(CheckVaspInQuota("VASP:v1", 1, false, &text));
  EXPECT_EQ(text, "VASP Account v1:  credit limit exceeded.");
  // The refusal for lack of credit left the day's count at 0, although the limit of 10 had room.
  EXPECT_EQ(Slot(ReadFile(path), today), 0u);
  g_credit_answer = 5;
  EXPECT_TRUE(CheckVaspInQuota("VASP:v1", 1, false, &text));
  // The MMS check passes a name with a vasp: prefix, in any case shown here, on to the same
  // account, so its counter reaches 2.
  EXPECT_TRUE(CheckMmsQuota("vasp:v1", 1, false, &text));
  EXPECT_EQ(Slot(ReadFile(path), today), 2u);
  // Without the seam every account has no credit file.
  SetVaspCreditCheck(nullptr);
  EXPECT_TRUE(CheckVaspInQuota("v1", 1, false, &text));
  EXPECT_EQ(Slot(ReadFile(path), today), 3u);
}

TEST_F(RelayQuotas, ConcurrentCountsAreNeverLost) {
  SetRelayQuotaBudgetsForTests(30000, 60000);
  // 32 threads with 1000 messages each must add up to 32000. If two threads read the same old
  // count, one message would be lost and the sum too low. The account has no limit set, so nothing
  // is refused.
  constexpr int kThreads = 32;
  constexpr int kChecks = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kChecks; ++i) CheckVaspInQuota("VASP:busy", 1, false, nullptr);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Slot(ReadFile(VaspDir("busy") + "2027.QTA"), DayOfYearIndex(2027, 6, 15)),
            static_cast<uint32_t>(kThreads * kChecks));
}

// Counts and checks of many threads at one limited account: checks run beside each other,
// and the counts stop exactly at the limit, never one over it.
TEST_F(RelayQuotas, ConcurrentCountsStopAtTheLimit) {
  SetRelayQuotaBudgetsForTests(30000, 60000);
  VaspRecord("capped", 500, 0);
  // The 8 even threads make 800 attempts against a limit of 500, so the limit is reached and 300
  // must be refused. The odd threads only check, running in between the counts.
  constexpr int kThreads = 16;
  constexpr int kTries = 100;
  std::atomic<int> counted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads already started are
    // still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTries; ++i) {
        if (t % 2 == 0) {
          if (CheckVaspInQuota("VASP:capped", 1, false, nullptr)) ++counted;
        } else {
          CheckVaspInQuota("VASP:capped", 1, true, nullptr);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The number of successes and the stored count must both be 500. If only the first were higher,
  // a message would have been allowed without being counted.
  EXPECT_EQ(counted.load(), 500);
  EXPECT_EQ(Slot(ReadFile(VaspDir("capped") + "2027.QTA"), DayOfYearIndex(2027, 6, 15)), 500u);
  // Checks count nothing.
  EXPECT_FALSE(CheckVaspInQuota("VASP:capped", 1, true, nullptr));
}

}  // namespace
