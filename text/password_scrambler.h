// The reversible scrambling of passwords kept in the INI files.
#pragma once

#include <string>
#include <string_view>

// Two letters per byte (A-P then K-Z); empty when key or clear text is empty. At most 499 bytes
// of the clear text are used.
std::string ScramblePassword(std::string_view key, std::string_view clear);
std::string UnscramblePassword(std::string_view key, std::string_view scrambled);
// True when text has the form ScramblePassword writes: a non-empty, even number of letters, each
// pair one of A-P then one of K-Z. Tells a value written scrambled from one written in clear (a
// clear text of exactly that form is read as scrambled).
bool IsScrambledPassword(std::string_view text);
// The key of the INI files' passwords: [PARLEN] PasswordScramblerKey, default the built-in key.
std::string GetPasswordScramblerKey();
// The clear password of a stored INI value: unscrambled with that key when it has the scrambled
// form, else the value as written (by hand, in clear).
std::string StoredPasswordInClear(std::string_view stored);
// What logs show in place of a password or other secret.
constexpr std::string_view kPasswordMask = "********";
