/*
 * Sends queued WAP push requests to a push proxy gateway over HTTP or HTTPS, and separately builds
 * the header block of WSP push PDUs. The thread body repeats passes over the queue folder; a pass
 * claims a request file, parses its key lines, wraps the entry in a two-part multipart message
 * (XML control part, then the decoded content) and posts it over a new connection. A file is
 * removed only after a 2xx answer or when it has no phone number, so the folder itself is the
 * retry list. Settings are read again for each delivery.
 */
#include "relay/core/ppg_queue.h"

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <algorithm>
#include <cstdio>

#include "http/http_client.h"
#include "http/http_message.h"
#include "http/request_parameters.h"
#include "net/bind_address.h"
#include "net/socket_close.h"
#include "net/socket_send.h"
#include "net/tcp_connect.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_http.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/product_banner.h"
#include "runtime/stop_flag.h"
#include "text/password_scrambler.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"

namespace {

constexpr const char* kTag = "DeliverWAPPushViaPAP";
constexpr size_t kMaxLine = 1023;
constexpr size_t kMaxValue = 99;

// Keys are passed with their "=", so one key cannot match as the start of a longer one. The value
// is a view into line, and is left alone when the key does not match.
bool TakeValue(std::string_view line, std::string_view key, std::string_view& value) {
  if (!StartsWithNoCase(line, key)) return false;
  value = line.substr(key.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return true;
}

// -1 marks a character that is no hex digit; callers must test for it before combining digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Octets of hex digit pairs up to the first non-pair; a trailing odd digit is dropped.
std::string DecodeHexPairs(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int high = HexValue(hex[i]);
    int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) break;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

// Only the low 8 bits of value are written, always as two upper-case digits.
void AppendHexByte(std::string& out, unsigned value) {
  static const char kDigits[] = "0123456789ABCDEF";
  out.push_back(kDigits[(value >> 4) & 0xF]);
  out.push_back(kDigits[value & 0xF]);
}

// Text of the value without control bytes, so no entry can add a header line.
std::string HeaderSafe(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Without the cast, bytes from 0x80 up (UTF-8 text) would be negative where char is signed,
    // and would be dropped as control bytes.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out.push_back(c);
  }
  return out;
}

// XML attribute text.
std::string XmlEscape(std::string_view text) {
  // Control bytes go first, as XML 1.0 forbids most of them even when escaped. The apostrophe can
  // stay because the attributes built here are in double quotes.
  return HtmlEscape(HeaderSafe(text), HtmlApostrophe::kKept);
}

// The target of one POST. The port keeps its default of 80 until an https scheme or an explicit
// port replaces it.
struct PpgUrl {
  std::string host;
  uint16_t port = 80;
  std::string path;  // without its leading "/"
  bool https = false;
};

// http://host[:port][/path] or https://...; false for any other scheme.
bool ParsePpgUrl(std::string url, PpgUrl& out) {
  while (!url.empty() && (url.back() == ' ' || url.back() == '\t')) url.pop_back();
  // A setting without a scheme is taken as http: "gw:8080/pap" gives host "gw", port 8080 and path
  // "pap".
  if (url.find("://") == std::string::npos) url = "http://" + url;
  DebugLog(kTag, url);
  out.https = StartsWithNoCase(url, "https://");
  if (!out.https && !StartsWithNoCase(url, "http://")) return false;
  if (out.https) out.port = 443;
  std::string rest = url.substr(out.https ? 8 : 7);
  size_t slash = rest.find('/');
  // A backslash counts as the start of the path only when there is no "/" at all.
  if (slash == std::string::npos) slash = rest.find('\\');
  std::string host = rest.substr(0, slash);
  out.path = slash == std::string::npos ? "" : rest.substr(slash + 1);
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    unsigned port = 0;
    size_t i = colon + 1;
    for (; i < host.size() && host[i] >= '0' && host[i] <= '9'; ++i) {
      port = port * 10 + static_cast<unsigned>(host[i] - '0');
      // Tested after each digit, so a long run of digits cannot overflow port.
      if (port > 65535) return false;
    }
    // Refuses a colon with no digit after it, and port 0. When the result is false, out may
    // already be partly filled and must not be used.
    if (i == colon + 1 || port == 0) return false;
    out.port = static_cast<uint16_t>(port);
    host.resize(colon);
  }
  if (host.empty()) return false;
  out.host = host;
  return true;
}

