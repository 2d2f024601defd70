/*
 * Keeps an INI record for each stored message and drives accounting, delivery reports and web view
 * replies from it. The writers create the record and set the state to "Pending"; a retrieval
 * changes that state under a lock, then does the accounting and, if the sender asked for it,
 * queues a report mail. Mails go to TOLVEXIN/ for the relay's own inbound handling or to
 * TOLVEXOUT/ for the transport. Paths are checked before they become INI names, and a refused path
 * yields no record. Entries of the MMS SMS directory follow the same course with one recipient per
 * record.
 */
#include "relay/core/stored_message.h"

#include <fcntl.h>

#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>

#include "http/http_message.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/modes.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "relay/core/mail_queue_files.h"
#include "relay/core/recipient_routing.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_counters.h"
#include "relay/core/relay_directories.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_settings.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/file_routines.h"
#include "runtime/plugin_binding.h"
#include "text/date_format.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace {

constexpr const char* kTag = "StoredMessage";
constexpr std::string_view kType = "/TYPE=";
constexpr std::string_view kVaspType = "/TYPE=VASP:";
constexpr size_t kIdLimit = 250;

// Drops the address type: "15550100/TYPE=PLMN" gives "15550100". Recipient keys are cut both when
// written and when looked up, so one recipient is found with or without its type. A value that
// starts with the type gives an empty text.
std::string Cut(std::string_view value) {
  const size_t at = FindNoCasePlain(value, kType);
  return std::string(at == std::string_view::npos ? value : value.substr(0, at));
}

// A path below a data directory: nothing that climbs out of it.
bool IsSafeRelativePath(std::string_view path) {
  // A NUL would end the name early in the system call, and a backslash is refused because only "/"
  // is treated as a separator below.
  if (path.empty() || path.find('\0') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos) {
    return false;
  }
  size_t pos = 0;
  // The bound includes path.size() so that the part after the last slash is tested as well, even
  // an empty one. Only a whole part of ".." is refused: "a/../b" fails, "a/..b" passes.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(pos, slash - pos) == "..") return false;
    pos = slash + 1;
  }
  return true;
}

// Removes one separator only; the rest of the path is left to IsSafeRelativePath.
std::string_view SkipLeadingSlash(std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  return path;
}

std::string_view WithoutLastExtension(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: "a.b/c" stays whole, while "a.b/c.MMS" gives
  // "a.b/c".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return path;
  }
  return path.substr(0, dot);
}

// A missing key reads as an empty text, which callers take as not recorded.
std::string Read(const std::string& ini, std::string_view section, std::string_view key,
                 size_t size) {
  return quendal::IniGetString(ini, section, key, "", size + 1);
}

// The result matters where a state is changed: the two Mark functions stop on false, so nothing is
// counted or reported for a state that was not stored. The record writers ignore it and go on with
// the next key.
bool Write(const std::string& ini, std::string_view section, std::string_view key,
           std::string_view value) {
  if (quendal::IniWriteString(ini, section, key, std::string(value))) return true;
  DebugLogF(kTag, "Unable to write [%.*s] %.*s to %s", static_cast<int>(section.size()),
            section.data(), static_cast<int>(key.size()), key.data(), ini.c_str());
  return false;
}

bool IsDeliveredState(std::string_view state) {
  // MarkRecipientRetrieved writes the first spelling; the second is accepted as well.
  return EqualsNoCase(state, "Delivrd") || EqualsNoCase(state, "Delivered");
}

// Marking is read-check-write; the stripe keeps two retrievals of one record in this process
// from both seeing "Pending".
std::mutex& MarkLock(const std::string& ini) {
  static std::array<std::mutex, 64> locks;
  // One path maps to the same mutex each time. Two different records may share a stripe, which
  // only makes one wait for the other.
  return locks[std::hash<std::string>{}(ini) % locks.size()];
}

// Never empty, so an address built with it has a host part even when neither name is configured.
std::string Domain() {
  std::string domain = GetDomainName();
  if (domain.empty()) domain = GetHostName();
  return domain.empty() ? "unknown" : domain;
}

// The name brings its own colon and blank, as in "To: ".
void AddLine(std::string& mail, std::string_view name, std::string_view value) {
  mail += std::string(name) + SanitizeHeaderValue(value) + "\r\n";
}

