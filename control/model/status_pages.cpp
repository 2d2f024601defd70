// The Status and Service pages: what each refresh reads and shows, and the service actions.
#include "control/model/status_pages.h"

#include "control/model/control_text.h"
#include "control/model/launcher.h"
#include "control/model/program_state.h"
#include "control/model/progress_runner.h"
#include "control/model/service_control.h"
#include "platform/shared_block.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/interface_error_file.h"
#include "queue/interface_list.h"
#include "queue/outbound_queue_count.h"
#include "queue/stats_counters.h"
#include "runtime/file_routines.h"
#include "runtime/shared_blocks.h"
#include "runtime/vasp_directories.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace control {

namespace {

constexpr size_t kDialogTextRead = 500;
constexpr char kRestartQuestion[] =
    "Configuration changes have been applied, do you wish to restart the service for the "
    "changes to take effect?";

// A service's shared block, mapped only while its owner lives; byte reads 0 otherwise.
class ServiceBlock {
 public:
  ServiceBlock(const char* name, int size)
      : mapped_(block_.Open(platform::SharedBlockName(name), static_cast<size_t>(size))) {}
  bool mapped() const { return mapped_; }
  bool byte(int index) const { return mapped_ && block_.data()[index] != 0; }

 private:
  platform::SharedBlock block_;
  bool mapped_;
};

constexpr char kServiceActive[] = "Service is Active";

// A service's shared block and the texts of its two port failures, the first winning.
struct PortTexts {
  const char* block;
  int size;
  int first_byte;
  const char* first;
  int second_byte;
  const char* second;
};

std::string ServiceStateText(bool installed, bool running, const PortTexts& ports) {
  if (!installed) return "Service is NOT Installed";
  if (!running) return "Service is NOT Active";
  ServiceBlock block(ports.block, ports.size);
  if (block.byte(ports.first_byte)) return ports.first;
  if (block.byte(ports.second_byte)) return ports.second;
  return kServiceActive;
}

std::string FigureText(uint32_t value) {
  return value == 0 ? std::string() : std::to_string(value);
}

// "Are you sure?" before a service is removed: only Yes goes on.
bool ConfirmRemove(Prompter& prompter) {
  return prompter.Ask("Are you sure?", PromptButtons::kYesNoCancel, PromptIcon::kQuestion) ==
         PromptAnswer::kYes;
}

void UnderWaitCursor(const std::string& text, const std::function<void()>& work) {
  ProgramProgressRunner().Run(text, work);
}

}  // namespace

StatusPageHooks& StatusHooks() {
  static StatusPageHooks hooks;
  return hooks;
}

uint32_t CountOutboundQueue() {
  const std::string ini = SMSIniGetFilename();
  return ::CountOutboundQueue(IsYesValue(quendal::IniGetString(ini, "PARLEN", "CacheQSize", "", 261)));
}

bool SetDlgTextIfChanged(std::map<int, std::string>& texts, int id, std::string_view text) {
  std::string& shown = texts[id];
  if (EqualsNoCase(std::string_view(shown).substr(0, kDialogTextRead), text)) return false;
  shown = std::string(text);
  return true;
}

const std::vector<StatusCounterRow>& StatusCounterRows() {
  static const std::vector<StatusCounterRow> rows = {
      {"SMS Submitted:", "SMSSUBMIT", nullptr, {167, 168, 169}},
      {"SMS Sent:", "SMSSENT", nullptr, {114, 115, 116}},
      {"SMS Received:", "SMSRECEIVED", nullptr, {118, 119, 120}},
      {"SMS Failed:", "SMSFAILED", nullptr, {122, 123, 124}},
      {"SMS Retried:", "SMSRETRY", nullptr, {126, 127, 128}},
      {"MMS Processed (User):", "MMSIN-USER", nullptr, {130, 131, 132}},
      {"MMS Processed (VASP):", "MMSIN-VASP", "MMSIN-MODEM", {134, 135, 136}},
      {"MMS Sent (Tolvex):", "MMSOUT-TOLVEX", nullptr, {138, 139, 140}},
      {"MMS Sent (VASP):", "MMSOUT-VASP", nullptr, {156, 157, 158}},
      {"MMS Sent (SMTP):", "MMSOUT-SMTP", nullptr, {160, 161, 162}},
      {"MMS Retrieved (User):", "MMSRETRIEVED", nullptr, {142, 143, 144}},
  };
  return rows;
}

