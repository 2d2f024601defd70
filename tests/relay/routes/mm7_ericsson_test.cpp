// The EricssonMM7 route section against the VASP fixture: the SOAP-encoded request forms, the
// answer rules, one connection per batch, reports, TLS and the relay program's own log.
#include "relay/routes/mm7_ericsson.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "mm7_vasp_peer.h"
#include "queue/vasp_queue_entry.h"
#include "relay/routes/message_id_tracking.h"
#include "relay/routes/route_test_support.h"
#include "route_tls_certificates.h"
#include "runtime/plugin_binding.h"
#include "support/gateway_process.h"
#include "text/text_encodings.h"

namespace {

using namespace routes;
using route_test::VaspPeer;
using route_test::VaspRequest;
using testing_support::ReadFile;
using testing_support::WriteFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A message PDU: type, To addresses, then fields given as raw bytes, then text/plain "hello"
// unless content is given (the bytes after the Content-Type code) or content_type is off.
std::string Message(uint8_t type, const std::vector<std::string>& to, const std::string& fields,
                    const std::string& content = "\x83hello", bool content_type = true) {
  // The header fields go in a fixed order: message type, transaction id T1, version, To addresses.
  // Text values end in a NUL, which is appended as a char because a plain literal would be cut off
  // at it. With one address "+123" and no further fields the bytes are 8C, the type, 98 "T1" 00,
  // 8D 90, 97 "+123" 00, then 84 83 "hello".
  std::string pdu = "\x8C";
  pdu += static_cast<char>(type);
  pdu += std::string("\x98T1", 3) + '\0' + "\x8D\x90";
  for (const auto& t : to) pdu += "\x97" + t + '\0';
  pdu += fields;
  // The content type has to come last, since what follows it is read as content. With content_type
  // off the content argument is dropped as well.
  if (content_type) pdu += "\x84" + content;
  return pdu;
}

// A scripted answer whose body is an envelope holding the given elements.
std::string Answer(const std::string& elements, int status = 200) {
  // The envelope stands inside a JSON string, so its XML uses single quotes. The elements passed
  // in must hold no double quote, backslash or line break either, or the script line stops being
  // valid JSON.
  return "{\"status\": " + std::to_string(status) +
         ", \"body\": \"<?xml version='1.0'?><SOAP-ENV:Envelope><SOAP-ENV:Body>"
         "<MultiMediaSubmitResponse>" +
         elements + "</MultiMediaSubmitResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>\"}\n";
}
// The value goes in unescaped, so it has to be valid XML text already. The single quotes around
// the type let the result stand inside the JSON string built by Answer().
std::string Element(const std::string& name, const std::string& value) {
  return "<" + name + " xsi:type='xsd:string'>" + value + "</" + name + ">";
}

// A test calls StartVasp(), then Route(), then Entry(), then Pass(), which runs one route pass
// directly instead of through a route thread. Route() has to follow StartVasp() because it writes
// the peer's current port into VASP.INI. What the route logs and reports is read back from rec_,
// and what it leaves queued from the entry's INI file.
class EricssonRouteTest : public route_test::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    // Route-level failures pause the thread by the retry delay: none in these tests.
    WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nInitRetryDelay=0\r\nInitRetryDelayMax=0\r\n");
    // The INI text is cached, so the file just written counts only after a flush.
    quendal::IniFlushCache();
    // Whatever the addresses, the routing check names "eric", the route that Route() writes and
    // Pass() runs.
    Services().check_outbound_routing = [](auto, auto, auto) { return std::string("eric"); };
    RegisterRouteSection(RouteProtocol::kEricssonMM7, MakeEricssonMm7RouteSection());
  }
  // The thread state is ended first, while the section it was run with is still registered.
  // GoogleTest calls this after a failed or skipped SetUp too, when there may be no state at all.
  void TearDown() override {
    EndState();
    RegisterRouteSection(RouteProtocol::kEricssonMM7, nullptr);
    RouteFixture::TearDown();
  }

  // The script is written beside the peer's directory, under the same name with ".jsonl" added. A
  // test that starts the peer more than once needs a new dir each time, so that one start's files
  // are not mixed with another's.
  bool StartVasp(const std::string& dir, std::vector<std::string> options,
                 const std::string& script = "") {
    if (!script.empty()) {
      WriteFile(home_ / (dir + ".jsonl"), script);
      options.push_back("--script");
      options.push_back(home_ / (dir + ".jsonl"));
    }
    // One VaspPeer member serves every start of a test, so an earlier run is stopped before the
    // next begins.
    vasp_.Stop();
    return vasp_.Start(home_ / dir, options);
  }

  // The text in more is appended after the Server line and so lands in the [VASP] section. Each
  // setting in it needs its own CRLF.
  void Route(const std::string& more = "", bool tls = false) {
    WriteRoute("eric",
               ("[VASP]\r\nProtocol=EricssonMM7\r\nServer=" + std::string(tls ? "https" : "http") +
                "://127.0.0.1:" + std::to_string(vasp_.port()) + "/mm7\r\n" + more)
                   .c_str());
  }

  // The recipients go into the entry's INI and are separate from the To addresses inside the PDU,
  // so a test has to keep the two in step. The message id is derived from the name: entry E1 has
  // "mid-E1".
  void Entry(const std::string& name, const std::vector<std::string>& recipients,
             const std::string& pdu, const std::string& sender = "+4911") {
    WriteEntry(name, BuildVaspQueueIni("mid-" + name, sender, recipients), pdu);
  }

  // The state is made on the first pass and kept for later ones, so the failure count and the
  // throttle carry over as they would in a running route thread. EndState() makes the next pass
  // start afresh.
  int Pass() {
    if (!state_) {
      state_ = std::make_unique<RouteThreadState>();
      state_->route = "eric";
      state_->throttle = OpenRouteThrottle("eric");
    }
    return RunRoutePass(*state_);
  }
  // Does nothing when no pass has run, so both a test and TearDown() can call it.
  void EndState() {
    if (state_) EndRouteThreadState(*state_);
    state_.reset();
  }

  // Joins the records under the lock and returns a copy, so the caller can search and print it
  // without holding the mutex.
  std::string Debug() {
    std::lock_guard lock(rec_.mutex);
    std::string all;
    for (const auto& d : rec_.debug) all += d + "\n";
    return all;
  }
  // The debug records are left alone on purpose: the TLS test searches them for the password after
  // both of its rounds.
  void ClearRecords() {
    std::lock_guard lock(rec_.mutex);
    rec_.activity.clear();
    rec_.reports.clear();
    rec_.errors.clear();
  }

  VaspPeer vasp_;
  // Null until the first Pass() and again after EndState(), so it may be read only between the
  // two.
  std::unique_ptr<RouteThreadState> state_;
};

