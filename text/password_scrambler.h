// The reversible scrambling of passwords kept in the INI files.
#pragma once

#include <string>
#include <string_view>

// Two letters per byte (A-P then K-Z); empty when key or clear text is empty. At most 499 bytes
// of the clear text are used.
std::string ScramblePassword(std::string_view key, std::string_view clear);
std::string UnscramblePassword(std::string_view key, std::string_view scrambled);
// The key of the INI files' passwords: [PARLEN] PasswordScramblerKey, default the built-in key.
std::string GetPasswordScramblerKey();
