// The SMTP server in-process on 127.0.0.1:0, driven over a plain socket: the command set, logins
// and their delays, the recipient rules, and the queue files written into TOLVEXIN.
#include "relay/mail/smtp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "mail_test_support.h"
#include "quendal/directories.h"
#include "relay/core/mail_queue_files.h"
#include "relay/mail/inbound_mail.h"
#include "relay/mail/smtp_recipients.h"
#include "text/text_encodings.h"
#include "text/text_format.h"

namespace {
using mail_testing::MailHome;
using testing_support::ReadFile;

// Runs the SMTP session handler behind a loopback socket and checks both its replies and the files
// it queues. The listener accepts connections on one thread and gives each its own session thread;
// a Client sends commands and gathers whole replies, while the fixture reads the inbound queue
// directory. Settings and users are written into the test home before the clients connect. Tests
// declare the listener before its clients, so the clients are destroyed first, and the listener's
// destructor then waits for the sessions to return. Later tests call the sender lookup, the header
// filter and the inbound processor directly, without a listener or on a file the server has
// queued.
class SmtpListener {
 public:
  SmtpListener() {
    sock_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so the kernel picks a free one and test runs do not collide;
    // getsockname below reads back which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(sock_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the constructor body rather than in an initializer, so that sessions_, which is
    // declared after thread_, already exists when the loop first appends to it.
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd fd{sock_, POLLIN, 0};
        // The 50 ms limit is what lets the loop notice done_ when nobody connects; a plain
        // blocking accept would leave the destructor's join waiting.
        if (::poll(&fd, 1, 50) <= 0) continue;
        int client = ::accept4(sock_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // The lambda copies the descriptor because client is a local of this loop pass and is gone
        // before the session ends.
        sessions_.emplace_back([client] { ThreadProcessConnectionSMTP(client, nullptr); });
      }
    });
  }
  ~SmtpListener() {
    done_ = true;
    // The accept thread is joined before sessions_ is walked, since it is the one that appends to
    // the vector; after this join no lock is needed.
    thread_.join();
    for (std::thread& t : sessions_) t.join();
    ::close(sock_);
  }
  uint16_t port() const { return port_; }

 private:
  int sock_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

// A line-at-a-time SMTP client.
class Client : public mail_testing::LineConnection {
 public:
  // Reads the greeting at once, so the first Command gets its own reply and not the 220 line.
  explicit Client(uint16_t port) : LineConnection(port) { greeting_ = Reply(); }
  const std::string& greeting() const { return greeting_; }
  // The whole reply (every line up to the one with a blank after its code), lines joined by LF.
  std::string Reply() {
    std::string out;
    for (;;) {
      const std::string line = Line();
      // A timeout or close is appended to what had already arrived, so a truncated reply shows up
      // in the failed comparison instead of looping on.
      if (line == "<timeout>" || line == "<closed>") return out + line;
      out += (out.empty() ? "" : "\n") + line;
      // A dash in the fourth column means more lines follow: "250-Ok" and "250-AUTH LOGIN"
      // continue, "250 HELP" ends the reply. A line under four characters also ends it.
      if (line.size() < 4 || line[3] != '-') return out;
    }
  }
  std::string Command(const std::string& line) {
    Send(line + "\r\n");
    return Reply();
  }
  // MAIL FROM, the recipients, and the data; the reply to the data.
  std::string Mail(const std::string& from, const std::vector<std::string>& to,
                   const std::string& data) {
    Command("MAIL FROM:<" + from + ">");
    // Replies to MAIL and RCPT are dropped here. If no recipient was accepted, the refusal
    // surfaces as the 503 that DATA returns.
    for (const std::string& r : to) Command("RCPT TO:<" + r + ">");
    std::string go = Command("DATA");
    // Without a 354 the server is still reading commands, so the message must not be sent: its
    // lines would be taken as commands and put later replies out of step.
    if (go.rfind("354", 0) != 0) return go;
    // The text goes out as given, with no dots doubled, so callers must stuff leading dots
    // themselves. The CR LF added here belongs to the terminator and is not part of the message.
    Send(data + "\r\n.\r\n");
    return Reply();
  }
  std::string Login(const std::string& user, const std::string& password) {
    std::string first = Command("AUTH LOGIN");
    if (first.rfind("334", 0) != 0) return first;
    // The reply to the user name is not returned; a bad name or password is seen in the reply to
    // the password.
    Command(Base64Encode(user));
    return Command(Base64Encode(password));
  }

 private:
  std::string greeting_;
};

