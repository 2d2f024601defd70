// Text and binary SMS submission: choice of encoding and segments, the accounting gate, one
// queue file per recipient and segment (or a bulk job), and the result lines.
#include "gateway/web/sms_submission.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "gateway/common/inbound_wake_events.h"
#include "gateway/common/quotas_credits.h"
#include "gateway/common/sms_accounting.h"
#include "gateway/common/startup_tables.h"
#include "gateway/common/submission_utilities.h"
#include "gateway/common/user_state.h"
#include "gateway/smsc/queue_walk_support.h"
#include "gateway/smsc/user_queue_limits.h"
#include "gateway/web/submission_context.h"
#include "gateway/web/web_request_internal.h"
#include "http/request_parameters.h"
#include "logs/message_logs.h"
#include "logs/user_message_log.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/unique_fd.h"
#include "quendal/gsm_text.h"
#include "quendal/ini_access.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "text/charset.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_format.h"
#include "text/value_rules.h"

namespace {

constexpr char kTag[] = "ThreadProcessConnection";
// Long text and Unicode messages are cut to this many segments. Binary ones are not cut but
// refused once they need more than kMaxConcatSegments.
constexpr size_t kMaxSegments = 100;
// Upper bound for the length octet of a header that came with the request, applied in
// UserElementsOf.
constexpr size_t kMaxUserUdhOctets = 149;
constexpr size_t kMaxSeptets = 8191;

// The form decides the order of lines in RecordWriter::Body. It also decides whether a directory
// may be reused in WriteQueueFiles and whether a bulk job is possible.
enum class SmsForm { kSingle, kBinarySegments, kLongText, kUnicode, kEms, kVoiceMail };

// One queue file's message part.
struct Segment {
  // Plain text for a simple message, hexadecimal digits for the forms that carry packed or binary
  // data.
  std::string data;
  // The whole header in hexadecimal, with its length octet in front; empty when the message has
  // none.
  std::string udh;
  uint8_t dcs = 0;
  bool binary = false;  // the EMS form's own Binary line
};

// The message as the chosen form writes it.
struct SmsPlan {
  SmsForm form = SmsForm::kSingle;
  std::vector<Segment> segments;
  const char* kind = "Text";            // SMSWEB and per-account log
  bool file_binary = false;             // binary flag of the logs and the notification
  bool record_binary = false;           // the file's own Binary line (route cache)
  bool log_whole_text = false;          // Unicode: logs and notification get the UTF-8 text
  const char* user_log_kind = nullptr;  // the per-account log's kind when it differs
  uint32_t sar_id = 0;  // one for every recipient of the request (EMS); 0: one per recipient
  SegmentLines segment_lines = SegmentLines::kDataThenHeader;  // binary segments
};

// Builds a complete header for segments that carry nothing else in it. Reference 2A, segment 2 of
// 3, gives "0500032A0302", or "060804002A0302" with 16-bit references. The reference itself is one
// octet, so the upper half of the wide form is 00.
std::string WholeConcatUdh(uint8_t reference, size_t total, size_t number) {
  char buf[32];
  if (Settings().concat_ref_16bit) {
    std::snprintf(buf, sizeof buf, "060804%04X%02X%02X", reference, static_cast<unsigned>(total),
                  static_cast<unsigned>(number));
  } else {
    std::snprintf(buf, sizeof buf, "050003%02X%02X%02X", reference, static_cast<unsigned>(total),
                  static_cast<unsigned>(number));
  }
  return buf;
}

// The same element without the length octet, for headers that hold further elements. It takes 5
// octets ("00032A0302"), or 6 with 16-bit references, and the caller must count these in the
// length octet it writes.
std::string ConcatElement(uint8_t reference, size_t total, size_t number) {
  char buf[32];
  if (Settings().concat_ref_16bit) {
    std::snprintf(buf, sizeof buf, "0804%04X%02X%02X", reference, static_cast<unsigned>(total),
                  static_cast<unsigned>(number));
  } else {
    std::snprintf(buf, sizeof buf, "0003%02X%02X%02X", reference, static_cast<unsigned>(total),
                  static_cast<unsigned>(number));
  }
  return buf;
}

// Takes two digits at a time; a single digit left over at the end is dropped.
std::vector<uint8_t> HexToOctets(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
  }
  return out;
}

std::string OctetsToHex(const std::vector<uint8_t>& octets) {
  std::string out;
  for (uint8_t o : octets) out += Hex2(o);
  return out;
}

// The user's header elements without any concatenation element (identifiers 00 and 08).
std::vector<uint8_t> UserElementsOf(std::string_view udh) {
  std::vector<uint8_t> octets = HexToOctets(udh);
  std::vector<uint8_t> elements;
  if (octets.empty()) return elements;
  // The length octet is only a claim, so it is held to the limit and to the octets really there
  // before anything is read by it.
  size_t length = std::min<size_t>(octets[0], kMaxUserUdhOctets);
  length = std::min(length, octets.size() - 1);
  size_t p = 1;
  const size_t end = 1 + length;
  while (p < end) {
    if (p + 1 >= end || p + 2 + octets[p + 1] > end) {
      // A cut-off element is kept as it stands.
      elements.insert(elements.end(), octets.begin() + p, octets.begin() + end);
      break;
    }
    size_t element_end = p + 2 + octets[p + 1];
    // Each element is an identifier, a length and its data. From 08 00 03 2A 02 01 24 01 0D the
    // concatenation element 00 is dropped and 24 01 0D stays. The splitter adds its own
    // concatenation element, and two of them would contradict each other.
    if (octets[p] != 0x00 && octets[p] != 0x08) {
      elements.insert(elements.end(), octets.begin() + p, octets.begin() + element_end);
    }
    p = element_end;
  }
  return elements;
}

// Writes four digits per unit with the high octet first.
std::string UnitsToHex(std::u16string_view units) {
  std::string out;
  out.reserve(units.size() * 4);
  for (char16_t u : units) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(u));
    out += buf;
  }
  return out;
}

// National shift tables of [PARLEN] ShiftTables for text GSM cannot carry.
void ApplyShiftTables(SubmissionContext& c) {
  // The listed tables are tried in order, and the first that can carry the text wins. It turns c
  // into a binary message: packed septets as text, the table's elements in the header. If none
  // fits, c stays as it was and the caller goes on to Unicode.
  std::string tables = SMSIniGetProfileString("PARLEN", "ShiftTables", "", 501);
  if (tables.empty()) return;
  size_t start = 0;
  while (start <= tables.size()) {
    size_t end = tables.find(',', start);
    if (end == std::string::npos) end = tables.size();
    uint32_t language = ParseLeadingNumber(tables.substr(start, end - start));
    start = end + 1;
    // The language must fit the one octet it gets in the header, and 0 or text without a number is
    // passed over.
    if (language < 1 || language > 255) {
      if (end == tables.size()) break;
      continue;
    }
    std::vector<uint8_t> septets;
    // Goes in as the room available and is read back as the number of septets, so it must be set
    // again for each table.
    int count = static_cast<int>(kMaxSeptets);
    DebugLog("Debug", "Before UTF8ToShiftTableString");
    int result = UTF8ToShiftTableString(static_cast<int>(language), c.text, septets, &count);
    DebugLog("Debug", "After UTF8ToShiftTableString");
    if (result == 0) {
      if (end == tables.size()) break;
      continue;
    }
    // Only a placeholder for the length octet, which is overwritten once the elements have been
    // added.
    if (c.udh.empty()) c.udh = "03";
    if (result & 2) {
      DebugLog("Debug", "Using single shift table");
      c.udh += "2401" + Hex2(language);
    }
    if (result & 1) {
      DebugLog("Debug", "Using locking shift table");
      c.udh += "2501" + Hex2(language);
    }
    // Counts the octets behind the length octet. Language 1 with both tables and no earlier header
    // gives "06240101250101": 14 digits less 2, halved, is 6.
    std::string length = Hex2(static_cast<unsigned>((c.udh.size() - 2) / 2));
    c.udh.replace(0, 2, length);
    septets.resize(static_cast<size_t>(std::max(count, 0)));
    // The header size goes into the packing because in an SMS the septets behind a header must
    // start on a septet boundary.
    c.text = PackSeptetsToHex(septets, c.udh.size() / 2);
    c.binary = true;
    return;
  }
}

