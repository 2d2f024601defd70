// File-name wildcard matching as the system's directory searches expect it.
#pragma once

#include <string_view>

namespace platform {

// Matches a file name against a search pattern without case: "*" any run, "?" one character.
// A pattern "*.*" matches every name; "*." matches names without an extension; "x.*" also
// matches "x". Used by every directory walk.
bool MatchFileNamePattern(std::string_view pattern, std::string_view name);

}  // namespace platform
