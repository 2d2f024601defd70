// The relay's outbound mail transport: ThreadRouteSMTPOut sends the mail queue files of
// TOLVEXOUT (selector 0) or TOLVEXACK (selector 1) by SMTP, recipient by recipient, to the relay
// host, to the relay's own SMTP server for gateway users, to an MM4 route's server, or to the
// recipient domain's mail exchangers; retry state lies in a companion .INI beside each file.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// Thread body; runs until the stop flag is set.
void ThreadRouteSMTPOut(int selector);

// One pass over folder's *.RFC files, then the orphan pass over its *.INI files.
void RunSmtpOutPass(const std::string& folder);

// The clock the retry state is written and judged by (seconds since 1970). Tests only.
void SetSmtpOutClockForTests(std::function<time_t()> now);
// The port direct delivery connects to (25). Tests only.
void SetDirectSmtpPortForTests(uint16_t port);
// Who counts as a relay user for failure notices: given the local part of the envelope sender,
// true with the user (a phone number) when it is one. Tests only; by default the relay account
// store (alias, then phone number) answers.
void SetRelayUserLookupForTests(std::function<bool(std::string_view local, std::string* user)>);
