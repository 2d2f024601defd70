// Quota and credit files of real accounts in a temporary data root: limits, the quota text and
// its once-a-day alert, the credit modes and file forms, threads and processes charging one
// account, the cache write-back, credit amounts, string lists and interface error files.
#include "gateway/common/quotas_credits.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gateway/common/housekeeping.h"
#include "queue/interface_error_file.h"
#include "gateway/common/user_state.h"
#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "quendal/check_scope.h"
#include "quendal/ini_access.h"
#include "quendal/user_store.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "runtime/settings_record.h"
#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// States live as long as the process, so each test uses account names of its own.
std::string Fresh(const std::string& base) {
  // One counter serves every prefix, so qd1 may be followed by cm2, and no number is handed out
  // twice in a process. That also keeps the two variants of one test on separate accounts.
  static std::atomic<int> run{0};
  return base + std::to_string(++run);
}

// A plain value is enough here: the tests with several threads leave it alone once SetUp has set
// it.
time_t g_now = 0;
time_t FixedNow() {
  return g_now;
}
void SetToday(int year, int month, int day) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  // Noon keeps the time inside the wanted local day, so the day index and the year in the file
  // name come out as the test expects.
  t.hour = 12;
  g_now = platform::FromLocalTime(t);
}

// Gives the stored form of a balance, lowest byte first: 500 is 0x1F4, so the bytes are F4 01 and
// six zeros. The shift works on the unsigned value, so negative balances come out as two's
// complement.
std::string Bytes8(int64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i));
  return bytes;
}

// The inverse of Bytes8. It starts at the last, highest byte and shifts the others in below it. A
// file of another length fails the size check but is still converted, so the test goes on.
int64_t Stored8(const std::string& bytes) {
  EXPECT_EQ(bytes.size(), 8u);
  uint64_t value = 0;
  for (size_t i = bytes.size(); i > 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[i - 1]);
  return static_cast<int64_t>(value);
}

// Gives each test its own data root, INI files and a clock fixed at 31 March 2024, a leap year.
// The quota file is therefore 2024.QTA unless a test calls SetToday again.
class QuotasCreditsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings();
    SMSIniSetFilename(home_ / "PARLEN.INI");
    TolvexIniSetFilename(home_ / "TOLVEX.INI");
    // The recipient is needed for alerts to become mails that Mails() can count.
    WriteFile(home_ / "PARLEN.INI",
              "[PARLEN]\r\nAlertEMailRecip=ops@example.org\r\nDisableEventLog=Yes\r\n");
    WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\n");
    SMSIniFlushCache();
    ResetUniqueIdForTests();
    SetQuotaClockForTests(FixedNow);
    SetToday(2024, 3, 31);
  }
  void TearDown() override {
    // Close whatever the caches of this test hold (two passes: written, then idle).
    FlushUserQuotaFiles();
    FlushUserCreditFiles();
    FlushUserQuotaFiles();
    FlushUserCreditFiles();
    SetQuotaClockForTests(nullptr);
    // The budgets are process-wide. Without this, the short one set by the busy-file test would
    // make later tests give up on a lock too soon.
    SetQuotaCreditBudgetsForTests(30000, 60000);
    ResetUniqueIdForTests();
    Settings() = saved_;
  }

  std::string UserDir(const std::string& account) const {
    return home_.dir() + "USERS/" + account + "/";
  }
  std::string CreditPath(const std::string& account) const { return UserDir(account) + "SMS.CTR"; }
  void WriteCredit(const std::string& account, const std::string& bytes) const {
    std::filesystem::create_directories(UserDir(account));
    WriteFile(CreditPath(account), bytes);
  }
  // Counts the mails written so far in this test's root; tests compare it before and after a call.
  size_t Mails() const {
    size_t count = 0;
    for (const platform::DirEntry& e :
         platform::ListDirectory(home_.dir() + "TOLVEXOUT", "*.RFC")) {
      if (!e.is_dir) ++count;
    }
    return count;
  }
  // A counter file with the given (index, count) pairs.
  void WriteCounters(const std::string& path, std::vector<std::pair<int, uint32_t>> counts) const {
    // The buffer starts at zero, so days not listed read as no messages. The file is written in
    // full, replacing earlier counts.
    DailyCounterBuffer buffer{};
    for (auto [index, count] : counts) SetDailyCounter(buffer, index, count);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, std::string(buffer.begin(), buffer.end()));
  }
  uint32_t CounterIn(const std::string& path, int index) const {
    std::string data = ReadFile(path);
    DailyCounterBuffer buffer{};
    // Copies no more than either side holds, so a shorter file leaves the remaining days at 0 and
    // a longer one cannot overrun the buffer.
    std::memcpy(buffer.data(), data.data(), std::min(data.size(), buffer.size()));
    return GetDailyCounter(buffer, index);
  }

  TempDir home_;
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

