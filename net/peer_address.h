// The dotted IPv4 address of a connected socket's peer.
#pragma once

#include <string>

// Empty when the socket has no IPv4 peer. Any thread.
std::string PeerAddress(int sock);
