// The relay's HTTP client options and keep-alive pools.
#include "relay/core/relay_http.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "http/http_message.h"
#include "platform/clock.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"

namespace {

HttpClientOptions MakeOptions() {
  HttpClientOptions options;
  // Following redirects stops after 10 hops, so a pair of URLs that redirect to each other cannot
  // hold the calling thread for good.
  options.max_redirect_depth = 10;
  options.local_alias_ports_from_ini = true;
  return options;
}

}  // namespace

const HttpClientOptions& RelayHttpOptions() {
  // Built on the first call and shared by all later ones; C++ makes this initialization
  // thread-safe, and the returned reference stays valid while the program runs.
  static const HttpClientOptions options = MakeOptions();
  return options;
}

bool RelayRetrieveURL(std::string_view url, std::string_view proxy, HttpFetchResult& result,
                      KeepAliveSocket* keep_alive, int timeout_seconds) {
  return RetrieveURL(url, proxy, result, 0, false, keep_alive, timeout_seconds, RelayHttpOptions());
}

bool SendCommand(int sock, void* session, std::string_view line) {
  // Mail and push lines carry credentials after these verbs; the log gets the verb only.
  std::string logged;
  // Without a blank, find gives npos and substr returns the whole line as the verb. "PASS abc" is
  // logged as "PASS *****", a bare "AUTH" as "AUTH"; the socket still gets the line unchanged.
  size_t blank = line.find(' ');
  std::string_view verb = line.substr(0, blank);
  if (EqualsNoCase(verb, "AUTH") || EqualsNoCase(verb, "PASS") || EqualsNoCase(verb, "USER")) {
    logged = std::string(verb) + (blank == std::string_view::npos ? "" : " *****");
  } else {
    logged = RedactForLog(line);
  }
  DebugLog("SendCommand", logged);
  return SendLine(sock, session, line);
}

namespace {

// Where the header of a response ends ("\n\n", else "\n\r\n", else "\r\r"), 0 when not yet.
size_t ResponseHeaderLength(std::string_view text) {
  size_t at = text.find("\n\n");
  if (at != std::string_view::npos) return at + 2;
  // Matches the usual CR LF CR LF from its first LF on: in "A\r\n\r\n" at is 2, and 2 + 3 gives 5,
  // the offset of the first body byte.
  at = text.find("\n\r\n");
  if (at != std::string_view::npos) return at + 3;
  at = text.find("\r\r");
  if (at != std::string_view::npos) return at + 2;
  return 0;
}

}  // namespace

int ReadHttpResponse(int sock, std::string& response) {
  constexpr int kQuietSeconds = 120;
  constexpr size_t kReadSize = 16384;
  const size_t limit = GetHttpSettings().max_response_size;
  response.clear();
  response.reserve(2048);
  // The clock restarts with each piece of data, so a slow response may take longer than 120
  // seconds as a whole as long as no single gap does.
  uint64_t last_data = platform::SteadyMillis();
  size_t total = 0;
  while (platform::SteadyMillis() - last_data <= uint64_t{kQuietSeconds} * 1000) {
    // The header may arrive in pieces, so it is looked for again after each read until a length is
    // known. While total is 0, only the peer's close, silence, an error or the limit ends the
    // loop.
    if (total == 0) {
      size_t header = ResponseHeaderLength(response);
      uint64_t length = header ? GetContentLength(std::string_view(response).substr(0, header)) : 0;
      if (length != 0) total = static_cast<size_t>(std::min<uint64_t>(header + length, limit));
    }
    if (total != 0 && response.size() >= total) break;
    if (response.size() >= limit) {
      DebugLogF("ReadHttpResponse", "Response larger than %zu bytes cut", limit);
      break;
    }
    if (WaitSocketReadable(sock, nullptr, kQuietSeconds) != 1) break;
    size_t want = std::min(kReadSize, limit - response.size());
    size_t old = response.size();
    // Growing by at least half keeps a long response from being copied on every read. From 2048
    // bytes, a first full read of 16384 reserves 16400.
    if (response.capacity() < old + want)
      response.reserve(std::max(old + want + 16, response.capacity() * 3 / 2));
    response.resize(old + want);
    ssize_t got;
    do {
      got = ::recv(sock, response.data() + old, want, 0);
    } while (got < 0 && errno == EINTR);
    // The string was enlarged before recv, so it is cut back to the bytes that came; on an error
    // or a close that is the old size, and earlier data is kept.
    response.resize(old + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got <= 0) break;
    last_data = platform::SteadyMillis();
  }
  // Bytes past the announced length belong to no response.
  if (total != 0 && response.size() > total) response.resize(total);
  return 1;
}

// The pools are never destroyed: threads may still return connections while the process exits.
KeepAlivePool& SmsAccountingKeepAlivePool() {
  static KeepAlivePool* pool = new KeepAlivePool("GetSmsAccountingKeepAlive");
  return *pool;
}

KeepAlivePool& MmsAccountingKeepAlivePool() {
  static KeepAlivePool* pool = new KeepAlivePool("GetMmsAccountingKeepAlive");
  return *pool;
}

KeepAlivePool& MmsRoutingKeepAlivePool() {
  static KeepAlivePool* pool = new KeepAlivePool("GetMmsRoutingKeepAlive");
  return *pool;
}
