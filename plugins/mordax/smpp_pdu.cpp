// The SMPP PDU codec: field tables, TLVs, encode, decode, dump and status texts.
#include "plugins/mordax/smpp_pdu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace mordax {

namespace {

using K = FieldKind;

// The codec switches on kind and then uses just the matching member pointer, so text can stay null
// here; max is 1 because the field is one octet.
constexpr FieldSpec Int8(const char* name, uint8_t Pdu::*octet) {
  return {name, K::kInt8, 1, nullptr, octet};
}
// max counts the terminating NUL, so a field declared with 16 holds at most 15 characters. octet
// stays null because no kCString branch touches it.
constexpr FieldSpec CStr(const char* name, uint16_t max, std::string Pdu::*text) {
  return {name, K::kCString, max, text, nullptr};
}

// Field lists of SMPP 3.4 section 4 (3.3 uses the same layouts without the parameters).
constexpr FieldSpec kBindFields[] = {
    CStr("system_id", 16, &Pdu::system_id),
    CStr("password", 9, &Pdu::password),
    CStr("system_type", 13, &Pdu::system_type),
    Int8("interface_version", &Pdu::interface_version),
    Int8("addr_ton", &Pdu::addr_ton),
    Int8("addr_npi", &Pdu::addr_npi),
    CStr("address_range", 41, &Pdu::address_range),
};
// The optional parameters that may follow, such as sc_interface_version, are not listed here; the
// tlvs flag in kPduSpecs admits them.
constexpr FieldSpec kBindRespFields[] = {CStr("system_id", 16, &Pdu::system_id)};
constexpr FieldSpec kOutbindFields[] = {
    CStr("system_id", 16, &Pdu::system_id),
    CStr("password", 9, &Pdu::password),
};
// Entries stand in wire order. DecodePdu, EncodePdu and DumpPdu all walk this one table, so moving
// or inserting an entry changes what is sent and what is accepted alike. The sm_length octet has
// no entry of its own: the kShortMessage coding reads and writes it together with the text.
constexpr FieldSpec kShortMessageFields[] = {
    CStr("service_type", 6, &Pdu::service_type),
    Int8("source_addr_ton", &Pdu::source_addr_ton),
    Int8("source_addr_npi", &Pdu::source_addr_npi),
    CStr("source_addr", 21, &Pdu::source_addr),
    Int8("dest_addr_ton", &Pdu::dest_addr_ton),
    Int8("dest_addr_npi", &Pdu::dest_addr_npi),
    CStr("destination_addr", 21, &Pdu::destination_addr),
    Int8("esm_class", &Pdu::esm_class),
    Int8("protocol_id", &Pdu::protocol_id),
    Int8("priority_flag", &Pdu::priority_flag),
    CStr("schedule_delivery_time", 17, &Pdu::schedule_delivery_time),
    CStr("validity_period", 17, &Pdu::validity_period),
    Int8("registered_delivery", &Pdu::registered_delivery),
    Int8("replace_if_present_flag", &Pdu::replace_if_present_flag),
    Int8("data_coding", &Pdu::data_coding),
    Int8("sm_default_msg_id", &Pdu::sm_default_msg_id),
    {"short_message", K::kShortMessage, 254, &Pdu::short_message, nullptr},
};
// Shared by the responses to submit_sm, deliver_sm and data_sm; of these, the table below lets
// just data_sm_resp carry optional parameters.
constexpr FieldSpec kMessageIdFields[] = {CStr("message_id", 65, &Pdu::message_id)};
// There is no short_message here, so a data_sm text has to travel in an optional parameter such as
// message_payload. Addresses may take 65 octets with the NUL, against 21 in submit_sm and
// deliver_sm.
constexpr FieldSpec kDataSmFields[] = {
    CStr("service_type", 6, &Pdu::service_type),
    Int8("source_addr_ton", &Pdu::source_addr_ton),
    Int8("source_addr_npi", &Pdu::source_addr_npi),
    CStr("source_addr", 65, &Pdu::source_addr),
    Int8("dest_addr_ton", &Pdu::dest_addr_ton),
    Int8("dest_addr_npi", &Pdu::dest_addr_npi),
    CStr("destination_addr", 65, &Pdu::destination_addr),
    Int8("esm_class", &Pdu::esm_class),
    Int8("registered_delivery", &Pdu::registered_delivery),
    Int8("data_coding", &Pdu::data_coding),
};
constexpr FieldSpec kAlertFields[] = {
    Int8("source_addr_ton", &Pdu::source_addr_ton), Int8("source_addr_npi", &Pdu::source_addr_npi),
    CStr("source_addr", 65, &Pdu::source_addr),     Int8("esme_addr_ton", &Pdu::esme_addr_ton),
    Int8("esme_addr_npi", &Pdu::esme_addr_npi),     CStr("esme_addr", 65, &Pdu::esme_addr),
};

// The last column decides what happens to octets after the mandatory fields: with true they are
// read as optional parameters, with false a single extra octet makes the body bad, and EncodePdu
// refuses a Pdu that holds any. An empty field list means that the PDU is a bare header.
constexpr PduSpec kPduSpecs[] = {
    {kGenericNack, "generic_nack", {}, false},
    {kBindReceiver, "bind_receiver", kBindFields, false},
    {kBindReceiverResp, "bind_receiver_resp", kBindRespFields, true},
    {kBindTransmitter, "bind_transmitter", kBindFields, false},
    {kBindTransmitterResp, "bind_transmitter_resp", kBindRespFields, true},
    {kBindTransceiver, "bind_transceiver", kBindFields, false},
    {kBindTransceiverResp, "bind_transceiver_resp", kBindRespFields, true},
    {kOutbind, "outbind", kOutbindFields, false},
    {kUnbind, "unbind", {}, false},
    {kUnbindResp, "unbind_resp", {}, false},
    {kSubmitSm, "submit_sm", kShortMessageFields, true},
    {kSubmitSmResp, "submit_sm_resp", kMessageIdFields, false},
    {kDeliverSm, "deliver_sm", kShortMessageFields, true},
    {kDeliverSmResp, "deliver_sm_resp", kMessageIdFields, false},
    {kDataSm, "data_sm", kDataSmFields, true},
    {kDataSmResp, "data_sm_resp", kMessageIdFields, true},
    {kEnquireLink, "enquire_link", {}, false},
    {kEnquireLinkResp, "enquire_link_resp", {}, false},
    {kAlertNotification, "alert_notification", kAlertFields, true},
};

using T = TlvKind;
// Optional parameters of SMPP 3.4 section 5.3.2; min/max are octets of the value.
constexpr TlvSpec kTlvSpecs[] = {
    {0x0005, "dest_addr_subunit", T::kInt8, 1, 1},
    {0x0006, "dest_network_type", T::kInt8, 1, 1},
    {0x0007, "dest_bearer_type", T::kInt8, 1, 1},
    {0x0008, "dest_telematics_id", T::kInt16, 2, 2},
    {0x000D, "source_addr_subunit", T::kInt8, 1, 1},
    {0x000E, "source_network_type", T::kInt8, 1, 1},
    {0x000F, "source_bearer_type", T::kInt8, 1, 1},
    {0x0010, "source_telematics_id", T::kInt8, 1, 1},
    {0x0017, "qos_time_to_live", T::kInt32, 4, 4},
    {0x0019, "payload_type", T::kInt8, 1, 1},
    {0x001D, "additional_status_info_text", T::kCString, 1, 256},
    {kTagReceiptedMessageId, "receipted_message_id", T::kCString, 1, 65},
    {0x0030, "ms_msg_wait_facilities", T::kInt8, 1, 1},
    {0x0201, "privacy_indicator", T::kInt8, 1, 1},
    {0x0202, "source_subaddress", T::kOctets, 2, 23},
    {0x0203, "dest_subaddress", T::kOctets, 2, 23},
    {0x0204, "user_message_reference", T::kInt16, 2, 2},
    {0x0205, "user_response_code", T::kInt8, 1, 1},
    {kTagSourcePort, "source_port", T::kInt16, 2, 2},
    {kTagDestinationPort, "destination_port", T::kInt16, 2, 2},
    {kTagSarMsgRefNum, "sar_msg_ref_num", T::kInt16, 2, 2},
    {0x020D, "language_indicator", T::kInt8, 1, 1},
    {kTagSarTotalSegments, "sar_total_segments", T::kInt8, 1, 1},
    {kTagSarSegmentSeqnum, "sar_segment_seqnum", T::kInt8, 1, 1},
    {kTagScInterfaceVersion, "sc_interface_version", T::kInt8, 1, 1},
    {0x0302, "callback_num_pres_ind", T::kInt8, 1, 1},
    {0x0303, "callback_num_atag", T::kOctets, 0, 65},
    {0x0304, "number_of_messages", T::kInt8, 1, 1},
    {0x0381, "callback_num", T::kOctets, 4, 19},
    {0x0420, "dpf_result", T::kInt8, 1, 1},
    {0x0421, "set_dpf", T::kInt8, 1, 1},
    {0x0422, "ms_availability_status", T::kInt8, 1, 1},
    {kTagNetworkErrorCode, "network_error_code", T::kOctets, 3, 3},
    {kTagMessagePayload, "message_payload", T::kOctets, 0, 65535},
    {0x0425, "delivery_failure_reason", T::kInt8, 1, 1},
    {0x0426, "more_messages_to_send", T::kInt8, 1, 1},
    {kTagMessageState, "message_state", T::kInt8, 1, 1},
    {0x0501, "ussd_service_op", T::kOctets, 1, 1},
    {0x1201, "display_time", T::kInt8, 1, 1},
    {0x1203, "sms_signal", T::kInt16, 2, 2},
    {0x1204, "ms_validity", T::kInt8, 1, 1},
    {0x130C, "alert_on_message_delivery", T::kEmpty, 0, 0},
    {0x1380, "its_reply_type", T::kInt8, 1, 1},
    {0x1383, "its_session_info", T::kOctets, 2, 2},
};

// The caller must make sure that four octets exist from at on, as nothing is checked here. Each
// char goes through uint8_t first because a signed char such as 0x80 would otherwise spread its
// sign bit over the higher octets.
uint32_t Read32(std::string_view data, size_t at) {
  return (uint32_t(uint8_t(data[at])) << 24) | (uint32_t(uint8_t(data[at + 1])) << 16) |
         (uint32_t(uint8_t(data[at + 2])) << 8) | uint32_t(uint8_t(data[at + 3]));
}

// Network order, highest octet first; each conversion to char keeps just the low eight bits of the
// shifted value.
void Append32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

void Append16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

// Folds ASCII letters only, so the result does not depend on the locale; octets above 0x7F must
// match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// used tells the reader how far to skip: the whole frame for a bad body, 0 for a bad frame, whose
// end is unknown. nack is the command_status that the caller can answer with.
DecodeResult Bad(DecodeStatus status, size_t used, uint32_t nack, std::string why) {
  DecodeResult r;
  r.status = status;
  r.used = used;
  r.nack_status = nack;
  r.error = std::move(why);
  return r;
}

// Checks one TLV's length against its spec; empty when fine, else why not.
std::string CheckTlvLength(const TlvSpec& spec, size_t length) {
  // The integer and empty kinds have one legal size, taken from the kind, and the spec's min and
  // max are not consulted for them. A sar_msg_ref_num of 1 octet is therefore reported as "length
  // 1 is not 2".
  size_t fixed = 0;
  switch (spec.kind) {
    case T::kInt8:
      fixed = 1;
      break;
    case T::kInt16:
      fixed = 2;
      break;
    case T::kInt32:
      fixed = 4;
      break;
    case T::kEmpty:
      fixed = 0;
      break;
    case T::kCString:
    case T::kOctets:
      // Both bounds are inclusive: callback_num with 4..19 accepts 4 and 19 octets and refuses 3
      // and 20.
      if (length < spec.min || length > spec.max)
        return std::string(spec.name) + " length " + std::to_string(length) + " outside " +
               std::to_string(spec.min) + ".." + std::to_string(spec.max);
      return {};
  }
  if (length != fixed)
    return std::string(spec.name) + " length " + std::to_string(length) + " is not " +
           std::to_string(fixed);
  return {};
}

}  // namespace

