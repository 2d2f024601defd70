/*
 * Turns a delivery or read report into WSP pushes for phones, one per matching recipient entry.
 * PhoneReportsBranch walks the call's entries, reduces each to a normalised number and an MMS
 * version, and picks a builder by report kind and version. The PDU a builder returns is hex-coded
 * behind the push header and handed to SendPhoneNotification. For a read report to a version 1.0
 * phone, files are written first, because that push carries only a URL for fetching the message.
 * Two things are carried from one recipient to the next: the call's message number, which the
 * first stored message uses up, and ctx.records, which is put back after each send.
 */
#include "relay/deliver/phone_reports.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>
#include <vector>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "quendal/ini_file.h"
#include "queue/queue_file.h"
#include "relay/core/address_match.h"
#include "relay/core/relay_accounts.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/stored_message.h"
#include "relay/deliver/phone_notification.h"
#include "relay/dll/tolvex_dll.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "text/date_format.h"
#include "text/text_compare.h"
#include "wap/wsp_codec.h"

namespace {

constexpr const char* kTag = "DeliverMMSMessage";
// Serves both as the size limit for looking up a header and as the ceiling for appending copies.
// Text fields built here are not measured against it, so a PDU may grow beyond it.
constexpr size_t kWorkBuffer = 2048;
constexpr std::string_view kMmsType = "application/vnd.wap.mms-message";

std::span<const uint8_t> Bytes(std::string_view pdu) {
  return {reinterpret_cast<const uint8_t*>(pdu.data()), pdu.size()};
}

// Appends two characters per byte, high nibble first, so 0x8C becomes "8C". Text already in hex
// stays in front, which lets a push header and its PDU share one string.
void AppendHex(std::string& hex, const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  for (uint8_t b : bytes) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 15]);
  }
}

// The copy starts with the header's code byte, so it can be appended to another PDU unchanged. For
// a text header, size() > 2 therefore means a code, a NUL and at least one character.
bool Copy(std::string_view pdu, uint8_t code, std::vector<uint8_t>& out) {
  return FindWspHeader(Bytes(pdu), code, out, kWorkBuffer);
}

// A copy that fits the room the work buffer has left.
void AppendCopy(std::vector<uint8_t>& out, const std::vector<uint8_t>& copy) {
  if (out.size() + copy.size() <= kWorkBuffer) out.insert(out.end(), copy.begin(), copy.end());
}

void AppendText(std::vector<uint8_t>& out, uint8_t code, std::string_view text) {
  out.push_back(code);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// "12345" becomes "12345/TYPE=PLMN". A mail address, an address that already has a type, and an
// empty string come back unchanged, so applying it twice does no harm.
std::string WithPlmn(std::string address) {
  if (!address.empty() && address.find('@') == std::string::npos &&
      FindNoCasePlain(address, "/TYPE=") == std::string::npos) {
    address += "/TYPE=PLMN";
  }
  return address;
}

std::string CutAtType(std::string text) {
  const size_t type = FindNoCasePlain(text, "/TYPE=");
  if (type != std::string::npos) text.resize(type);
  return text;
}

std::string WithHost(std::string id) {
  const std::string host = GetHostName();
  if (id.find('@') == std::string::npos && !host.empty()) id += "@" + host;
  return id;
}

void AppendFrom(std::vector<uint8_t>& out, const std::string& from) {
  out.push_back(0x89);
  // The 2 counts the 0x80 token (address present) and the closing NUL, which both belong to the
  // value. A 28-character address gives 30 and fits one length byte; 29 characters give 31,
  // written as 0x1F followed by the uintvar 0x1F.
  const size_t length = from.size() + 2;
  if (length <= 30) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(0x1F);
    EncodeUintvar(static_cast<uint32_t>(length), out);
  }
  out.push_back(0x80);
  out.insert(out.end(), from.begin(), from.end());
  out.push_back(0);
}

