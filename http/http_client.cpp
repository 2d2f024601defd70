// The gateway's HTTP GET client, the response reader, the accounting connection pool and the
// client address checks.
#include "http/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "http/http_message.h"
#include "http/http_socket_internal.h"
#include "http/web_address.h"
#include "net/outbound_guard.h"
#include "platform/clock.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/product_banner.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/value_rules.h"

namespace {

using http_internal::CloseConnection;
using http_internal::LogMessageBytes;

constexpr char kTag[] = "RetrieveURL";
constexpr char kWaitTag[] = "HttpResponseWait";
// RetrieveURL cuts a longer URL to this length before parsing it, and a Location header is read
// with the same bound plus one.
constexpr size_t kMaxUrl = 4095;
constexpr size_t kMaxCredential = 250;
constexpr size_t kMaxProxy = 57;
constexpr size_t kMaxAddressListChars = 499;
constexpr int kConnectWaitSeconds = 30;
constexpr size_t kSslReadSize = 1024;
constexpr size_t kSessionTextSize = 1024;
// RetrieveURL replaces a host of this name with the gateway's own address and port, and then skips
// the certificate check.
constexpr char kLocalAlias[] = "dedazodevidizu";

// While this is null, IsLocalPhpPage answers false and PHP pages are fetched over the network like
// other URLs.
LocalPhpHandler g_php_handler = nullptr;

// Never destroyed: threads may still hand connections back while the process exits.
KeepAlivePool& AccountingPool() {
  static KeepAlivePool* pool = new KeepAlivePool("GetAccountingKeepAlive");
  return *pool;
}

// A result of 0 from ParsePortNumber selects the fallback, so port 0 does not get through to a
// connection.
uint16_t ParsePort(std::string_view text, uint16_t fallback) {
  const uint16_t port = ParsePortNumber(text);
  return port != 0 ? port : fallback;
}

// The pieces of one URL as ParseUrl leaves them. RetrieveURL may still replace host and port
// afterwards, when the host is the local alias.
struct UrlParts {
  bool https = false;
  std::string host;
  uint16_t port = 80;
  std::string path;  // without its leading "/"
  std::string user;
  std::string password;
  bool credentials = false;
};

// Splits a URL that starts with a scheme. False when the scheme is neither http nor https.
bool ParseUrl(std::string_view url, UrlParts& parts) {
  size_t rest;
  if (StartsWithNoCase(url, "http://")) {
    rest = 7;
  } else if (StartsWithNoCase(url, "https://")) {
    parts.https = true;
    rest = 8;
  } else {
    return false;
  }
  std::string_view tail = url.substr(rest);
  size_t sep = tail.find('/');
  // A backslash separates host and path only when the rest of the URL holds no forward slash at
  // all.
  if (sep == std::string_view::npos) sep = tail.find('\\');
  size_t query = tail.find('?');
  // npos is the largest size_t, so std::min picks whichever separator exists, and with neither of
  // them the whole tail is the authority.
  std::string_view authority = tail.substr(0, std::min(sep, query));
  if (sep != std::string_view::npos && (query == std::string_view::npos || sep < query)) {
    parts.path = std::string(tail.substr(sep + 1));
  } else if (query != std::string_view::npos) {
    parts.path = std::string(tail.substr(query));
  }
  // The last "@" ends the credentials and the first colon splits them, so a password may hold both
  // characters: "u:p@ss@h" gives user "u", password "p@ss" and host "h".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    size_t colon = info.find(':');
    parts.user = std::string(info.substr(0, colon).substr(0, kMaxCredential));
    if (colon != std::string_view::npos)
      parts.password = std::string(info.substr(colon + 1).substr(0, kMaxCredential));
    parts.credentials = !parts.user.empty() || !parts.password.empty();
    authority = authority.substr(at + 1);
  }
  uint16_t default_port = parts.https ? 443 : 80;
  size_t colon = authority.find(':');
  parts.host = std::string(authority.substr(0, colon));
  parts.port = colon == std::string_view::npos
                   ? default_port
                   : ParsePort(authority.substr(colon + 1), default_port);
  return true;
}

}  // namespace

std::string LoggableUrl(std::string_view url) {
  std::string text(url);
  size_t scheme = text.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = text.find_first_of("/\\?", start);
  size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= start && (end == std::string::npos || at < end))
    text.erase(start, at + 1 - start);
  // Control characters become "?", so a URL holding CR or LF cannot start a new line in the log.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return RedactForLog(text);
}

