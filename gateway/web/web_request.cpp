// The request loop of one web connection: SSL enforcement, the client address list, account
// authentication, the dispatch by path and parameters, the shared response pages and the
// static menu.
#include "gateway/web/web_request.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "gateway/common/kept_files.h"
#include "gateway/common/quotas_credits.h"
#include "gateway/common/startup_tables.h"
#include "gateway/common/submission_utilities.h"
#include "gateway/common/user_state.h"
#include "gateway/web/content_submissions.h"
#include "gateway/web/admin_dispatcher.h"
#include "gateway/web/distribution_list_pages.h"
#include "gateway/web/mms_notification.h"
#include "gateway/web/ota_settings_submissions.h"
#include "gateway/web/mms_submission.h"
#include "gateway/web/pap_server.h"
#include "gateway/web/php_pages.h"
#include "gateway/web/provisioning.h"
#include "gateway/web/sms_submission.h"
#include "gateway/web/submission_context.h"
#include "gateway/web/wap_push_submissions.h"
#include "gateway/web/web_request_internal.h"
#include "http/http_client.h"
#include "http/http_message.h"
#include "http/request_parameters.h"
#include "net/socket_close.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "quendal/check_scope.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/user_store.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/loopback_password.h"
#include "runtime/plugin_binding.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_search.h"
#include "text/value_rules.h"

