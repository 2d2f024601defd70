// Received MMS storage: the MMS-IN header file and part folder of a fetched or pushed MMS, and
// the configured callback ([PARLEN] ReceiveMMSCallback) that runs once it is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The header block the gateway's header file shows: one field of each code, each as encoded in
// the retrieved PDU or else in the notification, in the fixed order (message type, default
// m-retrieve-conf; transaction id, version, From; the other codes 0x81..0xBF ascending; To
// with the recipient when neither has one; Content-Type last). At most 2048 bytes; a field
// that does not fit is left out.
std::vector<uint8_t> BuildInboundMmsHeaderBlock(std::string_view recipient,
                                                std::span<const uint8_t> notification,
                                                std::span<const uint8_t> pdu);

// Stores the PDU at offset of buffer (length bytes, cut to the buffer) in MMS-IN as
// "<8 hex digits>.hdr" plus its part folder, the folder filled before the header file appears,
// then runs the callback. recipient heads the file ("X-ZorvatMMS-RCPT-TO: "). False (nothing
// stored, no callback) when the header file could not be created or written. Blocks on file
// I/O and the callback (up to 300 s for a program, 120 s for a URL); worker threads.
bool ParseInboundMMS(std::string_view recipient, std::span<const uint8_t> notification,
                     std::span<const uint8_t> buffer, size_t offset, size_t length);

// Runs [PARLEN] ReceiveMMSCallback for the stored header file: an http:// or https:// value is
// fetched with "@@Filename@@" URL-encoded (answer discarded); any other value is a program run
// from its argument vector (no shell) with the token in its arguments, killed with its process
// group and reaped at the time limit. Failures only reach the debug log. Blocks.
void ExecReceiveMMSCallback(const std::string& header_path);

// Sets the time a callback program may run (0 restores 300 s). Tests only.
void SetReceiveMMSCallbackTimeoutForTests(int timeout_ms);
