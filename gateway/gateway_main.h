// The gateway program: start-up, the one-second main loop and shutdown.
#pragma once

#include <cstdint>

// Runs the gateway until it is stopped. Returns the process exit code: 0 after a normal
// shutdown, -1 (seen as 255) on a start-up failure.
int GatewayMain(int argc, char** argv);

// The IPv4 address (network order) the TCP listeners bind to: [PARLEN] IPAddress when it is one of
// this host's addresses, else 0 (any).
uint32_t GetBindAddress();

// Bytes of the gateway's shared block.
constexpr int kSharedStopRequest = 0;
constexpr int kSharedWebStarted = 1;
constexpr int kSharedWebPortBusy = 2;
constexpr int kSharedSmppStarted = 3;
constexpr int kSharedSmppPortBusy = 4;
constexpr int kGatewaySharedBlockSize = 512;
inline constexpr const char* kGatewaySharedBlockName = "ZORVAT_PARLEN_ShMem";
