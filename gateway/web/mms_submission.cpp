// MMS submission from the web interface: description, compile, account checks, hand-off.
#include "gateway/web/mms_submission.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/common/quotas_credits.h"
#include "gateway/common/sms_accounting.h"
#include "gateway/common/startup_tables.h"
#include "gateway/common/submission_utilities.h"
#include "gateway/web/mms_notification.h"
#include "gateway/web/sms_submission.h"
#include "gateway/web/submission_context.h"
#include "gateway/web/submitter_fetch.h"
#include "gateway/web/web_request_internal.h"
#include "http/http_client.h"
#include "http/request_parameters.h"
#include "logs/user_message_log.h"
#include "mms/mms_file_names.h"
#include "mms/mms_file_rewrite.h"
#include "net/tcp_connect.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/shared_block.h"
#include "platform/shared_library.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/directory_tree.h"
#include "runtime/loopback_password.h"
#include "runtime/settings_record.h"
#include "runtime/shared_blocks.h"
#include "text/text_compare.h"
#include "text/value_rules.h"
#include "wap/wsp_codec.h"

namespace {

constexpr char kTag[] = "ThreadProcessConnection";
// Limits for the steps that block, in differing units: seconds for each URL part that is fetched,
// milliseconds for the compiler run, and seconds for the relay's answer. Keep the unit suffix in
// mind when changing one.
constexpr int kFetchSeconds = 120;
constexpr int kCompilerMilliseconds = 300 * 1000;
constexpr int kRelaySeconds = 1800;
// The order matters: values are gathered name by name, so an MMSFile value comes before an
// MMSImageFile value wherever they stood in the request. The first usable part decides whether the
// request is treated as a ready binary MMS.
constexpr const char* kFileParameters[] = {"MMSFile", "MMSFile[]", "MMSImageFile"};

std::string Param(const WebRequest& r, std::string_view name, size_t bound) {
  std::string value;
  GetUrlParameter(r.request, name, value, bound + 1);
  return value;
}
// Takes presence from the lookup's return value and ignores what was found. That lets a caller
// tell "not given" from "given as No", which the delivery and read report headers depend on.
bool Has(const WebRequest& r, std::string_view name) {
  std::string value;
  return GetUrlParameter(r.request, name, value, 2);
}
bool ParamYes(const WebRequest& r, std::string_view name) {
  return IsYes(Param(r, name, 16));
}

// Also true for empty text. The loop variable is unsigned because isspace is undefined for
// negative values, which a plain char can hold for bytes from 0x80 up.
bool OnlyBlanks(std::string_view text) {
  for (unsigned char ch : text) {
    if (!std::isspace(ch)) return false;
  }
  return true;
}

// Work files live only for the request.
platform::WholeFileOptions WorkFile() {
  platform::WholeFileOptions options;
  options.sync = false;
  return options;
}

// Tests the scheme and nothing after it. UrlPartName relies on this check, since it skips past
// "://" without testing that it was found.
bool IsUrl(std::string_view value) {
  return StartsWithNoCase(value, "http://") || StartsWithNoCase(value, "https://");
}

// Tells plain ASCII from text that needs a UTF-8 label or an encoded word. With a signed char the
// comparison with 0x80 could never be true, hence the unsigned loop variable.
bool HasHighByte(std::string_view text) {
  for (unsigned char ch : text) {
    if (ch >= 0x80) return true;
  }
  return false;
}

// "=?utf-8?Q?" word of a UTF-8 header value.
std::string Utf8Word(std::string_view text) {
  std::string out = "=?utf-8?Q?";
  for (unsigned char ch : text) {
    // Works byte by byte, so a two-byte character gives two escapes: C3 A9 becomes "=C3=A9", and a
    // blank becomes "=20". The characters "=", "?" and "_" have a meaning of their own inside a
    // Q-encoded word, so they are escaped as well.
    if (ch > 0x20 && ch < 0x7F && ch != '=' && ch != '?' && ch != '_') {
      out += static_cast<char>(ch);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "=%02X", ch);
      out += hex;
    }
  }
  return out + "?=";
}

// The saved name of a URL part: after the last "/" or "\", cut at "?", made safe.
std::string UrlPartName(std::string_view url) {
  std::string_view name = url.substr(url.find("://") + 3);
  if (const size_t q = name.find('?'); q != std::string_view::npos) name = name.substr(0, q);
  const size_t slash = name.find_last_of("/\\");
  name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
  std::string safe(name);
  mms::SanitizeFileName(safe);
  safe = SafeUploadFileName(safe);
  if (safe.empty() || safe == "." || safe == "..") safe = "part";
  return safe;
}

