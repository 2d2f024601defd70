// Messages SMPP clients submit: the receive callback, segmenting, account checks and the queue
// file of each message or segment.
#include "gateway/smpp_server/smpp_client_submissions.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "queue/interface_list.h"
#include "gateway/common/protocol_plugins.h"
#include "gateway/common/quotas_credits.h"
#include "gateway/common/send_pacing.h"
#include "gateway/common/sms_accounting.h"
#include "gateway/common/submission_utilities.h"
#include "gateway/common/user_state.h"
#include "gateway/smsc/queue_walk_support.h"
#include "gateway/smsc/user_queue_limits.h"
#include "logs/held_log_lines.h"
#include "logs/message_logs.h"
#include "logs/user_message_log.h"
#include "platform/file_io.h"
#include "plugins/mordax/mordax_api.h"
#include "quendal/check_scope.h"
#include "quendal/ini_access.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "runtime/debug_log.h"
#include "runtime/file_retry.h"
#include "runtime/plugin_binding.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "text/charset.h"
#include "text/connection_names.h"
#include "text/text_format.h"
#include "text/text_search.h"
#include "text/user_data_header.h"
#include "text/value_rules.h"

namespace {

constexpr char kCallbackTag[] = "SMPPServerReceiveMessageCallback";
constexpr char kQueueTag[] = "QueueSmppServerMessage";

// SMPP command statuses the submission answers with.
constexpr int kStatusInvalidLength = 0x01;  // ESME_RINVMSGLEN: no room for data in a segment
constexpr int kStatusInvalidSource = 0x0A;  // ESME_RINVSRCADR
constexpr int kStatusSystemError = 0x08;    // ESME_RSYSERR: nothing could be queued
constexpr int kStatusThrottled = 0x58;      // ESME_RTHROTTLED

constexpr size_t kSenderKept = 50;
constexpr size_t kUdhHeaderMax = 149;
constexpr size_t kUdhKept = 499;  // the queue file's UDH field
constexpr size_t kSeptetsMax = 16383;
constexpr size_t kBinarySeptetsMax = 8191;
constexpr size_t kOptionsTextSize = 501;  // 500 characters and the terminator's room
constexpr uint8_t kEscapeSeptet = 27;
constexpr uint8_t kCarriageReturnSeptet = 13;
constexpr size_t kNamesAheadMax = 64;

// Octets of hexadecimal text, up to its first pair that is not two hex digits.
std::string HexToOctets(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(char(hi * 16 + lo));
  }
  return out;
}

std::string OctetsToHex(std::string_view octets) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(octets.size() * 2);
  for (unsigned char c : octets) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (CharToUpper(a[i]) != CharToUpper(b[i])) return false;
  return true;
}

// The septets of the GSM text alphabet are only meaningful for a coding that names it; SMPP's
// own 0x01 (ASCII) and 0x03 (Latin-1) and every other alphabet go out whole, split by the link.
bool IsGsmTextCoding(uint8_t dcs) {
  return dcs == 0 || (dcs >= 0x10 && IsDcsGsm7Bit(dcs));
}

void LogInboundMessage(const SmppSubmission& s, std::string_view sender) {
  if (!Settings().debug) return;
  std::string text = "inbound message:  sender=" + std::string(sender) + ", recip=" + s.recipient;
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, ", pid=%X, dcs=%X, msgFlags=%X", unsigned(s.pid),
                unsigned(s.dcs), unsigned(s.flags));
  text += numbers;
  text += ", udh=" + s.udh + ", msg=" + s.message;
  if (!s.extra.empty()) text += ", extraParms=" + s.extra;
  DebugLog(kCallbackTag, text);
}

// Concatenation element, its reference as the header carries it.
std::string ConcatElementHex(uint32_t reference, uint32_t total, uint32_t sequence) {
  if (Settings().concat_ref_16bit) {
    char ref[8];
    std::snprintf(ref, sizeof ref, "%04X", reference & 0xFF);
    return "0804" + std::string(ref) + Hex2(total) + Hex2(sequence);
  }
  return "0003" + Hex2(reference) + Hex2(total) + Hex2(sequence);
}

