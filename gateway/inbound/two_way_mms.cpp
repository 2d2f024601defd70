// The 2-way MMS poster: one multipart/form-data POST per stored message, on its own connection.
#include "gateway/inbound/two_way_mms.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "http/http_client.h"
#include "http/http_message.h"
#include "http/web_address.h"
#include "mms/parsed_mms_file.h"
#include "net/socket_close.h"
#include "net/tcp_connect.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "quendal/ini_access.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/directory_tree.h"
#include "runtime/plugin_binding.h"
#include "runtime/stop_flag.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace {

constexpr std::string_view kTag = "ThreadProcess2WayMMS";
// Sent when it occurs in no value or file, which keeps the form the same from post to post. The
// dashes at its end belong to the boundary itself; Assemble still adds its own "--" in front of
// each delimiter and after the last.
constexpr std::string_view kFixedBoundary = "---mImE-bOUNdarY-------3x78ayu--";
constexpr std::string_view kLocationLine = "X-ZorvatMMS-Content-Location:";
constexpr size_t kValueMax = 249;
constexpr size_t kLineMax = 1023;
constexpr size_t kUrlMax = 500;
constexpr int kAnswerSeconds = 120;
constexpr int64_t kFirstRetryMs = 1000;
constexpr int64_t kLastRetryMs = 300 * 1000;

// The header values that become form fields. An empty one means the field is left out of the form.
struct Values {
  std::string message_type, status, message_id, from, phone, subject;
};

bool StartsNoCase(std::string_view line, std::string_view name) {
  return line.size() >= name.size() && EqualsNoCase(line.substr(0, name.size()), name);
}

// Leading blanks go before the cut, so they do not count towards the 249 characters; trailing
// blanks stay.
std::string ValueAfter(std::string_view line, size_t name_length) {
  std::string_view value = line.substr(name_length);
  while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.remove_prefix(1);
  return std::string(value.substr(0, kValueMax));
}

// Turns "+15550100/TYPE=PLMN" into "+15550100". The match is case-sensitive, and a value without
// the suffix comes back whole.
std::string CutAtType(std::string value) {
  const size_t type = value.find("/TYPE=");
  if (type != std::string::npos) value.resize(type);
  return value;
}

// The lines of the file text (CR LF or LF ended), each cut to kLineMax.
std::vector<std::string_view> SplitLines(std::string_view text) {
  // The views point into text, so the caller's buffer must outlive them. "a\r\nb\r\n" gives "a"
  // and "b": a line end at the very end adds no empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line.substr(0, kLineMax));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A file name as it may stand between quotes in a form header.
std::string FormFileName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // A quote would end the filename early and a CR or LF would start a new header line. The
    // unsigned cast lets bytes from 0x80 up through, so UTF-8 names stay readable.
    if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  }
  return out;
}

// The result has 43 characters: 17 of prefix, 24 hex digits and 2 dashes, within the 70 that MIME
// allows for a boundary.
std::string RandomBoundary() {
  uint8_t bytes[12] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    // The clock stands in when getrandom does not fill the array. The shift starts again after
    // eight bytes, because shifting a 64-bit value by 64 or more is undefined; bytes 8 to 11
    // therefore repeat bytes 0 to 3.
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(t >> (i % 8 * 8));
  }
  std::string boundary = "---mImE-bOUNdarY-";
  char hex[3];
  for (uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    boundary += hex;
  }
  return boundary + "--";
}

struct FilePart {
  std::string name, content_type, data;
};

std::string Assemble(const std::string& boundary,
                     const std::vector<std::pair<const char*, const std::string*>>& fields,
                     const std::vector<FilePart>& files) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (value->empty()) continue;
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            *value + "\r\n";
  }
  for (const FilePart& f : files) {
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"MMSFile[]\"; filename=\"" + f.name +
            "\"\r\nContent-Type: " + f.content_type +
            "\r\nContent-Length: " + std::to_string(f.data.size()) + "\r\n\r\n";
    body += f.data;
    body += "\r\n";
  }
  // The closing delimiter is written even when there are no fields or files, so the body always
  // ends as a multipart form must.
  body += "--" + boundary + "--\r\n";
  return body;
}