void AppendNow(std::vector<uint8_t>& out, bool debug_time) {
  const time_t now = time(nullptr);
  // time() returns -1 on failure; the Date header is then left out instead of carrying a
  // meaningless value.
  if (now <= 0) return;
  out.push_back(0x85);
  EncodeLongInteger(static_cast<uint32_t>(now), out);
  if (debug_time) {
    struct tm utc {};
    gmtime_r(&now, &utc);
    DebugLogF("DebugTime", "%02u/%02u/%02u %02u:%02u:%02u - %08X", utc.tm_mon + 1, utc.tm_mday,
              utc.tm_year % 100, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned>(now));
  }
}

// The text of a copied text header ("code text NUL"), empty when it has no value.
std::string CopiedText(const std::vector<uint8_t>& copy, size_t limit) {
  std::string text;
  for (size_t i = 1; i < copy.size() && copy[i] != 0 && text.size() < limit; ++i) {
    text += static_cast<char>(copy[i]);
  }
  return text;
}

// A plain-text application id of the report, at most 99 characters.
std::string ApplicText(std::string_view pdu, uint8_t code) {
  std::vector<uint8_t> copy;
  // A first value byte outside 0x20 to 0x7F means the value is not plain text, for instance a
  // short integer or a length-prefixed form, and gives an empty id.
  if (!Copy(pdu, code, copy) || copy.size() < 2 || copy[1] < 0x20 || copy[1] > 0x7F) return {};
  return CopiedText(copy, 99);
}

struct PhoneTarget {
  size_t index = 0;
  std::string recipient;  // the entry's address as written, cut at "/TYPE="
  std::string phone;      // normalised, cut at "/TYPE="
  // The version byte as it stands in the PDU: the low four bits hold the minor number, so 0x90 is
  // 1.0 and 0x92 is 1.2.
  uint8_t version = 0x90;
};

// The national form of To and From, for read reports whose sender and phone recipients are
// all of the home country.
bool UseLocalNumbers(const DeliveryContext& ctx) {
  const RelaySettings& s = RelaySettingsRecord();
  if (!s.msisdn_header_convert_to_local_number || s.msisdn_header_default_country_code.empty()) {
    return false;
  }
  // The answer holds for the whole call: one foreign number, or one real recipient without the
  // PLMN type, keeps every number of the report in its usual form. Empty and display-only entries
  // have no say.
  if (!IsLocalCountryNumber(CutAtType(ctx.args.sender))) return false;
  for (const std::string& entry : ctx.args.recipients) {
    if (entry.empty() || StartsWithNoCase(entry, "D-TO:") || StartsWithNoCase(entry, "D-CC:")) {
      continue;
    }
    if (FindNoCasePlain(entry, "/TYPE=PLMN") == std::string::npos) return false;
    if (!IsLocalCountryNumber(RecipientOfEntry(entry))) return false;
  }
  return true;
}

// The text in what goes only to the debug log. With convert false the number passes through
// untouched and nothing is logged.
std::string Local(const std::string& number, bool convert, const char* what) {
  if (!convert) return number;
  const std::string local = MakeLocalNumber(number);
  DebugLog("ThreadProcessConnection", what);
  DebugLog("ThreadProcessConnection", local);
  return local;
}

std::vector<uint8_t> DeliveryIndFor(const DeliveryContext& ctx, const PhoneTarget& t) {
  const MmsDeliveryArgs& a = ctx.args;
  std::vector<uint8_t> pdu = {0x8C, 0x86, 0x8D, t.version};
  AppendText(pdu, 0x8B, a.message_id.empty() ? WithHost(a.store_id) : a.message_id);
  AppendText(pdu, 0x97, WithPlmn(a.display_sender));
  AppendNow(pdu, false);
  std::vector<uint8_t> copy;
  // The delivery status is copied from the report; when the report has none, the header is simply
  // absent, with no default put in its place.
  if (Copy(a.pdu, 0x95, copy)) AppendCopy(pdu, copy);
  return pdu;
}

