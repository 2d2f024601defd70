// The outbound mail transport against the aiosmtpd sink on loopback: blind copies and
// transparency, AUTH without leaks, the reply table on a test clock, gateway users, MM4
// acknowledgements with their route's credentials, direct delivery by MX, and a stop of the
// relay that no stalling relay host holds up.
#include "relay/mail/smtp_out.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mail_peer_support.h"
#include "platform/dir_walk.h"
#include "plugins/plugin_test_support.h"
#include "platform/file_io.h"
#include "quendal/ini_file.h"
#include "quendal/user_store.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "relay/core/mail_queue_files.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_counters.h"
#include "relay/routes/route_settings.h"
#include "runtime/plugin_binding.h"
#include "runtime/vasp_directories.h"
#include "support/gateway_process.h"
#include "support/peer_required.h"

namespace {

using mail_testing::SinkMessage;
using mail_testing::SmtpSink;
using testing_support::ReadFile;
using testing_support::WriteFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The header block of a message as the sink got it.
std::string HeaderOf(const std::string& data) {
  // The cut is at end + 2, which keeps the CR LF of the last header line and leaves out the blank
  // line: "A: b\r\n\r\nx" has its end at 4 and gives "A: b\r\n". Without a blank line the whole
  // text counts as header.
  size_t end = data.find("\r\n\r\n");
  return data.substr(0, end == std::string::npos ? data.size() : end + 2);
}

std::vector<std::string> Files(const std::string& dir, const char* pattern) {
  std::vector<std::string> out;
  // The "." entry is dropped so that empty() on the result means that no file matches, also for
  // the pattern "*".
  for (const auto& e : platform::ListDirectoryNames(dir, pattern))
    if (e.name != ".") out.push_back(e.name);
  return out;
}

// Shared ground of the transport tests: a fresh relay home, a clock that stands still until a test
// moves it, and one known relay user. A test writes TOLVEX.INI, queues a mail, calls
// RunSmtpOutPass itself, and then looks at the sink, the queue directory and the log. The clock,
// user lookup, direct port and sync mode are set outside the fixture object, so TearDown has to
// put them back.
class SmtpOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mail_testing::HavePython("aiosmtpd")) SKIP_OR_FAIL_WITHOUT_PEER() << "python3-aiosmtpd is not installed";
    SetQueueSyncMode(QueueSyncMode::kNone);
    InitCounterFiles();
    // Reads now_ at the time of the call, so a test moves the clock by changing now_. The lambda
    // holds this, which is why TearDown must remove it before the fixture goes away.
    SetSmtpOutClockForTests([this] { return now_; });
    // Knows a single user: the address has the number without a plus, the user name has it with
    // one. The reply table test relies on that difference to see that the notice goes to the
    // looked-up name.
    SetRelayUserLookupForTests([](std::string_view local, std::string* user) {
      if (local != "447700900001") return false;
      *user = "+447700900001";
      return true;
    });
    out_ = MailQueueDirectory(MailQueue::kOut);
    in_ = MailQueueDirectory(MailQueue::kIn);
  }
  void TearDown() override {
    SetSmtpOutClockForTests(nullptr);
    SetRelayUserLookupForTests(nullptr);
    // Back to the standard SMTP port; the direct delivery tests point it at their sink.
    SetDirectSmtpPortForTests(25);
    CloseStatsCounters();
    SetQueueSyncMode(QueueSyncMode::kJournal);
  }
  void Tolvex(const std::string& lines) { home_.WriteTolvexIni("[TOLVEX]\r\n" + lines); }
  std::string Queue(const std::string& folder, const std::string& mail) {
    std::string name;
    EXPECT_TRUE(WriteMailQueueFile(folder, mail, "test", &name));
    return name;
  }
  // Path of the retry state beside a mail in the outbound queue: the four characters of the
  // extension are swapped, so "0000ABCD.RFC" gives "0000ABCD.INI". It always uses out_, so it does
  // not suit mails of the acknowledgement queue.
  std::string Ini(const std::string& name) {
    return out_ + name.substr(0, name.size() - 4) + ".INI";
  }

  relay_testing::RelayHome home_;
  time_t now_ = 1'800'000'000;
  std::string out_, in_;
};

