/*
 * Checks and debits an account's credit balance in a small binary file that several processes
 * share under flock, and converts credit amounts between text and thousandths. ApplyUserCreditFile
 * runs a whole step: open, lock, read, subtract, store if the mode asks for it, unlock, close. The
 * functions that take a descriptor do no locking of their own, so a read and the write that
 * depends on it must happen under one lock held by the caller. A missing file means that no credit
 * control applies, while a file that exists but fails sets unavailable; the two must stay
 * distinct.
 */
#include "queue/account_files.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "quendal/check_scope.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/file_retry.h"
#include "runtime/file_routines.h"

// The lock is tried before the deadline is tested, so a budget of 0 still makes one attempt.
// Pauses double from 50 microseconds up to 5 milliseconds and are not cut to the time left, so the
// call can overrun its budget by about one pause.
bool LockAccountFileWithin(int fd, bool exclusive, uint32_t budget_ms) {
  const uint64_t deadline = platform::SteadyMillis() + budget_ms;
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (platform::LockFile(fd, exclusive, /*blocking=*/false)) return true;
    // Only EWOULDBLOCK means that another holder has the lock; waiting would not cure any other
    // error.
    if (errno != EWOULDBLOCK) return false;
    if (platform::SteadyMillis() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

// The constructor takes no lock, so create the hold only after locking succeeded, and let it end
// before the descriptor is closed.
AccountFileLockHold::~AccountFileLockHold() {
  platform::UnlockFile(fd_);
}

ssize_t ReadAccountFileFromStart(int fd, void* buffer, size_t size) {
  // Earlier reads and writes move the descriptor's offset, so each read has to rewind first.
  if (::lseek(fd, 0, SEEK_SET) != 0) return -1;
  size_t done = 0;
  if (!ReadFileWithRetry(fd, buffer, size, &done)) return -1;
  return static_cast<ssize_t>(done);
}

namespace {

int64_t DecodeLittleEndian(const uint8_t* bytes, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i > 0; --i) value = value << 8 | bytes[i - 1];
  // The 32-bit cast carries the sign over: four FF bytes give -1, not 4294967295.
  if (size == 4) return static_cast<int32_t>(static_cast<uint32_t>(value));
  return static_cast<int64_t>(value);
}

}  // namespace

bool ReadCreditBalance(int fd, int64_t* balance) {
  uint8_t bytes[8];
  // The count read tells the two stored forms apart. Four bytes holding 5 become 5000; an empty
  // file, as CreateUserCreditFile leaves it, gives 0.
  const ssize_t got = ReadAccountFileFromStart(fd, bytes, sizeof bytes);
  if (got < 0) return false;
  if (got == 8) {
    *balance = DecodeLittleEndian(bytes, 8);
  } else if (got == 4) {
    *balance = DecodeLittleEndian(bytes, 4) * 1000;
  } else {
    *balance = 0;
  }
  return true;
}

bool WriteCreditBalance(int fd, int64_t balance) {
  uint8_t bytes[8];
  uint64_t value = static_cast<uint64_t>(balance);
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(value);
    value >>= 8;
  }
  // One pwrite normally replaces all eight bytes. After a failed or short write the fallback
  // starts again from offset 0, so it never continues from a partial value.
  if (::pwrite(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes)) return true;
  size_t done = 0;
  return ::lseek(fd, 0, SEEK_SET) == 0 && WriteFileWithRetry(fd, bytes, sizeof bytes, &done) &&
         done == sizeof bytes;
}

namespace {

constexpr std::string_view kLocalSystemAccount = "localsystem";
constexpr std::string_view kCreditFileName = "SMS.CTR";
constexpr uint32_t kCreateCreditBudgetMs = 2000;
constexpr size_t kCreditTextLimit = 249;

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t result = 0;
  // Subtraction overflows only when the signs differ, so the sign of b tells the direction: 5
  // minus INT64_MIN becomes INT64_MAX.
  if (__builtin_sub_overflow(a, b, &result)) return b < 0 ? INT64_MAX : INT64_MIN;
  return result;
}

}  // namespace

