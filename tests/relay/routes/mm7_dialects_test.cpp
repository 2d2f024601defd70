// The MM7 vendor forms against the VASP fixture (and, for the PHP form post, PHP's own form
// parser through php-cgi): request forms, answer tables and the steps all three share, each
// pass run as the route thread runs it.
#include "relay/routes/mm7_dialects.h"

#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <vector>

#include "mm7_vasp_peer.h"
#include "queue/vasp_queue_entry.h"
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

// An empty part is found in every text, so a caller that passes an empty expectation passes
// without checking anything.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A NUL written inside a plain literal would end the string when it is converted, so the
// terminator of a PDU text value is appended as a counted character.
std::string Nul(const std::string& text) {
  return text + std::string(1, '\0');
}

// One WSP multipart entry (lengths below 128).
std::string Part(const std::string& headers, const std::string& data) {
  // Each length takes one byte, which is why both must stay below 128: from there on the format
  // sets the top bit and uses further bytes. The headers passed in carry their own inner length,
  // as in "\x08\x9E\x85p.jpg" plus NUL, where 8 counts the two bytes, the five of the name and the
  // NUL.
  return std::string(1, static_cast<char>(headers.size())) +
         std::string(1, static_cast<char>(data.size())) + headers + data;
}

// A PDU of the given type with To and Cc headers, extra header bytes and a content: text/plain
// "hello" by default, the parts as a multipart/related when given, none with no_content_type.
std::string Pdu(const std::vector<std::string>& to, const std::vector<std::string>& cc = {},
                const std::string& extra = "", uint8_t type = 0x80,
                const std::vector<std::string>& parts = {}, bool no_content_type = false) {
  // The fixed start is eight bytes: type header at 0 and 1, transaction id T1 with its NUL at 2 to
  // 5, version header at 6 and 7. A test that wants another version overwrites offset 7, so
  // nothing may be inserted ahead of it.
  std::string pdu = "\x8C" + std::string(1, static_cast<char>(type)) + Nul("\x98T1") + "\x8D\x90";
  for (const auto& t : to) pdu += Nul("\x97" + t);
  for (const auto& c : cc) pdu += Nul("\x82" + c);
  pdu += extra;
  // The content type is the last header of a PDU and its content follows directly, so the extra
  // headers go in before this point and leaving here gives a PDU that ends with its headers.
  if (no_content_type) return pdu;
  if (parts.empty()) return pdu + "\x84\x83hello";
  pdu += "\x84\xB3";
  // The count is a single byte as well, so a test can pass at most 127 parts.
  pdu += static_cast<char>(parts.size());
  for (const auto& p : parts) pdu += p;
  return pdu;
}

// True when text has the shape of pattern: '9' stands for a decimal digit, 'F' for an
// upper-case hexadecimal one, any other character for itself.
bool HasShape(std::string_view text, std::string_view pattern) {
  // Equal lengths make this a match of the whole text and keep pattern[i] in range below. An empty
  // text, as BoundaryOf gives for a missing boundary, therefore fails against any real shape.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    // For pattern "9F-", "7A-" matches, while "7a-" fails because lower-case hexadecimal is
    // refused, and "A7-" fails because 'A' is no decimal digit. A pattern can't ask for a literal
    // '9' or 'F'.
    if (pattern[i] == '9'   ? !digit
        : pattern[i] == 'F' ? !(digit || (c >= 'A' && c <= 'F'))
                            : c != pattern[i])
      return false;
  }
  return true;
}

// The boundary parameter of a request head's Content-Type after its media type and the text
// after the boundary's closing quote up to the line end.
std::string BoundaryOf(const std::string& head, const std::string& media_type,
                       std::string* rest = nullptr) {
  // The leading line end ties the match to the start of a header line, and the media type must be
  // followed directly by the boundary parameter, so a head with its parameters in another order
  // gives an empty result.
  const std::string lead = "\r\nContent-Type: " + media_type + "; boundary=\"";
  const size_t at = head.find(lead);
  if (at == std::string::npos) return {};
  const size_t start = at + lead.size();
  const size_t quote = head.find('"', start);
  if (quote == std::string::npos) return {};
  // From a head ending in F"; type="text/xml" this takes ; type="text/xml", and it gives an empty
  // text when the line ends at the quote. When no boundary is found, rest keeps what the caller
  // had in it.
  if (rest) *rest = head.substr(quote + 1, head.find("\r\n", quote) - quote - 1);
  return head.substr(start, quote - start);
}

// The boundary itself starts with three dashes. A delimiter line in the body puts two more in
// front, so five dashes are seen there.
const char* const kBoundaryShape = "---mime-boundary-FFFFFFFF.FFFFFFFF";

// The fixture's login check, the route's settings and the search of the debug log all use this one
// value, so a changed password can't make the log check look for the wrong text.
const char* const kPassword = "Dialect9Secret";

