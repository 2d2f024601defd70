#include "control/model/user_dialogs.h"

#include <fcntl.h>

#include <atomic>
#include <cstdio>

#include "control/model/sms_users_page.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/account_files.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"

namespace control {

namespace {

constexpr char kSection[] = "PARLEN";
constexpr char kRoutingSection[] = "Inbound SMS Routing";
constexpr char kDebugTag[] = "Edit User";
constexpr uint32_t kCreditLockBudgetMs = 60000;
constexpr size_t kRoutingLimit = 32767;
constexpr uint8_t kWebMenuAll = 176;
constexpr int kFirstStatsYear = 2000;

std::atomic<uint32_t> g_credit_budget_ms{0};
std::atomic<time_t (*)()> g_clock{nullptr};

const char* const kMonthNames[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};

platform::LocalTime Today() {
  time_t (*clock)() = g_clock.load();
  return platform::ToLocalTime(clock ? clock() : ::time(nullptr));
}

// The user's counter file of year; false when it does not open. Missing bytes read as zero.
bool ReadQuotaFile(std::string_view user, int year, DailyCounterBuffer* counters) {
  counters->fill(0);
  if (!IsAccountDirectoryName(user)) return false;
  char name[32];
  std::snprintf(name, sizeof name, "%d.QTA", year);
  const std::string path = GetUsersDirectory(user) + name;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  return ReadAccountFileFromStart(fd.get(), counters->data(), counters->size()) >= 0;
}

// The decimal value of a limit field; text that is no number gives 0.
uint32_t LimitValue(const std::string& text) {
  uint64_t value = 0;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > 0xffffffffull) return 0xffffffffu;
  }
  return static_cast<uint32_t>(value);
}

bool StartsWithDigit(const std::string& text) {
  return !text.empty() && text[0] >= '0' && text[0] <= '9';
}

}  // namespace

int64_t CheckCreditLimit(std::string_view user, std::string* message, int64_t amount,
                         bool read_only, bool* unavailable) {
  if (unavailable) *unavailable = false;
  const uint32_t budget = g_credit_budget_ms.load();
  const CreditFileOutcome outcome =
      ApplyUserCreditFile(user, amount, read_only ? kCreditCheckOnly : kCreditDebit,
                          budget ? budget : kCreditLockBudgetMs);
  if (outcome.unavailable) {
    if (unavailable) *unavailable = true;
    return kNoCreditControl;
  }
  if (message && !outcome.limit_text.empty()) *message = outcome.limit_text;
  return outcome.result;
}

void SetCreditLockBudgetForTests(uint32_t ms) {
  g_credit_budget_ms = ms;
}

UserQuota ReadUserQuota(std::string_view user) {
  UserQuota quota;
  const platform::LocalTime now = Today();
  DailyCounterBuffer counters;
  if (!ReadQuotaFile(user, now.year, &counters)) return quota;
  quota.today = GetDailyCounter(counters, DayOfYearIndex(now.year, now.month, now.day));
  const int first = DayOfYearIndex(now.year, now.month, 1);
  const int last = DayOfYearIndex(now.year, now.month, CounterDaysInMonth(now.year, now.month));
  for (int i = first; i <= last; ++i) quota.month += GetDailyCounter(counters, i);
  return quota;
}

void SetUserDialogClockForTests(time_t (*now)()) {
  g_clock = now;
}

std::vector<std::string> UserStatsLines(std::string_view user) {
  std::vector<std::string> lines;
  const int this_year = Today().year;
  char line[160];
  for (int year = kFirstStatsYear; year <= this_year; ++year) {
    DailyCounterBuffer counters;
    if (!ReadQuotaFile(user, year, &counters)) continue;
    for (int month = 1; month <= 12; ++month) {
      uint64_t total = 0;
      for (int day = 1; day <= CounterDaysInMonth(year, month); ++day) {
        const uint32_t count = GetDailyCounter(counters, DayOfYearIndex(year, month, day));
        if (count == 0) continue;
        std::snprintf(line, sizeof line, "%s %u, %d\t%u messages", kMonthNames[month - 1],
                      static_cast<unsigned>(day), year, count);
        lines.emplace_back(line);
        total += count;
      }
      if (total != 0) {
        std::snprintf(line, sizeof line, "   TOTAL - %s %d\t%u messages", kMonthNames[month - 1],
                      year, static_cast<unsigned>(total));
        lines.emplace_back(line);
      }
    }
  }
  return lines;
}

