// Reading one HTTP message from a connection, header block routines, and the senders.
#include "http/http_message.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "http/http_client.h"
#include "http/http_socket_internal.h"
#include "platform/clock.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/file_retry.h"
#include "runtime/plugin_binding.h"
#include "runtime/stop_flag.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_format.h"
#include "text/value_rules.h"

namespace {

constexpr size_t kNone = std::string_view::npos;
constexpr size_t kMinRequestBuffer = 2048;
constexpr size_t kSslReadSize = 1024;
constexpr size_t kPlainReadSize = 16384;
constexpr int kWaitSliceMs = 10000;
// The slowest a request may arrive and still count as progressing (bytes per second).
constexpr uint64_t kMinRequestBytesPerSecond = 1024;
constexpr size_t kFileBlock = 16384;
constexpr size_t kMinLimit = 1024;
constexpr size_t kMaxLoggedBytes = 65536;
constexpr char kTooLargeResponse[] =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char kTimeoutResponse[] =
    "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char kContinueResponse[] = "HTTP/1.1 100 Continue\r\n\r\n";

HttpSettings g_settings;
std::atomic<int> g_idle_seconds{180};

bool EqualsNoCaseAt(std::string_view text, size_t pos, std::string_view pattern) {
  if (pos > text.size() || text.size() - pos < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if (CharToLower(text[pos + i]) != CharToLower(pattern[i])) return false;
  return true;
}

size_t FindNoCaseFrom(std::string_view text, std::string_view pattern, size_t from) {
  if (pattern.empty() || text.size() < pattern.size()) return kNone;
  for (size_t i = from; i + pattern.size() <= text.size(); ++i)
    if (EqualsNoCaseAt(text, i, pattern)) return i;
  return kNone;
}

bool IsControl(char c) {
  return static_cast<unsigned char>(c) < 0x20;
}

void DropLeadingWhitespace(std::string& buffer) {
  size_t n = 0;
  while (n < buffer.size() && static_cast<unsigned char>(buffer[n]) <= 0x20) ++n;
  buffer.erase(0, n);
}

// The header block of a message (everything when there is no empty line yet).
std::string_view HeaderBlock(std::string_view text) {
  size_t end = FindHeaderEnd(text);
  return end ? text.substr(0, end) : text;
}

// One walk over a chunked body, shared by the completeness test and the unframer.
struct ChunkWalk {
  bool complete = false;  // last chunk and its closing line are in
  bool faulty = false;
  size_t end = 0;  // offset just after the message when complete
  struct Piece {
    size_t offset;
    size_t length;
  };
  std::vector<Piece> data;  // chunk data in order
  size_t fault_at = 0;      // where unparsable bytes begin when faulty
  uint64_t needed = 0;      // while incomplete: bytes the message takes at least
};

// resume (when given) holds where the walk of an earlier, shorter copy of the same buffer
// stopped: the size line of the first chunk not yet seen whole. A reader that appends to its
// buffer passes it on every call, so each byte is walked once however the body arrives.
ChunkWalk WalkChunks(std::string_view buffer, std::string_view tag, bool collect,
                     size_t* resume = nullptr) {
  ChunkWalk walk;
  size_t pos = FindHeaderEnd(buffer);
  const size_t n = buffer.size();
  if (pos == 0) return walk;
  if (resume && !collect && *resume > pos && *resume <= n) pos = *resume;
  while (pos < n) {
    if (resume && !collect) *resume = pos;
    if (!IsHexDigit(buffer[pos])) {
      auto at = [&](size_t i) { return i < n ? static_cast<unsigned char>(buffer[i]) : 0u; };
      DebugLogF(tag, "Invalid character in chunked length field:  %02X %02X %02X", at(pos),
                at(pos + 1), at(pos + 2));
      walk.faulty = walk.complete = true;
      walk.fault_at = pos;
      walk.end = n;
      return walk;
    }
    uint64_t size = 0;
    size_t p = pos;
    for (; p < n && IsHexDigit(buffer[p]); ++p) {
      size = size * 16 + static_cast<uint64_t>(HexDigitValue(buffer[p]));
      if (size > (uint64_t{1} << 48)) size = uint64_t{1} << 48;  // more than any limit allows
    }
    size_t lf = buffer.find('\n', p);
    if (lf == kNone) return walk;  // size line not complete yet
    size_t data = lf + 1;
    if (size == 0) {
      // Trailer lines, if any, up to the empty line that ends the message.
      size_t line = data;
      while (true) {
        size_t eol = buffer.find('\n', line);
        if (eol == kNone) return walk;
        bool empty = eol == line || (eol == line + 1 && buffer[line] == '\r');
        if (empty) {
          walk.complete = true;
          walk.end = eol + 1;
          return walk;
        }
        line = eol + 1;
      }
    }
    if (size > n - data || n - data - size < 2) {  // data or its CR LF still to come
      walk.needed = data + size + 2;
      return walk;
    }
    size_t after = data + static_cast<size_t>(size);
    if (buffer[after] != '\r' || buffer[after + 1] != '\n') {
      DebugLog("HttpChunkComplete", "Invalid length in chunked HTTP response");
      walk.faulty = walk.complete = true;
      walk.fault_at = pos;
      walk.end = n;
      return walk;
    }
    if (collect) walk.data.push_back({data, static_cast<size_t>(size)});
    pos = after + 2;
  }
  return walk;
}

size_t ParseSizeSetting(std::string_view key, size_t fallback, bool relay = false) {
  std::string text = relay ? TolvexIniGetProfileString("TOLVEX", key, "", 100)
                           : SMSIniGetProfileString("PARLEN", key, "", 100);
  uint64_t value = 0;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  if (value == 0) return fallback;
  return static_cast<size_t>(std::max<uint64_t>(value, kMinLimit));
}

void SendTooLarge(int sock, void* session) {
  SendData(sock, session, kTooLargeResponse, sizeof kTooLargeResponse - 1);
}

void SendBadRequest(int sock, void* session, std::string_view reason) {
  std::string out = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: " +
                    std::to_string(reason.size() + 2) + "\r\nConnection: close\r\n\r\n";
  out += reason;
  out += "\r\n";
  SendData(sock, session, out);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Why a request's header block must be refused, empty when it may pass. A NUL is cut at
// different places by different readers, and a Content-Length that is not one plain number
// (several that differ, a value with other text, one that does not start its line) frames the
// body differently for a peer in front of this server than for this reader.
std::string_view RequestHeaderFault(std::string_view block) {
  if (block.find('\0') != kNone) return "NUL byte in the request header";
  constexpr std::string_view kName = "Content-Length:";
  bool seen = false;
  uint64_t length = 0;
  for (size_t pos = 0; (pos = FindNoCaseFrom(block, kName, pos)) != kNone; ++pos) {
    if (pos != 0 && !IsControl(block[pos - 1])) continue;  // not a header name here
    // Where this reader takes it for a header but a line-based peer does not.
    if (pos == 0 || block[pos - 1] != '\n') return "Content-Length header outside a header line";
    size_t eol = block.find('\n', pos);
    std::string_view value =
        block.substr(pos + kName.size(), (eol == kNone ? block.size() : eol) - pos - kName.size());
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    // A list of equal values ("5, 5") is one value written twice.
    for (size_t start = 0; start <= value.size();) {
      size_t comma = std::min(value.find(',', start), value.size());
      std::string_view item = value.substr(start, comma - start);
      while (!item.empty() && IsBlank(item.front())) item.remove_prefix(1);
      while (!item.empty() && IsBlank(item.back())) item.remove_suffix(1);
      if (item.empty()) return "Invalid Content-Length header";
      uint64_t number = 0;
      for (char c : item) {
        if (c < '0' || c > '9') return "Invalid Content-Length header";
        number =
            std::min<uint64_t>(number * 10 + static_cast<uint64_t>(c - '0'), uint64_t{1} << 60);
      }
      if (seen && number != length) return "Conflicting Content-Length headers";
      seen = true;
      length = number;
      start = comma + 1;
    }
  }
  // Transfer-Encoding decides the framing here; a reader that goes by the line or by the
  // Content-Length beside it would frame the body otherwise.
  constexpr std::string_view kEncoding = "Transfer-Encoding:";
  for (size_t pos = 0; (pos = FindNoCaseFrom(block, kEncoding, pos)) != kNone; ++pos) {
    if (pos != 0 && !IsControl(block[pos - 1])) continue;
    if (pos == 0 || block[pos - 1] != '\n') return "Transfer-Encoding header outside a header line";
  }
  if (seen && IsChunkedMessage(block)) return "Content-Length with a chunked Transfer-Encoding";
  return {};
}

// The least length the buffered message takes once whole, as far as its header and chunk sizes
// tell so far; the buffered length when they tell nothing more.
uint64_t RequiredLength(std::string_view buffer, size_t* resume = nullptr) {
  size_t header = FindHeaderEnd(buffer);
  if (header == 0) return buffer.size();
  std::string_view block = buffer.substr(0, header);
  if (IsChunkedMessage(block)) {
    ChunkWalk walk = WalkChunks(buffer, "HttpChunkComplete", false, resume);
    return std::max<uint64_t>(walk.needed, buffer.size());
  }
  return header + GetContentLength(block);
}

// True when the client of an HTTP/1.1 request waits for "100 Continue" before it sends the body
// ("Expect: 100-continue"); HTTP/1.0 clients are never sent one.
bool WantsContinue(std::string_view block) {
  std::string expect = GetHeaderValue(block, "Expect:", 64);
  while (!expect.empty() && IsBlank(expect.back())) expect.pop_back();
  if (!EqualsNoCase(expect, "100-continue")) return false;
  std::string_view line = block.substr(0, block.find_first_of("\r\n"));
  size_t blank = line.rfind(' ');
  return blank != kNone && EqualsNoCaseAt(line, blank + 1, "HTTP/1.1");
}

}  // namespace

const HttpSettings& GetHttpSettings() {
  return g_settings;
}

void ReadHttpSettings() {
  HttpSettings settings;
  settings.max_request_size = ParseSizeSetting("MaxHttpRequestSize", settings.max_request_size);
  settings.max_response_size = ParseSizeSetting("MaxHttpResponseSize", settings.max_response_size);
  settings.php_enable = IsYes(SMSIniGetProfileString("PARLEN", "PHPEnable", "No", 100));
  g_settings = settings;
}

void ReadRelayHttpSettings() {
  HttpSettings settings;
  settings.max_request_size =
      ParseSizeSetting("MaxHttpRequestSize", settings.max_request_size, true);
  settings.max_response_size =
      ParseSizeSetting("MaxHttpResponseSize", settings.max_response_size, true);
  settings.php_enable = false;
  g_settings = settings;
}

void SetHttpSettingsForTests(const HttpSettings& settings) {
  g_settings = settings;
}

void SetProcessReadIdleSecondsForTests(int seconds) {
  g_idle_seconds = seconds;
}

size_t FindHeaderEnd(std::string_view text) {
  const size_t n = text.size();
  for (size_t i = text.find('\n'); i != kNone && i < n; i = text.find('\n', i + 1)) {
    if (i + 1 < n && text[i + 1] == '\n') return i + 2;
    if (i + 2 < n && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
  }
  return 0;
}

namespace {

// Body start and, when the header ended on an LF and a lone CR, the position of that CR.
size_t LocateBody(std::string_view text, size_t* lone_cr) {
  const size_t n = text.size();
  for (size_t i = text.find('\n'); i != kNone && i < n; i = text.find('\n', i + 1)) {
    size_t j = i + 1;
    while (j < n && (text[j] == ' ' || text[j] == '\r')) ++j;
    if (j < n && text[j] == '\n') return j + 1;
    if (i + 1 < n && text[i + 1] == '\r' && (i + 2 >= n || text[i + 2] != '\n')) {
      if (lone_cr) *lone_cr = i + 1;
      return i + 2;
    }
  }
  return n;
}

}  // namespace

size_t FindBodyStart(std::string& text) {
  size_t lone_cr = kNone;
  size_t body = LocateBody(text, &lone_cr);
  if (lone_cr != kNone) text[lone_cr] = '\n';
  return body;
}

size_t BodyStartOf(std::string_view text) {
  return LocateBody(text, nullptr);
}

size_t FindHeaderName(std::string_view text, std::string_view name) {
  if (name.empty()) return kNone;
  for (size_t pos = 0; (pos = FindNoCaseFrom(text, name, pos)) != kNone; ++pos) {
    if (pos == 0 || IsControl(text[pos - 1])) return pos + name.size();
  }
  return kNone;
}

std::string GetHeaderValue(std::string_view header, std::string_view name, size_t size) {
  std::string_view block = HeaderBlock(header);
  size_t pos = FindHeaderName(block, name);
  if (pos == kNone || size == 0) return {};
  while (pos < block.size() && block[pos] == ' ') ++pos;
  size_t end = pos;
  while (end < block.size() && !IsControl(block[end]) && end - pos < size - 1) ++end;
  return std::string(block.substr(pos, end - pos));
}

uint64_t GetContentLength(std::string_view header) {
  std::string_view block = HeaderBlock(header);
  size_t pos = FindHeaderName(block, "Content-Length:");
  if (pos == kNone) return 0;
  while (pos < block.size() && (block[pos] == ' ' || block[pos] == '\t')) ++pos;
  uint64_t value = 0;
  for (; pos < block.size() && block[pos] >= '0' && block[pos] <= '9'; ++pos) {
    value = value * 10 + static_cast<uint64_t>(block[pos] - '0');
    if (value > (uint64_t{1} << 60)) value = uint64_t{1} << 60;
  }
  return value;
}

bool IsChunkedMessage(std::string_view header) {
  std::string value = GetHeaderValue(header, "Transfer-encoding:", 500);
  return FindNoCaseFrom(value, "chunked", 0) != kNone;
}

bool HttpChunkComplete(std::string_view buffer, bool* framing_error, size_t* resume) {
  ChunkWalk walk = WalkChunks(buffer, "HttpChunkComplete", false, resume);
  if (framing_error) *framing_error = walk.faulty;
  return walk.complete;
}

bool HttpChunkStrip(std::string& buffer, bool* framing_error) {
  ChunkWalk walk = WalkChunks(buffer, "HttpChunkStrip", true);
  if (framing_error) *framing_error = walk.faulty;
  if (!walk.complete) return false;
  std::string out = buffer.substr(0, FindHeaderEnd(buffer));
  for (const ChunkWalk::Piece& piece : walk.data) out.append(buffer, piece.offset, piece.length);
  if (walk.faulty) {
    out.append(buffer, walk.fault_at);
  } else {
    out.append(buffer, walk.end);
  }
  buffer = std::move(out);
  return true;
}

size_t IsHttpMessageComplete(std::string_view buffer, size_t* resume) {
  size_t header = FindHeaderEnd(buffer);
  if (header == 0) return 0;
  std::string_view block = buffer.substr(0, header);
  if (IsChunkedMessage(block)) {
    ChunkWalk walk = WalkChunks(buffer, "HttpChunkComplete", false, resume);
    if (!walk.complete) return 0;
    return walk.faulty ? buffer.size() : walk.end;
  }
  uint64_t length = GetContentLength(block);
  if (length > buffer.size() - header) return 0;
  return header + static_cast<size_t>(length);
}

uint16_t GetHttpStatusCode(std::string_view buffer) {
  size_t pos = 0;
  const size_t n = buffer.size();
  while (pos < n && buffer[pos] == ' ') ++pos;
  if (!EqualsNoCaseAt(buffer, pos, "HTTP/")) return 0;
  while (pos < n && buffer[pos] != ' ' && !IsControl(buffer[pos])) ++pos;
  while (pos < n && buffer[pos] == ' ') ++pos;
  uint32_t status = 0;
  bool any = false;
  for (; pos < n && buffer[pos] >= '0' && buffer[pos] <= '9'; ++pos) {
    status = (status * 10 + static_cast<uint32_t>(buffer[pos] - '0')) & 0xFFFFu;
    any = true;
  }
  return any ? static_cast<uint16_t>(status) : 0;
}

bool GetBasicAuthorization(std::string_view header, std::string& user, std::string& password) {
  user.clear();
  password.clear();
  std::string_view block = HeaderBlock(header);
  size_t pos = FindHeaderName(block, "Authorization:");
  if (pos == kNone) return false;
  while (pos < block.size() && block[pos] == ' ') ++pos;
  if (!EqualsNoCaseAt(block, pos, "Basic")) return false;
  pos += 5;
  while (pos < block.size() && block[pos] == ' ') ++pos;
  size_t end = pos;
  while (end < block.size() && !IsControl(block[end]) && end - pos < 250) ++end;
  std::string decoded = Base64Decode(block.substr(pos, end - pos));
  decoded.resize(strnlen(decoded.c_str(), decoded.size()));
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) {
    user = decoded;
  } else {
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
  }
  return true;
}

std::string GetUserAgent(std::string_view header) {
  return GetHeaderValue(header, "User-agent:", 101);
}

std::string GetHostHeader(std::string_view header) {
  std::string host = GetHeaderValue(header, "Host:", 101);
  size_t blank = host.find(' ');
  if (blank != std::string::npos) host.resize(blank);
  return host;
}

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value)
    if (!IsControl(c) && c != 0x7F) out += c;
  return out;
}

