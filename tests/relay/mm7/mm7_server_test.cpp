// The MM7 server on a socket pair: authentication, the failures, the four dialects and the PDU
// each request becomes, with the delivery engine replaced by a recorder.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <random>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "relay/core/relay_accounts.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_handoffs.h"
#include "relay/mm7/mm7_parsing.h"
#include "relay/mm7/mm7_server.h"
#include "relay/routes/message_id_tracking.h"
#include "runtime/data_directories.h"

namespace {

using web_testing::ReadUntilClosed;
using web_testing::SocketPair;

// Used as the MM7Schema value in an account's VASP.INI. With it, DialectTable expects the reply to
// hold the message id with its separators escaped: "/" as -x2Fx- and "@" as -x40x-, the hex codes
// of the two characters.
constexpr const char* kSchema11 =
    "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-1";
// With this schema set for the account, the SubmitRsp is expected to carry a status but no
// MessageID element.
constexpr const char* kSchema10 =
    "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-0";

// Wraps inner in body_element inside a SOAP envelope, with tid in the header for the reply to
// echo. The line breaks matter: the server's reply follows the layout of the request, and
// SubmitReqIsDeliveredAndAnswered checks the multi-line form that this text brings about. A test
// that needs one-line SOAP writes its own.
std::string Soap(const std::string& body_element, const std::string& inner,
                 const std::string& tid = "tx-1") {
  return "<?xml version=\"1.0\"?>\r\n"
         "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
         "  <env:Header><mm7:TransactionID xmlns:mm7=\"x\">" +
         tid +
         "</mm7:TransactionID></env:Header>\r\n"
         "  <env:Body>\r\n    <" +
         body_element + " xmlns=\"x\">\r\n" + inner + "\r\n    </" + body_element +
         ">\r\n  </env:Body>\r\n</env:Envelope>\r\n";
}

// Builds the children of a SubmitReq. VASPID V1, sender +4470001 and subject Hello are fixed here
// and checked again in SubmitReqIsDeliveredAndAnswered, so a change has to be made in both places.
// Each entry of to becomes a Number element, even one that holds a mail address.
std::string SubmitInner(const std::vector<std::string>& to, const std::string& extra = "") {
  std::string r =
      "<MM7Version>5.3.0</MM7Version><SenderIdentification><VASPID>V1</VASPID>"
      "<SenderAddress><Number>+4470001</Number></SenderAddress>"
      "</SenderIdentification><Recipients><To>";
  for (const std::string& t : to) r += "<Number>" + t + "</Number>";
  return r + "</To></Recipients><Subject>Hello</Subject>" + extra;
}

// The length 12 is given because the literal holds NUL bytes; without it the string would stop
// after the first four bytes. The appended "tail" gives the content a last byte, "l", that a test
// can look for at the end of the PDU.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01", 12) + "tail";

// Builds a complete request with two parts, the SOAP text and then the content. The default path
// carries the login as account=password. content_headers must bring its own line end after each
// header, because the function adds just the blank line that closes them; an empty string gives a
// part without headers.
std::string Multipart(const std::string& soap, const std::string& content_headers,
                      const std::string& content, const std::string& path = "/mm7/acme=pw",
                      const std::string& method = "POST") {
  std::string body = "--b1\r\nContent-Type: text/xml\r\n\r\n" + soap + "\r\n--b1\r\n" +
                     content_headers + "\r\n" + content + "\r\n--b1--\r\n";
  // Content-Length is taken from the finished body, so it is right for any SOAP text or content. A
  // test that alters the body afterwards leaves it stale, as some fuzz rounds do.
  return method + " " + path +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/related; boundary=\"b1\"; "
         "type=text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each test gets a home directory of its own, an account acme with password pw, and a hook in
// place of the delivery engine. Ask() runs one request through the server; the hook notes what
// would have been delivered, so a test can check both the reply and the PDU.
class Mm7Server : public ::testing::Test {
 protected:
  void SetUp() override {
    AddAccount("acme", "pw", true);
    // The return value is the engine's verdict: 0 together with a text in error refuses the
    // message, 1 accepts it. A refused message is still recorded, since the push_back calls come
    // first.
    SetMm7DeliverHook([this](Mm7Delivery& d, std::string& error) {
      calls_.push_back(d);
      // The list is copied through d.recipients, so tests can read it after the request has ended
      // without relying on what the recorded Mm7Delivery still refers to.
      recipients_.push_back(*d.recipients);
      if (!refuse_.empty()) {
        error = refuse_;
        return 0;
      }
      return 1;
    });
  }
  // The hook captures this fixture, which is destroyed after the test, so it has to be taken out
  // before a later request could call it.
  void TearDown() override { SetMm7DeliverHook(nullptr); }

  void AddAccount(const std::string& name, const std::string& password, bool mm7,
                  const std::string& addresses = "", const std::string& default_sender = "",
                  bool force = false) {
    unsigned char record[512] = {};
    relay_accounts::SetText(record, relay_accounts::kVaspName, relay_accounts::kVaspNameWidth,
                            name);
    relay_accounts::SetText(record, relay_accounts::kVaspPassword,
                            relay_accounts::kVaspPasswordWidth, password);
    record[relay_accounts::kVaspMm7Allowed] = mm7 ? 1 : 0;
    record[relay_accounts::kVaspForceDefaultSender] = force ? 1 : 0;
    relay_accounts::SetText(record, relay_accounts::kVaspDefaultSender,
                            relay_accounts::kVaspDefaultSenderWidth, default_sender);
    relay_accounts::SetText(record, relay_accounts::kVaspAllowedAddresses,
                            relay_accounts::kVaspAllowedAddressesWidth, addresses);
    // The account's folder has to exist because AccountIni() writes VASP.INI into it.
    ASSERT_TRUE(platform::MakeDirectories(home_.dir() + "VASPIN/" + name));
    relay_testing::StoreVaspAccount(record);
  }
  // Replaces the account's whole VASP.INI, so settings of an earlier call do not linger. The cache
  // flush makes the next request read the new text instead of values kept from the old file.
  void AccountIni(const std::string& name, const std::string& text) {
    testing_support::WriteFile(home_.dir() + "VASPIN/" + name + "/VASP.INI", "[VASP]\r\n" + text);
    quendal::IniFlushCache();
  }

  // The whole reply to one request.
  std::string Ask(const std::string& request, bool session = false, bool keep_alive = true) {
    // The handler runs on this thread and writes to the inner end. Nothing reads the outer end
    // until it has returned, so the reply waits in the socket pair's buffer.
    SocketPair pair;
    RelayRequest req;
    req.sock = pair.inner.get();
    req.session = nullptr;
    (void)session;
    req.peer = peer_;
    req.request = request;
    std::string copy = request;
    // The header length includes the four bytes of the blank line. For "GET / HTTP/1.1" followed
    // by a blank line it is 14 + 4 = 18. A request without a blank line, such as one cut short by
    // the fuzz test, counts as header throughout.
    req.header_length = request.find("\r\n\r\n") == std::string::npos
                            ? request.size()
                            : request.find("\r\n\r\n") + 4;
    // Only a request that starts with exactly POST is flagged as one, so a damaged method reaches
    // the handler as a different kind of request.
    req.post = request.rfind("POST", 0) == 0;
    req.http11 = true;
    req.keep_alive = keep_alive;
    ProcessMM7Request(req);
    ::shutdown(pair.inner.get(), SHUT_WR);
    // The inner end has been shut down for writing, so the reader meets the end of the stream even
    // though keep_alive may have left the connection open. If the handler wrote nothing, the
    // result is empty.
    return ReadUntilClosed(pair.outer.get(), 2000);
  }
  // Returns what follows the first blank line, or an empty string when there is none.
  static std::string BodyOf(const std::string& reply) {
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
  }
  // Counts the places where needle starts, overlapping ones included: {1, 1} occurs twice in 1, 1,
  // 1. The bound is written as a sum because pdu.size() - needle.size() would wrap around for a
  // PDU shorter than the needle.
  static size_t Count(const std::vector<uint8_t>& pdu, std::vector<uint8_t> needle) {
    size_t n = 0;
    for (size_t i = 0; i + needle.size() <= pdu.size(); ++i) {
      if (std::equal(needle.begin(), needle.end(), pdu.begin() + static_cast<long>(i))) ++n;
    }
    return n;
  }
  // Keeps NUL bytes when given a std::string such as kJpeg. A plain literal is converted to a
  // string first and would end at its first NUL.
  static std::vector<uint8_t> Bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
  }

  relay_testing::RelayHome home_;
  // The client address the server sees. It takes part in authentication, both for address lists
  // and for accounts named after an address.
  std::string peer_ = "127.0.0.1";
  std::vector<Mm7Delivery> calls_;
  // Entry i belongs to calls_[i], as long as a test that reads both also clears both.
  std::vector<std::vector<std::string>> recipients_;
  // When not empty, the hook refuses each delivery with this text.
  std::string refuse_;
};

TEST_F(Mm7Server, SubmitReqIsDeliveredAndAnswered) {
  const std::string reply = Ask(Multipart(Soap("SubmitReq", SubmitInner({"+491111", "+492222"})),
                                          "Content-Type: image/jpeg\r\n", kJpeg));
  // Stops the test here if nothing was delivered, since the next line takes a reference to the
  // first entry.
  ASSERT_EQ(calls_.size(), 1u) << reply;
  const Mm7Delivery& d = calls_[0];
  EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Content-Type: text/xml\r\n"), std::string::npos);
  EXPECT_NE(reply.find("<StatusCode>1000</StatusCode>"), std::string::npos);
  EXPECT_NE(reply.find("<SubmitRsp"), std::string::npos);
  EXPECT_NE(reply.find("<MessageID>" + d.message_id + "</MessageID>"), std::string::npos);
  // The match starts at the ">" that ends the opening tag, so attributes on the element do not
  // matter.
  EXPECT_NE(reply.find(">tx-1</TransactionID>"), std::string::npos);
  EXPECT_EQ(d.sender, "VASP:acme");
  EXPECT_EQ(d.display_sender, "+4470001");
  EXPECT_EQ(d.submitted_by, "V1");
  EXPECT_EQ(d.message_id, d.store_id + "@" + GetHostName());
  EXPECT_TRUE(StartsWithStoreId(d.store_id));
  // The first 11 characters of a store id are its folder. For an id like 20261227/07/000000AA that
  // is 20261227/07, and the folder must exist under the data directory by the time the message is
  // handed over.
  EXPECT_TRUE(platform::StatPath(GetTolvexDataDirectory() + d.store_id.substr(0, 11)).is_dir);
  ASSERT_GE(d.pdu.size(), 4u);
  EXPECT_EQ(d.pdu[0], 0x8C);
  EXPECT_EQ(d.pdu[1], 0x80);
  EXPECT_EQ(Count(d.pdu, {0x8D, 0x90}), 1u);
  // The request gave the bare number; the server adds /TYPE=PLMN to it. The count of 1 also shows
  // that the recipient is not written twice.
  EXPECT_EQ(Count(d.pdu, Bytes("\x97+491111/TYPE=PLMN")), 1u);
  EXPECT_EQ(Count(d.pdu, Bytes("\x96Hello")), 1u);
  // The JPEG wrapped as a multipart of one entry: A3 01, then its type 0x9E (image/jpeg).
  EXPECT_EQ(Count(d.pdu, {0x84, 0xA3, 0x01}), 1u);
  EXPECT_EQ(Count(d.pdu, Bytes(kJpeg)), 1u);
  // The last byte of kJpeg, so nothing follows the content in the PDU.
  EXPECT_EQ(d.pdu.back(), 'l');
  // A multi-line SOAP body gets a multi-line reply.
  EXPECT_NE(BodyOf(reply).find("\r\n<env:Envelope"), std::string::npos);
}

TEST_F(Mm7Server, Failures) {
  // A request that passes login and parsing. Where it fails below, the cause is the setting or the
  // engine's refusal and not the request itself.
  const std::string good =
      Multipart(Soap("SubmitReq", SubmitInner({"+491111"})), "Content-Type: text/plain\r\n", "hi");
  // One failing request. status and text are searched for anywhere in the reply, so text may be a
  // header line as well as a fault text. ini is the complete TOLVEX.INI for the case, and an empty
  // one stands for a bare [TOLVEX] section.
  struct Case {
    std::string request;
    std::string ini;
    const char* status;
    const char* text;
  } cases[] = {
      {Multipart(Soap("SubmitReq", SubmitInner({"+491"})), "", "x", "/mm7/acme=wrong"), "",
       "401 Auth Required", "WWW-Authenticate: Basic realm=MM7"},
      {Multipart(Soap("SubmitReq", SubmitInner({"+491"})), "", "x", "/mm7/nobody=pw"), "",
       "401 Auth Required", "Authorisation Required"},
      {"GET /mm7/acme=pw HTTP/1.1\r\nHost: x\r\n\r\n", "", "500 Internal Server Error",
       "HTTP GET not supported on MM7 interface"},
      {good, "[TOLVEX]\r\nMM7SSLRequired=Yes\r\n", "403 Forbidden",
       "ERROR:  Connection not allowed.SSL/TLS is required for MM7 connections"},
      {"POST /mm7/acme=pw HTTP/1.1\r\nContent-Type: multipart/related\r\n\r\n--b1\r\n", "",
       "500 Internal Server Error", "Multipart MIME boundary invalid or missing"},
      {"POST /mm7/acme=pw HTTP/1.1\r\nHost: x\r\n\r\n<a/>", "", "500",
       "Missing Content-type header"},
      {"POST /mm7/acme=pw HTTP/1.1\r\nContent-Type: image/gif\r\n\r\n", "", "500",
       "Unsupported content type in request"},
      {"POST /mm7/acme=pw HTTP/1.1\r\nContent-Type: multipart/related; boundary=zz\r\n\r\n--b1", "",
       "500", "Invalid MIME boundary"},
      {"POST /mm7/acme=pw HTTP/1.1\r\nContent-Type: multipart/related; boundary=b1\r\n\r\n--b1\r\n"
       "<SubmitReq/>",
       "", "500", "Closing MIME boundary not found"},
      {"POST /mm7/acme=pw HTTP/1.1\r\nContent-Type: multipart/related; boundary=b1\r\n\r\n--b1\r\n"
       "<SubmitReq/>\r\n--b1",
       "", "500", "Second MIME content part not found"},
      {"POST /mm7/acme=pw HTTP/1.1\r\nContent-Type: multipart/related; boundary=b1\r\n\r\n--b1\r\n"
       "<SubmitReq/>\r\n--b1\r\nContent-Type: text/plain\r\n\r\nhi",
       "", "500", "Closing MIME boundary for second content part not found"},
      {Multipart(Soap("SubmitReq", "<Subject>x</Subject>"), "Content-Type: text/plain\r\n", "hi"),
       "", "500", "No valid recipients"},
      {"POST /mm7/acme=pw HTTP/1.1\r\nContent-Type: text/xml\r\n\r\n<DeliveryReportReq/>", "",
       "500", "Missing transaction id in request"},
      {"POST /mm7/acme=pw HTTP/1.1\r\nContent-Type: text/xml\r\n\r\n<TransactionID>1"
       "</TransactionID><CancelReq>x</CancelReq>",
       "", "500", "Unsupported MM7 transaction"},
  };
  for (const Case& c : cases) {
    // Written anew for every case, otherwise the MM7SSLRequired setting of one case would refuse
    // all the cases after it.
    home_.WriteTolvexIni(c.ini.empty() ? "[TOLVEX]\r\n" : c.ini);
    const std::string reply = Ask(c.request);
    EXPECT_NE(reply.find(c.status), std::string::npos) << c.text << "\n" << reply;
    EXPECT_NE(reply.find(c.text), std::string::npos) << c.text << "\n" << reply;
    // Most requests carry the password pw in their path, and no reply may repeat it.
    EXPECT_EQ(reply.find("pw"), std::string::npos) << reply;
  }
  // None of the failures may get as far as the delivery engine.
  EXPECT_TRUE(calls_.empty());
  // Credentials never reach the debug log.
  EXPECT_EQ(home_.Log().find("=pw"), std::string::npos);
  EXPECT_NE(home_.Log().find("Requesting authorisation credentials"), std::string::npos);

  // The engine's refusal comes back as the fault, its text or the default.
  home_.WriteTolvexIni("[TOLVEX]\r\n");
  // The request itself is acceptable, so the fault text can only come from the hook.
  refuse_ = "Disk full";
  EXPECT_NE(Ask(good).find("<faultstring>Disk full</faultstring>"), std::string::npos);
}

// Covers the three ways to log in: account=password in the path, a Basic header, and an account
// named after the client's address. It also covers right passwords that are still turned away.
TEST_F(Mm7Server, AuthenticationForms) {
  // An account named after an address with an empty password lets that address in without
  // credentials. Once the password is set further down, the same request gets a 401.
  AddAccount("10.9.8.7", "", true);
  AddAccount("keyed", "secret", true, "192.168.*");
  // The right password does not help an account without MM7 permission; it is answered like a
  // failed login.
  AddAccount("nomm7", "pw", false);
  const std::string soap = Soap("SubmitReq", SubmitInner({"+491"}));
  auto post = [&](const std::string& path, const std::string& auth = "") {
    std::string r = Multipart(soap, "Content-Type: text/plain\r\n", "x", path);
    // The header goes in right behind the first line end, that is, after the request line. The
    // body is untouched, so Content-Length stays correct, and Ask() works out the header length
    // afterwards.
    if (!auth.empty()) r.insert(r.find("\r\n") + 2, "Authorization: Basic " + auth + "\r\n");
    return Ask(r);
  };
  EXPECT_NE(post("/mm7/acme=PW").find("200 OK"), std::string::npos);          // any case
  EXPECT_NE(post("/mm7", "YWNtZTpwdw==").find("200 OK"), std::string::npos);  // acme:pw
  EXPECT_NE(post("/mm7/nomm7=pw").find("401"), std::string::npos);
  EXPECT_NE(post("/mm7/../acme=pw").find("401"), std::string::npos);
  EXPECT_NE(post("/mm7").find("401"), std::string::npos);
  const std::string forbidden = post("/mm7/keyed=secret");
  EXPECT_NE(forbidden.find("403 Forbidden"), std::string::npos);
  EXPECT_NE(forbidden.find("Access not allowed for account keyed from IP address 127.0.0.1"),
            std::string::npos);
  peer_ = "10.9.8.7";
  EXPECT_NE(post("/mm7").find("200 OK"), std::string::npos);
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_.back().sender, "VASP:10.9.8.7");
  AddAccount("10.9.8.7", "set", true);
  EXPECT_NE(post("/mm7").find("401"), std::string::npos);
}

