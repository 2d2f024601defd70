/*
 * Finds, stores and reads the documents that describe what a phone can show. A profile URL is
 * answered from the local index when possible, and otherwise passes the table of failed fetches
 * and the host check before it is fetched, filed and added to the index; a User-Agent text can
 * lead to a file through the operator's map instead. The readers work on the profile as plain text
 * by searching for element names, without an XML parser. Types from Accept headers and from
 * profile lists are appended to a vector of the caller, which IsContentTypeAccepted then tests.
 * The failure table is the only state shared in memory and has its own lock.
 */
#include "relay/adapt/device_profiles.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>

#include "http/http_client.h"
#include "platform/file_io.h"
#include "platform/modes.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/queue_file.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_settings.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace {

constexpr size_t kMaxProfileBytes = 1u << 20;
// Measured on the steady clock, so setting the system time neither shortens nor stretches the
// pause.
constexpr auto kFailedFetchPause = std::chrono::minutes(10);
constexpr int kFetchSeconds = 120;

// Guards the table returned by FailedFetches and is held only for a lookup or a change, not during
// a fetch. Two threads may therefore fetch the same URL at once; FileProfile copes with the name
// clash.
std::mutex g_failed_lock;
std::map<std::string, std::chrono::steady_clock::time_point>& FailedFetches() {
  static auto* failed = new std::map<std::string, std::chrono::steady_clock::time_point>();
  return *failed;
}

// An entry past its pause is removed when it is looked up, so the URL gets a new try. A failure at
// 12:00 blocks the URL until 12:10.
bool RecentlyFailed(const std::string& url) {
  std::lock_guard<std::mutex> lock(g_failed_lock);
  auto& failed = FailedFetches();
  auto it = failed.find(url);
  if (it == failed.end()) return false;
  if (std::chrono::steady_clock::now() - it->second < kFailedFetchPause) return true;
  failed.erase(it);
  return false;
}

void NoteFailed(const std::string& url) {
  std::lock_guard<std::mutex> lock(g_failed_lock);
  auto& failed = FailedFetches();
  // An endless stream of distinct bad URLs must not grow the table without bound.
  if (failed.size() >= 10000) failed.clear();
  // A repeated failure overwrites the old time and starts the pause anew.
  failed[url] = std::chrono::steady_clock::now();
}

bool IsFile(const std::string& path) {
  platform::FileInfo info = platform::StatPath(path);
  return info.exists && !info.is_dir;
}

bool PrivateV4(uint32_t ip) {
  const uint32_t a = ip >> 24, b = (ip >> 16) & 0xFF;
  return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b < 32) || (a == 192 && b == 168) ||
         (a == 100 && b >= 64 && b < 128) || a >= 224;
}

// The URL's host, when the URL is http(s) and names a host; empty otherwise.
std::string UrlHost(std::string_view url) {
  std::string_view rest;
  if (StartsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else if (StartsWithNoCase(url, "https://")) {
    rest = url.substr(8);
  } else {
    return {};
  }
  // The authority part ends at the first of these; without one, the whole rest is taken.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 address holds colons itself, so it must be taken from its brackets before the port is
  // cut: "[::1]:8080" gives "::1". A missing "]" gives no host.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// Profiles come from the phone maker's public servers; a phone must not make the relay reach
// into its own network.
bool ProfileUrlAllowed(std::string_view url) {
  const std::string host = UrlHost(url);
  if (host.empty()) return false;
  // Placed after the host test, so the setting lifts the address rules but not the need for an
  // http(s) URL with a host.
  if (IsYes(TolvexIniGetProfileString("TOLVEX", "UAProfAllowPrivateHosts", "No", 10))) return true;
  if (EqualsNoCase(host, "localhost")) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // A name that does not resolve is refused, since there is no address to judge.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  bool allowed = list != nullptr;
  // Looks at every address of the name; a single private one refuses the URL, because a connection
  // could use any of them.
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      if (PrivateV4(ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr))) {
        allowed = false;
      }
    } else if (a->ai_family == AF_INET6) {
      const in6_addr& ip = reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
      // A mapped address carries an IPv4 address inside IPv6 and would slip past PrivateV4, so the
      // whole form is refused. The mask 0xFE lets one comparison cover the unique local prefixes
      // FC and FD.
      if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip) || IN6_IS_ADDR_LINKLOCAL(&ip) ||
          IN6_IS_ADDR_V4MAPPED(&ip) || (ip.s6_addr[0] & 0xFE) == 0xFC) {
        allowed = false;
      }
    }
  }
  ::freeaddrinfo(list);
  return allowed;
}