class SmtpServer : public ::testing::Test {
 protected:
  // The delay is in milliseconds and is process-wide, so it is cut to 1 for speed and TearDown
  // puts back 5000 for whatever runs next in this process.
  void SetUp() override { SetSmtpLoginDelayForTests(1); }
  void TearDown() override { SetSmtpLoginDelayForTests(5000); }
  std::vector<std::string> Queued() const {
    return MailHome::Files(MailQueueDirectory(MailQueue::kIn));
  }
  // Gives an empty string when there are not more than n files, so a missing message fails the
  // caller's text checks instead of indexing past the end.
  std::string QueuedText(size_t n = 0) const {
    auto names = Queued();
    return names.size() > n ? ReadFile(MailQueueDirectory(MailQueue::kIn) + names[n]) : "";
  }
  MailHome home_;
};

// One session walks the verbs in order. The table shows that matching ignores case ("help"), that
// HELO is matched as a prefix ("HELOWORLD" passes), and that a blank before the colon in MAIL FROM
// makes the command unknown.
TEST_F(SmtpServer, CommandTable) {
  home_.WriteTolvexIni("[TOLVEX]\r\nDomainName=relay.example\r\n");
  SmtpListener server;
  Client c(server.port());
  EXPECT_EQ(c.greeting(), "220 SMTP Ready");
  EXPECT_EQ(c.Command("EHLO client.example"), "250-Ok\n250-AUTH LOGIN\n250 HELP");
  EXPECT_EQ(c.Command("DATA"), "503 Invalid sequence, no recipients (RCPT TO) specified");
  const std::vector<std::pair<std::string, std::string>> table = {
      {"HELO x", "250 Ok"},
      {"HELOWORLD", "250 Ok"},
      {"VRFY someone", "252 Argument not checked"},
      {"help", "250 Help?!?! You're asking the wrong guy."},
      {"NOOP", "250 Ok, thanks for wasting my time."},
      {"MAIL FROM :<a@b.c>", "500 Unknown command"},
      {"AUTH PLAIN AGFAYg==", "504 Unrecognised authentication type"},
      {"RSET", "250 Ok"},
      {"BDAT 10", "500 Unknown command"},
      {"RCPT TO:<x@elsewhere.example>", "550 Recipient unknown or not local"},
  };
  for (const auto& [line, reply] : table) EXPECT_EQ(c.Command(line), reply) << line;
  EXPECT_EQ(c.Command("QUIT"), "221 Goodbye");
  // After 221 the server closes the connection itself, so the next read reports the close and not
  // a timeout.
  EXPECT_EQ(c.Reply(), "<closed>");
  EXPECT_TRUE(Queued().empty());
}

// Covers the whole layout of a queue file. The login also shows that password case is ignored
// ("secret1" for "Secret1"), and the blanks after the AutoBCC value check that it is trimmed.
TEST_F(SmtpServer, QueueFileOfAnAuthenticatedUser) {
  home_.WriteTolvexIni("[TOLVEX]\r\nDomainName=relay.example\r\nAutoBCC=archive@example.org  \r\n");
  home_.AddUser("alice", "Secret1", true);
  SmtpListener server;
  Client c(server.port());
  c.Command("HELO client.example");
  EXPECT_EQ(c.Login("alice", "secret1"), "235 Ok");
  // Two forged envelope headers in different letter case, the second with a folded continuation
  // line, must all go. The line of the same form after the blank line is body text and must stay.
  const std::string data =
      "From: Alice <a@b.c>\r\nX-TOLVEX-Auth-User: bob\r\nx-tolvex-rcpt-to: SMS:+4477\r\n"
      " continued\r\nSubject: hi\r\n\r\n..dotted line\r\nX-TOLVEX-in-body stays\r\nend";
  EXPECT_EQ(c.Mail("a@b.c", {"+4477001@relay.example", "x@example.com"}, data),
            "250 Message Accepted");
  const std::string file = QueuedText();
  // Position 0 means the Received line opens the file; it carries the HELO name, the peer address
  // and the envelope sender.
  EXPECT_EQ(file.find("Received: from client.example [127.0.0.1] (<a@b.c>) by "), 0u);
  // One long match pins the order as well as the content: recipients as given, the automatic BCC
  // after them, then the login, peer and sender lines, then the message. The doubled dot of the
  // body has lost one.
  EXPECT_NE(file.find("\r\nX-TOLVEX-RCPT-TO: +4477001\r\n"
                      "X-TOLVEX-RCPT-TO: REMOTEEMAIL:x@example.com\r\n"
                      "X-TOLVEX-RCPT-TO: BCC: archive@example.org\r\n"
                      "X-TOLVEX-Auth-User: alice\r\n"
                      "X-TOLVEX-Received-From: 127.0.0.1\r\n"
                      "X-TOLVEX-ENV-MAIL-FROM: <a@b.c>\r\n"
                      "From: Alice <a@b.c>\r\nSubject: hi\r\n\r\n"
                      ".dotted line\r\nX-TOLVEX-in-body stays\r\nend"),
            std::string::npos)
      << file;
  // Nothing follows the last body line, as the CR LF before the closing dot is not stored.
  EXPECT_EQ(file.substr(file.size() - 3), "end");
  EXPECT_EQ(file.find("bob"), std::string::npos);
  EXPECT_EQ(file.find("SMS:+4477"), std::string::npos);
  // The next message starts with no recipients but keeps the login.
  EXPECT_EQ(c.Command("DATA"), "503 Invalid sequence, no recipients (RCPT TO) specified");
  EXPECT_EQ(c.Mail("a@b.c", {"+4477002"}, "Subject: two\r\n\r\nx"), "250 Message Accepted");
  EXPECT_EQ(Queued().size(), 2u);
}

