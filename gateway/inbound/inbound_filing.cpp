// Filing of received messages and receipts: local user, re-route or SMS-IN.
#include "gateway/inbound/inbound_filing.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "gateway/common/inbound_wake_events.h"
#include "gateway/common/sms_accounting.h"
#include "gateway/inbound/inbound_text_internal.h"
#include "gateway/inbound/local_user_routing.h"
#include "logs/message_logs.h"
#include "logs/user_message_log.h"
#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "text/connection_names.h"
#include "text/text_encodings.h"
#include "text/text_format.h"
#include "text/text_search.h"
#include "text/user_data_header.h"
#include "text/value_rules.h"

using inbound_internal::EqualsNoCase;
using inbound_internal::FileStem;

namespace {

// Takes one received SMS or receipt and writes it as one queue file, or two when a local user's
// receipt is duplicated. ProcessInboundSMS copies its arguments into an InboundMessage, fills the
// gaps from the extras and the interface's ini section, and settles local user and route. FileOnce
// then turns these into a destination, creates the file, builds its text with BuildContent and
// commits it, and after that raises gauges and logs. For a re-route, accounting is asked before
// the commit, since its answer can change the route written into the file.
constexpr size_t kExtraValueMax = 99;
constexpr size_t kOptionsMax = 499;
constexpr size_t kServiceTypeMax = 99;
constexpr size_t kRouteLocalMax = 99;
constexpr size_t kReRouteMax = 249;
constexpr size_t kDataMax = 1023;
constexpr uint16_t kMmsNotificationPort = 2948;

std::atomic<InboundRouteCacheFn> g_route_cache_hook{nullptr};

// The value behind key anywhere in the extras: leading blanks skipped, up to ";" or the end.
std::string ExtraValue(std::string_view extras, std::string_view key) {
  // FindNoCaseEnd gives the position just past the key, so the value starts there. With
  // "ServiceType= WAP;x=1" the result is "WAP"; a missing key and an empty value both give an
  // empty string.
  const size_t at = FindNoCaseEnd(extras, key);
  if (at == kNotFound) return {};
  size_t pos = SkipSpaces(extras, at);
  std::string_view rest = extras.substr(std::min(pos, extras.size()));
  rest = rest.substr(0, std::min(rest.find(';'), kExtraValueMax));
  return std::string(rest);
}

// "SMPPOption_<name>=<value>" items of the extras whose name [SMPPOptions] lists, joined by "; ".
std::string OptionsFromExtras(std::string_view extras) {
  constexpr std::string_view kPrefix = "SMPPOption_";
  std::string options;
  size_t from = 0;
  while (true) {
    const size_t at = FindNoCaseEnd(extras, kPrefix, from);
    if (at == kNotFound) break;
    from = at;
    std::string_view rest = extras.substr(at);
    const size_t equals = rest.find('=');
    const std::string name(rest.substr(0, std::min(equals, kExtraValueMax)));
    std::string value;
    if (equals != std::string_view::npos) {
      std::string_view v = rest.substr(equals + 1);
      v.remove_prefix(std::min(SkipSpaces(v), v.size()));
      value = CutToLength(v.substr(0, v.find(';')), kExtraValueMax);
    }
    if (name.empty() || SMSIniGetProfileString("SMPPOptions", name, "").empty()) continue;
    std::string item = std::string(kPrefix) + name + "=" + value;
    if (!options.empty()) item.insert(0, "; ");
    // An item is taken whole or not at all, and the first one that does not fit ends the list.
    // With 490 characters collected, "; SMPPOption_a=1" would add 16 and reach 506, above 499.
    if (options.size() + item.size() > kOptionsMax) break;
    options += item;
  }
  return options;
}

struct InboundMessage {
  std::string interface_name;
  std::string sender;
  std::string recipient;
  std::string udh;
  std::string text;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  uint32_t flags = 0;
  bool binary = false;
  std::string receipt_message_id;
  std::string smpp_options;
  std::string service_type;
  std::string smsc_name;
  // Set by ResolveReceiptID in the extras; in SMS-IN it selects the "rct" extension, whose worker
  // looks up the message id before anything else is done with the receipt.
  bool resolve = false;
};

enum class Destination { kLocalUser, kReRoute, kSmsIn };

// Builds the file text line by line. [SMS-IN] marks a message for the inbound workers, [SMS] one
// for a local user's queue or a sending queue. Apart from Sender and Data, empty texts and a zero
// pid or dcs get no line, so a missing line means empty or 0.
std::string BuildContent(const InboundMessage& m, Destination where, const std::string& target,
                         const std::string& local_user) {
  std::string content = where == Destination::kSmsIn ? "[SMS-IN]\r\n" : "[SMS]\r\n";
  if (where == Destination::kReRoute) {
    if (!EqualsNoCase(target, "any")) AppendQueueFileLine(content, "SMSCRoute", target);
  } else if (!m.interface_name.empty()) {
    AppendQueueFileLine(content, "ModemName", m.interface_name);
  }
  AppendQueueFileLine(content, "Sender", m.sender);
  if (!m.recipient.empty()) AppendQueueFileLine(content, "PhoneNumber", m.recipient);
  if (!m.udh.empty()) AppendQueueFileLine(content, "UDH", m.udh);
  if (m.pid != 0) AppendQueueFileLine(content, "pid", HexNoZeros(m.pid));
  if (m.dcs != 0) AppendQueueFileLine(content, "dcs", HexNoZeros(m.dcs));
  AppendQueueFileTextLine(content, "Data", CutUtf8(m.text, kDataMax));
  if (m.binary) content += "Binary=1\r\n";
  if (m.flags & kFlagReceiptRequested) content += "ReceiptRequested=Yes\r\n";
  if (m.flags & kFlagNonDelReceiptRequested) content += "NonDelReceiptRequested=Yes\r\n";
  if (m.flags & kFlagIsReceipt) {
    // At most one state is written even when several flags are set: in transit goes before failed,
    // and failed before delivered.
    if (m.flags & kFlagReceiptIntransit) {
      content += "ReceiptIntransit=Yes\r\n";
    } else if (m.flags & kFlagReceiptFailed) {
      content += "ReceiptFailed=Yes\r\n";
    } else if (m.flags & kFlagReceiptDelivered) {
      content += "ReceiptDelivered=Yes\r\n";
    }
    if (!m.receipt_message_id.empty())
      AppendQueueFileLine(content, "ReceiptMessageId", m.receipt_message_id);
  }
  if (!m.service_type.empty()) AppendQueueFileLine(content, "ServiceType", m.service_type);
  if (!m.smpp_options.empty()) AppendQueueFileLine(content, "SMPPOptions", m.smpp_options);
  if (!local_user.empty()) AppendQueueFileLine(content, "RouteToLocalUser", local_user);
  if (!m.smsc_name.empty()) AppendQueueFileLine(content, "ReceivedSMSC", m.smsc_name);
  return content;
}

// The accounting view of the message; the texts behind the pointers live in the caller's copies.
struct AccountingCopy {
  std::string recipient;
  std::string sender;
  std::string options;
  std::string service_type;
  SmsAccountingMessage message;

