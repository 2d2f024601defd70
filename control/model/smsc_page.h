// The SMSC page: the gateway's interfaces (SMSC links and modems) in list order, each held as a
// list entry (the name, then tab-separated Key=Value changes) until Apply writes the [PARLEN]
// Modem1..ModemN list and every interface's section in one rewrite of PARLEN.INI.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/model/page_clock.h"
#include "control/model/program_startup.h"
#include "control/model/property_sheet.h"

namespace control {

// The interface types, by the name's prefix (case-insensitive); anything else is a GSM modem.
enum class LinkKind { kModem, kSmpp, kHttp, kUcp, kCimd, kIpModem };
LinkKind KindOfInterface(std::string_view name);

// The interface name of a list entry: its text up to the first tab.
std::string InterfaceNameOf(std::string_view entry);
// The value of key among the pending pairs of an entry (the text after the name): the first pair
// "key=" (case-insensitive). False, with value cleared, when there is none.
bool GetListItemValue(std::string_view pending, std::string_view key, std::string* value);

class SmscPage;

// The link dialogs and the modem side, filled by whoever builds them (the window, the modem
// layer). A dialog hook edits text in place (empty for Add, the entry for Properties, "TEST:" and
// the entry for Test) and returns true for OK. An unset hook leaves the action doing nothing.
struct SmscPageHooks {
  // The type question of Add: 0 modem, 1 SMPP, 2 HTTP, 3 UCP, 4 CIMD, -1 cancelled.
  std::function<int(bool ucp_available, bool cimd_available)> choose_type;
  std::function<bool(SmscPage& page, LinkKind kind, std::string& text)> link_dialog;
  // The modem dialogs: Add (text empty) and Properties, as link_dialog.
  std::function<bool(SmscPage& page, std::string& text)> modem_dialog;
  // Opens and tests a modem with its SIM PIN; false when it does not work.
  std::function<bool(SmscPage& page, const std::string& name, const std::string& pin)> test_modem;
  // The statistics dialog of an interface.
  std::function<void(SmscPage& page, const std::string& name)> show_statistics;
};
SmscPageHooks& SmscHooks();

class SmscPage : public SheetPage {
 public:
  // The status refresh runs every second and looks again after this long.
  static constexpr uint32_t kTimerMillis = 1000;
  static constexpr uint64_t kRefreshMillis = 3000;
  // Modem1..Modem201 are read and cleared whatever gaps there are.
  static constexpr unsigned kFixedListKeys = 201;

  explicit SmscPage(const ProgramSetup& setup);

  PageSlot Slot() const override { return PageSlot::kSmsc; }
  // "Modems" without the SMPP plug-in.
  std::string Title() const override;
  // Loads the list, selects the first entry and starts the timer.
  void Create() override;
  bool Apply(SettingsBatch& batch) override;
  void Applied() override;
  // An empty list asks whether to go on with no interface.
  bool KillActive() override;
  // The page became the active one: the next tick refreshes the status.
  void Activated() { last_refresh_ = 0; refreshed_once_ = false; }

  const std::vector<std::string>& entries() const { return entries_; }
  // -1: none.
  int selected() const { return selected_; }
  void Select(int index);
  // With entries: label, list and buttons shown and the hint hidden; without, the reverse.
  bool list_shown() const { return !entries_.empty(); }

  // The buttons (a list double-click is Properties).
  void Add();
  void Properties();
  void Test();
  void Remove();
  void Stats();

  // Adds or replaces an entry as a dialog's OK does, marking the sheet changed.
  void AppendEntry(const std::string& entry);
  void ReplaceEntry(int index, const std::string& entry);
  // True when another entry than skip already has this name (case-insensitive): the duplicate
  // check of the link dialogs.
  bool HasInterface(std::string_view name, int skip = -1) const;
  // host with "#2", "#3", ... appended until prefix + host + ":" + port is unique in the list.
  std::string UniqueName(std::string_view prefix, std::string_view host, unsigned port,
                         int skip = -1) const;

  // The timer's step: the restart question after an apply, then the status lines.
  void Tick();
  const std::string& queue_line() const { return queue_line_; }
  const std::string& status_line() const { return status_line_; }
  const std::string& error_lines() const { return error_lines_; }

  const std::string& parlen_ini() const { return parlen_ini_; }
  const ProgramSetup& setup() const { return setup_; }

  // Called after the page's state changed, for its window.
  std::function<void()> on_refresh;
  // How long a modem test waits for the running gateway to lend the modem.
  unsigned modem_allocate_wait_seconds = 60;

 private:
  struct Entry;
  void LoadList();
  void RefreshStatus();
  void Refreshed();
  bool RunDialog(int index, const std::string& prefix);
  void TestModemEntry(int index);
  Prompter& prompter();

  ProgramSetup setup_;
  std::string parlen_ini_;
  std::vector<std::string> entries_;
  // The saved name each entry came from (empty for a new one), so a rename keeps the keys no
  // dialog shows.
  std::vector<std::string> origins_;
  int selected_ = -1;
  bool apply_done_ = false;
  bool refreshed_once_ = false;
  uint64_t last_refresh_ = 0;
  std::string queue_line_;
  std::string status_line_;
  std::string error_lines_;
  std::unique_ptr<PageTimer> timer_;
};

}  // namespace control