namespace {

bool IsValidHostText(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '@') return false;
  }
  return true;
}

// Records one text both in the log and for the caller. It doesn't end the fetch: the calling
// function must still return false itself.
void Fail(HttpFetchResult& result, const std::string& text) {
  DebugLog(kTag, text);
  result.error_text = text;
}

// Resolves host (dotted or by name, first address). False when the name does not resolve.
bool ResolveHost(const std::string& host, in_addr& address) {
  if (ParseIPv4Address(host, address)) return true;
  DebugLogF(kTag, "Looking up %s", host.c_str());
  addrinfo hints{};
  // Asking for IPv4 only is what makes the cast of ai_addr to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  // The address is copied out before freeaddrinfo releases the list it lies in.
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

// Where one fetch goes and how. RetrieveURL fills it before OpenConnection and BuildRequest read
// it, and JudgeResponse uses its URL as the base of a redirect.
struct Target {
  UrlParts url;
  std::string proxy_host;  // empty: direct
  uint16_t proxy_port = 80;
  bool verify = true;  // check the server certificate
  bool resolved = false;  // address holds the checked address of url.host
  in_addr address{};
};

// Opens the TCP connection (and the proxy tunnel and SSL session for https).
bool OpenConnection(const Target& target, int timeout_seconds, KeepAliveSocket& conn,
                    HttpFetchResult& result) {
  // With a proxy the socket goes to the proxy's host and port. The real host then travels in the
  // CONNECT line for https, or in the absolute request line for http.
  const bool use_proxy = !target.proxy_host.empty();
  const std::string& host = use_proxy ? target.proxy_host : target.url.host;
  const uint16_t port = use_proxy ? target.proxy_port : target.url.port;
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    Fail(result, std::string("Unable to create socket: ") + std::strerror(errno));
    return false;
  }
  in_addr address = target.address;
  // The address checked by RetrieveURL belongs to url.host, so it serves direct connections only;
  // using it again spares a second lookup that could give a different address. A proxy's name is
  // still looked up here.
  if (!(target.resolved && !use_proxy) && !ResolveHost(host, address)) {
    ::close(sock);
    Fail(result, "DNS Lookup failed for " + host);
    return false;
  }
  // A peer that stops reading must not hold a sender for ever.
  timeval send_timeout{std::max(timeout_seconds, 1), 0};
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  if (ConnectToAnyAddress(sock, {address}, port, 0) != 0) {
    ::close(sock);
    Fail(result, "HTTP Connection failed for " + host);
    return false;
  }
  // conn is filled only once the connection stands. Later failures close the socket and empty conn
  // again, so a false return leaves the caller nothing to close.
  conn.sock = sock;
  conn.session = nullptr;
  if (!target.url.https) return true;

  // The tunnel must stand before the SSL session starts, because the handshake is held with the
  // real host through the proxy.
  if (use_proxy) {
    std::string connect =
        "CONNECT " + target.url.host + ":" + std::to_string(target.url.port) + " HTTP/1.1\r\n\r\n";
    DebugLog(kTag, connect);
    std::string answer;
    // The wait is for the header only, since a tunnel that opens has no body to read. No usable
    // answer counts as status 0 and is refused like 300 and above.
    bool accepted = SendData(sock, nullptr, connect) &&
                    HttpResponseWait(sock, nullptr, answer, true, kConnectWaitSeconds) > 0;
    uint16_t status = accepted ? GetHttpStatusCode(answer) : 0;
    if (status == 0 || status >= 300) {
      if (!answer.empty()) LogMessageBytes(kTag, answer);
      CloseConnection(sock, nullptr);
      conn = {};
      Fail(result, "Proxy Server rejected SSL/TLS connection attempt");
      return false;
    }
  }
  char text[kSessionTextSize] = "";
  // The plug-in's message lands in text: it is logged on success and becomes the error text on
  // failure.
  void* session =
      Fenlis().sslInitSession(sock, target.url.host.c_str(),
                              target.verify ? 0u : unsigned{FENLIS_VERIFY_OFF}, text, sizeof text);
  if (!session) {
    CloseConnection(sock, nullptr);
    conn = {};
    DebugLog(kTag, text);
    Fail(result, std::string("SSL/TLS Error - ") + text);
    return false;
  }
  DebugLog(kTag, "Using SSL");
  if (text[0]) DebugLog(kTag, text);
  conn.session = session;
  return true;
}