// The To line of a mail for the inbound mail thread or the SMTP client.
void AddToLine(std::string& mail, std::string_view to) {
  const bool plain = to.find('@') != std::string_view::npos ||
                     FindNoCasePlain(to, kVaspType) != std::string_view::npos;
  // "15550100/TYPE=PLMN" gets "@" and the domain appended; an address with "@" or a VASP route is
  // written as it is.
  AddLine(mail, "To: ", plain ? std::string(to) : std::string(to) + "@" + Domain());
}

bool QueueMail(bool inbound, const std::string& content, std::string* name) {
  const std::string dir = GetProgramDataDirectory() + (inbound ? "TOLVEXIN/" : "TOLVEXOUT/");
  platform::MakeDirectories(dir);
  PendingQueueFile file = CreateUniqueFile(dir, "RFC");
  if (!file.valid()) {
    DebugLogF(kTag, "Unable to create a mail file in %s", dir.c_str());
    return false;
  }
  const std::string path = file.path();
  // Set before the commit, so name may be filled although the function returns false.
  if (name) *name = path.substr(path.rfind('/') + 1);
  return CommitQueueFile(file, content);
}

// What a report needs from the record. The Mark functions fill the ids and subject only after they
// have decided that a retrieval is new.
struct ReportInput {
  std::string recipient;  // who retrieved
  std::string sender;     // the record's Sender
  std::string subject;
  std::string original_id;
  std::string sender_applic_id;
  std::string reply_applic_id;
  bool with_reply_applic_id = true;
  // Borrowed from the caller, who keeps it alive until the report is sent; null when there are no
  // request headers.
  const std::string* request_headers = nullptr;
};

// Tells whether the database knows a route for this message id. Without an id, the SQL plug-in or
// its lookup function the answer is no, and the sender's address alone decides where the report
// goes.
bool IsTrackedRouteMessage(const std::string& original_id) {
  if (original_id.empty() || !LoadSqlLibrary() || !Sarvoq().sqlMMSLocalIDGet) return false;
  char sender[256] = {};
  char route[256] = {};
  return Sarvoq().sqlMMSLocalIDGet(original_id.c_str(), sender, sizeof sender, route,
                                   sizeof route) &&
         route[0] != '\0';
}

// Routes, authorizes, builds and queues one report, then accounts for it. The caller has already
// stored the retrieved state, so a report that is refused or cannot be queued is not tried again
// by a later retrieval.
void SendDeliveryReport(const ReportInput& in) {
  // Routing works on a copy; the recorded sender is still needed for the inbound test and the log.
  std::string routed = in.sender;
  MMSRoutingCallback(in.recipient, routed, "", "", 0);
  // A bare number needs a type to be routable: "15550100" becomes "15550100/TYPE=PLMN". Mail
  // addresses and typed addresses stay as they are.
  if (routed.find('@') == std::string::npos && FindNoCasePlain(routed, kType) == std::string::npos)
    routed += "/TYPE=PLMN";
  std::string refusal;
  if (!MmsAccountingPreAuth("MMSDeliveryReport", in.recipient, routed, 1, 0, "", in.request_headers,
                            &refusal)) {
    DebugLogF(kTag, "Delivery report to %s refused: %s", routed.c_str(), refusal.c_str());
    return;
  }
  // Judged by the recorded sender, not the routed one. A sender without "@" is handled by the
  // relay itself, and so is a mail sender whose message id has a known route; other mail senders
  // get the report through the transport.
  const bool inbound =
      in.sender.find('@') == std::string::npos || IsTrackedRouteMessage(in.original_id);

  std::string mail;
  mail += "X-Mms-3GPP-MMS-Version: 5.3.0\r\n";
  mail += "X-Mms-Message-Type: MM4_delivery_report.REQ\r\n";
  // Carries the routed address without the domain that AddToLine may append.
  if (inbound) AddLine(mail, "X-TOLVEX-RCPT-TO: ", routed);
  AddToLine(mail, routed);
  if (!in.original_id.empty()) {
    mail += "X-Mms-Message-ID: \"" + SanitizeHeaderValue(in.original_id) + "\"\r\n";
  }
  mail += "X-Mms-MM-Status-Code: retrieved\r\n";
  mail += "X-Mms-Status: retrieved\r\n";
  mail += "X-TOLVEX-Auth-User: localsystem\r\n";
  if (!in.sender_applic_id.empty()) AddLine(mail, "X-Mms-Applic-ID: ", in.sender_applic_id);
  if (in.with_reply_applic_id && !in.reply_applic_id.empty()) {
    AddLine(mail, "X-Mms-Reply-Applic-ID: ", in.reply_applic_id);
  }
  mail += "Date: " + FormatRfc822Date() + "\r\n";
  std::string system_user = TolvexIniGetProfileString("TOLVEX", "SystemUser1", "", 151);
  if (system_user.empty()) system_user = "system-user";
  AddLine(mail, "Sender: ", system_user + "@" + Domain());
  AddLine(mail, "From: ", in.recipient);
  AddLine(mail, "Subject: ", "Delivered: " + in.subject);
  // The empty line ends the headers; what follows is the body.
  mail += "\r\n";
  mail += "The MMS message that you sent to \"" + in.recipient + "\" with subject \"" + in.subject +
          "\" was delivered to the recipient's mobile phone on " + FormatLocalDate() + " @ " +
          FormatLocalTime();

  std::string name;
  // A report that was not queued leaves neither a log entry nor an accounting record.
  if (!QueueMail(inbound, mail, &name)) return;
  if (!inbound) {
    LogActivity("MMSIN-DeliveryReport", "", in.recipient, in.sender, in.original_id, name,
                static_cast<uint32_t>(mail.size()));
  }
  std::string vasp;
  const size_t at = FindNoCasePlain(routed, kVaspType);
  // "/TYPE=VASP:alpha" gives "alpha". For other addresses vasp stays empty.
  if (at != std::string::npos) vasp = routed.substr(at + kVaspType.size());
  MmsAccountingCallback("MMSDeliveryReport", in.recipient, Cut(routed), in.original_id, 0, vasp, "",
                        in.request_headers);
}

}  // namespace

