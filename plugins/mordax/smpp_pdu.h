// SMPP 3.3/3.4 PDUs: one field table per PDU type driving encode, decode and the debug dump,
// optional parameters (TLVs) and command_status texts. No sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mordax {

// command_id values (SMPP 3.4 section 5.1.2.1).
enum CommandId : uint32_t {
  kGenericNack = 0x80000000,
  kBindReceiver = 0x00000001,
  kBindReceiverResp = 0x80000001,
  kBindTransmitter = 0x00000002,
  kBindTransmitterResp = 0x80000002,
  kSubmitSm = 0x00000004,
  kSubmitSmResp = 0x80000004,
  kDeliverSm = 0x00000005,
  kDeliverSmResp = 0x80000005,
  kUnbind = 0x00000006,
  kUnbindResp = 0x80000006,
  kBindTransceiver = 0x00000009,
  kBindTransceiverResp = 0x80000009,
  kOutbind = 0x0000000B,
  kEnquireLink = 0x00000015,
  kEnquireLinkResp = 0x80000015,
  kAlertNotification = 0x00000102,
  kDataSm = 0x00000103,
  kDataSmResp = 0x80000103,
};

constexpr uint32_t kResponseBit = 0x80000000;
constexpr size_t kHeaderLength = 16;
// Largest PDU a session accepts: room for a full message_payload and the rest of a data_sm.
constexpr size_t kDefaultMaxPduLength = 70000;

// command_status values used by the code (section 5.1.3).
enum Status : uint32_t {
  kOk = 0x00,
  kInvalidMessageLength = 0x01,
  kInvalidCommandLength = 0x02,
  kInvalidCommandId = 0x03,
  kInvalidBindStatus = 0x04,
  kSystemError = 0x08,
  kInvalidSourceAddress = 0x0A,
  kInvalidDestAddress = 0x0B,
  kBindFailed = 0x0D,
  kInvalidPassword = 0x0E,
  kInvalidSystemId = 0x0F,
  kMessageQueueFull = 0x14,
  kThrottled = 0x58,
  kReceiverTemporaryError = 0x64,
  kInvalidTlvStream = 0xC0,
  kInvalidTlvLength = 0xC2,
};

// One optional parameter; value holds its octets as sent.
struct Tlv {
  uint16_t tag = 0;
  std::string value;
  bool operator==(const Tlv&) const = default;
};

// Every mandatory field of the PDU types handled; a type uses those its table lists. Octet
// strings (short_message) are held in std::string.
struct Pdu {
  uint32_t command_id = 0;
  uint32_t command_status = 0;
  uint32_t sequence_number = 0;

  std::string system_id;
  std::string password;
  std::string system_type;
  uint8_t interface_version = 0;
  uint8_t addr_ton = 0;
  uint8_t addr_npi = 0;
  std::string address_range;

  std::string service_type;
  uint8_t source_addr_ton = 0;
  uint8_t source_addr_npi = 0;
  std::string source_addr;
  uint8_t dest_addr_ton = 0;
  uint8_t dest_addr_npi = 0;
  std::string destination_addr;
  uint8_t esme_addr_ton = 0;
  uint8_t esme_addr_npi = 0;
  std::string esme_addr;
  uint8_t esm_class = 0;
  uint8_t protocol_id = 0;
  uint8_t priority_flag = 0;
  std::string schedule_delivery_time;
  std::string validity_period;
  uint8_t registered_delivery = 0;
  uint8_t replace_if_present_flag = 0;
  uint8_t data_coding = 0;
  uint8_t sm_default_msg_id = 0;
  std::string short_message;

  std::string message_id;

  std::vector<Tlv> tlvs;

  bool operator==(const Pdu&) const = default;

  // First TLV with the tag, or null.
  const Tlv* FindTlv(uint16_t tag) const;
  // Replaces the first TLV with the tag, or appends one.
  void SetTlv(uint16_t tag, std::string value);
};

// How a mandatory field is coded.
enum class FieldKind : uint8_t {
  kInt8,          // one octet
  kCString,       // NUL-terminated, at most max octets with the NUL
  kShortMessage,  // sm_length octet, then that many octets (at most max)
};

// One mandatory field: its name in the standard, coding and where it lives in Pdu.
struct FieldSpec {
  const char* name;
  FieldKind kind;
  uint16_t max;
  std::string Pdu::*text;  // kCString, kShortMessage
  uint8_t Pdu::*octet;     // kInt8
};