std::vector<uint8_t> ReadOrigIndFor(const DeliveryContext& ctx, const PhoneTarget& t, bool local) {
  const MmsDeliveryArgs& a = ctx.args;
  std::vector<uint8_t> pdu = {0x8C, 0x88, 0x8D, t.version};
  std::vector<uint8_t> copy;
  if (Copy(a.pdu, 0x8B, copy) && copy.size() > 2) AppendCopy(pdu, copy);
  AppendText(pdu, 0x97, WithPlmn(Local(t.phone, local, "Converted recipient to local number")));
  // The local form is made from a.sender, the address UseLocalNumbers tested, and not from
  // display_sender, which is preferred when no conversion takes place.
  const std::string from =
      local ? Local(CutAtType(a.sender), true, "Converted sender to local number")
            : (a.display_sender.empty() ? a.sender : a.display_sender);
  AppendFrom(pdu, WithPlmn(from));
  // The report's own Date is kept when it has one; the current time is only the fallback.
  if (Copy(a.pdu, 0x85, copy) && copy.size() > 2) {
    AppendCopy(pdu, copy);
  } else {
    AppendNow(pdu, false);
  }
  if (Copy(a.pdu, 0x9B, copy)) {
    AppendCopy(pdu, copy);
  } else {
    // A report that gives no Read-Status is passed on with 0x80, which means read.
    pdu.insert(pdu.end(), {0x9B, 0x80});
  }
  return pdu;
}

// Number 0x1A2B stored on 5 March 2024 at 14 hours gives "20240305/14/00001A2B". These 20
// characters are the form ReportedMessageSubject accepts, and they also serve as the file path
// below the data directory.
std::string StoreIdFor(uint32_t number, const platform::LocalTime& now) {
  char id[32];
  std::snprintf(id, sizeof id, "%04d%02d%02d/%02d/%08X", now.year, now.month, now.day, now.hour,
                number);
  return id;
}

const char* VersionLabel(uint8_t v) {
  return v == 0x91 ? "1.1" : v == 0x92 ? "1.2" : v == 0x93 ? "1.3" : "1.0";
}

