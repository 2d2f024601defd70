// The inbound MMS retrieval worker: one thread per notification queue folder fetches, routes,
// acknowledges and finishes each entry.
#include "gateway/inbound/mms_retrieval.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "gateway/inbound/mms_forwarding.h"
#include "gateway/inbound/mms_in_queue.h"
#include "gateway/inbound/mms_pushes.h"
#include "gateway/inbound/received_mms.h"
#include "http/http_client.h"
#include "http/http_message.h"
#include "http/web_address.h"
#include "logs/alert_mail.h"
#include "logs/user_message_log.h"
#include "net/tcp_connect.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "quendal/ini_access.h"
#include "quendal/sealed_secret.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "runtime/debug_hex_dump.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "text/connection_names.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_format.h"
#include "text/value_rules.h"
#include "wap/wsp_codec.h"

namespace {

constexpr const char* kTag = "ThreadProcessInboundMMS";
constexpr const char* kMmsType = "application/vnd.wap.mms-message";
constexpr int kFetchTimeoutSeconds = 120;
constexpr int kAckTimeoutSeconds = 1800;
// The loop counts hops 0 to 9, so one location leads to at most ten requests.
constexpr int kMaxRedirects = 9;
// 1440 minutes are 24 hours; ProcessEntry multiplies by 60 to compare seconds.
constexpr int kGiveUpMinutes = 1440;
constexpr int kMaxRetryDelayMinutes = 15;
// Limits what a notification can put into an acknowledgement; BuildNotifyRespPdu works out the
// room for each copied field from it.
constexpr size_t kAckMax = 2048;
constexpr size_t kEntryMax = 65536;
constexpr size_t kLogMax = 2048;

// Null means the system clock. Atomic because a test may set it while a worker reads it.
std::atomic<time_t (*)()> g_clock{nullptr};

// The settings of one entry's interface.
struct EntrySettings {
  std::string section;
  std::string mms_url;  // without its scheme
  std::string routing;
  bool wap = false;  // the WAP gateway plug-in is bound and WAPGatewayIP is set
  std::string wap_gateway;
  std::string apn;
  std::string apn_login;
  std::string apn_password;
  bool use_dial = false;
  std::string dial_profile;
  std::string use_modem;
};

// What one entry came to.
struct Outcome {
  // ProcessEntry reads these in a fixed order. With neither retry nor give_up the entry is
  // deleted; with retry alone it is rewritten with a higher count; give_up wins over retry and
  // moves it to ".BAD". handled does not decide the entry's fate, it only shortens the pause after
  // the scan.
  bool retry = false;
  bool give_up = false;
  bool handled = false;
};

std::string WithoutScheme(std::string_view url) {
  if (StartsWithNoCase(url, "http://")) return std::string(url.substr(7));
  if (StartsWithNoCase(url, "https://")) return std::string(url.substr(8));
  return std::string(url);
}

bool IsFetchableUrl(std::string_view url) {
  return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

// "host[:port]" of an absolute http(s) URL, lower-cased; empty for anything else.
std::string HostOf(std::string_view url) {
  if (!IsFetchableUrl(url)) return {};
  std::string host = GetUrlHostPart(url);
  host = WithoutScheme(host);
  // Login data before "@" is dropped, but the port stays: "user@MMSC:8080" gives "mmsc:8080", so
  // another port counts as another host.
  const size_t at = host.rfind('@');
  if (at != std::string::npos) host.erase(0, at + 1);
  for (char& c : host) c = CharToLower(c);
  return host;
}

EntrySettings ReadEntrySettings(const std::string& modem_name) {
  EntrySettings s;
  if (modem_name.empty()) return s;
  s.section = EncodeConnectionName(modem_name);
  s.mms_url = WithoutScheme(SMSIniGetProfileString(s.section, "MMSURL", "", 250));
  s.routing = SMSIniGetProfileString(s.section, "MMSRouting", "", 150);
  if (LoadWapGatewayLibrary()) {
    s.wap_gateway = SMSIniGetProfileString(s.section, "WAPGatewayIP", "", 100);
    s.apn = SMSIniGetProfileString(s.section, "APN", "", 150);
    s.apn_login = SMSIniGetProfileString(s.section, "APNLogin", "", 100);
    s.apn_password = quendal::ReadSecretValue(SMSIniGetFilename(), s.section, "APNPass", 100);
    s.use_dial = IsYes(SMSIniGetProfileString(s.section, "UseDial", ""));
    if (s.use_dial) {
      s.dial_profile = SMSIniGetProfileString(s.section, "DialUpProfile", "", 100);
      s.use_modem = SMSIniGetProfileString(s.section, "UseModem", "", 100);
    }
    s.wap = !s.wap_gateway.empty();
  }
  return s;
}

// Each line brings its own CR LF, so the result, even when empty, can stand directly before the
// blank line that ends a request header.
std::string ExtraHeaderLines() {
  std::string lines;
  const std::string agent = TolvexIniGetProfileString("TOLVEX", "HeaderUserAgent", "", 250);
  const std::string profile = TolvexIniGetProfileString("TOLVEX", "HeaderProfile", "", 250);
  if (!agent.empty()) lines += "User-Agent: " + agent + "\r\n";
  if (!profile.empty()) lines += "x-wap-profile: " + profile + "\r\n";
  return lines;
}

// The status of an HTTP-style answer: the first non-blank character after the first blank.
char StatusClass(std::string_view response) {
  // "HTTP/1.1 200 OK" gives '2'. An answer without a blank gives NUL, which the caller treats as
  // an unknown response and tries again.
  size_t pos = response.find(' ');
  if (pos == std::string_view::npos) return '\0';
  while (pos < response.size() && response[pos] == ' ') ++pos;
  return pos < response.size() ? response[pos] : '\0';
}

void LogAnswer(std::string_view response) {
  DebugLog(kTag, response.substr(0, kLogMax));
}

bool ReadWhole(int fd, std::string& content) {
  content.clear();
  SeekFile(fd, 0, SEEK_SET);
  char buffer[8192];
  // The limit is tested before each read, so the last read may take the content a little past it.
  while (content.size() < kEntryMax) {
    platform::IoResult r = platform::ReadWithRetry(fd, buffer, sizeof buffer);
    // After a read error ProcessEntry leaves the entry as it is, and a later scan takes it up
    // again.
    if (!r.ok) return false;
    content.append(buffer, r.bytes);
    if (r.bytes == 0) break;
  }
  return true;
}

// Routes a fetched PDU (length bytes at offset of buffer): to the target, else into MMS-IN.
void RouteFetchedBody(const MmsInQueueEntry& entry, std::string target,
                      std::span<const uint8_t> buffer, size_t offset, size_t length,
                      Outcome& outcome) {
  IncrementStatsCounter(kCounterMmsInModem, 1);
  CheckEmbedSenderAddress(buffer, offset, length, target);
  // With a target there is no fallback to local storage: a failed relay leaves the entry for
  // another attempt, and the message is fetched again then.
  if (!target.empty()) {
    if (RouteInboundMMSToVASP(target, entry.to, entry.notification, buffer, offset, length))
      outcome.handled = true;
    else
      outcome.retry = true;
    return;
  }
  // Failed storing is final. give_up makes the acknowledgement a rejection and sends the entry to
  // ".BAD".
  if (!ParseInboundMMS(entry.to, entry.notification, buffer, offset, length)) {
    DebugLog(kTag, "ParseInboundMMS failed");
    outcome.give_up = true;
  }
  outcome.handled = true;
}

// Fetches url by GET with only 2xx as success. Redirects are followed here, and only while they
// stay on the first location's host and scheme family. True with the final answer in result.
bool FetchStayingOnHost(const std::string& url, HttpFetchResult& result) {
  const std::string host = HostOf(url);
  std::string next = url;
  HttpClientOptions options;
  options.max_redirect_depth = 1;  // the client itself follows none
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    // Starting from an empty result keeps headers or a status from the previous hop out of this
    // one.
    result = HttpFetchResult();
    const bool answered =
        RetrieveURL(next, "", result, 0, true, nullptr, kFetchTimeoutSeconds, options);
    const uint16_t status = GetHttpStatusCode(result.response);
    // Success needs both a good return and a 2xx status. A redirect is recognised below by its
    // status alone, whatever RetrieveURL returned.
    if (answered && status >= 200 && status < 300) return true;
    if (status < 300 || status >= 400) return false;
    std::string location = GetHeaderValue(result.response, "Location:", 1024);
    // Cut at the first blank or control character, so nothing that could break the next request
    // line gets into it.
    size_t cut = 0;
    while (cut < location.size() && static_cast<unsigned char>(location[cut]) > 0x20) ++cut;
    location.resize(cut);
    if (location.empty()) return false;
    if (location[0] == '/') {
      const size_t scheme = next.find("://");
      const size_t path = next.find('/', scheme == std::string::npos ? 0 : scheme + 3);
      location = next.substr(0, path) + location;
    }
    if (HostOf(location) != host) {
      DebugLogF(kTag, "Redirect to %s leaves the host of the location, not followed",
                LoggableUrl(location).c_str());
      return false;
    }
    next = location;
  }
  DebugLog(kTag, "Too many redirects");
  return false;
}

// The acknowledgement over plain HTTP/1.0 to MMSURL (scheme already removed).
void AcknowledgeOverHttp(const std::string& mms_url, std::span<const uint8_t> pdu) {
  size_t split = mms_url.find('/');
  // MMSURL may have been entered with a backslash. The separator itself is dropped and comes back
  // as the "/" after POST.
  if (split == std::string::npos) split = mms_url.find('\\');
  const std::string host_part = mms_url.substr(0, split);
  const std::string path = split == std::string::npos ? "" : mms_url.substr(split + 1);
  std::string host;
  uint16_t port = 0;
  ResolveLocalWebAddress(host_part, host, port, true);
  if (port == 0) port = 80;
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Failures here are silent and change nothing: the message is already routed or refused, and the
  // entry is finished with or without an acknowledgement.
  if (!sock.valid() || ConnectToHost(sock.get(), host, port) != 0) return;
  const std::string header = "POST /" + EncodeRequestTarget(path) +
                             " HTTP/1.0\r\nHost: " + host_part + "\r\n" +
                             Printf("Content-length: %u\r\n", static_cast<unsigned>(pdu.size())) +
                             "Content-Type: application/vnd.wap.mms-message\r\n"
                             "Accept: application/vnd.wap.mms-message\r\n\r\n";
  DebugHexDump(kTag, header.data(), header.size());
  DebugHexDump(kTag, pdu.data(), pdu.size());
  if (!SendData(sock.get(), nullptr, header) ||
      !SendData(sock.get(), nullptr, pdu.data(), pdu.size()))
    return;
  std::string answer;
  // The answer is only logged, but waiting for it holds up this folder's other entries for as long
  // as it takes, up to 1800 seconds.
  HttpResponseWait(sock.get(), nullptr, answer, false, kAckTimeoutSeconds);
  DebugHexDump(kTag, answer.data(), answer.size());
}

void FetchOverHttp(const MmsInQueueEntry& entry, const EntrySettings& settings,
                   const std::string& target, Outcome& outcome) {
  HttpFetchResult result;
  if (FetchStayingOnHost(entry.content_location, result)) {
    // A prefix test, so parameters after the media type do no harm. Any other type is final, and
    // this path sends no acknowledgement for it.
    if (!StartsWithNoCase(result.content_type, kMmsType)) {
      DebugLogF(kTag, "MMS Content Server returned invalid content type %s",
                result.content_type.c_str());
      outcome.give_up = true;
      outcome.handled = true;
      return;
    }
    // The span points into result.response, so result must stay alive and unchanged until routing
    // is done.
    const std::span<const uint8_t> buffer(reinterpret_cast<const uint8_t*>(result.response.data()),
                                          result.response.size());
    RouteFetchedBody(entry, target, buffer, result.header_length, result.body_length, outcome);
    // Acknowledged only after routing. Until then the server should not think the message has
    // arrived, because a retry has to fetch it again.
    if (!outcome.retry && !settings.mms_url.empty())
      AcknowledgeOverHttp(settings.mms_url,
                          BuildNotifyRespPdu(entry.notification, outcome.give_up));
    return;
  }
  outcome.retry = true;
  // Without an HTTP answer, or with a redirect that was not followed, retry stands alone and the
  // entry waits. A 4xx or 5xx also sets give_up, which wins in ProcessEntry.
  if (StartsWithNoCase(result.response, "HTTP/1")) {
    LogAnswer(result.response);
    const uint16_t status = GetHttpStatusCode(result.response);
    if (status >= 400 && status <= 599) outcome.give_up = true;
  }
}

}  // namespace

