// Modem message reception: the storage poll (AT+CPMS, AT+CMGL, AT+CMGD) and the decoding of
// received SMS-DELIVER and SMS-STATUS-REPORT TPDUs handed to the inbound side.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <vector>

#include "gateway/common/sms_accounting.h"
#include "gateway/inbound/inbound_filing.h"
#include "gateway/smsc/modem_interface.h"
#include "gateway/smsc/modem_pdu.h"
#include "gateway/smsc/route_eligibility.h"
#include "gateway/smsc/smsc_text_internal.h"
#include "logs/message_logs.h"
#include "logs/user_message_log.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "text/charset.h"
#include "text/connection_names.h"
#include "text/value_rules.h"

using smsc_internal::EqualsNoCase;
using smsc_internal::FindNoCasePlain;

namespace {

constexpr char kTag[] = "ModemReceiveMessages";
// Upper limit for HexToOctets: hex beyond 2048 digits is ignored, so a runaway modem line can't
// grow the octet vector without end.
constexpr size_t kMaxPduOctets = 1024;
constexpr unsigned kMaxPollSupportLines = 20;

// Shared by all interfaces in the process, hence atomic. NoteNoPollingSupport compares the value
// before the increment, so exactly 20 lines are written before it goes quiet.
std::atomic<unsigned> g_poll_support_lines{0};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Conversion ends quietly at the first pair that isn't hex and drops an odd last digit: "07919"
// gives 07 91. Bad input therefore shows up as a short or empty vector, which DecodeReceivedPdu
// catches with its length checks.
std::vector<uint8_t> HexToOctets(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size() && out.size() < kMaxPduOctets; i += 2) {
    if (!IsHex(hex[i]) || !IsHex(hex[i + 1])) break;
    out.push_back(static_cast<uint8_t>(ParseHexNumber(hex.substr(i, 2))));
  }
  return out;
}

// The range is half open and clipped to the size of b, so callers may pass an end beyond the data.
std::string OctetsToHex(const std::vector<uint8_t>& b, size_t from, size_t to) {
  std::string out;
  char pair[3];
  for (size_t i = from; i < to && i < b.size(); ++i) {
    std::snprintf(pair, sizeof pair, "%02X", b[i]);
    out += pair;
  }
  return out;
}

// Semi-octet digits of octets [from, from + count), an F dropped.
std::string SemiOctetDigits(const std::vector<uint8_t>& b, size_t from, size_t count,
                            size_t digits) {
  static constexpr char kDigits[] = "0123456789*#abcF";
  std::string out;
  for (size_t i = from; i < from + count && i < b.size(); ++i) {
    // The low nibble comes first because the digits are stored in swapped pairs: octets 21 43 with
    // digits = 3 give "123". The limit on digits drops a filler that isn't F, and since F is
    // skipped the last entry of kDigits is never used.
    for (unsigned nibble : {b[i] & 0x0Fu, (b[i] >> 4) & 0x0Fu}) {
      if (nibble == 0x0F || out.size() >= digits) continue;
      out += kDigits[nibble];
    }
  }
  return out;
}

// The low nibble is the tens digit: 0x42 gives 24. Nibbles above 9 are not rejected, so the result
// can reach 165 (0xFF), which still fits the two hex digits per value that the report lookup key
// uses.
int Bcd(uint8_t octet) {
  return (octet & 0x0F) * 10 + ((octet >> 4) & 0x0F);
}

// Decoded time stamp of a status report. raw keeps the undecoded octets because the lookup key in
// DecodeReceivedPdu needs the zone octet exactly as received.
struct Stamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char sign = '+';
  int zone_hours = 0, zone_minutes = 0;
  uint8_t raw[7] = {};
};

// Reads seven octets without a bounds check; the caller must have made sure that at + 7 is within
// b. Two-digit years turn at 80: 79 becomes 2079 and 80 becomes 1980.
Stamp DecodeStamp(const std::vector<uint8_t>& b, size_t at) {
  Stamp s;
  for (int i = 0; i < 7; ++i) s.raw[i] = b[at + static_cast<size_t>(i)];
  const int yy = Bcd(s.raw[0]);
  s.year = yy < 80 ? 2000 + yy : 1900 + yy;
  s.month = Bcd(s.raw[1]);
  s.day = Bcd(s.raw[2]);
  s.hour = Bcd(s.raw[3]);
  s.minute = Bcd(s.raw[4]);
  s.second = Bcd(s.raw[5]);
  const uint8_t zone = s.raw[6];
  // The zone counts quarter hours in swapped digits, with bit 3 of the low nibble as the sign and
  // so masked out of the tens. 0x8A gives 2 * 10 + 8 = 28 quarters and a minus, that is -0700;
  // 0x22 gives 22 quarters, +0530.
  const int quarters = (zone & 0x07) * 10 + ((zone >> 4) & 0x0F);
  s.sign = (zone & 0x08) ? '-' : '+';
  s.zone_hours = quarters / 4;
  s.zone_minutes = (quarters % 4) * 15;
  return s;
}

