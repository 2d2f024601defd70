// Messages to and from SMPP PDUs: options, segmentation, data codings and receipts.
#include "plugins/mordax/smpp_message.h"

#include <cstdio>

#include "plugins/mordax/mordax_api.h"
#include "plugins/mordax/smpp_text.h"

namespace mordax {

namespace {

// Converts messages between the host's form and SMPP PDUs, in both directions. Outbound,
// BuildMessagePdus parses the option text once, fills a base PDU with addresses, flags and
// optional parameters, encodes the user data, then copies the base into one PDU or several
// segments. Inbound, ParseInboundMessage separates header from text, recovers receipt details and
// lists the remaining optional parameters, which BuildExtraParameters then renders as "name=value"
// text for the host. The functions share no mutable state; a message that cannot be built comes
// back as a status and an error text with no PDUs.
constexpr size_t kUserDataOctets = 140;
constexpr size_t kMaxAddress = 20;     // submit_sm/deliver_sm addresses without the NUL
constexpr size_t kMaxServiceType = 5;  // without the NUL
constexpr char kOptionPrefix[] = "SMPPOption_";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only and ignores the locale, so octets of UTF-8 sequences compare exactly.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// Decimal or 0x-hexadecimal number; false when the text is not one or exceeds max.
bool ParseNumber(std::string_view text, uint32_t max, uint32_t& out) {
  // On failure out keeps its old value, so callers can hold a default in it. Signs and inner
  // blanks fail because they are no digits.
  text = Trim(text);
  unsigned base = 10;
  // More than two characters are required, so a bare "0x" stays decimal and fails at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    v = v * base + unsigned(d);
    // Checking after each digit also prevents overflow: v is at most 0xFFFFFFFF before the next
    // step, and that times 16 plus 15 fits 64 bits.
    if (v > max) return false;
  }
  out = uint32_t(v);
  return true;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Address with its type: "+digits" international, digits unknown/ISDN, others alphanumeric.
bool SetAddress(std::string_view address, const std::vector<OptionItem>& options,
                const char* ton_name, const char* npi_name, std::string& out, uint8_t& ton,
                uint8_t& npi) {
  address = Trim(address);
  // "+4912" becomes "4912" with type 1 and plan 1. A lone "+" has no digits after it and falls
  // through to the alphanumeric case.
  if (address.size() > 1 && address[0] == '+' && AllDigits(address.substr(1))) {
    address.remove_prefix(1);
    ton = 1;
    npi = 1;
  } else if (AllDigits(address)) {
    ton = 0;
    npi = 1;
  } else if (!address.empty()) {
    ton = 5;
    npi = 0;
  } else {
    ton = 0;
    npi = 0;
  }
  uint32_t v = 0;
  // The host's options override the derived type and plan. A value that is no number up to 255 is
  // ignored and the derived one stays.
  if (const std::string* o = FindOption(options, ton_name); o && ParseNumber(*o, 255, v))
    ton = uint8_t(v);
  if (const std::string* o = FindOption(options, npi_name); o && ParseNumber(*o, 255, v))
    npi = uint8_t(v);
  // Measured after the plus sign is gone, so "+" with 20 digits still fits. An empty address
  // passes here; the caller rejects it for the recipient only.
  if (address.size() > kMaxAddress) return false;
  out = std::string(address);
  return true;
}

// True when a user data header (length octet first) holds a concatenation element.
bool HasConcatElement(std::string_view udh) {
  // Starts behind the length octet and hops from element to element by each one's own length, so
  // data octets are never mistaken for an identifier. An empty header gives false.
  size_t pos = 1;
  while (pos + 2 <= udh.size()) {
    const uint8_t id = udh[pos], len = udh[pos + 1];
    if (id == 0x00 || id == 0x08) return true;
    pos += 2 + len;
  }
  return false;
}

// Splits units of user data into chunks of at most capacity octets (septets for GSM), never
// between an escape and its character nor between the halves of a surrogate pair.
std::vector<std::string> SplitPayload(const std::string& payload, Alphabet alphabet,
                                      size_t capacity) {
  std::vector<std::string> chunks;
  size_t pos = 0;
  while (pos < payload.size()) {
    // Capacity must not be zero, or pos would never advance; for UCS-2 it must also be even, so
    // that chunks end on whole units. The caller ensures both.
    size_t n = std::min(capacity, payload.size() - pos);
    if (pos + n < payload.size()) {
      // An escape in the last place moves to the next chunk together with its character: with
      // capacity 153 such a chunk gets 152 septets. The n > 1 test keeps a chunk from becoming
      // empty.
      if (alphabet == Alphabet::kGsm7 && n > 1 && payload[pos + n - 1] == 0x1B) --n;
      if (alphabet == Alphabet::kUcs2 && n >= 4) {
        // The high octet of the chunk's last unit; 0xD8 to 0xDB marks the first half of a
        // surrogate pair, which then moves to the next chunk with its second half.
        const uint8_t hi = payload[pos + n - 2];
        if (hi >= 0xD8 && hi <= 0xDB) n -= 2;
      }
    }
    chunks.push_back(payload.substr(pos, n));
    pos += n;
  }
  return chunks;
}

// The optional parameter of one "SMPPOption_<name>=<value>" item, or why it cannot be coded.
bool OptionToTlv(std::string_view name, std::string_view value, Tlv& tlv, std::string& why) {
  const TlvSpec* spec = FindTlvSpecByName(name);
  uint32_t tag = 0;
  // A tag written as a number is looked up too, so a known parameter gets the same checks whether
  // it is given by name or as 0x....
  if (spec) {
    tag = spec->tag;
  } else if (StartsWithNoCase(name, "0x") && ParseNumber(name, 0xFFFF, tag)) {
    spec = FindTlvSpec(uint16_t(tag));
  } else {
    why = "unknown optional parameter " + std::string(name);
    return false;
  }
  tlv.tag = uint16_t(tag);
  tlv.value.clear();
  if (!spec) {
    // A parameter of the SMSC's own: hex octets when written as 0x..., else the text itself.
    std::string octets;
    if (StartsWithNoCase(value, "0x") && FromHex(value.substr(2), octets))
      tlv.value = octets;
    else
      tlv.value = std::string(value);
    // The length field of an optional parameter has two octets.
    if (tlv.value.size() > 0xFFFF) {
      why = "parameter " + std::string(name) + " too long";
      return false;
    }
    return true;
  }
  uint32_t n = 0;
  switch (spec->kind) {
    case TlvKind::kInt8:
    case TlvKind::kInt16:
    case TlvKind::kInt32: {
      const size_t size = spec->kind == TlvKind::kInt8 ? 1 : spec->kind == TlvKind::kInt16 ? 2 : 4;
      // One octet allows 255 and two allow 65535. Four octets are handled apart because shifting a
      // 32-bit value by 32 is undefined.
      const uint32_t max = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
      if (!ParseNumber(value, max, n)) {
        why = std::string(spec->name) + " needs a number up to " + std::to_string(max);
        return false;
      }
      tlv.value = TlvIntegerValue(n, size);
      return true;
    }
    case TlvKind::kCString:
      tlv.value = std::string(value);
      // Added before the length check below, so the limits in the table count the terminating NUL.
      tlv.value.push_back('\0');
      break;
    case TlvKind::kOctets:
      if (!FromHex(value, tlv.value)) {
        why = std::string(spec->name) + " needs hexadecimal octets";
        return false;
      }
      break;
    // The parameter's presence is its whole meaning, so a value given by the host is dropped.
    case TlvKind::kEmpty:
      return true;
  }
  if (tlv.value.size() < spec->min || tlv.value.size() > spec->max) {
    why = std::string(spec->name) + " has the wrong length";
    return false;
  }
  return true;
}

// Text of a value for the callback: ";", "=" and control characters would let a value start
// items of its own, so they become blanks.
std::string CleanValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // The cast matters where char is signed: without it, UTF-8 octets from 0x80 up would be
  // negative, compare below 0x20 and be blanked.
  for (char c : value) out.push_back((uint8_t(c) < 0x20 || c == ';' || c == '=') ? ' ' : c);
  return std::string(Trim(out));
}

// The word after key ("id:") in a receipt text, up to a blank.
std::string ReceiptField(std::string_view text, std::string_view key) {
  for (size_t i = 0; i + key.size() <= text.size(); ++i) {
    // The key counts only at the start or after a blank, so "id:" is not found inside a longer
    // word. In "id:77 stat:DELIVRD" the key "stat:" gives "DELIVRD"; a blank right after the key
    // gives an empty result.
    if ((i == 0 || IsBlank(text[i - 1])) && StartsWithNoCase(text.substr(i), key)) {
      size_t end = i + key.size();
      while (end < text.size() && !IsBlank(text[end])) ++end;
      return std::string(text.substr(i + key.size(), end - i - key.size()));
    }
  }
  return {};
}

unsigned ReceiptStatusFlag(std::string_view stat) {
  if (EqualsNoCase(stat, "DELIVRD")) return kFlagReceiptDelivered;
  if (EqualsNoCase(stat, "ENROUTE") || EqualsNoCase(stat, "ACCEPTD") ||
      EqualsNoCase(stat, "BUFFRED") || EqualsNoCase(stat, "BUFFERED"))
    return kFlagReceiptInTransit;
  // Zero means the text says nothing, which lets ParseInboundMessage fall back to the message
  // type; an unrecognised word counts as failed instead.
  if (stat.empty()) return 0;
  return kFlagReceiptFailed;  // EXPIRED, DELETED, UNDELIV, REJECTD, UNKNOWN, ...
}

unsigned MessageStateFlag(uint32_t state) {
  switch (state) {
    case 2:  // DELIVERED
      return kFlagReceiptDelivered;
    case 1:  // ENROUTE
    case 6:  // ACCEPTED
      return kFlagReceiptInTransit;
    default:  // EXPIRED, DELETED, UNDELIVERABLE, UNKNOWN, REJECTED
      return kFlagReceiptFailed;
  }
}

}  // namespace

