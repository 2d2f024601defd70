#include "relay/core/delivery_jobs.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include "mime/delivery_report.h"
#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/queue_file.h"
#include "relay/core/address_match.h"
#include "relay/core/relay_directories.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_settings.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/directory_tree.h"
#include "runtime/stop_flag.h"
#include "runtime/vasp_directories.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

int MatchPatternList(std::string_view text, std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view pattern = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!list.empty() && list.front() == ' ') list.remove_prefix(1);
    while (!pattern.empty() && (pattern.back() == ' ' || pattern.back() == '\t'))
      pattern.remove_suffix(1);
    // Empty entries, as in "a,,b", are passed over, because CheckPatternMatch would match an empty
    // pattern to an empty text. One hit is enough, so the order of the list does not change the
    // result.
    if (!pattern.empty() && CheckPatternMatch(pattern, text)) return 1;
  }
  return 0;
}

namespace {

// Guards both the hook and the recorded calls, so a call is either recorded or sees the hook, with
// no gap between the two.
std::mutex g_deliver_mutex;
DeliverMmsHook g_deliver_hook;
std::vector<DeliverMmsCall> g_recorded_calls;

uint32_t Setting(const char* key, uint32_t def) {
  std::string text = TolvexIniGetProfileString("TOLVEX", key, "", 50);
  // A missing and an empty key both give def, but a written 0 does not; jobs that cannot work with
  // 0 replace it themselves.
  return text.empty() ? def : ParseLeadingNumber(text);
}

bool IsDigits(std::string_view text, size_t n) {
  if (text.size() != n) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Does no checking of its own: callers pass digits only, and four at most, so the sum cannot
// overflow.
int Number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

time_t Seconds(int64_t ns) {
  return static_cast<time_t>(ns / 1000000000);
}

// When a record was made (see DataFileMadeNs).
time_t CreatedAt(const platform::DirEntry& e) {
  return Seconds(DataFileMadeNs(e));
}

bool OlderThan(time_t stamp, uint32_t minutes, time_t now) {
  // The comparison is strict: with 120 minutes, a record exactly 7200 seconds old is not yet
  // older.
  return stamp + static_cast<time_t>(minutes) * 60 < now;
}

std::string Timestamp(time_t t) {
  return platform::FormatTimeStamp(platform::ToLocalTime(t));
}

// YYYYMMDDhhmmss as a local time, each part ending early at a non-digit; 0 when unusable.
time_t ParseStamp(std::string_view text) {
  static constexpr size_t kWidths[] = {4, 2, 2, 2, 2, 2};
  int parts[6] = {};
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    size_t end = at;
    // A part takes no more digits than its width, so "20240105" fills year, month and day and
    // leaves the time parts 0. Only a year of 0 makes the stamp unusable here.
    while (end < text.size() && end - at < kWidths[i] && text[end] >= '0' && text[end] <= '9') {
      ++end;
    }
    const bool short_part = end - at < kWidths[i];
    parts[i] = Number(text.substr(at, end - at));
    at = end;
    if (short_part && at < text.size()) ++at;  // the non-digit that ended the part
  }
  if (parts[0] == 0) return 0;
  platform::LocalTime lt;
  lt.year = parts[0];
  lt.month = parts[1];
  lt.day = parts[2];
  lt.hour = parts[3];
  lt.minute = parts[4];
  lt.second = parts[5];
  return platform::FromLocalTime(lt);
}

std::string Read(const std::string& ini, std::string_view section, std::string_view key,
                 size_t size) {
  return quendal::IniGetString(ini, section, key, "", size + 1);
}

// A failed write is only logged by the jobs' use of this. The record then keeps its old marks, and
// the next pass takes it up again.
bool Write(const char* tag, const std::string& ini, std::string_view section,
           std::vector<std::pair<std::string, std::optional<std::string>>> keys) {
  if (quendal::IniWriteStrings(ini, section, keys)) return true;
  DebugLogF(tag, "Unable to write [%.*s] of %s", static_cast<int>(section.size()), section.data(),
            ini.c_str());
  return false;
}

bool IsDelivered(std::string_view state) {
  return EqualsNoCase(state, "Delivered") || EqualsNoCase(state, "Delivrd");
}

// The list is empty both when all recipients are delivered and when the record has no status
// entries, and the jobs treat the two alike.
std::vector<std::string> UndeliveredRecipients(const std::string& ini) {
  std::vector<std::string> out;
  for (const auto& [recipient, state] : quendal::IniGetSection(ini, "Recipient Status")) {
    if (!IsDelivered(state)) out.push_back(recipient);
  }
  return out;
}

bool Scanned(const std::string& ini, std::string_view section) {
  return IsYes(Read(ini, section, "Scanned", 10));
}

std::string WithoutExtension(const std::string& path) {
  size_t dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(0, dot);
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

// The stored file beside a record with the extension in either case.
std::string Sibling(const std::string& base, std::string_view extension) {
  std::string lower = base + "." + std::string(extension);
  if (platform::StatPath(lower).exists) return lower;
  // Returned without a test that it exists; the caller learns that from its failing read.
  return base + "." + Upper(extension);
}

struct StoreRecord {
  std::string ini;   // full path
  std::string day;   // YYYYMMDD
  std::string hour;  // HH
  std::string name;  // file name
  time_t created = 0;
  time_t written = 0;
};

// Callbacks for WalkStore, each of which may be left empty. Within a day they run as record for
// the files of an hour, after_hour for that hour, and after_day once the hours are done.
struct StoreWalk {
  std::function<void(const StoreRecord&)> record;
  std::function<void(const std::string& day, const std::string& hour_dir)> after_hour;
  std::function<void(const std::string& day_dir)> after_day;
};

void WalkStore(const StoreWalk& walk) {
  const std::string root = GetTolvexDataDirectory();
  for (const platform::DirEntry& day : platform::ListDirectory(root, "*")) {
    if (IsStopping()) return;
    if (!day.is_dir || !IsDigits(day.name, 8)) continue;
    const std::string day_dir = root + day.name + "/";
    for (const platform::DirEntry& hour : platform::ListDirectory(day_dir, "*")) {
      if (IsStopping()) return;
      if (!hour.is_dir || !IsDigits(hour.name, 2)) continue;
      const std::string hour_dir = day_dir + hour.name + "/";
      for (const platform::DirEntry& e : platform::ListDirectory(hour_dir, "*.INI")) {
        if (IsStopping()) return;
        if (e.is_dir) continue;
        StoreRecord r{hour_dir + e.name,       day.name, hour.name, e.name, CreatedAt(e),
                      Seconds(e.write_time_ns)};
        if (walk.record) walk.record(r);
        sched_yield();
      }
      if (walk.after_hour) walk.after_hour(day.name, hour_dir);
    }
    if (walk.after_day) walk.after_day(day_dir);
  }
}

bool IsToday(const std::string& day, time_t now) {
  platform::LocalTime today = platform::ToLocalTime(now);
  int month = Number(day.substr(4, 2));
  if (month == 0) month = 1;
  return Number(day.substr(0, 4)) == today.year && month == today.month &&
         Number(day.substr(6, 2)) == today.day;
}

// The binary SMS files of one push for the gateway, all or none: a set short of a segment is
// of no use to the phone, so when one file cannot be created none is queued and a later retry
// tries the whole push again. False when not every file was written.
bool QueueBinarySms(const std::string& submit_user, const std::string& recipient,
                    const std::vector<NotifySegment>& segments, uint32_t reference) {
  const RelaySettings& settings = RelaySettingsRecord();
  // A VASP account gets its own gateway queue only when separate queues are switched on; otherwise
  // the empty name selects the common one.
  const bool own = settings.separate_user_queues && IsVaspAccount(submit_user);
  const std::string dir = GetGatewayQueueDirectory(own ? submit_user : std::string_view(), 0);
  const uint32_t total = static_cast<uint32_t>(segments.size());
  std::vector<PendingQueueFile> files;
  // This loop finishes before the first commit, so a failure on the third of three files returns
  // with no segment queued.
  for (uint32_t s = 1; s <= total; ++s) {
    files.push_back(total <= 1 ? CreateUniqueFile(dir, "req")
                               : CreateSarFile(dir, recipient, reference, total, s, "req"));
    if (!files.back().valid()) {
      DebugLogF("RetryMmsNotifications", "Unable to create a queue file in %s", dir.c_str());
      return false;
    }
  }
  char dcs[8];
  std::snprintf(dcs, sizeof dcs, "%02X", settings.binary_dcs);
  bool written = true;
  for (uint32_t s = 0; s < total; ++s) {
    std::string content = "[SMS]\r\n";
    AppendQueueFileLine(content, "SubmitUser", "localsystem-tolvex");
    AppendQueueFileLine(content, "PhoneNumber", recipient);
    AppendQueueFileLine(content, "Data", segments[s].data);
    AppendQueueFileLine(content, "UDH", segments[s].udh);
    AppendQueueFileLine(content, "pid", "00");
    AppendQueueFileLine(content, "dcs", dcs);
    AppendQueueFileLine(content, "Binary", "1");
    if (!CommitQueueFile(files[s], content)) written = false;
  }
  return written;
}

std::string FreshId() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", GetNextUniqueId());
  return buf;
}

}  // namespace

