/*
 * Answers HTTP requests with one listener thread that hands each accepted socket to a connection
 * thread of its own. A request for a bare file name gets that file from the data directory; any
 * other request is taken as a login, whose phone number and code lead to a stored message or back
 * to the login page. The listener takes a slot before it accepts, and the connection thread gives
 * it back after closing its socket, which bounds the threads. Wrong codes are counted in a second
 * shared table with its own mutex, which is asked before a code is compared.
 */
#include "relay/routes/mmssms_site.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "http/http_message.h"
#include "http/request_parameters.h"
#include "net/socket_close.h"
#include "net/socket_send.h"
#include "platform/file_io.h"
#include "quendal/ini_file.h"
#include "relay/core/relay_directories.h"
#include "relay/core/relay_frame.h"
#include "relay/core/stored_message.h"
#include "relay/routes/route_services.h"
#include "runtime/debug_log.h"
#include "runtime/stop_flag.h"

namespace {

constexpr const char* kListenerName = "ThreadListenForConnectionsMMSSMS";
constexpr const char* kConnectionName = "ThreadProcessConnectionMMSSMS";
constexpr size_t kDefaultBound = 32;
constexpr int kMaxWrongTries = 5;
constexpr uint64_t kTryWindowMs = 10 * 60 * 1000;
constexpr uint64_t kLockoutMs = 10 * 60 * 1000;

// Zero selects kDefaultBound. Atomic because a test may set it while the listener thread reads it.
std::atomic<size_t> bound_for_test{0};

// Connection threads in use, bounded.
struct Slots {
  std::mutex mutex;
  std::condition_variable freed;
  // Guarded by mutex. It includes the slot the listener holds while it polls, so a site with no
  // connections still counts 1.
  size_t used = 0;
  size_t peak = 0;
} slots;

size_t Bound() {
  return bound_for_test.load() ? bound_for_test.load() : kDefaultBound;
}

// Wrong codes by peer address and by phone key: their times, and the end of a lock-out.
struct Tries {
  // Steady times in milliseconds, oldest first. CountWrongTry drops those outside the window and
  // empties the queue when a lock-out begins.
  std::deque<uint64_t> wrong;
  // Zero means no lock-out, since no time is below it.
  uint64_t locked_until = 0;
};
std::mutex tries_mutex;
// Keys are "a:" plus the address or "k:" plus the phone key, so an address and a number with the
// same text never share an entry. Guarded by tries_mutex.
std::map<std::string, Tries> tries;

// A steady clock, so setting the system time neither shortens nor stretches a lock-out.
uint64_t NowMs() {
  return routes::Services().steady_ms ? routes::Services().steady_ms() : 0;
}

// The caller holds tries_mutex. The lookup uses find so that asking about an unknown name adds no
// entry.
bool IsLockedOut(const std::string& who, uint64_t now) {
  auto it = tries.find(who);
  return it != tries.end() && now < it->second.locked_until;
}

// One locked entry is enough to refuse: the address entry covers one peer trying many numbers, the
// key entry many peers trying one number.
bool LockedOut(const std::string& peer, const std::string& key) {
  std::lock_guard lock(tries_mutex);
  const uint64_t now = NowMs();
  return IsLockedOut("a:" + peer, now) || IsLockedOut("k:" + key, now);
}

// Each wrong code counts against both names. With tries at minutes 0, 1, 2, 3 and 4 the fifth
// locks until minute 14; with tries at 0, 3, 6, 9 and 11 the first has left the ten-minute window,
// four remain and nothing is locked.
void CountWrongTry(const std::string& peer, const std::string& key) {
  std::lock_guard lock(tries_mutex);
  const uint64_t now = NowMs();
  for (const std::string& who : {"a:" + peer, "k:" + key}) {
    Tries& t = tries[who];
    while (!t.wrong.empty() && now - t.wrong.front() > kTryWindowMs) t.wrong.pop_front();
    t.wrong.push_back(now);
    if (t.wrong.size() >= static_cast<size_t>(kMaxWrongTries)) {
      t.locked_until = now + kLockoutMs;
      // Starts a fresh count, so after the lock-out it again takes five wrong codes to bring the
      // next one.
      t.wrong.clear();
    }
  }
  // Forget quiet entries so the table stays small.
  if (tries.size() > 10000)
    for (auto it = tries.begin(); it != tries.end();)
      it = (it->second.wrong.empty() && now >= it->second.locked_until) ? tries.erase(it) : ++it;
}

// Differences are gathered in diff without an early return, so the running time depends on the
// lengths and not on where the first wrong character stands. A length mismatch sets diff to 1 at
// the start, and later ORs cannot clear it.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// "a/x.JPG" gives image/jpeg and an unlisted "x.foo" gives application/foo. In "a.b/x" the last
// dot belongs to a directory, so the name counts as having no extension.
std::string ContentTypeForPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "application/unknown";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string> kTypes = {
      {"wml", "text/vnd.wap.wml"},
      {"wmls", "text/vnd.wap.wmlscript"},
      {"wmlc", "application/vnd.wap.wmlc"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"txt", "text/plain"},
      {"css", "text/css"},
      {"gif", "image/gif"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"bmp", "image/bmp"},
      {"wbmp", "image/vnd.wap.wbmp"},
      {"smil", "application/smil"},
      {"smi", "application/smil"},
      {"amr", "audio/amr"},
      {"mid", "audio/midi"},
      {"midi", "audio/midi"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"3gp", "video/3gpp"},
      {"mp4", "video/mp4"},
      {"vcf", "text/x-vcard"},
      {"vcs", "text/x-vcalendar"},
      {"dm", "application/vnd.oma.drm.message"},
      {"dcf", "application/vnd.oma.drm.content"},
  };
  auto it = kTypes.find(ext);
  return it != kTypes.end() ? it->second : "application/" + ext;
}

