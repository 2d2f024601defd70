/*
 * Serves one accepted connection from the address check to the close of its socket.
 * ThreadProcessConnection takes a copy of the handler table and reads requests into one
 * RelayRequest for as long as its keep_alive flag stays set. ServeRequest parses the request line
 * and two headers, then sends a posted MMS PDU to DispatchPdu and a request that is no POST or has
 * no content type to DispatchPath. Whatever leaves the handled flag false goes on to
 * SecondDispatch, which ends in an error answer. Handlers must be set before a connection starts,
 * since a running one keeps the copy it took.
 */
#include "relay/front/relay_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <mutex>
#include <span>
#include <vector>

#include "http/http_message.h"
#include "net/peer_address.h"
#include "net/socket_close.h"
#include "platform/clock.h"
#include "quendal/check_scope.h"
#include "relay/core/relay_frame.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_request.h"
#include "relay/core/relay_settings.h"
#include "runtime/debug_hex_dump.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "text/date_format.h"
#include "text/text_compare.h"
#include "wap/wsp_codec.h"

namespace {

constexpr char kTag[] = "ThreadProcessConnection";

// Guards the handler table while it is copied or replaced; it is not held while a handler runs, so
// a slow request does not block other connections.
std::mutex g_handlers_lock;
RelayFrontHandlers& Handlers() {
  // Allocated once and never freed, so threads still running at process exit do not meet a
  // destroyed table.
  static auto* handlers = new RelayFrontHandlers();
  return *handlers;
}
RelayFrontHandlers CurrentHandlers() {
  std::lock_guard<std::mutex> lock(g_handlers_lock);
  return Handlers();
}

// A view without a copy: it is valid only while the text behind it is neither changed nor freed.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void SendLines(const RelayRequest& req, std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) {
    // After a failed send the remaining lines are dropped, as the peer would get a broken answer
    // anyway.
    if (!SendCommand(req.sock, req.session, line)) return;
  }
}

void SendForbidden(const RelayRequest& req) {
  DebugLogF("ProcessAdminRequest", "Connection not allowed from %s...\n", req.peer.c_str());
  std::string error = "ERROR:  Connection not allowed from " + req.peer + ".";
  SendLines(req, {"HTTP/1.0 403 Forbidden", "Content-Type: text/html", "", "<HTML><HEAD><TITLE>",
                  "Connection not allowed", "</TITLE></HEAD><BODY>", error, "</BODY></HTML>"});
}

void SendUnknownRequest(RelayRequest& req) {
  // The answer carries no Content-Length, so the end of the connection has to mark the end of the
  // page.
  req.keep_alive = false;
  // Both dates are now, in GMT as HTTP dates must be.
  std::string date = "Date: " + FormatHttpDate(platform::UtcTimeNow());
  std::string expires = "Expires: " + FormatHttpDate(platform::UtcTimeNow());
  SendLines(req, {"HTTP/1.0 500 Internal Error", "Content-Type: text/html", "Connection: close",
                  date, expires, "", "<HTML><HEAD><TITLE>", "Unknown Request",
                  "</TITLE></HEAD><BODY><H1>", "Unknown request:  content type is unknown",
                  "</H1></BODY></HTML>"});
}

// Runs handler, or the unknown-request answer while that front end is missing.
void Run(const RelayRequestHandler& handler, RelayRequest& req) {
  if (handler) {
    handler(req);
  } else {
    SendUnknownRequest(req);
  }
}

// The page handlers by path prefix; true when one took the request.
bool DispatchPages(const RelayFrontHandlers& h, RelayRequest& req, std::string_view path,
                   bool with_provision) {
  struct Entry {
    std::string_view prefix;
    const RelayRequestHandler* handler;
  };
  const Entry entries[] = {{"/ADMIN", &h.admin},         {"/PASSWORD", &h.password},
                           {"/SIGNUP", &h.signup},       {"/USER", &h.user},
                           {"/PROVISION?", &h.provision}, {"/mm7", &h.mm7}};
  // Entries are tried in table order, without case, and the first matching prefix takes the
  // request.
  for (const Entry& e : entries) {
    if (e.handler == &h.provision && !with_provision) continue;
    if (!StartsWithNoCase(path, e.prefix)) continue;
    const bool mm7 = e.handler == &h.mm7;
    Run(*e.handler, req);
    // Cleared after the handler, so the connection ends after these pages whatever the handler
    // set. An mm7 request keeps the flag as its handler left it.
    if (!mm7) req.keep_alive = false;
    return true;
  }
  return false;
}