mime::DeliveryReportOptions ReportOptions() {
  mime::DeliveryReportOptions options;
  options.out_directory = GetProgramDataDirectory() + "TOLVEXOUT/";
  options.in_directory = GetProgramDataDirectory() + "TOLVEXIN/";
  options.domain_name = GetDomainName();
  if (options.domain_name.empty()) options.domain_name = "unknown";
  options.system_user = TolvexIniGetProfileString("TOLVEX", "SystemUser1", "", 151);
  if (options.system_user.empty()) options.system_user = "system-user";
  // The callback captures nothing, so the options can be copied and kept after this function
  // returns.
  options.log_activity = [](const mime::ActivityRecord& r) {
    LogActivity(r.type, r.origin, r.sender, r.recipient, r.detail, r.result,
                static_cast<uint32_t>(r.size));
  };
  return options;
}

void SetDeliverMmsHook(DeliverMmsHook hook) {
  std::lock_guard lock(g_deliver_mutex);
  g_deliver_hook = std::move(hook);
}

int CallDeliverMMSMessage(const DeliverMmsCall& call, std::string* error) {
  DeliverMmsHook hook;
  {
    std::lock_guard lock(g_deliver_mutex);
    hook = g_deliver_hook;
    if (!hook) {
      // Kept for the engine's arrival; bounded, so a relay running without one does not grow.
      if (g_recorded_calls.size() >= 1000) g_recorded_calls.erase(g_recorded_calls.begin());
      g_recorded_calls.push_back(call);
      DebugLogF("DeliverMMSMessage", "Recorded %s for %s", call.store_id.c_str(),
                call.recipients.empty() ? "" : call.recipients.front().c_str());
      // To the caller a recorded call counts as accepted, and *error is left untouched.
      return 1;
    }
  }
  // The hook runs on a copy after the lock is released, so a slow delivery does not hold up other
  // callers and the hook may itself use these functions.
  return hook(call, error);
}