void SendNotFound(int sock) {
  SendAllBytes(sock, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

void SendOk(int sock, const std::string& type, std::string_view body) {
  char head[512];
  snprintf(head, sizeof head, "HTTP/1.0 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n\r\n",
           type.c_str(), body.size());
  // The body follows only when the head went out. It is sent by its length, so zero bytes in
  // images and audio pass.
  if (SendAllBytes(sock, head)) SendAllBytes(sock, body);
}

// A header's value (name with its ":"), empty when absent.
std::string HeaderValue(std::string_view request, std::string_view name) {
  const size_t end = BodyStartOf(request);
  // Starting at the first line feed skips the request line, and end keeps text in the body from
  // being taken for a header.
  size_t pos = request.find('\n');
  while (pos != std::string_view::npos && pos < end) {
    const size_t line = pos + 1;
    size_t eol = request.find('\n', line);
    if (eol == std::string_view::npos || eol > end) eol = end;
    std::string_view text = request.substr(line, eol - line);
    if (text.size() >= name.size() && strncasecmp(text.data(), name.data(), name.size()) == 0) {
      text.remove_prefix(name.size());
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
      while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
      return std::string(text);
    }
    // Continues from this line's own line feed, or ends the search when the head is used up.
    pos = eol < end ? eol : std::string_view::npos;
  }
  return {};
}

// The sum in the loop test, rather than a subtraction, keeps a word longer than the text from
// wrapping the unsigned size.
size_t FindNoCase(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i)
    if (strncasecmp(text.data() + i, word.data(), word.size()) == 0) return i;
  return std::string_view::npos;
}

// The order in Accept decides: "text/vnd.wap.wml, text/html" gets WML, the reverse gets HTML, and
// a browser that does not name WML gets HTML.
bool IsWapBrowser(std::string_view request) {
  const std::string accept = HeaderValue(request, "Accept:");
  const size_t wml = FindNoCase(accept, "text/vnd.wap.wml");
  if (wml == std::string::npos) return false;
  const size_t html = FindNoCase(accept, "text/html");
  return html == std::string::npos || wml < html;
}

// The request target without method, scheme and host, leading "/"s and anything after the first
// byte at or below the blank.
std::string RequestPath(std::string_view request) {
  size_t p = 0;
  while (p < request.size() && request[p] > ' ') ++p;
  while (p < request.size() && (request[p] == ' ' || request[p] == '\t')) ++p;
  std::string_view target = request.substr(p);
  if (target.size() >= 7 && strncasecmp(target.data(), "http://", 7) == 0) {
    const size_t slash = target.find('/', 7);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  size_t n = 0;
  while (n < target.size() && n < 2047 && static_cast<unsigned char>(target[n]) > ' ') ++n;
  return std::string(target.substr(0, n));
}

bool ReadFile(const std::string& path, std::string& out) {
  const platform::FileInfo info = platform::StatPath(path);
  if (!info.exists || info.is_dir) return false;
  return platform::ReadWholeFile(path, out);
}

// The phone key and Ref become parts of a file path in ServeRequest. A separator, ".." or a zero
// byte could change which directory or file is opened.
bool HoldsPathTricks(std::string_view text) {
  return text.find_first_of("/\\") != std::string_view::npos ||
         text.find("..") != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

// From "A[begin] X [end] B", with the two markers in brackets, an error leaves "AX B" because only
// the markers and the blanks after them go; without an error the whole block goes and "AB" is
// left.
void RemoveErrorBlock(std::string& page, bool with_error) {
  static const std::string kBegin = "<!@@BeginIfError@@>";
  static const std::string kEnd = "<!@@EndIfError@@>";
  auto skip_blanks = [&](size_t at) {
    while (at < page.size() && static_cast<unsigned char>(page[at]) <= 0x20) ++at;
    return at;
  };
  const size_t begin = page.find(kBegin);
  // The end marker is searched from the begin marker on. Without a complete pair a page shown
  // without an error stays as it is.
  const size_t end = begin == std::string::npos ? std::string::npos : page.find(kEnd, begin);
  if (with_error) {
    for (const std::string& marker : {kBegin, kEnd}) {
      const size_t at = page.find(marker);
      if (at != std::string::npos) page.erase(at, skip_blanks(at + marker.size()) - at);
    }
  } else if (begin != std::string::npos && end != std::string::npos) {
    page.erase(begin, skip_blanks(end + kEnd.size()) - begin);
  }
}

void ServeLoginPage(int sock, const std::string& dir, bool wap, const std::string& error,
                    const std::string& phone, const std::string& code) {
  std::string page;
  if (!ReadFile(dir + (wap ? "LOGIN.WML" : "LOGIN.HTM"), page)) {
    SendNotFound(sock);
    return;
  }
  // Done before the tokens are filled, while the page still holds template text only. Phone and
  // code come from the request and therefore go in escaped.
  RemoveErrorBlock(page, !error.empty());
  ReplaceTokenHtmlEscaped(page, "@@ErrorMessage@@", error, 0);
  ReplaceTokenHtmlEscaped(page, "@@PhoneNumber@@", phone, 0);
  ReplaceTokenHtmlEscaped(page, "@@Code@@", code, 0);
  SendOk(sock, wap ? "text/vnd.wap.wml" : "text/html", page);
}

// Empty when the peer cannot be read or is not IPv4.
std::string PeerAddress(int sock) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  char text[INET_ADDRSTRLEN] = "";
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
      addr.sin_family == AF_INET)
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

// One request on sock; the answer, if any, is sent.
void ServeRequest(int sock, const std::string& peer, const std::string& request) {
  const std::string dir = GetMmsSmsDataDirectory();
  const std::string path = RequestPath(request);
  // The console shows the path without its query: numbers and codes stay out of every log.
  const std::string shown = path.substr(0, path.find('?'));
  WriteConsoleLine(STDERR_FILENO, shown + "\r\n");
  // Only a name directly in the data directory is served here, and it needs no code. A separator
  // or a query sends the request on to the login.
  if (!path.empty() && path.find_first_of("/\\?") == std::string::npos && path != "." &&
      path != "..") {
    std::string file;
    if (!ReadFile(dir + path, file)) {
      SendNotFound(sock);
      return;
    }
    SendOk(sock, ContentTypeForPath(path), file);
    return;
  }
  const bool wap = IsWapBrowser(request);
  std::string phone, code, ref;
  GetUrlParameter(request, "PhoneNumber", phone, 100);
  GetUrlParameter(request, "Code", code, 100);
  GetUrlParameter(request, "Ref", ref, 250);
  // A phone behind a trusted gateway is known by its MSISDN header and needs to type the code
  // only; anybody else's header is not believed.
  if (phone.empty() && routes::Services().trusted_msisdn) {
    // Without a blank line head_end is npos and the whole request is passed as the head.
    const size_t head_end = request.find("\r\n\r\n");
    phone = routes::Services()
                .trusted_msisdn(std::string_view(request).substr(0, head_end), peer)
                .substr(0, 99);
  }
  std::string error;
  if (!phone.empty() && !code.empty()) {
    // The last six characters name the entry: "+4912345678" gives "345678", so the same number
    // written with or without its country prefix finds the same message.
    const std::string key = phone.size() > 6 ? phone.substr(phone.size() - 6) : phone;
    // The first four characters name two directory levels, so they must be digits. Code "123456"
    // with key "345678" gives the store "12/34/345678".
    bool digits = code.size() >= 4;
    for (size_t i = 0; digits && i < 4; ++i) digits = isdigit(static_cast<unsigned char>(code[i]));
    // Set before the checks, so a malformed code, a lock-out and a wrong code all end in the same
    // login page and text.
    error = "Invalid Code";
    // The lock-out is asked before the code is read, so during it even the right code is refused.
    // Only a well-formed code gets as far as being counted.
    if (digits && !HoldsPathTricks(key) && !HoldsPathTricks(ref) && !LockedOut(peer, key)) {
      const std::string store = code.substr(0, 2) + "/" + code.substr(2, 2) + "/" + key;
      const std::string ini = dir + store + ".INI";
      const std::string stored = quendal::IniGetString(ini, "Message", "Code", "", 100);
      // The whole code, compared in constant time; an entry without one opens to nobody.
      if (stored.empty() || !ConstantTimeEquals(stored, code)) {
        CountWrongTry(peer, key);
      } else {
        // Without Ref this is the message page, such as "12/34/345678.HTM"; with Ref it is a file
        // in the directory "12/34/345678/".
        const std::string file = dir + store + (ref.empty() ? (wap ? ".WML" : ".HTM") : "/" + ref);
        std::string body;
        if (ReadFile(file, body)) {
          std::string type = ContentTypeForPath(file);
          // This type is multipart and its reader needs the boundary in the header. The body's
          // first line is "--" plus the boundary, so "--abc" yields boundary="abc".
          if (strcasecmp(type.c_str(), "application/vnd.oma.drm.message") == 0 &&
              body.compare(0, 2, "--") == 0) {
            std::string first = body.substr(2, body.find_first_of("\r\n") - 2);
            type += "; boundary=\"" + first + "\"";
          }
          SendOk(sock, type, body);
          // Only the page itself counts as the retrieval; the files it refers to come in requests
          // of their own and are not marked or logged.
          if (ref.empty()) {
            std::string recipient, sender;
            // Marks it Delivered once, with the retrieval accounting event and the delivery
            // report the sender asked for.
            MarkMmsSmsRetrieved(store, &recipient, &sender);
            if (routes::Services().log_activity)
              routes::Services().log_activity("MMSRETRIEVE", peer, sender, recipient, store, "OK",
                                              body.size());
          }
          return;
        }
        // A missing file named by Ref gets a 404, since a login page would be no use in place of a
        // picture. A missing message page falls through to the login page.
        if (!ref.empty()) {
          SendNotFound(sock);
          return;
        }
      }
    }
  }
  ServeLoginPage(sock, dir, wap, error, phone, code);
}

// Leaves the slot to its caller. When no request can be read, the socket is closed without an
// answer.
void ProcessConnection(int sock) {
  const std::string peer = PeerAddress(sock);
  routes::RouteDebug(kConnectionName, "Processing connection from " + peer + "...");
  std::string request, remainder;
  if (ProcessRead(sock, nullptr, request, remainder)) ServeRequest(sock, peer, request);
  CloseSocketGracefully(sock);
  routes::RouteDebug(kConnectionName, "Closing Connection");
}

// Must run exactly once for each successful TakeSlot; a missed call lowers the number of usable
// threads for good.
void ReleaseSlot() {
  std::lock_guard lock(slots.mutex);
  --slots.used;
  slots.freed.notify_one();
}

// Waits for a free connection thread; false when stopping.
bool TakeSlot() {
  std::unique_lock lock(slots.mutex);
  while (slots.used >= Bound()) {
    if (IsStopping()) return false;
    // The timed wait lets the loop notice a stop, or a changed bound, within half a second even
    // when no thread frees a slot.
    slots.freed.wait_for(lock, std::chrono::milliseconds(500));
  }
  ++slots.used;
  slots.peak = std::max(slots.peak, slots.used);
  return true;
}

// The slot is taken before the accept, so with all threads busy new connections wait in the
// kernel's queue instead of being accepted and left idle.
void Listen(int fd) {
  while (!IsStopping()) {
    if (!TakeSlot()) break;
    pollfd p{fd, POLLIN, 0};
    // The one-second limit brings the loop back to its stop test when nobody connects.
    int r = ::poll(&p, 1, 1000);
    if (r == 0 || (r < 0 && errno == EINTR)) {
      ReleaseSlot();
      continue;
    }
    if (r < 0 || (p.revents & (POLLERR | POLLNVAL | POLLHUP))) {
      ReleaseSlot();
      break;  // the route thread shut the socket down
    }
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      ReleaseSlot();
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      break;
    }
    // Once started, the thread owns both the socket and the slot. If the start fails, both are
    // still the listener's to give back.
    if (!StartRelayThread(kConnectionName, [c] {
          ProcessConnection(c);
          ReleaseSlot();
        })) {
      routes::RouteDebug(kListenerName, "Error starting thread");
      ::close(c);
      ReleaseSlot();
    }
  }
  ::close(fd);
}

}  // namespace

bool StartMmsSmsSite(int listening_socket, std::string_view) {
  return StartRelayThread(kListenerName, [listening_socket] { Listen(listening_socket); });
}

void SetMmsSmsConnectionBoundForTest(size_t bound) {
  bound_for_test = bound;
}

// The peak restarts at 0, not at the number now in use; threads already running show up again when
// the next slot is taken.
size_t TakeMmsSmsPeakConnectionsForTest() {
  std::lock_guard lock(slots.mutex);
  const size_t peak = slots.peak;
  slots.peak = 0;
  return peak;
}

void ResetMmsSmsLockoutsForTest() {
  std::lock_guard lock(tries_mutex);
  tries.clear();
}