// Both ways in: through the account's cache and through the per-call file variant.
enum class Variant { kCached, kUncached };
const Variant kVariants[] = {Variant::kCached, Variant::kUncached};
const char* Name(Variant v) {
  return v == Variant::kCached ? "cached" : "uncached";
}

// The cached way first acquires and releases the account's state. The state outlives the release,
// so CheckUserQuota then finds it and works through its cache. The other way opens the file for
// this one call.
bool Quota(Variant v, const std::string& account, std::string* error, uint32_t n, bool check) {
  if (v == Variant::kCached) {
    UserState* state = AcquireUserState(account);
    EXPECT_NE(state, nullptr);
    ReleaseUserState(state);
    return CheckUserQuota(account, error, n, check);
  }
  return CheckUserQuotaFile(account, error, n, check);
}

// Same split as Quota, for charges. The result is the balance left in thousandths, a negative
// value for a refusal, or kNoCreditControl when the account has no credit file.
int64_t Credit(Variant v, const std::string& account, std::string* error, int64_t amount,
               int mode) {
  if (v == Variant::kCached) {
    UserState* state = AcquireUserState(account);
    EXPECT_NE(state, nullptr);
    ReleaseUserState(state);
    return AdjustUserCreditBalance(account, error, amount, mode);
  }
  return ApplyUserCreditFile(account, error, amount, mode);
}

TEST(CreditAmounts, ParseAndFormatUpToThreeDecimals) {
  struct Case {
    const char* text;
    int64_t value;
  };
  // Amounts are thousandths of a credit. Digits past the third are cut, not rounded, so 1.2345
  // gives 1234. Text without any digits, empty or a lone minus, means one credit, but abc means 0.
  // Parsing stops at the first odd character, so 3.x5 is 3000.
  const Case parsed[] = {{"2", 2000},         {"0.5", 500},   {"1.25", 1250}, {"-3", -3000},
                         {"", 1000},          {"-", 1000},    {"  7", 7000},  {"1.2345", 1234},
                         {"1.005", 1005},     {"3.x5", 3000}, {"abc", 0},     {".75", 750},
                         {"12credits", 12000}};
  for (const Case& c : parsed) EXPECT_EQ(ParseCredit(c.text), c.value) << '"' << c.text << '"';
  // Trailing zeros are dropped but inner ones are kept: 1050 becomes 1.05 and 1500 becomes 1.5.
  const Case formatted[] = {{"1.5", 1500}, {"1.05", 1050}, {"1.005", 1005}, {"2", 2000},
                            {"0", 0},      {"0.001", 1},   {"1.11", 1110},  {"12.345", 12345}};
  for (const Case& c : formatted) {
    EXPECT_EQ(FormatCredit(c.value), c.text);
    EXPECT_EQ(ParseCredit(FormatCredit(c.value)), c.value) << c.value;  // inverse for 0 or more
  }
  EXPECT_EQ(FormatCredit(-1500), "-1.5");
}

TEST(CreditAmounts, RouteChargesAndMessageCost) {
  const StringList recipients = {"+4410", "+4411", "+4412"};
  const StringList charges = {"0.5", "", "2"};
  EXPECT_EQ(GetRecipientRouteCharge(&charges, 0), 500);
  EXPECT_EQ(GetRecipientRouteCharge(&charges, 1), 1000);  // empty entry
  EXPECT_EQ(GetRecipientRouteCharge(&charges, 3), 1000);  // missing entry
  EXPECT_EQ(GetRecipientRouteCharge(nullptr, 0), 1000);
  // The cost is the sum of the route charges times the message parts: (500 + 1000 + 2000) * 2 =
  // 7000. Without a list each recipient costs 1000, so 3 * 1000 * 3 = 9000.
  EXPECT_EQ(GetMessageCreditCost(recipients, &charges, 2), 7000);
  EXPECT_EQ(GetMessageCreditCost(recipients, nullptr, 3), 9000);
  const StringList short_list = {"0.25"};
  // A list shorter than the recipients charges the rest at the default: 250 + 1000 + 1000 = 2250.
  EXPECT_EQ(GetMessageCreditCost(recipients, &short_list, 1), 2250);
}

