// The account and statistics dialogs against a real user store and credit and quota files in a
// temp data root: credit amounts, the legacy balance, the limit text, a file held locked, the
// name checks, routing and speed, the default limits, month counts and statistics lines.
#include "control/model/user_dialogs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "control_test_support.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "queue/account_files.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"

namespace {

using control::UserInfoDialog;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

time_t g_now = 0;
time_t TestNow() {
  return g_now;
}

time_t LocalNoon(int year, int month, int day) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = 12;
  return platform::FromLocalTime(t);
}

class UserDialogsTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    ASSERT_TRUE(SMSOpenUserFile(&store_, kUserStoreRead | kUserStoreWrite));
  }
  void TearDown() override {
    control::SetCreditLockBudgetForTests(0);
    control::SetUserDialogClockForTests(nullptr);
    if (store_) SMSCloseUserFile(store_);
    ControlTest::TearDown();
  }
  static SMSUserRecord Record(const std::string& name) {
    SMSUserRecord r{};
    SetRecordText(r.user_name, sizeof r.user_name, name);
    SetRecordText(r.password, sizeof r.password, "pw");
    return r;
  }
  static std::string UserDir(const std::string& user) {
    const std::string dir = GetUsersDirectory(user);
    EXPECT_TRUE(platform::MakeDirectories(dir));
    return dir;
  }
  std::string CreditFile(const std::string& user) { return UserDir(user) + "SMS.CTR"; }
  void WriteBytes(const std::string& path, const std::string& bytes) { WriteFile(path, bytes); }
  static std::string Balance8(int64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
    return s;
  }
  void WriteQuota(const std::string& user, int year,
                  const std::vector<std::pair<int, uint32_t>>& counts) {
    DailyCounterBuffer buffer{};
    for (const auto& [index, n] : counts) SetDailyCounter(buffer, index, n);
    WriteFile(UserDir(user) + std::to_string(year) + ".QTA",
              std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
  }
  std::string Routing(const std::string& user) {
    quendal::IniFlushCache();
    return quendal::IniGetString(parlen_ini(), "Inbound SMS Routing", user, "");
  }

  UserStoreHandle* store_ = nullptr;
};

TEST_F(UserDialogsTest, CreditAmountsParseToThousandths) {
  const struct {
    const char* text;
    int64_t thousandths;
  } cases[] = {{"2.5", 2500}, {"0.015", 15}, {".5", 500},  {"-1", -1000}, {"", 0},
               {"  3", 3000}, {"1.2345", 1234}, {"x", 0}, {"1.x5", 1000}};
  for (const auto& c : cases) EXPECT_EQ(ParseCreditAmount(c.text), c.thousandths) << c.text;
  // The gateway's charges keep their default of one credit for an empty text.
  EXPECT_EQ(ParseCredit(""), 1000);
  EXPECT_EQ(FormatCredit(3500), "3.5");
}

TEST_F(UserDialogsTest, LegacyBalanceBecomesEightBytesAndTheLimitRefuses) {
  WriteBytes(CreditFile("bob"), std::string("\x07\x00\x00\x00", 4));
  EXPECT_EQ(control::CheckCreditLimit("bob", nullptr, 0, true), 7000);
  EXPECT_EQ(control::CheckCreditLimit("bob", nullptr, -2500, false), 9500);
  EXPECT_EQ(ReadFile(CreditFile("bob")), Balance8(9500));

  WriteBytes(CreditFile("bob"), Balance8(1000));
  std::string message;
  EXPECT_EQ(control::CheckCreditLimit("bob", &message, 1500, false), -500);
  EXPECT_EQ(message, "Account bob:  credit limit exceeded.");
  EXPECT_EQ(ReadFile(CreditFile("bob")), Balance8(0));

  // No credit control: localsystem and an account without SMS.CTR.
  EXPECT_EQ(control::CheckCreditLimit("LocalSystem", nullptr, 5000, false), 1000000);
  EXPECT_EQ(control::CheckCreditLimit("nocredit", nullptr, 5000, false), 1000000);
  EXPECT_FALSE(Exists(CreditFile("nocredit")));
}

