// The relay's use of the shared HTTP client against python's http.server, scripted servers and
// an SSL server on the SSL plug-in: chunking, redirect limits, credentials, kept connections,
// HTTPS, the local alias from PARLEN.INI and the size limits of TOLVEX.INI.
#include "relay/core/relay_http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "http/http_message.h"
#include "plugins/plugin_test_support.h"
#include "relay/core/relay_core_test_support.h"
#include "runtime/plugin_binding.h"
#include "text/text_encodings.h"

namespace {

using relay_testing::RelayHome;
using web_testing::OkResponse;
using web_testing::Reply;
using web_testing::ScriptedHttpServer;
using web_testing::WaitFor;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class RelayHttpTest : public ::testing::Test {
 protected:
  void SetUp() override { SetHttpSettingsForTests(HttpSettings{}); }
  void TearDown() override { SetHttpSettingsForTests(HttpSettings{}); }
  RelayHome home_;
};

TEST_F(RelayHttpTest, ChunkedHelloIsCompleteAndStripped) {
  ScriptedHttpServer server([](const std::string&, int) {
    return Reply{
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n"};
  });
  HttpFetchResult result;
  ASSERT_TRUE(RelayRetrieveURL(server.base() + "/c", "", result, nullptr, 10)) << result.error_text;
  EXPECT_EQ(result.response.substr(result.header_length), "hello");
  EXPECT_EQ(result.body_length, 5u);
}

TEST_F(RelayHttpTest, NineRedirectsAreFollowedAndTheTenthIsNot) {
  for (int hops : {9, 10}) {
    SCOPED_TRACE(hops);
    ScriptedHttpServer server([hops](const std::string& request, int) {
      int n = std::atoi(request.c_str() + request.find("/hop") + 4);
      if (n < hops)
        return Reply{"HTTP/1.1 302 Found\r\nLocation: /hop" + std::to_string(n + 1) +
                     "\r\nContent-Length: 0\r\n\r\n"};
      return Reply{OkResponse("arrived")};
    });
    HttpFetchResult result;
    bool ok = RelayRetrieveURL(server.base() + "/hop0", "", result, nullptr, 10);
    if (hops == 9) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(result.response.substr(result.header_length), "arrived");
      EXPECT_EQ(server.connections(), 10);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(server.connections(), 10);
      EXPECT_EQ(result.response.rfind("HTTP/1.1 302 Found\r\nLocation: /hop10\r\n", 0), 0u)
          << result.response;
    }
  }
}

TEST_F(RelayHttpTest, UrlCredentialsGoOnlyToTheSameHost) {
  uint16_t port = 0;
  ScriptedHttpServer server([&](const std::string& request, int) {
    if (Contains(request, "GET /a "))
      return Reply{"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port) +
                   "/b\r\nContent-Length: 0\r\n\r\n"};
    if (Contains(request, "GET /b "))
      return Reply{"HTTP/1.1 302 Found\r\nLocation: http://localhost:" + std::to_string(port) +
                   "/c\r\nContent-Length: 0\r\n\r\n"};
    return Reply{OkResponse("end")};
  });
  port = server.port();
  HttpFetchResult result;
  ASSERT_TRUE(RelayRetrieveURL("http://relay:s3cret@127.0.0.1:" + std::to_string(port) + "/a", "",
                               result, nullptr, 10));
  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string auth = "\r\nAuthorization: Basic " + Base64Encode("relay:s3cret") + "\r\n";
  EXPECT_TRUE(Contains(requests[0], auth)) << requests[0];
  EXPECT_TRUE(Contains(requests[1], auth)) << requests[1];
  EXPECT_FALSE(Contains(requests[2], "Authorization")) << requests[2];
  const std::string log = home_.Log();
  EXPECT_FALSE(Contains(log, "s3cret")) << log;
  EXPECT_FALSE(Contains(log, Base64Encode("relay:s3cret"))) << log;
}

TEST_F(RelayHttpTest, KeptSocketClosedByTheServerIsReplaced) {
  ScriptedHttpServer server([](const std::string&, int connection) {
    // The first connection answers once and then closes although it announced keep-alive.
    return Reply{OkResponse("n" + std::to_string(connection)), connection == 1};
  });
  KeepAliveSocket kept;
  HttpFetchResult result;
  ASSERT_TRUE(RelayRetrieveURL(server.base() + "/1", "", result, &kept, 10));
  EXPECT_GE(kept.sock, 0);
  ASSERT_TRUE(WaitFor([&] { return server.finished() == 1; }));
  ASSERT_TRUE(RelayRetrieveURL(server.base() + "/2", "", result, &kept, 10)) << result.error_text;
  EXPECT_EQ(result.response.substr(result.header_length), "n2");
  EXPECT_EQ(server.connections(), 2);
  // Through the routing pool the live connection is used again.
  MmsRoutingKeepAlivePool().Return(kept);
  KeepAliveSocket again;
  ASSERT_TRUE(MmsRoutingKeepAlivePool().Get(again));
  ASSERT_TRUE(RelayRetrieveURL(server.base() + "/3", "", result, &again, 10));
  EXPECT_EQ(server.connections(), 2);
  CloseKeepAlive(again);
}

TEST_F(RelayHttpTest, LocalAliasUsesTheGatewayPortOfParlenIni) {
  ScriptedHttpServer server([](const std::string&, int) { return Reply{OkResponse("gw")}; });
  home_.WriteParlenIni("[PARLEN]\r\nWebPort=" + std::to_string(server.port()) + "\r\n");
  HttpFetchResult result;
  ASSERT_TRUE(RelayRetrieveURL("http://DEDAZODEVIDIZU/x", "", result, nullptr, 10));
  EXPECT_EQ(result.response.substr(result.header_length), "gw");
  EXPECT_TRUE(Contains(server.requests().at(0),
                       "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"));
}

TEST_F(RelayHttpTest, PythonHttpServer) {
  testing_support::TempDir site;
  testing_support::WriteFile(site / "route.txt", "Route=R1\n");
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
  ASSERT_NE(port, 0);
  HttpFetchResult result;
  ASSERT_TRUE(RelayRetrieveURL("127.0.0.1:" + std::to_string(port) + "/route.txt", "", result,
                               nullptr, 20));
  EXPECT_EQ(result.response.substr(result.header_length), "Route=R1\n");
  EXPECT_FALSE(RelayRetrieveURL("http://127.0.0.1:" + std::to_string(port) + "/missing", "", result,
                                nullptr, 20));
}

// A server that writes a long response in pieces until the client goes.
class StreamingServer {
 public:
  StreamingServer(std::string header, size_t pieces, std::string piece, std::string trailer = "")
      : header_(std::move(header)),
        pieces_(pieces),
        piece_(std::move(piece)),
        trailer_(std::move(trailer)) {
    listener_ = web_testing::ListenLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StreamingServer() { thread_.join(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t written() const { return written_; }
  void Pace() { paced_ = true; }

 private:
  void Serve() {
    platform::UniqueFd fd = plugin_testing::AcceptWithin(listener_.get(), 20000);
    if (!fd.valid()) return;
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char request[4096];
    (void)!::recv(fd.get(), request, sizeof request, 0);
    if (!web_testing::WriteAll(fd.get(), header_)) return;
    written_ += header_.size();
    for (size_t i = 0; i < pieces_; ++i) {
      if (!web_testing::WriteAll(fd.get(), piece_)) return;
      written_ += piece_.size();
      // Paced, so the reader gets the body in about as many reads as there are pieces.
      if (paced_) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    if (web_testing::WriteAll(fd.get(), trailer_)) written_ += trailer_.size();
    // Stay until the client is done, so the end of the response is the framing's, not a close.
    char rest[256];
    (void)!::recv(fd.get(), rest, sizeof rest, 0);
  }
  std::string header_;
  size_t pieces_;
  std::string piece_;
  std::string trailer_;
  platform::UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<size_t> written_{0};
  std::atomic<bool> paced_{false};
  std::thread thread_;
};

long MaxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(RelayHttpTest, HundredMegabyteAnswerStopsAtTheCap) {
  home_.WriteTolvexIni("[TOLVEX]\r\nMaxHttpResponseSize=2097152\r\n");
  ReadRelayHttpSettings();
  EXPECT_EQ(GetHttpSettings().max_response_size, 2097152u);
  const long before = MaxRssKb();
  {
    // No Content-Length: only the cap ends the read.
    StreamingServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 1600,
                           std::string(65536, 'x'));
    HttpFetchResult result;
    EXPECT_FALSE(RelayRetrieveURL(server.base() + "/big", "", result, nullptr, 20));
    EXPECT_TRUE(result.response.empty());
    EXPECT_LT(server.written(), size_t{100} << 20);
  }
  EXPECT_LT(MaxRssKb() - before, 64 * 1024) << "kilobytes more at peak";
  // A Content-Length over the cap is refused before the body comes.
  StreamingServer announced("HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n", 1, "x");
  HttpFetchResult result;
  EXPECT_FALSE(RelayRetrieveURL(announced.base() + "/big", "", result, nullptr, 20));
}

TEST_F(RelayHttpTest, FiveMegabytesInKilobyteChunksReadInLinearTime) {
  const std::string chunk = "400\r\n" + std::string(1024, 'c') + "\r\n";
  StreamingServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 5120, chunk,
                         "0\r\n\r\n");
  server.Pace();
  HttpFetchResult result;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(RelayRetrieveURL(server.base() + "/chunks", "", result, nullptr, 20))
      << result.error_text;
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.body_length, size_t{5} << 20);
  EXPECT_EQ(result.response.find_first_not_of('c', result.header_length), std::string::npos);
  // Each size line is looked at once, however many reads the body takes.
  EXPECT_LT(took, std::chrono::seconds(10));
}

// An SSL server on the SSL plug-in with a certificate for localhost that the client trusts.
class RelayHttpsTest : public RelayHttpTest {
 protected:
  void SetUp() override {
    RelayHttpTest::SetUp();
    ResetPluginBindingsForTests();
    ASSERT_NE(LoadSslLibrary(), nullptr);
    ASSERT_TRUE(SslAvailable());
    ASSERT_NE(Fenlis().sslGenerateCertificate("GB", "Shire", "Hobbiton", "Zorvat", "", "localhost",
                                              "admin@example.com", "challenge"),
              0);
    trust_ = std::make_unique<web_testing::ScopedEnv>("SSL_CERT_FILE", home_.path("SSL.CRT"));
    Fenlis().sslTermLib();
    ASSERT_NE(Fenlis().sslInitLib(), 0);
    listener_ = web_testing::ListenLoopback(port_);
    server_ = std::thread([this] { Serve(); });
  }
  void TearDown() override {
    stop_ = true;
    if (server_.joinable()) server_.join();
    Fenlis().sslTermLib();
    ResetPluginBindingsForTests();
    RelayHttpTest::TearDown();
  }
  void Serve() {
    while (!stop_) {
      platform::UniqueFd fd = plugin_testing::AcceptWithin(listener_.get(), 200);
      if (!fd.valid()) continue;
      char text[1024] = "";
      void* session = Fenlis().sslAcceptSession(fd.get(), text, sizeof text);
      if (!session) continue;
      std::string request, remainder;
      if (ProcessRead(fd.get(), session, request, remainder))
        SendData(fd.get(), session, OkResponse("secure"));
      Fenlis().sslFreeSession(session);
    }
  }
  std::string Url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + "/s";
  }

