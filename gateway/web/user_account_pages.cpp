// SMS user accounts: their side data kept in step with the record, and the /ADMIN/SMSUSERS
// list, edit and delete pages with the POST handler behind them.
#include "gateway/web/user_account_pages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "gateway/common/quotas_credits.h"
#include "gateway/common/user_state.h"
#include "gateway/web/admin_dispatcher.h"
#include "gateway/web/web_request_internal.h"
#include "http/request_parameters.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "quendal/user_store.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/directory_tree.h"
#include "runtime/file_routines.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace {

constexpr char kPostTag[] = "ProcessAdminRequestPostSMSUsers";
constexpr char kRoutingSection[] = "Inbound SMS Routing";
constexpr int kGroupSize = 1000;
constexpr int kSingleGroupBelow = 1100;
constexpr size_t kFormField = 251;
constexpr size_t kRecipientAddresses = 32768;

std::string WithoutSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The part of a list value before " - " (the full name follows it).
std::string CutAtDash(std::string value) {
  size_t at = value.find(" - ");
  if (at != std::string::npos) value.resize(at);
  return value;
}

struct StoreLease {
  UserStoreHandle* handle = nullptr;
  explicit StoreLease(uint32_t access) {
    if (!SMSOpenUserFile(&handle, access)) handle = nullptr;
  }
  ~StoreLease() {
    if (handle) SMSCloseUserFile(handle);
  }
};

// The values of the edit page.
struct AccountForm {
  std::string old_name;
  std::string new_name;
  std::string full_name;
  bool web_login = true;
  bool smpp_login = false;
  bool smtp_login = false;
  uint8_t web_option = 0;
  uint32_t limit_per_day = 0;
  uint32_t limit_per_month = 0;
  std::string forced_sender;
  std::string allowed_addresses;
  std::string recipient_addresses;
  std::string throttle;
  bool credit_enabled = true;
};

AccountForm FormFromRecord(const SMSUserRecord& record) {
  AccountForm form;
  form.old_name = GetRecordText(record.user_name, sizeof record.user_name);
  form.new_name = form.old_name;
  form.full_name = GetRecordText(record.full_name, sizeof record.full_name);
  form.web_login = record.web_login_disabled == 0;
  form.smpp_login = record.smpp_login_enabled != 0;
  form.smtp_login = record.smtp_login_enabled != 0;
  form.web_option = record.web_menu_option;
  form.limit_per_day = record.limit_per_day;
  form.limit_per_month = record.limit_per_month;
  form.forced_sender = GetRecordText(record.forced_sender, 21);
  form.allowed_addresses = GetRecordText(record.allowed_addresses, sizeof record.allowed_addresses);
  form.throttle = GetRecordText(record.throttle, sizeof record.throttle);
  form.recipient_addresses = ReadInboundRouting(form.old_name);
  form.credit_enabled = IsValidAccountName(form.old_name) && IsUserCreditEnabled(form.old_name);
  return form;
}

uint32_t ParseNumber(const std::string& text) {
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

uint32_t DefaultLimit(const char* key) {
  return ParseNumber(SMSIniGetProfileString("PARLEN", key, "", 32));
}

constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};

}  // namespace

std::vector<std::string> UserStatsLines(const std::string& user_dir, std::string_view prefix) {
  std::vector<std::string> lines;
  const int this_year = platform::LocalTimeNow().year;
  for (int year = 2000; year <= this_year; ++year) {
    std::string data;
    if (!platform::ReadWholeFile(user_dir + std::string(prefix) + std::to_string(year) + ".QTA",
                                 data, 366 * 4 + 64)) {
      continue;
    }
    const bool leap = year % 4 == 0;
    int slot = 0;
    for (int month = 0; month < 12; ++month) {
      static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      const int days = kDays[month] + (month == 1 && leap ? 1 : 0);
      uint64_t total = 0;
      for (int day = 1; day <= days; ++day, ++slot) {
        size_t at = static_cast<size_t>(slot) * 4;
        if (at + 4 > data.size()) continue;
        const auto* b = reinterpret_cast<const unsigned char*>(data.data() + at);
        uint32_t count = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
        if (count == 0) continue;
        total += count;
        char line[128];
        std::snprintf(line, sizeof line, "%s %u, %d -- %u messages", kMonthNames[month],
                      static_cast<unsigned>(day), year, count);
        lines.push_back(line);
      }
      if (total != 0) {
        char line[128];
        std::snprintf(line, sizeof line, "TOTAL - %s %d -- %u messages", kMonthNames[month], year,
                      static_cast<unsigned>(total));
        lines.push_back(line);
      }
    }
  }
  return lines;
}

