// Stored message writing: the m-retrieve-conf header block built for retrieval, the submitted
// body behind it, and the [Message] section of the record.
#include "relay/deliver/stored_message_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

#include "mms/mms_headers.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "queue/queue_file.h"
#include "relay/core/address_match.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_settings.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "text/charset.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "wap/wsp_codec.h"

namespace {

// Turns a submitted MMS PDU into the one handed out on retrieval, stores it, and prepares the
// [Message] text of its record. BuildStoredMessagePdu writes new identifying headers, copies
// selected submitted ones, and puts the submitted body behind them unchanged. WriteStoredMessage
// first settles the number form, then builds and commits the file, and only after that fills the
// record section in the context. On failure it sets ctx.failed and leaves the section as it was.
constexpr const char* kTag = "DeliverMMSMessage";
// Limits the header block, not the body: copied headers and recipients that would pass it are left
// out, and building goes on with the next.
constexpr size_t kWorkBuffer = 2048;

// A view of the caller's bytes without a copy, so the PDU must outlive it.
std::span<const uint8_t> Bytes(std::string_view pdu) {
  return {reinterpret_cast<const uint8_t*>(pdu.data()), pdu.size()};
}

// Appends the header copied from pdu when present and when it fits the work buffer.
bool CopyHeader(std::string_view pdu, uint8_t code, std::string& out) {
  std::vector<uint8_t> header;
  const size_t room = out.size() < kWorkBuffer ? kWorkBuffer - out.size() : 0;
  // False means that nothing was appended, which lets callers put a default in place of the
  // header.
  if (!FindWspHeader(Bytes(pdu), code, header, room)) return false;
  out.append(reinterpret_cast<const char*>(header.data()), header.size());
  return true;
}

bool HasHeader(std::string_view pdu, uint8_t code) {
  std::vector<uint8_t> header;
  return FindWspHeader(Bytes(pdu), code, header, kWorkBuffer);
}

void AppendBytes(std::string& out, const std::vector<uint8_t>& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// 89, value length, 80, text and NUL.
void AppendFrom(std::string& out, const std::string& value) {
  out.push_back(static_cast<char>(0x89));
  // Counts the 0x80 byte and the closing NUL with the text: the 14 characters of "+123/TYPE=PLMN"
  // give 16.
  const size_t length = value.size() + 2;
  // One byte can state a length up to 30. The value 31 (0x1F) is the mark that a variable-length
  // integer follows, so a length of 31 is written as 1F 1F.
  if (length <= 30) {
    out.push_back(static_cast<char>(length));
  } else {
    out.push_back(0x1F);
    std::vector<uint8_t> var;
    EncodeUintvar(static_cast<uint32_t>(length), var);
    AppendBytes(out, var);
  }
  out.push_back(static_cast<char>(0x80));
  out += value;
  out.push_back('\0');
}

// Returns how many characters the prefix takes, including the space after the colon. An entry
// without a known prefix gives 0 with both flags false and so counts as To.
size_t EntryPrefix(std::string_view entry, bool* cc, bool* bcc) {
  *cc = false;
  *bcc = false;
  if (StartsWithNoCase(entry, "D-TO: ")) return 6;
  if (StartsWithNoCase(entry, "D-CC: ")) {
    *cc = true;
    return 6;
  }
  if (StartsWithNoCase(entry, "TO: ")) return 4;
  if (StartsWithNoCase(entry, "CC: ")) {
    *cc = true;
    return 4;
  }
  if (StartsWithNoCase(entry, "BCC: ")) {
    *bcc = true;
    return 5;
  }
  return 0;
}

std::string AddressOf(std::string_view entry, size_t prefix) {
  size_t start = prefix;
  while (start < entry.size() && entry[start] == ' ') ++start;
  return std::string(entry.substr(start));
}

// The To/Cc value: retrieval sees phones, never the delivery forms.
std::string RewriteSuffix(std::string address) {
  // The suffix and everything after it, such as a route, give way to the phone form:
  // "+123/TYPE=SMS::r1" becomes "+123/TYPE=PLMN".
  size_t at = FindNoCasePlain(address, "/TYPE=WAPP");
  if (at == std::string::npos) at = FindNoCasePlain(address, "/TYPE=SMSP");
  if (at == std::string::npos) at = FindNoCasePlain(address, "/TYPE=SMS::");
  if (at != std::string::npos) return address.substr(0, at) + "/TYPE=PLMN";
  at = FindNoCasePlain(address, "/TYPE=VASP");
  if (at != std::string::npos) {
    address.resize(at);
    // Checked after the cut, so an @ inside the routes does not count. "a@b/TYPE=VASP:x" becomes
    // "a@b", while "123/TYPE=VASP:x" becomes "123/TYPE=PLMN".
    if (address.find('@') == std::string::npos) address += "/TYPE=PLMN";
  }
  return address;
}

void AppendRecipientHeaders(const DeliveryContext& ctx, bool national, std::string& out) {
  const std::vector<std::string>& list = ctx.args.recipients;
  for (size_t i = 0; i < list.size(); ++i) {
    bool cc = false;
    bool bcc = false;
    const size_t prefix = EntryPrefix(list[i], &cc, &bcc);
    // Bcc recipients must not show up in what the others retrieve.
    if (bcc) continue;
    std::string address = AddressOf(list[i], prefix);
    if (address.empty()) continue;
    // Of equal addresses the last one is written: To and then Cc for the same address leaves the
    // Cc. A later Bcc does not count, or the address would vanish altogether. The comparison uses
    // the addresses before rewriting, so the same number with two different suffixes stays twice.
    bool later = false;
    for (size_t j = i + 1; j < list.size() && !later; ++j) {
      bool jcc = false;
      bool jbcc = false;
      const size_t jprefix = EntryPrefix(list[j], &jcc, &jbcc);
      later = !jbcc && EqualsNoCase(AddressOf(list[j], jprefix), address);
    }
    if (later) continue;
    if (national) {
      // Only the part before the suffix is a number; the suffix is put back unchanged.
      const size_t type = address.find("/TYPE=");
      address = MakeLocalNumber(address.substr(0, type)) +
                (type == std::string::npos ? "" : address.substr(type));
      DebugLog(kTag, "Converted recipient to local number");
      DebugLog(kTag, address);
    }
    address = RewriteSuffix(address);
    // The 2 stands for the header code and the NUL. A recipient that does not fit is passed over,
    // and a shorter one after it may still go in.
    if (out.size() + address.size() + 2 > kWorkBuffer) continue;
    out.push_back(static_cast<char>(cc ? 0x82 : 0x97));
    out += address;
    out.push_back('\0');
  }
}

// The text of a plain-text header value of up to limit characters (empty for other forms).
std::string PlainTextValue(std::string_view pdu, uint8_t code, size_t limit) {
  std::vector<uint8_t> header;
  if (!FindWspHeader(Bytes(pdu), code, header, kWorkBuffer) || header.size() < 2) return {};
  // In this encoding a first byte below 0x20 is a length and one above 0x7F a coded value, so
  // neither is plain text.
  if (header[1] < 0x20 || header[1] > 0x7F) return {};
  std::string text(reinterpret_cast<const char*>(header.data() + 1), header.size() - 1);
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text.substr(0, limit);
}

// A record value: no byte below 0x20, so a submitted text never starts a key of its own.
std::string RecordValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
  }
  return out;
}

}  // namespace