TEST_F(SmtpOutTest, BlindCopiesStayBlindAndDotsStayTransparent) {
  SmtpSink sink;
  ASSERT_TRUE(sink.Start()) << sink.Log();
  Tolvex("RelayHost=127.0.0.1:" + std::to_string(sink.port()) + "\r\n");
  Queue(out_,
        "From: +447700900001@relay.example\r\n"
        "X-TOLVEXSMTP-RCPT-TO: u@example.com\r\n"
        "X-TOLVEXSMTP-RCPT-TO: b@example.com\r\n"
        "x-tolvex-private: hidden\r\n"
        "To: u@example.com\r\n"
        "Subject: hello\r\n"
        "\r\n"
        "first\r\n"
        "..x\r\n"
        "X-TOLVEX in the body stays\r\n");
  RunSmtpOutPass(out_);
  std::vector<SinkMessage> got = sink.Messages();
  ASSERT_EQ(got.size(), 2u) << home_.Log();
  EXPECT_EQ(got[0].rcpt, std::vector<std::string>{"u@example.com"});
  EXPECT_EQ(got[1].rcpt, std::vector<std::string>{"b@example.com"});
  for (const SinkMessage& m : got) {
    EXPECT_EQ(m.mail_from, "+447700900001@relay.example");
    const std::string header = HeaderOf(m.data);
    EXPECT_FALSE(Has(header, "b@example.com")) << header;
    EXPECT_FALSE(Has(header, "X-TOLVEX")) << header;
    // Has() is case-sensitive, so the lower-case private header of the queued mail needs its own
    // check.
    EXPECT_FALSE(Has(header, "x-tolvex")) << header;
    // The queued line "..x" must arrive as ".x". The queue holds text that is already dot-stuffed
    // and the receiver strips one dot; stuffing it a second time would deliver "..x". The X-TOLVEX
    // line shows that headers are filtered but the body is not.
    EXPECT_TRUE(Has(m.data, "\r\nfirst\r\n.x\r\nX-TOLVEX in the body stays\r\n")) << m.data;
  }
  EXPECT_TRUE(Files(out_, "*").empty());
  // Counts deliveries rather than queue files: one file, two recipients, 2.
  EXPECT_EQ(GetStatsCounterValue(kRelayMmsOutSmtp), 2u);
}

TEST_F(SmtpOutTest, AuthLoginKeepsTheCredentialsOutOfTheLogs) {
  SmtpSink sink;
  ASSERT_TRUE(sink.Start("127.0.0.1", 0, {"--auth", "alice:s3cret-pw"})) << sink.Log();
  Tolvex("RelayHost=127.0.0.1:" + std::to_string(sink.port()) +
         "\r\nRelayHostUsername=alice\r\nRelayHostPassword=s3cret-pw\r\n");
  Queue(out_, "From: a@relay.example\r\nTo: u@example.com\r\nSubject: s\r\n\r\nbody\r\n");
  RunSmtpOutPass(out_);
  ASSERT_EQ(sink.Messages().size(), 1u) << home_.Log();
  // The sink's own record shows that the right credentials did arrive, so their absence from the
  // relay log below is not due to a login that was skipped.
  EXPECT_EQ(sink.AuthLog(), "LOGIN alice s3cret-pw\n");
  const std::string log = home_.Log();
  // Proves that the SMTP dialogue is logged at all; with an empty log the checks below would pass
  // without meaning anything.
  EXPECT_TRUE(Has(log, "EHLO ")) << log;
  EXPECT_FALSE(Has(log, "s3cret-pw"));
  // AUTH LOGIN sends the user name and password in base64, so a log of the raw lines would give
  // them away in this form.
  EXPECT_FALSE(Has(log, "czNjcmV0LXB3"));  // base64 of the password
  EXPECT_FALSE(Has(log, "YWxpY2U="));      // base64 of the user name
}

