// The gateway's web request processor: the request loop of one connection, SSL and address
// checks, account authentication, the dispatch to the submission branches and the static menu.
#pragma once

// Serves every request of one accepted connection (keep-alive included), then frees the SSL
// session (when given) and closes the socket gracefully. Blocks; called by the connection
// threads.
void ProcessWebRequest(int sock, void* session);

// Length of one "second" of the wait after a failed login (1000 ms). Tests only.
void SetFailedLoginDelayUnitForTests(int milliseconds);
// The process-wide count of failed logins in a row. Tests only.
unsigned GetFailedLoginCountForTests();