// A part value's file name (before any ";type"), when it names a plain file of folder.
bool PlainFileOf(const std::string& folder, std::string_view name) {
  // The name is joined to the folder as it stands, so separators, colons and dot names are
  // refused, as is a name that SafeUploadFileName would change. The folder must already end in
  // "/".
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\:") != std::string_view::npos || SafeUploadFileName(name) != name)
    return false;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the regular-file test even when it
  // points at a regular file.
  return ::lstat((folder + std::string(name)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Takes a new id on each call, so a caller that needs several files with a common name must call
// once and keep the result, as the compile step does with its base name.
std::string UniqueHex() {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", GetNextUniqueId());
  return hex;
}

// <relay data dir>YYYYMMDD/HH/<8 hex>a.MMS, its directories made.
std::string NewDataDirectoryName() {
  const platform::LocalTime t = platform::LocalTimeNow();
  char sub[40];
  // The sub-path is zero-padded to a fixed width, for example "07/" for seven in the morning.
  // NotificationRequest later cuts the data directory off the front of this path, so the result
  // must keep starting with it.
  std::snprintf(sub, sizeof sub, "%04d%02d%02d/%02d/", t.year, t.month, t.day, t.hour);
  const std::string dir = GetTolvexDataDirectory() + sub;
  platform::MakeDirectories(dir);
  return dir + UniqueHex() + "a.MMS";
}

bool MoveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  // A rename cannot cross file systems, so a failed one falls back to copying the content. The
  // source is removed after the copy has been written; on failure it stays, and the caller has to
  // deal with it.
  std::string data;
  if (!platform::ReadWholeFile(from, data) || !platform::WriteWholeFile(to, data)) return false;
  ::unlink(from.c_str());
  return true;
}

// Collects up to six runs of digits and takes them as year, month, day, hour, minute and second,
// whatever separates them: "2030-1-5 8:30" gives "2030-01-05T08:30:00". Missing time fields stay
// 0, while a missing or zero year, month or day gives an empty string.
std::string DrmDate(std::string_view text) {
  int v[6] = {};
  size_t n = 0;
  for (size_t i = 0; i < text.size() && n < 6;) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    int value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      // Stops accumulating once the value has six digits, so a long run cannot overflow the int.
      // The remaining digits are still consumed and do not start a new field.
      if (value < 100000) value = value * 10 + (text[i] - '0');
      ++i;
    }
    v[n++] = value;
  }
  if (v[0] == 0 || v[1] == 0 || v[2] == 0) return {};
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", v[0], v[1], v[2], v[3], v[4],
                v[5]);
  return out;
}

// Brings an interval into the "P..." duration form: "30" becomes "P30D" because a bare trailing
// number is read as days, and "p1m" becomes "P1M". Empty input stays empty, and the result is cut
// to 49 characters.
std::string DrmInterval(std::string_view text) {
  std::string out;
  for (char c : text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (out.empty()) return out;
  if (out[0] != 'P') out.insert(0, "P");
  if (std::isdigit(static_cast<unsigned char>(out.back()))) out += "D";
  return out.substr(0, 49);
}

// True when the header block holds a line "name:" (no case).
bool HeaderPresent(std::string_view block, std::string_view name) {
  size_t pos = 0;
  while (pos < block.size()) {
    size_t eol = block.find('\n', pos);
    if (eol == std::string_view::npos) eol = block.size();
    std::string_view line = block.substr(pos, eol - pos);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The colon must follow the name directly, so looking for "From" does not match a line
    // "From-Other:". The length test comes first because it makes the index into the line valid.
    if (line.size() > name.size() && line[name.size()] == ':' && StartsWithNoCase(line, name))
      return true;
    pos = eol + 1;
  }
  return false;
}

// One message part as BuildSmil sees it. The type decides which element the part gets; for file
// parts it is the first field after the name's semicolon, or else derived from the file name.
struct PartLine {
  std::string name;  // relative to the work folder
  std::string type;
};

// The presentation of the parts; empty when one of them is SMIL already.
std::string BuildSmil(const std::vector<PartLine>& parts) {
  const GatewaySettings& s = Settings();
  std::string smil = "<smil>\r\n";
  if (!s.email_auto_smil_old_format) {
    if (!s.email_auto_smil_header.empty()) {
      smil += s.email_auto_smil_header + "\r\n";
    } else {
      smil +=
          "<head>\r\n<layout>\r\n<region id=\"Image\" height=\"100%\" width=\"100%\" "
          "fit=\"meet\"/>\r\n"
          "<region id=\"Text\" height=\"100%\" width=\"100%\" "
          "fit=\"scroll\"/>\r\n</layout>\r\n</head>\r\n";
    }
  }
  smil += "<body>\r\n";
  bool open = false, has_audio = false, has_visual = false;
  // Ends the slide in progress, if there is one, and starts the next. The par strings from the
  // settings are written as they are and closed with a literal "</par>", so each has to hold the
  // opening tag itself.
  auto open_slide = [&](const std::string& par) {
    if (open) smil += "</par>\r\n";
    smil += par + "\r\n";
    open = true;
    has_audio = has_visual = false;
  };
  const std::string text_region = s.email_auto_smil_old_format ? "" : " region=\"Text\"";
  const std::string image_region = s.email_auto_smil_old_format ? "" : " region=\"Image\"";
  for (const PartLine& part : parts) {
    // Without a separator find_last_of returns npos, and adding 1 wraps to 0, so the whole name is
    // kept.
    const std::string src = part.name.substr(part.name.find_last_of("/\\") + 1);
    // A SMIL part gets no element here, but the other parts are still laid out. The caller is the
    // one that checks for a SMIL part and then does not ask for a presentation.
    if (StartsWithNoCase(part.type, "application/smil")) continue;
    if (StartsWithNoCase(part.type, "audio/")) {
      // Audio joins the open slide unless that slide has a sound already. Image, audio, image
      // therefore gives two slides: the first image with the sound, then the second image alone.
      if (!open || has_audio) open_slide(s.email_auto_smil_par_dur_image);
      smil += "<audio src=\"" + src + "\"/>\r\n";
      has_audio = true;
      continue;
    }
    std::string item;
    std::string par = s.email_auto_smil_par_dur_image;
    if (StartsWithNoCase(part.type, "text/plain")) {
      item = "<text src=\"" + src + "\"" + text_region + "/>";
      par = s.email_auto_smil_par_dur_text;
    } else if (StartsWithNoCase(part.type, "video/")) {
      item = "<video src=\"" + src + "\"" + image_region + "/>";
      par = s.email_auto_smil_par_dur_video;
    } else if (StartsWithNoCase(part.type, "image/")) {
      item = "<img src=\"" + src + "\"" + image_region + "/>";
    } else {
      item = "<ref src=\"" + src + "\"" + image_region + "/>";
    }
    // A slide holds one visual item, so a text followed by an image makes two slides. A slide
    // opened by audio accepts the next visual but keeps the par line it was opened with, so a
    // video there does not bring its own duration.
    if (!open || has_visual) open_slide(par);
    smil += item + "\r\n";
    has_visual = true;
  }
  if (open) smil += "</par>\r\n";
  smil += "</body>\r\n</smil>\r\n";
  return smil;
}

// Runs of blanks and tabs count as one separator, so no empty item is returned, and empty or blank
// text gives an empty list. Quotes have no special meaning: a compiler option containing a blank
// would be split.
std::vector<std::string> SplitBlanks(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    size_t stop = text.find_first_of(" \t", start);
    if (stop == std::string_view::npos) stop = text.size();
    out.emplace_back(text.substr(start, stop - start));
    pos = stop;
  }
  return out;
}

