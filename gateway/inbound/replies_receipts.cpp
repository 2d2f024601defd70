// REJECTD receipts of messages that failed for good and the replies of 2-way commands.
#include "gateway/inbound/replies_receipts.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <span>

#include "gateway/common/sms_accounting.h"
#include "gateway/inbound/inbound_text_internal.h"
#include "logs/message_logs.h"
#include "platform/file_io.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "text/charset.h"
#include "text/text_encodings.h"
#include "text/text_format.h"

using inbound_internal::FileStem;

namespace {

constexpr const char* kReplyTag = "BuildSMSReply";
// The SubmitUser line in BuildSMSReply spells this name out again, so the two must be changed
// together.
constexpr const char* kReplyUser = "localsystem-2way";
constexpr size_t kMaxSeptets = 16383;
constexpr size_t kSingleTextMax = 8191;

// Shared by all threads that build replies; the atomic increment gives each call its own number
// for GetQueueDirectory, starting at 1.
std::atomic<uint32_t> g_reply_count{0};

// One reply file before it is written: its Data, dcs and whether it is the plain-text form.
struct ReplyFile {
  // UTF-8 text when text is set, otherwise hex digits of the encoded octets without any user data
  // header, which is kept apart.
  std::string data;
  uint8_t dcs = 0;
  bool binary = false;
  bool text = false;
};

// Writes four hex digits per unit, high byte first, as UCS-2 travels in an SMS: "A" becomes 0041
// and the euro sign 20AC.
std::string Ucs2Hex(std::u16string_view units) {
  std::string hex;
  char text[8];
  for (char16_t u : units) {
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(u));
    hex += text;
  }
  return hex;
}

// Pieces of at most size septets; an escape pair is never cut in two.
std::vector<Septets> SplitSeptets(const Septets& septets, size_t size) {
  std::vector<Septets> pieces;
  size_t pos = 0;
  while (pos < septets.size()) {
    size_t end = std::min(pos + size, septets.size());
    // 0x1B only has meaning together with the septet after it, so a piece that would end on it
    // gives it to the next piece. With size 153 and the escape at index 152, the first piece holds
    // 152 septets. The end - pos > 1 test keeps a piece from becoming empty, which would loop
    // forever.
    if (end < septets.size() && end - pos > 1 && septets[end - 1] == 0x1B) --end;
    pieces.emplace_back(septets.begin() + pos, septets.begin() + end);
    pos = end;
  }
  return pieces;
}

// Pieces of at most size units; a surrogate pair is never cut in two.
std::vector<std::u16string_view> SplitUcs2(std::u16string_view units, size_t size) {
  std::vector<std::u16string_view> pieces;
  size_t pos = 0;
  while (pos < units.size()) {
    size_t end = std::min(pos + size, units.size());
    // D800 to DBFF is the first half of a surrogate pair; it moves to the next piece so that both
    // halves arrive together. As above, a piece keeps at least one unit.
    if (end < units.size() && end - pos > 1 && units[end - 1] >= 0xD800 && units[end - 1] < 0xDC00)
      --end;
    pieces.push_back(units.substr(pos, end - pos));
    pos = end;
  }
  return pieces;
}

// Gives YYMMDDhhmm, the date form of SMPP receipts: 5 March 2024, 14:07 becomes 2403051407.
std::string TwoDigitDate(const struct tm& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d", t.tm_year % 100, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min);
  return text;
}

}  // namespace

