// The inbound mail processor: TOLVEXIN files into MMS, SMS, mailbox copies and relayed mail.
#include "relay/mail/inbound_mail.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "logs/alert_mail.h"
#include "mime/relay_charsets.h"
#include "mime/transfer_encoding.h"
#include "mms/mms_content_gates.h"
#include "mms/mms_file_names.h"
#include "mms/mms_file_rewrite.h"
#include "mms/wsp_relay_tables.h"
#include "platform/dir_walk.h"
#include "platform/event.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/user_store.h"
#include "queue/queue_file.h"
#include "relay/core/address_match.h"
#include "relay/core/mail_queue_files.h"
#include "relay/core/recipient_routing.h"
#include "relay/core/relay_accounts.h"
#include "relay/core/relay_directories.h"
#include "relay/core/relay_frame.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/stored_message.h"
#include "relay/core/vasp_accounts.h"
#include "relay/deliver/delivery_engine.h"
#include "relay/deliver/store_id.h"
#include "relay/mail/email_media.h"
#include "relay/mail/email_to_sms.h"
#include "relay/mail/fix_mms_header.h"
#include "relay/mail/mm4_acknowledgement.h"
#include "relay/mail/smtp_recipients.h"
#include "runtime/debug_log.h"
#include "runtime/directory_tree.h"
#include "runtime/stop_flag.h"
#include "text/content_converters.h"
#include "text/text_compare.h"
#include "text/text_format.h"
#include "text/text_search.h"
#include "text/value_rules.h"

namespace {

constexpr const char* kTag = "ThreadRouteSMTPIn";
constexpr const char* kPartTag = "ParseAttachmentsFromInboundMessage";
// Multipart counts depth from 0, so eight levels are opened and a ninth is skipped with a log
// line. This bounds the recursion a mail can cause.
constexpr int kMaxNesting = 8;
// AddPart drops what comes after this many parts, which bounds the files one mail can make in the
// decode folder.
constexpr size_t kMaxParts = 1000;

// Guards the path string below, which a test may replace while a drain thread reads it. The retry
// delay is a single number, so an atomic is enough for it.
std::mutex g_test_lock;
std::string* g_compiler_for_tests = nullptr;
std::atomic<int> g_retry_delay_for_tests{0};

std::string CompilerProgram() {
  {
    std::lock_guard<std::mutex> hold(g_test_lock);
    if (g_compiler_for_tests) {
      // A test path that cannot be executed gives an empty result and does not fall back to the
      // installed program, so a test can play through a missing compiler.
      return ::access(g_compiler_for_tests->c_str(), X_OK) == 0 ? *g_compiler_for_tests : "";
    }
  }
  std::string path = FindConverterProgram("Harbek", "Harbek", true);
  // Second choice when no native program is found. If this fails too, CompileAndDeliver returns
  // false and the mail is tried again later.
  if (path.empty()) path = FindConverterProgram("HARBEK.EXE", "", false);
  return path;
}

// Scratch space of the conversion. A mail "0012.RFC" uses "0012/" for its parts, "0012.HDR" for
// the description and "0012.MMS" for the compiler's result.
std::string DecodeDir() {
  return MailQueueDirectory(MailQueue::kIn) + "DECODE/";
}

std::string StemOf(const std::string& name) {
  // "0012.RFC" gives "0012", which also names the mail's ".PRG" progress file.
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string Trimmed(std::string_view text) {
  size_t a = text.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return "";
  size_t b = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(a, b - a + 1));
}

// What a mail is, by its X-Mms-Message-Type (or a read receipt's content type).
enum class MailKind { kMessage, kDeliveryReport, kReadReport, kForwardAck, kOtherAck };

// What the first pass finds in one mail.
struct Mail {
  // One list per way out: mms is compiled and delivered, sms becomes text messages, mailboxes get
  // a copy of the mail, and remotes go into one outgoing mail. An address lands in at most one of
  // them.
  std::vector<std::string> mms, sms, mailboxes, remotes;
  std::string sender, subject, submit_user, vasp, sender_override, peer, message_id;
  std::string sender_address, envelope_sender;  // "Sender:", "X-TOLVEX-ENV-MAIL-FROM:"
  // The acknowledgement gets both forms of the ids, the one the peer wrote and the unquoted one.
  std::string message_id_raw;                   // as written; message_id is the unquoted copy
  std::string transaction_id_raw, transaction_id;
  std::string references, status, read_status, request_status, originator_system, message_type;
  std::string applic_id, reply_applic_id, aux_applic_info;
  // Stays a message unless a type header says otherwise; AdjustReports may still change it once
  // every header is known.
  MailKind kind = MailKind::kMessage;
  bool has_subject = false;
  bool ack_wanted = false, delivery_report_wanted = false, read_reply_wanted = false;
  // Only noted during the pass, because the References line that supplies the message id may come
  // later.
  bool notification_type_seen = false;
  bool failure = false, circular = false;  // reported in the MM4 acknowledgement
};

// Acknowledgements coming back name no recipient of their own.
bool IsAcknowledgement(MailKind kind) {
  return kind == MailKind::kForwardAck || kind == MailKind::kOtherAck;
}

bool IsReport(MailKind kind) {
  return kind == MailKind::kDeliveryReport || kind == MailKind::kReadReport;
}

// One envelope recipient into its list.
void AddEnvelopeRecipient(Mail& m, const std::string& raw, bool* system_user_seen) {
  std::string a = raw;
  // A blind copy keeps its "BCC:" prefix in the MMS list, and its address is taken as written.
  if (StartsWithNoCase(a, "BCC:")) {
    std::string address = Trimmed(a.substr(4));
    if (!address.empty() && !IsAcknowledgement(m.kind)) m.mms.push_back("BCC:" + address);
    return;
  }
  a = ExtractEMailAddress(a);
  // The prefix chooses the list and is cut off: "SMS:123" puts "123" into sms, and "WAPP:123" puts
  // "123/TYPE=WAPP" into mms.
  if (StartsWithNoCase(a, "SMS:")) {
    m.sms.push_back(a.substr(4));
  } else if (StartsWithNoCase(a, "LOCALEMAIL:")) {
    m.mailboxes.push_back(a.substr(11));
  } else if (StartsWithNoCase(a, "REMOTEEMAIL:")) {
    m.remotes.push_back(a.substr(12));
  } else if (StartsWithNoCase(a, "WAPP:")) {
    m.mms.push_back(a.substr(5) + "/TYPE=WAPP");
  } else if (StartsWithNoCase(a, "SMSP:")) {
    // Tested after the prefixes, so mailbox copies and relayed mail still go out for an
    // acknowledgement. If the type header follows the envelope lines, the recipients are already
    // in the list, and AdjustReports clears them.
    m.mms.push_back(a.substr(5) + "/TYPE=SMSP");
  } else if (IsAcknowledgement(m.kind)) {
    return;
  } else if (FindNoCasePlain(a, "/TYPE=VASP:") != std::string::npos) {
    m.mms.push_back(a);
  } else {
    // A type given with the address is cut before the phone type is added: "+123/TYPE=PLMN" and
    // "+123" both end as "+123/TYPE=PLMN". VASP addresses left through the branch above with their
    // type intact.
    size_t type = FindNoCasePlain(a, "/TYPE=");
    if (type != std::string::npos) a.resize(type);
    if (a.empty()) return;
    // The system user is no recipient itself. The flag makes FirstPass take the recipients from
    // the To, Cc and Bcc lines that follow.
    if (IsSystemUserName(a)) {
      *system_user_seen = true;
      return;
    }
    m.mms.push_back(a + "/TYPE=PLMN");
    DebugLog(kTag, m.mms.back());
  }
}

// A To/Cc/Bcc address of mail to the system user: only a phone recipient of the MMS.
void AddSystemUserRecipient(Mail& m, const std::string& raw) {
  if (IsAcknowledgement(m.kind)) return;
  std::string a = ExtractEMailAddress(raw);
  size_t type = FindNoCasePlain(a, "/TYPE=");
  if (type != std::string::npos) a.resize(type);
  // Anything that is not a phone number is passed over without a log line.
  if (!a.empty() && IsPhoneNumber(a)) m.mms.push_back(a + "/TYPE=PLMN");
}

// The report requests and application ids of a mail; false when the line is none of them.
bool ReportRequestOrApplicLine(const std::string& line, Mail& m) {
  std::string value;
  if (MailHeaderIs(line, "X-Mms-Delivery-Report:", &value) ||
      MailHeaderIs(line, "Delivery-Report:", &value)) {
    // A yes sets the flag and nothing clears it, so of two contradicting lines the yes wins. The
    // same holds for the read reply.
    if (IsYes(value)) m.delivery_report_wanted = true;
  } else if (MailHeaderIs(line, "X-Mms-Read-Reply:", &value)) {
    if (IsYes(value)) m.read_reply_wanted = true;
  } else if (MailHeaderIs(line, "X-Mms-Applic-ID:", &value)) {
    // These ids are limited to 99 bytes, like the ones ParseEntityHeaders takes from the
    // Content-Type.
    m.applic_id = Trimmed(value).substr(0, 99);
  } else if (MailHeaderIs(line, "X-Mms-Reply-Applic-ID:", &value)) {
    m.reply_applic_id = Trimmed(value).substr(0, 99);
  } else if (MailHeaderIs(line, "X-Mms-Aux-Applic-Info:", &value)) {
    m.aux_applic_info = Trimmed(value).substr(0, 99);
  } else {
    return false;
  }
  return true;
}

// A To/Cc/Bcc display name of a gateway user's mail into the user's address book.
void RememberDisplayName(const Mail& m, const std::string& value) {
  // Works only for address lines that come after the X-TOLVEX-Auth-User line, since the user is
  // not known before that.
  if (m.submit_user.empty() || RelaySettingsRecord().disable_email_full_name_lookup) return;
  const std::string address = ExtractEMailAddress(value);
  const std::string name = ExtractDisplayName(value);
  const size_t at = address.find('@');
  // A name that merely repeats the address or its local part tells nothing: "desk" for
  // "desk@example" is not stored.
  if (name.empty() || at == std::string::npos || EqualsNoCase(name, address) ||
      EqualsNoCase(name, std::string_view(address).substr(0, at))) {
    return;
  }
  AddEMailName(m.submit_user, address, name);
}

// Sorts the type into the few kinds that are treated differently. The test for MM4_forward.RES has
// to precede the general one for MM4 answers, which would match it too. An unknown type counts as
// a normal message.
MailKind KindOfMessageType(std::string_view type) {
  if (EqualsNoCase(type, "MM4_delivery_report.REQ") || EqualsNoCase(type, "m-delivery-ind")) {
    return MailKind::kDeliveryReport;
  }
  if (EqualsNoCase(type, "MM4_read_reply_report.REQ") || EqualsNoCase(type, "m-read-orig-ind") ||
      EqualsNoCase(type, "m-read-rec-ind")) {
    return MailKind::kReadReport;
  }
  if (EqualsNoCase(type, "MM4_forward.RES")) return MailKind::kForwardAck;
  if (StartsWithNoCase(type, "MM4_") && EndsWithNoCase(type, ".RES")) return MailKind::kOtherAck;
  return MailKind::kMessage;
}

std::string Unquoted(std::string text) {
  mms::StripQuotes(text);
  return text;
}

// Collects from the header lines what the later steps need. The result depends on the order of the
// lines: the system user flag, the submitting user and the message kind affect the lines after
// them and not the ones before. The Adjust methods then correct what can be judged only with all
// headers read.
Mail FirstPass(const std::vector<std::string>& lines) {
  Mail m;
  bool system_user = false;
  bool continuation = false;
  int kind = 0;  // 1 envelope, 2 address header
  for (const std::string& line : lines) {
    std::string value;
    // The flag is cleared for each line and set again only by a trailing comma. With "To: a," then
    // " b," then " c" all three are handled; a blank-led line after a line without a comma is not
    // an address.
    const bool was_continuation = continuation;
    continuation = false;
    auto recipient = [&](std::string v, int k) {
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      if (!v.empty() && v.back() == ',') {
        v.pop_back();
        continuation = true;
      }
      // Remembers whether the list is an envelope or an address header, so a continuation line is
      // handled like the line it belongs to.
      kind = k;
      if (k == 1) {
        AddEnvelopeRecipient(m, v, &system_user);
      } else if (system_user) {
        // Takes phone numbers as MMS recipients. Without the system user flag the same lines serve
        // the address book alone, since the envelope already names the recipients.
        AddSystemUserRecipient(m, v);
      } else {
        RememberDisplayName(m, v);
      }
    };
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // Continuations of other headers are skipped here; CopiedHeaders joins them when it writes
      // the description.
      if (was_continuation) recipient(Trimmed(line), kind);
      continue;
    }
    if (ReportRequestOrApplicLine(line, m)) {
      DebugLog(kTag, line);
      continue;
    }
    bool matched = true;
    if (MailHeaderIs(line, "X-TOLVEX-RCPT-TO:", &value)) {
      recipient(value, 1);
    } else if (MailHeaderIs(line, "To:", &value) || MailHeaderIs(line, "Cc:", &value) ||
               MailHeaderIs(line, "Bcc:", &value)) {
      recipient(value, 2);
    } else if (MailHeaderIs(line, "From:", &value)) {
      m.sender = ExtractEMailAddress(value);
      // A phone of our own domain sends as its bare number.
      const size_t at = m.sender.find('@');
      const std::string domain = GetDomainName();
      // "123@example" becomes "123" when the relay's own domain is "example"; an address with
      // letters before the "@" keeps its domain.
      if (at != std::string::npos && !domain.empty() &&
          EqualsNoCase(std::string_view(m.sender).substr(at + 1), domain) &&
          IsPhoneNumber(std::string_view(m.sender).substr(0, at))) {
        m.sender.resize(at);
      }
    } else if (MailHeaderIs(line, "Sender:", &value)) {
      m.sender_address = ExtractEMailAddress(value);
    } else if (MailHeaderIs(line, "X-TOLVEX-ENV-MAIL-FROM:", &value)) {
      m.envelope_sender = ExtractEMailAddress(value);
    } else if (MailHeaderIs(line, "Subject:", &value)) {
      mime::DecodeMimeHeaderWords(value);
      // This short form serves as body text when a mail yields no usable part. The subject of the
      // MMS comes from CopiedHeaders.
      m.subject = value.substr(0, 49);
      m.has_subject = true;
    } else if (MailHeaderIs(line, "X-TOLVEX-Auth-User:", &value)) {
      if (StartsWithNoCase(value, "VASP:")) {
        // The value keeps its "VASP:" prefix, and code that needs the bare account name skips
        // those five characters. A user name read earlier is dropped, because the account counts
        // as the submitter.
        m.vasp = value.substr(0, 199);
        m.submit_user.clear();
      } else {
        m.submit_user = value.substr(0, 499);
      }
    } else if (MailHeaderIs(line, "X-TOLVEX-Received-From:", &value)) {
      m.peer = value.substr(0, 49);
    } else if (MailHeaderIs(line, "X-Mms-Message-ID:", &value)) {
      // The written form is kept before the quotes go, since both forms are passed to the
      // acknowledgement.
      m.message_id_raw = value.substr(0, 249);
      m.message_id = Unquoted(m.message_id_raw);
    } else if (MailHeaderIs(line, "X-Mms-Transaction-ID:", &value)) {
      m.transaction_id_raw = value.substr(0, 249);
      m.transaction_id = Unquoted(m.transaction_id_raw);
    } else if (MailHeaderIs(line, "References:", &value)) {
      m.references = Unquoted(value.substr(0, 249));
    } else if (MailHeaderIs(line, "X-Mms-Status:", &value) ||
               MailHeaderIs(line, "X-Mms-MM-Status-Code:", &value)) {
      m.status = value.substr(0, 49);
    } else if (MailHeaderIs(line, "X-Mms-Read-Status:", &value)) {
      m.read_status = value.substr(0, 49);
    } else if (MailHeaderIs(line, "X-Mms-Request-Status-Code:", &value)) {
      m.request_status = value.substr(0, 49);
    } else if (MailHeaderIs(line, "X-Mms-Originator-System:", &value)) {
      m.originator_system = value.substr(0, 249);
    } else if (MailHeaderIs(line, "X-TOLVEX-Sender-Override:", &value)) {
      m.sender_override = value.substr(0, 49);
    } else if (MailHeaderIs(line, "X-Mms-Message-Type:", &value)) {
      m.message_type = value.substr(0, 149);
      // Recipients read after this line are already judged by the new kind.
      m.kind = KindOfMessageType(Trimmed(m.message_type));
      if (m.kind == MailKind::kDeliveryReport) {
        DebugLog("ThreadRouteSMTPIN", "X-Mms-Message-Type: m-delivery-ind");
      } else if (m.kind == MailKind::kReadReport) {
        DebugLog("ThreadRouteSMTPIN", "X-Mms-Message-Type: m-read-orig-ind");
      }
    } else if (MailHeaderIs(line, "X-Mms-Ack-Request:", &value) ||
               MailHeaderIs(line, "X-Mms-Acq-Request:", &value)) {
      // One yes under either spelling of the header is enough.
      if (IsYes(Trimmed(value))) m.ack_wanted = true;
    } else if (MailHeaderIs(line, "Return-Receipt-To:", &value) ||
               MailHeaderIs(line, "Disposition-Notification-To:", &value)) {
      // The address in these lines is not used; their presence alone asks for a delivery report.
      m.delivery_report_wanted = true;
    } else if (MailHeaderIs(line, "Content-type:", &value)) {
      if (StartsWithNoCase(value, "multipart/report") ||
          StartsWithNoCase(value, "message/disposition-notification")) {
        m.notification_type_seen = true;
      }
    } else {
      matched = false;
    }
    if (matched) DebugLog(kTag, line);
  }
  return m;
}

