/*
 * Answers HTTP fetches of stored messages, their parts and pages. ServeStoredFile decodes the
 * path, expands the compact form, checks the recipient against the message's record, opens the
 * file, adapts it to the phone and sends it whole, as a range or as a 304. One descriptor is
 * carried through adaptation, measuring and sending, so the size is read only after adaptation. An
 * answer that counts as a completed delivery marks the recipient as retrieved, and that step also
 * supplies the sender for the activity line. The only state requests share here is the pause set
 * for tests.
 */
#include "relay/mm1/retrieval.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <vector>

#include "http/http_client.h"
#include "http/http_message.h"
#include "http/request_parameters.h"
#include "mms/mms_file_rewrite.h"
#include "mms/mms_tokens.h"
#include "mms/stored_mms_response.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/path_case.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "relay/adapt/device_profiles.h"
#include "relay/adapt/media_converters.h"
#include "relay/adapt/mms_adaptation.h"
#include "relay/core/address_match.h"
#include "relay/core/relay_headers.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_text.h"
#include "relay/core/stored_message.h"
#include "relay/mm1/submitter_identity.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/stop_flag.h"
#include "text/date_format.h"
#include "text/text_compare.h"
#include "wap/wsp_headers.h"

namespace {

constexpr char kTag[] = "ProcessRetrieveRequest";
constexpr int kRefusalPauseMs = 5000;
// Decoding stops at this many characters and cuts the rest without refusing the request. The query
// counts too, because it is split off only after decoding.
constexpr size_t kMaxRequestPath = 260;
constexpr size_t kRangePiece = 1024;
// Pages read whole for the recipient's number; larger files are not pages.
constexpr size_t kMaxPage = 4u << 20;

// Zero selects kRefusalPauseMs. It is atomic because connection threads may read it while a test
// sets it.
std::atomic<int> g_refusal_pause_ms{0};

bool IsHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool IsAlnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// Only for characters IsHex has accepted. Setting bit 0x20 folds upper case to lower, so 'B'
// becomes 'b' and gives 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The request path decoded; false when it names a byte no file name holds.
bool DecodeRequestPath(std::string_view target, std::string& path) {
  if (!target.empty() && target[0] == '/') target.remove_prefix(1);
  path.clear();
  for (size_t i = 0; i < target.size() && path.size() < kMaxRequestPath; ++i) {
    const char c = target[i];
    // A raw space or control byte ends the target; an encoded space (%20) is kept as part of the
    // name.
    if (static_cast<unsigned char>(c) <= 0x20) break;
    // Each escape is decoded once, so "%252E" becomes "%2E" and not a dot. An incomplete escape,
    // such as "%2" at the end, stays as it is.
    if (c == '%' && i + 2 < target.size() && IsHex(target[i + 1]) && IsHex(target[i + 2])) {
      const char decoded =
          static_cast<char>(HexValue(target[i + 1]) * 16 + HexValue(target[i + 2]));
      // A control byte inside a name (a NUL above all) would cut the name the system opens.
      if (static_cast<unsigned char>(decoded) < 0x20) return false;
      path += decoded;
      i += 2;
    } else {
      path += c;
    }
  }
  return true;
}

std::string ConnectionLine(const RelayRequest& req) {
  return req.keep_alive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
}

const char* Version(const RelayRequest& req) {
  return req.http11 ? "HTTP/1.1" : "HTTP/1.0";
}

bool Send(const RelayRequest& req, std::string_view text) {
  return SendData(req.sock, req.session, text);
}

// Writes one debug line for each header line and skips the empty one that ends the head. After a
// last line without CRLF, pos lands past the end and stops the loop.
void LogHead(const std::string& head) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos) eol = head.size();
    if (eol > pos) DebugLog(kTag, std::string_view(head).substr(pos, eol - pos));
    pos = eol + 2;
  }
}

