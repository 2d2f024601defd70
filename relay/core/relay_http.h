// The relay's use of the shared HTTP client: its options (PARLEN.INI's web ports for the local
// alias) and its three keep-alive pools.
#pragma once

#include <string>
#include <string_view>

#include "http/http_client.h"

// RetrieveURL's options in the relay program.
const HttpClientOptions& RelayHttpOptions();

// RetrieveURL with the relay's options, no error responses accepted. Blocks.
bool RelayRetrieveURL(std::string_view url, std::string_view proxy, HttpFetchResult& result,
                      KeepAliveSocket* keep_alive, int timeout_seconds);

// Sends line and CR LF in one write (through the session when given) and logs the line under
// "SendCommand", credentials of AUTH, PASS and USER lines left out. True when all went out.
// Blocks.
bool SendCommand(int sock, void* session, std::string_view line);

// The push proxy client's reader on a plain socket: reads until the header's Content-Length is
// in, the peer closes, 120 seconds pass without data, or MaxHttpResponseSize is reached; the
// response (possibly partial) is in response. 1 when anything could be read into it, else 0.
// Blocks.
int ReadHttpResponse(int sock, std::string& response);

// The pools of the SMS and MMS accounting callbacks and of the MMS routing callback; main
// closes them at shutdown (CloseAll) in that order. Any thread.
KeepAlivePool& SmsAccountingKeepAlivePool();
KeepAlivePool& MmsAccountingKeepAlivePool();
KeepAlivePool& MmsRoutingKeepAlivePool();
