// Messages to and from SMPP PDUs: the options text, submit_sm/deliver_sm building with long
// texts split into segments, and received submit_sm/deliver_sm/data_sm read back into the
// callback's fields. No sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/mordax/smpp_pdu.h"

namespace mordax {

// Message flag bits shared with the host.
constexpr unsigned kFlagReceiptRequested = 0x02;
constexpr unsigned kFlagIsReceipt = 0x04;
constexpr unsigned kFlagReceiptDelivered = 0x08;
constexpr unsigned kFlagReceiptInTransit = 0x10;
constexpr unsigned kFlagReceiptFailed = 0x20;
constexpr unsigned kFlagNonDeliveryReceiptRequested = 0x40;

// One "name=value" item of an options text.
struct OptionItem {
  std::string name;
  std::string value;
};

// Items of "a=b; c=d" (";"-separated, blanks around names and values trimmed, empty names
// skipped).
std::vector<OptionItem> ParseOptions(std::string_view text);
// The value of the first item named name (without case), or null.
const std::string* FindOption(const std::vector<OptionItem>& items, std::string_view name);

// How a text too long for one message is sent.
enum class LongMessageMode { kUdh8, kUdh16, kSar, kPayload };

// One message to send, as the host hands it over.
struct OutboundMessage {
  std::string sender;
  std::string recipient;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string udh_hex;
  std::string data;  // UTF-8 text, or hex octets when binary
  unsigned flags = 0;
  bool binary = false;
  std::string receipt_message_id;  // for a receipt delivered to a client
  std::string options;
};

// The PDUs of one message (one per segment) or why it cannot be sent.
struct BuiltMessage {
  std::vector<Pdu> pdus;
  int32_t status = 0;  // 0, or the status to report without sending (an SMPP status, -3 or -5)
  std::string error;
  uint32_t timeout_seconds = 0;  // CommandTimeout= of the options, 0 when absent
};

// Builds submit_sm (command_id kSubmitSm) or deliver_sm (kDeliverSm) PDUs for version 0x33 or
// 0x34 without sequence numbers. reference is the concatenation reference used when the text
// must be split.
BuiltMessage BuildMessagePdus(const OutboundMessage& message, uint32_t command_id, unsigned version,
                              uint16_t reference);

// A received message in the callback's terms.
struct InboundMessage {
  std::string sender;
  std::string recipient;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string udh_hex;
  std::string data;
  unsigned flags = 0;
  bool binary = false;
  std::string receipt_id;  // the id a receipt reports on, as received
  std::string service_type;
  std::vector<OptionItem> parameters;  // "SMPPOption_<name>" items of the optional parameters
};

// Reads a deliver_sm, data_sm or submit_sm.
InboundMessage ParseInboundMessage(const Pdu& pdu);

// The extra-parameters text of the receive callback: ServiceType=, the SMPPOption_ items, and
// for a receipt ReceiptMsgIdOrig= with ResolveReceiptID=Yes. Values are cut at ";" and control
// characters so that no value can add an item of its own.
std::string BuildExtraParameters(const InboundMessage& message, std::string_view receipt_id_orig);

// The id of an SMPP 3.3 receipt text ("id:" in decimal) in the hexadecimal form of 3.3
// submit_sm_resp ids, upper or lower case; ids that are not plain decimal stay as they are.
std::string ReceiptIdAsHex(std::string_view id, bool lower_case);

// Relative validity_period of "7d", "2h" or "30m" ("" when the text is none of these; a
// 16-character SMPP time is returned as it is).
std::string ValidityPeriodOf(std::string_view text);

}  // namespace mordax
