/*
 * Moves an MMS message or report into the route queue for its recipients of type VASP.
 * BuildRouteQueuePdu encodes the PDU anew according to its kind, and BuildRouteQueueEntries
 * divides the routed recipients into groups. WriteEntries stores that one PDU with each group's
 * INI text, then does quotas, counters, logs and accounting for the groups that were written.
 * WriteRouteQueueEntries returns the number of entries written, while RouteQueueBranch works on
 * the engine's context, starts the record write before the queue files and reports a lost group
 * through ctx.failed. The message section is produced for ordinary messages only, not for reports.
 */
#include "relay/deliver/route_handoff.h"

#include <cstdio>
#include <ctime>

#include "logs/user_message_log.h"
#include "mms/mms_headers.h"
#include "queue/vasp_queue_entry.h"
#include "relay/core/address_match.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_counters.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_settings.h"
#include "relay/core/stored_message.h"
#include "relay/deliver/stored_message_writer.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"
#include "wap/wsp_codec.h"

namespace {

constexpr const char* kTag = "DeliverMMSMessage-VASP";
// Header fields beyond this work-buffer size are left out.
constexpr size_t kHeaderRoom = 2048;

enum class Kind { kMessage, kDeliveryReport, kReadReport };

// Looks only at the first two bytes, so the message type must be the first header. Anything else,
// including an empty PDU, counts as an ordinary message. 0x87 is the read report as a phone
// submits it; it leaves here as 0x88.
Kind KindOf(std::span<const uint8_t> pdu) {
  if (pdu.size() >= 2 && pdu[0] == 0x8C) {
    if (pdu[1] == 0x86) return Kind::kDeliveryReport;
    if (pdu[1] == 0x87) return Kind::kReadReport;
  }
  return Kind::kMessage;
}

bool Copy(std::span<const uint8_t> pdu, uint8_t code, std::vector<uint8_t>& out) {
  return FindWspHeader(pdu, code, out, kHeaderRoom);
}

std::string WithPlmn(std::string address) {
  if (!address.empty() && address.find('@') == std::string::npos &&
      FindNoCasePlain(address, "/TYPE=") == std::string::npos) {
    address += "/TYPE=PLMN";
  }
  return address;
}

// An id that already has an "@" is left alone, and without a host name the bare id is returned.
std::string StoreIdWithHost(std::string_view store_id) {
  std::string id(store_id);
  const std::string host = GetHostName();
  if (id.find('@') == std::string::npos && !host.empty()) id += "@" + host;
  return id;
}

// The display sender wins over the account's sender, and a plain number gets the PLMN type.
std::string FromAddress(const RouteHandoffCall& call) {
  return WithPlmn(std::string(call.display_sender.empty() ? call.sender : call.display_sender));
}

void AppendValueLength(std::vector<uint8_t>& out, size_t length) {
  // Lengths up to 30 take one byte; longer ones take 0x1F and a uintvar, so 200 is written as 0x1F
  // 0x81 0x48.
  if (length <= 30) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(0x1F);
    EncodeUintvar(static_cast<uint32_t>(length), out);
  }
}

