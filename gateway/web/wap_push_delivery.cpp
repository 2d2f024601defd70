// WAP push delivery: the accounting gate, then per recipient UDP, the relay's push proxy queue,
// or binary SMS with the port header of the push's document family.
#include "gateway/web/wap_push_delivery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gateway/common/quotas_credits.h"
#include "gateway/common/sms_accounting.h"
#include "gateway/common/wap_ppg_url.h"
#include "gateway/web/sms_submission.h"
#include "gateway/web/submission_context.h"
#include "gateway/web/submitter_fetch.h"
#include "gateway/web/web_request_internal.h"
#include "http/http_client.h"
#include "logs/message_logs.h"
#include "logs/user_message_log.h"
#include "net/tcp_connect.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "text/text_encodings.h"
#include "text/text_format.h"
#include "wap/wsp_codec.h"

namespace {

// Takes a push that is already hexadecimal text to its recipients. SubmitWapPushPdu sizes it,
// passes the accounting gate once for the whole request, cuts it into SMS segments and hands these
// to the queue writer with a callback that decides per recipient. The callback tries UDP, then the
// relay's proxy queue, and answers false to leave the recipient to SMS. The gate has to come first
// because its lists supply the charges and routes used afterwards.
constexpr char kTag[] = "ThreadProcessConnection";

// Zero means that the port constant of the header applies. Atomic, since concurrent requests read
// the ports while another thread may set them.
std::atomic<uint16_t> g_source_port{0};
std::atomic<uint16_t> g_destination_port{0};

// Destination and source port of a family, hexadecimal.
const char* PortsOf(PushPortFamily family) {
  // Destination first, then source: 0B84 is 2948 and 23F0 is 9200. PushSingleUdh spells the same
  // ports out again, so a change here has to be made there too, or single and segmented pushes
  // would reach different ports.
  switch (family) {
    case PushPortFamily::kWapPush:
      return "0B8423F0";
    case PushPortFamily::kBrowserSettings:
      return "C34FC002";
    case PushPortFamily::kSyncSettings:
      return "C34CC002";
    case PushPortFamily::kImpsSettings:
      return "C34D23F0";
    case PushPortFamily::kPocSettings:
      return "C34DC34D";
  }
  return "0B8423F0";
}

// The push text's bytes: pairs of hexadecimal digits up to the first other character.
std::vector<uint8_t> PushBytes(std::string_view hex, size_t limit) {
  std::vector<uint8_t> out;
  // The limit counts bytes, not digits, and cuts silently. An odd digit at the end is dropped:
  // 0605A gives the two bytes 06 and 05.
  for (size_t i = 0; i + 1 < hex.size() && out.size() < limit; i += 2) {
    int high = HexDigitValue(hex[i]);
    int low = HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) break;
    out.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return out;
}

// The address a recipient is pushed to by UDP; empty when it goes another way.
std::string UdpTarget(const SubmissionContext& c, const std::string& recipient) {
  // A local target rules out UDP for every recipient, even one written as an address.
  if (!c.local_target.empty()) return {};
  if (IsIPv4Address(recipient)) return recipient;
  std::string target;
  if (Settings().ip_notify && GetIPNotifyTarget(recipient, &target)) return target;
  return {};
}

}  // namespace

bool SendWapPushDatagram(const WebRequest& r, std::string_view recipient, const std::string& target,
                         std::string_view push_hex, size_t limit, std::string_view log_kind) {
  // A recipient that is itself an address is the submitter's choice; [IPNotify] the operator's.
  in_addr named{};
  // Checked before the socket is opened and the log line written, so a refused push is not logged
  // as sent. The parse has to come before the check, which reads the address it fills in.
  if (target == recipient && ParseIPv4Address(target, named) &&
      !IsSubmitterPushTargetAllowed(named, kTag)) {
    return false;
  }
  platform::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  LogWebMessage(r.client_address, r.account, recipient, log_kind);
  const uint16_t source = g_source_port.load() ? g_source_port.load() : kWapPushSourcePort;
  const uint16_t destination =
      g_destination_port.load() ? g_destination_port.load() : kWapPushDestinationPort;
  // Several requests may push at once, all from the one source port.
  int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(source);
  // A failed bind is only logged. The socket then stays unbound and sendto lets the system choose
  // a source port, so the push is still attempted.
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    DebugLogF(kTag, "Error %d binding the WAP push port %u: %s", errno, source, strerror(errno));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(destination);
  if (!ParseIPv4Address(target, to.sin_addr)) {
    DebugLogF(kTag, "WAP push target %s of %.*s is not an IPv4 address", target.c_str(),
              static_cast<int>(recipient.size()), recipient.data());
    return true;
  }
  std::vector<uint8_t> bytes = PushBytes(push_hex, limit);
  if (::sendto(sock.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) < 0) {
    DebugLogF(kTag, "Error %d sending the WAP push to %s: %s", errno, target.c_str(),
              strerror(errno));
  }
  return true;
}

