// The MMS delivery engine: PDU type, report routing and id records, the sender's own routing,
// the classification of the recipients and the branches in their fixed order.
#include "relay/deliver/delivery_engine.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>

#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "quendal/user_store.h"
#include "queue/queue_file.h"
#include "relay/core/address_match.h"
#include "relay/core/recipient_routing.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/stored_message.h"
#include "relay/deliver/phone_notification.h"
#include "relay/deliver/stored_message_writer.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/vasp_directories.h"
#include "text/text_compare.h"
#include "text/value_rules.h"
#include "wap/wsp_codec.h"

namespace {

constexpr const char* kTag = "DeliverMMSMessage";
// Splits an entry into address and delivery kind: in "+4912345/TYPE=PLMN" the address stands
// before the marker and the kind after it. Searches ignore case and the first match counts.
constexpr std::string_view kType = "/TYPE=";
constexpr size_t kWorkBuffer = 2048;

std::mutex hooks_mutex;
// A function-local static is built on first use, so hooks can be installed from another file's
// static initialisation without depending on initialisation order.
DeliveryBranchHooks& Hooks() {
  static DeliveryBranchHooks hooks;
  return hooks;
}

std::span<const uint8_t> Bytes(std::string_view pdu) {
  return {reinterpret_cast<const uint8_t*>(pdu.data()), pdu.size()};
}

// Length of the recipient prefix of entry ("TO: ", "CC: ", "BCC: "); 0 without one. Display
// entries answer npos.
size_t DeliverablePrefix(std::string_view entry) {
  // npos has to differ from 0, because 0 means a bare address that is still delivered to. Callers
  // test for npos before they use the result as an offset.
  if (StartsWithNoCase(entry, "D-TO: ") || StartsWithNoCase(entry, "D-CC: ")) {
    return std::string_view::npos;
  }
  if (StartsWithNoCase(entry, "TO: ") || StartsWithNoCase(entry, "CC: ")) return 4;
  if (StartsWithNoCase(entry, "BCC: ")) return 5;
  return 0;
}

// Works on bare addresses too: "+491/TYPE=PLMN" gives "+491", while a text without the marker
// comes back whole.
std::string CutAtType(std::string_view text) {
  const size_t at = FindNoCasePlain(text, kType);
  return std::string(at == std::string_view::npos ? text : text.substr(0, at));
}

// Replaces the suffix of every entry by suffix (appended when it has none).
void ForceSuffix(std::vector<std::string>& recipients, const std::string& suffix) {
  for (std::string& entry : recipients) {
    // Entries emptied earlier stay empty; a suffix alone would turn them into recipients without
    // an address.
    if (entry.empty()) continue;
    const size_t at = FindNoCasePlain(entry, kType);
    // The old kind is cut before the new one is added, so "TO: +491/TYPE=PLMN" forced to
    // "/TYPE=VASP:hub" becomes "TO: +491/TYPE=VASP:hub" and never carries two markers.
    if (at != std::string::npos) entry.resize(at);
    entry += suffix;
  }
}

// "localuser:<name>": the gateway user's mail address when the user may use mail.
std::string LocalUserRoute(std::string_view user) {
  // Stays empty when the store can't be opened, the user is unknown or may not use mail, or no
  // domain is found. The caller then leaves the recipients as they were given.
  std::string route;
  UserStoreHandle* store = nullptr;
  if (!SMSOpenUserFile(&store, kUserStoreRead)) return route;
  SMSUserRecord record{};
  if (SMSFindUserRecord(store, user, &record) && record.smtp_login_enabled != 0) {
    std::string domain = TolvexIniGetProfileString("TOLVEX", "DomainName", "", 250);
    if (domain.empty()) domain = GetHostName();
    if (!domain.empty()) route = std::string(user) + "@" + domain;
  }
  SMSCloseUserFile(store);
  return route;
}

// Finds the way back for a report from the local id that DeliverMMSMessage recorded when the
// message went out. route stays empty on each early return, which lets the caller fall back to the
// submitting account's MMSRouting.
void RouteReport(const MmsDeliveryArgs& args, std::string& route) {
  if (args.message_id.empty()) return;
  if (!IsYes(TolvexIniGetProfileString("TOLVEX", "AutoRouteReceipts", "Yes", 10))) return;
  if (!LoadSqlLibrary() || !Sarvoq().sqlMMSLocalIDGet) return;
  // Zeroed so that a field the plugin leaves unfilled reads as empty in the tests on the first
  // byte below.
  char sender[1024] = {0};
  char origin[256] = {0};
  if (!Sarvoq().sqlMMSLocalIDGet(args.message_id.c_str(), sender, sizeof sender, origin,
                                 sizeof origin)) {
    return;
  }
  if (origin[0] != 0) {
    route = origin;
    DebugLogF(kTag, "Message ID %s receipt originally came from %s via %s", args.message_id.c_str(),
              sender, origin);
    const std::string base = GetVaspConfigDirectory();
    const std::string ack = quendal::IniGetString(base + "VASPIN/" + origin + "/VASP.INI", "VASP",
                                                  "MM4AckRoute", "", 250);
    // The account's MM4AckRoute replaces its own name as the route: origin "alpha" with
    // MM4AckRoute "beta" sends the report through "beta".
    if (!ack.empty()) route = ack;
    DebugLogF(kTag, "Message ID %s receipt should route via %s", args.message_id.c_str(),
              route.c_str());
    // The check comes after the override because the final name is the one that needs an outbound
    // account. Without its VASP.INI the route is dropped, and the caller's fallback applies.
    if (!platform::StatPath(base + "VASPOUT/" + route + "/VASP.INI").exists) route.clear();
  }
  if (sender[0] != 0 && args.recipients.size() == 1) {
    const std::string entry = CutAtType(args.recipients[0]);
    if (!EqualsNoCase(entry, sender)) {
      DebugLogF(kTag, "Message ID %s, receipt should go to %s, not %s", args.message_id.c_str(),
                sender, entry.c_str());
    }
  }
}

// A VASP account's name after "VASP:", else empty.
std::string_view VaspAccountOf(std::string_view sender) {
  // The view points into the argument, which must outlive it. "VASP:" with nothing after it also
  // gives empty, so callers treat it as no account.
  return StartsWithNoCase(sender, "VASP:") ? sender.substr(5) : std::string_view{};
}

void Refuse(DeliveryContext& ctx, const std::string& text, bool& refused) {
  // Each refusal overwrites the text of the one before, so with several bad recipients the caller
  // sees the last. The loop over the entries goes on regardless.
  ctx.args.error_text = text;
  DebugLog(kTag, text);
  refused = true;
}

// Classifies entry i; false when it is refused.
void ClassifyEntry(DeliveryContext& ctx, size_t i, bool local_only, bool& refused) {
  // A reference, because mapping and routing rewrite the entry in place and the delivery branches
  // later read the rewritten form.
  std::string& entry = ctx.args.recipients[i];
  DebugLog(kTag, entry);
  const size_t prefix = DeliverablePrefix(entry);
  if (prefix == std::string_view::npos) return;
  size_t start = prefix;
  while (start < entry.size() && entry[start] == ' ') ++start;
  // Counts each entry that is not a display entry, including those refused below or emptied by a
  // route.
  ++ctx.classified_count;

  std::string address = entry.substr(start, 1024);
  // The prefix and its spaces are kept and only the part after them is replaced, so a mapped "TO:
  // 123" remains a "TO: " entry.
  if (MapShortCode(address)) entry = entry.substr(0, start) + address;

  // Taken only after the short code step, since assigning to entry would leave an earlier view
  // dangling.
  std::string_view text(entry);
  const size_t type = FindNoCasePlain(text, kType);
  if (type != std::string_view::npos) {
    std::string_view kind = text.substr(type + kType.size());
    auto take_template = [&] {
      // The first template named in the recipient list serves the whole call. "WAPP:news" yields
      // "news"; "WAPP" and "WAPP:" are too short and yield none.
      if (ctx.template_name.empty() && kind.size() > 5 && kind[4] == ':') {
        ctx.template_name = std::string(kind.substr(5));
      }
    };
    if (StartsWithNoCase(kind, "PLMN")) {
      DebugLog(kTag, "Found Phone Recip");
      ctx.kinds[i] = RecipientKind::kPhone;
    } else if (StartsWithNoCase(kind, "WAPP")) {
      DebugLog(kTag, "Found WAP Push Recip");
      ctx.kinds[i] = RecipientKind::kWapPage;
      take_template();
    } else if (StartsWithNoCase(kind, "SMSP")) {
      DebugLog(kTag, "Found SMS Push Recip");
      ctx.kinds[i] = RecipientKind::kSmsLink;
      take_template();
    } else if (StartsWithNoCase(kind, "SMS::")) {
      DebugLog(kTag, "Found SMS Recip");
      ctx.kinds[i] = RecipientKind::kSmsWebView;
    } else if (StartsWithNoCase(kind, "VASP:") && !local_only) {
      DebugLogF(kTag, "Found VASP Recip - %s", std::string(kind.substr(5)).c_str());
      ctx.kinds[i] = RecipientKind::kRoute;
    } else if (StartsWithNoCase(kind, "DENY") || local_only) {
      // With local_only set, a VASP kind falls through to here and is refused, as is an unknown
      // kind. The phone, push and SMS kinds were accepted above and are unaffected.
      Refuse(ctx, "Unsupported Recipient: " + std::string(text.substr(0, type)), refused);
    } else {
      Refuse(ctx, "Invalid Recipient: " + entry, refused);
    }
    return;
  }
  // Without a kind only a mail address can be delivered: "TO: 12345" is refused, while an entry
  // with nothing after its prefix is passed over.
  if (entry.find('@') == std::string::npos) {
    if (start >= entry.size()) return;  // emptied by a route
    Refuse(ctx, "Invalid Recipient: " + entry, refused);
    return;
  }
  // An override, when given, stands in for the display sender in the outbound routing rules.
  const std::string& routing_sender =
      !ctx.args.sender_override.empty() ? ctx.args.sender_override : ctx.args.display_sender;
  std::string route;
  if (!CheckOutboundRouting(routing_sender, entry, "", false, true, route) || route.empty()) {
    DebugLog(kTag, "Found E-Mail Recip");
    ctx.kinds[i] = RecipientKind::kEmail;
    return;
  }
  // The routed account's protocol decides: the phone protocols leave the recipient as mail, the
  // SMS-only ones refuse it, and any other value goes to the account's queue. An absent key reads
  // as empty and so counts as "any other".
  const std::string protocol = quendal::IniGetString(
      GetVaspConfigDirectory() + "VASPOUT/" + route + "/VASP.INI", "VASP", "Protocol", "", 50);
  if (EqualsNoCase(protocol, "Direct") || EqualsNoCase(protocol, "WAPPush") ||
      EqualsNoCase(protocol, "SMSPush")) {
    DebugLog(kTag, "Found E-Mail Recip");
    ctx.kinds[i] = RecipientKind::kEmail;
  } else if (EqualsNoCase(protocol, "SMS") || EqualsNoCase(protocol, "BlockMessage")) {
    Refuse(ctx, "Unsupported Recipient: " + CutAtType(entry), refused);
  } else {
    // The route is written into the entry itself, in the same "/TYPE=VASP:" form a caller could
    // have supplied, so the queue branch needs only one format.
    entry = ExtractEMailAddress(entry) + "/TYPE=VASP:" + route;
    DebugLogF(kTag, "Found VASP Recip - %s", route.c_str());
    ctx.kinds[i] = RecipientKind::kRoute;
  }
}

// The record's text: [Message] and [Recipient Status] of a newly stored message, then the
// per-recipient sections; empty when all are empty.
std::string RecordText(const DeliveryRecordBuffers& r) {
  std::string text = r.message_section;
  if (!r.pending.empty()) text += "[Recipient Status]\r\n" + r.pending;
  if (!r.versions.empty() || !r.notify_ids.empty() || !r.notify_pdus.empty() ||
      !r.notify_users.empty()) {
    // The break ends whatever precedes the sections and gives AppendRecipientSections the leading
    // line break it expects when there is nothing before them.
    text += "\r\n";
    auto section = [&](const char* header, const std::string& lines) {
      if (lines.empty()) return;
      text += header;
      text += "\r\n";
      text += lines;
      text += "\r\n";
    };
    section("[Recipient MMS Version]", r.versions);
    section("[NotifyID]", r.notify_ids);
    section("[NotifyPDU]", r.notify_pdus);
    section("[NotifySubmitUser]", r.notify_users);
  }
  return text;
}

// What the branches appended to each buffer since then (the buffers only grow).
DeliveryRecordBuffers AddedSince(const DeliveryRecordBuffers& now,
                                 const DeliveryRecordBuffers& then) {
  auto tail = [](const std::string& a, const std::string& b) {
    // Relies on b being a prefix of a: with 120 bytes then and 150 now, the last 30 are new. Equal
    // sizes give empty.
    return a.size() > b.size() ? a.substr(b.size()) : std::string();
  };
  // message_section is left empty on purpose: the early write already created it, and copying it
  // would repeat [Message] in the record.
  DeliveryRecordBuffers added;
  added.versions = tail(now.versions, then.versions);
  added.notify_ids = tail(now.notify_ids, then.notify_ids);
  added.notify_pdus = tail(now.notify_pdus, then.notify_pdus);
  added.notify_users = tail(now.notify_users, then.notify_users);
  added.pending = tail(now.pending, then.pending);
  return added;
}

// One rewrite of the record with the buffers' text; nothing when all are empty. False when it
// could not be made durable.
bool WriteRecordText(const std::string& store_id, const DeliveryRecordBuffers& r) {
  const std::string text = RecordText(r);
  if (text.empty()) return true;
  // A new message's record is created whole like its .MMS; one that exists already (another
  // writer came first) gets the text in one locked rewrite.
  if (!r.message_section.empty()) {
    const std::string path = StoredMessageIniPath(store_id, false);
    int error = 0;
    // An empty path gives an invalid file, which takes the same way as a failed creation or
    // commit: on to the locked rewrite below.
    PendingQueueFile file =
        path.empty() ? PendingQueueFile() : CreateNamedQueueFile(path, false, &error);
    if (file.valid() && CommitQueueFile(file, text)) return true;
  }
  return AppendRecipientSections(store_id, text);
}

}  // namespace