// The progress file: one key per output made durable, and the tries so far.
struct Progress {
  std::string path;
  // Keys in use: "store <id>", "sms", "mms", "ack-due <outcome>|<id>", "ack", "copy <n>" and
  // "relay". A step looks for its key first and skips what an earlier try finished.
  std::set<std::string> done;
  int tries = 0;
  bool on_disk = false;  // read or written: the file may exist and must go with its mail
  void Load() {
    std::string text;
    int error = 0;
    if (!platform::ReadWholeFile(path, text, 1 << 20, &error)) {
      // A missing file is the normal case of a first try. After another read error the file may
      // well exist, so Conclude has to remove it with the mail.
      on_disk = error != ENOENT;
      return;
    }
    on_disk = true;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      // A file reading "tries=2", "mms", "store x" gives tries 2 and two keys. Lines other than
      // the first kind are taken as keys without further checks.
      if (line.rfind("tries=", 0) == 0) {
        tries = std::atoi(line.c_str() + 6);
      } else if (!line.empty()) {
        done.insert(line);
      }
    }
  }
  bool Has(const std::string& key) const { return done.count(key) != 0; }
  // The rest of the key that starts with prefix; empty when none does.
  std::string Find(const std::string& prefix) const {
    // Find("store ") on the key "store x" returns "x". If several keys match, the first in sorted
    // order is returned.
    for (const std::string& key : done) {
      if (key.rfind(prefix, 0) == 0) return key.substr(prefix.size());
    }
    return {};
  }
  void Mark(const std::string& key) {
    // Called after an output is made. If the process ends between the two, the next try makes that
    // output again, so the gap should stay short.
    done.insert(key);
    Save();
  }
  void Save() {
    on_disk = true;
    // The whole file is rewritten each time, tries first and then the keys in sorted order.
    std::string text = Printf("tries=%d\n", tries);
    for (const std::string& key : done) text += key + "\n";
    platform::WriteWholeFile(path, text);
  }
};

// One decoded content part.
struct Part {
  // name is the file's name in the part folder. type, charset and content_id go into the lines
  // that describe the part in the header file.
  std::string name, type, charset, content_id;
  std::string data;
};

// A header parameter (name=value, quoted or not) of a header value.
std::string Parameter(std::string_view value, std::string_view name) {
  size_t at = 0;
  // Looking for Application-ID in "Reply-To-Application-ID=a; Application-ID=b", the first hit
  // follows a "-" and is passed over; the second follows a blank and gives "b". In the same way
  // "name" is not found inside "filename".
  while ((at = FindNoCasePlain(value, name, at)) != std::string_view::npos) {
    size_t p = at + name.size();
    // A name inside a longer one (Application-ID in Reply-To-Application-ID) is not it.
    const bool starts =
        at == 0 || value[at - 1] == ' ' || value[at - 1] == '\t' || value[at - 1] == ';';
    at = p;
    if (!starts) continue;
    while (p < value.size() && (value[p] == ' ' || value[p] == '\t')) ++p;
    if (p >= value.size() || value[p] != '=') continue;
    ++p;
    while (p < value.size() && (value[p] == ' ' || value[p] == '\t')) ++p;
    bool quoted = false;
    // Inside quotes, blanks and ";" belong to the value; without them they end it. Several opening
    // quotes in a row are skipped together.
    while (p < value.size() && value[p] == '"') {
      quoted = true;
      ++p;
    }
    std::string out;
    // Values are limited to 149 bytes; a missing closing quote therefore cannot pull in more than
    // that.
    while (p < value.size() && out.size() < 149 && value[p] != '"') {
      unsigned char c = static_cast<unsigned char>(value[p]);
      if (!quoted && (c <= ' ' || c == ';')) break;
      out += value[p++];
    }
    return out;
  }
  return "";
}