// Outcome of building the segments.
enum class PlanResult { kOk, kNoRoom, kTooManySegments };
// The concatenation element counts segments in one octet.
constexpr size_t kMaxConcatSegments = 255;

// Splits a binary message into segments of equal capacity, each with a concatenation element in
// front of the user's own elements. The sizes are worked out and checked before any segment is
// built, so a refusal leaves plan without segments.
PlanResult PlanBinarySegments(const SubmissionContext& c, SmsPlan& plan, size_t& parts) {
  const GatewaySettings& s = Settings();
  const size_t B = s.max_sms_segment_length_binary;
  const size_t T = s.max_sms_segment_length_text;
  const bool wide = s.concat_ref_16bit;
  const uint8_t reference = NextPushTransactionId();
  std::vector<uint8_t> user = UserElementsOf(c.udh);
  const size_t L = user.size();
  // Octets the full header takes: the length octet, the concatenation element of 5 or 6, and the
  // user's elements.
  const size_t U = L + (wide ? 7 : 6);
  // Measured in hexadecimal digits, two per octet. With a limit of 140 octets and no user elements
  // it is 280 - 12 = 268 digits, or 134 octets.
  const long chunk = 2 * static_cast<long>(B) - 2 * static_cast<long>(U);
  // The same room in septets, with the header rounded up to whole septets: for a limit of 160 and
  // a 6-octet header, 160 - 54 / 7 = 153.
  const long septets_per_segment = static_cast<long>(T) - static_cast<long>((8 * U + 6) / 7);
  // The sizes are signed so that a header larger than the segment shows up as a negative number
  // here instead of wrapping to a huge one.
  if (chunk <= 0 || (c.dcs == 0 && septets_per_segment <= 0)) return PlanResult::kNoRoom;
  const long length = static_cast<long>(c.text.size());
  // Rounds up: 268 digits at 268 per segment give 1 part, 269 give 2.
  parts = static_cast<size_t>((length - 1) / chunk + 1);
  if (length == 0) parts = 1;
  if (parts > kMaxConcatSegments) return PlanResult::kTooManySegments;

  const std::string user_hex = OctetsToHex(user);
  Septets septets;
  // Packed text cannot be cut at octets, as characters cross them. It is unpacked using the size
  // of the header it was packed behind and packed again for each segment.
  if (c.dcs == 0) septets = UnpackHexSeptets(c.text, kMaxSeptets, c.udh.size() / 2);
  plan.segments.reserve(parts);
  for (size_t i = 0; i < parts; ++i) {
    Segment seg;
    seg.dcs = c.dcs;
    // The user's elements go into the first segment, or into all of them if so configured. Room
    // for them is kept in every segment either way, which lets the offset of a segment be a plain
    // multiple.
    const bool with_user = i == 0 || s.repeat_udh_all_segments;
    if (with_user) {
      seg.udh = Hex2(static_cast<unsigned>(L + (wide ? 6 : 5))) +
                ConcatElement(reference, parts, i + 1) + user_hex;
    } else {
      seg.udh = Hex2(wide ? 6 : 5) + ConcatElement(reference, parts, i + 1);
    }
    if (c.dcs != 0) {
      size_t offset = i * static_cast<size_t>(chunk);
      if (offset < c.text.size()) seg.data = c.text.substr(offset, static_cast<size_t>(chunk));
    } else {
      size_t from = i * static_cast<size_t>(septets_per_segment);
      if (from < septets.size()) {
        size_t count = std::min(septets.size() - from, static_cast<size_t>(septets_per_segment));
        Septets part(septets.begin() + from, septets.begin() + from + count);
        // The size of the header this segment really has, which is smaller when the user's
        // elements are left out; the packing must match it.
        size_t header = (with_user ? L : 0) + (wide ? 1 : 0) + 6;
        seg.data = PackSeptetsToHex(part, header);
      }
    }
    plan.segments.push_back(std::move(seg));
  }
  plan.form = SmsForm::kBinarySegments;
  plan.kind = "Binary";
  plan.file_binary = true;
  plan.record_binary = true;
  return PlanResult::kOk;
}

// Returns the number of segments the text needs, even when fewer are kept, so the accounting gate
// is asked about the full length.
size_t PlanLongText(const SubmissionContext& c, SmsPlan& plan) {
  const GatewaySettings& s = Settings();
  const size_t T = s.max_sms_segment_length_text;
  const bool wide = s.concat_ref_16bit;
  const uint8_t reference = NextPushTransactionId();
  Septets septets = Utf8ToGsm(c.text, 16383);
  // Septets of text per segment. With a limit of 160 this is 153, or 152 when the header has a
  // 16-bit reference or the alternative format is on.
  const size_t Q = s.alt_long_text ? T - 8 : T - 7 - (wide ? 1 : 0);
  const size_t parts = septets.empty() ? 1 : (septets.size() - 1) / Q + 1;
  // The headers name the number of segments kept, not the number needed, so a receiver does not
  // wait for parts that are never sent.
  const size_t kept = std::min(parts, kMaxSegments);
  for (size_t i = 0; i < kept; ++i) {
    Segment seg;
    seg.dcs = c.dcs == 0 ? s.long_text_dcs : c.dcs;
    seg.udh = WholeConcatUdh(reference, kept, i + 1);
    // An empty text still gets one segment; the bounds then make it an empty one.
    size_t from = std::min(i * Q, septets.size());
    size_t count = std::min(Q, septets.size() - from);
    Septets part(septets.begin() + from, septets.begin() + from + count);
    if (s.alt_long_text) {
      // Here an octet of its own follows the header. With the 6-octet header that makes 56 bits,
      // exactly 8 septets, so the text can be packed as if no header were there, at the price of
      // the 8 septets taken off above.
      seg.data = "1A" + PackSeptetsToHex(part, 0);
    } else {
      seg.data = PackSeptetsToHex(part, wide ? 7 : 6);
    }
    plan.segments.push_back(std::move(seg));
  }
  plan.form = SmsForm::kLongText;
  plan.kind = "LongText";
  plan.file_binary = true;
  plan.record_binary = true;
  return parts;
}

size_t PlanUnicode(SubmissionContext& c, SmsPlan& plan) {
  const GatewaySettings& s = Settings();
  const size_t B = s.max_sms_segment_length_binary;
  const bool wide = s.concat_ref_16bit;
  DebugLog(kTag, "SMS message must be submitted with Unicode");
  DebugLog(kTag, c.text);
  std::u16string units = Utf8ToUcs2(c.text, kSubmissionTextSize);
  // Changed in c and not just in the segments, so the accounting gate, which runs later, sees the
  // Unicode coding as well.
  c.dcs = UnicodeDcs(c.dcs);
  const size_t per_single = B / 2;
  size_t parts = 1;
  // Units per segment behind a concatenation header: with 140 octets, 70 - 3 = 67, or 66 with
  // 16-bit references. A message without a header has room for 70.
  const size_t W = B / 2 - 3 - (wide ? 1 : 0);
  uint8_t reference = 0;
  if (!s.send_long_messages_as_is && units.size() > per_single) {
    // With 67 per segment, 71 units need 70 / 67 + 1 = 2 segments. A reference is drawn only when
    // the message is split.
    parts = (units.size() - 1) / W + 1;
    reference = NextPushTransactionId();
  }
  const size_t kept = std::min(parts, kMaxSegments);
  if (kept == 1) {
    Segment seg;
    seg.dcs = c.dcs;
    seg.data = UnitsToHex(std::u16string_view(units).substr(0, per_single));
    plan.segments.push_back(std::move(seg));
  } else {
    for (size_t i = 0; i < kept; ++i) {
      Segment seg;
      seg.dcs = c.dcs;
      seg.udh = WholeConcatUdh(reference, kept, i + 1);
      size_t from = std::min(i * W, units.size());
      seg.data = UnitsToHex(std::u16string_view(units).substr(from, W));
      plan.segments.push_back(std::move(seg));
    }
  }
  plan.form = SmsForm::kUnicode;
  plan.kind = "Text";
  plan.file_binary = false;
  plan.record_binary = true;
  plan.log_whole_text = true;
  return parts;
}