namespace {

constexpr char kTag[] = "ThreadProcessConnection";
constexpr std::string_view kNoCache =
    "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache";
constexpr std::string_view kLocalSystem = "localsystem";
constexpr char kTemplateFolder[] = "HTML/";
constexpr size_t kMaxMenuFile = size_t{16} << 20;
constexpr time_t kCachedRecordSeconds = 120;
constexpr size_t kReusedRequestBuffer = size_t{64} << 10;
constexpr int kRefusedCloseSeconds = 3;

// Failed account logins in a row, shared by every connection (a lost increment does no harm).
std::atomic<unsigned> g_failed_logins{0};
std::atomic<int> g_delay_unit_ms{1000};

// The wait after the count-th failed login in a row: count seconds, at most 100.
void SleepAfterFailedLogin(unsigned count) {
  SleepUnlessStopping(static_cast<int>(std::min(count, 100u)) * g_delay_unit_ms.load());
}

// Failed administrator logins in a row per client address. Bounded: when full, the address
// that failed longest ago is forgotten first.
constexpr size_t kMaxAdminLoginAddresses = 4096;
struct AdminLoginFailures {
  unsigned count = 0;
  std::chrono::steady_clock::time_point last;
};
std::mutex g_admin_failures_mutex;
std::unordered_map<std::string, AdminLoginFailures> g_admin_failures;

void Send(WebRequest& r, std::string_view bytes) {
  SendData(r.sock, r.session, bytes);
  r.answered = true;
}

std::string StatusHeader(const WebRequest& r, std::string_view status) {
  std::string out(HttpVersionText(r));
  out += ' ';
  out += status;
  out += "\r\n";
  out += ConnectionLine(r);
  return out;
}

// The 403 page of the address check and of the SSL refusal.
void SendForbidden(WebRequest& r, std::string_view error_line) {
  std::string body = "<HTML><HEAD><TITLE>\r\nConnection not allowed\r\n</TITLE></HEAD><BODY>\r\n" +
                     std::string(error_line) + "\r\n</BODY></HTML>\r\n";
  std::string out = StatusHeader(r, "403 Forbidden");
  out += "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  Send(r, out);
}

void SendSslRedirect(WebRequest& r, const std::string& host, bool admin) {
  std::string out = StatusHeader(r, "302 Redirect");
  out += "Content-length: 0\r\nLocation: https://" + host;
  uint16_t port = Settings().web_port_ssl;
  if (port != 443) out += ":" + std::to_string(port);
  out += admin ? "/ADMIN\r\n\r\n" : "/\r\n\r\n";
  Send(r, out);
}

void SendAuthorizationRequired(WebRequest& r) {
  std::string realm = TolvexIniGetProfileString("TOLVEX", "HostName", "", 251);
  if (realm.empty()) realm = "Zorvat SMS/MMS Gateway";
  realm = SanitizeHeaderValue(realm);
  static constexpr std::string_view kBody =
      "<HTML>\r\n<HEAD>\r\n<TITLE>Authorization failed</TITLE>\r\n</HEAD>\r\n<BODY>\r\n<PRE>\r\n"
      "Invalid username and password, or your web browser does not support authentication.\r\n"
      "</PRE>\r\n</BODY>\r\n</HTML>\r\n";
  std::string out = StatusHeader(r, "401 Authorization Required");
  out += "WWW-Authenticate: Basic realm=\"" + realm + "\"\r\n";
  out += "Content-Type: text/html\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n";
  out += kBody;
  Send(r, out);
}

// Step C: plain connections are sent to the SSL port when it must be used.
void EnforceSsl(WebRequest& r) {
  const GatewaySettings& s = Settings();
  if (!s.ssl_available || r.session != nullptr || s.web_port_ssl == 0) return;
  std::string_view path = r.path;
  if (StartsWithNoCase(path, "/ADMIN")) {
    std::string host = GetHostHeader(r.request);
    host.resize(std::min(host.size(), host.find(':')));
    if (!host.empty()) {
      SendSslRedirect(r, host, true);
      return;
    }
  }
  if (!s.ssl_redirect) return;
  std::string host = GetHostHeader(r.request);
  host.resize(std::min(host.size(), host.find(':')));
  if (!host.empty()) {
    SendSslRedirect(r, host, false);
  } else {
    SendForbidden(r, "ERROR:  SSL must be used to access this server");
  }
}

// A NUL in a parameter would cut or split its value (one recipient read as two), so the request
// is refused whole rather than served with part of what was sent.
void RefuseNulParameters(WebRequest& r, bool multipart_rewritten) {
  if (!ParametersHoldNul(r.request, multipart_rewritten)) return;
  DebugLog(kTag, "Request refused: a parameter holds a NUL character");
  SendErrorPage(r, "400 Bad Request", "Invalid Parameter", "Invalid Parameter",
                "A parameter holds a NUL character (%00).");
}

// Step D.
void CheckClientAddress(WebRequest& r, bool& browser) {
  if (FindNoCase(GetUserAgent(r.request), "Mozilla") != kNotFound) browser = true;
  r.browser = browser;
  if (IsClientAddressAllowed(r.client_address)) return;
  DebugLogF(kTag, "Connection not allowed from %s...\n", r.client_address.c_str());
  SendForbidden(r, "ERROR:  Connection not allowed from " + r.client_address + ".");
}

// The account record of name: from the account's cache while fresh, else from the user store
// (refreshing the cache).
bool FindAccountRecord(std::string_view name, SMSUserRecord& record) {
  UserState* state = FindUserState(name);
  const time_t now = std::time(nullptr);
  if (state) {
    std::lock_guard<std::mutex> lock(state->record_lock);
    if (EqualsNoCase(GetRecordText(state->cached_record.user_name, sizeof record.user_name),
                     name) &&
        now - state->record_load_time < kCachedRecordSeconds) {
      record = state->cached_record;
      return true;
    }
  }
  UserStoreHandle* store = nullptr;
  if (!SMSOpenUserFile(&store, kUserStoreRead)) return false;
  bool found = SMSFindUserRecord(store, name, &record) != 0;
  SMSCloseUserFile(store);
  if (found && state) {
    DebugLog("TheadProcessConnection", "Updating cached user info");
    std::lock_guard<std::mutex> lock(state->record_lock);
    state->cached_record = record;
    state->record_load_time = now;
  }
  return found;
}

// Step F. True when the request may go on; otherwise it has been answered.
bool Authenticate(WebRequest& r, uint8_t& web_menu_options) {
  std::string name;
  // Without web authentication the request goes on without an account: the credentials it
  // names are not looked for.
  if (IsYes(SMSIniGetProfileString("PARLEN", "WebAuth", "No", 16))) {
    std::string password;
    GetBasicAuthorization(r.request, name, password);
    if (name.empty() && password.empty()) {
      GetUrlParameter(r.request, "User", name, 251);
      GetUrlParameter(r.request, "Password", password, 251);
    }
    std::string expected_name = "not" + password;
    std::string expected_password = "not" + name;
    std::string stored_name;
    if (EqualsNoCase(name, kLocalSystem)) {
      std::string loopback = GetLoopbackPassword();
      if (!loopback.empty() && EqualsNoCase(password, loopback) &&
          IsLocalHostAddress(r.client_address)) {
        expected_name = name;
        expected_password = password;
        stored_name = std::string(kLocalSystem);
      }
    }
    SMSUserRecord record{};
    if (stored_name.empty() && !name.empty() && FindAccountRecord(name, record)) {
      web_menu_options = record.web_menu_option;
      std::string record_name = GetRecordText(record.user_name, sizeof record.user_name);
      // An account whose name would leave its directories cannot log in.
      if (!record.web_login_disabled && IsSafeDirectoryName(record_name)) {
        std::string allowed =
            GetRecordText(record.allowed_addresses, sizeof record.allowed_addresses);
        if (allowed.empty() || IsAddressInList(r.client_address, allowed)) {
          expected_name = record_name;
          expected_password = GetRecordText(record.password, sizeof record.password);
          stored_name = record_name;
        }
        std::string forced = GetRecordText(record.forced_sender, sizeof record.forced_sender);
        if (!forced.empty()) r.forced_sender = forced;
      }
    }
    if (!EqualsNoCase(name, expected_name) || !EqualsNoCase(password, expected_password)) {
      if (!name.empty()) SleepAfterFailedLogin(++g_failed_logins);
      SendAuthorizationRequired(r);
      return false;
    }
    name = stored_name;
  }
  r.account = name;
  if (!name.empty() || Settings().separate_user_queues) {
    r.user_state = AcquireUserState(name.empty() ? kSystemUserStateName : std::string_view(name));
    ReleaseUserState(r.user_state);
  }
  return true;
}

// Parameter present (even empty) / present with a value.
bool Present(const WebRequest& r, std::string_view name) {
  std::string value;
  return GetRequestParameter(r, name, value, 2);
}
bool NotEmpty(const WebRequest& r, std::string_view name) {
  std::string value;
  GetRequestParameter(r, name, value, 8192);
  return !value.empty();
}

// Removes or keeps the blocks between start and end markers (case-insensitive); a start marker
// without an end marker is removed alone.
void ProcessMenuBlock(std::string& text, std::string_view start_marker, std::string_view end_marker,
                      bool keep, const std::string* credits) {
  size_t from = 0;
  while (true) {
    size_t start = FindNoCase(text, start_marker, from);
    if (start == kNotFound) return;
    size_t end = FindNoCase(text, end_marker, start + start_marker.size());
    if (end == kNotFound) {
      text.erase(start, start_marker.size());
      from = start;
      continue;
    }
    if (!keep) {
      text.erase(start, end + end_marker.size() - start);
      from = start;
      continue;
    }
    text.erase(end, end_marker.size());
    text.erase(start, start_marker.size());
    size_t block_end = end - start_marker.size();
    if (credits) {
      std::string_view block = std::string_view(text).substr(start, block_end - start);
      size_t token = FindNoCase(block, "@@AvailableCredits@@");
      if (token != kNotFound) {
        text.replace(start + token, 20, *credits);
        block_end = block_end - 20 + credits->size();
      }
    }
    from = block_end;
  }
}

// The cleaned path of a menu file: query cut, %xx decoded, every "../" and "..\" removed.
std::string MenuPath(std::string_view path_word) {
  std::string_view raw = path_word.substr(0, std::min<size_t>(path_word.size(), 1023));
  raw = raw.substr(0, raw.find('?'));
  std::string path;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      path += static_cast<char>(HexDigitValue(raw[i + 1]) * 16 + HexDigitValue(raw[i + 2]));
      i += 2;
    } else {
      path += raw[i];
    }
  }
  path.resize(std::min(path.size(), path.find('\0')));
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view climb : {"../", "..\\"}) {
      size_t at = path.find(climb);
      if (at != std::string::npos) {
        path.erase(at, climb.size());
        changed = true;
      }
    }
  }
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Reads a regular file whole; false when it cannot be opened as one.
bool ReadMenuFile(const std::string& path, std::string& text) {
  platform::FileInfo info = platform::StatPath(path);
  if (!info.exists || info.is_dir) return false;
  return platform::ReadWholeFile(path, text, kMaxMenuFile);
}

