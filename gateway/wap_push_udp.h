// WAP push datagrams received over UDP, queued as inbound binary SMS for the WAP push port.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// The WAP push port the gateway listens on when [PARLEN] ListenMMSNotificationIP is Yes.
constexpr uint16_t kWapPushUdpPort = 2948;

// Thread body over a bound UDP socket (the caller keeps it and closes it after the thread):
// queues every datagram until the stop flag is set or a wait or receive fails. Blocks.
void ThreadReceiveWAPPushUDP(int sock);

// Writes one [SMS-IN] file (Sender=IPNotify, the WAP push UDH, DCS=4, the bytes as hex) into
// the inbound queue. False, the datagram dropped, when the file cannot be created. Any thread.
bool ProcessWAPPushPacket(int sock, const sockaddr_in& sender, const unsigned char* data,
                          size_t length);