// "/MZ/<code>": the short-URL table's target replaces the path in the request.
void ResolveShortLink(RelayRequest& req) {
  std::string_view path = RelayRequestPath(req.request);
  if (!StartsWithNoCase(path, "/MZ/")) return;
  // The code starts behind the four bytes of "/MZ/" and ends at a blank or control byte, at the
  // end of the text or after 20 bytes; "/MZ/Ab3 HTTP/1.1" gives "Ab3".
  size_t n = 0;
  while (4 + n < path.size() && n < 20 && static_cast<unsigned char>(path[4 + n]) > 0x20) ++n;
  std::string code(path.substr(4, n));
  // Without the plug-in or a table entry the request stays as it is, and retrieval gets the "/MZ/"
  // path itself.
  if (!LoadSqlLibrary() || !Sarvoq().sqlShortURLGet) return;
  char target[1024] = {};
  if (Sarvoq().sqlShortURLGet(code.c_str(), target, sizeof target) == 0) return;
  target[sizeof target - 1] = '\0';
  // The path token runs to the next blank; the target takes its place.
  const size_t start = static_cast<size_t>(path.data() - req.request.data());
  size_t end = start;
  while (end < req.request.size() && static_cast<unsigned char>(req.request[end]) > 0x20) ++end;
  std::string replacement = SanitizeHeaderValue(target);
  // A blank inside the target would end the path token early, so "/a b" goes in as "/a+b".
  for (char& c : replacement) {
    if (c == ' ') c = '+';
  }
  // The path view points into the old text and must not be used after this replacement; start and
  // end are plain offsets taken before it.
  req.request.replace(start, end - start, replacement);
  // The new path may differ in length, which moves the start of the body.
  req.header_length = BodyStartOf(req.request);
}

void DispatchPath(const RelayFrontHandlers& h, RelayRequest& req) {
  // Set before any handler runs, so ServeRequest does not answer the same request again through
  // SecondDispatch.
  req.handled = true;
  req.head = StartsWithNoCase(req.request, "HEAD");
  if (DispatchPages(h, req, RelayRequestPath(req.request), true)) return;
  // Resolved after the page prefixes were tried, so a short link's target goes to retrieval and is
  // not matched against the pages.
  ResolveShortLink(req);
  Run(h.retrieval, req);
}

// Takes a POST whose content type is not the MMS one, and an MMS PDU without a readable type
// field. "/PROVISION?" is not served here.
void SecondDispatch(const RelayFrontHandlers& h, RelayRequest& req) {
  if (DispatchPages(h, req, RelayRequestPath(req.request, false), false)) return;
  SendUnknownRequest(req);
}

// Log text for types that are not accepted as requests. Other unknown types give null and are
// answered without this log line.
const char* IllegalName(uint8_t type) {
  switch (type) {
    case 0x81: return "Got m-send-conf (illegal PDU)";
    case 0x82: return "Got m-notification-ind (illegal PDU)";
    case 0x84: return "Got m-retrieve-conf (illegal PDU)";
    case 0x86: return "Got m-delivery-ind (illegal PDU)";
    case 0x88: return "Got m-read-orig-ind (illegal PDU)";
    case 0x8A: return "Got m-forward-conf (illegal PDU)";
    case 0x8C: return "Got m-mbox-store-conf (illegal PDU)";
    case 0x8E: return "Got m-mbox-view-conf (illegal PDU)";
    case 0x90: return "Got m-mbox-upload-conf (illegal PDU)";
    case 0x92: return "Got m-mbox-delete-conf (illegal PDU)";
    case 0x93: return "Got m-mbox-descr (illegal PDU)";
    default: return nullptr;
  }
}

void AnswerIllegal(RelayRequest& req, uint8_t type) {
  if (const char* name = IllegalName(type)) DebugLog(kTag, name);
  // Whatever type came in, the answer is an m-send-conf (0x81).
  SendMm1Confirmation(req, BuildMm1Confirmation(0x81, Bytes(req.Body()), req.mms_version, 0x88,
                                                {}));
}

// True when the request path continues with "eaif/" or "eaif " after its first "/".
bool IsEaifPath(std::string_view request) {
  std::string_view path = RelayRequestPath(request);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view rest = path.substr(slash + 1);
  // The character after "eaif" is part of the match, so "/eaifx" is not taken.
  return StartsWithNoCase(rest, "eaif/") || StartsWithNoCase(rest, "eaif ");
}