// The header octets of a user data header without its concatenation elements; an element that
// runs past the header cuts it there.
std::string OtherUdhElements(std::string_view udh_hex) {
  const UdhOctets udh = ReadUdhOctets(udh_hex, kUdhHeaderMax, UdhDigits::kPairs);
  const std::vector<uint8_t> kept = WithoutConcatenationElements(udh.body, UdhCutOff::kEndsHeader);
  return std::string(kept.begin(), kept.end());
}

// Queues the segments in turn; the first refusal stops.
int QueueSegments(const SmppSubmission& base,
                  const std::vector<std::pair<std::string, std::string>>& parts, uint8_t dcs,
                  std::string* message_id) {
  for (const auto& [udh, data] : parts) {
    SmppSubmission segment = base;
    segment.udh = udh;
    segment.message = data;
    segment.dcs = dcs;
    segment.binary = true;
    const int status = QueueSmppServerMessage(segment, message_id);
    if (status != 0) return status;
  }
  return 0;
}

int SplitBinary(const SmppSubmission& s, std::string* message_id) {
  const GatewaySettings& settings = Settings();
  const uint32_t reference = NextPushTransactionId();
  LogInboundMessage(s, s.sender.substr(0, kSenderKept));
  const std::string others = OtherUdhElements(s.udh);
  const size_t other_length = others.size();
  const size_t concat_length = settings.concat_ref_16bit ? 6 : 5;  // element with its id octets
  const size_t full_header = other_length + 1 + concat_length;     // U of the count
  const size_t max_binary = settings.max_sms_segment_length_binary;
  const bool septets = IsGsmTextCoding(s.dcs);

  // Segment data: packed septets re-packed after each segment's own header, or hex octets.
  std::vector<Septets> septet_pieces;
  std::vector<std::string> hex_pieces;
  if (septets) {
    const size_t submitted_header = HexToOctets(s.udh).size();
    const Septets all = UnpackHexSeptets(s.message, kBinarySeptetsMax, submitted_header);
    const size_t header_septets = (8 * full_header + 6) / 7;
    if (settings.max_sms_segment_length_text <= header_septets) return kStatusInvalidLength;
    const size_t k = settings.max_sms_segment_length_text - header_septets;
    // The count follows the septets, which is what the segments must hold.
    for (size_t at = 0; at < all.size(); at += k)
      septet_pieces.emplace_back(all.begin() + at, all.begin() + std::min(at + k, all.size()));
    if (septet_pieces.empty()) septet_pieces.emplace_back();
  } else {
    if (max_binary <= full_header) return kStatusInvalidLength;
    const size_t per_segment = 2 * max_binary - 2 * full_header;
    for (size_t at = 0; at < s.message.size(); at += per_segment)
      hex_pieces.push_back(s.message.substr(at, per_segment));
  }
  const uint32_t total = uint32_t(septets ? septet_pieces.size() : hex_pieces.size());
  if (total > 255) return kStatusInvalidLength;

  std::vector<std::pair<std::string, std::string>> parts;
  for (uint32_t j = 0; j < total; ++j) {
    const bool with_others = j == 0 || settings.repeat_udh_all_segments;
    const size_t header_octets = 1 + concat_length + (with_others ? other_length : 0);
    std::string udh = Hex2(uint32_t(header_octets - 1)) + ConcatElementHex(reference, total, j + 1);
    if (with_others) udh += OctetsToHex(others);
    std::string data = septets ? PackSeptetsToHex(septet_pieces[j], header_octets) : hex_pieces[j];
    parts.emplace_back(std::move(udh), std::move(data));
  }
  return QueueSegments(s, parts, s.dcs, message_id);
}