// The pointer leads into tlvs, so it must not be kept across a change to that vector; a SetTlv
// that appends may move the elements.
const Tlv* Pdu::FindTlv(uint16_t tag) const {
  for (const Tlv& t : tlvs)
    if (t.tag == tag) return &t;
  return nullptr;
}

// Later duplicates of the tag stay as they are. Since FindTlv also stops at the first match, it
// sees the new value.
void Pdu::SetTlv(uint16_t tag, std::string value) {
  for (Tlv& t : tlvs) {
    if (t.tag == tag) {
      t.value = std::move(value);
      return;
    }
  }
  tlvs.push_back({tag, std::move(value)});
}

// The result points into a constant table and stays valid for the life of the program. null is how
// the codec recognises a type it cannot lay out.
const PduSpec* FindPduSpec(uint32_t command_id) {
  for (const PduSpec& spec : kPduSpecs)
    if (spec.command_id == command_id) return &spec;
  return nullptr;
}

const char* CommandName(uint32_t command_id) {
  const PduSpec* spec = FindPduSpec(command_id);
  return spec ? spec->name : "unknown";
}

// generic_nack has the response bit set and so yields false. A request id missing from the table
// yields true, since just the bit and the two exceptions are tested.
bool NeedsResponse(uint32_t command_id) {
  return (command_id & kResponseBit) == 0 && command_id != kAlertNotification &&
         command_id != kOutbind;
}

