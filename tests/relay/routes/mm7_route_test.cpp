// The MM7 route section against the VASP fixture: request form, the answer table, Digest,
// keep-alive, TLS and reports, each pass run as the route thread runs it.
#include "relay/routes/mm7_route.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "mm7_vasp_peer.h"
#include "queue/vasp_queue_entry.h"
#include "relay/routes/message_id_tracking.h"
#include "relay/routes/route_test_support.h"
#include "route_tls_certificates.h"
#include "runtime/plugin_binding.h"
#include "text/text_encodings.h"

namespace {

using namespace routes;
using route_test::VaspPeer;
using route_test::VaspRequest;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Drives the MM7 route section end to end against a VASP peer on loopback. A test starts the peer,
// writes VASP.INI for route vasp1, queues entries and calls Pass, which runs the route's work
// directly instead of starting a route thread. What was sent is then read from the peer's recorded
// requests, and what the route decided from the entry's ini, the activity lines and the sender
// reports. The order matters: Route needs the port of a running peer, and the first Pass creates
// the thread state. That state is shared by later passes, so the two tests with case tables end
// and drop it between cases.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An m-send-req (or other type) with To and Cc headers, optional extra header bytes and a
// text/plain body; without_content_type leaves the Content-Type field out.
std::string Pdu(const std::vector<std::string>& to, const std::vector<std::string>& cc = {},
                uint8_t type = 0x80, const std::string& extra = "",
                bool without_content_type = false) {
  std::string pdu;
  pdu += static_cast<char>(0x8C);
  pdu += static_cast<char>(type);
  pdu += "\x98T1";
  // The NUL that ends T1 is appended as a char, because += with a string literal stops at the
  // first NUL and would lose it. The addresses below get theirs from a one-character std::string
  // for the same reason.
  pdu += '\0';
  pdu += "\x8D\x90";
  pdu += "\x89\x01\x81";  // From: insert-address-token
  for (const auto& t : to) pdu += "\x97" + t + std::string(1, '\0');
  for (const auto& c : cc) pdu += "\x82" + c + std::string(1, '\0');
  // Extra header bytes have to go in before Content-Type, which is the last header of an MMS PDU:
  // whatever follows its value is taken as the body.
  pdu += extra;
  // The body is left out as well, so the PDU simply ends after its headers.
  if (without_content_type) return pdu;
  pdu += "\x84\x83";
  pdu += "hello";
  return pdu;
}

// Adds the MM7 parts to the common route fixture: the VASP peer, helpers that write its route and
// queue entries, and one thread state for vasp1 that the passes of a test share.
class Mm7RouteTest : public route_test::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    // Route-level failures pause the thread by the retry delay: none in these tests.
    WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nInitRetryDelay=0\r\nInitRetryDelayMax=0\r\n");
    // The file above was written directly to disk, so the ini cache is emptied to keep an earlier
    // read from hiding the zero delays.
    quendal::IniFlushCache();
    // Answers vasp1 whatever the arguments are, so no routing rules have to be set up.
    Services().check_outbound_routing = [](auto, auto, auto) { return std::string("vasp1"); };
    RegisterRouteSection(RouteProtocol::kMM7, MakeMm7RouteSection());
  }
  void TearDown() override {
    // The state is ended while the MM7 section is still registered and the base fixture still
    // stands, and only then are those taken down. It is null in a test that has just reset it.
    if (state_) EndRouteThreadState(*state_);
    RegisterRouteSection(RouteProtocol::kMM7, nullptr);
    RouteFixture::TearDown();
  }

  // A non-empty script is saved and handed over with --script, one JSON reply per line. Without a
  // script, or once it is used up, the peer gives its default answer, an accepting StatusCode
  // 1000. Pass further command-line switches of the peer in options.
  bool StartVasp(const std::vector<std::string>& options, const std::string& script = "") {
    std::vector<std::string> all = options;
    if (!script.empty()) {
      WriteFile(home_ / "script.jsonl", script);
      all.push_back("--script");
      all.push_back(home_ / "script.jsonl");
    }
    return vasp_.Start(home_ / "vasp", all);
  }

  // VASP.INI of route "vasp1" posting to the fixture's path, with more [VASP] lines.
  void Route(const std::string& more = "", const std::string& path = "/mm7/submit",
             bool tls = false) {
    // The text ends inside [VASP], so more can add keys there or open a section of its own, as the
    // [AdditionalSettings] test does. An empty path leaves the URL at host:port without a slash.
    std::string text = "[VASP]\r\nProtocol=MM7\r\nServer=" + std::string(tls ? "https" : "http") +
                       "://127.0.0.1:" + std::to_string(vasp_.port()) + path + "\r\n" + more;
    WriteRoute("vasp1", text.c_str());
  }

  // The message id is mid- plus the name, which the report and tracking tests rely on, as in
  // mid-D1. The recipients are the queue's own list and need not agree with the To and Cc headers
  // inside pdu; the route has to reconcile the two.
  void Entry(const std::string& name, const std::vector<std::string>& recipients,
             const std::string& pdu, const std::string& sender = "+4911") {
    WriteEntry(name, BuildVaspQueueIni("mid-" + name, sender, recipients), pdu);
  }

  // Made on first use, so that VASP.INI is already in place when the throttle is opened. Later
  // passes get the same object until a test resets state_.
  RouteThreadState& State() {
    if (!state_) {
      state_ = std::make_unique<RouteThreadState>();
      state_->route = "vasp1";
      state_->throttle = OpenRouteThrottle("vasp1");
    }
    return *state_;
  }
  // When this returns, the entry's ini and the recorded activity can be checked at once. The peer
  // keeps its own records, so tests wait for those with WaitForCount.
  int Pass() { return RunRoutePass(State()); }

  // Joins the lines into one string while holding the recorder's mutex, so callers can search the
  // copy without locking. Don't call it with that mutex already held.
  std::string Debug() {
    std::lock_guard lock(rec_.mutex);
    std::string all;
    for (const auto& d : rec_.debug) all += d + "\n";
    return all;
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(rec_.mutex);
    return rec_.reports;
  }

  VaspPeer vasp_;
  std::unique_ptr<RouteThreadState> state_;
};

