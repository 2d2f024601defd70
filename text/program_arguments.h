// A program command line split into its arguments, the one rule by which the gateway runs a
// command without a shell and the control program checks it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Blanks (space, tab) separate; double or single quotes group (and are removed). Split on the
// command's template, before any variable is filled in, so a filled value stays one argument.
std::vector<std::string> SplitProgramArguments(std::string_view command);