// null does not make a parameter invalid: DecodePdu keeps unknown tags without a length check, and
// DumpPdu shows them as "tlv".
const TlvSpec* FindTlvSpec(uint16_t tag) {
  for (const TlvSpec& spec : kTlvSpecs)
    if (spec.tag == tag) return &spec;
  return nullptr;
}

const TlvSpec* FindTlvSpecByName(std::string_view name) {
  for (const TlvSpec& spec : kTlvSpecs)
    if (EqualsNoCase(spec.name, name)) return &spec;
  return nullptr;
}

// The size picks the width: octets 01 2C give 1 * 256 + 44 = 300. As 0 is also the answer for a
// wrong size, a caller that must tell the two apart has to look at the size of the value.
uint32_t TlvInteger(const Tlv& tlv) {
  const std::string& v = tlv.value;
  if (v.size() != 1 && v.size() != 2 && v.size() != 4) return 0;
  uint32_t n = 0;
  for (char c : v) n = (n << 8) | uint8_t(c);
  return n;
}

// Writes from the highest octet down: 300 in 2 octets shifts by 8 and then by 0, giving 01 2C.
// Bits that do not fit are dropped, so 300 in 1 octet becomes 2C, which is 44. A size above 4
// would shift a 32-bit value by 32 or more, which is undefined.
std::string TlvIntegerValue(uint32_t value, size_t size) {
  std::string out;
  for (size_t i = size; i > 0; --i) out.push_back(char(value >> (8 * (i - 1))));
  return out;
}

