// The 2-Way page: whether received SMS and MMS are processed, the table of 2-way commands, the
// character set of received text handed to them, the MMS post URL and local PHP processing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "control/model/program_startup.h"
#include "control/model/property_sheet.h"

namespace control {

// The dialogs the page opens that other pages own; a button stays disabled while its hook is
// empty. Set on the window thread before the sheet is shown.
struct TwoWayHooks {
  std::function<void()> show_received_sms;
  std::function<void()> show_received_mms;
};
TwoWayHooks& TwoWayPageHooks();

// The message FindPhpCgi fails with.
inline constexpr const char* kPhpCgiMissing =
    "PHP support not available, unable to locate php-cgi.exe via PHPRC or PATH environemental "
    "variable";

// An older command table value (blanks before the command and before Yes or No) in the form of
// today: prefix, tab, command, tab, Yes or No (optionally tab and phone numbers).
std::string ConvertOldCommandEntry(std::string value);

class TwoWayPage : public SheetPage {
 public:
  enum Control {
    kReceiveSms,
    kReceiveMms,
    kMmsUrl,
    kCharset,
    kCommandList,
    kEdit,
    kRemove,
    kAdd,
    kReset,
    kPrefix,
    kCommand,
    kPhones,
    kResponse,
    kPhpEnable,
    kPhpRemote,
    kViewSms,
    kViewMms,
    kControlCount
  };
  static constexpr const char* kDefaultCharset = "(default)";
  // Numbers read whatever gaps lie between them; after these a gap ends the table.
  static constexpr int kFreeNumbers = 201;

  explicit TwoWayPage(const ProgramSetup& setup);

  PageSlot Slot() const override { return PageSlot::kTwoWay; }
  std::string Title() const override { return "2-Way"; }
  // Reads the page's keys and the command table; nothing it fills marks the page changed.
  void Create() override;
  // Every key of the page and the whole command table go into batch; never refuses.
  bool Apply(SettingsBatch& batch) override;
  // The page is shown again: ends the editing of an entry.
  void Activated() { EndEditing(); }

  bool visible(Control control) const;
  bool enabled(Control control) const;
  // The control a refused Add put the focus on; kControlCount when none.
  Control focus() const { return focus_; }

  // Text fields: the MMS URL and the three fields of one command entry.
  const std::string& text(Control control) const;
  void SetText(Control control, const std::string& value);
  // Check boxes: SMS, MMS, response, PHP and remote PHP. Turning PHP on may be refused.
  bool checked(Control control) const;
  void SetChecked(Control control, bool on);

  const std::vector<std::string>& charsets() const { return charsets_; }
  size_t charset_index() const { return charset_index_; }
  void SelectCharset(size_t index);

  // The command table, sorted, one entry per line as stored.
  const std::vector<std::string>& commands() const { return commands_; }
  // The selected entry, npos when none.
  size_t selection() const { return selection_; }
  // The user selected entry index: ends the editing of an entry.
  void Select(size_t index);
  // "Edit" (and a double click): fills the fields from the selected entry.
  void EditSelected();
  // The entry being edited, -1 when the fields describe a new one.
  int editing() const { return editing_; }
  // "Reset": ends the editing and clears the fields.
  void Reset();
  // "Remove": deletes the selected entry and selects the one before it.
  void RemoveSelected();
  // "Add": checks the fields and adds the entry (see the page's rules); false when refused (a
  // message said why, focus() names the command field) or the user said No or Cancel.
  bool Add();

  // The line under the PHP box: where the PHP scripts are served from and their folder.
  const std::string& php_label() const { return php_label_; }
  // The two "View" buttons.
  void ViewReceivedSms();
  void ViewReceivedMms();

  // Called after the page's state changed, for its window.
  std::function<void()> on_refresh;
  // Called when a refused Add puts the focus on control.
  std::function<void(Control control)> on_focus;

 private:
  void Changed();
  void EndEditing() { editing_ = -1; }
  void ClearEntryFields();
  void ShowPhpLabel();
  bool Refuse(const std::string& message);
  void InsertSorted(const std::string& entry);
  Prompter& Ask();

  const ProgramSetup& setup_;
  std::string parlen_ini_;
  bool initialising_ = false;
  std::string fields_[kControlCount];
  bool boxes_[kControlCount] = {};
  std::vector<std::string> charsets_;
  size_t charset_index_ = 0;
  std::vector<std::string> commands_;
  size_t selection_ = std::string::npos;
  int editing_ = -1;
  std::string php_label_;
  Control focus_ = kControlCount;
};

}  // namespace control
