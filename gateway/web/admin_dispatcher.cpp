// The /ADMIN dispatcher: address and administrator checks, the page table, administration
// commands, static files of WEBADMIN and the template language every admin page uses.
#include "gateway/web/admin_dispatcher.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gateway/web/relay_user_pages.h"
#include "gateway/web/status_pages.h"
#include "gateway/web/user_account_pages.h"
#include "gateway/web/web_request_internal.h"
#include "http/http_client.h"
#include "http/http_message.h"
#include "http/request_parameters.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "runtime/debug_log.h"
#include "text/password_scrambler.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_search.h"

namespace {

// Serves the administration site: ProcessAdminRequest first has CheckAdminAccess test the client
// address and login, then picks a handler by the request target. Built-in pages are templates that
// SendAdminPage fills from a PageFill; targets without a built-in page run a configured command or
// send a file of WEBADMIN. Settings are asked for at each check instead of being kept here, so the
// only state shared between requests in this code is the command time-out. Replies go out through
// Send or SendFileReply, which both mark the request as answered.
constexpr char kTag[] = "ProcessAdminRequest";
constexpr std::string_view kPageHeader = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
constexpr std::string_view kNotFoundReply = "HTTP/1.0 404 Not Found\r\n\r\n";
// Lines are not cut after replacement: a long recipient list must survive an edit and save.
constexpr size_t kTemplateLineLimit = 1000;
constexpr size_t kReplacedLineLimit = size_t{1} << 20;
constexpr size_t kMaxStaticPath = 260;

// Milliseconds, so 60 s by default. Atomic because SetAdminCommandTimeoutForTests may change it
// while a request thread is reading it.
std::atomic<int> g_command_timeout_ms{60000};

// True when target is prefix alone or prefix followed by "?".
bool TargetIs(std::string_view target, std::string_view prefix) {
  // The prefix match comes first, so that target[prefix.size()] is read only when the target is
  // longer than the prefix. "/ADMIN/USERS?x=1" matches "/ADMIN/USERS", "/ADMIN/USERSX" does not.
  return StartsWithNoCase(target, prefix) &&
         (target.size() == prefix.size() || target[prefix.size()] == '?');
}

void Send(WebRequest& r, std::string_view bytes) {
  SendData(r.sock, r.session, bytes);
  r.answered = true;
}

// An unset password stays empty instead of being run through the unscrambler; the login and
// permission checks rely on empty meaning "not set".
std::string Unscrambled(std::string_view key, const std::string& stored) {
  return stored.empty() ? std::string() : UnscramblePassword(key, stored);
}

// AdminPasswordDelete and AdminPasswordModify are often written by hand, in clear: a value not
// in the scrambled form is the password itself, and is written back scrambled so that the file
// stops holding it in clear.
std::string ReadHandWrittenPassword(std::string_view key, const char* name) {
  std::string stored = SMSIniGetProfileString("PARLEN", name, "", 1000);
  if (stored.empty() || IsScrambledPassword(stored)) return Unscrambled(key, stored);
  std::string scrambled = ScramblePassword(key, stored);
  if (SMSIniWriteProfileString("PARLEN", name, scrambled)) {
    DebugLogF(kTag, "%s was kept in clear; written back scrambled", name);
  } else {
    DebugLogF(kTag, "%s is kept in clear and could not be written back scrambled", name);
  }
  // What the rest of the gateway compares is what the file now holds.
  return UnscramblePassword(key, scrambled);
}

// A file that disappears when closed, for a command's input and output.
platform::UniqueFd OpenTemporaryFile() {
  const std::string dir = GetPrivateDataDirectory();
  // O_TMPFILE makes a file that never has a name, so nothing is left behind even if the process
  // dies. Not every file system supports it, hence the named attempts below.
  platform::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, platform::kFileMode));
  if (fd) return fd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, ".admin-%d-%d-%d.tmp", static_cast<int>(::getpid()), attempt,
                  static_cast<int>(::random() & 0xFFFFFF));
    std::string path = dir + name;
    // O_EXCL makes the open fail when the name is taken, so two requests can never share a file.
    // Once it is open the name is removed, and the data lives on until the last descriptor closes.
    fd.reset(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, platform::kFileMode));
    if (fd) {
      ::unlink(path.c_str());
      return fd;
    }
    // Only a name collision is worth another random name; any other error, such as a missing
    // directory, would just repeat. The caller then gets an empty descriptor.
    if (errno != EEXIST) break;
  }
  return fd;
}