std::vector<DeliverMmsCall> TakeRecordedDeliverMmsCalls() {
  std::lock_guard lock(g_deliver_mutex);
  std::vector<DeliverMmsCall> out;
  out.swap(g_recorded_calls);
  return out;
}

std::vector<NotifySegment> SplitNotifyPdu(std::string_view hex, uint32_t reference) {
  const RelaySettings& settings = RelaySettingsRecord();
  const size_t max_binary = settings.max_sms_segment_length_binary;
  // Only the low byte of the reference is used, even in the 16-bit form, where it is padded to
  // four digits. RetryMmsNotifications masks the file-name reference the same way, so both agree.
  const uint8_t ref = static_cast<uint8_t>(reference);
  std::vector<NotifySegment> out;
  if (hex.empty()) return out;
  // Lengths are in hex digits, two to an octet. The single-message header takes 7 octets, hence
  // 14: with a limit of 140 octets, up to 266 digits go out as one segment.
  if (settings.send_long_messages_as_is || hex.size() <= 2 * max_binary - 14) {
    out.push_back({"0605040B8423F0", std::string(hex.substr(0, 511))});
    return out;
  }
  // The longer headers take 12 octets, or 13 with a 16-bit reference, and the segment limit must
  // exceed that for chunk to stay above 0. With 140 octets and the short reference a chunk is 256
  // digits, so 600 digits make 599 / 256 + 1 = 3 segments of 256, 256 and 88.
  const size_t chunk = 2 * max_binary - (settings.concat_ref_16bit ? 26 : 24);
  const size_t total = (hex.size() - 1) / chunk + 1;
  for (size_t s = 0; s < total; ++s) {
    char udh[40];
    if (settings.concat_ref_16bit) {
      std::snprintf(udh, sizeof udh, "0C05040B8423F00804%04X%02X%02X", ref,
                    static_cast<unsigned>(total & 0xFF), static_cast<unsigned>((s + 1) & 0xFF));
    } else {
      std::snprintf(udh, sizeof udh, "0B05040B8423F00003%02X%02X%02X", ref,
                    static_cast<unsigned>(total & 0xFF), static_cast<unsigned>((s + 1) & 0xFF));
    }
    out.push_back({udh, std::string(hex.substr(s * chunk, chunk))});
  }
  return out;
}