std::string ContentTypeOf(std::string_view value) {
  // "text/plain; charset=x" gives "text/plain". A quoted type ends at its closing quote or,
  // without one, at the end of the value.
  value.remove_prefix(SkipSpaces(value));
  std::string out;
  if (!value.empty() && value[0] == '"') {
    value.remove_prefix(1);
    out = std::string(value.substr(0, value.find('"')));
  } else {
    size_t end = value.find_first_of(" ;\t");
    out = std::string(value.substr(0, end));
  }
  return out.substr(0, 249);
}

// Headers of a MIME entity, continuation lines joined.
struct Entity {
  // boundary already includes the leading "--" and is empty when the Content-Type has none. Later
  // code takes an empty boundary to mean that there is nothing to split.
  std::string type, boundary, name, charset, encoding, content_id;
  std::string applic_id, reply_applic_id;  // Content-Type's Application-ID parameters
};

// A part's name from its Content-location: a plain value names the file (up to a character no
// file name holds); of a URL only the last segment, and only when nothing named the part yet.
void NameFromContentLocation(std::string_view value, std::string& name) {
  value.remove_prefix(SkipSpaces(value));
  bool quoted = false;
  while (!value.empty() && value[0] == '"') {
    quoted = true;
    value.remove_prefix(1);
  }
  if (StartsWithNoCase(value, "http://") || StartsWithNoCase(value, "https://")) {
    // A URL is the weakest source of a name: it fills a gap and does not replace a name from
    // Content-Type or Content-Disposition.
    if (!name.empty()) return;
    std::string url;
    for (char c : value) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (c == '"' || url.size() >= 149 || (!quoted && (u <= ' ' || c == ';'))) break;
      url += c;
    }
    // A URL ending in "/a/pic.jpg" gives "pic.jpg".
    const size_t slash = url.find_last_of("/\\");
    name = slash == std::string::npos ? url : url.substr(slash + 1);
    return;
  }
  std::string out;
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Stops at the first character that cannot stand in a file name on some systems. Blanks inside
    // the value are kept, and those at the end are cut afterwards.
    if (out.size() >= 149 || c == '?' || c == ':' || c == '*' || c == '>' || c == '<' || c == '"' ||
        (!quoted && (u < ' ' || u == 0x7F || c == ';'))) {
      break;
    }
    out += c;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  name = out;
}

// A Content-ID without its angle brackets.
std::string ContentIdOf(std::string_view value) {
  // "<img1>" gives "img1". With brackets, blanks and ";" are part of the id; without them they end
  // it.
  value.remove_prefix(SkipSpaces(value));
  bool bracketed = false;
  while (!value.empty() && value[0] == '<') {
    bracketed = true;
    value.remove_prefix(1);
  }
  std::string out;
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (out.size() >= 149 || c == '>' || (!bracketed && (u <= ' ' || c == ';'))) break;
    out += c;
  }
  return out;
}

Entity ParseEntityHeaders(const std::vector<std::string>& raw) {
  std::vector<std::string> lines;
  for (const std::string& l : raw) {
    // A line that starts with a blank belongs to the header above it, so a boundary or file name
    // folded onto a second line is found too. At the very start, with no header above it, such a
    // line stands alone.
    if (!l.empty() && (l[0] == ' ' || l[0] == '\t') && !lines.empty()) {
      lines.back() += " " + Trimmed(l);
    } else {
      lines.push_back(l);
    }
  }
  Entity e;
  // The headers are taken in their order, and a later one overwrites an earlier one: a filename in
  // Content-Disposition after the Content-Type replaces its name.
  for (const std::string& line : lines) {
    std::string value;
    if (MailHeaderIs(line, "Content-Type:", &value)) {
      e.type = ContentTypeOf(value);
      e.boundary = Parameter(value, "boundary");
      // The prefix is added here once, so the boundary tests can compare lines directly with this
      // value.
      if (!e.boundary.empty()) e.boundary = "--" + e.boundary;
      std::string name = Parameter(value, "name");
      if (!name.empty()) e.name = name;
      e.charset = Parameter(value, "charset");
      e.applic_id = Parameter(value, "Application-ID").substr(0, 99);
      e.reply_applic_id = Parameter(value, "Reply-To-Application-ID").substr(0, 99);
    } else if (MailHeaderIs(line, "Content-Disposition:", &value)) {
      std::string name = Parameter(value, "filename");
      if (!name.empty()) e.name = name;
    } else if (MailHeaderIs(line, "Content-Transfer-Encoding:", &value)) {
      e.encoding = Trimmed(value).substr(0, 249);
    } else if (MailHeaderIs(line, "Content-location:", &value)) {
      NameFromContentLocation(value, e.name);
    } else if (MailHeaderIs(line, "Content-ID:", &value)) {
      e.content_id = ContentIdOf(value);
    }
  }
  return e;
}

// A part file name: the last path segment, sanitised, never hidden.
std::string SafePartName(std::string name) {
  // The folder part is cut with either kind of slash, so "a/b\\c.jpg" leaves "c.jpg" to be
  // sanitised.
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  mms::SanitizeFileName(name);
  std::string clean;
  for (char c : name) {
    // Control characters would break the header file, where the name stands in a line of its own.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean += c;
  }
  while (!clean.empty() && (clean[0] == '.' || clean[0] == ' ')) clean.erase(0, 1);
  // May be empty, for instance for a name of dots alone. AddPart then tries the Content-ID, and
  // Convert makes up a name if that gives nothing either.
  return clean.substr(0, 149);
}

// Turns a mail body into the list of decoded parts. Multipart splits the body and calls AddPart
// for each leaf; for a body without parts Convert calls AddPart itself. AddPart settles name, type
// and charset and drops what the relay does not take, so what ends up in parts is an accepted
// type.
class Converter {
 public:
  bool Accepted(const std::string& type) const {
    // The setting and the two type lists are passed anew with each call, and nothing is cached in
    // this class. Besides filtering parts, the answer decides whether a multipart type is split or
    // kept whole.
    return mms::IsContentTypeAllowedForSmtp(
        type, GetProgramDataDirectory() + "MMSBLOCK.TXT",
        GetRealProgramDirectory() + "TOLVEXTYPE.INI",
        IsYes(TolvexIniGetProfileString("TOLVEX", "SMTPAllowAllContentTypes", "", 10)));
  }

  std::string Decode(std::string_view body, const std::string& encoding) const {
    if (StartsWithNoCase(encoding, "base64")) {
      // The decoder takes groups of four without gaps: line breaks and blanks go first.
      std::string compact;
      compact.reserve(body.size());
      for (char c : body) {
        if (static_cast<unsigned char>(c) > ' ') compact += c;
      }
      return mime::Base64DecodeString(compact);
    }
    std::string text(body);
    // An encoding other than base64 and quoted-printable leaves the body unchanged. The in-place
    // decoder returns the new length, which must be applied or old bytes would remain at the end.
    if (StartsWithNoCase(encoding, "quoted-printable")) {
      text.resize(mime::QuotedPrintableDecodeInPlace(text));
    }
    return text;
  }

  void AddPart(const Entity& e, std::string_view body) {
    if (parts.size() >= kMaxParts) return;
    Part p;
    // A part without a type is plain text, as MIME defines it.
    p.type = e.type.empty() ? "text/plain" : e.type;
    p.name = SafePartName(e.name);
    if (p.name.empty()) p.name = SafePartName(e.content_id);
    p.charset = e.charset;
    p.content_id = e.content_id;
    // A generic or unknown type takes the one its file name's extension gives.
    const size_t dot = p.name.rfind('.');
    if (dot != std::string::npos && dot + 1 < p.name.size()) {
      const std::string ext = p.name.substr(dot + 1);
      const std::string by_name = mms::GetContentTypeForFile(p.name);
      // For "a.xyz" a type of "application/xyz" says no more than the generic type and is not
      // taken at this point.
      if (EqualsNoCase(p.type, "application/octet-stream") && !by_name.empty() &&
          !EqualsNoCase(by_name, "application/" + ext)) {
        p.type = by_name;
      }
      // Second chance for a type the relay refuses: if the type given by the file name is
      // accepted, the part is kept under that one.
      if (!Accepted(p.type) && !by_name.empty() && Accepted(by_name)) p.type = by_name;
    }
    if (!Accepted(p.type)) {
      DebugLogF(kPartTag, "Skipping %s, content type %s", p.name.c_str(), p.type.c_str());
      return;
    }
    p.data = Decode(body, e.encoding);
    // Mail programs often put an almost empty text beside an attachment. Up to 16 bytes of blanks
    // and line breaks count as empty; a longer run of blanks is kept.
    if (EqualsNoCase(p.type, "text/plain") && p.data.size() <= 16 &&
        std::all_of(p.data.begin(), p.data.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
      DebugLog(kPartTag, "Skipping empty text/plain body part");
      return;
    }
    if (!p.charset.empty() && !EqualsNoCase(p.charset, "utf-8") &&
        StartsWithNoCase(p.type, "text/")) {
      std::string charset = p.charset;
      // The charset is renamed only when the conversion worked, because the name is later written
      // as ";charset=" beside the file and has to match its bytes.
      if (mime::ConvertToUtf8(charset, p.data)) p.charset = "utf-8";
    }
    parts.push_back(std::move(p));
  }

  // The parts of a multipart body between its boundary lines.
  void Multipart(std::string_view body, const std::string& boundary, int depth) {
    // The lines are views into body and include their line ends, so the distance between two data
    // pointers is an offset in body. Copies in their place would break the start and stop
    // calculation below.
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < body.size()) {
      size_t end = body.find('\n', pos);
      size_t next = end == std::string_view::npos ? body.size() : end + 1;
      lines.push_back(body.substr(pos, next - pos));
      pos = next;
    }
    // The boundary tests need the line without its CR and LF.
    auto bare = [](std::string_view l) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
      return l;
    };
    size_t i = 0;
    while (i < lines.size() && !mime::IsBoundaryLine(bare(lines[i]), boundary)) ++i;
    // Text before the first boundary line was skipped above. The loop ends at the closing line or,
    // in a mail cut short, at the end of the body, so the last part of such a mail is still taken.
    while (i < lines.size() && !mime::IsClosingBoundaryLine(bare(lines[i]), boundary)) {
      ++i;  // past the boundary line
      std::vector<std::string> headers;
      // A boundary line also ends the headers. A part without a blank line would otherwise swallow
      // the part after it.
      while (i < lines.size() && !Trimmed(lines[i]).empty() &&
             !mime::IsBoundaryLine(bare(lines[i]), boundary)) {
        headers.emplace_back(bare(lines[i]));
        ++i;
      }
      if (i < lines.size() && Trimmed(lines[i]).empty()) ++i;
      // When nothing is left, both offsets are the size of body and the content is empty.
      size_t start =
          i < lines.size() ? static_cast<size_t>(lines[i].data() - body.data()) : body.size();
      while (i < lines.size() && !mime::IsBoundaryLine(bare(lines[i]), boundary)) ++i;
      size_t stop =
          i < lines.size() ? static_cast<size_t>(lines[i].data() - body.data()) : body.size();
      std::string_view content = body.substr(start, stop - start);
      // The line break before a boundary belongs to the boundary.
      if (content.size() >= 2 && content.substr(content.size() - 2) == "\r\n") {
        content.remove_suffix(2);
      } else if (!content.empty() && content.back() == '\n') {
        content.remove_suffix(1);
      }
      Entity e = ParseEntityHeaders(headers);
      // A multipart type the relay does not take itself is opened, and its leaves join the same
      // flat list. An accepted one is handed to AddPart as a single part.
      if (!e.boundary.empty() && !Accepted(e.type)) {
        if (depth + 1 >= kMaxNesting) {
          DebugLogF(kPartTag, "Skipping %s, nested deeper than %d levels", e.type.c_str(),
                    kMaxNesting);
        } else {
          Multipart(content, e.boundary, depth + 1);
        }
        continue;
      }
      AddPart(e, content);
    }
  }

  std::vector<Part> parts;
};

