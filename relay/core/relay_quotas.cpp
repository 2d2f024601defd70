/*
 * Decides whether an account may send more messages, and books them when it may. Each check works
 * out a yearly counter file, a marker file for alerts and the limits, then passes them to
 * CheckCounterFile, which reads, judges and updates the counters under one lock. Credit balances
 * live in a separate file per user and are debited by CheckCreditLimit in the same read, judge and
 * write manner. The two sides fail differently: an unusable counter file lets messages pass, an
 * unusable credit file refuses them. For VASP senders the credit check runs inside the counter's
 * lock, so that both are booked or neither.
 */
#include "relay/core/relay_quotas.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "logs/alert_mail.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "quendal/ini_access.h"
#include "quendal/user_store.h"
#include "queue/account_files.h"
#include "queue/stats_counters.h"
#include "relay/core/relay_alerts.h"
#include "relay/core/relay_settings.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/file_routines.h"
#include "runtime/plugin_binding.h"
#include "runtime/security.h"
#include "runtime/vasp_accounts.h"
#include "runtime/vasp_directories.h"

namespace {

constexpr const char* kTag = "RelayQuotas";
constexpr std::string_view kVaspPrefix = "VASP:";

// Longest waits for the file lock of a counter file and of a credit file, in milliseconds. These
// and the hooks below are atomic because they can be replaced while other threads read them; a
// null hook means the built-in behaviour.
std::atomic<uint32_t> g_quota_budget_ms{30000};
std::atomic<uint32_t> g_credit_budget_ms{60000};
std::atomic<time_t (*)()> g_clock{nullptr};
std::atomic<VaspCreditCheck> g_vasp_credit{nullptr};
std::atomic<bool (*)(std::string_view, uint32_t*, uint32_t*)> g_mms_user_lookup{nullptr};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view WithoutVaspPrefix(std::string_view name) {
  return IsVaspAccount(name) ? name.substr(kVaspPrefix.size()) : name;
}

// A name that stands for one folder: nothing that climbs out of the folder above it.
bool IsFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

platform::LocalTime Today() {
  time_t (*clock)() = g_clock.load();
  return platform::ToLocalTime(clock ? clock() : ::time(nullptr));
}

// Zero, text that does not start with a number, and values too large for a limit all mean "no
// limit", so a limit of 0 cannot be used to block an account.
uint32_t LimitSetting(const std::string& value) {
  const unsigned long v = std::strtoul(value.c_str(), nullptr, 10);
  return v == 0 || v >= kRelayNoLimit ? kRelayNoLimit : static_cast<uint32_t>(v);
}

// Puts the number together byte by byte, so it depends neither on the machine's byte order nor on
// alignment; the record fields read with it start at odd offsets such as 207. The bytes 10 27 00
// 00 (hex) give 10000.
uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

platform::UniqueFd OpenAccountFile(const std::string& path, bool write, FileDisposition how) {
  FileOpenRequest request;
  request.read = true;
  request.write = write;
  request.share = FileShare::kShared;  // the flock taken per call does the excluding
  request.disposition = how;
  return CreateFileWithRetry(path, request, 0);
}

std::string VaspMarker(std::string_view account) {
  return GetVaspConfigDirectory() + "VASPIN/" + std::string(account) + "/QUOTA.ERR";
}

enum class QuotaKind { kGateway, kMmsUser, kVasp };

// The account is cut to 300 characters so that the limit and the period after it still fit into
// the 512-byte buffer. The precision is also what lets a string_view without a closing NUL be
// printed.
std::string QuotaText(QuotaKind kind, std::string_view account, uint32_t limit, bool daily) {
  const char* head = kind == QuotaKind::kGateway   ? "Account"
                     : kind == QuotaKind::kMmsUser ? "MMS Account"
                                                   : "VASP Account";
  const char* verb = kind == QuotaKind::kGateway ? "send" : "generate";
  char text[512];
  std::snprintf(text, sizeof text,
                "%s %.*s:  message quota exceeded.  Account can %s no more than %u messages "
                "per %s.",
                head, static_cast<int>(std::min<size_t>(account.size(), 300)), account.data(), verb,
                limit, daily ? "day" : "month");
  return text;
}

// What one check needs to know. The account is only a view, so the caller's string must outlive
// the check. Limits left at their defaults never refuse, which CheckVaspOutQuota relies on to
// count without judging.
struct QuotaFile {
  std::string path;
  std::string marker;
  QuotaKind kind;
  std::string_view account;  // as shown in the texts
  uint32_t daily = kRelayNoLimit;
  uint32_t monthly = kRelayNoLimit;
};

// Threads of this process take turns at a counter file here before its flock, which then
// only ever waits for other processes: a thread the flock refused would retry after a growing
// pause (up to 5 ms) while the file may long be free, and every submission of one account
// meets the same file. Checks share a turn as they share the flock; counts take it alone.
// Striped by path; the held region takes no other counter file.
std::shared_mutex& CounterFileTurn(const std::string& path) {
  static std::shared_mutex stripes[64];
  return stripes[std::hash<std::string>{}(path) % 64];
}

// The file part of CheckCounterFile: the refusal text, empty when the count passed.
std::string CountInFile(const QuotaFile& q, uint32_t n, bool check_only, bool* opened,
                        const std::function<bool(bool passed)>& before_count) {
  std::shared_mutex& turn = CounterFileTurn(q.path);
  // Both locks are created unlocked, and just one of them is taken. Being declared before the
  // file, they are released after it is closed.
  std::shared_lock<std::shared_mutex> shared_turn(turn, std::defer_lock);
  std::unique_lock<std::shared_mutex> sole_turn(turn, std::defer_lock);
  if (check_only) {
    shared_turn.lock();
  } else {
    sole_turn.lock();
  }
  const platform::LocalTime date = Today();
  platform::UniqueFd fd =
      check_only ? OpenAccountFile(q.path, /*write=*/false, FileDisposition::kOpenExisting)
                 : OpenAccountFile(q.path, /*write=*/true, FileDisposition::kOpenAlways);
  if (!fd) {
    if (!check_only) DebugLogF(kTag, "Unable to open %s: %s", q.path.c_str(), strerror(errno));
    return {};
  }
  if (!LockAccountFileWithin(fd.get(), /*exclusive=*/!check_only, g_quota_budget_ms.load())) {
    DebugLogF(kTag, "Unable to lock %s", q.path.c_str());
    return {};
  }
  std::string refusal;
  {
    // From here to the end of the block the file is locked, so the counters that were judged are
    // the ones that get updated, and no other count slips in between.
    AccountFileLockHold hold(fd.get());
    DailyCounterBuffer counters;
    counters.fill(0);  // a short file counts as zeros beyond its end
    if (ReadAccountFileFromStart(fd.get(), counters.data(), counters.size()) < 0) {
      DebugLogF(kTag, "Unable to read %s: %s", q.path.c_str(), strerror(errno));
      return {};
    }
    *opened = true;
    // The file holds a counter for each day of the year; the month's total is the sum over its
    // days, today included.
    const int today = DayOfYearIndex(date.year, date.month, date.day);
    uint64_t month_count = 0;
    for (int day = 1; day <= CounterDaysInMonth(date.year, date.month); ++day) {
      month_count += GetDailyCounter(counters, DayOfYearIndex(date.year, date.month, day));
    }
    const uint32_t today_count = GetDailyCounter(counters, today);
    // The sum is made in 64 bits so that a large n cannot wrap round below the limit. With a limit
    // of 100 and 98 counted, n = 2 passes and brings the count to 100, while n = 3 makes 101 and
    // is refused. Reaching the limit exactly is allowed. The daily limit is tested first, so its
    // text is given when both are exceeded.
    if (q.daily != kRelayNoLimit && uint64_t{today_count} + n > q.daily) {
      refusal = QuotaText(q.kind, q.account, q.daily, true);
    } else if (q.monthly != kRelayNoLimit && month_count + n > q.monthly) {
      refusal = QuotaText(q.kind, q.account, q.monthly, false);
    }
    const bool passed = refusal.empty();
    // The callback is told of a refusal as well, so that it can still do its own check; its answer
    // matters only when the quota passed.
    const bool count = before_count ? before_count(passed) : passed;
    if (passed && count && !check_only && n != 0) {
      SetDailyCounter(counters, today, today_count + n);
      WriteDailyCounterFile(fd.get(), counters);
    }
  }
  return refusal;
}

// The check on a counter file. Counting waits for the exclusive lock, checking for a shared
// one; between the verdict and the write, before_count (when given) may still veto the count
// while the lock is held. A file that cannot be used passes.
bool CheckCounterFile(const QuotaFile& q, uint32_t n, bool check_only, std::string* message,
                      bool* opened, const std::function<bool(bool passed)>& before_count) {
  *opened = false;
  // The alert below is raised only after this call has returned and the lock and the turn are
  // released, so other submissions of the account do not wait for it.
  const std::string refusal = CountInFile(q, n, check_only, opened, before_count);
  if (refusal.empty()) return true;
  if (message) *message = refusal;
  RaiseDailyMarkedAlert(q.marker, kAlertWarning, refusal, kTag);
  return false;
}

// One file per year, such as "2024.QTA": counting starts from zero in January without any reset.
std::string YearFileName(const platform::LocalTime& date) {
  char name[32];
  std::snprintf(name, sizeof name, "%d.QTA", date.year);
  return name;
}

// False means no record was found or the database library is not available; the caller then keeps
// its default limits. An installed lookup replaces the database altogether.
bool FindMmsUserLimits(std::string_view user, uint32_t* daily, uint32_t* monthly) {
  if (auto lookup = g_mms_user_lookup.load()) return lookup(user, daily, monthly);
  if (!LoadSqlLibrary() || !Sarvoq().sqlTolvexFindUserRecord) return false;
  uint8_t record[512] = {};
  const std::string phone(user);
  if (!Sarvoq().sqlTolvexFindUserRecord(phone.c_str(), record)) return false;
  *daily = ReadLe32(record + 254);
  *monthly = ReadLe32(record + 258);
  return true;
}

// The name is tested before the lookup, so a name that could lead to another folder never gets
// there. The array reference fixes the record at 512 bytes at compile time.
bool FindVaspRecord(std::string_view account, uint8_t (&record)[512]) {
  return IsFolderName(account) && FindVaspAccount(account, record);
}

int64_t NoVaspCreditFile(std::string_view, uint32_t, bool, std::string*) {
  return kRelayNoCreditControl;
}

}  // namespace

