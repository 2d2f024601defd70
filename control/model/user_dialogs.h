// The account dialog and the statistics dialog of one SMS user, with the credit and quota
// readings they show: plain objects the Qt layer draws, so tests drive them without a window.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "control/model/prompter.h"
#include "quendal/user_store.h"

namespace control {

// The balance of user minus amount in thousandths, under the lock the gateway debits with
// (shared when read_only, else exclusive, waiting up to 60 s). localsystem and accounts without
// SMS.CTR give 1000000. Unless read_only the result is stored, never below 0. A balance below
// the amount puts "Account <user>:  credit limit exceeded." in *message (may be null). A file
// that exists but cannot be opened or locked sets *unavailable (may be null), changes nothing
// and gives 1000000. Blocks.
int64_t CheckCreditLimit(std::string_view user, std::string* message, int64_t amount,
                         bool read_only, bool* unavailable = nullptr);
// Moves the 60 s lock budget (0 restores it). Tests only.
void SetCreditLockBudgetForTests(uint32_t ms);

// Today's and this month's counts of sent messages from the user's <year>.QTA; 0 without it.
struct UserQuota {
  uint32_t today = 0;
  uint32_t month = 0;
};
UserQuota ReadUserQuota(std::string_view user);
// The clock of the quota and statistics readings (null: the real clock). Tests only.
void SetUserDialogClockForTests(time_t (*now)());

// The statistics dialog's lines for user, every year from 2000 through this one, in date order:
// "February 3, 2003\t5 messages" per day with a count, "   TOTAL - February 2003\t5 messages"
// after each month with one.
std::vector<std::string> UserStatsLines(std::string_view user);

// The "Edit User" dialog on one record of the user store.
class UserInfoDialog {
 public:
  enum Control {
    kUserName,
    kPassword,
    kFullName,
    kWebLogin,       // "Enable Web Login for this user"
    kWebMenu,        // "Web Menu Options:" and its combo box
    kSmppLogin,      // "Enable SMPP Login for this user"
    kSmtpLogin,      // "Enable SMTP Login for this user"
    kRoute,          // "Route received messages to user via SMPP"
    kRouteAddresses, // "Recipient address(es) to route to this user:"
    kSpeedLimit,     // "Limit speed of receiving messages for this account"
    kSpeed,          // "# Messages/# Seconds:"
    kUseDefault,     // "Use Default Message Sending Limits for this user"
    kDayLimit,       // "Max messages per day:"
    kMonthLimit,     // "Max messages per month:"
    kCredit,         // "Enable Credit Balance"
    kCreditsToAdd,   // "Credits to add:", its field and the balance text
    kAllowedIp,      // "Restrict to IP Address(es):"
    kForcedSender,   // "Forced Sender Address:"
    kControlCount
  };
  // The combo box's entries, index order, and the option byte each stores.
  static const std::vector<std::string>& WebMenuEntries();
  static uint8_t WebMenuOption(int index);

  // Fills the controls from record; store is used to look new names up. Both must outlive
  // the dialog. Reads PARLEN.INI, the quota and the credit file.
  UserInfoDialog(const SMSUserRecord& record, UserStoreHandle* store);

  const std::string& text(Control c) const { return text_[c]; }
  bool checked(Control c) const { return checked_[c]; }
  bool enabled(Control c) const;
  int web_menu_index() const { return web_menu_index_; }
  // Texts beside the limit fields and the credit box; empty when there is nothing to show.
  const std::string& today_text() const { return today_text_; }
  const std::string& month_text() const { return month_text_; }
  const std::string& balance_text() const { return balance_text_; }
  // Longest text each field takes.
  static size_t MaxLength(Control c);

  void SetText(Control c, const std::string& text);
  void SetChecked(Control c, bool on);
  void SelectWebMenu(int index) { web_menu_index_ = index; }

  // OK: checks the name, applies the credit and routing changes and builds the new record into
  // *record. False keeps the dialog open (a message was shown, the focus belongs on the name).
  bool Ok(SMSUserRecord* record, Prompter& prompter);

 private:
  std::string original_name_;
  UserStoreHandle* store_;
  std::string text_[kControlCount];
  bool checked_[kControlCount] = {};
  bool use_default_forced_ = false;
  int web_menu_index_ = 0;
  std::string today_text_;
  std::string month_text_;
  std::string balance_text_;
};

}  // namespace control