std::string FormatStamp(const Stamp& s) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %c%02d%02d", s.year, s.month,
                s.day, s.hour, s.minute, s.second, s.sign, s.zone_hours, s.zone_minutes);
  return text;
}

// The kind decides the fate of a report: 0 is passed on as delivered, 2 as failed, and 1 stops in
// DecodeReceivedPdu before anything reaches the inbound side. The text pointers are string
// literals and stay valid.
struct StatusText {
  const char* text;
  int kind;  // 0 delivered, 1 temporary, 2 failed
};

StatusText DescribeStatus(uint8_t status) {
  switch (status) {
    case 0x00:
      return {"(Delivered)", 0};
    case 0x01:
      return {"(Forwarded: Delivery unconfirmed)", 0};
    case 0x02:
      return {"(Forwarded: Message replaced)", 0};
    case 0x20:
      return {"(Temp Error: Network Congestion)", 1};
    case 0x21:
      return {"(Temp Error: Recipient Busy)", 1};
    case 0x22:
      return {"(Temp Error: Recip No Response)", 1};
    case 0x23:
      return {"(Temp Error: Service Rejected)", 1};
    case 0x24:
      return {"(Temp Error: QoS not available)", 1};
    case 0x25:
      return {"(Temp Error: Error at receipient)", 1};
    case 0x40:
      return {"(Error: Remote Procedure Error)", 2};
    case 0x41:
      return {"(Error: Incompatible Destination)", 2};
    case 0x42:
      return {"(Error: Message rejected)", 2};
    case 0x43:
      return {"(Error: Not obtainable)", 2};
    case 0x44:
      return {"(Error: QoS not available)", 2};
    case 0x45:
      return {"(Error: No interworking avail)", 2};
    case 0x46:
      return {"(Error: Message Expired)", 2};
    case 0x47:
      return {"(Error: Message del by sender)", 2};
    case 0x48:
      return {"(Error: Message deleted by admin)", 2};
    case 0x49:
      return {"(Error: Message does not exist)", 2};
    case 0x60:
      return {"(Error: Network Congestion)", 2};
    case 0x61:
      return {"(Error: Recipient Busy)", 2};
    case 0x62:
      return {"(Error: Recipient Not Responding)", 2};
    case 0x63:
      return {"(Error: Service Rejected)", 2};
    case 0x64:
      return {"(Error: QoS not available)", 2};
    case 0x65:
      return {"(Error: Error at receipient)", 2};
    default:
      break;
  }
  // Codes without a case of their own are sorted by range: 0x30 is still temporary and gets
  // suppressed, while 0x70 falls through to the last line and counts as a final failure.
  if (status >= 0x26 && status <= 0x3F) return {"(Temp Error: Unknown error)", 1};
  return {"(Error: Message not Delivered)", 2};
}

// The SMSIN accounting notification of a received message; its answer may add options and a
// service type.
void PostInboundAccounting(std::string_view interface_name, std::string_view sender,
                           std::string_view recipient, bool binary, uint8_t pid, uint8_t dcs,
                           std::string_view udh, std::string_view data, std::string_view receipt_id,
                           std::string& options, std::string& service_type) {
  // With extended accounting off, options and service_type stay as the caller passed them, which
  // is empty at all call sites here.
  if (!Settings().accounting_extended) return;
  // The message holds pointers, so it gets local copies of both addresses. Anything written
  // through those two pointers ends with this function; only options and service_type carry an
  // answer back to the caller.
  std::string to(recipient);
  std::string from(sender);
  SmsAccountingMessage message;
  message.recipient = &to;
  message.sender = &from;
  message.binary = binary;
  message.pid = pid;
  message.dcs = dcs;
  message.udh = udh;
  message.data = data;
  message.smpp_options = &options;
  message.service_type = &service_type;
  SmsAccountingEvent event;
  event.receipt_message_id = receipt_id;
  event.interface_name = interface_name;
  SMSAccountingCallback("SMSIN", message, event);
}