// One mail, two recipients, two kinds of failure: a 451 keeps its recipient for a later attempt, a
// 550 drops its recipient and sends a notice to the sender. The second half moves the clock to
// check the wait between attempts.
TEST_F(SmtpOutTest, TheReplyTable) {
  SmtpSink sink;
  ASSERT_TRUE(sink.Start("127.0.0.1", 0,
                         {"--reply", "later@example.com=451", "--reply", "never@example.com=550"}))
      << sink.Log();
  Tolvex("RelayHost=127.0.0.1:" + std::to_string(sink.port()) +
         "\r\nDomainName=relay.example\r\n");
  const std::string name =
      Queue(out_,
            "From: 447700900001@relay.example\r\n"
            "X-TOLVEXSMTP-RCPT-TO: later@example.com\r\n"
            "X-TOLVEXSMTP-RCPT-TO: never@example.com\r\n"
            "Subject: Holiday\r\n\r\nbody\r\n");
  RunSmtpOutPass(out_);
  const std::string ini = Ini(name);
  // Drops cached contents so that the checks read what the pass left in the file.
  quendal::IniFlushCache();
  EXPECT_EQ(quendal::IniGetString(ini, "Routing", "RetryCount", ""), "1");
  const std::string last = quendal::IniGetString(ini, "Routing", "LastRetryTime", "");
  EXPECT_EQ(last, FormatQueueTimestamp(SystemTimeFromUnix(now_)));
  EXPECT_TRUE(IsQueueTimestamp(last) && last.size() == 14);
  // After the first attempt both times are the same; they part with the next attempt, as the end
  // of this test checks.
  EXPECT_EQ(quendal::IniGetString(ini, "Routing", "FirstAttemptTime", ""), last);
  auto left = quendal::IniGetSection(ini, "Recipients");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].second, "later@example.com");
  // The 550 recipient is gone, and the relay user who sent it hears of it.
  std::vector<std::string> notices = Files(in_, "*.RFC");
  ASSERT_EQ(notices.size(), 1u);
  const std::string notice = ReadFile(in_ + notices[0]);
  // The notice is routed to the user name from the lookup, with the plus, while its To line keeps
  // the sender address as the mail had it.
  EXPECT_TRUE(Has(notice, "X-TOLVEX-RCPT-TO: +447700900001\r\n")) << notice;
  EXPECT_TRUE(Has(notice, "To: 447700900001@relay.example\r\n"));
  EXPECT_TRUE(Has(notice, "From: MMS Delivery Notification <MMS.Delivery@relay.example>\r\n"));
  EXPECT_TRUE(Has(notice, "Subject: ERROR: Holiday\r\n"));
  EXPECT_TRUE(Has(notice, "\"never@example.com\" with subject \"Holiday\" was NOT delivered."));

  // No new attempt within the minute; one after it.
  const std::string attempts = sink.RcptLog();
  // 59 seconds after the first attempt the mail is not yet due, so the sink's recipient log must
  // not grow.
  now_ += 59;
  RunSmtpOutPass(out_);
  EXPECT_EQ(sink.RcptLog(), attempts);
  // 59 + 2 = 61 seconds after the first attempt, just past the minute.
  now_ += 2;
  RunSmtpOutPass(out_);
  EXPECT_EQ(sink.RcptLog(), attempts + "later@example.com\n");
  quendal::IniFlushCache();
  EXPECT_EQ(quendal::IniGetString(ini, "Routing", "RetryCount", ""), "2");
  // The time of the first attempt must survive retries, since it tells how old a mail is when the
  // transport decides whether to give up.
  EXPECT_EQ(quendal::IniGetString(ini, "Routing", "FirstAttemptTime", ""), last);
}