// The prefix matches in any case, so "vasp:acme" counts. "VASP:" alone matches too; without its
// prefix it is an empty name, which IsFolderName refuses.
bool IsVaspAccount(std::string_view name) {
  return name.size() >= kVaspPrefix.size() &&
         EqualsNoCase(name.substr(0, kVaspPrefix.size()), kVaspPrefix);
}

// The user's record is read only when the settings give both a daily and a monthly limit. Its
// non-zero values then replace them one by one: defaults of 100 and 2000 with a record of 50 and 0
// give 50 a day and 2000 a month. Either output pointer may be null.
void GetGatewayUserLimits(std::string_view user, uint32_t* daily, uint32_t* monthly) {
  uint32_t day = LimitSetting(SMSIniGetProfileString("PARLEN", "DefaultMsgLimitPerDay", "", 50));
  uint32_t month =
      LimitSetting(SMSIniGetProfileString("PARLEN", "DefaultMsgLimitPerMonth", "", 50));
  if (day != kRelayNoLimit && month != kRelayNoLimit) {
    UserStoreHandle* store = nullptr;
    if (SMSOpenUserFile(&store, kUserStoreRead)) {
      SMSUserRecord record{};
      if (SMSFindUserRecord(store, user, &record)) {
        if (record.limit_per_day != 0) day = record.limit_per_day;
        if (record.limit_per_month != 0) month = record.limit_per_month;
      }
      SMSCloseUserFile(store);
    }
  }
  if (daily) *daily = day;
  if (monthly) *monthly = month;
}