// " Validity = 2h ; Flag" gives {"Validity", "2h"} and {"Flag", ""}. Items without a name are
// skipped, and only the first "=" separates, so a value may hold further ones but no ";".
std::vector<OptionItem> ParseOptions(std::string_view text) {
  std::vector<OptionItem> items;
  size_t pos = 0;
  // The bound includes the end of the text, so the last item is taken without a closing ";"; the
  // empty item this can produce has no name and is dropped.
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = Trim(text.substr(pos, end - pos));
    const size_t eq = item.find('=');
    const std::string_view name = Trim(item.substr(0, eq));
    if (!name.empty())
      items.push_back({std::string(name), eq == std::string_view::npos
                                              ? std::string()
                                              : std::string(Trim(item.substr(eq + 1)))});
    pos = end + 1;
  }
  return items;
}

// The first of several items with the same name wins. The pointer refers into items and lives only
// as long as that vector is unchanged.
const std::string* FindOption(const std::vector<OptionItem>& items, std::string_view name) {
  for (const OptionItem& item : items)
    if (EqualsNoCase(item.name, name)) return &item.value;
  return nullptr;
}

std::string ValidityPeriodOf(std::string_view text) {
  text = Trim(text);
  // A 16-character SMPP time, absolute or relative, goes through unchanged; its first 12
  // characters must be digits.
  if (text.size() == 16 && (text.back() == 'R' || text.back() == '+' || text.back() == '-') &&
      AllDigits(text.substr(0, 12)))
    return std::string(text);
  if (text.size() < 2) return {};
  uint32_t n = 0;
  // Zero is refused like malformed text. The empty result leaves validity_period empty instead of
  // failing the message.
  if (!ParseNumber(text.substr(0, text.size() - 1), 99999999, n) || n == 0) return {};
  uint64_t minutes = 0;
  switch (Lower(text.back())) {
    case 'd':
      minutes = uint64_t(n) * 1440;
      break;
    case 'h':
      minutes = uint64_t(n) * 60;
      break;
    case 'm':
      minutes = n;
      break;
    default:
      return {};
  }
  // Breaks the minutes into the fields of a relative time, with years of 365 and months of 30
  // days. "36h" is 2160 minutes, so 1 day and 12 hours: "000001120000000R". "400d" gives 1 year, 1
  // month and 5 days.
  uint64_t days = minutes / 1440;
  const unsigned hours = unsigned(minutes % 1440 / 60), mins = unsigned(minutes % 60);
  uint64_t years = days / 365;
  days %= 365;
  const unsigned months = unsigned(days / 30);
  days %= 30;
  // A third digit would push the result past its fixed 16 characters.
  if (years > 99) years = 99;
  char out[48];
  std::snprintf(out, sizeof out, "%02u%02u%02u%02u%02u00000R", unsigned(years), months,
                unsigned(days), hours, mins);
  return out;
}