// The URL's last path segment cut to safe file-name bytes; empty when nothing is left.
std::string ProfileFileName(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string name;
  for (char c : path.substr(slash + 1)) {
    // Other bytes are dropped, not replaced: "ab%20c.xml" becomes "ab20c.xml". Two URLs can thus
    // yield one name, which FileProfile resolves.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') name += c;
  }
  // An empty result is no error; it makes FileProfile choose a unique name.
  if (name.empty() || name == "." || name == ".." || name[0] == '.') return {};
  if (name.size() > 200) name.resize(200);
  return name;
}

// Writes body under name in dir, or a unique name when that is taken; the name used or empty.
std::string FileProfile(const std::string& dir, const std::string& name, std::string_view body) {
  if (!name.empty() && !platform::StatPath(dir + name).exists) {
    platform::WholeFileOptions options;
    // Another thread can create the name after the check above. Without replacing, the write then
    // fails and the unique name below is used, so no other profile is overwritten.
    options.replace_existing = false;
    if (platform::WriteWholeFile(dir + name, body, options)) return name;
  }
  PendingQueueFile file = CreateUniqueFile(dir, "xml");
  if (!file.valid()) return {};
  const std::string path = file.path();
  if (!CommitQueueFile(file, body)) return {};
  // Returns the bare name, as the index stores names without a directory and its reader ignores
  // values with a slash.
  return platform::BaseNameOf(path);
}

}  // namespace

std::string UaProfDirectory() {
  std::string dir = GetProgramDataDirectory() + "UAPROF/";
  platform::MakeDirectories(dir);
  return dir;
}

void ForgetFailedUaProfFetchesForTests() {
  std::lock_guard<std::mutex> lock(g_failed_lock);
  FailedFetches().clear();
}

// An INI key ends at its first "=", so a URL with a query could not be a key as it stands:
// "p?id=7" is stored as "p?id\x3D7".
std::string EscapeIniKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '=') {
      out += "\\x3D";
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeIniKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 4) == "\\x3D") {
      out += '=';
      // With the loop's own step this passes all four characters of the escape.
      i += 3;
    } else {
      out += key[i];
    }
  }
  return out;
}

// The order of the steps matters: a local copy is used even when a later fetch failed, and the
// failure table is asked before the host check, which may wait for a name lookup.
std::string GetLocalUaProfFile(std::string_view url_text) {
  DebugLog("GetLocalUaProfFile", "Profile:");
  DebugLog("GetLocalUaProfFile", url_text);
  const std::string url(url_text);
  const std::string dir = UaProfDirectory();
  const std::string ini = dir + "UAPROF.INI";
  const std::string key = EscapeIniKey(url);
  // A key may hold neither a line break nor the section bracket the INI reader stops at.
  for (char c : key) {
    if (static_cast<unsigned char>(c) < 0x20) return {};
  }
  std::string listed = quendal::IniGetString(ini, "LocalProfile", key, "", 260);
  // The value must be a plain name, so an entry cannot lead out of the folder. When its file is
  // gone, the profile is fetched again and the entry rewritten.
  if (!listed.empty() && listed.find('/') == std::string::npos && IsFile(dir + listed)) {
    return dir + listed;
  }
  if (RecentlyFailed(url)) {
    DebugLog("GetLocalUaProfFile", "Recent fetch of this profile failed; not tried again yet");
    return {};
  }
  if (!ProfileUrlAllowed(url)) {
    DebugLog("GetLocalUaProfFile", "Profile URL is not an http(s) URL of a public host");
    // Refused URLs are noted too, so a phone that repeats one does not cause a name lookup each
    // time.
    NoteFailed(url);
    return {};
  }
  const std::string proxy = TolvexIniGetProfileString("TOLVEX", "UAProfProxy", "", 250);
  HttpClientOptions options = RelayHttpOptions();
  // A redirect could lead anywhere; profiles are fetched from where the phone says only.
  options.max_redirect_depth = 1;
  HttpFetchResult result;
  const bool fetched = RetrieveURL(url, proxy, result, 0, false, nullptr, kFetchSeconds, options);
  std::string_view body;
  // The response holds headers and body together. The length test keeps substr from throwing on a
  // header length beyond the data.
  if (fetched && result.header_length <= result.response.size()) {
    body = std::string_view(result.response).substr(result.header_length);
  }
  if (!fetched || body.empty() || body.size() > kMaxProfileBytes) {
    DebugLogF(
        "GetLocalUaProfFile", "Cannot fetch profile: %s",
        fetched ? (body.empty() ? "empty body" : "larger than 1 MB") : result.error_text.c_str());
    NoteFailed(url);
    return {};
  }
  std::string name = FileProfile(dir, ProfileFileName(url), body);
  // A failure to store locally is not held against the URL; the next request fetches it again.
  if (name.empty()) return {};
  // Written last, so the index names the file only once it has been stored.
  quendal::IniWriteString(ini, "LocalProfile", key, name);
  return dir + name;
}