void ExpireDynamicLinks(time_t now) {
  const uint32_t minutes = Setting("ExpireDynamicLinks", 0);
  if (minutes == 0) return;
  StoreWalk walk;
  walk.record = [&](const StoreRecord& r) {
    // Age runs from the last write, not from creation, so every status or mark written to the
    // record starts the wait again. One undelivered recipient keeps the whole message.
    if (!OlderThan(r.written, minutes, now) || !UndeliveredRecipients(r.ini).empty()) return;
    const std::string base = WithoutExtension(r.ini);
    DebugLogF("ExpireDynamicLinks", "Expiring dynamic link for message %s", base.c_str());
    if (platform::StatPath(base).is_dir) DeleteDirectoryTree(base);
    bool left = platform::StatPath(base).exists;
    for (const char* ext : {"wml", "mms", "hdr"}) {
      for (const std::string& path : {base + "." + ext, base + "." + Upper(ext)}) {
        if (platform::StatPath(path).exists && ::unlink(path.c_str()) != 0) left = true;
      }
    }
    // The record goes last and only when everything else is gone. WalkStore finds messages by
    // their INI, so files left after a failed delete could not be found again without it.
    if (!left) ::unlink(r.ini.c_str());
  };
  walk.after_hour = [&](const std::string& day, const std::string& hour_dir) {
    // Today's hour folders stay even when empty, since new messages may be about to be stored in
    // them.
    if (!IsToday(day, now)) ::rmdir(hour_dir.c_str());  // only when empty
  };
  // rmdir refuses a folder that still holds something, so a day goes only after its last hour
  // folder.
  walk.after_day = [](const std::string& day_dir) { ::rmdir(day_dir.c_str()); };
  WalkStore(walk);
}