// The stored "Read:" message for a 1.0 phone and its notification. *number is the message
// number the next stored read message of the call may take (0: draw a fresh one).
void StoreReadMessage(DeliveryContext& ctx, const PhoneTarget& t, bool local, uint32_t* number) {
  const MmsDeliveryArgs& a = ctx.args;
  const RelaySettings& s = RelaySettingsRecord();
  const std::string data = GetTolvexDataDirectory();
  const platform::LocalTime now = platform::LocalTimeNow();

  std::vector<uint8_t> copy;
  std::string reported_id;
  if (Copy(a.pdu, 0x8B, copy) && copy.size() > 2) reported_id = CopiedText(copy, 1023);
  // When the reported message has no readable record, the subject is just "Read: " with nothing
  // behind it.
  const std::string subject = "Read: " + ReportedMessageSubject(reported_id);
  const std::string from =
      WithPlmn(local ? Local(CutAtType(a.sender), true, "Converted sender to local number")
                     : (a.display_sender.empty() ? a.sender : a.display_sender));
  const std::string to = WithPlmn(Local(t.phone, local, "Converted recipient to local number"));

  // Each stored read message gets a file of its own: the first the call's number, any
  // further one (or one whose name is taken) a fresh number; never over another file.
  std::string store_id;
  std::string path;
  uint32_t id_number = 0;
  bool written = false;
  // Only a name that is already taken leads to another try, at most eight in all; any other write
  // error ends the loop. The call's number is cleared as soon as it is tried, so the next attempt,
  // or the next recipient, draws a fresh one.
  for (int attempt = 0; attempt < 8 && !written; ++attempt) {
    id_number = *number != 0 ? *number : GetNextUniqueId();
    *number = 0;
    store_id = StoreIdFor(id_number, now);
    // The first 8 characters are the day directory and the first 11 the hour directory inside it,
    // so the day has to be created first.
    platform::MakeDirectory(data + store_id.substr(0, 8));
    platform::MakeDirectory(data + store_id.substr(0, 11));
    path = data + store_id + ".MMS";

    std::vector<uint8_t> pdu = {0x8C, 0x84, 0x8D, t.version};
    AppendText(pdu, 0x8B, WithHost(store_id));
    if (Copy(a.pdu, 0x85, copy)) {
      AppendCopy(pdu, copy);
    } else {
      AppendNow(pdu, true);
    }
    AppendFrom(pdu, from);
    AppendText(pdu, 0x97, to);
    AppendText(pdu, 0x96, subject);
    // Message class auto, then Content-Type multipart/mixed (0x84 0xA3), which must come last
    // because the body follows it directly. The body says one part with one byte of part headers;
    // the data length comes next, then 0x83 for text/plain, then the text.
    pdu.insert(pdu.end(), {0x8A, 0x83, 0x84, 0xA3, 0x01, 0x01});
    // substr(6) drops the six characters of "Read: ", so the body shows the bare subject.
    const std::string text = "Message read:  " + subject.substr(6) + "\r\n" + FormatLocalDate() +
                             " @ " + FormatLocalTime();
    EncodeUintvar(static_cast<uint32_t>(text.size()), pdu);
    pdu.push_back(0x83);
    pdu.insert(pdu.end(), text.begin(), text.end());

    platform::WholeFileOptions options;
    // Makes the write fail with EEXIST on a taken name, which is what the retry loop relies on.
    options.replace_existing = false;
    int error = 0;
    written = platform::WriteWholeFile(
        path, std::string_view(reinterpret_cast<const char*>(pdu.data()), pdu.size()), options,
        &error);
    if (!written && error != EEXIST) break;
  }
  if (!written) {
    std::fprintf(stderr, "Error creating file %s\r\n", path.c_str());
    DebugLogF(kTag, "Error creating file %s", path.c_str());
    return;
  }
  WriteMessageIni(store_id, from.empty() ? a.sender : CutAtType(from), subject, a.message_id,
                  ApplicText(a.pdu, 0xB8), ApplicText(a.pdu, 0xB7), false);
  // The address as written, not the normalised number, is the key here, in the version section and
  // in the content location, so all three name the recipient alike.
  SetRecipientPending(store_id, t.recipient);
  // The version goes into the read message's own record, where its retrieval looks; the call's
  // store id names the reported message (or another centre's id), not this file.
  AppendRecipientSections(store_id, "\r\n[Recipient MMS Version]\r\n" + t.recipient + "=" +
                                        VersionLabel(t.version) + "\r\n");

  std::vector<uint8_t> ind = {0x8C, 0x82};
  char tid[16];
  if (s.compact_mms_url) {
    // The compact form keeps the low 12 bits as three hex digits: 0x1A2B gives "A2B" instead of
    // "00001A2B".
    std::snprintf(tid, sizeof tid, "%03X", id_number & 0xFFF);
  } else {
    std::snprintf(tid, sizeof tid, "%08X", id_number);
  }
  AppendText(ind, 0x98, tid);
  ind.insert(ind.end(), {0x8D, t.version});
  if (!s.short_mms_notification && !s.mms_notification_no_sender) AppendFrom(ind, from);
  if (!s.short_mms_notification && !s.mms_notification_no_subject && Copy(a.pdu, 0x96, copy) &&
      copy.size() > 2) {
    AppendCopy(ind, copy);
  }
  // Message class auto, a fixed size of 500 (0x01F4) that is not measured from the stored file,
  // and a relative expiry of 0x093A80 = 604800 seconds, which is seven days.
  ind.insert(ind.end(),
             {0x8A, 0x83, 0x8E, 0x02, 0x01, 0xF4, 0x88, 0x05, 0x81, 0x03, 0x09, 0x3A, 0x80});
  AppendText(ind, 0x83,
             BuildContentLocation(ctx.notify_host, NotificationWebPort(), store_id, t.recipient,
                                  s.compact_mms_url));

  PhoneNotification n;
  n.entry_index = t.index;
  n.phone = t.phone;
  n.recipient = t.recipient;
  n.push_tid = NextPushTransactionId();
  n.push_hex = ReportPushHeaderHex(n.push_tid, s.nokia3510_compatible);
  AppendHex(n.push_hex, ind);
  n.log_kind = "MMSIN-ReadReport";
  n.accounting_kind = "MMSReadReport";
  SendPhoneNotification(ctx, n);
}

}  // namespace

