// The Push Access Protocol server through the real web listener on 127.0.0.1: Kannel's push
// initiator test tool posting to /PAP, hand-made push-messages, the PDU they become, and the
// badmessage answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "gateway/web/wap_push_delivery.h"
#include "gateway/web/web_server_test_support.h"
#include "platform/process.h"
#include "quendal/user_store.h"
#include "support/peer_required.h"
#include "wap/oma_drm_compilers.h"
#include "wap/provisioning_compiler.h"
#include "wap/syncml_compiler.h"
#include "wap/wap_test_support.h"
#include "wap/wbxml_compiler.h"

namespace {

using namespace web_server_testing;
namespace fs = std::filesystem;

// Reads one value from a queue file. The key has to follow a CRLF and stand before an equals sign,
// so a longer key that merely ends the same cannot match. The 3 steps over CR, LF and the equals
// sign. The value runs to the next CRLF or, without one, to the end of the text. "<absent>" keeps
// a missing key apart from an empty value.
std::string Line(const std::string& text, const std::string& key) {
  size_t at = text.find("\r\n" + key + "=");
  if (at == std::string::npos) return "<absent>";
  at += key.size() + 3;
  return text.substr(at, text.find("\r\n", at) - at);
}

// Two uppercase digits a byte, the form the queue files use in Data and UDH. The bytes are taken
// as unsigned because a negative char such as 0x8C would be widened and print as FFFFFF8C.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

// One recipient with a push-id. The number sits inside the WAPPUSH=.../TYPE=PLMN@... wrapper, and
// the queue must end up with the bare +4477001.
const char kControl[] =
    "<?xml version=\"1.0\"?>\r\n"
    "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP//EN\" "
    "\"http://www.wapforum.org/DTD/pap_1.0.dtd\">\r\n"
    "<pap><push-message push-id=\"id-7@pi\">"
    "<address address-value=\"WAPPUSH=+4477001/TYPE=PLMN@ppg.example\"></address>"
    "</push-message></pap>\r\n";

const char kSi[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"http://www.wapforum.org/DTD/si.dtd\">\n"
    "<si><indication href=\"http://example.com/\">Hello</indication></si>\n";

// Fixture for the tests below: Post sends a request through the listener, and TakeQueueFiles
// collects what that request put in the queue.
class PapServer : public WebServerTest {
 protected:
  // The UDP ports are set outside the fixture object, so they are put back here or a later test in
  // the same process would inherit them.
  void TearDown() override {
    SetWapPushUdpPortsForTests(0, 0);
    WebServerTest::TearDown();
  }
  // Posts a multipart/related push-message of the control document and the content part.
  HttpReply Post(const std::string& control, const std::string& part_headers,
                 const std::string& content, const std::string& path = "/PAP") {
    // The CRLF after part_headers makes the blank line that ends them, so each header passed in
    // must bring its own CRLF. With empty part_headers the part would simply have no headers.
    const std::string body = "--b0und\r\nContent-Type: application/xml\r\n\r\n" + control +
                             "\r\n--b0und\r\n" + part_headers + "\r\n" + content +
                             "\r\n--b0und--\r\n";
    Client client(port_);
    client.Send("POST " + path +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/related; "
                "boundary=\"b0und\"; type=\"application/xml\"\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    return client.Read();
  }
  // Removes each file once it is read, so a second call in the same test returns only what was
  // queued in between. The files come in the order FilesBelow lists them; a test that needs
  // segment order has to see to it itself.
  std::vector<std::string> TakeQueueFiles() {
    std::vector<std::string> files;
    for (const std::string& name : FilesBelow(QueueDir(), ".req")) {
      files.push_back(ReadFile(QueueDir() + name));
      fs::remove(QueueDir() + name);
    }
    return files;
  }
};

TEST_F(PapServer, KannelPushInitiatorGetsAccepted) {
  const std::string tool = "/usr/lib/kannel/test/test_ppg";
  if (!fs::exists(tool)) SKIP_OR_FAIL_WITHOUT_PEER() << "Kannel's test_ppg is not installed";
  WriteFile(Home() + "si.xml", kSi);
  WriteFile(Home() + "pap.xml", kControl);
  const std::string out = Home() + "test_ppg.out";
  // Stdout and stderr share this descriptor, so the log holds both, and a failed check below
  // prints the tool's complaints along with its report.
  platform::UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
  platform::SpawnOptions options;
  options.stdout_fd = out_fd.get();
  options.stderr_fd = out_fd.get();
  int code = -1;
  ASSERT_TRUE(platform::RunProcess(
      {tool, "-c", "si", "-a", "ua", "http://127.0.0.1:" + std::to_string(port_) + "/PAP",
       Home() + "si.xml", Home() + "pap.xml"},
      options, 30000, &code));
  const std::string log = ReadFile(out);
  // The tool parses the answer as a PAP push-response and counts the push as succeeded.
  EXPECT_NE(log.find("Status line: <HTTP/1.1 202 Accepted>"), std::string::npos) << log;
  EXPECT_NE(log.find("type push response"), std::string::npos) << log;
  EXPECT_NE(log.find("1 succeeded, 0 failed"), std::string::npos) << log;

  std::vector<std::string> files = TakeQueueFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string& file = files[0];
  EXPECT_EQ(Line(file, "PhoneNumber"), "+4477001");
  // 06 bytes follow; element 05 of length 04 holds 16-bit ports: destination 0B84 (2948, WAP push)
  // and source 23F0 (9200).
  EXPECT_EQ(Line(file, "UDH"), "0605040B8423F0");
  // F5 marks 8-bit data of message class 1, as a binary push needs.
  EXPECT_EQ(Line(file, "dcs"), "F5");
  EXPECT_EQ(Line(file, "Binary"), "1");
  // Push, the content type, then the application id the tool sends as a text.
  const std::string data = Line(file, "Data");
  // Offsets count hex digits. Digits 0-1 are the transaction id, 2-3 the PDU type (06 is Push),
  // 4-5 the headers length, and the headers start at 6. There AE is the short code of the compiled
  // SI type, 2E with the high bit set, and AF is the application id header.
  EXPECT_EQ(data.substr(2, 2), "06");
  EXPECT_EQ(data.substr(6, 4), "AEAF") << data;
  EXPECT_NE(data.find(Hex("http://www.wiral.com:wml.ua") + "00"), std::string::npos) << data;
  // The compiled SI.
  EXPECT_EQ(PushBodyHex(data).substr(0, 16), "02056A0045C60C03") << data;
  // The record's lines in the push server's own order.
  EXPECT_EQ(file.substr(0, file.find("Data=")),
            "[SMS]\r\nSubmittedBy=127.0.0.1\r\nPhoneNumber=+4477001\r\n");
}

TEST_F(PapServer, PduHeadersAndDeliveryByAddress) {
  // Stands in for the handset. It binds port 0, so the system picks a free port, and getsockname
  // reads back which one.
  int phone = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  platform::UniqueFd phone_fd(phone);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(phone, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t size = sizeof addr;
  ::getsockname(phone, reinterpret_cast<sockaddr*>(&addr), &size);
  // The push source port: one the system hands out, not the fixed one.
  platform::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t any_size = sizeof any;
  ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&any), &any_size);
  // The probe only finds a free port. It must let go of it before the push, or the sender could
  // not bind the same port.
  probe.reset();
  // Source port first, then the phone's port, both in host order.
  SetWapPushUdpPortsForTests(ntohs(any.sin_port), ntohs(addr.sin_port));
  // The phone sits on loopback, which a push may reach only once listed.
  Settings().allow_internal_fetch = "127.0.0.1";

  // Two recipients of different kinds: the IPv4 address is reached by UDP, the bare number by the
  // SMS queue. That is why only one queue file is expected. There is no push-id either, so the
  // response has to say "unknown".
  const std::string control =
      "<pap><push-message><address address-value=\"WAPPUSH=127.0.0.1/TYPE=IPv4@x\"/>"
      "<address address-value=\"4477\"/></push-message></pap>";
  HttpReply reply = Post(control,
                         "Content-Type: text/vnd.wap.si; charset=utf-8\r\n"
                         "X-Wap-Application-ID: 0x04\r\n",
                         kSi);
  EXPECT_EQ(reply.status, 202) << reply.body;
  EXPECT_NE(reply.body.find("<push-response push-id=\"unknown\">\r\n"
                            "<response-result code=\"1001\"/>"),
            std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find("-//WAPFORUM//DTD PAP 1.0//EN"), std::string::npos);
  std::vector<std::string> files = TakeQueueFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Line(files[0], "PhoneNumber"), "4477");
  const std::string data = Line(files[0], "Data");
  // 06 is Push and the next 06 the headers length. The content type takes 03 bytes: AE for
  // compiled SI, 81 for the charset parameter, EA for UTF-8 (6A with the high bit). AF 84 is the
  // application id header with the posted 0x04.
  EXPECT_EQ(data.substr(2, 16), "060603AE81EAAF84") << data;
  pollfd p{phone, POLLIN, 0};
  // Waits at most ten seconds, so a datagram that never comes fails the test where a bare recv
  // would hang.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[4096];
  ssize_t n = ::recv(phone, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // Compares the whole datagram, transaction id included: both recipients must get the same PDU.
  EXPECT_EQ(Hex(std::string_view(buf, static_cast<size_t>(n))), data);

  // An MMS notification type goes as text, not as its well-known code.
  reply = Post(control.substr(0, control.find("<address")) +
                   "<address address-value=\"4478\"/></push-message></pap>",
               "Content-Type: application/vnd.wap.mms-message\r\n", "\x8C\x82");
  EXPECT_EQ(reply.status, 202);
  files = TakeQueueFiles();
  ASSERT_EQ(files.size(), 1u);
  // 20 is the headers length, 32 in decimal: the 31 characters of the type and its closing 00. No
  // application id was posted, so the body 8C82 follows at once.
  EXPECT_EQ(Line(files[0], "Data").substr(2),
            "0620" + Hex("application/vnd.wap.mms-message") + "008C82");
}

// Every XML type of the push table goes through its compiler: the queued push names the type
// and carries the compiled document, which wbxml2xml reads back; the WBXML form of DRM rights
// is carried as it came.
TEST_F(PapServer, EveryXmlContentTypeIsCompiled) {
  const std::string connectivity =
      "<wap-provisioningdoc version=\"1.1\"><characteristic type=\"NAPDEF\">"
      "<parm name=\"NAME\" value=\"Example Net\"/></characteristic></wap-provisioningdoc>";
  const std::string rights =
      "<o-ex:rights xmlns:o-ex=\"http://odrl.net/1.1/ODRL-EX\" "
      "xmlns:o-dd=\"http://odrl.net/1.1/ODRL-DD\"><o-ex:context><o-dd:version>1.0</o-dd:version>"
      "</o-ex:context><o-ex:agreement><o-ex:asset><o-ex:context><o-dd:uid>cid:x@example</o-dd:uid>"
      "</o-ex:context></o-ex:asset><o-ex:permission><o-dd:play/></o-ex:permission>"
      "</o-ex:agreement></o-ex:rights>";
  const std::string syncml =
      "<SyncML><SyncHdr><VerDTD>1.1</VerDTD><VerProto>SyncML/1.1</VerProto><SessionID>1"
      "</SessionID><MsgID>1</MsgID><Target><LocURI>http://sync.example/</LocURI></Target>"
      "<Source><LocURI>IMEI:1</LocURI></Source></SyncHdr><SyncBody><Final/></SyncBody></SyncML>";
  const std::string emn =
      "<emn mailbox=\"mailat:user@example.com\" timestamp=\"2004-06-15T12:30:00Z\"/>";
  const std::string wbxml_rights("\x03\x0E\x6A\x01\x41\xC5\x01", 7);
  struct Case {
    std::string type;
    std::string content;
    WbxmlCompiler compiler;  // null: carried as it came
    std::string type_hex;    // the content type header of the PDU
    std::string decoded;     // in wbxml2xml's reading of the body
  };
  // In type_hex the first byte is the headers length. 01 goes with a one-byte code such as B6; a
  // type spelled out counts its characters and the closing 00, so "application/vnd.syncml+wbxml"
  // gives 28 + 1 = 1D. The XML types are expected under the name of their WBXML form.
  const Case cases[] = {
      {"text/vnd.wap.connectivity-xml", connectivity, OTAOMACompile, "01B6",
       "<parm name=\"NAME\" value=\"Example Net\"/>"},
      {"application/vnd.oma.drm.rights+xml", rights, OMADRMCompile, "01CB",
       "<o-dd:uid>cid:x@example</o-dd:uid>"},
      {"application/vnd.oma.drm.rights+wbxml", wbxml_rights, nullptr, "01CB", ""},
      {"application/vnd.syncml+xml", syncml, SyncMLCompile,
       "1D" + Hex("application/vnd.syncml+wbxml") + "00", "<LocURI>http://sync.example/</LocURI>"},
      {"application/vnd.wap.emn+xml", emn, OMAEMNCompile,
       "1E" + Hex("application/vnd.wap.emn+wbxml") + "00", "mailbox=\"mailat:user@example.com\""},
      {"text/vnd.wap.emn+xml", emn, OMAEMNCompile,
       "1E" + Hex("application/vnd.wap.emn+wbxml") + "00", "mailbox=\"mailat:user@example.com\""},
  };
  testing_support::TempDir work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    HttpReply reply = Post(kControl, "Content-Type: " + c.type + "\r\n", c.content);
    EXPECT_EQ(reply.status, 202) << reply.body;
    // The push, from its segments in their order when it took several.
    std::vector<std::string> files = TakeQueueFiles();
    ASSERT_FALSE(files.empty()) << reply.body;
    // kControl has one recipient, so the files are segments of a single push. Digits 22-23 of a
    // segment's UDH are its part number, and fixed-width hex sorts as text. An unsegmented UDH has
    // only 14 digits, too short for substr(22), but a lone file is never compared.
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
      return Line(a, "UDH").substr(22) < Line(b, "UDH").substr(22);
    });
    std::string data;
    for (const std::string& file : files) data += Line(file, "Data");
    EXPECT_EQ(data.substr(2, 2 + c.type_hex.size()), "06" + c.type_hex) << data;
    std::vector<uint8_t> expected(c.content.begin(), c.content.end());
    if (c.compiler) {
      expected.clear();
      // Compiles the same content directly, so the comparison below shows that the server carried
      // the compiler's output unchanged.
      ASSERT_GT(c.compiler(c.content, expected, true, true, nullptr, nullptr), 0u);
    }
    const std::string body_hex = PushBodyHex(data);
    ASSERT_EQ(body_hex, Hex(std::string_view(reinterpret_cast<const char*>(expected.data()),
                                             expected.size())));
    if (c.compiler) {
      // Comparing with our own compiler cannot reveal a mistake in the compiler itself; an
      // independent decoder finding the original text can.
      const std::string decoded = wap_testing::DecodeWithWbxml2xml(work, expected);
      ASSERT_FALSE(decoded.empty()) << "wbxml2xml (libwbxml2-utils) failed on " << body_hex;
      EXPECT_NE(decoded.find(c.decoded), std::string::npos) << decoded;
    }
  }
}