// Each test starts the fixture, writes the route, queues entries, runs passes on its own thread
// and then reads what the fixture received and what the recorder kept. The fixture must be started
// before Route, which writes its port into the route's settings.
class Mm7DialectsTest : public route_test::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nInitRetryDelay=0\r\nInitRetryDelayMax=0\r\n");
    // The settings file was just written behind the cache's back, so cached values are dropped
    // before a route reads them.
    quendal::IniFlushCache();
    // Whatever the recipient, routing names the one route these tests write. The fixed host name
    // below makes the generated ids end in "@relay-a.test", which the tests compare literally.
    Services().check_outbound_routing = [](auto, auto, auto) { return std::string("vasp1"); };
    Services().host_name = [] { return std::string("relay-a.test"); };
    // All three sections are registered for every test, so a test chooses its dialect by the
    // route's settings alone, including settings that ask for two dialects at once.
    RegisterRouteSection(RouteProtocol::kMM7AnnyWay, MakeAnnyWayRouteSection());
    RegisterRouteSection(RouteProtocol::kMM7LogicaCMG, MakeLogicaCmgRouteSection());
    RegisterRouteSection(RouteProtocol::kMM7PHPMultipart, MakePhpFormRouteSection());
  }
  void TearDown() override {
    // The route's state is ended while its sections are still registered. Only then are they taken
    // out, so that the next test begins without them.
    if (state_) EndRouteThreadState(*state_);
    for (RouteProtocol p : {RouteProtocol::kMM7AnnyWay, RouteProtocol::kMM7LogicaCMG,
                            RouteProtocol::kMM7PHPMultipart})
      RegisterRouteSection(p, nullptr);
    RouteFixture::TearDown();
  }

  // The fixture with Basic checks of u and the password, the replies in order, more options.
  bool StartVasp(const std::string& script = "", std::vector<std::string> options = {}) {
    options.insert(options.end(), {"--basic", std::string("u:") + kPassword});
    if (!script.empty()) {
      // The script holds one JSON reply per line, used in order. With an empty script the option
      // is left out and the fixture gives its own answer, a success that names MessageID vasp-1.
      WriteFile(home_ / "script.jsonl", script);
      options.insert(options.end(), {"--script", home_ / "script.jsonl"});
    }
    return vasp_.Start(home_ / "vasp", options);
  }
  // With --php the fixture also hands each request to PHP, and the result is found in its output
  // directory under the request's number, such as 0001.php.
  bool StartPhpVasp(const std::string& script = "") {
    return StartVasp(script, {"--php", std::string(ZORVAT_SOURCE_DIR) +
                                           "/tests/relay/routes/peers/form_dump.php"});
  }

  // VASP.INI of route "vasp1": Protocol MM7 posting to the fixture's /mm7, with more lines.
  void Route(const std::string& more, bool tls = false) {
    // The extra lines come last and still belong to the [VASP] section, so a test can add settings
    // without naming it. Each must end with its own line end.
    const std::string text =
        "[VASP]\r\nProtocol=MM7\r\nServer=" + std::string(tls ? "https" : "http") +
        "://127.0.0.1:" + std::to_string(vasp_.port()) +
        "/mm7\r\nUserName=u\r\nPassword=" + kPassword + "\r\n" + more;
    WriteRoute("vasp1", text.c_str());
    // A changed route starts its thread afresh, as the supervisor would.
    if (state_) EndRouteThreadState(*state_);
    // With the state gone, the next Pass opens a new one and reads the route just written.
    state_.reset();
  }

  // The recipients listed here are those this route has to serve, and they are separate from the
  // addresses in the PDU. A test can let them differ to show which of the two a request takes a
  // value from.
  void Entry(const std::string& name, const std::vector<std::string>& recipients,
             const std::string& pdu, const std::string& sender = "+4911") {
    WriteEntry(name, BuildVaspQueueIni("mid-" + name, sender, recipients), pdu);
  }

  // The state is made on the first call and kept, so later passes go on as the same route thread
  // would. The pass runs on the caller's thread, so the entry files and records can be read once
  // it returns.
  int Pass() {
    if (!state_) {
      state_ = std::make_unique<RouteThreadState>();
      state_->route = "vasp1";
      state_->throttle = OpenRouteThrottle("vasp1");
    }
    return RunRoutePass(*state_);
  }

  // The lines are copied under the recorder's lock and joined with line ends, so a search can't
  // match across two of them.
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
  // Counts of activity lines and reports run over everything recorded so far, so a loop over cases
  // clears them before each one.
  void ClearRecords() {
    std::lock_guard lock(rec_.mutex);
    rec_.activity.clear();
    rec_.reports.clear();
    rec_.debug.clear();
  }
  // Neither the password nor its Basic token reached the debug log.
  void ExpectNoSecretLogged() {
    const std::string debug = Debug();
    EXPECT_FALSE(Has(debug, kPassword));
    // Basic authentication sends the user and password in Base64, which the search for the plain
    // password would miss.
    EXPECT_FALSE(Has(debug, Base64Encode(std::string("u:") + kPassword)));
    // Without this check the two above would also pass on an empty log.
    EXPECT_TRUE(Has(debug, "POST /mm7 HTTP/1.1")) << "the request head is logged";
  }

  VaspPeer vasp_;
  std::unique_ptr<RouteThreadState> state_;
  testing_support::ScopedEnv program_dir_{"ZORVAT_PROGRAM_DIR", testing_support::TestBinDir()};
};