TEST(StringLists, GetAtAndBeyondTheEndAndFirstWords) {
  StringList list;
  StringListAdd(list, "alpha one");
  StringListAdd(list, "");
  StringListAdd(list, "Gamma");
  EXPECT_EQ(StringListCount(&list), 3u);
  EXPECT_EQ(StringListCount(nullptr), 0u);
  EXPECT_EQ(StringListGet(&list, 0).value(), "alpha one");
  EXPECT_EQ(StringListGet(&list, 1).value(), "");
  EXPECT_EQ(StringListGet(&list, 2).value(), "Gamma");
  // The index equal to the count still gives a value, an empty string; only the one after it gives
  // none. Callers can therefore tell the end position from a position beyond it.
  ASSERT_TRUE(StringListGet(&list, 3).has_value());
  EXPECT_EQ(StringListGet(&list, 3).value(), "");
  EXPECT_FALSE(StringListGet(&list, 4).has_value());
  EXPECT_FALSE(StringListGet(nullptr, 0).has_value());

  // Only the first word of each side is compared, whole and without case. ALPHA two matches alpha
  // one, while alph is just a part of a word and one is a second word.
  EXPECT_TRUE(StringListHasWord(&list, "ALPHA two"));
  EXPECT_TRUE(StringListHasWord(&list, "gamma"));
  EXPECT_FALSE(StringListHasWord(&list, "alph"));
  EXPECT_FALSE(StringListHasWord(&list, "one"));
  EXPECT_FALSE(StringListHasWord(nullptr, "alpha"));

  ByteBuffer buffer;
  // The length is passed explicitly, so the zero byte in the middle is copied like any other and
  // the text added next follows it.
  BufferAppend(buffer, "ab\0c", 4);
  BufferAppendString(buffer, "de");
  EXPECT_EQ(buffer, std::string("ab\0cde", 6));
  EXPECT_EQ(buffer.c_str()[buffer.size()], '\0');
}

TEST_F(QuotasCreditsTest, LimitsComeFromTheRecordOnlyWhenBothDefaultsAreSet) {
  const std::string account = Fresh("lim");
  UserStoreHandle* store = nullptr;
  ASSERT_NE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite), 0);
  SMSUserRecord record{};
  SetRecordText(record.user_name, sizeof record.user_name, account);
  // Only the daily limit is set. The monthly one stays 0 from the zeroed record, which the last
  // case relies on.
  record.limit_per_day = 5;
  ASSERT_NE(SMSAddUser(store, record), 0);
  SMSCloseUserFile(store);

  struct Case {
    uint32_t day_default, month_default, daily, monthly;
  };
  // The record counts only when both defaults are nonzero. With 100 and 1000 its 5 replaces the
  // daily default, and its 0 leaves the monthly 1000 in force. With 100 and 0 its 5 is ignored,
  // and a default of 0 means unlimited.
  const Case cases[] = {
      {100, 0, 100, kUnlimitedMessages},  // the pair is not fully set: the record is not read
      {0, 0, kUnlimitedMessages, kUnlimitedMessages},
      {100, 1000, 5, 1000},  // the record's 0 monthly limit keeps the default
  };
  for (const Case& c : cases) {
    Settings().default_msg_limit_per_day = c.day_default;
    Settings().default_msg_limit_per_month = c.month_default;
    uint32_t daily = 0, monthly = 0;
    GetUserMessageLimits(account, &daily, &monthly);
    EXPECT_EQ(daily, c.daily) << c.day_default << "/" << c.month_default;
    EXPECT_EQ(monthly, c.monthly) << c.day_default << "/" << c.month_default;
  }
}

TEST_F(QuotasCreditsTest, DailyLimitRefusesWithTheTextAndOneAlertADay) {
  Settings().default_msg_limit_per_day = 10;
  for (Variant v : kVariants) {
    SCOPED_TRACE(Name(v));
    const std::string account = Fresh("qd");
    const std::string path = UserDir(account) + "2024.QTA";
    const int today = DayOfYearIndex(2024, 3, 31);
    // 8 of 10 are used, so 3 more would make 11 and are refused, while 2 more make exactly 10 and
    // pass.
    WriteCounters(path, {{today, 8}});
    const size_t mails_before = Mails();

    std::string error;
    EXPECT_FALSE(Quota(v, account, &error, 3, false));
    EXPECT_EQ(error, "Account " + account +
                         ":  message quota exceeded.  Account can send no more than 10 messages "
                         "per day.");
    // The refusal leaves QUOTA.ERR in the account's directory along with the mail. The later
    // refusal on the same day still fills in the error text but sends no second mail.
    EXPECT_TRUE(Exists(UserDir(account) + "QUOTA.ERR"));
    EXPECT_EQ(Mails(), mails_before + 1);
    EXPECT_EQ(CounterIn(path, today), 8u);  // a refusal counts nothing

    EXPECT_TRUE(Quota(v, account, &error, 2, true));  // check only
    EXPECT_EQ(CounterIn(path, today), 8u);
    EXPECT_TRUE(Quota(v, account, &error, 2, false));
    EXPECT_EQ(CounterIn(path, today), 10u);  // written through at once
    EXPECT_EQ(ReadFile(path).size(), kDailyCounterFileSize);

    error.clear();
    EXPECT_FALSE(Quota(v, account, &error, 1, false));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Mails(), mails_before + 1);  // the same day: no second mail
  }
}

