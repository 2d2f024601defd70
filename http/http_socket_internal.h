// Socket and SSL-session reads shared by the request reader and the HTTP client.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http_internal {

// 1 readable (or the session holds decrypted bytes), 0 time-out or stopping, -1 error.
int WaitReadable(int sock, void* session, int timeout_ms);
// Bytes waiting on the socket (FIONREAD), -1 on error.
int PendingSocketBytes(int sock);
// Decrypted bytes waiting in the session; 0 without one or on error.
int PendingSessionBytes(void* session);
// One read of up to count bytes appended to buffer: bytes read, 0 when the peer closed, -1 on
// error (errno kept).
long ReadAppend(int sock, void* session, std::string& buffer, size_t count);
// Frees the session (when the SSL plug-in is bound) and closes the socket.
void CloseConnection(int sock, void* session);
// Logs a message in blocks, capped so a huge message cannot flood the debug log.
void LogMessageBytes(std::string_view tag, std::string_view message);

}  // namespace http_internal