// The text between the first occurrence of from and the next of to.
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  // The result begins with from itself and stops before to, so a comparison has to include the
  // first marker. Without from it is empty, and without to it runs to the end of the text.
  const size_t a = text.find(from);
  if (a == std::string::npos) return {};
  const size_t b = text.find(to, a);
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Both dialects are switched on, and the request must take the SOAP form throughout. The values
// hold "&" and "<", so the fragments below also show the escaping: v&1 becomes v&amp;1 and s<2
// becomes s&lt;2.
TEST_F(Mm7DialectsTest, AnnyWaySubmitRequestWinsOverLogicaCmg) {
  ASSERT_TRUE(StartVasp()) << vasp_.Output();
  Route("AnnyWay=Yes\r\nLogicaCMG=Yes\r\nVASPID=v&1\r\nServiceCode=s<2\r\nReverseCharging=Yes\r\n");
  // Class Advertisement, priority High, a delivery report asked for, a subject with "&".
  Entry("E1", {"12345", "1234567", "+4917012345", "a@b&c.com"},
        Pdu({"12345", "1234567", "+4917012345/TYPE=PLMN"}, {},
            "\x8A\x81\x8F\x82\x86\x80" + Nul("\x96Tom & Jerry")));
  // The entry has one recipient for each address form: 12345 goes out as ShortCode, 1234567 and
  // +4917012345 as Number, a@b&c.com as RFC2822Address. The last is missing from the PDU's To
  // headers, yet it is expected in the request.
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(1));
  const VaspRequest r = vasp_.Request(1);
  EXPECT_EQ("yes", r.Meta("auth_ok")) << r.Meta("auth_reason");
  EXPECT_TRUE(r.head.starts_with("POST /mm7 HTTP/1.1\r\n")) << r.head;
  for (const char* line : {"\r\nSOAPAction: \"\"\r\n", "\r\nConnection: close\r\n",
                           "\"; type=\"text/xml\"; start=\"<mm7_msg>\"\r\n"})
    EXPECT_TRUE(Has(r.head, line)) << line << "\n" << r.head;
  EXPECT_TRUE(HasShape(BoundaryOf(r.head, "multipart/related"), kBoundaryShape)) << r.head;
  EXPECT_EQ(std::to_string(r.body.size()), r.Meta("body_size"));
  const std::string ns = "//www.3gpp.org/MMS/Rel5/MM7";
  // The fragments run over several elements and their line ends, so they fix the order and spacing
  // of the document as well as its values. Changed white space in the generator fails here, even
  // the two spaces after Transaction-ID.
  for (const std::string& part : std::vector<std::string>{
           "<?xml version='1.0' encoding='UTF-8'?>\r\n<SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\r\n<SOAP-ENV:Header>\r\n",
           "<mm7:Transaction-ID  xmlns:mm7=\"" + ns + "\" SOAP-ENV:mustUnderstand=\"1\">",
           "@relay-a.test\r\n</mm7:Transaction-ID>\r\n",
           "<mm7:submitRequest xmlns=\"" + ns + "\" xmlns:mm7=\"" + ns +
               "\">\r\n<MM7-Version>5.3.0</MM7-Version>\r\n",
           std::string(
               "<SenderIdentification>\r\n<VASPID>v&amp;1</VASPID>\r\n<SenderAddress><Number>"
               "+4911</Number></SenderAddress>\r\n</SenderIdentification>\r\n"),
           std::string("<Recipients>\r\n<To>\r\n<ShortCode>12345</ShortCode>\r\n<Number>1234567</"
                       "Number>\r\n<Number>+4917012345</Number>\r\n<RFC2822Address>a@b&amp;c.com</"
                       "RFC2822Address>\r\n</To>\r\n</Recipients>\r\n"),
           std::string("<ServiceCode>s&lt;2</ServiceCode>\r\n<MessageClass>Advertisement</"
                       "MessageClass>\r\n<Priority>High</Priority>\r\n<DeliveryReport>true</"
                       "DeliveryReport>\r\n<Subject>Tom &amp; Jerry</Subject>\r\n<Reverse-Charging>"
                       "Recipient</Reverse-Charging>\r\n<Content href=\"cid:mms_cid\" />\r\n"
                       "</mm7:submitRequest>\r\n"),
           std::string(
               "Content-Type: text/xml; charset=utf-8\r\nContent-ID: <mm7_msg>\r\n\r\n<?xml"),
           std::string("\r\nContent-Type: text/plain\r\nContent-ID: <mms_cid>\r\n\r\nhello\r\n")})
    EXPECT_TRUE(Has(r.body, part)) << part << "\n" << r.body;
  // Between keeps its first marker, so the shape below repeats it. The id itself is fourteen
  // digits, a dash, eight hexadecimal digits and the host name.
  const std::string id = Between(r.body, "SOAP-ENV:mustUnderstand=\"1\">", "\r\n");
  EXPECT_TRUE(HasShape(id, "SOAP-ENV:mustUnderstand=\"1\">99999999999999-FFFFFFFF@relay-a.test"))
      << id;
  // The fixture's SubmitRsp names MessageID vasp-1: every recipient delivered, the id kept.
  EXPECT_TRUE(rec_.HasDebug("MM7 - got MessageID"));
  EXPECT_TRUE(rec_.HasDebug("Remote message id vasp-1 for mid-E1"));
  // One request carried four recipients, and each gets its own activity line with the size of the
  // whole request body, not a share of it.
  EXPECT_EQ(4u, rec_.CountActivity(",OK,E1.MMS," + r.Meta("body_size")))
      << testing::PrintToString(rec_.Activity());
  EXPECT_FALSE(Has(IniOf("E1"), "Recip1="));
  EXPECT_EQ("1", vasp_.Request(1).Meta("connection"));
  // The fixture notes the close in its own time, possibly after the pass has returned, so this
  // waits instead of looking once.
  EXPECT_TRUE(testing_support::WaitFor([&] { return Has(vasp_.Connections(), "close 1"); }))
      << "the route closes after the answer";
  ExpectNoSecretLogged();
}

