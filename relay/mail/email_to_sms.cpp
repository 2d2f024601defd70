// Mail to text SMS: the template text, GSM 7-bit or UCS-2 coding, segments and bookkeeping.
#include "relay/mail/email_to_sms.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>

#include "logs/user_message_log.h"
#include "mime/relay_charsets.h"
#include "mms/mms_tokens.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "relay/core/address_match.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_counters.h"
#include "relay/core/relay_directories.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_settings.h"
#include "relay/core/sms_segments.h"
#include "runtime/debug_log.h"
#include "text/charset.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_format.h"
#include "text/text_search.h"
#include "text/value_rules.h"

namespace {

constexpr const char* kTag = "EmailToSMS";
constexpr const char* kDefaultTemplate = "@@FromAddress@@ /@@Subject@@ /@@Text@@";
// Longest sender name, address, subject and charset name in bytes, so that these fields leave room
// for the text in the message.
constexpr size_t kFieldMax = 99;
// The joined text parts stop at this many bytes, before the template is filled in.
constexpr size_t kTextMax = 4095;
constexpr size_t kMessageCapacity = 4096;
constexpr size_t kSeptetMax = 4095;
// Handed to ReserveSegmentFiles as the limit of its tries; when it gives up, WriteSegments writes
// nothing and returns 0.
constexpr int kReferenceTries = 512;

// Lines of the header file, CR and LF dropped.
std::vector<std::string> HeaderLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text;
  // An unreadable header file gives no lines, and BuildEmailSmsText then fills the template with
  // empty fields.
  if (!platform::ReadWholeFile(path, text, 4 << 20)) return lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line break still counts; start then moves past the end and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

const std::string* FirstLine(const std::vector<std::string>& lines, std::string_view key) {
  // The first match wins when a header occurs twice. The pointer refers into lines and is good
  // only as long as that vector is unchanged.
  for (const std::string& line : lines) {
    if (StartsWithNoCase(line, key)) return &line;
  }
  return nullptr;
}

std::string Cut(std::string_view text, size_t max) {
  return std::string(CutUtf8(text, max));
}

// The charset named after "charset=" in a part line: quoted, or up to a quote, ";" or blank.
std::string CharsetOf(std::string_view rest) {
  // For "text/plain;charset=utf-8; x" the value ends at the ";" and gives "utf-8". Without a
  // charset the result is empty, and the caller takes the part's bytes as they are.
  size_t at = FindNoCaseEnd(rest, "charset=");
  if (at == kNotFound) return {};
  at = SkipSpaces(rest, at);
  std::string_view value = rest.substr(at);
  if (!value.empty() && value[0] == '"') {
    value.remove_prefix(1);
    value = value.substr(0, value.find('"'));
  } else {
    value = value.substr(0, value.find_first_of("\"; "));
  }
  return std::string(value.substr(0, kFieldMax));
}

// Every control byte becomes a blank; a run of blanks or control bytes right after it goes.
void FoldControlChars(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // "a\r\n\tb" becomes "a b": the CR turns into the blank, and the LF and tab after it go. A
    // blank in front of the control byte was copied already, so "a \nb" keeps two.
    if (static_cast<unsigned char>(text[i]) >= 0x20) {
      out += text[i];
      continue;
    }
    out += ' ';
    size_t j = i + 1;
    if (j < text.size() && static_cast<unsigned char>(text[j]) <= 0x20) {
      while (j < text.size() && static_cast<unsigned char>(text[j]) <= 0x20) ++j;
    }
    // The loop's own increment then lands on j, the first byte after the run.
    i = j - 1;
  }
  text.swap(out);
}

// One queue file to write: its lines after "PhoneNumber=", and what the user's SMS log gets.
struct SmsFile {
  std::string body;  // the data lines, pid, dcs and Binary
  // Decides between "LongText" and "Text" in the user's SMS log.
  bool segment = false;
  bool binary = false;
  uint8_t dcs = 0;
  std::string udh;
  // Readable text for single messages and UCS-2 segments, the packed hex data for GSM segments.
  std::string log_data;
};

// Writes the queue files for one recipient. The caller codes the text and supplies the data lines;
// the class adds the common head, commits the file and does the bookkeeping. It keeps references
// to the request and the recipient, so both must outlive it.
class Writer {
 public:
  Writer(const EmailToSmsRequest& request, const std::string& recipient, size_t index)
      : request_(request), recipient_(recipient) {
    const RelaySettings& s = RelaySettingsRecord();
    // With separate queues a VASP account gets its own directory, looked up by the name after the
    // five characters of "VASP:". Other senders pass an empty name.
    const std::string vasp = s.separate_user_queues && IsVaspAccount(request.vasp_account)
                                 ? request.vasp_account.substr(5)
                                 : std::string();
    directory_ = GetGatewayQueueDirectory(vasp, static_cast<uint32_t>(index));
  }