  // message points at the strings of this same object, so the object has to stay in place while
  // accounting uses it; a copy's message would still point into the original.
  explicit AccountingCopy(const InboundMessage& m, std::string_view route)
      : recipient(m.recipient),
        sender(m.sender),
        options(m.smpp_options),
        service_type(m.service_type) {
    message.account = m.interface_name;
    message.recipient = &recipient;
    message.sender = &sender;
    message.binary = m.binary;
    message.pid = m.pid;
    message.dcs = m.dcs;
    message.udh = m.udh;
    message.data = m.text;
    message.receipt_requested = (m.flags & kFlagReceiptRequested) != 0;
    message.requested_route = route;
    message.smpp_options = &options;
    message.service_type = &service_type;
  }
};

// Steps of one file: create, write, count, log. False when nothing could be written.
bool FileOnce(const InboundMessage& m, std::string& target, const std::string& local_user,
              std::string* extras) {
  // A local user wins over a route, and SMS-IN takes what has neither. The second call for a
  // duplicated receipt passes both empty and so lands in SMS-IN.
  const Destination where = !local_user.empty() ? Destination::kLocalUser
                            : !target.empty()   ? Destination::kReRoute
                                                : Destination::kSmsIn;
  const bool any_route = EqualsNoCase(target, "any");
  PendingQueueFile file;
  int gauge = -1;
  switch (where) {
    case Destination::kLocalUser:
      file = CreateUniqueQueueFile(GetUserBulkQueueDirectory(local_user), "req");
      break;
    case Destination::kReRoute: {
      const std::string dir = GetQueueDirectory(any_route ? "" : target, "", 0, nullptr);
      UdhConcatPorts concat;
      if (ParseUdhConcatAndPorts(m.udh, &concat)) {
        file = CreateSarFile(dir, m.sender, concat.reference, concat.total, concat.sequence, "req");
      } else {
        file = CreateUniqueQueueFile(dir, "req");
      }
      gauge = kCounterSmsQSize;
      break;
    }
    case Destination::kSmsIn: {
      // resolve is tested first, so a receipt to be looked up becomes "rct" whatever its other
      // fields say. Without resolve, a receipt that has no message id is filed as "in" like a
      // normal message.
      const char* extension = m.resolve                                                     ? "rct"
                              : (m.flags & kFlagIsReceipt) && !m.receipt_message_id.empty() ? "rec"
                                                                                            : "in";
      file = CreateUniqueQueueFile(GetSmsInQueueDirectory(), extension);
      gauge = m.resolve ? kCounterSmsRcptQSize : kCounterSmsInQSize;
      break;
    }
  }
  if (!file.valid()) return false;
  const std::string path = file.path();
  // The accounting server knows a message by its queue file's name, from its SMSSend to its
  // SMSOut notification.
  const std::string name = platform::BaseNameOf(path);

  if (where == Destination::kReRoute) {
    DebugLog("ReRouteReceived", path);
    // Replaces everything in the caller's extras: a file /q/ab12.req leaves just "SMSCMsgId=ab12".
    if (extras) *extras = "SMSCMsgId=" + FileStem(path);
    AccountingCopy account(m, any_route ? "" : target);
    std::string route;
    SmsAccountingEvent event;
    event.message_id = name;
    event.route = &route;
    SMSAccountingCallback("SMSSend", account.message, event);
    // Only an "any" message takes the route from this answer. It must be stored before
    // BuildContent runs, or the SMSCRoute line would be missing; the file itself stays in the
    // directory chosen for "any".
    if (any_route && !route.empty()) target = CutToLength(route, kReRouteMax);
  }

  if (!CommitQueueFile(file, BuildContent(m, where, target, local_user))) return false;

  if (where == Destination::kReRoute) {
    // Loaded once into a local variable, so the null test and the call see the same hook.
    if (InboundRouteCacheFn hook = g_route_cache_hook.load()) {
      hook(path, EqualsNoCase(target, "any") ? "" : target, "", m.sender, m.recipient, m.binary,
           m.service_type);
    }
  }
  if (gauge >= 0) IncrementStatsCounter(gauge, 1);

  if (where == Destination::kLocalUser) {
    WriteUserSmsLog(local_user, "SMSReceive", m.recipient, m.sender, name,
                    m.binary ? "Binary" : "Text", m.binary, m.pid, m.dcs, m.udh, m.text);
    const std::string result = "OK -- LocalUser:" + local_user;
    LogOutMessage(name, "", m.recipient, result, m.binary, m.pid, m.dcs, m.udh, m.text,
                  m.interface_name, {}, m.sender);
    if (Settings().accounting_extended) {
      AccountingCopy account(m, "");
      SMSAccountingCallbackOut("SMSOut", account.message, name, {}, {}, result);
    }
  }
  return true;
}

}  // namespace