// Works in stages: frame length, header, fields from the type's table, then optional parameters.
// Values are copied into out, so it does not depend on data afterwards. With kNeedMore out is left
// untouched; with kBadBody it holds the header and whatever was read before the fault.
DecodeResult DecodePdu(std::string_view data, size_t max_length, Pdu& out) {
  if (data.size() < 4) return {};
  const uint32_t length = Read32(data, 0);
  // The header is read only once the whole of it is there, so a bad length is known at once.
  if (length < kHeaderLength || length > max_length) {
    // Clears leftovers from an earlier call. If fewer than 16 octets have arrived, the header
    // fields stay zero and the caller has no sequence number to answer with.
    out = Pdu{};
    if (data.size() >= kHeaderLength) {
      out.command_id = Read32(data, 4);
      out.command_status = Read32(data, 8);
      out.sequence_number = Read32(data, 12);
    }
    return Bad(
        DecodeStatus::kBadFrame, 0, kInvalidCommandLength,
        "command_length " + std::to_string(length) + " outside 16.." + std::to_string(max_length));
  }
  // The length is already known to be in range, so waiting for the rest is bounded by max_length.
  if (data.size() < length) return {};

  // A type fills just the fields its table lists, and parameters are appended, so without this
  // reset a reused Pdu would keep values of the previous one.
  out = Pdu{};
  out.command_id = Read32(data, 4);
  out.command_status = Read32(data, 8);
  out.sequence_number = Read32(data, 12);
  // Cuts off octets of the next PDU that may already be in data; the checks below measure against
  // body, not data.
  const std::string_view body = data.substr(kHeaderLength, length - kHeaderLength);

  // An unknown type still has a usable frame length, so it is reported as a bad body with used set
  // and the stream goes on behind it.
  const PduSpec* spec = FindPduSpec(out.command_id);
  if (!spec)
    return Bad(DecodeStatus::kBadBody, length, kInvalidCommandId,
               "unknown command_id " + std::to_string(out.command_id));

  // A response with an error status may come without its body.
  if (body.empty() && (out.command_id & kResponseBit) && out.command_status != 0) {
    // This shortcut is for an empty body only. An error response that does carry a body goes
    // through the table below like any other PDU.
    DecodeResult ok;
    ok.status = DecodeStatus::kPdu;
    ok.used = length;
    return ok;
  }

  size_t pos = 0;
  for (const FieldSpec& field : spec->fields) {
    // Taken before pos moves within this field; the short message case depends on that when it
    // uses left - 1. pos never passes body.size(), so the subtraction cannot wrap.
    const size_t left = body.size() - pos;
    switch (field.kind) {
      case K::kInt8:
        if (left < 1)
          return Bad(DecodeStatus::kBadBody, length, kInvalidMessageLength,
                     std::string(field.name) + " missing");
        out.*field.octet = uint8_t(body[pos++]);
        break;
      case K::kCString: {
        // The NUL must lie within both the rest of the body and the field's maximum. With 5 octets
        // left and a maximum of 16 the window is 5, and a missing NUL means the body ended early;
        // with a full window of 16 it means the text is too long.
        const size_t window = std::min<size_t>(left, field.max);
        const size_t nul = body.substr(pos, window).find('\0');
        if (nul == std::string_view::npos)
          return Bad(DecodeStatus::kBadBody, length, kInvalidMessageLength,
                     std::string(field.name) +
                         (window < field.max ? " not terminated" : " longer than allowed"));
        out.*field.text = std::string(body.substr(pos, nul));
        // Steps over the NUL as well, which the stored text does not include.
        pos += nul + 1;
        break;
      }
      case K::kShortMessage: {
        if (left < 1)
          return Bad(DecodeStatus::kBadBody, length, kInvalidMessageLength, "sm_length missing");
        const size_t sm_length = uint8_t(body[pos++]);
        // left still counts the length octet just read, hence left - 1. With left at 11 an
        // sm_length of 10 fits exactly and 11 is refused. The maximum of 254 also rules out 255.
        if (sm_length > field.max || sm_length > left - 1)
          return Bad(DecodeStatus::kBadBody, length, kInvalidMessageLength,
                     "sm_length " + std::to_string(sm_length) + " beyond the PDU");
        // Built from pointer and length, so NUL octets inside a binary message are kept.
        out.*field.text = std::string(body.substr(pos, sm_length));
        pos += sm_length;
        break;
      }
    }
  }

  // Whatever follows the last field must be a gapless run of parameters, each a 2-octet tag, a
  // 2-octet length and the value. A body that ends right after the fields has none, which is fine.
  while (pos < body.size()) {
    if (!spec->tlvs)
      return Bad(DecodeStatus::kBadBody, length, kInvalidCommandLength,
                 std::to_string(body.size() - pos) + " octets after the last field");
    if (body.size() - pos < 4)
      return Bad(DecodeStatus::kBadBody, length, kInvalidTlvStream, "partial parameter header");
    Tlv tlv;
    tlv.tag = uint16_t((uint8_t(body[pos]) << 8) | uint8_t(body[pos + 1]));
    // Counts the value alone, without the 4 header octets.
    const size_t tlv_length = (uint8_t(body[pos + 2]) << 8) | uint8_t(body[pos + 3]);
    pos += 4;
    // Compared with what is left rather than by adding to pos, and checked before the value is
    // copied; a length equal to the rest is allowed.
    if (tlv_length > body.size() - pos)
      return Bad(DecodeStatus::kBadBody, length, kInvalidTlvLength,
                 "parameter length " + std::to_string(tlv_length) + " beyond the PDU");
    // Known tags must have a legal length, so code that reads them later can rely on it. Unknown
    // tags pass through and are kept with their octets.
    if (const TlvSpec* tspec = FindTlvSpec(tlv.tag)) {
      std::string why = CheckTlvLength(*tspec, tlv_length);
      if (!why.empty()) return Bad(DecodeStatus::kBadBody, length, kInvalidTlvLength, why);
    }
    tlv.value = std::string(body.substr(pos, tlv_length));
    pos += tlv_length;
    // Order and duplicates are kept as received; FindTlv then returns the first.
    out.tlvs.push_back(std::move(tlv));
  }

  DecodeResult ok;
  ok.status = DecodeStatus::kPdu;
  ok.used = length;
  return ok;
}

