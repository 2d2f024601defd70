// The recipient and service-type pattern match of the routing rules.
#pragma once

#include <string_view>

// True when text matches pattern, letters compared without case: "?" takes one character; "*"
// jumps to the first occurrence of the literal run that follows it (no backtracking), and a "*"
// with no run after it matches the rest. Also true when the text ends where the rest of the
// pattern is exactly "*". Not a file-name matcher (see platform::MatchFileNamePattern).
bool WildcardMatch(std::string_view pattern, std::string_view text);