void RetryMmsNotifications(time_t now) {
  const uint32_t attempts = Setting("NotifyRetryAttempts", 0);
  if (attempts == 0) return;
  uint32_t delay = Setting("NotifyRetryDelay", 15);
  if (delay == 0) delay = 15;
  uint32_t multiplier = Setting("NotifyRetryDelayMultiplier", 1);
  if (multiplier == 0) multiplier = 1;
  const uint32_t cap = Setting("NotifyRetryDelayMax", 0);
  // No re-send falls before the shortest wait after the record was made: the cheap file-time
  // test comes before any section is read.
  uint64_t shortest = static_cast<uint64_t>(delay) * multiplier;
  // With a delay of 15 and a multiplier of 2 the shortest wait is 30 minutes, or the cap if that
  // is lower.
  if (cap != 0 && cap < shortest) shortest = cap;
  StoreWalk walk;
  walk.record = [&](const StoreRecord& r) {
    if (!(r.created + static_cast<time_t>(shortest) * 60 < now)) return;
    if (Scanned(r.ini, "UndeliveredScan")) return;
    const std::string last = Read(r.ini, "Retry", "LastRetry", 20);
    time_t base = last.empty() ? 0 : ParseStamp(last);
    // A record never retried, or with an unusable stamp, counts its wait from its creation.
    if (base == 0) base = r.created;
    const uint32_t count = ParseLeadingNumber(Read(r.ini, "Retry", "RetryCount", 20));
    // Left without a mark, so ConvertUndeliveredMessagesToSMS can still take a message whose
    // retries are used up.
    if (count >= attempts) return;
    // The wait grows by the same step each time and is measured from the last retry: 15 minutes
    // with multiplier 2 gives 30, 60, then 90, and a cap of 60 holds the third at 60.
    uint64_t wait = static_cast<uint64_t>(delay) * multiplier * (count + 1);
    if (cap != 0 && cap < wait) wait = cap;
    if (!(base + static_cast<time_t>(wait) * 60 < now)) return;
    const std::vector<std::string> undelivered = UndeliveredRecipients(r.ini);
    for (const std::string& recipient : undelivered) {
      const std::string pdu = Read(r.ini, "NotifyPDU", recipient, 2047);
      if (pdu.empty()) continue;
      const uint32_t reference = ParseLeadingNumber(Read(r.ini, "NotifyID", recipient, 20));
      const std::string submit_user = Read(r.ini, "NotifySubmitUser", recipient, 150);
      QueueBinarySms(submit_user, recipient, SplitNotifyPdu(pdu, reference), reference & 0xFF);
    }
    if (!undelivered.empty()) {
      // One counter serves the whole record. It rises whenever someone is undelivered, also when a
      // recipient has no stored PDU and was skipped above.
      Write("RetryMmsNotifications", r.ini, "Retry",
            {{"LastRetry", Timestamp(now)}, {"RetryCount", std::to_string(count + 1)}});
    } else {
      // With nobody left to notify, the mark spares later passes the reading of the retry and
      // recipient sections.
      Write("RetryMmsNotifications", r.ini, "UndeliveredScan", {{"Scanned", "Yes"}});
    }
  };
  WalkStore(walk);
}

