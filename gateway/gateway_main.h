// The gateway program: start-up, the one-second main loop and shutdown.
#pragma once

#include <cstdint>

// The shared block's layout, which the gateway's parts write.
#include "runtime/shared_blocks.h"

// Runs the gateway until it is stopped. Returns the process exit code: 0 after a normal
// shutdown, -1 (seen as 255) on a start-up failure.
int GatewayMain(int argc, char** argv);

// The IPv4 address (network order) the TCP listeners bind to: [PARLEN] IPAddress when it is one of
// this host's addresses, else 0 (any).
uint32_t GetBindAddress();
