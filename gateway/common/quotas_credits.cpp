// Quota and credit files of the SMS accounts. Every check and change reads the file under an
// exclusive flock and writes it back before letting go: the account's cache keeps the file open
// between calls but never a value, so two threads or two processes never lose each other's
// counts or debits.
#include "gateway/common/quotas_credits.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "gateway/common/alerts.h"
#include "gateway/common/housekeeping.h"
#include "gateway/common/user_state.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "quendal/check_scope.h"
#include "quendal/user_store.h"
#include "queue/account_files.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/file_retry.h"
#include "runtime/file_routines.h"
#include "runtime/settings_record.h"

namespace {

// Enforces message quotas and credit balances per account. A call takes the account's in-memory
// state, its mutex, then a file lock, rereads the file, decides, writes back and lets go; accounts
// without such a state take the same steps on a file opened for the one call. The mutex is needed
// besides the file lock because threads sharing one open descriptor do not exclude each other by
// flock. Alerts are raised after the locks are released. The two sides differ on failure: an
// unusable quota file lets messages pass, an unusable credit file refuses them. The flush
// functions only close cached files.
constexpr std::string_view kCreditAlertMarker = "CREDIT.ERR";
// Compared with the number of flush passes that found a change, not with single writes: the file
// is closed on the ninth such pass, or on the fourth for a path starting with "//".
constexpr uint32_t kMaxWritesBeforeReopen = 8;
constexpr uint32_t kMaxShareWritesBeforeReopen = 3;

// Longest wait for a file lock in milliseconds, 30 seconds for quotas and 60 for credits. Atomic
// because tests replace them while other threads may read them.
std::atomic<uint32_t> g_quota_budget_ms{30000};
std::atomic<uint32_t> g_credit_budget_ms{60000};
std::atomic<time_t (*)()> g_clock{nullptr};

std::string AccountText(std::string_view account) {
  return std::string(account);
}

// True while path still names the file open on fd (not deleted or replaced by another program).
bool StillNames(int fd, const std::string& path) {
  // Device and inode are compared together, as an inode number is unique only within its device. A
  // deleted file stays readable through fd, so only the look at the path reveals the deletion.
  const platform::FileInfo open = platform::StatFd(fd);
  const platform::FileInfo named = platform::StatPath(path);
  return open.exists && named.exists && open.dev == named.dev && open.ino == named.ino;
}

// The cached quota file's name is looked at again only after this long: a file another program
// deletes or replaces is seen within it, while the counts of a busy account take no two stats each.
constexpr uint64_t kQuotaNameCheckMs = 100;

// On a mismatch the check time is left alone and the caller closes the file; the reopening sets
// the time anew.
bool QuotaFileStillNamed(UserQuotaCache& cache, const std::string& path) {
  const uint64_t now = platform::SteadyMillis();
  if (now - cache.name_checked_ms < kQuotaNameCheckMs) return true;
  if (!StillNames(cache.file.get(), path)) return false;
  cache.name_checked_ms = now;
  return true;
}

platform::UniqueFd OpenAccountFile(const std::string& path, bool write, FileDisposition how) {
  FileOpenRequest request;
  request.read = true;
  request.write = write;
  request.share = FileShare::kShared;  // the flock taken per call does the excluding
  request.disposition = how;
  return CreateFileWithRetry(path, request, 0);
}

// Local time decides which day and year a message counts for, so counters change over at local
// midnight.
platform::LocalTime Today() {
  time_t (*clock)() = g_clock.load();
  return platform::ToLocalTime(clock ? clock() : ::time(nullptr));
}

// ---- quotas ----

std::string QuotaFilePath(std::string_view account, int year) {
  // One file per year, 2025.QTA for 2025. The path therefore changes at New Year, which is how
  // CheckUserQuota notices that its cached file is last year's.
  char name[32];
  std::snprintf(name, sizeof name, "%d.QTA", year);
  return GetUsersDirectory(account) + name;
}

// A file shorter than a counter file reads as zeros beyond its end.
bool ReadCounters(int fd, DailyCounterBuffer& counters) {
  // Cleared first because the buffer may be the account's cached one, still holding the previous
  // call's counters; a short file would otherwise leave old values in its tail.
  counters.fill(0);
  return ReadAccountFileFromStart(fd, counters.data(), counters.size()) >= 0;
}

// The sum is made in 64 bits, so it cannot wrap. Reaching the limit is allowed: with a limit of
// 100, a count of 98 and n of 2 pass, and one more message is refused.
bool Exceeds(uint64_t count, uint32_t n, uint32_t limit) {
  return limit != kUnlimitedMessages && count + n > limit;
}

// The text is filled only on a refusal, and goes to both the caller and the alert.
struct QuotaVerdict {
  bool allowed = true;
  std::string text;
};

// Steps 6 to 8 of the check on counters read under the lock; counts when allowed and asked to.
struct QuotaLimits {
  uint32_t daily = kUnlimitedMessages;
  uint32_t monthly = kUnlimitedMessages;
};

// Works on the buffer alone; the caller holds the lock, and writes the buffer back when *changed
// is set. A refused request counts nothing, not even the part that would still fit.
QuotaVerdict ApplyQuota(std::string_view account, DailyCounterBuffer& counters,
                        const platform::LocalTime& date, const QuotaLimits& limits, uint32_t n,
                        bool check_only, bool* changed) {
  const uint32_t daily = limits.daily;
  const uint32_t monthly = limits.monthly;
  const int today = DayOfYearIndex(date.year, date.month, date.day);
  // The month has no counter of its own: it is summed from its days, today included, so there is
  // no second number to keep in step.
  uint64_t month_count = 0;
  for (int day = 1; day <= CounterDaysInMonth(date.year, date.month); ++day) {
    month_count += GetDailyCounter(counters, DayOfYearIndex(date.year, date.month, day));
  }
  const uint32_t today_count = GetDailyCounter(counters, today);
  QuotaVerdict verdict;
  char text[256];
  // The daily limit is tested first, so a request over both limits is reported as a daily refusal.
  if (Exceeds(today_count, n, daily)) {
    std::snprintf(text, sizeof text,
                  "Account %s:  message quota exceeded.  Account can send no more than %u "
                  "messages per day.",
                  AccountText(account).c_str(), daily);
    verdict = {false, text};
  } else if (Exceeds(month_count, n, monthly)) {
    std::snprintf(text, sizeof text,
                  "Account %s:  message quota exceeded.  Account can send no more than %u "
                  "messages per month.",
                  AccountText(account).c_str(), monthly);
    verdict = {false, text};
  }
  // With n of 0 or check_only the counters stay as read and the caller skips the write. This also
  // matters for the lock, since a check holds only a shared one.
  if (verdict.allowed && !check_only && n != 0) {
    SetDailyCounter(counters, today, today_count + n);
    *changed = true;
  }
  return verdict;
}

bool QuotaExempt(std::string_view account) {
  return IsLocalSystemAccount(account) || Settings().disable_user_quota;
}

// Called once the file lock and the mutex are released, so that raising the alert does not hold up
// the account's other messages. The alert is raised even when the caller passes no error string.
bool Refuse(std::string_view account, const QuotaVerdict& verdict, std::string* error) {
  if (verdict.allowed) return true;
  if (error) *error = verdict.text;
  RaiseQuotaAlert(account, verdict.text);
  return false;
}

// ---- credits ----

std::string CreditFilePath(std::string_view account) {
  return UserCreditFilePath(account);
}

using CreditOutcome = CreditFileOutcome;

// The outcome as the caller sees it, with the alerts raised outside every lock.
int64_t FinishCredit(std::string_view account, const CreditOutcome& outcome, std::string* error) {
  // Unavailable means that the file could not be opened or locked in time, so the balance is
  // unknown and the message is refused with -1 and a text asking to try later.
  if (outcome.unavailable) {
    const std::string account_text = AccountText(account);
    if (error) {
      *error =
          "Please try again later.  Account " + account_text + ":  credit balance unavailable.";
    }
    RaiseDailyAlert(kCreditAlertMarker, kAlertError,
                    "Account " + account_text +
                        ":  the credit file SMS.CTR cannot be opened or locked; the account's "
                        "messages are refused until it can.");
    return -1;
  }
  if (!outcome.limit_text.empty() && error) {
    *error = outcome.limit_text;
    RaiseQuotaAlert(account, outcome.limit_text);
  }
  return outcome.result;
}

// True when the account's credit file is still missing as last found: its folder is as it
// was then (a file made or renamed there since moves its stamp), so no look at the file itself.
bool StillMissing(UserCreditCache& cache, const std::string& path) {
  // A path already noted as missing in the check scope needs no look at the folder.
  if (quendal::check_scope::KnownMissing(path)) return true;
  if (!cache.missing_known || cache.missing_path != path) return false;
  platform::DirectoryStamp now;
  // Creating or renaming a file changes its folder's stamp, so an equal stamp shows the credit
  // file has not appeared. A folder that cannot be stamped proves nothing and drops the remembered
  // miss.
  if (!platform::StampDirectory(platform::DirectoryOf(path), &now) ||
      now != cache.missing_stamp) {
    cache.missing_known = false;
    return false;
  }
  quendal::check_scope::RememberMissing(path);
  return true;
}

// The caller holds the cache's mutex. An account with changes keeps its file open from pass to
// pass; the first pass without a change closes it. Calls that only check do not set dirty, so they
// do not keep a file open.
template <typename Cache>
void FlushCache(Cache& cache) {
  if (!cache.file) return;
  // Every change is written through under the file lock, so there is nothing to write here:
  // writing the cached copy back could undo another program's newer change.
  const bool written = cache.dirty;
  if (written) {
    cache.dirty = false;
    ++cache.write_count;
  }
  const bool on_share = cache.path.rfind("//", 0) == 0;
  if (!written || cache.write_count > kMaxWritesBeforeReopen ||
      (on_share && cache.write_count > kMaxShareWritesBeforeReopen)) {
    cache.file.reset();
    cache.path.clear();
    // The count starts over with the next opening, so the limits apply to each opening separately.
    cache.write_count = 0;
  }
}

}  // namespace

