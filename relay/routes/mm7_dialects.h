// The vendor forms of MM7 submission (AnnyWay, LogicaCMG's PAP push-message and the PHP form
// post): the steps the three share on the MM1 route's direct exchange, and their sections.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mime/mime_convert.h"
#include "relay/routes/mm7_route.h"
#include "relay/routes/route_thread.h"

namespace routes {

// AnnyWay's default and mm7 namespace: two slashes, the 3GPP web server, the path, no scheme.
inline constexpr std::string_view kAnnyWayNamespace = "//www.3gpp.org/MMS/Rel5/MM7";
// The document type line of a PAP 2.0 document, with the DTD's published location.
inline constexpr std::string_view kPap20DocumentType =
    "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
    "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">\r\n";

// How the shared steps convert the message's content.
enum class DialectConversion {
  kMime,      // MIME, under the boundary itself with SingleLevelMultipart
  kFormData,  // form data, every media object an "MMSFile[]" part under the boundary
};

// What the shared steps made of one batch.
struct DialectBatch {
  std::string boundary;            // "---mime-boundary-%08X.%08X", absent from the content
  mime::MimeConversion converted;  // the content type, header lines and body texts
  bool converter_used_boundary = false;
  std::string sender;   // the sender text, "/TYPE=" not yet cut
  std::string subject;  // UTF-8, also left in the entry's subject buffer
};

// The shared steps up to the request: a report dropped, a message without Content-Type refused
// for every recipient ("Invalid Message Format"), or the content converted and the sender and
// subject made. plmn_sender appends "/TYPE=PLMN" to a bare number. False when the batch is done
// with or the failure is applied (nothing is then sent).
bool PrepareDialectBatch(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                         const Mm7SendSettings& send, DialectConversion conversion,
                         bool plmn_sender, DialectBatch& batch);
// True when the boundary occurs in text.
bool BoundaryClashes(const DialectBatch& batch, std::string_view text);
// Draws a boundary that occurs neither in the content nor in avoid (the dialect's own texts) and
// converts the content with it; false when the conversion failed.
bool DrawDialectBoundary(const RouteEntry& entry, const RouteSettings& settings,
                         DialectConversion conversion, std::string_view avoid, DialectBatch& batch);
// The value byte of a one-byte field of the queued PDU, 0 when absent.
uint8_t DialectPduByte(const RouteEntry& entry, uint8_t field);

// The text cut at its "/TYPE=" suffix (any case).
std::string CutTypeSuffix(std::string_view address);
// "%04d%02d%02d%02d%02d%02d-%08X@%s": local time, a new unique id, the relay's host name.
std::string DialectTransactionId();

// The request head of a dialect: request line, Basic authorization when UserName is set, Host,
// the extra lines (SOAPAction), Content-Length, the Content-Type line, "Connection: close",
// ExtraHeader. content_type is the whole line without CR LF.
std::string BuildDialectHead(const RouteThreadState& state, const Mm7Target& target,
                             const Mm7SendSettings& send, std::string_view extra_lines,
                             std::string_view content_type, size_t body_size);

// The exchange: a new connection to Server (TLS for https, verified unless SSLVerifyPeer=No),
// the request logged with its authorization left out, the answer, the connection closed. True
// with the answer when the peer answered 2xx; otherwise the failure is applied to the batch
// (unknown status texts begin with status_prefix) and false is returned.
bool PostDialectRequest(RouteThreadState& state, RouteEntry& entry, std::string& work,
                        const Mm7SendSettings& send, std::string_view extra_lines,
                        std::string_view content_type, std::string_view body,
                        std::string_view status_prefix, std::string& answer);

// A dialect's section: the shared steps, then the dialect's request and answer (Send) with
// the converted content, the sender and the subject. Runs on the route thread.
class DialectSection : public RouteSection {
 public:
  DialectSection(DialectConversion conversion, bool plmn_sender)
      : conversion_(conversion), plmn_sender_(plmn_sender) {}
  void SendBatch(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                 std::string& work) final;
  void CloseKeptConnection(RouteThreadState& state) final;

 protected:
  virtual void Send(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                    std::string& work, const Mm7SendSettings& send, DialectBatch& batch) = 0;

 private:
  DialectConversion conversion_;
  bool plmn_sender_;
};

// The section objects for RouteProtocol::kMM7AnnyWay, kMM7LogicaCMG and kMM7PHPMultipart.
std::shared_ptr<RouteSection> MakeAnnyWayRouteSection();
std::shared_ptr<RouteSection> MakeLogicaCmgRouteSection();
std::shared_ptr<RouteSection> MakePhpFormRouteSection();

}  // namespace routes