TEST_F(EricssonRouteTest, SubmitForm) {
  ASSERT_TRUE(
      StartVasp("v", {"--basic", "acme:Eric5Secret"},
                Answer(Element("Message-ID", "eric-77") + Element("Request-Status", "1000"))))
      << vasp_.Output();
  // The ampersand in VASPID is there to show that configured values are escaped too: vp&1 has to
  // arrive as vp&amp;1.
  Route(
      "UserName=acme\r\nPassword=Eric5Secret\r\nVASPID=vp&1\r\nVASID=vs\r\n"
      "ReverseCharging=Yes\r\nExtraHeader=X-Extra: 1\r\n");
  // An m-retrieve-conf goes as MultiMediaSubmit too. Class Informational, priority High, a
  // delivery report asked for, a subject with markup characters.
  Entry("E1", {"+123", "a&b@example.com"},
        Message(0x84, {"+123/TYPE=PLMN", "a&b@example.com"},
                std::string("\x8A\x82\x8F\x82\x86\x80\x96Tom & Jerry <1>", 22) + '\0'));
  Pass();
  // Request(1) below is the first request, counted from 1, so the test stops here if none has
  // come.
  ASSERT_TRUE(vasp_.WaitForCount(1));
  const VaspRequest r = vasp_.Request(1);
  EXPECT_EQ("yes", r.Meta("auth_ok")) << r.Meta("auth_reason");
  EXPECT_TRUE(r.head.starts_with("POST /mm7 HTTP/1.1\r\n")) << r.head;
  // Each expected line begins with the CRLF of the line before it, so a match can only start at
  // the beginning of a header line.
  for (const char* line : {"\r\nSOAPAction: \"MultiMediaSubmit\"\r\n", "\r\nConnection: close\r\n",
                           "\r\nX-Extra: 1\r\n", "\r\nHost: 127.0.0.1:",
                           "\r\nContent-Type: multipart/related; boundary=\"---mime-boundary-"})
    EXPECT_TRUE(Has(r.head, line)) << line << "\n" << r.head;
  EXPECT_TRUE(Has(r.head, "\"; type=\"text/xml\"; start=\"<mm7_msg>\"\r\n")) << r.head;
  // The size the peer noted has to equal the length of the body it stored.
  EXPECT_EQ(std::to_string(r.body.size()), r.Meta("body_size"));
  // The transaction id changes with each run, so the expected envelope is split around it: one
  // part ends just before the id and the next begins at its "@". The second recipient, the VASP id
  // and the subject each hold characters that must arrive escaped.
  for (const char* part :
       {"<?xml version='1.0' ?>\r\n<SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\r\n<SOAP-ENV:Header>\r\n",
        "<MM7Header SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:ns1=\"urn:xml-MM7Header\">\r\n<Transaction-ID xsi:type=\"xsd:string\">",
        "@davizivov</Transaction-ID>\r\n</MM7Header>\r\n</SOAP-ENV:Header>\r\n<SOAP-ENV:Body>\r\n"
        "<MultiMediaSubmit SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns=\"urn:MM7Submit.Req\">\r\n<Version xsi:type=\"xsd:string\">1</Version>\r\n"
        "<Message-Type xsi:type=\"xsd:string\">MM7Submit.Req</Message-Type>\r\n"
        "<VASP-ID xsi:type=\"xsd:string\">vp&amp;1</VASP-ID>\r\n"
        "<VAS-ID xsi:type=\"xsd:string\">vs</VAS-ID>\r\n"
        "<Reverse-Charging xsi:type=\"xsd:boolean\">True</Reverse-Charging>\r\n"
        "<From xsi:type=\"xsd:string\">+4911</From>\r\n"
        "<Recipient Recipient-Type=\"TO\" xsi:type=\"xsd:string\">+123/TYPE=PLMN</Recipient>\r\n"
        "<Recipient Recipient-Type=\"TO\" xsi:type=\"xsd:string\">a&amp;b@example.com"
        "</Recipient>\r\n"
        "<Message-Class xsi:type=\"xsd:string\">Informational</Message-Class>\r\n"
        "<Priority xsi:type=\"xsd:string\">High</Priority>\r\n"
        "<Delivery-Report xsi:type=\"xsd:boolean\">True</Delivery-Report>\r\n"
        "<Subject xsi:type=\"xsd:string\">Tom &amp; Jerry &lt;1&gt;</Subject>\r\n"
        "</MultiMediaSubmit>\r\n</SOAP-ENV:Body>\r\n</SOAP-ENV:Envelope>\r\n",
        "Content-Type: text/xml; charset=utf-8\r\nContent-ID: <mm7_msg>\r\n",
        "Content-ID: <mms_cid>\r\n", "hello"})
    EXPECT_TRUE(Has(r.body, part)) << part << "\n" << r.body;
  // The transaction id: local time, "-", eight hex digits, "@" and the relay's host.
  const size_t at = r.body.find("<Transaction-ID xsi:type=\"xsd:string\">");
  ASSERT_NE(std::string::npos, at);
  // The opening tag is 38 characters long. The 24 taken after it are 14 digits of time, the hyphen
  // at index 14, eight hex digits from index 15 and the "@" at index 23.
  const std::string id = r.body.substr(at + 38, 24);
  EXPECT_EQ(std::string::npos, id.substr(0, 14).find_first_not_of("0123456789")) << id;
  EXPECT_EQ('-', id[14]) << id;
  EXPECT_EQ(std::string::npos, id.substr(15, 8).find_first_not_of("0123456789ABCDEF")) << id;
  EXPECT_FALSE(Has(r.body, "Date")) << "MultiMediaSubmit carries no Date";

  // Delivered with the peer's Message-ID, recorded for report matching.
  EXPECT_EQ(2u, rec_.CountActivity("MMSOUT,VASP:eric,+4911/TYPE=PLMN,")) << Debug();
  EXPECT_EQ(2u, rec_.CountActivity(",OK,E1.MMS"));
  // With both recipients answered, no recipient is left in the entry for a later pass.
  EXPECT_FALSE(Has(IniOf("E1"), "Recip1="));
  // MapRemoteMessageId() replaces the string in place, so the peer's id goes in and the entry's
  // own message id comes out.
  std::string mapped = "eric-77";
  MapRemoteMessageId(mapped);
  EXPECT_EQ("mid-E1", mapped);
  // Neither the password nor its Basic token reaches the debug log; the head does, redacted.
  const std::string debug = Debug();
  // Checked first because the two searches for secrets below would prove nothing if the request
  // head had not been logged at all.
  EXPECT_TRUE(Has(debug, "SOAPAction: \"MultiMediaSubmit\"")) << debug;
  EXPECT_FALSE(Has(debug, "Eric5Secret"));
  EXPECT_FALSE(Has(debug, Base64Encode("acme:Eric5Secret")));
}