// Step J.
void SendStaticMenu(WebRequest& r) {
  if (!IsYes(SMSIniGetProfileString("PARLEN", "WebMenu", "Yes", 16))) {
    SendErrorPage(r, "400 Bad Request", "Unknown request",
                  "No valid parameters specified, menu not enabled", "");
    return;
  }
  const std::string path = MenuPath(r.path);
  const bool user_dir = !r.account.empty() && IsSafeDirectoryName(r.account);
  std::string file_path;
  std::string text;
  for (std::string name : {path, std::string("default.htm")}) {
    if (user_dir) {
      file_path = GetUsersDirectory(r.account) + kTemplateFolder + name;
      if (ReadMenuFile(file_path, text)) break;
    }
    file_path = GetRealProgramDirectory() + kTemplateFolder + name;
    if (ReadMenuFile(file_path, text)) break;
    file_path.clear();
  }
  if (file_path.empty()) {
    SendNotFound(r);
    return;
  }
  const uint8_t o = r.web_menu_options;
  ProcessMenuBlock(text, "<!@@StartBlockTextSMS@@>", "<!@@EndBlockTextSMS@@>", true, nullptr);
  ProcessMenuBlock(text, "<!@@StartBlockMMS@@>", "<!@@EndBlockMMS@@>",
                   o == 0 || o == 176 || o == 178 || o == 180, nullptr);
  ProcessMenuBlock(text, "<!@@StartBlockWAPMM@@>", "<!@@EndBlockWAPMM@@>",
                   o == 0 || o == 176 || o == 179 || o == 180, nullptr);
  ProcessMenuBlock(text, "<!@@StartBlockAdvanced@@>", "<!@@EndBlockAdvanced@@>", o == 0 || o == 176,
                   nullptr);
  ProcessMenuBlock(text, "<!@@StartBlockHeavy@@>", "<!@@EndBlockHeavy@@>", true, nullptr);
  const bool credits = !r.account.empty() && IsUserCreditEnabled(r.account);
  std::string balance;
  if (credits) {
    int64_t value = AdjustUserCreditBalance(r.account, nullptr, 0, kCreditCheckOnly);
    balance = FormatCredit(std::max<int64_t>(value, 0));
  }
  ProcessMenuBlock(text, "<!@@StartBlockAvailableCredits@@>", "<!@@EndBlockAvailableCredits@@>",
                   credits, credits ? &balance : nullptr);

  std::string out = StatusHeader(r, "200 OK");
  if (FindNoCase(file_path, ".gif") != kNotFound) {
    out += "Content-Type: image/gif\r\n";
  } else if (FindNoCase(file_path, ".jpg") != kNotFound) {
    out += "Content-Type: image/jpeg\r\n";
  } else {
    out += "Content-Type: text/html\r\n";
  }
  out += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n";
  out += text;
  Send(r, out);
}