// Writes a presentation for a mail that has none. One slide holds at most one visible item, text
// or media, and one sound. Picture, sound, text gives two slides: the sound joins the picture, and
// the text closes that slide and opens the next. The old format leaves out the head and the region
// attributes.
std::string SmilFor(const std::vector<std::pair<std::string, std::string>>& parts) {
  const RelaySettings& r = RelaySettingsRecord();
  const bool old = r.email_auto_smil_old_format;
  std::string s = "<smil>\r\n";
  if (!old) {
    if (!r.email_auto_smil_header.empty()) {
      s += r.email_auto_smil_header + "\r\n";
    } else {
      s += "<head>\r\n<layout>\r\n"
           "<region id=\"Image\" height=\"100%\" width=\"100%\" fit=\"meet\"/>\r\n"
           "<region id=\"Text\" height=\"100%\" width=\"100%\" fit=\"scroll\"/>\r\n"
           "</layout>\r\n</head>\r\n";
    }
  }
  s += "<body>\r\n";
  int audio = 0, text = 0, visual = 0;
  bool open = false;
  auto start = [&](const std::string& dur) {
    // The setting's text is written as the line that opens a slide, so it has to contain the
    // opening tag that the "</par>" below closes.
    s += dur + "\r\n";
    open = true;
    // The counters belong to the slide and start again with it.
    audio = text = visual = 0;
  };
  for (const auto& [file, type] : parts) {
    if (StartsWithNoCase(type, "audio/")) {
      ++audio;
      // A second sound closes the slide. The first one joins whatever slide is open.
      if (open && audio > 1) {
        s += "</par>\r\n";
        open = false;
      }
      if (!open) start(r.email_auto_smil_par_dur_image);
      // start has just set the counter to zero when a new slide was opened, so the sound being
      // written is counted again.
      audio = 1;
      s += "<audio src=\"" + file + "\"/>\r\n";
      continue;
    }
    // The presentation does not name other SMIL files as content.
    if (EqualsNoCase(type, "application/smil")) continue;
    const bool is_text = StartsWithNoCase(type, "text/plain");
    if (is_text) {
      ++text;
    } else {
      ++visual;
    }
    // The current item is already counted, so a sum of 2 means the open slide holds a visible
    // item. A slide with just a sound has a sum of 1 and takes this item.
    if (open && text + visual > 1) {
      s += "</par>\r\n";
      open = false;
    }
    const bool video = StartsWithNoCase(type, "video/");
    if (!open) {
      // The first visible item of a slide chooses its opening line. A slide opened by a sound
      // keeps the image setting even if a text joins it.
      start(is_text ? r.email_auto_smil_par_dur_text
            : video ? r.email_auto_smil_par_dur_video
                    : r.email_auto_smil_par_dur_image);
      (is_text ? text : visual) = 1;
    }
    // The region names match the default head above; a head from the settings has to define the
    // same two names.
    const char* region = old ? "" : is_text ? " region=\"Text\"" : " region=\"Image\"";
    const char* tag = is_text                            ? "text"
                      : video                            ? "video"
                      : StartsWithNoCase(type, "image/") ? "img"
                                                         : "ref";
    s += Printf("<%s src=\"%s\"%s/>\r\n", tag, file.c_str(), region);
  }
  if (open) s += "</par>\r\n";
  s += "</body>\r\n</smil>\r\n";
  return s;
}

// MMS header lines of a mail that the description writes itself (from the first pass): a
// copy would name the MM4 message type, which is no MMS one, or pass a read-reply request
// that EnableReadReceipt turned off.
bool WrittenByDescription(std::string_view line) {
  static constexpr std::string_view kNames[] = {
      "X-Mms-Message-Type:",    "X-Mms-Transaction-ID:", "X-Mms-Mms-Version:", "X-Mms-Message-ID:",
      "X-Mms-Delivery-Report:", "Delivery-Report:",      "X-Mms-Read-Reply:",  "X-Mms-Applic-ID:",
      "X-Mms-Reply-Applic-ID:", "X-Mms-Aux-Applic-Info:"};
  for (std::string_view name : kNames) {
    if (MailHeaderIs(line, name)) return true;
  }
  return false;
}

// The header lines of the mail that go into the MMS description: addresses, message ids, the
// MIME headers of the body, the MMS lines the description writes itself and the relay's
// envelope (it names blind copies) stay out; continuation lines are joined, the subject
// decoded.
std::string CopiedHeaders(const std::vector<std::string>& raw, Entity* body, bool* has_subject) {
  // Joining comes first, so a header that is left out takes its continuation lines with it.
  std::vector<std::string> lines;
  for (const std::string& l : raw) {
    if (!l.empty() && (l[0] == ' ' || l[0] == '\t') && !lines.empty()) {
      lines.back() += " " + Trimmed(l);
    } else {
      lines.push_back(l);
    }
  }
  std::vector<std::string> mime_lines;
  std::string out;
  for (std::string& line : lines) {
    if (MailHeaderIs(line, "To:") || MailHeaderIs(line, "Cc:") || MailHeaderIs(line, "Bcc:") ||
        MailHeaderIs(line, "Message-ID:") || IsRelayEnvelopeLine(line) ||
        WrittenByDescription(line)) {
      continue;
    }
    if (MailHeaderIs(line, "Content-Type:") || MailHeaderIs(line, "Content-Transfer-Encoding:")) {
      // These describe the body of the mail and not the MMS. They are parsed into body, from which
      // Convert learns how to split and decode.
      mime_lines.push_back(line);
      continue;
    }
    if (MailHeaderIs(line, "Subject:")) {
      mime::DecodeMimeHeaderWords(line);
      *has_subject = true;
    }
    // A line without a colon is no header and would spoil the description.
    if (line.find(':') == std::string::npos) continue;
    out += line + "\r\n";
  }
  *body = ParseEntityHeaders(mime_lines);
  return out;
}

// kDone means the mail has left the queue, either delivered or moved to FAILED. kRetry leaves it
// in place for a later pass.
enum class Outcome { kDone, kRetry };

// Counts commits handed to the flusher until each has reported.
struct CommitWaiter {
  // Guards the counter and also the results that the callbacks write, so a thread that has seen
  // zero under the lock can read them.
  std::mutex lock;
  std::condition_variable changed;
  int outstanding = 0;
  void Commit(PendingQueueFile&& file, std::string_view content, bool* ok,
              const std::shared_ptr<CommitWaiter>& self) {
    {
      std::lock_guard<std::mutex> held(lock);
      // Counted before the hand-over: the callback may run at once, and counting afterwards could
      // let WaitForAll see zero too early.
      ++outstanding;
    }
    // The callback keeps the waiter alive through self. The ok pointer has no such protection, so
    // its target must neither move nor go away before the commit has reported.
    CommitQueueFileAsync(std::move(file), content, [self, ok](bool result) {
      std::lock_guard<std::mutex> held(self->lock);
      *ok = result;
      --self->outstanding;
      self->changed.notify_all();
    });
  }
  void WaitForAll() {
    std::unique_lock<std::mutex> held(lock);
    changed.wait(held, [&] { return outstanding == 0; });
  }
  bool Idle() {
    std::lock_guard<std::mutex> held(lock);
    return outstanding == 0;
  }
};

// One mail on its way through the processor. Load claims the file, reads it and restores its
// progress. After that a mail with MMS or SMS recipients runs through Complete, while one with
// only copies to make goes through StageCopies, CommitStaged and ConcludeStaged as part of a
// batch. Both ways end in Conclude, which removes the mail, leaves it for a retry or gives it up.
class InboundFile {
 public:
  explicit InboundFile(std::string name) : name_(std::move(name)) {}

  // Claims and reads the file; false when it is left for a later pass.
  bool Load() {
    const std::string dir = MailQueueDirectory(MailQueue::kIn);
    path_ = dir + name_;
    // The claim is held as long as the object lives, so a staged mail stays claimed while its
    // batch is written.
    claim_ = platform::ClaimQueueFile(path_);
    if (!claim_.valid()) return false;
    if (!platform::ReadWholeFile(path_, text_, 64u << 20)) return false;
    DebugLog(kTag, path_);
    progress_.path = dir + StemOf(name_) + ".PRG";
    progress_.Load();
    headers_ = MailHeaderLines(text_);
    mail_ = FirstPass(headers_);
    // Order matters: the report step may turn the mail into another kind with a new sender, and
    // the forced sender of a gateway user comes last and so overrides what the steps before it
    // chose.
    AdjustReports();
    AdjustVaspSender();
    AdjustSender();
    return true;
  }

  Outcome Run() { return Load() ? Complete() : Outcome::kRetry; }
  // Every output of a loaded file at once: done, or left for a retry.
  Outcome Complete() { return Conclude(Produce()); }