std::string ReportPushHeaderHex(uint8_t push_tid, bool text_type) {
  char head[8];
  std::snprintf(head, sizeof head, "%02X06", push_tid);
  std::string hex = head;
  // The byte after the Push type is the length of the headers that follow. The text form has 31
  // characters, a NUL and the two bytes AF84: 34, or 0x22. The short form has BE and AF84: 3.
  // Transaction id 5 with the short form gives "050603BEAF84".
  if (text_type) {
    hex += "22";
    std::vector<uint8_t> type(kMmsType.begin(), kMmsType.end());
    type.push_back(0);
    AppendHex(hex, type);
  } else {
    hex += "03BE";
  }
  return hex + "AF84";
}

std::string ReportedMessageSubject(std::string_view message_id) {
  const std::string_view id = message_id.substr(0, message_id.find('@'));
  // Only an id of the store's own form names a record: nothing else reaches the file system.
  if (id.size() != 20) return {};
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Positions 8 and 11 must be slashes, the date and hour before them decimal digits, and the
    // last eight characters hex digits.
    const bool ok = (i == 8 || i == 11) ? c == '/'
                    : i < 11            ? (c >= '0' && c <= '9')
                                        : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return {};
  }
  const std::string ini = GetTolvexDataDirectory() + std::string(id) + ".INI";
  return quendal::IniGetString(ini, "Message", "Subject", "", 1024);
}

void PhoneReportsBranch(DeliveryContext& ctx) {
  const MmsDeliveryArgs& a = ctx.args;
  const RelaySettings& s = RelaySettingsRecord();
  const bool read_report = ctx.pdu_kind == MmsPduKind::kReadReport;
  // Settled once before the loop, so every recipient of the call gets the same number form.
  // Delivery reports never use the local form.
  const bool local = read_report && UseLocalNumbers(ctx);
  uint32_t next_number = a.message_number;
  // A report push adds no lines to the call's record, whatever the transport.
  const DeliveryRecordBuffers saved = ctx.records;
  for (size_t i = 0; i < a.recipients.size(); ++i) {
    std::string_view entry = a.recipients[i];
    if (StartsWithNoCase(entry, "D-TO:") || StartsWithNoCase(entry, "D-CC:")) continue;
    for (std::string_view prefix : {"TO: ", "CC: ", "BCC: "}) {
      if (StartsWithNoCase(entry, prefix)) {
        entry.remove_prefix(prefix.size());
        break;
      }
    }
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    // Cut to 511 characters before the type is looked for, so an entry whose "/TYPE=PLMN" lies
    // beyond that point is passed over.
    const std::string copy(entry.substr(0, 511));
    if (copy.empty() || FindNoCasePlain(copy, "/TYPE=PLMN") == std::string::npos) continue;

    PhoneTarget t;
    t.index = i;
    t.version = s.default_mms_version;
    t.recipient = CutAtType(copy);
    t.phone = t.recipient;
    NormalizePhoneNumber(a.sender, t.phone);
    t.phone = CutAtType(t.phone);
    unsigned char record[TOLVEX_RECORD_SIZE] = {0};
    // The default version from the settings stands unless the phone has a user record; the version
    // then decides which read-report form is used below.
    if (TolvexFindUserRecord(t.phone.c_str(), record)) {
      t.version = relay_accounts::UserMmsVersion(record, t.version);
    }

    // StoreReadMessage sends its own notification, so the rest of the loop body must be skipped or
    // the phone would get a second push.
    if (read_report && t.version <= 0x90) {
      StoreReadMessage(ctx, t, local, &next_number);
      ctx.records = saved;
      continue;
    }
    PhoneNotification n;
    n.entry_index = i;
    n.phone = t.phone;
    n.recipient = t.recipient;
    n.push_tid = NextPushTransactionId();
    std::vector<uint8_t> pdu;
    if (read_report) {
      n.push_hex = ReportPushHeaderHex(n.push_tid, false);
      pdu = ReadOrigIndFor(ctx, t, local);
      n.log_kind = "MMSIN-ReadReport";
      n.accounting_kind = "MMSReadReport";
    } else {
      n.push_hex = ReportPushHeaderHex(n.push_tid, s.nokia3510_compatible);
      pdu = DeliveryIndFor(ctx, t);
      n.log_kind = "MMSIN-DeliveryReport";
      n.accounting_kind = "MMSDeliveryReport";
    }
    AppendHex(n.push_hex, pdu);
    SendPhoneNotification(ctx, n);
    ctx.records = saved;
  }
}
