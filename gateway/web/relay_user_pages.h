// The /ADMIN/USERS pages of the MMS relay's users, over the relay user store the gateway
// installed (SetRelayUserStore); without one they list no users and save none.
#pragma once

#include <string_view>

struct WebRequest;

// The list page (USERS.HTM) with user select chosen and an error message shown when given.
// group_start -1: the group of select, else the group holding that index.
void ProcessAdminRequestUsers(WebRequest& request, std::string_view select, std::string_view error,
                              int group_start = -1);
// The POST of the list, edit and delete pages.
void ProcessAdminRequestPostUsers(WebRequest& request);
