// The MM4 route against the aiosmtpd sink: the mail's form for each addressing rule, values from
// the message that try to add lines, the server's replies, kept connections, STARTTLS before
// AUTH, and what reaches the debug log.
#include <gtest/gtest.h>

#include <filesystem>

#include "mail_peer_support.h"
#include "plugins/plugin_test_support.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_settings.h"
#include "relay/mail/mm4_route.h"
#include "relay/mail/socket_readers.h"
#include "relay/routes/route_test_support.h"
#include "runtime/plugin_binding.h"
#include "text/text_encodings.h"

namespace {

using mail_testing::SmtpSink;
using routes::RouteThreadState;
using testing_support::ReadFile;

// Every entry these tests queue carries this id. In the mails the route turns its slashes into
// full stops, so 20261228/21/0000ABCD is expected as kLocalId, 20261228.21.0000ABCD.
constexpr char kMessageId[] = "20261228/21/0000ABCD@relay.test";
constexpr char kLocalId[] = "20261228.21.0000ABCD";

// An m-send-req: To fields, an optional subject field (code and value as given), optional
// further fields, then a text/plain body.
std::string Pdu(const std::vector<std::string>& to, const std::string& subject_field = "",
                const std::string& more = "", const std::string& body = "hello") {
  // The NUL that ends the transaction id is appended on its own, because building a std::string
  // from a literal stops at the first NUL.
  std::string pdu = "\x8C\x80\x98T1";
  pdu += '\0';
  pdu += "\x8D\x90";
  for (const std::string& t : to) pdu += "\x97" + t + std::string(1, '\0');
  pdu += subject_field + more;
  // The content type has to be the last header field, since what follows it is the body;
  // subject_field and more must therefore go in before it.
  pdu += "\x84\x83";
  return pdu + body;
}

// The text goes in without a charset. It must hold no NUL, which would end the field early, but it
// may hold line breaks, which the tests on added lines need.
std::string PlainSubject(const std::string& text) {
  return "\x96" + text + std::string(1, '\0');
}

// A subject in UTF-8 as an encoded string (length, charset 106, text, NUL).
std::string Utf8Subject(const std::string& text) {
  std::string s = "\x96";
  // The length counts the charset byte and the closing NUL besides the text: "Grüße" is 7 bytes in
  // UTF-8, so 9 is written. One byte holds a length only up to 30, so the text may have at most 28
  // bytes.
  s += static_cast<char>(text.size() + 2);
  // 106 is 0x6A, and a short integer is written with its top bit set, which gives 0xEA.
  s += '\xEA';
  return s + text + std::string(1, '\0');
}

// The header block of a mail: its lines up to the empty one.
std::vector<std::string> HeaderLines(const std::string& mail) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < mail.size()) {
    size_t end = mail.find("\r\n", pos);
    // An empty line is found when the next CRLF lies right at pos. A last line without CRLF is
    // left out, and a folded header would come back as separate lines.
    if (end == std::string::npos || end == pos) break;
    lines.push_back(mail.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  // Compares whole lines, so a header with extra text at its end does not count as present.
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool AnyLineStarts(const std::vector<std::string>& lines, const std::string& prefix) {
  // rfind with position 0 can match only at the start of the line, so the prefix turning up inside
  // a value, such as "Bcc:" within a subject, is not a hit.
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

// Runs the route in the test's own thread against a sink server. A test calls StartSink first,
// because Route writes the sink's port into the settings, then Route, Entry and State, and hands
// the state to RunRoutePass. Results are read from the sink, the queue's INI file and the recorder
// rec_.
class Mm4RouteTest : public route_test::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    // A skip here leaves SetUp at once and the test body does not run, but TearDown still does, so
    // it has to cope with an empty states_ and a route that was not registered.
    if (!mail_testing::HavePython("aiosmtpd")) GTEST_SKIP() << "python3-aiosmtpd is missing";
    // Timings() gives access to a shared object; assigning a fresh one puts the default timings in
    // place for this test.
    routes::Timings() = routes::RouteTimings{};
    mm4::RegisterMm4Route();
    // home.test is the domain expected in addresses when the route's own settings supply no other.
    Tolvex("DomainName=home.test\r\nHostName=relay.test\r\n");
  }
  void TearDown() override {
    // Some tests have already ended their states, so this relies on EndRouteThreadState accepting
    // a state a second time.
    for (auto& s : states_) routes::EndRouteThreadState(*s);
    // Takes the MM4 handler out again, so that the registration made in SetUp does not last beyond
    // the test.
    routes::RegisterRouteSection(routes::RouteProtocol::kMM4, nullptr);
    RouteFixture::TearDown();
    ForgetKeptRelaySettings();
  }
  void Tolvex(const std::string& keys) {
    testing_support::WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\n" + keys);
    // Both the INI cache and the kept settings are dropped after the file is written; dropped
    // earlier, they could be filled again from the old text.
    quendal::IniFlushCache();
    ForgetKeptRelaySettings();
  }
  void StartSink(const std::vector<std::string>& extra = {}) {
    // A failed ASSERT in a helper leaves only the helper; the calling test carries on, with the
    // failure recorded.
    ASSERT_TRUE(sink_.Start("127.0.0.1", 0, extra)) << sink_.Log();
  }
  // Route "mm4" at the sink with the given further [VASP] keys and sections.
  void Route(const std::string& keys, const std::string& sections = "") {
    // The "/ignored" after the port checks that the route connects properly to a server value with
    // a path at its end. Text in keys lands in [VASP] until it opens a section itself, so plain
    // keys must come before a section such as [DomainMapping].
    WriteRoute("mm4", ("[VASP]\r\nProtocol=MM4\r\nServer=127.0.0.1:" +
                       std::to_string(sink_.port()) + "/ignored\r\n" + keys + sections)
                          .c_str());
  }
  void Entry(const std::string& name, const std::string& sender,
             const std::vector<std::string>& recipients, const std::string& pdu) {
    std::vector<std::string> lines;
    // The suffix assigns the recipient to route mm4. It stays in the queue's INI file while the
    // recipient is pending, so tests look there to see who is done.
    for (const std::string& r : recipients) lines.push_back(r + "/TYPE=VASP:mm4");
    WriteEntry(name, BuildVaspQueueIni(kMessageId, sender, lines), pdu);
  }
  RouteThreadState& State() {
    // States are held by pointer so that the reference returned stays valid when a later call
    // makes the vector grow.
    auto s = std::make_unique<RouteThreadState>();
    s->route = "mm4";
    s->throttle = routes::OpenRouteThrottle("mm4");
    states_.push_back(std::move(s));
    return *states_.back();
  }
  size_t CountDebug(const std::string& text) {
    std::lock_guard lock(rec_.mutex);
    // Counts log entries that hold the text, not occurrences within an entry. The log builds up
    // over a test, so a test with several passes has to compare against an earlier count.
    size_t n = 0;
    for (const auto& d : rec_.debug)
      if (d.find(text) != std::string::npos) ++n;
    return n;
  }
  std::string AllDebug() {
    std::lock_guard lock(rec_.mutex);
    std::string all;
    for (const auto& d : rec_.debug) all += d + "\n";
    return all;
  }

  SmtpSink sink_;
  std::vector<std::unique_ptr<RouteThreadState>> states_;
};

// One addressing rule: the settings and entry that go in, and the envelope and header lines
// expected out. Envelope and headers are checked apart because they can differ on purpose.
struct FormCase {
  const char* name;
  std::string keys;      // further [VASP] keys and sections
  std::string sender;
  std::vector<std::string> recipients;
  std::vector<std::string> rcpt;      // RCPT TO addresses, in order
  std::string mail_from;
  std::vector<std::string> lines;     // header lines the mail must hold
  std::vector<std::string> absent;    // header line prefixes it must not hold
};

TEST_F(Mm4RouteTest, MailFormFollowsTheAddressingRules) {
  StartSink();
  std::vector<std::string> eleven;
  // Starting at 10 keeps the numbers equally long, from +491700000010 to +491700000020.
  for (int i = 0; i < 11; ++i) eleven.push_back("+4917000000" + std::to_string(10 + i));
  std::vector<std::string> eleven_rcpt;
  for (const auto& r : eleven) eleven_rcpt.push_back(r + "/TYPE=PLMN@home.test");
  // Matches the sender +1555123 but not +4420000, which falls back to home.test. The sender's
  // number picks the domain, and the recipients' addresses get it too.
  const std::string mapping = "[DomainMapping]\r\n+1555*=mapped.test\r\n";
  // With one recipient the transaction id ends in "-p" and the number; with two in one mail it has
  // no such ending. A Domain holding @ is listed for each recipient in the envelope but once in
  // To. With eleven recipients and no Cc, To names the sender, and the recipients appear in the
  // envelope.
  const std::vector<FormCase> cases = {
      {"mapped sender",
       mapping,
       "+1555123",
       {"+4917012345"},
       {"+4917012345/TYPE=PLMN@mapped.test"},
       "+1555123/TYPE=PLMN@mapped.test",
       {"To: +4917012345/TYPE=PLMN", "X-Mms-Message-Type: MM4_forward.REQ",
        "X-Mms-3GPP-MMS-Version: 5.3.0",
        std::string("X-Mms-Transaction-ID: \"") + kLocalId + "-p4917012345\"",
        std::string("X-Mms-Message-ID: \"") + kLocalId + "@relay.test\"",
        "From: +1555123/TYPE=PLMN", "Sender: +1555123/TYPE=PLMN@mapped.test",
        "X-Mms-Originator-System: system-user@mapped.test"},
       {"MIME-Version:"}},
      {"no pattern matches: the relay's domain",
       mapping,
       "+4420000",
       {"+4917012345"},
       {"+4917012345/TYPE=PLMN@home.test"},
       "+4420000/TYPE=PLMN@home.test",
       {"To: +4917012345/TYPE=PLMN"},
       {}},
      {"Domain with @ replaces every address",
       "MaxRecips=2\r\nDomain=x@y.test\r\n",
       "+1555123",
       {"+4917012345", "+4917012346"},
       {"x@y.test", "x@y.test"},
       "+1555123/TYPE=PLMN@home.test",
       {"To: x@y.test", std::string("X-Mms-Transaction-ID: \"") + kLocalId + "\""},
       {"Cc:"}},
      {"generic form",
       "MessageFormat=generic\r\n" + mapping,
       "+1555123",
       {"+4917012345"},
       {"+4917012345@mapped.test"},
       "+1555123@mapped.test",
       {"To: +4917012345@mapped.test", "From: +1555123@mapped.test"},
       {"X-Mms-", "Sender:"}},
      {"forced empty sender",
       "ForceSenderAddress=Yes\r\n",
       "+1555123",
       {"+4917012345"},
       {"+4917012345/TYPE=PLMN@home.test"},
       "system-user@home.test",
       {"To: +4917012345/TYPE=PLMN"},
       {"Sender:", "From:"}},
      {"eleven recipients without SupportCC",
       "MaxRecips=11\r\nSupportCC=No\r\n",
       "+1555123",
       eleven,
       eleven_rcpt,
       "+1555123/TYPE=PLMN@home.test",
       {"To: +1555123/TYPE=PLMN"},
       {}},
  };
  // Counts the mails so far and also numbers the entries. The sink keeps the mails of earlier
  // cases, so case n waits for n + 1 of them.
  size_t n = 0;
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    Route(c.keys);
    std::vector<std::string> to;
    for (const auto& r : c.recipients) to.push_back(r + "/TYPE=PLMN");
    const std::string name = "0000F00" + std::to_string(n);
    Entry(name, c.sender, c.recipients, Pdu(to, PlainSubject("hi")));
    RouteThreadState& state = State();
    routes::RunRoutePass(state);
    // Must be an ASSERT, as the next line indexes the mail that this waits for.
    ASSERT_TRUE(testing_support::WaitFor([&] { return sink_.Messages().size() == n + 1; }))
        << AllDebug();
    const mail_testing::SinkMessage m = sink_.Messages()[n++];
    EXPECT_EQ(m.rcpt, c.rcpt);
    EXPECT_EQ(m.mail_from, c.mail_from);
    const std::vector<std::string> lines = HeaderLines(m.data);
    for (const std::string& l : c.lines) EXPECT_TRUE(HasLine(lines, l)) << l << "\n" << m.data;
    for (const std::string& p : c.absent) EXPECT_FALSE(AnyLineStarts(lines, p)) << p << "\n" << m.data;
    EXPECT_EQ(ReadFile(QueueDir() + name + ".INI").find("/TYPE=VASP:mm4"), std::string::npos)
        << "every recipient's line is removed once sent";
    // Ends any kept connection before the next case rewrites the settings of the same route.
    routes::EndRouteThreadState(state);
  }
}

