// The statistics of one interface: the messages it sent on each day that had any, with a total
// per month, read from its yearly counter files.
#pragma once

#include <string>
#include <vector>

namespace control {

// The list lines, "<Month> <day>, <year>\t<n> messages" and "   TOTAL - <Month> <year>\t<n>
// messages", for the years 2000 to last_year. Years without a readable file add no lines.
std::vector<std::string> LinkStatisticsLines(const std::string& interface_name, int last_year);
// The same up to the current local year.
std::vector<std::string> LinkStatisticsLines(const std::string& interface_name);

}  // namespace control