const std::vector<std::string>& UserInfoDialog::WebMenuEntries() {
  static const std::vector<std::string> kEntries = {"All Options Enabled", "Text SMS Only",
                                                    "SMS, MMS Only", "SMS, WAP Multimedia Only",
                                                    "SMS, MMS, WAP MM Only"};
  return kEntries;
}

uint8_t UserInfoDialog::WebMenuOption(int index) {
  if (index < 0 || index >= static_cast<int>(WebMenuEntries().size())) return kWebMenuAll;
  return static_cast<uint8_t>(kWebMenuAll + index);
}

size_t UserInfoDialog::MaxLength(Control c) {
  switch (c) {
    case kUserName:
    case kPassword:
    case kForcedSender:
      return 50;
    case kFullName:
      return 100;
    case kAllowedIp:
      return 49;
    case kSpeed:
      return 9;
    case kRouteAddresses:
      return kRoutingLimit;
    default:
      return 249;
  }
}

UserInfoDialog::UserInfoDialog(const SMSUserRecord& record, UserStoreHandle* store)
    : original_name_(GetRecordText(record.user_name, sizeof record.user_name)), store_(store) {
  const std::string ini = SMSIniGetFilename();
  text_[kUserName] = original_name_;
  text_[kPassword] = GetRecordText(record.password, sizeof record.password);
  text_[kFullName] = GetRecordText(record.full_name, sizeof record.full_name);
  checked_[kWebLogin] = record.web_login_disabled == 0;
  checked_[kSmppLogin] = record.smpp_login_enabled != 0;
  checked_[kSmtpLogin] = record.smtp_login_enabled != 0;
  if (checked_[kSmppLogin]) {
    if (!original_name_.empty()) {
      text_[kRouteAddresses] =
          quendal::IniGetString(ini, kRoutingSection, original_name_, "", kRoutingLimit + 1);
    }
    checked_[kRoute] = !text_[kRouteAddresses].empty();
    const std::string speed = GetRecordText(record.throttle, sizeof record.throttle);
    if (StartsWithDigit(speed)) {
      text_[kSpeed] = speed;
      checked_[kSpeedLimit] = true;
    }
  }

  checked_[kUseDefault] = record.limit_per_day == 0 || record.limit_per_month == 0;
  const std::string default_day = quendal::IniGetString(ini, kSection, "DefaultMsgLimitPerDay", "");
  const std::string default_month =
      default_day.empty() ? ""
                          : quendal::IniGetString(ini, kSection, "DefaultMsgLimitPerMonth", "");
  if (default_day.empty() || default_month.empty()) {
    // Without both defaults an account keeps limits of 0.
    checked_[kUseDefault] = true;
    use_default_forced_ = true;
  }
  text_[kDayLimit] =
      record.limit_per_day ? std::to_string(record.limit_per_day) : default_day;
  text_[kMonthLimit] =
      record.limit_per_month ? std::to_string(record.limit_per_month) : default_month;

  const UserQuota quota = ReadUserQuota(original_name_);
  if (quota.today) today_text_ = std::to_string(quota.today) + " today";
  if (quota.month) month_text_ = std::to_string(quota.month) + " this month";

  if (!original_name_.empty() && UserCreditFileExists(original_name_)) {
    bool unavailable = false;
    const int64_t balance = CheckCreditLimit(original_name_, nullptr, 0, true, &unavailable);
    balance_text_ = unavailable ? "balance unavailable" : FormatCredit(balance) + " credits";
    checked_[kCredit] = true;
  }

  text_[kAllowedIp] = GetRecordText(record.allowed_addresses, sizeof record.allowed_addresses)
                          .substr(0, MaxLength(kAllowedIp));
  text_[kForcedSender] = GetRecordText(record.forced_sender, sizeof record.forced_sender);
  const int option = record.web_menu_option;
  web_menu_index_ = option >= kWebMenuAll && option <= kWebMenuAll + 4 ? option - kWebMenuAll : 0;
}

