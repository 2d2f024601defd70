/*
 * Lists, edits and deletes the accounts of the user store and holds the default limits and queue
 * settings from PARLEN.INI. Create opens the store and loads the fields; without an open store the
 * account methods change nothing. Account changes reach the store, the account directories and the
 * routing section at once, while the settings stay in fields until Apply adds them to the batch.
 * Rows are read through a one-record cache that Refresh empties, and on_refresh tells the view to
 * update.
 */
#include "control/model/sms_users_page.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control/model/control_text.h"
#include "control/model/program_state.h"
#include "quendal/directories.h"
#include "quendal/ini_file.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/directory_tree.h"
#include "text/password_scrambler.h"
#include "text/text_compare.h"

namespace control {

namespace {

constexpr char kSection[] = "PARLEN";
constexpr char kRoutingSection[] = "Inbound SMS Routing";
constexpr char kDebugTag[] = "SMS Users";

// The directory of an account as a direct child of UsersDir, without its trailing slash; empty
// when the name could leave UsersDir.
std::string AccountDirectory(const std::string& name) {
  if (!IsSafeUserName(name, nullptr)) return "";
  // Joined without a separator, so this relies on GetUsersDirectory() ending in a slash.
  std::string dir = GetUsersDirectory() + name;
  return dir;
}

// True when path is a real directory (a symbolic link is not followed).
bool IsRealDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The leading dot rule also shuts out "." and "..", and the slash rule keeps the name to one path
// component. Bytes are compared unsigned, so those of 0x80 and above are not mistaken for control
// characters. *why is written only on rejection and may be null.
bool IsSafeUserName(std::string_view name, std::string* why) {
  const char* problem = nullptr;
  if (name.empty())
    problem = "Please enter a user name.";
  else if (name.front() == '.')
    problem = "A user name may not begin with \".\".";
  else
    for (unsigned char c : name)
      if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) {
        problem = "A user name may not contain \"/\", \"\\\" or control characters.";
        break;
      }
  if (problem && why) *why = problem;
  return problem == nullptr;
}

// Reads the leading number and ignores what follows it: "  007x" gives "7", while "0", "abc" and
// an empty text give nullopt.
std::optional<std::string> PositiveNumberText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Testing after each digit keeps the value below 2^32 before the next multiplication, so 64
    // bits cannot overflow however long the text is. 4294967295 passes, 4294967296 does not.
    if (value > 0xffffffffull) return std::nullopt;  // beyond what a limit field holds
  }
  if (digits == 0 || value == 0) return std::nullopt;
  return std::to_string(value);
}

SmsUsersPage::SmsUsersPage(const ProgramSetup& setup)
    : parlen_ini_(setup.parlen_ini.empty() ? GetProgramDataDirectory() + "PARLEN.INI"
                                           : setup.parlen_ini) {}

SmsUsersPage::~SmsUsersPage() {
  if (store_) SMSCloseUserFile(store_);
}

void SmsUsersPage::Create() {
  // While this is set, Changed and SetThreshold leave the edit flags alone, so a setter called
  // from on_refresh during the Refresh below does not count as an edit.
  initialising_ = true;
  cached_row_ = -1;
  if (!SMSOpenUserFile(&store_, kUserStoreRead | kUserStoreWrite)) {
    DebugLog(kDebugTag, "The user store cannot be opened");
    store_ = nullptr;
  }
  // Runs before Refresh so that the row count includes a migrated account.
  MigrateLegacyWebAccount();
  Refresh();

  day_limit_ = quendal::IniGetString(parlen_ini_, kSection, "DefaultMsgLimitPerDay", "", 32);
  month_limit_ = quendal::IniGetString(parlen_ini_, kSection, "DefaultMsgLimitPerMonth", "", 32);
  // Both keys must be present: a day limit of 100 without a month limit loads as limits off.
  limits_enabled_ = !day_limit_.empty() && !month_limit_.empty();
  separate_queues_ =
      IsYesValue(quendal::IniGetString(parlen_ini_, kSection, "SeparateUserQueues", "Yes", 32));
  std::optional<std::string> threshold = PositiveNumberText(
      quendal::IniGetString(parlen_ini_, kSection, "UserQueueThreshold", "", 32));
  // "Default" has no leading digit, so PositiveNumberText turns it back into nullopt in Apply and
  // the key is deleted instead of written.
  threshold_ = threshold ? *threshold : "Default";
  initialising_ = false;
  Refreshed();
}

