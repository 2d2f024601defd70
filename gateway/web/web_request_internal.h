// The state of one web request shared by the request loop and the submission branches, and
// the responses they all send (error page, submission result page, 404).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text/string_list.h"

struct UserState;
class RequestUploads;
class UrlParameterTable;

// One request of a connection. Owned by the connection thread; the branches fill results and
// answer through the helpers below.
struct WebRequest {
  int sock = -1;
  void* session = nullptr;  // SSL session, null on the plain port
  std::string request;      // header and body; multipart bodies already rewritten
  std::string client_address;
  uint16_t client_port = 0;
  bool keep_alive = false;
  bool http11 = false;
  bool browser = false;  // a User-agent with "Mozilla" seen on the connection
  bool is_post = false;
  bool answered = false;
  std::string account;        // the authenticated account as stored, empty without one
  std::string forced_sender;  // of the account's record, "," separated
  UserState* user_state = nullptr;
  std::string path;  // second word of the request line, query included
  StringList results;
  std::string continue_url;
  std::string diagnostic;
  uint8_t web_menu_options = 0;
  RequestUploads* uploads = nullptr;
  // The request's parameters indexed, while the dispatch reads them; null once a branch may
  // rewrite the request.
  const UrlParameterTable* parameters = nullptr;
};

// GetUrlParameter on the request, through its parameter table when it has one.
bool GetRequestParameter(const WebRequest& request, std::string_view name, std::string& value,
                         size_t size);

// "HTTP/1.1" or "HTTP/1.0", as the request asked.
std::string_view HttpVersionText(const WebRequest& request);
// "Connection: Keep-Alive" or "Connection: close" with CR LF, by the keep-alive flag.
std::string_view ConnectionLine(const WebRequest& request);

// The error page of every submission branch: status (browsers get "200 OK"), title, heading
// after "Error:  " and detail, all HTML-escaped. Marks the request answered. Blocks on the send.
void SendErrorPage(WebRequest& request, std::string_view status, std::string_view title,
                   std::string_view heading, std::string_view detail);
// The page naming the results (HTML/SUBMITOK.HTM of the program directory, or the built-in
// page). Marks the request answered.
void SendSubmissionResultPage(WebRequest& request);
// "404 Not Found" with an empty body. Marks the request answered.
void SendNotFound(WebRequest& request);

// The growing wait after a failed administrator login (/ADMIN, /PROVISION), counted per client
// address: the n-th failure in a row waits n seconds, at most 100, as failed account logins
// do. A good login from the address starts its count again. Blocks; ends early on stop.
void DelayFailedAdminLogin(const std::string& client_address);
void ResetFailedAdminLogins(const std::string& client_address);
