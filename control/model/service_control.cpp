// Placeholder until the service controller lands: every operation fails and nothing runs.
#include "control/model/service_control.h"

namespace control {

bool IsGatewayServiceInstalled() { return false; }
bool IsGatewayServiceRunning() { return false; }
bool InstallGatewayService(int) { return false; }
bool RemoveGatewayService(int) { return true; }
void StopGatewayService(int) {}
void StartGatewayService(int) {}
void RestartGatewayService(int) {}
bool BindRelayLibrary() { return false; }
bool RelayLibraryBound() { return false; }
bool InstallTolvexService(int) { return false; }
bool RemoveTolvexService(int) { return false; }
bool StopTolvexService(int) { return false; }
bool StartTolvexService(int) { return false; }
bool RestartTolvexService(int) { return false; }
bool IsTolvexServiceInstalled() { return false; }
bool IsTolvexServiceActive() { return false; }

}  // namespace control