void AppendText(std::vector<uint8_t>& out, uint8_t code, std::string_view text) {
  out.push_back(code);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

void AppendFrom(std::vector<uint8_t>& out, const std::string& from) {
  out.push_back(0x89);
  // The 2 stands for the 0x80 token in front of the address and the NUL behind it.
  AppendValueLength(out, from.size() + 2);
  out.push_back(0x80);
  out.insert(out.end(), from.begin(), from.end());
  out.push_back(0);
}

void AppendNow(std::vector<uint8_t>& out) {
  const time_t now = time(nullptr);
  if (now <= 0) return;
  out.push_back(0x85);
  EncodeLongInteger(static_cast<uint32_t>(now), out);
}

// Appends a copied header when the work buffer has room for it.
void AppendCopy(std::vector<uint8_t>& out, const std::vector<uint8_t>& copy) {
  if (out.size() + copy.size() <= kHeaderRoom) out.insert(out.end(), copy.begin(), copy.end());
}

// "/TYPE=WAPP" and "/TYPE=SMSP" as PLMN; a route suffix cut from a mail address, else PLMN.
std::string RewriteSuffix(std::string value) {
  for (const char* kind : {"/TYPE=WAPP", "/TYPE=SMSP"}) {
    size_t at = FindNoCasePlain(value, kind);
    // Everything from the type onwards is replaced, including text that follows it.
    if (at != std::string::npos) value = value.substr(0, at) + "/TYPE=PLMN";
  }
  // "12345/TYPE=VASP:r1" becomes "12345/TYPE=PLMN", while "name@host/TYPE=VASP:r1" becomes
  // "name@host". The route name is thus kept out of the To and Cc headers.
  size_t at = FindNoCasePlain(value, "/TYPE=VASP");
  if (at != std::string::npos) {
    value.resize(at);
    if (value.find('@') == std::string::npos) value += "/TYPE=PLMN";
  }
  return value;
}

// The address of an entry after its prefix and blanks; the header code its prefix gives (0 for
// none: unprefixed and Bcc entries).
std::string_view EntryAddress(std::string_view entry, uint8_t* code) {
  struct Prefix {
    std::string_view text;
    uint8_t code;
  };
  static constexpr Prefix kPrefixes[] = {
      {"D-TO:", 0x97}, {"D-CC:", 0x82}, {"TO:", 0x97}, {"CC:", 0x82}, {"BCC:", 0}};
  *code = 0;
  // At most one prefix is removed, since the loop stops at the first match. The blanks behind it
  // are trimmed afterwards, so "TO:12345" and "TO: 12345" give the same address.
  for (const Prefix& p : kPrefixes) {
    if (StartsWithNoCase(entry, p.text)) {
      *code = p.code;
      entry.remove_prefix(p.text.size());
      break;
    }
  }
  while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
  return entry;
}

// Such entries appear in the To and Cc headers of the queued PDU but are not themselves queued,
// counted or accounted.
bool IsDisplayOnly(std::string_view entry) {
  return StartsWithNoCase(entry, "D-TO:") || StartsWithNoCase(entry, "D-CC:");
}

void AppendAddresses(std::vector<uint8_t>& out, const std::vector<std::string>& entries, bool log) {
  for (const std::string& entry : entries) {
    uint8_t code = 0;
    const std::string_view address = EntryAddress(entry, &code);
    // Code 0 covers Bcc and unprefixed entries; leaving them out keeps blind recipients from
    // showing up in the headers others receive.
    if (code == 0) continue;
    std::string value = RewriteSuffix(std::string(address));
    if (log) DebugLog(kTag, entry);
    // The 2 is the header code and the closing NUL. An address that does not fit is skipped by
    // itself, and a shorter one after it may still get in.
    if (out.size() + value.size() + 2 <= kHeaderRoom) AppendText(out, code, value);
  }
}

std::string ReportMessageId(std::span<const uint8_t> pdu) {
  std::vector<uint8_t> copy;
  if (!Copy(pdu, 0x8B, copy) || copy.size() <= 2) return {};
  // Drops the code byte in front and the NUL at the end, leaving the bare id.
  std::string text(copy.begin() + 1, copy.end());
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// A text value of the submitted PDU (plain text-string only), at most limit characters.
std::string TextValue(std::span<const uint8_t> pdu, uint8_t code, size_t limit) {
  std::vector<uint8_t> copy;
  if (!Copy(pdu, code, copy) || copy.size() < 2 || copy[1] < 0x20 || copy[1] > 0x7F) return {};
  std::string text;
  for (size_t i = 1; i < copy.size() && copy[i] != 0 && text.size() < limit; ++i) {
    text += static_cast<char>(copy[i]);
  }
  return text;
}

std::string RecordValue(std::string value) {
  for (char& c : value) {
    // A line break inside a value would start a new line in the INI text and could be read as
    // another key or section, so it becomes a blank.
    if (c == '\r' || c == '\n') c = ' ';
  }
  return value;
}

void WriteMessageSection(const RouteHandoffCall& call, std::string* section) {
  const std::string_view pdu_text(reinterpret_cast<const char*>(call.pdu.data()), call.pdu.size());
  std::string subject = StoredMessageSubject(pdu_text).substr(0, 250);
  // A message without a subject is recorded under a generic translated text, so the field is not
  // left to an empty subject.
  if (subject.empty()) subject = TranslateTextMultimediaMessage(250);
  std::vector<uint8_t> report;
  const bool delivery_report =
      Copy(call.pdu, 0x86, report) && report.size() >= 2 && report[1] == 0x80;
  const std::string applic = TextValue(call.pdu, 0xB7, 100);
  std::vector<uint8_t> probe;
  // The sender's reply id counts only when the message names no application of its own.
  const std::string reply_applic =
      Copy(call.pdu, 0xB7, probe) ? std::string() : TextValue(call.pdu, 0xB8, 100);
  std::string sender(call.display_sender.empty() ? call.sender : call.display_sender);
  // A null section means the record goes straight to its file through WriteMessageIni. Otherwise
  // the same facts are composed as text in the caller's string, and the caller is responsible for
  // writing it.
  if (!section) {
    WriteMessageIni(call.store_id, sender, subject, call.message_id, reply_applic, applic,
                    delivery_report);
    return;
  }
  if (!section->empty()) return;  // the stored message's own section says it already
  const size_t type = FindNoCasePlain(sender, "/TYPE=");
  if (type != std::string::npos) sender.resize(type);
  std::string& m = *section;
  m = "[Message]\r\nSender=" + RecordValue(sender) + "\r\n";
  m += "Subject=" + RecordValue(subject) + "\r\n";
  m += std::string("DeliveryNotification=") + (delivery_report ? "Yes" : "No") + "\r\n";
  if (!call.message_id.empty()) {
    m += "OriginalMessageID=" + RecordValue(std::string(call.message_id)) + "\r\n";
  }
  if (!reply_applic.empty()) m += "SenderApplicID=" + RecordValue(reply_applic) + "\r\n";
  if (!applic.empty()) m += "RecipApplicID=" + RecordValue(applic) + "\r\n";
}

// Senders whose MMS quota counts the routed recipients (gateway "SMS:" users count their own).
bool CountsMmsQuota(std::string_view sender) {
  // An empty sender and the "localsystem-" senders have no quota to count against either. The same
  // test also decides who gets MMS accounting in AccountRecipient.
  return !sender.empty() && !StartsWithNoCase(sender, "SMS:") &&
         !StartsWithNoCase(sender, "localsystem-");
}

void AccountRecipient(const RouteHandoffCall& call, Kind kind, const std::string& entry,
                      const std::string& mms_name, size_t pdu_size) {
  uint8_t code = 0;
  const std::string_view text = EntryAddress(entry, &code);
  const size_t type = FindNoCasePlain(text, "/TYPE=");
  std::string recipient(text.substr(0, type));
  // The 6 is the length of "/TYPE=", so "12345/TYPE=VASP:r1" gives recipient "12345" and suffix
  // "VASP:r1". Without a type the suffix is empty and the whole text is the recipient.
  const std::string suffix(type == std::string_view::npos ? std::string_view()
                                                          : text.substr(type + 6));
  DebugLog(kTag, recipient);
  NormalizePhoneNumber(call.sender, recipient);
  const char* activity = kind == Kind::kReadReport       ? "MMSIN-ReadReport"
                         : kind == Kind::kDeliveryReport ? "MMSIN-DeliveryReport"
                                                         : "MMSIN";
  LogActivity(activity, call.peer, call.sender.empty() ? call.display_sender : call.sender,
              recipient, suffix, mms_name, static_cast<uint32_t>(pdu_size));
  // Gateway users are logged and charged here once per recipient, as SMS sends. Other senders get
  // only the accounting callback, because WriteEntries has already counted their quota for the
  // whole entry.
  if (StartsWithNoCase(call.sender, "SMS:")) {
    const std::string user(call.sender.substr(4));
    WriteUserSmsLog(user, "SendMMS", recipient, call.peer, "unknown", "SendMMS", false, 0, 0, {},
                    {});
    SmsAccountingCallback("SMSSend", user, recipient, "unknown");
    CheckCreditLimit(user, nullptr, 1000, false);  // one credit
    CheckMessageQuota(user, 1, false, nullptr);
  } else if (CountsMmsQuota(call.sender)) {
    // The routes are what follows the first colon of the suffix: "VASP:r1" gives "r1", and a plain
    // "VASP" gives an empty string.
    const size_t colon = suffix.find(':');
    const std::string routes =
        colon == std::string::npos ? std::string() : suffix.substr(colon + 1);
    const char* event = kind == Kind::kReadReport       ? "MMSReadReport"
                        : kind == Kind::kDeliveryReport ? "MMSDeliveryReport"
                                                        : "MMSSend";
    MmsAccountingCallback(
        event, call.sender, recipient, call.store_id, static_cast<uint32_t>(pdu_size), routes,
        IsVaspAccount(call.sender) ? call.display_sender : std::string_view(), call.request);
  }
}

}  // namespace

std::vector<uint8_t> BuildRouteQueuePdu(const RouteHandoffCall& call) {
  const Kind kind = KindOf(call.pdu);
  std::vector<uint8_t> out;
  std::vector<uint8_t> copy;
  static const std::vector<std::string> kNone;
  // A call without a recipient list is treated as an empty one; kNone is static so that the
  // reference stays valid.
  const std::vector<std::string>& entries = call.recipients ? *call.recipients : kNone;
  if (kind == Kind::kDeliveryReport) {
    out = {0x8C, 0x86, 0x8D, 0x90};
    AppendText(out, 0x8B,
               call.message_id.empty() ? StoreIdWithHost(call.store_id) : call.message_id);
    const std::string to = FromAddress(call);
    out.push_back(0x97);
    AppendValueLength(out, to.size() + 1);
    out.insert(out.end(), to.begin(), to.end());
    out.push_back(0);
    if (Copy(call.pdu, 0x85, copy)) {
      AppendCopy(out, copy);
    } else {
      AppendNow(out);
    }
    if (Copy(call.pdu, 0x95, copy)) {
      AppendCopy(out, copy);
    } else {
      // A report that gives no status is queued with 0x81, which means retrieved.
      out.insert(out.end(), {0x95, 0x81});
    }
    return out;
  }
  if (kind == Kind::kReadReport) {
    // The submitted read report changes its type to 0x88, the form sent to the originator, and is
    // marked as version 1.2 whatever version it came with.
    out = {0x8C, 0x88, 0x8D, 0x92};
    if (Copy(call.pdu, 0x8B, copy) && copy.size() > 2) AppendCopy(out, copy);
    AppendFrom(out, FromAddress(call));
    AppendAddresses(out, entries, false);
    if (Copy(call.pdu, 0x85, copy) && copy.size() > 2) {
      AppendCopy(out, copy);
    } else {
      AppendNow(out);
    }
    if (Copy(call.pdu, 0x9B, copy)) {
      AppendCopy(out, copy);
    } else {
      out.insert(out.end(), {0x9B, 0x80});
    }
    return out;
  }
  char number[16];
  std::snprintf(number, sizeof number, "%08X", call.message_number);
  out = {0x8C, 0x80};
  AppendText(out, 0x98, number);
  // Only the presence of one of the application headers matters, as the later lookups overwrite
  // copy. Their presence raises the version from 1.0 to 1.3, since older versions do not define
  // these headers.
  const bool applic =
      Copy(call.pdu, 0xB7, copy) || Copy(call.pdu, 0xB8, copy) || Copy(call.pdu, 0xB9, copy);
  out.insert(out.end(), {0x8D, static_cast<uint8_t>(applic ? 0x93 : 0x90)});
  // An id equal to the store id, or merely starting with it, is the relay's own:
  // "20240305/14/00001A2B@host" for store id "20240305/14/00001A2B". It is then rebuilt from the
  // store id and the current host name; any other id is kept as given.
  const bool own_id = !call.message_id.empty() && !EqualsNoCase(call.message_id, call.store_id) &&
                      !StartsWithNoCase(call.message_id, call.store_id);
  AppendText(out, 0x8B, own_id ? std::string(call.message_id) : StoreIdWithHost(call.store_id));
  if (Copy(call.pdu, 0x85, copy)) {
    AppendCopy(out, copy);
  } else {
    AppendNow(out);
  }
  AppendFrom(out, FromAddress(call));
  // With more than ten entries, display-only ones included, the To and Cc headers are left out
  // altogether, not cut to the first ten.
  if (entries.size() <= 10) AppendAddresses(out, entries, true);
  if (Copy(call.pdu, 0x96, copy) && copy.size() > 2) AppendCopy(out, copy);
  for (uint8_t code : {0x8A, 0x88, 0x87, 0x8F, 0x94, 0x86, 0x90, 0xA2, 0xA3, 0xA4,
                       0x9C, 0x9D, 0x9F, 0x9E, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC}) {
    // The read-report request is dropped when read receipts are switched off, so recipients are
    // not asked for one.
    if (code == 0x90 && !RelaySettingsRecord().enable_read_receipt) continue;
    if (Copy(call.pdu, code, copy)) AppendCopy(out, copy);
  }
  // Content-Type has to be the last header because the body begins right behind it; a header added
  // after this point would be read as part of the body.
  if (Copy(call.pdu, 0x84, copy)) {
    AppendCopy(out, copy);
  } else {
    out.insert(out.end(), {0x84, 0xA3});
  }
  const uint8_t* begin = call.pdu.data();
  const uint8_t* end = begin + call.pdu.size();
  // The body is copied whole; the 2048-byte limit applies to the headers only.
  if (const uint8_t* body = mms::FindMmsBody(begin, end)) out.insert(out.end(), body, end);
  return out;
}

std::vector<RouteQueueEntry> BuildRouteQueueEntries(const RouteHandoffCall& call) {
  const Kind kind = KindOf(call.pdu);
  std::string message_id;
  // A read report is identified by the Message-ID inside its PDU and a delivery report by the id
  // the call gives. Ordinary messages, and reports whose id is empty, use the store id with the
  // host name.
  if (kind == Kind::kReadReport) message_id = ReportMessageId(call.pdu);
  if (kind == Kind::kDeliveryReport) message_id = std::string(call.message_id);
  if (message_id.empty()) message_id = StoreIdWithHost(call.store_id);
  const std::string sender = FromAddress(call);
  const uint32_t most = RelaySettingsRecord().max_recips_per_mms;

  // Starting with one element means a call without routed recipients still yields an entry, with
  // an empty list; WriteEntries therefore checks for that before it counts anything.
  std::vector<RouteQueueEntry> entries(1);
  std::vector<std::vector<std::string>> lines(1);
  if (call.recipients) {
    for (const std::string& entry : *call.recipients) {
      if (IsDisplayOnly(entry)) continue;
      if (FindNoCasePlain(entry, "/TYPE=VASP") != std::string::npos) {
        uint8_t code = 0;
        // The queue line gets the address without its prefix, at most 512 characters, with its
        // route suffix kept. The entry itself keeps the full text, which AccountRecipient takes
        // apart later.
        std::string value(EntryAddress(entry, &code).substr(0, 512));
        entries.back().recipients.push_back(entry);
        lines.back().push_back(std::move(value));
      }
      // A new group is opened as soon as the current one is full: five recipients with a limit of
      // 2 give groups of 2, 2 and 1. A limit of 0 puts all of them in one group.
      if (most != 0 && entries.back().recipients.size() >= most) {
        entries.emplace_back();
        lines.emplace_back();
      }
    }
  }
  // The INI text is built after the split, because it needs the complete list of its group; lines
  // and entries run in step by index.
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].ini = BuildVaspQueueIni(message_id, sender, lines[i]);
  }
  return entries;
}