// One call may bring part of a PDU or several at once, so after feeding, call Next until it
// returns kNeedMore. Bytes that arrive after a bad frame are dropped.
void PduReader::Feed(std::string_view bytes) {
  if (broken_) return;
  // Drop what has been consumed before growing, so the buffer stays near one PDU.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    // Erasing moves the unread tail to the front, so it waits until at least about half is
    // consumed: with 100 octets and start_ at 60, 40 are moved, while at 30 nothing is. That keeps
    // the copying in proportion to the octets consumed.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

// start_ marks the first unread octet of buffer_, and decoding always begins there. On a reader
// that is already broken the stored result comes back and out is not touched.
DecodeResult PduReader::Next(Pdu& out) {
  if (broken_) return broken_result_;
  DecodeResult r = DecodePdu(std::string_view(buffer_).substr(start_), max_length_, out);
  if (r.status == DecodeStatus::kBadFrame) {
    // Without a believable length there is no way to find the next PDU, so the state is final and
    // the buffered octets are of no use. Carrying on needs a new reader.
    broken_ = true;
    broken_result_ = r;
    buffer_.clear();
    start_ = 0;
    return r;
  }
  // used is 0 for kNeedMore, so an incomplete PDU stays for the next Feed. For a bad body it is
  // the full frame, which skips that PDU and leaves the following ones readable.
  start_ += r.used;
  // With everything consumed the buffer can restart at zero without moving any octets.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
    // One large PDU must not leave its room behind for the life of the session.
    if (buffer_.capacity() > 65536) buffer_.shrink_to_fit();
  }
  return r;
}