// Segment boundaries of septets at most per_segment long that never part an escape pair.
std::vector<std::pair<size_t, size_t>> TextSegments(const Septets& septets, size_t per_segment) {
  std::vector<std::pair<size_t, size_t>> segments;
  size_t start = 0;
  while (start < septets.size()) {
    size_t end = start;
    while (end < septets.size()) {
      const size_t width = septets[end] == kEscapeSeptet && end + 1 < septets.size() ? 2 : 1;
      if (end + width - start > per_segment) break;
      end += width;
    }
    if (end == start) end = start + 1;  // cannot happen with per_segment >= 2
    segments.emplace_back(start, end);
    start = end;
  }
  return segments;
}

int SplitText(const SmppSubmission& s, std::string* message_id) {
  const GatewaySettings& settings = Settings();
  const uint32_t reference = NextPushTransactionId();
  const Septets septets = Utf8ToGsm(s.message, kSeptetsMax);
  const size_t max_text = settings.max_sms_segment_length_text;
  // One septet less than a 7-bit header leaves: the filler of AltLongText, or the 16-bit
  // reference's extra octet.
  const size_t per_segment =
      settings.alt_long_text || settings.concat_ref_16bit ? max_text - 8 : max_text - 7;
  const auto segments = TextSegments(septets, per_segment);
  const uint32_t total = uint32_t(segments.size());
  if (total > 255) return kStatusInvalidLength;
  const size_t header_octets = settings.concat_ref_16bit ? 7 : 6;
  const uint8_t dcs = s.dcs == 0 ? settings.long_text_dcs : s.dcs;

  std::vector<std::pair<std::string, std::string>> parts;
  for (uint32_t i = 0; i < total; ++i) {
    const std::string udh =
        (settings.concat_ref_16bit ? "06" : "05") + ConcatElementHex(reference, total, i + 1);
    const std::span<const uint8_t> piece(septets.data() + segments[i].first,
                                         segments[i].second - segments[i].first);
    std::string data;
    if (settings.alt_long_text) {
      // A carriage return fills the septet the header leaves, the text starts on an octet.
      const uint8_t filler = kCarriageReturnSeptet;
      data = PackSeptetsToHex(std::span<const uint8_t>(&filler, 1), 6) + PackSeptetsToHex(piece, 0);
    } else {
      data = PackSeptetsToHex(piece, header_octets);
    }
    parts.emplace_back(udh, std::move(data));
  }
  return QueueSegments(s, parts, dcs, message_id);
}

// Pacing of the account's SMPP clients: a submission takes the next free slot of the interval,
// so connections of one account together never go faster than its ThrottleSpeed.
void WaitForSubmissionSlot(UserState* state) {
  if (!state) return;
  const uint32_t interval = state->send_interval.load();
  if (interval == 0) return;
  const uint32_t now = CurrentTickMs();
  uint32_t last = state->last_send_tick.load();
  uint32_t slot = now;
  do {
    const int32_t since = int32_t(now - last);
    slot = (last == 0 || since >= int32_t(interval)) ? now : last + interval;
    if (slot == 0) slot = 1;  // 0 stands for "never"
  } while (!state->last_send_tick.compare_exchange_weak(last, slot));
  const int32_t wait = int32_t(slot - now);
  if (wait > 0) WaitForInterval(uint32_t(wait), now);
}

// Counts n queued messages against the account's quota. A batch that would cross the limit is
// counted one by one, so those up to the limit still count.
void CountSubmitted(const std::string& user, uint32_t n) {
  if (user.empty() || n == 0) return;
  std::string error;
  if (n > 1 && CheckUserQuota(user, &error, n, false)) return;
  for (uint32_t i = 0; i < n; ++i) CheckUserQuota(user, &error, 1, false);
}

// The message kind of the logs.
const char* Kind(bool binary) {
  return binary ? "Binary" : "Text";
}

