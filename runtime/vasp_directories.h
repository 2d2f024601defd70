// The VASP folders the gateway and the relay share.
#pragma once

#include <string>

// The relay's VASP queue, where the gateway drops received MMS for VASP routes: [TOLVEX]
// VASPQDir (259 characters), else VASPQ under the data root (created); ends in "/".
std::string GetRelayVaspQueueDirectory();
// [TOLVEX] VASPConfigDir, else the data root; ends in "/". VASPIN/<account>/ and
// VASPOUT/<route>/ lie below it.
std::string GetVaspConfigDirectory();