TEST_F(Mm4RouteTest, SubjectAndBodyArriveWholeAndAddNoLines) {
  StartSink();
  Route("UseKeepAlive=No\r\n");
  struct Case {
    const char* name;
    std::string pdu;
    std::string subject_line;  // the one Subject line expected
  };
  const std::string to = "+4917012345/TYPE=PLMN";
  // Line breaks in a value are expected to vanish and the pieces to join, leaving one
  // harmless-looking Subject line instead of two new headers.
  const std::string evil = "Hi\r\nBcc: evil@example.test\r\nX-Evil: 1";
  // The literal for the 8-bit subject is split before "e" because a hex escape takes in every hex
  // digit after it. The order matters too: the full-stop case is read back below as message 3.
  const std::vector<Case> cases = {
      {"8-bit subject", Pdu({to}, Utf8Subject("Gr\xC3\xBC\xC3\x9F" "e")),
       "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?="},
      {"no subject", Pdu({to}), "Subject: " + TranslateTextMultimediaMessage(50)},
      {"subject and application id with line breaks",
       Pdu({to}, PlainSubject(evil), "\xB7" + evil + std::string(1, '\0')),
       "Subject: HiBcc: evil@example.testX-Evil: 1"},
      {"a body line of one full stop", Pdu({to}, PlainSubject("dots"), "", "one\r\n.\r\n..two\r\n"),
       "Subject: dots"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry("0000E00" + std::to_string(n), "+1555123", {"+4917012345"}, c.pdu);
    RouteThreadState& state = State();
    routes::RunRoutePass(state);
    ASSERT_TRUE(testing_support::WaitFor([&] { return sink_.Messages().size() == n + 1; }))
        << AllDebug();
    const std::string data = sink_.Messages()[n++].data;
    const std::vector<std::string> lines = HeaderLines(data);
    EXPECT_TRUE(HasLine(lines, c.subject_line)) << data;
    EXPECT_FALSE(AnyLineStarts(lines, "Bcc:")) << data;
    EXPECT_FALSE(AnyLineStarts(lines, "X-Evil:")) << data;
  }
  // The converter encodes a text with a line of one full stop; it arrives whole.
  const std::string dots = sink_.Messages()[3].data;
  const size_t body = dots.find("\r\n\r\n");
  // Without this stop, npos + 4 would wrap round to 3 and the decoding would begin inside the
  // headers.
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(Base64Decode(dots.substr(body + 4)), "one\r\n.\r\n..two\r\n") << dots;
  // The address in the subject must not have become an envelope recipient either.
  EXPECT_EQ(sink_.RcptLog().find("evil"), std::string::npos);
  // The header block goes to the debug log.
  EXPECT_GT(CountDebug("X-Mms-Message-Type: MM4_forward.REQ"), 0u);
}

TEST_F(Mm4RouteTest, KeptConnectionCarriesTheNextBatchAfterRset) {
  StartSink();
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept alive" : "a connection per batch");
    Route(std::string("UseKeepAlive=") + (keep ? "Yes" : "No") + "\r\n");
    // The sink and the log still hold the first round's mails and commands, so the second round is
    // measured from these starting values.
    const size_t before = sink_.Messages().size();
    const size_t hellos = CountDebug("SendCommand: HELO ");
    Entry(keep ? "0000D001" : "0000D002", "+1555123", {"+4917012345", "+4917012346"},
          Pdu({"+4917012345/TYPE=PLMN", "+4917012346/TYPE=PLMN"}, PlainSubject("two")));
    RouteThreadState& state = State();
    routes::RunRoutePass(state);
    ASSERT_TRUE(testing_support::WaitFor([&] { return sink_.Messages().size() == before + 2; }))
        << AllDebug();
    const auto messages = sink_.Messages();
    // The two recipients go out as two mails. The second one's Message-ID gets ".x1", which keeps
    // it distinct though both come from the same queue entry, and its transaction id names the
    // second number.
    const std::vector<std::string> second = HeaderLines(messages[before + 1].data);
    EXPECT_TRUE(HasLine(second, std::string("Message-ID: <") + kLocalId + "@relay.test.x1>"))
        << messages[before + 1].data;
    EXPECT_TRUE(HasLine(second, std::string("X-Mms-Transaction-ID: \"") + kLocalId +
                                    "-p4917012346\""));
    // Two mails need one HELO if the connection is kept and two if each batch opens its own.
    EXPECT_EQ(CountDebug("SendCommand: HELO ") - hellos, keep ? 1u : 2u);
    if (keep) {
      EXPECT_GT(CountDebug("Re-using keep-alive connection"), 0u);
      EXPECT_GT(CountDebug("SendCommand: RSET"), 0u);
      // A kept socket outlives the pass in the state, where a negative value means there is none;
      // ending the state has to bring it back to negative.
      EXPECT_GE(state.kept_socket, 0);
    } else {
      EXPECT_LT(state.kept_socket, 0);
    }
    routes::EndRouteThreadState(state);
    EXPECT_LT(state.kept_socket, 0);
  }
}

