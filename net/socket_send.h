// Blocking send of a whole buffer on a TCP socket.
#pragma once

#include <string_view>

// Sends every byte of data (retrying on EINTR, no SIGPIPE). False when the peer is gone, when
// it took nothing for idle_timeout_ms (when not negative), or once the process is stopping: a
// peer that stops reading never holds up a stop.
bool SendAllBytes(int sock, std::string_view data, int idle_timeout_ms = -1);
