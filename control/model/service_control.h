// The control program's operations on the gateway service and, through libTolvexDLL.so, on the
// relay service. flag 0: called from the window (may offer to re-run with raised rights);
// flag 1: from the command line (never re-runs, shows the rights message instead).
#pragma once

namespace control {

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
bool BindRelayLibrary();
bool RelayLibraryBound();
bool InstallTolvexService(int flag);
bool RemoveTolvexService(int flag);
bool StopTolvexService(int flag);
bool StartTolvexService(int flag);
bool RestartTolvexService(int flag);
bool IsTolvexServiceInstalled();
bool IsTolvexServiceActive();

}  // namespace control
