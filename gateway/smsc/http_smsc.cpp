// The HTTP SMSC and DUDOduv links: session test, request building from URL templates, the
// answer's verdict and the kept-alive connection.
#include "gateway/smsc/http_smsc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "gateway/common/send_pacing.h"
#include "gateway/common/startup_tables.h"
#include "gateway/common/submission_utilities.h"
#include "gateway/smsc/link_settings.h"
#include "gateway/smsc/segment_recombination.h"
#include "gateway/smsc/smsc_text_internal.h"
#include "http/http_client.h"
#include "http/http_message.h"
#include "http/request_parameters.h"
#include "http/web_address.h"
#include "logs/message_logs.h"
#include "net/socket_close.h"
#include "net/tcp_connect.h"
#include "platform/file_io.h"
#include "quendal/gsm_text.h"
#include "quendal/ini_access.h"
#include "quendal/message_id_store.h"
#include "quendal/user_store.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/product_banner.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "text/charset.h"
#include "text/password_scrambler.h"
#include "text/text_encodings.h"
#include "text/text_format.h"

using smsc_internal::EqualsNoCase;
using smsc_internal::FindNoCasePlain;
using smsc_internal::StartsWithNoCase;

namespace {

// The tag used for the debug lines written from here.
constexpr char kTag[] = "ThreadProcessModem";
constexpr size_t kHeadSize = 8192;
constexpr size_t kParseValueSize = 501;
constexpr int kParseKeys = 200;
constexpr size_t kMaxMessageId = 149;
// As a limit for queue file values this leaves at most 4095 characters, since QueueFileValue takes
// one less than it.
constexpr size_t kExtraArgValueSize = 4096;
constexpr size_t kLoggedBytes = 4096;
constexpr int kProxyAnswerSeconds = 30;
constexpr int kAnswerSeconds = 120;
constexpr int kCloseWaitSeconds = 5;
// With kIdleStepMs this lets an idle DUDOduv link wait about 30 seconds (30 steps of 1000 ms)
// between scans, in steps short enough to notice a stop or a reload.
constexpr int kDudoduvIdleSteps = 30;
constexpr int kIdleStepMs = 1000;
constexpr uint32_t kHttpFailureCode = 69;
constexpr std::string_view kHttpPrefix = "HTTP - ";

// A text of exactly 4096 bytes is logged whole; one byte more and it is cut to its first 4096
// bytes with "..." added, so a large answer can't flood the log.
void LogCapped(std::string_view text) {
  if (text.size() > kLoggedBytes) {
    DebugLog(kTag, std::string(text.substr(0, kLoggedBytes)) + "...");
  } else {
    DebugLog(kTag, text);
  }
}

// Frees the TLS session and closes the socket, letting the server close first.
void CloseConnection(KeepAliveSocket& connection) {
  // The TLS session goes before its socket, because it works on that descriptor and must not
  // outlive it.
  if (connection.session && Fenlis().sslFreeSession) Fenlis().sslFreeSession(connection.session);
  connection.session = nullptr;
  if (connection.sock >= 0) {
    ::shutdown(connection.sock, SHUT_WR);
    WaitForSocketClose(connection.sock, kCloseWaitSeconds);
    ::close(connection.sock);
  }
  // With sock back at -1 and session null, a second call does nothing. Disconnect, EndOfScan and
  // the destructor rely on this, as each may find the connection already closed.
  connection.sock = -1;
}

// A new TCP socket, bound to bind_ip when set. -1 on failure.
int OpenSocket(const std::string& bind_ip) {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || bind_ip.empty()) return sock;
  // sin_port stays 0, so the system picks a free local port and bind_ip fixes just the address.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (!ParseIPv4Address(bind_ip, local.sin_addr) ||
      ::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    DebugLogF(kTag, "Unable to bind to local address %s", bind_ip.c_str());
    ::close(sock);
    return -1;
  }
  return sock;
}

// Value of key in the [SMS] section of a queue file's text (prefix match without case).
std::string QueueFileValue(std::string_view text, std::string_view key) {
  // Each CR or LF ends a line, so a CRLF pair yields an extra empty line, which matches neither a
  // section nor a key. A section header other than [SMS] switches matching off again, and the
  // first matching key wins.
  size_t pos = 0;
  bool in_sms = false;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line[0] == '[') {
      in_sms = StartsWithNoCase(line, "[SMS]");
      continue;
    }
    // The character right after the key must be '=', so asking for "Data" does not pick up a line
    // "DataX=1". A missing key gives the same empty string as a key with no value.
    if (in_sms && line.size() > key.size() && StartsWithNoCase(line, key) &&
        line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1, kExtraArgValueSize - 1));
    }
  }
  return "";
}

