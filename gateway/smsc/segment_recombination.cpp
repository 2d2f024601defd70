// User data header analysis and long-message recombination from segment files.
#include "gateway/smsc/segment_recombination.h"

#include <cstdio>

#include "gateway/smsc/queue_walk_support.h"
#include "gateway/smsc/smsc_text_internal.h"
#include "logs/message_logs.h"
#include "platform/file_lock.h"
#include "quendal/gsm_text.h"
#include "runtime/debug_log.h"
#include "text/charset.h"
#include "text/text_encodings.h"
#include "text/text_format.h"
#include "text/user_data_header.h"
#include "text/value_rules.h"

namespace {

// Reads user data headers given as hexadecimal and rebuilds a long message from its segment files.
// RecombineLongMessage parses the file name, claims every sibling under the name it derives from
// it, then joins the contents in sequence order. The caller's record changes only once all
// segments are in hand, and the claims pass to the caller in others, so the siblings stay held
// while that list lives. Nothing is kept between calls.
constexpr size_t kMaxData = 8192;

// The text one segment contributes.
std::string SegmentText(const SMSMessageRecord& segment) {
  if (segment.binary && IsDcsGsm7Bit(segment.dcs))
    return GSM7ToUTF8String(segment.udh, segment.data);
  return segment.data;
}

}  // namespace

UdhSummary AnalyzeUdh(std::string_view udh_hex, size_t max_length) {
  UdhSummary summary;
  const UdhOctets udh = ReadUdhOctets(udh_hex, max_length, UdhDigits::kPairs);
  if (!udh.present) return summary;
  // The length byte counts too, so a header 05 00 03 2A 02 01 gives 6.
  summary.length = 1 + udh.body.size();
  size_t pos = 0;
  UdhElement element;
  // Every element counts, a cut-off one too: ports as far as the header holds them.
  while (NextUdhElement(udh.body, &pos, &element)) {
    const std::span<const uint8_t> data = element.data;
    if (element.id == 0x05) {
      // Ports are big-endian: data 0B 84 23 F0 gives destination 2948 and source 9200, while two
      // bytes give the destination alone.
      if (data.size() >= 2)
        summary.destination_port = static_cast<uint16_t>(data[0] << 8 | data[1]);
      if (data.size() >= 4) summary.source_port = static_cast<uint16_t>(data[2] << 8 | data[3]);
      summary.wap_port = summary.destination_port != 0;
    } else if (element.id == 0x00 || element.id == 0x08) {
      summary.concatenation = true;
    } else {
      summary.other = true;
    }
  }
  return summary;
}

std::string RemoveConcatenationElements(std::string_view udh_hex, size_t max_length) {
  const UdhOctets udh = ReadUdhOctets(udh_hex, max_length, UdhDigits::kPairs);
  // A cut-off element goes on to the SMSC as far as the segment's header held it.
  const std::vector<uint8_t> kept = WithoutConcatenationElements(udh.body, UdhCutOff::kKeptAsHeld);
  // An empty result, not a lone 00 length byte, tells RecombineLongMessage that no header is left.
  if (kept.empty()) return "";
  std::string hex = Hex2(static_cast<unsigned>(kept.size()));
  for (uint8_t b : kept) hex += Hex2(b);
  return hex;
}

bool ParseSarFileName(std::string_view file_name, SarFileName& name) {
  if (!smsc_internal::StartsWithNoCase(file_name, "SAR-")) return false;
  std::string_view stem = file_name.substr(0, file_name.rfind('.'));
  // From the end: the sender part may hold "-" itself.
  std::string_view fields[3];
  for (int k = 2; k >= 0; --k) {
    const size_t dash = stem.rfind('-');
    // A dash before index 4 is the one in "SAR-", so fields are missing: "SAR-12-3-1" yields 1 and
    // 3, then fails here. "SAR-a-b-1f-3-2.req" passes with stem "SAR-a-b", reference 0x1f, total 3
    // and sequence 2.
    if (dash == std::string_view::npos || dash < 4) return false;
    fields[k] = stem.substr(dash + 1);
    stem = stem.substr(0, dash);
  }
  if (!ParseWholeHex(fields[0], &name.reference) || !ParseWholeDecimal(fields[1], &name.total) ||
      !ParseWholeDecimal(fields[2], &name.sequence))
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
      // The caller already holds this file, so its loaded record is used instead of claiming it a
      // second time.
      segments[k - 1] = record;
      continue;
    }
    ClaimedSegment segment;
    segment.file_name = SarSegmentFileName(name, k);
    segment.path = directory + segment.file_name;
    segment.fd = ClaimAndLoadQueueFile(segment.path, segments[k - 1]);
    if (!segment.fd) {
      DebugLogF("RecombineLongMessage", "Segment %s not available, message left queued",
                segment.file_name.c_str());
      // Clearing the list gives up the claims made so far; record is still untouched.
      others.clear();
      return RecombineOutcome::kMissingSegment;
    }
    others.push_back(std::move(segment));
  }

  const bool gsm7 = record.binary && IsDcsGsm7Bit(record.dcs);
  std::string udh = RemoveConcatenationElements(record.udh);
  std::string data;
  for (const SMSMessageRecord& segment : segments) data += SegmentText(segment);
  // Joined content beyond 8191 bytes is dropped, before any packing.
  if (data.size() > kMaxData - 1) data.resize(kMaxData - 1);
  if (gsm7 && !udh.empty()) {
    const Septets septets = Utf8ToGsm(data);
    // Two hexadecimal digits make one header byte, so a 14-digit header is passed as 7.
    data = PackSeptetsToHex(septets, udh.size() / 2);
    record.binary = true;
  } else if (gsm7) {
    // SegmentText has already unpacked the septets, so the data is now plain text and must not
    // stay marked as binary.
    record.binary = false;
  }
  record.udh = std::move(udh);
  record.data = std::move(data);
  return RecombineOutcome::kRecombined;
}