// The record a file belongs to: a file at or below a store id (YYYYMMDD/HH/XXXXXXXX) is checked
// against that message's record; any other file against the record beside it.
std::string RecordFor(const std::string& relative) {
  // A store id is 20 characters long, and the next character must not be a letter or digit, or a
  // longer name would pass for an id. An id followed by ".mms" or by "/part.jpg" leads to the same
  // record, the id plus ".INI".
  bool store_id = relative.size() >= 20 && relative[8] == '/' && relative[11] == '/' &&
                  (relative.size() == 20 || !IsAlnum(relative[20]));
  for (size_t i = 0; store_id && i < 20; ++i) {
    if (i == 8 || i == 11) continue;
    // The date and hour must be decimal digits; the last eight characters may be hexadecimal.
    store_id =
        i < 11 ? std::isdigit(static_cast<unsigned char>(relative[i])) != 0 : IsHex(relative[i]);
  }
  if (store_id) return relative.substr(0, 20) + ".INI";
  const size_t slash = relative.rfind('/');
  const size_t dot = relative.rfind('.');
  // A dot before the last slash belongs to a directory, not to the file name. So "pages/a.wml"
  // gives "pages/a.INI", while "v1.2/a" gives "v1.2/a.INI".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return relative + ".INI";
  }
  return relative.substr(0, dot) + ".INI";
}

// Compares the text with each IPv4 interface address of this host. If the interfaces cannot be
// listed, anything outside 127.* counts as not local.
bool IsLocalAddress(const std::string& address) {
  if (address.compare(0, 4, "127.") == 0) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    found = address == text;
  }
  ::freeifaddrs(list);
  return found;
}

std::string LastSix(std::string_view text) {
  return std::string(text.size() > 6 ? text.substr(text.size() - 6) : text);
}

// The number a believed MSISDN header gives ends like the recipient's.
bool MsisdnHeaderMatches(const RelayRequest& req, const std::string& recipient) {
  const RelaySettings& s = RelaySettingsRecord();
  // The header counts only when the peer is a trusted source; from any other peer it is not even
  // parsed.
  if (s.msisdn_header.empty() || !IsTrustedMsisdnSource(req.peer)) return false;
  std::string number;
  // Only the request head is searched, so that text in a body cannot pass for the header. A
  // header_length of zero means the whole request is searched.
  const std::string_view head =
      std::string_view(req.request)
          .substr(0, req.header_length ? req.header_length : std::string_view::npos);
  if (!ParseMsisdnHeader(head, s.msisdn_header, number, 500)) return false;
  MakeInternationalNumber(number);
  if (number.empty()) return false;
  // Comparing the last six digits lets a number with a country code match its local form. Numbers
  // shorter than six digits are compared whole.
  return EqualsNoCase(LastSix(number), LastSix(recipient));
}

// The access check; true when the fetch may go on.
bool AccessAllowed(const RelayRequest& req, const std::string& data, const std::string& relative,
                   const std::string& recipient, bool has_recipient) {
  const RelaySettings& s = RelaySettingsRecord();
  // The check applies only when the setting asks for it and the file has a record. A page without
  // a record beside it belongs to no recipient and is served to anyone.
  if (!s.msisdn_match_required_for_receive) return true;
  const std::string record_relative = RecordFor(relative);
  std::string ini = platform::ResolvePathNoCase(data, record_relative);
  if (ini.empty()) return true;
  DebugLog(kTag, ini);
  // The relay's own components fetch from this host without a recipient.
  const std::string own = TolvexIniGetProfileString("TOLVEX", "IPAddress", "127.0.0.1", 100);
  // The peer must equal the configured address, and that address must really belong to this host,
  // so a setting that names another machine does not open this way in.
  if ((!has_recipient || recipient.empty()) && EqualsNoCase(req.peer, own) &&
      IsLocalAddress(req.peer)) {
    return true;
  }
  bool allowed = false;
  // The recipient comes from the URL and becomes a key name in the INI lookup, so characters with
  // a meaning in INI files are ruled out first. A non-empty status shows that the recipient is
  // listed in the message's record.
  if (!recipient.empty() && recipient.find_first_of("=[]\r\n") == std::string::npos &&
      !quendal::IniGetString(ini, "Recipient Status", recipient, "", 51).empty()) {
    DebugLog(kTag, "got recipient match");
    allowed = true;
    // The header is a further condition on top of the recipient match and cannot replace it.
    if (s.msisdn_header_required_for_receive) {
      DebugLog(kTag, "MSISDNHeaderRequiredForReceive=Yes");
      if (!MsisdnHeaderMatches(req, recipient)) {
        DebugLog(kTag, "MSISDN Header required for authentication to allow message delivery");
        allowed = false;
      }
    }
  }
  if (!allowed) {
    DebugLogF(kTag, "MSISDN does not match message recipient %s", recipient.c_str());
  }
  return allowed;
}