TEST_F(EricssonRouteTest, DeliverForm) {
  // Any 2xx answers a MultiMediaDeliver, an empty one too.
  ASSERT_TRUE(StartVasp("v", {}, "{\"status\": 204}\n")) << vasp_.Output();
  Route("mm7DeliverReq=Yes\r\nmm7SubmitReq=No\r\n");
  // A multipart message, whose converted Content-Type holds quotes.
  const std::string multipart = std::string("\xA3\x01\x01\x03\x83", 5) + "hi!";
  Entry("E1", {"+123"}, Message(0x80, {"+123/TYPE=PLMN"}, "", multipart));
  // The entry was written on 2 January 2020, 03:04:05 UTC.
  platform::SetWriteTime(QueueDir() + "E1.MMS", int64_t{1577934245} * 1000000000);
  // The write time set above is given in nanoseconds, hence the factor of 1000000000 and the
  // 64-bit type. It has to be set before the pass, which takes the Date element from it.
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(1));
  const VaspRequest r = vasp_.Request(1);
  EXPECT_TRUE(Has(r.head, "\r\nSOAPAction: \"MultiMediaDeliver\"\r\n")) << r.head;
  // The address forms are the reverse of the submit form's. Here From carries "/TYPE=PLMN" and the
  // recipient is the bare "+123", while in SubmitForm From is bare and the recipient has the
  // suffix.
  for (const char* part :
       {"<MultiMediaDeliver SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns=\"urn:MM7_deliver.REQ\">\r\n<Version xsi:type=\"xsd:string\">1</Version>\r\n"
        "<Message-Type xsi:type=\"xsd:string\">MM7_deliver.REQ</Message-Type>\r\n"
        "<Date xsi:type=\"xsd:dateTime\">2020-01-02T03:04:05Z</Date>\r\n"
        "<Linked-ID xsi:type=\"xsd:string\">mid-E1</Linked-ID>\r\n"
        "<From xsi:type=\"xsd:string\">+4911/TYPE=PLMN</From>\r\n"
        "<Recipient Recipient-Type=\"TO\" xsi:type=\"xsd:string\">+123</Recipient>\r\n",
        "<Content-Type xsi:type=\"xsd:string\">multipart/", "</MultiMediaDeliver>\r\n"})
    EXPECT_TRUE(Has(r.body, part)) << part << "\n" << r.body;
  // The converter's Content-Type, as the content part states it, stands escaped in the element.
  const size_t ct = r.body.find("\r\nContent-ID: <mms_cid>");
  // Searching backwards from the content part's Content-ID finds the Content-Type line nearest
  // before it, and not that of the XML part.
  const size_t line = r.body.rfind("Content-Type: ", ct);
  ASSERT_NE(std::string::npos, line);
  // "Content-Type: " is 14 characters long, so the value runs from there up to the CRLF before
  // Content-ID.
  std::string type = r.body.substr(line + 14, ct - line - 14);
  // Without a quote in the value, the comparison of escaped text below would pass even if nothing
  // were escaped.
  ASSERT_TRUE(Has(type, "\"")) << type;
  std::string escaped;
  for (char c : type) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
  EXPECT_TRUE(Has(r.body, "<Content-Type xsi:type=\"xsd:string\">" + escaped + "</Content-Type>"))
      << r.body;
  EXPECT_EQ(1u, rec_.CountActivity("MMSOUT,VASP:eric,+4911/TYPE=PLMN,+123,OK,E1.MMS"));
  EXPECT_FALSE(Has(IniOf("E1"), "Recip1="));
}

