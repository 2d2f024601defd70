// Daily and monthly message quotas of the accounts the relay sends for (gateway SMS users, relay
// MMS users, VASP accounts), the outbound routes' counts, and the gateway users' SMS credit.
// Counter and credit files are read, checked and written back under a lock on the file:
// exclusive to count or debit, shared to check, so threads and processes never lose each
// other's counts. Every routine may run on any thread and blocks on the files.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// A limit of this value never refuses (a setting of 0 or empty).
constexpr uint32_t kRelayNoLimit = 4294967295u;
// The balance of an account without credit control (one thousand credits, in thousandths).
constexpr int64_t kRelayNoCreditControl = 1000000;

// True when name starts with "VASP:" (any case).
bool IsVaspAccount(std::string_view name);

// [PARLEN] DefaultMsgLimitPerDay / PerMonth; only when both are set do the SMS user record's
// non-zero limits replace them. kRelayNoLimit for no limit.
void GetGatewayUserLimits(std::string_view user, uint32_t* daily, uint32_t* monthly);
// The same with [TOLVEX] defaults and the relay user record.
void GetMmsUserLimits(std::string_view user, uint32_t* daily, uint32_t* monthly);
// The VASP account record's non-zero limits (account with or without "VASP:"); true when the
// record exists.
bool GetVaspAccountLimits(std::string_view account, uint32_t* daily, uint32_t* monthly);

// True when a gateway user may send n more messages today and this month; counts them unless
// check_only. "localsystem" always passes. A refusal puts the text in *message (may be null)
// and raises the account's once-a-day warning. A file that cannot be opened passes.
bool CheckMessageQuota(std::string_view user, uint32_t n, bool check_only, std::string* message);
// VASP accounts go to CheckVaspInQuota; other accounts pass at once with [TOLVEX]
// DisableMMSUserStats, else get the relay MMS user check.
bool CheckMmsQuota(std::string_view account, uint32_t n, bool check_only, std::string* message);
// The VASP account's quota and its credit (CheckVaspCredit): true only when both pass; the
// quota is counted only when the credit passed too.
bool CheckVaspInQuota(std::string_view account, uint32_t n, bool check_only, std::string* message);
// Counts n for the outbound route (with or without "VASP:") unless check_only, which touches
// nothing. Always true.
bool CheckVaspOutQuota(std::string_view route, uint32_t n, bool check_only);

// The gateway user's balance less amount (thousandths); negative means refused. "localsystem"
// and users without SMS.CTR give kRelayNoCreditControl. Counting stores the result only when it
// is 0 or more: a refused debit leaves the balance as it was. A credit file that exists but
// cannot be opened, locked or read within the retry refuses with -1 and "Please try again
// later.  Account %s:  credit balance unavailable.".
int64_t CheckCreditLimit(std::string_view user, std::string* message, int64_t amount,
                         bool check_only);
// CheckCreditLimit with whole credits: -1 when refused, else the balance in whole credits
// (truncated).
int64_t ApplyUserCreditUnits(std::string_view user, std::string* message, int64_t credits,
                             bool check_only);
// True when <UsersDir>/<user>/SMS.CTR exists as a plain file.
bool IsUserCreditEnabled(std::string_view user);

// Once-a-day warnings (alert mail and event-log entry) of a gateway user (QUOTA.ERR in the
// user's folder) and of a relay MMS user (<user>-QUOTA.ERR in the relay user's folder).
void RaiseQuotaAlert(std::string_view user, std::string_view text);
void RaiseMmsQuotaAlert(std::string_view user, std::string_view text);

// The VASP credit check (account without "VASP:", n, check_only, message): 0 or more passes.
// Until the route queue installs its own, every account answers as having no credit file.
using VaspCreditCheck = int64_t (*)(std::string_view account, uint32_t n, bool check_only,
                                    std::string* message);
void SetVaspCreditCheck(VaspCreditCheck check);

// Tests only: the lock retries (30 s quota, 60 s credit), the clock of the quota dates, and the
// relay user record lookup (limits per day and month; false when not found).
void SetRelayQuotaBudgetsForTests(uint32_t quota_ms, uint32_t credit_ms);
void SetRelayQuotaClockForTests(time_t (*now)());
void SetMmsUserLimitLookupForTests(bool (*lookup)(std::string_view user, uint32_t* daily,
                                                  uint32_t* monthly));
