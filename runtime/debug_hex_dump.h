// Hexadecimal dumps of packets and records into the debug log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// When [PARLEN] Debug is Yes: "Packet Length is %u bytes", then one line per 16 bytes under
// tag (hex in two groups of eight, the bytes as characters from column 60). Any thread.
void DebugHexDump(std::string_view tag, const void* bytes, size_t count);

// The dump line of up to 16 bytes, as DebugHexDump writes it.
std::string FormatHexDumpLine(const unsigned char* bytes, size_t count);