TEST_F(Mm4RouteTest, RepliesDecideEachRecipientsFate) {
  // The sink answers 550, a lasting refusal, for one recipient and 452, a passing one, for the
  // other. The first must leave the queue with a report to the sender, the second must stay for
  // another try.
  StartSink({"--reply", "+4917000550/TYPE=PLMN@home.test=550", "--reply",
             "+4917000452/TYPE=PLMN@home.test=452"});
  Route("");
  Entry("0000C001", "+1555123", {"+4917000550", "+4917000452"},
        Pdu({"+4917000550/TYPE=PLMN", "+4917000452/TYPE=PLMN"}, PlainSubject("s")));
  RouteThreadState& state = State();
  routes::RunRoutePass(state);
  const std::string ini = IniOf("0000C001");
  EXPECT_EQ(ini.find("+4917000550"), std::string::npos) << ini;
  EXPECT_NE(ini.find("+4917000452"), std::string::npos) << ini;
  {
    std::lock_guard lock(rec_.mutex);
    // Comparing the whole list also shows that the 452 recipient caused no report.
    EXPECT_EQ(rec_.reports,
              std::vector<std::string>{"+4917000550/TYPE=PLMN,Rejected,550 refused by the sink"});
  }
  EXPECT_EQ(rec_.CountActivity("MMSOUT,VASP:mm4,+1555123/TYPE=PLMN,+4917000550,FAILED,0000C001.MMS"), 1u);
  EXPECT_NE(ini.find("LastErrorInfo=MM4 - timeout during message transmission"),
            std::string::npos)
      << ini;
  EXPECT_TRUE(rec_.HasDebug("Recipient rejected"));
  EXPECT_TRUE(sink_.Messages().empty());
}

