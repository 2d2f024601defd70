// The relay folders the gateway and the relay share: the VASP queue and configuration, the relay
// users.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The relay's VASP queue, where the gateway drops received MMS for VASP routes: [TOLVEX]
// VASPQDir (259 characters), else VASPQ under the data root (created); ends in "/".
std::string GetRelayVaspQueueDirectory();
// [TOLVEX] VASPConfigDir, else the data root; ends in "/". VASPIN/<account>/ and
// VASPOUT/<route>/ lie below it.
std::string GetVaspConfigDirectory();
// [TOLVEX] TolvexUsersDir (259 characters), else TOLVEXUSERS under the data root (created);
// ends in "/".
std::string GetRelayUsersDirectory();
// The hashed folder of one relay user: the users folder + the first 6 characters of the number
// + "/" + the next 3 + "/" + the number + "/", short parts padded with "X" (an empty number is
// "X"). Only the users folder itself is created.
std::string GetRelayUserDirectory(std::string_view phone);
// The relay's outbound routes: the folders of VASPOUT/ in the VASP configuration directory
// whose names do not begin with '.', in name order.
std::vector<std::string> ListVaspOutRoutes();
