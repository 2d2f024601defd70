// The control program's operations on the gateway service and, through libTolvexDLL.so, on the
// relay service. flag 0: called from the window (may offer to re-run with raised rights);
// flag 1: from the command line (never re-runs, shows the rights message instead).
#pragma once

namespace control {

// Rights: see HaveServiceRights (runtime/service_control.h). Without them, flag 0 and pkexec
// installed, the program asks ConfirmAdminRights and on Yes runs itself again through pkexec
// with the operation's switch, waiting up to 60 seconds; otherwise the rights message is shown.

// Asks whether to go on with raised rights; true only for Yes.
bool ConfirmAdminRights();

bool IsGatewayServiceInstalled();
// Running, starting or stopping.
bool IsGatewayServiceRunning();
// Installs or reconfigures the service and starts it; true when installed.
bool InstallGatewayService(int flag);
// True when removed or not installed.
bool RemoveGatewayService(int flag);
void StopGatewayService(int flag);
void StartGatewayService(int flag);
// Writes a later [PARLEN] ConfigurationUpdateTriggerRestart (both services stop on it), then
// stops and starts the gateway; the relay comes back when it was running.
void RestartGatewayService(int flag);

// libTolvexDLL.so bound with every control export, else absent (every call below then fails).
// Call at start-up, before other threads ask; a second call keeps what is bound.
bool BindRelayLibrary();
bool RelayLibraryBound();
// Unloads the relay library; the calls below fail from then on.
void UnbindRelayLibrary();
// The relay's property sheet pages (0 while unbound): their number, and the call that appends
// them to the sheet's page array (returns how many it appended).
int RelayPropertySheetPageCount();
int AddRelayPropertySheetPages(void* sheet_header, void* pages);
bool InstallTolvexService(int flag);
bool RemoveTolvexService(int flag);
bool StopTolvexService(int flag);
bool StartTolvexService(int flag);
bool RestartTolvexService(int flag);
bool IsTolvexServiceInstalled();
bool IsTolvexServiceActive();

}  // namespace control