// Splits a command line into arguments at blanks; double quotes group blanks into one.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false;
  bool have = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      // A quote alone starts an argument, so "" yields an empty one. For example -a "b c" "" gives
      // three arguments: -a, b c and an empty string. There is no escape for a quote character.
      have = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (have) args.push_back(std::move(current));
      current.clear();
      have = false;
    } else {
      current += c;
      have = true;
    }
  }
  // Takes the last argument, including one whose closing quote never came.
  if (have) args.push_back(std::move(current));
  return args;
}

// The dot is looked for after the last slash only, so "v1.2/readme" has no extension while
// "css/site.min.css" gives ".css", dot included.
std::string FileExtension(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

// Sends the 200 header with type and size, then the file from its start.
void SendFileReply(WebRequest& r, int fd, const std::string& type) {
  // The length is the file's size at this moment, so whatever writes to the file must have
  // finished before the call.
  platform::FileInfo info = platform::StatFd(fd);
  char header[512];
  std::snprintf(header, sizeof header,
                "HTTP/1.0 200 OK\r\nContent-Type: %s\r\nContent-Length: %llu\r\n\r\n",
                SanitizeHeaderValue(type).c_str(), static_cast<unsigned long long>(info.size));
  DebugLog(kTag, header);
  SendAFile(r.sock, r.session, fd, header);
  r.answered = true;
}

// Runs the program with the request's CmdLine as arguments and StdIn as input, collects its output
// in a temporary file and sends that back. Blocks the request thread until the program ends or the
// time-out passes. The exit code does not affect the reply: a program that fails still gets a 200
// with whatever it printed.
void RunAdminCommand(WebRequest& r, const std::string& program) {
  std::string cmd_line;
  GetUrlParameter(r.request, "CmdLine", cmd_line, 1024);
  std::vector<std::string> argv{program};
  for (std::string& arg : SplitCommandLine(cmd_line)) argv.push_back(std::move(arg));

  platform::UniqueFd input;
  std::string std_in;
  GetUrlParameter(r.request, "StdIn", std_in, r.request.size() * 2 + 1);
  if (!std_in.empty()) {
    input = OpenTemporaryFile();
    // The rewind is needed because the child inherits the file position along with the descriptor;
    // without it the command would start reading at the end and see no input. If any of the three
    // steps fails, the command still runs, but without input.
    if (!input || !platform::WriteWithRetry(input.get(), std_in.data(), std_in.size()).ok ||
        ::lseek(input.get(), 0, SEEK_SET) != 0) {
      DebugLogF(kTag, "Unable to write the command's input: %s", std::strerror(errno));
      input.reset();
    }
  }
  // A file instead of a pipe lets the command write any amount without blocking while nobody
  // reads, and gives the size for Content-Length before the first byte is sent.
  platform::UniqueFd output = OpenTemporaryFile();
  if (!output) {
    DebugLogF(kTag, "Unable to create the command's output file: %s", std::strerror(errno));
    Send(r, "HTTP/1.0 500 Internal Command Error 3\r\n\r\n");
    return;
  }
  platform::SpawnOptions options;
  // Without StdIn the command reads nothing rather than the service's own input.
  options.stdin_fd = input ? input.get() : -1;
  options.stdout_fd = output.get();
  // Sharing one descriptor with stdout keeps error messages in the reply, in the order they were
  // written.
  options.stderr_fd = output.get();
  pid_t pid = 0;
  int error = 0;
  if (!platform::SpawnProcess(argv, options, &pid, &error)) {
    DebugLogF(kTag, "Unable to start %s: %s", program.c_str(), std::strerror(error));
    Send(r, "HTTP/1.0 500 Internal Command Error 2\r\n\r\n");
    return;
  }
  int exit_code = 0;
  // Any result other than a normal end stops the program together with its children. The output
  // written up to then is still sent.
  if (platform::WaitForProcess(pid, g_command_timeout_ms.load(), &exit_code) !=
      platform::WaitResult::kExited) {
    DebugLogF(kTag, "%s did not end in time; stopped", program.c_str());
    platform::KillProcessTree(pid);
  }
  char head[1025] = {};
  // pread leaves the file position alone. At most 1024 bytes are examined, since the last byte of
  // the buffer is kept for the terminator.
  ssize_t n = ::pread(output.get(), head, sizeof head - 1, 0);
  if (n < 0) {
    Send(r, "HTTP/1.0 500 Internal Command Error 1\r\n\r\n");
    return;
  }
  std::string_view start(head, static_cast<size_t>(n));
  std::string type = "text/plain";
  // The order matters: "<html xmlns=" also contains "<html", so the narrower test must come first.
  // "<?xml" comes last because an XHTML page may open with an XML declaration and should still be
  // sent as a page.
  if (FindNoCase(start, "<html xmlns=") != kNotFound) {
    type = "application/xhtml+xml";
  } else if (FindNoCase(start, "<html") != kNotFound) {
    type = "text/html";
  } else if (FindNoCase(start, "<?xml") != kNotFound) {
    type = "text/xml";
  }
  SendFileReply(r, output.get(), type);
}

void SendStaticFile(WebRequest& r, std::string_view rest) {
  std::string relative(rest);
  // Must come before the checks below, so that they see one kind of separator: "\a\b" becomes
  // "/a/b" and is refused as an absolute name.
  std::replace(relative.begin(), relative.end(), '\\', '/');
  std::string path = GetAdminTemplateDirectory() + relative;
  // Nothing outside WEBADMIN is served: no climbing, no absolute names, no control bytes.
  bool safe = !relative.empty() && relative.find("..") == std::string::npos && relative[0] != '/' &&
              path.size() <= kMaxStaticPath;
  for (char c : relative) {
    if (static_cast<unsigned char>(c) < 0x20) safe = false;
  }
  platform::UniqueFd fd;
  if (safe) fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  platform::FileInfo info;
  // Looks at the opened descriptor, not the path, so the file examined is the one sent. The
  // directory test below is needed because opening a directory for reading succeeds.
  if (fd) info = platform::StatFd(fd.get());
  if (!fd || !info.exists || info.is_dir) {
    DebugLogF(kTag, "Not found:  %s", path.c_str());
    Send(r, kNotFoundReply);
    return;
  }
  std::string extension = FileExtension(relative);
  std::string type =
      extension.empty() ? "application/octet-stream" : GetContentTypeForExtension(extension);
  SendFileReply(r, fd.get(), type);
}

// Other targets under /ADMIN/: a configured command, else a file of WEBADMIN.
void ServeCommandOrFile(WebRequest& r, std::string_view rest) {
  // The query is cut off before the lookup: "REPORT?CmdLine=x" asks for key REPORT. Only programs
  // named in [AdminCommands] can be started; a name without a value there is treated as a file.
  std::string_view name = rest.substr(0, rest.find('?'));
  std::string value =
      name.empty() ? std::string() : SMSIniGetProfileString("AdminCommands", name, "", 500);
  if (!value.empty()) {
    std::replace(value.begin(), value.end(), '\\', '/');
    // A bare name is taken from the program directory. A value with a slash is used as it stands,
    // so "bin\run" becomes "bin/run" and is not prefixed.
    std::string program =
        value.find('/') == std::string::npos ? GetRealProgramDirectory() + value : value;
    platform::FileInfo info = platform::StatPath(program);
    if (program.size() > 260 || !info.exists || info.is_dir) {
      DebugLogF(kTag, "Not found:  %s", program.c_str());
      Send(r, kNotFoundReply);
      return;
    }
    RunAdminCommand(r, program);
    return;
  }
  SendStaticFile(r, rest);
}

// Acts on the index page's form. Without the select button, or with an option not listed here, the
// index is shown again, so every path gives the client a reply.
void ProcessAdminRequestPostIndex(WebRequest& r) {
  DebugLog("ProcessAdminRequestPostIndex", "Debug");
  std::string selected;
  // A browser submits an image button as name.x and name.y instead of the plain name, so both
  // forms count as the button being pressed.
  if (GetFormParameter(r.request, "AdminSelectOption", selected, 100) ||
      GetFormParameter(r.request, "AdminSelectOption.x", selected, 100)) {
    DebugLogF("ProcessAdminRequestPostIndex", "AdminSelectOption=%s", selected.c_str());
    std::string option;
    GetFormParameter(r.request, "AdminOption", option, 100);
    DebugLogF("ProcessAdminRequestPostIndex", "AdminOption=%s", option.c_str());
    if (EqualsNoCase(option, "SMSUsers")) {
      ShowSmsAccountListPage(r, -1, "", "");
      return;
    }
    if (EqualsNoCase(option, "Status")) {
      ShowStatusPage(r);
      return;
    }
    if (EqualsNoCase(option, "XMLStatus")) {
      ShowXmlStatus(r);
      return;
    }
    if (EqualsNoCase(option, "LogFiles")) {
      ShowLogFilesPage(r);
      return;
    }
    if (EqualsNoCase(option, "Users")) {
      ProcessAdminRequestUsers(r, "", "");
      return;
    }
    if (EqualsNoCase(option, "ChgPass")) {
      // No password page exists; the index is shown again rather than leaving the client hanging.
      ShowAdminIndexPage(r);
      return;
    }
  }
  ShowAdminIndexPage(r);
}

// Built-in extension table; the rest comes from TOLVEXTYPE.INI and /etc/mime.types.
struct KnownType {
  std::string_view extension;
  std::string_view type;
};
constexpr KnownType kKnownTypes[] = {
    {".dm", "application/vnd.oma.drm.message"},
    {".mms", "application/vnd.wap.mms-message"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".wbmp", "image/vnd.wap.wbmp"},
    {".txt", "text/plain"},
    {".smil", "application/smil"},
    {".wml", "text/vnd.wap.wml"},
};

// Looks through lines such as "image/png png", where the type comes first and its extensions
// follow. The first line naming the extension wins. The file is read again at each call; one that
// cannot be read gives an empty result, and the caller falls back.
std::string SystemMimeType(std::string_view extension_without_dot) {
  std::string text;
  if (!platform::ReadWholeFile("/etc/mime.types", text, size_t{4} << 20)) return {};
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> words = SplitCommandLine(line);
    // Starts at 1 because word 0 is the type itself; a type listed without extensions therefore
    // never matches.
    for (size_t i = 1; i < words.size(); ++i) {
      if (EqualsNoCase(words[i], extension_without_dot)) return words[0];
    }
  }
  return {};
}

}  // namespace