void ConvertUndeliveredMessagesToSMS(time_t now) {
  const std::string route = TolvexIniGetProfileString("TOLVEX", "UndeliverableRouteToSMS", "", 150);
  // The route becomes a single folder name in the path below, so a name that would lead to another
  // folder turns the job off, as does a route whose protocol is not SMS.
  if (route.empty() || route == "." || route == ".." ||
      route.find_first_of("/\\") != std::string::npos) {
    return;
  }
  const std::string vasp_ini = GetVaspConfigDirectory() + "VASPOUT/" + route + "/VASP.INI";
  if (!EqualsNoCase(quendal::IniGetString(vasp_ini, "VASP", "Protocol", "", 50), "SMS")) return;
  uint32_t minutes = Setting("UndeliverableRouteToSMSTimeout", 120);
  // A timeout of 0 means the default here and does not switch the job off; an empty route does.
  if (minutes == 0) minutes = 120;
  const std::string blocked =
      TolvexIniGetProfileString("TOLVEX", "UndeliverableRouteToSMSBlockSender", "", 1024);
  StoreWalk walk;
  walk.record = [&](const StoreRecord& r) {
    if (!OlderThan(r.created, minutes, now) || Scanned(r.ini, "UndeliveredScan")) return;
    const std::string sender = Read(r.ini, "Message", "Sender", 150);
    // A blocked sender's message is not converted but is still marked below, so it is not looked
    // at again.
    if (blocked.empty() || !MatchPatternList(sender, blocked)) {
      std::string message_id = Read(r.ini, "Message", "OriginalMessageID", 150);
      // Made once before the loop, so the SMS copies for all recipients carry the same message ID.
      if (message_id.empty()) message_id = FreshId();
      for (const std::string& recipient : UndeliveredRecipients(r.ini)) {
        std::string pdu;
        // Read again for each recipient, because the content is moved into the call.
        if (!platform::ReadWholeFile(Sibling(WithoutExtension(r.ini), "mms"), pdu,
                                     64 * 1024 * 1024)) {
          continue;
        }
        DeliverMmsCall call;
        call.id = GetNextUniqueId();
        platform::LocalTime lt = platform::ToLocalTime(now);
        char folders[32];
        std::snprintf(folders, sizeof folders, "%04d%02d%02d/%02d", lt.year, lt.month, lt.day,
                      lt.hour);
        char id[16];
        std::snprintf(id, sizeof id, "/%08X", call.id);
        platform::MakeDirectories(GetTolvexDataDirectory() + folders);
        // The copy gets its own place in the store under the current hour, relative to the data
        // directory, such as "20240105/09/0000A1B2".
        call.store_id = std::string(folders) + id;
        DebugLogF("ConvertUndeliveredMessagesToSMS", "%s/%s/%s - %s", r.day.c_str(), r.hour.c_str(),
                  r.name.c_str(), recipient.c_str());
        call.recipients = {recipient + "/TYPE=SMS::" + route};
        call.sender = "localsystem-resend";
        call.display_sender = sender;
        call.message_id = message_id;
        call.pdu = std::move(pdu);
        std::string error;
        if (!CallDeliverMMSMessage(call, &error)) {
          DebugLogF("ConvertUndeliveredMessagesToSMS", "%s: %s", r.ini.c_str(), error.c_str());
        }
      }
    }
    // Written whatever the deliveries returned, so a record gets one conversion, and
    // RetryMmsNotifications leaves it alone from then on.
    Write("ConvertUndeliveredMessagesToSMS", r.ini, "UndeliveredScan", {{"Scanned", "Yes"}});
  };
  WalkStore(walk);
}

void SendNonDeliveryNotifications(time_t now) {
  const uint32_t minutes = Setting("NonDeliveryNotificationTimeout", 0);
  if (minutes == 0) return;
  const mime::DeliveryReportOptions options = ReportOptions();
  StoreWalk walk;
  walk.record = [&](const StoreRecord& r) {
    // This job has a mark of its own, so a message already converted to SMS or done with retries
    // can still be reported as expired.
    if (!OlderThan(r.created, minutes, now) || Scanned(r.ini, "NonDeliveryNotification")) return;
    const std::string sender = Read(r.ini, "Message", "Sender", 150);
    const std::string subject = Read(r.ini, "Message", "Subject", 250);
    std::string message_id = Read(r.ini, "Message", "OriginalMessageID", 150);
    if (message_id.empty()) message_id = FreshId();
    const std::string sender_applic = Read(r.ini, "Message", "SenderApplicID", 100);
    const std::string recip_applic = Read(r.ini, "Message", "RecipApplicID", 100);
    for (const std::string& recipient : UndeliveredRecipients(r.ini)) {
      // One report goes out for each undelivered recipient; those already delivered get none.
      mime::WriteMM4DeliveryReport(options, sender, recipient, message_id, subject, sender_applic,
                                   recip_applic, "Expired", "Message Expired without Delivery");
    }
    Write("SendNonDeliveryNotifications", r.ini, "NonDeliveryNotification", {{"Scanned", "Yes"}});
  };
  WalkStore(walk);
}

// All jobs judge age by the same now. Retries come before the SMS conversion because its mark ends
// them: a record due for both gets its notification first.
void RunDeliveryJobs(time_t now) {
  ExpireDynamicLinks(now);
  RetryMmsNotifications(now);
  ConvertUndeliveredMessagesToSMS(now);
  SendNonDeliveryNotifications(now);
}