// Where a URL goes.
struct PostTarget {
  bool ssl = false;
  std::string host;
  uint16_t port = 0;
  std::string path;
};

// A URL without a scheme is taken as plain HTTP. The path is kept without its leading slash, which
// SendForm puts back: "host/in?x=1" gives the path "in?x=1", and a bare "host" an empty one.
PostTarget SplitUrl(std::string_view url) {
  PostTarget t;
  if (StartsNoCase(url, "http://")) {
    url.remove_prefix(7);
  } else if (StartsNoCase(url, "https://")) {
    url.remove_prefix(8);
    t.ssl = true;
  }
  const size_t slash = url.find('/');
  const std::string_view host_part = url.substr(0, slash);
  if (slash != std::string_view::npos) t.path = std::string(url.substr(slash + 1));
  ResolveLocalWebAddress(host_part, t.host, t.port, !t.ssl);
  // Port 0 here means that none was found in the host part, so the scheme decides.
  if (t.port == 0) t.port = t.ssl ? 443 : 80;
  return t;
}

// Sends the form; true when a 2xx answer came.
bool SendForm(const PostTarget& target, const TwoWayMmsForm& form) {
  // The early returns below rely on UniqueFd to close the socket.
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    DebugLog(kTag, "general socket error");
    return false;
  }
  if (ConnectToHost(sock.get(), target.host, target.port) != 0) {
    DebugLog(kTag, "Unable to connect to server " + target.host);
    return false;
  }
  void* session = nullptr;
  if (target.ssl) {
    char text[512] = "";
    // Nothing goes out unencrypted: without the plug-in the message waits.
    if (SslAvailable())
      session = Fenlis().sslInitSession(sock.get(), target.host.c_str(), 0, text, sizeof text);
    if (!session) {
      if (text[0]) DebugLog(kTag, text);
      DebugLog(kTag, "Unable to negotiate SSL/TLS connection with server " + target.host);
      return false;
    }
    DebugLog(kTag, "SSL OK");
    if (text[0]) DebugLog(kTag, text);
  }
  std::string head =
      "POST /" + EncodeRequestTarget(target.path) + " HTTP/1.1\r\nHost: " + target.host;
  if (target.port != 80) head += ":" + std::to_string(target.port);
  head += "\r\nContent-Length: " + std::to_string(form.body.size()) +
          "\r\nContent-Type: multipart/form-data; boundary=\"" + form.boundary +
          "\"\r\nConnection: close\r\n\r\n";
  DebugLog(kTag, head);
  std::string answer;
  bool delivered = false;
  // The conditions run in order: the body goes out only after the head was sent, and the wait
  // starts only after both. A failed send therefore ends in the last branch, like a missing
  // answer.
  if (SendData(sock.get(), session, head) && SendData(sock.get(), session, form.body) &&
      HttpResponseWait(sock.get(), session, answer, false, kAnswerSeconds) > 0) {
    // In "HTTP/1.1 200 OK" the first space is at 8 and the status starts at 9, so its first digit
    // decides. A redirect is not followed and counts as not delivered.
    size_t pos = answer.find(' ');
    if (pos != std::string::npos) pos = answer.find_first_not_of(' ', pos);
    if (pos != std::string::npos && answer[pos] == '2') {
      DebugLog(kTag, "OK");
      delivered = true;
    } else {
      std::string rest = pos == std::string::npos ? std::string() : answer.substr(pos);
      // Cuts at the first control character, normally the CR ending the status line, so the log
      // gets one line and not the whole answer.
      rest.resize(std::find_if(rest.begin(), rest.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x20; }) -
                  rest.begin());
      DebugLog(kTag, "2Way MMS Post - got unknown response - HTTP Status: " + rest);
    }
  } else {
    DebugLog(kTag, "2Way MMS Post - timeout waiting for response");
  }
  // The session goes before the socket it runs over. release() then hands the descriptor to the
  // closing call, so UniqueFd does not close it a second time.
  if (session) Fenlis().sslFreeSession(session);
  CloseSocketGracefully(sock.release());
  return delivered;
}

