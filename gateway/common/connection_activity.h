// The SMPP server's table of client connections: last activity tick and close requests.
#pragma once

#include <cstdint>

// Adds the socket (tick now, no close request) or, when present, sets its tick to now. True
// when the socket is in the table afterwards. Any thread.
bool RegisterConnection(int socket);
// Sets the socket's tick to now when present.
void TouchConnection(int socket);
// Asks the connection's thread to close it, when present.
void MarkConnectionClosed(int socket);
// The socket's last activity tick (CurrentTickMs), 0 when the socket is unknown.
uint32_t GetConnectionLastActivity(int socket);
// Whether a close was requested for the socket; false when unknown.
bool IsConnectionClosed(int socket);
// Removes the socket's entry.
void UnregisterConnection(int socket);

// Given to the SMPP plug-in at start-up: on server-side socket activity a set closed flag marks
// the connection closed, a clear one records the current tick as its last activity. Any thread.
extern "C" void SmppServerActivityCallback(int socket, int closed);
