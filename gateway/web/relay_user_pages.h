// The /ADMIN/USERS pages of the MMS relay's users. The relay's user store is not part of this
// gateway yet: the pages list no users, find none, and say so when a user is saved.
#pragma once

#include <string_view>

struct WebRequest;

// The list page (USERS.HTM) with user select chosen and an error message shown when given.
void ProcessAdminRequestUsers(WebRequest& request, std::string_view select, std::string_view error);
// The POST of the list, edit and delete pages.
void ProcessAdminRequestPostUsers(WebRequest& request);
