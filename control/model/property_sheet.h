// The property sheet as plain objects: its pages, the buttons OK, Cancel, Apply and Help, and the
// page protocol every page follows for unsaved changes, applying, cancelling and help.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/model/page_clock.h"
#include "control/model/prompter.h"
#include "control/model/settings_batch.h"

namespace control {

class PropertySheet;

// The unsaved-changes query: every page answers it with UnsavedChanges.
inline constexpr int kQueryUnsavedChanges = 2038;

// Where a page stands in the sheet's page list (the later pages fill their slots).
enum class PageSlot { kStatus, kService, kSmsc, kWeb, kSmsUsers, kTwoWay, kRelay, kSsl, kDebugLog };

// One page. The sheet calls these on the window thread only.
class SheetPage {
 public:
  virtual ~SheetPage() = default;
  virtual PageSlot Slot() const = 0;
  virtual std::string Title() const = 0;
  // Page creation: reads the page's settings and starts its timers. Once, from the sheet.
  virtual void Create() {}
  // Adds the page's settings edits to batch. False refuses the apply (the page has said why).
  virtual bool Apply(SettingsBatch& batch) {
    (void)batch;
    return true;
  }
  // The batch of an accepted apply was written: what the page shows is now saved.
  virtual void Applied() {}
  // Leaving the page is always allowed.
  virtual bool KillActive() { return true; }
  // A sibling query: kQueryUnsavedChanges answers UnsavedChanges, anything else 0.
  virtual int QuerySiblings(int wparam, int lparam);
  // True lets the cancel proceed: nothing unsaved, or the user said Yes to the question.
  virtual bool QueryCancel();
  // Opens the manual.
  virtual void Help();

  // The user changed a field: enables Apply and sets UnsavedChanges.
  void MarkChanged();
  PropertySheet* sheet() const { return sheet_; }

 private:
  friend class PropertySheet;
  PropertySheet* sheet_ = nullptr;
};

class PropertySheet {
 public:
  // caption: the program's title; has_help: the manual was found (Help button and per page).
  PropertySheet(std::string caption, bool has_help, Clock& clock, Prompter& prompter);
  ~PropertySheet();
  PropertySheet(const PropertySheet&) = delete;
  PropertySheet& operator=(const PropertySheet&) = delete;

  void AddPage(std::unique_ptr<SheetPage> page);
  size_t page_count() const { return pages_.size(); }
  SheetPage& page(size_t index) { return *pages_[index]; }
  // Index of the first page in slot, or npos.
  size_t FindPage(PageSlot slot) const;

  // Creates every page once and makes start the active page (0 when out of range).
  void Create(size_t start);
  size_t active() const { return active_; }
  // Switches pages; false (staying) when the active page refuses to be left.
  bool SetActive(size_t index);

  // Sends the query to every page in order until one answers non-zero; that answer, else 0.
  int QuerySiblings(int wparam, int lparam);
  // The Apply button (and a page's own apply request): every page adds its edits in order, then
  // each file is written once. False when a page refused (it becomes the active page) or a file
  // could not be written (an error box names it).
  bool Apply();
  // OK: apply, then close. False when the apply was refused (the sheet stays).
  bool Ok();
  // Cancel or the close box: the active page's cancel question, then close. False: stays.
  bool Cancel();
  // The Help button: the active page's help.
  void Help();

  // The page that clears UnsavedChanges after an apply and asks the restart question on its
  // timer. Without one the sheet clears UnsavedChanges itself once an apply succeeded.
  void SetRestartQuestionOwner(SheetPage* page) { restart_owner_ = page; }

  bool apply_enabled() const { return apply_enabled_; }
  bool closed() const { return closed_; }
  bool has_help() const { return has_help_; }
  const std::string& caption() const { return caption_; }
  Clock& clock() { return clock_; }
  Prompter& prompter() { return prompter_; }

  // Called after a change a window must show (the Apply button, the active page).
  std::function<void()> on_change;

 private:
  friend class SheetPage;
  void PageChanged();
  void Notify();

  std::string caption_;
  bool has_help_;
  Clock& clock_;
  Prompter& prompter_;
  std::vector<std::unique_ptr<SheetPage>> pages_;
  size_t active_ = 0;
  bool created_ = false;
  bool apply_enabled_ = false;
  bool closed_ = false;
  SheetPage* restart_owner_ = nullptr;
};

// Before a page controls a service: with edits pending, asks "Save configuration changes?";
// Yes applies the sheet. False when the user's Yes led to a refused apply (give up the action);
// true to go on (saved, or No or Cancel: go on without saving).
bool ConfirmServiceAction(PropertySheet& sheet);

// Opens the manual found at start (the shell's "open", in its own folder); nothing without one.
void OpenManual();

}  // namespace control