// The accounting view of a client submission; the strings it points to stay the caller's.
SmsAccountingMessage AccountingMessage(const SmppSubmission& s, std::string& recipient,
                                       std::string& sender, const std::string& route,
                                       SmppExtraParameters& extra) {
  SmsAccountingMessage m;
  m.account = s.user;
  m.recipient = &recipient;
  m.submit_address = s.client_address;
  m.sender = &sender;
  m.binary = s.binary;
  m.pid = s.pid;
  m.dcs = s.dcs;
  m.udh = s.udh;
  m.data = s.message;
  m.receipt_requested = (s.flags & kFlagReceiptRequested) != 0;
  m.requested_route = route;
  m.smpp_options = &extra.options;
  m.validity = &extra.validity;
  m.service_type = &extra.service_type;
  return m;
}

}  // namespace

UdhConcatInfo ParseUdhConcat(std::string_view udh_hex) {
  const UdhOctets udh = ReadUdhOctets(udh_hex, kUdhHeaderMax, UdhDigits::kPairs);
  size_t pos = 0;
  UdhElement element;
  // The first concatenation element counts; an element that runs past the header ends the scan.
  while (NextUdhElement(udh.body, &pos, &element) && !element.cut_off()) {
    const std::span<const uint8_t> data = element.data;
    if (element.id == 0x00 && element.length >= 3) return {true, data[0], data[1], data[2]};
    if (element.id == 0x08 && element.length >= 4) return {true, data[1], data[2], data[3]};
  }
  return {};
}