void GetUserMessageLimits(std::string_view account, uint32_t* daily, uint32_t* monthly) {
  const GatewaySettings& settings = Settings();
  // A setting of 0 means no limit and is turned into kUnlimitedMessages, the value Exceeds looks
  // for.
  uint32_t day =
      settings.default_msg_limit_per_day ? settings.default_msg_limit_per_day : kUnlimitedMessages;
  uint32_t month = settings.default_msg_limit_per_month ? settings.default_msg_limit_per_month
                                                        : kUnlimitedMessages;
  if (day != kUnlimitedMessages && month != kUnlimitedMessages) {
    UserStoreHandle* store = nullptr;
    if (SMSOpenUserFile(&store, kUserStoreRead)) {
      SMSUserRecord record{};
      if (SMSFindUserRecord(store, account, &record)) {
        // A 0 in the record keeps the default. With defaults of 500 a day and 10000 a month, a
        // record of 0 and 2000 gives 500 and 2000.
        if (record.limit_per_day != 0) day = record.limit_per_day;
        if (record.limit_per_month != 0) month = record.limit_per_month;
      }
      SMSCloseUserFile(store);
    }
  }
  if (daily) *daily = day;
  if (monthly) *monthly = month;
}

bool CheckUserQuota(std::string_view account, std::string* error, uint32_t n, bool check_only) {
  if (QuotaExempt(account)) return true;
  UserState* state = FindUserState(account);
  if (!state) return CheckUserQuotaFile(account, error, n, check_only);
  // The name becomes part of a path, so one that is no account directory name passes before any
  // path is built.
  if (!IsAccountDirectoryName(account)) return true;
  const platform::LocalTime date = Today();
  const std::string path = QuotaFilePath(account, date.year);
  QuotaLimits limits;  // read before any lock: the user store may block
  GetUserMessageLimits(account, &limits.daily, &limits.monthly);
  QuotaVerdict verdict;
  {
    // Held until the file is written: it guards the cached descriptor and counters against the
    // account's other threads and against the flush pass.
    std::lock_guard<std::mutex> lock(state->quota_lock);
    UserQuotaCache& cache = state->quota;
    if (cache.file && (cache.path != path || !QuotaFileStillNamed(cache, path))) {
      // A new year, or the file was replaced under us.
      cache.file.reset();
      cache.path.clear();
      cache.dirty = false;
      cache.write_count = 0;
    }
    if (!cache.file) {
      // Opened for writing and created if absent even for a check, because the descriptor is kept
      // and a later call may count through it.
      cache.file = OpenAccountFile(path, /*write=*/true, FileDisposition::kOpenAlways);
      if (!cache.file) {
        DebugLogF("CheckUserQuota", "Unable to open %s: %s", path.c_str(), strerror(errno));
        return true;
      }
      cache.path = path;
      cache.name_checked_ms = platform::SteadyMillis();
    }
    const int fd = cache.file.get();
    // A check shares the lock with other readers; counting needs it alone, or two processes could
    // read the same count and one increment would be lost.
    if (!LockAccountFileWithin(fd, /*exclusive=*/!check_only, g_quota_budget_ms.load())) {
      DebugLogF("CheckUserQuota", "Unable to lock %s", path.c_str());
      return true;
    }
    AccountFileLockHold hold(fd);
    if (!ReadCounters(fd, cache.counters)) return true;
    bool changed = false;
    verdict = ApplyQuota(account, cache.counters, date, limits, n, check_only, &changed);
    if (changed) {
      // The dirty flag records a write already made. It tells the next flush that the account is
      // busy and its file should stay open.
      if (WriteDailyCounterFile(fd, cache.counters)) cache.dirty = true;
    }
  }
  return Refuse(account, verdict, error);
}

