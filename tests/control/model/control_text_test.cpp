// The control program's text tests, and the shared retrying open as the program uses it.
#include "control/model/control_text.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "net/socket_close.h"
#include "runtime/file_routines.h"
#include "support/test_support.h"

namespace {

using control::FindSubstringNoCase;
using control::IsYesValue;
using control::SplitHostPort;

TEST(ControlText, IsYesValueAcceptsYesOneAndTrueButNotOn) {
  const struct {
    const char* text;
    bool yes;
  } cases[] = {{"yes", true},    {"Y", true},      {"1", true},      {"true", true}, {"TRUE", true},
               {"Yellow", true}, {"10", true},     {"On", false},    {"no", false},  {"0", false},
               {"", false},      {"TRUE ", false}, {"truth", false}, {" yes", false}};
  for (const auto& c : cases) EXPECT_EQ(IsYesValue(c.text), c.yes) << '"' << c.text << '"';
}

TEST(ControlText, FindSubstringNoCaseFindsTheSwitchAtItsHyphen) {
  const std::string line = "logs/run1 -quiet /removeservice";
  EXPECT_EQ(FindSubstringNoCase(line, "-QUIET"), 10u);
  EXPECT_EQ(FindSubstringNoCase("x -QuIeT", "-QUIET"), 2u);
  EXPECT_EQ(FindSubstringNoCase(line, "/REMOVESERVICE"), 17u);
  EXPECT_EQ(FindSubstringNoCase(line, "/R"), 4u);  // why whole-argument matching matters
  EXPECT_EQ(FindSubstringNoCase("", "-QUIET"), std::string_view::npos);
  EXPECT_EQ(FindSubstringNoCase(line, ""), std::string_view::npos);
  EXPECT_EQ(FindSubstringNoCase("-QUIE", "-QUIET"), std::string_view::npos);
}

TEST(ControlText, SplitHostPortKeepsThePortWithoutAColon) {
  std::string host;
  uint16_t port = 0;
  SplitHostPort("smsc.example.net:2775", &host, &port);
  EXPECT_EQ(host, "smsc.example.net");
  EXPECT_EQ(port, 2775);
  SplitHostPort("other.example.net", &host, &port);
  EXPECT_EQ(host, "other.example.net");
  EXPECT_EQ(port, 2775);
  SplitHostPort("bad:port", &host, &port);
  EXPECT_EQ(host, "bad");
  EXPECT_EQ(port, 0);
  port = 7;
  SplitHostPort("high:70000", &host, &port);
  EXPECT_EQ(port, 0);
  SplitHostPort(":80", &host, &port);
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, 80);
}

TEST(ControlText, RetryingOpenFailsAtOnceOnAMissingFile) {
  testing_support::TempDir dir;
  FileOpenRequest request;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(CreateFileWithRetry(dir / "MISSING.LOG", request, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  testing_support::WriteFile(dir / "THERE.LOG", "x");
  EXPECT_TRUE(CreateFileWithRetry(dir / "THERE.LOG", request, 5000));
  // No folder is made for a file that is only opened.
  EXPECT_FALSE(CreateFileWithRetry(dir / "NEW/X.LOG", request, 100));
  EXPECT_FALSE(testing_support::Exists(dir / "NEW"));
}

// The graceful close the program's tests use: a socket without a peer is closed at once, and a
// connected one as soon as its peer has closed, not after the 60 s limit.
TEST(ControlText, GracefulCloseEndsWithThePeer) {
  const auto started = std::chrono::steady_clock::now();
  CloseSocketGracefully(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  // The peer sends a little more, then closes once it sees our end.
  std::thread peer([server] {
    char buf[64];
    (void)!::send(server, "late data", 9, 0);
    while (::recv(server, buf, sizeof buf, 0) > 0) {
    }
    ::close(server);
  });
  const auto closing = std::chrono::steady_clock::now();
  CloseSocketGracefully(client);
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
  peer.join();
  ::close(listener);
}

}  // namespace