namespace {

// Writes the call's entries and accounts their recipients; *all (when given) turns false when
// an entry that lists recipients could not be written. The number of entries written.
size_t WriteEntries(const RouteHandoffCall& call, bool* all) {
  const Kind kind = KindOf(call.pdu);
  const std::vector<uint8_t> pdu = BuildRouteQueuePdu(call);
  // A view into pdu, which therefore must not change while the loop runs. Every group is stored
  // with these same bytes.
  const std::string_view bytes(reinterpret_cast<const char*>(pdu.data()), pdu.size());
  const std::vector<RouteQueueEntry> entries = BuildRouteQueueEntries(call);
  size_t written = 0;
  for (const RouteQueueEntry& entry : entries) {
    VaspQueueEntryNames names;
    if (!WriteVaspQueueEntry(AddBulkVaspQueueBucket(), entry.ini, bytes, false, &names)) {
      DebugLogF(kTag, "route queue entry of %s not written; %zu recipients not queued",
                std::string(call.store_id).c_str(), entry.recipients.size());
      if (all && !entry.recipients.empty()) *all = false;
      // A group that was not written is skipped before quota, counters and accounting, so the
      // sender is not charged for it, and the remaining groups are still tried.
      continue;
    }
    ++written;
    const size_t slash = names.mms_path.rfind('/');
    // Logs get the file name without its directories.
    const std::string bare =
        slash == std::string::npos ? names.mms_path : names.mms_path.substr(slash + 1);
    // The entry's recipients count against the sender's quota in one step: the same count as
    // one by one, with one lock of the counter file instead of one per recipient.
    if (CountsMmsQuota(call.sender) && !entry.recipients.empty()) {
      CheckMmsQuota(call.sender, static_cast<uint32_t>(entry.recipients.size()), false, nullptr);
    }
    // So does the received-messages counter: one write of its file for the entry.
    if (!entry.recipients.empty()) {
      IncrementStatsCounter(IsVaspAccount(call.sender) ? kRelayMmsInVasp : kRelayMmsInUser,
                            static_cast<uint32_t>(entry.recipients.size()));
    }
    for (const std::string& recipient : entry.recipients) {
      AccountRecipient(call, kind, recipient, bare, pdu.size());
    }
  }
  return written;
}

}  // namespace

