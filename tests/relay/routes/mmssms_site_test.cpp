// The MMS-to-SMS retrieval site on a free port of 127.0.0.1 with a fixture store, asked by curl.
#include "relay/routes/mmssms_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "relay/core/relay_directories.h"
#include "route_test_support.h"

namespace {
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

// Checks which page, file or message the site serves for a request, and what a fetch leaves behind
// in the store and the logs. SetUp fills the store before the site starts on a listening socket,
// and the tests then go through Get, which runs curl as a separate process, so the site is
// exercised over real HTTP. Answers are compared as text, while Status and the activity records
// show the effects on the server side. Those records can lag behind the answer, so tests wait for
// them before reading the message's INI file.
class MmsSmsSite : public route_test::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    // Lock-outs outlive a fixture object, so wrong codes sent by one test would otherwise count
    // against the next.
    ResetMmsSmsLockoutsForTest();
    store_ = GetMmsSmsDataDirectory();
    WriteFile(store_ + "LOGIN.HTM",
              "<html><!@@BeginIfError@@> <p>@@ErrorMessage@@</p><!@@EndIfError@@>\r\n"
              "<form>@@PhoneNumber@@ @@Code@@</form></html>");
    WriteFile(store_ + "LOGIN.WML",
              "<wml><!@@BeginIfError@@>E:@@ErrorMessage@@<!@@EndIfError@@></wml>");
    WriteFile(store_ + "close.gif", "GIF89a");
    std::filesystem::create_directories(store_ + "12/34/567890");
    WriteFile(store_ + "12/34/567890.WML", "<wml>message</wml>");
    WriteFile(store_ + "12/34/567890.HTM", "<html>message</html>");
    WriteFile(store_ + "12/34/567890/part.jpg", "JPEGDATA");
    // The path is the recipient's digits after 44: 1234567890 becomes 12/34/567890.
    WriteFile(store_ + "12/34/567890.INI",
              "[Message]\r\nSender=+449999\r\nRecipient=+441234567890\r\nStatus=Pending\r\n"
              "Code=12345678\r\n");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // sin_port stays 0 from the initialiser, so bind picks a free port and getsockname below reads
    // it back.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listen_fd_, 100), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The site gets its own descriptor for the same socket. The shutdown in TearDown acts on the
    // socket itself and so reaches this copy too, which closing listen_fd_ alone would not do.
    int copy = ::dup(listen_fd_);
    ASSERT_TRUE(StartMmsSmsSite(copy, "sms"));
  }
  void TearDown() override {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    SetMmsSmsConnectionBoundForTest(0);
    RouteFixture::TearDown();
  }
  // curl's whole answer (status line, headers, body).
  std::string Get(const std::string& target, const std::string& accept = "") {
    // --path-as-is stops curl from collapsing /../ before sending, and -i puts the status line at
    // offset 0, where the tests look for it.
    std::string cmd = "curl -s -i --path-as-is --max-time 20 ";
    if (!accept.empty()) cmd += "-H 'Accept: " + accept + "' ";
    // The single quotes keep the shell from treating & in the query as a command separator.
    cmd += "'http://127.0.0.1:" + std::to_string(port_) + target + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
  }
  static std::string Body(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }
  std::string Status() {
    quendal::IniFlushCache();
    return quendal::IniGetString(store_ + "12/34/567890.INI", "Message", "Status", "");
  }
  std::string store_;
  int listen_fd_ = -1;
  int port_ = 0;
};

const char* kWml = "text/vnd.wap.wml";
const char* kRight = "/?PhoneNumber=441234567890&Code=12345678";

