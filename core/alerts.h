// Operator alerts: event-log reports, at most once a day per marker where asked.
#pragma once

#include <string_view>

// Levels: 0 information, 1 error, 2 warning.
// Reports the alert unless [PARLEN] DisableEventLog is Yes.
void RaiseAlert(int level, std::string_view text);
// As RaiseAlert, at most once a calendar day per marker file (in the private data directory).
void RaiseDailyAlert(std::string_view marker, int level, std::string_view text);