// Works like GetGatewayUserLimits, with the relay's own settings and the MMS user record as
// sources.
void GetMmsUserLimits(std::string_view user, uint32_t* daily, uint32_t* monthly) {
  uint32_t day = LimitSetting(TolvexIniGetProfileString("TOLVEX", "DefaultMsgLimitPerDay", "", 50));
  uint32_t month =
      LimitSetting(TolvexIniGetProfileString("TOLVEX", "DefaultMsgLimitPerMonth", "", 50));
  if (day != kRelayNoLimit && month != kRelayNoLimit) {
    uint32_t record_day = 0;
    uint32_t record_month = 0;
    if (FindMmsUserLimits(user, &record_day, &record_month)) {
      if (record_day != 0) day = record_day;
      if (record_month != 0) month = record_month;
    }
  }
  if (daily) *daily = day;
  if (monthly) *monthly = month;
}

// No default from the settings applies here: without a record, or with 0 in it, the account is
// unlimited. The result tells whether a record exists, not whether it holds a limit.
bool GetVaspAccountLimits(std::string_view account, uint32_t* daily, uint32_t* monthly) {
  uint32_t day = kRelayNoLimit;
  uint32_t month = kRelayNoLimit;
  uint8_t record[512];
  const bool found = FindVaspRecord(WithoutVaspPrefix(account), record);
  if (found) {
    if (const uint32_t v = ReadLe32(record + 207); v != 0) day = v;
    if (const uint32_t v = ReadLe32(record + 211); v != 0) month = v;
  }
  if (daily) *daily = day;
  if (monthly) *monthly = month;
  return found;
}