// One scripted answer per case, and what the entry and the route show after the pass.
TEST_F(EricssonRouteTest, AnswerTable) {
  // When delivered and stays are both false, the recipient was refused for good: the entry is
  // finished and the sender gets a report.
  struct Case {
    std::string reply;
    bool delivered;
    bool stays;
    const char* error;        // in the entry's error text or activity line, empty for none
    const char* report;       // the sender's report, empty for none
    bool route_paused;        // connection-failure count raised
    const char* retry_count;  // [Routing] RetryCount after the pass, empty for none
  };
  // Where an answer holds both texts, they go to different places. In the fourth case the sender's
  // report carries "Nope" from Request-Status-Text, and the activity line carries "Other" from
  // StatusText. With StatusText alone, as in the fifth case, the report takes that one.
  const Case cases[] = {
      // An id is enough, whatever the code; MessageID serves where Message-ID is missing.
      {Answer(Element("Message-ID", "x1") + Element("Request-Status", "4004")), true, false, "", "",
       false, ""},
      {Answer("<MessageID>x2</MessageID>"), true, false, "", "", false, ""},
      {Answer(Element("Request-Status", "1000")), true, false, "", "", false, ""},
      {Answer(Element("Request-Status", "4004") + Element("Request-Status-Text", "Nope") +
              "<StatusText>Other</StatusText>"),
       false, false, "FAILED - MM7 returned StatusCode=4004;StatusText=\"Other\"",
       "+123/TYPE=PLMN,Rejected,Nope", false, ""},
      {Answer("<StatusCode>4004</StatusCode><StatusText>No such user</StatusText>"), false, false,
       "FAILED - MM7 returned StatusCode=4004", "+123/TYPE=PLMN,Rejected,No such user", false, ""},
      // A MultiMediaSubmit answer with neither id nor code refuses the batch.
      {"{\"body\": \"<x/>\"}\n", false, false,
       "FAILED - MM7 returned StatusCode=", "+123/TYPE=PLMN,Rejected,", false, ""},
      // A retry code pauses the route and leaves the entry's attempt count alone.
      {Answer(Element("Request-Status", "2001")), false, true,
       "MM7 Retry Pending - MM7 returned StatusCode=2001", "", true, ""},
      // A 401 is an unknown answer: the entry uses up an attempt.
      {"{\"status\": 401, \"body\": \"denied\"}\n", false, true,
       "MM7 - got unknown response - HTTP Status: 401 Unauthorized", "", false, "1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The number keeps the cases apart: case 1 uses peer directory v1 and entry A1, case 2 uses v2
    // and A2.
    ++n;
    ASSERT_TRUE(StartVasp("v" + std::to_string(n), {}, c.reply)) << vasp_.Output();
    // Written again for each case, because the peer has just been restarted and its port may have
    // changed.
    Route();
    // The counts below are per case, so the records of the case before must go.
    ClearRecords();
    const std::string name = "A" + std::to_string(n);
    Entry(name, {"+123"}, Message(0x80, {"+123/TYPE=PLMN"}, ""));
    Pass();
    ASSERT_TRUE(vasp_.WaitForCount(1));
    const std::string ini = IniOf(name);
    // A recipient still listed in the INI means that a later pass would try the entry again.
    EXPECT_EQ(c.stays, Has(ini, "Recip1=")) << ini;
    EXPECT_EQ(c.delivered ? 1u : 0u, rec_.CountActivity(",OK," + name + ".MMS"));
    // An entry that stays has the error in its INI, while a finished one shows it in the activity
    // line, so a match in either place will do.
    if (*c.error) {
      const std::string error = c.error;
      bool shown = Has(ini, error);
      for (const auto& a : rec_.Activity()) shown = shown || Has(a, error);
      EXPECT_TRUE(shown) << error << "\n" << ini << testing::PrintToString(rec_.Activity());
    }
    std::vector<std::string> reports;
    {
      // The list is copied under the lock and checked after it is released.
      std::lock_guard lock(rec_.mutex);
      reports = rec_.reports;
    }
    if (*c.report) {
      ASSERT_EQ(1u, reports.size());
      EXPECT_EQ(c.report, reports[0]);
    } else {
      EXPECT_TRUE(reports.empty()) << testing::PrintToString(reports);
    }
    // This reads the state of the pass just run, so EndState() may only come after it.
    EXPECT_EQ(c.route_paused, state_->connection_failures > 0);
    // The pass may have changed the entry's file, so cached text is dropped before RetryCount is
    // read.
    quendal::IniFlushCache();
    EXPECT_EQ(c.retry_count,
              quendal::IniGetString(QueueDir() + name + ".INI", "Routing", "RetryCount", ""));
    // The peer must have seen exactly one request: a retry code does not make the pass send again
    // by itself.
    EXPECT_EQ(1u, vasp_.Count());
    // An entry left for a retry must not meet the next case's answer.
    std::filesystem::remove(QueueDir() + name + ".INI");
    std::filesystem::remove(QueueDir() + name + ".MMS");
    // A paused route's failure count would otherwise carry over into the next case and make its
    // route_paused check wrong.
    EndState();
  }
}

TEST_F(EricssonRouteTest, StatusCode3003AndTwoBatchesOnTwoConnections) {
  // Only the first request meets this answer. The script has no line for the two requests of the
  // second pass, and the peer's own answer to them counts as a delivery.
  ASSERT_TRUE(StartVasp("v", {}, Answer(Element("Request-Status", "3003")))) << vasp_.Output();
  Route();
  // Both recipients go out in one request at first, which is what the 3003 answer refuses.
  Entry("E1", {"+1001", "+1002"}, Message(0x80, {"+1001/TYPE=PLMN", "+1002/TYPE=PLMN"}, ""));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(1));
  quendal::IniFlushCache();
  // The limit is saved in the route's own VASP.INI, so it holds for later entries as well as for
  // the retry of this one.
  EXPECT_EQ("1", quendal::IniGetString(GetRouteIniPath("eric"), "VASP", "MaxRecips", ""));
  EXPECT_TRUE(Has(IniOf("E1"), "MM7 - got status code 3003 - multiple recipients not supported"))
      << IniOf("E1");
  // The retry goes one recipient per batch, each batch on a connection of its own.
  now_ += 3600;
  // The hour added to the fixture's clock makes the entry due again. The same thread state is used
  // as for the first pass.
  Pass();
  // One request from the first pass and two from this one.
  ASSERT_TRUE(vasp_.WaitForCount(3));
  // The angle brackets tie the match to a whole element value.
  EXPECT_TRUE(Has(vasp_.Request(2).body, ">+1001/TYPE=PLMN<"));
  EXPECT_FALSE(Has(vasp_.Request(2).body, ">+1002/TYPE=PLMN<"));
  EXPECT_TRUE(Has(vasp_.Request(3).body, ">+1002/TYPE=PLMN<"));
  EXPECT_NE(vasp_.Request(2).Meta("connection"), vasp_.Request(3).Meta("connection"));
  // The peer may log a close a little after it has answered, so the log is polled. "requests=1" on
  // connections 2 and 3 shows that neither was used again for another batch.
  EXPECT_TRUE(testing_support::WaitFor([&] {
    const std::string log = vasp_.Connections();
    return Has(log, "close 2 requests=1") && Has(log, "close 3 requests=1");
  })) << vasp_.Connections();
  EXPECT_EQ(2u, rec_.CountActivity(",OK,E1.MMS"));
}