TEST_F(QuotasCreditsTest, MonthCountOnTheLastDayOfMarchInALeapYear) {
  Settings().default_msg_limit_per_month = 10;
  for (Variant v : kVariants) {
    SCOPED_TRACE(Name(v));
    const std::string account = Fresh("qm");
    const std::string path = UserDir(account) + "2024.QTA";
    // Only March may count: 4 + 5 = 9, so 2 more exceed 10 and 1 more just fits. The 100s on 29
    // February and 1 April sit right at the month's edges, so a range one day off at either end
    // would refuse the second call too.
    WriteCounters(path, {{DayOfYearIndex(2024, 2, 29), 100},
                         {DayOfYearIndex(2024, 3, 1), 4},
                         {DayOfYearIndex(2024, 3, 31), 5},
                         {DayOfYearIndex(2024, 4, 1), 100}});
    std::string error;
    EXPECT_FALSE(Quota(v, account, &error, 2, true));
    EXPECT_EQ(error, "Account " + account +
                         ":  message quota exceeded.  Account can send no more than 10 messages "
                         "per month.");
    EXPECT_TRUE(Quota(v, account, &error, 1, false));
    EXPECT_EQ(CounterIn(path, DayOfYearIndex(2024, 3, 31)), 6u);
  }
}

TEST_F(QuotasCreditsTest, ExemptAccountsAndMissingFilesPass) {
  Settings().default_msg_limit_per_day = 1;
  std::string error;
  // 50 messages pass against a limit of 1, and no directory is made, so nothing was counted for
  // this account.
  EXPECT_TRUE(CheckUserQuota("LocalSystem", &error, 50, false));
  EXPECT_FALSE(Exists(UserDir("LocalSystem")));
  // A check-only call of an account with no file yet creates nothing.
  const std::string fresh = Fresh("qn");
  EXPECT_TRUE(CheckUserQuotaFile(fresh, &error, 1, true));
  EXPECT_FALSE(Exists(UserDir(fresh) + "2024.QTA"));
  // A name that would reach outside the users directory is never used as a path.
  EXPECT_TRUE(CheckUserQuotaFile("../outside", &error, 1, false));
  EXPECT_FALSE(Exists(home_.dir() + "outside"));

  const std::string account = Fresh("qx");
  WriteCounters(UserDir(account) + "2024.QTA", {{DayOfYearIndex(2024, 3, 31), 5}});
  // With quotas disabled the call passes though 5 already exceeds the limit of 1, and the stored
  // count stays as it was.
  Settings().disable_user_quota = true;
  EXPECT_TRUE(CheckUserQuota(account, &error, 1, false));
  EXPECT_EQ(CounterIn(UserDir(account) + "2024.QTA", DayOfYearIndex(2024, 3, 31)), 5u);
}

TEST_F(QuotasCreditsTest, CachedQuotaMovesToTheNewYearsFile) {
  const std::string account = Fresh("qy");
  SetToday(2024, 12, 31);
  EXPECT_TRUE(Quota(Variant::kCached, account, nullptr, 3, false));
  // The state still holds last year's file here, so the next count has to switch to the new one
  // first.
  SetToday(2025, 1, 1);
  EXPECT_TRUE(Quota(Variant::kCached, account, nullptr, 4, false));
  EXPECT_EQ(CounterIn(UserDir(account) + "2024.QTA", DayOfYearIndex(2024, 12, 31)), 3u);
  EXPECT_EQ(CounterIn(UserDir(account) + "2025.QTA", 0), 4u);
  // Had the cached buffer gone on serving the old file, the 4 would have landed on the first day
  // of 2024.
  EXPECT_EQ(CounterIn(UserDir(account) + "2024.QTA", 0), 0u);
}

