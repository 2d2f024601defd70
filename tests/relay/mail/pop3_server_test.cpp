// The POP3 server in-process on 127.0.0.1:0, driven by python's poplib: greeting stamp and
// APOP, login rules, listing, rendering of SMS, stored mails byte for byte, deletion.
#include "relay/mail/pop3_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mail_test_support.h"
#include "relay/core/relay_handoffs.h"
#include "text/text_format.h"

namespace {
using mail_testing::MailHome;
using mail_testing::TextSegment;
using testing_support::Exists;
using testing_support::ReadFile;

// Accepts on 127.0.0.1:0 and runs one POP3 session per connection on a thread of its own.
class Pop3Listener {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The thread
  // starts last, so sock_ and port_ are set before it runs and do not change while it does.
  Pop3Listener() {
    // Close-on-exec, here and on accepted sockets, keeps the python clients started by the tests
    // from inheriting them; an inherited copy would hold a connection open after the session
    // closed it.
    sock_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(sock_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd fd{sock_, POLLIN, 0};
        // The 50 ms limit bounds how long the destructor waits for this loop to see done_. A
        // timeout and a failed poll both go back to that check.
        if (::poll(&fd, 1, 50) <= 0) continue;
        int client = ::accept4(sock_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // The descriptor is captured by value since the variable goes with this round of the loop.
        // It is not closed here; from now on it belongs to the session.
        sessions_.emplace_back([client] { ThreadProcessConnectionPOP3(client, nullptr); });
      }
    });
  }
  ~Pop3Listener() {
    // The order matters. Once the accepting thread is joined, nothing can add to sessions_, so the
    // list can be walked without a lock. The listening socket is closed when no thread polls it.
    // Joining waits for every session to end, so a test must have let go of its connections by
    // then.
    done_ = true;
    thread_.join();
    for (std::thread& t : sessions_) t.join();
    ::close(sock_);
  }
  uint16_t port() const { return port_; }

 private:
  int sock_ = -1;
  uint16_t port_ = 0;
  // Written by the destroying thread while the accepting thread reads it, hence atomic.
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

// "stamp <%08X.%08X@host>" with upper-case hex digits.
bool IsStampLine(const std::string& out) {
  const size_t at = out.find("stamp <");
  if (at == std::string::npos) return false;
  // Skips the seven characters of "stamp <" and takes the rest of the line. Without a line break
  // the count is huge, and substr cuts it to the end of the text.
  const std::string stamp = out.substr(at + 7, out.find('\n', at) - at - 7);
  // The shortest stamp is 20 characters: eight digits, a dot, eight digits, "@", one character of
  // host and ">". The size is tested first because the indexes after it rely on it.
  if (stamp.size() < 20 || stamp[8] != '.' || stamp[17] != '@' || stamp.back() != '>') return false;
  // The two groups of eight digits start at 0 and 9, on either side of the dot.
  for (size_t i : {0, 9}) {
    for (size_t j = i; j < i + 8; ++j) {
      if (!std::isdigit(static_cast<unsigned char>(stamp[j])) &&
          !(stamp[j] >= 'A' && stamp[j] <= 'F'))
        return false;
    }
  }
  return true;
}

// A raw POP3 connection: the greeting read, then bytes out as given and reply lines back.
class RawPop3 : public mail_testing::LineConnection {
 public:
  explicit RawPop3(uint16_t port) : LineConnection(port) {
    // The greeting is taken off at once, or the first Command would return it as its own reply and
    // every later reply would be one behind.
    if (connected()) greeting_ = Line();
  }
  const std::string& greeting() const { return greeting_; }
  // Reads a single line, which suits short replies; the lines of a longer reply stay queued for
  // further calls to Line.
  std::string Command(const std::string& line) {
    Send(line + "\r\n");
    return Line();
  }

