// The MMS-to-SMS retrieval site: a phone that got an MMS as a text SMS logs in with its number
// and the code of the SMS and reads the message from the MMS-to-SMS store (WML pages for WAP
// browsers, HTML for others). Plain HTTP/1.0, one request per connection.
#pragma once

#include <cstddef>
#include <string_view>

// Starts ThreadListenForConnectionsMMSSMS on a bound, listening socket it then owns: it serves
// until the socket is shut down or the relay stops, and closes it. At most the connection bound
// of requests are served at once; an accept waits for a free connection thread. False when the
// thread could not be started (the socket is left to the caller). Fits
// routes::Services().start_mmssms_listener.
bool StartMmsSmsSite(int listening_socket, std::string_view route);

// Tests: the connection bound (0: the default of 32).
void SetMmsSmsConnectionBoundForTest(size_t bound);
// Tests: the most connection threads in use at once since the last call.
size_t TakeMmsSmsPeakConnectionsForTest();
// Tests: forget every failed try (the lock-outs end).
void ResetMmsSmsLockoutsForTest();