std::string BuildRequest(const Target& target, bool keep_alive) {
  const UrlParts& u = target.url;
  std::string request = "GET ";
  if (!u.https && !target.proxy_host.empty()) {
    request += "http://" + u.host;
    if (u.port != 80) request += ":" + std::to_string(u.port);
  }
  request += "/" + EncodeRequestTarget(u.path);
  request += " HTTP/1.1\r\nUser-Agent: ";
  request += kProductBanner;
  request += "\r\nAccept: */*\r\n";
  // HTTP/1.1 connections persist by default, so keep-alive needs no header and only the opposite
  // is announced.
  if (!keep_alive) request += "Connection: close\r\n";
  if (u.credentials)
    request += "Authorization: Basic " + Base64Encode(u.user + ":" + u.password) + "\r\n";
  request += "Host: " + u.host;
  // The port is named only when it isn't the scheme's default: https on 443 sends "Host: h", on
  // 8443 "Host: h:8443".
  if (u.port != (u.https ? 443 : 80)) request += ":" + std::to_string(u.port);
  request += "\r\n\r\n";
  return request;
}

// The redirect target as an absolute URL carrying the credentials when it stays on the host.
std::string RedirectTarget(const UrlParts& from, std::string location) {
  if (!location.empty() && location[0] == '/') {
    std::string base = from.https ? "https://" : "http://";
    base += from.host;
    if (from.port != (from.https ? 443 : 80)) base += ":" + std::to_string(from.port);
    location = base + location;
  }
  if (!from.credentials) return location;
  size_t start = 0;
  if (StartsWithNoCase(location, "http://"))
    start = 7;
  else if (StartsWithNoCase(location, "https://"))
    start = 8;
  size_t end = location.find('/', start);
  std::string host_part = location.substr(start, end == std::string::npos ? end : end - start);
  std::string new_host = host_part.substr(0, host_part.find(':'));
  if (host_part.find('@') == std::string::npos && EqualsNoCase(new_host, from.host)) {
    location.insert(start, from.user + ":" + from.password + "@");
    DebugLog(kTag, "Re-using Authorization header on redirect request");
    DebugLog(kTag, LoggableUrl(location));
  } else {
    DebugLog("Old Host", from.host);
    DebugLog("New Host", new_host);
  }
  return location;
}

// Steps after a response arrived: success, redirect, error response or failure.
bool JudgeResponse(const Target& target, std::string_view proxy, HttpFetchResult& result,
                   int redirect_depth, bool accept_error_responses, int timeout_seconds,
                   const HttpClientOptions& options) {
  std::string& response = result.response;
  // Skips the first word and the blanks after it to reach the first digit of the status: "HTTP/1.1
  // 302 Found" gives '3'. The scan stops at a control character, so it doesn't run past a first
  // line without a blank.
  size_t pos = 0;
  while (pos < response.size() && response[pos] != ' ' &&
         static_cast<unsigned char>(response[pos]) >= 0x20)
    ++pos;
  while (pos < response.size() && response[pos] == ' ') ++pos;
  const char status = pos < response.size() ? response[pos] : '\0';
  auto fill_outputs = [&] {
    result.header_length = FindBodyStart(response);
    result.body_length = response.size() - result.header_length;
    result.content_type = GetHeaderValue(response, "Content-Type:", 100);
    DebugLogF(kTag, "Content-Type: %s", result.content_type.c_str());
  };
  if (status == '2') {
    DebugLog(kTag, "got success response");
    fill_outputs();
    return true;
  }
  if (status == '3') {
    std::string location = GetHeaderValue(response, "Location:", kMaxUrl + 1);
    // The location ends at its first blank or control character. If nothing is left, the 3xx
    // response is handled below like an error response.
    size_t cut = 0;
    while (cut < location.size() && static_cast<unsigned char>(location[cut]) > 0x20) ++cut;
    location.resize(cut);
    if (!location.empty()) {
      DebugLog(kTag, "got redirection response");
      LogMessageBytes(kTag, response);
      DebugLog(kTag, LoggableUrl(location));
      std::string next = RedirectTarget(target.url, location);
      // The limit counts requests, not redirects: starting at depth 0 with a maximum of 5, four
      // redirects are followed and the fifth is refused.
      if (redirect_depth + 1 < options.max_redirect_depth) {
        response.clear();
        // The new URL passes through all the checks of RetrieveURL again, with the same options.
        // It gets no keep-alive socket, because the caller's belongs to the connection of the
        // first request.
        return RetrieveURL(next, proxy, result, redirect_depth + 1, accept_error_responses, nullptr,
                           timeout_seconds, options);
      }
      result.error_text = "Too many redirects";
      DebugLog(kTag, result.error_text);
      return false;
    }
  }
  // The caller asked for error pages too, so a 404 or 500 returns true here with its body, and the
  // status has to be read from the response.
  if (accept_error_responses && status >= '0' && status <= '9') {
    DebugLog(kTag, "got http error response");
    fill_outputs();
    return true;
  }
  uint16_t code = GetHttpStatusCode(response);
  std::string text = "HTTP Response Error Code " + (code ? std::to_string(code) : "unknown");
  DebugLog(kTag, text);
  LogMessageBytes(kTag, response);
  result.error_text = text;
  // A refused response is dropped, leaving the caller the error text alone.
  response.clear();
  return false;
}