// Not a pure read: fetching the delete and modify passwords can rewrite them in the settings file.
// AdminPassword gets no such treatment and is always taken as scrambled.
AdminSettings ReadAdminSettings() {
  AdminSettings s;
  const std::string key = GetPasswordScramblerKey();
  s.address_list = SMSIniGetProfileString("PARLEN", "AdminIPAddressList", "", 1024);
  s.user = SMSIniGetProfileString("PARLEN", "AdminUser", "", 100);
  s.password = Unscrambled(key, SMSIniGetProfileString("PARLEN", "AdminPassword", "", 1000));
  s.delete_password = ReadHandWrittenPassword(key, "AdminPasswordDelete");
  s.modify_password = ReadHandWrittenPassword(key, "AdminPasswordModify");
  return s;
}

bool IsAdminAddressAllowed(std::string_view address) {
  std::string list = SMSIniGetProfileString("PARLEN", "AdminIPAddressList", "", 1024);
  list.erase(std::remove_if(list.begin(), list.end(), [](char c) { return c == ' ' || c == '\t'; }),
             list.end());
  if (list.empty()) return true;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find_first_of(",;", pos);
    if (end == std::string::npos) end = list.size();
    std::string_view pattern(list.data() + pos, end - pos);
    // Empty patterns, as left by a trailing separator, are skipped. A list of nothing but
    // separators is not empty, however, and so admits nobody.
    if (!pattern.empty() && MatchIPv4Pattern(pattern, address)) return true;
    pos = end + 1;
  }
  return false;
}