 private:
  std::string greeting_;
};

class Pop3Server : public ::testing::Test {
 protected:
  // The delay is shared by the whole process and outlives the fixture, so a test's short value
  // must not leak into later ones.
  void TearDown() override { SetPop3LoginDelayForTests(5000); }
  void SetUp() override {
    // Keeps refused logins from slowing the tests; the one that measures the delay sets its own
    // unit.
    SetPop3LoginDelayForTests(1);
    home_.WriteTolvexIni("[TOLVEX]\r\nDomainName=relay.test\r\n");
    // Three users for three outcomes: ann may log in, bob lacks the permission, and far is bound
    // to addresses in 10.1.*.*, which the loopback address of these clients does not match.
    home_.AddUser("ann", "Secret1", true);
    home_.AddUser("bob", "Secret2", false);
    home_.AddUser("far", "Secret3", true, "10.1.*.*");
  }
  std::string Client(const std::vector<std::string>& args) {
    return mail_testing::Pop3Client(listener_.port(), args, home_.path("client.out"));
  }
  MailHome home_;
  // Declared after home_ and so destroyed before it: sessions are joined while the folders and
  // settings they use still exist.
  Pop3Listener listener_;
};

TEST_F(Pop3Server, GreetingStampAndApopInEveryCase) {
  for (const char* variant : {"as-is", "lower", "upper"}) {
    const std::string out = Client({"apop", "ann", "Secret1", variant});
    EXPECT_TRUE(IsStampLine(out)) << out;
    EXPECT_NE(out.find("welcome +OK POP3 Server Ready <"), std::string::npos) << out;
    EXPECT_NE(out.find("apop +OK\n"), std::string::npos) << variant << out;
    // STAT is refused before login, as LoginRules checks, so this reply proves that the session
    // really was opened.
    EXPECT_NE(out.find("stat +OK 0 0\n"), std::string::npos) << out;
  }
  const std::string wrong = Client({"apop", "ann", "Secret1", "wrong"});
  EXPECT_NE(wrong.find("apop -ERR\n"), std::string::npos) << wrong;
  EXPECT_EQ(wrong.find("stat +OK"), std::string::npos) << wrong;
}

TEST_F(Pop3Server, LoginRules) {
  // Both the name and the password differ in case from those stored for ann, and both must be
  // accepted.
  const std::string ok = Client({"login", "ANN", "secret1"});
  EXPECT_NE(ok.find("noop +OK\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("stat-before -ERR Invalid Command\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("user +OK Password Required\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("pass +OK\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("stat +OK 0 0\n"), std::string::npos) << ok;
  // No SMTP permission, a wrong password, an address not in the list: "-ERR" and the end.
  for (auto [user, password] : {std::pair{"bob", "Secret2"}, std::pair{"ann", "nope"},
                                std::pair{"far", "Secret3"}, std::pair{"nobody", "x"}}) {
    // All four refusals give the same bare "-ERR" after the password, so the reply does not tell a
    // client which rule stopped it.
    const std::string out = Client({"login", user, password});
    EXPECT_NE(out.find("pass -ERR\n"), std::string::npos) << user << out;
    EXPECT_EQ(out.find("stat +OK"), std::string::npos) << user << out;
  }
  // The log is searched for the password as stored and as typed above, since the two spellings
  // differ.
  EXPECT_EQ(home_.Log().find("Secret1"), std::string::npos);
  EXPECT_EQ(home_.Log().find("secret1"), std::string::npos);
}

// A peer's failed logins in a row wait one unit longer each; a login that works starts over.
TEST_F(Pop3Server, FailedLoginsWaitLongerEachTime) {
  constexpr int kUnitMs = 400;
  SetPop3LoginDelayForTests(kUnitMs);
  using Clock = std::chrono::steady_clock;
  // Measures from before the commands are sent until the server closes, so the delay counts
  // wherever in the refusal it is spent.
  auto failing_login = [&] {
    RawPop3 c(listener_.port());
    const auto t0 = Clock::now();
    c.Send("USER ann\r\nPASS wrong\r\n");
    EXPECT_EQ(c.Line(), "+OK Password Required");
    EXPECT_EQ(c.Line(), "-ERR");
    EXPECT_EQ(c.Line(), "<closed>");
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  };
  // Every attempt is a new connection, so the count has to be kept per peer address and not per
  // session. The third must take at least 3 * 400 - 50 = 1150 ms, the 50 being slack for the
  // timers.
  for (int n = 1; n <= 3; ++n) EXPECT_GE(failing_login(), n * kUnitMs - 50) << n;
  {
    RawPop3 c(listener_.port());
    EXPECT_EQ(c.Command("USER ann"), "+OK Password Required");
    EXPECT_EQ(c.Command("PASS Secret1"), "+OK");
  }
  const auto after_success = failing_login();
  EXPECT_GE(after_success, kUnitMs - 50);
  // Had the good login not reset the count, this fourth failure would wait 4 * 400 = 1600 ms. The
  // limit of 1200 tells that apart from a single unit of 400.
  EXPECT_LT(after_success, 3 * kUnitMs);
}

// Commands sent together are each answered in order; an over-long line is refused whole.
TEST_F(Pop3Server, CommandLinesSentTogetherAndOverlongLines) {
  RawPop3 c(listener_.port());
  ASSERT_EQ(c.greeting().rfind("+OK POP3 Server Ready <", 0), 0u) << c.greeting();
  // Cut to its first 1,024 bytes, each of these would be a command that works.
  const std::string pad(1 << 20, ' ');
  for (const std::string& line : {"NOOP" + pad, "USER ann" + pad + "x", "QUIT" + pad}) {
    // One reply per line also shows that the rest of a refused line is thrown away and not read as
    // further commands. The session stays open, since the next line is still answered.
    EXPECT_EQ(c.Command(line), "-ERR Line too long");
  }
  EXPECT_EQ(c.Command("NOOP" + std::string(1020, ' ')), "+OK");  // 1,024 bytes exactly
  // The PASS line ends in a bare line feed, which must end a command just as CR LF does.
  c.Send("USER ann\r\nPASS Secret1\nSTAT\r\nNOOP\r\nQUIT\r\n");
  for (const char* reply : {"+OK Password Required", "+OK", "+OK 0 0", "+OK", "+OK", "<closed>"}) {
    EXPECT_EQ(c.Line(), reply);
  }
}

TEST_F(Pop3Server, ListsInboxFirstThenMailboxWithSizesAndIds) {
  const std::string sms = "[SMS]\r\nSender=+4477002\r\nPhoneNumber=+4477001\r\nData=hi\r\n";
  MailHome::Put(home_.Inbox("ann") + "work/0000AAAA.req", sms);
  // Part 1 of a set of 2 whose other part has not come. It stays out of the listing, so the count
  // below is 3 and not 4.
  MailHome::Put(home_.Inbox("ann") + "SAR-+1-5-2-1.REQ", TextSegment("+1", "050003050201", "x"));
  MailHome::Put(home_.Mailbox("ann") + "00000001.RFC", "Subject: a\r\n\r\nbody\r\n");
  MailHome::Put(home_.Mailbox("ann") + "00000002.RFC", "Subject: bb\r\n\r\nbody\r\n");
  const std::string out = Client({"list", "ann", "Secret1"});
  // The mails are 20 and 21 bytes: "Subject: a" is 10, two line breaks make 14, and "body" with
  // its own break makes 20. The SMS counts with the size of its file, not with the longer rendered
  // text that RETR reports.
  const size_t total = sms.size() + 20 + 21;
  EXPECT_NE(out.find("stat (3, " + std::to_string(total) + ")\n"), std::string::npos) << out;
  EXPECT_NE(out.find("list 1 " + std::to_string(sms.size()) + "\nlist 2 20\nlist 3 21\n"),
            std::string::npos)
      << out;
  // The id is the path below the inbox, with a backslash between folder and file. Inbox messages
  // come before stored mails.
  EXPECT_NE(out.find("uidl 1 work\\0000AAAA.req\nuidl 2 00000001.RFC\nuidl 3 00000002.RFC\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("list-one +OK 2 20\n"), std::string::npos) << out;
  EXPECT_NE(out.find("list-zero -ERR Invalid Message Number\n"), std::string::npos) << out;
  EXPECT_NE(out.find("uidl-big -ERR Invalid Message Number\n"), std::string::npos) << out;
}

TEST_F(Pop3Server, RendersSmsAsMail) {
  // In turn: plain text whose backslash and n stay two characters; UCS-2 where 0416 becomes the
  // UTF-8 bytes D0 96; 8-bit data shown as its hex; and packed 7-bit text behind a header. The 6
  // given to the packer matches the six octets of that UDH, after which the text starts on a
  // septet boundary.
  struct Case {
    std::string file;
    std::vector<std::string> lines;  // the body after the header block
    const char* subject;
  } cases[] = {
      {"Data=Hello\\nthere\r\n", {"Hello\\nthere"}, "Subject: SMS text message"},
      {"Data=0041004200430416\r\ndcs=08\r\nBinary=1\r\n",
       {"ABC\xD0\x96"},
       "Subject: SMS text message"},
      {"Data=AABB\r\ndcs=F5\r\nBinary=1\r\n", {"AABB"}, "Subject: SMS binary message"},
      {"UDH=050003010201\r\nData=" + PackSeptetsToHex(Utf8ToGsm("hello"), 6) +
           "\r\ndcs=0\r\nBinary=1\r\n",
       {"hello"},
       "Subject: SMS text message"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The file is removed at the end of each round, so the message put down after the loop is
    // number 1.
    const std::string path = home_.Inbox("ann") + Printf("%08X.req", ++n);
    MailHome::Put(path, "[SMS]\r\nSender=+4477002\r\nPhoneNumber=+4477001\r\n" + c.file);
    const std::string mail = RenderSmsAsMail(path, "ann", "ann");
    const std::string head =
        "To: ann@relay.test\r\nFrom: +4477002.sms@relay.test\r\nX-DaviziVOV-Recip: +4477001\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n" +
        std::string(c.subject) + "\r\n\r\n";
    std::string body;
    for (const std::string& line : c.lines) body += line + "\r\n";
    EXPECT_EQ(mail, head + body) << c.file;
    ::unlink(path.c_str());
  }
  // Through RETR: the octet count is the rendered length, a leading "." is doubled on the wire.
  const std::string path = home_.Inbox("ann") + "00000010.req";
  MailHome::Put(path, "[SMS]\r\nSender=+4477002\r\nPhoneNumber=+4477001\r\nData=.hidden\r\n");
  const std::string mail = RenderSmsAsMail(path, "ann", "ann");
  const std::string out = Client({"raw-retr", "ann", "Secret1", "1", home_.path("raw.out")});
  EXPECT_NE(out.find("resp +OK " + std::to_string(mail.size()) + " octets"), std::string::npos)
      << out;
  const std::string wire = ReadFile(home_.path("raw.out"));
  EXPECT_NE(wire.find("\r\n\r\n..hidden\r\n"), std::string::npos) << wire;
  // The same message through the ordinary client call, which takes the doubled dot away again.
  const std::string retr = Client({"retr", "ann", "Secret1", "1"});
  EXPECT_NE(retr.find("line Subject: SMS text message\n"), std::string::npos) << retr;
  EXPECT_NE(retr.find("line .hidden\n"), std::string::npos) << retr;
}

TEST_F(Pop3Server, StoredMailComesBackByteForByte) {
  // The first mail has a line that is just a dot, which unescaped would end the transfer early,
  // and one that already starts with two. The second lacks a final line break.
  for (const std::string& mail :
       {std::string("From: a@b.c\r\nSubject: s\r\n\r\nline one\r\n.\r\n..two\r\nend\r\n"),
        std::string("Subject: no break at the end\r\n\r\nlast line")}) {
    const std::string path = home_.Mailbox("ann") + "00000001.RFC";
    MailHome::Put(path, mail);
    const std::string out = Client({"raw-retr", "ann", "Secret1", "1", home_.path("raw.out")});
    // The count is that of the stored mail even for the second one, where the server has to send a
    // line break the mail does not have.
    EXPECT_NE(out.find("resp +OK " + std::to_string(mail.size()) + " octets"), std::string::npos)
        << out;
    std::string wire = ReadFile(home_.path("raw.out"));
    // Undo the transfer's dot-stuffing and its terminating line as a client does.
    ASSERT_GE(wire.size(), 3u);
    // Drops the closing ".", CR and LF.
    wire.resize(wire.size() - 3);
    std::string got;
    bool line_start = true;
    for (size_t i = 0; i < wire.size(); ++i) {
      if (line_start && wire[i] == '.' && i + 1 < wire.size() && wire[i + 1] == '.') {
        // Clearing the flag lets the second dot through on the next round: "...two" on the wire
        // loses one dot and gives "..two".
        line_start = false;
        continue;
      }
      got += wire[i];
      line_start = wire[i] == '\n';
    }
    if (mail.back() != '\n') {
      ASSERT_GE(got.size(), 2u);
      got.resize(got.size() - 2);  // the line break the terminating "." needs
    }
    EXPECT_EQ(got, mail);
  }
}

TEST_F(Pop3Server, DeletionHappensOnlyAtQuit) {
  const std::string path = home_.Inbox("ann") + "00000001.req";
  MailHome::Put(path, "[SMS]\r\nSender=+1\r\nData=x\r\n");
  // DELE only marks: the message can still be read afterwards, and RSET takes the mark back, so
  // the end of this session leaves the file in place.
  std::string out = Client({"dele", "ann", "Secret1", "DELE 1", "RETR 1", "RSET"});
  EXPECT_NE(out.find("DELE 1 +OK\n"), std::string::npos) << out;
  EXPECT_NE(out.find("RETR 1 +OK"), std::string::npos) << out;
  EXPECT_TRUE(Exists(path));
  // The mark is set here without a reset, so the file goes at the end. A number past the list and
  // no number at all get the same error.
  out = Client({"dele", "ann", "Secret1", "DELE 1", "DELE 1", "DELE 2", "DELE"});
  EXPECT_NE(out.find("DELE 2 -ERR Invalid Message Number\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DELE -ERR Invalid Message Number\n"), std::string::npos) << out;
  EXPECT_NE(out.find("quit +OK"), std::string::npos) << out;
  EXPECT_FALSE(Exists(path));
}

TEST_F(Pop3Server, LoginJoinsCompleteSetsIntoOneMessage) {
  const std::string inbox = home_.Inbox("ann");
  MailHome::Put(inbox + "00000001.req", TextSegment("+4477002", "050003AB0301", "one "));
  MailHome::Put(inbox + "00000002.req", TextSegment("+4477002", "050003AB0302", "two "));
  MailHome::Put(inbox + "00000003.req", TextSegment("+4477002", "050003AB0303", "three"));
  // No recombining run comes before this, so the login itself has to name and join the three parts
  // before it builds the list. Otherwise message 1 would be a lone segment.
  const std::string out = Client({"retr", "ann", "Secret1", "1"});
  EXPECT_NE(out.find("line From: +4477002.sms@relay.test\n"), std::string::npos) << out;
  EXPECT_NE(out.find("line X-DaviziVOV-Recip: +4477001\n"), std::string::npos) << out;
  EXPECT_NE(out.find("line one two three\n"), std::string::npos) << out;
  EXPECT_EQ(MailHome::Files(inbox, "SAR-*").size(), 0u);
}

}  // namespace