// The reference is used only when the text is split into segments, which must all carry the same
// one. Sequence numbers are not set here.
BuiltMessage BuildMessagePdus(const OutboundMessage& message, uint32_t command_id, unsigned version,
                              uint16_t reference) {
  BuiltMessage built;
  // Clears what was built so far, so a failed result never carries part of a message.
  auto fail = [&](int32_t status, std::string why) {
    built.pdus.clear();
    built.status = status;
    built.error = std::move(why);
    return built;
  };
  const std::vector<OptionItem> options = ParseOptions(message.options);
  const bool v34 = version != 0x33;
  const bool deliver = command_id == kDeliverSm;

  Pdu base;
  base.command_id = command_id;
  if (!SetAddress(message.sender, options, "SourceTON", "SourceNPI", base.source_addr,
                  base.source_addr_ton, base.source_addr_npi))
    return fail(kInvalidSourceAddress, "sender longer than 20 characters");
  // The emptiness test has to come second, since SetAddress is what fills destination_addr.
  if (!SetAddress(message.recipient, options, "DestTON", "DestNPI", base.destination_addr,
                  base.dest_addr_ton, base.dest_addr_npi) ||
      base.destination_addr.empty())
    return fail(kInvalidDestAddress, "recipient empty or longer than 20 characters");
  base.protocol_id = message.pid;
  base.data_coding = message.dcs;

  uint32_t n = 0;
  if (const std::string* v = FindOption(options, "ServiceType")) {
    if (v->size() > kMaxServiceType) return fail(-3, "service type longer than 5 characters");
    base.service_type = *v;
  }
  if (const std::string* v = FindOption(options, "CommandTimeout"); v && ParseNumber(*v, 86400, n))
    built.timeout_seconds = n;
  if (const std::string* v = FindOption(options, "PriorityFlag"); v && ParseNumber(*v, 255, n))
    base.priority_flag = uint8_t(n);
  if (deliver) {
    if (message.flags & kFlagIsReceipt) {
      base.esm_class |= 0x04;
      if (v34 && !message.receipt_message_id.empty()) {
        if (message.receipt_message_id.size() > 64)
          return fail(-3, "receipt message id longer than 64 characters");
        // The NUL is part of the value, so 64 characters take 65 octets; ParseInboundMessage cuts
        // it off again.
        base.SetTlv(kTagReceiptedMessageId, message.receipt_message_id + '\0');
        // When several flags are set, in transit wins over failed and failed over delivered. These
        // are the message_state numbers that MessageStateFlag reads back; 7 stands for a receipt
        // without an outcome.
        const unsigned state = (message.flags & kFlagReceiptInTransit)   ? 1
                               : (message.flags & kFlagReceiptFailed)    ? 5
                               : (message.flags & kFlagReceiptDelivered) ? 2
                                                                         : 7;
        base.SetTlv(kTagMessageState, TlvIntegerValue(state, 1));
      }
    }
  } else {
    if (const std::string* v = FindOption(options, "Validity"))
      base.validity_period = ValidityPeriodOf(*v);
    if (message.flags & kFlagReceiptRequested)
      base.registered_delivery = 1;
    else if (message.flags & kFlagNonDeliveryReceiptRequested)
      base.registered_delivery = 2;
    // Read after the flags so that the option wins: a requested receipt sets 1, and
    // RegisteredDelivery=17 then replaces it with 17.
    if (const std::string* v = FindOption(options, "RegisteredDelivery");
        v && ParseNumber(*v, 255, n))
      base.registered_delivery = uint8_t(n);
    if (const std::string* v = FindOption(options, "ReplaceIfPresent");
        v && ParseNumber(*v, 255, n))
      base.replace_if_present_flag = uint8_t(n);
  }
  for (const OptionItem& item : options) {
    if (!StartsWithNoCase(item.name, kOptionPrefix)) continue;
    // Skipped before its value is looked at, so a malformed parameter cannot fail a 3.3 message.
    if (!v34) continue;  // SMPP 3.3 has no optional parameters
    Tlv tlv;
    std::string why;
    // sizeof counts the terminating NUL of the prefix, hence the minus one.
    if (!OptionToTlv(std::string_view(item.name).substr(sizeof kOptionPrefix - 1), item.value, tlv,
                     why))
      return fail(-3, why);
    base.SetTlv(tlv.tag, std::move(tlv.value));
  }

  // User data: header octets, then the message in the data coding's units.
  std::string udh;
  if (!message.udh_hex.empty()) {
    // The first octet must count exactly the octets after it: "050003A10201" is six octets
    // starting with 5, so it passes.
    if (!FromHex(message.udh_hex, udh) || udh.empty() || size_t(uint8_t(udh[0])) + 1 != udh.size())
      return fail(-3, "user data header is not a length octet and its elements");
  }
  const Alphabet alphabet = AlphabetOf(message.dcs);
  std::string payload;
  if (message.binary) {
    std::string octets;
    if (!FromHex(message.data, octets)) return fail(-3, "binary data is not hexadecimal");
    // Packed septets go out one septet per octet, as SMPP carries the default alphabet.
    payload = alphabet == Alphabet::kGsm7 ? UnpackSeptets(octets, udh.size()) : octets;
  } else {
    switch (alphabet) {
      case Alphabet::kGsm7:
        payload = Utf8ToSeptets(message.data);
        break;
      case Alphabet::kUcs2:
        payload = Utf8ToUcs2(message.data);
        break;
      case Alphabet::kLatin1:
      case Alphabet::kAscii:
        payload = Utf8ToLatin1(message.data);
        break;
      case Alphabet::kEightBit:
        payload = message.data;
        break;
    }
  }

  // Room for text beside a header of the given size: without one 160 septets or 140 octets, with
  // six header octets 134 * 8 / 7 = 153 septets or 134 octets. A header that fills the user data
  // leaves 0.
  auto single_capacity = [&](size_t header) -> size_t {
    if (header >= kUserDataOctets) return 0;
    if (alphabet == Alphabet::kGsm7) return (kUserDataOctets - header) * 8 / 7;
    return kUserDataOctets - header;
  };
  // An empty text also ends here and goes out as one PDU.
  if (payload.size() <= single_capacity(udh.size())) {
    Pdu pdu = base;
    // Marks that short_message begins with a header; ParseInboundMessage separates the header only
    // when this bit is set.
    if (!udh.empty()) pdu.esm_class |= 0x40;
    pdu.short_message = udh + payload;
    built.pdus.push_back(std::move(pdu));
    return built;
  }

  // The host has already numbered this part as a segment. Splitting it again would put two
  // concatenation elements in one header.
  if (!udh.empty() && HasConcatElement(udh))
    return fail(kInvalidMessageLength, "a segment too long for one message");
  // The 8-bit reference is the default, and an unknown LongMessage value leaves it in place.
  LongMessageMode mode = LongMessageMode::kUdh8;
  if (const std::string* v = FindOption(options, "LongMessage")) {
    if (EqualsNoCase(*v, "UDH16")) mode = LongMessageMode::kUdh16;
    if (EqualsNoCase(*v, "SAR")) mode = LongMessageMode::kSar;
    if (EqualsNoCase(*v, "Payload")) mode = LongMessageMode::kPayload;
  }
  // Both modes rely on optional parameters, which SMPP 3.3 does not have.
  if (!v34 && (mode == LongMessageMode::kSar || mode == LongMessageMode::kPayload))
    mode = LongMessageMode::kUdh8;

  if (mode == LongMessageMode::kPayload) {
    if (udh.size() + payload.size() > 0xFFFF) return fail(kInvalidMessageLength, "text too long");
    Pdu pdu = base;
    if (!udh.empty()) pdu.esm_class |= 0x40;
    pdu.SetTlv(kTagMessagePayload, udh + payload);
    built.pdus.push_back(std::move(pdu));
    return built;
  }

  // The host's elements without their length octet, which is written anew for each segment because
  // the concatenation element lengthens the header.
  const std::string elements = udh.empty() ? std::string() : udh.substr(1);
  // Octets of the concatenation element: identifier, length, reference, total and number make 5,
  // and the 16-bit reference adds one. SAR carries these in optional parameters and needs none.
  const size_t concat = mode == LongMessageMode::kUdh8    ? 5
                        : mode == LongMessageMode::kUdh16 ? 6
                                                          : 0;
  // The extra one is the length octet. It stays away only for SAR without elements from the host,
  // where segments get the full 160 septets or 140 octets.
  const size_t header = elements.size() + concat == 0 ? 0 : 1 + elements.size() + concat;
  size_t capacity = single_capacity(header);
  // Keeps whole 16-bit units: a 7-octet UDH16 header leaves 133 octets, cut to 132, which is 66
  // characters.
  if (alphabet == Alphabet::kUcs2) capacity &= ~size_t(1);
  // This also guards SplitPayload, which would loop forever on a capacity of zero.
  if (capacity < 2) return fail(kInvalidMessageLength, "user data header leaves no room");
  const std::vector<std::string> chunks = SplitPayload(payload, alphabet, capacity);
  // Total and number are one octet each in all three segmenting forms, and the uint8_t casts below
  // depend on this limit.
  if (chunks.size() > 255) return fail(MORDAX_STATUS_TOO_MANY_SEGMENTS, "more than 255 segments");

  const uint8_t total = uint8_t(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    Pdu pdu = base;
    const uint8_t seq = uint8_t(i + 1);
    std::string part_udh;
    if (header) {
      // The length octet does not count itself: a 6-octet header starts with 5.
      part_udh.push_back(char(header - 1));
      part_udh += elements;
      if (mode == LongMessageMode::kUdh8) {
        // Only the low octet of the reference fits: 0x1234, segment 1 of 2, gives 00 03 34 02 01.
        // The braces build the string from a list of octets, so the leading zero does not end it.
        part_udh += std::string{0x00, 0x03, char(reference & 0xFF), char(total), char(seq)};
      } else if (mode == LongMessageMode::kUdh16) {
        part_udh += std::string{0x08,        0x04,     char(reference >> 8), char(reference & 0xFF),
                                char(total), char(seq)};
      }
    }
    if (mode == LongMessageMode::kSar) {
      pdu.SetTlv(kTagSarMsgRefNum, TlvIntegerValue(reference, 2));
      pdu.SetTlv(kTagSarTotalSegments, TlvIntegerValue(total, 1));
      pdu.SetTlv(kTagSarSegmentSeqnum, TlvIntegerValue(seq, 1));
    }
    if (!part_udh.empty()) pdu.esm_class |= 0x40;
    pdu.short_message = part_udh + chunks[i];
    built.pdus.push_back(std::move(pdu));
  }
  return built;
}