void DispatchPdu(const RelayFrontHandlers& h, RelayRequest& req) {
  DebugLog(kTag, "Got application/vnd.wap.mms-message");
  // The span points into the request text, which must stay unchanged until the confirmations below
  // are built from it.
  std::span<const uint8_t> body = Bytes(req.Body());
  // Replaces the 0x90 set by ServeRequest before any answer is built, since the confirmations
  // depend on it.
  req.mms_version = MmsVersionOf(body, RelaySettingsRecord().default_mms_version);
  std::vector<uint8_t> field;
  // The type is the second byte of the field. Returning here leaves the handled flag false, so the
  // request still gets an answer from SecondDispatch.
  if (!FindWspHeader(body, 0x8C, field, 16) || field.size() < 2) return;
  req.handled = true;
  const uint8_t type = field[1];
  switch (type) {
    case 0x80:
      DebugLog(kTag, "Got m-send-req");
      Run(h.send_req, req);
      return;
    case 0x89:
      DebugLog(kTag, "Got m-forward-req");
      Run(h.forward_req, req);
      return;
    case 0x83:
      DebugLog(kTag, "Got m-notifyresp-ind");
      // No handler is involved for this type or for m-acknowledge-ind: the PDU is confirmed and
      // nothing else is done with it.
      SendMm1Ok(req.sock, req.session, req.http11, req.keep_alive);
      return;
    case 0x85:
      DebugLog(kTag, "Got m-acknowledge-ind");
      SendMm1Ok(req.sock, req.session, req.http11, req.keep_alive);
      return;
    case 0x86:
      DebugLog(kTag, "Got m-delivery-ind");
      // A delivery report is accepted only with the setting on and on an EAIF path; otherwise it
      // counts as illegal like the other types meant for clients.
      if (RelaySettingsRecord().route_eaif_delivery_report && IsEaifPath(req.request)) {
        Run(h.delivery_report, req);
      } else {
        AnswerIllegal(req, type);
      }
      return;
    case 0x87:
      Run(h.read_report, req);
      return;
    case 0x8B:
    case 0x8D:
    case 0x8F:
    case 0x91: {
      static constexpr const char* kNames[] = {"Got m_mbox_store_req", "Got m_mbox_view_req",
                                               "Got m_mbox_upload_req", "Got m_mbox_delete_req"};
      // The four types are two apart, so half the distance from 0x8B is the index: 0x8F gives 4 /
      // 2 = 2, the upload name.
      DebugLog(kTag, kNames[(type - 0x8B) / 2]);
      // The status depends on the sender's version: above 0x90 it is 0xE0, up to 0x90 it is 0x81.
      const uint8_t status = req.mms_version > 0x90 ? 0xE0 : 0x81;
      // Each confirmation type is its request's type plus one, so 0x8B is answered with 0x8C.
      SendMm1Confirmation(req, BuildMm1Confirmation(static_cast<uint8_t>(type + 1), body,
                                                    req.mms_version, status,
                                                    "Mbox transactions not supported"));
      return;
    }
    default:
      AnswerIllegal(req, type);
      return;
  }
}

// One request: its flags, then the dispatch.
void ServeRequest(const RelayFrontHandlers& h, RelayRequest& req) {
  // The same RelayRequest serves every request of the connection, so the results of the last one
  // are reset first.
  req.handled = false;
  req.head = false;
  req.mms_version = 0x90;
  const std::string logged = MaskRequestForLog(req.request);
  DebugHexDump(kTag, logged.data(), logged.size());

  std::string_view text = req.request;
  // Starts from the setting; the checks below can only clear it, for a version other than HTTP/1.1
  // or a "Connection: Close" header.
  req.keep_alive = RelaySettingsRecord().enable_keep_alive;
  req.post = StartsWithNoCase(text, "POST ");
  // Four steps skip the method, blanks, the target and blanks again. In "POST /x HTTP/1.1" i goes
  // to 4, 5, 7 and then 8, where the version starts.
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) > 0x20) ++i;
  while (i < text.size() && text[i] == ' ') ++i;
  while (i < text.size() && static_cast<unsigned char>(text[i]) > 0x20) ++i;
  while (i < text.size() && text[i] == ' ') ++i;
  req.http11 = StartsWithNoCase(text.substr(i), "HTTP/1.1");
  if (!req.http11) req.keep_alive = false;
  req.header_length = BodyStartOf(text);

  // The header searches stop where the body starts, so a header name inside a message body has no
  // effect.
  std::string_view block = text.substr(0, req.header_length);
  size_t at = FindNoCasePlain(block, "Connection:");
  if (at != std::string_view::npos) {
    size_t v = at + 11;
    while (v < block.size() && block[v] == ' ') ++v;
    if (StartsWithNoCase(block.substr(v), "Close")) req.keep_alive = false;
  }
  bool mms = false;
  bool has_type = false;
  at = FindNoCasePlain(block, "Content-Type:");
  if (at != std::string_view::npos) {
    has_type = true;
    size_t v = at + 13;
    while (v < block.size() && block[v] == ' ') ++v;
    mms = StartsWithNoCase(block.substr(v), "application/vnd.wap.mms-message");
  }

  // A POST with another content type takes neither branch and falls through to SecondDispatch.
  if (req.post && mms) {
    DispatchPdu(h, req);
  } else if (!req.post || !has_type) {
    DispatchPath(h, req);
  }
  if (!req.handled) SecondDispatch(h, req);
}