// The lines of one queue file, in the order of its form. Without recipient (a bulk template)
// the PhoneNumber and SMSCRoute lines are left for the expander.
struct RecordWriter {
  // Both are references, so the writer must not outlive the request it writes for.
  const WebRequest& request;
  const SubmissionContext& c;
  SmsForm form;
  SegmentLines segment_lines = SegmentLines::kDataThenHeader;

  void Header(std::string& out) const {
    out += c.local_delivery ? "[SMS-IN]\r\n" : "[SMS]\r\n";
    if (!request.account.empty()) AppendQueueFileLine(out, "SubmitUser", request.account);
    AppendQueueFileLine(out, "SubmittedBy", request.client_address);
  }
  void Sender(std::string& out, const std::string& sender) const {
    if (!sender.empty()) AppendQueueFileLine(out, "Sender", sender);
  }
  void Flags(std::string& out) const {
    if (c.reply_requested) out += "ReplyRequested=Yes\r\n";
    if (c.receipt_requested) out += "ReceiptRequested=Yes\r\n";
    if (c.receipt_delivered) out += "ReceiptDelivered=Yes\r\n";
    if (c.receipt_failed) out += "ReceiptFailed=Yes\r\n";
    if (c.receipt_intransit) out += "ReceiptIntransit=Yes\r\n";
    if (!c.receipt_message_id.empty()) {
      AppendQueueFileLine(out, "ReceiptMessageID", c.receipt_message_id);
    }
    // No line is written without a target, nor for a local delivery whose target is "~SMSIN" in
    // any letter case.
    bool local_target = !c.local_target.empty() &&
                        !(c.local_delivery && strcasecmp(c.local_target.c_str(), "~SMSIN") == 0);
    if (local_target) AppendQueueFileLine(out, "RouteToLocalUser", c.local_target);
  }
  void Delivery(std::string& out, const std::string& validity,
                const std::string& service_type) const {
    if (!validity.empty()) AppendQueueFileLine(out, "Validity", validity);
    if (!service_type.empty()) AppendQueueFileLine(out, "ServiceType", service_type);
    if (!c.billing_info.empty()) AppendQueueFileLine(out, "BillingInfo", c.billing_info);
    if (!c.acct_info.empty()) AppendQueueFileLine(out, "AcctInfo", c.acct_info);
  }
  void Options(std::string& out, const std::string& options) const {
    if (!options.empty()) AppendQueueFileLine(out, "SMPPOptions", options);
  }
  void Route(std::string& out, const std::string& route) const {
    // A message delivered locally is written as a received one, so its route is given as the modem
    // name.
    if (!route.empty())
      AppendQueueFileLine(out, c.local_delivery ? "ModemName" : "SMSCRoute", route);
  }
  void Phone(std::string& out, const std::string& recipient) const {
    AppendQueueFileLine(out, "PhoneNumber", recipient);
  }
  void Code(std::string& out, const char* key, uint8_t value) const {
    out += key;
    out += Hex2(value);
    out += "\r\n";
  }

  // Per-file values that the notification may have changed.
  struct FileValues {
    std::string recipient;
    std::string sender;
    std::string validity;
    std::string service_type;
    std::string options;
    std::string route;
  };

  // The lines of the form up to and without PhoneNumber / SMSCRoute where those come last.
  std::string Body(const Segment& seg, const FileValues& v, bool with_recipient) const {
    std::string out;
    out.reserve(256 + seg.data.size());
    Header(out);
    // The segment and voice mail forms place number and route in the middle and return from their
    // case. The others break and get both at the end, if a recipient is wanted at all.
    switch (form) {
      case SmsForm::kSingle:
        Sender(out, v.sender);
        Flags(out);
        Delivery(out, v.validity, v.service_type);
        Options(out, v.options);
        // The whole text, also beyond 1023 characters: cutting it would lose the message's end.
        AppendQueueFileTextLine(out, "Data", seg.data);
        if (!seg.udh.empty()) AppendQueueFileLine(out, "UDH", seg.udh);
        if (c.pid != 0) Code(out, "pid=", c.pid);
        if (seg.dcs != 0) Code(out, "dcs=", seg.dcs);
        if (c.binary) out += "Binary=1\r\n";
        break;
      case SmsForm::kBinarySegments:
      case SmsForm::kEms:
        if (with_recipient) Phone(out, v.recipient);
        Sender(out, v.sender);
        Flags(out);
        Delivery(out, v.validity, v.service_type);
        if (with_recipient) Route(out, v.route);
        Options(out, v.options);
        if (segment_lines == SegmentLines::kDataThenHeader)
          AppendQueueFileLine(out, "Data", seg.data);
        AppendQueueFileLine(out, "UDH", seg.udh);
        if (segment_lines == SegmentLines::kHeaderThenData)
          AppendQueueFileLine(out, "Data", seg.data);
        // These are written even when zero, while the single, long text and Unicode forms leave
        // zero values out.
        Code(out, "pid=", c.pid);
        Code(out, "dcs=", seg.dcs);
        // Binary segments are always binary; an EMS segment says which it is.
        out += form == SmsForm::kBinarySegments || seg.binary ? "Binary=1\r\n" : "Binary=0\r\n";
        return out;
      case SmsForm::kLongText:
        Sender(out, v.sender);
        Flags(out);
        Delivery(out, v.validity, v.service_type);
        Options(out, v.options);
        AppendQueueFileLine(out, "Data", seg.data);
        AppendQueueFileLine(out, "UDH", seg.udh);
        if (c.pid != 0) Code(out, "pid=", c.pid);
        if (seg.dcs != 0) Code(out, "dcs=", seg.dcs);
        out += "Binary=1\r\n";
        break;
      case SmsForm::kVoiceMail:
        // Written without asking for with_recipient: this form is queued only through
        // WriteQueueFiles, which always has a recipient.
        Phone(out, v.recipient);
        Sender(out, v.sender);
        Delivery(out, v.validity, v.service_type);
        Route(out, v.route);
        Options(out, v.options);
        Flags(out);
        AppendQueueFileTextLine(out, "Data", seg.data);
        AppendQueueFileLine(out, "UDH", seg.udh);
        Code(out, "pid=", c.pid);
        Code(out, "dcs=", seg.dcs);
        out += "Binary=1\r\n";
        return out;
      case SmsForm::kUnicode:
        Sender(out, v.sender);
        Delivery(out, v.validity, v.service_type);
        Options(out, v.options);
        Flags(out);
        AppendQueueFileLine(out, "Data", seg.data);
        if (!seg.udh.empty()) AppendQueueFileLine(out, "UDH", seg.udh);
        if (c.pid != 0) Code(out, "pid=", c.pid);
        if (seg.dcs != 0) Code(out, "dcs=", seg.dcs);
        out += "Binary=1\r\n";
        break;
    }
    if (with_recipient) {
      Phone(out, v.recipient);
      Route(out, v.route);
    }
    return out;
  }

  // The complete file for one recipient. The configured extra request parameters follow the
  // message's own lines.
  std::string File(const Segment& seg, const FileValues& v) const {
    std::string out = Body(seg, v, true);
    WriteFormParametersToFile(out, request.request, GetStartupTables().extra_http_args);
    return out;
  }
  // The same content for a bulk job, without number and route, which are given in the job's
  // recipient blocks.
  std::string Template(const Segment& seg, const FileValues& v) const {
    std::string out = Body(seg, v, false);
    WriteFormParametersToFile(out, request.request, GetStartupTables().extra_http_args);
    return out;
  }
};

// Commits a request's files together: each is handed to the flusher at once, so a request of
// many files waits for one batch instead of a sync per file; what follows a file's commit (its
// log lines, result and counters) runs on the request's thread once all are durable.
class RequestCommitter {
 public:
  RequestCommitter() = default;
  RequestCommitter(const RequestCommitter&) = delete;
  RequestCommitter& operator=(const RequestCommitter&) = delete;
  // Leaving without Finish waits for the callbacks but does not run the steps that follow a
  // commit.
  ~RequestCommitter() { WaitForAll(); }