const std::vector<std::pair<std::string, std::string>>& LogFileFilters() {
  static const std::vector<std::pair<std::string, std::string>> filters = {
      {"DaviziVOV Log Files", "*.log"},   {"SMS Out Log Files", "smsout*.log"},
      {"SMS In Files", "smsin*.log"},     {"SMS Submit Log Files", "smsweb*.log"},
      {"Tolvex Log Files", "tolvex*.log"}, {"Debug Logs", "*debug.log"},
      {"All Files", "*.*"},
  };
  return filters;
}

// ---------------------------------------------------------------------------------------------

ServiceControlsPage::ServiceControlsPage(const ProgramSetup& setup) : setup_(setup) {}

void ServiceControlsPage::Create() {
  Refresh();
  if (sheet()) timer_ = sheet()->clock().StartTimer(kTimerMillis, [this] { Refresh(); });
}

Prompter& ServiceControlsPage::prompter() {
  return sheet() ? sheet()->prompter() : ProgramPrompter();
}

std::string ServiceControlsPage::ParlenIni() const {
  return setup_.parlen_ini.empty() ? SMSIniGetFilename() : setup_.parlen_ini;
}

const std::string& ServiceControlsPage::text(int id) const {
  static const std::string empty;
  auto it = texts_.find(id);
  return it == texts_.end() ? empty : it->second;
}

bool ServiceControlsPage::enabled(int id) const {
  auto it = enabled_.find(id);
  return it == enabled_.end() || it->second;
}

bool ServiceControlsPage::checked(int id) const {
  auto it = checked_.find(id);
  return it != checked_.end() && it->second;
}

uint64_t ServiceControlsPage::text_sets(int id) const {
  auto it = sets_.find(id);
  return it == sets_.end() ? 0 : it->second;
}

bool ServiceControlsPage::SetText(int id, std::string_view text) {
  if (!SetDlgTextIfChanged(texts_, id, text)) return false;
  ++sets_[id];
  return true;
}

void ServiceControlsPage::SetTextDirectly(int id, std::string_view text) {
  texts_[id] = std::string(text);
  ++sets_[id];
}

void ServiceControlsPage::Changed() {
  if (on_refresh) on_refresh();
}

void ServiceControlsPage::GatewayRunAsService(int box, bool ticked) {
  Check(box, ticked);
  if (ticked) {
    if (sheet() && !ConfirmServiceAction(*sheet())) return;
    UnderWaitCursor("Installing and starting the gateway service...",
                    [] { InstallGatewayService(0); });
  } else if (ConfirmRemove(prompter())) {
    UnderWaitCursor("Removing the gateway service...", [] { RemoveGatewayService(0); });
  }
}

void ServiceControlsPage::GatewayStart(int box) {
  if (!checked(box)) return;
  if (sheet() && !ConfirmServiceAction(*sheet())) return;
  UnderWaitCursor("Starting the gateway service...", [] { StartGatewayService(0); });
}

void ServiceControlsPage::GatewayStop(int box) {
  if (!checked(box)) return;
  UnderWaitCursor("Stopping the gateway service...", [] { StopGatewayService(0); });
}

void ServiceControlsPage::RelayRunAsService(int box, bool ticked) {
  if (!RelayLibraryBound()) return;
  Check(box, ticked);
  if (ticked) {
    if (sheet() && !ConfirmServiceAction(*sheet())) return;
    UnderWaitCursor("Installing and starting the MMS relay service...",
                    [] { InstallTolvexService(0); });
  } else if (ConfirmRemove(prompter())) {
    UnderWaitCursor("Removing the MMS relay service...", [] { RemoveTolvexService(0); });
  }
}

void ServiceControlsPage::RelayStart(int box) {
  if (!RelayLibraryBound() || !checked(box)) return;
  if (sheet() && !ConfirmServiceAction(*sheet())) return;
  UnderWaitCursor("Starting the MMS relay service...", [] { StartTolvexService(0); });
}

void ServiceControlsPage::RelayStop(int box) {
  if (!RelayLibraryBound() || !checked(box)) return;
  UnderWaitCursor("Stopping the MMS relay service...", [] { StopTolvexService(0); });
}

void ServiceControlsPage::RefreshGatewayControls(int box, int stop, int start, bool leave_box) {
  const bool installed = IsGatewayServiceInstalled();
  const bool running = installed && IsGatewayServiceRunning();
  if (!leave_box) Check(box, installed);
  Enable(stop, running);
  Enable(start, installed && !running);
}