TEST_F(EricssonRouteTest, WhatIsNotSentMakesNoConnection) {
  ASSERT_TRUE(StartVasp("v", {})) << vasp_.Output();
  Route();
  // Without a Content-Type field each recipient is refused as an invalid message.
  Entry("E1", {"+1001", "+1002"},
        Message(0x80, {"+1001/TYPE=PLMN", "+1002/TYPE=PLMN"}, "", "", false));
  // This form carries no reports: a delivery and a read report are dropped.
  Entry("D1", {"+1003"}, Message(0x86, {"+1003/TYPE=PLMN"}, "\x95\x81"));
  Entry("R1", {"+1004"}, Message(0x88, {"+1004/TYPE=PLMN"}, "\x9B\x80"));
  Pass();
  std::vector<std::string> reports;
  {
    std::lock_guard lock(rec_.mutex);
    reports = rec_.reports;
  }
  // The whole list is compared, so this also shows that D1 and R1 caused no report to their
  // sender.
  EXPECT_EQ((std::vector<std::string>{"+1001/TYPE=PLMN,Rejected,Invalid Message Format",
                                      "+1002/TYPE=PLMN,Rejected,Invalid Message Format"}),
            reports);
  // The comma after MMSOUT keeps the "MMSOUT-DeliveryReport" lines out of this count, which leaves
  // the two recipients of E1.
  EXPECT_EQ(2u, rec_.CountActivity("MMSOUT,VASP:eric,+4911/TYPE=PLMN,"));
  EXPECT_EQ(1u, rec_.CountActivity("MMSOUT,VASP:eric,+4911/TYPE=PLMN,+1001,FAILED,E1.MMS"));
  EXPECT_EQ(1u, rec_.CountActivity(
                    "MMSOUT-DeliveryReport,VASP:eric,+4911/TYPE=PLMN,+1003,FAILED,D1.MMS,16"));
  // The read report is logged under the same "MMSOUT-DeliveryReport" label as the delivery report.
  EXPECT_EQ(1u, rec_.CountActivity(
                    "MMSOUT-DeliveryReport,VASP:eric,+4911/TYPE=PLMN,+1004,FAILED,R1.MMS,16"));
  // Being dropped or refused finishes an entry, so none of the three is left to be tried again.
  for (const char* name : {"E1", "D1", "R1"}) EXPECT_FALSE(Has(IniOf(name), "Recip1=")) << name;
  EXPECT_EQ(0u, vasp_.Count());
  EXPECT_FALSE(Has(vasp_.Connections(), "open")) << vasp_.Connections();
}