// Basic authorization takes precedence; the URL parameters are read only when it yields neither
// name nor password, so the two sources are never mixed.
void GetRequestCredentials(std::string_view request, std::string& user, std::string& password) {
  user.clear();
  password.clear();
  GetBasicAuthorization(request, user, password);
  if (user.size() > 99) user.resize(99);
  if (password.size() > 99) password.resize(99);
  if (user.empty() && password.empty()) {
    GetUrlParameter(request, "User", user, 100);
    if (user.empty()) GetUrlParameter(request, "UserName", user, 100);
    GetUrlParameter(request, "Password", password, 100);
  }
}

// Any of the three passwords opens the site; which one was used decides later what the login may
// change. Unset passwords are skipped, since otherwise an empty password would match them.
bool IsAdminLoginValid(const AdminSettings& s, std::string_view user, std::string_view password) {
  if (s.user.empty() || !EqualsNoCase(s.user, user)) return false;
  for (const std::string* p : {&s.password, &s.delete_password, &s.modify_password}) {
    if (!p->empty() && EqualsNoCase(*p, password)) return true;
  }
  return false;
}

// On false the reply has already been sent and the caller must simply return. The address is
// tested before the login, so a client from elsewhere gets a 403 without a password prompt or a
// failed-login delay. *password is set only on success, and may be null when the caller has no use
// for it.
bool CheckAdminAccess(WebRequest& r, std::string* password) {
  if (!IsAdminAddressAllowed(r.client_address)) {
    DebugLogF(kTag, "Connection not allowed from %s...\n", r.client_address.c_str());
    Send(r,
         "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n\r\n<HTML><HEAD><TITLE>\r\n"
         "Connection not allowed\r\n</TITLE></HEAD><BODY>\r\nERROR:  Connection not allowed "
         "from " +
             HtmlEscape(r.client_address) + ".\r\n</BODY></HTML>\r\n");
    return false;
  }
  std::string user;
  std::string used;
  GetRequestCredentials(r.request, user, used);
  if (!IsAdminLoginValid(ReadAdminSettings(), user, used)) {
    // As for account logins, a browser's first request without a name is answered at once.
    if (!user.empty()) DelayFailedAdminLogin(r.client_address);
    SendAdminAuthRequired(r, kAdminRealm);
    return false;
  }
  ResetFailedAdminLogins(r.client_address);
  if (password) *password = used;
  return true;
}

