// UCP/EMI frames without sockets: the frame (STX, TRN/LEN/O|R/OT, fields, checksum, ETX), the
// tables of fields that bound every operation's fields, and the IRA, alphanumeric-address and
// extra-services codings. Pure routines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/link_core/link_text.h"

namespace ulvane {

// The framing, hexadecimal and UCS-2 routines of the link core serve this codec as its own.
using namespace linkcore;

inline constexpr size_t kMaxFrameSize = 4096;

enum Operation : int {
  kAlert = 31,
  kSubmitShortMessage = 51,
  kDeliverShortMessage = 52,
  kDeliverNotification = 53,
  kSessionManagement = 60,
};

// Field positions of the 5x operations (O/51, O/52, O/53), 33 fields in all.
enum Field5x : size_t {
  kAdC,
  kOAdC,
  kAC,
  kNRq,
  kNAdC,
  kNT,
  kNPID,
  kLRq,
  kLRAd,
  kLPID,
  kDD,
  kDDT,
  kVP,
  kRPID,
  kSCTS,
  kDst,
  kRsn,
  kDSCTS,
  kMT,
  kNB,
  kMsg,
  kMMS,
  kPR,
  kDCs,
  kMCLs,
  kRPI,
  kCPg,
  kRPLy,
  kOTOA,
  kHPLMN,
  kXSer,
  kRES4,
  kRES5,
  kFieldCount5x
};
// Field positions of O/60.
enum Field60 : size_t {
  k60OAdC,
  k60OTON,
  k60ONPI,
  k60STYP,
  k60PWD,
  k60NPWD,
  k60VERS,
  k60LAdC,
  k60LTON,
  k60LNPI,
  k60OPID,
  k60RES1,
  kFieldCount60
};

enum class ValueKind { kDigits, kAddress, kHex, kText };

struct FieldRule {
  const char* name;
  size_t max_length;
  ValueKind kind;
};

struct Frame {
  int trn = 0;          // 00..99
  bool result = false;  // 'R' (else 'O')
  int operation = 0;    // 00..99
  std::vector<std::string> fields;

  const std::string& At(size_t i) const {
    static const std::string empty;
    return i < fields.size() ? fields[i] : empty;
  }
  bool IsAck() const { return result && At(0) == "A"; }
  bool IsNack() const { return result && At(0) == "N"; }
};

// The rules of a frame's fields; empty for an operation the tables lack.
std::vector<FieldRule> RulesOf(const Frame& frame);

// The frame with its length and checksum; false when a field breaks its rule, the field count
// is not the operation's or the frame would exceed kMaxFrameSize.
bool EncodeFrame(const Frame& frame, std::string& out);
// Takes the first whole frame off the front of a stream buffer, as the CIMD one does.
DecodeStatus TakeFrame(std::string& stream, Frame& frame, std::string* error = nullptr);
// Decodes exactly one frame, STX through ETX: length, checksum, field count and every field.
DecodeStatus DecodeFrame(std::string_view bytes, Frame& frame, std::string* error = nullptr);

// A new 5x frame with all 33 fields empty.
Frame Make5x(int operation);

// IRA text of UTF-8 (MT=3 "Msg", as hexadecimal): characters of the GSM default alphabet and its
// extension; false when one has no such form (the text then goes as UCS-2).
bool EncodeIraText(std::string_view utf8, std::string& hex);
std::string DecodeIraText(std::string_view hex);
// Alphanumeric address (OTOA 5039): the length in semi-octets and the packed GSM septets, as
// hexadecimal. False for more than 11 characters or one GSM lacks.
bool EncodeAlphanumericAddress(std::string_view utf8, std::string& out);
std::string DecodeAlphanumericAddress(std::string_view field);
// IRA hexadecimal of plain text (the password of O/60) and back.
std::string IraHex(std::string_view text);
// Extra services (XSer): type, length and data, each as hexadecimal; the UDH is type 01 and the
// DCS type 02.
std::string EncodeXSer(std::string_view udh_octets, int dcs);
bool DecodeXSer(std::string_view hex, std::string& udh_octets, int& dcs);

}  // namespace ulvane