TEST_F(Mm4RouteTest, RefusedLoginIsRetriedWithoutCountingAConnectionFailure) {
  StartSink({"--auth", "acme:right"});
  Route("UserName=acme\r\nPassword=wrong\r\n");
  Entry("0000B001", "+1555123", {"+4917012345"}, Pdu({"+4917012345/TYPE=PLMN"}));
  RouteThreadState& state = State();
  // Starting from 3 rather than 0 shows both that a refused login adds nothing and that it does
  // not reset the count.
  state.connection_failures = 3;
  // The wait the frame keeps after connection failures passes at once on this clock.
  routes::Services().now = [this] { return now_ += 600; };
  routes::RunRoutePass(state);
  EXPECT_EQ(state.connection_failures, 3u);
  EXPECT_NE(IniOf("0000B001").find("+4917012345"), std::string::npos);
  {
    std::lock_guard lock(rec_.mutex);
    EXPECT_EQ(rec_.errors, std::vector<std::string>{"MM4 - timeout during message transmission"});
  }
  // Shows that the login was really tried, so the missing mail is not due to an earlier failure.
  EXPECT_NE(sink_.AuthLog().find("acme wrong"), std::string::npos);
  EXPECT_TRUE(sink_.Messages().empty());
  // The credential lines and their encodings never reach the log.
  const std::string all = AllDebug();
  for (const std::string& secret : {Base64Encode("acme"), Base64Encode("wrong"), std::string("wrong")})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  // The log still shows that a password was sent, with this text in place of the credential.
  EXPECT_NE(all.find("(password sent)"), std::string::npos);
}