// Each case sends one request form or one set of account settings and checks the reply it brings.
// The status line and headers count too: the PAP case expects 202 and application/xml.
TEST_F(Mm7Server, DialectTable) {
  const std::string content_headers = "Content-Type: text/plain\r\n";
  // The want strings may appear anywhere in the reply, the not_want strings are looked for in the
  // body alone. ini holds lines for the [VASP] section of acme.
  struct Case {
    const char* name;
    std::string soap;
    std::string ini;
    std::vector<std::string> want;
    std::vector<std::string> not_want;
  } cases[] = {
      {"MultiMediaSubmit",
       Soap("MultiMediaSubmit", "<Recipient>+491</Recipient><Message-Class>Auto</Message-Class>"),
       "",
       {"<Request-Status xsi:type=\"xsd:string\">1000</Request-Status>", "urn:MM7Submit.Res",
        "<Message-ID xsi:type=\"xsd:string\">"},
       {"-x2Fx-"}},
      {"v0.09 submitRequest",
       Soap("submitRequest", "<To>x</To><Recipient>+491</Recipient>"),
       "MM7Version=4.0\r\n",
       {"Success - OK", "<MM7-Version>4.0</MM7-Version>", "mm7:submitResponse", "<Message-ID>"},
       {}},
      {"PAP push",
       "<?xml version=\"1.0\"?><pap><push-message sender-name=\"x\" push-id=\"P-77\">"
       "<address address-value=\"+493/TYPE=PLMN\"/></push-message></pap>",
       "",
       {"HTTP/1.1 202 Accepted", "Content-Type: application/xml", "code=\"1000\"",
        "push-id=\"P-77\"", "-//WAPFORUM//DTD PAP 2.0//EN"},
       {}},
      {"REL-5-MM7-1-1 escapes",
       Soap("SubmitReq", SubmitInner({"+491"})),
       std::string("MM7Schema=") + kSchema11 + "\r\n",
       {"-x2Fx-", "-x40x-"},
       {}},
      {"REL-5-MM7-1-0 has no MessageID",
       Soap("SubmitReq", SubmitInner({"+491"})),
       std::string("MM7Schema=") + kSchema10 + "\r\n",
       {"<StatusCode>1000</StatusCode>"},
       {"<MessageID>"}},
      {"one-line SOAP",
       "<env:Envelope><env:Body><SubmitReq>" + SubmitInner({"+491"}) +
           "</SubmitReq></env:Body></env:Envelope>   ",
       "",
       {"<TransactionID", "unknown"},
       {"\r\n<env:Envelope", "\n<"}},
      {"DeliverReq to the default recipient",
       Soap("DeliverReq", "<Sender><Number>+4470001</Number></Sender>"),
       "MMSRouting=yes\r\nDefaultRecipient=+4955/TYPE=PLMN\r\nServiceCode=S-1\r\n",
       {"<DeliverRsp", "<ServiceCode>S-1</ServiceCode>"},
       {"<MessageID>"}},
  };
  for (const Case& c : cases) {
    // Also done for an empty ini, which leaves a bare [VASP] section and so removes the schema or
    // version set by the case before.
    AccountIni("acme", c.ini);
    calls_.clear();
    const std::string reply = Ask(Multipart(c.soap, content_headers, "hello"));
    for (const std::string& w : c.want) {
      EXPECT_NE(reply.find(w), std::string::npos) << c.name << ": " << w << "\n" << reply;
    }
    for (const std::string& w : c.not_want) {
      // Restricted to the body because the header block ends in a line break. In the whole reply,
      // "\n<" of the one-line case would match where the headers meet the first tag.
      EXPECT_EQ(BodyOf(reply).find(w), std::string::npos) << c.name << ": " << w << "\n" << reply;
    }
    // Every dialect must lead to exactly one delivery, whatever its reply looks like.
    EXPECT_EQ(calls_.size(), 1u) << c.name;
  }
}