// One route setting or sender per case, and what the SOAP document then holds and leaves out.
TEST_F(Mm7DialectsTest, AnnyWayAddressClassAndWhiteSpaceForms) {
  struct Case {
    const char* more;
    std::string sender;
    std::string extra;  // PDU header bytes
    std::vector<std::string> has, lacks;
  };
  // This schema changes the address forms: the sender stands directly in SenderAddress without a
  // Number element, and +4917012345 goes out as 4917012345, without its plus sign.
  const std::string rel11 =
      "MM7Schema=http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-1\r\n";
  // The next cases cover a "VASP:" sender, which gives no SenderAddress, and the message class.
  // The route's MessageClass replaces the class in the PDU, "none" in any case of letters drops
  // the element, and with no setting the PDU's own class is sent. The last case puts the
  // recipients in Bcc instead of To.
  const std::vector<Case> cases = {
      {rel11.c_str(),
       "+4911",
       "",
       {"<SenderAddress>+4911</SenderAddress>\r\n", "<Number>4917012345</Number>\r\n",
        "<ShortCode>12345</ShortCode>"},
       {"/TYPE", "<Number>+4917012345"}},
      {"VASPID=V1\r\nVASID=S1\r\n",
       "VASP:acme",
       "",
       {"<SenderIdentification>\r\n<VASPID>V1</VASPID>\r\n<VASID>S1</VASID>\r\n"
        "</SenderIdentification>\r\n"},
       {"SenderAddress"}},
      {"MessageClass=Informational\r\n",
       "+4911",
       "\x8A\x81",
       {"<MessageClass>Informational</MessageClass>\r\n"},
       {"Advertisement"}},
      {"MessageClass=nOnE\r\n", "+4911", "\x8A\x81", {"<Subject>"}, {"MessageClass"}},
      {"", "+4911", "\x8A\x81", {"<MessageClass>Advertisement</MessageClass>\r\n"}, {}},
      {"ForceBCC=Yes\r\nStripWhiteSpace=Yes\r\n",
       "a&b@example.com",
       "",
       {"<Recipients><Bcc><ShortCode>12345</ShortCode>",
        "<SenderAddress><RFC2822Address>a&amp;b@example.com</RFC2822Address></SenderAddress>",
        "Content-Type: text/xml; charset=utf-8\r\nContent-ID: <mm7_msg>\r\n\r\n<?xml",
        "</SOAP-ENV:Envelope>\r\n--"},
       {"<To>"}},
  };
  ASSERT_TRUE(StartVasp()) << vasp_.Output();
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.more) + " " + c.sender);
    ++n;
    // The fixture keeps running while the route is rewritten, so the nth case is the fixture's nth
    // request.
    Route(std::string("AnnyWay=Yes\r\n") + c.more);
    const std::string name = "C" + std::to_string(n);
    Entry(name, {"12345", "+4917012345"}, Pdu({"12345", "+4917012345/TYPE=PLMN"}, {}, c.extra),
          c.sender);
    Pass();
    ASSERT_TRUE(vasp_.WaitForCount(n));
    const std::string body = vasp_.Request(n).body;
    // Expected fragments are looked for in the whole body, since some are MIME headers. Unwanted
    // ones are looked for in the envelope alone, so the other parts can't cause a false match.
    const std::string soap = Between(body, "<?xml", "</SOAP-ENV:Envelope>");
    for (const std::string& part : c.has) EXPECT_TRUE(Has(body, part)) << part << "\n" << body;
    for (const std::string& part : c.lacks) EXPECT_FALSE(Has(soap, part)) << part << "\n" << soap;
    // Stripping applies inside the SOAP document. The MIME headers and the line end after the
    // envelope must keep their CR LF, which the case's own fragments demand.
    if (Has(c.more, "StripWhiteSpace")) {
      EXPECT_EQ(std::string::npos, soap.find_first_of("\r\n")) << soap;
    }
  }
}