// One positive answer is enough. RouteMMSViaTolvex defaults to "Yes", so the later settings matter
// when that one has been switched off. The result chooses between posting the message to the relay
// and notifying the phones directly.
bool RelayRoutingConfigured() {
  if (!TolvexIniGetSection("Outbound MMS Routing").empty()) return true;
  if (IsYes(SMSIniGetProfileString("PARLEN", "RouteMMSViaTolvex", "Yes"))) return true;
  if (!TolvexIniGetProfileString("TOLVEX", "DefaultOutboundRoute", "").empty()) return true;
  if (IsYes(TolvexIniGetProfileString("TOLVEX", "WAPPushToExternalUsers", "No"))) return true;
  if (std::atol(TolvexIniGetProfileString("TOLVEX", "ExpireDynamicLinks", "0").c_str()) != 0)
    return true;
  if (!TolvexIniGetSection("IPNotify").empty()) return true;
  return !TolvexIniGetProfileString("TOLVEX", "MMSRoutingURL", "").empty();
}

// Text that is not a number reads as 0 and so gives the fallback, as do negative values and values
// above 65535.
uint16_t PortValue(const std::string& text, uint16_t fallback) {
  const long v = std::atol(text.c_str());
  return v > 0 && v < 65536 ? static_cast<uint16_t>(v) : fallback;
}

// Sends the compiled file to the relay; its message id ("" when the answer had no body).
// False on every failure, with a debug line.
bool PostToRelay(const WebRequest& r, const SubmissionContext& c, const std::string& mms_path,
                 std::string& message_id) {
  std::string data;
  if (!platform::ReadWholeFile(mms_path, data)) {
    DebugLogF(kTag, "Unable to read %s", mms_path.c_str());
    return false;
  }
  const std::string host = TolvexIniGetProfileString("TOLVEX", "IPAddress", "127.0.0.1");
  // A fallback of 0 serves as the mark for "no dynamic port set", which makes the next line try
  // the fixed port and finally 8080.
  uint16_t port = PortValue(TolvexIniGetProfileString("TOLVEX", "WebPortDynamic", "0"), 0);
  if (port == 0) port = PortValue(TolvexIniGetProfileString("TOLVEX", "WebPort", "8080"), 8080);
  const std::string password = GetLoopbackPassword();
  std::string line = "POST /localSystem=" + password;
  // The first argument is introduced by "?" and the following ones by "&". Which argument comes
  // first depends on the request, so each place that appends one has to switch the separator.
  char separator = '?';
  auto add = [&](std::string_view name, std::string_view value) {
    line += separator;
    separator = '&';
    line += std::string(name) + "=" + UrlEncodeValue(value);
  };
  if (!c.sender.empty()) add("SENDER", c.sender);
  for (const std::string& name : GetStartupTables().extra_http_args) {
    const std::string value = Param(r, name, 1024);
    if (!value.empty()) add(name, value);
  }
  if (ParamYes(r, "MMWAPURLOnly")) {
    line += separator;
    separator = '&';
    line += "MMWAPURLOnly=Yes";
  }
  // Asks for the nth parameter whose name starts with the prefix until there is none left, and
  // passes each non-empty one on under its full name. An empty value is skipped without ending the
  // loop.
  for (int n = 0;; ++n) {
    std::string name;
    if (!GetUrlParameterName(r.request, "MMWAPTemplate-", n, name, 250)) break;
    const std::string value = Param(r, name, 1024);
    if (!value.empty()) add(name, value);
  }
  const std::string head = line +
                           " HTTP/1.0\r\nContent-Type: application/vnd.wap.mms-message\r\n"
                           "Content-length: " +
                           std::to_string(data.size()) + "\r\n\r\n";
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid() || ConnectToHost(sock.get(), host, port) != 0) {
    DebugLogF(kTag, "Unable to connect to %s:%u", host.c_str(), port);
    return false;
  }
  // The compiled message is binary and may contain zero bytes. It stays in a std::string with its
  // length, which is also what Content-length was computed from.
  const std::string request = head + data;
  // send may accept part of the data, so the loop continues from where it stopped. MSG_NOSIGNAL
  // turns a connection closed by the relay into an error return instead of a SIGPIPE that would
  // end the process.
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n =
        ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      DebugLogF(kTag, "Unable to send the MMS to %s:%u", host.c_str(), port);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  std::string response;
  if (HttpResponseWait(sock.get(), nullptr, response, false, kRelaySeconds) == 0) {
    DebugLog(kTag, "Invalid response from Tolvex");
    return false;
  }
  const size_t blank = response.find(' ');
  // Reads the number after the first blank, so "HTTP/1.0 200 OK" gives 200. An answer without a
  // readable status gives 0, which is let through like 200; other codes are failures.
  const unsigned status = blank == std::string::npos ? 0 : std::atoi(response.c_str() + blank + 1);
  if (status != 0 && status != 200) {
    DebugLogF(kTag, "Error code %u from Tolvex", status);
    return false;
  }
  const size_t body = response.find("\r\n\r\n");
  // An answer without a body still counts as accepted. The id stays empty, and the caller must
  // cope with that.
  if (body == std::string::npos || body + 4 >= response.size()) {
    DebugLog(kTag, "Incomplete response from Tolvex");
    return true;
  }
  std::vector<uint8_t> field;
  // A view into the response, not a copy, so the response string must stay unchanged while the
  // header is being looked up.
  const std::span<const uint8_t> block(reinterpret_cast<const uint8_t*>(response.data()) + body + 4,
                                       response.size() - body - 4);
  // The id is the text after the field's first byte, up to a zero byte or the end. What follows an
  // "@" is dropped, so "ABC@host" is returned as "ABC".
  if (FindWspHeader(block, 0x8B, field, 1024)) {
    for (size_t i = 1; i < field.size() && field[i] != 0; ++i)
      message_id += static_cast<char>(field[i]);
    message_id = message_id.substr(0, message_id.find('@'));
  }
  return true;
}

