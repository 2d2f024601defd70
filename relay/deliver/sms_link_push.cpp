// The SMS link: text, coding, segments and the per-file bookkeeping.
#include "relay/deliver/sms_link_push.h"

#include <algorithm>
#include <span>
#include <vector>

#include "logs/user_message_log.h"
#include "platform/file_io.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "relay/core/address_match.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_directories.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_settings.h"
#include "relay/core/sms_segments.h"
#include "relay/deliver/phone_notification.h"
#include "relay/deliver/wap_pages.h"
#include "runtime/debug_log.h"
#include "text/charset.h"
#include "text/text_compare.h"

namespace {

// Sends one recipient a text SMS with a link to the message's page, as one or more "[SMS]" queue
// files. SendSmsLink composes the text, settles its coding and length, and describes each file as
// a LinkFile; LinkWriter adds the lines common to the files, commits them, and logs and accounts
// each one that was committed. The writer lives for one recipient, so its state spans the segments
// and lets a per-message charge fall once. The pending mark and the counters do not depend on
// whether a file could be written.
constexpr const char* kTag = "DeliverMMSMessage";
constexpr size_t kTextMax = 4095;
constexpr int kReferenceTries = 512;

// Cuts UTF-8 text to at most max bytes without splitting a character.
void CutUtf8(std::string& text, size_t max) {
  if (text.size() <= max) return;
  // Steps back over continuation bytes (10xxxxxx) until the cut stands on a lead byte, which then
  // goes with the rest of its character. "a" and a two-byte letter make 3 bytes: with max 2 the
  // cut moves from 2 to 1 and "a" remains.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

// One file of the SMS: the lines after "PhoneNumber=" / "Sender=".
struct LinkFile {
  std::string body;
  bool binary = false;
  uint8_t dcs = 0;
  std::string udh;
  // What the user SMS log gets: readable text for single files and UCS-2 segments, packed hex for
  // GSM segments.
  std::string log_data;
};

// Use one writer per recipient, because accounted_ stands for the whole message. It keeps
// references to the context, the recipient and the phone, which must outlive it.
class LinkWriter {
 public:
  LinkWriter(DeliveryContext& ctx, size_t index, const std::string& recipient,
             const std::string& phone)
      : ctx_(ctx), recipient_(recipient), phone_(phone) {
    const MmsDeliveryArgs& args = ctx.args;
    const RelaySettings& s = RelaySettingsRecord();
    // A sender name goes into the directory choice only for VASP accounts with
    // separate_user_queues on; otherwise the name is empty.
    const bool separate = s.separate_user_queues && IsVaspAccount(args.sender);
    directory_ = GetGatewayQueueDirectory(separate ? std::string_view(args.sender) : "",
                                          static_cast<uint32_t>(index));
    for (const std::string& option : args.options) {
      if (StartsWithNoCase(option, "MMWAPURLOnly=") || StartsWithNoCase(option, "MMWAPTemplate-")) {
        continue;
      }
      std::string line;
      // Bytes below 0x20 are dropped so that an option cannot begin a line of its own:
      // "A=1\r\nB=2" becomes the single line "A=1B=2".
      for (char c : option) {
        if (static_cast<unsigned char>(c) >= 0x20) line.push_back(c);
      }
      options_ += line + "\r\n";
    }
  }

  void Single(const LinkFile& f) {
    PendingQueueFile file = CreateUniqueFile(directory_, "req");
    if (!file.valid()) {
      DebugLogF(kTag, "Unable to create a queue file in %s", directory_.c_str());
      return;
    }
    Commit(file, f);
  }

  // Calls build(reference, n) with n from 1 to count. The files are reserved before any content is
  // built, because every segment's header carries the reference that comes with the reservation.
  // When the reservation fails, nothing is written or charged.
  template <typename Build>
  void Segments(uint32_t count, Build build) {
    std::vector<PendingQueueFile> files;
    uint8_t reference = 0;
    if (!ReserveSegmentFiles(directory_, recipient_, count, kReferenceTries, kTag, files,
                             reference)) {
      return;
    }
    for (uint32_t n = 1; n <= count; ++n) {
      if (files[n - 1].valid()) Commit(files[n - 1], build(reference, n));
    }
  }

 private:
  void Commit(PendingQueueFile& file, const LinkFile& f) {
    const MmsDeliveryArgs& args = ctx_.args;
    std::string content = "[SMS]\r\n";
    AppendQueueFileLine(content, "SubmittedBy", args.submitted_by);
    content += "SubmitUser=localsystem-tolvex\r\n";
    if (!args.sender_override.empty()) AppendQueueFileLine(content, "Sender", args.sender_override);
    AppendQueueFileLine(content, "PhoneNumber", phone_);
    content += f.body + options_;
    const std::string name = platform::BaseNameOf(file.path());
    // A file that fails here is neither logged nor charged. It also leaves accounted_ unset, so
    // the next segment that succeeds takes the per-message charge.
    if (!CommitQueueFile(file, content)) {
      DebugLogF(kTag, "Unable to write %s", name.c_str());
      return;
    }
    LogActivity("MMSIN", args.peer, args.sender.empty() ? args.display_sender : args.sender, phone_,
                args.store_id, name, static_cast<uint32_t>(args.pdu.size()));
    Account(name, f);
  }

  // Picks who pays. Mail origin counts against the recipient's phone and an ordinary sender
  // against itself, both once per message; an "SMS:" user pays for each file. An empty sender or
  // one starting "localsystem-" is not charged unless the message came from mail.
  void Account(const std::string& name, const LinkFile& f) {
    const MmsDeliveryArgs& args = ctx_.args;
    const bool vasp = !args.sender.empty() && IsVaspAccount(args.sender);
    const std::string_view vasp_sender = vasp ? std::string_view(args.display_sender) : "";
    // Read before the flag is set, so it is true for the first committed file only.
    const bool first = !accounted_;
    accounted_ = true;
    if (args.email_origin) {
      if (!first) return;
      CheckMmsQuota(phone_, 1, false, nullptr);
      MmsAccountingCallback("MMSEMail", args.sender.empty() ? args.display_sender : args.sender,
                            phone_, args.store_id, static_cast<uint32_t>(args.pdu.size()), "",
                            vasp_sender, args.request_text);
    } else if (StartsWithNoCase(args.sender, "SMS:")) {
      // A gateway user pays one credit and one quota count per file.
      const std::string user = args.sender.substr(4);
      WriteUserSmsLog(user, "SMSSubmit", phone_, args.peer, name, "SendMMS", true, 0,
                      RelaySettingsRecord().binary_dcs, f.udh, f.log_data);
      SmsAccountingCallback("SMSSend", user, phone_, name);
      CheckCreditLimit(user, nullptr, 1000, false);
      CheckMessageQuota(user, 1, false, nullptr);
    } else if (!args.sender.empty() && !StartsWithNoCase(args.sender, "localsystem-")) {
      if (!first) return;
      CheckMmsQuota(args.sender, 1, false, nullptr);
      MmsAccountingCallback("MMSSend", args.sender, phone_, args.store_id,
                            static_cast<uint32_t>(args.pdu.size()), "", vasp_sender,
                            args.request_text);
    }
  }

  DeliveryContext& ctx_;
  const std::string& recipient_;
  const std::string& phone_;
  std::string directory_;
  std::string options_;
  bool accounted_ = false;
};

}  // namespace

std::string SmsLinkText(const MmsDeliveryArgs& args, std::string_view subject) {
  std::string text = PushSenderText(args);
  if (!text.empty()) text += " - ";
  text += subject;
  CutUtf8(text, kTextMax);
  return text;
}

void SendSmsLink(DeliveryContext& ctx, size_t index, const std::string& recipient,
                 std::string_view extension, std::string_view subject) {
  MmsDeliveryArgs& args = ctx.args;
  // The phone is normalised for the queue files and logs, while the records and the page link keep
  // the recipient as it was given.
  std::string phone = recipient;
  NormalizePhoneNumber(args.sender, phone);
  ctx.records.pending += recipient + "=Pending\r\n";
  ctx.records.versions += recipient + "=1.0\r\n";

  // The link, shortened when the SQL plug-in gives a code.
  std::string link =
      BuildPageUrl(ctx.notify_host, NotificationWebPort(), args.store_id, extension, recipient);
  const size_t path_at = link.find('/', 7);
  std::string code;
  // Any other result, or an empty code, leaves the full link in place.
  if (path_at != std::string::npos && MakeShortUrlCode(link.substr(path_at), code) == 1 &&
      !code.empty()) {
    link = link.substr(0, path_at) + code;
  }

  std::string message = SmsLinkText(args, subject);
  // Text, space and link may take 4095 bytes together. When they do not fit, only the text is cut,
  // since a shortened link would lead nowhere: a link of 60 bytes leaves 4034 for the text.
  if (message.size() + 1 + link.size() < kTextMax + 1) {
    message += " " + link;
  } else {
    CutUtf8(message, kTextMax - 1 - link.size());
    message += " " + link;
  }
  // Must come before the coding is chosen, because that choice depends on the characters the text
  // finally holds.
  ReplaceGreekLookalikes(message, kTextMax + 1);

  const RelaySettings& s = RelaySettingsRecord();
  const SmsSegmentRules c = SmsSegmentRulesOf(s);
  LinkWriter writer(ctx, index, recipient, phone);
  if (UTF8StringRequiresUnicodeEncoding(message)) {
    const std::u16string units = Utf8ToUcs2(message, kUcs2Capacity);
    // The limit is in octets and a UCS-2 unit takes two, so a binary_length of 140 allows 70 units
    // in a single file.
    if (units.size() <= c.binary_length / 2) {
      LinkFile f;
      f.binary = true;
      f.dcs = 8;
      f.log_data = message;
      AppendQueueFileLine(f.body, "Data", HexUcs2Units(units));
      f.body += "pid=0\r\ndcs=08\r\nBinary=1\r\n";
      writer.Single(f);
    } else {
      // Division rounded up: with a capacity of 67, 134 units give 2 segments and 135 give 3. The
      // text is not empty here, so the subtraction cannot wrap.
      const uint32_t count = static_cast<uint32_t>((units.size() - 1) / c.ucs2_capacity + 1);
      writer.Segments(count, [&](uint8_t reference, uint32_t n) {
        const std::u16string_view part =
            std::u16string_view(units).substr(c.ucs2_capacity * (n - 1), c.ucs2_capacity);
        LinkFile f;
        f.binary = true;
        f.dcs = 8;
        f.udh = ConcatUdhText(c, reference, count, n);
        f.log_data = Ucs2ToUtf8(part);
        AppendQueueFileLine(f.body, "Data", HexUcs2Units(part));
        AppendQueueFileLine(f.body, "UDH", f.udh);
        f.body += "pid=0\r\ndcs=08\r\nBinary=1\r\n";
        return f;
      });
    }
  } else {
    const Septets septets = Utf8ToGsm(message, kTextMax);
    // With send_long_messages_as_is the text goes out as one file whatever its length.
    if (s.send_long_messages_as_is || septets.size() <= c.text_length) {
      LinkFile f;
      f.log_data = GsmToUtf8(septets);
      AppendQueueFileTextLine(f.body, "Data", f.log_data);
      f.body += "pid=0\r\ndcs=0\r\nBinary=0\r\n";
      writer.Single(f);
    } else {
      // Escape pairs stay whole: a segment may end one septet early.
      const std::vector<size_t> lengths =
          GsmSegmentLengths(septets, c.gsm_capacity, static_cast<uint32_t>(septets.size()));
      std::vector<size_t> starts;
      // Running sums of the lengths: 153, 152 and 10 give the starts 0, 153 and 305. The position
      // grows before the index moves, so it adds the segment just recorded.
      for (size_t i = 0, pos = 0; i < lengths.size(); pos += lengths[i], ++i) starts.push_back(pos);
      const uint32_t count = static_cast<uint32_t>(lengths.size());
      // Octets of the concatenation header with a 16-bit or an 8-bit reference. Packing needs the
      // number because GSM text resumes on a septet boundary: 6 octets are 48 bits and need one
      // fill bit, 7 octets are 56 bits and need none.
      const size_t udh_octets = c.wide_reference ? 7 : 6;
      writer.Segments(count, [&](uint8_t reference, uint32_t n) {
        const std::span<const uint8_t> part(septets.data() + starts[n - 1], lengths[n - 1]);
        LinkFile f;
        f.binary = true;
        f.udh = ConcatUdhText(c, reference, count, n);
        f.log_data = PackSeptetsToHex(part, udh_octets);
        AppendQueueFileLine(f.body, "UDH", f.udh);
        AppendQueueFileLine(f.body, "Data", f.log_data);
        f.body += "pid=0\r\ndcs=0\r\nBinary=1\r\n";
        return f;
      });
    }
  }
  // Counted once per recipient, however many segments were written.
  IncrementStatsCounter(!args.sender.empty() && IsVaspAccount(args.sender) ? 1 : 0, 1);
  IncrementStatsCounter(2, 1);
}
