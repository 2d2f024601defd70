// The HTTP client against real peers on 127.0.0.1: a scripted server (redirects, credentials,
// keep-alive, 100 Continue, 204, chunking, limits, proxies), python's http.server, and an SSL
// server on the SSL plug-in; then the accounting pool and the address checks.
#include "http/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/http_message.h"
#include "plugins/plugin_test_support.h"
#include "quendal/ini_access.h"
#include "runtime/plugin_binding.h"
#include "support/web_test_support.h"

namespace {

using web_testing::DebugHome;
using web_testing::OkResponse;
using web_testing::Reply;
using web_testing::ScriptedHttpServer;
using web_testing::SocketPair;
using web_testing::WaitFor;
using web_testing::WriteAll;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { SetHttpSettingsForTests(HttpSettings{}); }
  void TearDown() override { SetHttpSettingsForTests(HttpSettings{}); }
  DebugHome home_;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(HttpClientTest, SchemeLessUrlIsHttpAndFtpIsRefused) {
  ScriptedHttpServer server([](const std::string&, int) { return Reply{OkResponse("hi")}; });
  HttpFetchResult result;
  ASSERT_TRUE(RetrieveURL("127.0.0.1:" + std::to_string(server.port()) + "/x?a=1", "", result, 0,
                          false, nullptr, 10));
  EXPECT_EQ(result.response.substr(result.header_length), "hi");
  EXPECT_EQ(result.body_length, 2u);
  EXPECT_EQ(result.content_type, "text/plain");
  std::string request = server.requests().at(0);
  EXPECT_EQ(request.rfind("GET /x?a=1 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_TRUE(Contains(request, "\r\nConnection: close\r\n")) << request;
  EXPECT_TRUE(Contains(request, "\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"));

  EXPECT_FALSE(RetrieveURL("ftp://127.0.0.1:" + std::to_string(server.port()) + "/", "", result, 0,
                           false, nullptr, 10));
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, CredentialsGoOnlyToTheSameHostOnRedirect) {
  // /start -> /same (same host) -> other host name for the same server -> /end.
  std::string base;
  uint16_t port = 0;
  ScriptedHttpServer server([&](const std::string& request, int) {
    if (Contains(request, "GET /start "))
      return Reply{"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port) +
                   "/same\r\nContent-Length: 0\r\n\r\n"};
    if (Contains(request, "GET /same "))
      return Reply{"HTTP/1.1 301 Moved\r\nLocation: http://localhost:" + std::to_string(port) +
                   "/other\r\nContent-Length: 0\r\n\r\n"};
    if (Contains(request, "GET /other "))
      return Reply{"HTTP/1.1 302 Found\r\nLocation: /end\r\nContent-Length: 0\r\n\r\n"};
    return Reply{OkResponse("done")};
  });
  port = server.port();
  HttpFetchResult result;
  ASSERT_TRUE(RetrieveURL("http://bob:pa55@127.0.0.1:" + std::to_string(port) + "/start", "",
                          result, 0, false, nullptr, 10))
      << result.error_text;
  EXPECT_EQ(result.response.substr(result.header_length), "done");
  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string auth = "Authorization: Basic Ym9iOnBhNTU=\r\n";  // bob:pa55
  EXPECT_TRUE(Contains(requests[0], auth)) << requests[0];
  EXPECT_TRUE(Contains(requests[1], auth)) << requests[1];
  EXPECT_FALSE(Contains(requests[2], "Authorization")) << requests[2];
  EXPECT_FALSE(Contains(requests[3], "Authorization")) << requests[3];
  EXPECT_TRUE(Contains(requests[3], "Host: localhost:" + std::to_string(port))) << requests[3];
  std::string log = home_.Log();
  EXPECT_FALSE(Contains(log, "pa55")) << log;
  EXPECT_FALSE(Contains(log, "Ym9iOnBhNTU=")) << log;
}

TEST_F(HttpClientTest, RedirectChainStopsAfterNineRedirects) {
  ScriptedHttpServer server([](const std::string&, int connection) {
    return Reply{"HTTP/1.1 302 Found\r\nLocation: /hop" + std::to_string(connection) +
                 "\r\nContent-Length: 0\r\n\r\n"};
  });
  HttpFetchResult result;
  EXPECT_FALSE(RetrieveURL(server.base() + "/hop0", "", result, 0, false, nullptr, 10));
  EXPECT_EQ(server.connections(), 10);
  EXPECT_EQ(result.response.rfind("HTTP/1.1 302 Found\r\nLocation: /hop10\r\n", 0), 0u)
      << result.response;
  EXPECT_FALSE(result.error_text.empty());
}

TEST_F(HttpClientTest, KeepAliveSlotHoldsAndReusesTheConnection) {
  struct Case {
    const char* name;
    std::string extra;
    std::string version;
    bool kept;
  };
  const Case cases[] = {
      {"HTTP/1.1 without Connection: close", "", "HTTP/1.1", true},
      {"Connection: close", "Connection: close\r\n", "HTTP/1.1", false},
      {"HTTP/1.0", "", "HTTP/1.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server([&](const std::string&, int) {
      return Reply{OkResponse("ka", c.extra, c.version), !c.kept};
    });
    KeepAliveSocket slot;
    HttpFetchResult result;
    ASSERT_TRUE(RetrieveURL(server.base() + "/1", "", result, 0, false, &slot, 10));
    EXPECT_FALSE(Contains(server.requests().at(0), "Connection: close"));
    EXPECT_EQ(slot.sock >= 0, c.kept);
    ASSERT_TRUE(RetrieveURL(server.base() + "/2", "", result, 0, false, &slot, 10));
    EXPECT_EQ(server.connections(), c.kept ? 1 : 2);
    EXPECT_EQ(server.requests().size(), 2u);
    CloseKeepAlive(slot);
  }
}

TEST_F(HttpClientTest, KeptConnectionClosedMeanwhileIsReplacedSilently) {
  // The server keeps no connection although it announced none closing: once after the answer
  // (seen dead before reuse), once on the next request (no answer on the reused connection).
  for (bool drop_on_next_request : {false, true}) {
    SCOPED_TRACE(drop_on_next_request ? "dropped on reuse" : "closed before reuse");
    ScriptedHttpServer server([&](const std::string& request, int connection) {
      if (drop_on_next_request && connection == 1 && Contains(request, "GET /2 "))
        return Reply{"", true, true};
      return Reply{OkResponse("ok"), !drop_on_next_request};
    });
    KeepAliveSocket slot;
    HttpFetchResult result;
    ASSERT_TRUE(RetrieveURL(server.base() + "/1", "", result, 0, false, &slot, 10));
    ASSERT_GE(slot.sock, 0);
    if (!drop_on_next_request) {
      ASSERT_TRUE(WaitFor([&] { return !IsSocketAlive(slot.sock); }));
    }
    ASSERT_TRUE(RetrieveURL(server.base() + "/2", "", result, 0, false, &slot, 10))
        << result.error_text;
    EXPECT_TRUE(result.error_text.empty());
    EXPECT_EQ(result.response.substr(result.header_length), "ok");
    EXPECT_EQ(server.connections(), 2);
    CloseKeepAlive(slot);
  }
  EXPECT_TRUE(Contains(home_.Log(), "Keep-alive socket failed, opening new connection"));
  EXPECT_TRUE(Contains(home_.Log(), "Keep-alive failed, opening new connection"));
}

TEST_F(HttpClientTest, ResponseShapes) {
  struct Case {
    const char* name;
    std::string reply;
    bool close_after;
    bool ok;
    std::string body;
  };
  const Case cases[] = {
      {"100 Continue skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal", false, true,
       "real"},
      {"204 completes at once", "HTTP/1.1 204 No Content\r\n\r\n", false, true, ""},
      {"read until close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true, true, "until the end"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false, true, "abcde"},
      {"error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx", false, false, ""},
      {"no status line", "garbage\r\n\r\n", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server([&](const std::string&, int) {
      return Reply{c.reply, c.close_after};
    });
    HttpFetchResult result;
    auto start = std::chrono::steady_clock::now();
    // A server that holds the connection open must not make the client wait for the time-out.
    EXPECT_EQ(RetrieveURL(server.base() + "/", "", result, 0, false, nullptr, 30), c.ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (c.ok) {
      EXPECT_EQ(result.response.substr(result.header_length), c.body);
      EXPECT_EQ(result.response.rfind("HTTP/1.1 2", 0), 0u) << result.response;
    } else {
      EXPECT_TRUE(result.response.empty());
      EXPECT_TRUE(Contains(result.error_text, "HTTP Response Error Code ")) << result.error_text;
    }
  }
  ScriptedHttpServer server([](const std::string&, int) {
    return Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx"};
  });
  HttpFetchResult result;
  EXPECT_TRUE(RetrieveURL(server.base() + "/", "", result, 0, true, nullptr, 10));
  EXPECT_EQ(result.response.substr(result.header_length), "x");
  EXPECT_FALSE(RetrieveURL(server.base() + "/", "", result, 0, false, nullptr, 10));
  EXPECT_EQ(result.error_text, "HTTP Response Error Code 404");
}

TEST_F(HttpClientTest, ResponsesOverTheLimitFailTheFetch) {
  HttpSettings settings;
  settings.max_response_size = 4096;
  SetHttpSettingsForTests(settings);
  const std::string big(20000, 'z');
  const std::pair<const char*, std::string> cases[] = {
      {"declared", "HTTP/1.1 200 OK\r\nContent-Length: 50000000\r\n\r\n" + big},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n" + big},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4E20\r\n" + big},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    ScriptedHttpServer server([&](const std::string&, int) { return Reply{reply, false}; });
    HttpFetchResult result;
    EXPECT_FALSE(RetrieveURL(server.base() + "/", "", result, 0, false, nullptr, 30));
    EXPECT_TRUE(result.response.empty());
  }
}

TEST_F(HttpClientTest, LineBreaksInTheUrlNeverReachTheRequestHeader) {
  ScriptedHttpServer server([](const std::string&, int) { return Reply{OkResponse("x")}; });
  HttpFetchResult result;
  ASSERT_TRUE(RetrieveURL(server.base() + "/a?t=1\r\nX-Injected: yes\r\n b", "", result, 0, false,
                          nullptr, 10));
  std::string request = server.requests().at(0);
  EXPECT_FALSE(Contains(request, "\r\nX-Injected")) << request;
  EXPECT_EQ(request.rfind("GET /a?t=1%0D%0AX-Injected:%20yes%0D%0A%20b HTTP/1.1\r\n", 0), 0u)
      << request;
  EXPECT_FALSE(RetrieveURL("http://127.0.0.1\r\nX: y/", "", result, 0, false, nullptr, 10));
}

TEST_F(HttpClientTest, ProxyGetsTheAbsoluteUrlAndLoopbackBypassesIt) {
  ScriptedHttpServer proxy([](const std::string&, int) { return Reply{OkResponse("via")}; });
  std::string proxy_text = "127.0.0.1:" + std::to_string(proxy.port());
  HttpFetchResult result;
  // The name is never looked up: the proxy does that.
  ASSERT_TRUE(
      RetrieveURL("http://gateway.invalid:8080/p?q=1", proxy_text, result, 0, false, nullptr, 10));
  std::string request = proxy.requests().at(0);
  EXPECT_EQ(request.rfind("GET http://gateway.invalid:8080/p?q=1 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_TRUE(Contains(request, "Host: gateway.invalid:8080\r\n")) << request;

  ScriptedHttpServer direct([](const std::string&, int) { return Reply{OkResponse("direct")}; });
  ASSERT_TRUE(RetrieveURL(direct.base() + "/d", proxy_text, result, 0, false, nullptr, 10));
  EXPECT_EQ(direct.requests().at(0).rfind("GET /d HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(HttpClientTest, LocalAliasAndInProcessPhpPages) {
  ScriptedHttpServer server([](const std::string&, int) { return Reply{OkResponse("self")}; });
  GatewaySettings saved = Settings();
  Settings().web_port = server.port();
  HttpFetchResult result;
  ASSERT_TRUE(RetrieveURL("http://DedazoDevidizu:1/x", "", result, 0, false, nullptr, 10));
  EXPECT_TRUE(Contains(server.requests().at(0),
                       "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"));

  static std::string seen;
  SetLocalPhpHandler([](const std::string& request, HttpFetchResult& out) {
    seen = request;
    out.response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>php</p>";
    return true;
  });
  HttpSettings settings;
  settings.php_enable = true;
  SetHttpSettingsForTests(settings);
  ASSERT_TRUE(RetrieveURL(server.base() + "/php/info.php?a=1", "", result, 0, false, nullptr, 10));
  EXPECT_EQ(seen,
            "GET /php/info.php?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
            "User-Agent: DaviziVOV\r\nConnection: Close\r\n\r\n");
  EXPECT_EQ(result.response.substr(result.header_length), "<p>php</p>");
  EXPECT_EQ(result.content_type, "text/html");
  EXPECT_EQ(server.connections(), 1) << "the PHP page went over the network";
  // With PHP off the same URL goes to the server.
  SetHttpSettingsForTests(HttpSettings{});
  ASSERT_TRUE(RetrieveURL(server.base() + "/php/info.php", "", result, 0, false, nullptr, 10));
  EXPECT_EQ(server.connections(), 2);
  SetLocalPhpHandler(nullptr);
  Settings() = saved;
}

TEST_F(HttpClientTest, UnresolvableHostAndRefusedConnection) {
  HttpFetchResult result;
  EXPECT_FALSE(RetrieveURL("http://no-such-host.invalid/", "", result, 0, false, nullptr, 5));
  EXPECT_EQ(result.error_text, "DNS Lookup failed for no-such-host.invalid");
  uint16_t port = plugin_testing::FreePort();
  EXPECT_FALSE(RetrieveURL("http://127.0.0.1:" + std::to_string(port) + "/", "", result, 0, false,
                           nullptr, 5));
  EXPECT_EQ(result.error_text, "HTTP Connection failed for 127.0.0.1");
}

TEST_F(HttpClientTest, PythonHttpServerServesAFile) {
  testing_support::TempDir site;
  testing_support::WriteFile(site / "hello.txt", "hello from python\n");
  plugin_testing::ChildProgram python;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    uint16_t candidate = plugin_testing::FreePort();
    python.Stop();
    ASSERT_TRUE(python.Start({"python3", "-m", "http.server", std::to_string(candidate), "--bind",
                              "127.0.0.1", "--directory", site.path()},
                             site / "python.log"));
    if (WaitFor(
            [&] { return plugin_testing::Connect(candidate).valid() || python.Wait(0, nullptr); },
            std::chrono::seconds(20)) &&
        plugin_testing::Connect(candidate).valid()) {
      port = candidate;
    }
  }
  ASSERT_NE(port, 0) << testing_support::ReadFile(site / "python.log");
  KeepAliveSocket slot;
  HttpFetchResult result;
  ASSERT_TRUE(RetrieveURL("http://127.0.0.1:" + std::to_string(port) + "/hello.txt", "", result, 0,
                          false, &slot, 20))
      << result.error_text;
  EXPECT_EQ(result.response.substr(result.header_length), "hello from python\n");
  EXPECT_EQ(result.content_type, "text/plain");
  EXPECT_LT(slot.sock, 0) << "an HTTP/1.0 server's connection is not kept";
  CloseKeepAlive(slot);
}

// An SSL server on the SSL plug-in's server side, with a certificate the client trusts.
class HttpsClientTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    ResetPluginBindingsForTests();
    ASSERT_NE(LoadSslLibrary(), nullptr);
    ASSERT_TRUE(SslAvailable());
    ASSERT_NE(Fenlis().sslGenerateCertificate("GB", "Shire", "Hobbiton", "Zorvat", "", "localhost",
                                              "admin@example.com", "challenge"),
              0);
    trust_ = std::make_unique<web_testing::ScopedEnv>("SSL_CERT_FILE", home_.dir() / "SSL.CRT");
    Fenlis().sslTermLib();
    ASSERT_NE(Fenlis().sslInitLib(), 0);
    listener_ = web_testing::ListenLoopback(port_);
    server_ = std::thread([this] { Serve(); });
  }
  void TearDown() override {
    listener_.reset();
    if (server_.joinable()) server_.join();
    Fenlis().sslTermLib();
    ResetPluginBindingsForTests();
    HttpClientTest::TearDown();
  }
  // Serves connections until the listener closes: one request each, answered with its path.
  void Serve() {
    while (true) {
      platform::UniqueFd fd = plugin_testing::AcceptWithin(listener_.get(), 200);
      if (!fd.valid()) {
        if (stop_) return;
        continue;
      }
      char text[1024] = "";
      void* session = Fenlis().sslAcceptSession(fd.get(), text, sizeof text);
      ++accepted_;
      if (!session) continue;
      std::string request, remainder;
      if (ProcessRead(fd.get(), session, request, remainder)) {
        std::string path = request.substr(4, request.find(' ', 4) - 4);
        SendData(fd.get(), session, OkResponse("secure " + path));
      }
      Fenlis().sslFreeSession(session);
    }
  }
  std::string Url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  void StopServer() {
    stop_ = true;
    server_.join();
  }

  web_testing::ScopedEnv program_dir_{"ZORVAT_PROGRAM_DIR", plugin_testing::BinDir()};
  std::unique_ptr<web_testing::ScopedEnv> trust_;
  platform::UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread server_;
};

TEST_F(HttpsClientTest, VerifiedFetchAndRefusedCertificates) {
  HttpFetchResult result;
  ASSERT_TRUE(RetrieveURL(Url("localhost", "/s?x=1"), "", result, 0, false, nullptr, 20))
      << result.error_text;
  EXPECT_EQ(result.response.substr(result.header_length), "secure /s?x=1");
  // The certificate names localhost, not the address.
  EXPECT_FALSE(RetrieveURL(Url("127.0.0.1", "/"), "", result, 0, false, nullptr, 20));
  EXPECT_EQ(result.error_text.rfind("SSL/TLS Error - ", 0), 0u) << result.error_text;

  // A certificate nobody vouches for is refused too.
  trust_.reset();
  web_testing::ScopedEnv other("SSL_CERT_FILE", home_.dir() / "none.pem");
  Fenlis().sslTermLib();
  ASSERT_NE(Fenlis().sslInitLib(), 0);
  EXPECT_FALSE(RetrieveURL(Url("localhost", "/"), "", result, 0, false, nullptr, 20));
  EXPECT_EQ(result.error_text.rfind("SSL/TLS Error - ", 0), 0u) << result.error_text;
  StopServer();
}

TEST_F(HttpsClientTest, HttpsWithoutThePluginFailsWithoutFallingBackToPlainHttp) {
  StopServer();
  ScriptedHttpServer plain([](const std::string&, int) { return Reply{OkResponse("plain")}; });
  testing_support::TempDir empty;
  web_testing::ScopedEnv no_plugins("ZORVAT_PROGRAM_DIR", empty.path());
  Fenlis().sslTermLib();
  ResetPluginBindingsForTests();
  HttpFetchResult result;
  EXPECT_FALSE(RetrieveURL("https://127.0.0.1:" + std::to_string(plain.port()) + "/", "", result, 0,
                           false, nullptr, 10));
  EXPECT_EQ(plain.connections(), 0);
  EXPECT_FALSE(result.error_text.empty());
  // TearDown ends the library again; bind it so that call has an entry point.
  ResetPluginBindingsForTests();
  web_testing::ScopedEnv plugins("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir());
  ASSERT_NE(LoadSslLibrary(), nullptr);
}

TEST(AccountingPool, FirstInFirstOutAndDeadOnesClosed) {
  CloseAllAccountingKeepAlives();
  SocketPair a, b, c;
  int a_fd = a.inner.release(), b_fd = b.inner.release(), c_fd = c.inner.release();
  ReturnAccountingKeepAlive({a_fd, nullptr});
  ReturnAccountingKeepAlive({b_fd, nullptr});
  ReturnAccountingKeepAlive({c_fd, nullptr});
  a.outer.reset();  // a dies in the pool
  KeepAliveSocket got;
  ASSERT_TRUE(GetAccountingKeepAlive(got));
  EXPECT_EQ(got.sock, b_fd);
  // A dead connection handed back is closed, not pooled.
  SocketPair d;
  int d_fd = d.inner.release();
  d.outer.reset();
  ReturnAccountingKeepAlive({d_fd, nullptr});
  ReturnAccountingKeepAlive(got);
  ASSERT_TRUE(GetAccountingKeepAlive(got));
  EXPECT_EQ(got.sock, c_fd);
  CloseKeepAlive(got);
  ASSERT_TRUE(GetAccountingKeepAlive(got));
  EXPECT_EQ(got.sock, b_fd);
  CloseKeepAlive(got);
  EXPECT_FALSE(GetAccountingKeepAlive(got));
  EXPECT_EQ(got.sock, -1);
}

TEST(AddressChecks, PatternsAndRestrictions) {
  int f[4];
  EXPECT_TRUE(ParseIPv4Pattern("192.168", f));
  EXPECT_EQ(std::vector<int>(f, f + 4), (std::vector<int>{192, 168, 0, 0}));
  EXPECT_TRUE(ParseIPv4Pattern("1.*.3.*", f));
  EXPECT_EQ(std::vector<int>(f, f + 4), (std::vector<int>{1, -1, 3, -1}));
  for (const char* bad : {"1.2.3.4.5", "1.2.3.256", "1.2.x.4", "1.2*.3.4"}) {
    EXPECT_FALSE(ParseIPv4Pattern(bad, f)) << bad;
    EXPECT_EQ(std::vector<int>(f, f + 4), (std::vector<int>{-2, -2, -2, -2})) << bad;
  }
  EXPECT_TRUE(MatchIPv4Pattern("192.168.*.*", "192.168.7.9"));
  EXPECT_FALSE(MatchIPv4Pattern("192.168.*.*", "192.169.7.9"));
}

// Allow-list entries match what was typed: a short entry is a prefix of whole octets, never
// the zero-filled address it used to read as.
TEST(AddressChecks, PatternsAgainstAddresses) {
  struct Case {
    const char* pattern;
    const char* address;
    bool match;
  };
  const Case cases[] = {
      {"10.0.0", "10.0.0.7", true},          {"10.0.0", "10.0.1.7", false},
      {"10.0.0", "10.0.0.0", true},          {"10.0.0.", "10.0.0.200", true},
      {"10", "10.99.1.2", true},             {"10", "11.0.0.0", false},
      {"192.168", "192.168.44.1", true},     {"192.168", "192.16.8.1", false},
      {"1.2.3.4", "1.2.3.4", true},          {"1.2.3.4", "1.2.3.40", false},
      {"1.2.3.0", "1.2.3.4", false},         {"*", "203.0.113.9", true},
      {"*.*.*.*", "1.2.3.4", true},          {"10.*.5", "10.200.5.1", true},
      {"10.*.5", "10.200.6.1", false},       {" 127.0.0.1 ", "127.0.0.1", true},
      {"", "0.0.0.0", false},                {"", "1.2.3.4", false},
      {"10.0.0", "10.0.0", false},           {"10.0.0.1", "10.0.0.1.", false},
      {"10.0.0.x", "10.0.0.1", false},       {"10.0.0.256", "10.0.0.0", false},
      {"1.2.3.4", "1.2.*.4", false},         {"10.0.0.1", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchIPv4Pattern(c.pattern, c.address), c.match)
        << "'" << c.pattern << "' against '" << c.address << "'";
  // The list form keeps its rule that an empty list allows everybody.
  EXPECT_TRUE(IsAddressInList("10.0.0.9", "192.168 ; 10.0.0"));
  EXPECT_FALSE(IsAddressInList("10.0.1.9", "192.168 ; 10.0.0"));
  EXPECT_TRUE(IsAddressInList("10.0.1.9", " , ;"));
}

TEST(AddressChecks, IsIPv4AddressCases) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"1.2.3.4", true},         {"0.1.2.3", false},   {"1.2.3.256", false},
      {"1.2.3", false},          {"1..2.3", true},     {" 10.0.0.1  ", true},
      {"1.2.3.4.5", false},      {"1.2.3.a", false},   {"", false},
      {"255.255.255.255", true}, {"1.2.3.4/8", false}, {"99999999999.1.1.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsIPv4Address(c.text), c.ok) << "'" << c.text << "'";
}

TEST(AddressChecks, LocalHostUrlPartsAndIPNotify) {
  EXPECT_TRUE(IsLocalHostAddress("127.0.0.1"));
  EXPECT_FALSE(IsLocalHostAddress("192.0.2.77"));
  EXPECT_EQ(GetUrlHostPart("http://user@host:81/a/b"), "http://user@host:81");
  EXPECT_EQ(GetUrlHostPart("host/x"), "host");

  testing_support::TempDir home;
  testing_support::WriteFile(home / "TOLVEX.INI", "[IPNotify]\r\n+4477001=10.1.2.3:9200\r\n");
  TolvexIniSetFilename(home / "TOLVEX.INI");
  std::string target;
  EXPECT_TRUE(GetIPNotifyTarget("+4477001/TYPE=PLMN", &target));
  EXPECT_EQ(target, "10.1.2.3:9200");
  EXPECT_FALSE(GetIPNotifyTarget("+4477002", &target));
}

}  // namespace

namespace {

HttpClientOptions Guarded(const std::string& allowed) {
  HttpClientOptions options;
  options.refuse_internal = true;
  options.allowed_internal = allowed;
  return options;
}

TEST_F(HttpClientTest, GuardedFetchesReachInternalAddressesOnlyWhenListed) {
  ScriptedHttpServer server([](const std::string&, int) { return Reply{OkResponse("hi")}; });
  const std::string url = server.base() + "/x";
  struct Case {
    std::string url;
    std::string allowed;
    bool fetched;
  } cases[] = {
      {url, "", false},
      {url, "10.0.0.1", false},
      {"localhost:" + std::to_string(server.port()) + "/x", "", false},
      {"http://dedazodevidizu/x", "", false},
      {url, "127.0.0.1", true},
      {url, "127.0.0.*", true},
      {url, "192.168.0.0/16, 127.0.0.0/8", true},
  };
  int expected_connections = 0;
  for (const Case& c : cases) {
    HttpFetchResult result;
    EXPECT_EQ(RetrieveURL(c.url, "", result, 0, false, nullptr, 10, Guarded(c.allowed)), c.fetched)
        << c.url << " allowed " << c.allowed;
    if (c.fetched) ++expected_connections;
    // A refusal happens before any connection.
    EXPECT_EQ(server.connections(), expected_connections) << c.url << " allowed " << c.allowed;
    if (!c.fetched) {
      EXPECT_TRUE(Contains(result.error_text, "Refused internal address")) << result.error_text;
    }
  }
}

TEST_F(HttpClientTest, GuardedRedirectToAnUnlistedAddressIsRefused) {
  ScriptedHttpServer inner([](const std::string&, int) { return Reply{OkResponse("secret")}; });
  const std::string inner_url = inner.base() + "/admin";
  // The listed server sits on another loopback address and points at the unlisted one.
  ScriptedHttpServer listed(
      [&](const std::string& request, int) {
        if (Contains(request, "GET /same ")) return Reply{OkResponse("fine")};
        if (Contains(request, "GET /here "))
          return Reply{"HTTP/1.1 302 Found\r\nLocation: /same\r\nContent-Length: 0\r\n\r\n"};
        return Reply{"HTTP/1.1 302 Found\r\nLocation: " + inner_url +
                     "\r\nContent-Length: 0\r\n\r\n"};
      },
      INADDR_LOOPBACK + 1);
  HttpFetchResult result;
  EXPECT_FALSE(RetrieveURL(listed.base() + "/away", "", result, 0, false, nullptr, 10,
                           Guarded("127.0.0.2")));
  EXPECT_EQ(inner.connections(), 0);
  EXPECT_TRUE(Contains(result.error_text, "Refused internal address")) << result.error_text;
  // A redirect that stays on the listed address is followed.
  ASSERT_TRUE(
      RetrieveURL(listed.base() + "/here", "", result, 0, false, nullptr, 10, Guarded("127.0.0.2")))
      << result.error_text;
  EXPECT_EQ(result.response.substr(result.header_length), "fine");
  // Unguarded, as for addresses the operator configured, the same redirect is followed.
  ASSERT_TRUE(RetrieveURL(listed.base() + "/away", "", result, 0, false, nullptr, 10));
  EXPECT_EQ(result.response.substr(result.header_length), "secret");
}

}  // namespace