TEST_F(SmtpServer, FailedLoginsWaitLongerEachTime) {
  // Restores the real step, since the fixture's 1 ms would make the waits unmeasurable. The test
  // therefore takes about 15 seconds.
  SetSmtpLoginDelayForTests(5000);
  home_.AddUser("alice", "Secret1", true);
  // A user added with false has the right password yet is refused, and that refusal counts towards
  // the delay like a wrong password.
  home_.AddUser("nosmtp", "pw", false);
  SmtpListener server;
  Client c(server.port());
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  EXPECT_EQ(c.Login("nosmtp", "pw"), "535 Authentication Failed");
  auto t1 = Clock::now();
  EXPECT_EQ(c.Login("alice", "wrong"), "535 Authentication Failed");
  auto t2 = Clock::now();
  EXPECT_GE(t1 - t0, std::chrono::milliseconds(4900));
  // The second failure waits two steps, 10 s, although it names another user, so the count belongs
  // to more than one user name. The lower bounds allow 100 ms of slack; the upper bound of 14 s
  // stays below three steps.
  EXPECT_GE(t2 - t1, std::chrono::milliseconds(9900));
  EXPECT_LT(t2 - t1, std::chrono::milliseconds(14000));
  // An initial response still prompts for the password; success resets the count.
  EXPECT_EQ(c.Command("AUTH LOGIN " + Base64Encode("alice")), "334 UGFzc3dvcmQ6");
  EXPECT_EQ(c.Command(Base64Encode("Secret1")), "235 Ok");
}

// With SMTPRequireAuth set, a peer without a login may address just the mailboxes of enabled
// users, under the main domain, an alias or no domain at all. Domain and user name are matched
// without regard to case.
TEST_F(SmtpServer, RequireAuthLeavesOnlyMailboxes) {
  home_.WriteTolvexIni(
      "[TOLVEX]\r\nDomainName=relay.example\r\nDomainNameAlias1=alias.test\r\nSMTPRequireAuth="
      "Yes\r\n");
  home_.AddUser("carol", "pw", true);
  home_.AddUser("dave", "pw", false);
  SmtpListener server;
  Client c(server.port());
  const std::vector<std::pair<std::string, std::string>> table = {
      {"carol@relay.example", "250 Ok"},
      {"CAROL@ALIAS.TEST", "250 Ok"},
      {"carol", "250 Ok"},
      {"dave@relay.example", "550 Sender not authorised, authentication required"},
      {"+4477001@relay.example", "550 Sender not authorised, authentication required"},
      {"carol@elsewhere.example", "550 Sender not authorised, authentication required"},
  };
  for (const auto& [to, reply] : table) EXPECT_EQ(c.Command("RCPT TO:<" + to + ">"), reply) << to;
  // The recipients were given before this MAIL FROM and the message is still accepted, so MAIL
  // does not clear the recipient list.
  EXPECT_EQ(c.Mail("x@y.z", {}, "Subject: s\r\n\r\nbody"), "250 Message Accepted");
  const std::string file = QueuedText();
  // Three accepted forms give three lines: repeats of one mailbox are not merged, and the name
  // keeps the case the client typed.
  EXPECT_NE(file.find("X-TOLVEX-RCPT-TO: LOCALEMAIL:carol\r\nX-TOLVEX-RCPT-TO: LOCALEMAIL:CAROL\r\n"
                      "X-TOLVEX-RCPT-TO: LOCALEMAIL:carol\r\n"),
            std::string::npos)
      << file;
}

