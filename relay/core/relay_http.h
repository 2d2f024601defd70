// The relay's use of the shared HTTP client: its options (PARLEN.INI's web ports for the local
// alias) and its three keep-alive pools.
#pragma once

#include <string_view>

#include "http/http_client.h"

// RetrieveURL's options in the relay program.
const HttpClientOptions& RelayHttpOptions();

// RetrieveURL with the relay's options, no error responses accepted. Blocks.
bool RelayRetrieveURL(std::string_view url, std::string_view proxy, HttpFetchResult& result,
                      KeepAliveSocket* keep_alive, int timeout_seconds);

// The pools of the SMS and MMS accounting callbacks and of the MMS routing callback; main
// closes them at shutdown (CloseAll) in that order. Any thread.
KeepAlivePool& SmsAccountingKeepAlivePool();
KeepAlivePool& MmsAccountingKeepAlivePool();
KeepAlivePool& MmsRoutingKeepAlivePool();
