// WAP push through a PPG: the queue against a real HTTP listener on 127.0.0.1, the request
// checked by Python's email module and Kannel's PAP compiler where they are installed.
#include "relay/core/ppg_queue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "http/http_message.h"
#include "platform/file_lock.h"
#include "plugins/plugin_test_support.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_handoffs.h"
#include "runtime/plugin_binding.h"
#include "text/password_scrambler.h"
#include "text/text_encodings.h"

namespace {

using relay_testing::RelayHome;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// A PPG on 127.0.0.1 that answers each request with status and keeps what it got.
class FakePpg {
 public:
  // The socket listens before the thread starts, so a connection made at once waits in the
  // backlog. The thread is started in the body, when the mutex and the other members it uses are
  // already built, although they are declared after it.
  explicit FakePpg(int status) : status_(status) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakePpg() {
    // Shutting the listener down makes the blocked accept fail, which ends Serve. Without that the
    // join would wait for ever, and a thread destroyed unjoined would end the program.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string request() {
    // The server thread writes these fields, so they are read under the lock and handed out as
    // copies.
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // The size is unknown until the header has been read, so the loop runs on the largest
      // possible value until then.
      size_t want = std::string::npos;
      while (in.size() < want) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        size_t end = in.find("\r\n\r\n");
        size_t cl = in.find("Content-Length: ");
        // The length must stand before the blank line, since the body's own parts carry
        // Content-Length lines too. With the blank line at 96 and a length of 20, the request is
        // complete at 96 + 4 + 20 = 120 octets.
        if (end != std::string::npos && cl != std::string::npos && cl < end)
          want = end + 4 + std::stoul(in.substr(cl + 16));
      }
      std::string reply = "HTTP/1.0 " + std::to_string(status_) +
                          " X\r\nContent-Type: application/xml\r\nContent-Length: 5\r\n\r\n<pap>";
      // MSG_NOSIGNAL turns a connection the client has already closed into an error instead of a
      // SIGPIPE that would end the test program.
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      // Only the sending side is closed, then input is read until the client closes too. Closing
      // with unread input could reset the connection and cost the client the reply.
      shutdown(c, SHUT_WR);
      while (recv(c, buf, sizeof buf, 0) > 0) {
      }
      close(c);
      // The request is stored only after the connection has ended, which may be later than the
      // return of the queue pass. Tests therefore wait for count(), and as both change under one
      // lock, the request is there once the count has risen.
      std::lock_guard<std::mutex> lock(mutex_);
      request_ = in;
      ++count_;
    }
  }

  int status_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string request_;
  int count_ = 0;
};

// Returns standard output only and ignores the exit status, so callers must compare the text. A
// command that can't be started gives an empty string.
std::string RunShell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool HavePython() {
  // Really runs the interpreter, so a command that exists but doesn't work counts as missing and
  // the check that needs it is left out.
  return RunShell("python3 -c 'print(1)' 2>/dev/null") == "1\n";
}

constexpr const char* kPapCompiler = "/usr/lib/kannel/test/test_pap";

class PPGQueueTest : public ::testing::Test {
 protected:
  void Configure(uint16_t port, const std::string& extra = "") {
    // The password is stored scrambled, as the queue has to unscramble it before it can build the
    // Authorization header. The extra lines land in the same [WAPPPG] section.
    home_.WriteTolvexIni("[TOLVEX]\r\n[WAPPPG]\r\nURL=127.0.0.1:" + std::to_string(port) +
                         "/ppg\r\nUser=pushuser\r\nPassword=" +
                         ScramblePassword(GetPasswordScramblerKey(), "s3cret") + "\r\n" + extra);
  }
  std::string WriteEntry(const std::string& name, const std::string& phone) {
    std::string path = GetPPGQueueDirectory() + name;
    WriteFile(path, "[WAPPUSH]\r\nPhoneNumber=" + phone +
                        "\r\nContentType=application/vnd.wap.mms-message\r\n"
                        "XWapApplicationId=x-wap-application:mms.ua\r\nData=8C829831323301FF\r\n");
    return path;
  }
  RelayHome home_;
};

