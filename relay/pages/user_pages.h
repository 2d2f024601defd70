// The phone users' own pages under /USER (account, phone settings, test messages, account edit)
// and password recovery under /PASSWORD.
#pragma once

#include <string_view>

#include "relay/core/relay_web_request.h"

namespace relay_pages {

void ProcessUserRequest(RelayRequest& req);
void ProcessPasswordRequest(RelayRequest& req);

// False when phone equals the previous test request's number (any case); otherwise remembers it.
bool IsNewTestSmsRequest(std::string_view phone);
bool IsNewTestMmsRequest(std::string_view phone);

}  // namespace relay_pages
