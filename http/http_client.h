// The gateway's HTTP GET client with redirects, proxies, SSL and kept-alive connections; the
// response reader; the accounting connection pool; and the client address checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "net/tcp_connect.h"

// An open connection a caller keeps for its next request: socket (-1 when empty) and SSL
// session (null for plain connections).
struct KeepAliveSocket {
  int sock = -1;
  void* session = nullptr;
};

// What RetrieveURL hands back. response holds header and body (chunk framing removed).
struct HttpFetchResult {
  std::string response;
  std::string content_type;  // at most 99 characters
  size_t header_length = 0;  // offset of the body in response
  size_t body_length = 0;
  std::string error_text;  // set on failure
};

// What a program changes in RetrieveURL's behaviour; the defaults are the gateway's.
struct HttpClientOptions {
  // A redirect at this depth is not followed (the result is false and the redirect response
  // stays in the response), so callers starting at 0 follow at most max_redirect_depth - 1.
  int max_redirect_depth = 10;
  // The local web alias names the gateway's web port: from the settings record of the running
  // gateway (false), or read from [PARLEN] WebPort / WebPortSSL of PARLEN.INI on each fetch, by
  // a program that is not the gateway (true; empty or 0 gives 8800).
  bool local_alias_ports_from_ini = false;
  // For URLs that outside input chose: the address each fetch and each redirect connects to
  // (looked up once) must pass IsOutboundAddressAllowed with allowed_internal, else the fetch
  // fails without a connection. A proxy's own address is the operator's and is not checked.
  bool refuse_internal = false;
  std::string allowed_internal;  // address patterns (net/outbound_guard.h) allowed anyway
};

// Fetches url by GET (no "://" means http), through proxy ("host[:port]", empty for none)
// except for 127.0.0.x hosts, following up to 9 redirects. With keep_alive the connection in
// it is reused and an HTTP/1.1 answer without "Connection: close" leaves the connection there;
// the caller closes it (CloseKeepAlive) or passes it again. https needs the SSL plug-in and a
// server certificate it accepts; without the plug-in an https URL fails. True when a 2xx
// response (any numbered response with accept_error_responses) arrived; false otherwise, with
// error_text set, and the response empty except for the last redirect at the depth limit.
// Blocks up to timeout_seconds per response; any thread.
bool RetrieveURL(std::string_view url, std::string_view proxy, HttpFetchResult& result,
                 int redirect_depth, bool accept_error_responses, KeepAliveSocket* keep_alive,
                 int timeout_seconds, const HttpClientOptions& options = {});

// Reads one complete response (1xx blocks skipped, chunking removed) into buffer. Its length,
// or 0 with buffer empty on time-out (timeout_seconds without a byte), stop, error or a
// response over MaxHttpResponseSize. header_only returns as soon as the header is in. Blocks.
size_t HttpResponseWait(int sock, void* session, std::string& buffer, bool header_only,
                        int timeout_seconds);

// 1 at once when the session holds decrypted bytes, else 1 readable, 0 time-out (or the
// process stopping), -1 error. Blocks up to seconds.
int WaitSocketReadable(int sock, void* session, int seconds);

// True when nothing waits to be read or bytes wait; false when the peer has closed or the check
// fails. Never blocks.
bool IsSocketAlive(int sock);

// Frees the session and closes the socket of a kept connection, leaving it empty.
void CloseKeepAlive(KeepAliveSocket& connection);

// A pool of kept connections that concurrent callers share, oldest first. Get: true with the
// oldest pooled connection still alive (dead ones are closed on the way). Return: a live
// connection goes to the end of the pool, a dead one is closed. CloseAll: main at shutdown.
// tag names the pool's debug lines. Any thread.
class KeepAlivePool {
 public:
  explicit KeepAlivePool(std::string_view tag) : tag_(tag) {}
  KeepAlivePool(const KeepAlivePool&) = delete;
  KeepAlivePool& operator=(const KeepAlivePool&) = delete;
  ~KeepAlivePool() { CloseAll(); }
  bool Get(KeepAliveSocket& connection);
  void Return(KeepAliveSocket connection);
  void CloseAll();

 private:
  std::string tag_;
  std::mutex lock_;
  std::deque<KeepAliveSocket> pool_;
};

// The accounting callbacks' shared pool. Get: true with the oldest pooled connection still
// alive (dead ones are closed on the way). Return: a live connection goes to the end of the
// pool, a dead one is closed. CloseAll: main at shutdown. Any thread.
bool GetAccountingKeepAlive(KeepAliveSocket& connection);
void ReturnAccountingKeepAlive(KeepAliveSocket connection);
void CloseAllAccountingKeepAlives();

// A request line's target: bytes that would end the request line or start a header (controls,
// blank, DEL) percent-encoded.
std::string EncodeRequestTarget(std::string_view path);
// The URL as it may appear in the log: no user and password, password parameters masked.
std::string LoggableUrl(std::string_view url);

// The URL cut just before the first "/" after "://".
std::string GetUrlHostPart(std::string_view url);

// The fields of an IPv4 pattern ("*" gives -1). False, every field -2, when it does not parse.
bool ParseIPv4Pattern(std::string_view text, int fields[4]);
// True when address is a whole dotted quad and every field typed in pattern is "*" or equals
// the address's: a shorter pattern ("10.0.0") is a prefix of whole octets. An empty one: false.
bool MatchIPv4Pattern(std::string_view pattern, std::string_view address);
// True when the IPv4 address matches an entry of the list (blanks removed, split at "," and
// ";", "*" octets match anything; at most 499 characters used), or when the list has no entry.
bool IsAddressInList(std::string_view address, std::string_view list);
// True for 127.0.0.1 or an address of this machine's host name. Blocks on name lookup.
bool IsLocalHostAddress(std::string_view address);
// The [IPNotify] entry of TOLVEX.INI for recipient (cut at "/TYPE="). True when not empty.
bool GetIPNotifyTarget(std::string_view recipient, std::string* target);

// The in-process handler of the gateway's own PHP pages: takes the whole GET request and fills
// response, content type, header and body lengths. True when it produced a response.
using LocalPhpHandler = bool (*)(const std::string& request, HttpFetchResult& result);
// Installed by the PHP bridge at start-up (null removes it).
void SetLocalPhpHandler(LocalPhpHandler handler);
