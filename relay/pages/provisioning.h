// The relay's provisioning interface: one request to /PROVISION? adds, changes or deletes a
// relay phone user, answered "OK" or "ERROR" and a reason.
#pragma once

#include <string>
#include <string_view>

#include "relay/core/relay_web_request.h"

namespace relay_pages {

void ProcessProvisionRequest(RelayRequest& req);

// The value of parameter name (any case): in the request line where "name=" stands at its start
// or after "/", "\", "?" or "&", else the first "name=" of the body. "%xx" decoded; "+" is a
// blank in the request line only. At most min(size, 1000) characters, trailing blanks and
// control bytes removed. True when "name=" was found (the value may be empty).
bool GetUrlParameter(std::string_view request, std::string_view name, std::string& out,
                     size_t size);

}  // namespace relay_pages