// Refused paths, failed access checks and missing files all get this same answer, so the status
// does not tell which of them it was.
void SendNotFound(const RelayRequest& req, const std::string& recipient,
                  const std::string& request_path) {
  std::string text = std::string(Version(req)) + " 404 Not Found\r\nContent-Length: 0\r\n" +
                     ConnectionLine(req) + "\r\n";
  LogHead(text);
  Send(req, text);
  LogActivity("MMSRETRIEVE", req.peer, "", recipient, request_path, "FAILED", 0);
}

// The Back link sends a GET for the same path with the recipient as id, which leads back to the
// page replied from. Both values come from the request and are escaped before they enter the
// markup.
void SendWebViewReplyPage(const RelayRequest& req, const std::string& request_path,
                          const std::string& recipient, bool sent) {
  std::string page =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\"\r\n"
      "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
      "<wml>\r\n";
  page += sent ? "<card title=\"Reply Sent\">\r\n" : "<card title=\"Reply Not Sent\">\r\n";
  page += "<p>\r\n";
  page += sent ? "Reply Sent<br/><br/>\r\n"
               : "Error sending reply.  Recipient may have exceeded message quota.<br/><br/>\r\n";
  page += "<anchor>Back\r\n";
  page +=
      "<go href=\"/" + HtmlEscape(request_path) + "\" method=\"get\" accept-charset=\"utf-8\">\r\n";
  page += "<postfield name=\"id\" value=\"" + HtmlEscape(recipient) + "\"/>\r\n";
  page += "</go>\r\n</anchor><br/>\r\n</p>\r\n</card>\r\n</wml>\r\n";
  std::string head =
      std::string(Version(req)) + " 200 OK\r\n" + ConnectionLine(req) +
      "Content-Type: text/vnd.wap.wml\r\nContent-Length: " + std::to_string(page.size()) +
      "\r\n\r\n";
  LogHead(head);
  Send(req, head + page);
}

// Returns the whole header line without its CRLF, which callers add. The tag uses local time while
// Last-Modified uses UTC, so their hours may differ for the same file.
std::string ETagLine(int64_t write_time_ns) {
  platform::LocalTime t = platform::ToLocalTime(static_cast<time_t>(write_time_ns / 1000000000));
  char line[64];
  std::snprintf(line, sizeof line, "ETag: \"%04u%02u%02u%02u%02u%02u:0\"", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  return line;
}

// Compares to the second because HTTP dates carry no fraction, whereas the file's own time does.
bool SameSecond(const platform::LocalTime& a, const platform::LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

std::string ExtensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

// The local profile of the requesting phone, by its profile URL or its User-Agent.
std::string ProfileFile(const RelayRequest& req) {
  // A profile URL takes precedence over the User-Agent. When the URL's local file is missing the
  // result is empty, with no second try by User-Agent.
  const std::string url = relay::GetProfileHeader(req.request);
  std::string path;
  if (StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://")) {
    path = GetLocalUaProfFile(url);
  } else {
    path = FindUaMapProfile(relay::GetUserAgentHeader(req.request));
  }
  if (!path.empty() && !platform::StatPath(path).exists) path.clear();
  if (!path.empty()) DebugLog(kTag, path);
  return path;
}

}  // namespace

// A value of zero or less brings back the default pause.
void SetRetrievalRefusalPauseForTests(int milliseconds) {
  g_refusal_pause_ms = milliseconds;
}

// The 13 characters are two hex digits for the year since 2000, one for the month, one character
// each for day and hour, and eight hex digits of the file name. A path that starts with "1AC" thus
// means year 2026, month 12. The result holds "?id=", so the caller must split it again; an empty
// result means that the path is not in this form.
std::string ExpandCompactPath(std::string_view path, std::string_view query) {
  if (path.size() != 13) return {};
  for (size_t i = 0; i < 13; ++i) {
    // Day and hour exceed 15, the most one hex digit can hold, so positions 3 and 4 accept any
    // letter or digit.
    if (i == 3 || i == 4 ? !IsAlnum(path[i]) : !IsHex(path[i])) return {};
  }
  const int year = 2000 + HexValue(path[0]) * 16 + HexValue(path[1]);
  const int month = HexValue(path[2]);
  const int day = AlnumDigitValue(path[3]);
  const int hour = AlnumDigitValue(path[4]);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d/%02d/%.8s.mms?id=", year, month, day, hour,
                std::string(path.substr(5)).c_str());
  std::string expanded = text;
  if (!query.empty() && query[0] == 'I') {
    expanded += '+';
    query.remove_prefix(1);
  }
  expanded += std::string(query);
  return expanded;
}

