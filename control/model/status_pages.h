// The first page of the sheet in its two forms: the Status page (both services, their port
// conflicts, interface and route health, queue, SMPP clients, traffic counters) and the compact
// Service page with the service controls only. Both refresh once a second.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/model/page_clock.h"
#include "control/model/program_startup.h"
#include "control/model/property_sheet.h"

namespace control {

// Dialogs the Status page opens that live elsewhere; a button stays disabled while its hook is
// empty. Window thread.
struct StatusPageHooks {
  std::function<void()> show_queue;         // "View" beside the outbound queue
  std::function<void()> show_smpp_clients;  // "View" beside the SMPP client connections
};
StatusPageHooks& StatusHooks();

// The number of queued outbound messages: [PARLEN] CacheQSize of PARLEN.INI (IsYesValue)
// chooses the gauge-saving count. Blocks for the folder walk; any thread.
uint32_t CountOutboundQueue();

// Sets texts[id] to text unless its first 500 characters equal text ignoring case. True when it
// was set.
bool SetDlgTextIfChanged(std::map<int, std::string>& texts, int id, std::string_view text);

// One counter row of the Status page: label, counters summed, ids of today, 7 and 30 days.
struct StatusCounterRow {
  const char* label;
  const char* name;
  const char* added;  // null, or a second counter added to the first
  int ids[3];
};
const std::vector<StatusCounterRow>& StatusCounterRows();

// The filters of "View Log Files", in their order: name and pattern.
const std::vector<std::pair<std::string, std::string>>& LogFileFilters();

// What both forms share: texts, enabling, check boxes and the service actions.
class ServiceControlsPage : public SheetPage {
 public:
  static constexpr uint32_t kTimerMillis = 1000;

  // Page creation: the first refresh and the one-second timer.
  void Create() override;

  const std::string& text(int id) const;
  bool enabled(int id) const;
  bool checked(int id) const;
  // Times a text was set since creation (what the window repaints).
  uint64_t text_sets(int id) const;

  // The refresh, as the timer runs it.
  virtual void Refresh() = 0;
  // The PARLEN.INI the alert dialog edits.
  std::string ParlenIni() const;
  // The owner's prompter (the sheet's, else the program's).
  Prompter& prompter();

  // Called after the page's state changed, for its window.
  std::function<void()> on_refresh;

 protected:
  explicit ServiceControlsPage(const ProgramSetup& setup);
  bool SetText(int id, std::string_view text);
  void SetTextDirectly(int id, std::string_view text);
  void Enable(int id, bool on) { enabled_[id] = on; }
  void Check(int id, bool on) { checked_[id] = on; }
  void Changed();

  // The actions behind the check boxes and buttons; box is the check box's id.
  void GatewayRunAsService(int box, bool ticked);
  void GatewayStart(int box);
  void GatewayStop(int box);
  void RelayRunAsService(int box, bool ticked);
  void RelayStart(int box);
  void RelayStop(int box);
  // The check boxes and Start/Stop of both services; relay_ids: label, box, stop, start.
  void RefreshGatewayControls(int box, int stop, int start, bool leave_box);
  void RefreshRelayControls(const int relay_ids[4], bool leave_box);

  ProgramSetup setup_;

 private:
  std::map<int, std::string> texts_;
  std::map<int, uint64_t> sets_;
  std::map<int, bool> enabled_;
  std::map<int, bool> checked_;
  std::unique_ptr<PageTimer> timer_;
};

class StatusPage : public ServiceControlsPage {
 public:
  enum Id {
    kGatewayLabel = 170,
    kGatewayBox = 171,
    kGatewayState = 107,
    kGatewayStart = 172,
    kGatewayStop = 173,
    kRelayLabel = 174,
    kRelayBox = 175,
    kRelayState = 109,
    kRelayStart = 176,
    kRelayStop = 177,
    kSmscLabel = 103,
    kSmscState = 104,
    kSmscErrors = 105,
    kQueueLabel = 101,
    kQueueValue = 102,
    kQueueView = 145,
    kSmppLabel = 179,
    kSmppValue = 178,
    kSmppView = 180,
    kViewLogFiles = 163,
    kEventLog = 164,
    kManageAlerts = 165,
  };
  // The error list of the interface health line holds at most this many characters.
  static constexpr size_t kErrorListSize = 1024;

  explicit StatusPage(const ProgramSetup& setup);

  PageSlot Slot() const override { return PageSlot::kStatus; }
  std::string Title() const override { return "Service"; }
  void Create() override;
  // An accepted apply: the restart question comes at the next tick.
  void Applied() override;
  void Refresh() override;

  // Red text for a control (WM_CTLCOLORSTATIC): queue, interface health and the two states.
  bool red(int id) const;
  bool queue_alarm() const { return queue_alarm_; }
  bool smsc_alarm() const { return smsc_alarm_; }

  // Clicks. ticked: the box's state after the click.
  void ClickGatewayBox(bool ticked);
  void ClickGatewayStart() { GatewayStart(kGatewayBox); }
  void ClickGatewayStop() { GatewayStop(kGatewayBox); }
  void ClickRelayBox(bool ticked);
  void ClickRelayStart() { RelayStart(kRelayBox); }
  void ClickRelayStop() { RelayStop(kRelayBox); }
  void ClickQueueView();
  void ClickSmppView();
  // A log file chosen in the "View Log Files" box: opened with the shell's "open".
  void OpenLogFile(const std::string& path);
  // Where "View Log Files" starts.
  static std::string LogFilesDirectory();

 private:
  void RefreshInterfaces(bool running);
  void RefreshGatewayState(bool installed, bool running);
  void RefreshRelayState();
  void RefreshQueue();
  void RefreshCounters();
  void RefreshSmppClients(bool running);

  bool queue_alarm_ = false;
  bool smsc_alarm_ = false;
  bool gateway_alarm_ = false;
  bool relay_alarm_ = false;
  bool click_in_progress_ = false;
  bool restart_prompt_pending_ = false;
};

class ServicePage : public ServiceControlsPage {
 public:
  enum Id {
    kGatewayLabel = 101,
    kEventLog = 104,
    kGatewayBox = 105,
    kGatewayStart = 106,
    kGatewayStop = 107,
    kRelayLabel = 108,
    kRelayBox = 109,
    kRelayStart = 110,
    kRelayStop = 111,
    kManageAlerts = 112,
  };

  explicit ServicePage(const ProgramSetup& setup);

  PageSlot Slot() const override { return PageSlot::kService; }
  std::string Title() const override { return "Service"; }
  void Refresh() override;

  void ClickGatewayBox(bool ticked);
  void ClickGatewayStart() { GatewayStart(kGatewayBox); }
  void ClickGatewayStop() { GatewayStop(kGatewayBox); }
  void ClickRelayBox(bool ticked) { RelayRunAsService(kRelayBox, ticked); }
  void ClickRelayStart() { RelayStart(kRelayBox); }
  void ClickRelayStop() { RelayStop(kRelayBox); }
  bool port_message_shown() const { return port_message_shown_; }

 private:
  bool port_message_shown_ = false;
};

}  // namespace control