// The same server is asked first without a login, where these forms are refused, and then as
// alice, where each form must turn into its own kind of queue entry.
TEST_F(SmtpServer, RecipientForms) {
  home_.WriteTolvexIni(
      "[TOLVEX]\r\nDomainName=relay.example\r\nSMSEMail=Yes\r\nSMSDomainName=sms.test\r\n"
      "SystemUser1=mm4gate\r\n");
  home_.AddUser("alice", "pw", true);
  SmtpListener server;
  {
    // Unauthenticated: numbers and the system user are not open doors.
    Client c(server.port());
    for (const std::string to : {"+4477001@relay.example", "system-user@relay.example", "mm4gate",
                                 "team@relay.example", "x@example.com"}) {
      EXPECT_EQ(c.Command("RCPT TO:<" + to + ">"), "550 Recipient unknown or not local") << to;
    }
  }
  Client c(server.port());
  ASSERT_EQ(c.Login("alice", "pw"), "235 Ok");
  // Address, then the entry expected in the file. The SMS domain or an "sms." or ".sms" affix
  // marks a text message, ".wappush" a push, and "mms." with ".mms" leaves the bare number.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"+4477001@sms.test", "SMS:+4477001"},
      {"sms.+4477001@relay.example", "SMS:+4477001"},
      {"+4477001.sms@relay.example", "SMS:+4477001"},
      {"+4477001.wappush@relay.example", "WAPP:+4477001"},
      {"mms.+4477001.mms@relay.example", "+4477001"},
      {"system-user@relay.example", "system-user"},
      {"MM4GATE@relay.example", "MM4GATE"},
      {"x@example.com", "REMOTEEMAIL:x@example.com"},
  };
  for (const auto& [to, entry] : table) EXPECT_EQ(c.Command("RCPT TO:<" + to + ">"), "250 Ok");
  EXPECT_EQ(c.Mail("a@b.c", {}, "Subject: s\r\n\r\nbody"), "250 Message Accepted");
  const std::string file = QueuedText();
  for (const auto& [to, entry] : table) {
    // The prefix and the CR LF make this a whole-line match, so a bare "+4477001" cannot be
    // satisfied by the "SMS:+4477001" lines.
    EXPECT_NE(file.find("X-TOLVEX-RCPT-TO: " + entry + "\r\n"), std::string::npos) << to;
  }
}

// A list is a text file under the logged-in user's own DLists directory. Each line is reduced to
// its number: "+44(77)002 Bob" gives +4477002, and the line without digits adds nothing, which
// leaves 3 entries from 4 lines.
TEST_F(SmtpServer, DistributionLists) {
  home_.WriteTolvexIni("[TOLVEX]\r\nDomainName=relay.example\r\n");
  home_.AddUser("alice", "pw", true);
  const std::string lists = GetProgramDataDirectory() + "DLists/";
  MailHome::Put(lists + "alice/team.TXT",
                "+4477001 Ann\r\n+44(77)002 Bob\r\nno digits here\r\n4477003\r\n");
  // These two files do exist, so the refusals of "../x" and ".hidden" below come from the name
  // itself and not from a failed open.
  MailHome::Put(lists + "x.TXT", "+4477009\r\n");
  MailHome::Put(lists + "alice/.hidden.TXT", "+4477009\r\n");
  SmtpListener server;
  Client c(server.port());
  ASSERT_EQ(c.Login("alice", "pw"), "235 Ok");
  EXPECT_EQ(c.Command("RCPT TO:<team@relay.example>"),
            "250 Ok.  Distribution list team expanded to 3 entries");
  for (const std::string to :
       {"../x@relay.example", "..\\x", ".hidden@relay.example", "missing@relay.example"}) {
    EXPECT_EQ(c.Command("RCPT TO:<" + to + ">"), "550 Recipient unknown or not local") << to;
  }
  EXPECT_EQ(c.Mail("a@b.c", {}, "Subject: s\r\n\r\nbody"), "250 Message Accepted");
  const std::string file = QueuedText();
  // Auth-User must follow the third number directly, which shows that the refused names added no
  // recipient.
  EXPECT_NE(file.find("X-TOLVEX-RCPT-TO: +4477001\r\nX-TOLVEX-RCPT-TO: +4477002\r\n"
                      "X-TOLVEX-RCPT-TO: 4477003\r\nX-TOLVEX-Auth-User"),
            std::string::npos)
      << file;
}