// Decides for the message as a whole: one recipient that is not a local phone number, Bcc
// included, keeps all numbers in their full form. The D-TO and D-CC entries are passed over and
// have no say.
bool IsNationalNumberMode(const DeliveryContext& ctx) {
  const RelaySettings& s = RelaySettingsRecord();
  if (!s.msisdn_header_convert_to_local_number || s.msisdn_header_default_country_code.empty()) {
    return false;
  }
  if (!IsLocalCountryNumber(ctx.args.sender)) return false;
  for (const std::string& entry : ctx.args.recipients) {
    bool cc = false;
    bool bcc = false;
    if (StartsWithNoCase(entry, "D-TO: ") || StartsWithNoCase(entry, "D-CC: ")) continue;
    const std::string address = AddressOf(entry, EntryPrefix(entry, &cc, &bcc));
    const size_t type = FindNoCasePlain(address, "/TYPE=PLMN");
    if (type == std::string::npos) return false;
    if (!IsLocalCountryNumber(address.substr(0, type))) return false;
  }
  return true;
}

std::string BuildStoredMessagePdu(const DeliveryContext& ctx, bool national) {
  const MmsDeliveryArgs& args = ctx.args;
  const RelaySettings& settings = RelaySettingsRecord();
  // Message type (0x8C) with the value for m-retrieve-conf; the type has to lead the PDU.
  std::string out = "\x8C\x84";
  if (!settings.disable_transaction_id) {
    char tid[16];
    // Eight hex digits, zero padded: message number 255 gives 000000FF.
    std::snprintf(tid, sizeof tid, "%08X", args.message_number);
    out.push_back(static_cast<char>(0x98));
    out += tid;
    out.push_back('\0');
  }
  // Any of these three headers raises the version to 1.3, coded as 0x93: the high bit, major 1 in
  // the next three bits and minor 3 in the lower four. Otherwise the configured version stands.
  const bool v13 =
      HasHeader(args.pdu, 0xB7) || HasHeader(args.pdu, 0xB8) || HasHeader(args.pdu, 0xB9);
  out.push_back(static_cast<char>(0x8D));
  out.push_back(static_cast<char>(v13 ? 0x93 : settings.default_mms_version));

  std::string message_id = args.store_id;
  const std::string host = GetHostName();
  // The store id becomes a message id with the host behind an @; without a known host it stays
  // bare.
  if (message_id.find('@') == std::string::npos && !host.empty()) message_id += "@" + host;
  out.push_back(static_cast<char>(0x8B));
  out += message_id;
  out.push_back('\0');

  // The submitted date wins. Failing that the current time is used, and when even that cannot be
  // converted the PDU carries no date.
  if (!CopyHeader(args.pdu, 0x85, out)) {
    const time_t now = platform::FromLocalTime(platform::LocalTimeNow());
    if (now != static_cast<time_t>(-1)) {
      std::vector<uint8_t> date;
      EncodeLongInteger(static_cast<uint32_t>(now), date);
      out.push_back(static_cast<char>(0x85));
      AppendBytes(out, date);
    }
  }

  std::string from = args.display_sender.empty() ? args.sender : args.display_sender;
  if (national) {
    // Converts the sender and not the display sender, because the sender is the number
    // IsNationalNumberMode has checked.
    from = MakeLocalNumber(args.sender);
    DebugLog(kTag, "Converted sender to local number");
    DebugLog(kTag, from);
  }
  // Only a bare number gets the phone suffix; mail addresses and typed addresses stay as they are.
  if (!from.empty() && from.find('@') == std::string::npos &&
      from.find("/TYPE=") == std::string::npos) {
    from += "/TYPE=PLMN";
  }
  AppendFrom(out, from);

  // With ten or more classified recipients no To or Cc is written at all.
  if (ctx.classified_count < 10) AppendRecipientHeaders(ctx, national, out);

  {
    std::vector<uint8_t> subject;
    const size_t room = out.size() < kWorkBuffer ? kWorkBuffer - out.size() : 0;
    // An empty subject is just the code and a NUL, two bytes, and is left out.
    if (FindWspHeader(Bytes(args.pdu), 0x96, subject, room) && subject.size() > 2) {
      AppendBytes(out, subject);
    }
  }
  CopyHeader(args.pdu, 0x8A, out);
  CopyHeader(args.pdu, 0x8F, out);
  CopyHeader(args.pdu, 0x86, out);
  // The request for a read report is passed on only when the setting is on, so that phones are not
  // asked for one otherwise.
  if (settings.enable_read_receipt) CopyHeader(args.pdu, 0x90, out);

  // Every Previously-Sent-By and -Date before the Content-Type, in PDU order.
  const uint8_t* begin = Bytes(args.pdu).data();
  const uint8_t* end = begin + args.pdu.size();
  const uint8_t* body = end;
  for (const uint8_t* p = begin; p < end;) {
    const uint8_t code = *p;
    // The first skip passes the header's code and the second its value.
    const uint8_t* next = SkipWspHeaderValue(SkipWspHeaderValue(p, end), end);
    // Content-Type is the last header of an MMS PDU, so the body begins right after its value.
    // When it is never met, body stays at the end and nothing is appended as content.
    if (code == 0x84) {
      body = next;
      break;
    }
    // These two headers may occur several times, once for each earlier forwarding, which a single
    // lookup by code would not cover.
    if ((code == 0xA0 || code == 0xA1) && out.size() + (next - p) <= kWorkBuffer) {
      out.append(reinterpret_cast<const char*>(p), next - p);
    }
    // A skip that gains no ground ends the walk; otherwise a damaged header would loop for good.
    if (next <= p) break;
    p = next;
  }
  for (uint8_t code : {0xB7, 0xB8, 0xB9, 0xBA, 0xBB}) CopyHeader(args.pdu, code, out);
  // Must be the last header written, since a reader takes what follows it as the body. The default
  // 0xB3 is the code for multipart related content.
  if (!CopyHeader(args.pdu, 0x84, out)) out += "\x84\xB3";
  out.append(reinterpret_cast<const char*>(body), end - body);
  return out;
}