namespace {

// One entry of the relay's push proxy queue, and its accounting once it is durable.
void QueueProxyEntry(WebRequest& r, SubmissionContext& c, const WapPushSubmission& push,
                     const AccountingLists& lists, size_t index) {
  const std::string& recipient = c.recipients[index];
  PendingQueueFile file = CreateUniqueQueueFile(GetProgramDataDirectory() + "OUTPPGQ/", "req");
  if (!file.valid()) return;
  std::string content = "[WAPPUSH]\r\n";
  AppendQueueFileLine(content, "PhoneNumber", recipient);
  AppendQueueFileLine(content, "ContentType", push.proxy_content_type);
  if (!push.proxy_application_id.empty()) {
    AppendQueueFileLine(content, "XWapApplicationId", push.proxy_application_id);
  }
  AppendQueueFileLine(content, "Data", PushBodyHex(push.push_hex));
  // Logs, accounting and charge come after the commit, so an entry that could not be written costs
  // the account nothing.
  if (!CommitQueueFile(file, content)) return;

  LogWebMessage(r.client_address, r.account, "", push.log_kind);
  if (r.account.empty() || (push.proxy_accounting_needs_outbound && c.local_delivery)) return;
  const std::string_view udh = PushSingleUdh(PushPortFamily::kWapPush);
  WriteUserSmsLog(r.account, "WAPPush", recipient, r.client_address, "", push.log_kind, true, 0, 0,
                  push.proxy_content_type, push.push_hex);
  std::string to = recipient;
  std::string route = c.route;
  // A route the gate listed for this recipient goes before the request's own; an empty entry
  // counts as none.
  if (std::optional<std::string_view> listed = StringListGet(&lists.routes, index);
      listed && !listed->empty()) {
    route = std::string(*listed);
  }
  SmsAccountingMessage m;
  m.account = r.account;
  m.recipient = &to;
  m.submit_address = r.client_address;
  m.sender = &c.sender;
  m.binary = true;
  m.pid = 0;
  m.dcs = Settings().binary_dcs;
  // Accounting sees one unsegmented message: the whole push with the single-message header,
  // however long it is.
  m.udh = udh;
  m.data = push.push_hex;
  m.receipt_requested = c.receipt_requested;
  m.accounting_info = c.acct_info;
  m.requested_route = route;
  m.smpp_options = &c.smpp_options;
  m.validity = &c.validity;
  m.service_type = &c.service_type;
  SmsAccountingEvent e;
  std::optional<std::string_view> charge = StringListGet(&lists.charges, index);
  std::optional<std::string_view> user_data = StringListGet(&lists.user_data, index);
  if (charge) e.route_charge = *charge;
  if (user_data) e.user_data = *user_data;
  SMSAccountingCallback("SMSSend", m, e);
  std::string text;
  AdjustUserCreditBalance(r.account, &text, GetRecipientRouteCharge(&lists.charges, index),
                          kCreditDebit);
  CheckUserQuota(r.account, &text, 1, false);
}

}  // namespace

std::string_view PushSingleUdh(PushPortFamily family) {
  switch (family) {
    case PushPortFamily::kWapPush:
      return "0605040B8423F0";
    case PushPortFamily::kBrowserSettings:
      return "060504C34FC002";
    case PushPortFamily::kSyncSettings:
      return "060504C34CC002";
    case PushPortFamily::kImpsSettings:
      return "060504C34D23F0";
    case PushPortFamily::kPocSettings:
      return "060504C34DC34D";
  }
  return "0605040B8423F0";
}

std::string PushSegmentUdh(PushPortFamily family, uint8_t reference, size_t total, size_t number,
                           bool reference_16bit) {
  char buf[48];
  // The port element comes first, then the concatenation element: 0804 with a 16-bit reference,
  // 0003 with an 8-bit one. The reference is a single byte, so the wide form has 00 as its upper
  // half. WAP push, reference 5, part 1 of 2 gives 0B05040B8423F00003050201 in the narrow form.
  if (reference_16bit) {
    std::snprintf(buf, sizeof buf, "0C0504%s0804%04X%02X%02X", PortsOf(family), reference,
                  static_cast<unsigned>(total & 0xFF), static_cast<unsigned>(number & 0xFF));
  } else {
    std::snprintf(buf, sizeof buf, "0B0504%s0003%02X%02X%02X", PortsOf(family), reference,
                  static_cast<unsigned>(total & 0xFF), static_cast<unsigned>(number & 0xFF));
  }
  return buf;
}

