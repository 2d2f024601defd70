// Operator alerts shared by the gateway and the relay: one mail file per recipient into the
// relay's outbound mail queue TOLVEXOUT, and event-log reports.
#pragma once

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