// One scripted answer per case, in order, and what the entry shows afterwards.
TEST_F(Mm7DialectsTest, AnnyWayAnswerTable) {
  struct Case {
    const char* answer;    // the SOAP body, or a whole reply with "{"
    const char* activity;  // in an activity line of the entry, empty for none
    bool stays;
    const char* error;   // in LastErrorInfo, empty for none
    const char* report;  // the sender's report, empty for none
  };
  // Statuses 1000 and 4000 deliver, with or without a message id and under either set of element
  // names. 2001, 4007 and HTTP 500 keep the recipient for a retry, while 3001 and 4004 refuse it
  // and report to the sender. The report takes Request-Status-Text or Status-Text, and the
  // activity line takes StatusText and Details. The first answer leaves submitResponse unclosed,
  // so reading must not depend on well-formed XML.
  const Case cases[] = {
      {"<mm7:submitResponse><Request-Status>1000</Request-Status><Message-ID>r-1</Message-ID>",
       ",OK,", false, "", ""},
      {"<MessageID>r-2</MessageID><StatusCode>4000</StatusCode>", ",OK,", false, "", ""},
      {"<Request-Status>2001</Request-Status>", "", true,
       "MM7 Retry Pending - MM7 returned StatusCode=2001", ""},
      {"<Request-Status>3001</Request-Status><Request-Status-Text>No such user</"
       "Request-Status-Text><StatusText>Bad</StatusText><Details>d</Details>",
       ",FAILED - MM7 returned StatusCode=3001;StatusText=\"Bad\";Details=\"d\",", false, "",
       "+1234567/TYPE=PLMN,Rejected,No such user"},
      {"<StatusCode>4004</StatusCode><Status-Text>Gone</Status-Text>",
       ",FAILED - MM7 returned StatusCode=4004,", false, "", "+1234567/TYPE=PLMN,Rejected,Gone"},
      {"<Request-Status>4007</Request-Status>", "", true,
       "MM7 Retry Pending - MM7 returned StatusCode=4007", ""},
      {"<Request-Status>1000</Request-Status>", ",OK,", false, "", ""},
      {"{\"status\": 500, \"reason\": \"Broken\", \"body\": \"no\"}", "", true,
       "MM7 - got unknown response - HTTP Status: 500 Broken", ""},
  };
  std::string script;
  for (const Case& c : cases) {
    // An answer that starts with a brace is already a full reply line, which lets a case set the
    // HTTP status too.
    if (c.answer[0] == '{') {
      script += std::string(c.answer) + "\n";
      continue;
    }
    std::string quoted;
    // The answer becomes a JSON string, which a bare quote would end early.
    for (const char* p = c.answer; *p; ++p)
      quoted += *p == '"' ? std::string("\\\"") : std::string(1, *p);
    script += "{\"body\": \"<env><body>" + quoted + "</body></env>\"}\n";
  }
  ASSERT_TRUE(StartVasp(script)) << vasp_.Output();
  Route("AnnyWay=Yes\r\n");
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ++n;
    // Without this, an activity line or report of an earlier case would be counted for this one.
    ClearRecords();
    const std::string name = "A" + std::to_string(n);
    Entry(name, {"+1234567"}, Pdu({"+1234567/TYPE=PLMN"}));
    Pass();
    ASSERT_TRUE(vasp_.WaitForCount(n));
    const std::string ini = IniOf(name);
    EXPECT_EQ(c.stays, Has(ini, "Recip1")) << ini;
    if (*c.error) {
      EXPECT_TRUE(Has(ini, c.error)) << ini;
    }
    if (*c.activity) {
      EXPECT_EQ(1u, rec_.CountActivity(c.activity)) << testing::PrintToString(rec_.Activity());
    }
    const std::vector<std::string> reports = Reports();
    if (*c.report) {
      ASSERT_EQ(1u, reports.size());
      EXPECT_EQ(c.report, reports[0]);
      EXPECT_FALSE(Has(ini, "LastErrorInfo=FAILED")) << "the error text is cleared";
    } else {
      EXPECT_TRUE(reports.empty()) << reports[0];
    }
    // An entry that stays for a retry would be sent again by the next pass, take the answer meant
    // for the next case and shift the request numbers.
    std::filesystem::remove(QueueDir() + name + ".INI");
    std::filesystem::remove(QueueDir() + name + ".MMS");
  }
}

// The refused batch writes MaxRecips=1 into the route's own settings, so the limit outlasts this
// batch. The requests add up to three: one with both recipients, then one for each.
TEST_F(Mm7DialectsTest, AnnyWayStatus3003SendsOneRecipientPerRequest) {
  ASSERT_TRUE(StartVasp("{\"body\": \"<Request-Status>3003</Request-Status>\"}\n"))
      << vasp_.Output();
  Route("AnnyWay=Yes\r\n");
  Entry("E1", {"+1234567", "+7654321"}, Pdu({"+1234567", "+7654321"}));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(1));
  EXPECT_TRUE(Has(IniOf("E1"), "MM7 - got status code 3003 - multiple recipients not supported"));
  // The value is read from the file as it now stands, not from what was cached before the pass.
  quendal::IniFlushCache();
  EXPECT_EQ("1", quendal::IniGetString(GetRouteIniPath("vasp1"), "VASP", "MaxRecips", ""));
  // The next pass reads the route again and sends one recipient per request.
  now_ += 3600;
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(3));
  EXPECT_TRUE(Has(vasp_.Request(2).body, "<Number>+1234567</Number>"));
  EXPECT_FALSE(Has(vasp_.Request(2).body, "+7654321"));
  EXPECT_TRUE(Has(vasp_.Request(3).body, "<Number>+7654321</Number>"));
  // Each request closes its connection, so the second recipient needs a new one.
  EXPECT_NE(vasp_.Request(2).Meta("connection"), vasp_.Request(3).Meta("connection"));
}