// Goes through the map twice, so a key found in the User-Agent wins over a "*" key wherever that
// stands in the section. A match without a usable file does not end the search. Keys are plain
// substrings: "Ab1" also matches "Ab12", and the first usable match wins.
std::string FindUaMapProfile(std::string_view user_agent) {
  const std::string dir = UaProfDirectory();
  const auto map = quendal::IniGetSection(dir + "UAMAP.INI", "UAMap");
  auto usable = [&](const std::string& value) {
    std::string v = value.substr(0, 499);
    if (v.empty() || v.find('/') != std::string::npos || !IsFile(dir + v)) return std::string();
    return dir + v;
  };
  for (const auto& [key, value] : map) {
    if (key.empty() || key[0] == '*') continue;
    if (FindNoCasePlain(user_agent, key) == std::string_view::npos) continue;
    if (std::string path = usable(value); !path.empty()) return path;
  }
  for (const auto& [key, value] : map) {
    if (key.empty() || key[0] != '*') continue;
    if (std::string path = usable(value); !path.empty()) return path;
  }
  return {};
}

void ParseAcceptHeaderToArray(std::string_view request, std::vector<std::string>& list,
                              size_t maximum) {
  size_t end = request.find("\r\n\r\n");
  if (end == std::string_view::npos) end = request.find("\n\n");
  // Keeps the line break after the last header, and leaves the body out so that text there cannot
  // pass for a header.
  std::string_view head = end == std::string_view::npos ? request : request.substr(0, end + 2);
  size_t pos = 0;
  while ((pos = FindNoCasePlain(head, "Accept:", pos)) != std::string_view::npos) {
    // Only a header name at a line's start counts (not Accept-Charset: or X-Accept:).
    if (pos != 0 && head[pos - 1] != '\n') {
      pos += 7;
      continue;
    }
    size_t p = pos + 7;
    while (p < head.size()) {
      const unsigned char c = static_cast<unsigned char>(head[p]);
      if (c == '\r' || c == '\n') {
        // A folded header goes on on the next line.
        size_t next = p;
        if (head[next] == '\r') ++next;
        if (next < head.size() && head[next] == '\n') ++next;
        if (next < head.size() && (head[next] == ' ' || head[next] == '\t')) {
          // Goes on at the blank that starts the folded line, which the next round skips like any
          // other.
          p = next;
          continue;
        }
        break;
      }
      if (c <= ' ' || c == ',') {
        ++p;
        continue;
      }
      if (c == ';') {
        while (p < head.size() && head[p] != ',' && static_cast<unsigned char>(head[p]) >= ' ') ++p;
        continue;
      }
      size_t start = p;
      while (p < head.size() && static_cast<unsigned char>(head[p]) > ' ' && head[p] != ',' &&
             head[p] != ';') {
        ++p;
      }
      // A longer item is cut to 500 bytes, but p already stands behind all of it, so its tail is
      // not read as a second type.
      std::string item(head.substr(start, std::min<size_t>(p - start, 500)));
      if (list.size() < maximum) {
        DebugLog("ParseAcceptHeaderToArray", item);
        list.push_back(std::move(item));
      }
    }
    // The search resumes behind this header, which lets several Accept headers add to one list.
    pos = p;
  }
}

bool IsContentTypeAccepted(std::string_view type, const std::vector<std::string>& list) {
  if (list.empty()) return true;
  for (const std::string& entry : list) {
    if (EqualsNoCase(entry, type)) return true;
    if (!entry.empty() && entry[0] == '*') return true;
    size_t star = entry.find('*');
    if (star != std::string::npos &&
        StartsWithNoCase(type, std::string_view(entry).substr(0, star))) {
      return true;
    }
  }
  return EqualsNoCase(type, "text/plain");
}

bool IsXmlClosingTag(std::string_view text, std::string_view name) {
  if (text.substr(0, 2) != "</") return false;
  std::string_view rest = text.substr(2);
  if (StartsWithNoCase(rest, name)) return true;
  // Allows for a namespace prefix, as in "</prf:CcppAccept>". Only the first colon before ">"
  // counts.
  for (size_t i = 0; i < rest.size() && rest[i] != '>'; ++i) {
    if (rest[i] == ':') return StartsWithNoCase(rest.substr(i + 1), name);
  }
  return false;
}

