// Blocking send of a whole buffer on a TCP socket.
#pragma once

#include <string_view>

// Sends every byte of data (retrying on EINTR, no SIGPIPE). False when the peer is gone.
bool SendAllBytes(int sock, std::string_view data);