SmppExtraParameters ParseSmppExtraParameters(std::string_view extra) {
  SmppExtraParameters p;
  size_t pos = 0;
  while (pos <= extra.size()) {
    size_t end = extra.find(';', pos);
    if (end == std::string_view::npos) end = extra.size();
    std::string_view item = extra.substr(pos, end - pos);
    pos = end + 1;
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = item.substr(0, equals);
    std::string_view value = item.substr(equals + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    auto keep = [&](std::string& field, size_t width) { field.assign(value.substr(0, width)); };
    if (EqualsNoCase(name, "ServiceType")) {
      keep(p.service_type, 99);
    } else if (EqualsNoCase(name, "RouteToLocalUser")) {
      keep(p.route_to_local_user, 99);
    } else if (EqualsNoCase(name, "Validity")) {
      keep(p.validity, 99);
    } else if (EqualsNoCase(name, "SMSCRouteInfo")) {
      keep(p.smsc_route_info, 249);
    } else if (name.size() > 11 && EqualsNoCase(name.substr(0, 11), "SMPPOption_")) {
      const std::string option(name.substr(11, 99));
      if (SMSIniGetProfileString("SMPPOptions", option).empty()) continue;
      std::string text = "SMPPOption_" + option + "=" + std::string(value.substr(0, 99));
      if (!p.options.empty()) AppendStringBounded(p.options, "; ", kOptionsTextSize);
      AppendStringBounded(p.options, text, kOptionsTextSize);
    }
  }
  return p;
}

bool ValidateSMSCRoute(std::string_view route) {
  if (route.empty()) return false;
  for (const ListedInterface& i : EnumerateInterfaces(InterfaceScan::kStopAtFirstEmpty)) {
    if (EqualsNoCase(i.name, route)) return true;
    const std::string route_name =
        SMSIniGetProfileString(EncodeConnectionName(i.name), "RouteName", "", 250);
    if (!route_name.empty() && EqualsNoCase(route_name, route)) return true;
  }
  DebugLog("ValidateSMSCRoute", "Unknown smscRoute=" + std::string(route));
  return false;
}

int QueueSmppServerMessage(const SmppSubmission& s, std::string* message_id, bool may_defer) {
  const GatewaySettings& settings = Settings();
  std::string sender = s.sender.substr(0, kSenderKept);
  LogInboundMessage(s, sender);

  SmppExtraParameters extra = ParseSmppExtraParameters(s.extra);
  // An unknown route is dropped: the message takes the normal routing rather than a route no
  // interface serves.
  std::string route;
  if (!extra.smsc_route_info.empty() && ValidateSMSCRoute(extra.smsc_route_info))
    route = extra.smsc_route_info;
  std::string recipient = s.recipient;
  std::string route_charge;
  std::string user_data;
  int64_t charge = 0;

  if (!s.user.empty()) {
    std::string error;
    int status = 0;
    bool refused = !CheckUserQuota(s.user, &error, 1, true);
    if (!refused) {
      SmsAccountingMessage m = AccountingMessage(s, recipient, sender, route, extra);
      std::string answered_route;
      SmsPreAuthOutputs out;
      out.route = &answered_route;
      out.route_charge = &route_charge;
      out.user_data = &user_data;
      out.error_text = &error;
      status = SMSAccountingPreAuth("SMSSend", m, 1, out);
      refused = status != 0;
      if (!refused && !answered_route.empty()) route = answered_route;
    }
    if (!refused) {
      // Only checked here: the debit waits until the file is written.
      charge = ParseCredit(route_charge);
      refused = AdjustUserCreditBalance(s.user, &error, charge, kCreditCheckOnly) < 0;
    }
    if (refused) {
      if (!error.empty()) DebugLog(kQueueTag, error);
      DebugLog(kQueueTag, "User over quota");
      return status != 0 ? status : kStatusThrottled;
    }
  }

  UserState* state = s.user.empty() ? nullptr : FindUserState(s.user);
  if (state) {
    std::string forced;
    {
      std::lock_guard<std::mutex> lock(state->record_lock);
      forced = state->default_sender;
    }
    if (!forced.empty() && !IsInCommaList(sender, forced))
      sender = forced.substr(0, std::min(forced.find(','), forced.size())).substr(0, kSenderKept);
  }

  const UdhConcatInfo concat = ParseUdhConcat(s.udh);
  const bool segment = concat.total != 0 && concat.sequence != 0;
  uint32_t spreading = 0;
  if (!segment && state) spreading = state->submission_counter.fetch_add(1);
  const std::string directory =
      GetQueueDirectory(route, settings.separate_user_queues ? s.user : "", spreading, nullptr);

  auto queue_full = [&]() {
    std::string error;
    if (!IsUserOutboundQueueFull(state, &error)) return false;
    if (!error.empty()) DebugLog(kQueueTag, error);
    DebugLog(kQueueTag, "User outbound queue size too large");
    return true;
  };

  uint32_t sar_number = concat.reference;
  if (segment) {
    const SarvoqEntryPoints& sql = Sarvoq();
    if (sql.sqlSARIDGet && sql.sqlSARIDAdd) {
      unsigned number = 0;
      if (sql.sqlSARIDGet(s.user.c_str(), recipient.c_str(), concat.reference, concat.total,
                          concat.sequence, &number) != 0) {
        sar_number = number;
      } else {
        if (queue_full()) return kStatusThrottled;
        const uint32_t fresh = GetNextUniqueId();
        if (sql.sqlSARIDAdd(s.user.c_str(), recipient.c_str(), concat.reference, concat.total,
                            concat.sequence, fresh) != 0)
          sar_number = fresh;
      }
    }
  } else if (queue_full()) {
    return kStatusThrottled;
  }

  // Paced before the file exists, so the rate of queued messages keeps to the account's limit.
  WaitForSubmissionSlot(state);

  PendingQueueFile file = segment ? CreateSarFile(directory, recipient, sar_number, concat.total,
                                                  concat.sequence, "req")
                                  : CreateUniqueQueueFile(directory, "req");
  if (!file.valid()) {
    DebugLog(kQueueTag, "Error creating queue file in " + directory);
    return kStatusSystemError;
  }
  const std::string file_name = platform::BaseNameOf(file.path());
  const bool set_id = message_id && message_id->empty();

  if (!s.user.empty()) {
    SmsAccountingMessage m = AccountingMessage(s, recipient, sender, route, extra);
    std::string answered_route;
    SmsAccountingEvent e;
    e.message_id = file_name;
    e.route_charge = route_charge;
    e.user_data = user_data;
    e.route = &answered_route;
    SMSAccountingCallback("SMSSend", m, e);
    if (!answered_route.empty()) route = answered_route;
  }

  std::string content = "[SMS]\r\n";
  AppendQueueFileLine(content, "SubmittedBy", s.client_address);
  if (!s.user.empty()) AppendQueueFileLine(content, "SubmitUser", s.user);
  AppendQueueFileLine(content, "Sender", sender.substr(0, kSenderKept));
  AppendQueueFileLine(content, "PhoneNumber", recipient);
  AppendQueueFileTextLine(content, "Data", s.message);
  if (!s.udh.empty()) AppendQueueFileLine(content, "UDH", s.udh);
  AppendQueueFileLine(content, "pid", Hex2(s.pid));
  AppendQueueFileLine(content, "dcs", Hex2(s.dcs));
  AppendQueueFileLine(content, "Binary", s.binary ? "1" : "0");
  if (s.flags & kFlagReceiptRequested) AppendQueueFileLine(content, "ReceiptRequested", "Yes");
  if (s.flags & kFlagNonDelReceiptRequested)
    AppendQueueFileLine(content, "NonDelReceiptRequested", "Yes");
  if (s.flags & kFlagIsReceipt) {
    const char* key = (s.flags & kFlagReceiptIntransit)   ? "ReceiptIntransit"
                      : (s.flags & kFlagReceiptFailed)    ? "ReceiptFailed"
                      : (s.flags & kFlagReceiptDelivered) ? "ReceiptDelivered"
                                                          : nullptr;
    if (key) AppendQueueFileLine(content, key, "Yes");
    if (!s.receipt_message_id.empty())
      AppendQueueFileLine(content, "ReceiptMessageId", s.receipt_message_id);
  }
  if (!extra.service_type.empty()) AppendQueueFileLine(content, "ServiceType", extra.service_type);
  if (!extra.validity.empty()) AppendQueueFileLine(content, "Validity", extra.validity);
  if (!extra.options.empty()) AppendQueueFileLine(content, "SMPPOptions", extra.options);
  if (!route.empty()) AppendQueueFileLine(content, "SMSCRoute", route);
  if (!extra.route_to_local_user.empty())
    AppendQueueFileLine(content, "RouteToLocalUser", extra.route_to_local_user);

  size_t written = 0;
  if (!WriteFileWithRetry(file.fd(), content.data(), content.size(), &written)) {
    const int error = errno;
    DebugLogF(kQueueTag, "Error %d writing %s: %s", error, file.path().c_str(),
              std::strerror(error));
    return kStatusSystemError;
  }

  // The charge is taken once the message is written and given back if it cannot be queued.
  int64_t balance = kNoCreditControl;
  if (!s.user.empty()) {
    std::string error;
    balance = AdjustUserCreditBalance(s.user, &error, charge, kCreditDebitIfCovered);
    if (balance < 0) {
      if (!error.empty()) DebugLog(kQueueTag, error);
      DebugLog(kQueueTag, "User over quota");
      return kStatusThrottled;
    }
  }
  MessageRoutesAdd(file.path(), route, s.user, sender, recipient, s.binary, extra.service_type);
  const std::string path = file.path();
  std::string id = file_name;
  const size_t dot = id.rfind('.');
  if (dot != std::string::npos) id.erase(dot);
  // What follows the commit: the charge given back on a failure, the logs and counters once
  // the file is durable.
  auto finish = [s, path, file_name, recipient, sender, balance, charge](bool ok) {
    quendal::FileCheckScope checks;
    if (!ok) {
      MessageRoutesRemove(path);
      if (!s.user.empty() && balance != kNoCreditControl)
        AdjustUserCreditBalance(s.user, nullptr, -charge, kCreditDebit);
      return kStatusSystemError;
    }
    LogWebMessage(s.client_address, s.user, file_name, Kind(s.binary));
    if (!s.user.empty())
      WriteUserSmsLog(s.user, "SMSSubmit", recipient, s.client_address, file_name, Kind(s.binary),
                      s.binary, s.pid, s.dcs, s.udh, s.message, sender);
    IncrementStatsCounter(kCounterSmsSubmit, 1);
    IncrementStatsCounter(kCounterSmsQSize, 1);
    return 0;
  };
  SmppSubmissionWindow* window = may_defer ? SmppSubmissionWindow::Current() : nullptr;
  if (window) {
    if (set_id) *message_id = id;
    window->Begin();
    // The window counts the account's quota for all the submissions it answers together.
    CommitQueueFileAsync(std::move(file), {},
                         [window, id, user = s.user, finish = std::move(finish)](bool ok) mutable {
                           window->Complete(std::move(id), std::move(user), std::move(finish), ok);
                         });
    return MORDAX_SERVER_ANSWER_LATER;
  }
  const int status = finish(CommitQueueFile(file));
  if (status == 0) CountSubmitted(s.user, 1);
  if (status == 0 && set_id) *message_id = id;
  return status;
}

namespace {
thread_local SmppSubmissionWindow* t_current_window = nullptr;
}  // namespace

SmppSubmissionWindow::SmppSubmissionWindow() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SmppSubmissionWindow::~SmppSubmissionWindow() {
  // Commits in flight name this window: they must have finished (DrainAll) before it goes.
  std::unique_lock<std::mutex> held(lock_);
  while (in_flight_ > 0) {
    held.unlock();
    pollfd p{wake_.get(), POLLIN, 0};
    ::poll(&p, 1, 100);
    held.lock();
  }
}

void SmppSubmissionWindow::Begin() {
  std::lock_guard<std::mutex> held(lock_);
  ++in_flight_;
}

void SmppSubmissionWindow::Complete(std::string message_id, std::string user,
                                    std::function<int(bool)> finish, bool ok) {
  // Under the lock: once in_flight_ drops, the connection thread may end the window.
  std::lock_guard<std::mutex> held(lock_);
  const bool wake = done_.empty() && !draining_now_;
  done_.push_back(Done{std::move(message_id), std::move(user), std::move(finish), ok});
  --in_flight_;
  // Completions that find others waiting are taken by the drain the first one woke, and those
  // made while a drain runs by that drain itself: it looks again before it ends.
  if (!wake) return;
  const uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) < 0) {
    // The counter is far from full; a failed write leaves it readable all the same.
  }
}