// Moves the single web account of the ini file into the store, but only while the store is empty,
// so existing accounts are never touched.
void SmsUsersPage::MigrateLegacyWebAccount() {
  if (!store_ || SMSGetRecordCount(store_) != 0) return;
  const std::string name = quendal::IniGetString(parlen_ini_, kSection, "WebUserName", "", 51);
  if (name.empty()) return;
  SMSUserRecord record{};
  SetRecordText(record.user_name, sizeof record.user_name, name);
  SetRecordText(record.password, sizeof record.password,
                UnscramblePassword(GetPasswordScramblerKey(),
                                   quendal::IniGetString(parlen_ini_, kSection, "WebPass", "")));
  SetRecordText(record.full_name, sizeof record.full_name, name);
  SMSAddUser(store_, record);
  // The ini keys are the only other copy of the account, so they go only once the store reports a
  // record.
  if (SMSGetRecordCount(store_) < 1) return;
  if (!quendal::IniWriteStrings(parlen_ini_, kSection,
                                {{"WebUserName", std::nullopt}, {"WebPass", std::nullopt}}))
    DebugLog(kDebugTag, "The legacy web account keys cannot be removed");
}

void SmsUsersPage::Refresh() {
  row_count_ = store_ ? SMSGetRecordCount(store_) : 0;
  if (row_count_ < 0) row_count_ = 0;
  // Rows may have shifted since the last read, so a cached row number no longer proves which
  // account it holds.
  cached_row_ = -1;
  Refreshed();
}

// Keeps the last record read, so asking RowText for both columns of a row costs one store read.
bool SmsUsersPage::ReadRow(int row, SMSUserRecord* record) const {
  if (!store_ || row < 0) return false;
  if (row == cached_row_) {
    *record = cached_;
    return true;
  }
  if (!SMSGetUserRecord(store_, row, &cached_)) {
    // The failed read was given cached_ as its target, so its contents can no longer be trusted
    // for the old row.
    cached_row_ = -1;
    return false;
  }
  cached_row_ = row;
  *record = cached_;
  return true;
}

std::string SmsUsersPage::RowText(int row, Column column) const {
  SMSUserRecord record;
  if (!ReadRow(row, &record)) return "";
  return column == kUserNameColumn ? GetRecordText(record.user_name, sizeof record.user_name)
                                   : GetRecordText(record.full_name, sizeof record.full_name);
}

int SmsUsersPage::FindRow(std::string_view text) {
  if (!store_) return -1;
  SMSUserRecord record;
  const int row = SMSFindFirstUserRecord(store_, text, &record);
  if (row >= 0) {
    // The store has just delivered this record, so showing the found row needs no second read.
    cached_row_ = row;
    cached_ = record;
  }
  return row;
}

void SmsUsersPage::SetLimitsEnabled(bool on) {
  limits_enabled_ = on;
  Changed();
}
void SmsUsersPage::SetDayLimit(const std::string& text) {
  day_limit_ = text;
  Changed();
}
void SmsUsersPage::SetMonthLimit(const std::string& text) {
  month_limit_ = text;
  Changed();
}
void SmsUsersPage::SetSeparateQueues(bool on) {
  separate_queues_ = on;
  Changed();
}
void SmsUsersPage::SetThreshold(const std::string& text) {
  threshold_ = text;
  // A threshold edit has its own flag: it makes Apply write the settings, but does not call
  // MarkChanged or set changes_applied.
  if (!initialising_) threshold_edited_ = true;
  Refreshed();
}

void SmsUsersPage::Changed() {
  if (!initialising_) {
    changed_ = true;
    MarkChanged();
  }
  Refreshed();
}

void SmsUsersPage::Refreshed() {
  if (on_refresh) on_refresh();
}

bool SmsUsersPage::Apply(SettingsBatch& batch) {
  if (changed_) Program().changes_applied = true;
  // An apply of other pages leaves these keys as they are unless they were edited here.
  if (!changed_ && !threshold_edited_) return true;
  const bool limits = limits_enabled_;
  // A nullopt deletes the key. With limits on, a day limit of "50" and a month limit of "0", 50 is
  // written and the month key is removed; with limits off both go.
  batch.Set(parlen_ini_, kSection, "DefaultMsgLimitPerDay",
            limits ? PositiveNumberText(day_limit_) : std::nullopt);
  batch.Set(parlen_ini_, kSection, "DefaultMsgLimitPerMonth",
            limits ? PositiveNumberText(month_limit_) : std::nullopt);
  batch.Set(parlen_ini_, kSection, "SeparateUserQueues", separate_queues_ ? "Yes" : "No");
  batch.Set(parlen_ini_, kSection, "UserQueueThreshold",
            separate_queues_ ? PositiveNumberText(threshold_) : std::nullopt);
  return true;
}