// An address of length (digits) and type at b[at]: the text and the octets it takes.
std::string DecodeAddress(const std::vector<uint8_t>& b, size_t at, size_t length, uint8_t type,
                          bool alphanumeric, bool plus, std::string_view interface_name,
                          size_t* octets) {
  if (alphanumeric) {
    // Example: a length of 11 semi-octets takes (11 + 1) / 2 = 6 octets and holds 11 * 4 / 7 = 6
    // characters.
    size_t count = (length + 1) / 2;
    // length counts semi-octets: 4 bits each, so length * 4 / 7 characters.
    size_t characters = length * 4 / 7;
    if (IsAlphaSenderAddressBug(interface_name)) {
      DebugLog(kTag,
               "Compensating for AlphaSenderAddressBug (address length bug on messages with Alpha "
               "Sender noticed first on Sierra Wireless AirCard 750)");
      // For these interfaces the length is read as an octet count that is one too high: 7 means 6
      // octets, which hold 6 * 8 / 7 = 6 characters. A length of 0 must not wrap around, hence the
      // test.
      count = length > 0 ? length - 1 : 0;
      characters = count * 8 / 7;
    }
    // Clipped to what is left in b, so the caller's position can't run past the end by way of an
    // alphanumeric address.
    count = std::min(count, b.size() > at ? b.size() - at : 0);
    *octets = count;
    const Septets septets = UnpackHexSeptets(OctetsToHex(b, at, at + count), characters);
    return GsmToUtf8(septets);
  }
  *octets = (length + 1) / 2;
  // The octet count is not clipped here: SemiOctetDigits stops at the end of b, and the callers'
  // size check right after they advance rejects the PDU if the address was cut short. An odd
  // length such as 11 takes 6 octets but yields at most 11 digits.
  std::string digits = SemiOctetDigits(b, at, *octets, length);
  (void)type;
  return plus ? "+" + digits : digits;
}

}  // namespace