void SetInboundMmsClockForTests(time_t (*now)()) {
  g_clock = now;
}

time_t InboundMmsNow() {
  time_t (*clock)() = g_clock.load();
  return clock ? clock() : ::time(nullptr);
}

std::vector<uint8_t> BuildNotifyRespPdu(std::span<const uint8_t> notification, bool rejected) {
  std::vector<uint8_t> pdu{0x8C, 0x83};
  std::vector<uint8_t> field;
  // The field is copied whole, code byte included, so the answer repeats the value of the
  // notification it belongs to.
  if (FindWspHeader(notification, 0x98, field, kAckMax - 16)) {
    pdu.insert(pdu.end(), field.begin(), field.end());
  } else {
    static constexpr uint8_t kUnknown[] = {0x98, 'u', 'n', 'k', 'n', 'o', 'w', 'n', 0x00};
    pdu.insert(pdu.end(), std::begin(kUnknown), std::end(kUnknown));
  }
  // The 4 is the room for the bytes appended last. With the first field held to 2032 bytes, 2048 -
  // 2034 - 4 still leaves 10, so the unsigned subtraction cannot wrap.
  if (FindWspHeader(notification, 0x8D, field, kAckMax - pdu.size() - 4)) {
    pdu.insert(pdu.end(), field.begin(), field.end());
  } else {
    pdu.insert(pdu.end(), {0x8D, 0x90});
  }
  pdu.insert(pdu.end(), {0x95, static_cast<uint8_t>(rejected ? 0x82 : 0x81), 0x91, 0x80});
  return pdu;
}