TEST_F(PapServer, LongPushesAreSegmentedPerRecipient) {
  SetIni("Modem1=r1\r\n");
  const std::string control =
      "<pap><push-message push-id=\"p\"><address address-value=\"11\"/>"
      "<address address-value=\"22\"/></push-message></pap>";
  // An SMS holds 140 bytes, and the 12-byte UDH leaves 128 for each segment. 200 bytes and the PDU
  // headers therefore need two segments, which for two recipients makes four files.
  const std::string content(200, 'c');
  HttpReply reply = Post(control, "Content-Type: text/plain\r\n", content, "/PAP?SMSCRoute=r1");
  EXPECT_EQ(reply.status, 202) << reply.body;
  std::vector<std::string> files = TakeQueueFiles();
  ASSERT_EQ(files.size(), 4u);
  std::string whole[2];
  std::string reference[2];
  for (const std::string& file : files) {
    const int who = Line(file, "PhoneNumber") == "11" ? 0 : 1;
    const std::string udh = Line(file, "UDH");
    ASSERT_EQ(udh.size(), 24u);
    // 0B bytes follow: the port element as in a single push, then element 00 of length 03 for
    // concatenation. Its three bytes are the reference, the number of parts and the part number.
    EXPECT_EQ(udh.substr(0, 18), "0B05040B8423F00003");
    // The first segment seen for a recipient sets the reference that the other one must repeat;
    // without a shared reference a phone could not join them.
    if (reference[who].empty()) reference[who] = udh.substr(18, 2);
    EXPECT_EQ(udh.substr(18, 2), reference[who]);
    EXPECT_EQ(udh.substr(20, 2), "02");
    // Joined in listing order, so a recipient's first part must be listed before its second for
    // the comparisons after the loop to hold.
    whole[who] += Line(file, "Data");
    EXPECT_EQ(file.substr(0, file.find("PhoneNumber=")),
              "[SMS]\r\nSMSCRoute=r1\r\nSubmittedBy=127.0.0.1\r\n");
  }
  EXPECT_EQ(whole[0], whole[1]);
  EXPECT_EQ(PushBodyHex(whole[0]), Hex(content));
}