// Stands in for a day of failed attempts by writing the retry state by hand, then runs the one
// pass that ends them.
TEST_F(SmtpOutTest, ADayAndElevenRetriesGiveUp) {
  SmtpSink sink;
  ASSERT_TRUE(sink.Start("127.0.0.1", 0, {"--reply", "later@example.com=451"})) << sink.Log();
  Tolvex("RelayHost=127.0.0.1:" + std::to_string(sink.port()) + "\r\n");
  const std::string name = Queue(out_,
                                 "From: 447700900001@relay.example\r\n"
                                 "X-TOLVEXSMTP-RCPT-TO: later@example.com\r\n"
                                 "Subject: Old\r\n\r\nbody\r\n");
  auto stamp = [](time_t t) { return FormatQueueTimestamp(SystemTimeFromUnix(t)); };
  ASSERT_TRUE(quendal::IniWriteStrings(
      Ini(name), "Recipients", {{"Recip1", std::string("later@example.com")}}));
  // Eleven retries and a first attempt 25 hours ago put the mail past both limits in the test's
  // name; a last retry 20 minutes ago makes it due now. With a later LastRetryTime the pass might
  // skip the mail and prove nothing.
  ASSERT_TRUE(quendal::IniWriteStrings(Ini(name), "Routing",
                                       {{"RetryCount", std::string("11")},
                                        {"LastRetryTime", stamp(now_ - 20 * 60)},
                                        {"FirstAttemptTime", stamp(now_ - 25 * 3600)}}));
  RunSmtpOutPass(out_);
  // A last attempt is still made, and its 451 is what turns the mail into a failure notice.
  EXPECT_EQ(sink.RcptLog(), "later@example.com\n");
  EXPECT_TRUE(Files(out_, "*").empty());
  ASSERT_EQ(Files(in_, "*.RFC").size(), 1u);
  EXPECT_TRUE(Has(ReadFile(in_ + Files(in_, "*.RFC")[0]), "Subject: ERROR: Old\r\n"));
}

// Neither a sink nor a RelayHost is set up: with no recipient header there is nobody to send to,
// and the pass must clear the file instead of keeping it for a retry.
TEST_F(SmtpOutTest, AMailWithoutRecipientsIsRemoved) {
  Queue(out_, "From: a@relay.example\r\nSubject: nobody\r\n\r\nbody\r\n");
  RunSmtpOutPass(out_);
  EXPECT_TRUE(Files(out_, "*").empty());
  // An .INI whose mail is gone goes in the orphan pass.
  WriteFile(out_ + "0000ABCD.INI", "[Recipients]\r\nRecip1=x@example.com\r\n");
  RunSmtpOutPass(out_);
  EXPECT_TRUE(Files(out_, "*").empty());
}

// A crash in the first write of the .INI leaves it empty: the mail is still sent, not dropped.
TEST_F(SmtpOutTest, AnEmptyIniIsNoneAtAll) {
  SmtpSink sink;
  ASSERT_TRUE(sink.Start()) << sink.Log();
  Tolvex("RelayHost=127.0.0.1:" + std::to_string(sink.port()) + "\r\n");
  const std::string name =
      Queue(out_, "From: a@relay.example\r\nTo: u@example.com\r\nSubject: s\r\n\r\nbody\r\n");
  // An .INI that exists but lists no recipients must not be read as "everyone has been served";
  // the recipient has to come from the To header again.
  WriteFile(Ini(name), "");
  RunSmtpOutPass(out_);
  ASSERT_EQ(sink.Messages().size(), 1u) << home_.Log();
  EXPECT_TRUE(Files(out_, "*").empty());
}