void ServiceControlsPage::RefreshRelayControls(const int relay_ids[4], bool leave_box) {
  const int label = relay_ids[0], box = relay_ids[1], stop = relay_ids[2], start = relay_ids[3];
  if (!RelayLibraryBound()) {
    for (int id : {label, box, stop, start}) Enable(id, false);
    return;
  }
  const bool installed = IsTolvexServiceInstalled();
  const bool running = installed && IsTolvexServiceActive();
  Enable(label, true);
  Enable(box, true);
  if (!leave_box) Check(box, installed);
  Enable(stop, running);
  Enable(start, installed && !running);
}

// ---------------------------------------------------------------------------------------------

StatusPage::StatusPage(const ProgramSetup& setup) : ServiceControlsPage(setup) {
  SetText(kGatewayState, "(status)");
  SetText(kRelayState, "(status)");
  SetText(kSmscState, "(status)");
  SetText(kSmscErrors, "(info)");
}

void StatusPage::Create() {
  if (sheet()) sheet()->SetRestartQuestionOwner(this);
  ServiceControlsPage::Create();
}

void StatusPage::Applied() {
  restart_prompt_pending_ = true;
}

bool StatusPage::red(int id) const {
  switch (id) {
    case kQueueLabel:
    case kQueueValue:
      return queue_alarm_;
    case kSmscLabel:
    case kSmscState:
    case kSmscErrors:
      return smsc_alarm_;
    case kGatewayState:
      return gateway_alarm_;
    case kRelayState:
      return relay_alarm_;
    default:
      return false;
  }
}

void StatusPage::Refresh() {
  if (restart_prompt_pending_) {
    restart_prompt_pending_ = false;
    if (Program().changes_applied.load()) {
      Program().unsaved_changes.store(false);
      if (IsGatewayServiceRunning() &&
          prompter().Ask(kRestartQuestion, PromptButtons::kYesNo, PromptIcon::kQuestion) ==
              PromptAnswer::kYes) {
        UnderWaitCursor("Restarting the gateway service...", [] { RestartGatewayService(0); });
        Program().changes_applied.store(false);
      }
    }
  }
  const bool installed = IsGatewayServiceInstalled();
  // A gateway started by hand (a shell, ./run.sh) runs without being installed: its interface
  // health reads as not active, but its SMPP server's clients are shown.
  const bool runs = IsGatewayServiceRunning();
  const bool running = installed && runs;
  RefreshInterfaces(running);
  RefreshGatewayState(installed, running);
  RefreshRelayState();
  RefreshQueue();
  RefreshCounters();
  RefreshSmppClients(runs);
  RefreshGatewayControls(kGatewayBox, kGatewayStop, kGatewayStart, click_in_progress_);
  static constexpr int kRelayIds[4] = {kRelayLabel, kRelayBox, kRelayStop, kRelayStart};
  RefreshRelayControls(kRelayIds, click_in_progress_);
  Changed();
}

void StatusPage::RefreshInterfaces(bool running) {
  if (!running) {
    SetText(kSmscState, "Service is NOT active");
    smsc_alarm_ = true;
    SetText(kSmscErrors, "");
    return;
  }
  std::string errors;
  for (const ListedInterface& listed : EnumerateInterfaces(InterfaceScan::kGapsUpTo201)) {
    const std::string error = ReadConnectionError(listed.name);
    if (!error.empty())
      AppendStringBounded(errors, listed.name + " : " + error + "\r\n", kErrorListSize);
  }
  for (const std::string& route : ListVaspOutRoutes()) {
    const std::string error = ReadRouteError(route);
    if (!error.empty())
      AppendStringBounded(errors, "Tolvex Route " + route + " : " + error + "\r\n",
                          kErrorListSize);
  }
  smsc_alarm_ = !errors.empty();
  SetText(kSmscState, errors.empty() ? "All Connections OK" : "ERROR");
  SetText(kSmscErrors, errors);
}

void StatusPage::RefreshGatewayState(bool installed, bool running) {
  static constexpr PortTexts kGateway = {kGatewaySharedBlockName, kGatewaySharedBlockSize,
                                         kSharedWebPortBusy, "ERROR:  Web Port already in use",
                                         kSharedSmppPortBusy,
                                         "ERROR:  SMPP Server Port already in use"};
  const std::string state = ServiceStateText(installed, running, kGateway);
  gateway_alarm_ = state != kServiceActive;
  SetText(kGatewayState, state);
}