// Guards g_retries. It is never held during a post, which can last minutes.
std::mutex g_retry_lock;
// A delay_ms of 0 marks a new entry, one whose first failure is just being recorded.
struct Retry {
  int64_t next_ms = 0;
  int64_t delay_ms = 0;
};
// Keyed by the file name without its directory. It lives in memory only, so after a restart every
// stored message is due at once.
std::map<std::string, Retry> g_retries;

}  // namespace

TwoWayMmsForm BuildTwoWayMmsForm(std::string_view header_text, const std::string& mms_in_dir) {
  Values v;
  std::vector<FilePart> files;
  bool in_parts = false;
  for (std::string_view line : SplitLines(header_text)) {
    // The first location line ends the header section for good: from there on, lines that are not
    // location lines are ignored, even if they look like "Subject:".
    if (StartsNoCase(line, kLocationLine)) in_parts = true;
    if (in_parts) {
      if (!StartsNoCase(line, kLocationLine)) continue;
      const std::string value(ValueAfter(line, kLocationLine.size()));
      // "a1\pic.jpg; image/jpeg" gives the location "a1\pic.jpg" and the type "image/jpeg".
      // Without a semicolon the whole value is the location and the type stays empty.
      const size_t semi = value.find(';');
      const std::string location = value.substr(0, semi);
      std::string type;
      if (semi != std::string::npos) {
        type = value.substr(semi + 1);
        type.erase(0, type.find_first_not_of(' '));
      }
      const std::string path = mms::MmsPartPath(location, mms_in_dir);
      FilePart part;
      if (path.empty() || !platform::ReadWholeFile(path, part.data)) {
        DebugLog(kTag, "Part left out: " + location);
        continue;
      }
      // Without a backslash rfind gives npos, and npos + 1 wraps to 0, so the whole location
      // becomes the name.
      part.name = FormFileName(location.substr(location.rfind('\\') + 1));
      part.content_type = type.empty() ? "application/octet-stream" : type;
      files.push_back(std::move(part));
      continue;
    }
    if (StartsNoCase(line, "X-ZorvatMMS-RCPT-TO:")) {
      // The number passed to ValueAfter here and below is the length of the header name with its
      // colon; change both together.
      v.phone = CutAtType(ValueAfter(line, 20));
    } else if (StartsNoCase(line, "Message-Type:")) {
      v.message_type = ValueAfter(line, 13);
      // An ordinary received message is posted without MMSMessageType; the field appears for other
      // types only.
      if (EqualsNoCase(v.message_type, "m-retrieve-conf")) v.message_type.clear();
    } else if (StartsNoCase(line, "From:")) {
      v.from = CutAtType(ValueAfter(line, 5));
    } else if (StartsNoCase(line, "To:")) {
      std::string to = CutAtType(ValueAfter(line, 3));
      // In a delivery report "To:" names the phone that got the earlier message, so it is posted
      // as the sender. This works only when the Message-Type line comes before "To:". Otherwise
      // "To:" merely fills a phone that is still empty, so X-ZorvatMMS-RCPT-TO wins in either
      // order.
      if (EqualsNoCase(v.message_type, "m-delivery-ind"))
        v.from = to;
      else if (v.phone.empty())
        v.phone = to;
    } else if (StartsNoCase(line, "Subject:")) {
      v.subject = ValueAfter(line, 8);
    } else if (StartsNoCase(line, "Status:")) {
      v.status = ValueAfter(line, 7);
    } else if (StartsNoCase(line, "X-Mms-Read-Status:")) {
      // Shares its field with "Status:"; the later line in the file wins.
      v.status = ValueAfter(line, 18);
    } else if (StartsNoCase(line, "Message-ID:")) {
      v.message_id = ValueAfter(line, 11);
    }
  }
  TwoWayMmsForm form;
  // Parts alone do not make a message postable. An empty header file is not postable either, which
  // is how a truncated leftover gets dropped.
  form.postable = !v.from.empty() || !v.phone.empty() || !v.subject.empty();
  // Holds pointers into v, which must stay unchanged until Assemble has run. The order here is the
  // order in the form.
  const std::vector<std::pair<const char*, const std::string*>> fields = {
      {"MMSMessageType", &v.message_type}, {"MMSStatus", &v.status},
      {"MMSMessageID", &v.message_id},     {"MMSFrom", &v.from},
      {"PhoneNumber", &v.phone},           {"MMSSubject", &v.subject}};
  bool clash = false;
  for (const auto& f : fields) clash |= f.second->find(kFixedBoundary) != std::string::npos;
  for (const FilePart& f : files) clash |= f.data.find(kFixedBoundary) != std::string::npos;
  form.boundary = clash ? RandomBoundary() : std::string(kFixedBoundary);
  form.body = Assemble(form.boundary, fields, files);
  return form;
}

