// PHP pages through the real web listener on 127.0.0.1 and the real php-cgi: FastCGI workers,
// the CGI fallback, status lines, POST bodies, remote clients and paths.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

#include "gateway/web/php_pages.h"
#include "gateway/web/web_server_test_support.h"
#include "http/http_client.h"
#include "http/http_message.h"
#include "platform/process.h"
#include "support/peer_required.h"

namespace {

using namespace web_server_testing;
namespace fs = std::filesystem;

// Checks one fixed path, so a php-cgi installed anywhere else counts as absent and the tests take
// the missing-peer branch in SetUp.
bool HavePhpCgi() {
  return fs::exists("/usr/bin/php-cgi");
}

class PhpPages : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    // The base SetUp has run by now. gtest calls TearDown even when SetUp stops early, so the base
    // fixture it has to undo is complete.
    if (!HavePhpCgi()) SKIP_OR_FAIL_WITHOUT_PEER() << "php-cgi is not installed (scripts/ensure-deps.sh)";
    ResetPHPForTests();
    fs::create_directories(Php() + "sub");
    WriteFile(Php() + "hello.php", "Hello <?php echo htmlspecialchars($_GET['name'] ?? ''); ?>!");
    // The script answers with length, digest and method, so a test can check a large body without
    // having it sent back.
    WriteFile(Php() + "post.php",
              "<?php $b = file_get_contents('php://input'); echo strlen($b), ' ', md5($b), ' ', "
              "$_SERVER['REQUEST_METHOD'];");
    WriteFile(Php() + "moved.php",
              "<?php header('Status: 302 Found'); header('Location: /elsewhere'); echo 'gone';");
    SetPhpIni("");
  }
  void TearDown() override {
    // PHP state goes first, while the home and listener it was used with still stand.
    ResetPHPForTests();
    WebServerTest::TearDown();
  }
  // PHPEnable=Yes is put in front of the given keys, so callers pass only what differs, each key
  // ending in CRLF. The settings are replaced, not extended: a key from an earlier call is gone
  // unless it is repeated.
  void SetPhpIni(const std::string& keys) { SetIni("PHPEnable=Yes\r\n" + keys); }
  std::string Php() const { return Home() + "PHP/"; }
};