// A record write a branch began: the flusher says how it ended.
struct RecordWrite {
  // A copy, because the branches keep adding to the context's buffers while the write runs.
  DeliveryRecordBuffers written;  // the buffers as the write took them
  std::mutex lock;
  std::condition_variable finished;
  // Guarded by lock, like ok, which means nothing until done is true. The flag also covers a write
  // that finishes before anyone waits.
  bool done = false;
  bool ok = false;
};

namespace {

// The record's one rewrite of the call, or the end of the one a branch began plus what came
// after it. False when it could not be made durable.
bool WriteRecord(const DeliveryContext& ctx) {
  RecordWrite* started = ctx.record_write.get();
  if (!started) return WriteRecordText(ctx.args.store_id, ctx.records);
  bool ok = false;
  {
    std::unique_lock<std::mutex> held(started->lock);
    // Blocks until the callback has run; the predicate handles both spurious wakeups and a
    // callback that came first.
    started->finished.wait(held, [&] { return started->done; });
    ok = started->ok;
  }
  // Not written (another writer made the record meanwhile, or the disk refused): the whole
  // text goes the way it would have gone without the early start.
  if (!ok) return WriteRecordText(ctx.args.store_id, ctx.records);
  // Only what the branches added after the snapshot is appended. When nothing was added, the early
  // write was the whole record and no second rewrite happens.
  const std::string rest = RecordText(AddedSince(ctx.records, started->written));
  return rest.empty() || AppendRecipientSections(ctx.args.store_id, rest);
}

}  // namespace

