// Operator alerts: mail files for the relay's mail transport, event-log reports, and the
// once-a-day markers that keep a repeated condition from flooding the operators.
#pragma once

#include <string_view>

// Alert levels; the same numbers are the event types of the report. Any other level mails
// without a switch check and with the subject word "Warning".
constexpr int kAlertInformation = 0;
constexpr int kAlertError = 1;
constexpr int kAlertWarning = 2;

// Writes one mail file per recipient of [PARLEN] AlertEMailRecip into TOLVEXOUT of the
// program-data directory, unless the level's AlertEMailSend... switch is No. A file that
// cannot be written is skipped. Settings are read at every call. Any thread; blocks for the
// writes.
void SendEMailAlert(int level, std::string_view text);
// SendEMailAlert, then an event-log report unless [PARLEN] DisableEventLog is Yes. Any thread.
void RaiseAlert(int level, std::string_view text);
// As RaiseAlert, but at most once a calendar day per marker file (a name in the private data
// directory, for example "SOCKET.ERR"). A marker that cannot be made lets the alert through.
void RaiseDailyAlert(std::string_view marker, int level, std::string_view text);
// As RaiseDailyAlert at level 2 with QUOTA.ERR in the account's directory as marker (the
// directory is created when missing). Any thread.
void RaiseQuotaAlert(std::string_view account, std::string_view text);