TEST_F(PhpPages, PagesRunThroughFastCgiWorkers) {
  Client client(port_);
  HttpReply reply = client.Get("/PHP/hello.php?name=%3Cb%3EAnn");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 200);
  // %3Cb%3E decodes to <b>, which htmlspecialchars turns into &lt;b&gt;.
  EXPECT_EQ(reply.body, "Hello &lt;b&gt;Ann!");
  // "Hello " is 6 bytes, "&lt;b&gt;" 9, "Ann" 3 and "!" 1, which makes 19.
  EXPECT_NE(reply.header.find("Content-Length: 19\r\n"), std::string::npos) << reply.header;
  EXPECT_NE(reply.header.find("Content-type: text/html"), std::string::npos) << reply.header;
  EXPECT_EQ(RunningPHPWorkersForTests(), 1);
  EXPECT_NE(DebugLogText().find("PHP FastCGI Support initialised on 127.0.0.1:"),
            std::string::npos);

  // The same connection and the same worker serve the next requests.
  for (int i = 0; i < 3; ++i) {
    reply = client.Get("/PHP/hello.php?name=" + std::to_string(i));
    EXPECT_EQ(reply.body, "Hello " + std::to_string(i) + "!");
  }
  EXPECT_EQ(RunningPHPWorkersForTests(), 1);

  // A POST body of 4000 bytes reaches the script whole.
  std::string body;
  // The alphabet repeats, so a lost or reordered piece changes the digest; a body of one letter
  // would hide a swap.
  for (int i = 0; i < 4000; ++i) body += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(
      client.Send("POST /PHP/post.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                  "application/octet-stream\r\nContent-Length: 4000\r\n\r\n" +
                  body));
  reply = client.Read();
  std::string md5_out = Home() + "md5.out";
  WriteFile(Home() + "body.bin", body);
  int code = -1;
  // md5sum writes its digest to this file, giving an expected value that does not come from PHP.
  // The descriptor has to stay open until RunProcess returns.
  platform::UniqueFd out(::open(md5_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  platform::SpawnOptions options;
  options.stdout_fd = out.get();
  ASSERT_TRUE(platform::RunProcess({"md5sum", Home() + "body.bin"}, options, 20000, &code));
  // md5sum prints the digest and then the file name; the first 32 characters are the hex digest.
  EXPECT_EQ(reply.body, "4000 " + ReadFile(md5_out).substr(0, 32) + " POST");

  // The script's Status header becomes the status line.
  reply = client.Get("/PHP/moved.php");
  // rfind with position 0 can match at the start alone, so this is a "begins with" test.
  EXPECT_EQ(reply.header.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << reply.header;
  EXPECT_NE(reply.header.find("Location: /elsewhere\r\n"), std::string::npos);
  EXPECT_EQ(reply.header.find("Status:"), std::string::npos);
  EXPECT_EQ(reply.body, "gone");

  // Idle workers are stopped by the reaper.
  SetPhpIni("PHPProcessIdleTimeout=1\r\n");
  ASSERT_TRUE(WaitFor(
      [] {
        // A worker is not yet idle for a second on the first rounds, so the reaper is called again
        // on each poll until the count drops to zero.
        ReapIdlePHPWorkers();
        return RunningPHPWorkersForTests() == 0;
      },
      std::chrono::seconds(10)));
  // With no worker left, the request has to start a new one, and the count goes back to one.
  EXPECT_EQ(client.Get("/PHP/hello.php?name=again").body, "Hello again!");
  EXPECT_EQ(RunningPHPWorkersForTests(), 1);
  ShutdownPHPWorkers();
  EXPECT_EQ(RunningPHPWorkersForTests(), 0);
}

TEST_F(PhpPages, WithoutWorkersTheScriptRunsAsCgi) {
  // PHP itself stays on; only the workers are switched off, so the pages must give the same
  // answers with a worker count of zero.
  SetPhpIni("PHPFastCGIEnable=No\r\n");
  Client client(port_);
  HttpReply reply = client.Get("/PHP/hello.php?name=Cgi");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Hello Cgi!");
  EXPECT_EQ(RunningPHPWorkersForTests(), 0);
  std::string body(4000, 'x');
  ASSERT_TRUE(
      client.Send("POST /PHP/post.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                  "4000\r\n\r\n" +
                  body));
  reply = client.Read();
  // Five characters cover the length and the space after it; the digest is left to the worker
  // test.
  EXPECT_EQ(reply.body.substr(0, 5), "4000 ");
  reply = client.Get("/PHP/moved.php");
  EXPECT_EQ(reply.header.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << reply.header;
}

TEST_F(PhpPages, RemoteClientsMissingFilesAndClimbing) {
  // The file lies directly above PHP/. From PHP/sub two steps up would reach it, so a followed
  // ".." would print "outside".
  WriteFile(Home() + "secret.php", "<?php echo 'outside';");
  Client client(port_);
  HttpReply reply = client.Get("/PHP/sub/../../secret.php");
  EXPECT_EQ(reply.status, 404);
  EXPECT_NE(reply.body.find("File Not Found"), std::string::npos);
  // ".." segments are dropped, not followed.
  EXPECT_NE(reply.body.find(Php() + "sub/secret.php\r\n"), std::string::npos) << reply.body;
  reply = client.Get("/PHP/..%2F../secret.php");
  EXPECT_EQ(reply.status, 404);
  // A backslash separates segments too: ".." is dropped and hello.php is found in PHP/ itself.
  EXPECT_EQ(client.Get("/PHP/..\\hello.php").body, "Hello !");
  EXPECT_EQ(client.Get("/PHP/missing.php").status, 404);

  Client remote(port_, "127.0.0.3");
  reply = remote.Get("/PHP/hello.php");
  EXPECT_EQ(reply.status, 403);
  EXPECT_NE(reply.body.find("ERROR:  PHP not enabled for remote requests"), std::string::npos);
  SetPhpIni("PHPAllowRemote=Yes\r\n");
  // The connection opened before the change is served now, so the setting is applied per request.
  EXPECT_EQ(remote.Get("/PHP/hello.php").body, "Hello !");

  // PHP off: /PHP/ is a path like any other.
  SetIni("");
  EXPECT_NE(Client(port_).Get("/PHP/hello.php").body, "Hello !");
}

// The gateway's own fetches of a user-supplied URL reach PHP in-process, as a remote client.
TEST_F(PhpPages, FetchesForUserUrlsCountAsRemote) {
  // This handler, the HTTP settings and the port are process-wide; the first two are put back at
  // the end of the test.
  SetLocalPhpHandler(ProcessLocalPHPRequest);
  HttpSettings http;
  http.php_enable = true;
  SetHttpSettingsForTests(http);
  // The URL below names this same port, which marks it as the gateway's own address.
  Settings().web_port = port_;
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/PHP/hello.php?name=x";
  HttpFetchResult result;
  EXPECT_FALSE(RetrieveURL(url, "", result, 0, false, nullptr, 20));
  EXPECT_NE(result.error_text, "");
  // Served in-process: the web server never saw it.
  EXPECT_EQ(DebugLogText().find("Processing request /PHP/hello.php"), std::string::npos);
  SetPhpIni("PHPAllowRemote=Yes\r\n");
  ASSERT_TRUE(RetrieveURL(url, "", result, 0, false, nullptr, 20)) << result.error_text;
  // The response holds header and body together; header_length is where the body starts.
  EXPECT_EQ(result.response.substr(result.header_length), "Hello x!");
  SetLocalPhpHandler(nullptr);
  SetHttpSettingsForTests(HttpSettings{});
}

}  // namespace