bool IsPhoneNumberDigits(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void HandTextMessageOn(std::string_view interface_name, std::string_view sender,
                       std::string_view own_number, std::string_view text, time_t* last_receive) {
  DebugLog(kTag, "Message = " + std::string(text));
  LogInMessage(sender, interface_name, own_number, false, 0, 0, {}, text);
  std::string options;
  std::string service_type;
  // Has to run before ProcessInboundSMS, which receives the options and service type that the
  // accounting answer may have filled in.
  PostInboundAccounting(interface_name, sender, own_number, false, 0, 0, {}, text, {}, options,
                        service_type);
  ProcessInboundSMS(interface_name, sender, own_number, {}, text, 0, 0, 0, false, {}, nullptr,
                    std::string_view(options), std::string_view(service_type));
  if (last_receive) *last_receive = time(nullptr);
}

// pos walks through the octets, and a size check comes before each group of fields is read.
// ListPduStorage ignores the result and deletes the message from the modem either way, so a
// malformed PDU does not come back on the next poll.
int DecodeReceivedPdu(std::string_view interface_name, std::string_view own_number,
                      std::string_view pdu_hex, time_t* last_receive) {
  const GatewaySettings& settings = Settings();
  const std::vector<uint8_t> b = HexToOctets(pdu_hex);
  DebugLog(kTag, pdu_hex);
  std::string sender;
  // Logs the raw hex as a binary message and gives 0, so nothing reaches the inbound side. sender
  // is captured by reference: the log shows the address if it was already decoded when the data
  // ran out, else an empty one.
  auto truncated = [&] {
    LogInMessage(sender, interface_name, own_number, true, 0, 4, {}, pdu_hex);
    return 0;
  };
  if (b.empty()) return truncated();
  // Octets that follow in the service-centre part, including its type octet. With 07 the type is
  // b[1], six octets of digits start at b[2], and the TPDU begins at pos 8. With 00 it begins at
  // pos 1.
  const size_t sca_length = b[0];
  DebugLogF(kTag, "SMSC address len = %zu", sca_length);
  std::string sca;
  size_t pos = 1;
  if (sca_length > 0) {
    if (b.size() < 1 + sca_length) return truncated();
    sca = SemiOctetDigits(b, 2, sca_length - 1, 2 * (sca_length - 1));
    if (b[1] == 0x91) sca = "+" + sca;
    pos = 1 + sca_length;
  }
  // Recognises a status report delivered without the service-centre part. In 06 2B 0B 91 ... the
  // first octet is already the TPDU's (low bits 2) and b[3] is the recipient's type octet, with
  // bit 7 set and bits 5 and 6 clear. Read as a service centre, 0B decodes to "#0", which is no
  // phone number, so decoding starts over at octet 0.
  if (!settings.disable_invalid_status_report_check && !sca.empty() && !IsPhoneNumberDigits(sca) &&
      b.size() > 3 && (b[3] & 0x80) && !(b[3] & 0x60) && (b[0] & 0x03) == 2) {
    DebugLog(kTag, "SMSC address missing/invalid in SMS-STATUS-REPORT PDU");
    sca.clear();
    pos = 0;
  }
  DebugLog(kTag, "SMSC Address = " + sca);
  std::string smsc_option;
  if (!sca.empty()) smsc_option = "ReceivedSMSC=" + sca.substr(0, 49);
  if (pos >= b.size()) return truncated();
  const uint8_t first = b[pos];
  // The low two bits give the message type: 0 is a delivery and 2 a status report. The remaining
  // values are logged and dropped.
  const unsigned type = first & 0x03;
  char line[96];

  if (type == 0) {
    DebugLog(kTag, "SMS Message Type = SMS-DELIVER");
    const bool udhi = (first & 0x40) != 0;
    if (udhi) DebugLog(kTag, "User Data Header is present");
    ++pos;
    if (pos + 2 > b.size()) return truncated();
    const size_t oa_length = b[pos];
    const uint8_t oa_type = b[pos + 1];
    pos += 2;
    size_t octets = 0;
    // Type D0 to DF marks an alphanumeric sender in packed 7-bit characters; other types are
    // digits, with a "+" put in front for 91 and F1.
    sender = DecodeAddress(b, pos, oa_length, oa_type, (oa_type & 0xF0) == 0xD0,
                           oa_type == 0x91 || oa_type == 0xF1, interface_name, &octets);
    pos += octets;
    DebugLog(kTag, "Sender Address = " + sender);
    // Ten octets must remain: protocol identifier, coding scheme, seven for the service-centre
    // time stamp and one for the user data length. This one check covers the reads up to and
    // including udl.
    if (pos + 10 > b.size()) return truncated();
    const uint8_t pid = b[pos];
    const uint8_t dcs = b[pos + 1];
    std::snprintf(line, sizeof line, "PID = %02X", pid);
    DebugLog(kTag, line);
    std::snprintf(line, sizeof line, "DCS = %02X", dcs);
    DebugLog(kTag, line);
    // The time stamp of a delivered message is stepped over; it is neither decoded nor passed on.
    pos += 2 + 7;
    const unsigned udl = b[pos++];
    DebugLogF(kTag, "Anticipated user data length = %u", udl);
    std::string options;
    std::string service_type;
    std::string extras = smsc_option;
    if (udhi) {
      if (pos >= b.size()) return truncated();
      // The first octet of the header is its length without itself, so 05 means six octets, and
      // udh keeps that length octet. The end is clipped to the PDU. A message with a header goes
      // on as hex whatever its coding scheme, and udl is not used to cut the data.
      const size_t udh_end = std::min(b.size(), pos + 1 + b[pos]);
      const std::string udh = OctetsToHex(b, pos, udh_end);
      const std::string data = OctetsToHex(b, udh_end, b.size());
      PostInboundAccounting(interface_name, sender, own_number, true, pid, dcs, udh, data, {},
                            options, service_type);
      ProcessInboundSMS(interface_name, sender, own_number, udh, data, pid, dcs, 0, true, {},
                        &extras, std::string_view(options), std::string_view(service_type));
      DebugLog(kTag, "Binary message = " + udh + " " + data);
      LogInMessage(sender, interface_name, own_number, true, pid, dcs, udh, data);
    } else if (IsDcsGsm7Bit(dcs)) {
      // Here udl counts 7-bit characters, not octets, and is needed to end the text: seven
      // characters fill seven octets but leave 7 spare bits, which would otherwise unpack as an
      // eighth character.
      const Septets septets =
          udl == 0 ? Septets() : UnpackHexSeptets(OctetsToHex(b, pos, b.size()), udl);
      const std::string text = GsmToUtf8(septets);
      DebugLog(kTag, "Message = " + text);
      LogInMessage(sender, interface_name, own_number, false, pid, dcs, {}, text);
      PostInboundAccounting(interface_name, sender, own_number, false, pid, dcs, {}, text, {},
                            options, service_type);
      ProcessInboundSMS(interface_name, sender, own_number, {}, text, pid, dcs, 0, false, {},
                        &extras, std::string_view(options), std::string_view(service_type));
    } else {
      // Any other coding scheme, UCS-2 included, is passed on undecoded as hex with the binary
      // flag; dcs travels along so that the receiver can interpret it.
      const std::string data = OctetsToHex(b, pos, b.size());
      LogInMessage(sender, interface_name, own_number, true, pid, dcs, {}, data);
      PostInboundAccounting(interface_name, sender, own_number, true, pid, dcs, {}, data, {},
                            options, service_type);
      DebugLog(kTag, "Binary Message = " + data);
      ProcessInboundSMS(interface_name, sender, own_number, {}, data, pid, dcs, 0, true, {},
                        &extras, std::string_view(options), std::string_view(service_type));
    }
    if (last_receive) *last_receive = time(nullptr);
    return 1;
  }

  if (type != 2) {
    std::snprintf(line, sizeof line, "SMS Message type = %02X", type);
    DebugLog(kTag, line);
    return 0;
  }
  DebugLog(kTag, "SMS Message Type = SMS-STATUS-REPORT");
  ++pos;
  if (pos + 3 > b.size()) return truncated();
  const uint8_t reference = b[pos];
  const size_t ra_length = b[pos + 1];
  const uint8_t ra_type = b[pos + 2];
  pos += 3;
  DebugLogF(kTag, "Recipient address len = %zu", ra_length);
  size_t octets = 0;
  const std::string recipient = DecodeAddress(b, pos, ra_length, ra_type, (ra_type & 0xD0) == 0xD0,
                                              ra_type == 0x91, interface_name, &octets);
  // Set so that truncated() below can log the address if the time stamps or the status are
  // missing.
  sender = recipient;
  pos += octets;
  DebugLog(kTag, "Receipient Address = " + recipient);
  // Two time stamps of seven octets and the status octet; DecodeStamp relies on this check.
  if (pos + 15 > b.size()) return truncated();
  const Stamp submitted = DecodeStamp(b, pos);
  const Stamp reported = DecodeStamp(b, pos + 7);
  const uint8_t status = b[pos + 14];
  std::string text = "Report: " + recipient + " SMSC: " + sca;
  text += " Submitted: " + FormatStamp(submitted) + " Reported: " + FormatStamp(reported);
  char stamp14[32];
  // Lookup key for the sent message. The decoded numbers are printed in hex, so year 24, month 10,
  // day 15 start the key with "180A0F", and the zone octet goes in undecoded. The values fit two
  // hex digits, which makes the key 14 characters long. A change in format here would break the
  // match with the stored references.
  std::snprintf(stamp14, sizeof stamp14, "%02X%02X%02X%02X%02X%02X%02X", submitted.year % 100,
                submitted.month, submitted.day, submitted.hour, submitted.minute, submitted.second,
                submitted.raw[6]);
  const StatusText described = DescribeStatus(status);
  std::snprintf(line, sizeof line, " Status: %02X ", status);
  text += line;
  text += described.text;
  const size_t max_text = settings.max_sms_segment_length_text;
  // A limit of 0 means no limit. The cut text ends in ")" so that the bracket opened by the status
  // description stays closed. The result is only used with the old receipt format; otherwise it is
  // replaced further down.
  if (text.size() > max_text && max_text > 0) {
    text.resize(max_text);
    text.back() = ')';
  }
  std::string message_id;
  std::string account;
  std::string original_sender;
  // The reference is a single octet and soon repeats, so interface, time stamp and recipient are
  // part of the search as well. Without a match the report still goes on, with the id "unknown".
  const bool found = FindModemMessageReference(interface_name, stamp14, reference, &message_id,
                                               &account, &original_sender, recipient) == 1;
  // The store keeps no recipient of its own: the report's recipient stands for it.
  const std::string& receipt_from = recipient;
  // The receipt returns to whoever sent the original message; if that is not known it goes to the
  // modem's own number.
  const std::string receipt_to =
      found && !original_sender.empty() ? original_sender : std::string(own_number);
  std::string extras;
  if (found && !account.empty()) extras = "RouteToLocalUser=" + account;
  // Joined as "name=value" pairs, for example "RouteToLocalUser=abc; ReceivedSMSC=+123". The
  // separator is written only when an account came first.
  if (!smsc_option.empty()) extras += (extras.empty() ? "" : "; ") + smsc_option;
  if (!settings.old_modem_receipt_format) {
    char formatted[256];
    // The receipt layout common in SMPP. err is the status octet in hex, so 0x46 appears as 046. A
    // temporary status would read REJECTD here, but such a text gets no further than the debug
    // log.
    std::snprintf(formatted, sizeof formatted,
                  "id:%s sub:001 dlvrd:%03d submit date:%02d%02d%02d%02d%02d done "
                  "date:%02d%02d%02d%02d%02d stat:%s err:%03X",
                  found ? message_id.c_str() : "unknown", described.kind == 0 ? 1 : 0,
                  submitted.year % 100, submitted.month, submitted.day, submitted.hour,
                  submitted.minute, reported.year % 100, reported.month, reported.day,
                  reported.hour, reported.minute, described.kind == 0 ? "DELIVRD" : "REJECTD",
                  status);
    text = formatted;
  }
  DebugLog(kTag, "Message = " + text);
  // A temporary error is not the final outcome, and a later report can still say delivered or
  // failed. Passing it on would tell the sender of a failure too early, so it leaves before the
  // message log, accounting and the inbound side.
  if (described.kind == 1) {
    DebugLog(kTag,
             "Delivery report indicates temporary delivery error.  Delivery report suppressed.");
    return 0;
  }
  LogInMessage(recipient, interface_name, own_number, false, 0, 0, {}, text,
               found ? std::string_view(message_id) : std::string_view());
  std::string options;
  std::string service_type;
  PostInboundAccounting(interface_name, receipt_from, receipt_to, false, 0, 0, {}, text,
                        found ? std::string_view(message_id) : std::string_view(), options,
                        service_type);
  // Only kinds 0 and 2 get this far, so whatever is not delivered is a final failure.
  const uint32_t flags = described.kind == 0 ? (kFlagIsReceipt | kFlagReceiptDelivered)
                                             : (kFlagIsReceipt | kFlagReceiptFailed);
  ProcessInboundSMS(interface_name, receipt_from, receipt_to, {}, text, 0, 0, flags, false,
                    found ? std::string_view(message_id) : std::string_view(),
                    extras.empty() ? nullptr : &extras, std::string_view(options),
                    std::string_view(service_type));
  return 0;
}

namespace {

bool PollLogging() {
  return IsYes(SMSIniGetProfileString("PARLEN", "DebugModemPoll", "No", 16));
}

// Sends command and reads the answer (timeout_s), logging both with DebugModemPoll.
bool PollCommand(ModemChannel& ch, const std::string& command, std::string& answer, int timeout_s,
                 bool* write_failed = nullptr) {
  // A false result alone doesn't tell a failed write from a failed read. Callers give up on the
  // channel only after a failed write; otherwise they judge by the answer, since a time-out also
  // counts as a successful read and may leave it empty or partial.
  if (write_failed) *write_failed = false;
  answer.clear();
  if (!SendModemCommand(ch, command)) {
    if (write_failed) *write_failed = true;
    return false;
  }
  const bool read = ReadModemResponse(ch, answer, timeout_s);
  if (PollLogging()) {
    DebugLog(kTag, command);
    DebugLog(kTag, answer);
  }
  return read;
}

void NoteNoPollingSupport() {
  if (g_poll_support_lines.fetch_add(1) < kMaxPollSupportLines)
    DebugLog(kTag, "Modem does not support polling for received messages");
}

// True when the "+CPMS:" of answer has no letter or digit after it on its line.
bool CpmsLineEmpty(std::string_view answer, size_t at) {
  // Starts behind the six characters of "+CPMS:". An answer like "+CPMS: ,," counts as empty and
  // means the modem has no message storage to poll, whereas a storage name or a count makes it
  // non-empty.
  for (size_t i = at + 6; i < answer.size() && answer[i] != '\r' && answer[i] != '\n'; ++i) {
    if (std::isalnum(static_cast<unsigned char>(answer[i]))) return false;
  }
  return true;
}

// Keeps the list free of duplicates, ignoring case, and in order of insertion, which is the order
// the storages are read in. Beyond ten entries a name is dropped silently.
void AddStorage(std::vector<std::string>& list, std::string_view name) {
  for (const std::string& n : list) {
    if (EqualsNoCase(n, name)) return;
  }
  if (list.size() < 10) list.emplace_back(name);
}

void RemoveStorage(std::vector<std::string>& list, std::string_view name) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::string& n) { return EqualsNoCase(n, name); }),
             list.end());
}