InboundMessage ParseInboundMessage(const Pdu& pdu) {
  InboundMessage m;
  m.sender = pdu.source_addr;
  m.recipient = pdu.destination_addr;
  m.pid = pdu.protocol_id;
  m.dcs = pdu.data_coding;
  m.service_type = pdu.service_type;

  // The payload parameter is used only when short_message is empty; if both are filled,
  // short_message wins.
  std::string user_data = pdu.short_message;
  const Tlv* payload = pdu.FindTlv(kTagMessagePayload);
  if (user_data.empty() && payload) user_data = payload->value;

  std::string udh;
  if ((pdu.esm_class & 0x40) && !user_data.empty()) {
    const size_t length = size_t(uint8_t(user_data[0])) + 1;
    // A header that claims more octets than there are is not split off; the data then stays whole
    // and is treated as having no header.
    if (length <= user_data.size()) {
      udh = user_data.substr(0, length);
      user_data.erase(0, length);
    }
  }
  const Tlv* ref = pdu.FindTlv(kTagSarMsgRefNum);
  const Tlv* total = pdu.FindTlv(kTagSarTotalSegments);
  const Tlv* seq = pdu.FindTlv(kTagSarSegmentSeqnum);
  // All three parameters are needed, and a concatenation element already in the header takes
  // precedence over them.
  if (ref && total && seq && !HasConcatElement(udh)) {
    // The host recombines segments by their header, so the sar_ parameters become one.
    const uint32_t r = TlvInteger(*ref);
    std::string element = r <= 0xFF ? std::string{0x00, 0x03, char(r)}
                                    : std::string{0x08, 0x04, char(r >> 8), char(r)};
    element.push_back(char(TlvInteger(*total)));
    element.push_back(char(TlvInteger(*seq)));
    const std::string elements = udh.empty() ? std::string() : udh.substr(1);
    // Elements already present stay in front and the length octet is recomputed. Reference 0x34,
    // segment 1 of 2, without other elements gives 050003340201; reference 0x1234 takes the 16-bit
    // form 06080412340201.
    udh = std::string(1, char(elements.size() + element.size())) + elements + element;
  }
  m.udh_hex = ToHex(udh);

  const Alphabet alphabet = AlphabetOf(pdu.data_coding);
  // Text with a header is handed over as hexadecimal too, including the segments whose header was
  // just made from sar_ parameters. GSM text is packed again behind the header, the reverse of the
  // binary case in BuildMessagePdus.
  if (alphabet == Alphabet::kEightBit || !udh.empty()) {
    m.binary = true;
    m.data = ToHex(alphabet == Alphabet::kGsm7 ? PackSeptets(user_data, udh.size()) : user_data);
  } else if (alphabet == Alphabet::kGsm7) {
    m.data = SeptetsToUtf8(user_data);
  } else if (alphabet == Alphabet::kUcs2) {
    m.data = Ucs2ToUtf8(user_data);
  } else {
    m.data = Latin1ToUtf8(user_data);
  }

  // Only the low two bits are looked at, so 17 also requests a receipt; the value 3 sets neither
  // flag.
  if ((pdu.registered_delivery & 3) == 1) m.flags |= kFlagReceiptRequested;
  if ((pdu.registered_delivery & 3) == 2) m.flags |= kFlagNonDeliveryReceiptRequested;

  // The message type bits of esm_class. They are compared as a whole, so a combination such as
  // 0x0C does not count as a receipt.
  const uint8_t type = pdu.esm_class & 0x3C;
  const bool receipt = type == 0x04 || type == 0x08 || type == 0x10 || type == 0x20;
  const Tlv* receipted = pdu.FindTlv(kTagReceiptedMessageId);
  const Tlv* state = pdu.FindTlv(kTagMessageState);
  if (receipt) {
    m.flags |= kFlagIsReceipt;
    if (receipted) m.receipt_id = receipted->value.substr(0, receipted->value.find('\0'));
    // Peers without the optional parameter, such as SMPP 3.3 ones, give the id in the text only.
    // Binary data is hexadecimal at this point and cannot be searched.
    if (m.receipt_id.empty() && !m.binary) m.receipt_id = ReceiptField(m.data, "id:");
    // The outcome comes from the message_state parameter first, then from the "stat:" word, and
    // last from the type: 0x20 is an intermediate notification and means in transit, the others
    // count as delivered.
    unsigned status = state ? MessageStateFlag(TlvInteger(*state)) : 0;
    if (!status && !m.binary) status = ReceiptStatusFlag(ReceiptField(m.data, "stat:"));
    if (!status) status = type == 0x20 ? kFlagReceiptInTransit : kFlagReceiptDelivered;
    m.flags |= status;
  }

  for (const Tlv& tlv : pdu.tlvs) {
    // Left out because their content already reached the host as data, header or receipt id. The
    // message id is listed as a parameter when the PDU is not a receipt.
    if (tlv.tag == kTagMessagePayload || tlv.tag == kTagSarMsgRefNum ||
        tlv.tag == kTagSarTotalSegments || tlv.tag == kTagSarSegmentSeqnum ||
        (receipt && tlv.tag == kTagReceiptedMessageId))
      continue;
    const TlvSpec* spec = FindTlvSpec(tlv.tag);
    std::string name = kOptionPrefix;
    if (spec) {
      name += spec->name;
    } else {
      char tag[8];
      // Six characters and the NUL fit the buffer. OptionToTlv accepts a tag in this same form.
      std::snprintf(tag, sizeof tag, "0x%04X", tlv.tag);
      name += tag;
    }
    std::string value;
    if (spec && (spec->kind == TlvKind::kInt8 || spec->kind == TlvKind::kInt16 ||
                 spec->kind == TlvKind::kInt32))
      value = std::to_string(TlvInteger(tlv));
    else if (spec && spec->kind == TlvKind::kCString)
      value = tlv.value.substr(0, tlv.value.find('\0'));
    else
      value = ToHex(tlv.value);
    m.parameters.push_back({std::move(name), std::move(value)});
  }
  return m;
}