  // A mail that needs no conversion only reserves its outputs here, for CommitStaged; false
  // (nothing done) for any other mail.
  bool StageCopies() {
    // Conversion runs child processes and deliveries that cannot be held back for a batch.
    if (!mail_.mms.empty() || !mail_.sms.empty()) return false;
    staging_ = true;
    // A failure to reserve does not change the return value. It is remembered, and ConcludeStaged
    // turns it into a retry after the outputs that could be reserved are written.
    staged_ok_ = Produce();
    return true;
  }

  // The batch's record of the reserved outputs: "<mail>\t<key>\t<path>" lines.
  void AppendStagedNames(std::string& record) const {
    // The line format has to match RecoverBatchRecords, which splits at the two tabs.
    for (const Staged& out : staged_) record += name_ + "\t" + out.key + "\t" + out.path + "\n";
  }
  void CommitStaged(const std::shared_ptr<CommitWaiter>& waiter) {
    // out.ok is written later from a callback, so staged_ must not change between this call and
    // ConcludeStaged.
    for (Staged& out : staged_) waiter->Commit(std::move(out.file), out.content, &out.ok, waiter);
  }
  Outcome ConcludeStaged(bool names_ok) {
    // Without a durable record the outputs were not sent off, so the mail has to be tried again. A
    // mail that had nothing to write does not depend on the record.
    bool ok = staged_ok_ && (names_ok || staged_.empty());
    for (Staged& out : staged_) {
      if (out.ok) {
        // Only kept in memory here. Conclude saves it if the mail is retried; if the mail is done,
        // the progress file is not needed.
        progress_.done.insert(out.key);
        DebugLogF(kTag, "Mail file %s queued", out.path.c_str());
      } else {
        DebugLogF(kTag, "Unable to write mail file %s", out.path.c_str());
        ok = false;
      }
    }
    staged_.clear();
    return Conclude(ok);
  }

  int tries() const { return progress_.tries; }

 private:
  bool Produce() {
    bool ok = true;
    // In these lines the call stands before "&& ok", so a failed step does not keep the later ones
    // from running. What they finish is recorded and not repeated by the retry. Convert must
    // precede Acknowledge, which reads the outcome Convert recorded.
    if (!mail_.mms.empty() || !mail_.sms.empty()) ok = Convert() && ok;
    ok = Acknowledge() && ok;
    ok = MailboxCopies() && ok;
    ok = Relay() && ok;
    return ok;
  }

  Outcome Conclude(bool ok) {
    const std::string dir = MailQueueDirectory(MailQueue::kIn);
    if (ok) {
      // Its inode serves a later queue file: no blocks freed (a discard on some mounts).
      if (!RecycleSentQueueFile(path_, claim_)) ::unlink(path_.c_str());
      // Most mails never had one; an unlink of a missing name still locks TOLVEXIN.
      if (progress_.on_disk) ::unlink(progress_.path.c_str());
      return Outcome::kDone;
    }
    // Saving the count also writes the keys that ConcludeStaged added, and the count survives a
    // restart, so a failing mail does not start over from zero.
    ++progress_.tries;
    progress_.Save();
    if (progress_.tries >= kInboundMaxTries) {
      const std::string failed = dir + "FAILED/";
      // The progress file moves along with the mail, so it remains visible which outputs were
      // made. The result is kDone because nothing is left in the queue to retry.
      platform::MakeDirectories(failed);
      platform::MoveFileNoReplace(path_, failed + name_);
      platform::MoveFileNoReplace(progress_.path, failed + StemOf(name_) + ".PRG");
      const std::string text = Printf("Inbound mail %s failed %d times and was moved to %s",
                                      name_.c_str(), progress_.tries, failed.c_str());
      DebugLog(kTag, text);
      RaiseAlert(1, text);
      return Outcome::kDone;
    }
    return Outcome::kRetry;
  }

  // One output: written and recorded at once, or only reserved when staging.
  bool Output(const std::string& folder, std::string_view content, const std::string& key) {
    if (!staging_) {
      // The key is recorded only after the file is written; a failure leaves no key, and the next
      // try makes this output again.
      if (!WriteMailQueueFile(folder, content, kTag)) return false;
      progress_.Mark(key);
      return true;
    }
    PendingQueueFile file = ReserveMailQueueFile(folder, kTag);
    if (!file.valid()) return false;
    // The content is copied, since the caller's text is gone by the time the batch is written.
    staged_.push_back({key, file.path(), std::move(file), std::string(content)});
    return true;
  }
  // Reports and acknowledgements after the first pass: the ids they name, and a refused forward
  // reported back to the sender of the stored message.
  void AdjustReports() {
    Mail& m = mail_;
    // A read receipt from an ordinary mail program has no MMS headers. Its References line names
    // the mail that was read, and that id makes it a read report.
    if (m.notification_type_seen && m.message_id.empty() && !m.references.empty()) {
      m.kind = MailKind::kReadReport;
      m.message_id = m.references;
    }
    if (m.kind == MailKind::kMessage) return;
    m.message_id = Mm4ReportMessageId(m.message_id, true);
    m.transaction_id = Mm4ReportMessageId(m.transaction_id, false);
    // An answer to something other than a forward needs no delivery. Its recipients go, and only
    // mailbox copies and relayed mail remain.
    if (m.kind == MailKind::kOtherAck) {
      m.mms.clear();
      m.sms.clear();
    }
    if (m.kind != MailKind::kForwardAck) return;
    m.mms.clear();
    m.sms.clear();
    // An accepted forward needs nothing more. One without the ids or a status cannot be traced to
    // a message and ends here as well.
    if (m.transaction_id.empty() || m.message_id.empty() || m.request_status.empty() ||
        StartsWithNoCase(m.request_status, "OK")) {
      return;
    }
    // The MM4 route names the recipient after the last "-" of its transaction id, "+" as "p".
    m.kind = MailKind::kDeliveryReport;
    m.status = "Rejected";
    // A transaction id "x1-p123" gives "p123" and then "+123". Without a "-" rfind returns npos,
    // adding 1 gives 0, and the whole id is used.
    std::string refused = m.transaction_id.substr(m.transaction_id.rfind('-') + 1);
    if (!refused.empty() && refused[0] == 'p') refused[0] = '+';
    const std::string original_sender = StoredMessageSenderOf(m.message_id);
    if (original_sender.empty()) return;
    // The roles are swapped for the report: the sender of the stored message receives it, and the
    // phone that was refused appears as its sender.
    m.mms.push_back(original_sender);
    m.sender = refused;
  }

  // A VASP's own sender rules: its forced default sender, or the default in place of a name.
  void AdjustVaspSender() {
    if (mail_.vasp.empty()) return;
    uint8_t record[512] = {};
    if (!FindVaspAccountRecord(std::string_view(mail_.vasp).substr(5), record)) return;
    const std::string fallback = relay_accounts::GetText(record, relay_accounts::kVaspDefaultSender,
                                                         relay_accounts::kVaspDefaultSenderWidth);
    // The forced default replaces whatever sender the mail gave. Otherwise the default steps in
    // only for a sender that is neither a mail address nor a phone number, and only while such
    // names are not allowed. An account without a default changes nothing.
    if (record[relay_accounts::kVaspForceDefaultSender] != 0 && !fallback.empty()) {
      mail_.sender = fallback;
    } else if (mail_.sender.find('@') == std::string::npos &&
               !RelaySettingsRecord().allow_alpha_recip && !IsPhoneNumber(mail_.sender) &&
               !fallback.empty()) {
      mail_.sender = fallback;
    }
  }

  void AdjustSender() {
    if (mail_.submit_user.empty()) return;
    UserStoreHandle* store = nullptr;
    // If the user file cannot be opened, the mail goes on with the sender it named.
    if (!SMSOpenUserFile(&store, kUserStoreRead)) return;
    SMSUserRecord record{};
    if (SMSFindUserRecord(store, mail_.submit_user, &record)) {
      std::string forced = GetRecordText(record.forced_sender, sizeof record.forced_sender);
      // Both fields are set, since the override goes into the SMS and the delivery while sender is
      // used for display and accounting.
      if (!forced.empty()) mail_.sender_override = mail_.sender = forced;
    }
    SMSCloseUserFile(store);
  }

  // The description's version and message id lines: MMS 1.3 for a mail with application ids;
  // the mail's own message id only when reports come back to it.
  std::string MessageIdentityLines(const std::string& store_id,
                                   const std::string& message_id) const {
    const bool applic = !mail_.applic_id.empty() || !mail_.reply_applic_id.empty() ||
                        !mail_.aux_applic_info.empty();
    std::string out = applic ? "X-Mms-Mms-Version: 1.3\r\n" : "X-Mms-Mms-Version: Auto\r\n";
    // Without a report request the id is the store id, even if the mail brought its own. With one,
    // the id the sender knows has to be kept so that the report can be matched to it.
    if (!mail_.delivery_report_wanted && !mail_.read_reply_wanted) {
      return out + "X-Mms-Message-ID: " + store_id + "\r\n";
    }
    out += "X-Mms-Message-ID: " + message_id + "\r\n";
    if (mail_.delivery_report_wanted) out += "X-Mms-Delivery-Report: Yes\r\n";
    // The read request depends on the setting as well; the delivery request does not.
    if (mail_.read_reply_wanted && RelaySettingsRecord().enable_read_receipt) {
      out += "X-Mms-Read-Reply: Yes\r\n";
    }
    return out;
  }

  std::string ApplicLines() const {
    std::string out;
    if (!mail_.applic_id.empty()) out += "X-Mms-Applic-ID: " + mail_.applic_id + "\r\n";
    if (!mail_.reply_applic_id.empty()) {
      out += "X-Mms-Reply-Applic-ID: " + mail_.reply_applic_id + "\r\n";
    }
    if (!mail_.aux_applic_info.empty()) {
      out += "X-Mms-Aux-Applic-Info: " + mail_.aux_applic_info + "\r\n";
    }
    return out;
  }