// Tells whether the URL names a PHP page of this gateway, which the handler can run without a
// connection. The alias host must be replaced beforehand, since only loopback names and the
// gateway's own two ports match. Paths are stored without their leading "/", hence "PHP/".
bool IsLocalPhpPage(const UrlParts& u) {
  if (!g_php_handler || !GetHttpSettings().php_enable) return false;
  if (!StartsWithNoCase(u.host, "127.0.0.") && !EqualsNoCase(u.host, "localhost")) return false;
  const GatewaySettings& s = Settings();
  if (u.port != s.web_port && u.port != s.web_port_ssl) return false;
  return StartsWithNoCase(u.path, "PHP/") || StartsWithNoCase(u.path, "PHP\\");
}

}  // namespace

// Escapes only blanks, control characters and DEL, which would break the request line. "%" passes
// unchanged, so text that is already escaped isn't escaped twice: "a b%20c" becomes "a%20b%20c".
std::string EncodeRequestTarget(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

void SetLocalPhpHandler(LocalPhpHandler handler) {
  g_php_handler = handler;
}

// Emptying the connection after the close makes a second call on the same object do nothing.
void CloseKeepAlive(KeepAliveSocket& connection) {
  if (connection.sock >= 0 || connection.session)
    CloseConnection(connection.sock, connection.session);
  connection = {};
}

// Prepares the target, runs the checks, then sends the request and leaves the verdict to
// JudgeResponse, which calls back here for each redirect. With keep_alive given, an open socket in
// it is used first, and the connection is stored back there when the server lets it persist.
bool RetrieveURL(std::string_view url, std::string_view proxy, HttpFetchResult& result,
                 int redirect_depth, bool accept_error_responses, KeepAliveSocket* keep_alive,
                 int timeout_seconds, const HttpClientOptions& options) {
  // Nothing of an earlier fetch survives in the result, including that of the request that led to
  // a redirect.
  result = HttpFetchResult();
  Target target;
  {
    // Blanks around the proxy are dropped: " px:3128 " gives host "px" and port 3128. Without a
    // port it stays 80, and an empty text means a direct connection.
    std::string proxy_text(proxy.substr(0, kMaxProxy));
    while (!proxy_text.empty() && proxy_text.back() == ' ') proxy_text.pop_back();
    size_t begin = proxy_text.find_first_not_of(' ');
    proxy_text.erase(0, begin == std::string::npos ? proxy_text.size() : begin);
    size_t colon = proxy_text.find(':');
    target.proxy_host = proxy_text.substr(0, colon);
    if (colon != std::string::npos) target.proxy_port = ParsePort(proxy_text.substr(colon + 1), 80);
  }
  std::string text(url.substr(0, kMaxUrl));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();
  DebugLogF(kTag, "Retrieving %s", LoggableUrl(text).c_str());

  UrlParts& u = target.url;
  if (!ParseUrl(text, u)) {
    Fail(result, "Unsupported URL scheme in " + LoggableUrl(text));
    return false;
  }
  if (!IsValidHostText(u.host)) {
    Fail(result, "Invalid host name in " + LoggableUrl(text));
    return false;
  }
  if (u.https && !SslAvailable()) {
    Fail(result, "SSL/TLS Error - SSL plug-in not available for " + LoggableUrl(text));
    return false;
  }
  if (EqualsNoCase(u.host, kLocalAlias)) {
    if (options.local_alias_ports_from_ini) {
      // The name is copied because u.host is passed as an output of the same call.
      const std::string alias = u.host;
      ResolveLocalWebAddress(alias, u.host, u.port, !u.https);
    } else {
      u.host = "127.0.0.1";
      u.port = u.https ? Settings().web_port_ssl : Settings().web_port;
    }
    // The alias names this gateway itself, whose certificate is its own.
    target.verify = false;
  }
  // A loopback address means this machine, while a proxy would take it for its own, so the proxy
  // is dropped.
  if (StartsWithNoCase(u.host, "127.0.0.")) target.proxy_host.clear();
  // This must come after the alias is replaced, so that the host really contacted is the one
  // checked, and before both the PHP handler and the connection.
  if (options.refuse_internal) {
    if (!ResolveHost(u.host, target.address)) {
      Fail(result, "DNS Lookup failed for " + u.host);
      return false;
    }
    if (!IsOutboundAddressAllowed(target.address, options.allowed_internal, kTag,
                                  LoggableUrl(text))) {
      Fail(result, "Refused internal address for " + u.host);
      return false;
    }
    target.resolved = true;
  }

  // The handler's answer is judged like one from the network, so redirects and error statuses
  // behave the same for local pages.
  if (IsLocalPhpPage(u)) {
    std::string request = "GET /" + EncodeRequestTarget(u.path) + " HTTP/1.1\r\nHost: " + u.host +
                          "\r\nAccept: */*\r\nUser-Agent: DaviziVOV\r\nConnection: Close\r\n\r\n";
    if (g_php_handler(request, result) && !result.response.empty())
      return JudgeResponse(target, proxy, result, redirect_depth, accept_error_responses,
                           timeout_seconds, options);
    Fail(result, "HTTP timeout error or invalid server response");
    return false;
  }

  KeepAliveSocket conn;
  size_t length = 0;
  // Runs at most twice. A second pass happens only when a reused socket gave no response, and by
  // then keep_alive is empty, so a new connection is opened.
  while (true) {
    bool reused = false;
    if (keep_alive && keep_alive->sock >= 0) {
      if (IsSocketAlive(keep_alive->sock)) {
        // The socket moves to conn and keep_alive is emptied, so a single object owns it and it
        // can't be closed twice.
        conn = *keep_alive;
        *keep_alive = {};
        reused = true;
        DebugLog(kTag, "Using keep-alive socket");
      } else {
        CloseKeepAlive(*keep_alive);
        DebugLog(kTag, "Keep-alive socket failed, opening new connection");
      }
    }
    if (!reused && !OpenConnection(target, timeout_seconds, conn, result)) return false;

    DebugLogF(kTag, "Retrieving %s", RedactForLog(u.path).c_str());
    std::string request = BuildRequest(target, keep_alive != nullptr);
    DebugLog(kTag, RedactForLog(request));
    bool sent = SendData(conn.sock, conn.session, request);
    length =
        sent ? HttpResponseWait(conn.sock, conn.session, result.response, false, timeout_seconds)
             : 0;
    // The server may close an idle connection just as the request goes out, so silence on a reused
    // socket isn't yet a failure. On a new connection it is.
    if (length == 0 && reused) {
      CloseKeepAlive(conn);
      DebugLog(kTag, "Keep-alive failed, opening new connection");
      continue;
    }
    break;
  }
  if (length == 0) {
    CloseKeepAlive(conn);
    Fail(result, "HTTP timeout error or invalid server response");
    return false;
  }
  // Only an HTTP/1.1 response without "Connection: close" leaves the connection open for another
  // request. If the server closes it all the same, the IsSocketAlive test of the next fetch
  // notices.
  bool keep = keep_alive && result.response.compare(0, 8, "HTTP/1.1") == 0 &&
              !StartsWithNoCase(GetHeaderValue(result.response, "Connection:", 100), "close");
  if (keep) {
    DebugLog(kTag, "Saving keep-alive socket");
    *keep_alive = conn;
  } else {
    CloseKeepAlive(conn);
  }
  return JudgeResponse(target, proxy, result, redirect_depth, accept_error_responses,
                       timeout_seconds, options);
}

// Negative seconds count as 0 before the change to milliseconds.
int WaitSocketReadable(int sock, void* session, int seconds) {
  return http_internal::WaitReadable(sock, session, std::max(seconds, 0) * 1000);
}

// Reads one response into buffer and returns its size, or 0 with an empty buffer on failure or
// stop. Each pass first judges the bytes already there and only then waits for more. The timeout
// limits the silence between reads, not the whole transfer, since every read that brings bytes
// restarts it.
size_t HttpResponseWait(int sock, void* session, std::string& buffer, bool header_only,
                        int timeout_seconds) {
  using namespace http_internal;
  const size_t limit = GetHttpSettings().max_response_size;
  const uint64_t timeout_ms = static_cast<uint64_t>(std::max(timeout_seconds, 0)) * 1000;
  buffer.clear();
  buffer.reserve(4096);
  uint64_t last_byte = platform::SteadyMillis();
  size_t header = 0;
  bool chunked = false;
  bool has_length = false;
  uint64_t content_length = 0;
  uint16_t status = 0;
  bool done = false;
  bool too_large = false;
  // Kept across passes and handed to HttpChunkComplete each time. It has to return to 0 whenever
  // the front of the buffer is erased.
  size_t chunk_resume = 0;

  while (!IsStopping()) {
    if (header == 0 && (header = FindHeaderEnd(buffer)) != 0) {
      std::string_view block = std::string_view(buffer).substr(0, header);
      chunked = IsChunkedMessage(block);
      // Chunked framing takes precedence, so a Content-Length beside it is ignored.
      has_length = !chunked && FindHeaderName(block, "Content-Length:") != std::string_view::npos;
      content_length = has_length ? GetContentLength(block) : 0;
      status = GetHttpStatusCode(block);
    }
    if (header) {
      // An interim response is cut off and all that was learned from its header is reset. The loop
      // then starts over without waiting, because the final response may already be in the buffer.
      if (status >= 100 && status <= 199) {
        DebugLog(kWaitTag, "100 Continue");
        buffer.erase(0, header);
        header = 0;
        chunk_resume = 0;
        chunked = has_length = false;
        content_length = 0;
        status = 0;
        continue;
      }
      if (chunked) {
        bool faulty = false;
        if (HttpChunkComplete(buffer, &faulty, &chunk_resume)) {
          DebugLog(kWaitTag, "Chunked response Ok");
          // The framing is removed after the last chunk has arrived, so the returned size counts
          // the plain body.
          HttpChunkStrip(buffer, &faulty);
          done = true;
          break;
        }
      } else if (has_length && buffer.size() - header >= content_length) {
        DebugLog(kWaitTag, "Ok");
        // Bytes past the announced length are cut: with a header of 100, a length of 50 and 160
        // bytes read, 150 remain.
        buffer.resize(header + static_cast<size_t>(content_length));
        done = true;
        // A Content-Length of 0 also ends here, as soon as the header is complete.
        break;
      } else if (status == 204 || status == 304) {
        // These statuses carry no body, so on a kept connection waiting for one would last until
        // the timeout. A 304 that still announces a Content-Length gets here too, because its
        // length is not reached above.
        DebugLog(kWaitTag, "204 or 304 Response Ok");
        done = true;
        break;
      } else if (header_only) {
        DebugLog(kWaitTag, "HEAD Ok");
        done = true;
        break;
      }
      // Refuses by the announced length before the body is read: with a limit of 1000 and a header
      // of 200, 800 passes and 801 is refused. The std::min keeps the subtraction from wrapping
      // when the header alone exceeds the limit.
      if (has_length && content_length > limit - std::min(header, limit)) {
        too_large = true;
        break;
      }
    }
    // Chunked responses and those without a length are bounded only here.
    if (buffer.size() > limit) {
      too_large = true;
      break;
    }
    uint64_t idle = platform::SteadyMillis() - last_byte;
    if (idle >= timeout_ms) break;
    // A wait lasts at least one second, so the timeout can be overrun slightly: with 5000 ms
    // allowed and 4800 idle, the next wait is 1000 ms, not 200. The cap of 1u << 30 keeps the
    // value within int.
    uint64_t left = std::max<uint64_t>(timeout_ms - idle, 1000);
    int ready = WaitReadable(sock, session, static_cast<int>(std::min<uint64_t>(left, 1u << 30)));
    if (ready < 0) {
      DebugLog(kWaitTag, "error from select");
      break;
    }
    // Nothing came; the next pass checks the stop flag and the idle time.
    if (ready == 0) continue;
    int waiting = PendingSocketBytes(sock);
    if (waiting < 0) {
      DebugLog(kWaitTag, "error from ioctlsocket");
      break;
    }
    bool closed = false;
    // A socket that is readable with no bytes waiting was closed by the peer, unless the SSL
    // session still holds decrypted bytes that the socket no longer shows.
    if (waiting == 0) {
      int pending = PendingSessionBytes(session);
      if (pending > 0) {
        DebugLog(kWaitTag, "ioctlsocket indicates end of request, but SSLPendingData");
        waiting = pending;
      } else {
        closed = true;
      }
    }
    if (!closed) {
      size_t count = static_cast<size_t>(waiting);
      if (session) count = std::max(count, kSslReadSize);
      // Reads at most one byte past the limit, which is enough for the size test above to see that
      // the response is too large.
      count = std::min(count, limit + 1 - std::min(buffer.size(), limit));
      if (buffer.capacity() < buffer.size() + count)
        buffer.reserve(std::max(buffer.capacity() * 3 / 2, buffer.size() + count + 4096));
      long got = ReadAppend(sock, session, buffer, count);
      if (got < 0) {
        DebugLogF(kWaitTag, "error from recv: %s", std::strerror(errno));
        break;
      }
      if (got == 0)
        closed = true;
      else
        last_byte = platform::SteadyMillis();
    }
    if (closed) {
      DebugLog(kWaitTag, "ioctlsocket indicates end of request");
      if (header == 0) header = FindHeaderEnd(buffer);
      // Without a length or chunks, the close of the connection is what ends the body. With either
      // of them the close came too early, and the incomplete response is a failure.
      if (header && !has_length && !chunked) {
        status = GetHttpStatusCode(std::string_view(buffer).substr(0, header));
        if (status < 100 || status > 199) done = true;
      }
      break;
    }
  }
  if (done) return buffer.size();
  if (too_large) {
    DebugLogF(kWaitTag, "Response larger than %zu bytes refused", limit);
  } else {
    DebugLogF(kWaitTag, "Expected %llu bytes, got %zu bytes",
              static_cast<unsigned long long>(header + content_length), buffer.size());
    if (!buffer.empty()) LogMessageBytes(kWaitTag, buffer);
  }
  // The swap gives the memory back, whereas clear() would keep the capacity.
  std::string().swap(buffer);
  return 0;
}

// Asks without waiting. Nothing to report means an idle open connection; readable means alive only
// if bytes are really there, because a closed peer also makes the socket readable.
bool IsSocketAlive(int sock) {
  if (sock < 0) return false;
  pollfd p{sock, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 || (p.revents & POLLNVAL)) return false;
  if (rc == 0) return true;
  if (p.revents & POLLERR) return false;
  return http_internal::PendingSocketBytes(sock) > 0;
}

// Hands out the connection that has waited longest and makes the caller its owner. Dead ones met
// on the way are closed, and false with an empty connection means that none is left. The lock
// covers only the list, so testing and closing sockets holds up no other thread.
bool KeepAlivePool::Get(KeepAliveSocket& connection) {
  connection = {};
  while (true) {
    KeepAliveSocket node;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (pool_.empty()) return false;
      node = pool_.front();
      pool_.pop_front();
    }
    if (IsSocketAlive(node.sock)) {
      DebugLog(tag_, "Re-using keep-alive socket");
      connection = node;
      return true;
    }
    DebugLog(tag_, "Closing keep-alive socket");
    CloseKeepAlive(node);
  }
}