// Handlers of the paths served apart from the submissions. Each answers the request itself.
using PathHandler = void (*)(WebRequest&);

bool IsPhpEnabled() {
  return IsYes(SMSIniGetProfileString("PARLEN", "PHPEnable", "No", 16));
}

// The fixed paths, served before and without the account check (their handlers apply their
// own rules). An entry without a handler, or whose enabled test fails, is no fixed path: the
// request goes on like any other.
struct FixedPath {
  std::string_view prefix;  // compared by prefix, without case
  bool closes;              // the connection ends after the answer
  bool (*enabled)();        // null: always
  PathHandler handler;
};
const FixedPath kFixedPaths[] = {
    {"/ADMIN", true, nullptr, ProcessAdminRequest},
    {"/PROVISION", true, nullptr, ProcessProvisionRequest},
    {"/PHP/", false, IsPhpEnabled, ProcessPHPRequest},
};

// Step E. Answers the request when its path is one of the fixed paths.
void ServeFixedPath(WebRequest& r) {
  for (const FixedPath& fixed : kFixedPaths) {
    if (!fixed.handler || !StartsWithNoCase(r.path, fixed.prefix)) continue;
    if (fixed.enabled && !fixed.enabled()) continue;
    if (fixed.closes) r.keep_alive = false;
    fixed.handler(r);
    r.answered = true;
    return;
  }
}

