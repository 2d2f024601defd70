// Text tests of the control program: its yes/no rule, the switch search and host:port splitting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace control {

// True when text begins with 'Y', 'y' or '1', or is "TRUE" in any case. Unlike the services'
// IsYes, "On" is false: only for keys no service reads with IsYes.
bool IsYesValue(std::string_view text);

// Position of the first occurrence of pattern in text without letter case, or npos; an empty
// pattern never matches.
size_t FindSubstringNoCase(std::string_view text, std::string_view pattern);

// "host:port": host gets the part before the first ':' and port the decimal number after it
// (0 when that is not a number). Without ':' host gets the whole text and port keeps its value.
void SplitHostPort(std::string_view text, std::string* host, uint16_t* port);

}  // namespace control