  // unique_name: a file of a new unique name (not a segment's fixed one).
  void Commit(PendingQueueFile& file, std::string_view content, bool unique_name,
              std::function<void()> after) {
    if (unique_name) ++unique_files_;
    Item& item = items_.emplace_back();
    item.after = std::move(after);
    // Counted before the file is handed over, as the callback may run at once on another thread
    // and must find its own file in the count.
    pending_.fetch_add(1, std::memory_order_relaxed);
    // Two plain pointers: the callback needs no allocation of its own. Both outlive it, as
    // Finish (or the destructor) waits for every callback to count itself done.
    CommitQueueFileAsync(std::move(file), content, [this, &item](bool ok) {
      // Set before the count goes down; the release there and the acquire in WaitForAll make the
      // value visible to the request's thread.
      item.ok = ok;
      // The last one wakes the request's thread; the futex is woken without a lock, so the
      // thread does not sleep again on one when it wakes. The wake may come after the thread
      // saw the count reach zero and went on: at worst a later wait there wakes early and
      // looks at its own count again.
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        ::syscall(SYS_futex, &pending_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
      }
    });
  }
  // Before the answer: waits for every file and runs the steps of those that made it.
  void Finish() {
    WaitForAll();
    // The names of the thread's next new files, looked at now: the flusher has just placed its
    // batch and syncs the next, so the looks do not hold up its links into the queue folder.
    if (unique_files_ != 0) CheckUniqueNamesAhead(std::min<size_t>(unique_files_, kNamesAhead));
    unique_files_ = 0;
    // Runs in the order of the commits, so result lines follow the recipients. A file that was not
    // stored gets no log line, no result and no charge.
    for (Item& item : items_) {
      if (item.ok) item.after();
    }
    items_.clear();
  }

 private:
  struct Item {
    std::function<void()> after;
    bool ok = false;
  };
  void WaitForAll() {
    // The wait sleeps only while the count still equals the value just read. If a callback lowers
    // it in between, the call returns at once and the loop reads it again.
    for (uint32_t left; (left = pending_.load(std::memory_order_acquire)) != 0;) {
      ::syscall(SYS_futex, &pending_, FUTEX_WAIT_PRIVATE, left, nullptr, nullptr, 0);
    }
  }
  static constexpr size_t kNamesAhead = 64;
  size_t unique_files_ = 0;
  std::atomic<uint32_t> pending_{0};  // callbacks still to come; the futex word
  static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);
  // A deque keeps each item in place while later ones are added and the flusher fills them.
  std::deque<Item> items_;
};

// An index past the end gives an empty entry, so lists the accounting gate never filled can be
// read like any others.
std::string_view ListEntry(const StringList& list, size_t index) {
  std::optional<std::string_view> entry = StringListGet(&list, index);
  return entry ? *entry : std::string_view();
}

// What the per-file steps need of the request.
struct FileJob {
  WebRequest& request;
  SubmissionContext& c;
  const SmsPlan& plan;
  const AccountingLists& lists;
  bool gated;  // an account and no local delivery: logs, callbacks, credit
  // Both totals grow in AddResult, one file at a time, so a caller that books afterwards charges
  // for what was written and not for what was planned.
  int64_t cost = 0;
  uint32_t files = 0;
  // Push branches: recipients delivered another way get no file, and each durable file is
  // charged, counted against the quota and counted as submitted on its own.
  const RecipientDeliveredElsewhere* elsewhere = nullptr;
  bool book_each_file = false;
};

// The "SMSSend" notification of one file; a route the accounting server names replaces the
// file's route.
void NotifyFile(FileJob& job, size_t index, const Segment& seg, std::string_view message_id,
                RecordWriter::FileValues& v) {
  WebRequest& r = job.request;
  if (!job.gated) return;
  const bool binary = job.plan.file_binary;
  // A Unicode message is reported as the text the user sent, without the header, instead of as
  // this segment's hexadecimal digits.
  std::string_view data = job.plan.log_whole_text ? std::string_view(job.c.text) : seg.data;
  std::string_view udh = job.plan.log_whole_text ? std::string_view() : std::string_view(seg.udh);
  SmsAccountingMessage m;
  m.account = r.account;
  // The values passed by pointer are this file's own copies, so the callback may change them for
  // this file alone. That is why it must run before the file's content is put together.
  m.recipient = &v.recipient;
  m.submit_address = r.client_address;
  m.sender = &v.sender;
  m.binary = binary;
  m.pid = job.c.pid;
  m.dcs = seg.dcs;
  m.udh = udh;
  m.data = data;
  m.receipt_requested = job.c.receipt_requested;
  m.accounting_info = job.c.acct_info;
  m.requested_route = v.route;
  m.smpp_options = &v.options;
  m.validity = &v.validity;
  m.service_type = &v.service_type;
  std::string override_route;
  SmsAccountingEvent e;
  e.message_id = message_id;
  e.route_charge = ListEntry(job.lists.charges, index);
  e.user_data = ListEntry(job.lists.user_data, index);
  e.route = &override_route;
  SMSAccountingCallback("SMSSend", m, e);
  if (!override_route.empty()) v.route = override_route;
}

void LogFile(FileJob& job, const Segment& seg, std::string_view message_id,
             const RecordWriter::FileValues& v) {
  WebRequest& r = job.request;
  // Local deliveries are not logged here. Without an account only the SMSWEB log gets a line, as
  // the second log belongs to the account.
  if (job.c.local_delivery) return;
  LogWebMessage(r.client_address, r.account, message_id, job.plan.kind);
  if (!job.gated) return;
  const bool binary = job.plan.file_binary;
  std::string_view data = job.plan.log_whole_text ? std::string_view(job.c.text) : seg.data;
  std::string_view udh = job.plan.log_whole_text ? std::string_view() : std::string_view(seg.udh);
  const char* kind = job.plan.user_log_kind ? job.plan.user_log_kind : job.plan.kind;
  WriteUserSmsLog(r.account, "SMSSubmit", v.recipient, r.client_address, message_id, kind, binary,
                  job.c.pid, seg.dcs, udh, data, v.sender);
}

void AddResult(FileJob& job, size_t index, std::string_view message_id,
               std::string_view recipient) {
  // Added per file, so a message of three segments counts its recipient's charge three times.
  job.cost += GetRecipientRouteCharge(&job.lists.charges, index);
  char line[600];
  // The views need not end in a zero, so the precision bounds the reads. At most 10 + 260 + 12 +
  // 300 = 582 characters come out, which fits the buffer.
  std::snprintf(line, sizeof line, "MessageID=%.*s, Recipient=%.*s",
                static_cast<int>(std::min<size_t>(message_id.size(), 260)), message_id.data(),
                static_cast<int>(std::min<size_t>(recipient.size(), 300)), recipient.data());
  StringListAdd(job.request.results, line);
  ++job.files;
}

// The per-file booking of the push branches.
void BookFile(FileJob& job, size_t index) {
  if (job.gated) {
    // Only here because the calls want it. The file is already queued, so a refusal could no
    // longer stop it.
    std::string text;
    AdjustUserCreditBalance(job.request.account, &text,
                            GetRecipientRouteCharge(&job.lists.charges, index), kCreditDebit);
    CheckUserQuota(job.request.account, &text, 1, false);
  }
  IncrementStatsCounter(job.c.local_delivery ? kCounterSmsReceived : kCounterSmsSubmit, 1);
}

RecordWriter::FileValues ValuesFor(const FileJob& job, size_t index, std::string_view recipient) {
  RecordWriter::FileValues v;
  v.recipient = std::string(recipient);
  v.sender = job.c.sender;
  v.validity = job.c.validity;
  v.service_type = job.c.service_type;
  v.options = job.c.smpp_options;
  // A route the accounting gate returned for this recipient comes before the one given in the
  // request.
  std::string_view route = ListEntry(job.lists.routes, index);
  v.route = route.empty() ? job.c.route : std::string(route);
  return v;
}