  // The lines in front of SmsFile::body. "Sender" is left out when there is no override, and a
  // mail without a gateway user is submitted under a fixed user name.
  std::string Head() const {
    std::string head = "[SMS]\r\n";
    if (!request_.sender_override.empty())
      AppendQueueFileLine(head, "Sender", request_.sender_override);
    AppendQueueFileLine(head, "SubmittedBy",
                        "SMTP sender " + request_.sender + " to " + recipient_);
    AppendQueueFileLine(
        head, "SubmitUser",
        request_.submit_user.empty() ? std::string("localsystem-tolvex") : request_.submit_user);
    AppendQueueFileLine(head, "PhoneNumber", recipient_);
    return head;
  }

  // The segments of one message under one reference: every name is reserved before any file
  // is written, and a name a queued file still holds sends the whole set to a fresh reference.
  template <typename Build>
  int WriteSegments(uint32_t count, Build build) {
    std::vector<PendingQueueFile> pending;
    uint8_t reference = 0;
    // The reference is known only once the names are reserved, and the UDH of each segment carries
    // it. That is why the content comes from the build callback afterwards and is not passed in
    // ready.
    if (!ReserveSegmentFiles(directory_, recipient_, count, kReferenceTries, kTag, pending,
                             reference)) {
      return 0;
    }
    int written = 0;
    for (uint32_t n = 1; n <= count; ++n) {
      PendingQueueFile& file = pending[n - 1];
      if (!file.valid()) continue;
      // Segments count from 1, as the UDH does, while pending counts from 0.
      SmsFile sms = build(reference, n);
      if (Commit(file, sms)) ++written;
    }
    return written;
  }

  int WriteSingle(const SmsFile& sms) {
    PendingQueueFile file = CreateUniqueFile(directory_, "req");
    if (!file.valid()) {
      DebugLogF(kTag, "Unable to create a queue file in %s", directory_.c_str());
      return 0;
    }
    return Commit(file, sms) ? 1 : 0;
  }

 private:
  bool Commit(PendingQueueFile& file, const SmsFile& sms) {
    const std::string name = platform::BaseNameOf(file.path());
    // A gateway user gets the SMS log, accounting, credit and quota entries here, once per file.
    // Mails without one leave just the activity line, and ConvertEmailToSms counts them per
    // recipient.
    const bool user = !request_.submit_user.empty();
    LogActivity("SMTPIN", request_.peer, user ? request_.submit_user : request_.sender, recipient_,
                "", name, 0);
    if (user) {
      WriteUserSmsLog(request_.submit_user, "SMSSubmit", recipient_, request_.peer, name,
                      sms.segment ? "LongText" : "Text", sms.binary, 0, sms.dcs, sms.udh,
                      sms.log_data);
      SmsAccountingCallback("SMSSend", request_.submit_user, recipient_, name);
      CheckCreditLimit(request_.submit_user, nullptr, 1000, false);
    }
    const bool ok = CommitQueueFile(file, Head() + sms.body);
    if (!ok) DebugLogF(kTag, "Unable to write %s", name.c_str());
    if (user) CheckMessageQuota(request_.submit_user, 1, false, nullptr);
    return ok;
  }

  const EmailToSmsRequest& request_;
  const std::string& recipient_;
  std::string directory_;
};

}  // namespace

