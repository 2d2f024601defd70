// The EAIF route section: the PDU of a batch, its headers, the exchange and the answer.
#include "relay/routes/eaif_route.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "http/http_message.h"
#include "quendal/ini_file.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_headers.h"
#include "relay/core/relay_settings.h"
#include "relay/routes/http_auth.h"
#include "relay/routes/mm1_route.h"
#include "relay/routes/mm7_route.h"
#include "relay/routes/route_services.h"
#include "text/text_compare.h"
#include "text/text_search.h"
#include "wap/wsp_codec.h"

namespace routes {
namespace {

// Sends a range of one route entry's recipients as a single HTTP POST whose body is a binary MMS
// PDU, and turns the answer into an outcome for those recipients. SendBatch picks a delivery
// report or a message and has the PDU built first, because the HTTP head needs its length and
// sender. Connections, timeouts and keep-alive go through the MM7 route's helpers, with the kept
// connection held in the thread state. The first digit of the status then decides: 2 goes to
// ApplyOk, 4 to RefuseBatch, and the rest becomes a failure of the entry.
constexpr const char* kTag = "ThreadProcessVASPQ";
// Bounds only the x-nokia-mmsc-to lines in BuildHead; the other header lines are added without a
// test against it.
constexpr size_t kHeadLimit = 8192;
constexpr uint8_t kFieldResponseStatus = 0x92;
constexpr uint8_t kFieldResponseText = 0x93;
constexpr uint8_t kResponseStatusOk = 0x80;

// Carries what the builders learn to BuildHead and ApplyOk. SendBatch sets report before building;
// asks_delivery_report is set by BuildMessage alone, so it stays false for a report.
struct EaifBatch {
  std::string pdu;
  std::string sender;  // x-nokia-mmsc-from
  bool report = false;
  bool asks_delivery_report = false;
};

// The MMS encoding wants type, transaction id and version first and in this order, so this must
// run on an empty PDU. The id is zero-padded hex: 0x1A2B becomes "00001A2B".
void StartPdu(std::string& pdu, uint8_t type) {
  pdu += static_cast<char>(0x8C);
  pdu += static_cast<char>(type);
  char id[16];
  std::snprintf(id, sizeof id, "%08X", Services().next_unique_id());
  AppendPduText(pdu, 0x98, id);
  pdu += "\x8D\x90";
}

void BuildReport(const RouteEntry& entry, EaifBatch& batch) {
  StartPdu(batch.pdu, kMmsDeliveryInd);
  AppendPduText(batch.pdu, kMmsFieldMessageId, entry.message_id);
  AppendPduText(batch.pdu, kMmsFieldTo, entry.sender);
  CopyPduField(entry, 0x85, batch.pdu, 4096);
  // A delivery report must carry a status, so when none can be copied from the entry a fixed one
  // is written.
  if (!CopyPduField(entry, 0x95, batch.pdu, 4096)) batch.pdu += "\x95\x81";
  batch.sender = entry.sender;
}

void BuildMessage(const RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                  EaifBatch& batch) {
  const std::string sender_address =
      quendal::IniGetString(GetRouteIniPath(state.route), "VASP", "SenderAddress", "", 150);
  // The stored message plus 4096 bytes for the sender and recipient fields written anew here. For
  // a stored message of 10000 bytes the capacity is 14096, and once 600 bytes are written room()
  // gives 13496.
  const size_t capacity = entry.mms.size() + 4096;
  std::string& pdu = batch.pdu;
  pdu.reserve(capacity);
  StartPdu(pdu, kMmsSendReq);
  batch.sender = RouteSenderAddress(state, entry, sender_address);
  AppendPduFrom(pdu, batch.sender);
  for (size_t i = first; i < end; ++i)
    AppendPduText(pdu, kMmsFieldTo, WithPlmnType(entry.recipients[i]));
  // The recipient fields above are appended without a check against capacity, so the size may
  // already be past it; the comparison then gives 0 instead of a wrapped, huge size_t.
  auto room = [&] { return capacity > pdu.size() ? capacity - pdu.size() : 0; };
  std::vector<uint8_t> subject;
  // The content starts at index 1 of the result, so a subject is copied only when it has at least
  // two bytes of content.
  if (FindWspHeader(PduSpan(entry.mms), kMmsFieldSubject, subject, 4096) && subject.size() > 2)
    CopyPduField(entry, kMmsFieldSubject, pdu, room());
  // From here the text is for entry.subject; the PDU's own subject is already written. The
  // placeholder comes in before the sender is embedded, and the cut to 149 is repeated because
  // embedding may change the length.
  std::string text = ReadPduSubject(entry).substr(0, 149);
  if (text.empty()) text = TranslateTextMultimediaMessage(50);
  if (state.settings.force_sender_address && state.settings.embed_sender_address)
    ApplyEmbeddedSender(entry.sender, text);
  entry.subject = text.substr(0, 149);
  for (uint8_t field : {0x8A, 0x88, 0x87, 0x8F}) CopyPduField(entry, field, pdu, room());
  // Starts at 0, so a message without the field counts as not asking for a report.
  uint8_t report = 0;
  CopyPduField(entry, kMmsFieldDeliveryReport, pdu, room(), &report);
  batch.asks_delivery_report = report == 0x80;
  if (RelaySettingsRecord().enable_read_receipt)
    CopyPduField(entry, kMmsFieldReadReport, pdu, room());
  // Must stay last: in an MMS PDU the content type ends the headers and the body follows it
  // directly.
  AppendContentTypeAndBody(entry, pdu, room());
}

// X-Mms-Response-Text of an m-send-conf (a Text-string or an Encoded-string-value), printable
// bytes only and at most 100 of them; empty when absent.
std::string ResponseText(std::string_view pdu) {
  std::vector<uint8_t> value;
  if (!FindWspHeader(PduSpan(pdu), kFieldResponseText, value, 1024) || value.size() < 2) return {};
  const uint8_t* p = value.data() + 1;
  std::optional<MmsEncodedString> decoded = DecodeMmsEncodedString(p, value.data() + value.size());
  std::string text;
  if (!decoded) return text;
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
  // dropped as control characters.
  for (char c : decoded->text)
    if (static_cast<uint8_t>(c) >= 0x20 && c != 0x7F && text.size() < 100) text += c;
  return text;
}

// One header line of a value from the message: control bytes removed so it stays one line.
std::string NokiaLine(std::string_view name, std::string_view value) {
  return std::string(name) + ": " + SanitizeHeaderValue(value) + "\r\n";
}

std::string BuildHead(const RouteThreadState& state, const RouteEntry& entry, size_t first,
                      size_t end, const Mm7Target& target, const Mm7SendSettings& send,
                      const EaifBatch& batch) {
  std::string head = "POST /" + target.path + " HTTP/1.1\r\n";
  if (!state.settings.user_name.empty())
    head += BuildHttpAuthHeader(state.route, state.settings.user_name, state.settings.password,
                                target.path);
  head += "Host: " + target.host_port + "\r\n";
  head += "Content-Length: " + std::to_string(batch.pdu.size()) + "\r\n";
  head += "Content-Type: application/vnd.wap.mms-message\r\n";
  if (!state.settings.use_keep_alive) head += "Connection: close\r\n";
  if (!batch.report && send.reverse_charging) head += "x-nokia-mmsc-charged-party: Recipient\r\n";
  // A report always carries the x-nokia-mmsc lines, a message only when deliver_req is set.
  if (batch.report || send.deliver_req) {
    head += "x-nokia-mmsc-version: 2.0\r\n";
    head += batch.report ? "x-nokia-mmsc-message-type: DeliveryReport\r\n"
                         : "x-nokia-mmsc-message-type: MultiMediaMessage\r\n";
    if (!batch.sender.empty()) head += NokiaLine("x-nokia-mmsc-from", batch.sender);
    if (!entry.message_id.empty()) head += NokiaLine("x-nokia-mmsc-message-id", entry.message_id);
    for (size_t i = first; i < end; ++i) {
      const std::string line = NokiaLine("x-nokia-mmsc-to", WithPlmnType(entry.recipients[i]));
      // A line that does not fit is skipped, not cut, and the loop goes on, so a shorter one may
      // still get in. With 8100 bytes in the head a 60-byte line fits (8161), a second does not
      // (8221). The PDU still names the recipients of a message.
      if (head.size() + line.size() + 1 < kHeadLimit) head += line;
    }
  }
  if (!send.extra_header.empty()) head += send.extra_header + "\r\n";
  head += "\r\n";
  return head;
}

class EaifRouteSection : public RouteSection {
 public:
  void SendBatch(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                 std::string& work) override;
  void CloseKeptConnection(RouteThreadState& state) override { CloseMm7KeptConnection(state); }
};

// Every recipient of the batch failed for good with error as its activity text.
void RefuseBatch(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                 const std::string& error,
                 const std::string& reason = "Message Rejected by Tolvex") {
  for (size_t i = first; i < end; ++i)
    RouteRecipientRefused(state, entry, i, reason, error.empty() ? std::string("FAILED") : error);
  entry.error_text.clear();
}

// A 2xx answer: the remote id, then delivered or failed for good.
void ApplyOk(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
             const EaifBatch& batch, std::string_view answer) {
  RouteDebug(kTag, "EAIF - got http ok response");
  const HttpAnswerParts parts = SplitHttpAnswer(answer);
  const std::string_view header = parts.header, body = parts.body;
  const bool has_type = parts.has_content_type;
  const bool binary = parts.binary;
  std::string remote_id;
  // A binary answer is read as a PDU with the id in its body; otherwise the id is looked for in
  // the HTTP header. Each refusal returns early, so reaching the end means delivered, even without
  // a remote id.
  if (binary) {
    std::vector<uint8_t> value;
    // A missing type or transaction id is only logged. The vector is reused, so after the third
    // lookup it holds the message id.
    if (!FindWspHeader(PduSpan(body), kMmsFieldMessageType, value, 16)) RouteDebug(kTag, "EAIF - no message type");
    if (!FindWspHeader(PduSpan(body), kMmsFieldTransactionId, value, 2048))
      RouteDebug(kTag, "EAIF - no transaction id");
    if (!FindWspHeader(PduSpan(body), kMmsFieldMessageId, value, 2048)) {
      RouteDebug(kTag, "EAIF - no message id in response");
      // A peer that refuses the post inside an m-send-conf says so only in its status; a
      // message it gave no id and an error status was not taken.
      std::vector<uint8_t> status;
      if (!batch.report && FindWspHeader(PduSpan(body), kFieldResponseStatus, status, 16) &&
          status.size() >= 2 && status[1] != kResponseStatusOk) {
        const std::string text = ResponseText(body);
        std::string error = "FAILED -- EAIF - MMS Response Status indicates error";
        if (!text.empty()) error += ": " + text;
        RouteDebug(kTag, error);
        RefuseBatch(state, entry, first, end, error,
                    text.empty() ? std::string("Message Rejected by Tolvex") : text);
        return;
      }
    } else if (value.size() >= 2 && value[1] >= 0x20 && value[1] <= 0x7F) {
      // Only a value that begins as plain text is taken, from index 1 up to the zero byte: content
      // 41 42 00 gives "AB".
      for (size_t i = 1; i < value.size() && value[i] != 0; ++i)
        remote_id += static_cast<char>(value[i]);
    }
  } else {
    relay::GetHeaderFieldValue(header, "X-Nokia-MMSC-Message-Id:", remote_id, 2048);
    // A message answered with some other content type and no id is refused for good. Without a
    // content type the missing id is only logged, and a report is not refused in either case.
    if (remote_id.empty() && has_type && !batch.report) {
      const std::string error =
          "FAILED -- EAIF - invalid content type in response or no message-id";
      RouteDebug(kTag, error);
      RefuseBatch(state, entry, first, end, error);
      return;
    }
    if (remote_id.empty() && !has_type) {
      std::string version;
      RouteDebug(kTag,
                 relay::GetHeaderFieldValue(header, "X-Nokia-MMSC-Version:", version, 64) > 0
                     ? "EAIF - no message id in response (warning only)"
                     : "EAIF - no message id in response (warning)");
    }
  }
  if (!remote_id.empty())
    RecordRemoteMessageId(remote_id, entry.message_id, batch.asks_delivery_report);
  RouteBatchDelivered(state, entry, first, end, batch.pdu.size());
}

void EaifRouteSection::SendBatch(RouteThreadState& state, RouteEntry& entry, size_t first,
                                 size_t end, std::string& work) {
  end = std::min(end, entry.recipients.size());
  if (first >= end) return;
  EaifBatch batch;
  if (entry.message_type == kMmsDeliveryInd && RelaySettingsRecord().route_eaif_delivery_report) {
    batch.report = true;
    // A report goes out for one recipient, so the range shrinks to it and the head and the outcome
    // calls cover that index alone.
    end = first + 1;
    BuildReport(entry, batch);
  } else if (IsMmsReportType(entry.message_type)) {
    // Reached by other report types, and by delivery reports when the route setting for them is
    // off.
    RouteDropReport(state, entry, first);
    return;
  } else {
    BuildMessage(state, entry, first, end, batch);
  }
  const Mm7SendSettings send = ReadMm7SendSettings(state.route, state.settings);
  const Mm7Target target = SplitMm7Server(work, state.settings.ssl);
  bool replaced_kept = false;
  // Runs at most twice: only the replacement of a dropped kept connection continues, every other
  // path returns.
  for (;;) {
    Mm7Connection connection;
    if (!OpenMm7Connection(state, entry, target, send, "EAIF", connection)) return;
    state.connection_failures = 0;
    if (connection.reused) entry.reused_keep_alive = true;
    const std::string head = BuildHead(state, entry, first, end, target, send, batch);
    Mm7Exchange exchange;
    const auto sent_at = std::chrono::steady_clock::now();
    if (PostMm7Request(state, connection, head, batch.pdu, exchange, true) !=
        Mm7ExchangeResult::kAnswered) {
      FinishMm7Connection(state, connection, false);
      // A kept connection the peer dropped meanwhile is replaced once, at no cost to the entry.
      const bool waited_out = std::chrono::steady_clock::now() - sent_at >=
                              std::chrono::seconds(state.settings.http_timeout);
      // A failure after the full timeout is not repeated, since the peer may have received the
      // message. With a timeout of 30 seconds, a kept connection failing after one second is
      // retried, one failing after 30 is not.
      if (connection.reused && !replaced_kept && !waited_out) {
        replaced_kept = true;
        continue;
      }
      RouteMessageFailure(state, entry, "EAIF - timeout waiting for response from server");
      return;
    }
    entry.peer_asked_close = exchange.peer_asked_close;
    FinishMm7Connection(state, connection,
                        state.settings.use_keep_alive && !exchange.peer_asked_close);
    std::string status = exchange.status.substr(0, 500);
    CutAtControlChar(status);
    // "404 Not Found" refuses the recipients for good, while a 503, a redirect or an empty status
    // is reported as a failure of the entry.
    if (status.starts_with("2")) {
      ApplyOk(state, entry, first, end, batch, exchange.response);
    } else if (status.starts_with("4")) {
      std::string error = "FAILED -- EAIF - Message rejected by Tolvex, Error=" + status;
      if (error.size() > 500) error.resize(500);
      RouteDebug(kTag, error);
      RefuseBatch(state, entry, first, end, error);
    } else {
      std::string error = "EAIF - got unknown response " + status;
      if (error.size() > 500) error.resize(500);
      RouteDebug(kTag, error);
      RouteDebug(kTag, exchange.response);
      RouteMessageFailure(state, entry, error);
    }
    return;
  }
}

}  // namespace

// The section has no fields; what must last between batches lives in the RouteThreadState passed
// to each call.
std::shared_ptr<RouteSection> MakeEaifRouteSection() {
  return std::make_shared<EaifRouteSection>();
}

}  // namespace routes
