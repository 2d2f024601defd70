// Operator alerts of the gateway: the shared alert mails and reports (logs/alert_mail.h), and the
// once-a-day markers that keep a repeated condition from flooding the operators.
#pragma once

#include <string_view>

#include "logs/alert_mail.h"

// As RaiseAlert, but at most once a calendar day per marker file (a name in the private data
// directory, for example "SOCKET.ERR"). A marker that cannot be made lets the alert through.
void RaiseDailyAlert(std::string_view marker, int level, std::string_view text);
// As RaiseDailyAlert at level 2 with QUOTA.ERR in the account's directory as marker (the
// directory is created when missing). Any thread.
void RaiseQuotaAlert(std::string_view account, std::string_view text);