// Steps 9 of the submission: one file per recipient and segment.
void WriteQueueFiles(FileJob& job) {
  const GatewaySettings& s = Settings();
  WebRequest& r = job.request;
  SubmissionContext& c = job.c;
  const RecordWriter writer{r, c, job.plan.form, job.plan.segment_lines};
  const size_t segments = job.plan.segments.size();
  const uint32_t M = MaxQDirEntries();
  const char* extension = c.local_delivery ? "in" : "req";
  const std::string subdirectory = s.separate_user_queues ? r.account : std::string();
  RequestCommitter committer;
  std::string cached_directory;
  bool queued_local = false;

  // The stop flag is looked at between recipients only, so a stop does not leave a recipient with
  // half of the segments.
  for (size_t index = 0; index < c.recipients.size() && !IsStopping(); ++index) {
    const std::string& recipient = c.recipients[index];
    if (job.elsewhere && *job.elsewhere && (*job.elsewhere)(index)) continue;
    RecordWriter::FileValues base = ValuesFor(job, index, recipient);
    uint32_t sar_id = 0;
    // The segments of one message share this number in their file names. A request-wide number
    // from the plan is used if there is one, otherwise each recipient gets a new one; a single
    // segment needs none.
    if (segments > 1) sar_id = job.plan.sar_id ? job.plan.sar_id : GetNextUniqueId();
    uint32_t counter = static_cast<uint32_t>(index);
    // With separate user queues the count goes on across requests, so an account's many small
    // requests spread over directories just as one large request does.
    if (s.separate_user_queues && r.user_state) {
      counter = r.user_state->submission_counter.fetch_add(1);
    }
    for (size_t i = 0; i < segments; ++i) {
      const Segment& seg = job.plan.segments[i];
      // A fresh copy for each segment, so what a notification changes in one file does not carry
      // over to the next.
      RecordWriter::FileValues v = base;
      std::string directory;
      if (c.local_delivery) {
        directory = GetSmsInQueueDirectory();
      } else if (job.plan.form == SmsForm::kSingle && !s.use_route_queues && index != 0 &&
                 counter % M != 0 && !cached_directory.empty()) {
        // Spares a lookup per recipient for plain messages when routes have no directories of
        // their own. The first recipient and every counter value that is a multiple of the
        // directory limit look it up again, so a directory does not grow without bound.
        directory = cached_directory;
      } else {
        directory = GetQueueDirectory(v.route, subdirectory, counter, &c.schedule);
        cached_directory = directory;
      }
      PendingQueueFile file =
          segments > 1 ? CreateSarFile(directory, recipient, sar_id, segments, i + 1, extension)
                       : CreateUniqueQueueFile(directory, extension);
      // A file that could not be created is passed over without a notification, log line, result
      // or charge; the remaining ones are still tried.
      if (!file.valid()) continue;
      const std::string message_id = GetFileNamePart(file.path());
      NotifyFile(job, index, seg, message_id, v);
      // The path tells whether the schedule sent the file to the delay queue. Such a file is
      // neither entered in the route cache nor counted as queued yet.
      const bool delayed = directory.find("/DELAYQ/") != std::string::npos;
      if (!c.local_delivery && !delayed) {
        // Entered before the commit, so the route is known by the time the file appears in the
        // queue.
        MessageRoutesAdd(file.path(), v.route, r.account, v.sender, v.recipient,
                         job.plan.record_binary, v.service_type);
      }
      // The message ID and the values are copied because they end with this pass of the loop,
      // while the step runs in Finish. Job and segment are captured by reference, as they live
      // until then.
      committer.Commit(file, writer.File(seg, v), segments == 1,
                       [&job, &seg, &queued_local, index, delayed, message_id, v] {
                         LogFile(job, seg, message_id, v);
                         AddResult(job, index, message_id, v.recipient);
                         // The delay thread counts a delayed file when it moves it into the queue.
                         if (!delayed && !job.c.local_delivery)
                           IncrementStatsCounter(kCounterSmsQSize, 1);
                         if (job.c.local_delivery) queued_local = true;
                         if (job.book_each_file) BookFile(job, index);
                       });
    }
  }
  committer.Finish();
  // One wake-up after all files are in place serves the whole request, and it is left out when no
  // local file was stored.
  if (queued_local) GetInboundWakeEvents().message.Set();
}

// The bulk job of a long recipient list: templates and recipient blocks the expander threads
// turn into queue files.
void WriteBulkJob(FileJob& job) {
  const GatewaySettings& s = Settings();
  WebRequest& r = job.request;
  SubmissionContext& c = job.c;
  const RecordWriter writer{r, c, job.plan.form, job.plan.segment_lines};
  const size_t segments = job.plan.segments.size();
  const uint32_t M = MaxQDirEntries();
  char id[16];
  std::snprintf(id, sizeof id, "%08X", GetNextUniqueId());
  const std::string directory = GetBulkQueueDirectory() + s.message_id_prefix + id + "/";
  if (!platform::MakeDirectories(directory)) {
    DebugLogF(kTag, "Error %d creating bulk job %s", errno, directory.c_str());
    return;
  }
  // Held for as long as the job is being put together and removed as the very last step, after the
  // sync.
  platform::UniqueFd build_lock = platform::OpenAndHold(directory + "BUILD.LCK", true);
  if (!build_lock) {
    DebugLogF(kTag, "Error %d creating %sBUILD.LCK", errno, directory.c_str());
    return;
  }
  // The small files of a job are written without a sync of their own; the single one at the end
  // covers them all.
  platform::WholeFileOptions unsynced;
  unsynced.sync = false;
  bool ok = true;
  if (c.schedule.year != 0) {
    // An empty file whose name carries the delivery time.
    ok = platform::WriteWholeFile(directory + "QDelay-" + c.schedule_text + ".FLG", "", unsynced);
  }
  // All recipients share one template per segment, so the recipient is left empty here. Number and
  // route come from the block lines.
  RecordWriter::FileValues common = ValuesFor(job, 0, "");
  for (size_t n = 0; ok && n < segments; ++n) {
    ok = platform::WriteWholeFile(directory + "M" + std::to_string(n + 1) + ".REQ",
                                  writer.Template(job.plan.segments[n], common), unsynced);
  }
  std::string block;
  uint32_t block_number = 0;
  auto flush_block = [&]() -> bool {
    // Block 0 means that nothing has been collected yet, which is the case at the first recipient.
    if (block_number == 0) return true;
    char name[32];
    std::snprintf(name, sizeof name, "R%07u.BLK", block_number);
    bool written = platform::WriteWholeFile(directory + name, block, unsynced);
    if (!written) DebugLogF(kTag, "Error %d writing %s%s", errno, directory.c_str(), name);
    block.clear();
    return written;
  };
  for (size_t k = 0; ok && k < c.recipients.size() && !IsStopping(); ++k) {
    // A new block starts every M recipients. With M at 1000, recipient 0 opens block 1, and
    // recipient 1000 writes R0000001.BLK and opens block 2.
    if (k % M == 0) {
      if (!flush_block()) break;
      block_number = static_cast<uint32_t>(k / M + 1);
    }
    const std::string& recipient = c.recipients[k];
    RecordWriter::FileValues base = ValuesFor(job, k, recipient);
    // The cleaned copy is used in file names only; the block line keeps the number as it was
    // given.
    std::string safe_recipient = recipient;
    SanitizeSarSender(safe_recipient);
    char sar_id[16];
    std::snprintf(sar_id, sizeof sar_id, "%x", segments > 1 ? GetNextUniqueId() : 0u);
    std::string line_name;
    std::string line_route;
    for (size_t i = 0; i < segments; ++i) {
      const Segment& seg = job.plan.segments[i];
      RecordWriter::FileValues v = base;
      std::string message_id;
      if (segments == 1) {
        char unique[16];
        // Only the name is made up here. The file does not exist yet, but notification, log and
        // result already need its ID.
        std::snprintf(unique, sizeof unique, "%08X", GetNextUniqueId());
        message_id = s.message_id_prefix + unique + ".req";
        line_name = message_id;
      } else {
        std::string stem = "SAR-" + s.message_id_prefix + safe_recipient + "-" + sar_id + "-" +
                           std::to_string(segments) + "-";
        message_id = stem + std::to_string(i + 1) + ".req";
        // One line stands for all segments of a recipient, so "@@CTR@@" holds the place of the
        // segment number. The IDs reported to the client have the real numbers, ending in
        // "-1.req", "-2.req" and so on.
        line_name = stem + "@@CTR@@.req";
      }
      NotifyFile(job, k, seg, message_id, v);
      // The line has room for one route, so the one in force after the last segment's notification
      // stands.
      line_route = v.route;
      LogFile(job, seg, message_id, v);
      AddResult(job, k, message_id, v.recipient);
    }
    // A line reads name=number, followed by ";route" only when there is a route.
    block += line_name + "=" + base.recipient;
    if (!line_route.empty()) block += ";" + line_route;
    block += "\r\n";
  }
  // The loop writes a block only when the next one begins, so the last block is still waiting
  // here.
  if (ok) flush_block();
  // One sync makes the job durable before the client is told it was accepted.
  if (!platform::SyncFileSystemOf(directory)) {
    DebugLogF(kTag, "Error %d syncing the queue in %s: %s", errno, directory.c_str(),
              strerror(errno));
  }
  // Released and removed only after the sync, so the job does not lose its lock before its files
  // are on disk.
  build_lock.reset();
  ::unlink((directory + "BUILD.LCK").c_str());
}

}  // namespace