// Up to nine recipients are written into the PDU; with ten none of them is. The engine gets the
// full list in both cases, so delivery does not depend on the PDU naming the recipients.
TEST_F(Mm7Server, RecipientCountDecidesToHeaders) {
  for (size_t n : {9u, 10u}) {
    std::vector<std::string> to;
    // Gives +49100, +49101 and so on. All share the start +4910, so a single byte pattern, 0x97
    // and that prefix, counts them all.
    for (size_t i = 0; i < n; ++i) to.push_back("+4910" + std::to_string(i));
    calls_.clear();
    recipients_.clear();
    Ask(Multipart(Soap("SubmitReq", SubmitInner(to)), "Content-Type: text/plain\r\n", "x"));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(recipients_[0].size(), n);
    EXPECT_EQ(Count(calls_[0].pdu, {0x97, '+', '4', '9', '1', '0'}), n == 9 ? 9u : 0u) << n;
  }
}

// A sender that is neither a number nor a mail address is replaced by the account's default, or by
// nothing if there is none. A usable sender is kept unless the account forces its default: +4999
// stays for dflt but becomes +4411 for forced.
TEST_F(Mm7Server, SenderRules) {
  AddAccount("dflt", "pw", true, "", "+4400", false);
  AddAccount("forced", "pw", true, "", "+4411", true);
  struct Case {
    const char* account;
    const char* sender;
    const char* want;
  } cases[] = {
      {"acme", "Alpha", ""},      {"dflt", "Alpha", "+4400"},   {"dflt", "+4999", "+4999"},
      {"dflt", "a@b.c", "a@b.c"}, {"forced", "+4999", "+4411"},
  };
  for (const Case& c : cases) {
    calls_.clear();
    // Here the sender and recipient are plain text inside their elements, without the Number child
    // that SubmitInner() writes.
    const std::string soap = Soap("SubmitReq", std::string("<SenderAddress>") + c.sender +
                                                   "</SenderAddress><Recipient>+491</Recipient>");
    Ask(Multipart(soap, "Content-Type: text/plain\r\n", "x",
                  std::string("/mm7/") + c.account + "=pw"));
    ASSERT_EQ(calls_.size(), 1u) << c.account;
    EXPECT_EQ(calls_[0].display_sender, c.want) << c.account << " " << c.sender;
  }
}

