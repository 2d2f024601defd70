// The MM1 route section: each batch becomes a phone's m-send-req posted to the other centre's
// MM1 address on a connection of its own; the m-send-conf (or an EAIF-style id header) decides
// delivery or rejection. The PDU steps are shared with the EAIF section, the exchange and the
// answer with the WAP gateway transport and the vendor forms of MM7.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "relay/routes/mm7_route.h"
#include "relay/routes/route_thread.h"

namespace routes {

// MMS field codes the binary sections write.
constexpr uint8_t kMmsFieldFrom = 0x89;
constexpr uint8_t kMmsFieldTo = 0x97;
constexpr uint8_t kMmsFieldCc = 0x82;
constexpr uint8_t kMmsFieldBcc = 0x81;
constexpr uint8_t kMmsFieldSubject = 0x96;
constexpr uint8_t kMmsFieldMessageType = 0x8C;
constexpr uint8_t kMmsFieldTransactionId = 0x98;
constexpr uint8_t kMmsFieldMessageId = 0x8B;
constexpr uint8_t kMmsFieldDeliveryReport = 0x86;
constexpr uint8_t kMmsFieldReadReport = 0x90;

// The bytes of a PDU held in a string.
inline std::span<const uint8_t> PduSpan(std::string_view pdu) {
  return {reinterpret_cast<const uint8_t*>(pdu.data()), pdu.size()};
}

// The address with "/TYPE=PLMN" appended unless it is empty or holds "@" or "/TYPE=".
std::string WithPlmnType(std::string_view address);
// Field code, text and NUL; the text loses NUL bytes so it stays one field.
void AppendPduText(std::string& pdu, uint8_t field, std::string_view text);
// A Value-length: one byte up to 30, else 0x1F and a uintvar.
void AppendValueLength(std::string& pdu, uint32_t length);
// From: the address present, or the insert-address token when the address is empty.
void AppendPduFrom(std::string& pdu, std::string_view address);
// Copies the field (code and value) from the queued PDU when present and it fits in room
// bytes; true when it was copied. value_out receives the copied value's first byte (0 else).
bool CopyPduField(const RouteEntry& entry, uint8_t field, std::string& pdu, size_t room,
                  uint8_t* value_out = nullptr);
// Content-Type (copied, or 0x84 0xB3 when the queued PDU has none) and the body after it.
void AppendContentTypeAndBody(const RouteEntry& entry, std::string& pdu, size_t room);
// The sender the route sends for the entry: its own unless forced or empty, then SenderAddress;
// "/TYPE=PLMN" appended as WithPlmnType says.
std::string RouteSenderAddress(const RouteThreadState& state, const RouteEntry& entry,
                               std::string_view sender_address);

// An HTTP answer's header block and body, and whether it names a Content-Type and whether that
// is application/vnd.wap.mms-message (the body then is a PDU).
struct HttpAnswerParts {
  std::string_view header, body;
  bool has_content_type = false;
  bool binary = false;
};
HttpAnswerParts SplitHttpAnswer(std::string_view answer);

// What an answer was, on the transport it came over.
enum class Mm1Transport { kDirect, kWapGateway };

// The status test of an answer: true for a 2xx status; otherwise the error text prefix +
// " - got unknown response - HTTP Status: " and the code and reason, the answer logged, and a
// message failure (on the direct exchange the connection-failure count set to 0).
bool CheckHttpAnswerStatus(RouteThreadState& state, RouteEntry& entry, std::string_view answer,
                           Mm1Transport transport, std::string_view prefix);

// Reads a 2xx or other answer as the section's step E does and applies the outcome to the batch
// (delivered with size, rejected with a report, or left for a retry). prefix is "MM1" or "MM7".
void ApplyMm1Answer(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                    std::string_view answer, Mm1Transport transport, uint64_t size,
                    bool asks_delivery_report, std::string_view prefix);

// The subject the route sends: the queued Subject as UTF-8 (149 characters), the translated
// "Multimedia message" when empty, the sender put in front with ForceSenderAddress and
// EmbedSenderAddress.
std::string BuildRouteSubject(const RouteThreadState& state, const RouteEntry& entry);

// The m-send-req of the batch, built as the MM1 route sends it (version, From, recipients by
// role, Subject, copied fields, Content-Type and body). asks_delivery_report is set when the
// queued message asks for a report. Fills entry.subject.
std::string BuildMm1SendReq(const RouteThreadState& state, RouteEntry& entry, size_t first,
                            size_t end, bool& asks_delivery_report);

// The direct exchange: posts the PDU to Server on a new connection (TLS for https), reads the
// answer and applies it. Texts start with prefix ("MM1", "MM7").
void SendMm1Direct(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                   std::string& work, std::string_view pdu, bool asks_delivery_report,
                   std::string_view prefix);

// "User-Agent:" and "x-wap-profile:" lines from HeaderUserAgent and HeaderProfile (each when
// set), CRLF-ended, as a phone sends them.
std::string Mm1DeviceHeaders();

// The WAP gateway transport, set when it is available: sends the PDU of the batch through the
// gateway and applies the answer (ApplyMm1Answer with kWapGateway). Unset: the route sends
// directly even with WAPGatewayIP set.
using Mm1GatewaySend =
    std::function<void(RouteThreadState&, RouteEntry&, size_t first, size_t end,
                       std::string_view pdu, bool asks_delivery_report)>;
void SetMm1GatewayTransport(Mm1GatewaySend send);

// The section object for RouteProtocol::kMM1; sets the WAP gateway transport.
std::shared_ptr<RouteSection> MakeMm1RouteSection();

}  // namespace routes