// The index after "+CMGL:" at at.
unsigned ListIndex(std::string_view text, size_t at) {
  return ParseLeadingNumber(text.substr(at + 6));
}

// Lists one storage in PDU mode: decode and delete each message. False when the poll failed;
// *fatal when a write failed.
bool ListPduStorage(ModemChannel& ch, unsigned state, std::string_view storage, bool direct,
                    bool* fatal) {
  std::string answer;
  bool write_failed = false;
  // State 0 lists unread and state 1 read messages. The result is ignored on purpose of the checks
  // that follow: only a failed write is fatal, the rest is decided by the answer text.
  PollCommand(ch, "AT+CMGL=" + std::to_string(state) + "\r", answer, 30, &write_failed);
  if (write_failed) {
    *fatal = true;
    return false;
  }
  // Error 321 is taken as a modem's way of saying that the storage holds nothing, so it counts as
  // a successful listing without messages.
  const bool empty_storage =
      answer.find("ERROR") != std::string::npos && answer.find("321") != std::string::npos;
  if (answer.find("+CMGL:") == std::string::npos) {
    if (!IsModemOK(answer) && !empty_storage && !direct) return false;
    return true;
  }
  // The whole listing is already in answer, and the delete replies go into a string of their own.
  // Deleting messages inside the loop therefore doesn't disturb the walk.
  for (size_t at = answer.find("+CMGL: "); at != std::string::npos;
       at = answer.find("+CMGL: ", at + 1)) {
    const unsigned index = ListIndex(answer, at);
    DebugLogF(kTag, "Decoding received message index %u from message storage %.*s", index,
              static_cast<int>(storage.size()), storage.data());
    const size_t header_end = answer.find_first_of("\r\n", at);
    // Without a line end the header was cut off, so there is no PDU to decode. Skipping also
    // bypasses the delete, and the message stays in the modem for a later poll.
    if (header_end == std::string::npos) continue;
    size_t line = header_end;
    while (line < answer.size() && (answer[line] == '\r' || answer[line] == '\n')) ++line;
    if (line < answer.size() && IsHex(answer[line])) {
      const size_t line_end = std::min(answer.find_first_of("\r\n", line), answer.size());
      DecodeReceivedPdu(ch.device_name, ch.own_number,
                        std::string_view(answer).substr(line, line_end - line), &ch.last_receive);
    }
    std::string deleted;
    // Only a failed write ends the whole poll. A refused delete, tested below, ends this listing
    // as failed and leaves the messages behind it in the storage.
    if (!PollCommand(ch, "AT+CMGD=" + std::to_string(index) + "\r", deleted, 30, &write_failed) &&
        write_failed) {
      *fatal = true;
      return false;
    }
    if (deleted.find("ERROR") != std::string::npos) return false;
  }
  return true;
}