// The page paths of dispatch entries 1 to 3, served after the account check. A path that no
// page answers (or whose pages are not part of this gateway) gets 404.
struct PagePath {
  std::string_view prefix;
  bool closes;  // the connection ends after the answer
  PathHandler handler;
};
const PagePath kPagePaths[] = {
    {"/DLists", true, ProcessDistributionListRequest},
    {"/AddrBook", true, ProcessAddressBookRequest},
};

// A submission branch: handles the request with the context, or is not built in this gateway
// (null), which answers as an unknown request.
using BranchHandler = void (*)(WebRequest&, SubmissionContext&);

struct Branch {
  std::initializer_list<std::string_view> parameters;
  bool present;  // any of them present (true) or not empty (false)
  BranchHandler handler;
};

// Entries 6 to 19 of the dispatch, in order; entry 20 (text and binary SMS) follows them.
const Branch kBranches[] = {
    {{"RingToneDataText", "RingToneDataFile", "RingToneDataURL"}, false, ProcessRingToneSubmission},
    {{"PictureMessageDataText", "PictureMessageDataFile", "PictureMessageDataURL"}, false,
     ProcessPictureSubmission},
    {{"EMSText"}, false, ProcessEmsText},
    {{"VoiceMail"}, false, ProcessVoiceMailIndication},
    {{"WAPPUSHADV_CONTENT_TYPE"}, false, ProcessAdvancedWapPush},
    {{"WAPURL"}, false, ProcessWapPushUrl},
    {{"MMSText", "MMSImageFile", "MMSFile[]", "MMSFile"}, true, ProcessMmsSubmission},
    {{"MMSURL", "MMSNotificationHeaders"}, false, ProcessMmsNotification},
    {{"WAPBookmark"}, false, ProcessWapBookmark},
    {{"OTA", "OTASyncML", "OTAOMA", "OMAOTA", "OTAXMLSettings", "OTABookmark"}, true,
     ProcessOtaDocument},
    {{"OTA_BEARER", "OTA_NAME", "OTA_URL", "OTA_MMSURL"}, true, ProcessOtaBrowserSettings},
    {{"OTASYNCML_NAME", "OTASYNCML_HOSTADDR"}, true, ProcessOtaSyncMLSettings},
    {{"OTAIMPS_NAME", "OTAIMPS_HOSTADDR"}, true, ProcessOtaImpsSettings},
    {{"OTAOMA_BOOTSTRAP_NAME", "OTAOMA_NAPDEF_NAME", "OTAOMA_PXLOGICAL_NAME"}, true,
     ProcessOmaProvisioning},
};

// Step G after the fixed paths and authentication.
void Dispatch(WebRequest& r) {
  if (StartsWithNoCase(r.path, "/PAP") || StartsWithNoCase(r.path, "/PPG")) {
    ParsePushRequest(r);
    return;
  }
  for (const PagePath& page : kPagePaths) {
    if (!StartsWithNoCase(r.path, page.prefix)) continue;
    if (page.closes) r.keep_alive = false;
    if (page.handler) page.handler(r);
    if (!r.answered) SendNotFound(r);  // no page answers this path
    return;
  }
  if (FindNoCase(r.request, "multipart/form-data") != kNotFound ||
      FindNoCase(r.request, "multipart\\form-data") != kNotFound) {
    ParseMultipart(r.request, *r.uploads);
    RefuseNulParameters(r, true);
    if (r.answered) return;
  }
  // Some fifty names are looked up below: the request is scanned once for all of them.
  const UrlParameterTable parameters(r.request);
  r.parameters = &parameters;
  if (!Present(r, "Phone") && !Present(r, "PhoneNumber") && !Present(r, "ReceiptMessageId")) {
    r.parameters = nullptr;
    SendStaticMenu(r);
    return;
  }
  SubmissionContext context;
  const bool read = ReadSubmissionContext(r, context);
  const Branch* chosen = nullptr;
  for (const Branch& branch : kBranches) {
    if (!read) break;
    bool match = false;
    for (std::string_view name : branch.parameters) {
      if (branch.present ? Present(r, name) : NotEmpty(r, name)) {
        match = true;
        break;
      }
    }
    if (match) {
      chosen = &branch;
      break;
    }
  }
  // The branches may rewrite the request.
  r.parameters = nullptr;
  if (!read) return;
  if (chosen && chosen->handler) {
    chosen->handler(r, context);
  } else if (chosen) {
    SendStaticMenu(r);
  }
  // A branch that queued its message leaves the request to the result page.
  if (!chosen && !r.answered) ProcessTextOrBinarySms(r, context);
  if (!r.answered) SendSubmissionResultPage(r);
}

