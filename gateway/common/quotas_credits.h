// Per-account message quotas (<year>.QTA) and credit balances (SMS.CTR), the credit amounts of
// the accounting answers, and the write-back of the account caches.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "queue/account_files.h"
#include "text/string_list.h"

// A limit of this value never trips (an empty or 0 setting).
constexpr uint32_t kUnlimitedMessages = 4294967295u;
// The account's daily and monthly limits: [PARLEN] DefaultMsgLimitPerDay and
// DefaultMsgLimitPerMonth as read at start-up; only when both are set do non-zero limits of the
// account's record replace them. Blocks on the user store.
void GetUserMessageLimits(std::string_view account, uint32_t* daily, uint32_t* monthly);

// True when the account may send n more messages today and this month; unless check_only, the
// n messages are then counted. A refusal puts the text in *error (may be null) and raises the
// once-a-day quota alert. The count is read and written under a lock on the file, so threads
// and processes never lose each other's counts. Any thread; blocks.
bool CheckUserQuota(std::string_view account, std::string* error, uint32_t n, bool check_only);
// The same without the account's cache: the file is opened for this call only.
bool CheckUserQuotaFile(std::string_view account, std::string* error, uint32_t n, bool check_only);

// The balance left after taking amount (thousandths; negative adds credit) off the account's
// SMS.CTR; negative means refused, kNoCreditControl that the account has no credit file. See the
// modes above. A balance below the amount puts "Account %s:  credit limit exceeded." in *error
// (when given) with the quota alert. A credit file that exists but cannot be opened and locked
// within 60 s refuses (-1, "Please try again later." text, one alert a day) rather than letting
// the message through unbilled. Read-modify-write under a lock on the file. Any thread; blocks.
int64_t AdjustUserCreditBalance(std::string_view account, std::string* error, int64_t amount,
                                int mode);
// The same without the account's cache (the file step of queue/account_files.h with the alerts).
int64_t ApplyUserCreditFile(std::string_view account, std::string* error, int64_t amount, int mode);
// AdjustUserCreditBalance with whole credits: -1 when refused, else the balance in whole credits
// (truncated).
int64_t ApplyUserCreditUnits(std::string_view account, std::string* error, int64_t credits,
                             int mode);

// True when the account's cache holds its SMS.CTR open or the file exists.
bool IsUserCreditEnabled(std::string_view account);
// Creates the account directory and an empty SMS.CTR (a balance of 0). True when it exists.
bool EnableUserCredit(std::string_view account);
// Deletes SMS.CTR; true when it is gone.
bool DisableUserCredit(std::string_view account);

// One recipient's charge: entry index of the route charge list parsed by ParseCredit, or 1000
// when the list, the entry or its text is missing.
int64_t GetRecipientRouteCharge(const StringList* charges, size_t index);
// The sum of the recipients' charges times parts, in thousandths.
int64_t GetMessageCreditCost(const StringList& recipients, const StringList* charges,
                             uint32_t parts);

// Moves the time budgets of the quota (30 s) and credit (60 s) file locks and the clock of the
// quota dates (null: the real clock). Tests only.
void SetQuotaCreditBudgetsForTests(uint32_t quota_ms, uint32_t credit_ms);
void SetQuotaClockForTests(time_t (*now)());