bool CheckUserQuotaFile(std::string_view account, std::string* error, uint32_t n, bool check_only) {
  if (QuotaExempt(account) || !IsAccountDirectoryName(account)) return true;
  const platform::LocalTime date = Today();
  const std::string path = QuotaFilePath(account, date.year);
  QuotaLimits limits;
  GetUserMessageLimits(account, &limits.daily, &limits.monthly);
  // A check opens only an existing file, so asking about an account that has sent nothing does not
  // create one.
  platform::UniqueFd fd =
      check_only ? OpenAccountFile(path, /*write=*/false, FileDisposition::kOpenExisting)
                 : OpenAccountFile(path, /*write=*/true, FileDisposition::kOpenAlways);
  if (!fd) return true;  // not enforced: nothing counted yet, or the file is unusable
  if (!LockAccountFileWithin(fd.get(), /*exclusive=*/!check_only, g_quota_budget_ms.load())) {
    DebugLogF("CheckUserQuotaFile", "Unable to lock %s", path.c_str());
    return true;
  }
  QuotaVerdict verdict;
  {
    AccountFileLockHold hold(fd.get());
    DailyCounterBuffer counters;
    if (!ReadCounters(fd.get(), counters)) return true;
    bool changed = false;
    verdict = ApplyQuota(account, counters, date, limits, n, check_only, &changed);
    if (changed) WriteDailyCounterFile(fd.get(), counters);
  }
  return Refuse(account, verdict, error);
}