// The request 3.117's branch serves for a message stored in the relay's data directory.
std::string NotificationRequest(const WebRequest& r, const SubmissionContext& c,
                                const std::string& mms_path) {
  std::string host_header;
  {
    // The leading line feed ties the match to the start of a header line; the 6 added below is the
    // length of the searched text.
    const size_t at = FindNoCasePlain(r.request, "\nHost:");
    if (at != std::string::npos) {
      size_t start = at + 6;
      while (start < r.request.size() && r.request[start] == ' ') ++start;
      const size_t eol = r.request.find_first_of("\r\n", start);
      host_header = r.request.substr(start, eol - start);
    }
  }
  const std::string from = Param(r, "MMSFROM", 1024);
  std::string host;
  // The sender may have a host name of its own in the settings; the general HostName applies when
  // there is no sender or no override.
  if (!from.empty()) host = TolvexIniGetProfileString("HostNameSenderOverride", from, "");
  if (host.empty()) host = TolvexIniGetProfileString("TOLVEX", "HostName", "X");
  const uint16_t port = PortValue(TolvexIniGetProfileString("TOLVEX", "WebPort", "80"), 80);
  if (port != 80) host += ":" + std::to_string(port);
  // Turns the stored file's path into the path part of its URL. This works because the file was
  // named by NewDataDirectoryName and so lies below the data directory.
  std::string relative = mms_path.substr(GetTolvexDataDirectory().size());
  for (char& ch : relative) {
    if (ch == '\\') ch = '/';
  }
  std::string phone = Param(r, "Phone", 1024);
  if (phone.empty()) phone = Param(r, "PhoneNumber", 1024);
  // The new request is put together from selected values rather than edited from the old one, so a
  // parameter not added here does not reach the notification step. MMSURL holds host, optional
  // port and path without a scheme.
  std::string out = std::string(r.session ? "GET https://" : "GET http://") + host_header +
                    "/?PhoneNumber=" + UrlEncodeValue(phone) +
                    "&MMSURL=" + UrlEncodeValue(host + "/" + relative);
  if (const std::string v = Param(r, "MMSSUBJECT", 100); !v.empty())
    out += "&MMSSUBJECT=" + UrlEncodeValue(v);
  if (!from.empty()) out += "&MMSFROM=" + UrlEncodeValue(from.substr(0, 100));
  if (!c.sender.empty()) out += "&SENDER=" + UrlEncodeValue(c.sender);
  if (!c.validity.empty()) out += "&VALIDITY=" + UrlEncodeValue(c.validity);
  if (c.reply_requested) out += "&ReplyRequested=Yes";
  if (c.receipt_requested) out += "&ReceiptRequested=Yes";
  for (const std::string& name : GetStartupTables().extra_http_args) {
    const std::string value = Param(r, name, 1024);
    if (!value.empty()) out += "&" + name + "=" + UrlEncodeValue(value);
  }
  return out + " HTTP/1.0\r\n\r\n";
}

// The relay library's service check, loaded from the installation once found and then kept;
// null while the library is not installed.
using RelayServiceCheck = int (*)();
// The pointer is read without the lock once it is set; the mutex serialises the first load.
// Nothing resets it, so a successful load lasts for the life of the process.
std::atomic<RelayServiceCheck> g_relay_service_check{nullptr};
std::mutex g_relay_service_mutex;
std::atomic<bool> g_relay_library_missing_logged{false};