TEST_F(EricssonRouteTest, BoundaryHeldByTheContentIsDrawnAgain) {
  ASSERT_TRUE(StartVasp("v", {})) << vasp_.Output();
  // The first ids drawn are all alike, so the first boundary is known beforehand.
  std::atomic<uint32_t> calls{0};
  // Calls 1 to 3 return ABCD0001, call 4 returns ABCD0004 and call 5 ABCD0005. A boundary is made
  // of two ids, so three equal ones cover the first boundary and one further draw, and a later
  // boundary has to differ.
  Services().next_unique_id = [&] {
    const uint32_t n = ++calls;
    return n <= 3 ? 0xABCD0001u : 0xABCD0000u + n;
  };
  const std::string first = "---mime-boundary-ABCD0001.ABCD0001";
  Route();
  // The content is the closing delimiter of the first boundary. Used unchanged, that boundary
  // would make a reader end the body inside the content.
  Entry("E1", {"+123"}, Message(0x80, {"+123/TYPE=PLMN"}, "", "\x83--" + first + "--\r\n"));
  Pass();
  ASSERT_TRUE(vasp_.WaitForCount(1));
  const VaspRequest r = vasp_.Request(1);
  EXPECT_TRUE(Has(r.body, "--" + first + "--")) << "the content arrives whole";
  const size_t at = r.head.find("boundary=\"");
  ASSERT_NE(std::string::npos, at);
  // The text boundary=" is 10 characters long, and the value runs from there to the next quote.
  const std::string boundary = r.head.substr(at + 10, r.head.find('"', at + 10) - at - 10);
  EXPECT_NE(first, boundary);
  EXPECT_TRUE(boundary.starts_with("---mime-boundary-ABCD")) << boundary;
  // The drawn boundary stands only on the body's own three delimiter lines.
  size_t count = 0;
  // Three are expected: one before the XML part, one before the content part and the closing one.
  // A fourth would mean that the content holds the boundary too.
  for (size_t p = r.body.find(boundary); p != std::string::npos; p = r.body.find(boundary, p + 1))
    ++count;
  EXPECT_EQ(3u, count) << r.body;
  EXPECT_EQ(1u, rec_.CountActivity(",OK,E1.MMS"));
}