// Maps a store or request path to its record: "/a/b.MMS" gives "a/b.INI" below the data directory,
// and so does "/a/b.HTM" when web_pages is set. A path with another ending keeps it and gets
// ".INI" added. An empty result means the path was refused, and callers must test for it before
// using the name.
std::string StoredMessageIniPath(std::string_view path, bool web_pages) {
  path = SkipLeadingSlash(path);
  if (!IsSafeRelativePath(path)) return {};
  if (EndsWithNoCase(path, ".MMS") ||
      (web_pages && (EndsWithNoCase(path, ".WML") || EndsWithNoCase(path, ".HTM")))) {
    // Each of the accepted endings is 4 characters long, dot included.
    path.remove_suffix(4);
  }
  return GetTolvexDataDirectory() + std::string(path) + ".INI";
}

// Writes the [Message] part shared by all recipients; their states are added by
// SetRecipientPending. Empty optional ids are left out and later read back as empty.
void WriteMessageIni(std::string_view store_path, std::string_view sender, std::string_view subject,
                     std::string_view original_message_id, std::string_view sender_applic_id,
                     std::string_view reply_applic_id, bool delivery_report) {
  const std::string ini = StoredMessageIniPath(store_path, false);
  if (ini.empty()) return;
  CreateDirectoryPath(ini);
  Write(ini, "Message", "Sender", Cut(sender));
  Write(ini, "Message", "Subject", subject);
  Write(ini, "Message", "DeliveryNotification", delivery_report ? "Yes" : "No");
  if (!original_message_id.empty()) Write(ini, "Message", "OriginalMessageID", original_message_id);
  if (!sender_applic_id.empty()) Write(ini, "Message", "SenderApplicID", sender_applic_id);
  if (!reply_applic_id.empty()) Write(ini, "Message", "RecipApplicID", reply_applic_id);
}

// A recipient needs this entry before fetching: MarkRecipientRetrieved marks and reports only
// recipients that have a state. Calling it again after delivery puts the state back to "Pending",
// so the next retrieval counts as new.
void SetRecipientPending(std::string_view store_path, std::string_view recipient) {
  const std::string ini = StoredMessageIniPath(store_path, false);
  if (!ini.empty()) Write(ini, "Recipient Status", Cut(recipient), "Pending");
}