bool UserInfoDialog::enabled(Control c) const {
  switch (c) {
    case kWebMenu:
      return checked_[kWebLogin];
    case kRoute:
    case kSpeedLimit:
      return checked_[kSmppLogin];
    case kRouteAddresses:
      return checked_[kSmppLogin] && checked_[kRoute];
    case kSpeed:
      return checked_[kSmppLogin] && checked_[kSpeedLimit];
    case kUseDefault:
      return !use_default_forced_;
    case kDayLimit:
    case kMonthLimit:
      return !checked_[kUseDefault];
    case kCreditsToAdd:
      return checked_[kCredit];
    default:
      return true;
  }
}

void UserInfoDialog::SetText(Control c, const std::string& text) {
  text_[c] = text.substr(0, MaxLength(c));
}

void UserInfoDialog::SetChecked(Control c, bool on) {
  if (c == kUseDefault && use_default_forced_) return;
  checked_[c] = on;
}

bool UserInfoDialog::Ok(SMSUserRecord* out, Prompter& prompter) {
  SMSUserRecord record{};
  const std::string name = text_[kUserName];
  SetRecordText(record.user_name, sizeof record.user_name, name);
  SetRecordText(record.password, sizeof record.password, text_[kPassword]);
  SetRecordText(record.full_name, sizeof record.full_name, text_[kFullName]);
  record.web_login_disabled = checked_[kWebLogin] ? 0 : 1;
  record.smpp_login_enabled = checked_[kSmppLogin] ? 1 : 0;
  record.smtp_login_enabled = checked_[kSmtpLogin] ? 1 : 0;
  if (!checked_[kUseDefault]) {
    record.limit_per_day = LimitValue(text_[kDayLimit]);
    record.limit_per_month = LimitValue(text_[kMonthLimit]);
  }

  if (name.empty()) {
    prompter.Ask("Field is required!", PromptButtons::kOk, PromptIcon::kError);
    return false;
  }
  // The name becomes a directory under UsersDir.
  std::string why;
  if (!IsSafeUserName(name, &why)) {
    prompter.Ask(why, PromptButtons::kOk, PromptIcon::kError);
    return false;
  }
  if (!EqualsNoCase(name, original_name_) && store_) {
    SMSUserRecord existing;
    if (SMSFindUserRecord(store_, name, &existing)) {
      prompter.Ask("User " + name + " is already defined.", PromptButtons::kOk,
                   PromptIcon::kError);
      return false;
    }
  }

  const std::string credit_user = original_name_.empty() ? name : original_name_;
  if (checked_[kCredit]) {
    CreateUserCreditFile(credit_user);
    const int64_t amount = ParseCreditAmount(text_[kCreditsToAdd]);
    if (amount != 0) {
      bool unavailable = false;
      CheckCreditLimit(credit_user, nullptr, -amount, false, &unavailable);
      if (unavailable) {
        DebugLog(kDebugTag, "Credits not added: the credit file is in use");
        prompter.Ask("Account " + credit_user +
                         ":  credit balance unavailable, no credits were added.  Please try "
                         "again later.",
                     PromptButtons::kOk, PromptIcon::kError);
        return false;
      }
      text_[kCreditsToAdd].clear();
    }
  } else {
    DeleteUserCreditFile(credit_user);
  }

  SetRecordText(record.allowed_addresses, MaxLength(kAllowedIp) + 1, text_[kAllowedIp]);
  SetRecordText(record.forced_sender, sizeof record.forced_sender, text_[kForcedSender]);
  record.web_menu_option = WebMenuOption(web_menu_index_);
  if (checked_[kSmppLogin] && checked_[kSpeedLimit] && StartsWithDigit(text_[kSpeed]))
    SetRecordText(record.throttle, sizeof record.throttle, text_[kSpeed]);
  *out = record;

  const std::string ini = SMSIniGetFilename();
  std::optional<std::string> route;
  if (checked_[kSmppLogin] && checked_[kRoute] && !text_[kRouteAddresses].empty())
    route = text_[kRouteAddresses];
  if (!quendal::IniWriteString(ini, kRoutingSection, name, route))
    DebugLog(kDebugTag, "The routing entry of an account cannot be written");
  return true;
}

}  // namespace control