// Lists one storage in text mode with the given state name.
bool ListTextStorage(ModemChannel& ch, std::string_view state, std::string_view storage,
                     bool direct, bool retry_unread, bool* fatal) {
  std::string answer;
  bool write_failed = false;
  PollCommand(ch, "AT+CMGL=\"" + std::string(state) + "\"\r", answer, 30, &write_failed);
  if (write_failed) {
    *fatal = true;
    return false;
  }
  const bool empty_storage =
      answer.find("ERROR") != std::string::npos && answer.find("321") != std::string::npos;
  bool good =
      answer.find("+CMGL:") != std::string::npos || IsModemOK(answer) || empty_storage || direct;
  // Requested for the unread listing only: a modem that rejects the first state name gets a second
  // try, and this time the answer must contain a listing or OK.
  if (!good && retry_unread) {
    PollCommand(ch, "AT+CMGL=\"UREAD\"\r", answer, 30, &write_failed);
    if (write_failed) {
      *fatal = true;
      return false;
    }
    good = answer.find("+CMGL:") != std::string::npos || IsModemOK(answer);
  }
  if (!good) return false;
  for (size_t at = answer.find("+CMGL: "); at != std::string::npos;
       at = answer.find("+CMGL: ", at + 1)) {
    const unsigned index = ListIndex(answer, at);
    DebugLogF(kTag, "Decoding received message index %u from message storage %.*s", index,
              static_cast<int>(storage.size()), storage.data());
    const size_t header_end = answer.find_first_of("\r\n", at);
    if (header_end == std::string::npos) continue;
    // Third field: the sender.
    size_t p = at;
    // Steps over two commas, the index and the state. In +CMGL: 1,"REC UNREAD","+123",, this stops
    // at the quote before +123, the next loop skips it, and the closing quote ends the sender. An
    // empty field gives an empty sender.
    for (int commas = 0; p < header_end && commas < 2; ++p) {
      if (answer[p] == ',') ++commas;
    }
    while (p < header_end && (answer[p] == ' ' || answer[p] == '"')) ++p;
    std::string sender;
    while (p < header_end && sender.size() < 512 && answer[p] != ',' && answer[p] != '"' &&
           static_cast<unsigned char>(answer[p]) >= 32)
      sender += answer[p++];
    size_t from = header_end;
    // At most one CR LF is skipped, unlike in PDU mode, because further blank lines belong to the
    // message text.
    if (from < answer.size() && answer[from] == '\r') ++from;
    if (from < answer.size() && answer[from] == '\n') ++from;
    size_t end = from;
    // The text may contain line breaks itself, so it ends only at a break followed by OK, ERROR or
    // the next +CMGL: header, or at the end of the answer.
    while (end < answer.size()) {
      if (answer[end] == '\r' || answer[end] == '\n') {
        size_t next = end;
        while (next < answer.size() && (answer[next] == '\r' || answer[next] == '\n')) ++next;
        const std::string_view rest = std::string_view(answer).substr(next);
        if (rest.substr(0, 2) == "OK" || rest.substr(0, 6) == "+CMGL:" ||
            rest.substr(0, 5) == "ERROR")
          break;
      }
      ++end;
    }
    std::string text = answer.substr(from, std::min<size_t>(end - from, 1023));
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.pop_back();
    HandTextMessageOn(ch.device_name, sender, ch.own_number, text, &ch.last_receive);
    std::string deleted;
    if (!PollCommand(ch, "AT+CMGD=" + std::to_string(index) + "\r", deleted, 30, &write_failed) &&
        write_failed) {
      *fatal = true;
      return false;
    }
    if (deleted.find("ERROR") != std::string::npos) return false;
  }
  return true;
}

}  // namespace

