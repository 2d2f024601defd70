// Local-user routing of received and queued messages.
#include "gateway/inbound/local_user_routing.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "gateway/common/send_pacing.h"
#include "gateway/common/sms_accounting.h"
#include "gateway/inbound/inbound_text_internal.h"
#include "logs/message_logs.h"
#include "logs/user_message_log.h"
#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "quendal/user_store.h"
#include "queue/queue_directories.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"
#include "text/text_format.h"
#include "text/wildcard_match.h"

using inbound_internal::EqualsNoCase;
using inbound_internal::StartsWithNoCase;

namespace {

// Age in milliseconds beyond which the next lookup reads the section again; at exactly 15000 the
// cached copy still serves.
constexpr uint32_t kRoutingRefreshMs = 15000;
// Limit for key, one separator and value together, so a 10-byte key leaves 8180 bytes of value.
constexpr size_t kMaxRoutingLine = 8191;
constexpr size_t kLocalDataLength = 1023;
constexpr std::string_view kServiceTypeItem = "service_type=";
constexpr std::string_view kSmsInExtensionPrefix = "~SMSIN::";

using RoutingSection = std::vector<std::pair<std::string, std::string>>;

// Guards the three variables below. It stays held during the settings read, so lookups that arrive
// together wait for one reload instead of each starting their own.
std::mutex g_routing_lock;
std::shared_ptr<const RoutingSection> g_routing;
bool g_routing_checked = false;
uint32_t g_routing_check_tick = 0;

// Lookups keep their own reference, so a reload never frees a list still being scanned.
std::shared_ptr<const RoutingSection> CurrentRoutingSection() {
  std::lock_guard<std::mutex> lock(g_routing_lock);
  const uint32_t now = CurrentTickMs();
  // The flag marks the first use, because tick 0 is a valid time. Unsigned subtraction keeps the
  // age right when the counter wraps: from 0xFFFFFF00 to 0x00000100 it gives 0x200, or 512 ms.
  if (!g_routing_checked || now - g_routing_check_tick > kRoutingRefreshMs) {
    g_routing = std::make_shared<const RoutingSection>(SMSIniGetSection("Inbound SMS Routing"));
    g_routing_checked = true;
    g_routing_check_tick = now;
  }
  return g_routing;
}

// Empty items are kept and blanks are not trimmed: "a,,b" gives three items and an empty value
// gives one empty item. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> SplitItems(std::string_view value) {
  std::vector<std::string_view> items;
  while (true) {
    const size_t comma = value.find(',');
    items.push_back(value.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

// A user name that can stand for one directory below USERS.
bool IsPlainUserName(std::string_view name) {
  // "." would name the USERS directory itself. ".." is refused anywhere in the name, so "a..b"
  // fails too.
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The extension of "~SMSIN::<ext>": letters and digits only, so it cannot leave SMS-IN.
std::string SmsInExtension(std::string_view user) {
  // Other characters are dropped rather than refused: "~SMSIN::r/e.c" gives "rec", and an
  // extension with nothing left falls back to "in".
  if (!StartsWithNoCase(user, kSmsInExtensionPrefix)) return "in";
  std::string extension;
  for (char c : user.substr(kSmsInExtensionPrefix.size())) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) extension += c;
  }
  return extension.empty() ? "in" : extension;
}

// A receiver: the account exists (its stored name, as account names compare without case, goes
// to *account) and its RECV.FLG is there, so a stale marker directory never takes messages.
bool IsReceivingAccount(std::string_view name, std::string* account) {
  UserStoreHandle* store = nullptr;
  if (!SMSOpenUserFile(&store, kUserStoreRead)) return false;
  SMSUserRecord record{};
  const bool found = SMSFindUserRecord(store, name, &record) != 0;
  // Closed before the result is examined, so the not-found return releases the store as well.
  SMSCloseUserFile(store);
  if (!found) return false;
  *account = GetRecordText(record.user_name, sizeof record.user_name);
  // The stored name, not the one looked up, becomes part of the path, so it needs its own check.
  if (!IsPlainUserName(*account)) return false;
  return platform::StatPath(GetUsersDirectory(*account) + "RECV.FLG").exists;
}

}  // namespace

bool WildcardMatchList(std::string_view list, std::string_view text) {
  // Only leading blanks go; a trailing blank stays part of the pattern.
  for (std::string_view item : SplitItems(list)) {
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    if (WildcardMatch(item, text)) return true;
  }
  return false;
}

bool FindInboundSMSRoute(std::string_view recipient, std::string_view service_type,
                         std::string_view candidate, std::string* user) {
  // Cleared first so that every false return leaves it empty. For the same reason recipient,
  // service_type and candidate must not be views into *user.
  user->clear();
  if (!candidate.empty() && IsPlainUserName(candidate)) {
    // Only the bare pseudo-user is confirmed without an account; a candidate "~SMSIN::rec" still
    // has to pass the account test below.
    if (EqualsNoCase(candidate, kSmsInPseudoUser)) {
      user->assign(candidate);
      return true;
    }
    std::string account;
    if (IsReceivingAccount(candidate, &account)) {
      *user = std::move(account);
      return true;
    }
  }

  std::shared_ptr<const RoutingSection> section = CurrentRoutingSection();
  if (!section || section->empty()) return false;
  std::string result;
  size_t best_length = 0;
  bool found = false;
  bool service_type_seen = false;
  // Each entry passes three stages: exclusions, service types, then recipient patterns, where the
  // longest match wins. For +4412345, an entry with "+4412*" (6 characters) beats one with "+44*"
  // (4), whatever their order.
  for (const auto& [key, full_value] : *section) {
    std::string_view value = full_value;
    // The inner minimum stops the subtraction from wrapping when the key alone exceeds the limit;
    // the value is then empty.
    if (key.size() + 1 + value.size() > kMaxRoutingLine)
      value = value.substr(0, kMaxRoutingLine - std::min(kMaxRoutingLine, key.size() + 1));
    const std::vector<std::string_view> items = SplitItems(value);

    // One matching "!" item drops the whole entry before its other items count: "+44*,!+4477*"
    // does not take +447712.
    bool excluded = false;
    for (std::string_view item : items) {
      if (item.empty() || item[0] != '!') continue;
      std::string_view pattern = item.substr(1);
      if (StartsWithNoCase(pattern, kServiceTypeItem)) {
        excluded = WildcardMatch(pattern.substr(kServiceTypeItem.size()), service_type);
      } else {
        excluded = WildcardMatch(pattern, recipient);
      }
      if (excluded) break;
    }
    if (excluded) continue;

    bool has_service_type = false;
    bool service_type_match = false;
    for (std::string_view item : items) {
      if (!StartsWithNoCase(item, kServiceTypeItem)) continue;
      has_service_type = true;
      if (WildcardMatch(item.substr(kServiceTypeItem.size()), service_type))
        service_type_match = true;
    }
    // Several service types in one entry are alternatives; an entry that names some but matches
    // none is skipped.
    if (has_service_type && !service_type_match) continue;
    // The first entry with a matching service type discards what earlier entries without one had
    // found. After that, pattern length decides again between this entry and all later ones.
    if (service_type_match && !service_type_seen) {
      result.clear();
      best_length = 0;
      found = false;
    }
    if (service_type_match) service_type_seen = true;

    bool has_recipient_items = false;
    for (std::string_view item : items) {
      if ((!item.empty() && item[0] == '!') || StartsWithNoCase(item, kServiceTypeItem)) continue;
      has_recipient_items = true;
      // The strict comparison leaves a tie with the earlier entry and keeps an empty item from
      // winning. Wildcard characters count towards the length.
      if (item.size() > best_length && WildcardMatch(item, recipient)) {
        result = key;
        best_length = item.size();
        found = true;
      }
    }
    // An entry with service types alone accepts any recipient, but only while nothing else is
    // found. best_length stays 0, so a later matching pattern of any length replaces it.
    if (service_type_match && !has_recipient_items && !found) {
      result = key;
      found = true;
    }
  }
  // The key is about to serve as a directory name. "~SMSIN" keys may skip the test because only
  // their filtered extension reaches a path. A refused winner ends the search; the second best
  // entry is not tried.
  if (found && !IsPlainUserName(result) && !StartsWithNoCase(result, kSmsInPseudoUser)) {
    found = false;
  }
  if (found) *user = std::move(result);
  return found;
}

bool DeliverToLocalUser(const SMSMessageRecord& record, std::string_view user,
                        std::string_view source_file_name) {
  // A prefix test, so "~SMSIN::<ext>" also goes to SMS-IN.
  const bool sms_in = StartsWithNoCase(user, kSmsInPseudoUser);
  if (!sms_in && !IsPlainUserName(user)) return false;
  PendingQueueFile file =
      sms_in ? CreateUniqueQueueFile(GetSmsInQueueDirectory(), SmsInExtension(user))
             : CreateUniqueQueueFile(GetUserBulkQueueDirectory(user), "req");
  if (!file.valid()) return false;

  std::string content = sms_in ? "[SMS-IN]\r\n" : "[SMS]\r\n";
  if (!record.sender.empty()) AppendQueueFileLine(content, "Sender", record.sender);
  AppendQueueFileLine(content, "PhoneNumber", record.recipient);
  // The cut to 1023 bytes affects only the queue file; the logs below receive the full data.
  AppendQueueFileTextLine(content, "Data",
                          std::string_view(record.data).substr(0, kLocalDataLength));
  if (!record.udh.empty()) AppendQueueFileLine(content, "UDH", record.udh);
  AppendQueueFileLine(content, "pid", Hex2(record.pid));
  AppendQueueFileLine(content, "dcs", Hex2(record.dcs));
  content += record.binary ? "Binary=1\r\n" : "Binary=0\r\n";
  if (record.flags & kFlagReplyRequested) content += "ReplyRequested=Yes\r\n";
  if (record.flags & kFlagReceiptRequested) content += "ReceiptRequested=Yes\r\n";
  if (record.flags & kFlagNonDelReceiptRequested) content += "NonDelReceiptRequested=Yes\r\n";
  // In transit takes precedence over failed, and a receipt with neither flag is written as
  // delivered.
  if (record.flags & kFlagIsReceipt) {
    if (record.flags & kFlagReceiptIntransit) {
      content += "ReceiptIntransit=Yes\r\n";
    } else if (record.flags & kFlagReceiptFailed) {
      content += "ReceiptFailed=Yes\r\n";
    } else {
      content += "ReceiptDelivered=Yes\r\n";
    }
    if (!record.receipt_message_id.empty())
      AppendQueueFileLine(content, "ReceiptMessageId", record.receipt_message_id);
  }
  const std::pair<const char*, const std::string*> optional_lines[] = {
      {"ServiceType", &record.service_type},   {"ModemName", &record.modem_name},
      {"ReceivedSMSC", &record.received_smsc}, {"BillingInfo", &record.billing_info},
      {"AcctInfo", &record.acct_info},         {"SMPPOptions", &record.smpp_options}};
  for (const auto& [key, value] : optional_lines) {
    if (!value->empty()) AppendQueueFileLine(content, key, *value);
  }

  const std::string new_name = platform::BaseNameOf(file.path());
  // Logging and accounting come after the commit, so a failed delivery leaves no trace there and
  // the caller can try again without double entries.
  if (!CommitQueueFile(file, content)) return false;
  (void)source_file_name;

  if (!sms_in) {
    WriteUserSmsLog(user, "SMSReceive", record.recipient, record.sender, new_name,
                    record.binary ? "Binary" : "Text", record.binary, record.pid, record.dcs,
                    record.udh, record.data);
    const std::string result = "OK -- LocalUser:" + std::string(user);
    // A message without a submitting user is logged and accounted under its modem name.
    const std::string& submitter =
        record.submit_user.empty() ? record.modem_name : record.submit_user;
    LogOutMessage(new_name, record.submitted_by, record.recipient, result, record.binary,
                  record.pid, record.dcs, record.udh, record.data, submitter, {}, record.sender);
    SMSAccountingRecordOut(record, submitter, record.sender, new_name, {}, result);
  } else if (EqualsNoCase(user, kSmsInPseudoUser)) {
    // Reached for the bare "~SMSIN" only; a file written with its own extension gets no log entry
    // here.
    LogInMessage(record.sender, record.route_name, record.recipient, record.binary, record.pid,
                 record.dcs, record.udh, record.data, record.receipt_message_id);
  }
  return true;
}

void ResetInboundRoutingCacheForTests() {
  std::lock_guard<std::mutex> lock(g_routing_lock);
  g_routing.reset();
  // Clearing the flag is enough to force a reload, since the tick is not looked at while it is
  // false.
  g_routing_checked = false;
}