// The bytes are usable only when this returns true: a failure part way leaves an incomplete PDU in
// out, while an unknown command_id leaves out as it was. error may be null.
bool EncodePdu(const Pdu& pdu, std::string& out, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  const PduSpec* spec = FindPduSpec(pdu.command_id);
  if (!spec) return fail("unknown command_id " + std::to_string(pdu.command_id));
  out.clear();
  // The total is known only at the end, so four zero octets hold its place.
  Append32(out, 0);  // length, filled in below
  Append32(out, pdu.command_id);
  Append32(out, pdu.command_status);
  Append32(out, pdu.sequence_number);
  // For an error response neither fields nor parameters are written or checked, so an overlong
  // message_id does not make it fail. DecodePdu accepts the resulting 16-octet PDU.
  const bool body = !((pdu.command_id & kResponseBit) && pdu.command_status != 0);
  if (body) {
    for (const FieldSpec& field : spec->fields) {
      switch (field.kind) {
        case K::kInt8:
          out.push_back(char(pdu.*field.octet));
          break;
        case K::kCString: {
          const std::string& text = pdu.*field.text;
          // The extra 1 is the NUL: a system_id of 15 characters fits its 16 octets and one of 16
          // does not. A NUL inside the text would end the field early at the receiver, which would
          // read the rest as the next fields.
          if (text.size() + 1 > field.max || text.find('\0') != std::string::npos)
            return fail(std::string(field.name) + " longer than " + std::to_string(field.max - 1) +
                        " characters");
          out.append(text);
          out.push_back('\0');
          break;
        }
        case K::kShortMessage: {
          const std::string& octets = pdu.*field.text;
          if (octets.size() > field.max)
            return fail(std::string(field.name) + " longer than " + std::to_string(field.max) +
                        " octets");
          // The size fits one octet because it was just held to the field's maximum of 254.
          out.push_back(char(octets.size()));
          out.append(octets);
          break;
        }
      }
    }
    // Fails instead of dropping the parameters silently; DecodePdu would refuse such a PDU as
    // well.
    if (!pdu.tlvs.empty() && !spec->tlvs)
      return fail(std::string(spec->name) + " takes no optional parameters");
    for (const Tlv& tlv : pdu.tlvs) {
      // The length field has 16 bits, so a longer value could not be described. The tag's own
      // range from kTlvSpecs is applied when decoding, not here.
      if (tlv.value.size() > 0xFFFF) return fail("parameter longer than 65535 octets");
      Append16(out, tlv.tag);
      Append16(out, uint16_t(tlv.value.size()));
      out.append(tlv.value);
    }
  }
  // Has to come before the narrowing to 32 bits, which would otherwise wrap.
  if (out.size() > 0xFFFFFFFFu) return fail("PDU too long");
  const uint32_t length = uint32_t(out.size());
  // Overwrites the placeholder. The length counts itself and the whole header, so an enquire_link
  // has length 16.
  out[0] = char(length >> 24);
  out[1] = char(length >> 16);
  out[2] = char(length >> 8);
  out[3] = char(length);
  return true;
}