// LogicaCMG and the PHP form are both switched on, and the request must take the LogicaCMG form: a
// PAP document followed by the message as MIME text. MaxRecips=2 lets both recipients share one
// request.
TEST_F(Mm7DialectsTest, LogicaCmgPushMessageAndMimeMessage) {
  ASSERT_TRUE(StartVasp(
      "{\"status\": 202, \"body\": \"<pap><push-response push-id=\\\"p\\\"><response-result "
      "code=\\\"2000\\\" message-id=\\\"X-1\\\" desc=\\\"d\\\"/></push-response></pap>\"}\n"))
      << vasp_.Output();
  Route("LogicaCMG=Yes\r\nPHPMultipartPost=Yes\r\nMaxRecips=2\r\nSupportCC=No\r\n");
  // Version 1.2, a subject with CR LF, a delivery report asked for.
  Entry("E1", {"+111", "+222"},
        Pdu({"+111/TYPE=PLMN", "+222/TYPE=PLMN"}, {}, "\x86\x80" + Nul("\x96one\r\nSubject: two"))
            .replace(7, 1, "\x92"),
        "+4911/TYPE=PLMN");
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(1));
  const VaspRequest r = vasp_.Request(1);
  EXPECT_EQ("yes", r.Meta("auth_ok")) << r.Meta("auth_reason");
  std::string rest;
  EXPECT_TRUE(HasShape(BoundaryOf(r.head, "multipart/related", &rest), kBoundaryShape)) << r.head;
  EXPECT_EQ("; type=\"application/xml\"; start=\"<mm7_msg>\"", rest);
  EXPECT_TRUE(Has(r.head, "\r\nConnection: close\r\n"));
  EXPECT_FALSE(Has(r.head, "SOAPAction"));
  // CR and LF in the subject each become a space, giving "one  Subject: two" on one line, so the
  // text can't start a header of its own. The PDU says version 1.2, but 1.0 is expected in the
  // request. "/TYPE=PLMN" is cut from the sender and the recipients.
  for (const std::string& part :
       {std::string("Content-Type: application/xml\r\nContent-ID: <mm7_msg>\r\n\r\n<?xml "
                    "version=\"1.0\"?>\r\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
                    "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">\r\n<pap>\r\n<push-message "
                    "push-id=\""),
        std::string("@relay-a.test\">\r\n<address address-value=\"+111\"/>\r\n<address "
                    "address-value=\"+222\"/>\r\n</push-message>\r\n</pap>\r\n\r\n--"),
        std::string("\r\nContent-Type: text/plain\r\nMessage-ID: <mid-E1>\r\nFrom: +4911\r\nTo: "
                    "+111\r\nTo: +222\r\nSubject: one  Subject: two\r\nMime-Version: "
                    "1.0\r\nX-Mms-Message-Type: m-send-req\r\nX-Mms-transaction-ID: "),
        std::string("@relay-a.test\r\nX-Mms-MMS-Version: 1.0\r\nX-Mms-Delivery-Report: "
                    "yes\r\n\r\nhello\r\n--")})
    EXPECT_TRUE(Has(r.body, part)) << part << "\n" << r.body;
  EXPECT_TRUE(r.body.ends_with("--\r\n"));
  // The id of the response-result is taken whatever its code.
  EXPECT_TRUE(rec_.HasDebug("MM7 - got MessageID"));
  EXPECT_TRUE(rec_.HasDebug("Remote message id X-1 for mid-E1"));
  EXPECT_EQ(2u, rec_.CountActivity(",OK,E1.MMS," + r.Meta("body_size")));
  ExpectNoSecretLogged();
}

TEST_F(Mm7DialectsTest, LogicaCmgRoleLinesWhiteSpaceAndAnswerWithoutId) {
  // The first answer holds two results, and the id of the first one must be recorded. The second
  // answer has a good code but no message-id.
  ASSERT_TRUE(StartVasp(
      "{\"body\": \"<pap><response-result code=\\\"1000\\\" message-id=\\\"first\\\"/>"
      "<response-result code=\\\"1000\\\" message-id=\\\"second\\\"/></pap>\"}\n"
      "{\"body\": \"<pap><response-result code=\\\"1000\\\" desc=\\\"ok\\\"/></pap>\"}\n"))
      << vasp_.Output();
  Route("LogicaCMG=Yes\r\nStripWhiteSpace=Yes\r\n");
  // To A and B, Cc C; this route carries only C. An empty sender gives no From line.
  Entry("E1", {"+333"}, Pdu({"+111/TYPE=PLMN", "+222/TYPE=PLMN"}, {"+333/TYPE=PLMN"}), "");
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(1));
  std::string body = vasp_.Request(1).body;
  // The To and Cc lines come from the PDU and keep their roles, so +111 and +222 are named
  // although this entry delivers to +333 alone.
  EXPECT_TRUE(Has(body, "\r\nTo: +111\r\nTo: +222\r\nCc: +333\r\nSubject: ")) << body;
  EXPECT_FALSE(Has(body, "From:"));
  const std::string pap = Between(body, "<?xml", "</pap>");
  EXPECT_TRUE(Has(pap, "<pap><push-message push-id=")) << pap;
  EXPECT_EQ(std::string::npos, pap.find_first_of("\r\n")) << pap;
  // Stripping also removes the line end after the closing tag, so a single CR LF is left before
  // the delimiter. Without the setting there are two.
  EXPECT_TRUE(Has(body, "</pap>\r\n--"));
  EXPECT_TRUE(rec_.HasDebug("Remote message id first for mid-E1"));
  EXPECT_EQ(1u, rec_.CountActivity(",+333,OK,E1.MMS"));

  // Without a message-id the batch is refused for good.
  Entry("E2", {"+444"}, Pdu({"+444"}));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(2));
  EXPECT_EQ(1u, rec_.CountActivity(",+444,FAILED,E2.MMS"));
  const std::vector<std::string> reports = Reports();
  // The records were not cleared after the first entry, so a count of one also shows that its
  // delivery caused no report.
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ("+444/TYPE=PLMN,Rejected,Failed", reports[0]);
  // The recipient is gone from the entry, so the refused message is not tried again.
  EXPECT_FALSE(Has(IniOf("E2"), "Recip1="));
}