std::string PeerAddress(int sock, uint16_t& port) {
  sockaddr_storage addr{};
  socklen_t size = sizeof addr;
  port = 0;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &size) != 0 ||
      addr.ss_family != AF_INET) {
    return {};
  }
  const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&addr);
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  port = ntohs(in->sin_port);
  return text;
}

// The second blank-delimited word of the request line (at most 1023 characters).
std::string PathWord(std::string_view request, size_t* after = nullptr) {
  size_t i = 0;
  const size_t n = request.size();
  while (i < n && request[i] != ' ' && static_cast<unsigned char>(request[i]) >= 0x20) ++i;
  while (i < n && request[i] == ' ') ++i;
  size_t start = i;
  while (i < n && request[i] != ' ' && static_cast<unsigned char>(request[i]) >= 0x20) ++i;
  if (after) *after = i;
  return std::string(request.substr(start, std::min<size_t>(i - start, 1023)));
}

}  // namespace

std::string_view HttpVersionText(const WebRequest& r) {
  return r.http11 ? "HTTP/1.1" : "HTTP/1.0";
}

std::string_view ConnectionLine(const WebRequest& r) {
  return r.keep_alive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
}

void SendErrorPage(WebRequest& r, std::string_view status, std::string_view title,
                   std::string_view heading, std::string_view detail) {
  std::string body = "<HTML><HEAD><TITLE>\r\n" + HtmlEscape(title) +
                     "\r\n</TITLE></HEAD><BODY><H1>\r\nError:  " + HtmlEscape(heading) +
                     "\r\n</H1>\r\n" + HtmlEscape(detail) + "\r\n</BODY></HTML>\r\n";
  std::string out = StatusHeader(r, r.browser ? "200 OK" : status);
  out += "Content-Type: text/html\r\n";
  out += kNoCache;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  Send(r, out);
}

void SendSubmissionResultPage(WebRequest& r) {
  std::string body;
  // Kept in memory: read at every submission.
  const std::string path = GetRealProgramDirectory() + kTemplateFolder + "SUBMITOK.HTM";
  if (kept_files::Lines lines = kept_files::ReadKeptLines(path, {2048, false})) {
    for (std::string line : *lines) {
      if (FindNoCase(line, "@@ContinueURL@@") != kNotFound) {
        ReplaceTokenUrlEncoded(line, "@@ContinueURL@@", r.continue_url, 8192);
      } else if (FindNoCase(line, "@@SubmitInfo@@") != kNotFound) {
        for (const std::string& entry : r.results) {
          std::string copy = line;
          ReplaceTokenHtmlEscaped(copy, "@@SubmitInfo@@", entry, 8192);
          body += copy + "\r\n";
        }
        continue;
      }
      body += line + "\r\n";
    }
  } else {
    std::string link = "<a href=\"@@ContinueURL@@\">Continue</a>";
    ReplaceTokenUrlEncoded(link, "@@ContinueURL@@", r.continue_url, 8192);
    body =
        "<HTML>\r\n<HEAD><TITLE>Message Submitted</TITLE></HEAD>\r\n<BODY>\r\n"
        "<p>Message Submitted<p>\r\n" +
        link + "\r\n";
    for (const std::string& entry : r.results) body += HtmlEscape(entry) + "\r\n";
    body += "<p>\r\n</BODY></HTML>\r\n";
  }
  std::string out = StatusHeader(r, "200 OK");
  out += "Content-Type: text/html\r\n";
  out += kNoCache;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  Send(r, out);
}

bool GetRequestParameter(const WebRequest& r, std::string_view name, std::string& value,
                         size_t size) {
  if (r.parameters) return r.parameters->Get(name, value, size);
  return GetUrlParameter(r.request, name, value, size);
}