TEST_F(UserDialogsTest, LockedCreditFileShowsUnavailableAndChangesNothing) {
  control::SetCreditLockBudgetForTests(200);
  ASSERT_TRUE(SMSAddUser(store_, Record("bob")));
  WriteBytes(CreditFile("bob"), Balance8(4000));
  platform::UniqueFd holder(::open(CreditFile("bob").c_str(), O_RDWR));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

  bool unavailable = false;
  EXPECT_EQ(control::CheckCreditLimit("bob", nullptr, -1000, false, &unavailable), 1000000);
  EXPECT_TRUE(unavailable);
  UserInfoDialog dialog(Record("bob"), store_);
  EXPECT_TRUE(dialog.checked(UserInfoDialog::kCredit));
  EXPECT_EQ(dialog.balance_text(), "balance unavailable");
  dialog.SetText(UserInfoDialog::kCreditsToAdd, "10");
  SMSUserRecord out{};
  EXPECT_FALSE(dialog.Ok(&out, prompter_));
  ASSERT_EQ(prompter_.asked.size(), 1u);
  EXPECT_NE(prompter_.asked[0].find("credit balance unavailable"), std::string::npos);
  EXPECT_EQ(ReadFile(CreditFile("bob")), Balance8(4000));

  ::flock(holder.get(), LOCK_UN);
  UserInfoDialog again(Record("bob"), store_);
  EXPECT_EQ(again.balance_text(), "4 credits");
  again.SetText(UserInfoDialog::kCreditsToAdd, "2.5");
  ASSERT_TRUE(again.Ok(&out, prompter_));
  EXPECT_EQ(ReadFile(CreditFile("bob")), Balance8(6500));
  EXPECT_EQ(UserInfoDialog(Record("bob"), store_).balance_text(), "6.5 credits");
}

TEST_F(UserDialogsTest, CreditBoxCreatesAndRemovesTheCreditFile) {
  ASSERT_TRUE(SMSAddUser(store_, Record("bob")));
  UserInfoDialog dialog(Record("bob"), store_);
  EXPECT_FALSE(dialog.checked(UserInfoDialog::kCredit));
  EXPECT_FALSE(dialog.enabled(UserInfoDialog::kCreditsToAdd));
  dialog.SetChecked(UserInfoDialog::kCredit, true);
  dialog.SetText(UserInfoDialog::kCreditsToAdd, "-5");  // never below 0
  SMSUserRecord out{};
  ASSERT_TRUE(dialog.Ok(&out, prompter_));
  EXPECT_EQ(ReadFile(CreditFile("bob")), Balance8(0));
  UserInfoDialog clear(Record("bob"), store_);
  EXPECT_EQ(clear.balance_text(), "0 credits");
  clear.SetChecked(UserInfoDialog::kCredit, false);
  ASSERT_TRUE(clear.Ok(&out, prompter_));
  EXPECT_FALSE(Exists(CreditFile("bob")));
}

