// What the relay's pages share: the template folders, the rendering of "@@" templates, static
// files below a template folder, replies sent line by line, and the administrator login.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/core/relay_web_request.h"

namespace relay_pages {

// The folder holding the template folders (the program directory); ends in "/".
std::string PagesRoot();
// Tests only: another folder in place of the program directory (empty: back to it).
void SetPagesRootForTests(std::string root);

// The file name below folder (e.g. "TOLVEXADMIN") matching relative without case, each path
// segment resolved on its own; empty when there is none, or relative climbs out ("..").
std::string ResolvePageFile(std::string_view folder, std::string_view relative);

struct PageTokens {
  std::vector<std::pair<std::string, std::string>> html;  // HTML-escaped values
  std::vector<std::pair<std::string, std::string>> url;   // URL-encoded values
  void Add(std::string token, std::string value) { html.emplace_back(std::move(token), std::move(value)); }
  void AddUrl(std::string token, std::string value) { url.emplace_back(std::move(token), std::move(value)); }
};

// Every token of tokens in line (any case) replaced in one pass, so a value is never searched
// for tokens again; the line kept under limit characters.
std::string ReplacePageTokens(std::string_view line, const PageTokens& tokens, size_t limit);

// One page being rendered from its template.
struct PageRender {
  PageTokens tokens;
  std::string error;     // the page's message; empty shows no error block
  size_t limit = 1024;   // line limit after replacement
  // A page's special lines: called for every line that survived the common markers, with the
  // remaining template lines (the handler may take more of them: advance *next). True when it
  // wrote the line itself.
  std::function<bool(const std::string& line, std::string& out, bool crlf,
                     const std::vector<std::string>& lines, size_t* next)>
      special;
};

// The rendered page, header included; false when the template cannot be read.
bool RenderPage(const std::string& path, PageRender& render, std::string& out);
// Renders folder/name and sends it, or missing_reply when the template is missing.
void SendPage(const RelayRequest& req, std::string_view folder, std::string_view name,
              PageRender& render, std::string_view missing_reply);

constexpr std::string_view kNotFoundEmpty = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kFileNotFound = "HTTP/1.0 404 File Not Found\r\n\r\n";

// The path after the method and its blanks, unchanged.
std::string_view RequestTarget(const RelayRequest& req);
// True when the target starts with prefix (any case).
bool TargetIs(const RelayRequest& req, std::string_view prefix);

// Serves the file the target names below folder (its first segment dropped), or a 404.
void SendStaticFile(const RelayRequest& req, std::string_view folder, const char* tag);

// Lines each followed by CR LF, one write.
void SendLines(const RelayRequest& req, std::initializer_list<std::string_view> lines);
void SendRedirect(const RelayRequest& req, std::string_view location);

// Form field of the body (any case, up to max characters); true when not empty.
bool FormValue(const RelayRequest& req, std::string_view name, std::string& value, size_t max = 250);
// True when the button name, or name ".x", is in the body.
bool FormButton(const RelayRequest& req, std::string_view name);

// Case-insensitive comparison whose time does not depend on where the texts differ.
bool SecretEqualsNoCase(std::string_view a, std::string_view b);

// The administrator settings of [TOLVEX], passwords in clear.
struct AdminLogin {
  std::string user, password, delete_password, modify_password;
};
AdminLogin ReadAdminLogin();

// The address check and administrator login of the admin and provisioning pages. False when
// the reply (403 or 401) has been sent; *password is the login's password otherwise.
bool CheckAdminAccess(const RelayRequest& req, std::string* password);
// The extra password check of deleting (true) or modifying users: false with the 401 reply sent.
bool CheckExtraPassword(const RelayRequest& req, bool deleting, const std::string& password);

// Waits after a failed login of peer, longer with each failure in a row.
void DelayFailedLogin(const std::string& peer);
void ResetFailedLogins(const std::string& peer);
// Tests only: the length of one step of the wait (1000 ms).
void SetFailedLoginDelayUnitForTests(int milliseconds);

}  // namespace relay_pages
