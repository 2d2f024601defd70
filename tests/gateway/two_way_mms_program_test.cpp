// The running gateway's 2-way MMS poster: a message stored in MMS-IN reaches the configured URL
// (a loopback peer of the test) and leaves MMS-IN once accepted.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/file_io.h"
#include "support/gateway_process.h"
#include "support/test_support.h"
#include "support/web_test_support.h"

namespace {
using namespace testing_support;

// A peer thread plays the web server while the test seeds MMS-IN, starts the gateway and waits for
// the message to disappear. The listener has to exist before the INI is written, because its port
// goes into the post URL. The peer answers 200 to each connection, counts it and keeps the first
// request, which the test checks once the files are gone. The peer is stopped only after the
// gateway has exited.
TEST(GatewayTwoWayMms, StoredMessageIsPostedAndRemoved) {
  TempDir home;
  std::atomic<int> posts{0};
  std::mutex lock;
  std::string first;
  uint16_t peer_port = 0;
  platform::UniqueFd listener = web_testing::ListenLoopback(peer_port);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (!stop) {
      // The short timeout lets the thread notice stop within about 50 ms, so the final join does
      // not hang.
      pollfd p{listener.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      platform::UniqueFd sock(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string request;
      char chunk[4096];
      // The body is small: the whole request ends with the closing boundary.
      while (request.find("3x78ayu----\r\n") == std::string::npos) {
        pollfd q{sock.get(), POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(sock.get(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> guard(lock);
        if (first.empty()) first = request;
      }
      // Counted before the reply goes out, so once the gateway has seen the 200 and removed the
      // message, the test's check of posts already finds 1.
      ++posts;
      web_testing::WriteAll(sock.get(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
  });
  const uint16_t web = FreePort();
  ASSERT_TRUE(platform::WriteWholeFile(
      home / "PARLEN.INI", "[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web) +
                               "\r\nReceiveMMS=Yes\r\n2WayMMSPostURL=http://127.0.0.1:" +
                               std::to_string(peer_port) + "/in\r\n"));
  const std::string mms_in = home / "MMS-IN/";
  std::filesystem::create_directories(mms_in + "0000ABCD");
  ASSERT_TRUE(platform::WriteWholeFile(mms_in + "0000ABCD/t.txt", "hello"));
  // The content line names the file with a backslash, relative to MMS-IN, while on disk it is
  // 0000ABCD/t.txt.
  ASSERT_TRUE(
      platform::WriteWholeFile(mms_in + "0000ABCD.hdr",
                               "X-ZorvatMMS-RCPT-TO: +447700900001/TYPE=PLMN\r\nSubject: Hi\r\n"
                               "X-ZorvatMMS-Content-Location: 0000ABCD\\t.txt;text/plain\r\n"));

  ProgramRun gateway("Parlens", home.path(), TestInstance("2waymms"));
  ASSERT_TRUE(gateway.Start());
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(mms_in + "0000ABCD.hdr"); },
                      std::chrono::seconds(20)))
      << gateway.Stderr();
  // The folder goes right after its header file.
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(mms_in + "0000ABCD"); },
                      std::chrono::seconds(5)));
  EXPECT_EQ(posts, 1);
  {
    std::lock_guard<std::mutex> guard(lock);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(first.rfind("POST /in HTTP/1.1\r\n", 0), 0u) << first;
    EXPECT_NE(first.find("name=\"MMSSubject\"\r\n\r\nHi\r\n"), std::string::npos) << first;
  }
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(), 0);
  stop = true;
  peer.join();
}

}  // namespace