// Asks in turn for the quota, the accounting server, the credit and the room in the account's
// queue, and stops at the first refusal. It then sends the 403 page itself, so on false the caller
// must return without another answer. Nothing is charged here, as the booking follows once files
// exist.
bool PassAccountingGate(WebRequest& request, SubmissionContext& c, uint32_t parts, bool binary,
                        std::string_view udh, std::string_view text, AccountingLists& lists) {
  // Requests without an account and local deliveries pass unasked, and their lists stay empty.
  if (request.account.empty() || c.local_delivery) return true;
  // The number of files to expect: 3 recipients with 2 segments each count as 6.
  const uint32_t count = static_cast<uint32_t>(c.recipients.size()) * parts;
  std::string refusal;
  bool refused = !CheckUserQuota(request.account, &refusal, count, true);
  if (!refused) {
    SmsAccountingMessage m;
    m.account = request.account;
    m.submit_address = request.client_address;
    m.sender = &c.sender;
    m.binary = binary;
    m.pid = c.pid;
    m.dcs = c.dcs;
    m.udh = udh;
    m.data = text;
    m.receipt_requested = c.receipt_requested;
    m.accounting_info = c.acct_info;
    m.requested_route = c.route;
    m.smpp_options = &c.smpp_options;
    m.validity = &c.validity;
    m.service_type = &c.service_type;
    refused = SMSAccountingPreAuthRecipients("SMSSend", m, c.recipients, count, &lists.routes,
                                             &lists.charges, &lists.user_data, &refusal) != 0;
  }
  if (!refused) {
    // Must come after the accounting server's answer, which fills the charges this cost is worked
    // out from.
    int64_t cost = GetMessageCreditCost(c.recipients, &lists.charges, parts);
    refused = AdjustUserCreditBalance(request.account, &refusal, cost, kCreditCheckOnly) < 0;
  }
  if (!refused) refused = IsUserOutboundQueueFull(request.user_state, &refusal);
  if (!refused) return true;
  SendErrorPage(request, "403 Forbidden", refusal, refusal, refusal);
  DebugLog("MessageAccountingReject", refusal);
  return false;
}

// Chooses the encoding, plans the segments, passes the accounting gate, writes the files and then
// books them. The plan has to come first because the gate needs the number of segments, and
// nothing may be written before the gate has agreed.
void ProcessTextOrBinarySms(WebRequest& request, SubmissionContext& c) {
  const GatewaySettings& s = Settings();
  ReplaceGreekLookalikes(c.text, kSubmissionTextSize);
  // Decided once: the check writes debug lines of its own.
  bool needs_unicode = !c.binary && UTF8StringRequiresUnicodeEncoding(c.text);
  if (needs_unicode) {
    // On success the text has become a binary message with a header, and the Unicode form is no
    // longer needed.
    ApplyShiftTables(c);
    if (c.binary) needs_unicode = false;
  }

  SmsPlan plan;
  size_t parts = 1;
  // The gate gets the message as a whole, not its segments. The copies are taken after the shift
  // tables have had their chance to rewrite it.
  std::string gate_udh = c.udh;
  std::string gate_text = c.text;
  bool gate_binary = c.binary;
  if (!needs_unicode) {
    // Binary text is measured in hexadecimal digits together with its header, so a limit of 140
    // octets allows 280 digits. Other text is measured by its GSM length.
    const bool too_long =
        !s.send_long_messages_as_is &&
        (c.binary ? 2 * size_t{s.max_sms_segment_length_binary} < c.text.size() + c.udh.size()
                  : GetGsmLength(c.text) > s.max_sms_segment_length_text);
    if (too_long && c.binary) {
      // Only this split can fail. The error is answered before the gate, so the accounting server
      // never hears of such a message.
      if (const PlanResult planned = PlanBinarySegments(c, plan, parts);
          planned != PlanResult::kOk) {
        const char* failure = planned == PlanResult::kTooManySegments
                                  ? "Message needs more than 255 segments."
                                  : "User data header leaves no room for message data.";
        DebugLog(kTag, failure);
        SendErrorPage(request, "400 Bad Request", "Invalid Parameter", "Invalid Parameter",
                      failure);
        return;
      }
      gate_binary = true;
    } else if (too_long) {
      // The files will be binary, but the gate is told of a text message, which is what the user
      // sent.
      parts = PlanLongText(c, plan);
      gate_binary = false;
    } else {
      Segment seg;
      seg.data = c.text;
      seg.udh = c.udh;
      seg.dcs = c.dcs;
      plan.segments.push_back(std::move(seg));
      plan.form = SmsForm::kSingle;
      plan.kind = c.binary ? "Binary" : "Text";
      plan.file_binary = c.binary;
      plan.record_binary = c.binary;
    }
  } else {
    parts = PlanUnicode(c, plan);
    gate_binary = false;
    gate_udh.clear();
    gate_text = c.text;
  }

  AccountingLists lists;
  if (!PassAccountingGate(request, c, static_cast<uint32_t>(parts), gate_binary, gate_udh,
                          gate_text, lists)) {
    return;
  }

  FileJob job{request, c, plan, lists, !request.account.empty() && !c.local_delivery};
  // A bulk job needs more recipients than a queue directory may hold. Binary segments and local
  // deliveries always take the direct way.
  const bool bulk = s.enable_bulk_q && plan.form != SmsForm::kBinarySegments && !c.local_delivery &&
                    c.recipients.size() > MaxQDirEntries();
  if (bulk) {
    WriteBulkJob(job);
  } else {
    WriteQueueFiles(job);
  }

  // The gate only checked; this is the actual charge, for the files that were written.
  if (job.gated && job.files > 0) {
    std::string text;
    AdjustUserCreditBalance(request.account, &text, job.cost, kCreditDebit);
    CheckUserQuota(request.account, &text, job.files, false);
  }
  if (c.local_delivery) {
    IncrementStatsCounter(kCounterSmsReceived, job.files);
  } else {
    IncrementStatsCounter(kCounterSmsSubmit, job.files);
  }
}

namespace {

constexpr size_t kEmsMaxSegments = 20;
// Marks a tag value that is missing or unknown, and a colour that has not been set.
constexpr uint32_t kNoValue = 255;

struct NamedValue {
  std::string_view name;
  uint32_t value;
};
// Names are compared as prefixes without regard to case, and the first match wins, so an entry
// must not stand after a shorter one that begins it.
constexpr NamedValue kColours[] = {{"black", 0}, {"gray", 8},     {"grey", 8},   {"white", 9},
                                   {"red", 10},  {"yellow", 11},  {"green", 12}, {"cyan", 13},
                                   {"blue", 14}, {"magenta", 15}, {"purple", 15}};
constexpr NamedValue kSounds[] = {{"chimesh", 0}, {"chimesl", 1}, {"ding", 2}, {"tada", 3},
                                  {"noti", 4},    {"drum", 5},    {"clap", 6}, {"fan", 7},
                                  {"chordsh", 8}, {"chordsl", 9}};
// Short stems instead of whole words: "laughing" matches "laug" and gives 7, "angry" matches "ang"
// and gives 12.
constexpr NamedValue kAnimations[] = {
    {"flir", 0},  {"glad", 1},  {"scep", 2}, {"skep", 2},  {"sad", 3},  {"wow", 4},
    {"cry", 5},   {"wink", 6},  {"laug", 7}, {"indi", 8},  {"inlo", 9}, {"love", 9},
    {"conf", 10}, {"tong", 11}, {"ang", 12}, {"glas", 13}, {"dev", 14}};

struct EmsSegment {
  std::string elements;  // hexadecimal information elements
  std::string text;      // UTF-8 bytes, or four hex digits per UCS-2 unit
  // Elements give their position in characters, which the size of text does not tell: a character
  // may take several bytes or four digits.
  size_t characters = 0;
};

// Compiles the markup of an EMS text into at most 20 segments of elements and text.
class EmsCompiler {
 public:
  // Starts with one segment, so even an empty text compiles to one.
  EmsCompiler(bool unicode, bool concat_16bit) : unicode_(unicode), concat_16bit_(concat_16bit) {
    segments_.emplace_back();
  }

