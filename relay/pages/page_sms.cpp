// SMS of the pages: queue files through the group-committed writer, and the gateway's web
// interface over loopback HTTP.
#include "relay/pages/page_sms.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "http/http_client.h"
#include "http/http_message.h"
#include "net/tcp_connect.h"
#include "platform/unique_fd.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "relay/core/relay_directories.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "runtime/debug_log.h"
#include "runtime/loopback_password.h"
#include "text/text_encodings.h"

namespace relay_pages {
namespace {

// The longest wait for the gateway's answer, shared by both ways of calling it.
constexpr int kGatewaySeconds = 120;

struct GatewayAddress {
  std::string host, port;
};

// The port stays text because it goes into URLs and headers as it is. A WebPort that is 0 or does
// not start with a number, such as abc, is replaced by 8800.
GatewayAddress Gateway() {
  GatewayAddress g;
  g.port = SMSIniGetProfileString("PARLEN", "WebPort", "8800", 16);
  if (g.port.empty() || std::strtoul(g.port.c_str(), nullptr, 10) == 0) g.port = "8800";
  g.host = SMSIniGetProfileString("PARLEN", "IPAddress", "", 1025);
  if (g.host.empty()) g.host = "127.0.0.1";
  return g;
}

}  // namespace

// The file is created under a unique name, filled in memory and put in place by the commit. A
// false result means nothing was recorded as activity either.
bool QueueTextSms(const RelayRequest& req, std::string_view phone, std::string_view text,
                  std::string_view kind) {
  const std::string dir = GetGatewayQueueDirectory("", 0);
  PendingQueueFile file = CreateUniqueFile(dir, "req");
  if (!file.valid()) {
    DebugLogF("SendSignupAuthCode", "Unable to create a queue file in %s", dir.c_str());
    return false;
  }
  // The log gets the bare file name, the part after the last slash.
  const std::string name = file.path().substr(file.path().rfind('/') + 1);
  std::string content = "[SMS]\r\n";
  AppendQueueFileLine(content, "SubmittedBy", "SYSTEM - MMS " + std::string(kind));
  AppendQueueFileLine(content, "PhoneNumber", phone);
  // Text beyond 1023 bytes is left out of the message.
  AppendQueueFileTextLine(content, "Data", text.substr(0, 1023));
  // The commit comes before the log entry, so the activity log names only messages that reached
  // the queue.
  if (!CommitQueueFile(file, content)) return false;
  LogActivity("MMS" + std::string(kind), req.peer, "", phone, "", name, 0);
  return true;
}

// The result contains the loopback password in clear, so callers must keep it out of logs and
// pages.
std::string GatewayBaseUrl() {
  GatewayAddress g = Gateway();
  return "http://localsystem:" + GetLoopbackPassword() + "@" + g.host + ":" + g.port + "/";
}

// The base URL already ends in a slash, so query must not begin with one. It must also be
// URL-encoded by the caller.
bool GatewayGet(std::string_view query) {
  std::string url = GatewayBaseUrl() + std::string(query);
  // The whole URL, login included, is held to 4095 bytes; a longer query loses its end.
  if (url.size() >= 4096) url.resize(4095);
  HttpFetchResult result;
  return RelayRetrieveURL(url, "", result, nullptr, kGatewaySeconds);
}

// Builds the request on its own socket instead of handing a URL to RelayRetrieveURL. The log lines
// here name the host, port or status code and must never include the query or the request.
bool GatewayGetQuiet(std::string_view query) {
  GatewayAddress g = Gateway();
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return false;
  const uint16_t port = static_cast<uint16_t>(std::strtoul(g.port.c_str(), nullptr, 10));
  if (ConnectToHost(sock.get(), g.host, port) != 0) {
    DebugLogF("GatewayGet", "Unable to connect to %s:%u", g.host.c_str(), port);
    return false;
  }
  // The query is placed in the request line unchanged, so a space in it would end the target
  // early. The login travels in a Basic header instead of the URL.
  std::string request = "GET /" + std::string(query.substr(0, 4000)) + " HTTP/1.0\r\nHost: " +
                        g.host + ":" + g.port + "\r\nAuthorization: Basic " +
                        Base64Encode("localsystem:" + GetLoopbackPassword()) +
                        "\r\nConnection: close\r\n\r\n";
  if (!SendData(sock.get(), nullptr, request)) return false;
  std::string response;
  if (HttpResponseWait(sock.get(), nullptr, response, true, kGatewaySeconds) == 0) {
    DebugLog("GatewayGet", "No answer from the SMS gateway");
    return false;
  }
  // Only the status decides: 204 is a success, while 302 is a failure and is not followed.
  const uint16_t code = GetHttpStatusCode(response);
  if (code < 200 || code > 299) {
    DebugLogF("GatewayGet", "HTTP Response Error Code %u", code);
    return false;
  }
  return true;
}

}  // namespace relay_pages
