// CIMD2 packets without sockets: the frame (STX, header, parameters, checksum, ETX), the table
// of parameters that bounds every value, and the user-data text coding. Pure routines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/link_core/link_text.h"

namespace corvish {

// The framing, hexadecimal and UCS-2 routines of the link core serve this codec as its own.
using namespace linkcore;

inline constexpr char kTab = 0x09;
// No valid packet is longer; a stream without an ETX within this many bytes is broken.
inline constexpr size_t kMaxPacketSize = 4096;

enum Operation : int {
  kLogin = 1,
  kLogout = 2,
  kSubmit = 3,
  kDeliverMessage = 20,
  kDeliverStatusReport = 23,
  kAlive = 40,
  kResponse = 50,  // added to the operation it answers
  kGeneralErrorResponse = 98,
  kNack = 99,
};

enum Parameter : int {
  kUserIdentity = 10,
  kPassword = 11,
  kDestinationAddress = 21,
  kOriginatingAddress = 23,
  kAlphanumericOriginatingAddress = 27,
  kDataCodingScheme = 30,
  kUserDataHeader = 32,
  kUserData = 33,
  kUserDataBinary = 34,
  kValidityPeriodRelative = 50,
  kProtocolIdentifier = 52,
  kStatusReportRequest = 56,
  kMcTimestamp = 60,
  kStatusCode = 61,
  kStatusErrorCode = 62,
  kDischargeTime = 63,
  kTariffClass = 64,
  kServiceDescription = 65,
  kPriority = 67,
  kErrorCode = 900,
  kErrorText = 901,
};

enum class ValueKind { kDigits, kAddress, kText, kHex };

// One row of the parameter table: the longest value and the characters it may hold.
struct ParameterRule {
  int code;
  size_t max_length;
  ValueKind kind;
};
// The rule of a code; parameters the table lacks are kept as text up to kMaxPacketSize.
const ParameterRule* FindParameterRule(int code);

struct Packet {
  int operation = 0;
  int number = 0;  // 0..255
  std::vector<std::pair<int, std::string>> parameters;

  void Add(int code, std::string value) { parameters.emplace_back(code, std::move(value)); }
  // The first value of code, or null.
  const std::string* Find(int code) const;
};

// The frame of a packet with its checksum; false (nothing written) when a value breaks its
// rule or the packet would exceed kMaxPacketSize.
bool EncodePacket(const Packet& packet, std::string& out);

// Takes the first whole packet off the front of a stream buffer. Bytes before an STX are
// dropped. kIncomplete: no ETX yet (the buffer keeps what it has); kMalformed: the frame up to
// its ETX was taken off but did not decode (error says why), or no ETX came within
// kMaxPacketSize.
DecodeStatus TakePacket(std::string& stream, Packet& packet, std::string* error = nullptr);
// Decodes exactly one frame, STX through ETX.
DecodeStatus DecodePacket(std::string_view frame, Packet& packet, std::string* error = nullptr);

// The CIMD2 user-data text of UTF-8 text; false when a character has no CIMD2 form (the text
// must then go as UCS-2).
bool EncodeUserText(std::string_view utf8, std::string& out);
// UTF-8 of CIMD2 user-data text; an unknown combination is kept as it stands.
std::string DecodeUserText(std::string_view text);

}  // namespace corvish
