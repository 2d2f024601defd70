// Text SMS segmenting shared by the relay's text-SMS writers (mail to SMS, SMS links): the
// segment sizes of [PARLEN], the concatenation header, GSM segment cuts that never split an
// escape pair, and the reservation of a segment set's files under one free reference.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "queue/queue_file.h"
#include "relay/core/relay_settings.h"
#include "text/charset.h"

struct SmsSegmentRules {
  uint32_t text_length;    // septets of one GSM message
  uint32_t binary_length;  // octets of one binary message
  uint32_t gsm_capacity;   // septets of one GSM segment
  uint32_t ucs2_capacity;  // characters of one UCS-2 segment
  bool wide_reference;     // 16-bit concatenation references
};
SmsSegmentRules SmsSegmentRulesOf(const RelaySettings& settings);

// "050003rrnnii", or "060804rrrrnnii" with wide references.
std::string ConcatUdhText(const SmsSegmentRules& rules, uint8_t reference, uint32_t count,
                          uint32_t number);

// Lengths of the segments of septets, each at most capacity, never ending between an escape
// and the character it introduces, and no more than allowed of them.
std::vector<size_t> GsmSegmentLengths(const Septets& septets, uint32_t capacity, uint32_t allowed);

// UCS-2 units as "%04X" each.
std::string HexUcs2Units(std::u16string_view units);

// Creates the count files "SAR-<recipient>-<ref>-<count>-<n>.req" of directory under one
// reference from NextPushTransactionId. A name a queued file still holds sends the whole set to
// a fresh reference; a file that fails otherwise stays invalid in files (that segment is
// skipped, with a debug line under tag). False when no reference was free in tries draws.
bool ReserveSegmentFiles(const std::string& directory, std::string_view recipient, uint32_t count,
                         int tries, const char* tag, std::vector<PendingQueueFile>& files,
                         uint8_t& reference);