// Works in two passes: the first encodes the reply into one or more ReplyFile pieces, the second
// writes each piece as its own queue file. The reply's sender is the number the received message
// was addressed to. reply_text is changed in place, so the caller sees the replaced characters
// afterwards.
std::vector<std::string> BuildSMSReply(std::string_view recipient, const SMSMessageRecord& received,
                                       std::string& reply_text, std::string_view route,
                                       std::string_view smpp_options) {
  const GatewaySettings& settings = Settings();
  const std::string directory = GetQueueDirectory("", "", g_reply_count.fetch_add(1) + 1, nullptr);
  // Has to come before the Unicode test, so that the test and both encoders below work on the
  // same, already replaced text.
  ReplaceGreekLookalikes(reply_text);
  const bool unicode = UTF8StringRequiresUnicodeEncoding(reply_text);
  if (unicode) {
    DebugLog(kReplyTag, "SMS message must be submitted with Unicode");
    DebugLog(kReplyTag, reply_text);
  }
  // A configured length under 40 counts as unset and falls back to the standard SMS size, 140
  // octets here and 160 septets below. This also keeps the unsigned subtractions further down from
  // wrapping: 40 octets are 20 units, and at most 4 are taken off.
  const size_t binary_max =
      settings.max_sms_segment_length_binary < 40 ? 140 : settings.max_sms_segment_length_binary;
  const size_t text_max =
      settings.max_sms_segment_length_text < 40 ? 160 : settings.max_sms_segment_length_text;
  const bool ref16 = settings.concat_ref_16bit;
  const bool as_is = settings.send_long_messages_as_is;
  const std::string called = received.recipient;

  std::vector<ReplyFile> files;
  if (unicode) {
    const std::u16string units = Utf8ToUcs2(reply_text, kUcs2CapacityWide);
    // A UCS-2 unit takes two octets, so 140 octets hold 70 units.
    const size_t single = binary_max / 2;
    if (as_is || units.size() <= single) {
      ReplyFile file;
      file.data = Ucs2Hex(std::u16string_view(units).substr(0, single));
      file.dcs = 0x08;
      file.binary = true;
      files.push_back(std::move(file));
    } else {
      // Room for the user data header: its 6 octets cost 3 units, leaving 67 of 70. The 16-bit
      // reference makes it 7 octets, which costs a fourth unit and leaves 66.
      const size_t size = single - 3 - (ref16 ? 1 : 0);
      for (std::u16string_view piece : SplitUcs2(units, size)) {
        ReplyFile file;
        file.data = Ucs2Hex(piece);
        file.dcs = 0x08;
        file.binary = true;
        files.push_back(std::move(file));
      }
    }
  } else {
    // Length is judged in septets, not characters, because a character from the extension table,
    // such as the euro sign, takes two.
    const Septets septets = Utf8ToGsm(reply_text, kMaxSeptets);
    if (as_is || septets.size() <= text_max) {
      ReplyFile file;
      // A single message stays readable UTF-8 text in the queue file; only the split form is
      // packed to hex here.
      file.data = CutUtf8(reply_text, kSingleTextMax);
      file.dcs = 0x00;
      file.text = true;
      files.push_back(std::move(file));
    } else {
      const bool alt = settings.alt_long_text;
      // A 6-octet header is 48 bits and takes the room of 7 septets, leaving 153 of 160; a 7-octet
      // one is 56 bits, exactly 8 septets, leaving 152. The alternative form also gives up 8, the
      // eighth for its leading carriage return.
      const size_t size = alt ? text_max - 8 : text_max - 7 - (ref16 ? 1 : 0);
      const size_t udh_octets = ref16 ? 7 : 6;
      for (const Septets& piece : SplitSeptets(septets, size)) {
        ReplyFile file;
        if (alt) {
          const uint8_t carriage_return = 0x0D;
          // With a 6-octet header, one fill bit and the 7-bit carriage return make exactly one
          // octet. The text behind it therefore starts on an octet boundary and is packed with no
          // offset of its own.
          file.data = PackSeptetsToHex(std::span<const uint8_t>(&carriage_return, 1), 6) +
                      PackSeptetsToHex(piece, 0);
        } else {
          // The header length is passed so that the first septet is shifted to the septet boundary
          // behind the header.
          file.data = PackSeptetsToHex(piece, udh_octets);
        }
        file.dcs = settings.long_text_dcs;
        file.binary = true;
        files.push_back(std::move(file));
      }
    }
  }

  const bool segmented = !files.empty() && !files.front().text && files.size() > 1;
  const uint32_t total = static_cast<uint32_t>(files.size());
  // Drawn once per reply, not per piece: the handset joins pieces by their common reference, and
  // the queue files share sar_id in the same way. An unsplit reply uses up neither number.
  const uint8_t reference = segmented ? NextPushTransactionId() : 0;
  const uint32_t sar_id = segmented ? GetNextUniqueId() : 0;
  std::vector<std::string> written;
  for (uint32_t i = 0; i < total; ++i) {
    ReplyFile& file = files[i];
    std::string udh;
    if (segmented) {
      char text[32];
      if (ref16) {
        std::snprintf(text, sizeof text, "060804%04X%02X%02X", reference, total & 0xFF,
                      (i + 1) & 0xFF);
      } else {
        // Concatenation header: length 05, element 00, element length 03, then reference, total
        // and part number counted from 1. Part 2 of 3 with reference 2A gives 0500032A0302. The
        // 16-bit form above uses element 08 with four octets.
        std::snprintf(text, sizeof text, "050003%02X%02X%02X", reference, total & 0xFF,
                      (i + 1) & 0xFF);
      }
      udh = text;
    }
    PendingQueueFile pending =
        segmented ? CreateSarFile(directory, recipient, sar_id, total, i + 1, "req")
                  : CreateUniqueQueueFile(directory, "req");
    if (!pending.valid()) continue;
    const std::string name = platform::BaseNameOf(pending.path());

    // The accounting callback gets pointers to these copies. Only the route it answers is read
    // back; sender, recipient and options in the queue file come from the original values.
    std::string to(recipient);
    std::string from(called);
    std::string options(smpp_options);
    std::string answered_route;
    SmsAccountingMessage message;
    message.account = kReplyUser;
    message.recipient = &to;
    message.sender = &from;
    message.binary = file.binary;
    message.udh = udh;
    message.data = file.data;
    message.requested_route = route;
    message.smpp_options = &options;
    SmsAccountingEvent event;
    event.message_id = name;
    event.route = &answered_route;
    SMSAccountingCallback("SMSSend", message, event);
    // A route answered by the callback overrides the requested one; if both are empty, the
    // SMSCRoute line is left out.
    const std::string smsc_route = answered_route.empty() ? std::string(route) : answered_route;

    std::string content = "[SMS]\r\n";
    AppendQueueFileLine(content, "SubmittedBy", "Auto-response to " + std::string(recipient));
    content += "SubmitUser=localsystem-2way\r\n";
    if (!called.empty()) AppendQueueFileLine(content, "Sender", called);
    AppendQueueFileLine(content, "PhoneNumber", recipient);
    if (file.text) {
      AppendQueueFileTextLine(content, "Data", file.data);
    } else {
      AppendQueueFileLine(content, "Data", file.data);
    }
    if (!udh.empty()) AppendQueueFileLine(content, "UDH", udh);
    content += "pid=00\r\n";
    AppendQueueFileLine(content, "dcs", Hex2(file.dcs));
    if (file.binary) content += "Binary=1\r\n";
    if (!smsc_route.empty()) AppendQueueFileLine(content, "SMSCRoute", smsc_route);
    if (!smpp_options.empty()) AppendQueueFileLine(content, "SMPPOptions", smpp_options);
    const std::string path = pending.path();
    // Counting and reporting follow a successful commit, so the queue counter and the returned
    // paths cover only files that were really written.
    if (!CommitQueueFile(pending, content)) continue;
    IncrementStatsCounter(kCounterSmsQSize, 1);
    written.push_back(path);
  }
  return written;
}