// Lives for one ProcessEntry call. The fetch methods read fields, settings and target and leave
// their verdict in outcome.
struct InboundMmsRetriever::Entry {
  MmsInQueueEntry fields;
  EntrySettings settings;
  std::string target;
  Outcome outcome;
};

// directory_ is built from the member because the parameter has been moved from by then; this
// needs modem_name_ declared before directory_ in the class.
InboundMmsRetriever::InboundMmsRetriever(std::string modem_name)
    : modem_name_(std::move(modem_name)), directory_(GetMmsInQueueDirectory(modem_name_)) {}

InboundMmsRetriever::~InboundMmsRetriever() {
  // The line is dropped before its modem is given back. HangUp clears connected_profile_, so the
  // call at the end acts only for a connection dialled without a held modem.
  if (LoadWapGatewayLibrary() && modem_handle_) {
    if (!connected_profile_.empty()) HangUp("#4");
    Wendral().ModemRelease(modem_handle_);
    modem_handle_ = nullptr;
    held_modem_.clear();
  }
  if (!connected_profile_.empty()) HangUp("");
}

// which only labels the log lines. The profile is cleared last because the call and both log lines
// still need it.
void InboundMmsRetriever::HangUp(const char* which) {
  const std::string label = *which ? Printf(" (%s)", which) : std::string();
  DebugLogF(kTag, "Before WSPRasHangUp%s - %s", label.c_str(), connected_profile_.c_str());
  Wendral().WSPRasHangUp(connected_profile_.c_str());
  DebugLogF(kTag, "After WSPRasHangUp%s - %s", label.c_str(), connected_profile_.c_str());
  connected_profile_.clear();
}