// A sender pattern can stand in for a login. Keys are read as User1, User2 and so on until one is
// missing, so User3 is never reached here because there is no User2.
TEST_F(SmtpServer, SenderListsAndRset) {
  home_.WriteTolvexIni(
      "[TOLVEX]\r\nDomainName=relay.example\r\n[AuthEMail]\r\nUser1=*@trusted.example, bob\r\n"
      "[AuthEMailSMS]\r\nUser1=*@texter.example\r\nUser3=*@never.example\r\n");
  SmtpListener server;
  Client c(server.port());
  EXPECT_EQ(c.Command("MAIL FROM:<pat@texter.example>"), "250 Ok");
  EXPECT_EQ(c.Command("RCPT TO:<+4477001@relay.example>"), "250 Ok");
  EXPECT_EQ(c.Command("RSET"), "250 Ok");
  // RSET drops the right that the sender address had given, so the same recipient is now refused
  // until a listed sender is named again.
  EXPECT_EQ(c.Command("RCPT TO:<+4477001@relay.example>"), "550 Recipient unknown or not local");
  EXPECT_EQ(c.Command("MAIL FROM:<never@never.example>"), "250 Ok");  // past the first empty key
  EXPECT_EQ(c.Command("RCPT TO:<+4477001@relay.example>"), "550 Recipient unknown or not local");
  // This sender matches [AuthEMail], whose second field, bob, is written as the sender override;
  // the number is queued without an SMS prefix.
  EXPECT_EQ(c.Mail("sam@trusted.example", {"+4477002@relay.example"}, "Subject: s\r\n\r\nb"),
            "250 Message Accepted");
  EXPECT_EQ(c.Command("MAIL FROM:<pat@texter.example>"), "250 Ok");  // still list-authorised
  const std::string file = QueuedText();
  EXPECT_NE(file.find("X-TOLVEX-RCPT-TO: +4477002\r\n"
                      "X-TOLVEX-Sender-Override: bob\r\n"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("X-TOLVEX-Auth-User"), std::string::npos);
  // A new session is used because the first one still holds its [AuthEMail] right. Here the sender
  // matches [AuthEMailSMS] alone, and the number is queued as "SMS:".
  Client t(server.port());
  t.Command("MAIL FROM:<pat@texter.example>");
  EXPECT_EQ(t.Mail("pat@texter.example", {"+4477003@relay.example"}, "Subject: s\r\n\r\nb"),
            "250 Message Accepted");
  EXPECT_NE(QueuedText(1).find("X-TOLVEX-RCPT-TO: SMS:+4477003\r\n"), std::string::npos);
}

TEST_F(SmtpServer, OversizedAndEmptyData) {
  home_.WriteTolvexIni("[TOLVEX]\r\nDomainName=relay.example\r\n[AuthEMail]\r\nUser1=*\r\n");
  SmtpListener server;
  Client c(server.port());
  std::string big = "Subject: big\r\n\r\n";
  const std::string line(998, 'x');
  while (big.size() <= 10485760 + 16384 + 2000) big += line + "\r\n";
  EXPECT_EQ(c.Mail("a@b.c", {"+4477001@relay.example"}, big),
            "552 Message size exceeds fixed maximum message size");
  EXPECT_TRUE(Queued().empty());
  // The refusal also cleared the recipients, so the next message starts from an empty list.
  EXPECT_EQ(c.Command("DATA"), "503 Invalid sequence, no recipients (RCPT TO) specified");
  // An empty message and one of exactly the limit are taken.
  EXPECT_EQ(c.Command("RCPT TO:<+4477001@relay.example>"), "250 Ok");
  EXPECT_EQ(c.Command("DATA"), "354 Ok, end with \".\" on a new line...");
  // A dot as the very first line ends the data: the CR LF of the DATA line itself counts as the
  // line end before it.
  c.Send(".\r\n");
  EXPECT_EQ(c.Reply(), "250 Message Accepted");
  std::string exact = "Subject: x\r\n\r\n-";
  // Pads to the limit exactly, counting the header already in the string. The terminator that Mail
  // adds is not counted against it.
  exact += std::string(10485760 + 16384 - exact.size(), 'y');
  EXPECT_EQ(c.Mail("a@b.c", {"+4477001@relay.example"}, exact), "250 Message Accepted");
  ASSERT_EQ(Queued().size(), 2u);
  std::string first = QueuedText(0), second = QueuedText(1);
  // Told apart by size, so the test does not depend on how the queue files are named or sorted.
  if (first.size() > second.size()) std::swap(first, second);
  // The envelope sender line is 33 characters with its CR LF, so an empty message leaves it as the
  // end of the file. The sender from before the refusal was kept.
  EXPECT_EQ(first.substr(first.size() - 33), "X-TOLVEX-ENV-MAIL-FROM: <a@b.c>\r\n") << first;
  EXPECT_EQ(second.substr(second.size() - exact.size()), exact);
}

// The data as the client puts it on the wire, and what is queued of it: one leading dot of
// each line removed, and only CR LF "." CR LF ends it. Each is sent whole and a byte a write.
TEST_F(SmtpServer, DataIsUnstuffedAndEndsOnlyAtCrLfDotCrLf) {
  home_.WriteTolvexIni("[TOLVEX]\r\nDomainName=relay.example\r\n[AuthEMail]\r\nUser1=*\r\n");
  SmtpListener server;
  // Wire bytes, then queued bytes. In the last row the line is ".\n.": its first dot is removed,
  // the bare LF stays, and the second dot is data because no CR LF stands before it.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"Subject: s\r\n\r\n.\r\n", "Subject: s\r\n"},
      {"Subject: s\r\n\r\n..\r\n..a\r\n...b\r\n.c\r\n.\r\n",
       "Subject: s\r\n\r\n.\r\n.a\r\n..b\r\nc"},
      {".\r\n", ""},
      {"Subject: s\r\n\r\nx\r\n.\rz\r\n.\r\n", "Subject: s\r\n\r\nx\r\n\rz"},
      // A bare LF is no line end: what a lax server before us saw as the end is data.
      {"Subject: s\r\n\r\nbody\n.\nMAIL FROM:<evil@x.y>\r\n.\r\n",
       "Subject: s\r\n\r\nbody\n.\nMAIL FROM:<evil@x.y>"},
      {"Subject: s\r\n\r\nbody\r\n.\n.\r\n.\r\n", "Subject: s\r\n\r\nbody\r\n\n."},
  };
  const std::string envelope_end = "X-TOLVEX-ENV-MAIL-FROM: <a@b.c>\r\n";
  for (bool bytewise : {false, true}) {
    for (const auto& [wire, queued] : table) {
      // Emptied for each row so that exactly one file is found below.
      std::filesystem::remove_all(MailQueueDirectory(MailQueue::kIn));
      Client c(server.port());
      c.Command("MAIL FROM:<a@b.c>");
      ASSERT_EQ(c.Command("RCPT TO:<+4477001@relay.example>"), "250 Ok");
      ASSERT_EQ(c.Command("DATA"), "354 Ok, end with \".\" on a new line...");
      if (bytewise) {
        // Single-byte writes can split the CR LF dot CR LF between reads, so the end must be
        // recognised across buffer borders.
        for (char ch : wire) c.Send(std::string(1, ch));
      } else {
        c.Send(wire);
      }
      EXPECT_EQ(c.Reply(), "250 Message Accepted") << wire;
      // Shows the session is back in step: had part of the data been run as a command, its extra
      // reply would be read here instead.
      EXPECT_EQ(c.Command("NOOP"), "250 Ok, thanks for wasting my time.") << wire;
      ASSERT_EQ(Queued().size(), 1u) << wire;
      const std::string file = QueuedText();
      // The Received line varies from run to run, so the message is located by the last envelope
      // line before it.
      const size_t data = file.find(envelope_end);
      ASSERT_NE(data, std::string::npos) << file;
      EXPECT_EQ(file.substr(data + envelope_end.size()), queued) << wire;
    }
  }
}