  // The header file, the SMS, the MMS. False when the file must be tried again.
  bool Convert() {
    const std::string stem = StemOf(name_);
    const std::string decode = DecodeDir();
    const std::string part_dir = decode + stem + "/";
    const std::string header_path = decode + stem + ".HDR";
    const std::string mms_path = decode + stem + ".MMS";
    // Everything this step makes was finished by an earlier try, which failed at a later step such
    // as a mailbox copy.
    if (progress_.Has("sms") && (mail_.mms.empty() || progress_.Has("mms"))) return true;
    // Remains of an interrupted try are removed. An old ".MMS" in particular would pass for the
    // compiler's result if the compiler failed this time.
    DeleteDirectoryTree(part_dir);
    platform::MakeDirectories(part_dir);
    ::unlink(mms_path.c_str());

    // The store id is durable before the delivery, so a replay after a crash between the
    // delivery and the mail's removal finds the message stored under it instead of storing
    // the mail again.
    std::string store_id = progress_.Find("store ");
    if (store_id.empty()) {
      store_id = NewStoreId();
      if (store_id.empty()) return false;
      // Saved before any other work, so each try of this mail uses the same id.
      progress_.Mark("store " + store_id);
    }
    // The part after the last "/" is read as hex: an id ending in "/0000002A" gives 42, which the
    // transaction id line prints as "0000002A" again.
    const uint32_t number = static_cast<uint32_t>(
        std::strtoul(store_id.substr(store_id.rfind('/') + 1).c_str(), nullptr, 16));
    const std::string message_id = mail_.message_id.empty() ? store_id : mail_.message_id;
    // Reports have no parts, no SMIL and no SMS, so they leave here with their own short
    // description.
    if (IsReport(mail_.kind)) return ConvertReport(header_path, mms_path, store_id, number);
    Entity body_entity;
    bool has_subject = false;
    std::string copied = CopiedHeaders(headers_, &body_entity, &has_subject);
    if (!has_subject) {
      copied +=
          "Subject: " + TolvexIniGetProfileString("TOLVEX", "MMSNoSubject", "", 1024) + "\r\n";
    }
    // The X-Mms headers of the mail take precedence; the Content-Type parameters fill in what they
    // left open. This has to happen before MessageIdentityLines, which derives the version from
    // these ids.
    if (mail_.applic_id.empty()) mail_.applic_id = body_entity.applic_id;
    if (mail_.reply_applic_id.empty()) mail_.reply_applic_id = body_entity.reply_applic_id;
    std::string hdr = "X-Mms-Message-Type: m-retrieve-conf\r\n";
    hdr += Printf("X-Mms-Transaction-ID: %08X\r\n", number);
    hdr += MessageIdentityLines(store_id, message_id);
    // One line per recipient, in the order of the envelope. A blind copy appears with its "BCC:"
    // prefix.
    for (const std::string& to : mail_.mms) hdr += "To: " + to + "\r\n";
    hdr += copied;
    hdr += ApplicLines();

    Converter conv;
    std::string_view body = std::string_view(text_).substr(MailBodyOffset(text_));
    if (!body_entity.boundary.empty() && !conv.Accepted(body_entity.type)) {
      conv.Multipart(body, body_entity.boundary, 0);
    } else {
      Entity single = body_entity;
      if (single.type.empty()) single.type = "text/plain";
      // A type the relay does not take gives way to the one its name's extension gives.
      const size_t dot = single.name.rfind('.');
      if (!conv.Accepted(single.type) && dot != std::string::npos && dot + 1 < single.name.size()) {
        const std::string by_name = mms::GetContentTypeForFile(single.name);
        if (!by_name.empty() && conv.Accepted(by_name)) single.type = by_name;
      }
      // The name and id are cleared so that AddPart judges the type chosen here without a look at
      // a file name. The part gets a name of its own afterwards.
      single.name.clear();
      single.content_id.clear();
      if (conv.Accepted(single.type)) {
        conv.AddPart(single, body);
        if (!conv.parts.empty()) {
          Part& p = conv.parts.back();
          p.name = "body" + mms::GetExtensionForContentType(p.type);
          // Keeps a body without any bytes from becoming an empty part file.
          if (p.data.empty()) p.data = " ";
        }
      }
    }
    // An MMS needs some content, so the subject becomes the text when the mail had no part the
    // relay could take.
    if (conv.parts.empty()) {
      Part p;
      p.type = "text/plain";
      p.name = "body.txt";
      p.data = mail_.subject + "\r\n";
      conv.parts.push_back(std::move(p));
    }
    const RelaySettings& settings = RelaySettingsRecord();
    std::vector<std::pair<std::string, std::string>> smil_parts;
    std::vector<const Part*> written;
    bool amr_made = false, jpeg_made = false;
    std::set<std::string> used;
    for (Part& p : conv.parts) {
      // Names have to be unique in the folder, and the name of the generated SMIL is reserved.
      // Converted names are in used too: if "a.wav" has become "a.amr", a later part that is
      // itself called "a.amr" gets a fresh name.
      if (p.name.empty() || used.count(p.name) || p.name == "davizivov.smil") {
        p.name = Printf("%08X", GetNextUniqueId()) + mms::GetExtensionForContentType(p.type);
      }
      used.insert(p.name);
      platform::WholeFileOptions scratch;
      // Files in the decode folder are made anew by each try, so they need not survive a power
      // loss and are not synced.
      scratch.sync = false;
      if (!platform::WriteWholeFile(part_dir + p.name, p.data, scratch)) continue;
      if (ConvertEmailMediaPart(part_dir, p.name, p.type, settings.convert_email_wav_amr,
                                settings.convert_email_bmp_jpg, used)) {
        used.insert(p.name);
        (EqualsNoCase(p.type, "audio/amr") ? amr_made : jpeg_made) = true;
      }
      // Written after the conversion, because name and type may have changed there. The location
      // is relative to the decode folder; BuildEmailSmsText reads the same lines to find the text
      // parts.
      hdr += "X-ZorvatMMS-Content-Location: " + stem + "/" + p.name + ";" + p.type;
      if (!p.charset.empty()) hdr += ";charset=" + p.charset;
      hdr += "\r\n";
      if (!p.content_id.empty()) hdr += "X-ZorvatMMS-Content-ID: " + p.content_id + "\r\n";
      // The pointers stay good because conv.parts no longer grows from here on.
      written.push_back(&p);
      smil_parts.emplace_back(p.name, p.type);
    }
    // A binary MMS among the parts is the message; the mail's own SMIL names converted media.
    std::string binary_mms;
    bool has_smil = false;
    for (const Part* p : written) {
      if (EqualsNoCase(p->type, "application/vnd.wap.mms-message")) {
        DebugLog(kTag, "Found MMS message as file attachment");
        binary_mms = part_dir + p->name;
        // With a finished MMS at hand the SMIL of the mail has no further use.
        break;
      }
      if (!EqualsNoCase(p->type, "application/smil")) continue;
      has_smil = true;
      std::string smil = p->data;
      // The flags tell which conversions took place in this mail, so references to media that
      // stayed as they were are left alone.
      if (FixSmilMediaReferences(smil, amr_made, jpeg_made)) {
        platform::WholeFileOptions scratch;
        scratch.sync = false;
        platform::WriteWholeFile(part_dir + p->name, smil, scratch);
      }
    }
    // The generated SMIL is made only when the mail brought none and the compiler will run.
    if (settings.email_auto_smil && binary_mms.empty() && !has_smil) {
      platform::WholeFileOptions scratch;
      scratch.sync = false;
      if (platform::WriteWholeFile(part_dir + "davizivov.smil", SmilFor(smil_parts), scratch)) {
        hdr += "X-ZorvatMMS-Content-Location: " + stem +
               "/davizivov.smil;application/smil;charset=utf-8\r\n";
      }
    }
    platform::WholeFileOptions scratch;
    scratch.sync = false;
    if (!platform::WriteWholeFile(header_path, hdr, scratch)) {
      DebugLogF(kTag, "Unable to create %s", header_path.c_str());
      return false;
    }

    // SMS goes first and is recorded by itself. If the MMS then fails, the retry does not send the
    // text messages a second time.
    if (!mail_.sms.empty() && !progress_.Has("sms")) {
      EmailToSmsRequest request;
      request.header_file = header_path;
      request.decode_dir = decode;
      request.recipients = mail_.sms;
      request.sender = mail_.sender;
      request.sender_override = mail_.sender_override;
      request.submit_user = mail_.submit_user;
      request.vasp_account = mail_.vasp;
      request.peer = mail_.peer;
      ConvertEmailToSms(request);
      progress_.Mark("sms");
    }
    bool ok = true;
    if (!mail_.mms.empty() && !progress_.Has("mms")) {
      // The check for a stored message comes first; only when there is none is the mail compiled
      // and delivered.
      ok = StoredBeforeRestart(store_id) ||
           CompileAndDeliver(header_path, mms_path, store_id, number, message_id, binary_mms);
    }
    // After a failure the files stay behind, and the next try clears the part folder and the
    // ".MMS" at its start.
    if (ok) {
      ::unlink(header_path.c_str());
      ::unlink(mms_path.c_str());
      DeleteDirectoryTree(part_dir);
    }
    return ok;
  }

  // True when an earlier run stored the message under store_id (its record is durable: the
  // engine writes it before anything else is told) and was stopped before it took the mail
  // away: the delivery counts as done.
  bool StoredBeforeRestart(const std::string& store_id) {
    if (!platform::StatPath(StoredMessageIniPath(store_id, false)).exists) return false;
    DebugLogF(kTag, "%s was stored as %s before a restart", name_.c_str(), store_id.c_str());
    // Put in first and saved together with "mms" by one write, so there is no state on disk in
    // which the delivery is done but the acknowledgement forgotten.
    progress_.done.insert("ack-due ok|" + store_id);
    progress_.Mark("mms");
    return true;
  }

