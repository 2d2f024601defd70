// The relay's alerts over the shared alert mails (SendEMailAlert and RaiseAlert of
// logs/alert_mail.h), its route reports, and the route error files the status pages read.
#pragma once

#include <string>
#include <string_view>

#include "logs/alert_mail.h"
#include "queue/interface_error_file.h"

// The relay's form of the shared alerts: a level other than 0, 1 and 2 has the subject word
// "Unknown". main, once, before any thread starts.
void ConfigureRelayAlerts();

// "Error initializing Tolvex Route '<route>'.  " + detail (1023 characters at most) as an error
// mail and event-log report. Any thread.
void ReportRouteError(std::string_view route, std::string_view detail);
// "Tolvex Route '<route>' successfully initiaized.  Error condition resolved." as an
// information mail and report. Any thread.
void ReportRouteRecovered(std::string_view route);

// An error mail and event-log report of text at most once an hour per key (any case): for a fault
// that refuses every message of an account until someone repairs it. Any thread.
void RaiseHourlyAccountAlert(std::string_view key, std::string_view text);
// Tests only: forgets when each key was raised.
void ResetHourlyAccountAlertsForTests();

// Replaces the route's error file (RouteErrorFilePath, which the status pages read) with text
// (no line end), or deletes it when text is empty: the file exists only while the route is
// failing. Any thread.
void WriteRouteErrorFile(std::string_view route, std::string_view text);