std::string StoredMessageSubject(std::string_view pdu) {
  std::vector<uint8_t> header;
  std::string subject;
  if (FindWspHeader(Bytes(pdu), 0x96, header, kWorkBuffer) && header.size() > 2) {
    const uint8_t* p = header.data() + 1;
    const uint8_t* end = header.data() + header.size();
    // A first byte from 1 to 31 announces a length, a charset and then the text; otherwise the
    // value is the text itself.
    if (*p >= 1 && *p <= 31) {
      std::optional<uint32_t> length;
      if (*p == 0x1F) {
        ++p;
        length = DecodeUintvar(p, end);
      } else {
        length = *p++;
      }
      // A length that is missing or runs past the header is replaced by the header's end, so the
      // text cannot reach beyond the copied bytes.
      const uint8_t* value_end =
          length && *length <= static_cast<size_t>(end - p) ? p + *length : end;
      // The charset comes before the text, so it has to be read first. Without one, 106 stands for
      // UTF-8.
      std::optional<uint32_t> charset = DecodeIntegerValue(p, value_end);
      std::string text(reinterpret_cast<const char*>(p), value_end - p);
      const size_t nul = text.find('\0');
      if (nul != std::string::npos) text.resize(nul);
      // The bytes keep their own charset and are only escaped; the charset's name goes in front,
      // as in a MIME encoded word.
      QuotedPrintableEncode(text);
      subject =
          "=?" + std::string(GetCharsetNameForMibEnum(charset.value_or(106))) + "?Q?" + text + "?=";
    } else {
      subject.assign(reinterpret_cast<const char*>(p), end - p);
      const size_t nul = subject.find('\0');
      if (nul != std::string::npos) subject.resize(nul);
    }
    if (subject.size() > 500) subject.resize(500);
  }
  // Covers an absent subject as well as one that turned out empty.
  if (subject.empty()) subject = TranslateTextMultimediaMessage(50);
  return subject;
}

