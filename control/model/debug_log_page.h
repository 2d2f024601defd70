// The debug log page: one switch per program that keeps a debug log (gateway, relay, WAP
// component), written on apply, and one button per log that opens it once it exists.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "control/model/page_clock.h"
#include "control/model/program_startup.h"
#include "control/model/property_sheet.h"

namespace control {

class DebugLogPage : public SheetPage {
 public:
  enum Box { kGateway, kRelay, kWap, kBoxCount };
  // How often the buttons look for their log files.
  static constexpr uint32_t kTimerMillis = 5000;

  explicit DebugLogPage(const ProgramSetup& setup);

  PageSlot Slot() const override { return PageSlot::kDebugLog; }
  std::string Title() const override { return "Debug Log"; }
  // Reads the three switches and runs the first button check; starts the timer.
  void Create() override;
  // Each switch the user changed: "Yes" when ticked, else the key is deleted.
  bool Apply(SettingsBatch& batch) override;
  void Applied() override;

  bool checked(Box box) const { return checked_[box]; }
  // A click on a box: marks the sheet changed.
  void SetChecked(Box box, bool on);
  bool button_enabled(Box box) const { return button_enabled_[box]; }
  // A click on a button: opens the log with the Launcher in its folder.
  void OpenLog(Box box);
  // The timer step: a button is enabled exactly when its log exists.
  void RefreshButtons();

  static std::string Label(Box box);
  std::string IniPath(Box box) const;
  static std::string Section(Box box);
  std::string LogDirectory(Box box) const;
  std::string LogPath(Box box) const;

  // Called after the page's state changed, for its window.
  std::function<void()> on_refresh;

 private:
  void Refreshed();

  std::string parlen_ini_;
  std::array<bool, kBoxCount> checked_{};
  std::array<bool, kBoxCount> saved_{};
  std::array<bool, kBoxCount> button_enabled_{};
  std::unique_ptr<PageTimer> timer_;
};

}  // namespace control