// Reads through the claimed descriptor with pread at offset 0, which leaves the file position of
// that descriptor alone. The text is cut to the bytes really read, and a failed read gives an
// empty string.
std::string ReadWholeClaimedFile(int fd) {
  platform::FileInfo info = platform::StatFd(fd);
  std::string text(static_cast<size_t>(info.size), '\0');
  ssize_t got = ::pread(fd, text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

// Looks for configured texts in the answer body: key_base itself, then key_base1, key_base2 and so
// on up to 199. The first empty value ends the list, so a gap hides later keys: with ParseFailure
// and ParseFailure2 set but no ParseFailure1, the last is not reached. any_configured is set once
// a value exists, whether or not it matches.
bool KeyMatches(std::string_view interface_name, std::string_view key_base, std::string_view body,
                bool* any_configured) {
  for (int i = 0; i < kParseKeys; ++i) {
    std::string key(key_base);
    if (i > 0) key += std::to_string(i);
    std::string value = SMSIniGetProfileString(interface_name, key, "", kParseValueSize);
    if (value.empty()) return false;
    if (any_configured) *any_configured = true;
    if (FindNoCasePlain(body, value) != std::string_view::npos) return true;
  }
  return false;
}

// One HTTP or DUDOduv interface. Send turns a claimed message into a Prepared, works out the
// number of requests and calls SendPart for each; SendPart gets a connection, builds the head
// through BuildTokens and judges the answer. Between requests an open connection rests in kept_,
// which EndOfScan closes, so it is reused within one scan at most. The HTTP kind has one target
// taken from the interface name, while DUDOduv looks up a target per recipient.
class HttpSmscLink : public InterfaceLink {
 public:
  HttpSmscLink(InterfaceThreadState& state, bool dudoduv)
      : dudoduv_(dudoduv), interface_name_(state.interface_name) {
    LoadHttpLinkSettings(state.interface_number, state.interface_name, settings_);
    if (!dudoduv_) {
      HttpSmscTargetOfName(state.interface_name, settings_.use_ssl ? 443 : 80, target_host_,
                           target_port_);
    }
    // An empty proxy_host_ means direct connections; Connect and SendPart both test it to choose
    // their route. Port 80 stands unless the setting names another.
    if (!settings_.http_proxy.empty()) {
      proxy_port_ = 80;
      ResolveLocalWebAddress(settings_.http_proxy, proxy_host_, proxy_port_, true);
    }
  }
  ~HttpSmscLink() override { CloseConnection(kept_); }

  LinkRoutingSettings RoutingSettings() const override {
    LinkRoutingSettings routing;
    routing.route_name = settings_.route_name;
    routing.sender_list = settings_.sender_list;
    routing.first_sender = settings_.first_sender;
    routing.sender_override = settings_.sender_override;
    routing.disable_delivery_receipt = settings_.disable_delivery_receipt;
    return routing;
  }

  // Tests reachability with a throwaway TCP connection, to the proxy when there is one and to the
  // target otherwise. No request is sent and no TLS is negotiated, so a wrong password or
  // certificate shows up at the first Send.
  bool Connect(InterfaceThreadState&, std::string& failure_text) override {
    const bool via_proxy = !proxy_host_.empty();
    // A DUDOduv target depends on each message's recipient, so without a proxy there is no fixed
    // host to test.
    if (dudoduv_ && !via_proxy) return true;
    KeepAliveSocket test;
    test.sock = OpenSocket(settings_.bind_ip);
    if (test.sock < 0) {
      failure_text = "HTTP Failure -- General Socket Error";
      return false;
    }
    const std::string& host = via_proxy ? proxy_host_ : target_host_;
    const uint16_t port = via_proxy ? proxy_port_ : target_port_;
    if (ConnectToHost(test.sock, host, port) != 0) {
      failure_text =
          Printf(via_proxy ? "HTTP Failure -- Unable to connect to HTTP proxy server at %s:%u"
                           : "HTTP Failure -- Unable to connect to HTTP server at %s:%u",
                 host.c_str(), static_cast<unsigned>(port));
      ::close(test.sock);
      return false;
    }
    CloseConnection(test);
    return true;
  }

  void Disconnect(InterfaceThreadState&) override { CloseConnection(kept_); }

  bool CheckReload(InterfaceThreadState& state) override {
    return CheckReloadHttpSet(state.interface_number, state.interface_name, settings_);
  }

  // SendPart raises error_count for socket, connect, proxy and TLS failures. A refusal by HTTP
  // status or answer text leaves it alone, since the server was reached.
  bool IsLinkUp(const InterfaceThreadState& state) const override { return state.error_count == 0; }

  bool MaySendAtAll() const override { return !dudoduv_ || Settings().dudoduv_enabled; }

  void OnRetryNotDue() override {
    if (dudoduv_ && Settings().use_sleep_api) std::this_thread::yield();
  }

  SendResult Send(InterfaceThreadState& state, ClaimedMessage& message) override;

  // Ends the life of the kept connection, then idles. An HTTP link, or a DUDOduv link that sent
  // something in this scan, sleeps one step and scans again. A DUDOduv link with nothing sent
  // waits up to 30 steps, checking the settings after each one so that a change is noticed during
  // the wait.
  void EndOfScan(InterfaceThreadState& state) override {
    if (settings_.use_keep_alive && kept_.sock >= 0) {
      DebugLog(kTag, "Closing HTTP SMSC Keep-Alive socket");
      CloseConnection(kept_);
    }
    if (!dudoduv_ || state.sent_this_scan > 0) {
      SleepUnlessStopping(kIdleStepMs);
      return;
    }
    for (int i = 0; i < kDudoduvIdleSteps && !IsStopping() && !state.reload; ++i) {
      if (!SleepUnlessStopping(kIdleStepMs)) break;
      RunSettingsCheck(state, *this);
    }
  }

 private:
  // The message as this kind sends it.
  struct Prepared {
    std::string recipient;
    std::string sender;
    // Kept as hex digits, two per byte, which is why lengths taken from it are halved.
    std::string udh;
    // Hex digits while binary is set, readable text otherwise. Send must change both together when
    // it converts a message, because the template and the charset conversion are chosen by binary.
    std::string data;
    bool binary = false;
    UdhSummary udh_info;
    std::string service_type;
    std::string host;  // where the requests go
    uint16_t port = 80;
    uint32_t parts = 1;
  };

  std::vector<TemplateToken> BuildTokens(const ClaimedMessage& message, const Prepared& p,
                                         std::string_view text, uint32_t part, size_t data_offset,
                                         bool mask, bool* message_id_sent) const;
  // One GET; false with result filled when it failed.
  bool SendPart(InterfaceThreadState& state, const ClaimedMessage& message, const Prepared& p,
                uint32_t part, size_t& data_offset, SendResult& result);

  bool dudoduv_;
  std::string interface_name_;
  HttpLinkSettings settings_;
  std::string target_host_;
  uint16_t target_port_ = 80;
  std::string proxy_host_;
  uint16_t proxy_port_ = 80;
  // Owns the connection between requests; a sock of -1 means there is none. SendPart takes it out
  // before use and puts it back after a good answer, so it has one owner at a time.
  KeepAliveSocket kept_;
  // Target of the connection in kept_, which has meaning while kept_ is open. DUDOduv compares it
  // with the next message's target before reusing the connection.
  std::string kept_host_;
  uint16_t kept_port_ = 0;
};

// Builds the list that SubstituteTemplateTokens searches from the front, so order matters: the
// first entry for a name wins. The configured extra arguments come after the user, password,
// number and sender tokens and before the rest. Values that cost a file read or a user store
// lookup are fetched just when the template uses them. With mask set, passwords are replaced for
// the log.
std::vector<TemplateToken> HttpSmscLink::BuildTokens(const ClaimedMessage& message,
                                                     const Prepared& p, std::string_view text,
                                                     uint32_t part, size_t data_offset, bool mask,
                                                     bool* message_id_sent) const {
  const SMSMessageRecord& r = message.record;
  std::vector<TemplateToken> tokens;
  auto add = [&](std::string token, std::string value, bool raw = false) {
    tokens.push_back({std::move(token), std::move(value), raw});
  };
  auto without_plus = [&](std::string value) {
    if (settings_.remove_plus && !value.empty() && value[0] == '+') value.erase(0, 1);
    return value;
  };
  add("@@UserName@@", settings_.user_name);
  add("@@Password@@", mask ? std::string(kPasswordMask) : settings_.password);
  add("@@PhoneNumber@@", without_plus(p.recipient));
  add("@@Sender@@", without_plus(p.sender));

  std::string file_text;
  bool file_read = false;
  for (const std::string& name : GetStartupTables().extra_http_args) {
    std::string token = "@@" + name + "@@";
    if (!TemplateHasToken(text, token)) continue;
    // The queue file is read once, at the first extra argument the template really uses, and the
    // text then serves the others.
    if (!file_read) {
      file_text = ReadWholeClaimedFile(message.fd.get());
      file_read = true;
    }
    add(std::move(token), QueueFileValue(file_text, name));
  }

  if (TemplateHasToken(text, "@@CDMAWAPPDU@@")) {
    const size_t limit = settings_.cdma_size_limit;
    // A part starts with 00, the number of parts and the part's index, 6 hex digits in all. The
    // first part adds both ports, making 14. With a limit of 140 bytes, 280 digits, that leaves
    // 266 digits of data in part 0 and 274 in each later one. SendPart must advance data_offset by
    // the same amounts.
    std::string pdu = Printf("00%02X%02X", p.parts & 0xFF, part & 0xFF);
    size_t digits = 2 * limit - 6;
    if (part == 0) {
      pdu += Printf("%04X%04X", p.udh_info.source_port, p.udh_info.destination_port);
      digits = 2 * limit - 14;
    }
    if (data_offset < p.data.size()) pdu += p.data.substr(data_offset, digits);
    add("@@CDMAWAPPDU@@", pdu);
  }
  // Is 1 while more parts follow and 0 on the last, or on a message sent in one request.
  add("@@CDMAWAPMMTS@@", part + 1 < p.parts ? "1" : "0");

  std::string content = p.data;
  // Text is held as UTF-8 and converted when the interface names another charset. An unknown
  // charset gives code page 0 and the text stays UTF-8. Binary content is hex digits and must not
  // be converted.
  if (!p.binary) {
    const std::string charset = SMSIniGetProfileString(interface_name_, "Charset", "", 101);
    if (!charset.empty() && !EqualsNoCase(charset, "utf-8")) {
      if (unsigned code_page = GetCodePageForCharset(charset); code_page != 0)
        UTF8ToLocalString(content, kNoSizeLimit, code_page);
    }
  }
  add("@@Text@@", content);
  add("@@Data@@", content);
  add("@@UDHLendecimal@@", Printf("%u", static_cast<unsigned>(p.udh.size() / 2)));
  add("@@UDHLen@@", Printf("%02X", static_cast<unsigned>(p.udh.size() / 2)));
  add("@@UDHDestPortDecimal@@",
      p.udh_info.destination_port ? Printf("%u", p.udh_info.destination_port) : "");
  add("@@UDHDestPort@@",
      p.udh_info.destination_port ? Printf("%04X", p.udh_info.destination_port) : "");
  // The value is already percent-encoded, so it is marked raw; encoding it again would turn each
  // '%' into an escape of its own.
  add("@@UDHBin@@", PercentEncodeHexPairs(p.udh), true);
  add("@@UDH@@", p.udh);
  add("@@PIDdecimal@@", Printf("%u", r.pid));
  add("@@DCSdecimal@@", Printf("%u", r.dcs));
  add("@@PID@@", Printf("%X", r.pid));
  add("@@DCS@@", Printf("%X", r.dcs));
  add("@@DataBin@@", PercentEncodeHexPairs(p.data), true);
  add("@@ServiceType@@", p.service_type);
  add("@@ReceiptRequested@@",
      (r.flags & (kFlagReceiptRequested | kFlagNonDelReceiptRequested)) ? "Yes" : "No");
  if (TemplateHasToken(text, "@@SubmitUser@@") || TemplateHasToken(text, "@@SubmitPassword@@")) {
    std::string user;
    std::string password;
    UserStoreHandle* store = nullptr;
    // The store is closed in this branch just when it was opened here. If the account is missing
    // or the store can't be opened, both tokens become empty strings and the request still goes
    // out.
    if (!r.submit_user.empty() && SMSOpenUserFile(&store, kUserStoreRead)) {
      SMSUserRecord account{};
      if (SMSFindUserRecord(store, r.submit_user, &account)) {
        user = GetRecordText(account.user_name, sizeof account.user_name);
        password = GetRecordText(account.password, sizeof account.password);
      }
      SMSCloseUserFile(store);
    }
    add("@@SubmitUser@@", user);
    add("@@SubmitPassword@@", mask ? std::string(kPasswordMask) : password);
  }
  if (TemplateHasToken(text, "@@MessageID@@")) {
    // The id is the file name without its last extension, so "ABC.REQ" gives "ABC". The flag tells
    // SendPart that the server now knows the message by this id.
    add("@@MessageID@@", message.file_name.substr(0, message.file_name.rfind('.')));
    if (message_id_sent) *message_id_sent = true;
  }
  return tokens;
}

// Sends one part as a GET and judges the answer. conn is owned here from the moment it is opened
// or taken from kept_, and each way out closes it or hands it back to kept_. A false return ends
// the loop in Send, so later parts are not tried.
bool HttpSmscLink::SendPart(InterfaceThreadState& state, const ClaimedMessage& message,
                            const Prepared& p, uint32_t part, size_t& data_offset,
                            SendResult& result) {
  const bool via_proxy = !proxy_host_.empty();
  // 1. The connection: a kept one when it is still there (and, for DUDOduv, to this target).
  bool reused = false;
  if (settings_.use_keep_alive && kept_.sock >= 0) {
    const bool same_target = !dudoduv_ || (kept_host_ == p.host && kept_port_ == p.port);
    if (same_target && IsSocketAlive(kept_.sock)) {
      reused = true;
    } else {
      CloseConnection(kept_);
    }
  }
  KeepAliveSocket conn = reused ? kept_ : KeepAliveSocket{};
  // kept_ is emptied without closing, since conn now holds the same socket and session; leaving
  // both set would let them be closed twice.
  if (reused) kept_ = KeepAliveSocket{};
  if (!reused) {
    conn.sock = OpenSocket(settings_.bind_ip);
    if (conn.sock < 0) {
      ++state.error_count;
      result.error_text = "HTTPSMSC:  General Socket Error";
      return false;
    }
    const std::string& host = via_proxy ? proxy_host_ : p.host;
    const uint16_t port = via_proxy ? proxy_port_ : p.port;
    // An empty host, as when no target was found for a DUDOduv recipient, is reported as a connect
    // failure without trying the network.
    if (host.empty() || ConnectToHost(conn.sock, host, port) != 0) {
      ::close(conn.sock);
      ++state.error_count;
      result.connection_failure = true;
      result.error_text = Printf(via_proxy ? "HTTPSMSC:  Unable to connect to proxy server %s:%u"
                                           : "HTTPSMSC:  Unable to connect to server %s:%u",
                                 host.c_str(), static_cast<unsigned>(port));
      return false;
    }
    // 2. TLS, through a proxy tunnel when there is one.
    if (settings_.use_ssl && Fenlis().sslInitSession) {
      // The proxy must first open a tunnel with CONNECT, because the TLS handshake has to run with
      // the target and not with the proxy.
      if (via_proxy) {
        const std::string connect =
            Printf("CONNECT %s:%u HTTP/1.1\r\n\r\n", p.host.c_str(), static_cast<unsigned>(p.port));
        DebugLog(kTag, connect);
        std::string answer;
        const bool answered =
            SendData(conn.sock, nullptr, connect) &&
            HttpResponseWait(conn.sock, nullptr, answer, true, kProxyAnswerSeconds) > 0;
        // No answer, a status of 0 or one from 300 up means there is no tunnel. Starting TLS then
        // would send the handshake to the proxy itself.
        if (!answered || GetHttpStatusCode(answer) >= 300 || GetHttpStatusCode(answer) == 0) {
          if (!answer.empty()) LogCapped(answer);
          CloseConnection(conn);
          ++state.error_count;
          result.connection_failure = true;
          result.error_text = Printf("HTTPSMSC:  Proxy server rejected request to connect to %s:%u",
                                     p.host.c_str(), static_cast<unsigned>(p.port));
          return false;
        }
      }
      char text[1024] = "";
      conn.session = Fenlis().sslInitSession(conn.sock, p.host.c_str(), 0, text, sizeof text);
      if (!conn.session) {
        CloseConnection(conn);
        ++state.error_count;
        result.connection_failure = true;
        result.error_text =
            Printf("HTTPSMSC:  Unable to negotiate SSL/TLS connection to %s:%u -- %s",
                   p.host.c_str(), static_cast<unsigned>(p.port), text);
        return false;
      }
    }
  }
  const bool tls = conn.session != nullptr;

  // 3-7. The request head.
  std::string host_text = p.host;
  // The port is named only when it differs from the scheme's default: port 8080 without TLS gives
  // "host:8080", port 443 with TLS just "host".
  if ((!tls && p.port != 80) || (tls && p.port != 443))
    host_text.append(":").append(std::to_string(p.port));
  // The WAP template needs a binary message with a WAP port and a configured template, the same
  // test by which Send splits the message into parts. The two must stay in step, or the parts
  // would be built with a template that can't carry them.
  const std::string& template_text =
      (p.binary && p.udh_info.wap_port && !settings_.cdma_template_wap.empty())
          ? settings_.cdma_template_wap
          : (p.binary ? settings_.template_binary : settings_.template_text);
  bool message_id_sent = false;
  // Builds the whole head, once for sending and once with passwords masked for the debug log. Both
  // calls must come before data_offset moves on, so that they show the same part. The masked call
  // passes null for the flag, so only the head that is sent decides message_id_sent.
  auto head_of = [&](bool mask) {
    const std::string target = EncodeRequestTarget(
        SubstituteTemplateTokens(template_text,
                                 BuildTokens(message, p, template_text, part, data_offset, mask,
                                             mask ? nullptr : &message_id_sent),
                                 kHeadSize));
    std::string head = "GET ";
    // A plain request through a proxy carries the absolute URL, from which the proxy learns the
    // target. Inside a TLS tunnel the CONNECT has already named it, so the path alone is sent.
    if (via_proxy && !tls) head.append("http://").append(host_text);
    head.append(target).append(" HTTP/1.1\r\nUser-Agent: ").append(kProductBanner).append("\r\n");
    if (!via_proxy || tls) head.append("Host: ").append(host_text).append("\r\n");
    if (settings_.http_use_auth) {
      head += "Authorization: Basic ";
      head += mask ? std::string(kPasswordMask)
                   : Base64Encode(settings_.user_name + ":" + settings_.password);
      head += "\r\n";
    }
    head += "Accept: */*\r\n";
    head += settings_.use_keep_alive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
    head += "\r\n";
    return head;
  };
  const std::string head = head_of(false);
  if (Settings().debug) LogCapped(head_of(true));
  // Moves past the digits BuildTokens has just put into this part. With a limit of 140, part 1
  // starts at digit 266 and part 2 at 540.
  if (TemplateHasToken(template_text, "@@CDMAWAPPDU@@"))
    data_offset +=
        part == 0 ? 2 * settings_.cdma_size_limit - 14 : 2 * settings_.cdma_size_limit - 6;

  // 8-9. Send and read the whole answer.
  SendData(conn.sock, conn.session, head);
  // Drops the id of the previous part, so after a split message the result holds what the last
  // answer gave.
  result.smsc_message_id.clear();
  std::string answer;
  bool ok = true;
  bool server_keeps = settings_.use_keep_alive;
  if (HttpResponseWait(conn.sock, conn.session, answer, false, kAnswerSeconds) == 0) {
    result.error_text = Printf("HTTPSMSC:  Invalid response from server %s:%u", p.host.c_str(),
                               static_cast<unsigned>(p.port));
    // The server may close an idle kept connection just as it is being reused, so silence there
    // says little about the message itself. The flag lets the caller tell this case from a failure
    // on a fresh connection.
    if (reused) result.no_retry_accounting = true;
    ok = false;
  } else {
    LogCapped(answer);
    if (settings_.use_keep_alive) {
      const std::string connection = GetHeaderValue(answer, "Connection:", 100);
      const bool http10 = StartsWithNoCase(answer, "HTTP/1.0");
      // HTTP/1.0 closes by default and must say Keep-Alive to stay open, while HTTP/1.1 stays open
      // unless it says close.
      if ((http10 && !EqualsNoCase(connection, "Keep-Alive")) ||
          (!http10 && EqualsNoCase(connection, "close"))) {
        server_keeps = false;
        DebugLog(kTag, "Keep-Alive socket not supported by HTTP SMSC");
      }
    }
    // 11. The status and, for the HTTP kind, the answer texts.
    const unsigned status = GetHttpStatusCode(answer);
    // The status is judged first, and the answer texts count only after a 2xx. A failure text is
    // tested before a success text, so it wins when both appear. The two text verdicts mark the
    // failure permanent; the status failures do not. DUDOduv answers are judged by status alone.
    if (status == 401) {
      result.error_text = "HTTPSMSC:  Invalid user name or password";
      ok = false;
    } else if (status == 403) {
      result.error_text =
          "HTTPSMSC:  Connection denied.  Possible invalid user name or password, or connection "
          "not allowed from this IP address.";
      ok = false;
    } else if (status < 200 || status > 299) {
      result.error_text = Printf("HTTPSMSC:  Connection failed, HTTP status code = %u.", status);
      ok = false;
    } else if (!dudoduv_ && MatchParseFailure(interface_name_, answer)) {
      result.error_text = "HTTPSMSC:  Failure Response from SMSC";
      result.permanent = true;
      ok = false;
    } else if (!dudoduv_ && !MatchParseSuccess(interface_name_, answer)) {
      result.error_text = "HTTPSMSC:  SMSC Response indicates Failure";
      result.permanent = true;
      ok = false;
    }
    // 12. The SMSC's message id for receipt matching.
    if (ok) {
      const SMSMessageRecord& r = message.record;
      const std::string gateway_id = message.file_name.substr(0, message.file_name.rfind('.'));
      // When the request carried the gateway's own id, receipts will name that id, so it is stored
      // as its own counterpart. Otherwise the id the server gave is cut from the answer and stored
      // against the gateway's id, provided receipts are tracked.
      if (message_id_sent && settings_.track_http_receipts) {
        SMSCMessageIdAdd("HTTP", gateway_id, gateway_id, r.submit_user, p.sender, p.recipient);
      } else if (!settings_.message_id_response_prefix.empty()) {
        result.smsc_message_id = ExtractSmscMessageId(answer, settings_.message_id_response_prefix);
        if (settings_.track_http_receipts && !result.smsc_message_id.empty()) {
          SMSCMessageIdAdd("HTTP", result.smsc_message_id, gateway_id, r.submit_user, p.sender,
                           p.recipient);
          if (!dudoduv_) {
            DebugLogF(kTag, "Receipt message id %s accepted for %s", result.smsc_message_id.c_str(),
                      gateway_id.c_str());
          }
        }
      }
    }
  }

  // 13. Keep the connection only while everything went well.
  if (!ok || !settings_.use_keep_alive || !server_keeps || !IsSocketAlive(conn.sock)) {
    if (settings_.use_keep_alive) DebugLog(kTag, "Closing HTTP SMSC keep-alive socket");
    CloseConnection(conn);
  } else {
    kept_ = conn;
    kept_host_ = p.host;
    kept_port_ = p.port;
  }
  return ok;
}

// Prepares the message and sends it in one or more requests. Recombination comes first because it
// decides the data, the conversions follow because they decide whether the message is still
// binary, and the split comes last because it needs the final data length.
SendResult HttpSmscLink::Send(InterfaceThreadState& state, ClaimedMessage& message) {
  SendResult result;
  result.failure_code = kHttpFailureCode;
  SMSMessageRecord& r = message.record;

  // 1-4. Long messages and WAP ports.
  bool recombine = settings_.send_long_message;
  UdhSummary udh = AnalyzeUdh(r.udh);
  if (udh.wap_port) {
    if (r.service_type.empty()) r.service_type = "WAP";
    // The WAP template makes its own split of the whole data, so the segments must be joined first
    // even when long messages are otherwise sent singly.
    if (!settings_.cdma_template_wap.empty()) recombine = true;
  }
  if (recombine && StartsWithNoCase(message.file_name, "SAR-")) {
    const RecombineOutcome outcome =
        RecombineLongMessage(message.directory, message.file_name, r, result.other_segments);
    if (outcome == RecombineOutcome::kMissingSegment) {
      // Not a failure: the message stays queued until its other segments arrive, and no request or
      // pacing wait is spent on it.
      result.leave_queued = true;
      return result;
    }
  }

  // 5-7. The fields as sent.
  Prepared p;
  p.binary = r.binary || !r.udh.empty();
  p.udh = r.udh;
  // Analysed again instead of reusing udh, because recombination works on the record in between.
  p.udh_info = AnalyzeUdh(r.udh);
  p.data = r.data;
  p.service_type = r.service_type;
  p.sender = message.sender;
  p.recipient = r.recipient;
  NormalisePhoneNumber(p.recipient, nullptr);
  // Once converted, the data is readable text and binary is cleared, so the text template applies
  // and the charset conversion may run. The header stays in p.udh for templates that use it.
  if (settings_.long_text_as_text && p.binary && IsDcsGsm7Bit(r.dcs)) {
    p.data = GSM7ToUTF8String(p.udh, p.data);
    p.binary = false;
  }
  // UCS-2 text with a header is usually a segment or has ports, so it is converted only when long
  // text is to go out as text too.
  if (!dudoduv_ && settings_.unicode_as_text && p.binary && IsDcsUcs2(r.dcs) &&
      (p.udh.empty() || settings_.long_text_as_text)) {
    p.data = HexUcs2ToUtf8(p.data);
    p.binary = false;
  }
  if (dudoduv_) {
    // The lookup uses the recipient as stored in the record, not the normalised number in
    // p.recipient, so the entries under [DUDOduv] must be written the way queue files write it.
    const std::string registered = r.recipient.empty()
                                       ? std::string()
                                       : SMSIniGetProfileString("DUDOduv", r.recipient, "", 501);
    p.port = 80;
    ResolveLocalWebAddress(registered, p.host, p.port, true);
  } else {
    p.host = target_host_;
    p.port = target_port_;
  }

  // 8-9. Pacing and the number of requests.
  state.last_send_tick = WaitForInterval(state.send_interval, state.last_send_tick);
  if (p.binary && p.udh_info.wap_port && !settings_.cdma_template_wap.empty()) {
    const size_t limit = settings_.cdma_size_limit;
    const size_t bytes = p.data.size() / 2;
    // Each part holds limit - 3 data bytes and the first gives up 4 more for the ports, so this is
    // (bytes + 4) / (limit - 3) rounded up. With a limit of 140, 133 bytes give 273 / 137 = 1
    // part, 134 bytes give 2, and 300 bytes give 3, carrying 133, 137 and 30.
    p.parts = limit > 3 ? static_cast<uint32_t>((bytes + limit) / (limit - 3)) : 1;
    if (p.parts == 0) p.parts = 1;
  }

  size_t data_offset = 0;
  uint32_t done = 0;
  while (done < p.parts && SendPart(state, message, p, done, data_offset, result)) {
    ++done;
    // Between the parts of a split message only: a part that went out is never taken back.
    if (done < p.parts && IsStopping()) {
      result.error_text = "HTTPSMSC:  Shutting down";
      break;
    }
  }
  // True only when each part was accepted. A failure or a stop halfway leaves done short, and the
  // whole message counts as unsent even though some parts went out.
  result.sent = done == p.parts;
  return result;
}

}  // namespace

// Drops the "HTTP - " prefix and a trailing '#' with digits, which lets several interfaces share
// one target: "HTTP - host:8080#2" resolves as "host:8080". A '#' followed by anything but digits
// is part of the address and stays.
void HttpSmscTargetOfName(std::string_view interface_name, uint16_t default_port, std::string& host,
                          uint16_t& port) {
  std::string_view text = interface_name;
  if (StartsWithNoCase(text, kHttpPrefix)) text.remove_prefix(kHttpPrefix.size());
  const size_t hash = text.rfind('#');
  if (hash != std::string_view::npos &&
      text.substr(hash + 1).find_first_not_of("0123456789") == std::string_view::npos)
    text = text.substr(0, hash);
  port = default_port;
  ResolveLocalWebAddress(text, host, port, default_port != 443);
}

bool TemplateHasToken(std::string_view text, std::string_view token) {
  return FindNoCasePlain(text, token) != std::string_view::npos;
}

// Copies the text in one pass, replacing known tokens without regard to case. Inserted values are
// not scanned again, so message text that contains "@@Password@@" stays as it is. Unknown tokens
// are copied unchanged. A size above 0 counts a terminator, so 8192 allows 8191 characters; 0
// means no limit.
std::string SubstituteTemplateTokens(std::string_view text,
                                     const std::vector<TemplateToken>& tokens, size_t size) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text.compare(i, 2, "@@") == 0) {
      for (const TemplateToken& t : tokens) {
        // A token includes its closing "@@", so "@@UDHLen@@" can't match the start of
        // "@@UDHLendecimal@@" whatever their order in the list.
        if (t.token.size() <= text.size() - i && StartsWithNoCase(text.substr(i), t.token)) {
          out += t.raw ? t.value : UrlEncodeValue(t.value);
          i += t.token.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
    if (size > 0 && out.size() >= size - 1) break;
  }
  if (size > 0 && out.size() > size - 1) out.resize(size - 1);
  return out;
}

// Skips characters that are not hex digits and pads an odd count with a 0 at the end: "0B 05"
// gives "%0B%05" and "1A2" gives "%1A%20".
std::string PercentEncodeHexPairs(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (IsHexDigit(c)) digits += c;
  }
  if (digits.size() % 2) digits += '0';
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    out += '%';
    out.append(digits, i, 2);
  }
  return out;
}

