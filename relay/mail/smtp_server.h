// The relay's SMTP server: takes mail from mail servers, MM4 peers, VASP accounts and gateway
// users and writes each accepted message with its envelope into the inbound mail queue.
#pragma once

#include <string>
#include <string_view>

// One SMTP session on an accepted socket; owns the socket and closes it. Runs in the relay's
// thread frame on the caller's thread; blocks until QUIT, a silence (120 s for a command,
// 300 s during DATA), a closed connection or the stop flag.
void ThreadProcessConnectionSMTP(int sock, void* ssl_session);

// True when sender matches an entry of [AuthEMail] / [AuthEMailSMS] ("pattern[, user]");
// *user (when given) receives the entry's user when it names one.
bool LookupAuthEMail(std::string_view sender, std::string* user);
bool LookupAuthEMailSMS(std::string_view sender, std::string* user);

// The message data as queued: header lines of the relay's own envelope ("X-TOLVEX..." in any
// case, with their continuation lines) dropped from the data's header block, so that no sender
// can forge them; the body is unchanged.
std::string DropForgedEnvelopeLines(std::string_view data);

// The wait after the n-th failed login is n times this many milliseconds (5000). Tests only.
void SetSmtpLoginDelayForTests(int unit_ms);