// True only when the end of the file was reached. After a read error out may hold part of the
// text, which the caller must not parse.
bool ReadAll(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    platform::IoResult r = platform::ReadWithRetry(fd, buf, sizeof buf);
    if (!r.ok) return false;
    if (r.bytes == 0) return true;
    out.append(buf, r.bytes);
  }
}

}  // namespace

// Keys that are missing leave their field empty, unknown keys are skipped, and when a key is
// repeated the last one wins.
PPGQEntry ParsePPGQEntry(std::string_view text) {
  PPGQEntry entry;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    // A long line is cut rather than split: pos moves to the real line end, so the tail is
    // dropped. Data therefore holds at most 1023 - 5 = 1018 hex digits, or 509 octets; the other
    // values are cut further, to kMaxValue.
    std::string_view line = text.substr(pos, std::min(end - pos, kMaxLine));
    pos = end;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
    if (line.find_first_not_of(" \t") == std::string_view::npos) break;
    std::string_view value;
    if (TakeValue(line, "PhoneNumber=", value)) {
      entry.phone_number = std::string(value.substr(0, kMaxValue));
    } else if (TakeValue(line, "ContentType=", value)) {
      entry.content_type = std::string(value.substr(0, kMaxValue));
    } else if (TakeValue(line, "XWapApplicationId=", value)) {
      entry.application_id = std::string(value.substr(0, kMaxValue));
    } else if (TakeValue(line, "Data=", value)) {
      entry.data = std::string(value);
    }
  }
  return entry;
}

std::string PapBoundary(uint32_t id) {
  char buf[64];
  // The two leading dashes are part of the boundary value itself, so a delimiter line, which adds
  // its own "--", starts with four. The Content-Type header must carry the value as returned here.
  std::snprintf(buf, sizeof buf, "--mime-boundary-wap-push-%08X", id);
  return buf;
}

std::string BuildPapPushMessage(uint32_t id, std::string_view host_name, std::string_view address,
                                std::string_view domain, std::string_view content_type,
                                std::string_view application_id, std::string_view hex_content) {
  char push_id[16];
  std::snprintf(push_id, sizeof push_id, "%08x", id);
  std::string xml;
  xml += "<?xml version=\"1.0\"?>\r\n";
  xml += "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\"\r\n";
  xml += "          \"http://www.wapforum.org/DTD/pap_2.0.dtd\"\r\n";
  xml += "          [<?wap-pap-ver supported-versions=\"2.0,1.*\"?>]>\r\n";
  xml += "<pap>\r\n";
  xml +=
      "   <push-message push-id=\"" + std::string(push_id) + "@" + XmlEscape(host_name) + "\">\r\n";
  // Address "1234" with domain "ppg" gives "WAPPUSH=1234/TYPE=PLMN@ppg"; without a domain the "@"
  // is left out too.
  xml += "      <address address-value=\"WAPPUSH=" + XmlEscape(address) + "/TYPE=PLMN";
  if (!domain.empty()) xml += "@" + XmlEscape(domain);
  xml += "\"></address>\r\n";
  xml += "   </push-message>\r\n";
  xml += "</pap>\r\n";

  std::string content = DecodeHexPairs(hex_content);
  std::string boundary = PapBoundary(id);
  std::string body;
  body += "--" + boundary + "\r\n";
  body += "Content-Type: application/xml\r\n";
  body += "Content-Length: " + std::to_string(xml.size()) + "\r\n\r\n";
  body += xml;
  body += "--" + boundary + "\r\n";
  body += "Content-Type: " + HeaderSafe(content_type) + "\r\n";
  // This one application id is sent as a number; others go out as given, and an empty one leaves
  // the header out.
  if (EqualsNoCase(application_id, "x-wap-application:mms.ua")) {
    body += "X-Wap-Application-id: 4\r\n";
  } else if (!application_id.empty()) {
    body += "X-Wap-Application-id: " + HeaderSafe(application_id) + "\r\n";
  }
  // Counts the decoded octets, not the hex digits. The CR LF after the content is left out of the
  // count because it belongs to the closing delimiter, which binary content could not be relied on
  // to precede with a line end.
  body += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n";
  body += content;
  body += "\r\n";
  body += "--" + boundary + "--\r\n";
  return body;
}