TEST_F(Mm7Server, XmlReportsBecomeReportPdus) {
  // Ties the other side's id remote-9 to the id of the local message. The reports name remote-9,
  // and the delivery must carry the local id instead.
  AddMM7MessageIDTracking("remote-9", "20261227/07/000000AA@mms.test");
  // Reports come as plain text/xml without a multipart wrapper. The roles turn round on the way:
  // the Recipient of the original message becomes the sender of the report, and its Sender becomes
  // the one who receives it.
  auto report = [&](const std::string& element, const std::string& status) {
    return std::string("POST /mm7/acme=pw HTTP/1.1\r\nContent-Type: text/xml\r\n\r\n") +
           Soap(element,
                "<MMSRelayServerID>x</MMSRelayServerID><MessageID>remote-9</MessageID>"
                "<Recipient><Number>+4912</Number></Recipient>"
                "<Sender><Number>+4470001</Number></Sender><MMStatus>" +
                    status + "</MMStatus>");
  };
  // want is a byte sequence that must occur exactly once in the PDU built from the report. An
  // empty status still produces a report, with 0x81 after 0x95.
  struct Case {
    const char* element;
    const char* status;
    const char* response;
    std::vector<uint8_t> want;
  } cases[] = {
      {"DeliveryReportReq", "Deferred", "DeliveryReportRsp", {0x95, 0x84}},
      {"DeliveryReportReq", "", "DeliveryReportRsp", {0x95, 0x81}},
      {"DeliveryReportReq", "Expired", "DeliveryReportRsp", {0x95, 0x80}},
      {"ReadReplyReq", "Deleted", "ReadReplyRsp", {0x9B, 0x81}},
      {"ReadReplyReq", "Read", "ReadReplyRsp", {0x8C, 0x87, 0x8D, 0x92}},
  };
  for (const Case& c : cases) {
    calls_.clear();
    recipients_.clear();
    const std::string reply = Ask(report(c.element, c.status));
    EXPECT_NE(reply.find(c.response), std::string::npos) << reply;
    ASSERT_EQ(calls_.size(), 1u) << c.element;
    EXPECT_EQ(Count(calls_[0].pdu, c.want), 1u) << c.element << " " << c.status;
    EXPECT_EQ(calls_[0].message_id, "20261227/07/000000AA@mms.test");
    EXPECT_EQ(calls_[0].display_sender, "+4912");
    ASSERT_EQ(recipients_[0].size(), 1u);
    // The nine characters are the number and the slash after it; the address type behind the slash
    // is not checked.
    EXPECT_EQ(recipients_[0][0].substr(0, 9), "+4470001/");
  }
}