RelayServiceCheck LoadRelayServiceCheck() {
  if (const RelayServiceCheck check = g_relay_service_check.load()) return check;
  std::lock_guard<std::mutex> lock(g_relay_service_mutex);
  // Checked again under the lock, because another thread may have finished loading while this one
  // was waiting.
  if (const RelayServiceCheck check = g_relay_service_check.load()) return check;
  platform::SharedLibrary library;
  std::string error;
  RelayServiceCheck check = nullptr;
  if (platform::OpenInstalledLibrary("libTolvexDLL.so", library, &error)) {
    check = reinterpret_cast<RelayServiceCheck>(library.Symbol("IsTolvexServiceActive"));
    if (!check) error = "no IsTolvexServiceActive";
  }
  if (!check) {
    // A failed load is not remembered, so each later call tries again and picks up a library
    // installed in the meantime. The exchange keeps those repeated attempts from writing the same
    // log line again.
    if (!g_relay_library_missing_logged.exchange(true))
      DebugLogF(kTag, "libTolvexDLL.so not used (%s): the relay's shared block is checked",
                error.c_str());
    return nullptr;
  }
  // The library has to stay loaded before its function pointer is published, since other threads
  // may call through it as soon as it is stored and the local object ends with this function.
  library.Keep();
  g_relay_service_check = check;
  return check;
}

}  // namespace

// Prefers the relay library's own answer. Without the library, being able to open the relay's
// shared block is taken as the sign that it runs.
bool IsRelayServiceActive() {
  if (const RelayServiceCheck check = LoadRelayServiceCheck()) return check() != 0;
  platform::SharedBlock block;
  return block.Open(platform::SharedBlockName(kRelaySharedBlockName), kRelaySharedBlockSize);
}