// The local system account is exempt, and a name that cannot be a folder passes uncounted because
// no path may be built from it.
bool CheckMessageQuota(std::string_view user, uint32_t n, bool check_only, std::string* message) {
  if (EqualsNoCase(user, "localsystem") || !IsFolderName(user)) return true;
  QuotaFile q;
  q.kind = QuotaKind::kGateway;
  q.account = user;
  q.path = GetUsersDirectory(user) + YearFileName(Today());
  q.marker = GetUsersDirectory(user) + "QUOTA.ERR";
  GetGatewayUserLimits(user, &q.daily, &q.monthly);
  bool opened = false;
  return CheckCounterFile(q, n, check_only, message, &opened, nullptr);
}

// VASP accounts are handed on before the switch for user statistics is looked at, so that switch
// does not turn off their quota. The account is part of the file names, as in
// "<account>-2024.QTA".
bool CheckMmsQuota(std::string_view account, uint32_t n, bool check_only, std::string* message) {
  if (IsVaspAccount(account)) return CheckVaspInQuota(account, n, check_only, message);
  if (RelaySettingsRecord().disable_mms_user_stats || !IsFolderName(account)) return true;
  QuotaFile q;
  q.kind = QuotaKind::kMmsUser;
  q.account = account;
  const std::string folder = GetRelayUserDirectory(account);
  q.path = folder + std::string(account) + "-" + YearFileName(Today());
  q.marker = folder + std::string(account) + "-QUOTA.ERR";
  GetMmsUserLimits(account, &q.daily, &q.monthly);
  bool opened = false;
  return CheckCounterFile(q, n, check_only, message, &opened, nullptr);
}

