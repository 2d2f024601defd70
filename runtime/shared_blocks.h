// The services' 512-byte shared blocks: their names and the bytes the programs exchange there.
// The gateway and the relay own them; the control program and the status pages read and write
// single bytes.
#pragma once

// The gateway's block (platform::SharedBlockName adds the instance).
inline constexpr const char* kGatewaySharedBlockName = "ZORVAT_PARLEN_ShMem";
constexpr int kGatewaySharedBlockSize = 512;
constexpr int kSharedStopRequest = 0;
constexpr int kSharedWebStarted = 1;
constexpr int kSharedWebPortBusy = 2;
constexpr int kSharedSmppStarted = 3;
constexpr int kSharedSmppPortBusy = 4;

// The relay's block.
inline constexpr const char* kRelaySharedBlockName = "ZORVAT_TOLVEX_ShMem";
constexpr int kRelaySharedBlockSize = 512;
constexpr int kRelayStopRequest = 0;
constexpr int kRelayWebStarted = 1;
constexpr int kRelayWebPortBusy = 2;
constexpr int kRelaySmtpStarted = 5;
constexpr int kRelaySmtpPortBusy = 6;