// The account's cached quota file is rewritten in place at once, and a file another program
// renames over it or removes is followed within a short while (not at every count).
TEST_F(QuotasCreditsTest, ACachedQuotaFileReplacedOrRemovedBesideTheGatewayIsFollowed) {
  Settings().default_msg_limit_per_day = 10;
  const std::string account = Fresh("qr");
  const std::string path = UserDir(account) + "2024.QTA";
  const int today = DayOfYearIndex(2024, 3, 31);
  EXPECT_TRUE(Quota(Variant::kCached, account, nullptr, 2, false));
  EXPECT_EQ(CounterIn(path, today), 2u);

  // The replacement is renamed into place, so the path names a new file while an open descriptor
  // still refers to the old one. Its count of 10 uses up the limit, so a refusal shows that the
  // switch was noticed.
  WriteCounters(path + ".new", {{today, 10}});
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  // Polls with check-only calls, so the repeated tries do not change the count.
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return !CheckUserQuota(account, nullptr, 1, true); }, std::chrono::seconds(2)));
  EXPECT_EQ(CounterIn(path, today), 10u);

  // With the file gone the count starts again from 0, so a check for 1 passes once this is
  // noticed, and the 3 counted after it are all the new file holds.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return CheckUserQuota(account, nullptr, 1, true); }, std::chrono::seconds(2)));
  EXPECT_TRUE(CheckUserQuota(account, nullptr, 3, false));
  EXPECT_EQ(CounterIn(path, today), 3u);
}

TEST_F(QuotasCreditsTest, OlderFourByteCreditFileIsRewrittenInTheEightByteForm) {
  for (Variant v : kVariants) {
    SCOPED_TRACE(Name(v));
    const std::string account = Fresh("c4");
    // The older form is a 32-bit count of whole credits, lowest byte first. Its 7 is read as 7000
    // thousandths, and the first debit stores the rest in 8 bytes: 7000 - 1500 = 5500.
    WriteCredit(account, std::string("\x07\x00\x00\x00", 4));
    EXPECT_EQ(Credit(v, account, nullptr, 0, kCreditCheckOnly), 7000);
    EXPECT_EQ(ReadFile(CreditPath(account)).size(), 4u);  // a check writes nothing
    EXPECT_EQ(Credit(v, account, nullptr, 1500, kCreditDebit), 5500);
    EXPECT_EQ(Stored8(ReadFile(CreditPath(account))), 5500);
    // This call counts in whole credits: 2 units take 2000 from 5500, and the 3500 left are
    // reported as 3, with the remainder dropped. The file keeps the exact 3500.
    EXPECT_EQ(ApplyUserCreditUnits(account, nullptr, 2, kCreditDebit), 3);  // 3500 left
    EXPECT_EQ(Stored8(ReadFile(CreditPath(account))), 3500);
  }
}

TEST_F(QuotasCreditsTest, ChargeModesAndOddFiles) {
  struct Case {
    const char* what;
    std::string stored;
    int64_t amount;
    int mode;
    int64_t result;
    std::string after;  // file contents afterwards
    bool refused_text;
  };
  // Balances are in thousandths. When the amount is not covered, the result is the balance minus
  // the amount, 500 - 2000 = -1500, in all three modes. They differ in what is stored:
  // kCreditDebit takes what is there and stores 0, the other two leave the file alone.
  const std::string k500 = Bytes8(500);
  const std::string k5000 = Bytes8(5000);
  const Case cases[] = {
      {"mode 2 below the amount stores 0", k500, 2000, kCreditDebit, -1500, Bytes8(0), true},
      {"mode 3 below the amount stores nothing", k500, 2000, kCreditDebitIfCovered, -1500, k500,
       true},
      {"mode 1 below the amount", k500, 2000, kCreditCheckOnly, -1500, k500, true},
      {"mode 2 covered", k5000, 2000, kCreditDebit, 3000, Bytes8(3000), false},
      {"mode 3 covered", k5000, 2000, kCreditDebitIfCovered, 3000, Bytes8(3000), false},
      {"mode 1 covered", k5000, 2000, kCreditCheckOnly, 3000, k5000, false},
      {"mode 3 exactly used up", k5000, 5000, kCreditDebitIfCovered, 0, Bytes8(0), false},
      {"a negative amount adds credit", k500, -1500, kCreditDebit, 2000, Bytes8(2000), false},
      {"a negative balance reads as 0", Bytes8(-700), 0, kCreditDebit, 0, Bytes8(0), false},
      {"an empty file reads as 0", "", 1, kCreditDebitIfCovered, -1, "", true},
      {"3 bytes read as 0", "abc", 0, kCreditDebit, 0, Bytes8(0), false},
      {"6 bytes read as 0", "abcdef", 1, kCreditCheckOnly, -1, "abcdef", true},
  };
  for (Variant v : kVariants) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(v)) + ": " + c.what);
      // Each case needs an account of its own, because a QUOTA.ERR left by an earlier refusal
      // would upset the last check.
      const std::string account = Fresh("cm");
      WriteCredit(account, c.stored);
      std::string error;
      EXPECT_EQ(Credit(v, account, &error, c.amount, c.mode), c.result);
      EXPECT_EQ(ReadFile(CreditPath(account)), c.after);
      EXPECT_EQ(error, c.refused_text ? "Account " + account + ":  credit limit exceeded." : "");
      EXPECT_EQ(Exists(UserDir(account) + "QUOTA.ERR"), c.refused_text);
    }
  }
}