  // The binary MMS: an attached one (binary_mms, when not empty and there) made ready by
  // FixMMSHeader, else the compiler's from the header file; then the delivery.
  bool CompileAndDeliver(const std::string& header_path, const std::string& mms_path,
                         const std::string& store_id, uint32_t number,
                         const std::string& message_id,
                         const std::string& binary_mms = std::string()) {
    std::string source = mms_path;
    if (!binary_mms.empty() && platform::StatPath(binary_mms).exists) {
      // An attached MMS may be of another message type or lack a date; the delivery needs it as a
      // retrieve-conf.
      FixMMSHeader(binary_mms);
      source = binary_mms;
    } else {
      const std::string compiler = CompilerProgram();
      if (compiler.empty()) {
        DebugLogF(kTag, "Unable to start the MMS compiler for %s", header_path.c_str());
        return false;
      }
      platform::SpawnOptions spawn;
      spawn.new_process_group = true;
      int exit_code = -1;
      // The compiler gets just the header file's path. Its exit code is not evaluated, and a
      // timeout is only logged: whether the result can be read below decides.
      if (!platform::RunProcess({compiler, header_path}, spawn, ConverterTimeLimit(), &exit_code)) {
        DebugLogF(kTag, "%s %s did not end within the time limit", compiler.c_str(),
                  header_path.c_str());
      }
    }
    std::string pdu;
    // Reached for both sources. False means another try, and the store id remains the same for it.
    if (!platform::ReadWholeFile(source, pdu, 64u << 20)) {
      DebugLogF(kTag, "The MMS compiler wrote no %s", source.c_str());
      return false;
    }
    std::vector<std::string> recipients = mail_.mms;
    // Works on a copy of the recipients. The routed addresses go into the delivery and the check
    // for circular routes, while mail_.mms keeps what the mail named.
    RouteRecipientList(mail_.vasp, recipients, mail_.sender, "", 0);
    MmsDeliveryArgs args;
    args.recipients = recipients;
    // The account comes before the user: "VASP:x" for an account, "SMS:u" for a gateway user and
    // empty for a plain mail, which is also what sets email_origin.
    args.sender = !mail_.vasp.empty()          ? mail_.vasp
                  : !mail_.submit_user.empty() ? "SMS:" + mail_.submit_user
                                               : std::string();
    args.display_sender = mail_.sender;
    args.peer = mail_.peer;
    args.submitted_by = mail_.sender;
    args.message_number = number;
    args.store_id = store_id;
    args.message_id = message_id;
    args.email_origin = mail_.vasp.empty() && mail_.submit_user.empty();
    args.pdu = pdu;
    args.sender_override = mail_.sender_override;
    // A message that would travel back to where it came from is not delivered. It counts as dealt
    // with, and the acknowledgement reports the reason.
    if (IsCircularMM4Route(mail_.vasp, recipients)) {
      mail_.circular = mail_.failure = true;
      DebugLog(kTag, "Message rejected for circular routing");
    } else if (!DeliverMMSMessage(args)) {
      DebugLog(kTag, "DeliverMMSMessage error");
      // A disk that failed for a moment must not lose the mail: it stays queued.
      if (args.storage_failed) return false;
      mail_.failure = true;
    }
    // Recorded with the delivery: a retry after a crash still answers the peer, once.
    progress_.done.insert(std::string("ack-due ") +
                          (mail_.circular  ? "circular"
                           : mail_.failure ? "error"
                                           : "ok") +
                          "|" + store_id);
    // A refusal is final: the engine has logged and answered it.
    progress_.Mark("mms");
    return true;
  }

  // A delivery or read report: its header lines only, compiled and delivered like a message.
  bool ConvertReport(const std::string& header_path, const std::string& mms_path,
                     const std::string& store_id, uint32_t number) {
    const Mail& m = mail_;
    const bool applic =
        !m.applic_id.empty() || !m.reply_applic_id.empty() || !m.aux_applic_info.empty();
    std::string hdr = m.kind == MailKind::kDeliveryReport
                          ? "X-Mms-Message-Type: m-delivery-ind\r\n"
                          : "X-Mms-Message-Type: m-read-rec-ind\r\n";
    hdr += Printf("X-Mms-Transaction-ID: %08X\r\n", number);
    hdr += applic ? "X-Mms-Mms-Version: 1.3\r\n" : "X-Mms-Mms-Version: Auto\r\n";
    // A report refers to the message it is about; the store id stands in only when the mail named
    // none.
    const std::string message_id = m.message_id.empty() ? store_id : m.message_id;
    hdr += "X-Mms-Message-ID: " + message_id + "\r\n";
    if (!m.status.empty()) hdr += "X-Mms-Status: " + Trimmed(m.status) + "\r\n";
    if (!m.read_status.empty()) hdr += "X-Mms-Read-Status: " + Trimmed(m.read_status) + "\r\n";
    for (const std::string& to : m.mms) hdr += "To: " + to + "\r\n";
    if (!m.applic_id.empty()) hdr += "X-Mms-Applic-ID: " + m.applic_id + "\r\n";
    if (!m.reply_applic_id.empty()) hdr += "X-Mms-Reply-Applic-ID: " + m.reply_applic_id + "\r\n";
    if (!m.aux_applic_info.empty()) hdr += "X-Mms-Aux-Applic-Info: " + m.aux_applic_info + "\r\n";
    if (!m.sms.empty()) DebugLog(kTag, "A report goes to phones by MMS only, not by SMS");
    platform::WholeFileOptions scratch;
    scratch.sync = false;
    if (!platform::WriteWholeFile(header_path, hdr, scratch)) {
      DebugLogF(kTag, "Unable to create %s", header_path.c_str());
      return false;
    }
    // A report without MMS recipients has nothing to deliver and counts as done.
    bool ok = m.mms.empty() || progress_.Has("mms") ||
              CompileAndDeliver(header_path, mms_path, store_id, number, message_id);
    if (ok) {
      ::unlink(header_path.c_str());
      ::unlink(mms_path.c_str());
      DeleteDirectoryTree(DecodeDir() + StemOf(name_) + "/");
    }
    return ok;
  }

  // The MM4 acknowledgement the peer asked for, once the delivery step has its outcome.
  bool Acknowledge() {
    // The "ack" key keeps a retry caused by another step from answering the peer twice.
    if (!mail_.ack_wanted || progress_.Has("ack")) return true;
    std::string due;
    for (const std::string& key : progress_.done) {
      // The prefix is eight characters long; the rest is "<outcome>|<store id>".
      if (key.rfind("ack-due ", 0) == 0) due = key.substr(8);
    }
    // No recorded outcome means the delivery step did not run or has to be repeated, so there is
    // nothing to report yet.
    if (due.empty()) return true;
    const size_t bar = due.find('|');
    const std::string outcome = due.substr(0, bar);
    Mm4AckFacts f;
    f.vasp = mail_.vasp;
    f.peer = mail_.peer;
    f.sender_address = mail_.sender_address;
    f.envelope_sender = mail_.envelope_sender;
    f.originator_system = Trimmed(mail_.originator_system);
    f.message_type = Trimmed(mail_.message_type);
    f.message_id_raw = mail_.message_id_raw;
    f.message_id = mail_.message_id;
    // The store id became the message's id.
    if (f.message_id.empty() && bar != std::string::npos) f.message_id = due.substr(bar + 1);
    f.transaction_id_raw = mail_.transaction_id_raw;
    f.transaction_id = mail_.transaction_id;
    f.report = IsReport(mail_.kind);
    // Everything but "ok" is a failure, and a circular route sets both flags.
    f.failure = outcome != "ok";
    f.circular = outcome == "circular";
    const std::string text = BuildMm4Acknowledgement(f);
    if (!text.empty()) return Output(MailQueueDirectory(MailQueue::kAck), text, "ack");
    // An empty text means that no answer is due. The key is still set, so later tries do not ask
    // again.
    progress_.Mark("ack");
    return true;
  }

  // The header block for copies: everything but the relay's envelope lines.
  // For a mailbox copy (user not empty) a From without a display name gets the name the user's
  // address book holds for its address.
  std::string HeadersWithoutEnvelope(const std::string& user = "") const {
    std::string out;
    bool dropping = false;
    for (const std::string& line : headers_) {
      const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
      // A continuation line shares the fate of the header above it, so dropping changes only when
      // a new header begins.
      if (!continuation) dropping = IsRelayEnvelopeLine(line);
      if (dropping) continue;
      std::string value;
      if (!continuation && !user.empty() && MailHeaderIs(line, "From:", &value)) {
        std::string named = NamedFrom(user, value);
        if (!named.empty()) {
          out += named + "\r\n";
          dropping = true;  // its continuation lines went into the new line's address
          continue;
        }
      }
      out += line + "\r\n";
    }
    return out + "\r\n";
  }

  static std::string NamedFrom(const std::string& user, const std::string& value) {
    if (RelaySettingsRecord().disable_email_full_name_lookup) return "";
    const std::string address = ExtractEMailAddress(value);
    std::string name = ExtractDisplayName(value);
    const size_t at = address.find('@');
    // A name that only repeats the address counts as no name. If a real one is left, the result is
    // empty and the caller keeps the line as it was.
    if (EqualsNoCase(name, address) ||
        (at != std::string::npos && EqualsNoCase(name, std::string_view(address).substr(0, at)))) {
      name.clear();
    }
    if (!name.empty() || address.empty()) return "";
    std::string found;
    if (!FindEMailName(user, address, found) || found.empty()) return "";
    // The stored name came from a mail header; it never breaks this one.
    for (char& c : found) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    // The name follows the address in brackets, the comment form of mail headers.
    return "From: " + address + " (" + found + ")";
  }

  bool MailboxCopies() {
    bool ok = true;
    for (size_t i = 0; i < mail_.mailboxes.size(); ++i) {
      // The key holds the position in the list. Positions are the same in each try because the
      // same file is read again in the same order.
      const std::string key = Printf("copy %zu", i);
      if (progress_.Has(key)) continue;
      const std::string& user = mail_.mailboxes[i];
      // The name becomes part of a folder path, so one that starts with a dot or contains a slash
      // is passed over. This does not count as a failure, since a retry would meet the same name.
      if (user.empty() || user[0] == '.' || user.find_first_of("/\\") != std::string::npos) {
        continue;
      }
      const std::string copy = HeadersWithoutEnvelope(user) +
                               std::string(std::string_view(text_).substr(MailBodyOffset(text_)));
      if (!Output(GetUserMmsQueueDirectory(user), copy, key)) ok = false;
    }
    return ok;
  }

  bool Relay() {
    if (mail_.remotes.empty() || progress_.Has("relay")) return true;
    std::string out;
    // All remote recipients share one outgoing mail, so it has one key and is either queued for
    // all of them or for none.
    for (const std::string& to : mail_.remotes) out += "X-TOLVEXSMTP-RCPT-TO: " + to + "\r\n";
    out += HeadersWithoutEnvelope();
    out += std::string_view(text_).substr(MailBodyOffset(text_));
    // TOLVEXIN holds the mail as sent; TOLVEXOUT holds it as the transport puts it on the wire.
    return Output(MailQueueDirectory(MailQueue::kOut), DotStuffLines(out), "relay");
  }

  // An output that has its file name reserved but is not yet written. key and path go into the
  // batch record before the content is committed.
  struct Staged {
    std::string key;
    std::string path;
    PendingQueueFile file;
    std::string content;
    bool ok = false;
  };

  std::string name_;
  std::string path_;
  // Holds the claim on the queue file; Conclude also passes it on when the file is recycled.
  platform::UniqueFd claim_;
  std::string text_;
  std::vector<std::string> headers_;
  Mail mail_;
  Progress progress_;
  bool staging_ = false;
  // False when an output could not be reserved; only used while staging.
  bool staged_ok_ = true;
  std::vector<Staged> staged_;
};

// Mails without conversion are taken a batch at a time: a batch's outputs wait in the same two
// flushes (one record naming them, then the outputs) instead of two syncs per mail, and the next
// batches are read while they do.
constexpr size_t kBatchFiles = 64;
// A batch is sent off when it reaches either limit. The size is checked after a mail is added, so
// the last one may take the batch above it.
constexpr size_t kBatchBytes = 16u << 20;
constexpr size_t kBatchesInFlight = 4;