// Returns the first of the two names that exists and is executable, or an empty string. The
// submission treats an empty path as a failed compile and answers with an error page.
std::string MmsCompilerPath() {
  for (const char* name : {"Harbek", "HARBEK.EXE"}) {
    const std::string path = GetRealProgramDirectory() + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Turns a web request into one stored MMS file and passes it on. Parts are gathered in a work
// folder, then either a ready .mms is moved and its header adjusted, or a text description is
// written and compiled. With relay routing the file is posted to the relay after the account
// checks and deleted here; without it the file stays in the data directory and the phones are
// notified of its URL. Accounting comes after the relay has accepted, so a failed hand-off is not
// charged.
void ProcessMmsSubmission(WebRequest& r, SubmissionContext& c) {
  const GatewaySettings& s = Settings();
  // 1. Options, delivery mode and relay routing.
  const bool bcc = ParamYes(r, "MMSBCC");
  std::string headers = Param(r, "MMSHeaders", 16384);
  // The submitter's headers open the header block of the description, so a value of nothing but
  // blanks would otherwise put an empty line there.
  if (OnlyBlanks(headers)) headers.clear();
  mms::DrmPackagingOptions drm;
  drm.forward_lock = ParamYes(r, "MMSForwardLock");
  drm.combined_delivery = ParamYes(r, "DRMRestrict");
  if (drm.combined_delivery) {
    drm.rights_as_xml = ParamYes(r, "DRMRestrictTextXML");
    drm.play = ParamYes(r, "DRMPermissionPlay");
    drm.display = ParamYes(r, "DRMPermissionDisplay");
    drm.execute = ParamYes(r, "DRMPermissionExecute");
    drm.print = ParamYes(r, "DRMPermissionPrint");
    drm.count = static_cast<uint32_t>(
        std::strtoul(Param(r, "DRMConstraintCount", 16).c_str(), nullptr, 10));
    drm.start = DrmDate(Param(r, "DRMConstraintStart", 50));
    drm.end = DrmDate(Param(r, "DRMConstraintEnd", 50));
    drm.interval = DrmInterval(Param(r, "DRMConstraintInterval", 50));
  }
  const bool packaging = drm.forward_lock || drm.combined_delivery;
  std::string push_value;
  const bool wap_param = GetUrlParameter(r.request, "MMSWAPPush", push_value, 16) ||
                         GetUrlParameter(r.request, "MMWAPPush", push_value, 16);
  const bool sms_push =
      (wap_param && EqualsNoCase(push_value, "SMS")) || Has(r, "MMSSMSPush") || Has(r, "MMSMSPush");
  // The two push modes exclude each other: a WAP push parameter with the value "SMS" means SMS
  // push, and so does a separate SMS push parameter next to it. Either mode forces relay routing
  // below.
  const bool wap_push = wap_param && !sms_push;
  const std::string push_template = Param(r, "MMWAPTemplate", 250);
  const bool relay_routing = wap_push || sms_push || RelayRoutingConfigured();

  // 2. Sender and recipients as the description names them.
  std::string from = Param(r, "MMSFROM", 1024);
  ConvertRequestCodePage(r, from);
  std::string reply_applic_id;
  // An address with "@" is no phone number and is left as it is. For numbers the call may also
  // hand back an application id, which later goes into its own header.
  if (!from.empty() && from.find('@') == std::string::npos)
    NormalisePhoneNumber(from, &reply_applic_id);
  std::string applic_id;
  // Normalised copies for the description, with empty ones dropped. Accounting keeps using
  // c.recipients, so an index into this vector must not be used for the route and charge lists.
  std::vector<std::string> recipients;
  for (size_t i = 0; i < c.recipients.size(); ++i) {
    std::string to(c.recipients[i]);
    if (to.find('@') == std::string::npos) NormalisePhoneNumber(to, &applic_id);
    if (!to.empty()) recipients.push_back(to);
  }
  if (applic_id.empty()) {
    // The common parameters read "number:id" as a port; the first id is the application's.
    std::string phone = Param(r, "Phone", 8192);
    if (phone.empty()) phone = Param(r, "PhoneNumber", 8192);
    for (const std::string& item : SplitBlanks(phone)) {
      const size_t colon = item.rfind(':');
      if (colon != std::string::npos && item.find('@') == std::string::npos) {
        // For "4512:77,4513" the colon is at 4 and the comma at 7, which leaves two characters,
        // "77". With no comma the count runs past the end and substr takes the rest.
        applic_id = item.substr(colon + 1, item.find_first_of(",;", colon) - colon - 1);
        break;
      }
    }
  }

  // 3. The relay must run.
  if (!IsRelayServiceActive()) {
    SendErrorPage(r, "500 Internal Error", "Internal Error", "Tolvex Service Not Active", "");
    return;
  }

  // 4. The work folder: the request's upload folder, or one of its own.
  std::string folder = r.uploads ? r.uploads->directory() : std::string();
  // Marks a folder made here. An upload folder belongs to the request's upload object and is not
  // removed by the clean-up, which is why work files are also deleted one by one.
  bool own_folder = false;
  if (folder.empty()) {
    const std::string temp = GetPrivateDataDirectory() + "TEMP/";
    platform::MakeDirectories(temp);
    folder = temp + UniqueHex() + "/";
    if (!platform::MakeDirectory(folder)) {
      SendErrorPage(r, "500 Internal Error", "Internal Error processing request",
                    "Internal Error:", "");
      return;
    }
    own_folder = true;
  }
  // From here to the call after the compile step there is no return. A new early exit in between
  // has to call this and delete the listed temporary files.
  auto cleanup_folder = [&] {
    if (own_folder) DeleteDirectoryTree(folder);
  };

  // 5. The part values; URL parts fetched into the folder.
  std::vector<std::string> values;
  for (const char* name : kFileParameters) {
    for (int n = 1;; ++n) {
      std::string value;
      // An empty value is skipped, while a missing one ends the loop, so a blank form field does
      // not hide the files after it.
      if (!GetUrlParameterN(r.request, name, n, value, 1025)) break;
      if (!value.empty()) values.push_back(value);
    }
  }
  std::vector<std::string> part_files;  // names of usable parts in folder, with any ";type"
  for (const std::string& value : values) {
    if (IsUrl(value)) {
      HttpFetchResult fetched;
      // A part that cannot be fetched, or comes back empty, is logged and left out; the submission
      // goes on with the remaining parts.
      if (!RetrieveSubmitterURL(value, fetched, 9, kFetchSeconds) || fetched.body_length == 0) {
        DebugLogF(kTag, "Unable to fetch %s", value.c_str());
        continue;
      }
      const std::string name = UrlPartName(value);
      // The fetched response still includes the HTTP headers, so the file is written from the end
      // of them.
      if (platform::WriteWholeFile(
              folder + name, std::string_view(fetched.response).substr(fetched.header_length))) {
        part_files.push_back(name);
      }
      continue;
    }
    const std::string name = value.substr(0, value.find(';'));
    if (!PlainFileOf(folder, name)) {
      DebugLogF(kTag, "MMS part %s not found", value.c_str());
      continue;
    }
    // The whole value is kept, including any ";type", because the description and the type lookup
    // need it. The file check above used the bare name.
    part_files.push_back(value);
  }

  std::string mms_path;
  std::vector<std::string> temporary;  // deleted after the compile step
  // 6. A ready binary MMS.
  if (!part_files.empty() &&
      EndsWithNoCase(part_files[0].substr(0, part_files[0].find(';')), ".mms")) {
    // Looks at the first part alone. When the move succeeds, the description and compile steps are
    // skipped, and further parts and MMSText are not used.
    const std::string source = folder + part_files[0].substr(0, part_files[0].find(';'));
    mms_path = NewDataDirectoryName();
    if (MoveFile(source, mms_path)) {
      // 0x80 and 0x84 are the MMS codes for m-send-req and m-retrieve-conf, the same choice the
      // text description makes: a message for the relay to send on, or one a phone retrieves
      // directly.
      mms::FixMMSHeader(mms_path, relay_routing ? 0x80 : 0x84, &recipients, wap_push, sms_push,
                        push_template);
    } else {
      // An empty path sends the request on to the compile step, where the file is handled like an
      // ordinary part.
      mms_path.clear();
    }
  }
  if (mms_path.empty()) {
    // 7. The description.
    const std::string base = UniqueHex();
    const std::string hdr = folder + base + ".hdr";
    std::string d = relay_routing ? "X-MMS-Message-type: m-send-req\r\n"
                                  : "X-MMS-Message-type: m-retrieve-conf\r\n";
    if (relay_routing) {
      for (const std::string& to : recipients) {
        // A recipient line looks like "To: 4512/TYPE=PLMN" for normal delivery, or "To:
        // 4512/TYPE=WAPP:name" for a WAP push with a template.
        std::string type = wap_push ? "WAPP" : sms_push ? "SMSP" : "PLMN";
        if ((wap_push || sms_push) && !push_template.empty()) type += ":" + push_template;
        d += std::string(bcc ? "Bcc" : "To") + ": " + to + "/TYPE=" + type + "\r\n";
      }
    }
    std::string block = headers;
    if (!block.empty() && block.back() != '\n') block += "\r\n";
    // Adds a header unless the block already has that name. The submitter's own headers were put
    // in first, so they win over the values derived from parameters.
    auto add = [&](std::string_view name, const std::string& value) {
      if (!HeaderPresent(block, name)) block += std::string(name) + ": " + value + "\r\n";
    };
    // A version is fixed when an application id is present for the recipient or the sender;
    // otherwise the choice is left as "Auto".
    add("X-MMS-MMS-Version", applic_id.empty() && reply_applic_id.empty() ? "Auto" : "1.3");
    add("X-MMS-Transaction-ID", UniqueHex());
    std::string subject = Param(r, "MMSSUBJECT", 1024);
    ConvertRequestCodePage(r, subject);
    if (!subject.empty()) add("Subject", HasHighByte(subject) ? Utf8Word(subject) : subject);
    if (!from.empty()) add("From", HasHighByte(from) ? Utf8Word(from) : from);
    if (Has(r, "MMSDeliveryReport"))
      add("X-MMS-Delivery-Report", ParamYes(r, "MMSDeliveryReport") ? "Yes" : "No");
    if (Has(r, "MMSReadReport"))
      add("X-MMS-Read-Reply", ParamYes(r, "MMSReadReport") ? "Yes" : "No");
    // Matching is loose on purpose of the prefixes: "Low" and "lo" both give Low. A value that
    // matches none of the cases adds no header.
    if (const std::string p = Param(r, "MMSPriority", 64); !p.empty()) {
      if (EqualsNoCase(p, "Normal"))
        add("X-MMS-Priority", "Normal");
      else if (StartsWithNoCase(p, "Lo"))
        add("X-MMS-Priority", "Low");
      else if (StartsWithNoCase(p, "Hi"))
        add("X-MMS-Priority", "High");
    }
    if (const std::string m = Param(r, "MMSMessageClass", 64); !m.empty()) {
      if (EqualsNoCase(m, "Personal"))
        add("X-MMS-Message-Class", "Personal");
      else if (StartsWithNoCase(m, "Info"))
        add("X-MMS-Message-Class", "Informational");
      else if (StartsWithNoCase(m, "Ad"))
        add("X-MMS-Message-Class", "Advertisement");
    }
    if (!applic_id.empty()) add("X-MMS-Applic-ID", applic_id);
    if (!reply_applic_id.empty()) add("X-MMS-Reply-Applic-ID", reply_applic_id);
    // The extra line end makes an empty line after the headers; the content lines for the parts
    // follow it.
    d += block + "\r\n";

    std::vector<PartLine> parts;
    // 8. The text part.
    std::string text = Param(r, "MMSText", 65536);
    if (!text.empty()) {
      ConvertRequestCodePage(r, text);
      const std::string name = base + ".txt";
      if (platform::WriteWholeFile(folder + name, text, WorkFile())) {
        temporary.push_back(folder + name);
        const std::string type = HasHighByte(text) ? "text/plain;charset=utf-8" : "text/plain";
        d += "X-ZorvatMMS-Content-Location: " + name + ";" + type + "\r\n";
        parts.push_back({name, "text/plain"});
      }
    }
    // 9. The file parts, DRM-packaged when asked.
    for (std::string value : part_files) {
      const size_t semicolon = value.find(';');
      std::string name = value.substr(0, semicolon);
      const std::string suffix = semicolon == std::string::npos ? "" : value.substr(semicolon);
      temporary.push_back(folder + name);
      // After packaging, the plain file is removed and the part continues as "name.dm". Both names
      // are on the temporary list, and deleting the one already gone does no harm.
      if (packaging && mms::CreateDrmMessage(folder + name, drm)) {
        ::unlink((folder + name).c_str());
        name += ".dm";
        temporary.push_back(folder + name);
      }
      d += "X-ZorvatMMS-Content-Location: " + name + suffix + "\r\n";
      // Takes the first field of the suffix: ";image/jpeg;name=x" gives "image/jpeg". The
      // remaining fields still reach the compiler through the content line above.
      std::string type = suffix.empty() ? "" : suffix.substr(1, suffix.find(';', 1) - 1);
      if (type.empty()) {
        std::string plain = name;
        // The ".dm" ending would hide the real extension, so "pic.jpg.dm" is looked up as
        // "pic.jpg". The presentation then still treats it as an image.
        if (EndsWithNoCase(plain, ".dm")) plain.resize(plain.size() - 3);
        type = mms::GetContentTypeForFile(plain);
      }
      parts.push_back({name, type});
    }
    // 10. The presentation.
    bool has_smil = false;
    for (const PartLine& part : parts) has_smil |= StartsWithNoCase(part.type, "application/smil");
    // A presentation is made if the setting asks for it, there is something to show and the
    // submitter brought no SMIL part.
    if (s.email_auto_smil && !has_smil && !parts.empty()) {
      const std::string name = base + ".smil";
      if (platform::WriteWholeFile(folder + name, BuildSmil(parts), WorkFile())) {
        temporary.push_back(folder + name);
        d += "X-ZorvatMMS-Content-Location: " + name + ";application/smil;charset=utf-8\r\n";
      }
    }
    // 11. Compile.
    temporary.push_back(hdr);
    const std::string program = MmsCompilerPath();
    if (program.empty()) {
      DebugLog(kTag, "MMS compiler not found in the program directory");
    } else if (platform::WriteWholeFile(hdr, d, WorkFile())) {
      std::vector<std::string> argv = {program};
      for (std::string& option :
           SplitBlanks(SMSIniGetProfileString("PARLEN", "HarbekParameters", "")))
        argv.push_back(std::move(option));
      argv.push_back(hdr);
      platform::SpawnOptions options;
      int code = -1;
      platform::RunProcess(argv, options, kCompilerMilliseconds, &code);
      const std::string output = folder + base + ".MMS";
      // Success is judged by the output file. The exit code is received but not consulted, so a
      // run that timed out or failed shows up as a missing file.
      if (::access(output.c_str(), F_OK) == 0) {
        mms_path = NewDataDirectoryName();
        if (!MoveFile(output, mms_path)) {
          ::unlink(output.c_str());
          mms_path.clear();
        }
      }
    }
  }
  for (const std::string& path : temporary) ::unlink(path.c_str());
  cleanup_folder();

  // 12. Nothing compiled.
  if (mms_path.empty()) {
    SendErrorPage(r, "500 Internal Error", "Internal Error processing request",
                  "Internal Error:", "");
    return;
  }
  if (!relay_routing) {
    // 16. The phones are notified of the stored message directly.
    r.request = NotificationRequest(r, c, mms_path);
    r.keep_alive = false;
    ProcessStoredMmsNotification(r, c);
    return;
  }

  // 13. Account checks.
  c.pid = 0;
  c.dcs = s.binary_dcs;
  AccountingLists lists;
  // The route and charge lists filled here are indexed like c.recipients and are used again in the
  // accounting below, so the recipients must not be changed in between.
  if (!PassAccountingGate(r, c, 1, true, "", "", lists)) {
    ::unlink(mms_path.c_str());  // a refused request leaves no orphan in the relay's folder
    return;
  }

  // 14. Hand-off.
  std::string message_id;
  // The relay receives the content over HTTP, so the local file is no longer needed once the call
  // returns, whether it succeeded or not.
  const bool posted = PostToRelay(r, c, mms_path, message_id);
  ::unlink(mms_path.c_str());
  if (!posted) {
    SendErrorPage(r, "500 Internal Error", "Internal Error processing request",
                  "Internal Error (unable to connect to Tolvex)", "");
    return;
  }
  // 15. Accounting of the accepted message.
  if (!r.account.empty()) {
    for (size_t i = 0; i < c.recipients.size(); ++i) {
      std::string to(c.recipients[i]);
      WriteUserSmsLog(r.account, wap_push || sms_push ? "MMSWAPPush" : "SendMMS", to,
                      r.client_address, message_id, "SendMMS", true, 0, s.binary_dcs, "", "");
      std::string route = c.route;
      // A non-empty route listed for this recipient replaces the submission's general route; a
      // missing or empty entry leaves that one in force.
      if (std::optional<std::string_view> listed = StringListGet(&lists.routes, i);
          listed && !listed->empty())
        route = std::string(*listed);
      SmsAccountingMessage m;
      m.account = r.account;
      m.recipient = &to;
      m.submit_address = r.client_address;
      m.sender = &c.sender;
      m.binary = true;
      m.dcs = s.binary_dcs;
      m.receipt_requested = c.receipt_requested;
      m.accounting_info = c.acct_info;
      m.requested_route = route;
      m.smpp_options = &c.smpp_options;
      m.validity = &c.validity;
      m.service_type = &c.service_type;
      SmsAccountingEvent e;
      e.message_id = "unknown";
      if (std::optional<std::string_view> charge = StringListGet(&lists.charges, i))
        e.route_charge = *charge;
      SMSAccountingCallback("SMSSend", m, e);
    }
    std::string text;
    // One debit covers all recipients, computed from the same charge list that the loop used entry
    // by entry. It follows the relay's acceptance.
    AdjustUserCreditBalance(r.account, &text, GetMessageCreditCost(c.recipients, &lists.charges, 1),
                            kCreditDebit);
    CheckUserQuota(r.account, &text, static_cast<uint32_t>(c.recipients.size()), false);
  }
  // The URL answer needs the parameter, a message id and a .wml file of that name in the data
  // directory. If one is missing, the request ends with the normal result line instead.
  if (ParamYes(r, "MMWAPURLOnly") && !message_id.empty() &&
      ::access((GetTolvexDataDirectory() + message_id + ".wml").c_str(), F_OK) == 0) {
    std::string host = TolvexIniGetProfileString("TOLVEX", "HostName", "");
    const std::string port = TolvexIniGetProfileString("TOLVEX", "WebPort", "80");
    if (port != "80") host += ":" + port;
    const std::string first = c.recipients.size() ? std::string(c.recipients[0]) : std::string();
    const std::string answer =
        "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\nURL=http://" +
        host + "/" + message_id + ".wml?id=" + UrlEncodeValue(first) + "\r\n";
    ::send(r.sock, answer.data(), answer.size(), MSG_NOSIGNAL);
    r.keep_alive = false;
    // The response has been written straight to the socket, so the request is marked as answered;
    // closing the connection matches the header sent with it.
    r.answered = true;
    return;
  }
  // Without a body the relay named no message; the submission still counts as accepted.
  if (!message_id.empty()) StringListAdd(r.results, "MMSMessageID=" + message_id);
}