// Commands sent together are each answered in order; an over-long line is refused whole.
TEST_F(SmtpServer, CommandLinesSentTogetherAndOverlongLines) {
  home_.WriteTolvexIni("[TOLVEX]\r\nDomainName=relay.example\r\n[AuthEMail]\r\nUser1=*\r\n");
  home_.AddUser("alice", "Secret1", true);
  SmtpListener server;
  Client c(server.port());
  // Everything goes in one write, so bytes read past one command must be kept for the next, and
  // across the switch into data and back. VRFY ends in a bare LF, which command lines accept
  // although message data does not.
  c.Send(
      "HELO a\r\nVRFY x\nMAIL FROM:<a@b.c>\r\nRCPT TO:<+4477001@relay.example>\r\nDATA\r\n"
      "Subject: s\r\n\r\nhi\r\n.\r\nNOOP\r\n");
  for (const char* reply : {"250 Ok", "252 Argument not checked", "250 Ok", "250 Ok",
                            "354 Ok, end with \".\" on a new line...", "250 Message Accepted",
                            "250 Ok, thanks for wasting my time."}) {
    EXPECT_EQ(c.Reply(), reply);
  }
  EXPECT_EQ(Queued().size(), 1u);
  // Cut to its first 1,024 bytes, each of these would be a command that works.
  const std::string pad(1 << 20, ' ');
  for (const std::string& line :
       {"RCPT TO:<+4477002@relay.example>" + pad + "x", "HELO " + pad, "RSET" + pad}) {
    // One reply per line also shows that the rest of the megabyte is thrown away and not parsed as
    // further commands.
    EXPECT_EQ(c.Command(line), "500 Line too long");
  }
  EXPECT_EQ(c.Command("HELO " + std::string(1019, 'h')), "250 Ok");  // 1,024 bytes exactly
  // The over-long RCPT registered nothing, and the earlier recipient went with its message, so
  // none is left.
  EXPECT_EQ(c.Command("DATA"), "503 Invalid sequence, no recipients (RCPT TO) specified");
  // An over-long login answer ends the login, not the session.
  EXPECT_EQ(c.Command("AUTH LOGIN"), "334 VXNlcm5hbWU6");
  EXPECT_EQ(c.Command(std::string(5000, 'Q')), "500 Line too long");
  EXPECT_EQ(c.Login("alice", "Secret1"), "235 Ok");
  EXPECT_EQ(c.Command("QUIT"), "221 Goodbye");
}

