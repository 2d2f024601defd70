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
#include <vector>

#include "platform/unique_fd.h"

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

// The SMTP client steps the mail transport and the MM4 route share.

// One outgoing SMTP connection: its socket and, once STARTTLS went through, its TLS session.
// Commands and replies go to log under the given tag.
struct SmtpLink {
  int sock = -1;
  void* session = nullptr;
  std::string_view tag;
  void (*log)(std::string_view tag, std::string_view text) = nullptr;
};
// A TCP socket bound to [TOLVEX] IPAddress, small writes not held back; invalid on failure.
platform::UniqueFd NewSmtpSocket();
// One command with CR LF; logged first unless secret (the AUTH LOGIN credential lines).
bool SmtpCommand(const SmtpLink& link, std::string_view line, bool secret = false);
// Raw bytes (the message text, already in transparency form).
bool SmtpSendText(const SmtpLink& link, std::string_view data);
// WaitForResponseSMTP over the link; the reply text is logged and handed back.
bool SmtpReply(const SmtpLink& link, int timeout_seconds, std::string* text = nullptr);
// From a greeted connection to a ready one. Without a user: HELO. With one: EHLO; when the
// server offers STARTTLS, TLS through the SSL plug-in (the certificate checked for tls_host
// unless verify is off) and EHLO again; then AUTH LOGIN. A server that offers TLS never gets
// the credentials in clear: a failed negotiation fails the hello.
bool SmtpHello(SmtpLink& link, const std::string& user, const std::string& password,
               const std::string& tls_host, bool verify);
struct SmtpOutcome {
  bool delivered = false;
  bool rejected = false;  // a reply beginning with 5 to MAIL, RCPT, DATA or the end of data
  std::string reply;      // the last reply read
};
// MAIL FROM, RCPT TO for each recipient in order (stopping at the first failure), DATA, the
// text and its end.
SmtpOutcome SmtpTransaction(const SmtpLink& link, std::string_view sender,
                            const std::vector<std::string>& recipients, std::string_view data);
// Ends the TLS session and closes the socket gracefully.
void SmtpClose(SmtpLink& link);
// What a value from a message keeps before it enters a header or a command: every byte but
// CR, LF and the other control bytes, so it cannot add a line.
std::string HeaderSafe(std::string_view text);
