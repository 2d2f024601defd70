// User data header analysis and the rebuilding of a long message from its queued segment files,
// for links that take a whole long message in one submission.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "queue/queue_file.h"

// The elements of a user data header that decide how a message is sent.
struct UdhSummary {
  uint16_t destination_port = 0;  // element 0x05; 0 = none
  uint16_t source_port = 0;
  bool wap_port = false;       // a non-zero destination port
  bool concatenation = false;  // element 0x00 or 0x08
  bool other = false;          // any other element
  size_t length = 0;           // header bytes, its length byte included
};
// Reads the header given as hexadecimal (length byte first, at most max_length bytes used).
UdhSummary AnalyzeUdh(std::string_view udh_hex, size_t max_length = 99);

// The header without its concatenation elements (0x00 and 0x08), length byte first; empty when
// no element is left.
std::string RemoveConcatenationElements(std::string_view udh_hex, size_t max_length = 149);

// A segment file name "SAR-<base>-<reference hex>-<total>-<sequence>.<ext>".
struct SarFileName {
  std::string stem;  // "SAR-<base>"
  uint32_t reference = 0;
  uint32_t total = 0;
  uint32_t sequence = 0;
};
// False when the name is not a segment name (case-insensitive "SAR-" and three numbers).
bool ParseSarFileName(std::string_view file_name, SarFileName& name);
// The name of another segment of the same message.
std::string SarSegmentFileName(const SarFileName& name, uint32_t sequence);

// Another segment of a recombined message, claimed by this thread.
struct ClaimedSegment {
  std::string file_name;
  std::string path;
  platform::UniqueFd fd;
};

enum class RecombineOutcome {
  kNotSegment,      // the file is no segment (or total or sequence is 0): send it as it is
  kRecombined,      // record holds the whole message; others holds the other segments
  kMissingSegment,  // a segment is missing or claimed elsewhere: nothing is held, leave it
};

// Claims every other segment of file_name in directory (with trailing "/") and rebuilds record
// as one message: concatenation elements removed from its header, the segments' contents
// joined in order (GSM 7-bit data as text), GSM 7-bit text without a header left as text, with
// one packed back into septets. Blocks for the file reads.
RecombineOutcome RecombineLongMessage(const std::string& directory, std::string_view file_name,
                                      SMSMessageRecord& record,
                                      std::vector<ClaimedSegment>& others);
