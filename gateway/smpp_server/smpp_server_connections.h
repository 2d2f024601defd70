// The SMPP server's connections: the listeners of SMPPPort and SMPPPortSSL, one thread per
// client, the login policy and its limits, the session flag file and the session loops.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Listener bodies, run in the thread frame under their own names: accept connections on the
// bound, listening socket and start a connection thread for each, until the stop flag or until
// the socket is shut down. The socket stays the caller's.
void ThreadListenForSMPPConnections(int listening_socket);
void ThreadListenForSSLSMPPConnections(int listening_socket);

// Starts the framed listener threads of the sockets that are open (-1: none); the SSL one only
// when the SSL plug-in is available. True when every listener asked for started. main, after
// opening the sockets.
bool StartSmppListeners(int smpp_socket, int smpp_ssl_socket);

// Connection thread bodies for one accepted socket, which they own and close: plain, and SSL
// through the SSL plug-in (a failed handshake is logged and the socket closed).
void ThreadProcessSMPPConnection(int sock);
void ThreadProcessSSLSMPPConnection(int sock);
// Serves one connection to its end (ssl_session null on the plain port) and releases it all.
void InternalProcessSMPPConnection(int sock, void* ssl_session);

// An account's ThrottleSpeed "N[/S][/C]": N messages in S seconds (1 when 0 or absent), and at
// most C connections when C is not 0. Applies only when the text starts with a digit.
struct SmppThrottle {
  bool sets_interval = false;    // N is not 0
  uint32_t interval_ms = 0;      // S x 1000 / N
  uint32_t max_connections = 0;  // C; 0 keeps SMPPServerMaxConnectionsPerUser
};
SmppThrottle ParseThrottleSpeed(std::string_view text);

// The flag file of a session: <private
// data>SMPPData/ActiveUsers/<address>-<port>-<mode>-<user>.FLG, mode "S" transmitter, "R" receiver,
// "T" transceiver; path separators and control bytes of the user name become "-".
std::string SmppSessionFlagFilePath(std::string_view address, uint16_t port, uint32_t bind_command,
                                    std::string_view user);

// Number of refused logins since the last accepted one (process-wide).
uint32_t GetSmppFailedLoginCount();

// Tests only: the unit of the refusal delay (1000 ms: the delay is count + 5 seconds) and the
// time a connection waits for its bind (120 s); and the failed-login count back to 0.
void SetSmppServerTimingsForTests(uint32_t delay_unit_ms, uint32_t login_wait_seconds);
void ResetSmppFailedLoginCountForTests();