// Amounts are thousandths of a credit. Returns kNoCreditControl for an account without a credit
// file, -1 when the file is unavailable, and otherwise the result of applying the amount.
int64_t AdjustUserCreditBalance(std::string_view account, std::string* error, int64_t amount,
                                int mode) {
  if (IsLocalSystemAccount(account) || !IsAccountDirectoryName(account)) return kNoCreditControl;
  UserState* state = FindUserState(account);
  if (!state) return ApplyUserCreditFile(account, error, amount, mode);
  const std::string path = CreditFilePath(account);
  CreditOutcome outcome;
  {
    std::lock_guard<std::mutex> lock(state->credit_lock);
    UserCreditCache& cache = state->credit;
    // The name is looked at on each call, without the interval used for quotas, so a deleted or
    // replaced credit file is noticed by the next call.
    if (cache.file && (cache.path != path || !StillNames(cache.file.get(), path))) {
      // Disabled (deleted) or re-created by the administration since it was opened.
      cache.file.reset();
      cache.path.clear();
      cache.dirty = false;
      cache.write_count = 0;
    }
    if (!cache.file) {
      if (StillMissing(cache, path)) return kNoCreditControl;
      // Taken before the look: a file made after it moves the folder's stamp.
      platform::DirectoryStamp before;
      // An unsettled stamp might not move for a file made right after it, so a miss found then is
      // not remembered and the next call looks at the file again.
      const bool stamped = platform::StampDirectory(platform::DirectoryOf(path), &before) &&
                           platform::IsSettled(before);
      bool missing = false;
      cache.file = OpenUserCreditFile(path, /*write=*/true, &missing);
      cache.missing_known = missing && stamped;
      if (missing) {
        cache.missing_path = path;
        cache.missing_stamp = before;
        return kNoCreditControl;
      }
      // Not open but not missing either: the file exists and cannot be used. That must refuse the
      // message, whereas a missing file means the account has no credit control.
      if (!cache.file) {
        outcome.unavailable = true;
      } else {
        cache.path = path;
      }
    }
    if (cache.file) {
      const int fd = cache.file.get();
      if (!LockAccountFileWithin(fd, /*exclusive=*/mode != kCreditCheckOnly,
                                 g_credit_budget_ms.load())) {
        DebugLogF("AdjustUserCreditBalance", "Unable to lock %s", path.c_str());
        outcome.unavailable = true;
      } else {
        AccountFileLockHold hold(fd);
        bool stored = false;
        outcome = ApplyCreditToFile(fd, path, account, amount, mode, &stored);
        // Only a balance that reached the file is noted. The cached figure is not used for
        // decisions here, as each call reads the file again.
        if (stored) {
          cache.balance = std::max<int64_t>(outcome.result, 0);
          cache.dirty = true;
        }
      }
    }
  }
  return FinishCredit(account, outcome, error);
}

