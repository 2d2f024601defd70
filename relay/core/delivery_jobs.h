// The per-minute delivery jobs over the message store, and their helpers.
#pragma once

#include <string_view>

// 1 when text matches one of the comma-separated patterns of list (CheckPatternMatch); blanks
// after each comma and trailing blanks of each pattern do not count. An empty list gives 0.
int MatchPatternList(std::string_view text, std::string_view list);
