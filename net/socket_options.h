// The TCP options every SMPP session socket gets, client side and server side alike.
#pragma once

// SO_RCVBUF 32768; then TCP_NODELAY with [PARLEN] SMPPNoDelay Yes, else SO_SNDBUF 16384.
// Failures of setsockopt are ignored: the socket keeps the system defaults. Any thread.
void SetSmppSocketOptions(int sock);