StoredMessageInfo WriteStoredMessage(DeliveryContext& ctx) {
  StoredMessageInfo info;
  const MmsDeliveryArgs& args = ctx.args;
  std::string path = GetTolvexDataDirectory() + args.store_id + ".MMS";
  // Set before anything can fail, so the caller gets the push id and the number form even when
  // stored stays false.
  info.push_tid = NextPushTransactionId();
  info.national = IsNationalNumberMode(ctx);
  const std::string pdu = BuildStoredMessagePdu(ctx, info.national);

  // Created whole and never over another message's file (a clash is a failure to create);
  // durable through the group commit of the queue writer, so concurrent submissions share
  // their syncs.
  int error = 0;
  PendingQueueFile file;
  // An empty id, or one with ".." in it, leaves the file invalid and takes the same failure path
  // as a file that could not be created.
  if (!args.store_id.empty() && args.store_id.find("..") == std::string::npos) {
    file = CreateNamedQueueFile(path, false, &error);
  }
  if (!file.valid() || !CommitQueueFile(file, pdu)) {
    std::fprintf(stderr, "Error creating file %s\r\n", path.c_str());
    DebugLogF(kTag, "Error creating file %s: %s", path.c_str(), std::strerror(error));
    ctx.failed = true;
    return info;
  }
  // Set only once the file is committed, so the size belongs to a message that is on disk.
  info.stored = true;
  info.size = pdu.size();

  // The [Message] section joins the record's one rewrite at the end of the call.
  std::vector<uint8_t> report;
  const bool delivery_report = FindWspHeader(Bytes(args.pdu), 0x86, report, kWorkBuffer) &&
                               report.size() >= 2 && report[1] == 0x80;
  std::string sender = args.display_sender.empty() ? args.sender : args.display_sender;
  const size_t type = FindNoCasePlain(sender, "/TYPE=");
  if (type != std::string::npos) sender.resize(type);
  std::string& m = ctx.records.message_section;
  // Assigned rather than appended, so earlier content of the section is replaced.
  m = "[Message]\r\n";
  m += "Sender=" + RecordValue(sender) + "\r\n";
  m += "Subject=" + RecordValue(StoredMessageSubject(args.pdu)) + "\r\n";
  m += std::string("DeliveryNotification=") + (delivery_report ? "Yes" : "No") + "\r\n";
  // This key and the two application ids are written only when they have a value; the keys above
  // are present for every message.
  if (!args.message_id.empty()) m += "OriginalMessageID=" + RecordValue(args.message_id) + "\r\n";
  const std::string sender_applic = PlainTextValue(args.pdu, 0xB8, 100);
  const std::string recip_applic = PlainTextValue(args.pdu, 0xB7, 100);
  if (!sender_applic.empty()) m += "SenderApplicID=" + RecordValue(sender_applic) + "\r\n";
  if (!recip_applic.empty()) m += "RecipApplicID=" + RecordValue(recip_applic) + "\r\n";
  return info;
}