TEST_F(UserDialogsTest, NamesAreCheckedBeforeAnythingIsWritten) {
  ASSERT_TRUE(SMSAddUser(store_, Record("bob")));
  const struct {
    const char* name;
    const char* message;
  } cases[] = {{"", "Field is required!"},
               {"BOB", "User BOB is already defined."},
               {"..", "A user name may not begin with \".\"."},
               {".x", "A user name may not begin with \".\"."},
               {"a/b", "A user name may not contain \"/\", \"\\\" or control characters."},
               {"a\\b", "A user name may not contain \"/\", \"\\\" or control characters."}};
  for (const auto& c : cases) {
    SMSUserRecord fresh{};
    UserInfoDialog dialog(fresh, store_);
    dialog.SetText(UserInfoDialog::kUserName, c.name);
    dialog.SetChecked(UserInfoDialog::kCredit, true);
    SMSUserRecord out{};
    prompter_.asked.clear();
    EXPECT_FALSE(dialog.Ok(&out, prompter_)) << c.name;
    ASSERT_EQ(prompter_.asked.size(), 1u) << c.name;
    EXPECT_EQ(prompter_.asked[0], c.message);
    EXPECT_EQ(prompter_.icons[0], control::PromptIcon::kError);
  }
  EXPECT_FALSE(Exists(home_ / "USERS/a"));
  EXPECT_FALSE(Exists(home_ / "SMS.CTR"));
  // The account's own name in another case is no clash.
  UserInfoDialog same(Record("bob"), store_);
  same.SetText(UserInfoDialog::kUserName, "Bob");
  SMSUserRecord out{};
  EXPECT_TRUE(same.Ok(&out, prompter_));
  EXPECT_EQ(GetRecordText(out.user_name, sizeof out.user_name), "Bob");
}

TEST_F(UserDialogsTest, FieldsRoundTripAndClearingSmppLoginDropsRoutingAndSpeed) {
  SMSUserRecord r = Record("bob");
  SetRecordText(r.full_name, sizeof r.full_name, "Bob Smith");
  r.smpp_login_enabled = 1;
  r.web_login_disabled = 1;
  SetRecordText(r.throttle, sizeof r.throttle, "5/10");
  SetRecordText(r.allowed_addresses, sizeof r.allowed_addresses, "127.0.0.*");
  r.web_menu_option = 178;
  r.reserved_327[0] = 9;  // not carried over
  ASSERT_TRUE(SMSAddUser(store_, r));
  ASSERT_TRUE(quendal::IniWriteString(parlen_ini(), "Inbound SMS Routing", "bob", "4477*"));

  UserInfoDialog dialog(r, store_);
  EXPECT_EQ(dialog.text(UserInfoDialog::kPassword), "pw");
  EXPECT_FALSE(dialog.checked(UserInfoDialog::kWebLogin));
  EXPECT_FALSE(dialog.enabled(UserInfoDialog::kWebMenu));
  EXPECT_TRUE(dialog.checked(UserInfoDialog::kRoute));
  EXPECT_EQ(dialog.text(UserInfoDialog::kRouteAddresses), "4477*");
  EXPECT_TRUE(dialog.checked(UserInfoDialog::kSpeedLimit));
  EXPECT_EQ(dialog.text(UserInfoDialog::kSpeed), "5/10");
  EXPECT_EQ(dialog.web_menu_index(), 2);
  SMSUserRecord out{};
  ASSERT_TRUE(dialog.Ok(&out, prompter_));
  EXPECT_EQ(GetRecordText(out.throttle, sizeof out.throttle), "5/10");
  EXPECT_EQ(int{out.web_menu_option}, 178);
  EXPECT_EQ(int{out.web_login_disabled}, 1);
  EXPECT_EQ(int{out.reserved_327[0]}, 0);
  EXPECT_EQ(GetRecordText(out.allowed_addresses, sizeof out.allowed_addresses), "127.0.0.*");
  EXPECT_EQ(Routing("bob"), "4477*");

  dialog.SetChecked(UserInfoDialog::kSmppLogin, false);
  EXPECT_FALSE(dialog.enabled(UserInfoDialog::kRoute));
  EXPECT_FALSE(dialog.enabled(UserInfoDialog::kSpeed));
  ASSERT_TRUE(dialog.Ok(&out, prompter_));
  EXPECT_EQ(int{out.smpp_login_enabled}, 0);
  EXPECT_EQ(GetRecordText(out.throttle, sizeof out.throttle), "");
  EXPECT_EQ(Routing("bob"), "");

  // A speed that does not begin with a digit is stored empty.
  dialog.SetChecked(UserInfoDialog::kSmppLogin, true);
  dialog.SetText(UserInfoDialog::kSpeed, "a5");
  ASSERT_TRUE(dialog.Ok(&out, prompter_));
  EXPECT_EQ(GetRecordText(out.throttle, sizeof out.throttle), "");
}