// Adds to the plain fixture what https needs: certificates for the peer and the plug-in directory
// for the relay code. Without the plug-in its tests are skipped, not failed.
class EricssonRouteTlsTest : public EricssonRouteTest {
 protected:
  void SetUp() override {
    EricssonRouteTest::SetUp();
    certs_ = route_test::SharedTestCertificates();
    // A fatal failure or a skip in SetUp keeps the test body from running, so the body can rely on
    // both the certificates and the plug-in.
    ASSERT_FALSE(certs_.empty()) << "openssl could not make the test certificates";
    if (!SslAvailable() || !Fenlis().sslInitSession) GTEST_SKIP() << "no libFenlis.so";
  }
  std::string certs_;
  // As a member it is set before SetUp() runs, so the plug-in check there already sees the
  // directory, and it lasts until the fixture is destroyed after TearDown().
  testing_support::ScopedEnv program_dir_{"ZORVAT_PROGRAM_DIR", testing_support::TestBinDir()};
};

TEST_F(EricssonRouteTlsTest, TrustedCertificateDeliversAnUntrustedOneSendsNothing) {
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    // certs_ ends in a slash, so file names and "other/" are simply appended. The pair under
    // "other/" is the one the route must not accept.
    const std::string dir = certs_ + (trusted ? "" : "other/");
    ASSERT_TRUE(StartVasp(trusted ? "good" : "bad",
                          {"--tls", dir + "cert.pem", dir + "key.pem", "--basic", "u:tls-pw"}))
        << vasp_.Output();
    Route("UserName=u\r\nPassword=tls-pw\r\n", true);
    ClearRecords();
    const std::string name = trusted ? "T1" : "T2";
    Entry(name, {"+123"}, Message(0x80, {"+123/TYPE=PLMN"}, ""));
    Pass();
    if (trusted) {
      ASSERT_TRUE(vasp_.WaitForCount(1)) << Debug() << vasp_.Connections();
      EXPECT_EQ("yes", vasp_.Request(1).Meta("auth_ok"));
      EXPECT_EQ(1u, rec_.CountActivity(",OK,T1.MMS"));
    } else {
      // No request will come in this round, so the test waits for the peer to log the failed
      // handshake instead.
      ASSERT_TRUE(testing_support::WaitFor([&] { return Has(vasp_.Connections(), "tls-error"); }))
          << vasp_.Connections();
      EXPECT_EQ(0u, vasp_.Count());
      // A failed handshake counts against the route and not the entry: the recipient stays queued
      // and the route's failure count goes up.
      EXPECT_TRUE(Has(IniOf(name), "Recip1="));
      EXPECT_GT(state_->connection_failures, 0u);
      // Held to the end of this block. Debug() and ClearRecords() take the same mutex, so neither
      // may be called inside it.
      std::lock_guard lock(rec_.mutex);
      ASSERT_FALSE(rec_.errors.empty());
      EXPECT_TRUE(Has(rec_.errors.back(),
                      "MM7 - unable to negotiate SSL/TLS connection with server 127.0.0.1:" +
                          std::to_string(vasp_.port())))
          << rec_.errors.back();
    }
    // Ends the round's state, so that each round starts with its own failure count.
    EndState();
  }
  EXPECT_FALSE(Has(Debug(), "tls-pw"));
  EXPECT_FALSE(Has(Debug(), Base64Encode("u:tls-pw")));
}

