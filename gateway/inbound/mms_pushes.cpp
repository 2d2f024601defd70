// MMS pushes: the WSP push checks, notifications into the queue, reports routed at once.
#include "gateway/inbound/mms_pushes.h"

#include <unistd.h>

#include <cstdint>
#include <vector>

#include "gateway/inbound/mms_forwarding.h"
#include "gateway/inbound/mms_in_queue.h"
#include "gateway/inbound/received_mms.h"
#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "quendal/user_store.h"
#include "queue/stats_counters.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/vasp_directories.h"
#include "text/connection_names.h"
#include "text/text_compare.h"
#include "text/text_format.h"
#include "wap/wsp_codec.h"

namespace {

constexpr const char* kTag = "ThreadProcessInboundSMS";
// Counted in decoded bytes, so up to 16384 hex digits of a record are used and the rest is
// ignored.
constexpr size_t kPushMax = 8192;
constexpr size_t kLocationMax = 1023;
// These are the raw bytes as they stand in the PDU, high bit included, and are compared without
// masking.
constexpr uint8_t kMessageType = 0x8C;
constexpr uint8_t kMessageId = 0x8B;
constexpr uint8_t kContentLocation = 0x83;
constexpr uint8_t kContentType = 0x84;
constexpr uint8_t kNotificationInd = 0x82;
constexpr uint8_t kDeliveryInd = 0x86;
constexpr uint8_t kReadOrigInd = 0x88;

// The same pairing rules as DecodeHex in the queue, but with a limit on the result: decoding stops
// once max bytes are stored.
std::vector<uint8_t> HexToBytes(std::string_view hex, size_t max) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < hex.size() && bytes.size() < max; i += 2) {
    const int high = HexValue(hex[i]);
    const int low = i + 1 < hex.size() ? HexValue(hex[i + 1]) : 0;
    bytes.push_back(static_cast<uint8_t>((high < 0 ? 0 : high) << 4 | (low < 0 ? 0 : low)));
  }
  return bytes;
}

// A WSP text value (an optional quote byte, then bytes up to NUL or the end). False when the
// value starts as no text does.
bool TextValue(std::span<const uint8_t> value, std::string& text) {
  size_t pos = 0;
  if (pos < value.size() && value[pos] == 0x7F) ++pos;
  // In WSP the first byte tells the form of a value: below 0x20 it is a length or an empty
  // string's NUL, from 0x80 a short integer. Neither is text. The caller's string is still
  // untouched when this returns false.
  if (pos >= value.size() || value[pos] < 0x20 || value[pos] >= 0x80) return false;
  text.clear();
  while (pos < value.size() && value[pos] != 0) text += static_cast<char>(value[pos++]);
  return true;
}

// The media type at cursor: a well-known code, a text, or the general form with a length.
std::string PushContentType(const uint8_t* cursor, const uint8_t* end) {
  if (cursor >= end) return {};
  auto media = [&](const uint8_t* at) -> std::string {
    if (at >= end) return {};
    if (*at >= 0x80) return GetWspContentTypeName(*at);
    std::string text;
    while (at < end && *at != 0) text += static_cast<char>(*at++);
    return text;
  };
  // A byte from 0x80 is a code and one from 0x20 to 0x7F starts a text; both are the media type
  // itself, with no length before them.
  if (*cursor >= 0x80 || *cursor > 0x1F) return media(cursor);
  if (*cursor == 0x1F) {
    const uint8_t* at = cursor + 1;
    // After 0x1F the length is a variable-length integer. It is decoded only to get past it;
    // reading is bounded by end, not by that length.
    if (!DecodeUintvar(at, end)) return {};
    return media(at);
  }
  // A length of 0 to 0x1E fills one byte. With 03 BE 81 83 the 03 is skipped and BE is looked up;
  // the parameters after it are not read.
  return media(cursor + 1);
}

