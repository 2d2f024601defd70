// Prepaid credit of a VASP account (VASPIN/<account>/MMS.CTR, a 4-byte little-endian signed
// balance in messages) and the account's once-a-day quota or credit alert (VASPIN/<account>/
// QUOTA.ERR, whose write date is the day of the last alert).
#pragma once

#include <climits>
#include <string>
#include <string_view>

constexpr int kVaspCreditLocalSystem = 1000;  // the internal account: no limit
constexpr int kVaspNoCreditControl = 1001;    // the account has no credit file
// The credit file exists but stayed locked or could not be read: the caller answers "try again
// later". Below 0, so a caller that only tests for 0 or more refuses too: billing never fails
// open.
constexpr int kVaspCreditUnavailable = INT_MIN;

// True when VASPIN/<account>/MMS.CTR exists as a file; creates VASPIN/<account> when missing.
// False for an account name that is no folder name.
bool HasVaspCreditFile(std::string_view account);
// The balance minus n (0 or more: enough credit), kVaspCreditLocalSystem for "localsystem",
// kVaspNoCreditControl without a credit file, kVaspCreditUnavailable when the file stays locked
// past the retry time (30 s) or cannot be read, and for a name that is no folder name. Unless
// check_only, n is taken off under an exclusive lock when the balance covers it; a refused debit
// takes nothing. When the balance is short and message is given, message gets
// "VASP Account <account>:  credit limit exceeded." and the account's alert is raised.
int CheckVaspCredit(std::string_view account, std::string* message, int n, bool check_only);
// Raises the account's alert (a warning mail and event-log report of text) at most once per
// local day; "VASP:<account>" and "<account>" share the marker.
void RaiseVaspAccountAlert(std::string_view account, std::string_view text);

// Tests: the retry time of a locked credit file in milliseconds (0: the 30 s default).
void SetVaspCreditRetryForTest(int milliseconds);