TEST_F(MmsSmsSite, LoginPageStaticFilesAndTheMessage) {
  testing::internal::CaptureStderr();
  std::string a = Get("/");
  EXPECT_EQ(a.find("HTTP/1.0 200 OK\r\n"), 0u) << a;
  EXPECT_NE(a.find("Content-Type: text/html\r\n"), std::string::npos);
  // The line break after the end marker goes with the error block; the space left is the one
  // between the two empty fields.
  EXPECT_EQ(Body(a), "<html><form> </form></html>") << "no error block";
  a = Get("/close.gif");
  EXPECT_NE(a.find("Content-Type: image/gif\r\n"), std::string::npos) << a;
  EXPECT_EQ(Body(a), "GIF89a");
  EXPECT_EQ(Get("/nothere.gif").find("HTTP/1.0 404 Not Found\r\n"), 0u);
  EXPECT_EQ(Body(Get("/css/x.css")), "<html><form> </form></html>") << "not a static file";
  EXPECT_EQ(Body(Get("/LOGIN.HTM/../close.gif")), "<html><form> </form></html>");

  a = Get(kRight, kWml);
  EXPECT_NE(a.find("Content-Type: text/vnd.wap.wml\r\n"), std::string::npos) << a;
  EXPECT_EQ(Body(a), "<wml>message</wml>");
  ASSERT_TRUE(WaitFor([&] { return rec_.CountActivity("MMSRETRIEVE") == 1; }));
  EXPECT_EQ(Status(), "Delivered");
  // The last field, 18, equals the length of the page served: 5 + 7 + 6 characters.
  EXPECT_EQ(rec_.Activity()[0], "MMSRETRIEVE,127.0.0.1,+449999,+441234567890,12/34/567890,OK,18");
  // A second read marks nothing; an HTML browser gets the .HTM page.
  const std::string marked = ReadFile(store_ + "12/34/567890.INI");
  a = Get(kRight, "text/html, text/vnd.wap.wml");
  EXPECT_EQ(Body(a), "<html>message</html>");
  ASSERT_TRUE(WaitFor([&] { return rec_.CountActivity("MMSRETRIEVE") == 2; }));
  EXPECT_EQ(ReadFile(store_ + "12/34/567890.INI"), marked);
  // A part, and a part that is not there.
  a = Get(std::string(kRight) + "&Ref=part.jpg");
  EXPECT_NE(a.find("Content-Type: image/jpeg\r\n"), std::string::npos);
  EXPECT_EQ(Body(a), "JPEGDATA");
  EXPECT_EQ(Get(std::string(kRight) + "&Ref=none.jpg").find("HTTP/1.0 404 Not Found\r\n"), 0u);
  // The offset is 10 - 1 = 9, as the space after the begin marker is dropped along with it.
  EXPECT_EQ(Body(Get(std::string(kRight) + "&Ref=../567890.INI")).find("Invalid Code"),
            std::string("<html> <p>").size() - 1);

  for (const char* code : {"1234", "12345679", "12a4", "123"}) {
    SCOPED_TRACE(code);
    // A locked-out number also gets Invalid Code, so without this reset a lock-out could pass for
    // a rejected code.
    ResetMmsSmsLockoutsForTest();
    a = Get(std::string("/?PhoneNumber=441234567890&Code=") + code, kWml);
    EXPECT_EQ(Body(a), "<wml>E:Invalid Code</wml>");
  }
  const std::string console = testing::internal::GetCapturedStderr();
  // Proves that requests do reach the captured console, so the absences checked next mean
  // something.
  EXPECT_NE(console.find("close.gif\r\n"), std::string::npos);
  for (const char* secret : {"12345678", "12345679", "441234567890"}) {
    EXPECT_EQ(console.find(secret), std::string::npos) << secret;
    EXPECT_FALSE(rec_.HasDebug(secret)) << secret;
  }
}

TEST_F(MmsSmsSite, FiveWrongCodesLockOut) {
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(Body(Get("/?PhoneNumber=441234567890&Code=1234000" + std::to_string(i)))
                  .find("Invalid Code"),
              std::string::npos);
  EXPECT_NE(Body(Get(kRight)).find("Invalid Code"), std::string::npos) << "locked out";
  // The refusal text is the same either way; the unchanged status confirms that the right code
  // fetched nothing.
  EXPECT_EQ(Status(), "Pending");
  steady_ += 10 * 60 * 1000 + 1;
  EXPECT_EQ(Body(Get(kRight)), "<html>message</html>") << "the lock-out ended";
}

TEST_F(MmsSmsSite, ManyConcurrentRequestsWithinTheBound) {
  SetMmsSmsConnectionBoundForTest(8);
  TakeMmsSmsPeakConnectionsForTest();
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  // 20 clients against a bound of 8, with 20 x 10 = 200 answers expected: requests over the bound
  // must still be served.
  for (int t = 0; t < 20; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (Get("/close.gif").find("HTTP/1.0 200 OK") == 0) ++answered;
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), 200);
  const size_t peak = TakeMmsSmsPeakConnectionsForTest();
  EXPECT_LE(peak, 8u);
  EXPECT_GE(peak, 1u);
}

}  // namespace