// The PHP form post as PHP's own parser reads it, with the answers that deliver or retry.
TEST_F(Mm7DialectsTest, PhpFormPostThroughPhpCgi) {
  ASSERT_TRUE(
      StartPhpVasp("{\"status\": 204, \"body\": \"\"}\n"
                   "{}\n"
                   "{}\n"
                   "{\"status\": 302, \"reason\": \"Found\", \"headers\": "
                   "{\"Location\": \"/x\"}, \"body\": \"\"}\n"))
      << vasp_.Output();
  Route("PHPMultipartPost=Yes\r\n");
  // No sender: PhoneNumber comes first. An ISO-8859-1 text and a picture with NUL bytes.
  const std::string text = Part(Nul("\x0A\x83\x81\x84\x85t.txt"), "caf\xE9");
  // The length is given because the data holds a NUL, at which a plain literal would be cut to two
  // bytes.
  const std::string picture = Part(Nul("\x08\x9E\x85p.jpg"), std::string("\xFF\xD8\0\x01", 4));
  Entry("E1", {"+111", "+222", "+333"},
        Pdu({"+111", "+222", "+333"}, {}, "", 0x80, {text, picture}), "");
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(1));
  const VaspRequest r = vasp_.Request(1);
  EXPECT_EQ("yes", r.Meta("auth_ok")) << r.Meta("auth_reason");
  // BoundaryOf leaves this value alone when it finds no boundary, so the mark tells that case from
  // a header that truly ends at the quote.
  std::string rest = "?";
  EXPECT_TRUE(HasShape(BoundaryOf(r.head, "multipart/form-data", &rest), kBoundaryShape)) << r.head;
  EXPECT_EQ("", rest);
  EXPECT_TRUE(Has(r.head, "\r\nConnection: close\r\n"));
  const std::string php = ReadFile(vasp_.out() + "0001.php");
  // Comparing from the start fixes the order of the fields: without a sender there is no MMSFrom
  // ahead of PhoneNumber, which holds all recipients joined by commas.
  EXPECT_TRUE(php.starts_with("{\"post\":{\"PhoneNumber\":\"+111,+222,+333\",\"MMSSubject\":\""))
      << php;
  // The text is sent as UTF-8, so the four bytes of "caf\xE9" arrive as five. The picture keeps
  // its four, NUL included.
  EXPECT_TRUE(Has(php,
                  "\"files\":{\"MMSFile\":{\"name\":[\"t.txt\",\"p.jpg\"],\"type\":[\"text/"
                  "plain\",\"image/jpeg\"],\"error\":[0,0],\"size\":[5,4]}}"))
      << php;
  EXPECT_TRUE(Has(php, "\"data\":[\"Y2Fmw6k=\",\"/9gAAQ==\"]")) << php;
  EXPECT_TRUE(rec_.HasDebug("MM7 - PHP Post - OK"));
  EXPECT_EQ(3u, rec_.CountActivity(",OK,E1.MMS," + r.Meta("body_size")));

  // A sender goes first as MMSFrom, cut at "/TYPE="; CR and LF leave the subject's value.
  Entry("E2", {"+111"},
        Pdu({"+111"}, {},
            Nul("\x96one\r\n--x\r\nContent-Disposition: form-data; "
                "name=\"Evil\"\r\n\r\nvalue")));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(2));
  const std::string php2 = ReadFile(vasp_.out() + "0002.php");
  // Here CR and LF are removed and not turned into spaces, so "one", "--x" and the header text run
  // together. PHP must see them as one value, with no field named Evil.
  EXPECT_TRUE(
      php2.starts_with("{\"post\":{\"MMSFrom\":\"+4911\",\"PhoneNumber\":\"+111\","
                       "\"MMSSubject\":\"one--xContent-Disposition: form-data; "
                       "name=\\\"Evil\\\"value\"},"))
      << php2;
  EXPECT_TRUE(Has(php2, "\"name\":[\"")) << "the text object is still a file";

  // SenderAddress replaces a missing sender; 302 leaves the recipient for a retry.
  Route("PHPMultipartPost=Yes\r\nSenderAddress=+4999/TYPE=PLMN\r\n");
  Entry("E3", {"+111"}, Pdu({"+111"}), "");
  Entry("E4", {"+222"}, Pdu({"+222"}), "");
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(4));
  // The order in which a pass takes the two entries is not assumed. Both dumps are searched
  // together, and the entry that still has its recipient is the one that got the 302.
  std::string php3 = ReadFile(vasp_.out() + "0003.php") + ReadFile(vasp_.out() + "0004.php");
  EXPECT_TRUE(Has(php3, "{\"post\":{\"MMSFrom\":\"+4999\",")) << php3;
  const std::string retried = Has(IniOf("E3"), "Recip1") ? IniOf("E3") : IniOf("E4");
  EXPECT_TRUE(Has(retried, "MM7 - PHP Post - got unknown response - HTTP Status: 302 Found"))
      << IniOf("E3") << IniOf("E4");
  EXPECT_TRUE(Has(retried, "Recip1"));
  ExpectNoSecretLogged();
}