bool ModemReceiveMessages(ModemChannel& ch, uint32_t poll_count, bool text_mode,
                          const ModemLinkSettings& settings) {
  const std::string section = EncodeConnectionName(ch.device_name);
  const bool process_read =
      IsYes(SMSIniGetProfileString(section, "ProcessReadMessages", "Yes", 16));
  const bool old_polling = IsYes(SMSIniGetProfileString(section, "OldPollingLogic", "No", 16));
  const bool direct = settings.direct;
  const std::string& storage_name = settings.storage_name;

  std::vector<std::string> list;
  // The configured storages are tried on the first poll, with the old logic, or when there is
  // neither a storage name nor direct mode. Otherwise the list starts empty and is filled from the
  // storage name and the modem's own report of used storages.
  if (poll_count == 0 || (storage_name.empty() && !direct) || old_polling) {
    if (settings.storage_sr) AddStorage(list, "SR");
    if (settings.storage_sm) AddStorage(list, "SM");
    if (settings.storage_me) AddStorage(list, "ME");
    // MT is left out once ME or SR is configured; with only SM and MT set, both are listed.
    if (settings.storage_mt && !settings.storage_me && !settings.storage_sr) AddStorage(list, "MT");
    // SR doesn't count as a message storage here: with SR alone the list becomes SR, SM, ME.
    if (!settings.storage_sm && !settings.storage_me && !settings.storage_mt) {
      AddStorage(list, "SM");
      AddStorage(list, "ME");
    }
  }
  if (!storage_name.empty()) AddStorage(list, storage_name);

  bool ok = true;
  std::string in_use;
  std::string answer;
  if (poll_count > 0 && !old_polling) {
    PollCommand(ch, "AT+CPMS?\r", answer, 20);
    if (!IsModemOK(answer)) {
      // Skips the listing loop and leads to the AT+CPMS=? question at the end, which decides
      // whether this is a failure.
      ok = false;
    } else if (const size_t at = answer.find("+CPMS:"); at != std::string::npos) {
      if (CpmsLineEmpty(answer, at)) {
        NoteNoPollingSupport();
        return true;
      }
      // "name",used,total groups: a used storage is listed, an empty one left out.
      size_t p = at + 6;
      // With "SM",3,20,"ME",0,50,"MT",3,70 the list gains SM and MT and loses ME, and p moves
      // behind the total to reach the next group. If nothing is in use, even the named storage is
      // removed, and the poll can end well without a listing.
      for (int group = 0; group < 3; ++group) {
        const size_t open = answer.find('"', p);
        if (open == std::string::npos) break;
        const size_t close = answer.find('"', open + 1);
        if (close == std::string::npos) break;
        const std::string name = answer.substr(open + 1, close - open - 1);
        // The first group is the storage the modem currently reads from, so the loop below needn't
        // select it again.
        if (group == 0) in_use = name;
        size_t q = close + 1;
        if (q < answer.size() && answer[q] == ',') ++q;
        const unsigned used = ParseLeadingNumber(std::string_view(answer).substr(q));
        if (used > 0) {
          AddStorage(list, name);
        } else {
          RemoveStorage(list, name);
        }
        const size_t comma = answer.find(',', q);
        if (comma == std::string::npos) break;
        p = answer.find(',', comma + 1);
        if (p == std::string::npos) break;
      }
    }
  }

  for (size_t i = 0; ok && i < list.size(); ++i) {
    const std::string& name = list[i];
    if (!EqualsNoCase(name, in_use)) {
      const std::string command = "AT+CPMS=\"" + name + "\"\r";
      PollCommand(ch, command, answer, 20);
      if (!IsModemOK(answer)) {
        DebugLog(kTag, command);
        DebugLog(kTag, answer);
        // After a refused selection the current storage is uncertain, so the next one must be
        // selected explicitly. The refusal itself does not fail the poll.
        in_use.clear();
        continue;
      }
      in_use = name;
      if (!old_polling) {
        const size_t at = answer.find("+CPMS:");
        if (at != std::string::npos) {
          size_t p = at + 6;
          while (p < answer.size() && answer[p] == ' ') ++p;
          // The answer to the selection starts with the used count; "0,20" means nothing to list,
          // which saves the slow AT+CMGL.
          if (answer.compare(p, 2, "0,") == 0) continue;
        }
      }
    }
    bool fatal = false;
    if (text_mode) {
      ok = ListTextStorage(ch, "REC UNREAD", name, direct, true, &fatal);
      // Read messages are listed as well by default, which picks up those an earlier listing
      // marked as read but did not delete.
      if (ok && process_read) ok = ListTextStorage(ch, "REC READ", name, direct, false, &fatal);
    } else {
      ok = ListPduStorage(ch, 0, name, direct, &fatal);
      if (ok && process_read) ok = ListPduStorage(ch, 1, name, direct, &fatal);
    }
    // A failed write means the channel is unusable, so the AT+CPMS=? question below is not sent.
    if (fatal) return false;
  }
  if (ok) return true;
  // Tells a modem without message storage from a real failure: an empty list of supported storages
  // turns the failed poll into a success, anything else is reported as false.
  PollCommand(ch, "AT+CPMS=?\r", answer, 20);
  DebugLog(kTag, "AT+CPMS=?");
  DebugLog(kTag, answer);
  const size_t at = answer.find("+CPMS:");
  if (at != std::string::npos && CpmsLineEmpty(answer, at)) {
    NoteNoPollingSupport();
    return true;
  }
  return false;
}