TEST_F(QuotasCreditsTest, AccountsWithoutCreditFileAreNeverRefused) {
  const std::string account = Fresh("cn");
  for (Variant v : kVariants) {
    EXPECT_EQ(Credit(v, account, nullptr, 5000, kCreditDebit), kNoCreditControl);
    EXPECT_EQ(Credit(v, "localsystem", nullptr, 5000, kCreditDebit), kNoCreditControl);
  }
  EXPECT_FALSE(IsUserCreditEnabled(account));
  // Being asked about credit must not create a directory for an account that had none.
  EXPECT_FALSE(Exists(UserDir(account)));

  // Enabled: an empty file, a balance of 0; a cached open file follows a later disable.
  ASSERT_TRUE(EnableUserCredit(account));
  EXPECT_TRUE(IsUserCreditEnabled(account));
  EXPECT_EQ(ReadFile(CreditPath(account)), "");
  // A negative debit adds credit, so the new empty file goes from 0 to 4000. It also leaves the
  // file open in the cache for the disable that follows.
  EXPECT_EQ(Credit(Variant::kCached, account, nullptr, -4000, kCreditDebit), 4000);
  ASSERT_TRUE(DisableUserCredit(account));
  EXPECT_FALSE(IsUserCreditEnabled(account));
  EXPECT_EQ(Credit(Variant::kCached, account, nullptr, 1000, kCreditDebit), kNoCreditControl);
  EXPECT_FALSE(Exists(CreditPath(account)));

  // Deleted and made again behind the cache's back: the new file counts.
  EXPECT_EQ(Credit(Variant::kCached, account, nullptr, 0, kCreditCheckOnly), kNoCreditControl);
  WriteCredit(account, Bytes8(9000));
  // 9000 - 1000 = 8000 shows that the cache dropped its note of the missing file and read the new
  // one.
  EXPECT_EQ(Credit(Variant::kCached, account, nullptr, 1000, kCreditDebit), 8000);
  ::unlink(CreditPath(account).c_str());
  WriteCredit(account, Bytes8(100));
  EXPECT_EQ(Credit(Variant::kCached, account, nullptr, 0, kCreditCheckOnly), 100);
}

TEST_F(QuotasCreditsTest, OneSubmissionLooksForAMissingCreditFileOnceTheNextAgain) {
  const std::string account = Fresh("cs");
  for (Variant v : kVariants) {
    {
      // The scope stands for one submission. The absence found by the first call holds until the
      // scope ends, so the check and the later debit agree even if a file appears between them.
      quendal::FileCheckScope submission;
      EXPECT_EQ(Credit(v, account, nullptr, 0, kCreditCheckOnly), kNoCreditControl);
      WriteCredit(account, Bytes8(9000));
      // Checked without a file, so the same submission is not debited either.
      EXPECT_EQ(Credit(v, account, nullptr, 1000, kCreditDebitIfCovered), kNoCreditControl);
    }
    {
      // A new scope looks again and finds the 9000, so this submission is checked and debited in
      // full.
      quendal::FileCheckScope next;
      EXPECT_EQ(Credit(v, account, nullptr, 0, kCreditCheckOnly), 9000);
      EXPECT_EQ(Credit(v, account, nullptr, 1000, kCreditDebitIfCovered), 8000);
    }
    ASSERT_TRUE(DisableUserCredit(account));
    {
      // A unit that enables credit control itself (an account page, say) charges the new file.
      quendal::FileCheckScope page;
      EXPECT_EQ(Credit(v, account, nullptr, 0, kCreditCheckOnly), kNoCreditControl);
      // Unlike the file written directly above, one made by EnableUserCredit is seen inside the
      // same scope. Otherwise the 2000 added next would be lost.
      ASSERT_TRUE(EnableUserCredit(account));
      EXPECT_EQ(Credit(v, account, nullptr, -2000, kCreditDebit), 2000);
    }
    ASSERT_TRUE(DisableUserCredit(account));
  }
}

