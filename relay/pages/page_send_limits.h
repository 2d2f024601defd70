// How many SMS the open pages may have the relay send: per key (a phone number, a client
// address) in a sliding window, so nobody can flood a phone or run up the SMS bill.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace relay_pages {

class SendWindow {
 public:
  explicit SendWindow(std::chrono::seconds window) : window_(window) {}
  // True, counting one send, when key has had fewer than limit sends in the window (any case).
  // False when it has not; *next (when given) is then when the next send will be allowed.
  bool Take(std::string_view key, unsigned limit, std::chrono::steady_clock::time_point* next);
  // Takes back the newest send of key: one that never went out.
  void Refund(std::string_view key);
  // Tests only: forgets every send.
  void ClearForTests();

 private:
  std::chrono::seconds window_;
};

// The password-recovery windows (process-wide, one hour): per account phone number and per
// client address.
SendWindow& RecoveryByNumber();
SendWindow& RecoveryByAddress();

// [TOLVEX] PasswordRecoveryPerNumber (default 3) and PasswordRecoveryPerAddress (default 10):
// recovery SMS allowed per hour; a value below 1 gives the default.
struct RecoveryLimits {
  unsigned per_number = 3;
  unsigned per_address = 10;
};
RecoveryLimits ReadRecoveryLimits();

// The local wall-clock time ("HH:MM") at or after a steady-clock moment, for the pages.
std::string LocalTimeAfter(std::chrono::steady_clock::time_point when);

}  // namespace relay_pages
