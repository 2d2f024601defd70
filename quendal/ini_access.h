// The settings files of the three programs: PARLEN.INI, TOLVEX.INI and the shared-volume file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Name the two settings files; called once by main before any read. Thread-safe afterwards.
void SMSIniSetFilename(const std::string& path);
void TolvexIniSetFilename(const std::string& path);
std::string SMSIniGetFilename();
std::string TolvexIniGetFilename();

// Value of [section] key of PARLEN.INI / TOLVEX.INI, else def; cut to size - 1 characters when
// size is not 0. Callers test for an empty result to apply their built-in defaults.
std::string SMSIniGetProfileString(std::string_view section, std::string_view key,
                                   std::string_view def = "", size_t size = 0);
std::string TolvexIniGetProfileString(std::string_view section, std::string_view key,
                                      std::string_view def = "", size_t size = 0);
// The same over the shared-volume settings file (SHAREDVOLUME.INI in the data root).
std::string SharedVolumeIniGetProfileString(std::string_view section, std::string_view key,
                                            std::string_view def = "", size_t size = 0);

// Whole sections, in file order.
std::vector<std::pair<std::string, std::string>> SMSIniGetSection(std::string_view section);
std::vector<std::pair<std::string, std::string>> TolvexIniGetSection(std::string_view section);

// Writes (nullopt deletes) a key of PARLEN.INI / TOLVEX.INI. False when the file cannot be written.
bool SMSIniWriteProfileString(std::string_view section, std::string_view key,
                              const std::optional<std::string>& value);
bool TolvexIniWriteProfileString(std::string_view section, std::string_view key,
                                 const std::optional<std::string>& value);

// Empties the read cache so the next read sees what was just written elsewhere.
void SMSIniFlushCache();