// End of the request-line token that starts at i.
size_t TokenEnd(std::string_view text, size_t i) {
  while (i < text.size() && static_cast<unsigned char>(text[i]) > 0x20) ++i;
  return i;
}

}  // namespace

void SetRelayFrontHandlers(RelayFrontHandlers handlers) {
  std::lock_guard<std::mutex> lock(g_handlers_lock);
  // The whole table is replaced, so a handler left empty in the new one is answered as an unknown
  // request.
  Handlers() = std::move(handlers);
}

std::string MaskRequestForLog(std::string_view request) {
  const size_t body = BodyStartOf(request);
  std::string head(request.substr(0, body));
  // The request target: a value after "=" in the path itself ("/mm7/<account>=<password>",
  // "/localSystem=<password>") is a credential; the query is left to the field rules below.
  size_t start = TokenEnd(head, 0);
  while (start < head.size() && head[start] == ' ') ++start;
  size_t end = TokenEnd(head, start);
  size_t query = head.find('?', start);
  // A "?" counts only inside the target; one further on in the headers does not shorten the path.
  size_t path_end = query != std::string::npos && query < end ? query : end;
  for (size_t eq = head.find('=', start); eq != std::string::npos && eq < path_end;
       eq = head.find('=', eq + 1)) {
    // The value runs to the next "/" or the end of the path, so a further "=" inside it is masked
    // along with it.
    size_t stop = eq + 1;
    while (stop < path_end && head[stop] != '/') ++stop;
    if (stop > eq + 1) {
      head.replace(eq + 1, stop - eq - 1, "*****");
      // The limit moves with the text: in "POST /mm7/acct=secret HTTP/1.1" six bytes become five
      // stars, and path_end goes from 21 to 20. Otherwise the search would run on past the path.
      path_end = path_end - (stop - eq - 1) + 5;
      end = end - (stop - eq - 1) + 5;
    }
  }
  std::string out = RedactForLog(head);
  // Form bodies may carry password fields; PDUs and other bodies go out as they are.
  std::string_view rest = request.substr(body);
  if (FindNoCasePlain(head, "application/x-www-form-urlencoded") != std::string::npos) {
    out += RedactForLog(rest);
  } else {
    out.append(rest);
  }
  return out;
}

void ThreadProcessConnection(int sock, void* ssl_session) {
  RunRelayThreadFrame("InternalProcessConnection", [sock, ssl_session] {
    const RelayFrontHandlers handlers = CurrentHandlers();
    RelayRequest req;
    req.sock = sock;
    req.session = ssl_session;
    req.peer = PeerAddress(sock);
    DebugLogF(kTag, "Processing connection from %s...", req.peer.c_str());
    // An empty setting admits every address. A refused peer gets its answer before anything is
    // read from it.
    if (!RelaySettingsRecord().tolvex_ip_restrict.empty() && !IsWebAddressAllowed(req.peer)) {
      SendForbidden(req);
    } else {
      // Declared outside the loop so that what ProcessRead leaves in it is still there for the
      // next request.
      std::string pending;
      // Lets the loop start; from then on ServeRequest decides anew for each request.
      req.keep_alive = true;
      while (req.keep_alive && ProcessRead(sock, ssl_session, req.request, pending)) {
        // A request's many console lines and activity records go out in one write each, and
        // it looks at the data root and each settings file once.
        DebugEchoBatch echo;
        ActivityLogBatch records;
        quendal::FileCheckScope checks;
        ServeRequest(handlers, req);
        req.request.clear();
        // Gives the buffer back before the next read, so an idle connection does not hold on to
        // the memory of a large message.
        req.request.shrink_to_fit();
      }
    }
    DebugLog(kTag, "Processing Complete");
    // Refused and served connections both end here. The session is freed while its socket is still
    // open; a plain connection has none.
    if (ssl_session && Fenlis().sslFreeSession) Fenlis().sslFreeSession(ssl_session);
    CloseSocketGracefully(sock);
  });
}