TEST_F(SmtpServer, LongSenderListCostsOneReadPerLookup) {
  std::string ini = "[TOLVEX]\r\nDomainName=relay.example\r\n[AuthEMail]\r\n";
  for (int n = 1; n <= 5000; ++n)
    ini += Printf("User%d=sender%d@senders.test, user%d\r\n", n, n, n);
  // Four edge cases after the 5000 plain entries: a key in capitals, a second User1, an empty
  // value that ends the list, and an entry beyond that end.
  ini +=
      "USER5001=*@late.example\r\nUser1=*@shadowed.example\r\nUser5002=\r\n"
      "User5003=*@never.example\r\n[AuthEMailSMS]\r\n";
  for (int n = 1; n <= 500; ++n) ini += Printf("User%d=texter%d@senders.test\r\n", n, n);
  home_.WriteTolvexIni(ini);
  // As a file written long ago: the settings cache trusts it, so only the lookup is timed.
  std::filesystem::last_write_time(
      home_.path("TOLVEX.INI"),
      std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  // Drops what is cached from the file so the lookups start from the new text.
  quendal::IniFlushCache();
  // The matcher writes a line per pattern tried on stderr; not here.
  const int saved = ::dup(STDERR_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDERR_FILENO);
  // Results are kept in variables and checked further down, once stderr is back in place.
  std::string user;
  const bool last = LookupAuthEMail("sender5000@senders.test", &user);
  const bool any_case = LookupAuthEMail("x@late.example", nullptr);
  const bool shadowed = LookupAuthEMail("x@shadowed.example", nullptr);
  const bool past_empty = LookupAuthEMail("x@never.example", nullptr);
  // A stranger is checked against every entry. Ten times the entries may cost about ten times
  // as much, not the hundred times of a search per entry (a client without a login could keep
  // a core busy with MAIL FROM alone). The fastest of several tries ignores a busy machine.
  int strangers = 0;
  auto fastest = [&](bool (*lookup)(std::string_view, std::string*)) {
    auto best = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 20; ++i) {
      const auto start = std::chrono::steady_clock::now();
      // The sum of matches must stay 0, which confirms that each timed call went through the list
      // without finding the stranger.
      strangers += lookup("stranger@elsewhere.test", nullptr);
      best = std::min(best, std::chrono::steady_clock::now() - start);
    }
    return best;
  };
  const auto small = fastest(LookupAuthEMailSMS);
  const auto large = fastest(LookupAuthEMail);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(null_fd);
  EXPECT_TRUE(last);
  EXPECT_EQ(user, "user5000");
  EXPECT_TRUE(any_case);     // key case ignored
  EXPECT_FALSE(shadowed);    // the first User1 counts
  EXPECT_FALSE(past_empty);  // past the first empty key
  EXPECT_EQ(strangers, 0);
  // The factor 30 lies between the tenfold cost of one pass over the list and the hundredfold cost
  // of a search per entry, leaving room for noise on either side.
  EXPECT_LT(large, small * 30) << std::chrono::duration<double, std::milli>(large).count()
                               << " ms for 5,000 entries, "
                               << std::chrono::duration<double, std::milli>(small).count()
                               << " ms for 500";
}

