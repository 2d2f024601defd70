// The template and static-file rules of the relay's pages, and the administrator login they
// share with provisioning.
#include "relay/pages/page_templates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "http/http_message.h"
#include "http/request_parameters.h"
#include "mms/mms_file_rewrite.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_request.h"
#include "runtime/debug_log.h"
#include "runtime/stop_flag.h"
#include "text/password_scrambler.h"
#include "text/text_compare.h"

namespace relay_pages {
namespace {

// Guards the test root, which tests may change while other threads serve pages.
std::mutex g_root_mutex;
std::string g_root_for_tests;

// Bytes kept of each template line; the rest of a longer line is dropped.
constexpr size_t kTemplateLineLimit = 999;
constexpr size_t kMaxTemplateSize = size_t{8} << 20;

// Failed logins in a row per peer address, bounded: the oldest is forgotten first.
constexpr size_t kMaxLoginAddresses = 4096;
// last decides which address is forgotten when the table is full.
struct LoginFailures {
  unsigned count = 0;
  std::chrono::steady_clock::time_point last;
};
std::mutex g_failures_mutex;
std::unordered_map<std::string, LoginFailures> g_failures;
// The delay added per failed login, in milliseconds; atomic because it is read outside the mutex.
std::atomic<int> g_delay_unit_ms{1000};

// An empty value stays empty, which the access checks read as a password that is not set.
std::string Unscrambled(std::string_view key, const std::string& stored) {
  return stored.empty() ? std::string() : UnscramblePassword(key, stored);
}

// The extra passwords are often written by hand, in clear: such a value is the password itself
// and is written back scrambled so that the file stops holding it in clear.
std::string ReadHandWrittenPassword(std::string_view key, const char* name) {
  std::string stored = TolvexIniGetProfileString("TOLVEX", name, "", 1024);
  // An already scrambled value is only decoded. The write below therefore happens once per clear
  // value, as long as it succeeds.
  if (stored.empty() || IsScrambledPassword(stored)) return Unscrambled(key, stored);
  std::string scrambled = ScramblePassword(key, stored);
  if (TolvexIniWriteProfileString("TOLVEX", name, scrambled)) {
    DebugLogF("ProcessAdminRequest", "%s was kept in clear; written back scrambled", name);
  } else {
    DebugLogF("ProcessAdminRequest", "%s is kept in clear and could not be written back", name);
  }
  // The password is usable even when the write failed; the next read then tries the write again.
  return UnscramblePassword(key, scrambled);
}

// Accepts both line endings. A line break at the very end adds no empty line, so a\r\nb\r\n gives
// two lines.
void SplitLines(const std::string& text, std::vector<std::string>& lines) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kTemplateLineLimit) line.resize(kTemplateLineLimit);
    lines.push_back(std::move(line));
    pos = end + 1;
  }
}

bool Holds(std::string_view line, std::string_view marker) {
  return FindNoCasePlain(line, marker) != std::string_view::npos;
}

}  // namespace

// The result is expected to end in a slash, because ResolvePageFile appends the folder name
// directly to it.
std::string PagesRoot() {
  {
    std::lock_guard lock(g_root_mutex);
    if (!g_root_for_tests.empty()) return g_root_for_tests;
  }
  return GetRealProgramDirectory();
}

void SetPagesRootForTests(std::string root) {
  std::lock_guard lock(g_root_mutex);
  if (!root.empty() && root.back() != '/') root += '/';
  g_root_for_tests = std::move(root);
}

// Walks the path one part at a time, so that files are found whatever the case of the request, on
// a file system that distinguishes it. An empty result means no such file.
std::string ResolvePageFile(std::string_view folder, std::string_view relative) {
  // Rejects two dots anywhere, so a name such as a..b is not served either.
  if (relative.find("..") != std::string_view::npos) return {};
  std::string dir = PagesRoot() + std::string(folder);
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(pos, end - pos);
    const bool last = end == relative.size();
    // Doubled slashes and single dots are skipped, but a path ending in one names a folder: css/
    // gives no file.
    if (part.empty() || part == ".") {
      if (last) return {};
      pos = end + 1;
      continue;
    }
    std::string exact = dir + "/" + std::string(part);
    struct stat st {};
    std::string found;
    // The exact name is tried first, which spares the directory listing and decides between two
    // names that differ only in case.
    if (::stat(exact.c_str(), &st) == 0) {
      found = exact;
    } else {
      for (const platform::DirEntry& e : platform::ListDirectoryNames(dir, "*")) {
        // The entry's own spelling is taken for the path, since the requested one does not exist
        // on disk.
        if (e.name != "." && EqualsNoCase(e.name, part)) {
          found = dir + "/" + e.name;
          break;
        }
      }
      if (found.empty() || ::stat(found.c_str(), &st) != 0) return {};
    }
    // The last part must be a regular file and each earlier one a directory.
    if (last) return S_ISREG(st.st_mode) ? found : std::string();
    if (!S_ISDIR(st.st_mode)) return {};
    dir = found;
    pos = end + 1;
  }
  return {};
}

