// Operator alerts shared by the gateway and the relay: one mail file per recipient into the
// relay's outbound mail queue TOLVEXOUT, and event-log reports.
#pragma once

#include <string>
#include <string_view>

// Alert levels; the same numbers are the event types of the report. Any other level mails
// without a switch check.
constexpr int kAlertInformation = 0;
constexpr int kAlertError = 1;
constexpr int kAlertWarning = 2;

// What differs between the programs' alerts: the subject word of a level other than the three.
struct AlertMailProfile {
  const char* other_level_word = "Warning";  // the relay says "Unknown"
};
// main, once, before any thread starts.
void SetAlertMailProfile(const AlertMailProfile& profile);

// Writes one mail file per recipient of [PARLEN] AlertEMailRecip into TOLVEXOUT of the
// program-data directory, unless the level's AlertEMailSend... switch is No. Header values lose
// their control characters. A file that cannot be written is skipped. Settings are read at every
// call. Any thread; blocks for the writes.
void SendEMailAlert(int level, std::string_view text);
// SendEMailAlert, then ReportAlertEvent. Any thread.
void RaiseAlert(int level, std::string_view text);
// One event-log report of type level, unless [PARLEN] DisableEventLog is Yes. Any thread.
void ReportAlertEvent(int level, std::string_view text);
// RaiseAlert at most once a day per marker file: a marker written on an earlier day is removed;
// while one from today stands nothing is raised; otherwise the marker (and its folders) is made
// and the alert raised. An empty marker raises every time. A marker that cannot be made is
// logged under log_tag and the alert still raised. Any thread; blocks on the file.
void RaiseDailyMarkedAlert(const std::string& marker, int level, std::string_view text,
                           const char* log_tag);