// Takes over the connection in every case: a live one is pooled and a dead one closed at once. One
// without a socket is ignored.
void KeepAlivePool::Return(KeepAliveSocket connection) {
  if (connection.sock < 0) return;
  if (!IsSocketAlive(connection.sock)) {
    CloseKeepAlive(connection);
    return;
  }
  std::lock_guard<std::mutex> lock(lock_);
  pool_.push_back(connection);
}

void KeepAlivePool::CloseAll() {
  // The list is emptied under the lock and the sockets are closed outside it, so other threads can
  // go on using the pool meanwhile.
  std::deque<KeepAliveSocket> nodes;
  {
    std::lock_guard<std::mutex> lock(lock_);
    nodes.swap(pool_);
  }
  for (KeepAliveSocket& node : nodes) CloseKeepAlive(node);
}

// After false the connection is empty and can still be passed to RetrieveURL, which then opens a
// new one and may store it there.
bool GetAccountingKeepAlive(KeepAliveSocket& connection) {
  return AccountingPool().Get(connection);
}

void ReturnAccountingKeepAlive(KeepAliveSocket connection) {
  AccountingPool().Return(connection);
}

void CloseAllAccountingKeepAlives() {
  AccountingPool().CloseAll();
}

std::string GetUrlHostPart(std::string_view url) {
  size_t scheme = url.find("://");
  size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t slash = url.find('/', from);
  return std::string(url.substr(0, slash));
}