void AppendHeaderLine(std::string& block, std::string_view line, size_t block_size) {
  if (!block.empty() && block.back() != '\r' && block.back() != '\n') block += "\r\n";
  for (char c : line)
    if (c != '\r' && c != '\n') block += c;
  if (block_size > 0 && block.size() > block_size - 1) block.resize(block_size - 1);
}

void AddHeaderLine(std::string& block, std::string_view line, size_t block_size) {
  size_t colon = line.find(':');
  if (colon != std::string_view::npos &&
      FindHeaderName(block, line.substr(0, colon + 1)) != kNone) {
    return;
  }
  AppendHeaderLine(block, line, block_size);
}

namespace {

bool IsNameChar(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Names of parameters whose values are secrets: any holding "password", "passwd" or "secret",
// and the PIN, key and settings-password parameters (names ending in "pin", "key" or "pw"; a
// name such as PXAUTH-PW is scanned from after its '-').
// The one-time codes of the relay's sign-up and number changes (AuthCode) are secrets too.
bool IsSecretName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string_view l = lower;
  return l.find("password") != std::string_view::npos ||
         l.find("passwd") != std::string_view::npos || l.find("secret") != std::string_view::npos ||
         l.ends_with("pin") || l.ends_with("key") || l.ends_with("pw") || l == "authcode";
}

}  // namespace