namespace {

void AddErrorBlock(PageFill& fill, std::string_view error) {
  fill.blocks.push_back({"IfError", !error.empty()});
  fill.values.push_back({"@@ErrorMessage@@", std::string(error)});
}

void ShowSmsAccountEditPage(WebRequest& r, int group_start, const AccountForm& form,
                            std::string_view message) {
  PageFill fill;
  fill.values = {{"@@PostURL@@", "/ADMIN/SMSUSERS"},
                 {"@@QuitURL@@", "/ADMIN/SMSUSERS"},
                 {"@@OldUserName@@", form.old_name},
                 {"@@NewUserName@@", form.new_name},
                 {"@@Password@@", ""},
                 {"@@FullName@@", form.full_name},
                 {"@@ForcedSenderAddress@@", form.forced_sender},
                 {"@@RestrictIPAddress@@", form.allowed_addresses},
                 {"@@RecipientAddresses@@", form.recipient_addresses},
                 {"@@ThrottleSpeed@@", form.throttle},
                 {"@@SMSUserGroupTop@@", std::to_string(group_start < 0 ? 0 : group_start)}};
  AddErrorBlock(fill, message);
  const uint32_t default_day = DefaultLimit("DefaultMsgLimitPerDay");
  const uint32_t default_month = DefaultLimit("DefaultMsgLimitPerMonth");
  const bool limits = default_day != 0 && default_month != 0;
  fill.blocks.push_back({"IfMessageLimitEnabled", limits});
  if (limits) {
    const bool uses_default =
        form.limit_per_day == 0 || form.limit_per_month == 0 ||
        (form.limit_per_day == default_day && form.limit_per_month == default_month);
    fill.values.push_back({"@@DefaultMessageLimitPerDay@@", std::to_string(default_day)});
    fill.values.push_back({"@@DefaultMessageLimitPerMonth@@", std::to_string(default_month)});
    fill.values.push_back({"@@MessageLimitPerDay@@",
                           std::to_string(form.limit_per_day ? form.limit_per_day : default_day)});
    fill.values.push_back(
        {"@@MessageLimitPerMonth@@",
         std::to_string(form.limit_per_month ? form.limit_per_month : default_month)});
    fill.values.push_back({"@@CheckedIfMessageLimitDefault@@", uses_default ? "CHECKED" : ""});
  }
  auto checked = [](bool on) { return std::string(on ? "CHECKED" : ""); };
  fill.values.push_back({"@@CheckedIfEnableWebLogin@@", checked(form.web_login)});
  fill.values.push_back({"@@CheckedIfEnableSmppLogin@@", checked(form.smpp_login)});
  fill.values.push_back({"@@CheckedIfEnableSmtpLogin@@", checked(form.smtp_login)});
  fill.values.push_back({"@@CheckedIfEnableCreditBalance@@", checked(form.credit_enabled)});
  const uint8_t o = form.web_option;
  auto selected = [](bool on) { return std::string(on ? "SELECTED" : ""); };
  fill.values.push_back({"@@SelectedIfSMSWebOptionsAdvanced@@", selected(o == 0 || o == 176)});
  fill.values.push_back({"@@SelectedIfSMSWebOptionsTextOnly@@", selected(o == 177)});
  fill.values.push_back({"@@SelectedIfSMSWebOptionsSMSMMS@@", selected(o == 178)});
  fill.values.push_back({"@@SelectedIfSMSWebOptionsSMSWAPMM@@", selected(o == 179)});
  fill.values.push_back({"@@SelectedIfSMSWebOptionsSMSMMSWAPMM@@", selected(o == 180)});

  const std::string& credit_name = form.old_name.empty() ? form.new_name : form.old_name;
  std::string balance = "unlimited";
  if (form.credit_enabled && IsValidAccountName(credit_name) && IsUserCreditEnabled(credit_name)) {
    int64_t value = AdjustUserCreditBalance(credit_name, nullptr, 0, kCreditCheckOnly);
    balance = FormatCredit(value < 0 ? 0 : value);
    DebugLogF("AdjustUserCreditBalance #1", "Account %s: credit balance %s", credit_name.c_str(),
              balance.c_str());
  }
  fill.values.push_back({"@@CreditBalance@@", balance});

  bool stats = false;
  PageList stats_list{"@@UserStatsEntry@@", {}};
  if (IsValidAccountName(form.old_name)) {
    const std::string dir = GetUsersDirectory(form.old_name);
    if (CountFiles(dir + "*.QTA") > 0) {
      stats = true;
      for (std::string& line : UserStatsLines(dir, "")) {
        stats_list.items.push_back({{{"@@UserStatsEntry@@", std::move(line)}}, false});
      }
    }
  }
  fill.blocks.push_back({"IfUserStats", stats});
  fill.lists.push_back(std::move(stats_list));
  SendAdminPage(r, "NEWSMSUSER.HTM", fill);
}

void ShowSmsAccountDeletePage(WebRequest& r, int group_start, std::string_view error) {
  PageFill fill;
  fill.values = {{"@@PostURL@@", "/ADMIN/SMSUSERS"},
                 {"@@QuitURL@@", "/ADMIN/SMSUSERS"},
                 {"@@SMSUserGroupTop@@", std::to_string(group_start < 0 ? 0 : group_start)}};
  AddErrorBlock(fill, error);
  PageList list{"@@SMSUsersToDelete@@", {}};
  std::string value;
  for (int n = 1; GetUrlParameterN(r.request, "DefinedSMSUsers", n, value, kFormField); ++n) {
    value = CutAtDash(value);
    if (!value.empty()) list.items.push_back({{{"@@SMSUsersToDelete@@", value}}, false});
  }
  fill.lists.push_back(std::move(list));
  SendAdminPage(r, "DELSMSUSER.HTM", fill);
}

// A form button, also under the name an image button sends.
bool Pressed(const WebRequest& r, const std::string& name) {
  std::string value;
  return GetFormParameter(r.request, name, value, 100) ||
         GetFormParameter(r.request, name + ".x", value, 100);
}

std::string FormValue(const WebRequest& r, std::string_view name, size_t size = kFormField) {
  std::string value;
  GetFormParameter(r.request, name, value, size);
  return value;
}

void SaveAccount(WebRequest& r, int group_start, const std::string& password_used) {
  AccountForm form;
  form.old_name = FormValue(r, "OldUserName");
  form.new_name = FormValue(r, "NewUserName");
  const std::string password = FormValue(r, "Password");
  const std::string confirm = FormValue(r, "ConfirmPassword");
  form.full_name = FormValue(r, "FullName");
  form.forced_sender = FormValue(r, "ForcedSenderAddress", 21);
  form.allowed_addresses = FormValue(r, "RestrictIPAddress", 51);
  form.web_login = IsYes(FormValue(r, "EnableWebLogin", 21));
  form.smpp_login = IsYes(FormValue(r, "EnableSmppLogin", 21));
  form.smtp_login = IsYes(FormValue(r, "EnableSmtpLogin", 21));
  form.credit_enabled = IsYes(FormValue(r, "EnableCreditBalance", 21));
  form.recipient_addresses = FormValue(r, "RecipientAddresses", kRecipientAddresses);
  form.throttle = FormValue(r, "ThrottleSpeed", 10);
  const std::string credits_to_add = FormValue(r, "CreditsToAdd", 21);
  form.web_option = static_cast<uint8_t>(ParseNumber(FormValue(r, "WebOptions", 21)) & 0xFF);
  if (!FormValue(r, "MessageLimitDefault", 21).empty()) {
    form.limit_per_day = 0;
    form.limit_per_month = 0;
  } else {
    form.limit_per_day = ParseNumber(FormValue(r, "MessageLimitPerDay", 21));
    form.limit_per_month = ParseNumber(FormValue(r, "MessageLimitPerMonth", 21));
  }
  {
    SMSUserRecord cut{};
    SetRecordText(cut.user_name, sizeof cut.user_name, form.new_name);
    form.new_name = GetRecordText(cut.user_name, sizeof cut.user_name);
  }
  if (form.new_name.empty()) {
    ShowSmsAccountEditPage(r, group_start, form, "User name is required");
    return;
  }
  if (!IsValidAccountName(form.new_name)) {
    ShowSmsAccountEditPage(r, group_start, form, InvalidAccountNameText(form.new_name));
    return;
  }
  if (!EqualsNoCase(password, confirm)) {
    ShowSmsAccountEditPage(r, group_start, form, "Password fields do not match");
    return;
  }
  const bool editing = !form.old_name.empty();
  StoreLease store(kUserStoreRead | kUserStoreWrite);
  if (!store.handle) {
    DebugLog(kPostTag, "Unable to open the user store");
    ShowSmsAccountListPage(r, group_start, form.new_name, "");
    return;
  }
  const bool new_name = !editing || !EqualsNoCase(form.old_name, form.new_name);
  SMSUserRecord record{};
  if (new_name && SMSFindUserRecord(store.handle, form.new_name, &record)) {
    ShowSmsAccountEditPage(r, group_start, form, "User Name already defined");
    return;
  }
  record = SMSUserRecord{};
  std::string old_name;  // the stored account this save renames, when it renames one
  if (editing) {
    if (!MayModifyAccounts(ReadAdminSettings(), password_used)) {
      SendAdminAuthRequired(r, kAdminModifyRealm);
      return;
    }
    SMSUserRecord old{};
    if (SMSFindUserRecord(store.handle, form.old_name, &old)) {
      record = old;
      old_name = GetRecordText(old.user_name, sizeof old.user_name);
      if (old_name == form.new_name) old_name.clear();
    }
  }
  SetRecordText(record.user_name, sizeof record.user_name, form.new_name);
  if (!password.empty() || GetRecordText(record.password, sizeof record.password).empty()) {
    SetRecordText(record.password, sizeof record.password, password);
  }
  SetRecordText(record.full_name, sizeof record.full_name, form.full_name);
  record.web_login_disabled = form.web_login ? 0 : 1;
  record.smpp_login_enabled = form.smpp_login ? 1 : 0;
  record.smtp_login_enabled = form.smtp_login ? 1 : 0;
  record.limit_per_day = form.limit_per_day;
  record.limit_per_month = form.limit_per_month;
  SetRecordText(record.forced_sender, 21, form.forced_sender);
  SetRecordText(record.allowed_addresses, sizeof record.allowed_addresses, form.allowed_addresses);
  SetRecordText(record.throttle, sizeof record.throttle, form.throttle);
  record.web_menu_option = form.web_option;
  // The look-up above only saves work: of two saves of one new name at once, the store lets one
  // in, and the old account of a rename goes only once its new name is stored.
  if (new_name) {
    const int added = SMSAddNewUser(store.handle, record);
    if (added == kUserAlreadyDefined) {
      ShowSmsAccountEditPage(r, group_start, form, "User Name already defined");
      return;
    }
    if (added != 1) {
      DebugLog(kPostTag, "Unable to store the account");
      ShowSmsAccountEditPage(r, group_start, form, "Unable to access user database");
      return;
    }
  } else if (!SMSAddUser(store.handle, record)) {
    DebugLog(kPostTag, "Unable to store the account");
  }
  if (!old_name.empty()) {
    if (!EqualsNoCase(old_name, form.new_name)) SMSDeleteUser(store.handle, old_name);
    ForgetCachedAccountRecord(old_name);
    if (IsValidAccountName(old_name)) {
      RenameAccountDirectory(old_name, form.new_name);
      WriteInboundRouting(old_name, "");
    }
  }
  ForgetCachedAccountRecord(form.new_name);
  WriteInboundRouting(form.new_name, form.recipient_addresses);
  SetAccountCreditEnabled(form.new_name, form.credit_enabled);

  if (form.credit_enabled && !credits_to_add.empty()) {
    int64_t amount = ParseCredit(credits_to_add);
    if (amount != 0) {
      int64_t balance = AdjustUserCreditBalance(form.new_name, nullptr, -amount, kCreditDebit);
      DebugLogF("AdjustUserCreditBalance #2", "Account %s: credit balance now %s",
                form.new_name.c_str(), FormatCredit(balance < 0 ? 0 : balance).c_str());
      form.old_name = form.new_name;
      ShowSmsAccountEditPage(r, group_start, form, "Credits Updated");
      return;
    }
  }
  ShowSmsAccountListPage(r, group_start, form.new_name, "");
}

}  // namespace