// Adds text unchanged at the end of the record. It has to bring its own section headings and line
// ends, or its keys would join whichever section comes last.
bool AppendRecipientSections(std::string_view store_path, std::string_view text) {
  const std::string ini = StoredMessageIniPath(store_path, false);
  if (ini.empty()) return false;
  // The INI layer's protocol: the exclusive lock on the file, a check that the name still
  // names the locked file, then the whole file replaced.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Creates a missing file so that there is something to lock. The folder is not created here,
    // so it has to exist already, as it does after WriteMessageIni.
    platform::UniqueFd fd(::open(ini.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, platform::kIniMode));
    if (!fd) break;
    if (!platform::LockFile(fd.get(), /*exclusive=*/true, /*blocking=*/true)) break;
    const platform::FileInfo by_fd = platform::StatFd(fd.get());
    const platform::FileInfo by_path = platform::StatPath(ini);
    // While this call waited, another writer may have put a new file under the name; the lock
    // would then be on the old one and keep nobody out. Going round closes the descriptor, which
    // gives up the lock, and opens the name again, at most 16 times.
    if (!by_path.exists || by_fd.dev != by_path.dev || by_fd.ino != by_path.ino) continue;
    std::string content;
    // Reads at most 16 MiB. When reading fails nothing is written, so the old content is not
    // replaced by the new text alone.
    if (!platform::ReadWholeFile(ini, content, 16 << 20)) break;
    content.append(text);
    platform::WholeFileOptions options;
    options.mode = platform::kIniMode;
    int error = 0;
    const bool ok = platform::WriteWholeFile(ini, content, options, &error);
    if (!ok) DebugLogF(kTag, "Unable to write %s: %s", ini.c_str(), strerror(error));
    return ok;
  }
  DebugLogF(kTag, "Unable to append to %s", ini.c_str());
  return false;
}

// A refused path and a recipient without an entry both count as "1.0", which gives 0x90. The
// configured default applies only when the stored text is none of the four versions.
uint8_t GetRecipientMmsVersion(std::string_view requested_path, std::string_view recipient) {
  const std::string ini = StoredMessageIniPath(requested_path, true);
  const std::string version =
      ini.empty() ? "1.0"
                  : quendal::IniGetString(ini, "Recipient MMS Version", Cut(recipient), "1.0", 20);
  static constexpr std::string_view kVersions[] = {"1.0", "1.1", "1.2", "1.3"};
  for (uint8_t i = 0; i < 4; ++i) {
    // The table's order is the encoding: "1.2" has index 2 and gives 0x92.
    if (EqualsNoCase(version, kVersions[i])) return static_cast<uint8_t>(0x90 + i);
  }
  return RelaySettingsRecord().default_mms_version;
}

// Takes the id back to the record it names, provided this host issued it. Anything that does not
// fit gives an empty text, the same as a record without an original id.
std::string GetOriginalMessageId(std::string_view message_id) {
  const size_t at = message_id.rfind('@');
  if (at == std::string_view::npos || !EqualsNoCase(message_id.substr(at + 1), GetHostName())) {
    return {};
  }
  const std::string_view id = message_id.substr(0, at);
  // YYYYMMDD/HH/XXXXXXXX
  if (id.size() != 20 || id[8] != '/' || id[11] != '/') return {};
  for (size_t i = 0; i < id.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (i == 8 || i == 11) continue;
    // Positions before 11 take decimal digits, those after it hex digits.
    if (i < 11 ? !std::isdigit(c) : !std::isxdigit(c)) return {};
  }
  return Read(GetTolvexDataDirectory() + std::string(id) + ".INI", "Message", "OriginalMessageID",
              kIdLimit);
}