std::string BuildEmailSmsText(const EmailToSmsRequest& request) {
  const std::vector<std::string> lines = HeaderLines(request.header_file);
  std::string from_name, from_address, subject, text;
  if (const std::string* from = FirstLine(lines, "From:")) {
    std::string value = from->substr(5);
    mime::DecodeMimeHeaderWords(value);
    value = Cut(value, 1023);
    from_address = ExtractEMailAddress(value);
    from_name = ExtractDisplayName(value);
    // Without a display name the part before the "@" stands in: "desk@example" gives "desk".
    if (from_name.empty()) from_name = from_address.substr(0, from_address.find('@'));
    from_name = Cut(from_name, kFieldMax);
    from_address = Cut(from_address, kFieldMax);
  }
  if (const std::string* line = FirstLine(lines, "Subject:")) {
    std::string value = line->substr(8);
    mime::DecodeMimeHeaderWords(value);
    value.erase(0, SkipSpaces(value));
    if (!value.empty()) subject = Cut(value, kFieldMax);
  }
  // InboundFile::Convert writes these lines. "0012/body.txt;text/plain;charset=utf-8" splits at
  // the first ";" into the location "0012/body.txt" and the type with its charset; parts of other
  // types add nothing to the text.
  constexpr std::string_view kPart = "X-ZorvatMMS-Content-Location:";
  for (const std::string& line : lines) {
    if (text.size() >= kTextMax) break;
    if (!StartsWithNoCase(line, kPart)) continue;
    std::string_view value = std::string_view(line).substr(kPart.size());
    value.remove_prefix(SkipSpaces(value));
    const size_t semi = value.find(';');
    if (semi == std::string_view::npos) continue;
    std::string_view type = value.substr(semi + 1);
    type.remove_prefix(SkipSpaces(type));
    if (!StartsWithNoCase(type, "text/plain")) continue;
    std::string charset = CharsetOf(type);
    std::string location(value.substr(0, semi));
    TrimTrailingBlanks(location);
    // A location names a file of the decode folder, never a path out of it.
    if (location.empty() || location.find("..") != std::string::npos || location[0] == '/')
      continue;
    std::string part;
    if (!platform::ReadWholeFile(request.decode_dir + location, part, 1 << 20)) continue;
    // The raw bytes are limited to the room that is left before they are converted. Conversion can
    // make them longer, since a one-byte accented letter takes two bytes in UTF-8, so the joined
    // text is cut once more below.
    part.resize(std::min(part.size(), kTextMax - text.size()));
    if (!charset.empty()) mime::ConvertToUtf8(charset, part);
    text += part;
    text = Cut(text, kTextMax);
  }
  // Folding comes before the template is filled in, so it touches the mail's text and leaves the
  // template's own line breaks alone.
  FoldControlChars(text);

  const RelaySettings& s = RelaySettingsRecord();
  std::string message =
      s.email_sms_text_only
          ? std::string("@@Text@@")
          : TolvexIniGetProfileString("TOLVEX", "SMSEMailTemplate", kDefaultTemplate, 4096);
  mms::ReplaceToken(message, "@@FromName@@", from_name, kMessageCapacity);
  mms::ReplaceToken(message, "@@FromAddress@@", from_address, kMessageCapacity);
  mms::ReplaceToken(message, "@@Subject@@", subject, kMessageCapacity);
  // The text goes in last, so a "@@Subject@@" that happens to stand in the mail's body is not
  // replaced.
  mms::ReplaceToken(message, "@@Text@@", text, kMessageCapacity);
  UnescapeLineBreaks(message);
  return message;
}