// The realm goes between quotes unescaped, so it must not contain a quote itself.
void SendAdminAuthRequired(WebRequest& r, std::string_view realm) {
  Send(r, "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=\"" + std::string(realm) +
              "\"\r\n\r\n");
}

// Takes the password the login was made with. When AdminPasswordDelete is set to something else, a
// login with AdminPassword can view pages but fails this test; when it is unset, every valid login
// passes.
bool MayDeleteAccounts(const AdminSettings& s, std::string_view password) {
  return s.delete_password.empty() || EqualsNoCase(s.delete_password, password);
}

bool MayModifyAccounts(const AdminSettings& s, std::string_view password) {
  return s.modify_password.empty() || EqualsNoCase(s.modify_password, password);
}

// Accepts ".png", "png" or a complete type, which is returned unchanged. The built-in table comes
// first, so TOLVEXTYPE.INI can add types but not override those; then comes the system list, and
// an extension unknown to all of them gives "application/" plus its name.
std::string GetContentTypeForExtension(std::string_view extension) {
  if (extension.find('/') != std::string_view::npos) return std::string(extension);
  std::string dotted(extension);
  if (dotted.empty() || dotted[0] != '.') dotted.insert(0, ".");
  for (const KnownType& known : kKnownTypes) {
    if (EqualsNoCase(known.extension, dotted)) return std::string(known.type);
  }
  std::string type = quendal::IniGetString(GetRealProgramDirectory() + "TOLVEXTYPE.INI",
                                           "Extensions", dotted, "", 150);
  if (!type.empty()) return type;
  type = SystemMimeType(std::string_view(dotted).substr(1));
  if (!type.empty()) return type;
  return "application/" + dotted.substr(1);
}

// Ends in a slash, so callers append a file name directly.
std::string GetAdminTemplateDirectory() {
  return GetRealProgramDirectory() + "WEBADMIN/";
}