TwoWayMmsResult Post2WayMmsMessage(const std::string& header_path, std::string_view url) {
  // Opened for writing because ftruncate below needs it. The lock belongs to this descriptor and
  // lasts through the whole post, until fd is reset.
  platform::UniqueFd fd(::open(header_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return TwoWayMmsResult::kKept;
  // Another poster (or a reader of the configuration program) has it.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return TwoWayMmsResult::kKept;
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) return TwoWayMmsResult::kKept;
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  const std::string dir = platform::WithTrailingSlash(platform::DirectoryOf(header_path));
  const TwoWayMmsForm form = BuildTwoWayMmsForm(text, dir);
  // With nothing to post, SendForm is skipped and the files are removed as if delivered.
  if (form.postable && !SendForm(SplitUrl(url), form)) return TwoWayMmsResult::kKept;
  // Cut first: a file whose deletion fails is found empty and dropped.
  if (::ftruncate(fd.get(), 0) != 0) DebugLog(kTag, "Unable to truncate " + header_path);
  fd.reset();
  ::unlink(header_path.c_str());
  DeleteDirectoryTree(mms::PartFolderOf(header_path));
  return TwoWayMmsResult::kDelivered;
}

void Process2WayMmsScan(int64_t now_ms) {
  if (!IsYes(SMSIniGetProfileString("PARLEN", "ReceiveMMS", "No", 50))) return;
  const std::string url = SMSIniGetProfileString("PARLEN", "2WayMMSPostURL", "", kUrlMax);
  if (url.empty()) return;
  const std::string dir = GetMMSInDirectory();
  // Names are collected first, so the directory is no longer open while posts delete from it.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.size() > 4 && name[0] != '.' && EqualsNoCase(name.substr(name.size() - 4), ".hdr"))
        names.emplace_back(name);
    }
    ::closedir(d);
  }
  for (const std::string& name : names) {
    // Checked before each message, so a stop waits for at most the post already running.
    if (IsStopping()) return;
    {
      std::lock_guard<std::mutex> lock(g_retry_lock);
      auto it = g_retries.find(name);
      if (it != g_retries.end() && now_ms < it->second.next_ms) continue;
    }
    const TwoWayMmsResult result = Post2WayMmsMessage(dir + name, url);
    std::lock_guard<std::mutex> lock(g_retry_lock);
    if (result == TwoWayMmsResult::kDelivered) {
      g_retries.erase(name);
    } else {
      Retry& r = g_retries[name];
      // The waits run 1 s, 2 s, 4 s and so on to 256 s; the next doubling would be 512 s and is
      // held at 300 s.
      r.delay_ms = r.delay_ms == 0 ? kFirstRetryMs : std::min(r.delay_ms * 2, kLastRetryMs);
      // Counted from the start of the scan, not from the end of the post, so a post that outlasts
      // its delay is due again at the next scan.
      r.next_ms = now_ms + r.delay_ms;
    }
  }
  // Messages gone meanwhile leave no retry behind.
  std::lock_guard<std::mutex> lock(g_retry_lock);
  // Compares against the names listed at the start of this scan. erase returns the following
  // entry, which keeps the loop valid while it removes.
  for (auto it = g_retries.begin(); it != g_retries.end();) {
    it = std::find(names.begin(), names.end(), it->first) == names.end() ? g_retries.erase(it)
                                                                         : std::next(it);
  }
}

void Reset2WayMmsRetriesForTests() {
  std::lock_guard<std::mutex> lock(g_retry_lock);
  g_retries.clear();
}

void ThreadProcess2WayMMS() {
  while (!IsStopping()) {
    // The steady clock does not jump when the system time is set, so retry times keep their
    // length.
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    Process2WayMmsScan(now_ms);
    if (!SleepUnlessStopping(1000)) return;
  }
}
