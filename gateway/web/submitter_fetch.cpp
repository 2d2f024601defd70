// Fetches and pushes aimed by a submitter, behind the outbound address check.
#include "gateway/web/submitter_fetch.h"

#include "net/outbound_guard.h"
#include "runtime/settings_record.h"

bool RetrieveSubmitterURL(std::string_view url, HttpFetchResult& result, int redirect_depth,
                          int timeout_seconds) {
  HttpClientOptions options;
  options.refuse_internal = true;
  options.allowed_internal = Settings().allow_internal_fetch;
  return RetrieveURL(url, "", result, redirect_depth, false, nullptr, timeout_seconds, options);
}

bool IsSubmitterPushTargetAllowed(const in_addr& address, const char* tag) {
  return IsOutboundAddressAllowed(address, Settings().allow_internal_fetch, tag, "WAP push");
}
