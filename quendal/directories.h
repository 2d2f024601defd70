// Where the programs keep their data, logs and installed files. Every result is an absolute
// path ending in "/", to which callers append names directly.
#pragma once

#include <string>

// Program data (INI files, USERS, queues): the data root. Created when missing.
std::string GetProgramDataDirectory();
// Private state files (STATS, SMPPData, UID.DAT, error files): the data root as well.
std::string GetPrivateDataDirectory();
// Directory of the installed programs and plug-ins (the running executable's directory).
std::string GetRealProgramDirectory();
// Daily message logs; the data root.
std::string GetLogDirectory();
// Gateway debug log (SMSDEBUG.LOG); the data root.
std::string GetDebugLogDirectory();
// Relay activity log and relay debug log; the data root.
std::string GetTolvexLogDirectory();
std::string GetTolvexDebugLogDirectory();