std::string RedactForLog(std::string_view message) {
  static constexpr std::string_view kHeaders[] = {"Authorization:", "Proxy-Authorization:"};
  static constexpr char kMask[] = "*****";
  std::string out;
  out.reserve(message.size());
  const size_t n = message.size();
  size_t i = 0;
  while (i < n) {
    bool line_start = i == 0 || IsControl(message[i - 1]);
    bool done = false;
    if (line_start) {
      for (std::string_view name : kHeaders) {
        if (!EqualsNoCaseAt(message, i, name)) continue;
        out.append(message.substr(i, name.size()));
        out += ' ';
        out += kMask;
        i += name.size();
        while (i < n && !IsControl(message[i])) ++i;
        done = true;
        break;
      }
    }
    if (done) continue;
    // A parameter whose name holds a secret (password, PIN, key): its value is masked.
    if (IsNameChar(message[i]) && (i == 0 || !IsNameChar(message[i - 1]))) {
      size_t j = i;
      while (j < n && IsNameChar(message[j])) ++j;
      if (j < n && message[j] == '=' && IsSecretName(message.substr(i, j - i))) {
        out.append(message.substr(i, j + 1 - i));
        out += kMask;
        i = j + 1;
        while (i < n && !IsControl(message[i]) && message[i] != '&' && message[i] != '?' &&
               message[i] != ' ' && message[i] != '"') {
          ++i;
        }
        continue;
      }
      out.append(message.substr(i, j - i));
      i = j;
      continue;
    }
    out += message[i++];
  }
  return out;
}