// Builds one text for the mail, picks one coding for all of it and then writes it for each
// recipient in turn. The UCS-2 branch returns on its own; what follows it is the GSM 7-bit path.
int ConvertEmailToSms(const EmailToSmsRequest& request) {
  std::string message = BuildEmailSmsText(request);
  uint32_t allowed = ParseLeadingNumber(TolvexIniGetProfileString("TOLVEX", "SMSPerEMail", "", 50));
  // A missing, zero or non-numeric setting means one message per mail.
  if (allowed == 0) allowed = 1;
  // Has to run before the coding is chosen: letters replaced here may spare the whole message the
  // change to UCS-2, which holds far fewer characters.
  ReplaceGreekLookalikes(message, kMessageCapacity);
  const RelaySettings& s = RelaySettingsRecord();
  const SmsSegmentRules c = SmsSegmentRulesOf(s);
  const bool ucs2 = UTF8StringRequiresUnicodeEncoding(message);
  const bool vasp = !request.vasp_account.empty();
  const bool user = !request.submit_user.empty();
  int written = 0;

  if (ucs2) {
    const std::u16string units = Utf8ToUcs2(message, kUcs2Capacity);
    for (size_t index = 0; index < request.recipients.size(); ++index) {
      const std::string& recipient = request.recipients[index];
      Writer writer(request, recipient, index);
      // binary_length counts bytes and a unit takes two, hence the half. Text that fits in one
      // message is sent without a UDH.
      if (allowed > 1 && units.size() > c.binary_length / 2) {
        // Rounds up: 150 units at 67 per segment give 149 / 67 + 1 = 3. If only 2 are allowed, the
        // units after the first 134 are not sent.
        const uint32_t count =
            std::min<uint32_t>((units.size() - 1) / c.ucs2_capacity + 1, allowed);
        written += writer.WriteSegments(count, [&](uint8_t reference, uint32_t n) {
          std::u16string_view part =
              std::u16string_view(units).substr(c.ucs2_capacity * (n - 1), c.ucs2_capacity);
          SmsFile sms;
          sms.segment = sms.binary = true;
          sms.dcs = 8;
          sms.udh = ConcatUdhText(c, reference, count, n);
          sms.log_data = Ucs2ToUtf8(part);
          AppendQueueFileLine(sms.body, "Data", HexUcs2Units(part));
          AppendQueueFileLine(sms.body, "UDH", sms.udh);
          sms.body += "pid=0\r\ndcs=08\r\nBinary=1\r\n";
          return sms;
        });
      } else {
        std::u16string_view part = std::u16string_view(units).substr(0, c.binary_length / 2);
        SmsFile sms;
        sms.dcs = 8;
        sms.log_data = Ucs2ToUtf8(part);
        AppendQueueFileLine(sms.body, "Data", HexUcs2Units(part));
        sms.body += "pid=0\r\ndcs=08\r\nBinary=1\r\n";
        written += writer.WriteSingle(sms);
      }
      IncrementStatsCounter(vasp ? kRelayMmsInVasp : kRelayMmsInUser, 1);
      const uint32_t size = static_cast<uint32_t>(units.size());
      if (vasp) {
        CheckMmsQuota(request.vasp_account, 1, false, nullptr);
        MmsAccountingCallback("MMSVASP", request.vasp_account, recipient, "", size, "", "",
                              nullptr);
      } else if (!user) {
        CheckMmsQuota(recipient, 1, false, nullptr);
        MmsAccountingCallback("MMSEMail", request.sender, recipient, "", size, "", "", nullptr);
      }
    }
    return written;
  }

  // The text is cut to what the allowed messages carry: three segments of 153 septets hold 459. A
  // single message has no UDH and so may use the full text_length.
  const size_t limit = allowed == 1 ? c.text_length : allowed * c.gsm_capacity;
  const Septets septets = Utf8ToGsm(message, std::min<size_t>(limit, kSeptetMax));
  // The length of the concatenation header with its length byte: 7 octets for a two-byte
  // reference, 6 for a one-byte one. The packing needs it because septets after a header start on
  // a septet boundary: 48 bits need one fill bit, 56 need none.
  const size_t udh_octets = c.wide_reference ? 7 : 6;
  for (size_t index = 0; index < request.recipients.size(); ++index) {
    const std::string& recipient = request.recipients[index];
    Writer writer(request, recipient, index);
    uint32_t sent = 0;
    if (!s.send_long_messages_as_is && septets.size() > c.text_length) {
      const std::vector<size_t> lengths = GsmSegmentLengths(septets, c.gsm_capacity, allowed);
      std::vector<size_t> starts;
      // Segments need not be equally long, so starts holds a running sum: lengths 153, 153 and 20
      // give starts 0, 153 and 306, and sent becomes 326.
      for (size_t i = 0, pos = 0; i < lengths.size(); pos += lengths[i], ++i) {
        starts.push_back(pos);
        sent += static_cast<uint32_t>(lengths[i]);
      }
      const uint32_t count = static_cast<uint32_t>(lengths.size());
      written += writer.WriteSegments(count, [&](uint8_t reference, uint32_t n) {
        std::span<const uint8_t> part(septets.data() + starts[n - 1], lengths[n - 1]);
        SmsFile sms;
        sms.segment = sms.binary = true;
        sms.udh = ConcatUdhText(c, reference, count, n);
        const std::string hex = PackSeptetsToHex(part, udh_octets);
        sms.log_data = hex;
        AppendQueueFileLine(sms.body, "UDH", sms.udh);
        AppendQueueFileLine(sms.body, "Data", hex);
        sms.body += "pid=0\r\ndcs=0\r\nBinary=1\r\n";
        return sms;
      });
    } else {
      // Also taken for a text over text_length when long messages go as they are: the gateway then
      // gets the whole text in one file as readable text and no UDH.
      SmsFile sms;
      sms.log_data = GsmToUtf8(septets);
      AppendQueueFileTextLine(sms.body, "Data", sms.log_data);
      sms.body += "pid=0\r\ndcs=0\r\nBinary=0\r\n";
      sent = static_cast<uint32_t>(septets.size());
      written += writer.WriteSingle(sms);
    }
    IncrementStatsCounter(vasp ? kRelayMmsInVasp : kRelayMmsInUser, 1);
    if (vasp) {
      CheckMmsQuota(request.vasp_account, 1, false, nullptr);
      MmsAccountingCallback("MMSVASP", request.vasp_account, recipient, "", sent, "", "", nullptr);
    }
    if (!user) {
      CheckMmsQuota(recipient, 1, false, nullptr);
      MmsAccountingCallback("MMSEMail", request.sender, recipient, "", sent, "", "", nullptr);
    }
  }
  return written;
}