void SmppSubmissionWindow::Drain(int socket, MordaxTlsIo* tls) {
  uint64_t count = 0;
  if (::read(wake_.get(), &count, sizeof count) < 0) {
    // Nothing signalled since the last drain.
  }
  std::vector<Done>& ready = draining_;
  for (;;) {
    {
      std::lock_guard<std::mutex> held(lock_);
      ready.swap(done_);
      draining_now_ = !ready.empty();
      if (ready.empty()) return;
    }
    DrainBatch(socket, tls, ready);
    ready.clear();
  }
}

void SmppSubmissionWindow::DrainBatch(int socket, MordaxTlsIo* tls, std::vector<Done>& ready) {
  if (const MordaxEntryPoints& m = Mordax(); m.SMPPServerAnswerSubmission) {
    // Answered before their logs and counts, which the client need not wait for. Last first:
    // the plug-in sends the answers due from the front of its queue, so the earliest answered
    // last lets all that are ready together go out in one write.
    for (size_t i = ready.size(); i-- > 0;)
      m.SMPPServerAnswerSubmission(socket, tls, ready[i].message_id.c_str(),
                                   ready[i].ok ? 0 : kStatusSystemError);
  }
  // The names of the files the client's next submissions will make, looked at now: the
  // flusher has just placed its batch and syncs the next, so the looks do not hold up its links.
  CheckUniqueNamesAhead(std::min<size_t>(ready.size(), kNamesAheadMax));
  // One look at the settings files and the data root for the whole batch, and one write of
  // each log's lines.
  quendal::FileCheckScope checks;
  HeldLogLines log_lines;
  std::string user;
  uint32_t counted = 0;
  for (Done& d : ready) {
    if (d.finish(d.ok) != 0 || d.user.empty()) continue;
    if (d.user != user) {
      CountSubmitted(user, counted);
      user = d.user;
      counted = 0;
    }
    ++counted;
  }
  CountSubmitted(user, counted);
}

