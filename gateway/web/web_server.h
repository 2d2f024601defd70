// The web server's threads: the listeners of the web and SSL web ports, one connection thread per
// accepted socket, and the idle pool that lets a finished plain-HTTP thread serve the next one.
#pragma once

#include <cstdint>

// Thread bodies of the listeners, to be run in the thread frame under "ThreadListenForConnections"
// and "ThreadLsitenForSSLConnections". Each waits for connections on the bound, listening socket
// and hands every accepted one to a connection thread, until the stop flag or until the socket is
// shut down. The socket stays the caller's.
void ThreadListenForConnections(int listening_socket);
void ThreadListenForSSLConnections(int listening_socket);

// Connection thread bodies for one accepted socket, which they own and close: plain HTTP (with
// EnableThreadPool it then waits up to 30 s for a next socket), and HTTPS through the SSL plug-in.
void ThreadProcessConnection(int sock);
void ThreadProcessSSLConnection(int sock);

// The idle-worker pool ([PARLEN] EnableThreadPool, read at start). Up to 401 workers wait;
// HandOff gives the socket to the oldest waiting one. All do nothing and return false without
// the pool. Any thread.
struct IdleWorkerNode;
bool ConnectionPoolAddIdle(IdleWorkerNode* node);
bool ConnectionPoolHandOff(int sock);
void ConnectionPoolRemoveIdle();
// Number of nodes in the pool. Tests only.
uint32_t ConnectionPoolCountForTests();
// Moves the 30 s idle wait of pooled workers. Tests only.
void SetConnectionPoolIdleForTests(int milliseconds);