// Goes through the line once from left to right. Inserted values are not scanned again, so a value
// that itself contains a token stays as text. HTML tokens are tried before URL tokens at each
// position, and the list decides how the value is escaped.
std::string ReplacePageTokens(std::string_view line, const PageTokens& tokens, size_t limit) {
  std::string out;
  out.reserve(line.size());
  size_t pos = 0;
  while (pos < line.size()) {
    bool replaced = false;
    // Tokens are looked for only at an @, so one that starts with another character would never be
    // replaced.
    if (line[pos] == '@') {
      for (int kind = 0; kind < 2 && !replaced; ++kind) {
        for (const auto& [token, value] : kind == 0 ? tokens.html : tokens.url) {
          if (line.size() - pos >= token.size() &&
              EqualsNoCase(line.substr(pos, token.size()), token)) {
            out += kind == 0 ? HtmlEscape(value, HtmlApostrophe::kKept) : UrlEncodeValue(value);
            pos += token.size();
            replaced = true;
            break;
          }
        }
      }
    }
    if (!replaced) out += line[pos++];
  }
  // A limit of 1000 leaves at most 999 bytes; 0 means no limit.
  if (limit > 0 && out.size() >= limit) out.resize(limit - 1);
  return out;
}

// Works line by line. A line with a marker is dropped whole, including other text on it. Next the
// page's own special handler may take a line, and what remains gets its tokens replaced.
bool RenderPage(const std::string& path, PageRender& render, std::string& out) {
  std::string text;
  if (path.empty() || !platform::ReadWholeFile(path, text, kMaxTemplateSize)) return false;
  std::vector<std::string> lines;
  SplitLines(text, lines);
  // No Content-Length is given, so the client takes the close of the connection as the end of the
  // page.
  out = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
  bool crlf = true;
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& line = lines[i++];
    if (Holds(line, "@@BeginNoCrlf@@")) {
      crlf = false;
      continue;
    }
    if (Holds(line, "@@EndNoCrlf@@")) {
      crlf = true;
      continue;
    }
    if (Holds(line, "@@EndIfError@@")) continue;
    if (Holds(line, "@@BeginIfError@@")) {
      if (render.error.empty()) {
        // Skips up to and including the end marker. If that marker is missing, the rest of the
        // page is left out.
        while (i < lines.size() && !Holds(lines[i++], "@@EndIfError@@")) {
        }
      }
      continue;
    }
    // The handler gets the index of the following line and may advance it, for example to consume
    // a block it repeats itself. True means that the line is finished.
    if (render.special && render.special(line, out, crlf, lines, &i)) continue;
    out += ReplacePageTokens(line, render.tokens, render.limit);
    if (crlf) out += "\r\n";
  }
  return true;
}

void SendPage(const RelayRequest& req, std::string_view folder, std::string_view name,
              PageRender& render, std::string_view missing_reply) {
  // The message must be among the tokens before rendering starts. The page is built completely
  // before anything is sent, so a missing template can still be answered with missing_reply.
  render.tokens.Add("@@ErrorMessage@@", render.error);
  std::string out;
  if (!RenderPage(ResolvePageFile(folder, name), render, out)) {
    DebugLogF("SendPage", "Not found:  %s%.*s/%.*s", PagesRoot().c_str(),
              static_cast<int>(folder.size()), folder.data(), static_cast<int>(name.size()),
              name.data());
    SendData(req.sock, req.session, missing_reply);
    return;
  }
  SendData(req.sock, req.session, out);
}

std::string_view RequestTarget(const RelayRequest& req) {
  return RelayRequestPath(req.request, false);
}