int DeliverWAPPushViaPAP(std::string_view address, std::string_view content_type,
                         std::string_view application_id, std::string_view hex_content) {
  // The same id goes into the push-id, the boundary lines of the body and the boundary parameter
  // of the request header, so it is drawn once and passed to each.
  uint32_t id = GetNextUniqueId();
  std::string url = TolvexIniGetProfileString("WAPPPG", "URL", "", 151);
  // With no URL set the result is 0, so queued entries wait in the folder until one is configured.
  if (url.empty()) return 0;
  std::string domain = TolvexIniGetProfileString("WAPPPG", "PushAddressDomain", "", 251);
  std::string user = TolvexIniGetProfileString("WAPPPG", "User", "", 101);
  const std::string password =
      StoredPasswordInClear(TolvexIniGetProfileString("WAPPPG", "Password", "", 101));
  PpgUrl target;
  if (!ParsePpgUrl(url, target)) return 0;

  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 0;
  // The port stays 0, so the system picks one. The result of the bind is not examined: if it
  // fails, the connection goes out from an address the system chooses.
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr =
      HostBindAddress(TolvexIniGetProfileString("TOLVEX", "IPAddress", "", 251));
  (void)::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local);
  if (!IsIPv4Address(target.host)) DebugLogF(kTag, "Looking up %s", target.host.c_str());
  if (ConnectToHost(sock, target.host, target.port) != 0) {
    ::close(sock);
    return 0;
  }
  // https goes through the SSL plug-in with the peer's certificate and host name checked.
  void* session = nullptr;
  if (target.https) {
    // The plug-in may load and still lack this entry point, so both are tested. From here on each
    // early return has to close sock itself.
    if (!LoadSslLibrary() || !Fenlis().sslInitSession) {
      DebugLogF(kTag, "No SSL plug-in for %s", target.host.c_str());
      ::close(sock);
      return 0;
    }
    // Receives the plug-in's message, either an error or a remark on a session that was made. It
    // starts empty so that it can be logged even if nothing is written.
    char text[512] = "";
    session = Fenlis().sslInitSession(sock, target.host.c_str(), 0, text, sizeof text);
    if (!session) {
      DebugLogF(kTag, "SSL/TLS Error - %s", text);
      ::close(sock);
      return 0;
    }
    DebugLog(kTag, "Using SSL");
    if (text[0]) DebugLog(kTag, text);
  }

  std::string body = BuildPapPushMessage(id, GetHostName(), address, domain, content_type,
                                         application_id, hex_content);
  // HTTP/1.0 with Connection: Close means one request per connection and an answer without chunked
  // coding. The path was stored without its "/", which is put back here.
  std::string head = "POST /" + EncodeRequestTarget(target.path) + " HTTP/1.0\r\n";
  head += "User-Agent: " + std::string(kProductBanner) + "\r\n";
  head += "Accept: */*\r\n";
  head += "Connection: Close\r\n";
  // From here the request head and its logged copy are built side by side; the copy names the
  // authorization scheme but leaves out the credentials.
  std::string logged = head;
  if (!user.empty()) {
    head += "Authorization: Basic " + Base64Encode(user + ":" + password) + "\r\n";
    logged += "Authorization: Basic\r\n";
  }
  std::string rest = "Host: " + target.host;
  // The port is named only when it is not the default of the scheme in use.
  if (target.port != (target.https ? 443 : 80)) rest += ":" + std::to_string(target.port);
  rest += "\r\n";
  rest += "Content-Type: multipart/related; boundary=\"" + PapBoundary(id) +
          "\"; type=\"application/xml\"\r\n";
  rest += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  head += rest;
  logged += rest;
  DebugLog(kTag, logged);

  int result = 0;
  const bool sent = session ? SendData(sock, session, head + body) : SendAllBytes(sock, head + body);
  if (sent) {
    std::string response;
    // The two readers report success differently: above 0 for the SSL one, non-zero for the plain
    // one.
    const bool answered = session ? HttpResponseWait(sock, session, response, false, 120) > 0
                                  : ReadHttpResponse(sock, response) != 0;
    if (answered) {
      size_t blank = response.find(' ');
      // In "HTTP/1.1 202 Accepted" the blank is at 8 and the digit at 9. Only the first digit of
      // the status is tested, so any 2xx counts as delivered. With no blank, npos is carried on
      // and the result stays 0.
      size_t digit = blank == std::string::npos ? blank : response.find_first_not_of(' ', blank);
      if (digit != std::string::npos && response[digit] == '2') {
        result = 1;
      } else {
        DebugLog(kTag, "got unknown response");
        DebugLog(kTag, response);
      }
    }
  }
  // The session runs over the socket, so it is freed before the socket is closed.
  if (session) Fenlis().sslFreeSession(session);
  CloseSocketGracefully(sock);
  return result;
}