bool CheckVaspInQuota(std::string_view account, uint32_t n, bool check_only, std::string* message) {
  const std::string_view name = WithoutVaspPrefix(account);
  VaspCreditCheck credit = g_vasp_credit.load();
  if (!credit) credit = NoVaspCreditFile;
  // No counter path may be built from such a name, but the credit check still has its say.
  if (!IsFolderName(name)) return credit(name, n, check_only, message) >= 0;
  QuotaFile q;
  q.kind = QuotaKind::kVasp;
  q.account = name;
  q.path = GetVaspConfigDirectory() + "VASPIN/" + std::string(name) + "/" + YearFileName(Today());
  q.marker = VaspMarker(name);
  GetVaspAccountLimits(name, &q.daily, &q.monthly);
  bool credit_ok = false;
  bool credit_asked = false;
  // The credit is asked while the counter is held, so a debited message is always counted and
  // a counted one always debited. A message the quota refuses is only checked, never charged.
  auto ask_credit = [&](bool passed) {
    credit_asked = true;
    credit_ok = credit(name, n, check_only || !passed, message) >= 0;
    return credit_ok;
  };
  bool opened = false;
  // Kept apart from message because the credit check may write its own text there; when both
  // refuse, the quota's text is put in last and wins.
  std::string quota_text;
  const bool quota_ok = CheckCounterFile(q, n, check_only, &quota_text, &opened, ask_credit);
  if (!credit_asked) ask_credit(true);  // the counter file was unusable: the quota passed
  if (!quota_ok && message) *message = quota_text;
  return quota_ok && credit_ok;
}

// Only keeps the statistics of outgoing routes. The limits stay at "none", so nothing is refused,
// no alert is raised and the marker can stay empty. A failure to count is not reported to the
// caller.
bool CheckVaspOutQuota(std::string_view route, uint32_t n, bool check_only) {
  if (check_only || n == 0) return true;
  const std::string_view name = WithoutVaspPrefix(route);
  if (!IsFolderName(name)) return true;
  const std::string path =
      GetVaspConfigDirectory() + "VASPOUT/" + std::string(name) + "/" + YearFileName(Today());
  QuotaFile q;
  q.kind = QuotaKind::kVasp;
  q.account = name;
  q.path = path;
  bool opened = false;
  CheckCounterFile(q, n, /*check_only=*/false, nullptr, &opened, nullptr);
  return true;
}

// Returns the balance left after amount is taken off, or a negative number when refused. Amounts
// are in thousandths of a credit, and a negative one adds to the balance. With 5000 stored, an
// amount of 2000 writes and returns 3000; 6000 gives -1000, and the file stays as it was. An
// account without a credit file is not under credit control.
int64_t CheckCreditLimit(std::string_view user, std::string* message, int64_t amount,
                         bool check_only) {
  if (EqualsNoCase(user, "localsystem") || !IsFolderName(user)) return kRelayNoCreditControl;
  const std::string path = GetUsersDirectory(user) + "SMS.CTR";
  if (!IsPlainFile(path)) return kRelayNoCreditControl;
  const std::string account(user);
  auto unavailable = [&]() -> int64_t {
    const std::string text =
        "Please try again later.  Account " + account + ":  credit balance unavailable.";
    if (message) *message = text;
    // Every message of the account is refused until the file is usable again: say so.
    RaiseHourlyAccountAlert("SMS:" + account, "Account " + account + ":  credit file " + path +
                                                  " cannot be used; its messages are refused.");
    return -1;
  };
  platform::UniqueFd fd = OpenAccountFile(path, !check_only, FileDisposition::kOpenExisting);
  if (!fd) {
    // The file existed a moment ago; if it is gone now, credit control was taken off the account,
    // which is no reason to refuse its messages.
    if (!platform::StatPath(path).exists) return kRelayNoCreditControl;  // removed meanwhile
    DebugLogF(kTag, "Unable to open %s: %s", path.c_str(), strerror(errno));
    return unavailable();
  }
  if (!LockAccountFileWithin(fd.get(), /*exclusive=*/!check_only, g_credit_budget_ms.load())) {
    DebugLogF(kTag, "Unable to lock %s", path.c_str());
    return unavailable();
  }
  int64_t result = 0;
  {
    AccountFileLockHold hold(fd.get());
    int64_t balance = 0;
    if (!ReadCreditBalance(fd.get(), &balance)) {
      DebugLogF(kTag, "Unable to read %s: %s", path.c_str(), strerror(errno));
      return unavailable();
    }
    // A stored debt counts as an empty account, so a top-up of 2000 on -500 gives 2000, not 1500.
    if (balance < 0) balance = 0;
    if (__builtin_sub_overflow(balance, amount, &result))
      result = amount < 0 ? INT64_MAX : INT64_MIN;
    // A refused debit leaves the file untouched. If the write fails, the message is refused rather
    // than sent without being charged.
    if (!check_only && result >= 0 && !WriteCreditBalance(fd.get(), result)) {
      DebugLogF(kTag, "Unable to write %s: %s", path.c_str(), strerror(errno));
      return unavailable();
    }
  }
  // The alert goes with the message text, so a caller that passes no message gets the refusal
  // without an alert.
  if (result < 0 && message) {
    *message = "Account " + account + ":  credit limit exceeded.";
    RaiseQuotaAlert(user, *message);
  }
  return result;
}