namespace {

// The fields of an IPv4 pattern and how many were typed: "10.0.0" and "10.0.0." give 3, so a
// short entry can mean the prefix of whole octets it shows rather than a zero-filled address.
bool ParseIPv4Fields(std::string_view text, int fields[4], int* typed) {
  auto fail = [&] {
    // -2 is neither an octet nor the -1 of a wildcard, so the fields of a refused text can't be
    // mistaken for an address.
    for (int i = 0; i < 4; ++i) fields[i] = -2;
    *typed = 0;
    return false;
  };
  std::string_view t = text.substr(0, 249);
  while (!t.empty() && static_cast<unsigned char>(t.front()) <= 0x20) t.remove_prefix(1);
  while (!t.empty() && static_cast<unsigned char>(t.back()) <= 0x20) t.remove_suffix(1);
  for (int i = 0; i < 4; ++i) fields[i] = 0;
  *typed = 0;
  int field = 0;
  bool star = false;
  bool digits = false;
  for (char c : t) {
    if (c == '.') {
      // A fourth dot is refused before it could index past the array, so "1.2.3.4." is no valid
      // pattern.
      if (++field > 3) return fail();
      star = digits = false;
    } else if (c == '*') {
      // A star must stand alone in its field: "1*" and "**" are refused here, "*1" by the digit
      // branch.
      if (star || digits) return fail();
      star = true;
      fields[field] = -1;
    } else if (c >= '0' && c <= '9') {
      if (star) return fail();
      digits = true;
      fields[field] = fields[field] * 10 + (c - '0');
      // Testing after every digit also keeps the number small: at most 255 * 10 + 9 is computed
      // before the refusal.
      if (fields[field] > 255) return fail();
    } else {
      return fail();
    }
  }
  // A closing dot ends the last typed field rather than opening an empty one.
  if (!t.empty()) *typed = field + (t.back() == '.' ? 0 : 1);
  return true;
}

}  // namespace

