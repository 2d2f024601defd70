// Folders the relay reads and writes, beside the data-root getters of quendal and runtime
// (the VASP folders the gateway shares are in runtime/vasp_directories.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// [TOLVEX] MmsSmsDataDir, else MMSSMS under the data root (created); ends in "/".
std::string GetMmsSmsDataDirectory();
// The MMS queue of a gateway user: the user's folder (UsersDir or USERS) + "MMSQ/".
std::string GetUserMmsQueueDirectory(std::string_view user);
// The gateway's outbound queue folder for files the relay writes: [PARLEN] QDir or Q, then
// "MMSQ__" + the VASP name (":", "/" and "\" made "-"), then "###<n>" once number reaches
// MaxQDirEntries; parts that cannot be created are dropped. Ends in "/".
std::string GetGatewayQueueDirectory(std::string_view vasp_name, uint32_t number);