// Recipients of one mail part ways: carol, who may log in by SMTP, goes to the server on the
// relay's own SMTPPort, and dave, a user without that flag, goes to the relay host. The two sinks
// show who went where and with which login.
TEST_F(SmtpOutTest, GatewayUsersGoToTheRelaysOwnServerWithoutAuth) {
  SmtpSink relay_host, own;
  ASSERT_TRUE(relay_host.Start("127.0.0.1", 0, {"--auth", "alice:pw"})) << relay_host.Log();
  ASSERT_TRUE(own.Start()) << own.Log();
  Tolvex("RelayHost=127.0.0.1:" + std::to_string(relay_host.port()) +
         "\r\nRelayHostUsername=alice\r\nRelayHostPassword=pw\r\nDomainName=relay.example\r\n"
         "SMTPPort=" + std::to_string(own.port()) + "\r\n");
  UserStoreHandle* store = nullptr;
  ASSERT_TRUE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite));
  SMSUserRecord record{};
  SetRecordText(record.user_name, sizeof record.user_name, "carol");
  record.smtp_login_enabled = 1;
  ASSERT_TRUE(SMSAddUser(store, record));
  // The same record is used again, so the name and the flag both have to be set anew.
  SetRecordText(record.user_name, sizeof record.user_name, "dave");  // no SMTP flag
  record.smtp_login_enabled = 0;
  ASSERT_TRUE(SMSAddUser(store, record));
  // Closed before the pass, so that the transport finds both users in a store that this test no
  // longer holds open.
  SMSCloseUserFile(store);
  Queue(out_,
        "From: a@relay.example\r\nX-TOLVEXSMTP-RCPT-TO: Carol@Relay.Example\r\n"
        "X-TOLVEXSMTP-RCPT-TO: dave@relay.example\r\nSubject: s\r\n\r\nbody\r\n");
  RunSmtpOutPass(out_);
  ASSERT_EQ(own.Messages().size(), 1u) << home_.Log();
  // The mail spells the address with capitals while the user is "carol" and the domain
  // "relay.example": the match ignores case, but the address goes out as written.
  EXPECT_EQ(own.Messages()[0].rcpt, std::vector<std::string>{"Carol@Relay.Example"});
  // The RelayHost login belongs to the relay host and must not be offered to the relay's own
  // server.
  EXPECT_EQ(own.AuthLog(), "");
  ASSERT_EQ(relay_host.Messages().size(), 1u);
  EXPECT_EQ(relay_host.Messages()[0].rcpt, std::vector<std::string>{"dave@relay.example"});
  EXPECT_EQ(relay_host.AuthLog(), "LOGIN alice pw\n");
}

// The Route-Info header of an acknowledgement carries a domain, the server as host:port and the
// route name. The server must win over the configured RelayHost, and the login must come from the
// settings of the named route.
TEST_F(SmtpOutTest, AnMm4AcknowledgementUsesItsRoutesServerAndCredentials) {
  SmtpSink relay_host, mmsc;
  ASSERT_TRUE(relay_host.Start()) << relay_host.Log();
  ASSERT_TRUE(mmsc.Start("127.0.0.1", 0, {"--auth", "mm4user:mm4pass"})) << mmsc.Log();
  Tolvex("RelayHost=127.0.0.1:" + std::to_string(relay_host.port()) + "\r\n");
  const std::string vasp = routes::GetRouteIniPath("partner");
  // Keeps the path up to and including the last slash, as the directory of the route's settings
  // may not exist yet in a fresh home.
  platform::MakeDirectories(vasp.substr(0, vasp.rfind('/') + 1));
  WriteFile(vasp, "[VASP]\r\nProtocol=MM4\r\nUserName=mm4user\r\nPassword=mm4pass\r\n");
  quendal::IniFlushCache();
  const std::string ack = MailQueueDirectory(MailQueue::kAck);
  Queue(ack,
        "X-TOLVEX-MM4-Route-Info: relay.example,127.0.0.1:" + std::to_string(mmsc.port()) +
            ",partner\r\n"
            "X-Mms-3GPP-MMS-Version: 5.3.0\r\n"
            "X-Mms-Message-Type: MM4_forward.RES\r\n"
            "To: system-user@mmsc.test\r\n"
            "Sender: system-user@relay.example\r\n"
            "From: system-user@relay.example\r\n"
            "Subject: MM4 Acknowledgement\r\n\r\n");
  RunSmtpOutPass(ack);
  ASSERT_EQ(mmsc.Messages().size(), 1u) << home_.Log();
  // This sink is the configured RelayHost, so a mail here would mean that the route information
  // was ignored.
  EXPECT_TRUE(relay_host.Messages().empty());
  const SinkMessage m = mmsc.Messages()[0];
  EXPECT_EQ(m.rcpt, std::vector<std::string>{"system-user@mmsc.test"});
  EXPECT_EQ(m.mail_from, "system-user@relay.example");
  // Route-Info is for the relay's own use and must not leave it, whereas the X-Mms headers are the
  // content of the acknowledgement and must.
  EXPECT_FALSE(Has(m.data, "Route-Info"));
  EXPECT_TRUE(Has(m.data, "X-Mms-Message-Type: MM4_forward.RES"));
  EXPECT_EQ(mmsc.AuthLog(), "LOGIN mm4user mm4pass\n");
  EXPECT_FALSE(Has(home_.Log(), "mm4pass"));
  EXPECT_TRUE(Files(ack, "*").empty());
}

