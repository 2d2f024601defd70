// The relay's POP3 server: gateway users read their SMS inbox (rendered as plain-text mails)
// and their local mailbox (stored mails, passed on unchanged).
#pragma once

#include <string>

// One POP3 session on an accepted socket; owns the socket and closes it. Runs in the relay's
// thread frame on the caller's thread (the POP3 listener's hand-over thread); blocks until the
// session ends (QUIT, a 120-second silence, a closed connection or the stop flag).
void ThreadProcessConnectionPOP3(int sock, void* ssl_session);

// The mail RETR sends for one SMS inbox file: the header lines, an empty line and the data
// (a leading "." of a line doubled). login_user is the name the session logged in with (the To
// address), folder_user the account's stored name (its address book). Empty when the file
// cannot be read.
std::string RenderSmsAsMail(const std::string& path, const std::string& login_user,
                            const std::string& folder_user);

// The wait after a peer's n-th failed login in a row is n times this many milliseconds (5000),
// up to twelve times; also forgets the counts. Tests only.
void SetPop3LoginDelayForTests(int unit_ms);
