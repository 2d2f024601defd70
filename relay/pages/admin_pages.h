// The relay's administration site under /ADMIN: the index, the user list with search, create,
// edit and delete, and the static files of TOLVEXADMIN.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "relay/core/relay_web_request.h"

namespace relay_pages {

// Any request whose path begins with "/ADMIN": access checks, then the page.
void ProcessAdminRequest(RelayRequest& req);

// The usage lines of a year's counters (366 little-endian 32-bit values, day 0 = 1 January):
// one per day with messages and one total per month with messages.
std::vector<std::string> UsageLines(int year, std::string_view counters);

// The user's own folder, or empty when the phone number could name a path outside the users
// folder (a "/", "\", ".." or control byte in it).
std::string SafeRelayUserDirectory(std::string_view phone);

// Tests only: the number of records the last user list read.
unsigned LastUserListReadsForTests();

}  // namespace relay_pages