bool IsValidAccountName(std::string_view name) {
  if (name.empty() || name[0] == '.' || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string InvalidAccountNameText(std::string_view name) {
  std::string shown;
  for (char c : name) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  return "User name " + shown +
         " is not allowed (no \"/\", \"\\\", \"..\", control characters or leading \".\")";
}

std::string ReadInboundRouting(std::string_view name) {
  if (name.empty()) return {};
  return SMSIniGetProfileString(kRoutingSection, name, "", kRecipientAddresses);
}

bool WriteInboundRouting(std::string_view name, std::string_view addresses) {
  if (name.empty()) return false;
  std::string value;
  for (char c : addresses) {
    if (c == '\r' || c == '\n') {
      if (!value.empty() && value.back() != ',') value += ',';
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
      value += c;
    }
  }
  while (!value.empty() && (value.back() == ',' || value.back() == ' ')) value.pop_back();
  std::optional<std::string> entry;
  if (!value.empty()) entry = value;
  if (!entry && ReadInboundRouting(name).empty()) return true;
  bool ok = SMSIniWriteProfileString(kRoutingSection, name, entry);
  if (!ok) {
    DebugLogF(kPostTag, "Unable to write [%s] %.*s", kRoutingSection, static_cast<int>(name.size()),
              name.data());
  }
  return ok;
}

void SetAccountCreditEnabled(std::string_view name, bool enabled) {
  if (!IsValidAccountName(name) || IsUserCreditEnabled(name) == enabled) return;
  if (enabled) {
    EnableUserCredit(name);
  } else {
    DisableUserCredit(name);
  }
}

void ForgetCachedAccountRecord(std::string_view name) {
  UserState* state = FindUserState(name);
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->record_lock);
  state->record_load_time = 0;
  std::memset(&state->cached_record, 0, sizeof state->cached_record);
}

bool DeleteSmsAccount(UserStoreHandle* store, std::string_view name) {
  SMSUserRecord record{};
  if (!SMSFindUserRecord(store, name, &record)) return false;
  const std::string stored = GetRecordText(record.user_name, sizeof record.user_name);
  if (!SMSDeleteUser(store, stored)) {
    DebugLogF(kPostTag, "Unable to delete the account %s", stored.c_str());
    return false;
  }
  ForgetCachedAccountRecord(stored);
  WriteInboundRouting(stored, "");
  if (IsValidAccountName(stored)) {
    // Through the credit routine first, so no cached handle keeps the old balance alive.
    DisableUserCredit(stored);
    DeleteDirectoryTree(WithoutSlash(GetUsersDirectory(stored)));
  } else {
    DebugLogF(kPostTag, "Account name %s leaves USERS: its directory is kept", stored.c_str());
  }
  return true;
}

bool RenameAccountDirectory(std::string_view old_name, std::string_view new_name) {
  if (!IsValidAccountName(old_name) || !IsValidAccountName(new_name)) return false;
  const std::string from = WithoutSlash(GetUsersDirectory(old_name));
  const std::string to = WithoutSlash(GetUsersDirectory(new_name));
  platform::FileInfo info = platform::StatPath(from);
  if (!info.exists || !info.is_dir) return true;
  int error = 0;
  if (!platform::MoveFileNoReplace(from, to, &error)) {
    DebugLogF(kPostTag, "Unable to move %s to %s: %s", from.c_str(), to.c_str(),
              std::strerror(error));
    return false;
  }
  return true;
}

void ShowSmsAccountListPage(WebRequest& r, int group_start, std::string_view select,
                            std::string_view error) {
  PageFill fill;
  fill.values = {{"@@PostURL@@", "/ADMIN/SMSUSERS"}, {"@@QuitURL@@", "/ADMIN"}};
  AddErrorBlock(fill, error);
  PageList groups{"@@SMSUserGroupText@@", {}};
  PageList users{"@@DefinedSMSUsers@@", {}};
  StoreLease store(kUserStoreRead);
  if (store.handle) {
    const int count = SMSGetRecordCount(store.handle);
    auto name_at = [&](int index) {
      SMSUserRecord record{};
      if (!SMSGetUserRecord(store.handle, index, &record)) return std::string();
      return GetRecordText(record.user_name, sizeof record.user_name);
    };
    // One group holds every account while there are few; else groups of 1000.
    const int group_size = count < kSingleGroupBelow ? (count > 0 ? count : 1) : kGroupSize;
    int current = 0;
    if (group_start >= 0 && group_start < count) {
      current = group_start / group_size * group_size;
    } else if (!select.empty() && count >= kSingleGroupBelow) {
      for (int top = 0; top < count; top += group_size) {
        int last = std::min(count, top + group_size) - 1;
        current = top;
        if (CompareForSort(select, name_at(last)) <= 0) break;
      }
    }
    if (count < kSingleGroupBelow) {
      groups.items.push_back(
          {{{"@@SMSUserGroupText@@", "All Users"}, {"@@SMSUserGroupTop@@", "0"}}, true});
    } else {
      for (int top = 0; top < count; top += group_size) {
        int last = std::min(count, top + group_size) - 1;
        groups.items.push_back(
            {{{"@@SMSUserGroupText@@", "User " + name_at(top) + " - " + name_at(last)},
              {"@@SMSUserGroupTop@@", std::to_string(top)}},
             top == current});
      }
    }
    for (int i = current; i < count && i < current + group_size; ++i) {
      SMSUserRecord record{};
      if (!SMSGetUserRecord(store.handle, i, &record)) break;
      std::string name = GetRecordText(record.user_name, sizeof record.user_name);
      std::string full = GetRecordText(record.full_name, sizeof record.full_name);
      std::string text = full.empty() ? name : name + " - " + full;
      users.items.push_back({{{"@@DefinedSMSUsers@@", text}}, EqualsNoCase(name, select)});
    }
  } else {
    DebugLog("ShowSmsAccountListPage", "Unable to open the user store");
  }
  fill.lists.push_back(std::move(groups));
  fill.lists.push_back(std::move(users));
  SendAdminPage(r, "SMSUSERS.HTM", fill);
}

void ProcessAdminRequestPostSMSUsers(WebRequest& r) {
  DebugLog(kPostTag, "Debug");
  std::string user;
  std::string password_used;
  GetRequestCredentials(r.request, user, password_used);
  const std::string group_text = FormValue(r, "SMSUserGroup", 21);
  const int group_start = group_text.empty() ? -1 : static_cast<int>(ParseNumber(group_text));

  if (Pressed(r, "ConfirmDeleteSMSUser")) {
    if (!MayDeleteAccounts(ReadAdminSettings(), password_used)) {
      SendAdminAuthRequired(r, kAdminDeleteRealm);
      return;
    }
    {
      StoreLease store(kUserStoreRead | kUserStoreWrite);
      std::string value;
      for (int n = 1;
           store.handle && GetUrlParameterN(r.request, "SMSUsersToDelete", n, value, kFormField);
           ++n) {
        value = CutAtDash(value);
        if (!value.empty()) DeleteSmsAccount(store.handle, value);
      }
    }
    DebugLog(kPostTag, "Deleted users");
    ShowSmsAccountListPage(r, group_start, "", "");
    return;
  }
  if (Pressed(r, "DeleteSMSUser")) {
    if (!MayDeleteAccounts(ReadAdminSettings(), password_used)) {
      SendAdminAuthRequired(r, kAdminDeleteRealm);
      return;
    }
    ShowSmsAccountDeletePage(r, group_start, "");
    return;
  }
  if (Pressed(r, "EditSMSUserCancel")) {
    ShowSmsAccountListPage(r, group_start, FormValue(r, "OldUserName"), "");
    return;
  }
  if (Pressed(r, "SaveSMSUser")) {
    SaveAccount(r, group_start, password_used);
    return;
  }
  std::string chosen;
  if (GetFormParameter(r.request, "DefinedSMSUsers", chosen, kFormField) &&
      Pressed(r, "EditSMSUser")) {
    if (!MayModifyAccounts(ReadAdminSettings(), password_used)) {
      SendAdminAuthRequired(r, kAdminModifyRealm);
      return;
    }
    chosen = CutAtDash(chosen);
    SMSUserRecord record{};
    bool found = false;
    {
      StoreLease store(kUserStoreRead);
      found = store.handle && SMSFindUserRecord(store.handle, chosen, &record);
    }
    if (found) {
      ShowSmsAccountEditPage(r, group_start, FormFromRecord(record), "");
      return;
    }
  }
  if (Pressed(r, "CreateSMSUser")) {
    ShowSmsAccountEditPage(r, group_start, AccountForm{}, "");
    return;
  }
  ShowSmsAccountListPage(r, group_start, "", "");
}