// Mails whose outputs are written together. A batch passes through three states: waiting for the
// record, waiting for the outputs, and ready to conclude; names_ok and outputs_sent tell them
// apart. The waiter serves both flushes, one after the other.
struct CopyBatch {
  std::vector<std::pair<std::string, std::unique_ptr<InboundFile>>> files;
  size_t bytes = 0;
  std::shared_ptr<CommitWaiter> waiter = std::make_shared<CommitWaiter>();
  std::string record_path;  // TOLVEXIN/<id>.STG, durable before any output is
  bool names_ok = false;
  bool outputs_sent = false;
};

// After a crash: the outputs a batch record names that were made go into their mails' progress
// files, so the retry makes only the others.
void RecoverBatchRecords() {
  // Has to finish before the drain threads start, since it rewrites progress files that they read
  // and save.
  const std::string dir = MailQueueDirectory(MailQueue::kIn);
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "*.STG")) {
    if (e.is_dir) continue;
    std::string text;
    if (!platform::ReadWholeFile(dir + e.name, text, 64u << 20)) continue;
    std::map<std::string, std::vector<std::string>> made;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      const size_t a = line.find('\t');
      const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
      // A line without two tabs, such as the last one of a record cut short, is skipped.
      if (b == std::string::npos) continue;
      const std::string mail = line.substr(0, a);
      if (mail.find('/') != std::string::npos) continue;
      // For "0012.RFC", "copy 0" and a path, the key counts as made when that file exists. If it
      // does not, the key is left out and the retry writes that copy.
      if (::access(line.c_str() + b + 1, F_OK) == 0)
        made[mail].push_back(line.substr(a + 1, b - a - 1));
    }
    for (const auto& [mail, keys] : made) {
      if (::access((dir + mail).c_str(), F_OK) != 0) continue;  // done before the crash
      Progress progress;
      progress.path = dir + StemOf(mail) + ".PRG";
      progress.Load();
      // Adds to the keys and the count already on disk and does not replace them.
      for (const std::string& key : keys) progress.done.insert(key);
      progress.Save();
    }
    DebugLogF(kTag, "Recovered batch record %s", e.name.c_str());
    ::unlink((dir + e.name).c_str());
  }
}

// The drain runs on several threads, each taking the files of its own share of TOLVEXIN, so one
// share's flushes overlap another's work; a mail is only ever in one share.
constexpr size_t kMaxDrainWorkers = 4;

size_t DrainWorkers() {
  // hardware_concurrency may return 0, which the lower bound turns into one worker.
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxDrainWorkers);
}

size_t ShareOf(std::string_view name, size_t shares) {
  uint32_t hash = 2166136261u;  // FNV-1a: neighbouring queue ids land in different shares
  // The result depends on the name and the number of shares alone, so a mail stays with the same
  // worker for as long as that number is unchanged.
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash % shares;
}

// An idle worker's wake-up: set by WakeInboundMail while the worker waits.
struct DrainWake {
  std::atomic<bool> waiting{false};
  platform::Event event{false};
};

DrainWake* DrainWakes() {
  // Sized for the maximum, so WakeInboundMail can go through the array without knowing how many
  // workers run.
  static DrainWake wakes[kMaxDrainWorkers];
  return wakes;
}

void WaitForMail(size_t share, int ms) {
  DrainWake& wake = DrainWakes()[share];
  // A mail that arrives after the last listing but before this line sets no event. The time limit
  // of the wait covers that gap, so the mail is found a little later.
  wake.waiting.store(true);
  platform::WaitForAnyEvent({&StopEvent(), &wake.event}, ms);
  wake.waiting.store(false);
}

// The drain of one share of TOLVEXIN (the files ShareOf gives share), until the stop flag.
void DrainShare(size_t share, size_t shares) {
  // When each file that failed may be tried again.
  std::map<std::string, time_t> not_before;
  bool worked = false;
  auto settle = [&](const std::string& name, const InboundFile& file, Outcome outcome) {
    // Only a finished mail counts as work. A pass with nothing but failures is followed by a wait
    // and does not spin.
    if (outcome == Outcome::kDone) {
      not_before.erase(name);
      worked = true;
    } else if (file.tries() > 0) {
      not_before[name] = time(nullptr) + InboundRetryDelaySeconds(file.tries());
    }
  };
  CopyBatch staging;
  std::list<CopyBatch> in_flight;
  auto send = [&] {
    if (staging.files.empty()) return;
    // The batch is moved into the list before pointers into it are handed out. List elements do
    // not move, which the commit of names_ok relies on.
    in_flight.push_back(std::move(staging));
    staging = CopyBatch();
    CopyBatch& batch = in_flight.back();
    std::string record;
    for (auto& [name, file] : batch.files) file->AppendStagedNames(record);
    // With no outputs there is no record to write. The waiter is idle at once, and the next calls
    // of advance conclude the mails.
    if (record.empty()) return;
    PendingQueueFile file = CreateUniqueFile(MailQueueDirectory(MailQueue::kIn), "STG");
    batch.record_path = file.path();
    // First flush: the names alone. The outputs follow only when this has succeeded, so after a
    // crash each output found on disk can be traced to its mail.
    batch.waiter->Commit(std::move(file), record, &batch.names_ok, batch.waiter);
  };
  auto conclude = [&](CopyBatch& batch) {
    bool removed = false;
    for (auto& [name, file] : batch.files) {
      const Outcome outcome = file->ConcludeStaged(batch.names_ok);
      removed = removed || outcome == Outcome::kDone;
      settle(name, *file, outcome);
    }
    // The mails left the queue for good, so a power loss does not bring them back to be
    // copied again.
    if (removed) platform::SyncDirectory(MailQueueDirectory(MailQueue::kIn));
    // The record goes last. As long as mails of the batch may still be in the queue, a restart
    // needs it to tell which outputs were made.
    if (!batch.record_path.empty()) ::unlink(batch.record_path.c_str());
  };
  // Moves each batch on whose flush is done; with all, until none is left.
  auto advance = [&](bool all) {
    for (;;) {
      for (auto it = in_flight.begin(); it != in_flight.end();) {
        if (!it->waiter->Idle()) {
          // Still being written; the other batches are looked at all the same, so a slow one does
          // not hold them up.
          ++it;
        } else if (!it->outputs_sent) {
          // Second flush. If the record failed, nothing is sent; the waiter stays idle, and the
          // next round concludes the batch as a failure.
          if (it->names_ok)
            for (auto& [name, file] : it->files) file->CommitStaged(it->waiter);
          it->outputs_sent = true;
        } else {
          conclude(*it);
          it = in_flight.erase(it);
        }
      }
      // Without all, the call returns as soon as fewer than four batches are under way, so reading
      // goes on while they are written. Otherwise it waits for the oldest one and looks again.
      if (in_flight.empty() || (!all && in_flight.size() < kBatchesInFlight)) return;
      in_flight.front().waiter->WaitForAll();
    }
  };
  while (!IsStopping()) {
    const std::string dir = MailQueueDirectory(MailQueue::kIn);
    worked = false;
    for (const platform::DirEntry& e : platform::ListDirectory(dir, "*.RFC")) {
      // Leaves the listing early, yet the batches already begun are still completed below before
      // the thread ends.
      if (IsStopping()) break;
      if (e.is_dir || ShareOf(e.name, shares) != share) continue;
      // A failed mail is passed over until its delay is up, without being opened.
      auto wait = not_before.find(e.name);
      if (wait != not_before.end() && time(nullptr) < wait->second) continue;
      auto file = std::make_unique<InboundFile>(e.name);
      if (!file->Load()) {
        settle(e.name, *file, Outcome::kRetry);
      } else if (file->StageCopies()) {
        staging.bytes += e.size;
        staging.files.emplace_back(e.name, std::move(file));
        // The batch is sent off when full; a smaller one waits for more mails or for the end of
        // the pass.
        if (staging.files.size() >= kBatchFiles || staging.bytes >= kBatchBytes) send();
        advance(false);
      } else {
        settle(e.name, *file, file->Complete());
      }
    }
    // The pass ends with no batch open, so the next listing does not meet mails that are still
    // being worked on.
    send();
    advance(true);
    // Under load the next pass starts at once; an idle or failing queue is looked at each second
    // or as soon as a mail comes in.
    if (!worked) WaitForMail(share, 1000);
  }
}

}  // namespace

int InboundRetryDelaySeconds(int tries) {
  if (g_retry_delay_for_tests > 0) return g_retry_delay_for_tests;
  int64_t delay = 1;
  // Doubles from one second: tries 1, 2, 3 and 4 give 1, 2, 4 and 8. Try 10 gives 512, and from
  // try 11 on the limit of 900 seconds holds. The loop stops at the limit, so a large count cannot
  // overflow.
  for (int n = 1; n < tries && delay < 900; ++n) delay *= 2;
  return static_cast<int>(std::min<int64_t>(delay, 900));
}

bool ProcessInboundMailFile(const std::string& name) {
  // Runs a single mail directly, without batches or shares. True also covers a mail that was given
  // up and moved to FAILED.
  return InboundFile(name).Run() == Outcome::kDone;
}

void SetInboundCompilerForTests(std::string_view path) {
  std::lock_guard<std::mutex> hold(g_test_lock);
  delete g_compiler_for_tests;
  // An empty path takes the override away, and the installed compiler is used again.
  g_compiler_for_tests = path.empty() ? nullptr : new std::string(path);
}

void WakeInboundMail() {
  DrainWake* wakes = DrainWakes();
  for (size_t share = 0; share < kMaxDrainWorkers; ++share) {
    // Only waiting workers are signalled; a busy one lists the folder again by itself after its
    // pass. The caller does not know which share the new mail falls into, so all waiting ones are
    // woken.
    if (wakes[share].waiting.load()) wakes[share].event.Set();
  }
}

void SetInboundRetryDelayForTests(int seconds) {
  g_retry_delay_for_tests = seconds;
}

void ThreadRouteSMTPIn() {
  // Runs alone, before any worker touches the queue.
  RecoverBatchRecords();
  const size_t shares = DrainWorkers();
  std::vector<std::thread> others;
  // The calling thread takes share 0 itself, so one thread fewer is started and a machine with one
  // processor needs no extra one.
  for (size_t share = 1; share < shares; ++share) {
    others.emplace_back([share, shares] {
      RunRelayThreadFrame(kTag, [share, shares] { DrainShare(share, shares); });
    });
  }
  DrainShare(0, shares);
  // The other workers finish their open batches before this function returns.
  for (std::thread& t : others) t.join();
}