void SetInboundRouteCacheHook(InboundRouteCacheFn hook) {
  g_route_cache_hook.store(hook);
}

// Chooses in this order: RouteToLocalUser from the extras, the section's RouteLocal, the section's
// ReRouteReceived, and SMS-IN when none applies. A rejection by accounting or a failed write
// returns early, before the message is counted and a worker is woken.
void ProcessInboundSMS(std::string_view interface_name, std::string_view sender,
                       std::string_view recipient, std::string_view udh, std::string_view text,
                       uint8_t pid, uint8_t dcs, uint32_t flags, bool binary,
                       std::string_view receipt_message_id, std::string* extras,
                       std::optional<std::string_view> smpp_options,
                       std::optional<std::string_view> service_type) {
  InboundMessage m;
  m.interface_name = interface_name;
  m.sender = sender;
  m.recipient = recipient;
  m.udh = udh;
  m.text = text;
  m.pid = pid;
  m.dcs = dcs;
  m.flags = flags;
  m.binary = binary;
  m.receipt_message_id = receipt_message_id;

  const std::string extra_text = extras ? *extras : std::string();
  m.service_type = service_type ? CutToLength(*service_type, kServiceTypeMax)
                                : ExtraValue(extra_text, "ServiceType=");
  std::string candidate = ExtraValue(extra_text, "RouteToLocalUser=");
  m.smsc_name = ExtraValue(extra_text, "ReceivedSMSC=");
  m.resolve = IsYes(ExtraValue(extra_text, "ResolveReceiptID="));
  m.smpp_options =
      smpp_options ? CutToLength(*smpp_options, kOptionsMax) : OptionsFromExtras(extra_text);

  std::string section;
  if (!m.interface_name.empty()) section = EncodeConnectionName(m.interface_name);
  std::string target;
  // ReRouteReceived is read only when there is no local user candidate, so target and local_user
  // are never both set. A candidate that FindInboundSMSRoute does not turn into a user ends in
  // SMS-IN, not at the re-route.
  if (!section.empty() && candidate.empty()) {
    candidate = CutToLength(SMSIniGetProfileString(section, "RouteLocal", ""), kRouteLocalMax);
    if (candidate.empty())
      target = CutToLength(SMSIniGetProfileString(section, "ReRouteReceived", ""), kReRouteMax);
  }

  std::string local_user;
  if (!candidate.empty()) FindInboundSMSRoute(m.recipient, m.service_type, candidate, &local_user);

  if (!target.empty() && local_user.empty()) {
    AccountingCopy account(m, EqualsNoCase(target, "any") ? "" : target);
    std::string route;
    SmsPreAuthOutputs outputs;
    outputs.route = &route;
    // Any result other than 0 drops the message, and no file is written for it. Otherwise a route
    // returned here replaces the configured one, even when that was not "any".
    if (SMSAccountingPreAuth("SMSSend", account.message, 1, outputs) != 0) {
      DebugLog("ProcessInboundSMS", "Message rejected by Accounting PreAuth");
      return;
    }
    if (!route.empty()) target = CutToLength(route, kReRouteMax);
  }

  // An MMS notification for port 2948 is taken away from its local user when the interface
  // receives MMS. target is empty in this case, so the message goes to SMS-IN, where the inbound
  // worker can recognise the push.
  if (!local_user.empty()) {
    UdhConcatPorts ports;
    ParseUdhConcatAndPorts(m.udh, &ports);
    if (ports.destination_port == kMmsNotificationPort && !section.empty() &&
        IsYes(SMSIniGetProfileString(section, "ReceiveMMS", "No")))
      local_user.clear();
  }

  if (!FileOnce(m, target, local_user, extras)) return;

  const bool receipt_with_id = (m.flags & kFlagIsReceipt) && !m.receipt_message_id.empty();
  // The user's copy is already filed; the second call, with no user, puts another copy in SMS-IN
  // so that the 2-way commands can see the receipt too.
  if (!local_user.empty() && target.empty() && receipt_with_id &&
      IsYes(SMSIniGetProfileString("PARLEN", "DuplicateUserReceiptsFor2Way", ""))) {
    if (!FileOnce(m, target, "", extras)) return;
  }

  IncrementStatsCounter(kCounterSmsReceived, 1);
  InboundWakeEvents& events = GetInboundWakeEvents();
  // Follows the choice between "rec" and "in" in FileOnce, so the worker that scans for that
  // extension is the one woken.
  if (receipt_with_id) {
    events.receipt.Set();
  } else {
    events.message.Set();
  }
}