// Three names are kept apart: path is what was asked for, full is the file found on disk, and
// relative is its name below the data directory. The access check, the content type and the
// delivery mark go by relative, while the bytes come from full.
void ServeStoredFile(RelayRequest& req) {
  const RelaySettings& settings = RelaySettingsRecord();
  const std::string data = GetTolvexDataDirectory();

  // The path.
  std::string path;
  const bool decodable = DecodeRequestPath(RelayRequestPath(req.request), path);
  // Names starting with URL.DB are treated as an empty path, so such a request gets index.htm or,
  // without one, a 404.
  if (StartsWithNoCase(path, "URL.DB")) path.clear();
  bool refused_path = !decodable;
  if (path.empty()) {
    if (platform::StatPath(data + "index.htm").exists) path = "index.htm";
  } else {
    // No climbing out in any spelling, nor through what removing such steps would leave.
    if (path.find("..") != std::string::npos) refused_path = true;
  }

  // The compact form of a notification's URL.
  std::string query;
  bool has_query = false;
  if (size_t q = path.find('?'); q != std::string::npos && !refused_path) {
    const std::string cut = path.substr(0, q);
    // An existing file of that name wins over the compact reading. The form is tried only when a
    // '?' follows the path.
    if (platform::ResolvePathNoCase(data, cut).empty()) {
      std::string expanded = ExpandCompactPath(cut, std::string_view(path).substr(q + 1));
      if (!expanded.empty()) {
        DebugLogF(kTag, "Converted request %s to %s", path.c_str(), expanded.c_str());
        path = std::move(expanded);
      }
    }
  }
  // Searched again because the expansion brings its own '?'. With the query "I45", path now ends
  // in ".mms?id=+45", which splits into the file name and the query "id=+45".
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    has_query = true;
    path.resize(q);
  }

  // The recipient and the reply text.
  std::string recipient, reply;
  bool has_recipient = false, has_reply = false;
  // The id must be the first parameter, and replytext must follow it directly.
  // "id=+45&replytext=Hi" gives recipient "+45" and reply "Hi"; the reply takes all the remaining
  // text, further '&' characters included.
  if (has_query && StartsWithNoCase(query, "id=")) {
    std::string_view rest = std::string_view(query).substr(3);
    const size_t end = rest.find_first_of("?&");
    recipient = std::string(rest.substr(0, end));
    has_recipient = true;
    if (end != std::string_view::npos && rest[end] == '&' &&
        StartsWithNoCase(rest.substr(end + 1), "replytext=")) {
      reply = std::string(rest.substr(end + 1 + 10));
      has_reply = true;
    }
  }

  // Works on references, so the answer and the log use recipient and path as they stand at the
  // time of the call.
  auto refuse = [&](bool pause) {
    if (pause) {
      const int ms = g_refusal_pause_ms.load();
      SleepUnlessStopping(ms > 0 ? ms : kRefusalPauseMs);
    }
    SendNotFound(req, recipient, path);
  };
  // Must stay ahead of the first disk lookup of path below; refused paths also skip the compact
  // form above.
  if (refused_path) return refuse(false);

  // The file as it is named on disk (names match without case); the record is checked for the
  // file, or for the name asked for when there is no such file.
  std::string full = path.empty() ? std::string() : platform::ResolvePathNoCase(data, path);
  // The cut relies on the resolved name starting with data exactly as it was passed in.
  std::string relative = full.empty() ? path : full.substr(data.size());
  // Placed before the reply and before any open, so that sending a reply needs the same right as
  // fetching the message.
  if (!AccessAllowed(req, data, relative, recipient, has_recipient)) return refuse(true);

  // A reply is not a fetch: it returns here without marking the message as retrieved.
  if (has_reply) {
    const bool sent = SendWebViewReply(relative, recipient, reply) != 0;
    SendWebViewReplyPage(req, relative, recipient, sent);
    return;
  }

  // A browser gets the HTML twin of a WAP page.
  if (EqualsNoCase(ExtensionOf(relative), ".WML")) {
    std::string accept;
    relay::GetHeaderFieldValue(req.request, "Accept", accept, req.request.size() + 16);
    // A request without an Accept header counts as a browser too. The twin needs no second access
    // check, because RecordFor drops the extension and both names lead to the same record.
    if (FindNoCasePlain(accept, "text/vnd.wap.wml") == std::string::npos) {
      const std::string htm = relative.substr(0, relative.size() - 4) + ".HTM";
      if (std::string found = platform::ResolvePathNoCase(data, htm); !found.empty()) {
        full = found;
        relative = found.substr(data.size());
      }
    }
  }

  // Opening. The message records hold every recipient's number: they are never served; nor is
  // an adapted copy by its own name, which would outlive an expired message.
  platform::UniqueFd file;
  // Tests relative, the name found on disk, so the exclusion holds however the request spelled the
  // name.
  if (!full.empty() && !EqualsNoCase(ExtensionOf(relative), ".INI") &&
      !EqualsNoCase(ExtensionOf(relative), ".ADP")) {
    file.reset(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  }
  if (!file.valid() && !path.empty() && !EqualsNoCase(ExtensionOf(path), ".INI")) {
    // Files not opened from the data directory are looked for under the program's own directory.
    // relative stays as it was, because cutting data.size() characters off a name under this root
    // would give a wrong name.
    const std::string fallback_root = GetRealProgramDirectory() + "TOLVEXDATA/";
    std::string fallback = platform::ResolvePathNoCase(fallback_root, path);
    if (!fallback.empty()) {
      file.reset(::open(fallback.c_str(), O_RDONLY | O_CLOEXEC));
      if (file.valid()) full = fallback;
    }
  }
  platform::FileInfo info;
  if (file.valid()) info = platform::StatFd(file.get());
  // Opening a directory for reading succeeds, so it has to be ruled out separately.
  if (!file.valid() || info.is_dir) {
    DebugLogF(kTag, "File not found %s", (data + path).c_str());
    return SendNotFound(req, recipient, path);
  }

  // 1, 2. The file's own time and type.
  const int64_t write_time_ns = info.write_time_ns;
  const time_t write_time = static_cast<time_t>(write_time_ns / 1000000000);
  const std::string etag = ETagLine(write_time_ns);
  const std::string extension = ExtensionOf(relative);
  std::string content_type = extension.empty()
                                 ? std::string("application/vnd.wap.mms-message")
                                 : mms::GetContentTypeForFile(platform::BaseNameOf(relative));
  if (content_type.size() > 1023) content_type.resize(1023);

  // 3. Adaptation to the phone.
  if (settings.convert_images) {
    const bool mms = EqualsNoCase(content_type, "application/vnd.wap.mms-message");
    const bool page = EqualsNoCase(content_type, "text/vnd.wap.wml") ||
                      EqualsNoCase(content_type, "text/vnd.wap.wmlscript") ||
                      EqualsNoCase(content_type, "text/html");
    // WML, WMLScript and HTML pages go out as stored. A message is adapted only when a profile
    // could be opened, while other content reaches its converter even without one, with -1 as the
    // descriptor.
    if (mms || !page) {
      const std::string profile_path = ProfileFile(req);
      platform::UniqueFd profile;
      if (!profile_path.empty()) profile.reset(::open(profile_path.c_str(), O_RDONLY | O_CLOEXEC));
      if (mms) {
        if (profile.valid()) AdaptStoredMessageForProfile(full, profile_path, file, profile.get());
      } else {
        ConvertWAPContentFileForUAProf(req.request, content_type, full, file,
                                       profile.valid() ? profile.get() : -1);
      }
      // Adaptation may have put another file behind the descriptor. Without this second look,
      // Content-Length and the range limits would describe the old one.
      info = platform::StatFd(file.get());
    }
  }
  const uint64_t size = info.size;

  // 4. A DRM message names its boundary.
  if (EqualsNoCase(content_type, "application/vnd.oma.drm.message")) {
    char first[1024];
    const ssize_t got = ::pread(file.get(), first, sizeof first, 0);
    // The first line of a multipart body is "--" and the boundary, so "--abc" followed by CRLF
    // gives "abc". The text goes into a response header and is therefore sanitized first.
    if (got > 2 && first[0] == '-' && first[1] == '-') {
      size_t end = 2;
      while (end < static_cast<size_t>(got) && first[end] != '\r' && first[end] != '\n') ++end;
      std::string boundary = SanitizeHeaderValue(std::string_view(first + 2, end - 2));
      content_type += "; boundary=\"" + boundary + "\"";
      if (content_type.size() > 1023) content_type.resize(1023);
    }
  }
  if (!req.head) DebugLogF(kTag, "Sending %s\r\n", full.c_str());

  const std::string last_modified = FormatHttpDate(platform::ToUtcTime(write_time));
  const std::string close_line = req.keep_alive ? "" : "Connection: close\r\n";
  bool served = false;  // the answer that marks the recipient went out whole

  std::string since;
  relay::GetHeaderFieldValue(req.request, "If-Modified-Since", since, 1024);
  std::string range;
  relay::GetHeaderFieldValue(req.request, "Range", range, 1024);
  // The dates must be equal; a later If-Modified-Since does not give a 304. This test comes before
  // Range, so a request with both headers can end here.
  if (!since.empty() && SameSecond(ParseHttpDate(since), platform::ToUtcTime(write_time))) {
    // 6. Not modified.
    std::string head = std::string(Version(req)) + " 304 Not Modified\r\n" + ConnectionLine(req) +
                       etag + "\r\n\r\n";
    LogHead(head);
    // A 304 counts as delivery, since the phone already holds the content; a HEAD request does
    // not.
    served = Send(req, head) && !req.head;
  } else if (StartsWithNoCase(range, "bytes=")) {
    // 7. A range.
    size_t p = 6;
    while (p < range.size() && !std::isdigit(static_cast<unsigned char>(range[p])) &&
           range[p] != '-') {
      ++p;
    }
    auto number = [&](bool& any) {
      uint64_t v = 0;
      any = false;
      while (p < range.size() && std::isdigit(static_cast<unsigned char>(range[p]))) {
        // The value stops growing once it reaches 2^40, so a long string of digits cannot overflow
        // 64 bits. The remaining digits are still consumed, which leaves p at the '-'.
        if (v < (1ull << 40)) v = v * 10 + static_cast<uint64_t>(range[p] - '0');
        any = true;
        ++p;
      }
      return v;
    };
    bool any_first = false, any_last = false;
    const uint64_t first = number(any_first);
    // An open range such as "bytes=100-" keeps this default and runs to the end of the file. The
    // zero case avoids wrapping below zero.
    uint64_t last = size == 0 ? 0 : size - 1;
    if (p < range.size() && range[p] == '-') {
      ++p;
      const uint64_t given = number(any_last);
      if (any_last) last = given;
    }
    // An empty file cannot satisfy any range. The end is cut to the file: with 5000 bytes,
    // "bytes=4000-9999" becomes 4000-4999 and a Content-Length of 1000.
    if (size > 0 && first < size && first <= last) {
      if (last > size - 1) last = size - 1;
      char lines[256];
      // Ends with the blank line that closes the head, so it has to be appended last.
      std::snprintf(lines, sizeof lines,
                    "Content-Range: bytes %llu-%llu/%llu\r\nContent-Length: %llu\r\n\r\n",
                    static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
                    static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(last - first + 1));
      std::string head = std::string(Version(req)) +
                         " 206 Partial Content\r\nContent-Type: " + content_type +
                         "\r\nLast-Modified: " + last_modified + "\r\n" + close_line +
                         "Date: " + FormatHttpDate(platform::UtcTimeNow()) +
                         "\r\nAccept-Ranges: bytes\r\n" + etag + "\r\n" + lines;
      LogHead(head);
      bool ok = Send(req, head);
      if (ok && !req.head) {
        char piece[kRangePiece];
        uint64_t at = first;
        while (ok && at <= last) {
          const size_t want = static_cast<size_t>(std::min<uint64_t>(kRangePiece, last - at + 1));
          const ssize_t got = ::pread(file.get(), piece, want, static_cast<off_t>(at));
          // The head has already promised a length, so a file that ends early makes the answer a
          // failure and not a short success.
          if (got <= 0) {
            ok = false;
            break;
          }
          if (!SendData(req.sock, req.session, piece, static_cast<size_t>(got))) {
            DebugLogF("SendAFile", "Error %08X (%u) sending response", static_cast<unsigned>(errno),
                      static_cast<unsigned>(errno));
            ok = false;
            break;
          }
          at += static_cast<uint64_t>(got);
          // The socket is tested between pieces only; after the last piece a peer that hangs up no
          // longer spoils the delivery.
          if (at <= last && !IsSocketAlive(req.sock)) ok = false;
        }
        // Only a range that reached the file's end delivers the message.
        served = ok && at > last && last == size - 1;
      }
    } else {
      std::string head =
          std::string(Version(req)) + " 416 Requested Range Exceeds File Size\r\n" + close_line;
      if (size > 0) {
        head +=
            "Content-Range: bytes 0-" + std::to_string(size) + "/" + std::to_string(size) + "\r\n";
      }
      head += "Accept-Ranges: bytes\r\n" + etag + "\r\nContent-Length: 0\r\n\r\n";
      LogHead(head);
      Send(req, head);
    }
  } else {
    // 8. The whole file.
    std::string head_start =
        std::string(Version(req)) + " 200 OK\r\nContent-Type: " + content_type +
        "\r\nLast-Modified: " + last_modified + "\r\n" + close_line + "Accept-Ranges: bytes\r\n" +
        etag + "\r\nDate: " + FormatHttpDate(platform::UtcTimeNow()) + "\r\n";
    // The length is filled in late because the branches differ: a page is counted after its number
    // is put in, the others by file size.
    auto head_for = [&](uint64_t length) {
      return head_start + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    const bool page =
        EqualsNoCase(content_type, "text/vnd.wap.wml") || EqualsNoCase(content_type, "text/html");
    // Handled before the branches that read the file; served stays false, so a HEAD request marks
    // nothing.
    if (req.head) {
      LogHead(head_for(size));
      // Pages above kMaxPage fall through to the plain send and keep their token unreplaced.
      Send(req, head_for(size));
    } else if (has_recipient && page && size <= kMaxPage) {
      std::string text;
      text.resize(static_cast<size_t>(size));
      const ssize_t got = size == 0 ? 0 : ::pread(file.get(), text.data(), text.size(), 0);
      text.resize(got > 0 ? static_cast<size_t>(got) : 0);
      mms::ReplaceToken(text, "@@msisdn@@", HtmlEscape(recipient), text.size() * 4 + 4096);
      // Must follow the replacement, which changes the length of the text.
      const std::string head = head_for(text.size());
      LogHead(head);
      served = Send(req, head + text);
    } else if (has_recipient && !recipient.empty() &&
               EqualsNoCase(content_type, "application/vnd.wap.mms-message")) {
      // The head announces the file's own size, so the version has to be set without changing the
      // length of the message.
      const uint8_t version = GetRecipientMmsVersion(relative, recipient);
      static const char* kNames[] = {"1.0", "1.1", "1.2", "1.3"};
      // Used for the log alone: 0x92 gives index 2, "1.2". The mask keeps the index inside the
      // table for any byte.
      DebugLog(kTag, kNames[(version - 0x90) & 3]);
      const std::string head = head_for(size);
      LogHead(head);
      served = mms::SendMMSFileSetVersion(req.sock, req.session, file.get(), head, version);
    } else {
      // The descriptor is rewound before SendAFile, since earlier steps may have moved its
      // position.
      const std::string head = head_for(size);
      LogHead(head);
      ::lseek(file.get(), 0, SEEK_SET);
      served = SendAFile(req.sock, req.session, file.get(), head);
    }
  }

  // 9. A message that reached the phone is marked as delivered.
  std::string sender;
  // Goes by relative, which names the stored message even when an adapted copy was sent. It has to
  // run before the logging below, because it fills in sender.
  if (served) MarkRecipientRetrieved(relative, recipient, &sender, &req.request);
  // After a failed send the connection is kept only if it was to be kept anyway and the socket
  // still lives.
  if (!served && !req.head) req.keep_alive = req.keep_alive && IsSocketAlive(req.sock);

  // 10. The activity line.
  std::string logged = recipient;
  if (!logged.empty()) NormalizePhoneNumber(sender, logged);
  // Logs the size of the whole file, also for a range or a 304, and only its low 32 bits, which is
  // what the field holds.
  LogActivity("MMSRETRIEVE", req.peer, sender, logged, relative, "OK",
              static_cast<uint32_t>(size & 0xFFFFFFFFu));
}