void StartRecordWrite(DeliveryContext& ctx) {
  // At most one early write per call, and only for a new message: without a [Message] section the
  // record is not this call's to create.
  if (ctx.record_write || ctx.records.message_section.empty()) return;
  const std::string path = StoredMessageIniPath(ctx.args.store_id, false);
  if (path.empty()) return;
  int error = 0;
  PendingQueueFile file = CreateNamedQueueFile(path, false, &error);
  if (!file.valid()) return;  // the end of the call writes it the usual way
  auto write = std::make_shared<RecordWrite>();
  // The file's text is built from this snapshot and WriteRecord compares against it, so both must
  // use the same copy; otherwise lines would be lost or doubled.
  write->written = ctx.records;
  ctx.record_write = write;
  // The callback runs on the flusher thread (or at once here); it only records the outcome.
  CommitQueueFileAsync(std::move(file), RecordText(write->written), [write](bool ok) {
    std::lock_guard<std::mutex> held(write->lock);
    write->ok = ok;
    write->done = true;
    write->finished.notify_all();
  });
}

bool DeliveryContext::Has(RecipientKind kind) const {
  for (RecipientKind k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

void SetDeliveryBranchHooks(DeliveryBranchHooks hooks) {
  // Replaces the whole set at once. A hook left empty makes its branch be skipped, or, for
  // "~MMSIN", makes the delivery return 0.
  std::lock_guard<std::mutex> lock(hooks_mutex);
  Hooks() = std::move(hooks);
}

const DeliveryBranchHooks& GetDeliveryBranchHooks() {
  return Hooks();
}

std::string RecipientOfEntry(std::string_view entry) {
  const size_t prefix = DeliverablePrefix(entry);
  if (prefix == std::string_view::npos) return {};
  size_t start = prefix;
  while (start < entry.size() && entry[start] == ' ') ++start;
  return CutAtType(entry.substr(start));
}

// Returns 1 on success and 0 otherwise; storage_failed separates a storage failure from a refused
// or invalid message. args.recipients is rewritten in place by routing and classification, so
// callers must not expect their original list afterwards.
int DeliverMMSMessage(MmsDeliveryArgs& args) {
  args.error_text.clear();
  args.storage_failed = false;
  DeliveryContext ctx(args);
  const DeliveryBranchHooks& hooks = Hooks();

  ctx.notify_host = TolvexIniGetProfileString("TOLVEX", "HostName", "X", 250);
  if (!args.display_sender.empty()) {
    const std::string override_host = TolvexIniGetProfileString(
        "HostNameSenderOverride", CutAtType(args.display_sender), "", 250);
    if (!override_host.empty()) ctx.notify_host = override_host;
  }
  for (const std::string& option : args.options) {
    // 13 is the length of "MMWAPURLOnly=", so the value starts there. If the option is repeated,
    // the last one wins.
    if (option.size() >= 13 && StartsWithNoCase(option, "MMWAPURLOnly=")) {
      ctx.wap_url_only = IsYes(std::string_view(option).substr(13));
    }
  }

  std::vector<uint8_t> work;
  // work[1] is read as the type below, so a header without a value byte is turned away here.
  if (!FindWspHeader(Bytes(args.pdu), 0x8C, work, kWorkBuffer) || work.size() < 2) {
    DebugLog(kTag, "MMS Message Type header is missing");
    return 0;
  }
  switch (work[1]) {
    case 0x80:
    case 0x84:
      ctx.pdu_kind = MmsPduKind::kMessage;
      break;
    case 0x86:
      ctx.pdu_kind = MmsPduKind::kDeliveryReport;
      break;
    case 0x87:
      ctx.pdu_kind = MmsPduKind::kReadReport;
      break;
    default:
      DebugLog(kTag, "MMS Message Type header is invalid");
      return 0;
  }
  const bool message = ctx.pdu_kind == MmsPduKind::kMessage;

  std::string route;
  if (!message) {
    RouteReport(args, route);
  } else if (LoadSqlLibrary() && Sarvoq().sqlMMSLocalIDAdd) {
    const std::string account(VaspAccountOf(args.sender));
    // Stores the sender and account that RouteReport looks up when a report on this message
    // returns. A null account marks a message that did not come from a VASP.
    Sarvoq().sqlMMSLocalIDAdd(args.message_id.c_str(), args.display_sender.c_str(),
                              account.empty() ? nullptr : account.c_str());
  }

  // The sender's own routing.
  if (route.empty() && !VaspAccountOf(args.sender).empty()) {
    route = quendal::IniGetString(GetVaspConfigDirectory() + "VASPIN/" +
                                      std::string(VaspAccountOf(args.sender)) + "/VASP.INI",
                                  "VASP", "MMSRouting", "", 250);
  }
  bool local_only = false;
  if (EqualsNoCase(route, "~LOCALONLY")) {
    // The keyword is a restriction and not a destination, so it is cleared before the rewriting
    // below could take it for an account name.
    local_only = true;
    route.clear();
  }
  // Yields a mail address or nothing, so the result goes to the '@' branch or leaves the
  // recipients alone.
  if (StartsWithNoCase(route, "localuser:")) route = LocalUserRoute(route.substr(10));
  if (!route.empty()) {
    if (route.find('@') != std::string::npos) {
      for (size_t i = 0; i < args.recipients.size(); ++i) {
        if (i == 0) {
          args.recipients[0] = "TO: " + route;
        } else {
          // Emptied instead of erased, so the message goes once to the routed address while the
          // list keeps its length.
          args.recipients[i].clear();
        }
      }
    } else if (EqualsNoCase(route, "~MMSIN")) {
      // Hands over the whole call before classification: kinds is still empty and no record is
      // written here afterwards.
      return hooks.mms_in ? hooks.mms_in(ctx) : 0;
    } else if (EqualsNoCase(route, "Direct")) {
      ForceSuffix(args.recipients, "/TYPE=PLMN");
    } else if (EqualsNoCase(route, "WAPPush")) {
      ForceSuffix(args.recipients, "/TYPE=WAPP");
    } else if (EqualsNoCase(route, "SMSPush")) {
      ForceSuffix(args.recipients, "/TYPE=SMSP");
    } else {
      ForceSuffix(args.recipients, "/TYPE=VASP:" + route);
    }
  }

  // Sized after the rewriting, because kinds and recipients share their index.
  ctx.kinds.assign(args.recipients.size(), RecipientKind::kNone);
  bool refused = false;
  // All entries are classified before any branch runs, so one refused recipient stops the call
  // before anything is stored or sent to the others.
  for (size_t i = 0; i < args.recipients.size(); ++i) ClassifyEntry(ctx, i, local_only, refused);
  bool any = false;
  for (RecipientKind k : ctx.kinds) any = any || k != RecipientKind::kNone;
  if (refused || !any) {
    DebugLog(kTag, "Invalid recips or no recips");
    return 0;
  }

  const bool phones = ctx.Has(RecipientKind::kPhone) || ctx.Has(RecipientKind::kWapPage) ||
                      ctx.Has(RecipientKind::kSmsLink);
  if (message && ctx.Has(RecipientKind::kSmsWebView) && hooks.sms_web_view) {
    hooks.sms_web_view(ctx);
  }
  if (message && (ctx.Has(RecipientKind::kWapPage) || ctx.Has(RecipientKind::kSmsLink)) &&
      hooks.web_pages) {
    hooks.web_pages(ctx);
  }
  if (phones && !message && hooks.phone_reports) hooks.phone_reports(ctx);
  std::vector<PhoneNotification> notifications;
  if (phones && message) {
    // The message is stored and its notifications are only prepared here; sending waits until the
    // remaining branches have added their record lines and WriteRecord has succeeded.
    const StoredMessageInfo stored = WriteStoredMessage(ctx);
    if (stored.stored) notifications = PrepareLocalPhoneNotifications(ctx, stored);
  }
  // Takes messages and reports alike, unlike the mail branch after it, which handles messages
  // only.
  if (ctx.Has(RecipientKind::kRoute) && hooks.route_queue) hooks.route_queue(ctx);
  if (message && ctx.Has(RecipientKind::kEmail) && hooks.email) hooks.email(ctx);

  // The phones hear of the message only once its record is durable: a crash before leaves a
  // stored file without record, which the next start removes, and no notification naming it.
  if (!WriteRecord(ctx) && !notifications.empty()) {
    DebugLogF(kTag, "No record for %s: its phones are not notified", args.store_id.c_str());
    ctx.failed = true;
  } else if (!notifications.empty()) {
    SendLocalPhoneNotifications(ctx, notifications);
  }
  args.storage_failed = ctx.failed;
  return ctx.failed ? 0 : 1;
}