bool IsLocalSystemAccount(std::string_view account) {
  return account.size() == kLocalSystemAccount.size() &&
         strncasecmp(account.data(), kLocalSystemAccount.data(), account.size()) == 0;
}

bool IsAccountDirectoryName(std::string_view account) {
  if (account.empty() || account == "." || account == "..") return false;
  // The explicit length 2 keeps the NUL in the searched set; a plain literal would end before it.
  return account.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string UserCreditFilePath(std::string_view account) {
  return GetUsersDirectory(account) + std::string(kCreditFileName);
}

// With a balance of 1500 and an amount of 2000 the result is -500 and limit_text is set.
// kCreditDebit then stores 0, kCreditDebitIfCovered stores nothing, and both return -500. A
// negative amount adds credit. Check unavailable before using result: after a failed write it
// still holds the computed balance.
CreditFileOutcome ApplyCreditToFile(int fd, const std::string& path, std::string_view account,
                                    int64_t amount, int mode, bool* stored) {
  CreditFileOutcome outcome;
  *stored = false;
  int64_t balance = 0;
  if (!ReadCreditBalance(fd, &balance)) {
    DebugLogF("AdjustUserCreditBalance", "Unable to read %s: %s", path.c_str(), strerror(errno));
    outcome.unavailable = true;
    return outcome;
  }
  // A negative stored balance counts as 0, so no old debt reduces later credit.
  if (balance < 0) balance = 0;
  outcome.result = SaturatingSub(balance, amount);
  if (outcome.result < 0) {
    outcome.limit_text = "Account " + std::string(account) + ":  credit limit exceeded.";
  }
  if (mode == kCreditDebit || (mode == kCreditDebitIfCovered && outcome.result >= 0)) {
    if (!WriteCreditBalance(fd, std::max<int64_t>(outcome.result, 0))) {
      DebugLogF("AdjustUserCreditBalance", "Unable to write %s: %s", path.c_str(), strerror(errno));
      outcome.unavailable = true;
      return outcome;
    }
    *stored = true;
  }
  return outcome;
}

platform::UniqueFd OpenUserCreditFile(const std::string& path, bool write, bool* missing) {
  // A submission that found no credit file treats the account alike at its check and its debit.
  if (quendal::check_scope::KnownMissing(path)) {
    *missing = true;
    return platform::UniqueFd();
  }
  FileOpenRequest request;
  request.read = true;
  request.write = write;
  request.share = FileShare::kShared;  // the flock taken per call does the excluding
  request.disposition = FileDisposition::kOpenExisting;
  platform::UniqueFd fd = CreateFileWithRetry(path, request, 0);
  *missing = !fd && !platform::StatPath(path).exists;
  // Only absence is remembered; a file that exists but failed to open is tried again on the next
  // call.
  if (*missing) quendal::check_scope::RememberMissing(path);
  if (!fd && !*missing) {
    DebugLogF("AdjustUserCreditBalance", "Unable to open %s: %s", path.c_str(), strerror(errno));
  }
  return fd;
}

CreditFileOutcome ApplyUserCreditFile(std::string_view account, int64_t amount, int mode,
                                      uint32_t budget_ms) {
  CreditFileOutcome outcome;
  // Rejected names must leave before the path is built, because UserCreditFilePath can create a
  // directory.
  if (IsLocalSystemAccount(account) || !IsAccountDirectoryName(account)) return outcome;
  const std::string path = UserCreditFilePath(account);
  // A covered-only debit also needs the exclusive lock, even if it ends up storing nothing: its
  // decision must still hold when it writes.
  const bool write = mode != kCreditCheckOnly;
  bool missing = false;
  platform::UniqueFd fd = OpenUserCreditFile(path, write, &missing);
  if (missing) return outcome;
  if (!fd) {
    outcome.unavailable = true;
  } else if (!LockAccountFileWithin(fd.get(), /*exclusive=*/write, budget_ms)) {
    DebugLogF("ApplyUserCreditFile", "Unable to lock %s", path.c_str());
    outcome.unavailable = true;
  } else {
    AccountFileLockHold hold(fd.get());
    bool stored = false;
    outcome = ApplyCreditToFile(fd.get(), path, account, amount, mode, &stored);
  }
  return outcome;
}

bool UserCreditFileExists(std::string_view account) {
  return IsAccountDirectoryName(account) && IsPlainFile(UserCreditFilePath(account));
}

bool CreateUserCreditFile(std::string_view account) {
  if (!IsAccountDirectoryName(account)) return false;
  FileOpenRequest request;
  request.read = true;
  request.write = true;
  request.share = FileShare::kReadOnly;
  request.disposition = FileDisposition::kOpenAlways;
  const std::string path = UserCreditFilePath(account);
  platform::UniqueFd fd = CreateFileWithRetry(path, request, kCreateCreditBudgetMs);
  // The same unit of work may charge the account next: it must find the file just made.
  quendal::check_scope::ForgetMissing(path);
  if (!fd) {
    DebugLogF("EnableUserCredit", "Unable to create %s: %s", path.c_str(), strerror(errno));
  }
  return static_cast<bool>(fd);
}

bool DeleteUserCreditFile(std::string_view account) {
  if (!IsAccountDirectoryName(account)) return false;
  const std::string path = UserCreditFilePath(account);
  // A file already gone counts as success, so deleting twice is harmless. Afterwards the account
  // has no credit control, which differs from a balance of 0.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    DebugLogF("DisableUserCredit", "Unable to delete %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// "-0.5" gives -500: the sign is kept apart because the whole part, 0, cannot carry it. Decimals
// are cut, not rounded, so "1.2345" gives 1234. Parsing stops at the first unexpected character,
// so "abc" gives 0, whereas a lone "-" counts as empty and gives empty_value.
int64_t ParseCredit(std::string_view text, int64_t empty_value) {
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  bool negative = false;
  if (pos < text.size() && text[pos] == '-') {
    negative = true;
    ++pos;
  }
  std::string_view rest = text.substr(pos).substr(0, kCreditTextLimit);
  if (rest.empty()) return empty_value;
  const size_t dot = rest.find('.');
  const std::string_view whole = rest.substr(0, dot);
  int64_t units = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') break;
    // The bound leaves room for one more digit, the factor 1000 and a fraction of 999 within
    // int64_t. Digits beyond it are dropped, not saturated.
    if (units > (INT64_MAX / 1000 - 9) / 10) break;  // more digits than a balance can hold
    units = units * 10 + (c - '0');
  }
  int64_t value = units * 1000;
  if (dot != std::string_view::npos) {
    int64_t weight = 100;
    for (size_t i = dot + 1; i < rest.size() && weight > 0; ++i, weight /= 10) {
      const char c = rest[i];
      if (c < '0' || c > '9') break;
      value += weight * (c - '0');
    }
  }
  return negative ? -value : value;
}

// 1050 gives "1.05": the tenths digit is written even when 0, and later digits only while
// something remains. INT64_MIN has no positive counterpart, so it is shown with the digits of
// INT64_MAX.
std::string FormatCredit(int64_t value) {
  if (value < 0) {
    // Not a balance; shown with its sign rather than as garbled digits.
    if (value == INT64_MIN) return "-" + FormatCredit(INT64_MAX);
    return "-" + FormatCredit(-value);
  }
  std::string text = std::to_string(value / 1000);
  const int64_t f = value % 1000;
  if (f != 0) {
    text.push_back('.');
    text.push_back(static_cast<char>('0' + f / 100));
    if (f % 100 != 0) {
      text.push_back(static_cast<char>('0' + (f % 100) / 10));
      if (f % 10 != 0) text.push_back(static_cast<char>('0' + f % 10));
    }
  }
  return text;
}
