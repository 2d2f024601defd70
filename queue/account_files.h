// The account files the gateway, the relay and the control program share: the flock they take
// on quota and credit files (exclusive to count or debit, shared to check), the credit balance
// of SMS.CTR and the credit amounts written as text.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

// The balance that stands for "no credit control applies" (1000 credits in thousandths).
constexpr int64_t kNoCreditControl = 1000000;

// Modes of the credit routines.
constexpr int kCreditCheckOnly = 1;
constexpr int kCreditDebit = 2;           // stores the result, never below 0
constexpr int kCreditDebitIfCovered = 3;  // stores only a result of 0 or more

// Takes the file's flock, polling with growing pauses until budget_ms has passed. False when
// it could not be had in time or the lock failed otherwise. Blocks.
bool LockAccountFileWithin(int fd, bool exclusive, uint32_t budget_ms);
// Releases the flock when it goes out of scope.
class AccountFileLockHold {
 public:
  explicit AccountFileLockHold(int fd) : fd_(fd) {}
  ~AccountFileLockHold();
  AccountFileLockHold(const AccountFileLockHold&) = delete;
  AccountFileLockHold& operator=(const AccountFileLockHold&) = delete;

 private:
  int fd_;
};

// Reads up to size bytes from the start of the file; the count read, or -1 on failure.
ssize_t ReadAccountFileFromStart(int fd, void* buffer, size_t size);
// The stored balance in thousandths: 8 bytes (signed 64-bit little-endian) as they stand, the
// older 4-byte form (signed 32-bit whole credits) times 1000, any other length 0. False when
// the file cannot be read.
bool ReadCreditBalance(int fd, int64_t* balance);
// Writes the 8-byte form over the start of the file (an older 4-byte file becomes 8 bytes).
bool WriteCreditBalance(int fd, int64_t balance);

// True for the internal account localsystem (without case), which no credit control binds.
bool IsLocalSystemAccount(std::string_view account);
// True when the account stands for one directory below the users directory: not empty, not "."
// or "..", no "/" or NUL. Any other name has no account files.
bool IsAccountDirectoryName(std::string_view account);
// <users dir>/<account>/SMS.CTR (the account's directory is created when missing).
std::string UserCreditFilePath(std::string_view account);

// What one credit step found: the balance left (thousandths; kNoCreditControl without a credit
// file), the "credit limit exceeded" text when the balance was smaller than the amount, and
// whether the file exists but could not be read, written, opened or locked.
struct CreditFileOutcome {
  int64_t result = kNoCreditControl;
  std::string limit_text;
  bool unavailable = false;
};
// The balance minus amount on an open credit file the caller holds locked; stores it (never
// below 0) as the mode says, *stored telling whether it did. Blocks.
CreditFileOutcome ApplyCreditToFile(int fd, const std::string& path, std::string_view account,
                                    int64_t amount, int mode, bool* stored);
// Opens the credit file at path; none with *missing when it does not exist (no credit control).
platform::UniqueFd OpenUserCreditFile(const std::string& path, bool write, bool* missing);
// One credit step on the account's SMS.CTR, opened for this call and locked (exclusive to
// change, shared to read) within budget_ms. localsystem, names that are no directory and
// accounts without the file get kNoCreditControl. Raises no alert. Any thread; blocks.
CreditFileOutcome ApplyUserCreditFile(std::string_view account, int64_t amount, int mode,
                                      uint32_t budget_ms);
// True when the account's SMS.CTR exists as a plain file.
bool UserCreditFileExists(std::string_view account);
// Creates the account directory and an empty SMS.CTR (a balance of 0); an existing file keeps
// its content. True when it exists.
bool CreateUserCreditFile(std::string_view account);
// Deletes SMS.CTR; true when it is gone.
bool DeleteUserCreditFile(std::string_view account);

// Decimal credits ("2", "0.5", "-3", up to three decimals; further digits ignored) as
// thousandths; an empty text gives empty_value (1000: one message's charge).
int64_t ParseCredit(std::string_view text, int64_t empty_value = 1000);
// A credit amount typed by the operator: as ParseCredit, the empty text being 0.
inline int64_t ParseCreditAmount(std::string_view text) {
  return ParseCredit(text, 0);
}
// Thousandths as decimal credits without trailing zeros ("1.5", "2"); a negative value keeps its
// sign.
std::string FormatCredit(int64_t value);
