// The MM7 route section: 3GPP SOAP requests (SubmitReq, DeliverReq, DeliveryReportReq,
// ReadReplyReq) posted over kept-alive HTTP or verified TLS, and the answer that decides delivery,
// retry or rejection. The envelope, body, connection and answer steps are public so the vendor
// forms of MM7 can reuse them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/routes/route_thread.h"

namespace routes {

// The MM7 namespaces of the schemas the section tells apart.
inline constexpr std::string_view kMm7NamespaceBase =
    "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/";
inline constexpr std::string_view kSoapEnvelopeNamespace =
    "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* kXmlSchemaNamespace = "http://www.w3.org/2001/XMLSchema";
inline constexpr const char* kXmlSchemaInstanceNamespace =
    "http://www.w3.org/2001/XMLSchema-instance";

// The keys the section reads from the route's VASP.INI at every send, with their defaults, and
// what the chosen schema selects.
struct Mm7SendSettings {
  std::string envelope_prefix = "env";  // "soap-env" with FirstHop
  std::string xml_schema_prefix;
  std::string xml_schema_instance_prefix;
  std::string transaction_id_prefix;
  std::string version = "5.5.0";
  std::string schema;  // the MM7 namespace; REL-5-MM7-1-2 by default
  bool deliver_req = false;
  bool submit_req = false;
  std::string vasp_id, vas_id, sender_address, service_code, message_class, charged_party;
  bool reverse_charging = false;
  std::string extra_header;                                     // line breaks unescaped
  std::vector<std::pair<std::string, std::string>> additional;  // [AdditionalSettings]
  bool verify_peer = true;                                      // SSLVerifyPeer
  // Schema variants.
  bool legacy_ids = false;       // REL-5-MM7-1-0 and 1-1
  bool time_stamp = false;       // REL-5-MM7-1-4 and REL-6-MM7-1-1
  bool application_ids = false;  // REL-6 from 1-4
};
Mm7SendSettings ReadMm7SendSettings(const std::string& route, const RouteSettings& settings);

// Where an address element stands: a line of its own (Recipient, Sender, report elements),
// inside SenderAddress, or in a To, Cc or Bcc list.
enum class Mm7AddressForm { kLine, kSenderAddress, kList };
// The MM7 element of an address (RFC2822Address, ShortCode or Number), its text XML-escaped.
std::string Mm7AddressElement(std::string_view address, Mm7AddressForm form, bool display_only,
                              const Mm7SendSettings& send);

// What the request step needs of one batch and what it learnt while building it.
struct Mm7Request {
  std::string request_element;  // from the start tag to the end tag, CR LF each line
  std::string envelope;
  std::string body;          // the HTTP body (the envelope alone for reports)
  std::string content_type;  // the Content-Type header line without its CR LF
  bool report = false;       // DeliveryReportReq or ReadReplyReq
  bool read_report = false;
  bool asks_delivery_report = false;
  std::string applic_id, reply_applic_id;  // kept by a DeliverReq for a rejection report
};

// The request element of the batch [first, end) of entry; message requests also fill the
// subject buffer of the entry. False only when the PDU has no Content-Type field (the batch is
// then an invalid message) - reports never fail.
bool BuildMm7RequestElement(const RouteThreadState& state, RouteEntry& entry, size_t first,
                            size_t end, const Mm7SendSettings& send, Mm7Request& request);
// The SOAP envelope around request_element, CR and LF stripped with StripWhiteSpace.
std::string BuildMm7Envelope(const RouteSettings& settings, const Mm7SendSettings& send,
                             std::string_view request_element);
// The multipart/related body of a message request (the envelope, then the content converted
// from the PDU) and its Content-Type line. False when the content could not be converted.
bool BuildMm7Body(const RouteSettings& settings, const RouteEntry& entry, Mm7Request& request);

// The PDU's content converted for a multipart/related body, and the body's boundary.
struct Mm7Content {
  std::string boundary;
  std::string content_type;  // what the converter produced
  std::string headers;       // MIME header lines of the content part, CR LF each
  std::string body;
};
// Converts the content after the PDU's Content-Type field (under the boundary itself with
// SingleLevelMultipart). The boundary is drawn again while it occurs in the content or in avoid
// (the envelope). False when the PDU has no Content-Type field or the conversion is incomplete.
bool ConvertMm7Content(const RouteSettings& settings, const RouteEntry& entry,
                       std::string_view avoid, Mm7Content& content);
// BuildMm7Body's second half: the body of request.envelope and content, its Content-Type line.
void AssembleMm7Body(const RouteSettings& settings, const Mm7Content& content, Mm7Request& request);

// One HTTP exchange's outcome on the route's connection.
struct Mm7Exchange {
  std::string response;
  std::string status;  // status code text after the status line's first blank
  bool peer_asked_close = false;
};
enum class Mm7ExchangeResult { kAnswered, kConnectionFailed, kNoAnswer };

// The connection of one attempt: the kept one when alive, else a new TCP connection with TLS
// for an https route. Kept in the route thread's state; the section never holds one.
struct Mm7Connection {
  int sock = -1;
  void* session = nullptr;
  bool reused = false;
};
// Where the route's Server points: host[:port] as written, the resolved host and port, the path
// without its leading "/".
struct Mm7Target {
  std::string host_port;
  std::string host;
  uint16_t port = 0;
  std::string path;
};
Mm7Target SplitMm7Server(std::string_view server, bool ssl);
// Takes the kept connection or opens a new one. False with the entry's error text set and the
// connection-failure count raised when no connection could be made; text_prefix is the
// protocol's name in the error texts ("MM7").
bool OpenMm7Connection(RouteThreadState& state, RouteEntry& entry, const Mm7Target& target,
                       const Mm7SendSettings& send, std::string_view text_prefix,
                       Mm7Connection& connection);
// Closes the kept connection of the state (TLS first).
void CloseMm7KeptConnection(RouteThreadState& state);
// Keeps the connection in the state when keep-alive allows, else closes it (TLS first).
void FinishMm7Connection(RouteThreadState& state, Mm7Connection& connection, bool keep);
// Sends the head and body and reads the answer within HttpTimeout. The head goes to the debug
// log with its authorization value left out; hex_dump also dumps the request (so redacted) and
// the answer as hex, for binary bodies.
Mm7ExchangeResult PostMm7Request(const RouteThreadState& state, Mm7Connection& connection,
                                 std::string_view head, std::string_view body,
                                 Mm7Exchange& exchange, bool hex_dump = false);
// The request head: request line, authorization (Basic, or Digest after a challenge), Host,
// SOAPAction, Content-Length, Content-Type, Connection and ExtraHeader.
std::string BuildMm7RequestHead(const RouteThreadState& state, const Mm7Target& target,
                                const Mm7SendSettings& send, const Mm7Request& request);

// Applies a 2xx answer to the batch: delivered (the remote id recorded), retried, or rejected
// with a "Rejected" report.
void ApplyMm7Answer(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                    const Mm7SendSettings& send, const Mm7Request& request,
                    const Mm7Exchange& exchange);

// The status-code rules of a 2xx answer without an id, shared by the MM7 forms. True when they
// ended the batch: "3003" writes MaxRecips=1 (a message failure), "1000" or a SuccessStatusCodes
// code delivers it. Else false with error the "MM7 Retry Pending" or "FAILED" text (StatusText
// and Details added) and retry telling whether the code is a RetryStatusCodes one.
bool ApplyMm7StatusCode(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                        const Mm7Request& request, std::string_view code, std::string_view response,
                        std::string& error, bool& retry);

// Records the peer's id of a delivered message: through the SQL plug-in when it is loaded, else
// in the message-id tracking file when the message asked for a delivery report.
void RecordRemoteMessageId(std::string_view remote_id, std::string_view local_id,
                           bool asks_delivery_report);

// PDU reading steps the binary sections share: the Subject as UTF-8 (up to 150 characters), a
// text-valued field (empty when absent or not text), the Content-Type field's position (null
// when none).
std::string ReadPduSubject(const RouteEntry& entry);
std::string ReadPduText(const RouteEntry& entry, uint8_t field, size_t max);
const uint8_t* FindPduContentType(const RouteEntry& entry);
// The value byte of a one-byte field (X-Mms-Priority and the like), 0 when absent.
uint8_t ReadPduByte(const RouteEntry& entry, uint8_t field);
// The Subject as message requests write it: decoded, the default text when empty, the sender
// embedded when the route forces its own, XML-escaped; kept in entry.subject for reports.
std::string BuildMm7SubjectText(const RouteThreadState& state, RouteEntry& entry);
// The whole message as one WSP multipart entry for the converters: the Content-Type value's
// length and the body's length (uintvars), the value with its parameters, the body. Empty
// without a Content-Type field.
std::vector<uint8_t> BuildPduContentEntry(const RouteEntry& entry);

// The section object for RouteProtocol::kMM7.
std::shared_ptr<RouteSection> MakeMm7RouteSection();

}  // namespace routes