// One PDU type: its mandatory fields in order and whether optional parameters may follow.
struct PduSpec {
  uint32_t command_id;
  const char* name;
  std::span<const FieldSpec> fields;
  bool tlvs;
};

// The table of a command_id, or null for a type this codec does not know.
const PduSpec* FindPduSpec(uint32_t command_id);
// Name of a command_id ("submit_sm"), or "unknown".
const char* CommandName(uint32_t command_id);
// True for a request the peer must answer (not a response, not alert_notification/outbind).
bool NeedsResponse(uint32_t command_id);

// How an optional parameter's value is coded.
enum class TlvKind : uint8_t { kInt8, kInt16, kInt32, kCString, kOctets, kEmpty };

struct TlvSpec {
  uint16_t tag;
  const char* name;
  TlvKind kind;
  uint16_t min;  // octets, for kCString and kOctets
  uint16_t max;
};

// Tags used by the code (SMPP 3.4 section 5.3.2).
enum TlvTag : uint16_t {
  kTagReceiptedMessageId = 0x001E,
  kTagSourcePort = 0x020A,
  kTagDestinationPort = 0x020B,
  kTagSarMsgRefNum = 0x020C,
  kTagSarTotalSegments = 0x020E,
  kTagSarSegmentSeqnum = 0x020F,
  kTagScInterfaceVersion = 0x0210,
  kTagNetworkErrorCode = 0x0423,
  kTagMessagePayload = 0x0424,
  kTagMessageState = 0x0427,
};

// The spec of a known tag, or null.
const TlvSpec* FindTlvSpec(uint16_t tag);
// The spec of a parameter by its name in the standard (without case), or null.
const TlvSpec* FindTlvSpecByName(std::string_view name);
// Integer value of a fixed-size TLV (big-endian, 1, 2 or 4 octets); 0 for other sizes.
uint32_t TlvInteger(const Tlv& tlv);
// Big-endian octets of value in size octets (1, 2 or 4).
std::string TlvIntegerValue(uint32_t value, size_t size);

// Outcome of one decode step.
enum class DecodeStatus {
  kNeedMore,  // the bytes hold no complete PDU yet
  kPdu,       // one PDU decoded; used = its length
  kBadBody,   // one PDU framed (used = its length) but its body is not valid; the header
              // fields of out are set so the caller can answer or match it
  kBadFrame,  // command_length outside 16..max: the stream cannot be resynchronised
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::kNeedMore;
  size_t used = 0;
  uint32_t nack_status = 0;  // for kBadBody / kBadFrame: the command_status to answer with
  std::string error;         // why the input is bad
};

// Decodes the PDU at the start of data (at most max_length octets long). Reads nothing past
// data or past the frame; every length is checked before use.
DecodeResult DecodePdu(std::string_view data, size_t max_length, Pdu& out);

// A stream of PDUs arriving in pieces: bytes are fed as they come, PDUs taken one at a time.
class PduReader {
 public:
  explicit PduReader(size_t max_length = kDefaultMaxPduLength) : max_length_(max_length) {}
  void Feed(std::string_view bytes);
  // The next PDU. After kBadFrame the reader stays broken and returns kBadFrame again.
  DecodeResult Next(Pdu& out);
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  size_t max_length_;
  std::string buffer_;
  size_t start_ = 0;
  bool broken_ = false;
  DecodeResult broken_result_;
};

// Encodes pdu with its type's table into out (replaced). A response with a non-zero status goes
// without a body. False with the reason when a field is too long or the type is unknown.
bool EncodePdu(const Pdu& pdu, std::string& out, std::string* error = nullptr);

// One-line description of every field and parameter, for the debug log. The password shows as
// asterisks; octet strings as hexadecimal.
std::string DumpPdu(const Pdu& pdu);

// The standard's text of an SMPP command_status, or the plug-in's for its own failures (-1, -2,
// -3). Never null.
const char* StatusText(int32_t status);

// Upper-case hexadecimal of bytes.
std::string ToHex(std::string_view bytes);
// Bytes of hexadecimal text (either case). False when the text has an odd length or a
// non-hex character.
bool FromHex(std::string_view hex, std::string& out);

}  // namespace mordax