// The header fields of an MMS PDU are walked a code and a value at a time; the walk stops at
// Content-Type, after which the body begins. Replaces a text Message-ID by local_id.
bool ReplaceMessageId(std::vector<uint8_t>& pdu, const std::string& local_id) {
  const uint8_t* begin = pdu.data();
  const uint8_t* end = begin + pdu.size();
  const uint8_t* pos = begin;
  while (pos < end) {
    const uint8_t code = *pos;
    // A code below 0x80 is the first letter of a header name written as text, so the name is
    // skipped like a value to reach the real one.
    const uint8_t* value = code >= 0x80 ? pos + 1 : SkipWspHeaderValue(pos, end);
    if (code == kContentType) return false;
    const uint8_t* next = SkipWspHeaderValue(value, end);
    // A value that does not advance the walk is malformed; going on would loop forever on the same
    // byte.
    if (next <= value) return false;
    if (code == kMessageId) {
      std::string old;
      if (!TextValue({value, static_cast<size_t>(next - value)}, old)) return false;
      // Taken as offsets before the vector changes, because erase and insert invalidate begin,
      // value and next.
      const size_t from = static_cast<size_t>(value - begin);
      const size_t to = static_cast<size_t>(next - begin);
      std::vector<uint8_t> text(local_id.begin(), local_id.end());
      // The NUL ends a text value. The new id may differ in length: "abc" replaced by "12345" goes
      // from 4 to 6 bytes and moves the rest of the PDU by two, so callers must use pdu.size()
      // afresh.
      text.push_back(0);
      pdu.erase(pdu.begin() + static_cast<std::ptrdiff_t>(from),
                pdu.begin() + static_cast<std::ptrdiff_t>(to));
      pdu.insert(pdu.begin() + static_cast<std::ptrdiff_t>(from), text.begin(), text.end());
      return true;
    }
    pos = next;
  }
  return false;
}

std::string MachineName() {
  char name[256] = "";
  // The last byte of name is held back and stays zero, so a name cut off by gethostname is still
  // terminated.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// The route is looked for in two steps: the one stored for the message the report is about, then
// the interface's MMSRouting. The report is forwarded there, or stored when there is no usable
// route or forwarding fails.
void HandleReport(const SMSMessageRecord& record, std::vector<uint8_t>& pdu,
                  const std::string& recipient) {
  std::string route;
  std::vector<uint8_t> field;
  std::string message_id;
  // The field starts with its code byte, so the value begins one byte in.
  if (FindWspHeader(pdu, kMessageId, field, pdu.size()) &&
      TextValue(std::span<const uint8_t>(field).subspan(1), message_id)) {
    DebugLogF(kTag, "Processing remote receipt id %s", message_id.c_str());
    if (LoadSqlLibrary() && Sarvoq().sqlMMSRemoteIDGet) {
      char local[256] = "";
      // message_id changes only when the PDU was rewritten too, so the id used for the lookup
      // below and the id being forwarded stay the same. When the rewrite fails, both keep the
      // remote id.
      if (Sarvoq().sqlMMSRemoteIDGet(message_id.c_str(), local, sizeof local) && local[0] &&
          message_id != local && ReplaceMessageId(pdu, local)) {
        message_id = local;
        DebugLogF(kTag, "Processing local receipt id %s", message_id.c_str());
      }
    }
    if (LoadSqlLibrary() && Sarvoq().sqlMMSLocalIDGet) {
      char sender[256] = "";
      char named[256] = "";
      if (Sarvoq().sqlMMSLocalIDGet(message_id.c_str(), sender, sizeof sender, named,
                                    sizeof named) &&
          named[0]) {
        route = named;
        DebugLogF(kTag, "Routing receipt to %s", route.c_str());
        const std::string ini = GetVaspConfigDirectory() + "VASPOUT/" + route + "/VASP.INI";
        // The stored route becomes part of a path, so its form is checked before the disk is
        // touched. A route that fails either test is dropped and the interface's default gets its
        // turn.
        if (!IsVaspRouteFolderName(route) || !platform::StatPath(ini).exists) {
          DebugLogF(kTag, "Missing configuration file %s", ini.c_str());
          route.clear();
        }
      }
    }
  }
  if (route.empty() && !record.modem_name.empty()) {
    route = SMSIniGetProfileString(EncodeConnectionName(record.modem_name), "MMSRouting", "", 250);
    if (!route.empty()) DebugLogF(kTag, "Routing receipt to default route %s", route.c_str());
  }
  if (!route.empty()) {
    const bool local_user = StartsWithNoCase(route, "localuser:");
    const std::string named = route;
    route = ResolveInboundMmsTarget(route);
    // An empty result for a local user means the account or its mail access is missing, not a
    // relay configuration, so this message would mislead there.
    if (route.empty() && !local_user)
      DebugLogF(kTag, "Missing protocol in configuration file %sVASPOUT/%s/VASP.INI",
                GetVaspConfigDirectory().c_str(), named.c_str());
  }
  IncrementStatsCounter(kCounterMmsInModem, 1);
  CheckEmbedSenderAddress(pdu, 0, pdu.size(), route);
  if (!route.empty() && RouteInboundMMSToVASP(route, recipient, {}, pdu, 0, pdu.size())) return;
  // A report that cannot be forwarded is kept rather than lost.
  if (!ParseInboundMMS(recipient, {}, pdu, 0, pdu.size()))
    DebugLog("ThreadProcessInboundMMS", "ParseInboundMMS failed");
}

}  // namespace