// The caller makes sure a modem is held and the line on it is down.
void InboundMmsRetriever::ReleaseModem() {
  DebugLogF(kTag, "Before ModemRelease - %s", held_modem_.c_str());
  Wendral().ModemRelease(modem_handle_);
  DebugLogF(kTag, "After ModemRelease - %s", held_modem_.c_str());
  modem_handle_ = nullptr;
  held_modem_.clear();
}

// Milliseconds. Work done means more may be waiting, so the next scan comes soon. Zero lets the
// thread reach ReleaseModemIfRequested without delay when someone else wants the modem; with the
// plug-in loaded an idle folder is looked at every ten seconds.
int InboundMmsRetriever::PauseAfterScan(int handled) const {
  if (handled > 0) return 1000;
  if (!LoadWapGatewayLibrary()) return 2000;
  if (modem_handle_ && Wendral().ModemRequested(modem_handle_)) return 0;
  return 10000;
}

// Called between scans, so a modem is not taken away in the middle of an entry. Until then it
// stays allocated, and the line up, for the next entries.
void InboundMmsRetriever::ReleaseModemIfRequested() {
  if (!modem_handle_ || !Wendral().ModemRequested(modem_handle_)) return;
  if (!connected_profile_.empty()) HangUp("#3");
  ReleaseModem();
}