void QueueFailureReceipt(int fd, std::string_view queue_file_path, std::string_view interface_name,
                         std::string_view submit_user, std::string_view sender,
                         std::string_view recipient, uint32_t error_code, std::string_view data) {
  time_t created = GetQueueFileFirstQueuedTime(fd);
  if (created <= 0) created = time(nullptr);
  PendingQueueFile file = CreateUniqueQueueFile(GetSmsInQueueDirectory(), "REC");
  if (!file.valid()) return;

  const std::string id = FileStem(queue_file_path);
  struct tm submitted {};
  struct tm done {};
  time_t now = time(nullptr);
  localtime_r(&created, &submitted);
  localtime_r(&now, &done);
  char status[160];
  std::snprintf(status, sizeof status, " stat:REJECTD err:%03X text:", error_code & 0xFFFu);
  std::string text = "id:" + id + " sub:001 dlvrd:000 submit date:" + TwoDigitDate(submitted) +
                     " done date:" + TwoDigitDate(done) + status;
  text.append(data.substr(0, 19));

  std::string options;
  std::string validity;
  std::string service_type;
  if (Settings().accounting_extended) {
    std::string to(sender);
    std::string from(recipient);
    SmsAccountingMessage message;
    message.recipient = &to;
    message.sender = &from;
    message.data = text;
    message.smpp_options = &options;
    message.validity = &validity;
    message.service_type = &service_type;
    SmsAccountingEvent event;
    event.receipt_message_id = id;
    event.receipt_message_id_orig = id;
    event.interface_name = interface_name;
    SMSAccountingCallback("SMSIN", message, event);
  }

  std::string content = "[SMS-IN]\r\n";
  if (!interface_name.empty()) AppendQueueFileLine(content, "ModemName", interface_name);
  if (!submit_user.empty()) AppendQueueFileLine(content, "RouteToLocalUser", submit_user);
  AppendQueueFileLine(content, "Sender", recipient);
  AppendQueueFileLine(content, "PhoneNumber", sender);
  AppendQueueFileTextLine(content, "Data", text);
  content += "Binary=0\r\nReceiptFailed=Yes\r\n";
  AppendQueueFileLine(content, "ReceiptMessageId", id);
  if (!service_type.empty()) AppendQueueFileLine(content, "ServiceType", service_type);
  if (!validity.empty()) AppendQueueFileLine(content, "Validity", validity);
  if (!options.empty()) AppendQueueFileLine(content, "SMPPOptions", options);
  if (!CommitQueueFile(file, content)) return;
  IncrementStatsCounter(kCounterSmsInQSize, 1);
  LogInMessage(recipient, interface_name, sender, false, 0, 0, {}, text, id, id);
}