// Searching for the name with ">" finds "<prf:ScreenSize>" whatever the prefix, but not a tag with
// attributes after the name. The result can equal the size of the profile when nothing follows, so
// callers must test it before reading.
size_t FindProfileElement(std::string_view profile, std::string_view name) {
  const std::string needle = std::string(name) + ">";
  size_t pos = FindNoCasePlain(profile, needle);
  if (pos == std::string_view::npos) return pos;
  pos += needle.size();
  while (pos < profile.size() && static_cast<unsigned char>(profile[pos]) <= ' ') ++pos;
  return pos;
}

namespace {

// Moves pos past all digits, even when the number is too big, so the caller can read on behind it.
// The value stops growing once it reaches 32 bits' limit, which keeps the 64-bit sum from
// overflowing: "5000000000" gives 4294967295.
uint32_t DigitsAt(std::string_view text, size_t& pos) {
  uint64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (value < 0xFFFFFFFFu) value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
    ++pos;
  }
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

}  // namespace

// A result of 0 can mean a missing element, a value without digits or a real 0.
uint32_t GetProfileNumber(std::string_view profile, std::string_view name) {
  size_t pos = FindProfileElement(profile, name);
  if (pos == std::string_view::npos) return 0;
  return DigitsAt(profile, pos);
}

bool GetProfileFlag(std::string_view profile, std::string_view name, bool when_absent) {
  size_t pos = FindProfileElement(profile, name);
  if (pos == std::string_view::npos) return when_absent;
  // Only the first letter decides, so an element that is present but empty counts as on.
  return !(pos < profile.size() && (profile[pos] == 'N' || profile[pos] == 'n'));
}

// Walks the value and keeps the text between tags: "<li>image/gif</li>" adds "image/gif". Without
// the closing tag it reads to the end of the profile. The list is added to and not cleared, and
// true only says that the element was found.
bool GetProfileList(std::string_view profile, std::string_view element, std::string_view end_name,
                    std::vector<std::string>& list, size_t maximum, std::string_view tag) {
  size_t pos = FindProfileElement(profile, element);
  if (pos == std::string_view::npos) return false;
  while (pos < profile.size()) {
    while (pos < profile.size() && static_cast<unsigned char>(profile[pos]) <= ' ') ++pos;
    if (pos >= profile.size()) break;
    if (IsXmlClosingTag(profile.substr(pos), end_name)) break;
    if (profile[pos] == '<') {
      // Every "<" inside the tag needs a ">" of its own before the tag ends.
      int depth = 0;
      for (; pos < profile.size(); ++pos) {
        if (profile[pos] == '<') {
          ++depth;
        } else if (profile[pos] == '>' && --depth == 0) {
          ++pos;
          break;
        }
      }
      continue;
    }
    size_t start = pos;
    // A control byte ends the run as "<" does, so text broken over two lines becomes two entries.
    // At least one byte is taken here, as blanks and "<" were dealt with above; the outer loop
    // thus always moves on.
    while (pos < profile.size() && static_cast<unsigned char>(profile[pos]) >= 32 &&
           profile[pos] != '<') {
      ++pos;
    }
    std::string run(profile.substr(start, std::min<size_t>(pos - start, 2047)));
    while (!run.empty() && static_cast<unsigned char>(run.back()) <= ' ') run.pop_back();
    if (!run.empty() && list.size() < maximum) {
      DebugLog(tag, run);
      list.push_back(std::move(run));
    }
  }
  return true;
}

void GetUaProfScreenSize(std::string_view profile, uint32_t* width, uint32_t* height) {
  *width = 0;
  *height = 0;
  auto read = [&](std::string_view name) {
    *width = 0;
    *height = 0;
    size_t pos = FindProfileElement(profile, name);
    if (pos == std::string_view::npos) return false;
    *width = DigitsAt(profile, pos);
    // The "x" must follow the digits directly: "176x208" gives 176 and 208, while "176 x 208"
    // leaves the height 0 and makes the read fail.
    if (pos < profile.size() && (profile[pos] == 'x' || profile[pos] == 'X')) ++pos;
    *height = DigitsAt(profile, pos);
    return *width != 0 && *height != 0;
  };
  const bool screen_first = RelaySettingsRecord().convert_scale_to_screen;
  const char* first = screen_first ? "ScreenSize" : "MmsMaxImageResolution";
  const char* second = screen_first ? "MmsMaxImageResolution" : "ScreenSize";
  if (read(first)) return;
  // A size with only one number counts as not found, and the lines below clear the half that was
  // read.
  if (read(second)) return;
  *width = 0;
  *height = 0;
}