void SendNotFound(WebRequest& r) {
  Send(r, StatusHeader(r, "404 Not Found") + "Content-Length: 0\r\n\r\n");
}

void DelayFailedAdminLogin(const std::string& client_address) {
  unsigned count = 0;
  {
    std::lock_guard lock(g_admin_failures_mutex);
    auto it = g_admin_failures.find(client_address);
    if (it == g_admin_failures.end()) {
      if (g_admin_failures.size() >= kMaxAdminLoginAddresses) {
        g_admin_failures.erase(std::min_element(
            g_admin_failures.begin(), g_admin_failures.end(),
            [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
      }
      it = g_admin_failures.emplace(client_address, AdminLoginFailures{}).first;
    }
    count = ++it->second.count;
    it->second.last = std::chrono::steady_clock::now();
  }
  SleepAfterFailedLogin(count);
}

void ResetFailedAdminLogins(const std::string& client_address) {
  std::lock_guard lock(g_admin_failures_mutex);
  g_admin_failures.erase(client_address);
}

void SetFailedLoginDelayUnitForTests(int milliseconds) {
  g_delay_unit_ms = milliseconds;
}

unsigned GetFailedLoginCountForTests() {
  return g_failed_logins.load();
}

void ProcessWebRequest(int sock, void* session) {
  uint16_t client_port = 0;
  const std::string client_address = PeerAddress(sock, client_port);
  DebugLogF(kTag, "Processing connection from %s:%u...", client_address.c_str(), client_port);
  std::string remainder;
  std::string buffer;
  bool keep_alive = true;
  bool browser = false;
  uint8_t web_menu_options = 0;

  HttpReadOutcome outcome = HttpReadOutcome::kIncomplete;
  while (keep_alive && !IsStopping() && ProcessRead(sock, session, buffer, remainder, &outcome)) {
    // One request, from its parsing to its answer, looks at each settings file and the data
    // root once; the wait for the next request is outside, so that one sees every change.
    quendal::FileCheckScope checks;
    RequestUploads uploads;
    WebRequest r;
    r.sock = sock;
    r.session = session;
    r.request.swap(buffer);
    r.client_address = client_address;
    r.client_port = client_port;
    r.uploads = &uploads;

    // B.1: the HTTP version and Connection header decide keep-alive.
    r.keep_alive = Settings().enable_keep_alive;
    size_t after_path = 0;
    r.path = PathWord(r.request, &after_path);
    size_t version = after_path;
    while (version < r.request.size() && r.request[version] == ' ') ++version;
    if (!StartsWithNoCase(std::string_view(r.request).substr(version), "HTTP/1.1")) {
      r.keep_alive = false;
    } else {
      r.http11 = true;
    }
    if (EqualsNoCase(GetHeaderValue(r.request, "Connection:", 64), "close")) r.keep_alive = false;
    r.browser = browser;
    r.web_menu_options = web_menu_options;

    EnforceSsl(r);
    if (!r.answered) CheckClientAddress(r, browser);
    if (!r.answered) RefuseNulParameters(r, false);
    if (!r.answered) ServeFixedPath(r);
    if (!r.answered && Authenticate(r, web_menu_options)) {
      r.web_menu_options = web_menu_options;
      g_failed_logins = 0;
      r.is_post = StartsWithNoCase(r.request, "POST ");
      if (DebugLogOn()) DebugLog(kTag, "Processing request " + RedactForLog(r.path));
      Dispatch(r);
    }
    keep_alive = r.keep_alive;
    if (!r.diagnostic.empty()) DebugLog(kTag, r.diagnostic);
    // The next request of the connection reads into this one's buffer, unless it grew large.
    if (r.request.capacity() <= kReusedRequestBuffer) buffer.swap(r.request);
  }

  if (session && Fenlis().sslFreeSession) Fenlis().sslFreeSession(session);
  // A refused client may go on sending for as long as it likes; its answer gets a short drain
  // to arrive, not a thread for a minute.
  const bool refused = outcome == HttpReadOutcome::kBadRequest ||
                       outcome == HttpReadOutcome::kTimedOut ||
                       outcome == HttpReadOutcome::kTooLarge;
  CloseSocketGracefully(sock, refused ? kRefusedCloseSeconds : 60);
  DebugLog(kTag, "Request processing complete");
}
