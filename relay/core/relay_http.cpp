// The relay's HTTP client options and keep-alive pools.
#include "relay/core/relay_http.h"

namespace {

HttpClientOptions MakeOptions() {
  HttpClientOptions options;
  options.max_redirect_depth = 10;
  options.local_alias_ports_from_ini = true;
  return options;
}

}  // namespace

const HttpClientOptions& RelayHttpOptions() {
  static const HttpClientOptions options = MakeOptions();
  return options;
}

bool RelayRetrieveURL(std::string_view url, std::string_view proxy, HttpFetchResult& result,
                      KeepAliveSocket* keep_alive, int timeout_seconds) {
  return RetrieveURL(url, proxy, result, 0, false, keep_alive, timeout_seconds,
                     RelayHttpOptions());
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