// Converts whole credits to the file's thousandths and back: 3 credits are taken off as 3000, and
// 4500 left over is returned as 4. The division rounds down, so 0 can still mean a part of a
// credit remains. Any refusal becomes -1. A product too large for 64 bits is held at the end of
// the range instead of wrapping round.
int64_t ApplyUserCreditUnits(std::string_view user, std::string* message, int64_t credits,
                             bool check_only) {
  int64_t amount = 0;
  if (__builtin_mul_overflow(credits, int64_t{1000}, &amount))
    amount = credits < 0 ? INT64_MIN : INT64_MAX;
  const int64_t result = CheckCreditLimit(user, message, amount, check_only);
  return result < 0 ? -1 : result / 1000;
}

// The presence of the file alone switches credit control on; its content is not looked at.
bool IsUserCreditEnabled(std::string_view user) {
  return IsFolderName(user) && IsPlainFile(GetUsersDirectory(user) + "SMS.CTR");
}

// Uses the same marker file as CheckMessageQuota, so credit and quota alerts of one user share it.
void RaiseQuotaAlert(std::string_view user, std::string_view text) {
  RaiseDailyMarkedAlert(IsFolderName(user) ? GetUsersDirectory(user) + "QUOTA.ERR" : std::string(),
                        kAlertWarning, text, kTag);
}

// The marker is the one CheckMmsQuota uses for the same user.
void RaiseMmsQuotaAlert(std::string_view user, std::string_view text) {
  RaiseDailyMarkedAlert(IsFolderName(user)
                            ? GetRelayUserDirectory(user) + std::string(user) + "-QUOTA.ERR"
                            : std::string(),
                        kAlertWarning, text, kTag);
}

// Takes effect with the next CheckVaspInQuota; null brings back the answer "no credit control".
void SetVaspCreditCheck(VaspCreditCheck check) {
  g_vasp_credit = check;
}

void SetRelayQuotaBudgetsForTests(uint32_t quota_ms, uint32_t credit_ms) {
  g_quota_budget_ms = quota_ms;
  g_credit_budget_ms = credit_ms;
}

// The clock decides both the year in the file name and the day being counted; null returns to the
// system time.
void SetRelayQuotaClockForTests(time_t (*now)()) {
  g_clock = now;
}

void SetMmsUserLimitLookupForTests(bool (*lookup)(std::string_view, uint32_t*, uint32_t*)) {
  g_mms_user_lookup = lookup;
}