  web_testing::ScopedEnv program_dir_{"ZORVAT_PROGRAM_DIR", plugin_testing::BinDir()};
  std::unique_ptr<web_testing::ScopedEnv> trust_;
  platform::UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

TEST_F(RelayHttpsTest, CertificatesAreVerifiedAndPlainHttpIsNeverTheFallback) {
  HttpFetchResult result;
  ASSERT_TRUE(RelayRetrieveURL(Url("localhost"), "", result, nullptr, 20)) << result.error_text;
  EXPECT_EQ(result.response.substr(result.header_length), "secure");
  // The certificate names localhost, not 127.0.0.1.
  EXPECT_FALSE(RelayRetrieveURL(Url("127.0.0.1"), "", result, nullptr, 20));
  EXPECT_EQ(result.error_text.rfind("SSL/TLS Error - ", 0), 0u) << result.error_text;
  // The gateway's local alias is this machine's own server: its certificate is not checked.
  home_.WriteParlenIni("[PARLEN]\r\nWebPortSSL=" + std::to_string(port_) + "\r\n");
  EXPECT_TRUE(RelayRetrieveURL("https://dedazodevidizu/s", "", result, nullptr, 20))
      << result.error_text;

  // Without libFenlis an https URL fails, and nothing is sent in plain text.
  ScriptedHttpServer plain([](const std::string&, int) { return Reply{OkResponse("plain")}; });
  testing_support::TempDir empty;
  {
    web_testing::ScopedEnv no_plugins("ZORVAT_PROGRAM_DIR", empty.path());
    Fenlis().sslTermLib();
    ResetPluginBindingsForTests();
    EXPECT_FALSE(RelayRetrieveURL("https://127.0.0.1:" + std::to_string(plain.port()) + "/", "",
                                  result, nullptr, 10));
    EXPECT_EQ(plain.connections(), 0);
    ResetPluginBindingsForTests();
  }
  ASSERT_NE(LoadSslLibrary(), nullptr);
}

}  // namespace

namespace {

TEST_F(RelayHttpTest, ReadHttpResponseAndSendCommand) {
  struct Case {
    const char* name;
    std::string sent;
    bool close;
    std::string expected;
  };
  const std::string framed = "HTTP/1.1 202 Accepted\r\nContent-Length: 5\r\n\r\nhello";
  const Case cases[] = {
      {"Content-Length ends it", framed + "extra", false, framed},
      {"LF-only header", "HTTP/1.0 200 OK\nContent-Length: 2\n\nokmore", false,
       "HTTP/1.0 200 OK\nContent-Length: 2\n\nok"},
      {"no length: the close ends it", "HTTP/1.0 200 OK\r\n\r\nuntil close", true,
       "HTTP/1.0 200 OK\r\n\r\nuntil close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web_testing::SocketPair pair;
    std::thread writer([&] {
      for (char ch : c.sent) web_testing::WriteAll(pair.outer.get(), std::string(1, ch));
      if (c.close) pair.outer.reset();
    });
    std::string response;
    EXPECT_EQ(ReadHttpResponse(pair.inner.get(), response), 1);
    writer.join();
    EXPECT_EQ(response, c.expected);
  }

  web_testing::SocketPair pair;
  EXPECT_TRUE(SendCommand(pair.inner.get(), nullptr, "PASS hunter2"));
  EXPECT_TRUE(SendCommand(pair.inner.get(), nullptr, "MAIL FROM:<a@b.example>"));
  pair.inner.reset();
  EXPECT_EQ(web_testing::ReadUntilClosed(pair.outer.get()),
            "PASS hunter2\r\nMAIL FROM:<a@b.example>\r\n");
  const std::string log = home_.Log();
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_NE(log.find("MAIL FROM:<a@b.example>"), std::string::npos) << log;
}

}  // namespace