// The route's credentials go to a server that offers STARTTLS only over TLS: never in clear,
// and not to a certificate that cannot be checked unless the route says SSLVerifyPeer=No.
TEST_F(SmtpOutTest, AnMm4AcknowledgementLogsInOnlyAfterStartTls) {
  testing_support::ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir());
  // Comes after ZORVAT_PROGRAM_DIR is set, so that plugins are bound anew from the test's program
  // directory and not from an earlier binding.
  ResetPluginBindingsForTests();
  testing_support::TempDir certs;
  ASSERT_TRUE(mail_testing::MakeLoopbackCertificate(certs.dir()));
  // OpenSSL takes its default CA file from this variable. Pointing it into the test's directory
  // keeps the machine's own CA file out of the certificate check.
  testing_support::ScopedEnv trust("SSL_CERT_FILE", certs.dir() + "/none");
  ASSERT_NE(LoadSslLibrary(), nullptr);
  // The library is shut down and started again after the environment is set, so that its start-up
  // runs with the values above.
  Fenlis().sslTermLib();
  ASSERT_NE(Fenlis().sslInitLib(), 0);
  SmtpSink mmsc;
  ASSERT_TRUE(mmsc.Start("127.0.0.1", 0,
                         {"--auth", "mm4user:mm4pass", "--tls", certs.dir() + "/cert.pem",
                          certs.dir() + "/key.pem"}))
      << mmsc.Log();
  const std::string vasp = routes::GetRouteIniPath("partner");
  platform::MakeDirectories(vasp.substr(0, vasp.rfind('/') + 1));
  const std::string ack = MailQueueDirectory(MailQueue::kAck);
  // The order matters: the checked round must leave its mail in the queue, because the second
  // round queues nothing and delivers that same mail.
  for (bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "certificate checked" : "SSLVerifyPeer=No");
    WriteFile(vasp, std::string("[VASP]\r\nProtocol=MM4\r\nUserName=mm4user\r\nPassword=mm4pass\r\n") +
                        (checked ? "" : "SSLVerifyPeer=No\r\n"));
    quendal::IniFlushCache();
    if (checked) {
      Queue(ack, "X-TOLVEX-MM4-Route-Info: relay.example,127.0.0.1:" +
                     std::to_string(mmsc.port()) +
                     ",partner\r\n"
                     "X-Mms-Message-Type: MM4_forward.RES\r\n"
                     "To: system-user@mmsc.test\r\n"
                     "From: system-user@relay.example\r\n"
                     "Subject: MM4 Acknowledgement\r\n\r\n");
    } else {
      // The retry is due at once.
      for (const std::string& name : Files(ack, "*.INI")) ::unlink((ack + name).c_str());
    }
    RunSmtpOutPass(ack);
    EXPECT_EQ(mmsc.Messages().size(), checked ? 0u : 1u) << home_.Log();
    // Checked round: the .RFC file is still there, so empty() is false and equals !checked. Second
    // round: the mail is delivered, the queue is empty and both sides are true.
    EXPECT_EQ(Files(ack, "*.RFC").empty(), !checked);
  }
  // A single line after two rounds: the round with the refused certificate made no login, and the
  // one that did log in was under TLS.
  EXPECT_EQ(ReadFile(mmsc.dir() / "out/auth_tls.log"), "tls\n");
  EXPECT_EQ(mmsc.AuthLog(), "LOGIN mm4user mm4pass\n");
  EXPECT_FALSE(Has(home_.Log(), "mm4pass"));
}

// Adds the name servers that delivery by MX needs; the hooks and their clean-up are those of
// SmtpOutTest.
class DirectDeliveryTest : public SmtpOutTest {
 protected:
  void SetUp() override {
    SmtpOutTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the set-up
    // would go on here for a test that is already skipped.
    if (IsSkipped()) return;
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) SKIP_OR_FAIL_WITHOUT_PEER() << "dnsmasq-base is not installed";
    if (!mail_testing::HavePython("dnslib")) SKIP_OR_FAIL_WITHOUT_PEER() << "python3-dnslib is not installed";
  }
};