// An account found without a credit file is not looked at again while its folder stays as it
// was; a credit file another program makes there, written in place or renamed in, counts from
// the next submission on, and one removed behind the cache's back stops counting.
TEST_F(QuotasCreditsTest, ACreditFileMadeBesideTheGatewayCountsFromTheNextSubmission) {
  const std::string account = Fresh("cm");
  std::filesystem::create_directories(UserDir(account));
  auto settled = [&] {
    platform::DirectoryStamp stamp;
    return platform::StampDirectory(UserDir(account), &stamp) && platform::IsSettled(stamp);
  };
  struct Case {
    const char* how;
    bool rename_in;
  };
  for (const Case& c : {Case{"written in place", false}, Case{"renamed in", true}}) {
    SCOPED_TRACE(c.how);
    // Waits until the folder's stamp counts as settled, so the submissions that follow meet a
    // folder that is not changing, the state in which the absence can be remembered.
    ASSERT_TRUE(testing_support::WaitFor(settled));
    // Repeated so that the later submissions can use the absence remembered from the first. Each
    // round has its own scope, so it is not just one scope's memory that is tested.
    for (int n = 0; n < 3; ++n) {
      quendal::FileCheckScope submission;
      EXPECT_EQ(Credit(Variant::kCached, account, nullptr, 0, kCreditCheckOnly), kNoCreditControl);
      EXPECT_EQ(Credit(Variant::kCached, account, nullptr, 1000, kCreditDebitIfCovered),
                kNoCreditControl);
    }
    if (c.rename_in) {
      // Written in the data root, outside the account's folder, so the rename is the only change
      // the folder sees and the file appears there complete.
      const std::string made = home_.dir() + "SMS.CTR.new";
      WriteFile(made, Bytes8(9000));
      ASSERT_EQ(::rename(made.c_str(), CreditPath(account).c_str()), 0);
    } else {
      WriteCredit(account, Bytes8(9000));
    }
    {
      quendal::FileCheckScope submission;
      EXPECT_EQ(Credit(Variant::kCached, account, nullptr, 0, kCreditCheckOnly), 9000);
      EXPECT_EQ(Credit(Variant::kCached, account, nullptr, 1000, kCreditDebitIfCovered), 8000);
    }
    ASSERT_EQ(::unlink(CreditPath(account).c_str()), 0);
    // No scope is open here, so the removal is noticed at once. It also clears the way for the
    // second case.
    EXPECT_EQ(Credit(Variant::kCached, account, nullptr, 1000, kCreditDebit), kNoCreditControl);
  }
}

TEST_F(QuotasCreditsTest, BusyCreditFileRefusesForNowWithOneAlertADay) {
  // Only the second budget shrinks, from 60000 to 50, so a charge gives up on the locked file
  // quickly instead of holding up the test.
  SetQuotaCreditBudgetsForTests(30000, 50);
  for (Variant v : kVariants) {
    SCOPED_TRACE(Name(v));
    const std::string account = Fresh("cb");
    WriteCredit(account, Bytes8(10000));
    int holder = ::open(CreditPath(account).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // flock belongs to the open file description, so this lock shuts out the gateway's own handles
    // although they are in the same process. Closing holder releases it, and the next charge goes
    // through.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    std::string error;
    EXPECT_EQ(Credit(v, account, &error, 1000, kCreditDebit), -1);
    EXPECT_EQ(error,
              "Please try again later.  Account " + account + ":  credit balance unavailable.");
    EXPECT_EQ(ApplyUserCreditUnits(account, nullptr, 1, kCreditCheckOnly), -1);
    ::close(holder);
    EXPECT_EQ(Credit(v, account, &error, 1000, kCreditDebit), 9000);
  }
  // This marker lies in the data root, not in an account's directory, so the two accounts used
  // here share one alert for the day.
  EXPECT_TRUE(Exists(home_.dir() + "CREDIT.ERR"));
  EXPECT_EQ(Mails(), 1u);  // four refusals, one alert
}

TEST_F(QuotasCreditsTest, EightThreadsDebitingOneAccountKeepTheExactBalance) {
  const std::string account = Fresh("ct");
  WriteCredit(account, Bytes8(1000000));
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < 8; ++t) {
    // Half through the account's cache, half through their own handles.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        int64_t left = Credit(t % 2 ? Variant::kCached : Variant::kUncached, account, nullptr, 7,
                              kCreditDebitIfCovered);
        if (left < 0) ++refused;
        // Each thread also runs flush passes between its debits, so files are closed and reopened
        // while the others are charging. No debit may be lost or applied twice.
        if (i % 100 == 0) FlushUserCreditFiles();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  // 8 * 1000 * 7 = 56000 leaves 944000. The balance covers every debit, so any refusal would also
  // be an error.
  EXPECT_EQ(Stored8(ReadFile(CreditPath(account))), 1000000 - 8 * 1000 * 7);
}