// Appends to body without clearing it, and returns false only when the template cannot be opened.
// Each line goes through block markers first, then lists, then the page-wide values.
bool FillPageTemplate(const std::string& path, const PageFill& fill, std::string& body) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  bool crlf = true;
  std::string skip_until;  // the end marker of a block being dropped
  std::string line;
  // Applied to list copies as well as plain lines, so page-wide tokens also work inside a repeated
  // line.
  auto emit = [&](std::string text) {
    for (const auto& [token, value] : fill.values) {
      ReplaceTokenHtmlEscaped(text, token, value, kReplacedLineLimit);
    }
    body += text;
    if (crlf) body += "\r\n";
  };
  while (ReadFileLine(fd.get(), line, kTemplateLineLimit)) {
    // While a block is being dropped only its own end marker is looked for; other markers inside
    // it have no effect. A missing end marker drops the rest of the template.
    if (!skip_until.empty()) {
      if (FindNoCase(line, skip_until) != kNotFound) skip_until.clear();
      continue;
    }
    // Marker lines are removed whole, so any text beside a marker is lost. Between the two markers
    // lines are joined without breaks.
    if (FindNoCase(line, "@@BeginNoCrlf@@") != kNotFound) {
      crlf = false;
      continue;
    }
    if (FindNoCase(line, "@@EndNoCrlf@@") != kNotFound) {
      crlf = true;
      continue;
    }
    bool marker = false;
    for (const auto& [name, shown] : fill.blocks) {
      if (FindNoCase(line, "@@Begin" + name + "@@") != kNotFound) {
        // For a block that is shown, only its two marker lines vanish and the lines between are
        // handled normally.
        if (!shown) skip_until = "@@End" + name + "@@";
        marker = true;
        break;
      }
      if (FindNoCase(line, "@@End" + name + "@@") != kNotFound) {
        marker = true;
        break;
      }
    }
    if (marker) continue;
    const PageList* list = nullptr;
    // The first list whose token occurs in the line is used, so a line can repeat for one list
    // only. A list without items makes the line disappear.
    for (const PageList& candidate : fill.lists) {
      if (FindNoCase(line, candidate.token) != kNotFound) {
        list = &candidate;
        break;
      }
    }
    if (!list) {
      emit(line);
      continue;
    }
    for (const PageListItem& item : list->items) {
      std::string copy = line;
      for (const auto& [token, value] : item.values) {
        ReplaceTokenHtmlEscaped(copy, token, value, kReplacedLineLimit);
      }
      if (item.selected) {
        // Both spellings are covered: with a value, <OPTION VALUE="3"> becomes <OPTION SELECTED
        // VALUE="3">. Only this item's copy changes, leaving the line intact for the next item.
        ReplaceToken(copy, "<OPTION VALUE=", "<OPTION SELECTED VALUE=", kReplacedLineLimit);
        ReplaceToken(copy, "<OPTION>", "<OPTION SELECTED>", kReplacedLineLimit);
      }
      emit(std::move(copy));
    }
  }
  return true;
}

void SendAdminPage(WebRequest& r, std::string_view template_name, const PageFill& fill) {
  std::string body;
  // The page is built completely before anything is sent, so a missing template can still be
  // answered with a 404.
  if (!FillPageTemplate(GetAdminTemplateDirectory() + std::string(template_name), fill, body)) {
    DebugLogF(kTag, "Not found:  %s%.*s", GetAdminTemplateDirectory().c_str(),
              static_cast<int>(template_name.size()), template_name.data());
    Send(r, kNotFoundReply);
    return;
  }
  std::string out(kPageHeader);
  out += body;
  Send(r, out);
}

void ShowAdminIndexPage(WebRequest& r) {
  PageFill fill;
  fill.values = {{"@@PostURL@@", "/ADMIN"}, {"@@QuitURL@@", "/"}};
  SendAdminPage(r, "INDEX.HTM", fill);
}

void SetAdminCommandTimeoutForTests(int milliseconds) {
  g_command_timeout_ms = milliseconds;
}

void ProcessAdminRequest(WebRequest& r) {
  // Comes before any choice of target, so commands and static files need the login just as the
  // pages do.
  if (!CheckAdminAccess(r, nullptr)) return;
  const bool post = StartsWithNoCase(r.request, "POST ");
  std::string_view target = r.path;
  if (TargetIs(target, "/ADMIN/USERS")) {
    if (post) {
      ProcessAdminRequestPostUsers(r);
    } else {
      ProcessAdminRequestUsers(r, "", "");
    }
  } else if (TargetIs(target, "/ADMIN/SMSUSERS")) {
    if (post) {
      ProcessAdminRequestPostSMSUsers(r);
    } else {
      ShowSmsAccountListPage(r, -1, "", "");
    }
  } else if (TargetIs(target, "/ADMIN/LOGFILES")) {
    ShowLogFilesPage(r);
  } else if (TargetIs(target, "/ADMIN/STATUS")) {
    ShowStatusPage(r);
  } else if (TargetIs(target, "/ADMIN/XMLSTATUS")) {
    ShowXmlStatus(r);
  } else if (TargetIs(target, "/ADMIN") || TargetIs(target, "/ADMIN/")) {
    if (post) {
      ProcessAdminRequestPostIndex(r);
    } else {
      ShowAdminIndexPage(r);
    }
  } else if (StartsWithNoCase(target, "/ADMIN/")) {
    // Drops the 7 characters of "/ADMIN/": "/ADMIN/logo.gif" passes on "logo.gif", with any query
    // still attached.
    ServeCommandOrFile(r, target.substr(7));
  } else {
    // "/ADMINX...": nothing of the admin folder.
    DebugLogF(kTag, "Not found:  %s", std::string(target).c_str());
    Send(r, kNotFoundReply);
  }
}