TEST_F(PapServer, BadMessagesCarryTheirReason) {
  Client client(port_);
  HttpReply reply = client.Get("/PAP");
  // A refusal is still HTTP 200; the failure shows only in the code and desc of the
  // badmessage-response. An accepted push answers 202.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "<pap>\r\n<badmessage-response code=\"2000\" desc=\"Unsupported or invalid Push Access "
            "Protocol (PAP) request - missing content type\"/>\r\n</pap>\r\n");
  EXPECT_NE(reply.header.find("Content-Type: application/xml"), std::string::npos);

  struct Case {
    std::string control;
    std::string headers;
    std::string content;
    std::string reason;
  } cases[] = {
      {"<pap><push-message/></pap>", "Content-Type: text/plain\r\n", "x",
       "No valid push recipients"},
      {kControl, "Content-Type: text/plain\r\n", "", "Invalid push content"},
      {kControl, "X-Wap-Application-ID: 4\r\n", "x", "Invalid push content"},
  };
  for (const Case& c : cases) {
    reply = Post(c.control, c.headers, c.content);
    EXPECT_EQ(reply.status, 200) << c.reason;
    // The closing quote is part of the search, so the reason must match to its end.
    EXPECT_NE(reply.body.find("desc=\"" + c.reason + "\""), std::string::npos) << reply.body;
  }
  // A request that is not multipart.
  Client plain(port_);
  plain.Send("POST /PPG HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\nx");
  reply = plain.Read();
  EXPECT_NE(reply.body.find("request is not multipart"), std::string::npos) << reply.body;
  // Nothing was taken from the queue earlier in this test, so this covers every request above.
  EXPECT_TRUE(TakeQueueFiles().empty());
}

TEST_F(PapServer, RefusedAccountQueuesNothing) {
  // Answers whatever it is asked with a denial, so the outcome rests on the accounting callback
  // alone.
  web_testing::ScriptedHttpServer billing([](const std::string&, int) {
    return web_testing::Reply{web_testing::OkResponse("PreAuth=Deny"), true, false};
  });
  SetIni("WebAuth=Yes\r\n");
  Settings().sms_accounting_url = billing.base() + "/acct";
  UserStoreHandle* store = nullptr;
  // The account is real and the request below gives its right password, so login is not what stops
  // the push. The store is closed again before the request is posted.
  ASSERT_TRUE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite));
  SMSUserRecord record{};
  SetRecordText(record.user_name, sizeof record.user_name, "carol");
  SetRecordText(record.password, sizeof record.password, "pw");
  ASSERT_TRUE(SMSAddUser(store, record));
  SMSCloseUserFile(store);
  HttpReply reply =
      Post(kControl, "Content-Type: text/vnd.wap.si\r\n", kSi, "/PAP?User=carol&Password=pw");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("desc=\"Request rejected by accounting callback\""), std::string::npos)
      << reply.body;
  EXPECT_TRUE(TakeQueueFiles().empty());
}

}  // namespace
