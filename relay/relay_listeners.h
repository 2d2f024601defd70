// The relay's TCP servers: the web, SSL web, dynamic web, SMTP and POP3 listeners, their
// connection entry threads, and the state main reads and closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

// The shared block's layout, which the listeners report into.
#include "runtime/shared_blocks.h"

// The shared block the listeners report into (null: no reports). main, before the listeners.
void SetRelaySharedBlock(uint8_t* block);

// The listening sockets (-1 while closed); each is written only by its own listener.
struct RelayListenSockets {
  std::atomic<int> web{-1};
  std::atomic<int> ssl_web{-1};
  std::atomic<int> dynamic_web{-1};
  std::atomic<int> smtp{-1};
  std::atomic<int> pop3{-1};
};
RelayListenSockets& RelayListeners();
// The port a listening socket is bound to (0 when it is closed).
uint16_t ListeningPort(int sock);

// The IPv4 address (network order) the relay binds to: [TOLVEX] IPAddress when this host has
// it, else 0 (any).
uint32_t GetBindAddress();
// Binds an IPv4 socket to GetBindAddress and port (host order); the result of bind.
int BindToConfiguredAddress(int sock, uint16_t port);

// Who serves an accepted connection; each owns the socket (and the SSL session) from the call
// on and closes it. Until the front ends are built: the web handler answers "503 Service
// Unavailable", SMTP and POP3 connections are closed.
using RelayConnectionHandler = std::function<void(int sock, void* ssl_session)>;
void SetRelayConnectionHandlers(RelayConnectionHandler web, RelayConnectionHandler smtp,
                                RelayConnectionHandler pop3);

// The listener threads (started by main with StartRelayThread); each loops until the stop flag.
void ThreadListenForConnections();
void ThreadListenForSSLConnections();
void ThreadListenForConnectionsDynamic();
void ThreadListenSMTPIn();
void ThreadListenPOP3In();