std::string ResolveInboundMmsTarget(std::string_view routing) {
  std::string target(routing);
  if (StartsWithNoCase(target, "localuser:")) {
    // "localuser:" is 10 characters long, so "localuser:anna" leaves "anna".
    const std::string user = target.substr(10);
    target.clear();
    UserStoreHandle* store = nullptr;
    SMSUserRecord account{};
    bool mail = false;
    // The store is opened for this one lookup and closed before the result is used. A failed open
    // counts like an unknown user: the result is empty.
    if (!user.empty() && SMSOpenUserFile(&store, kUserStoreRead)) {
      mail = SMSFindUserRecord(store, user, &account) && account.smtp_login_enabled;
      SMSCloseUserFile(store);
    }
    if (!mail) return {};
    std::string domain = TolvexIniGetProfileString("TOLVEX", "DomainName", "", 250);
    if (domain.empty()) domain = TolvexIniGetProfileString("TOLVEX", "HostName", "", 250);
    if (domain.empty()) domain = MachineName();
    // The name and domain become a mail recipient: nothing that could add another.
    for (char c : user + domain)
      if (static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>' || c == ',' || c == '"' ||
          c == '@')
        return {};
    return user + "@" + domain;
  }
  // A value with "@" passes unchanged as a mail target and an empty one stays empty; anything else
  // must be a configured relay route.
  if (!target.empty() && target.find('@') == std::string::npos && !IsConfiguredVaspRoute(target))
    return {};
  return target;
}

MmsPushResult ProcessMmsPush(const SMSMessageRecord& record) {
  DebugLog(kTag, "Processing WAP Push Message");
  std::vector<uint8_t> push = HexToBytes(record.data, kPushMax);
  // A WSP push starts with a transaction id, the PDU type, 0x06 for a push, and the length of its
  // headers; push[2] is read below, hence at least three bytes.
  if (push.size() < 3 || push[1] != 0x06) {
    DebugLog(kTag, "WAP Push header is missing");
    return MmsPushResult::kUnhandled;
  }
  // With push[2] = 34 the headers fill bytes 3 to 36 and the MMS PDU starts at 37. A body that
  // would start at or past the end means there is no PDU.
  const size_t body = static_cast<size_t>(push[2]) + 3;
  if (body >= push.size()) {
    DebugLog(kTag, "WAP Push data missing");
    return MmsPushResult::kUnhandled;
  }
  const std::string type = PushContentType(push.data() + 3, push.data() + body);
  if (!EqualsNoCase(type, "application/vnd.wap.mms-message")) {
    DebugLogF(kTag, "Content type not processed:  %s", type.c_str());
    return MmsPushResult::kUnhandled;
  }
  DebugLog(kTag, "Processing MMS message");
  std::vector<uint8_t> pdu(push.begin() + static_cast<std::ptrdiff_t>(body), push.end());
  std::vector<uint8_t> field;
  // field[0] is the code and field[1] the message type, so a field of one byte would be read past
  // its end below.
  if (!FindWspHeader(pdu, kMessageType, field, pdu.size()) || field.size() < 2) {
    DebugLog(kTag, "MMS Message-type header missing");
    return MmsPushResult::kUnhandled;
  }
  const std::string recipient = record.recipient.empty() ? "" : record.recipient + "/TYPE=PLMN";
  const uint8_t message_type = field[1];
  // Reports are dealt with before the location is looked for, because they carry none.
  if (message_type == kDeliveryInd || message_type == kReadOrigInd) {
    HandleReport(record, pdu, recipient);
    return MmsPushResult::kDone;
  }
  if (message_type != kNotificationInd) {
    DebugLogF(kTag, "MMS Message-type %u invalid, should be m-notification-ind", message_type);
    return MmsPushResult::kUnhandled;
  }
  std::string location;
  if (!FindWspHeader(pdu, kContentLocation, field, pdu.size())) {
    DebugLog(kTag, "MMS Content-location header missing");
    return MmsPushResult::kUnhandled;
  }
  // A location that is too long is refused here; BuildMmsInQueueEntry would cut it, and a
  // shortened URL names something else.
  if (!TextValue(std::span<const uint8_t>(field).subspan(1), location) ||
      location.size() > kLocationMax) {
    DebugLog(kTag, "MMS Content-location is invalid");
    return MmsPushResult::kUnhandled;
  }
  DebugLogF(kTag, "MMS Content-location: %s", location.c_str());
  // The bare recipient is passed because the queue entry adds "/TYPE=PLMN" itself. A duplicate
  // returns true and so ends as kDone.
  return QueueMmsNotification(record.modem_name, record.recipient, pdu, location)
             ? MmsPushResult::kDone
             : MmsPushResult::kRetry;
}