// The relay program with an EricssonMM7 route: its own registration, day log and debug log.
TEST(EricssonRouteProgram, RelaySendsAndLogsNoCredentials) {
  // Declared first and so destroyed last, after the relay and the peer that keep their files in
  // it.
  testing_support::TempDir a;
  VaspPeer vasp;
  WriteFile(a / "answer.jsonl", Answer(Element("Message-ID", "eric-prog")));
  ASSERT_TRUE(
      vasp.Start(a / "vasp", {"--basic", "acme:Prog7Secret", "--script", a / "answer.jsonl"}))
      << vasp.Output();
  // The web and SMTP ports are picked free at run time. The routing pattern +49* matches the
  // recipient +4917012345, and HostName is what the transaction id has to end in.
  WriteFile(a / "TOLVEX.INI", "[TOLVEX]\r\nWebPort=" + std::to_string(testing_support::FreePort()) +
                                  "\r\nSMTPPort=" + std::to_string(testing_support::FreePort()) +
                                  "\r\nHostName=relay-a.test\r\nDebug=Yes\r\n"
                                  "[Outbound MMS Routing]\r\neric=+49*\r\n");
  WriteFile(a / "PARLEN.INI", "[PARLEN]\r\n");
  std::filesystem::create_directories(a / "VASPOUT/eric");
  WriteFile(a / "VASPOUT/eric/VASP.INI",
            "[VASP]\r\nProtocol=EricssonMM7\r\nServer=http://127.0.0.1:" +
                std::to_string(vasp.port()) + "/mm7\r\nUserName=acme\r\nPassword=Prog7Secret\r\n");
  const std::string queue = a / "VASPQ/";
  std::filesystem::create_directories(queue);
  // The entry is queued before the program starts, so the relay has to find it in the queue
  // directory by itself.
  ASSERT_TRUE(WriteVaspQueueEntry(queue, BuildVaspQueueIni("mid-1", "+4911", {"+4917012345"}),
                                  Message(0x80, {"+4917012345/TYPE=PLMN"}, ""), false));
  // The process id in the run's name keeps test runs going on at the same time apart.
  testing_support::ProgramRun relay("Tolvex", a.path(),
                                    "eric-route-program-" + std::to_string(::getpid()));
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(vasp.WaitForCount(1, std::chrono::seconds(40))) << relay.Stderr();
  EXPECT_EQ("yes", vasp.Request(1).Meta("auth_ok"));
  EXPECT_TRUE(Has(vasp.Request(1).body, "@relay-a.test</Transaction-ID>")) << vasp.Request(1).body;
  // Reads every file whose name starts with "TOLVEX-", as the rest of the name is not fixed. The
  // hyphen keeps TOLVEXDEBUG.LOG out.
  auto day_log = [&] {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(a.path()))
      if (e.path().filename().string().rfind("TOLVEX-", 0) == 0) all += ReadFile(e.path());
    return all;
  };
  // The line is logged only after the answer has been handled, which can be later than the moment
  // the peer counts the request.
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return Has(day_log(), "MMSOUT,VASP:eric,+4911/TYPE=PLMN,+4917012345,OK"); },
      std::chrono::seconds(20)))
      << day_log() << relay.Stderr();
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return Has(ReadFile(a / "TOLVEXDEBUG.LOG"), "MM7 - got MessageID"); },
      std::chrono::seconds(20)));
  // Read only after both waits, so the search for secrets covers the whole exchange, including the
  // handling of the answer.
  const std::string logs = ReadFile(a / "TOLVEXDEBUG.LOG") + relay.Stderr() + day_log();
  EXPECT_TRUE(Has(logs, "SOAPAction: \"MultiMediaSubmit\"")) << "the head is in the debug log";
  for (const std::string& secret : {std::string("Prog7Secret"), Base64Encode("acme:Prog7Secret")})
    EXPECT_FALSE(Has(logs, secret)) << secret;
}

}  // namespace
