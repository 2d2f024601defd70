// The socket readers on real loopback connections: SMTP replies line by line, the POP3 line, and
// the multi-line reader against dovecot's POP3 server and against a flood past its keep limit.
#include "relay/mail/socket_readers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "mail_peer_support.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"
#include "support/test_support.h"
#include "support/web_test_support.h"
#include "support/peer_required.h"

namespace {

using platform::UniqueFd;

// A connected pair of loopback TCP sockets: the reader uses inner, the test writes to outer.
struct TcpPair {
  UniqueFd inner, outer;
  // One thread can do both ends, as the kernel completes the connect from the listen backlog
  // before accept is called. The listening socket closes when the constructor returns; the
  // accepted connection lives on.
  TcpPair() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener.get(), 1);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    outer.reset(::socket(AF_INET, SOCK_STREAM, 0));
    ::connect(outer.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    inner.reset(::accept(listener.get(), nullptr, nullptr));
  }
  // The assertion returns from Write alone, so a short send marks the test as failed but the
  // caller carries on.
  void Write(const std::string& s) const { ASSERT_EQ(::send(outer.get(), s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }
};

// A failed connect gives back an empty descriptor, which the caller must test with valid().
UniqueFd Connect(uint16_t port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) s.reset();
  return s;
}

// The code of the final line decides the result: 250, 354 and 220 succeed and 550 fails, but the
// text is handed over in both cases.
TEST(WaitForResponseSMTP, RepliesByTheirFinalLine) {
  web_testing::DebugHome home;
  struct Case {
    const char* sent;
    bool result;
    std::string text;
  };
  const Case cases[] = {
      {"250-a\r\n250 b\r\n", true, "250-a\r\n250 b\r\n"},
      {"354 go ahead\r\n", true, "354 go ahead\r\n"},
      {"550 x\r\n", false, "550 x\r\n"},
      {"220 bare line feed\n", true, "220 bare line feed\n"},
      {"250 a\0b\r\n", true, "250 a b\r\n"},  // NUL bytes as blanks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    TcpPair pair;
    // The length is taken from the expected text, which is as long as the bytes sent. Building
    // from the pointer alone would stop at the NUL in the last row.
    pair.Write(std::string(c.sent, c.text.size()));
    std::string text;
    EXPECT_EQ(WaitForResponseSMTP(pair.inner.get(), text, 5), c.result);
    EXPECT_EQ(text, c.text);
  }
}

TEST(WaitForResponseSMTP, AContinuationLineAloneWaitsForTheIdleTimeout) {
  web_testing::DebugHome home;
  TcpPair pair;
  pair.Write("250-a\r\n");
  std::string text;
  const uint64_t start = platform::SteadyMillis();
  EXPECT_FALSE(WaitForResponseSMTP(pair.inner.get(), text, 1));
  // The timeout is in seconds; 900 ms allows for timer slack while still proving that the reader
  // waited.
  EXPECT_GE(platform::SteadyMillis() - start, 900u);
  EXPECT_EQ(text, "250-a\r\n");
  // The rest arriving in pieces within the idle time completes the reply.
  TcpPair later;
  std::thread writer([&] {
    // The split falls inside the reply code, so the reader has to join "2" and "50 b" before it
    // can judge the line. The 300 ms pause stays below the 2 s limit.
    later.Write("250-a\r\n2");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    later.Write("50 b\r\n");
  });
  EXPECT_TRUE(WaitForResponseSMTP(later.inner.get(), text, 2));
  writer.join();
  // The string still held the text of the first call, so this also shows that each call replaces
  // its contents.
  EXPECT_EQ(text, "250-a\r\n250 b\r\n");
}

TEST(WaitForResponseSMTP, APeerThatClosesMidReplyIsAFailure) {
  web_testing::DebugHome home;
  TcpPair pair;
  // 7 bytes plus 5 make the 12 the log reports. The last line has its code and blank but no line
  // end, so it does not count as a finished reply.
  pair.Write("250-a\r\n250 b");
  pair.outer.reset();
  std::string text;
  EXPECT_FALSE(WaitForResponseSMTP(pair.inner.get(), text, 5));
  EXPECT_NE(home.Log().find("received 12 bytes"), std::string::npos);
}

TEST(WaitForResponsePOP3, OneLine) {
  web_testing::DebugHome home;
  TcpPair pair;
  pair.Write("+OK ready\r\n");
  std::string text;
  EXPECT_TRUE(WaitForResponsePOP3(pair.inner.get(), text, 5));
  EXPECT_EQ(text, "+OK ready\r\n");
  TcpPair partial;
  // Without a line end the status is incomplete, so even a "+OK" fails once the second has passed.
  partial.Write("+OK no end");
  EXPECT_FALSE(WaitForResponsePOP3(partial.inner.get(), text, 1));
}

TEST(WaitForResponseMultiLinePOP3, AgainstDovecot) {
  if (::access("/usr/lib/dovecot/pop3", X_OK) != 0) SKIP_OR_FAIL_WITHOUT_PEER() << "dovecot-pop3d is not installed";
  web_testing::DebugHome home;
  mail_testing::Peer dovecot;
  const std::string message = "Subject: hi\r\n\r\nline one\r\n.dot line\r\nend\r\n";
  // The mailbox is filled before the server starts, so the message is there when the session opens
  // and is number 1.
  std::filesystem::create_directories(dovecot.dir() / "Maildir/new");
  testing_support::WriteFile(dovecot.dir() / "Maildir/new/1.msg", message);
  ASSERT_TRUE(dovecot.Start({"/usr/bin/python3", mail_testing::PeerScript("pop3_peer.py"),
                             dovecot.dir().path()}))
      << dovecot.Log();
  UniqueFd sock = Connect(dovecot.port());
  ASSERT_TRUE(sock.valid());
  std::string text;
  // The greeting must be consumed first, or it would be read as the answer to RETR.
  ASSERT_TRUE(WaitForResponsePOP3(sock.get(), text, 20)) << text;
  ASSERT_EQ(text.rfind("+OK", 0), 0u) << text << dovecot.Log();
  ASSERT_EQ(::send(sock.get(), "RETR 1\r\n", 8, 0), 8);
  size_t length = 0;
  ASSERT_TRUE(WaitForResponseMultiLinePOP3(sock.get(), text, &length, 20)) << text;
  // The status line, then the message as dovecot sends it (dot-stuffed), up to the terminator.
  const std::string status = text.substr(0, text.find("\r\n") + 2);
  EXPECT_EQ(status.rfind("+OK", 0), 0u);
  // The reader leaves the doubled dot in place, so undoing it is up to the caller. The message's
  // last CR LF is gone with the terminator.
  EXPECT_EQ(text.substr(status.size()), "Subject: hi\r\n\r\nline one\r\n..dot line\r\nend");
  EXPECT_EQ(length, text.size());

  // There is no message 99. An error answer is one line with no closing dot, so the reader has to
  // stop at the status line instead of waiting for a terminator.
  ASSERT_EQ(::send(sock.get(), "RETR 99\r\n", 9, 0), 9);
  const uint64_t start = platform::SteadyMillis();
  EXPECT_FALSE(WaitForResponseMultiLinePOP3(sock.get(), text, &length, 20));
  EXPECT_LT(platform::SteadyMillis() - start, 5000u);  // at once, not at the idle timeout
  EXPECT_EQ(text.rfind("-ERR", 0), 0u);
}

TEST(WaitForResponseMultiLinePOP3, PastTheKeepLimitReadsOnAndReportsTheOverflow) {
  web_testing::DebugHome home;
  TcpPair pair;
  const size_t total = kMultiLineKeepLimit + 300000;
  // Writing needs its own thread: sends block once the socket buffers are full, so the data must
  // be read while it is written. If the reader stopped at the limit, the join below could hang.
  std::thread writer([&] {
    std::string chunk(65536, 'a');
    // Line feeds every 64 bytes make it look like text, and with no dots in it nothing can end the
    // reply early.
    for (size_t i = 0; i < chunk.size(); i += 64) chunk[i] = '\n';
    size_t sent = 0;
    pair.Write("+OK big\r\n");
    while (sent < total) {
      size_t n = std::min(chunk.size(), total - sent);
      pair.Write(chunk.substr(0, n));
      sent += n;
    }
    pair.Write("\r\n.\r\n");
  });
  std::string text;
  size_t length = 0;
  bool overflow = false;
  EXPECT_FALSE(WaitForResponseMultiLinePOP3(pair.inner.get(), text, &length, 10, &overflow));
  writer.join();
  EXPECT_TRUE(overflow);
  // The kept text stops at the limit exactly and the reported length matches it, not the number of
  // bytes sent. What is kept is the beginning, status line included.
  EXPECT_EQ(text.size(), kMultiLineKeepLimit);
  EXPECT_EQ(length, kMultiLineKeepLimit);
  EXPECT_EQ(text.rfind("+OK big\r\n", 0), 0u);
}

}  // namespace