// Writes to the ini file at once, not through the batch, because the account itself is also
// changed without waiting for Apply.
void SmsUsersPage::DeleteRoutingEntry(const std::string& name) {
  if (!quendal::IniWriteString(parlen_ini_, kRoutingSection, name, std::nullopt))
    DebugLog(kDebugTag, "The routing entry of an account cannot be removed");
}

void SmsUsersPage::StoreEditedAccount(const std::string& old_name, const SMSUserRecord& record) {
  if (!store_) return;
  const std::string new_name = GetRecordText(record.user_name, sizeof record.user_name);
  // Names that differ only in case count as the same account: changing "bob" to "Bob" moves no
  // directory and keeps the routing entry.
  if (!EqualsNoCase(old_name, new_name)) {
    SMSDeleteUser(store_, old_name);
    const std::string from = AccountDirectory(old_name);
    const std::string to = AccountDirectory(new_name);
    // Only a real directory directly under UsersDir moves, and never over an existing one.
    if (!from.empty() && !to.empty() && IsRealDirectory(from)) {
      struct stat st;
      if (::lstat(to.c_str(), &st) == 0 || ::rename(from.c_str(), to.c_str()) != 0)
        DebugLogF(kDebugTag, "An account directory cannot be moved (%s)", std::strerror(errno));
    }
    DeleteRoutingEntry(old_name);
  }
  // Reached for renamed and unrenamed accounts alike. A directory that could not be moved is only
  // logged, and the account is still saved under its new name.
  SMSAddUser(store_, record);
  Refresh();
}

void SmsUsersPage::RemoveAccount(const std::string& name) {
  if (!store_) return;
  SMSDeleteUser(store_, name);
  const std::string dir = AccountDirectory(name);
  struct stat st;
  // For a name that AccountDirectory rejects, dir is empty and no file is touched; the store
  // record and routing entry are still removed.
  if (!dir.empty() && ::lstat(dir.c_str(), &st) == 0) {
    // A link in place of the directory is removed itself, never the tree it points to.
    if (S_ISDIR(st.st_mode))
      DeleteDirectoryTree(dir);
    else if (S_ISLNK(st.st_mode))
      ::unlink(dir.c_str());
  }
  DeleteRoutingEntry(name);
}

void SmsUsersPage::Edit(const std::vector<int>& selected) {
  if (selected.empty() || !account_dialog) return;
  SMSUserRecord record;
  if (!ReadRow(selected.front(), &record)) return;
  // Taken before the dialog runs, since the dialog edits record in place and the old name is
  // needed to detect a rename.
  const std::string old_name = GetRecordText(record.user_name, sizeof record.user_name);
  if (!account_dialog(record, store_)) return;
  StoreEditedAccount(old_name, record);
}

void SmsUsersPage::Add() {
  if (!account_dialog || !store_) return;
  SMSUserRecord record{};
  if (!account_dialog(record, store_)) return;
  SMSAddUser(store_, record);
  Refresh();
}

void SmsUsersPage::Delete(const std::vector<int>& selected) {
  if (selected.empty()) return;
  const std::string question =
      selected.size() == 1 ? "Delete User?" : "Delete " + std::to_string(selected.size()) + " users?";
  // A page that is not in a sheet asks through the program's own prompter.
  Prompter& prompter = sheet() ? sheet()->prompter() : ProgramPrompter();
  if (prompter.Ask(question, PromptButtons::kYesNo, PromptIcon::kQuestion) !=
      PromptAnswer::kYes)
    return;
  // Names first: each deletion shifts the rows after it.
  std::vector<std::string> names;
  for (int row : selected) {
    // Forces a fresh read from the store, because the name found here decides which account and
    // directory are deleted. A row that cannot be read is skipped.
    cached_row_ = -1;
    SMSUserRecord record;
    if (ReadRow(row, &record))
      names.push_back(GetRecordText(record.user_name, sizeof record.user_name));
  }
  for (const std::string& name : names) RemoveAccount(name);
  // RemoveAccount does not refresh, so the list is counted again once after the last deletion.
  Refresh();
}

void SmsUsersPage::Stats(const std::vector<int>& selected) {
  if (selected.empty() || !stats_dialog) return;
  SMSUserRecord record;
  if (!ReadRow(selected.front(), &record)) return;
  stats_dialog(GetRecordText(record.user_name, sizeof record.user_name));
}

}  // namespace control