TEST_F(Mm4RouteTest, DroppedDeliveryReportMakesNoConnection) {
  StartSink();
  Route("DisableDeliveryReport=Yes\r\n");
  std::string report = "\x8C\x86\x98T1";
  report += '\0';
  // "\x8B" and "abc" are separate literals because a, b and c are hex digits and would be read as
  // part of the escape. The closing 0x95 0x81 is the status Retrieved, which the mail must carry
  // further down.
  report += "\x8D\x90\x8B" "abc" + std::string(1, '\0') + "\x97+4917012345/TYPE=PLMN" +
            std::string(1, '\0') + "\x95\x81";
  Entry("0000A001", "+1555123", {"+4917012345"}, report);
  RouteThreadState& state = State();
  routes::RunRoutePass(state);
  EXPECT_EQ(rec_.CountActivity("MMSOUT-DeliveryReport,VASP:mm4,+1555123/TYPE=PLMN,+4917012345,FAILED,"
                               "0000A001.MMS,16"),
            1u)
      << testing::PrintToString(rec_.Activity());
  // The drop is decided before connecting, so neither the log nor the sink may show a trace of the
  // server being reached.
  EXPECT_FALSE(rec_.HasDebug("Connected to"));
  EXPECT_EQ(sink_.RcptLog(), "");

  // Carried: an MM4_delivery_report.REQ from the originator system.
  Route("");
  // The same state is used again, so the pass has to pick up the rewritten route settings. The
  // entry has a new name, but the report is unchanged.
  Entry("0000A002", "+1555123", {"+4917012345"}, report);
  routes::RunRoutePass(state);
  ASSERT_TRUE(testing_support::WaitFor([&] { return sink_.Messages().size() == 1; })) << AllDebug();
  const auto m = sink_.Messages()[0];
  // The report goes out from the system address, not from the entry's sender +1555123.
  EXPECT_EQ(m.mail_from, "system-user@home.test");
  const std::vector<std::string> lines = HeaderLines(m.data);
  EXPECT_TRUE(HasLine(lines, "X-Mms-Message-Type: MM4_delivery_report.REQ")) << m.data;
  EXPECT_TRUE(HasLine(lines, "X-Mms-MM-Status-Code: Retrieved")) << m.data;
  EXPECT_NE(m.data.find("MMS message delivery to +4917012345 was successful"), std::string::npos);
}