// The steps all three dialects share: reports dropped, a message without Content-Type refused
// without a connection, an untrusted certificate stopping the request.
TEST_F(Mm7DialectsTest, SharedStepsOfEveryDialect) {
  const std::string certs = route_test::SharedTestCertificates();
  ASSERT_FALSE(certs.empty()) << "openssl could not make the test certificates";
  // The TLS part needs the library's session function. Without it the loop still checks the two
  // entries that are settled before any connection.
  const bool tls = SslAvailable() && Fenlis().sslInitSession;
  for (const char* dialect : {"AnnyWay=Yes\r\n", "LogicaCMG=Yes\r\n", "PHPMultipartPost=Yes\r\n"}) {
    SCOPED_TRACE(dialect);
    vasp_.Stop();
    ClearRecords();
    // The first letter of the dialect gives each run its own directory: vA, vL and vP.
    ASSERT_TRUE(vasp_.Start(home_ / (std::string("v") + dialect[0]),
                            {"--tls", certs + "other/cert.pem", certs + "other/key.pem"}))
        << vasp_.Output();
    // The restarted fixture may have another port, so the route is written after the start.
    Route(dialect, true);
    Entry("N1", {"+111"}, Pdu({"+111"}, {}, "", 0x80, {}, true));
    Entry("D1", {"+222"}, Pdu({"+222"}, {}, "\x95\x81", 0x86));
    Pass();
    EXPECT_EQ(1u, rec_.CountActivity("MMSOUT,VASP:vasp1,+4911/TYPE=PLMN,+111,FAILED,N1.MMS"));
    EXPECT_EQ(1u, rec_.CountActivity("MMSOUT-DeliveryReport,VASP:vasp1,+4911/TYPE=PLMN,+222,FAILED,"
                                     "D1.MMS,16"))
        << testing::PrintToString(rec_.Activity());
    const std::vector<std::string> reports = Reports();
    // The single report belongs to N1. The dropped delivery report must not cause a report of its
    // own.
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("+111/TYPE=PLMN,Rejected,Invalid Message Format", reports[0]);
    EXPECT_FALSE(Has(vasp_.Connections(), "open")) << "no connection for either";
    if (!tls) continue;
    // A message to a peer whose certificate nobody trusts: TLS fails, nothing is sent.
    Entry("T1", {"+333"}, Pdu({"+333"}));
    Pass();
    ASSERT_TRUE(testing_support::WaitFor([&] { return Has(vasp_.Connections(), "tls-error"); }))
        << vasp_.Connections();
    // The handshake fails before any HTTP is sent, so the fixture counts no request and the
    // recipient stays queued.
    EXPECT_EQ(0u, vasp_.Count());
    EXPECT_TRUE(Has(IniOf("T1"), "Recip1"));
    bool paused = false;
    for (const auto& line : rec_.Activity())
      paused = paused || Has(line,
                             "Retry Pending - MM7 - unable to negotiate SSL/TLS connection "
                             "with server 127.0.0.1:" +
                                 std::to_string(vasp_.port()));
    EXPECT_TRUE(paused) << testing::PrintToString(rec_.Activity());
    // T1 is still waiting for a retry. Left in the queue, it would open a connection in the next
    // dialect's first pass and fail the check that there is none.
    std::filesystem::remove(QueueDir() + "T1.INI");
    std::filesystem::remove(QueueDir() + "T1.MMS");
    EXPECT_FALSE(Has(Debug(), kPassword));
  }
}

}  // namespace

namespace {

// A content that holds the boundary the route would draw first: the form post draws another,
// and PHP reads the content back whole.
TEST_F(Mm7DialectsTest, BoundaryFoundInTheContentIsDrawnAgain) {
  std::atomic<uint32_t> next{0x10};
  // The counter is raised before it is returned, so the first two ids are 0x11 and 0x12. This
  // makes the first boundary predictable enough to be planted in the content.
  Services().next_unique_id = [&] { return ++next; };
  ASSERT_TRUE(StartPhpVasp()) << vasp_.Output();
  Route("PHPMultipartPost=Yes\r\n");
  // Either order of the two ids a boundary is made of.
  const std::string text =
      "a\r\n-----mime-boundary-00000011.00000012\r\nb\r\n-----mime-boundary-00000012.00000011--";
  Entry("E1", {"+111"}, Pdu({"+111"}, {}, "", 0x80, {Part(Nul("\x04\x83\x85t"), text)}));
  Pass();
  // The planted lines have five dashes, the two of a delimiter and the three of the boundary, so
  // sent under the first boundary they would end the part early.
  ASSERT_TRUE(vasp_.WaitForCount(1));
  const std::string boundary = BoundaryOf(vasp_.Request(1).head, "multipart/form-data");
  EXPECT_TRUE(HasShape(boundary, kBoundaryShape)) << boundary;
  EXPECT_FALSE(Has(text, boundary)) << boundary;
  const std::string php = ReadFile(vasp_.out() + "0001.php");
  // If PHP had met a delimiter inside the text, the size would be smaller. The comparison of the
  // data below shows that the content was not altered to avoid the clash.
  EXPECT_TRUE(Has(php, "\"size\":[" + std::to_string(text.size()) + "]")) << php;
  EXPECT_TRUE(Has(php, "\"data\":[\"" + Base64Encode(text) + "\"]")) << php;
}

}  // namespace