TEST_F(Mm7RouteTest, RequestFormAddressesAndDelivery) {
  ASSERT_TRUE(StartVasp({})) << vasp_.Output();
  std::atomic<uint32_t> vasp_counter{0}, daily_counter{0};
  // Both hooks add up n, so the totals of 4 below hold whether the route reports its recipients in
  // one call or in several.
  Services().increment_stats_counter = [&](int, uint32_t n) { vasp_counter += n; };
  Services().add_named_daily_counter = [&](std::string_view, uint32_t n) { daily_counter += n; };
  Route();
  // The addresses cover the forms the route must tell apart: digits without a plus become
  // ShortCode, a leading plus gives Number, and an @ gives RFC2822Address. The & and < in two of
  // them check the XML escaping.
  Entry("E1", {"123456", "+1234567", "a@b&c.com", "1<2"},
        Pdu({"123456/TYPE=PLMN", "+1234567/TYPE=PLMN", "a@b&c.com", "1<2/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(1));
  VaspRequest r = vasp_.Request(1);
  const std::string port = std::to_string(vasp_.port());
  EXPECT_TRUE(r.head.starts_with("POST /mm7/submit HTTP/1.1\r\n")) << r.head;
  EXPECT_TRUE(Has(r.head, "\r\nHost: 127.0.0.1:" + port + "\r\n")) << r.head;
  EXPECT_TRUE(Has(r.head, "\r\nSOAPAction: \"\"\r\n"));
  EXPECT_TRUE(Has(r.head, "\r\nContent-Type: multipart/related; boundary=\"---mime-boundary-"));
  EXPECT_TRUE(Has(r.head, "\"; type=\"text/xml\"; start=\"<mm7_msg>\"\r\n"));
  EXPECT_FALSE(Has(r.head, "Authorization")) << "no UserName, no credentials";
  // The peer's own byte count is compared with the recorded body, so the content checks below work
  // on a complete body.
  EXPECT_EQ(std::to_string(r.body.size()), r.Meta("body_size"));
  for (const char* part :
       {"<MM7Version>5.5.0</MM7Version>", "<ShortCode>123456</ShortCode>",
        "<Number>+1234567</Number>", "<RFC2822Address>a@b&amp;c.com</RFC2822Address>",
        "<ShortCode>1&lt;2</ShortCode>", "<SenderAddress><Number>+4911</Number></SenderAddress>",
        "Content-ID: <mm7_msg>", "Content-ID: <mms_cid>", "hello",
        "xmlns=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2\""})
    EXPECT_TRUE(Has(r.body, part)) << part << "\n" << r.body;
  // The raw form must be missing altogether, since a single unescaped < would break the XML.
  EXPECT_FALSE(Has(r.body, "1<2"));
  // Each recipient delivered: one OK line each, the lines gone, the counters told n.
  EXPECT_EQ(4u, rec_.CountActivity(",OK,E1"));
  EXPECT_EQ(4u, vasp_counter.load());
  EXPECT_EQ(4u, daily_counter.load());
  // Delivered recipients are taken out of the entry, so a later pass cannot send to them again.
  EXPECT_FALSE(Has(IniOf("E1"), "Recip1=")) << IniOf("E1");
}

TEST_F(Mm7RouteTest, ServerWithoutPathAndLegacySchemaForms) {
  ASSERT_TRUE(StartVasp({})) << vasp_.Output();
  // host:port without a path posts "/"; REL-5-MM7-1-1 drops the "+" and the sender element.
  Route(
      "MM7Schema=http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-1\r\n"
      "StripWhiteSpace=Yes\r\nVASPID=a<b\r\n",
      "");
  Entry("E1", {"+1234567"}, Pdu({"+1234567/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(1));
  VaspRequest r = vasp_.Request(1);
  EXPECT_TRUE(r.head.starts_with("POST / HTTP/1.1\r\n")) << r.head;
  EXPECT_TRUE(Has(r.body, "<Number>1234567</Number>")) << r.body;
  EXPECT_TRUE(Has(r.body, "<SenderAddress>4911</SenderAddress>")) << r.body;
  EXPECT_TRUE(Has(r.body, "<VASPID>a&lt;b</VASPID>"));
  // The envelope has no line break; the MIME part headers keep theirs.
  size_t start = r.body.find("<?xml");
  size_t stop = r.body.find("</env:Envelope>");
  // Both marks are asserted before the cut because substr throws when start is npos. The cut stops
  // before the closing tag, so line breaks that belong to the MIME framing after the envelope do
  // not count.
  ASSERT_NE(std::string::npos, start);
  ASSERT_NE(std::string::npos, stop);
  std::string envelope = r.body.substr(start, stop - start);
  EXPECT_EQ(std::string::npos, envelope.find_first_of("\r\n")) << envelope;
  EXPECT_TRUE(Has(r.body, "Content-Type: text/xml; charset=utf-8\r\nContent-ID: <mm7_msg>\r\n"));
}

// The queue holds +222 and +333, while the headers name +111 in To and +222 in Cc. So +111 is
// shown but not addressed and gets displayOnly, +222 is a real Cc recipient, and +333, found in no
// header, becomes Bcc.
TEST_F(Mm7RouteTest, ToAndCcRolesShowTheOtherRecipientsAsDisplayOnly) {
  ASSERT_TRUE(StartVasp({})) << vasp_.Output();
  Route("[AdditionalSettings]\r\nLinkedID=x&y\r\nEmpty=\r\nbad name=1\r\n");
  Entry("E1", {"+222", "+333"}, Pdu({"+111/TYPE=PLMN"}, {"+222/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(1));
  const std::string body = vasp_.Request(1).body;
  EXPECT_TRUE(Has(body, "<To>\r\n<Number displayOnly=\"true\">+111</Number>\r\n</To>")) << body;
  EXPECT_TRUE(Has(body, "<Cc>\r\n<Number>+222</Number>\r\n</Cc>")) << body;
  EXPECT_TRUE(Has(body, "<Bcc>\r\n<Number>+333</Number>\r\n</Bcc>")) << body;
  // Each additional setting becomes an element at the end of SubmitReq, in ini order. An empty
  // value gives an empty element, and a key with a space is skipped because it cannot be an XML
  // element name.
  EXPECT_TRUE(Has(body, "<LinkedID>x&amp;y</LinkedID>\r\n<Empty/>\r\n</SubmitReq>")) << body;
  EXPECT_FALSE(Has(body, "bad name"));
}

// One scripted answer each, and what the entry shows after the pass.
TEST_F(Mm7RouteTest, AnswerTable) {
  // The outcomes come in three kinds. Success removes the recipient silently, a final failure
  // removes it and sends the sender one report, and a temporary failure keeps it and stores the
  // reason in LastErrorInfo.
  struct Case {
    const char* reply;
    const char* activity;  // in the entry's activity line, empty for none
    bool recipient_stays;
    const char* error;   // in [Routing] LastErrorInfo, empty for none
    const char* report;  // the sender's report, empty for none
  };
  // A message id in the answer outweighs its status code: 4004 with r-1 counts as delivered, 4004
  // without an id is final. A body with no StatusCode is final too and logs an empty code, hence
  // the comma straight after the equals sign. Code 2001 and HTTP status 500 are kept for a retry.
  const Case cases[] = {
      {R"({"status_code": "4004", "message_id": "r-1"})", ",OK,", false, "", ""},
      {R"({"status_code": "2001"})", "", true, "MM7 Retry Pending - MM7 returned StatusCode=2001",
       ""},
      {R"({"status_code": "4004", "status_text": "No such user"})",
       "FAILED - MM7 returned StatusCode=4004;StatusText=\"No such user\"", false, "",
       "+1234567/TYPE=PLMN,Rejected,No such user"},
      {R"({"body": "<x/>"})", "FAILED - MM7 returned StatusCode=,", false, "",
       "+1234567/TYPE=PLMN,Rejected,"},
      {R"({"status": 500, "reason": "Broken", "body": "no"})", "", true,
       "MM7 - got unknown response - HTTP status - 500 Broken", ""},
      {R"({"status_code": "1000"})", ",OK,", false, "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Every case gets a fresh peer with its own output directory, so WaitForCount(1) cannot be met
    // by the record of an earlier case.
    vasp_.Stop();
    ++n;
    // The comma expression writes the script while the argument list is being built, so the file
    // is there before the peer starts and reads it.
    ASSERT_TRUE(vasp_.Start(home_ / ("vasp" + std::to_string(n)),
                            {"--script", (WriteFile(home_ / "s.jsonl", std::string(c.reply) + "\n"),
                                          home_ / "s.jsonl")}))
        << vasp_.Output();
    // Written anew for each case, as the restarted peer may listen on another port.
    Route();
    const std::string name = "A" + std::to_string(n);
    {
      std::lock_guard lock(rec_.mutex);
      rec_.activity.clear();
      rec_.reports.clear();
    }
    Entry(name, {"+1234567"}, Pdu({"+1234567/TYPE=PLMN"}));
    Pass();
    ASSERT_TRUE(vasp_.WaitForCount(1));
    const std::string ini = IniOf(name);
    EXPECT_EQ(c.recipient_stays, Has(ini, "Recip1")) << ini;
    if (*c.error) {
      EXPECT_TRUE(Has(ini, c.error)) << ini;
    }
    // Starts as true when the case names no activity text, so those rows do not depend on what the
    // route logs.
    bool logged = !*c.activity;
    for (const auto& a : rec_.Activity()) logged = logged || Has(a, c.activity);
    EXPECT_TRUE(logged) << c.activity;
    std::vector<std::string> reports = Reports();
    if (*c.report) {
      ASSERT_EQ(1u, reports.size());
      EXPECT_EQ(c.report, reports[0]);
    } else {
      EXPECT_TRUE(reports.empty());
    }
    // Ending and dropping the state keeps anything bound to the stopped peer, such as a kept
    // connection, out of the next case.
    if (state_) EndRouteThreadState(*state_);
    state_.reset();
  }
}

// The script holds one reply, so only the first request, with both recipients, is answered 3003.
// The route reacts by writing MaxRecips=1 into its own VASP.INI, and the next pass needs two
// requests, which makes three in all.
TEST_F(Mm7RouteTest, StatusCode3003SetsOneRecipientPerRequest) {
  ASSERT_TRUE(StartVasp({}, R"({"status_code": "3003"})"
                            "\n"))
      << vasp_.Output();
  Route();
  Entry("E1", {"+1234567", "+7654321"}, Pdu({"+1234567/TYPE=PLMN", "+7654321/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(1));
  // Flushed so that the check reads the value from the file and not from an older cached copy.
  quendal::IniFlushCache();
  EXPECT_EQ("1", quendal::IniGetString(GetRouteIniPath("vasp1"), "VASP", "MaxRecips", ""));
  // The retry is due at once with the default schedule's first step passed.
  now_ += 3600;
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(3));
  // The other recipient is only shown (displayOnly) in each request.
  EXPECT_TRUE(Has(vasp_.Request(2).body, "<Number>+1234567</Number>"));
  // A recipient that is only shown carries the displayOnly attribute, so the plain Number element
  // is absent although the address itself may be in the body.
  EXPECT_FALSE(Has(vasp_.Request(2).body, "<Number>+7654321</Number>"));
  EXPECT_TRUE(Has(vasp_.Request(3).body, "<Number>+7654321</Number>"));
  EXPECT_FALSE(Has(vasp_.Request(3).body, "<Number>+1234567</Number>"));
}

TEST_F(Mm7RouteTest, SilencePastHttpTimeoutIsATimeout) {
  ASSERT_TRUE(StartVasp({}, R"({"hang": true})"
                            "\n"))
      << vasp_.Output();
  // One second keeps the test short; the peer never answers, so the route has to give up by
  // itself. The recipient must stay in the entry, because a timeout is not a final result.
  Route("HttpTimeout=1\r\n");
  Entry("E1", {"+1234567"}, Pdu({"+1234567/TYPE=PLMN"}));
  Pass();
  EXPECT_TRUE(Has(IniOf("E1"), "MM7 - timeout waiting for response")) << IniOf("E1");
  EXPECT_TRUE(Has(IniOf("E1"), "Recip1"));
}

TEST_F(Mm7RouteTest, MessageWithoutContentTypeIsRejectedWithoutAConnection) {
  ASSERT_TRUE(StartVasp({})) << vasp_.Output();
  Route();
  // The last argument leaves out Content-Type, so the entry is refused while it is being prepared.
  Entry("E1", {"+1234567"}, Pdu({"+1234567/TYPE=PLMN"}, {}, 0x80, "", true));
  Pass();
  std::vector<std::string> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ("+1234567/TYPE=PLMN,Rejected,Invalid Message Format", reports[0]);
  EXPECT_EQ(1u, rec_.CountActivity("MMSOUT,VASP:vasp1,+4911/TYPE=PLMN,+1234567,FAILED,E1.MMS"));
  // Zero requests alone would also fit a connection that was opened and left unused, so the
  // connection log is checked as well.
  EXPECT_EQ(0u, vasp_.Count());
  EXPECT_FALSE(Has(vasp_.Connections(), "open"));
}

TEST_F(Mm7RouteTest, ReportsGoToTheVaspOrAreDropped) {
  ASSERT_TRUE(StartVasp({})) << vasp_.Output();
  Route();
  // m-delivery-ind with X-Mms-Status Retrieved.
  Entry("D1", {"+1234567"}, Pdu({"+1234567/TYPE=PLMN"}, {}, 0x86, "\x95\x81"));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(1));
  // For a report the roles are turned round: the entry's sender +4911 is the one who received the
  // message, so it appears as Recipient, and MessageID is the id stored with the entry.
  VaspRequest r = vasp_.Request(1);
  // A report has no message content to attach, so it goes out as plain XML and not as
  // multipart/related.
  EXPECT_TRUE(Has(r.head, "Content-Type: text/xml; charset=utf-8\r\n"));
  for (const char* part : {"<DeliveryReportReq", "<MessageID>mid-D1</MessageID>",
                           "<Recipient>\r\n<Number>+4911</Number>\r\n</Recipient>",
                           "<MMStatus>Retrieved</MMStatus>", "<Date>"})
    EXPECT_TRUE(Has(r.body, part)) << part << "\n" << r.body;
  EXPECT_EQ(1u, rec_.CountActivity(
                    "MMSOUT-DeliveryReport,VASP:vasp1,+4911/TYPE=PLMN,+1234567,OK,D1.MMS"));
  // A read report is sent, then one is dropped with DisableDeliveryReport.
  Entry("R1", {"+1234567"}, Pdu({"+1234567/TYPE=PLMN"}, {}, 0x88, "\x9B\x80"));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(2));
  EXPECT_TRUE(Has(vasp_.Request(2).body, "<MMStatus>Read</MMStatus>"));
  EXPECT_EQ(1u,
            rec_.CountActivity("MMSOUT-ReadReport,VASP:vasp1,+4911/TYPE=PLMN,+1234567,OK,R1.MMS"));
  // Only the ini changes here and the thread state is kept, so this also checks that a running
  // route picks up the new key on its next pass.
  Route("DisableDeliveryReport=Yes\r\n");
  Entry("R2", {"+1234567"}, Pdu({"+1234567/TYPE=PLMN"}, {}, 0x88, "\x9B\x80"));
  Pass();
  // DisableDeliveryReport stops read reports too. The entry is logged as FAILED although nothing
  // was sent.
  EXPECT_EQ(1u, rec_.CountActivity(
                    "MMSOUT-ReadReport,VASP:vasp1,+4911/TYPE=PLMN,+1234567,FAILED,R2.MMS,16"));
  EXPECT_EQ(2u, vasp_.Count()) << "the dropped report made no request";
}

TEST_F(Mm7RouteTest, AcceptedSubmissionAskingForAReportIsRecorded) {
  ASSERT_TRUE(StartVasp({})) << vasp_.Output();
  Route();
  // E1 carries the extra header that asks for a delivery report and E2 does not, so only E1's
  // remote id is worth recording.
  Entry("E1", {"+1234567"}, Pdu({"+1234567/TYPE=PLMN"}, {}, 0x80, "\x86\x80"));
  Entry("E2", {"+1234567"}, Pdu({"+1234567/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(2));
  std::string ids[2];
  for (int i = 0; i < 2; ++i) {
    VaspRequest r = vasp_.Request(static_cast<size_t>(i + 1));
    // The test does not assume which entry is sent first. It sorts the ids by request content:
    // index 0 is the one that asked for a report. The peer names its ids after the request number,
    // such as vasp-2 for the second.
    ids[Has(r.body, "<DeliveryReport>true</DeliveryReport>") ? 0 : 1] = "vasp-" + r.Meta("n");
  }
  // The report readers map the remote id back to the local one.
  std::string mapped = ids[0];
  // Replaces the remote id in place, hence the copy; ids[0] is still needed for the lookups below.
  MapRemoteMessageId(mapped);
  EXPECT_EQ("mid-E1", mapped);
  std::string local;
  // The id is kept in the database when the SQL library loads and offers the lookup, otherwise in
  // the tracking files. Each branch asks the store that applies on this machine.
  if (LoadSqlLibrary() && Sarvoq().sqlMMSRemoteIDGet) {
    char found[256] = "";
    EXPECT_EQ(1, Sarvoq().sqlMMSRemoteIDGet(ids[0].c_str(), found, sizeof found));
    EXPECT_STREQ("mid-E1", found);
  } else {
    ASSERT_EQ(1, FindMM7MessageIDTracking(ids[0], local)) << ids[0];
    EXPECT_EQ("mid-E1", local);
    local.clear();
    EXPECT_EQ(0, FindMM7MessageIDTracking(ids[1], local)) << "no report asked, none recorded";
  }
}

TEST_F(Mm7RouteTest, DigestChallengeIsAnsweredAndCounted) {
  ASSERT_TRUE(StartVasp({"--digest", "u:secret-pw", "--realm", "r", "--nonce", "n1", "--opaque",
                         "o", "--qop", "auth,auth-int"}))
      << vasp_.Output();
  Route("UserName=u\r\nPassword=secret-pw\r\n");
  // Ten entries make eleven requests: the first goes out with Basic and gets the 401, is repeated
  // with Digest, and the other nine use the stored challenge straight away without another 401.
  for (int i = 1; i <= 10; ++i)
    Entry("E" + std::to_string(i), {"+1234567"}, Pdu({"+1234567/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(11)) << vasp_.Count();
  VaspRequest first = vasp_.Request(1);
  EXPECT_EQ("basic", first.Meta("auth"));
  EXPECT_EQ("401", first.Meta("status"));
  VaspRequest second = vasp_.Request(2);
  EXPECT_EQ("digest", second.Meta("auth"));
  EXPECT_EQ("yes", second.Meta("auth_ok")) << second.Meta("auth_reason");
  EXPECT_EQ("/mm7/submit", second.Meta("uri"));
  EXPECT_EQ("auth", second.Meta("qop"));
  EXPECT_EQ("00000001", second.Meta("nc"));
  // The count is written as eight hexadecimal digits, so the tenth use of the nonce is 0000000a
  // and not 00000010.
  VaspRequest tenth = vasp_.Request(11);  // the tenth answered with this nonce
  EXPECT_EQ("0000000a", tenth.Meta("nc"));
  EXPECT_EQ("yes", tenth.Meta("auth_ok"));
  EXPECT_EQ(10u, rec_.CountActivity(",OK,"));
  // Neither the password, its Basic token nor a Digest response reaches the debug log.
  const std::string debug = Debug();
  EXPECT_FALSE(Has(debug, "secret-pw"));
  EXPECT_FALSE(Has(debug, Base64Encode("u:secret-pw")));
  // Request 1 is left out because it carried Basic. The offset of 10 skips the text response=" and
  // the next 32 characters are the MD5 digest in hex.
  for (size_t i = 2; i <= 11; ++i) {
    const std::string head = vasp_.Request(i).head;
    size_t at = head.find("response=\"");
    ASSERT_NE(std::string::npos, at);
    EXPECT_FALSE(Has(debug, head.substr(at + 10, 32)));
  }
}

TEST_F(Mm7RouteTest, DigestWithoutQopAndFromAProxy) {
  for (bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "proxy" : "server");
    vasp_.Stop();
    std::vector<std::string> options = {"--digest", "u:p", "--realm", "r",
                                        "--nonce",  "n2",  "--no-qop"};
    if (proxy) options.push_back("--proxy");
    ASSERT_TRUE(vasp_.Start(home_ / (proxy ? "vp" : "vs"), options)) << vasp_.Output();
    // The challenge stored by the first round has to go, or the second round would open with
    // Digest and never see its own challenge.
    std::filesystem::remove(home_ / "VASPOUT/vasp1/DIGEST.INI");
    Route("UserName=u\r\nPassword=p\r\n");
    Entry(proxy ? "P1" : "S1", {"+1234567"}, Pdu({"+1234567/TYPE=PLMN"}));
    Pass();
    ASSERT_TRUE(vasp_.WaitForCount(2));
    VaspRequest r = vasp_.Request(2);
    EXPECT_EQ("yes", r.Meta("auth_ok")) << r.Meta("auth_reason");
    EXPECT_TRUE(
        Has(r.head, proxy ? "\r\nProxy-Authorization: Digest " : "\r\nAuthorization: Digest "))
        << r.head;
    // The nc and cnonce fields belong to qop, so without a qop in the challenge they must both be
    // absent.
    EXPECT_FALSE(Has(r.head, "nc=")) << r.head;
    EXPECT_FALSE(Has(r.head, "cnonce="));
    // The challenge had no opaque value, yet the field is still sent, empty and as the last one in
    // the header.
    EXPECT_TRUE(Has(r.head, "opaque=\"\"\r\n")) << r.head;
  }
}

TEST_F(Mm7RouteTest, SecondRejectionForgetsTheChallenge) {
  // Wrong password: the Digest retry is rejected too; DIGEST.INI goes and the route pauses.
  ASSERT_TRUE(StartVasp({"--digest", "u:right", "--realm", "r", "--nonce", "n3"}))
      << vasp_.Output();
  Route("UserName=u\r\nPassword=wrong\r\n");
  Entry("E1", {"+1234567"}, Pdu({"+1234567/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(2));
  // Exactly two: one Basic and one Digest attempt. More would mean that the route keeps repeating
  // a password the server has refused.
  EXPECT_EQ(2u, vasp_.Count());
  EXPECT_TRUE(Has(IniOf("E1"), "Recip1"));
  // Without the stored challenge, a later attempt starts over instead of reusing one that has just
  // failed.
  EXPECT_FALSE(testing_support::Exists(home_ / "VASPOUT/vasp1/DIGEST.INI"));
  bool logged = false;
  for (const auto& a : rec_.Activity())
    logged = logged || Has(a, "Retry Pending - MM7 - got authorization failure");
  EXPECT_TRUE(logged);
}

TEST_F(Mm7RouteTest, KeepAliveSharesAConnectionAndReplacesADroppedOne) {
  // The five replies are: HTTP/1.0 with Keep-Alive, default, close after answering, HTTP/1.0
  // without Keep-Alive, default. So requests 1 to 3 share one connection, 4 gets a second and 5 a
  // third.
  ASSERT_TRUE(StartVasp({}, R"({"version": "HTTP/1.0", "headers": {"Connection": "Keep-Alive"}})"
                            "\n{}\n{\"close_after\": true}\n{\"version\": \"HTTP/1.0\"}\n{}\n"))
      << vasp_.Output();
  Route();
  Entry("E1", {"+1000001"}, Pdu({"+1000001/TYPE=PLMN"}));
  Entry("E2", {"+1000002"}, Pdu({"+1000002/TYPE=PLMN"}));
  Entry("E3", {"+1000003"}, Pdu({"+1000003/TYPE=PLMN"}));
  Entry("E4", {"+1000004"}, Pdu({"+1000004/TYPE=PLMN"}));
  Entry("E5", {"+1000005"}, Pdu({"+1000005/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(5));
  std::vector<std::string> c;
  for (size_t i = 1; i <= 5; ++i) c.push_back(vasp_.Request(i).Meta("connection"));
  EXPECT_EQ(c[0], c[1]) << "an HTTP/1.0 answer with Keep-Alive keeps the connection";
  EXPECT_EQ(c[1], c[2]);
  EXPECT_NE(c[2], c[3]) << "the peer closed after the third answer";
  EXPECT_NE(c[3], c[4]) << "an HTTP/1.0 answer without Keep-Alive closes";
  EXPECT_TRUE(Has(Debug(), "Re-using keep-alive connection"));
  EXPECT_EQ(5u, rec_.CountActivity(",OK,"));
  // The dropped connection was replaced in the same pass without using up an attempt.
  for (const char* name : {"E1", "E2", "E3", "E4", "E5"}) {
    EXPECT_FALSE(Has(IniOf(name), "Recip1=")) << name;
    EXPECT_FALSE(Has(IniOf(name), "RetryCount")) << name;
  }
}

TEST_F(Mm7RouteTest, UseKeepAliveNoAsksToClose) {
  ASSERT_TRUE(StartVasp({})) << vasp_.Output();
  Route("UseKeepAlive=No\r\n");
  Entry("E1", {"+1000001"}, Pdu({"+1000001/TYPE=PLMN"}));
  Entry("E2", {"+1000002"}, Pdu({"+1000002/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(2));
  // The route announces the close in its request, and the differing connection numbers show that
  // the second entry did open a new one.
  EXPECT_TRUE(Has(vasp_.Request(1).head, "\r\nConnection: close\r\n"));
  EXPECT_NE(vasp_.Request(1).Meta("connection"), vasp_.Request(2).Meta("connection"));
}

class Mm7RouteTlsTest : public Mm7RouteTest {
 protected:
  // A fatal failure or a skip raised here keeps the test body from running, so the tests can count
  // on having certificates and the SSL library.
  void SetUp() override {
    Mm7RouteTest::SetUp();
    certs_ = route_test::SharedTestCertificates();
    ASSERT_FALSE(certs_.empty()) << "openssl could not make the test certificates";
    if (!SslAvailable() || !Fenlis().sslInitSession) GTEST_SKIP() << "no libFenlis.so";
  }
  std::string certs_;
  // As a member with an initializer it is set while the test object is constructed, so the
  // variable is already in place when SetUp looks for the library.
  testing_support::ScopedEnv program_dir_{"ZORVAT_PROGRAM_DIR", testing_support::TestBinDir()};
};

TEST_F(Mm7RouteTlsTest, VerifiedTlsDeliversAndBadCertificatesSendNothing) {
  struct Case {
    const char* dir;
    const char* more;
    bool delivers;
  };
  // Switching off SSLVerifyPeer lets the same untrusted certificate through that fails in the
  // second row, which shows that verification was the cause there.
  const Case cases[] = {
      {"", "", true},
      {"other/", "", false},  // a certificate the test does not trust
      {"wrong/", "", false},  // trusted, but issued for another host
      {"other/", "SSLVerifyPeer=No\r\n", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + c.more);
    ++n;
    vasp_.Stop();
    const std::string dir = certs_ + c.dir;
    ASSERT_TRUE(vasp_.Start(home_ / ("tls" + std::to_string(n)),
                            {"--tls", dir + "cert.pem", dir + "key.pem", "--basic", "u:tls-pw"}))
        << vasp_.Output();
    Route(std::string(c.more) + "UserName=u\r\nPassword=tls-pw\r\n", "/mm7", true);
    const std::string name = "T" + std::to_string(n);
    {
      std::lock_guard lock(rec_.mutex);
      rec_.errors.clear();
    }
    Entry(name, {"+1234567"}, Pdu({"+1234567/TYPE=PLMN"}));
    Pass();
    if (c.delivers) {
      ASSERT_TRUE(vasp_.WaitForCount(1)) << Debug() << vasp_.Connections() << IniOf(name);
      EXPECT_EQ("yes", vasp_.Request(1).Meta("auth_ok"));
      EXPECT_FALSE(Has(IniOf(name), "Recip1="));
    } else {
      // The peer notes the failed handshake on its own time, so the test polls for it instead of
      // reading the log once.
      ASSERT_TRUE(testing_support::WaitFor([&] { return Has(vasp_.Connections(), "tls-error"); }))
          << vasp_.Connections();
      // No request means that the password did not leave either. The recipient stays, as a failed
      // handshake says nothing about the message.
      EXPECT_EQ(0u, vasp_.Count());
      EXPECT_TRUE(Has(IniOf(name), "Recip1"));
      bool paused = false;
      for (const auto& a : rec_.Activity())
        paused = paused || Has(a,
                               "MM7 - unable to negotiate SSL/TLS connection with server "
                               "127.0.0.1:" +
                                   std::to_string(vasp_.port()));
      EXPECT_TRUE(paused);
      std::lock_guard lock(rec_.mutex);
      ASSERT_FALSE(rec_.errors.empty());
      EXPECT_TRUE(Has(rec_.errors.back(), "unable to negotiate SSL/TLS")) << rec_.errors.back();
    }
    if (state_) EndRouteThreadState(*state_);
    state_.reset();
  }
  // The debug lines were not cleared between the cases, so this covers all four.
  EXPECT_FALSE(Has(Debug(), "tls-pw"));
  EXPECT_FALSE(Has(Debug(), Base64Encode("u:tls-pw")));

  // The TLS context lives for the process, so the next case shares this test.
  // A challenge without nonce deletes the stored one; the next request goes out with Basic.
  vasp_.Stop();
  // The script has a single 401 whose Digest challenge names a realm but no nonce. Later requests
  // get the default, accepting answer.
  ASSERT_TRUE(
      vasp_.Start(home_ / "nononce", {"--tls", certs_ + "cert.pem", certs_ + "key.pem", "--script",
                                      (WriteFile(home_ / "s.jsonl",
                                                 "{\"status\": 401, \"headers\": "
                                                 "{\"WWW-Authenticate\": "
                                                 "\"Digest realm=\\\"r\\\"\"}}\n"),
                                       home_ / "s.jsonl")}))
      << vasp_.Output();
  Route("UserName=u\r\nPassword=p\r\n", "/mm7", true);
  // A challenge stored earlier makes the first request Digest.
  WriteFile(home_ / "VASPOUT/vasp1/DIGEST.INI", "[Digest]\r\nrealm=r\r\nnonce=old\r\n");
  Entry("N1", {"+1234567"}, Pdu({"+1234567/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(1));
  EXPECT_TRUE(Has(vasp_.Request(1).head, "\r\nAuthorization: Digest ")) << vasp_.Request(1).head;
  EXPECT_FALSE(testing_support::Exists(home_ / "VASPOUT/vasp1/DIGEST.INI"));
  EXPECT_EQ(1u, vasp_.Count()) << "a challenge without nonce is not retried";
  // No time is added before this pass: the entry is due again at once, and with DIGEST.INI gone
  // the route falls back to Basic.
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(2));
  EXPECT_TRUE(Has(vasp_.Request(2).head, "\r\nAuthorization: Basic ")) << vasp_.Request(2).head;
  EXPECT_FALSE(Has(IniOf("N1"), "Recip1="));
}

}  // namespace