std::string DumpPdu(const Pdu& pdu) {
  char head[96];
  std::snprintf(head, sizeof head, "%s seq=%u status=0x%08X", CommandName(pdu.command_id),
                pdu.sequence_number, pdu.command_status);
  std::string out = head;
  // Without a table the fields cannot be named, so an unknown type shows as its header line alone.
  const PduSpec* spec = FindPduSpec(pdu.command_id);
  if (!spec) return out;
  for (const FieldSpec& field : spec->fields) {
    out += ' ';
    out += field.name;
    out += '=';
    switch (field.kind) {
      case K::kInt8:
        out += std::to_string(pdu.*field.octet);
        break;
      case K::kCString:
        // Recognised by its member pointer, so this holds for each table that lists the password.
        // Eight asterisks appear whatever the real length, which keeps the length out of the log
        // too, while an empty password shows as nothing.
        if (field.text == &Pdu::password)
          out += std::string((pdu.*field.text).empty() ? 0 : 8, '*');
        else
          out += '"' + pdu.*field.text + '"';
        break;
      case K::kShortMessage:
        out += ToHex(pdu.*field.text);
        break;
    }
  }
  for (const Tlv& tlv : pdu.tlvs) {
    // An unknown tag still shows its number and octets, under the name "tlv".
    const TlvSpec* tspec = FindTlvSpec(tlv.tag);
    char tag[48];
    std::snprintf(tag, sizeof tag, " %s(0x%04X)=", tspec ? tspec->name : "tlv", tlv.tag);
    out += tag;
    out += ToHex(tlv.value);
  }
  return out;
}