TEST_F(DirectDeliveryTest, TheFirstExchangerThatGreetsGetsTheMail) {
  // Exchangers 127.0.0.2 and .3 (10) and .4 (20) on one port; .2 has no server.
  SmtpSink second;
  ASSERT_TRUE(second.Start("127.0.0.3", 0)) << second.Log();
  SetDirectSmtpPortForTests(second.port());
  const uint16_t dns_port = testing_support::FreePort();
  testing_support::TempDir dir;
  plugin_testing::ChildProgram dnsmasq;
  ASSERT_TRUE(dnsmasq.Start({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-daemon",
                             "--port=" + std::to_string(dns_port), "--listen-address=127.0.0.1",
                             "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root",
                             "--pid-file=", "--mx-host=example.test,127.0.0.3,10",
                             "--mx-host=example.test,127.0.0.2,10",
                             "--mx-host=example.test,127.0.0.4,20"},
                            dir / "dnsmasq.log"));
  // The process runs before it answers queries; a lookup sent too early would fail and the mail
  // would stay queued.
  ASSERT_TRUE(web_testing::WaitFor([&] {
    return ReadFile(dir / "dnsmasq.log").find("started") != std::string::npos;
  }));
  Tolvex("NameServerOverride=127.0.0.1:" + std::to_string(dns_port) + "\r\n");
  Queue(out_, "From: a@relay.example\r\nTo: x@example.test\r\nSubject: s\r\n\r\nbody\r\n");
  RunSmtpOutPass(out_);
  ASSERT_EQ(second.Messages().size(), 1u) << home_.Log();
  // Direct delivery greets with HELO, unlike the relay host dialogue in the AUTH test, which has
  // EHLO.
  EXPECT_TRUE(Has(home_.Log(), "HELO "));
  EXPECT_TRUE(Files(out_, "*").empty());
}

TEST_F(DirectDeliveryTest, ADomainThatDoesNotExistIsTriedByItsOwnName) {
  SmtpSink sink;
  ASSERT_TRUE(sink.Start("127.0.0.3", 0)) << sink.Log();
  SetDirectSmtpPortForTests(sink.port());
  mail_testing::Peer dns;
  ASSERT_TRUE(dns.Start({"/usr/bin/python3", mail_testing::PeerScript("dns_peer.py"), "nxdomain"}));
  Tolvex("NameServerOverride=127.0.0.1:" + std::to_string(dns.port()) + "\r\n");
  Queue(out_, "From: a@relay.example\r\nTo: x@127.0.0.3\r\nSubject: s\r\n\r\nbody\r\n");
  RunSmtpOutPass(out_);
  ASSERT_EQ(sink.Messages().size(), 1u) << home_.Log();
  EXPECT_EQ(sink.Messages()[0].rcpt, std::vector<std::string>{"x@127.0.0.3"});
}

}  // namespace

