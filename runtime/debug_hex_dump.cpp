// Hexadecimal dumps of packets and records into the debug log.
#include "runtime/debug_hex_dump.h"

#include "runtime/debug_log.h"
#include "runtime/settings_record.h"

namespace {

constexpr size_t kBytesPerLine = 16;
constexpr size_t kTextColumn = 60;
constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

std::string FormatHexDumpLine(const unsigned char* bytes, size_t count) {
  if (count > kBytesPerLine) count = kBytesPerLine;
  std::string line;
  line.reserve(kTextColumn + kBytesPerLine);
  for (size_t i = 0; i < count; ++i) {
    if (i == 8) line += "  ";
    line += kHex[bytes[i] >> 4];
    line += kHex[bytes[i] & 0x0F];
    line += ' ';
  }
  // Sixteen bytes take 16 * 3 + 2 = 50 columns, so this only ever pads. A short last line is
  // filled up too, which keeps its characters aligned with the lines above.
  line.resize(kTextColumn, ' ');
  for (size_t i = 0; i < count; ++i) {
    unsigned char c = bytes[i];
    line += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : ' ';
  }
  return line;
}

void DebugHexDump(std::string_view tag, const void* bytes, size_t count) {
  if (!Settings().debug) return;
  DebugLogF(tag, "Packet Length is %zu bytes", count);
  const auto* data = static_cast<const unsigned char*>(bytes);
  // 40 bytes give lines of 16, 16 and 8. With a count of 0 only the length line is written and
  // bytes is never read, so it may be null.
  for (size_t offset = 0; offset < count; offset += kBytesPerLine) {
    size_t n = count - offset < kBytesPerLine ? count - offset : kBytesPerLine;
    DebugLog(tag, FormatHexDumpLine(data + offset, n));
  }
}