size_t PushSegmentCount(size_t hex_digits, size_t* digits_per_segment) {
  const GatewaySettings& s = Settings();
  // Lengths below 40 bytes fall back to 140, which also keeps the subtractions below from going
  // under zero.
  const size_t m = s.max_sms_segment_length_binary < 40 ? 140 : s.max_sms_segment_length_binary;
  // 26 and 24 are the digits PushSegmentUdh writes, and the 14 below those of PushSingleUdh. With
  // 140 bytes and the 8-bit reference a part holds 280 - 24 = 256 digits, and a push of up to 266
  // goes as one message. The result is even, so no byte is split between parts.
  const size_t per = 2 * m - (s.concat_ref_16bit ? 26 : 24);
  if (digits_per_segment) *digits_per_segment = per;
  if (s.send_long_messages_as_is || hex_digits <= 2 * m - 14) return 1;
  // Rounds up: 300 digits at 256 each give 299 / 256 + 1 = 2 parts.
  return (hex_digits - 1) / per + 1;
}

std::string PushBodyHex(std::string_view push_hex) {
  std::vector<uint8_t> bytes = PushBytes(push_hex, push_hex.size() / 2);
  if (bytes.size() < 3) return {};
  const uint8_t* cursor = bytes.data() + 2;
  const uint8_t* end = bytes.data() + bytes.size();
  std::optional<uint32_t> headers = DecodeUintvar(cursor, end);
  // Without this test a length beyond the end could make substr throw. For 010603AABBCCDD the
  // length 3 leaves the cursor at byte 3, the body starts at byte 6 and DD is returned.
  if (!headers || *headers > static_cast<size_t>(end - cursor)) return {};
  const size_t body = static_cast<size_t>(cursor - bytes.data()) + *headers;
  return std::string(push_hex.substr(2 * body, 2 * (bytes.size() - body)));
}

bool SubmitWapPushPdu(WebRequest& r, SubmissionContext& c, const WapPushSubmission& push) {
  const GatewaySettings& s = Settings();
  size_t per = 0;
  const size_t n = PushSegmentCount(push.push_hex.size(), &per);
  // Refused before the gate, so an oversized push is not submitted to accounting.
  if (n > kMaxPushSegments) {
    char detail[128];
    std::snprintf(detail, sizeof detail, "Push data is too large (%zu segments > %zu)", n,
                  kMaxPushSegments);
    DebugLog(kTag, detail);
    SendErrorPage(r, "400 Bad Request", "Request Failed", detail, detail);
    return false;
  }
  c.pid = 0;
  c.dcs = s.binary_dcs;
  c.binary = true;
  const std::string_view single = PushSingleUdh(push.family);
  AccountingLists lists;
  if (!PassAccountingGate(r, c, static_cast<uint32_t>(n), true, single, push.push_hex, lists)) {
    return false;
  }

  std::vector<BinarySegment> segments;
  // A lone message carries only the ports, no concatenation element. With long messages sent as
  // they are, the whole text lands here whatever its length.
  if (n == 1) {
    segments.push_back({push.push_hex, std::string(single)});
  } else {
    // The parts share the transaction id as reference, by which a phone joins them, and count from
    // 1. At 256 digits each, 600 digits become parts of 256, 256 and 88.
    for (size_t i = 0; i < n; ++i) {
      BinarySegment seg;
      seg.data = push.push_hex.substr(i * per, per);
      seg.udh = PushSegmentUdh(push.family, push.transaction_id, n, i + 1, s.concat_ref_16bit);
      segments.push_back(std::move(seg));
    }
  }
  const bool proxy = push.proxy_allowed && !GetWapPpgUrl().empty();
  // True means that no SMS is queued for this recipient. The lambda holds references to locals of
  // this call and must not be kept beyond it.
  RecipientDeliveredElsewhere elsewhere = [&](size_t index) {
    const std::string& recipient = c.recipients[index];
    std::string target = UdpTarget(c, recipient);
    if (!target.empty()) {
      // Booked only when the send reports true and the request is not a local delivery. The
      // recipient counts as handled in either case, without falling back to the proxy or SMS.
      if (SendWapPushDatagram(r, recipient, target, push.push_hex, push.udp_limit, push.log_kind) &&
          !c.local_delivery) {
        BookWapPushDatagram(r.account, lists, index);
      }
      return true;
    }
    if (proxy) {
      QueueProxyEntry(r, c, push, lists, index);
      return true;
    }
    return false;
  };
  QueueBinaryPushSegments(r, c, lists, segments, s.binary_dcs, push.log_kind, elsewhere);
  return true;
}

void BookWapPushDatagram(std::string_view account, const AccountingLists& lists, size_t index) {
  if (account.empty()) return;
  std::string text;
  AdjustUserCreditBalance(account, &text, GetRecipientRouteCharge(&lists.charges, index),
                          kCreditDebit);
  CheckUserQuota(account, &text, 1, false);
}

void SetWapPushUdpPortsForTests(uint16_t source_port, uint16_t destination_port) {
  g_source_port = source_port;
  g_destination_port = destination_port;
}