TEST_F(Mm4RouteTest, LoginGoesOnlyOverStartTls) {
  testing_support::ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir());
  // Done after the program directory is set, so that plugins are bound anew with that directory in
  // force.
  ResetPluginBindingsForTests();
  testing_support::TempDir certs;
  ASSERT_TRUE(mail_testing::MakeLoopbackCertificate(certs.dir()));
  StartSink({"--auth", "acme:secret", "--tls", certs.dir() + "/cert.pem",
             certs.dir() + "/key.pem"});
  struct Case {
    const char* name;
    bool trusted;
    std::string keys;
    bool delivered;
  };
  // Only the first case must fail: the certificate is checked and not trusted. Trusting it or
  // turning the check off each lets the mail through.
  const std::vector<Case> cases = {
      {"certificate not trusted", false, "", false},
      {"trusted", true, "", true},
      {"not trusted but not checked", false, "SSLVerifyPeer=No\r\n", true},
  };
  size_t sent = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names the file of trusted certificates for this round only; the old value returns at the end
    // of the loop body.
    testing_support::ScopedEnv trust("SSL_CERT_FILE",
                                     c.trusted ? certs.dir() + "/cert.pem" : certs.dir() + "/none");
    ASSERT_NE(LoadSslLibrary(), nullptr);
    // The TLS library is shut down and started again after SSL_CERT_FILE changes, so that trust
    // loaded in one case does not carry over to the next.
    Fenlis().sslTermLib();
    ASSERT_NE(Fenlis().sslInitLib(), 0);
    Route("UserName=acme\r\nPassword=secret\r\nUseKeepAlive=No\r\n" + c.keys);
    const std::string name = "0000900" + std::to_string(n++);
    Entry(name, "+1555123", {"+4917012345"}, Pdu({"+4917012345/TYPE=PLMN"}));
    RouteThreadState& state = State();
    routes::RunRoutePass(state);
    // A case that must not deliver leaves the total as it was, so the expected counts are 0, 1 and
    // 2.
    if (c.delivered) ++sent;
    EXPECT_TRUE(testing_support::WaitFor([&] { return sink_.Messages().size() == sent; }))
        << AllDebug();
    EXPECT_EQ(sink_.Messages().size(), sent);
    routes::EndRouteThreadState(state);
    // An entry that was not delivered would still be queued and go out in the next case's pass,
    // spoiling its count. Removing a file that is already gone is no error.
    std::filesystem::remove(QueueDir() + name + ".MMS");
    std::filesystem::remove(QueueDir() + name + ".INI");
  }
  // Every login went over TLS; the one to an unchecked peer's failed handshake never happened.
  EXPECT_EQ(ReadFile(sink_.dir() / "out/auth_tls.log"), "tls\ntls\n");
  EXPECT_TRUE(rec_.HasDebug("SendCommand: STARTTLS"));
  const std::string all = AllDebug();
  for (const std::string& secret : {Base64Encode("acme"), Base64Encode("secret"), std::string("secret")})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// In SMTP a line of one full stop ends the mail, and the receiver takes one leading full stop off
// a line. The cases cover the start of the text, a line after CRLF, a line that already begins
// with two, a last line without CRLF, and a full stop inside a line, which stays single.
TEST(SmtpText, LinesBeginningWithAFullStopGetASecondOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".\r\n", "..\r\n"},
      {"a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n"},
      {"..x\r\n.y", "...x\r\n..y"},
      {"a.b\r\n", "a.b\r\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DotStuffed(in), out) << in;
}

}  // namespace