void StatusPage::RefreshRelayState() {
  // Without the relay library the text keeps what it showed.
  if (!RelayLibraryBound()) return;
  static constexpr PortTexts kRelay = {kRelaySharedBlockName, kRelaySharedBlockSize,
                                       kRelayWebPortBusy, "ERROR:  HTTP Port already in use",
                                       kRelaySmtpPortBusy, "ERROR:  SMTP Port already in use"};
  const bool installed = IsTolvexServiceInstalled();
  const std::string state = ServiceStateText(installed, installed && IsTolvexServiceActive(), kRelay);
  relay_alarm_ = state != kServiceActive;
  SetText(kRelayState, state);
}

void StatusPage::RefreshQueue() {
  const uint32_t count = Program().queued_message_count.load();
  const uint32_t threshold =
      ParseLeadingNumber(SMSIniGetProfileString("PARLEN", "AlertEMailQueueSize", ""));
  queue_alarm_ = threshold != 0 && count > threshold;
  SetText(kQueueValue, count == 0 ? "Empty" : std::to_string(count));
  Enable(kQueueView, static_cast<bool>(StatusHooks().show_queue));
}

void StatusPage::RefreshCounters() {
  for (const StatusCounterRow& row : StatusCounterRows()) {
    CounterFigures f = ReadStatsCounter(row.name);
    if (row.added) {
      const CounterFigures more = ReadStatsCounter(row.added);
      f.today += more.today;
      f.seven_days += more.seven_days;
      f.thirty_days += more.thirty_days;
    }
    SetText(row.ids[0], FigureText(f.today));
    SetText(row.ids[1], FigureText(f.seven_days));
    SetText(row.ids[2], FigureText(f.thirty_days));
  }
}

void StatusPage::RefreshSmppClients(bool running) {
  bool up = false;
  if (running) {
    ServiceBlock block(kGatewaySharedBlockName, kGatewaySharedBlockSize);
    up = block.byte(kSharedSmppStarted);
  }
  Enable(kSmppLabel, up);
  Enable(kSmppValue, up);
  Enable(kSmppView, up && static_cast<bool>(StatusHooks().show_smpp_clients));
  // Set directly: the count is short and changes often.
  const std::string count =
      up ? std::to_string(CountFiles(GetPrivateDataDirectory() + "SMPPData/ActiveUsers/*.FLG"))
         : std::string();
  SetTextDirectly(kSmppValue, count);
}

void StatusPage::ClickGatewayBox(bool ticked) {
  click_in_progress_ = true;
  GatewayRunAsService(kGatewayBox, ticked);
  click_in_progress_ = false;
}

void StatusPage::ClickRelayBox(bool ticked) {
  click_in_progress_ = true;
  RelayRunAsService(kRelayBox, ticked);
  click_in_progress_ = false;
}

void StatusPage::ClickQueueView() {
  if (StatusHooks().show_queue) StatusHooks().show_queue();
}

void StatusPage::ClickSmppView() {
  if (enabled(kSmppView) && StatusHooks().show_smpp_clients) StatusHooks().show_smpp_clients();
}

std::string StatusPage::LogFilesDirectory() {
  return GetLogDirectory();
}

void StatusPage::OpenLogFile(const std::string& path) {
  if (path.empty()) return;
  const size_t slash = path.rfind('/');
  ProgramLauncher().Open(path, slash == std::string::npos ? std::string() : path.substr(0, slash));
}

// ---------------------------------------------------------------------------------------------

ServicePage::ServicePage(const ProgramSetup& setup) : ServiceControlsPage(setup) {}

void ServicePage::Refresh() {
  RefreshGatewayControls(kGatewayBox, kGatewayStop, kGatewayStart, false);
  static constexpr int kRelayIds[4] = {kRelayLabel, kRelayBox, kRelayStop, kRelayStart};
  RefreshRelayControls(kRelayIds, false);
  Changed();
  if (!port_message_shown_ && IsGatewayServiceRunning()) {
    ServiceBlock block(kGatewaySharedBlockName, kGatewaySharedBlockSize);
    if (block.byte(kSharedWebPortBusy)) {
      port_message_shown_ = true;
      prompter().Ask(
          "Gateway is not active.  Port number for web interface in use by another "
          "application.\r\n\r\nPlease change the port number on the Web page of this dialog.",
          PromptButtons::kOk, PromptIcon::kError);
    }
  }
}

void ServicePage::ClickGatewayBox(bool ticked) {
  port_message_shown_ = false;
  GatewayRunAsService(kGatewayBox, ticked);
}

}  // namespace control
