// The SMS Users page: the user store's accounts listed on demand, their per-user directories and
// routing entries kept in step with renames and deletions, and the global limit and queue keys.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/model/program_startup.h"
#include "control/model/property_sheet.h"
#include "control/model/table_rows.h"
#include "quendal/user_store.h"

namespace control {

// True when name may become a directory under UsersDir: not empty, not "." or "..", not
// beginning with ".", and without "/", "\" or control bytes. Otherwise *why gets the message.
bool IsSafeUserName(std::string_view name, std::string* why);

// Normalises a limit or threshold field: a positive decimal number as unsigned decimal, anything
// else (empty, zero, text) nullopt, which deletes the key.
std::optional<std::string> PositiveNumberText(std::string_view text);

class SmsUsersPage : public SheetPage, public TableRows {
 public:
  enum Column { kUserNameColumn, kFullNameColumn };

  explicit SmsUsersPage(const ProgramSetup& setup);
  ~SmsUsersPage() override;
  SmsUsersPage(const SmsUsersPage&) = delete;
  SmsUsersPage& operator=(const SmsUsersPage&) = delete;

  PageSlot Slot() const override { return PageSlot::kSmsUsers; }
  std::string Title() const override { return "SMS Users"; }
  // Opens the store, moves a legacy web account into it, fills the fields.
  void Create() override;
  bool Apply(SettingsBatch& batch) override;
  void Applied() override {
    changed_ = false;
    threshold_edited_ = false;
  }

  // The list: rows in the store's order, drawn from one cached record per row.
  int row_count() const { return row_count_; }
  std::string RowText(int row, Column column) const;
  // The list as a table without column titles.
  size_t RowCount() const override { return static_cast<size_t>(row_count_); }
  size_t ColumnCount() const override { return 2; }
  std::string ColumnTitle(size_t) const override { return ""; }
  std::string Cell(size_t row, size_t column) const override {
    return RowText(static_cast<int>(row), column == 0 ? kUserNameColumn : kFullNameColumn);
  }
  // Type-ahead: the first row whose name begins with text, or -1.
  int FindRow(std::string_view text);
  // Re-reads the row count and drops the cache (after changes made elsewhere too).
  void Refresh();

  // The fields and their enabling.
  bool limits_enabled() const { return limits_enabled_; }
  const std::string& day_limit() const { return day_limit_; }
  const std::string& month_limit() const { return month_limit_; }
  bool separate_queues() const { return separate_queues_; }
  const std::string& threshold() const { return threshold_; }
  bool limit_fields_enabled() const { return limits_enabled_; }
  bool threshold_enabled() const { return separate_queues_; }
  void SetLimitsEnabled(bool on);
  void SetDayLimit(const std::string& text);
  void SetMonthLimit(const std::string& text);
  void SetSeparateQueues(bool on);
  // Editing the threshold alone does not mark the page changed.
  void SetThreshold(const std::string& text);

  // The account dialog: edits the record in place, true when accepted. Without one Edit and Add
  // do nothing.
  std::function<bool(SMSUserRecord& record, UserStoreHandle* store)> account_dialog;
  // The statistics dialog for one user.
  std::function<void(const std::string& user)> stats_dialog;

  // Buttons. Rows are list indexes; the first is the one Edit and Stats take.
  void Edit(const std::vector<int>& selected);
  void Add();
  void Delete(const std::vector<int>& selected);
  void Stats(const std::vector<int>& selected);

  // Stores an accepted edit of the account once named old_name: on a change of name (not of case
  // alone) the old account goes, its directory moves and its routing entry is deleted.
  void StoreEditedAccount(const std::string& old_name, const SMSUserRecord& record);
  // Removes one account with its directory and routing entry.
  void RemoveAccount(const std::string& name);

  UserStoreHandle* store() const { return store_; }
  std::string parlen_ini() const { return parlen_ini_; }

  // Called after the list or a field changed, for the page's window.
  std::function<void()> on_refresh;

 private:
  bool ReadRow(int row, SMSUserRecord* record) const;
  void MigrateLegacyWebAccount();
  void DeleteRoutingEntry(const std::string& name);
  void Changed();
  void Refreshed();

  std::string parlen_ini_;
  UserStoreHandle* store_ = nullptr;
  int row_count_ = 0;
  // One store read serves both cells of a row.
  mutable int cached_row_ = -1;
  mutable SMSUserRecord cached_{};
  bool initialising_ = false;
  bool changed_ = false;
  bool threshold_edited_ = false;
  bool limits_enabled_ = false;
  std::string day_limit_;
  std::string month_limit_;
  bool separate_queues_ = true;
  std::string threshold_;
};

}  // namespace control
