// The /ADMIN dispatcher: access control shared with /PROVISION, the administration commands,
// static files of the WEBADMIN folder and the line-based page templates of every admin page.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/text_compare.h"

struct WebRequest;

// Answers one /ADMIN request (403, 401, a page, a command's output, a file or 404). The caller
// has cleared the keep-alive flag. Blocks; the connection's thread.
void ProcessAdminRequest(WebRequest& request);

// The administrator settings of [PARLEN], read at every request. Passwords are kept scrambled
// in PARLEN.INI and held here in clear; they are never logged.
struct AdminSettings {
  std::string user;
  std::string password;
  std::string delete_password;
  std::string modify_password;
  std::string address_list;
};
AdminSettings ReadAdminSettings();

// True when AdminIPAddressList is empty or one of its IPv4 patterns matches the address.
bool IsAdminAddressAllowed(std::string_view address);

// The Basic credentials of the request; when both are empty, the parameter "User" (else
// "UserName") and "Password" (at most 99 characters each).
void GetRequestCredentials(std::string_view request, std::string& user, std::string& password);

// True when AdminUser is set and equals user, and password equals one of the three admin
// passwords that are set (all without case).
bool IsAdminLoginValid(const AdminSettings& settings, std::string_view user,
                       std::string_view password);

// The address and login checks of /ADMIN and /PROVISION. True when the request may go on (the
// password used in *password); otherwise the 403 page or the 401 challenge has been sent.
bool CheckAdminAccess(WebRequest& request, std::string* password);

// Realms of the 401 challenge.
inline constexpr std::string_view kAdminRealm = "DaviziVOV Administration";
inline constexpr std::string_view kAdminDeleteRealm = "DaviziVOV Administration Delete User";
inline constexpr std::string_view kAdminModifyRealm = "DaviziVOV Administration Modify User";
// Sends the 401 challenge of the realm and marks the request answered.
void SendAdminAuthRequired(WebRequest& request, std::string_view realm);
// True when the password may delete (modify) accounts: the delete (modify) password is not set,
// or it is the password used.
bool MayDeleteAccounts(const AdminSettings& settings, std::string_view password);
bool MayModifyAccounts(const AdminSettings& settings, std::string_view password);

// MIME type of an extension (with or without its dot); a text holding "/" is already a type.
std::string GetContentTypeForExtension(std::string_view extension);
// CompareForSort, the sort order of the account lists: text/text_compare.h.

// One copy of a list line: its token values, and whether its option is shown selected.
struct PageListItem {
  std::vector<std::pair<std::string, std::string>> values;
  bool selected = false;
};
// A repeat line: written once per item where the line holds token.
struct PageList {
  std::string token;
  std::vector<PageListItem> items;
};
// What a page's template is filled with. Tokens are written with their "@@"; block names
// without them ("IfError" stands for "@@BeginIfError@@" ... "@@EndIfError@@").
struct PageFill {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::pair<std::string, bool>> blocks;
  std::vector<PageList> lists;
};

// The WEBADMIN folder of the program directory (ends in "/").
std::string GetAdminTemplateDirectory();
// Fills the template file line by line. False when it cannot be opened.
bool FillPageTemplate(const std::string& path, const PageFill& fill, std::string& body);
// Sends WEBADMIN/<name> filled as a text/html page, or only "HTTP/1.0 404 Not Found" when the
// template is missing. Marks the request answered.
void SendAdminPage(WebRequest& request, std::string_view template_name, const PageFill& fill);

// The index page (INDEX.HTM).
void ShowAdminIndexPage(WebRequest& request);

// Seconds an administration command may run (60). Tests only.
void SetAdminCommandTimeoutForTests(int milliseconds);