  // Goes through the text once: a "<" is handled as a tag, anything else as a character. It ends
  // early when the segments run out, and the closing step gives the last format element its
  // length. The object cannot be used again, as its segments are moved out.
  std::vector<EmsSegment> Compile(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && !stopped_) {
      if (text[i] != '<') {
        if (!MakeRoom(268)) break;
        i = AppendCharacter(text, i);
        continue;
      }
      i = Tag(text, i);
    }
    CloseElement();
    return std::move(segments_);
  }

 private:
  EmsSegment& Current() { return segments_.back(); }

  // Works in hexadecimal digits: 8 septets pack into 7 octets, and 10 digits are kept for the
  // concatenation element. In Unicode without elements, 64 characters make 256 + 10 = 266, so a
  // 65th still fits; with 65 the sum is 270 and the segment is full.
  bool Full(size_t limit) {
    const EmsSegment& s = Current();
    size_t n = s.text.size();
    size_t hex = unicode_ ? 4 * s.characters : 2 * (n / 8 * 7 + n % 8);
    return s.elements.size() + hex + 10 > limit;
  }
  bool Formatting() const { return format_ != 0 || colour_ != kNoValue; }

  // Moves to the next segment when the current one is full; false when the text ends here.
  bool MakeRoom(size_t limit) {
    // A format that is still on must be ended in the old segment and begun again in the new one,
    // as an element applies only within its own segment.
    if (!Full(limit)) return true;
    CloseElement();
    if (segments_.size() >= kEmsMaxSegments) {
      // After the last allowed segment the rest of the text is dropped; Compile sees the flag and
      // stops.
      stopped_ = true;
      return false;
    }
    segments_.emplace_back();
    if (Formatting()) OpenElement();
    return true;
  }

  // Writes the element with a length of 00, as the number of characters is not known yet. Bold
  // starting at character 5 gives "0A03050010"; after four characters CloseElement turns it into
  // "0A03050410".
  void OpenElement() {
    char buf[16];
    const unsigned position = static_cast<unsigned>(std::min<size_t>(Current().characters, 255));
    if (colour_ == kNoValue) {
      std::snprintf(buf, sizeof buf, "0A03%02X00%02X", position, format_);
    } else {
      std::snprintf(buf, sizeof buf, "0A04%02X00%02X%02X", position, format_, colour_);
    }
    // The place is remembered because sounds and animations may be added behind the element while
    // it is still open.
    open_start_ = Current().elements.size();
    open_length_ = std::strlen(buf);
    open_count_ = 0;
    open_ = true;
    Current().elements += buf;
  }

  void CloseElement() {
    if (!open_) return;
    open_ = false;
    std::string& elements = Current().elements;
    // A format that covered no character is taken out again, so "<b></b>" leaves no trace.
    if (open_count_ == 0) {
      elements.erase(open_start_, open_length_);
      return;
    }
    char length[4];
    std::snprintf(length, sizeof length, "%02X",
                  static_cast<unsigned>(std::min<size_t>(open_count_, 255)));
    // The length stands behind identifier, element length and position, two digits each.
    elements.replace(open_start_ + 6, 2, length);
  }

  // An element has one fixed format, so each change ends the running element and, if any format or
  // colour is left, begins another at the current position.
  void FormatChanged() {
    CloseElement();
    if (!Formatting()) return;
    if (Full(268)) {
      MakeRoom(268);  // opens the continued element itself
      return;
    }
    OpenElement();
  }
  void SetBits(uint8_t set, uint8_t clear) {
    // Clearing comes after setting, which lets "<small>" switch off "<big>" and the other way
    // round. A tag that changes nothing starts no new element.
    uint8_t next = static_cast<uint8_t>((format_ | set) & ~clear);
    if (next == format_) return;
    format_ = next;
    FormatChanged();
  }

  size_t AppendCharacter(std::string_view text, size_t i) {
    // The first byte tells how many bytes the character has, so a character is never split between
    // two segments.
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    if (lead >= 0xFC)
      length = 6;
    else if (lead >= 0xF8)
      length = 5;
    else if (lead >= 0xF0)
      length = 4;
    else if (lead >= 0xE0)
      length = 3;
    else if (lead >= 0xC0)
      length = 2;
    // A character cut off by the end of the text takes only the bytes that are left.
    length = std::min(length, text.size() - i);
    if (unicode_) {
      std::u16string units = Utf8ToUcs2(text.substr(i, length), 3);
      // A character that cannot be converted becomes a space, which keeps the character count in
      // step with the text.
      char16_t unit = units.empty() || units[0] == 0 ? u' ' : units[0];
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(unit));
      Current().text += hex;
    } else {
      Current().text.append(text.substr(i, length));
    }
    ++Current().characters;
    if (open_) ++open_count_;
    return i + length;
  }

  // A tag value: a number or a name of the table, else 255; i ends past the tag's ">".
  static uint32_t TagValue(std::string_view text, size_t& i, std::span<const NamedValue> names) {
    // The value may follow an "=", with or without a quote, or stand directly behind the tag's
    // name: "<color='red'>" gives 10 and "<sound3>" gives 3.
    auto digit = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
    while (i < text.size() && text[i] != '>' && text[i] != '=' && !digit(i)) ++i;
    uint32_t value = kNoValue;
    if (i < text.size() && text[i] == '=') {
      ++i;
      if (i < text.size() && (text[i] == '\'' || text[i] == '"')) ++i;
      if (!digit(i)) {
        for (const NamedValue& n : names) {
          if (StartsWithNoCase(text.substr(i), n.name)) {
            value = n.value;
            break;
          }
        }
      }
    }
    // Numbers are capped at 255 while being read, so they cannot overflow, and one that reaches
    // the cap counts as no value.
    if (digit(i)) {
      uint32_t number = 0;
      while (digit(i)) number = std::min<uint32_t>(number * 10 + (text[i++] - '0'), 255);
      value = number;
    }
    SkipPastClose(text, i);
    return value;
  }
  static void SkipPastClose(std::string_view text, size_t& i) {
    while (i < text.size() && text[i] != '>') ++i;
    // A tag without a closing ">" uses up the rest of the text.
    if (i < text.size()) ++i;
  }

  void AppendObject(const char* id, uint32_t value, size_t limit) {
    // A tag without a usable value is ignored. Room is made before the position is taken, as a new
    // segment starts counting from 0. Sound 3 at character 12 becomes "0B020C03".
    if (value == kNoValue || !MakeRoom(limit)) return;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s02%02X%02X", id,
                  static_cast<unsigned>(std::min<size_t>(Current().characters, 255)), value);
    Current().elements += buf;
  }

  size_t Tag(std::string_view text, size_t i) {
    std::string_view rest = text.substr(i);
    struct Simple {
      std::string_view tag;
      uint8_t set;
      uint8_t clear;
    };
    static constexpr Simple kSimple[] = {
        {"<b>", 0x10, 0},        {"<i>", 0x20, 0},      {"<u>", 0x40, 0},    {"<strike>", 0x80, 0},
        {"<small>", 0x08, 0x04}, {"<big>", 0x04, 0x08}, {"</b>", 0, 0x10},   {"</i>", 0, 0x20},
        {"</u>", 0, 0x40},       {"</small>", 0, 0x08}, {"</big>", 0, 0x04}, {"</strike>", 0, 0x80},
    };
    // The closing bracket is part of each entry, so "<b>" does not match "<big>".
    for (const Simple& t : kSimple) {
      if (StartsWithNoCase(rest, t.tag)) {
        SetBits(t.set, t.clear);
        return i + t.tag.size();
      }
    }
    if (StartsWithNoCase(rest, "<color") || StartsWithNoCase(rest, "<colour")) {
      // Six characters cover "<color" as well as "<colou"; TagValue skips the "r" that is left of
      // the longer spelling.
      i += 6;
      uint32_t value = TagValue(text, i, kColours);
      if (value != kNoValue && value != colour_) {
        colour_ = static_cast<uint8_t>(value);
        FormatChanged();
      }
      return i;
    }
    if (StartsWithNoCase(rest, "</color") || StartsWithNoCase(rest, "</colour")) {
      SkipPastClose(text, i);
      // The end tag sets colour 0, which is black in kColours, and not "no colour", so the text
      // behind it still carries a format element.
      if (colour_ != 0) {
        colour_ = 0;
        FormatChanged();
      }
      return i;
    }
    if (StartsWithNoCase(rest, "<animation")) {
      i += 10;
      uint32_t value = TagValue(text, i, kAnimations);
      // With 16-bit references the concatenation element is one octet longer, so two digits less
      // are allowed here.
      AppendObject("0D", value, concat_16bit_ ? 266 : 268);
      return i;
    }
    if (StartsWithNoCase(rest, "<sound")) {
      i += 6;
      uint32_t value = TagValue(text, i, kSounds);
      AppendObject("0B", value, 268);
      return i;
    }
    // Unknown tags are removed up to their ">", and the text around them stays.
    SkipPastClose(text, i);
    return i;
  }

  const bool unicode_;
  const bool concat_16bit_;
  std::vector<EmsSegment> segments_;
  uint8_t format_ = 0;
  // Starts without a colour, which makes OpenElement write the shorter element with no colour
  // octet.
  uint32_t colour_ = kNoValue;
  bool open_ = false;
  bool stopped_ = false;
  // Place and size of the open format element within the current segment, and the characters it
  // covers so far. They mean something only while open_ is set.
  size_t open_start_ = 0;
  size_t open_length_ = 0;
  size_t open_count_ = 0;
};

}  // namespace

