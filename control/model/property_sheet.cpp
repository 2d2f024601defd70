/*
 * Runs the page protocol of the sheet: pages report edits through MarkChanged, which sets the
 * shared unsaved_changes flag and enables Apply. Apply asks the active page to let go, collects
 * the pages' edits into one SettingsBatch and commits it, so a refusing page stops everything
 * before the write. Ok and Cancel only set closed_ and call on_change; they destroy nothing
 * themselves.
 */
#include "control/model/property_sheet.h"

#include "control/model/program_startup.h"
#include "control/model/program_state.h"

namespace control {

int SheetPage::QuerySiblings(int wparam, int) {
  // Only the low 16 bits count, so 0x107F6 still matches 2038 (0x7F6).
  if ((wparam & 0xFFFF) == kQueryUnsavedChanges) return Program().unsaved_changes.load() ? 1 : 0;
  return 0;
}

bool SheetPage::QueryCancel() {
  // The flag alone is not enough: a page may override QuerySiblings and report edits of its own.
  if (!Program().unsaved_changes.load() &&
      (!sheet_ || sheet_->QuerySiblings(kQueryUnsavedChanges, 0) == 0))
    return true;
  Prompter& prompter = sheet_ ? sheet_->prompter() : ProgramPrompter();
  return prompter.Ask("Exit without saving configuration changes?", PromptButtons::kYesNoCancel,
                      PromptIcon::kQuestion) == PromptAnswer::kYes;
}

void SheetPage::Help() {
  OpenManual();
}

void SheetPage::MarkChanged() {
  Program().unsaved_changes.store(true);
  if (sheet_) sheet_->PageChanged();
}

PropertySheet::PropertySheet(std::string caption, bool has_help, Clock& clock, Prompter& prompter)
    : caption_(std::move(caption)), has_help_(has_help), clock_(clock), prompter_(prompter) {}

// Pages go first: their timers belong to the clock the sheet was given.
PropertySheet::~PropertySheet() {
  pages_.clear();
}

void PropertySheet::AddPage(std::unique_ptr<SheetPage> page) {
  page->sheet_ = this;
  pages_.push_back(std::move(page));
}

size_t PropertySheet::FindPage(PageSlot slot) const {
  for (size_t i = 0; i < pages_.size(); ++i)
    if (pages_[i]->Slot() == slot) return i;
  // The largest size_t; passed on to Create it is out of range and selects page 0.
  return static_cast<size_t>(-1);
}

void PropertySheet::Create(size_t start) {
  if (!created_) {
    created_ = true;
    for (auto& page : pages_) page->Create();
  }
  active_ = start < pages_.size() ? start : 0;
  Notify();
}

bool PropertySheet::SetActive(size_t index) {
  // Staying on the current page succeeds without asking KillActive.
  if (index >= pages_.size() || index == active_) return index == active_;
  if (!pages_[active_]->KillActive()) return false;
  active_ = index;
  Notify();
  return true;
}

int PropertySheet::QuerySiblings(int wparam, int lparam) {
  for (auto& page : pages_)
    if (int answer = page->QuerySiblings(wparam, lparam); answer != 0) return answer;
  return 0;
}

bool PropertySheet::Apply() {
  // Leaving the active page comes first, as a click on Apply takes the focus off it.
  if (!pages_.empty() && !pages_[active_]->KillActive()) return false;
  // Read before the pages run, since a page's Applied may clear the flag.
  const bool had_changes = Program().unsaved_changes.load();
  SettingsBatch batch;
  for (size_t i = 0; i < pages_.size(); ++i) {
    if (!pages_[i]->Apply(batch)) {
      // The refusing page is shown without another KillActive, as the active page has already
      // agreed to be left.
      active_ = i;
      Notify();
      return false;
    }
  }
  std::string failed;
  if (!batch.Commit(&failed)) {
    prompter_.Ask("Unable to save the configuration changes to " + failed, PromptButtons::kOk,
                  PromptIcon::kError);
    return false;
  }
  for (auto& page : pages_) page->Applied();
  if (had_changes) Program().changes_applied.store(true);
  // With a restart owner the flag stays set here, and that page has to clear it.
  if (!restart_owner_) Program().unsaved_changes.store(false);
  apply_enabled_ = false;
  Notify();
  return true;
}

bool PropertySheet::Ok() {
  if (!Apply()) return false;
  closed_ = true;
  Notify();
  return true;
}

bool PropertySheet::Cancel() {
  if (!pages_.empty() && !pages_[active_]->QueryCancel()) return false;
  closed_ = true;
  Notify();
  return true;
}

void PropertySheet::Help() {
  if (!pages_.empty()) pages_[active_]->Help();
}

void PropertySheet::PageChanged() {
  apply_enabled_ = true;
  Notify();
}

void PropertySheet::Notify() {
  if (on_change) on_change();
}

bool ConfirmServiceAction(PropertySheet& sheet) {
  if (sheet.QuerySiblings(kQueryUnsavedChanges, 0) == 0) return true;
  const PromptAnswer answer = sheet.prompter().Ask(
      "Save configuration changes?", PromptButtons::kYesNoCancel, PromptIcon::kQuestion);
  // No and Cancel alike go on with the edits still pending.
  if (answer != PromptAnswer::kYes) return true;
  return sheet.Apply();
}

}  // namespace control