bool ParseIPv4Pattern(std::string_view text, int fields[4]) {
  int typed = 0;
  return ParseIPv4Fields(text, fields, &typed);
}

bool MatchIPv4Pattern(std::string_view pattern, std::string_view address) {
  int p[4];
  int a[4];
  int typed = 0;
  int address_typed = 0;
  if (!ParseIPv4Fields(pattern, p, &typed) || !ParseIPv4Fields(address, a, &address_typed))
    return false;
  // An empty entry allows nobody; an address is always a whole dotted quad.
  if (typed == 0 || address_typed != 4) return false;
  for (int i = 0; i < typed; ++i) {
    if (a[i] < 0) return false;  // an address has no wildcards
    if (p[i] != -1 && p[i] != a[i]) return false;
  }
  return true;
}

// Entries are separated by "," or ";" and blanks are dropped. An empty list lets every address
// through.
bool IsAddressInList(std::string_view address, std::string_view list) {
  std::string copy;
  for (char c : list.substr(0, kMaxAddressListChars)) {
    if (c != ' ' && c != '\t') copy += c;
  }
  bool any_entry = false;
  size_t start = 0;
  while (start <= copy.size()) {
    size_t end = copy.find_first_of(",;", start);
    if (end == std::string::npos) end = copy.size();
    std::string_view entry = std::string_view(copy).substr(start, end - start);
    if (!entry.empty()) {
      // An entry that can't be parsed counts as well, so a list holding only such entries admits
      // nobody instead of everybody.
      any_entry = true;
      if (MatchIPv4Pattern(entry, address)) return true;
    }
    start = end + 1;
  }
  return !any_entry;
}

bool IsLocalHostAddress(std::string_view address) {
  if (address == "127.0.0.1") return true;
  char name[251] = "";
  // The last byte is held back and stays zero, so a host name that fills the buffer is still
  // terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return false;
  bool local = false;
  int count = 0;
  for (addrinfo* ai = found; ai && count < 100 && !local; ai = ai->ai_next, ++count) {
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, text,
                sizeof text);
    local = address == text;
  }
  ::freeaddrinfo(found);
  return local;
}

// The key is the recipient up to "/TYPE=" in any case, or all of it without one: "+123/TYPE=PLMN"
// is looked up as "+123". A null target only asks whether an entry exists; otherwise it is
// overwritten, with an empty text when there is none.
bool GetIPNotifyTarget(std::string_view recipient, std::string* target) {
  std::string_view key = recipient.substr(0, FindNoCasePlain(recipient, "/TYPE="));
  std::string value = TolvexIniGetProfileString("IPNotify", key, "", 250);
  if (target) *target = value;
  return !value.empty();
}
