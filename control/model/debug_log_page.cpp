/*
 * Keeps the debug switches of several programs as check boxes, each with a button that opens its
 * log. Create loads the switches into checked_ and saved_, SetChecked alters only checked_, Apply
 * puts the boxes where the two differ into the batch, and Applied brings saved_ level. The buttons
 * follow the log files instead, which a timer looks for again and again.
 */
#include "control/model/debug_log_page.h"

#include <optional>
#include <string_view>

#include "control/model/launcher.h"
#include "quendal/directories.h"
#include "quendal/ini_file.h"
#include "runtime/file_routines.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace control {

namespace {

// Each switch: its label, its file and section in the program-data directory, its log, and the
// rule its program reads it with (the services take IsYes, "On" too; the WAP component only
// "Yes", "On" or "1"), so the box shows what the program will do.
struct BoxInfo {
  const char* label;
  const char* ini_file;
  const char* section;
  const char* log_file;
  bool relay_log_directory;
  bool (*reads_yes)(std::string_view value);
};

bool WapComponentReadsYes(std::string_view value) {
  return EqualsNoCase(value, "Yes") || EqualsNoCase(value, "On") || value == "1";
}

// Indexed directly by Box, so the rows must stand in the order of its enumerators.
constexpr BoxInfo kBoxes[DebugLogPage::kBoxCount] = {
    {"Gateway service debug log", "PARLEN.INI", "PARLEN", "SMSDEBUG.LOG", false, IsYes},
    {"MMS relay service debug log", "TOLVEX.INI", "TOLVEX", "TOLVEXDEBUG.LOG", true, IsYes},
    {"WAP component debug log", "WENDRAL.INI", "WENDRAL", "WENDRALDEBUG.LOG", false,
     WapComponentReadsYes},
};

}  // namespace

DebugLogPage::DebugLogPage(const ProgramSetup& setup) : parlen_ini_(setup.parlen_ini) {}

std::string DebugLogPage::Label(Box box) {
  return kBoxes[box].label;
}

// Create and Apply both take the path from here, so a switch is written to the file it was read
// from.
std::string DebugLogPage::IniPath(Box box) const {
  // The gateway's switch lives in the program's own PARLEN.INI.
  if (box == kGateway && !parlen_ini_.empty()) return parlen_ini_;
  return GetProgramDataDirectory() + kBoxes[box].ini_file;
}

std::string DebugLogPage::Section(Box box) {
  return kBoxes[box].section;
}

std::string DebugLogPage::LogDirectory(Box box) const {
  return kBoxes[box].relay_log_directory ? GetTolvexDebugLogDirectory() : GetDebugLogDirectory();
}

std::string DebugLogPage::LogPath(Box box) const {
  return LogDirectory(box) + kBoxes[box].log_file;
}

void DebugLogPage::Create() {
  for (int b = 0; b < kBoxCount; ++b) {
    const Box box = static_cast<Box>(b);
    checked_[b] =
        kBoxes[b].reads_yes(quendal::IniGetString(IniPath(box), Section(box), "Debug", "", 1024));
    saved_[b] = checked_[b];
  }
  RefreshButtons();
  // A log may appear or vanish while the page is open, hence the timer. Without a sheet there is
  // no clock, and the buttons keep the state just found.
  if (sheet()) timer_ = sheet()->clock().StartTimer(kTimerMillis, [this] { RefreshButtons(); });
}

bool DebugLogPage::Apply(SettingsBatch& batch) {
  for (int b = 0; b < kBoxCount; ++b) {
    // Skipping unchanged boxes keeps the file's own wording: a stored "On" is not rewritten as
    // "Yes".
    if (checked_[b] == saved_[b]) continue;
    const Box box = static_cast<Box>(b);
    batch.Set(IniPath(box), Section(box), "Debug",
              checked_[b] ? std::optional<std::string>("Yes") : std::nullopt);
  }
  return true;
}

// saved_ moves here and not in Apply, so a batch that was filled but not stored still leaves the
// boxes counted as changed.
void DebugLogPage::Applied() {
  saved_ = checked_;
}

void DebugLogPage::SetChecked(Box box, bool on) {
  // Setting the same state again does not mark the page as changed, and it stops a loop if the
  // window sets its boxes from on_refresh.
  if (checked_[box] == on) return;
  checked_[box] = on;
  MarkChanged();
  Refreshed();
}

void DebugLogPage::OpenLog(Box box) {
  ProgramLauncher().Open(LogPath(box), LogDirectory(box));
}

void DebugLogPage::RefreshButtons() {
  for (int b = 0; b < kBoxCount; ++b)
    button_enabled_[b] = IsPlainFile(LogPath(static_cast<Box>(b)));
  Refreshed();
}

void DebugLogPage::Refreshed() {
  if (on_refresh) on_refresh();
}

}  // namespace control