void AppendWapPushHeaders(std::string& out, std::string_view headers) {
  std::string uri = SMSIniGetProfileString("PARLEN", "WAPPushInitiatorURI", "", 251);
  std::string flag = SMSIniGetProfileString("PARLEN", "WAPPushFlag", "", 51);
  // The length stands in front of the block, so it is worked out before anything is written and
  // must match what is appended below: the URI adds its code octet and a closing zero, the flag a
  // code octet and one value octet.
  size_t length = headers.size() / 2;
  if (!uri.empty()) length += uri.size() + 2;
  if (!flag.empty()) length += 2;
  // The length as a uintvar: 7 bits an octet, high bit on all but the last.
  unsigned char groups[8];
  int n = 0;
  // Runs at least once, so a length of 0 is written as "00". Groups are collected lowest first and
  // written in reverse: 200 gives 0x48 and then 1, which comes out as "8148".
  do {
    groups[n++] = static_cast<unsigned char>(length & 0x7F);
    length >>= 7;
  } while (length != 0 && n < 8);
  for (int i = n - 1; i >= 0; --i) AppendHexByte(out, groups[i] | (i > 0 ? 0x80 : 0));
  out.append(headers);
  if (!uri.empty()) {
    out += "B1";
    for (char c : uri) AppendHexByte(out, static_cast<unsigned char>(c));
    out += "00";
  }
  if (!flag.empty()) {
    // The flag is read as one or two hex digits; other text leaves the value at 0, but the header
    // is still written because its 2 octets are already counted.
    unsigned value = 0;
    if (flag.size() == 1 && HexValue(flag[0]) >= 0) {
      value = static_cast<unsigned>(HexValue(flag[0]));
    } else if (flag.size() == 2 && HexValue(flag[0]) >= 0 && HexValue(flag[1]) >= 0) {
      value = static_cast<unsigned>(HexValue(flag[0]) * 16 + HexValue(flag[1]));
    }
    out += "B4";  // Push-Flag, a Short-integer
    // A Short-integer holds 7 bits with the high bit set, so flag "5" is written as "85".
    AppendHexByte(out, 0x80 | (value & 0x7F));
  }
}

std::string GetPPGQueueDirectory() {
  std::string dir = GetProgramDataDirectory() + "OUTPPGQ/";
  platform::MakeDirectories(dir);
  return dir;
}

void ProcessPPGQueueOnce() {
  std::string dir = GetPPGQueueDirectory();
  for (const platform::DirEntry& e : platform::ListDirectoryNames(dir, "*.REQ")) {
    // Tested before each entry, so a stop waits for the delivery in progress but starts no further
    // one.
    if (IsStopping()) break;
    if (e.is_dir) continue;
    std::string path = dir + e.name;
    // fd stays in scope until the end of the iteration, so the claim is still held when the file
    // is removed.
    platform::UniqueFd fd = platform::ClaimQueueFile(path);
    if (!fd.valid()) continue;  // being written or held: next pass
    std::string text;
    if (!ReadAll(fd.get(), text)) continue;
    PPGQEntry entry = ParsePPGQEntry(text);
    // An empty phone number skips the delivery and falls through to the removal. A failed delivery
    // leaves the file for a later pass. Since removal comes after the answer, an interruption
    // between the two means a second push, not a lost one.
    if (!entry.phone_number.empty() && !DeliverWAPPushViaPAP(entry.phone_number, entry.content_type,
                                                             entry.application_id, entry.data)) {
      continue;
    }
    unlink(path.c_str());
  }
}

void ThreadProcessPPGQ() {
  // The first pass runs at once; the wait comes after each pass.
  do {
    ProcessPPGQueueOnce();
  } while (SleepUnlessStopping(5000));
}