// Cut boundaries, NUL bytes and deep XML from a seeded generator: every request gets one reply
// and nothing reads outside its text (the sanitizers watch).
TEST_F(Mm7Server, SeededFuzzNeverCrashes) {
  // A fixed seed gives the same sequence of numbers on each run, so a failing round can be
  // repeated.
  std::mt19937 random(43);
  // The content is itself a multipart with its own boundary, which puts the parsing of nested
  // parts under the same damage.
  const std::string base = Multipart(Soap("SubmitReq", SubmitInner({"+491", "a@b.c"})),
                                     "Content-Type: multipart/mixed; boundary=in\r\n",
                                     "--in\r\nContent-Type: text/plain\r\n\r\nx\r\n--in--\r\n");
  std::string deep;
  // Opens 6000 nested elements and closes none of them.
  for (int i = 0; i < 3000; ++i) deep += "<Recipients><To>";
  const std::string report =
      "POST /mm7/acme=pw HTTP/1.1\r\nContent-Type: text/xml\r\n\r\n" +
      Soap("DeliveryReportReq",
           "<MessageID>-x2Fx-a</MessageID><Recipient><Number>+4912"
           "</Number></Recipient><Sender>+44</Sender><MMStatus>x</MMStatus>");
  for (int round = 0; round < 400; ++round) {
    // The template changes with round % 4 and the kind of damage with round % 5. The two share no
    // factor, so 20 rounds go through every pairing and 400 rounds do so 20 times.
    std::string r = round % 4 == 3 ? report : base;
    switch (round % 5) {
      case 0:
        // The new length is below the old one, so the request is always cut, sometimes down to
        // nothing.
        r.resize(random() % r.size());
        break;
      case 1:
        for (int k = 0; k < 8; ++k) r[random() % r.size()] = '\0';
        break;
      case 2:
        // Both templates contain <env:Body> and are still undamaged here, so find() succeeds. The
        // inserted text is not counted in the Content-Length of base, which is then too small.
        r.insert(r.find("<env:Body>"), deep);
        break;
      case 3:
        for (int k = 0; k < 8; ++k) r[random() % r.size()] = static_cast<char>(random());
        break;
      case 4:
        // Removes up to 63 characters; erase() stops at the end of the string if fewer are left.
        r.erase(random() % r.size(), random() % 64);
        break;
    }
    const std::string reply = Ask(r);
    // Asks for a reply that starts with a status line, be it success or failure, and also for an
    // empty request.
    EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << round;
  }
}

}  // namespace