TEST_F(QuotasCreditsTest, TwoProcessesDebitingOneAccountKeepTheExactBalance) {
  const std::string credit_account = Fresh("cp");
  const std::string quota_account = Fresh("qp");
  WriteCredit(credit_account, Bytes8(100000));
  // Forked before this process opens either file, so no open file description is shared.
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ends through _exit, which skips destructors and the fixture's teardown. Otherwise
    // it would delete the temporary directory the parent still needs.
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < 1000; ++i) {
        // Adding p shifts the pattern between the two processes, so both ways of charging overlap.
        // Two calls in three go through the cache.
        const Variant v = (i + p) % 3 ? Variant::kCached : Variant::kUncached;
        // The call stands before the && so that it is made even after an earlier failure; skipped
        // charges would falsify the totals checked below.
        ok = Credit(v, credit_account, nullptr, 3, kCreditDebit) >= 0 && ok;
        ok = Quota(v, quota_account, nullptr, 1, false) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 2 * 1000 * 3 = 6000 leaves 94000, and the 2 * 1000 counted messages give 2000. A lost update
  // would leave too much credit or too few messages.
  EXPECT_EQ(Stored8(ReadFile(CreditPath(credit_account))), 100000 - 2 * 1000 * 3);
  EXPECT_EQ(CounterIn(UserDir(quota_account) + "2024.QTA", DayOfYearIndex(2024, 3, 31)), 2000u);
}

TEST_F(QuotasCreditsTest, CachedFilesCloseWhenIdleAndAtLeastEveryNinthPass) {
  const std::string account = Fresh("cf");
  WriteCredit(account, Bytes8(100000));
  // The pointer may be used after the release because states live as long as the process; it is
  // how the test sees whether the files are open.
  UserState* state = AcquireUserState(account);
  ASSERT_NE(state, nullptr);
  ReleaseUserState(state);

  EXPECT_EQ(AdjustUserCreditBalance(account, nullptr, 1, kCreditDebit), 99999);
  EXPECT_TRUE(state->credit.file.valid());
  FlushUserCreditFiles();  // written in this pass: stays open
  EXPECT_TRUE(state->credit.file.valid());
  FlushUserCreditFiles();  // idle: closed
  EXPECT_FALSE(state->credit.file.valid());

  // Every pass follows a debit, so the file is never idle. It stays open through pass 8 and is
  // closed by pass 9 all the same.
  for (int pass = 1; pass <= 9; ++pass) {
    AdjustUserCreditBalance(account, nullptr, 1, kCreditDebit);
    FlushUserCreditFiles();
    EXPECT_EQ(state->credit.file.valid(), pass < 9) << pass;
  }

  EXPECT_TRUE(CheckUserQuota(account, nullptr, 1, false));
  EXPECT_TRUE(state->quota.file.valid());
  // Another program changes the file while this cache holds it open: the next count builds on
  // that change, and no pass writes the cached copy back over it.
  const std::string path = UserDir(account) + "2024.QTA";
  const int today = DayOfYearIndex(2024, 3, 31);
  EXPECT_EQ(CounterIn(path, today), 1u);
  // The cache has counted 1 and the file now says 40. The next count must give 41; a 2 would mean
  // that the cached copy had overwritten the other program's change.
  WriteCounters(path, {{today, 40}});
  EXPECT_TRUE(CheckUserQuota(account, nullptr, 1, false));
  FlushUserQuotaFiles();
  EXPECT_TRUE(state->quota.file.valid());
  FlushUserQuotaFiles();
  EXPECT_FALSE(state->quota.file.valid());
  EXPECT_EQ(CounterIn(path, today), 41u);
}

TEST_F(QuotasCreditsTest, InterfaceErrorFileIsWrittenReadAndRemoved) {
  const std::string name = "UCP - host:5000";
  const std::string path = home_.dir() + "UCP - host-5000.ERR";
  EXPECT_EQ(InterfaceErrorFilePath(name), path);
  // Colons, slashes and backslashes turn into hyphens, so a connection name cannot lead into
  // another directory.
  EXPECT_EQ(InterfaceErrorFilePath("a/b\\c"), home_.dir() + "a-b-c.ERR");
  EXPECT_EQ(ReadConnectionError(name), "");

  WriteErrorStatusFile(name, "Unable to connect to host:5000 - a longer first text");
  // The second text is shorter than the first, so an overwrite without truncation would leave the
  // tail of the old one behind.
  WriteErrorStatusFile(name, "Login failed");
  EXPECT_EQ(ReadFile(path), "Login failed");  // the old longer text is gone, no line end
  EXPECT_EQ(ReadConnectionError(name), "Login failed");

  WriteErrorStatusFile(name, std::string(400, 'e'));
  // Reading returns at most 250 characters, although 400 were passed in.
  EXPECT_EQ(ReadConnectionError(name), std::string(250, 'e'));

  // An empty text means that the error is over: the file is deleted, and reading gives an empty
  // string again.
  WriteErrorStatusFile(name, "");
  EXPECT_FALSE(Exists(path));
  WriteErrorStatusFile(name, "");  // nothing to delete: no harm
  EXPECT_EQ(ReadConnectionError(name), "");
}

}  // namespace