bool TargetIs(const RelayRequest& req, std::string_view prefix) {
  return StartsWithNoCase(RequestTarget(req), prefix);
}

void SendStaticFile(const RelayRequest& req, std::string_view folder, const char* tag) {
  std::string_view path = RequestTarget(req);
  size_t pos = 0;
  if (pos < path.size() && path[pos] == '/') ++pos;
  while (pos < path.size() && path[pos] != '/' && path[pos] != ' ' &&
         static_cast<unsigned char>(path[pos]) >= 0x20) {
    ++pos;
  }
  if (pos < path.size() && path[pos] == '/') ++pos;
  size_t end = pos;
  while (end < path.size() && path[end] != ' ' && static_cast<unsigned char>(path[end]) >= 0x20) {
    ++end;
  }
  // Names are cut at 261 bytes before the lookup.
  std::string name(path.substr(pos, std::min<size_t>(end - pos, 261)));
  std::string file = ResolvePageFile(folder, name);
  platform::UniqueFd fd;
  struct stat st {};
  if (!file.empty()) fd.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // The check is made on the open descriptor, so the type, the length in the header and the bytes
  // sent belong to the same file even if the path is replaced meanwhile.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    DebugLogF(tag, "Not found:  %.*s/%s", static_cast<int>(folder.size()), folder.data(),
              name.c_str());
    SendCommand(req.sock, req.session, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n");
    return;
  }
  size_t dot = name.rfind('.');
  // A dot before a later slash belongs to a folder name: v1.2/readme has no extension and gets the
  // general type.
  std::string type = dot == std::string::npos || name.find('/', dot) != std::string::npos
                         ? std::string("application/octet-stream")
                         : mms::GetContentTypeForFile(name);
  std::string header = "HTTP/1.0 200 OK\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(st.st_size) + "\r\n\r\n";
  DebugLogF(tag, "%s", header.c_str());
  SendData(req.sock, req.session, header);
  SendAFile(req.sock, req.session, fd.get());
}

// Each line gets its line break here, so an empty string in the list is what ends the HTTP
// headers.
void SendLines(const RelayRequest& req, std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    out.append(line);
    out += "\r\n";
  }
  SendData(req.sock, req.session, out);
}

void SendRedirect(const RelayRequest& req, std::string_view location) {
  // A location with a line break could add headers of its own.
  std::string safe;
  for (char c : location) {
    // The cast keeps bytes from 0x80 up, which would be negative in a signed char and be dropped.
    if (static_cast<unsigned char>(c) >= 0x20) safe += c;
  }
  SendData(req.sock, req.session, "HTTP/1.0 302 Redirect\r\nLocation: " + safe + "\r\n\r\n");
}

bool FormValue(const RelayRequest& req, std::string_view name, std::string& value, size_t max) {
  value.clear();
  return ParsePostValue(req.request, name, value, max);
}

// Buttons are recognised by their presence, whatever their value. Image buttons send their click
// position as name.x and name.y, hence the second form.
bool FormButton(const RelayRequest& req, std::string_view name) {
  std::string_view body = req.Body();
  auto present = [&](const std::string& field) {
    size_t at = 0;
    while ((at = FindNoCasePlain(body, field, at)) != std::string_view::npos) {
      // The name must start a field, so Save= is not found inside AutoSave=.
      if (at == 0 || body[at - 1] == '&' || body[at - 1] == '?') return true;
      ++at;
    }
    return false;
  };
  return present(std::string(name) + "=") || present(std::string(name) + ".x=");
}

// Runs over the longer of the two texts and never stops early, so the time does not show how much
// of a guess was right. A difference in length alone makes the result false.
bool SecretEqualsNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Folds only A to Z: Q is 16 above A and becomes q. Characters below A wrap to large unsigned
    // values and stay unchanged.
    x = static_cast<unsigned char>(static_cast<unsigned>(x - 'A') < 26u ? x + 32 : x);
    y = static_cast<unsigned char>(static_cast<unsigned>(y - 'A') < 26u ? y + 32 : y);
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// May write to the settings, since reading the two extra passwords scrambles clear ones.
// AdminPassword is read without that step.
AdminLogin ReadAdminLogin() {
  AdminLogin s;
  const std::string key = GetPasswordScramblerKey();
  s.user = TolvexIniGetProfileString("TOLVEX", "AdminUser", "", 1024);
  s.password = Unscrambled(key, TolvexIniGetProfileString("TOLVEX", "AdminPassword", "", 1024));
  s.delete_password = ReadHandWrittenPassword(key, "AdminPasswordDelete");
  s.modify_password = ReadHandWrittenPassword(key, "AdminPasswordModify");
  return s;
}

