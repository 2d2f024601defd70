// How the pages reach phones: SMS written for the gateway's outbound queue, and calls of the
// gateway's web interface as the internal account.
#pragma once

#include <string>
#include <string_view>

#include "relay/core/relay_web_request.h"

namespace relay_pages {

// Writes a text SMS to phone into the gateway's outbound queue, durably; records the activity
// kind with the file name. True when the file is in place.
bool QueueTextSms(const RelayRequest& req, std::string_view phone, std::string_view text,
                  std::string_view kind);

// http://localsystem:<secret>@<[PARLEN] IPAddress or 127.0.0.1>:<WebPort or 8800>/
std::string GatewayBaseUrl();
// GETs the gateway's web interface with query (after "/"); true on a 2xx answer within 120 s.
bool GatewayGet(std::string_view query);
// The same without any trace of the query in the debug log, for texts carrying a secret.
bool GatewayGetQuiet(std::string_view query);

}  // namespace relay_pages