// Searches the body alone, so a configured word that happens to occur in a header doesn't fail the
// message. With no ParseFailure key set, this is false.
bool MatchParseFailure(std::string_view interface_name, std::string_view answer) {
  std::string_view body = answer.substr(BodyStartOf(answer));
  return KeyMatches(interface_name, "ParseFailure", body, nullptr);
}

bool MatchParseSuccess(std::string_view interface_name, std::string_view answer) {
  std::string_view body = answer.substr(BodyStartOf(answer));
  bool configured = false;
  // With no ParseSuccess key set, any answer counts as success and the HTTP status decides alone;
  // with one set, at least one text must be found.
  return KeyMatches(interface_name, "ParseSuccess", body, &configured) || !configured;
}

// Takes the word after the first occurrence of prefix, searching headers as well as body. With the
// prefix "id:", the answer "id: 42;<br>" skips the blank, stops at '<' and loses the ';', giving
// "42". An absent prefix gives an empty string.
std::string ExtractSmscMessageId(std::string_view answer, std::string_view prefix) {
  if (prefix.empty()) return "";
  size_t at = FindNoCasePlain(answer, prefix);
  if (at == std::string_view::npos) return "";
  at += prefix.size();
  while (at < answer.size() && (answer[at] == ' ' || answer[at] == '\t')) ++at;
  std::string id;
  while (at < answer.size() && id.size() < kMaxMessageId) {
    const unsigned char c = static_cast<unsigned char>(answer[at]);
    // Blanks, control characters and angle brackets end the id, so it stops at a line end or at
    // the next markup tag.
    if (c < '!' || c == '<' || c == '>') break;
    id += static_cast<char>(c);
    ++at;
  }
  while (!id.empty() && (id.back() == '.' || id.back() == ',' || id.back() == ';')) id.pop_back();
  return id;
}

// A kind other than kDudoduv gets the HTTP behaviour. The settings are loaded in the constructor,
// so state must already carry the interface number and name.
std::unique_ptr<InterfaceLink> MakeHttpSmscLink(InterfaceThreadState& state, LinkKind kind) {
  return std::make_unique<HttpSmscLink>(state, kind == LinkKind::kDudoduv);
}