size_t WriteRouteQueueEntries(const RouteHandoffCall& call, std::string* message_section) {
  // Comes before the entries are written; with a null message_section this step writes the
  // message's INI file itself.
  if (KindOf(call.pdu) == Kind::kMessage) WriteMessageSection(call, message_section);
  return WriteEntries(call, nullptr);
}

void RouteQueueBranch(DeliveryContext& ctx) {
  const MmsDeliveryArgs& a = ctx.args;
  // Only the entries classified as routes (and display-only ones, for the To and Cc headers)
  // belong to the queue; an entry the engine emptied is gone.
  std::vector<std::string> entries;
  for (size_t i = 0; i < a.recipients.size(); ++i) {
    if (!a.recipients[i].empty()) entries.push_back(a.recipients[i]);
  }
  RouteHandoffCall call;
  // The call holds a pointer to this local list and a view of the bytes in a.pdu, so both must
  // stay unchanged until WriteEntries has returned.
  call.recipients = &entries;
  call.sender = a.sender;
  call.display_sender = a.display_sender;
  call.peer = a.peer;
  call.message_number = a.message_number;
  call.store_id = a.store_id;
  call.message_id = a.message_id;
  call.pdu = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.pdu.data()), a.pdu.size());
  call.request = a.request_text;
  // Has to fill the section before StartRecordWrite below, which takes the record as it stands. A
  // section that already has text is left as it is.
  if (KindOf(call.pdu) == Kind::kMessage) WriteMessageSection(call, &ctx.records.message_section);
  // The record is complete now: it goes to disk beside the entries' files, not after them.
  StartRecordWrite(ctx);
  bool all = true;
  WriteEntries(call, &all);
  // Recipients left out of the queue are not taken: the submitter hears of the failure and
  // sends again, instead of being told that the message was accepted.
  if (!all) ctx.failed = true;
}