// Accounts for a retrieval and, the first time for a listed recipient, marks it and sends the
// report. Without a recipient, a record or a state the retrieval is still accounted for, with the
// sender left empty. A recipient already marked is neither accounted for nor reported again.
void MarkRecipientRetrieved(std::string_view requested_path, std::string_view recipient_in,
                            std::string* sender_out, const std::string* request_headers) {
  // Cleared first, so the early returns leave no stale sender behind.
  if (sender_out) sender_out->clear();
  const std::string ini = StoredMessageIniPath(requested_path, true);
  const std::string_view relative = SkipLeadingSlash(requested_path);
  // The accounting id is the path without its leading slash and extension, cut to 250 characters.
  const std::string store_id = std::string(WithoutLastExtension(relative).substr(0, kIdLimit));
  // Stays 0 for a refused path, which is never looked up on disk, and for a missing file.
  uint32_t size = 0;
  if (!ini.empty()) {
    const platform::FileInfo file =
        platform::StatPath(GetTolvexDataDirectory() + std::string(relative));
    if (file.exists && !file.is_dir) size = static_cast<uint32_t>(file.size);
  }
  const std::string recipient = Cut(recipient_in);
  if (recipient.empty()) {
    MmsAccountingCallback("MMSRetrieve", "", "", store_id, size, "", "", request_headers);
    return;
  }
  if (ini.empty() || !platform::StatPath(ini).exists) {
    MmsAccountingCallback("MMSRetrieve", "", recipient, store_id, size, "", "", request_headers);
    return;
  }
  ReportInput report;
  report.recipient = recipient;
  report.request_headers = request_headers;
  std::string delivery_notification;
  {
    // Covers the state check and the write as one step; two requests at once could otherwise both
    // send a report. It is released before the accounting and report work of a new retrieval.
    std::lock_guard<std::mutex> hold(MarkLock(ini));
    report.sender = Read(ini, "Message", "Sender", kIdLimit);
    if (sender_out) *sender_out = report.sender;
    const std::string state = Read(ini, "Recipient Status", recipient, 50);
    if (state.empty()) {
      // Runs with the stripe still held, so the callback must not come back to mark a record.
      MmsAccountingCallback("MMSRetrieve", "", recipient, store_id, size, "", "", request_headers);
      return;
    }
    if (IsDeliveredState(state)) return;
    // The state is stored before anything is counted. If the write fails, the retrieval ends
    // unaccounted and a later one can still do the whole work.
    if (!Write(ini, "Recipient Status", recipient, "Delivrd")) return;
  }
  delivery_notification = Read(ini, "Message", "DeliveryNotification", 10);
  report.original_id = Read(ini, "Message", "OriginalMessageID", kIdLimit);
  IncrementStatsCounter(kRelayMmsRetrieved, 1);
  MmsAccountingCallback("MMSRetrieve", report.sender, recipient, store_id, size, "", "",
                        request_headers);
  // A report needs a known sender, the relay-wide setting and the sender's request recorded with
  // the message.
  if (report.sender.empty() || !RelaySettingsRecord().enable_delivery_notification ||
      !IsYes(delivery_notification)) {
    return;
  }
  report.subject = Read(ini, "Message", "Subject", kIdLimit);
  report.sender_applic_id = Read(ini, "Message", "SenderApplicID", 100);
  report.reply_applic_id = Read(ini, "Message", "RecipApplicID", 100);
  SendDeliveryReport(report);
}

// The record of an MMS SMS entry. It has a single recipient, so the state is one Status key in
// [Message] instead of a section with a key per recipient. The entry's name is kept whole and
// ".INI" added, without removing an extension.
void WriteMmsSmsMessageIni(std::string_view entry_path, std::string_view sender,
                           std::string_view recipient, std::string_view subject,
                           std::string_view original_message_id, bool delivery_report) {
  const std::string_view relative = SkipLeadingSlash(entry_path);
  if (!IsSafeRelativePath(relative)) return;
  const std::string ini = GetMmsSmsDataDirectory() + std::string(relative) + ".INI";
  CreateDirectoryPath(ini);
  Write(ini, "Message", "Sender", Cut(sender));
  Write(ini, "Message", "Recipient", Cut(recipient));
  Write(ini, "Message", "Status", "Pending");
  Write(ini, "Message", "Subject", subject);
  Write(ini, "Message", "DeliveryNotification", delivery_report ? "Yes" : "No");
  if (!original_message_id.empty()) Write(ini, "Message", "OriginalMessageID", original_message_id);
}