int64_t ApplyUserCreditFile(std::string_view account, std::string* error, int64_t amount,
                            int mode) {
  if (IsLocalSystemAccount(account) || !IsAccountDirectoryName(account)) return kNoCreditControl;
  // The inner call is another overload, told apart by its arguments: it takes the wait budget and
  // returns the outcome that FinishCredit turns into a result and alerts.
  return FinishCredit(account, ApplyUserCreditFile(account, amount, mode, g_credit_budget_ms.load()),
                      error);
}

int64_t ApplyUserCreditUnits(std::string_view account, std::string* error, int64_t credits,
                             int mode) {
  int64_t amount = 0;
  // Whole credits become thousandths, 5 giving 5000. A product beyond 64 bits is held at the
  // nearest end of the range, so a huge debit cannot wrap round into a top-up.
  if (__builtin_mul_overflow(credits, int64_t{1000}, &amount)) {
    amount = credits < 0 ? INT64_MIN : INT64_MAX;
  }
  const int64_t result = AdjustUserCreditBalance(account, error, amount, mode);
  // The division drops the fraction: a balance of 12999 is reported as 12 credits.
  return result < 0 ? -1 : result / 1000;
}

bool IsUserCreditEnabled(std::string_view account) {
  if (!IsAccountDirectoryName(account)) return false;
  if (UserState* state = FindUserState(account)) {
    std::lock_guard<std::mutex> lock(state->credit_lock);
    // An open cached file answers without a look at the disk.
    if (state->credit.file) return true;
  }
  return UserCreditFileExists(account);
}

bool EnableUserCredit(std::string_view account) {
  // A new file moves the folder's stamp, which makes StillMissing drop a miss remembered for this
  // account.
  return CreateUserCreditFile(account);
}

bool DisableUserCredit(std::string_view account) {
  if (!IsAccountDirectoryName(account)) return false;
  if (UserState* state = FindUserState(account)) {
    std::lock_guard<std::mutex> lock(state->credit_lock);
    // Closed before the deletion because IsUserCreditEnabled takes an open cached file as proof
    // that credit control is on.
    state->credit.file.reset();
    state->credit.path.clear();
    state->credit.dirty = false;
    state->credit.write_count = 0;
  }
  return DeleteUserCreditFile(account);
}

int64_t GetRecipientRouteCharge(const StringList* charges, size_t index) {
  // With no charge list, an index past its end or an empty entry, the recipient costs 1000
  // thousandths, one credit.
  if (!charges || index >= charges->size() || (*charges)[index].empty()) return 1000;
  return ParseCredit((*charges)[index]);
}

// Each recipient's charge counts once per message part: three recipients without listed charges
// and two parts give 3000 times 2, 6000 or six credits.
int64_t GetMessageCreditCost(const StringList& recipients, const StringList* charges,
                             uint32_t parts) {
  int64_t sum = 0;
  for (size_t i = 0; i < recipients.size(); ++i) sum += GetRecipientRouteCharge(charges, i);
  return sum * static_cast<int64_t>(parts);
}

// Takes one account's mutex at a time, so a pass waits for a check in progress on that account and
// closes no file in use.
void FlushUserQuotaFiles() {
  ForEachUserState([](UserState& state) {
    std::lock_guard<std::mutex> lock(state.quota_lock);
    FlushCache(state.quota);
  });
}

void FlushUserCreditFiles() {
  ForEachUserState([](UserState& state) {
    std::lock_guard<std::mutex> lock(state.credit_lock);
    FlushCache(state.credit);
  });
}

void SetQuotaCreditBudgetsForTests(uint32_t quota_ms, uint32_t credit_ms) {
  g_quota_budget_ms = quota_ms;
  g_credit_budget_ms = credit_ms;
}

// Null brings back the real clock, as Today falls back to it.
void SetQuotaClockForTests(time_t (*now)()) {
  g_clock = now;
}