// Header names are matched by the prefix X-TOLVEX in any case, so X-TOLVEXSMTP- goes too, and
// folded lines share the fate of the header they continue. Lines ended by a bare LF are handled
// the same way.
TEST(SmtpForgery, DropsEnvelopeLinesOfTheHeaderOnly) {
  EXPECT_EQ(DropForgedEnvelopeLines("X-Tolvex-A: 1\r\n more\r\n\tmore\r\nA: 2\r\n b\r\n\r\n"
                                    "X-TOLVEX-B: body\r\n"),
            "A: 2\r\n b\r\n\r\nX-TOLVEX-B: body\r\n");
  EXPECT_EQ(DropForgedEnvelopeLines("A: 1\nX-TOLVEXSMTP-RCPT-TO: x\n"), "A: 1\n");
  std::string digits = "+4a4(7)7+";
  StripNonDigits(digits);
  // A plus survives at the front only: the letter, the brackets and the trailing plus are removed.
  EXPECT_EQ(digits, "+4477");
}

// Forged envelope lines of an unauthenticated peer, through the server and the processor: no
// SMS, no relayed mail and no MMS (nothing to charge), only the mailbox copy it was allowed.
TEST_F(SmtpServer, ForgedEnvelopeMakesNoSmsRelayOrCharge) {
  home_.WriteTolvexIni("[TOLVEX]\r\nDomainName=relay.example\r\nSMSEMail=Yes\r\n");
  home_.AddUser("carol", "pw", true);
  home_.AddUser("bob", "pw", true);
  SmtpListener server;
  Client c(server.port());
  c.Command("HELO forger.example");
  EXPECT_EQ(c.Command("RCPT TO:<system-user@relay.example>"), "550 Recipient unknown or not local");
  // Carol's mailbox is the one permitted recipient. The forged headers and the prefixed addresses
  // in To name other targets, which must have no effect once the file is processed.
  EXPECT_EQ(c.Mail("a@b.c", {"carol@relay.example"},
                   "X-TOLVEX-Auth-User: bob\r\nX-TOLVEX-RCPT-TO: SMS:+4477\r\n"
                   "X-Tolvex-Rcpt-To: REMOTEEMAIL:x@y\r\nFrom: a@b.c\r\n"
                   "To: REMOTEEMAIL:x@y, SMS:+4478\r\nSubject: s\r\n\r\nbody"),
            "250 Message Accepted");
  const auto names = Queued();
  ASSERT_EQ(names.size(), 1u);
  const std::string file = QueuedText();
  EXPECT_EQ(file.find("bob"), std::string::npos) << file;
  // The CR LF is part of the search because the To header legitimately keeps its own "SMS:+4478"
  // text.
  EXPECT_EQ(file.find("SMS:+4477\r\n"), std::string::npos) << file;
  // The server writes its own lines as RCPT-TO in capitals, so this mixed-case search finds
  // nothing but a forged header that slipped through.
  EXPECT_EQ(file.find("Rcpt-To"), std::string::npos) << file;
  SetInboundCompilerForTests(home_.path("no-such-compiler"));
  EXPECT_TRUE(ProcessInboundMailFile(names[0]));
  SetInboundCompilerForTests("");
  EXPECT_EQ(MailHome::Files(home_.Mailbox("carol")).size(), 1u);
  EXPECT_TRUE(MailHome::Files(MailQueueDirectory(MailQueue::kOut)).empty());
  EXPECT_TRUE(MailHome::Files(MailQueueDirectory(MailQueue::kIn) + "DECODE/").empty());
  EXPECT_TRUE(MailHome::Files(MailQueueDirectory(MailQueue::kIn)).empty());
  // Nothing reached the gateway's queues either.
  std::function<size_t(const std::string&)> count = [&](const std::string& dir) {
    size_t n = 0;
    for (const platform::DirEntry& e : platform::ListDirectory(dir, "*")) {
      // Following these two entries would recurse without end.
      if (e.name == "." || e.name == "..") continue;
      n += e.is_dir ? count(dir + e.name + "/") : 1;
    }
    return n;
  };
  EXPECT_EQ(count(home_.dir() + "Q/"), 0u);
}

}  // namespace