// The MMS SMS counterpart of MarkRecipientRetrieved, with the recipient taken from the record
// instead of the request. A refused path returns without accounting, while a missing record is
// accounted for by its id alone.
void MarkMmsSmsRetrieved(std::string_view entry_path, std::string* recipient_out,
                         std::string* sender_out) {
  if (recipient_out) recipient_out->clear();
  if (sender_out) sender_out->clear();
  const std::string_view relative = SkipLeadingSlash(entry_path);
  const std::string store_id(relative.substr(0, kIdLimit));
  if (!IsSafeRelativePath(relative)) return;
  const std::string ini = GetMmsSmsDataDirectory() + std::string(relative) + ".INI";
  if (!platform::StatPath(ini).exists) {
    MmsAccountingCallback("MMSRetrieve", "", "", store_id, 0, "", "", nullptr);
    return;
  }
  ReportInput report;
  // Leaves the X-Mms-Reply-Applic-ID line out of the report.
  report.with_reply_applic_id = false;
  std::string delivery_notification;
  {
    std::lock_guard<std::mutex> hold(MarkLock(ini));
    report.sender = Read(ini, "Message", "Sender", kIdLimit);
    report.recipient = Read(ini, "Message", "Recipient", kIdLimit);
    if (sender_out) *sender_out = report.sender;
    if (recipient_out) *recipient_out = report.recipient;
    const std::string state = Read(ini, "Message", "Status", 50);
    if (state.empty()) {
      MmsAccountingCallback("MMSRetrieve", "", report.recipient, store_id, 0, "", "", nullptr);
      return;
    }
    // Compares with the spelling written just below; the two must stay the same, or repeated
    // retrievals would be reported again.
    if (EqualsNoCase(state, "Delivered")) return;
    if (!Write(ini, "Message", "Status", "Delivered")) return;
  }
  delivery_notification = Read(ini, "Message", "DeliveryNotification", 10);
  report.original_id = Read(ini, "Message", "OriginalMessageID", kIdLimit);
  MmsAccountingCallback("MMSRetrieve", report.sender, report.recipient, store_id, 0, "", "",
                        nullptr);
  if (report.sender.empty() || !RelaySettingsRecord().enable_delivery_notification ||
      !IsYes(delivery_notification)) {
    return;
  }
  report.subject = Read(ini, "Message", "Subject", kIdLimit);
  report.sender_applic_id = Read(ini, "Message", "SenderApplicID", 100);
  SendDeliveryReport(report);
}

// Queues a reply typed on the web page to the sender of the message and returns 1, or 0 when
// nothing was queued. The reply is accepted only for a recipient who has a state in the record.
int SendWebViewReply(std::string_view requested_path, std::string_view recipient_in,
                     std::string_view reply_text) {
  const std::string ini = StoredMessageIniPath(requested_path, true);
  const std::string recipient = Cut(recipient_in);
  if (ini.empty() || recipient.empty() || !platform::StatPath(ini).exists) return 0;
  if (Read(ini, "Recipient Status", recipient, 50).empty()) return 0;
  const std::string sender = Read(ini, "Message", "Sender", kIdLimit);
  if (sender.empty()) return 0;
  const std::string reply_from = recipient + "/TYPE=PLMN";
  std::string refusal;
  // The quota is asked first, and a refusal there skips the accounting request. Either refusal
  // ends the call before a mail is built.
  if (!CheckMmsQuota(sender, 1, /*check_only=*/true, &refusal) ||
      !MmsAccountingPreAuth("MMSEMail", reply_from, sender, 1,
                            static_cast<uint32_t>(reply_text.size()), "", nullptr, &refusal)) {
    DebugLogF(kTag, "Web view reply to %s refused: %s", sender.c_str(), refusal.c_str());
    return 0;
  }
  const std::string subject = Read(ini, "Message", "Subject", kIdLimit);
  // A sender without "@" is a phone or route address and goes back through the relay's inbound
  // mail; others leave through the transport.
  const bool inbound = sender.find('@') == std::string::npos;
  std::string mail;
  if (inbound) AddLine(mail, "X-TOLVEX-RCPT-TO: ", sender);
  AddToLine(mail, sender);
  AddLine(mail, "From: ", reply_from);
  AddLine(mail, "Subject: ", "RE: " + subject);
  mail += "\r\n";
  // The transport sends TOLVEXOUT files as they are: a "." line of the reply must not end
  // the mail's data and let the rest reach the peer as commands.
  if (inbound) {
    mail.append(reply_text);
  } else {
    mail += DotStuffLines(reply_text);
  }
  return QueueMail(inbound, mail, nullptr) ? 1 : 0;
}
