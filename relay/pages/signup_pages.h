// Self-service sign-up under /SIGNUP: the phone number, a code by SMS, the account fields.
#pragma once

#include "relay/core/relay_web_request.h"
#include "relay/pages/page_templates.h"

namespace relay_pages {

void ProcessSignupRequest(RelayRequest& req);

// The tokens every sign-up, user and password page has.
void AddSelfServiceTokens(PageRender& r);

// The Host header of the request, without anything that could end the Location line.
std::string RequestHost(const RelayRequest& req);
// "http://<user>@<host>/USER", or without "<user>@" when user is empty.
std::string UserPagesLocation(std::string_view user, std::string_view host);

}  // namespace relay_pages