// Yields text such as "ServiceType=ABC; SMPPOption_0x1401=0A" without a trailing separator. Names
// and values both pass through CleanValue, so a peer's data cannot add items.
std::string BuildExtraParameters(const InboundMessage& message, std::string_view receipt_id_orig) {
  std::string out;
  auto add = [&](std::string_view name, std::string_view value) {
    if (!out.empty()) out += "; ";
    out += CleanValue(name);
    out += '=';
    out += CleanValue(value);
  };
  if (!message.service_type.empty()) add("ServiceType", message.service_type);
  for (const OptionItem& item : message.parameters) add(item.name, item.value);
  // The message's own receipt_id decides whether the items appear, but the value written is the
  // caller's receipt_id_orig.
  if ((message.flags & kFlagIsReceipt) && !message.receipt_id.empty()) {
    add("ReceiptMsgIdOrig", receipt_id_orig);
    add("ResolveReceiptID", "Yes");
  }
  return out;
}

std::string ReceiptIdAsHex(std::string_view id, bool lower_case) {
  // Nineteen digits are the most that surely fit 64 bits. Longer ids, empty ones and those with
  // other characters are returned unchanged.
  if (!AllDigits(id) || id.size() > 19) return std::string(id);
  uint64_t v = 0;
  for (char c : id) v = v * 10 + unsigned(c - '0');
  char out[24];
  // "255" becomes "FF", or "ff" with lower_case; leading zeros are lost, so "0010" becomes "A".
  std::snprintf(out, sizeof out, lower_case ? "%llx" : "%llX", static_cast<unsigned long long>(v));
  return out;
}

}  // namespace mordax
