// Where the programs keep their data: the directory getters of the data root.
#pragma once

#include <string>
#include <string_view>

// A directory named by the [PARLEN] key as given (with a "/" added), else default_name under
// the data root, created first when create_default is set.
std::string ConfiguredDataDirectory(std::string_view key, std::string_view default_name,
                                    bool create_default);
// Directory getters; every result is absolute and ends in "/".
std::string GetSmsInDirectory();
std::string GetMMSInDirectory();
std::string GetBulkQueueDirectory();
std::string GetTolvexDataDirectory();
std::string GetUsersDirectory(std::string_view user = "");
std::string GetPHPDirectory();
std::string GetUserQueueDirectory(std::string_view user);
std::string GetUserLogDirectory(std::string_view user);
std::string GetMessageIdTrackingDir();
// Where queue files that cannot be sent as they stand are moved aside for the operator: BADQ in
// the private data directory (not created here). Purged with the logs' retention.
std::string BadQueueFileDirectory();