void SmppSubmissionWindow::DrainAll(int socket, MordaxTlsIo* tls) {
  for (;;) {
    Drain(socket, tls);
    {
      std::lock_guard<std::mutex> held(lock_);
      if (done_.empty() && in_flight_ == 0) return;
      if (!done_.empty()) continue;
    }
    pollfd p{wake_.get(), POLLIN, 0};
    ::poll(&p, 1, 100);
  }
}

SmppSubmissionWindow* SmppSubmissionWindow::Current() {
  return t_current_window;
}

SmppSubmissionWindow::Scope::Scope(SmppSubmissionWindow* window) : previous_(t_current_window) {
  t_current_window = window;
}

SmppSubmissionWindow::Scope::~Scope() {
  t_current_window = previous_;
}

namespace {

// A sender or header past its field would be cut and another message sent than the one
// submitted, so it is refused with the status for that field; 0 when both fit.
int OverlongFieldStatus(const SmppSubmission& s) {
  if (s.sender.size() > kSenderKept) {
    DebugLogF(kCallbackTag, "Sender too long (at most %zu characters)", kSenderKept);
    return kStatusInvalidSource;
  }
  if (s.udh.size() > kUdhKept) {
    DebugLogF(kCallbackTag, "UDH too long (at most %zu characters)", kUdhKept);
    return kStatusInvalidLength;
  }
  return 0;
}

}  // namespace

