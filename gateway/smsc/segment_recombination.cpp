// User data header analysis and long-message recombination from segment files.
#include "gateway/smsc/segment_recombination.h"

#include <cstdio>

#include "gateway/smsc/smsc_text_internal.h"
#include "logs/message_logs.h"
#include "platform/file_lock.h"
#include "quendal/gsm_text.h"
#include "runtime/debug_log.h"
#include "text/charset.h"
#include "text/text_encodings.h"

namespace {

constexpr size_t kMaxData = 8192;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The header's bytes (length byte first), at most max_length + 1 of them.
std::vector<uint8_t> UdhBytes(std::string_view hex, size_t max_length) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size() && IsHex(hex[i]) && IsHex(hex[i + 1]); i += 2) {
    bytes.push_back(static_cast<uint8_t>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
  }
  if (bytes.empty()) return bytes;
  size_t length = std::min<size_t>(bytes[0], max_length);
  if (bytes.size() > length + 1) bytes.resize(length + 1);
  return bytes;
}

bool ParseDecimal(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

bool ParseHexValue(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 8) return false;
  value = 0;
  for (char c : text) {
    if (!IsHex(c)) return false;
    value = value * 16 + static_cast<uint32_t>(HexDigitValue(c));
  }
  return true;
}

// The text one segment contributes.
std::string SegmentText(const SMSMessageRecord& segment) {
  if (segment.binary && IsDcsGsm7Bit(segment.dcs))
    return GSM7ToUTF8String(segment.udh, segment.data);
  return segment.data;
}

}  // namespace

UdhSummary AnalyzeUdh(std::string_view udh_hex, size_t max_length) {
  UdhSummary summary;
  std::vector<uint8_t> bytes = UdhBytes(udh_hex, max_length);
  if (bytes.empty()) return summary;
  summary.length = bytes.size();
  size_t i = 1;
  while (i + 1 < bytes.size()) {
    const uint8_t id = bytes[i];
    const size_t length = bytes[i + 1];
    const size_t data = i + 2;
    const size_t available = bytes.size() > data ? bytes.size() - data : 0;
    if (id == 0x05) {
      if (length > 1 && available >= 2)
        summary.destination_port = static_cast<uint16_t>(bytes[data] << 8 | bytes[data + 1]);
      if (length > 3 && available >= 4)
        summary.source_port = static_cast<uint16_t>(bytes[data + 2] << 8 | bytes[data + 3]);
      summary.wap_port = summary.destination_port != 0;
    } else if (id == 0x00 || id == 0x08) {
      summary.concatenation = true;
    } else {
      summary.other = true;
    }
    i = data + length;
  }
  return summary;
}

std::string RemoveConcatenationElements(std::string_view udh_hex, size_t max_length) {
  std::vector<uint8_t> bytes = UdhBytes(udh_hex, max_length);
  std::vector<uint8_t> kept;
  size_t i = 1;
  while (i + 1 < bytes.size()) {
    const size_t end = std::min(bytes.size(), i + 2 + bytes[i + 1]);
    if (bytes[i] != 0x00 && bytes[i] != 0x08)
      kept.insert(kept.end(), bytes.begin() + i, bytes.begin() + end);
    i = end;
  }
  if (kept.empty()) return "";
  std::string hex;
  char pair[4];
  std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>(kept.size()));
  hex += pair;
  for (uint8_t b : kept) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    hex += pair;
  }
  return hex;
}

bool ParseSarFileName(std::string_view file_name, SarFileName& name) {
  if (!smsc_internal::StartsWithNoCase(file_name, "SAR-")) return false;
  std::string_view stem = file_name.substr(0, file_name.rfind('.'));
  // From the end: the sender part may hold "-" itself.
  std::string_view fields[3];
  for (int k = 2; k >= 0; --k) {
    const size_t dash = stem.rfind('-');
    if (dash == std::string_view::npos || dash < 4) return false;
    fields[k] = stem.substr(dash + 1);
    stem = stem.substr(0, dash);
  }
  if (!ParseHexValue(fields[0], name.reference) || !ParseDecimal(fields[1], name.total) ||
      !ParseDecimal(fields[2], name.sequence))
    return false;
  name.stem = std::string(stem);
  return true;
}

std::string SarSegmentFileName(const SarFileName& name, uint32_t sequence) {
  char tail[64];
  std::snprintf(tail, sizeof tail, "-%x-%u-%u.req", name.reference, name.total, sequence);
  return name.stem + tail;
}

RecombineOutcome RecombineLongMessage(const std::string& directory, std::string_view file_name,
                                      SMSMessageRecord& record,
                                      std::vector<ClaimedSegment>& others) {
  others.clear();
  SarFileName name;
  if (!ParseSarFileName(file_name, name) || name.total == 0 || name.sequence == 0)
    return RecombineOutcome::kNotSegment;

  std::vector<SMSMessageRecord> segments(name.total);
  for (uint32_t k = 1; k <= name.total; ++k) {
    if (k == name.sequence) {
      segments[k - 1] = record;
      continue;
    }
    ClaimedSegment segment;
    segment.file_name = SarSegmentFileName(name, k);
    segment.path = directory + segment.file_name;
    segment.fd = platform::ClaimQueueFile(segment.path);
    if (!segment.fd) {
      DebugLogF("RecombineLongMessage", "Segment %s not available, message left queued",
                segment.file_name.c_str());
      others.clear();
      return RecombineOutcome::kMissingSegment;
    }
    LoadSMSMessage(segment.fd.get(), segments[k - 1]);
    others.push_back(std::move(segment));
  }

  const bool gsm7 = record.binary && IsDcsGsm7Bit(record.dcs);
  std::string udh = RemoveConcatenationElements(record.udh);
  std::string data;
  for (const SMSMessageRecord& segment : segments) data += SegmentText(segment);
  if (data.size() > kMaxData - 1) data.resize(kMaxData - 1);
  if (gsm7 && !udh.empty()) {
    const Septets septets = Utf8ToGsm(data);
    data = PackSeptetsToHex(septets, udh.size() / 2);
    record.binary = true;
  } else if (gsm7) {
    record.binary = false;
  }
  record.udh = std::move(udh);
  record.data = std::move(data);
  return RecombineOutcome::kRecombined;
}
