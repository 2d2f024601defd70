// Reports to the system log (syslog, ident "DaviziVOV") and to EVENTLOG.LOG in the log
// directory, which the control program's event viewer reads.
#pragma once

#include <string_view>

// Event types: 0 success/information, 1 error, 2 warning.
void ReportEventLog(int level, std::string_view text);