// Takes a signed value so that SMPP statuses and the plug-in's negative ones share one table. The
// texts are literals, so the pointer stays valid and must not be freed.
const char* StatusText(int32_t status) {
  struct Entry {
    int32_t status;
    const char* text;
  };
  // SMPP 3.4 section 5.1.3, then the plug-in's own failures.
  static constexpr Entry kTexts[] = {
      {0x00, "No Error"},
      {0x01, "Message Length is invalid"},
      {0x02, "Command Length is invalid"},
      {0x03, "Invalid Command ID"},
      {0x04, "Incorrect BIND Status for given command"},
      {0x05, "ESME Already in Bound State"},
      {0x06, "Invalid Priority Flag"},
      {0x07, "Invalid Registered Delivery Flag"},
      {0x08, "System Error"},
      {0x0A, "Invalid Source Address"},
      {0x0B, "Invalid Dest Addr"},
      {0x0C, "Message ID is invalid"},
      {0x0D, "Bind Failed"},
      {0x0E, "Invalid Password"},
      {0x0F, "Invalid System ID"},
      {0x11, "Cancel SM Failed"},
      {0x13, "Replace SM Failed"},
      {0x14, "Message Queue Full"},
      {0x15, "Invalid Service Type"},
      {0x33, "Invalid number of destinations"},
      {0x34, "Invalid Distribution List name"},
      {0x40, "Destination flag is invalid (submit_multi)"},
      {0x42, "Invalid 'submit with replace' request"},
      {0x43, "Invalid esm_class field data"},
      {0x44, "Cannot Submit to Distribution List"},
      {0x45, "submit_sm or submit_multi failed"},
      {0x48, "Invalid Source address TON"},
      {0x49, "Invalid Source address NPI"},
      {0x50, "Invalid Destination address TON"},
      {0x51, "Invalid Destination address NPI"},
      {0x53, "Invalid system_type field"},
      {0x54, "Invalid replace_if_present flag"},
      {0x55, "Invalid number of messages"},
      {0x58, "Throttling error (ESME has exceeded allowed message limits)"},
      {0x61, "Invalid Scheduled Delivery Time"},
      {0x62, "Invalid message validity period (Expiry time)"},
      {0x63, "Predefined Message Invalid or Not Found"},
      {0x64, "ESME Receiver Temporary App Error Code"},
      {0x65, "ESME Receiver Permanent App Error Code"},
      {0x66, "ESME Receiver Reject Message Error Code"},
      {0x67, "query_sm request failed"},
      {0xC0, "Error in the optional part of the PDU Body"},
      {0xC1, "Optional Parameter not allowed"},
      {0xC2, "Invalid Parameter Length"},
      {0xC3, "Expected Optional Parameter missing"},
      {0xC4, "Invalid Optional Parameter Value"},
      {0xFE, "Delivery Failure"},
      {0xFF, "Unknown Error"},
      {-1, "SMPP connection failed or not bound"},
      {-2, "Timeout waiting for SMPP response"},
      {-3, "Message cannot be encoded for SMPP"},
      {-5, "Message too long: more than 255 segments"},
  };
  for (const Entry& e : kTexts)
    if (e.status == status) return e.text;
  // As unsigned, a negative status without an entry becomes a very large number, so -4 misses the
  // vendor range and ends as reserved.
  const uint32_t u = uint32_t(status);
  if (u >= 0x400 && u <= 0x4FF) return "SMSC vendor specific error";
  return "Reserved SMPP error code";
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned so that octets from 0x80 up do not give a negative index; 0x4F
  // gives "4" from the high half and "F" from the low one.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// out is cleared before hex is read, so hex must not be a view of out. Empty text succeeds with
// empty out. At a wrong character out keeps the octets converted so far, so use it only after
// true.
bool FromHex(std::string_view hex, std::string& out) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  if (hex.size() % 2) return false;
  out.reserve(hex.size() / 2);
  // The even length checked above keeps i + 1 in range. For "4f" the halves are 4 and 15, giving 4
  // * 16 + 15 = 79.
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(char(hi * 16 + lo));
  }
  return true;
}

}  // namespace mordax