// Checks the address first, then the login. On false the reply has already been sent and the
// caller must send nothing more. Any of the three passwords opens the site; which one was used
// matters only to CheckExtraPassword.
bool CheckAdminAccess(const RelayRequest& req, std::string* password) {
  if (!IsAdminAddressAllowed(req.peer)) {
    DebugLogF("ProcessAdminRequest", "Connection not allowed from %s...\n", req.peer.c_str());
    std::string error = "ERROR:  Connection not allowed from " + HtmlEscape(req.peer) + ".";
    SendLines(req, {"HTTP/1.0 403 Forbidden", "Content-Type: text/html", "",
                    "<HTML><HEAD><TITLE>", "Connection not allowed", "</TITLE></HEAD><BODY>",
                    error, "</BODY></HTML>"});
    return false;
  }
  std::string user, given;
  relay::GetBasicAuthorization(req.request, user, given);
  const AdminLogin s = ReadAdminLogin();
  bool good = false;
  // With no AdminUser configured nobody gets in, not even with an empty name.
  if (!s.user.empty() && EqualsNoCase(s.user, user)) {
    // Every candidate is compared, so the time tells nothing about which one matched.
    for (const std::string* p : {&s.password, &s.delete_password, &s.modify_password}) {
      // A password that is not set is skipped, as it would otherwise match an empty one.
      if (!p->empty() && SecretEqualsNoCase(*p, given)) good = true;
    }
  }
  if (!good) {
    // A browser's first request, without any name, is answered at once.
    if (!user.empty()) DelayFailedLogin(req.peer);
    SendLines(req, {"HTTP/1.0 401 Auth Required",
                    "WWW-Authenticate: Basic realm=\"Tolvex Administration\"", ""});
    return false;
  }
  // One good login clears the count, so only failures in a row add up.
  ResetFailedLogins(req.peer);
  // Handed on so that the caller can pass it to CheckExtraPassword.
  if (password) *password = given;
  return true;
}

bool CheckExtraPassword(const RelayRequest& req, bool deleting, const std::string& password) {
  const AdminLogin s = ReadAdminLogin();
  const std::string& needed = deleting ? s.delete_password : s.modify_password;
  // Without a configured extra password the ordinary login is enough.
  if (needed.empty() || SecretEqualsNoCase(needed, password)) return true;
  // The separate realm makes the browser ask again. The new password then also passes
  // CheckAdminAccess on the repeated request, because that accepts the extra passwords too.
  SendLines(req, {"HTTP/1.0 401 Auth Required",
                  deleting ? "WWW-Authenticate: Basic realm=\"Tolvex Administration Delete User\""
                           : "WWW-Authenticate: Basic realm=\"Tolvex Administration Modify User\"",
                  ""});
  return false;
}

void DelayFailedLogin(const std::string& peer) {
  unsigned count = 0;
  {
    std::lock_guard lock(g_failures_mutex);
    auto it = g_failures.find(peer);
    if (it == g_failures.end()) {
      // Only a new address can push out another one, the one whose last failure is longest ago.
      if (g_failures.size() >= kMaxLoginAddresses) {
        g_failures.erase(std::min_element(
            g_failures.begin(), g_failures.end(),
            [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
      }
      it = g_failures.emplace(peer, LoginFailures{}).first;
    }
    count = ++it->second.count;
    it->second.last = std::chrono::steady_clock::now();
  }
  // Sleeps after the lock is released, so one slow address does not hold up others. At the default
  // unit the third failure waits 3 seconds, and from the hundredth on the wait stays at 100
  // seconds. A stop of the program ends it early.
  SleepUnlessStopping(static_cast<int>(std::min(count, 100u)) * g_delay_unit_ms.load());
}

void ResetFailedLogins(const std::string& peer) {
  std::lock_guard lock(g_failures_mutex);
  g_failures.erase(peer);
}

// A unit of 0 removes the wait while failures are still counted.
void SetFailedLoginDelayUnitForTests(int milliseconds) {
  g_delay_unit_ms = milliseconds;
}

}  // namespace relay_pages