int ReceiveSmppServerMessage(const SmppSubmission& s, std::string* message_id) {
  if (const int status = OverlongFieldStatus(s)) return status;
  const GatewaySettings& settings = Settings();
  if (!s.udh.empty()) {
    const UdhConcatInfo concat = ParseUdhConcat(s.udh);
    if (concat.found && concat.total != 0) return QueueSmppServerMessage(s, message_id, true);
  }
  if (s.binary) {
    if (s.udh.size() + s.message.size() > 2 * size_t(settings.max_sms_segment_length_binary))
      return SplitBinary(s, message_id);
  } else if (IsGsmTextCoding(s.dcs) &&
             GetGsmLength(s.message) > settings.max_sms_segment_length_text) {
    return SplitText(s, message_id);
  }
  return QueueSmppServerMessage(s, message_id, true);
}

extern "C" int SMPPServerReceiveMessageCallback(
    const char* client_address, const char* user_name, const char* sender, const char* recipient,
    unsigned char pid, unsigned char dcs, const char* udh_hex, const char* message, unsigned flags,
    int binary, const char* receipt_message_id, char* message_id, const char* extra) {
  auto text = [](const char* p) { return std::string(p ? p : ""); };
  if (message_id) message_id[0] = 0;
  // Nothing may unwind into the plug-in.
  try {
    SmppSubmission s;
    s.client_address = text(client_address);
    s.user = text(user_name);
    s.sender = text(sender);
    s.recipient = text(recipient);
    s.pid = pid;
    s.dcs = dcs;
    s.udh = text(udh_hex);
    s.message = text(message);
    s.flags = flags;
    s.binary = binary != 0;
    s.receipt_message_id = text(receipt_message_id);
    s.extra = text(extra);
    std::string id;
    // One submission checks the settings file and the data root once, not at every read.
    quendal::FileCheckScope checks;
    const int status = ReceiveSmppServerMessage(s, &id);
    if (message_id) {
      const size_t n = std::min<size_t>(id.size(), MORDAX_SERVER_MESSAGE_ID_SIZE - 1);
      std::memcpy(message_id, id.data(), n);
      message_id[n] = 0;
    }
    return status;
  } catch (...) {
    DebugLog(kCallbackTag, "Error queuing message: out of memory");
    return kStatusSystemError;
  }
}