TEST_F(PPGQueueTest, AcceptedPushIsDeletedAndItsRequestIsAPapMessage) {
  FakePpg ppg(202);
  Configure(ppg.port(), "PushAddressDomain=ppg.example\r\n");
  std::string path = WriteEntry("one.REQ", "+447700900001");
  ProcessPPGQueueOnce();
  EXPECT_FALSE(Exists(path));
  ASSERT_TRUE(testing_support::WaitFor([&] { return ppg.count() == 1; }));
  std::string req = ppg.request();
  EXPECT_EQ(req.rfind("POST /ppg HTTP/1.0\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Authorization: Basic " + Base64Encode("pushuser:s3cret") + "\r\n"),
            std::string::npos);
  EXPECT_NE(req.find("Host: 127.0.0.1:" + std::to_string(ppg.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(req.find("; type=\"application/xml\"\r\n"), std::string::npos);
  // The configured domain follows the address after an @; without one the address ends at
  // TYPE=PLMN, as the refused push below shows.
  EXPECT_NE(req.find("address-value=\"WAPPUSH=+447700900001/TYPE=PLMN@ppg.example\""),
            std::string::npos);
  EXPECT_NE(req.find("@" + GetHostName() + "\">"), std::string::npos);
  // The credentials never reach the log.
  EXPECT_EQ(home_.Log().find(Base64Encode("pushuser:s3cret")), std::string::npos);

  size_t body = req.find("\r\n\r\n") + 4;
  std::string dir = home_.dir();
  if (HavePython()) {
    // The whole message as a MIME document: its Content-Type line, then the body.
    size_t ct = req.find("Content-Type: ");
    // The slice keeps the line's own CRLF, and the one added ends the header. The parser needs
    // this line because it names the boundary that separates the parts of the body.
    WriteFile(dir + "pap.eml",
              req.substr(ct, req.find("\r\n", ct) + 2 - ct) + "\r\n" + req.substr(body));
    std::string out = RunShell(
        "python3 -c 'import email,sys\n"
        "m=email.message_from_binary_file(open(sys.argv[1],\"rb\"))\n"
        "p=m.get_payload()\n"
        "print(len(p), p[0].get_content_type(), p[1][\"X-Wap-Application-id\"],"
        " p[1].get_payload(decode=True).hex())' " +
        dir + "pap.eml");
    // Two parts: the control document, and the content with its application id as a number and the
    // entry's hex data turned back into the same octets.
    EXPECT_EQ(out, "2 application/xml 4 8c829831323301ff\n");
  }
  if (access(kPapCompiler, X_OK) == 0) {
    size_t start = req.find("<?xml");
    // The 8 covers the closing tag and its CRLF.
    size_t end = req.find("</pap>\r\n") + 8;
    ASSERT_NE(start, std::string::npos);
    WriteFile(dir + "control.xml", req.substr(start, end - start));
    // The spelling is that of the tool's output and has to stay as it is for the search to match.
    EXPECT_NE(RunShell(std::string(kPapCompiler) + " " + dir + "control.xml 2>&1")
                  .find("Compiling successfull"),
              std::string::npos);
  }
}

TEST_F(PPGQueueTest, RefusedPushStaysAndEntryWithoutNumberGoes) {
  FakePpg ppg(400);
  Configure(ppg.port());
  std::string kept = WriteEntry("kept.req", "+447700900001");
  std::string empty = WriteEntry("empty.req", "");
  ProcessPPGQueueOnce();
  EXPECT_TRUE(Exists(kept));
  EXPECT_FALSE(Exists(empty));
  // Two entries but one request: the one without a number was deleted without asking the PPG.
  EXPECT_TRUE(testing_support::WaitFor([&] { return ppg.count() == 1; }));
  EXPECT_NE(home_.Log().find("got unknown response"), std::string::npos);
  EXPECT_NE(ppg.request().find("address-value=\"WAPPUSH=+447700900001/TYPE=PLMN\""),
            std::string::npos);
  ProcessPPGQueueOnce();  // tried again on the next pass
  EXPECT_TRUE(Exists(kept));
  EXPECT_TRUE(testing_support::WaitFor([&] { return ppg.count() == 2; }));
}

TEST_F(PPGQueueTest, HeldEntryAndUnusablePpgKeepTheEntry) {
  // This PPG would accept anything, so an entry that stays and a count of 0 together show that no
  // request was made.
  FakePpg ppg(202);
  Configure(ppg.port());
  std::string path = WriteEntry("held.req", "+447700900001");
  {
    platform::UniqueFd held = platform::ClaimQueueFile(path);
    ProcessPPGQueueOnce();
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(ppg.count(), 0);
  }
  // A scheme the queue can't use is no reason to delete: the entry stays until the settings name a
  // PPG it can reach.
  home_.WriteTolvexIni("[TOLVEX]\r\n[WAPPPG]\r\nURL=ftp://127.0.0.1/ppg\r\n");
  ProcessPPGQueueOnce();
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(ppg.count(), 0);
}

// An https:// PPG goes through the SSL plug-in with its certificate checked: a server whose
// certificate names localhost takes the push at localhost, and at 127.0.0.1 gets nothing.
TEST_F(PPGQueueTest, HttpsPpgWithCertificateChecks) {
  testing_support::ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir());
  // Drops bindings made by earlier tests, so that the plug-in is looked up in the folder set just
  // above.
  ResetPluginBindingsForTests();
  ASSERT_NE(LoadSslLibrary(), nullptr);
  ASSERT_NE(Fenlis().sslGenerateCertificate("GB", "Shire", "Hobbiton", "Zorvat", "", "localhost",
                                            "admin@example.com", "challenge"),
            0);
  // Makes the certificate just generated the trusted one. It has to exist before this, and the
  // library is shut down and started again afterwards so that it begins with this setting in
  // place.
  testing_support::ScopedEnv trust("SSL_CERT_FILE", home_.path("SSL.CRT"));
  Fenlis().sslTermLib();
  ASSERT_NE(Fenlis().sslInitLib(), 0);
  uint16_t port = 0;
  platform::UniqueFd listener = web_testing::ListenLoopback(port);
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::string> requests;
  std::thread server([&] {
    while (!stop) {
      // Accepting for 200 ms at a time lets the loop look at the stop flag even when no client
      // comes.
      platform::UniqueFd fd = plugin_testing::AcceptWithin(listener.get(), 200);
      if (!fd.valid()) continue;
      char text[1024] = "";
      void* session = Fenlis().sslAcceptSession(fd.get(), text, sizeof text);
      // A handshake that fails gives no session, and the server simply waits for the next client.
      if (!session) continue;
      std::string request, remainder;
      if (ProcessRead(fd.get(), session, request, remainder)) {
        SendData(fd.get(), session, "HTTP/1.0 202 Accepted\r\nContent-Length: 5\r\n\r\n<pap>");
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      Fenlis().sslFreeSession(session);
    }
  });
  auto configure = [&](const std::string& host) {
    home_.WriteTolvexIni("[TOLVEX]\r\n[WAPPPG]\r\nURL=https://" + host + ":" +
                         std::to_string(port) + "/ppg\r\nUser=pushuser\r\nPassword=" +
                         ScramblePassword(GetPasswordScramblerKey(), "s3cret") + "\r\n");
  };
  configure("127.0.0.1");  // not the certificate's name
  // The same entry serves both passes: it must survive the name mismatch to be delivered at
  // localhost.
  std::string path = WriteEntry("tls.req", "+447700900001");
  ProcessPPGQueueOnce();
  EXPECT_TRUE(Exists(path));
  EXPECT_NE(home_.Log().find("SSL/TLS Error - "), std::string::npos);
  configure("localhost");
  ProcessPPGQueueOnce();
  EXPECT_FALSE(Exists(path));
  // The join comes before the library is shut down, because the thread uses its sessions, and
  // before the requests are counted, which needs no lock once the thread is gone.
  stop = true;
  server.join();
  Fenlis().sslTermLib();
  ResetPluginBindingsForTests();
  // Exactly one request for two passes: the first, at the wrong name, sent nothing the server
  // could read.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("POST /ppg HTTP/1.0\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("Host: localhost:" + std::to_string(port) + "\r\n"),
            std::string::npos);
  EXPECT_NE(requests[0].find("Authorization: Basic " + Base64Encode("pushuser:s3cret")),
            std::string::npos);
  EXPECT_EQ(home_.Log().find(Base64Encode("pushuser:s3cret")), std::string::npos);
}

TEST(PapPushMessage, ApplicationIdHeaderAndContent) {
  struct Case {
    const char* id;
    const char* header;  // nullptr: none
  } cases[] = {
      {"X-WAP-Application:MMS.UA", "X-Wap-Application-id: 4\r\n"},
      {"x-wap-application:push.sia", "X-Wap-Application-id: x-wap-application:push.sia\r\n"},
      {"", nullptr}};
  for (const Case& c : cases) {
    std::string body =
        BuildPapPushMessage(0xAB, "h", "+1", "", "application/vnd.wap.sic", c.id, "0102F");
    if (c.header) {
      EXPECT_NE(body.find(c.header), std::string::npos) << c.id;
    } else {
      EXPECT_EQ(body.find("X-Wap-Application-id"), std::string::npos);
    }
    EXPECT_NE(body.find("Content-Length: 2\r\n\r\n\x01\x02\r\n--" + PapBoundary(0xAB) + "--\r\n"),
              std::string::npos);
  }
  // The boundary is made from the push id as eight hex digits. Its own leading dashes come on top
  // of the two that mark a delimiter in the body.
  EXPECT_EQ(PapBoundary(0xAB), "--mime-boundary-wap-push-000000AB");
  // Entry text cannot add lines or markup.
  std::string body = BuildPapPushMessage(1, "h", "+1\"><x", "", "a/b\r\nX-Evil: 1", "", "");
  EXPECT_EQ(body.find("\r\nX-Evil"), std::string::npos);
  EXPECT_NE(body.find("WAPPUSH=+1&quot;&gt;&lt;x/TYPE=PLMN"), std::string::npos);
}

TEST(WapPushHeaders, LengthInitiatorAndPushFlag) {
  RelayHome home;
  struct Case {
    const char* parlen;
    const char* expect;
  } cases[] = {
      {"", "01AE"},
      {"WAPPushFlag=1\r\n", "03AEB481"},
      {"WAPPushFlag=0F\r\n", "03AEB48F"},
      {"WAPPushFlag=xyz\r\n", "03AEB480"},
      {"WAPPushInitiatorURI=http://a\r\n", "0BAEB1687474703A2F2F6100"},
  };
  for (const Case& c : cases) {
    home.WriteParlenIni(std::string("[PARLEN]\r\n") + c.parlen);
    // Starting with text in the string shows that the headers are appended and nothing before them
    // is lost.
    std::string out = "X";
    AppendWapPushHeaders(out, "AE");
    EXPECT_EQ(out, std::string("X") + c.expect) << c.parlen;
  }
  // A block of 128 octets or more takes a longer uintvar: 1 + 200 + 2 = 203 = 0x81 0x4B.
  home.WriteParlenIni("[PARLEN]\r\nWAPPushInitiatorURI=" + std::string(200, 'u') + "\r\n");
  std::string out;
  AppendWapPushHeaders(out, "AE");
  EXPECT_EQ(out.substr(0, 8), "814BAEB1");
}

TEST(PPGEntry, ReadsKeysWithoutCaseAndCapsValues) {
  PPGQEntry e =
      ParsePPGQEntry("[WAPPUSH]\r\nphonenumber= +1\r\nCONTENTTYPE=" + std::string(150, 'c') +
                     "\r\nData=AB\r\n\r\nData=CD\r\n");
  EXPECT_EQ(e.phone_number, "+1");
  EXPECT_EQ(e.content_type.size(), 99u);
  EXPECT_EQ(e.data, "AB");
}

}  // namespace