namespace {

// How the relay host below stalls the transport after taking its connection.
enum class Stall { kNoGreeting, kNoReply, kNoReading };

// A relay host on 127.0.0.1 that accepts and then stalls as told; stalled() turns true once
// the transport waits on it.
class StallingPeer {
 public:
  // The port stays 0 for bind, so the kernel picks a free one and getsockname reads it back. The
  // thread starts last, when listener_ and port_ are set.
  explicit StallingPeer(Stall mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order is needed: done_ ends the loops, join waits until the thread has let go of the
  // sockets, and just then are they closed. The polls last 50 ms at most, so the join is short.
  ~StallingPeer() {
    done_ = true;
    thread_.join();
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  bool stalled() const { return stalled_; }

 private:
  // Accepts connections and keeps them open in connections_, since closing one would give the
  // transport an error instead of a stall. The short poll lets the loop notice done_.
  void Serve() {
    while (!done_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.push_back(fd);
      // kNoReply gets the greeting and nothing more: its commands are left unread and unanswered.
      // kNoGreeting gets silence from the start.
      if (mode_ != Stall::kNoGreeting) Send(fd, "220 stalling.example\r\n");
      if (mode_ == Stall::kNoReading) AnswerUpToData(fd);
      // Set after the mode's dialogue, so for kNoReading it means that 354 has gone out and the
      // message is on its way. It does not turn back to false.
      stalled_ = true;
    }
  }
  // MSG_NOSIGNAL makes a closed connection an ignored error instead of a SIGPIPE that would end
  // the test program.
  static void Send(int fd, const std::string& text) {
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // Answers every command, DATA with 354, and reads nothing after that.
  void AnswerUpToData(int fd) {
    std::string got;
    char chunk[4096];
    while (!done_) {
      // Takes one whole command from got per turn and reads more when none is complete, so
      // commands that arrive split or several at once are answered one by one.
      size_t end = got.find("\r\n");
      if (end != std::string::npos) {
        const bool data = got.compare(0, 4, "DATA") == 0;
        got.erase(0, end + 2);
        Send(fd, data ? "354 go ahead\r\n" : "250 ok\r\n");
        // Leaves the connection open but unread, so the message fills the socket buffers and the
        // transport's send can no longer go on.
        if (data) return;
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      got.append(chunk, static_cast<size_t>(n));
    }
  }

  Stall mode_;
  int listener_ = -1;
  uint16_t port_ = 0;
  // The two flags cross threads in opposite directions: the destructor sets done_ for Serve, and
  // Serve sets stalled_ for the test. connections_ needs no lock because the destructor touches it
  // after the join.
  std::atomic<bool> done_{false};
  std::atomic<bool> stalled_{false};
  std::vector<int> connections_;
  std::thread thread_;
};

// Whatever the relay host does, SIGTERM ends the relay within 5 s and the mail stays queued.
TEST(SmtpOutProgram, AStallingRelayHostHoldsUpNoStop) {
  for (Stall mode : {Stall::kNoGreeting, Stall::kNoReply, Stall::kNoReading}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // The home and the peer are new for each mode and are declared before the relay process, so
    // they outlive it when the round ends.
    relay_testing::RelayHome home;
    StallingPeer peer(mode);
    ASSERT_TRUE(platform::WriteWholeFile(
        home.path("TOLVEX.INI"),
        "[TOLVEX]\r\nWebPort=" + std::to_string(testing_support::FreePort()) +
            "\r\nSMTPPort=" + std::to_string(testing_support::FreePort()) +
            "\r\nPOP3Port=" + std::to_string(testing_support::FreePort()) +
            "\r\nRelayHost=127.0.0.1:" + std::to_string(peer.port()) + "\r\n"));
    // Far more than the socket buffers hold, so a host that reads nothing blocks the send.
    std::string body;
    // 998 characters and CR LF make 1000 bytes a line; the loop stops at the first size of at
    // least 48 MiB (50331648), which is 50332 lines.
    const std::string line = std::string(998, 'b') + "\r\n";
    while (body.size() < (48u << 20)) body += line;
    const std::string out = MailQueueDirectory(MailQueue::kOut);
    ASSERT_TRUE(WriteMailQueueFile(
        out, "From: a@relay.example\r\nTo: r@example.com\r\nSubject: s\r\n\r\n" + body, "test"));
    testing_support::ProgramRun relay("Tolvex", home.dir(), testing_support::TestInstance("st"));
    ASSERT_TRUE(relay.Start("relay.stderr"));
    // The signal must find the transport in the stall; sent earlier, it would test a relay that
    // has nothing to hold it up.
    ASSERT_TRUE(testing_support::WaitFor([&] { return peer.stalled(); }, std::chrono::seconds(30)))
        << relay.Stderr();
    const auto since = std::chrono::steady_clock::now();
    relay.Signal(SIGTERM);
    // The wait is far longer than the 5 seconds allowed, so a slow stop still ends with its exit
    // code and is reported by the time check that follows.
    EXPECT_EQ(relay.Wait(20000), 0) << relay.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(5));
    // The interrupted delivery must count neither as done nor as refused: the mail is still in the
    // queue for the next start.
    EXPECT_EQ(Files(out, "*.RFC").size(), 1u);
  }
}

}  // namespace