namespace {

// The debug lines of a read buffer that cannot grow to bytes; -1 with ENOMEM, as a failed read.
long OutOfMemory(size_t bytes) {
  DebugLog("ProcessRead", "Out of memory");
  DebugLogF("ProcessRead", "Unable to allocate %zu bytes", bytes);
  errno = ENOMEM;
  return -1;
}

}  // namespace

namespace http_internal {

int WaitReadable(int sock, void* session, int timeout_ms) {
  if (PendingSessionBytes(session) > 0) return 1;
  pollfd fds[2] = {{sock, POLLIN, 0}, {StopEvent().fd(), POLLIN, 0}};
  int rc;
  do {
    rc = ::poll(fds, 2, std::max(timeout_ms, 0));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (fds[0].revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  // A hang-up or error reads as readable: the read that follows reports it.
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return 1;
  return 0;
}

int PendingSocketBytes(int sock) {
  int count = 0;
  if (::ioctl(sock, FIONREAD, &count) != 0) return -1;
  return count;
}

int PendingSessionBytes(void* session) {
  if (!session || !Fenlis().sslDataPending) return 0;
  int n = Fenlis().sslDataPending(session);
  return n > 0 ? n : 0;
}

long ReadAppend(int sock, void* session, std::string& buffer, size_t count) {
  if (count == 0) return 0;
  if (count > INT_MAX / 2) count = INT_MAX / 2;
  const size_t old = buffer.size();
  try {
    if (buffer.capacity() < old + count)
      buffer.reserve(std::max(buffer.capacity() * 3 / 2, old + count + 16));
    buffer.resize(old + count);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(old + count + 16);
  }
  long got;
  if (session) {
    got = Fenlis().sslRecv ? Fenlis().sslRecv(session, buffer.data() + old, static_cast<int>(count))
                           : -1;
  } else {
    do {
      got = ::recv(sock, buffer.data() + old, count, 0);
    } while (got < 0 && errno == EINTR);
  }
  buffer.resize(old + static_cast<size_t>(std::max(got, 0L)));
  return got;
}

void CloseConnection(int sock, void* session) {
  if (session && Fenlis().sslFreeSession) Fenlis().sslFreeSession(session);
  if (sock >= 0) ::close(sock);
}

void LogMessageBytes(std::string_view tag, std::string_view message) {
  std::string text = RedactForLog(message.substr(0, kMaxLoggedBytes));
  if (message.size() > kMaxLoggedBytes)
    text += "\r\n(" + std::to_string(message.size() - kMaxLoggedBytes) + " more bytes)";
  DebugLog(tag, text);
}

}  // namespace http_internal

namespace {

// One read of a plain socket without waiting, of up to count bytes (at most one chunk) appended
// to buffer: as ReadAppend, and -1 with EAGAIN when nothing waits. Read on the stack first, so the
// buffer grows by what came instead of being cleared for all that might.
long ReadPlainAppend(int sock, std::string& buffer, size_t count) {
  char chunk[kPlainReadSize];
  count = std::min(count, sizeof chunk);
  long got;
  do {
    got = ::recv(sock, chunk, count, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return got;
  try {
    buffer.append(chunk, static_cast<size_t>(got));
  } catch (const std::bad_alloc&) {
    return OutOfMemory(buffer.size() + static_cast<size_t>(got) + 16);
  }
  return got;
}

}  // namespace

bool ProcessRead(int sock, void* session, std::string& request, std::string& remainder,
                 HttpReadOutcome* outcome) {
  using namespace http_internal;
  constexpr char kTag[] = "ProcessRead";
  const size_t limit = g_settings.max_request_size;
  request.clear();
  request.reserve(std::max(kMinRequestBuffer, remainder.size() + 16));
  bool started = false;  // a byte of this request is in
  if (!remainder.empty()) {
    DebugLogF(kTag, "%zu bytes read from HTTP proxy socket pipeline", remainder.size());
    request.swap(remainder);
    std::string().swap(remainder);
    DropLeadingWhitespace(request);
    started = true;
  }

  // Until the first byte the idle limit is how long a quiet connection is kept; from the first
  // byte on it runs from the request's last progress: the clock restarts only once the bytes
  // since its last start came at kMinRequestBytesPerSecond or faster. So a large upload that is
  // still moving is never cut, while a client that trickles bytes cannot hold the connection and
  // its thread any longer than one that sends nothing.
  const uint64_t idle_ms = static_cast<uint64_t>(std::max(g_idle_seconds.load(), 0)) * 1000;
  uint64_t progress_start = platform::SteadyMillis();
  uint64_t progress_bytes = 0;
  uint64_t deadline = progress_start + idle_ms;
  HttpReadOutcome result = HttpReadOutcome::kIncomplete;
  std::string_view fault;
  bool header_checked = false;
  bool continue_sent = false;
  size_t length = 0;
  size_t chunk_resume = 0;
  while (true) {
    if (IsStopping()) {
      result = HttpReadOutcome::kStopped;
      break;
    }
    const size_t header = FindHeaderEnd(request);
    if (header && !header_checked) {
      header_checked = true;
      fault = RequestHeaderFault(std::string_view(request).substr(0, header));
      if (!fault.empty()) {
        result = HttpReadOutcome::kBadRequest;
        break;
      }
    }
    length = IsHttpMessageComplete(request, &chunk_resume);
    if (length) {
      result = HttpReadOutcome::kComplete;
      break;
    }
    // A size past the limit is refused as soon as it is known, not when the bytes are in.
    if (request.size() > limit || RequiredLength(request, &chunk_resume) > limit) {
      result = HttpReadOutcome::kTooLarge;
      break;
    }
    if (header && !continue_sent && WantsContinue(std::string_view(request).substr(0, header))) {
      continue_sent = true;
      if (!SendData(sock, session, kContinueResponse, sizeof kContinueResponse - 1)) break;
    }
    const uint64_t now = platform::SteadyMillis();
    if (now >= deadline) {
      if (started) result = HttpReadOutcome::kTimedOut;
      break;
    }
    int slice = static_cast<int>(std::min<uint64_t>(kWaitSliceMs, deadline - now));
    int ready = WaitReadable(sock, session, slice);
    if (ready < 0) {
      DebugLogF(kTag, "Error %d from Winsock:select", errno);
      break;
    }
    if (ready == 0) continue;
    size_t count = kPlainReadSize;
    if (session) {
      int waiting = PendingSocketBytes(sock);
      if (waiting < 0) {
        DebugLogF(kTag, "Error %d from Winsock:ioctlsocket", errno);
        break;
      }
      if (waiting == 0) {
        int pending = PendingSessionBytes(session);
        if (pending <= 0) {
          DebugLog(kTag, "End of socket");
          break;
        }
        waiting = pending;
      }
      count = std::max(static_cast<size_t>(waiting), kSslReadSize);
    }
    // Never buffer more than one byte past the limit, however much waits.
    count = std::min(count, limit + 1 - std::min(request.size(), limit));
    const bool was_empty = request.empty();
    // A plain socket is read without asking first how much waits: the read says it.
    long got = session ? ReadAppend(sock, session, request, count)
                       : ReadPlainAppend(sock, request, count);
    if (got < 0) {
      if (errno == ENOMEM) {
        request.clear();
        if (outcome) *outcome = HttpReadOutcome::kIncomplete;
        return false;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // A reset peer reads as an ended socket, as when the waiting bytes were asked for first.
      if (errno == ECONNRESET) {
        DebugLog(kTag, "End of socket");
        break;
      }
      DebugLogF(kTag, "Error %d from Winsock:recv", errno);
      break;
    }
    if (got == 0) {
      DebugLog(kTag, "End of socket");
      break;
    }
    progress_bytes += static_cast<uint64_t>(got);
    const uint64_t read_at = platform::SteadyMillis();
    if (!started ||
        progress_bytes * 1000 >= kMinRequestBytesPerSecond * (read_at - progress_start)) {
      started = true;
      progress_start = read_at;
      progress_bytes = 0;
      deadline = read_at + idle_ms;
    }
    if (was_empty) DropLeadingWhitespace(request);
  }

  if (result != HttpReadOutcome::kComplete) {
    switch (result) {
      case HttpReadOutcome::kTooLarge:
        DebugLogF(kTag, "Request larger than %zu bytes refused", limit);
        SendTooLarge(sock, session);
        break;
      case HttpReadOutcome::kBadRequest:
        DebugLogF(kTag, "Request refused: %.*s", static_cast<int>(fault.size()), fault.data());
        LogMessageBytes(kTag, std::string_view(request).substr(0, FindHeaderEnd(request)));
        SendBadRequest(sock, session, fault);
        break;
      default:
        if (!request.empty()) {
          DebugLogF(kTag, "Received %zu bytes - incomplete HTTP request", request.size());
          LogMessageBytes(kTag, request);
        }
        if (result == HttpReadOutcome::kTimedOut) {
          DebugLogF(kTag, "Request not whole after %d seconds without progress",
                    g_idle_seconds.load());
          SendData(sock, session, kTimeoutResponse, sizeof kTimeoutResponse - 1);
        }
    }
    std::string().swap(request);
    if (outcome) *outcome = result;
    return false;
  }
  if (request.size() > length) {
    remainder.assign(request, length, std::string::npos);
    DebugLogF(kTag, "%zu bytes written to HTTP proxy socket pipeline", remainder.size());
    request.resize(length);
  }
  if (IsChunkedMessage(std::string_view(request).substr(0, FindHeaderEnd(request)))) {
    bool faulty = false;
    HttpChunkStrip(request, &faulty);
  }
  if (outcome) *outcome = HttpReadOutcome::kComplete;
  return true;
}

bool SendData(int sock, void* session, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < length) {
    size_t chunk = std::min<size_t>(length - sent, 1u << 20);
    long n;
    if (session) {
      n = Fenlis().sslSend ? Fenlis().sslSend(session, bytes + sent, static_cast<int>(chunk)) : -1;
    } else {
      do {
        n = ::send(sock, bytes + sent, chunk, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
    }
    if (n < 1) {
      DebugLogF("SendData", "Error on send data %d", errno);
      return false;
    }
    sent += static_cast<size_t>(n);
    if (sent < length) DebugLogF("SendData", "Debug:  Sent %zu bytes of %zu total", sent, length);
  }
  return true;
}

bool SendLine(int sock, void* session, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  return SendData(sock, session, line);
}

namespace {

bool SendFileBlocks(int sock, void* session, int fd, std::string_view leading, bool with_retry) {
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    DebugLogF("SendAFile", "Unable to seek to the start of the file: %s", std::strerror(errno));
    return false;
  }
  std::string block(leading);
  const size_t lead = block.size();
  block.resize(std::max(kFileBlock, lead));
  size_t fill = lead;
  bool first = true;
  while (true) {
    size_t room = block.size() - fill;
    size_t got = 0;
    if (room > 0) {
      if (with_retry) {
        if (!ReadFileWithRetry(fd, block.data() + fill, room, &got)) return false;
      } else {
        while (got < room) {
          ssize_t n = ::read(fd, block.data() + fill + got, room - got);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            DebugLogF("SendAFile", "Error reading file: %s", std::strerror(errno));
            return false;
          }
          if (n == 0) break;
          got += static_cast<size_t>(n);
        }
      }
    }
    size_t total = fill + got;
    if (total == 0 && !first) return true;
    if (total > 0 && !SendData(sock, session, block.data(), total)) {
      DebugLogF("SendAFile", "Error %08X (%u) sending response", static_cast<unsigned>(errno),
                static_cast<unsigned>(errno));
      return false;
    }
    if (!with_retry && !IsSocketAlive(sock)) return false;
    if (got < room || total == 0) return true;
    fill = 0;
    first = false;
    if (block.size() > kFileBlock) block.resize(kFileBlock);
  }
}

}  // namespace

bool SendAFile(int sock, void* session, int fd, std::string_view leading_text) {
  return SendFileBlocks(sock, session, fd, leading_text, false);
}

bool SendAFileWithRetry(int sock, void* session, int fd, std::string_view leading_text) {
  return SendFileBlocks(sock, session, fd, leading_text, true);
}