TEST_F(UserDialogsTest, UseDefaultIsForcedWithoutBothDefaultLimits) {
  SMSUserRecord r = Record("bob");
  r.limit_per_day = 100;
  r.limit_per_month = 2000;
  ASSERT_TRUE(quendal::IniWriteString(parlen_ini(), "PARLEN", "DefaultMsgLimitPerDay", "50"));
  {
    UserInfoDialog dialog(r, store_);
    EXPECT_TRUE(dialog.checked(UserInfoDialog::kUseDefault));
    EXPECT_FALSE(dialog.enabled(UserInfoDialog::kUseDefault));
    EXPECT_FALSE(dialog.enabled(UserInfoDialog::kDayLimit));
    dialog.SetChecked(UserInfoDialog::kUseDefault, false);  // stays ticked
    SMSUserRecord out{};
    ASSERT_TRUE(dialog.Ok(&out, prompter_));
    EXPECT_EQ(uint32_t{out.limit_per_day}, 0u);
    EXPECT_EQ(uint32_t{out.limit_per_month}, 0u);
  }
  ASSERT_TRUE(quendal::IniWriteString(parlen_ini(), "PARLEN", "DefaultMsgLimitPerMonth", "900"));
  quendal::IniFlushCache();
  UserInfoDialog dialog(r, store_);
  EXPECT_FALSE(dialog.checked(UserInfoDialog::kUseDefault));
  EXPECT_TRUE(dialog.enabled(UserInfoDialog::kDayLimit));
  EXPECT_EQ(dialog.text(UserInfoDialog::kDayLimit), "100");
  dialog.SetText(UserInfoDialog::kMonthLimit, "3000x");
  SMSUserRecord out{};
  ASSERT_TRUE(dialog.Ok(&out, prompter_));
  EXPECT_EQ(uint32_t{out.limit_per_day}, 100u);
  EXPECT_EQ(uint32_t{out.limit_per_month}, 3000u);
  // A monthly limit of 0 opens on the defaults, the day field keeping the record's value.
  r.limit_per_month = 0;
  UserInfoDialog half(r, store_);
  EXPECT_TRUE(half.checked(UserInfoDialog::kUseDefault));
  EXPECT_EQ(half.text(UserInfoDialog::kDayLimit), "100");
  EXPECT_EQ(half.text(UserInfoDialog::kMonthLimit), "900");
}

TEST_F(UserDialogsTest, MonthCountsAndStatisticsLinesComeFromTheQuotaFiles) {
  WriteQuota("bob", 2024, {{DayOfYearIndex(2024, 3, 1), 1}, {DayOfYearIndex(2024, 3, 31), 1},
                           {DayOfYearIndex(2024, 2, 29), 7}});
  for (int day : {1, 15, 31}) {
    g_now = LocalNoon(2024, 3, day);
    control::SetUserDialogClockForTests(TestNow);
    const control::UserQuota quota = control::ReadUserQuota("bob");
    EXPECT_EQ(quota.month, 2u) << day;
    UserInfoDialog dialog(Record("bob"), store_);
    EXPECT_EQ(dialog.month_text(), "2 this month");
    EXPECT_EQ(dialog.today_text(), day == 15 ? "" : "1 today");
  }

  WriteQuota("bob", 2003, {{DayOfYearIndex(2003, 2, 3), 5}});
  const std::vector<std::string> lines = control::UserStatsLines("bob");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "February 3, 2003\t5 messages");
  EXPECT_EQ(lines[1], "   TOTAL - February 2003\t5 messages");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "February 29, 2024\t7 messages"), 1);
  EXPECT_EQ(lines.back(), "   TOTAL - March 2024\t2 messages");
  EXPECT_TRUE(control::UserStatsLines("nobody").empty());
  EXPECT_TRUE(control::UserStatsLines("..").empty());
}

}  // namespace