int InboundMmsRetriever::ScanOnce() {
  if (Settings().debug2) DebugLog(kTag, "Begin scan loop");
  int handled = 0;
  for (const platform::DirEntry& e : platform::ListDirectoryNames(directory_, "*.Q")) {
    // Checked before each entry, so a stop waits for the current one at most.
    if (IsStopping()) break;
    if (e.is_dir || e.name == ".") continue;
    // Entries that were given up end in ".BAD" and no longer match the pattern, so they are not
    // picked up again.
    if (ProcessEntry(directory_ + e.name)) ++handled;
  }
  if (Settings().debug2) DebugLog(kTag, "End scan loop");
  return handled;
}

namespace {
int StopRequested() {
  return IsStopping() ? 1 : 0;
}
}  // namespace

void InboundMmsRetriever::FetchThroughWapGateway(Entry& entry) {
  const WendralEntryPoints& w = Wendral();
  const EntrySettings& s = entry.settings;
  Outcome& out = entry.outcome;
  if (!s.dial_profile.empty()) {
    if (!s.use_modem.empty()) {
      // A held modem is reused only when both the profile and the modem fit this entry; otherwise
      // the line goes down first and then the modem is released.
      if (modem_handle_ && (!EqualsNoCase(s.dial_profile, connected_profile_) ||
                            !EqualsNoCase(s.use_modem, held_modem_))) {
        if (!connected_profile_.empty()) HangUp("#1");
        ReleaseModem();
      }
      if (!modem_handle_) {
        DebugLogF(kTag, "Before ModemAllocate - %s", s.use_modem.c_str());
        void* handle = w.ModemAllocate(s.use_modem.c_str(), 30, &StopRequested);
        DebugLogF(kTag, "After ModemAllocate - %s - %s", s.use_modem.c_str(),
                  handle ? "OK" : "Failed");
        if (handle) {
          modem_handle_ = handle;
          held_modem_ = s.use_modem;
        } else {
          // A busy modem is no fault of the message: the entry just waits for its next turn.
          DebugLogF(kTag, "Modem Busy - %s", s.use_modem.c_str());
          out.retry = true;
        }
      }
    }
    if (!out.retry) {
      // Covers a line dialled earlier without a modem of its own, which the block above does not
      // hang up.
      if (!connected_profile_.empty() && !EqualsNoCase(connected_profile_, s.dial_profile))
        HangUp("#2");
      DebugLogF(kTag, "Before WSPRasDial - %s", s.dial_profile.c_str());
      const int rc = w.WSPRasDial(s.dial_profile.c_str(), s.apn.c_str(), s.apn_login.c_str(),
                                  s.apn_password.c_str(), s.wap_gateway.c_str());
      if (rc == 0) {
        DebugLog(kTag, "After WSPRasDial - OK");
      } else {
        if (rc == 1) {
          DebugLog(kTag, "After WSPRasDial - failed to connect to WAP gateway");
        } else {
          std::string text = "After WSPRasDial - failed";
          // Codes 600 to 799 are RAS errors and get their text from the plug-in, if it offers that
          // function. The terminator is set by hand in case the buffer was filled to its end.
          if (rc >= 600 && rc <= 799) {
            text += Printf(" -- RAS Error %u -- ", static_cast<unsigned>(rc));
            if (w.WSPRasGetErrorString) {
              char reason[256] = "";
              w.WSPRasGetErrorString(static_cast<unsigned>(rc), reason, sizeof reason);
              reason[sizeof reason - 1] = '\0';
              text += reason;
            }
          }
          DebugLog(kTag, text);
        }
        // retry_count is the number of earlier failures, so the modem is reset on the first failed
        // attempt, the sixth, the eleventh and so on, not each time.
        if (entry.fields.retry_count % 5 == 0 && w.ModemReset && !s.use_modem.empty()) {
          SleepUnlessStopping(5000);
          w.ModemReset(s.use_modem.c_str());
        }
        out.retry = true;
      }
    }
  }
  if (out.retry) return;
  // Reached only when any dialling succeeded. HangUp, the destructor and the comparison for the
  // next entry rely on this name.
  connected_profile_ = s.dial_profile;

  // A gateway written with "http:" is spoken to over a stream socket, any other over datagrams.
  const bool stream = StartsWithNoCase(s.wap_gateway, "http:");
  platform::UniqueFd sock(::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  // Port and address stay zero, so the system picks both.
  any.sin_family = AF_INET;
  if (!sock.valid() ||
      ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    DebugLog(kTag, "mm1 - general socket error");
    out.retry = true;
    return;
  }
  unsigned char session[WENDRAL_SESSION_SIZE] = {};
  const std::string extra = ExtraHeaderLines();
  // From here on the session is open and no path may return early: each one has to reach
  // WSPDisconnect at the end.
  if (!w.WSPConnect(sock.get(), s.wap_gateway.c_str(), extra.c_str(), session,
                    s.dial_profile.c_str())) {
    DebugLogF(kTag, "mm1 - unable to connect to WAP Gateway %s", s.wap_gateway.c_str());
    out.retry = true;
    return;
  }
  const std::string& location = entry.fields.content_location;
  // The request names the full URL, not just a path, because the gateway makes the connection to
  // the content server.
  const std::string request =
      "GET " + location +
      " HTTP/1.1\r\nAccept: application/vnd.wap.mms-message\r\nHost: " + ExtractUrlHost(location) +
      "\r\n" + extra + "\r\n";
  DebugLog(kTag, request);
  char* response = nullptr;
  unsigned response_length = 0;
  if (!w.WSPRequest(sock.get(), s.wap_gateway.c_str(), session, request.c_str(),
                    static_cast<unsigned>(request.size()), &response, &response_length,
                    s.dial_profile.c_str()) ||
      !response) {
    // The plug-in can fail and still have set a buffer; freeing null does nothing.
    std::free(response);
    DebugLog(kTag, "mm1 - timeout waiting for response");
    out.retry = true;
  } else {
    // Copied with its length, since the body is binary, and the plug-in's buffer is freed at once
    // so that the branches below need not care about it.
    std::string answer(response, response_length);
    std::free(response);
    DebugHexDump(kTag, answer.data(), answer.size());
    const char status = StatusClass(answer);
    if (status == '2') {
      DebugLog(kTag, "mm1 - got http ok response");
      const size_t body = FindBodyStart(answer);
      // Only the header part is searched, so a "Content-Type:" inside the message body is not
      // taken for the answer's own. A missing type is tried again, a wrong one is final.
      const std::string header = answer.substr(0, body);
      if (FindNoCasePlain(header, "Content-Type:") == std::string::npos) {
        DebugLog(kTag, "mm1 - missing content type in response");
        out.retry = true;
      } else {
        std::string type = GetHeaderValue(header, "Content-Type:", 100);
        size_t lead = 0;
        while (lead < type.size() && (type[lead] == ' ' || type[lead] == '\t')) ++lead;
        type.erase(0, lead);
        if (StartsWithNoCase(type, kMmsType)) {
          const std::span<const uint8_t> buffer(reinterpret_cast<const uint8_t*>(answer.data()),
                                                answer.size());
          RouteFetchedBody(entry.fields, entry.target, buffer, body, answer.size() - body, out);
        } else {
          // As over HTTP: a server that answers with something else will not change its mind.
          DebugLogF(kTag, "MMS Content Server returned invalid content type %s", type.c_str());
          out.give_up = true;
          out.handled = true;
        }
      }
    } else if (status == '4') {
      DebugLog(kTag, "mm1 - got error response");
      LogAnswer(answer);
      out.retry = true;
      out.give_up = true;
    } else {
      DebugLog(kTag, "mm1 - got unknown response");
      LogAnswer(answer);
      out.retry = true;
    }
  }
  // Sent inside the open session, hence before the disconnect. An answer of the wrong type also
  // gets here, with give_up set, and is acknowledged as rejected.
  if (!out.retry && !s.mms_url.empty()) AcknowledgeOverWsp(entry, sock.get(), session);
  w.WSPDisconnect(sock.get(), s.wap_gateway.c_str(), session, s.dial_profile.c_str());
}

void InboundMmsRetriever::AcknowledgeOverWsp(Entry& entry, int sock, unsigned char* session) {
  const EntrySettings& s = entry.settings;
  const std::vector<uint8_t> pdu =
      BuildNotifyRespPdu(entry.fields.notification, entry.outcome.give_up);
  // The scheme was removed when the settings were read and is put back because the gateway needs
  // an absolute URL.
  std::string request = "POST http://" + s.mms_url + " HTTP/1.1\r\n" +
                        Printf("Content-length: %u\r\n", static_cast<unsigned>(pdu.size())) +
                        "Content-Type: application/vnd.wap.mms-message\r\n"
                        "Accept: application/vnd.wap.mms-message\r\nHost: " +
                        ExtractUrlHost(s.mms_url) + "\r\n" + ExtraHeaderLines() + "\r\n";
  // The PDU contains zero bytes, so the request is passed on by data and size, not as a C string.
  request.append(pdu.begin(), pdu.end());
  char* response = nullptr;
  unsigned response_length = 0;
  // The answer is only logged; a failed acknowledgement does not change what happens to the entry.
  if (Wendral().WSPRequest(sock, s.wap_gateway.c_str(), session, request.data(),
                           static_cast<unsigned>(request.size()), &response, &response_length,
                           s.dial_profile.c_str()) &&
      response)
    DebugHexDump(kTag, response, response_length);
  std::free(response);
}

bool InboundMmsRetriever::ProcessEntry(const std::string& path) {
  // An entry that is held elsewhere or already gone is skipped without being counted.
  platform::UniqueFd fd = platform::ClaimQueueFile(path);
  if (!fd) return false;
  std::string content;
  if (!ReadWhole(fd.get(), content)) return false;
  Entry entry;
  MmsInQueueEntry& f = entry.fields;
  Outcome& out = entry.outcome;
  ReadMmsInQueueEntry(content, f);
  // Taken once, so the checks here and the time WithRetryLines writes refer to the same moment.
  const time_t now = InboundMmsNow();
  bool expired = false;
  if (f.retry_count > 0) {
    // Absent times have year 0 and unreadable ones 2000, so both fail this test and such an entry
    // does not expire. A first failure at 10:00 expires after 10:00 the next day.
    if (f.first_attempt_time.year > 2000 &&
        now > SystemTimeToUnix(f.first_attempt_time) + kGiveUpMinutes * 60) {
      expired = true;
      out.give_up = true;
    } else {
      // The wait in minutes grows with the number of failures: 3 failures wait 3 minutes, 20 wait
      // 15. An entry that is not due returns before the log line below, so waiting entries do not
      // fill the log.
      const int delay =
          f.retry_count < kMaxRetryDelayMinutes ? f.retry_count : kMaxRetryDelayMinutes;
      if (now < SystemTimeToUnix(f.last_retry_time) + delay * 60) return false;
    }
  }
  const std::string name = platform::BaseNameOf(path);
  DebugLogF(kTag, "Processing %s...", name.c_str());

  // An entry without a location has nothing to fetch: its outcome stays empty and the branch below
  // deletes it.
  if (!f.content_location.empty()) {
    // The settings follow the entry's own ModemName, which need not be the name this thread was
    // started with.
    entry.settings = ReadEntrySettings(f.modem_name);
    entry.target = ResolveInboundMmsTarget(entry.settings.routing);
    if (expired || !IsFetchableUrl(f.content_location)) {
      // Past a day the message is refused unfetched; a location that is no web address is
      // never requested (it could name a local file or another service).
      DebugLog(kTag, expired ? "MMS notification older than 24 hours, giving up"
                             : "MMS Content-location is not an http or https URL, giving up");
      out.give_up = true;
      out.handled = true;
      if (!entry.settings.mms_url.empty())
        AcknowledgeOverHttp(entry.settings.mms_url, BuildNotifyRespPdu(f.notification, true));
    } else if (entry.settings.wap) {
      FetchThroughWapGateway(entry);
    } else {
      FetchOverHttp(f, entry.settings, entry.target, out);
    }
  }

  // Emptied before it is unlinked: if the unlink fails, the next scan finds an entry without a
  // location and removes it instead of delivering the message twice.
  if (!out.retry && !out.give_up) {
    TruncateFile(fd.get());
    ::unlink(path.c_str());
    return out.handled;
  }
  if (!out.give_up) {
    // fd still holds the claim on the old file while the text with the new count is written under
    // the same name.
    PendingQueueFile next = CreateNamedQueueFile(path, true);
    if (!next.valid() || !CommitQueueFile(next, WithRetryLines(content, now)))
      DebugLogF(kTag, "Unable to record the retry in %s", path.c_str());
    return out.handled;
  }
  fd.reset();
  RaiseAlert(2, Printf("MMS Message could not be retrieved.  URL = %s; Modem = %s",
                       f.content_location.c_str(), entry.settings.section.c_str()));
  std::string bad = path;
  // The scan lists only names ending in ".Q", so the last two characters can be replaced: "A1.Q"
  // becomes "A1.BAD".
  bad.replace(bad.size() - 2, 2, ".BAD");
  PendingQueueFile moved = CreateNamedQueueFile(bad, true);
  // The original goes only once the copy is committed, so a failure leaves the entry where it was.
  if (moved.valid() && CommitQueueFile(moved, content))
    ::unlink(path.c_str());
  else
    DebugLogF(kTag, "Unable to move %s aside", path.c_str());
  return out.handled;
}

void ThreadProcessInboundMMS(std::string modem_name, std::function<void(bool locked)> started) {
  const std::string directory = GetMmsInQueueDirectory(modem_name);
  platform::UniqueFd lock = AcquireMmsInQueueLock(directory);
  // Called whether or not the lock was taken, because StartInboundMMSThread waits for it.
  if (started) started(lock.valid());
  if (!lock) {
    DebugLogF(kTag, "%sMMSINQ.LCK is held: another thread serves the folder", directory.c_str());
    return;
  }
  {
    // The inner scope ends the retriever, with its hang-up and modem release, before the lock file
    // goes, so a successor does not find the modem still taken.
    InboundMmsRetriever retriever(modem_name);
    while (!IsStopping()) {
      // The first scan runs at once, so an entry queued just before the start does not wait out a
      // pause.
      const int pause = retriever.PauseAfterScan(retriever.ScanOnce());
      if (pause > 0) SleepUnlessStopping(pause);
      retriever.ReleaseModemIfRequested();
    }
  }
  // Deleted while still held, so a successor's fresh lock file is never the one removed.
  ::unlink((directory + "MMSINQ.LCK").c_str());
}