// Compiles the EMS markup, passes the gate with the resulting number of segments, adds the headers
// and queues the files. It reads its text from the request itself and not from c.text.
void ProcessEmsText(WebRequest& request, SubmissionContext& c) {
  std::string text;
  GetUrlParameter(request.request, "EMSText", text, kSubmissionTextSize + 1);
  ConvertRequestCodePage(request, text);
  const bool unicode = UTF8StringRequiresUnicodeEncoding(text);
  std::vector<EmsSegment> compiled =
      EmsCompiler(unicode, Settings().concat_ref_16bit).Compile(text);
  const size_t parts = compiled.size();

  AccountingLists lists;
  // The gate gets the text as it was sent, markup included.
  if (!PassAccountingGate(request, c, static_cast<uint32_t>(parts), false, "", text, lists)) {
    return;
  }
  SmsPlan plan;
  plan.form = SmsForm::kEms;
  plan.kind = "EMSText";
  plan.user_log_kind = "EMSTText";
  if (parts > 1) {
    const uint8_t reference = NextPushTransactionId();
    for (size_t i = 0; i < parts; ++i) {
      // Added only now, because the total is not known before the whole text is compiled. The
      // compiler has left room for it.
      compiled[i].elements.insert(0, ConcatElement(reference, parts, i + 1));
    }
    plan.sar_id = GetNextUniqueId();
  }
  for (const EmsSegment& e : compiled) {
    Segment seg;
    if (!e.elements.empty())
      seg.udh = Hex2(static_cast<uint8_t>(e.elements.size() / 2)) + e.elements;
    // There are three ways to write a segment: Unicode as digits, GSM text with elements packed
    // behind its header, and GSM text without elements as plain text, which is the one that is not
    // binary.
    if (unicode) {
      seg.data = e.text;
      seg.binary = true;
      seg.dcs = UnicodeDcs(c.dcs);
    } else if (!seg.udh.empty()) {
      Septets septets = Utf8ToGsm(e.text);
      seg.data = PackSeptetsToHex(septets, seg.udh.size() / 2);
      seg.binary = true;
      seg.dcs = c.dcs;
    } else {
      seg.data = e.text;
      seg.dcs = c.dcs;
    }
    // One binary segment is enough to have the whole message logged and cached as binary.
    plan.file_binary = plan.file_binary || seg.binary;
    plan.segments.push_back(std::move(seg));
  }
  plan.record_binary = plan.file_binary;

  FileJob job{request, c, plan, lists, !request.account.empty() && !c.local_delivery};
  WriteQueueFiles(job);
  if (job.gated && job.files > 0) {
    std::string refusal;
    AdjustUserCreditBalance(request.account, &refusal, job.cost, kCreditDebit);
    CheckUserQuota(request.account, &refusal, job.files, false);
  }
  IncrementStatsCounter(c.local_delivery ? kCounterSmsReceived : kCounterSmsSubmit, job.files);
}

// Queues segments that already have their data and header. It makes no quota or credit check of
// its own and takes the lists as the caller filled them. Since each file is booked as it is
// stored, nothing is charged at the end; the result is the number of files stored.
uint32_t QueueBinaryPushSegments(WebRequest& request, SubmissionContext& c,
                                 const AccountingLists& lists,
                                 const std::vector<BinarySegment>& segments, uint8_t dcs,
                                 const char* kind, const RecipientDeliveredElsewhere& elsewhere,
                                 SegmentLines lines) {
  SmsPlan plan;
  plan.form = SmsForm::kBinarySegments;
  plan.kind = kind;
  plan.segment_lines = lines;
  plan.file_binary = true;
  plan.record_binary = true;
  for (const BinarySegment& b : segments) {
    Segment seg;
    seg.data = b.data;
    seg.udh = b.udh;
    seg.dcs = dcs;
    seg.binary = true;
    plan.segments.push_back(std::move(seg));
  }
  FileJob job{request, c, plan, lists, !request.account.empty() && !c.local_delivery};
  // Recipients for whom this returns true are skipped before any name or directory is chosen.
  job.elsewhere = &elsewhere;
  job.book_each_file = true;
  WriteQueueFiles(job);
  return job.files;
}

// Queues one ready message per recipient in the voice mail form and, unlike the push segments,
// books all files together at the end. The lists must already be filled.
uint32_t QueueVoiceMailIndication(WebRequest& request, SubmissionContext& c,
                                  const AccountingLists& lists, const BinarySegment& message,
                                  uint8_t dcs) {
  SmsPlan plan;
  plan.form = SmsForm::kVoiceMail;
  plan.kind = "VoiceMail";
  plan.file_binary = true;
  plan.record_binary = true;
  Segment seg;
  seg.data = message.data;
  seg.udh = message.udh;
  seg.dcs = dcs;
  seg.binary = true;
  plan.segments.push_back(std::move(seg));
  FileJob job{request, c, plan, lists, !request.account.empty() && !c.local_delivery};
  WriteQueueFiles(job);
  if (job.gated && job.files > 0) {
    std::string text;
    AdjustUserCreditBalance(request.account, &text, job.cost, kCreditDebit);
    CheckUserQuota(request.account, &text, job.files, false);
  }
  IncrementStatsCounter(c.local_delivery ? kCounterSmsReceived : kCounterSmsSubmit, job.files);
  return job.files;
}

// Each text is sent as a message of its own, with its own plan and file name, and is not split
// here however long it is. Files are booked one by one, so the function only adds up their number.
uint32_t QueueSeparateTextMessages(WebRequest& request, SubmissionContext& c,
                                   const AccountingLists& lists,
                                   const std::vector<std::string>& texts, const char* kind) {
  uint32_t files = 0;
  for (const std::string& text : texts) {
    SmsPlan plan;
    plan.form = SmsForm::kSingle;
    plan.kind = kind;
    Segment seg;
    seg.data = text;
    plan.segments.push_back(std::move(seg));
    FileJob job{request, c, plan, lists, !request.account.empty() && !c.local_delivery};
    job.book_each_file = true;
    // Returns only after all files of this text are finished, so the plan may end with this pass
    // of the loop.
    WriteQueueFiles(job);
    files += job.files;
  }
  return files;
}
