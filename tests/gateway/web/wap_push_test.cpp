// WAP push submissions through the real web listener on 127.0.0.1: the push texts, their
// segments and port headers, UDP delivery to an address, the relay's push proxy queue and the
// accounting gate. The SI is compared with what Kannel's test_si compiles for the same document.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gateway/common/quotas_credits.h"
#include "gateway/common/wap_ppg_url.h"
#include "gateway/web/wap_push_delivery.h"
#include "gateway/web/web_server_test_support.h"
#include "platform/process.h"
#include "quendal/user_store.h"
#include "queue/queue_file.h"
#include "text/charset.h"
#include "text/text_encodings.h"
#include "support/peer_required.h"

namespace {

using namespace web_server_testing;
namespace fs = std::filesystem;

std::string Line(const std::string& text, const std::string& key) {
  size_t at = text.find("\r\n" + key + "=");
  if (at == std::string::npos) return "<absent>";
  at += key.size() + 3;
  return text.substr(at, text.find("\r\n", at) - at);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

// A UDP socket on 127.0.0.1 with a port of its own, standing in for a phone.
class Phone {
 public:
  Phone() {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
  }
  uint16_t port() const { return port_; }
  // One datagram within the wait, with its source port; false when none came.
  bool Receive(std::string& bytes, uint16_t& source_port, int wait_ms) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) return false;
    char buf[65536];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t n =
        ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return false;
    bytes.assign(buf, static_cast<size_t>(n));
    source_port = ntohs(from.sin_port);
    return true;
  }

 private:
  platform::UniqueFd fd_;
  uint16_t port_ = 0;
};

// A free UDP port on this machine (bound once and released).
uint16_t FreeUdpPort() {
  Phone probe;
  return probe.port();
}

void AddAccount(const std::string& name, const std::string& password) {
  UserStoreHandle* store = nullptr;
  ASSERT_TRUE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite));
  SMSUserRecord record{};
  SetRecordText(record.user_name, sizeof record.user_name, name);
  SetRecordText(record.password, sizeof record.password, password);
  ASSERT_TRUE(SMSAddUser(store, record));
  SMSCloseUserFile(store);
}

class WapPush : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    ResetWapPpgUrlForTests();
  }
  void TearDown() override {
    SetWapPushUdpPortsForTests(0, 0);
    ResetWapPpgUrlForTests();
    WebServerTest::TearDown();
  }

  // Submits and returns the queue files made, in name order, removing them.
  std::vector<std::string> Submit(const std::string& query, int expected_status = 200,
                                  HttpReply* out = nullptr) {
    Client client(port_);
    HttpReply reply = client.Get("/?" + query, "", false);
    EXPECT_EQ(reply.status, expected_status) << reply.body;
    if (out) *out = reply;
    return TakeFiles(QueueDir(), ".req");
  }
  std::vector<std::string> TakeFiles(const std::string& dir, const std::string& ext) {
    std::vector<std::string> files;
    for (const std::string& name : FilesBelow(dir, ext)) {
      files.push_back(ReadFile(dir + name));
      fs::remove(dir + name);
    }
    return files;
  }
  // The push text of a single-file push (its Data line).
  std::string WholePush(const std::string& query) {
    std::vector<std::string> files = Submit(query);
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? "" : Line(files[0], "Data");
  }
};

// The WBXML that Kannel's SI compiler makes of a document; empty when the tool is missing.
std::string KannelSi(const std::string& dir, const std::string& document) {
  const std::string tool = "/usr/lib/kannel/test/test_si";
  if (!fs::exists(tool)) return "";
  WriteFile(dir + "si.xml", document);
  int code = -1;
  platform::SpawnOptions options;
  platform::UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  options.stdout_fd = null_fd.get();
  options.stderr_fd = null_fd.get();
  if (!platform::RunProcess({tool, "-f", dir + "si.out", dir + "si.xml"}, options, 20000, &code) ||
      code != 0) {
    return "";
  }
  // The tool writes a line of text, "content being" and the compiled bytes, escaped as \xNN.
  std::string text = ReadFile(dir + "si.out");
  size_t at = text.find("content being\\x0a");
  if (at == std::string::npos) return "";
  std::string bytes;
  for (size_t i = at + 17; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      bytes += text[i];
    }
  }
  return Hex(bytes);
}

TEST_F(WapPush, ServiceIndicationMatchesKannelsCompiler) {
  std::vector<std::string> files = Submit("PhoneNumber=4477&WAPURL=http://example.com/&Text=Hello");
  ASSERT_EQ(files.size(), 1u);
  const std::string& file = files[0];
  EXPECT_EQ(Line(file, "UDH"), "0605040B8423F0");
  EXPECT_EQ(Line(file, "dcs"), "F5");
  EXPECT_EQ(Line(file, "pid"), "00");
  EXPECT_EQ(Line(file, "Binary"), "1");
  EXPECT_EQ(Line(file, "PhoneNumber"), "4477");
  const std::string data = Line(file, "Data");
  // Transaction id, Push, header length 1, application/vnd.wap.sic.
  ASSERT_GE(data.size(), 8u);
  EXPECT_EQ(data.substr(2, 6), "0601AE");
  const std::string body = data.substr(8);
  EXPECT_EQ(body, PushBodyHex(data));
  const std::string kannel =
      KannelSi(Home(),
               "<?xml version=\"1.0\"?>\n<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
               "\"http://www.wapforum.org/DTD/si.dtd\">\n<si><indication "
               "href=\"http://example.com/\">Hello</indication></si>\n");
  if (kannel.empty()) SKIP_OR_FAIL_WITHOUT_PEER() << "Kannel's test_si is not installed";
  EXPECT_EQ(body, kannel);
}

TEST_F(WapPush, ServiceIndicationAndLoadingAttributes) {
  struct Case {
    std::string query;
    std::string body;  // after the WSP headers
  } cases[] = {
      // A URL without scheme starting with www.
      {"WAPURL=www.a.de&Text=x",
       "02056A0045C60D03612E64650001037800"
       "0101"},
      {"WAPURL=https://a.org/b&WAPSIID=7&WAPSIACTION=signal-high&Text=",
       "02056A0045C60E0361"
       "00"
       "8803620011033700"
       "08"
       "0103000101"},
      // Dates: digits packed, trailing zero bytes dropped; one without digits adds nothing.
      {"WAPURL=x&WAPSIEXPIRES=2012-06-30&WAPSICREATED=none&Text=y",
       "02056A0045C60C037800"
       "10C30420120630"
       "01037900"
       "0101"},
      {"WAPURL=http://www.a.net/&WAPSL=1&WAPSLACTION=execute-high", "02066A00850A0361008703000601"},
      {"WAPURL=ftp://h/&WAPSL=1&WAPSLACTION=cache",
       "02066A0085080366747"
       "03A2F2F682F000701"},
  };
  for (const Case& c : cases) {
    std::string push = WholePush("PhoneNumber=1&" + c.query);
    EXPECT_EQ(PushBodyHex(push), c.body) << c.query;
  }
  // SL content type, and an SI text with 8-bit characters gets its charset parameter.
  EXPECT_EQ(WholePush("PhoneNumber=1&WAPURL=x&WAPSL=1").substr(2, 6), "0601B0");
  EXPECT_EQ(WholePush("PhoneNumber=1&WAPURL=x&Text=%C3%A9").substr(2, 12), "060403AE81EA");
  // Latin-1 documents: charset 04 and the text in code page 1252.
  SetIni("WAPPushUseUTF8=No\r\nWAPPushWBXMLVersion=1.3\r\n");
  std::string push = WholePush("PhoneNumber=1&WAPURL=x&Text=%C3%A9");
  EXPECT_EQ(push.substr(2, 6), "0601AE");
  EXPECT_EQ(PushBodyHex(push), "0305040045C60C0378000103E9000101");
}

TEST_F(WapPush, LongPushesAreSegmentedWithTheTransactionIdAsReference) {
  // 266 digits fit one message; the SI overhead is 19 bytes, so a text of 114 bytes gives 266.
  const std::string fits = "PhoneNumber=1&WAPURL=x&Text=" + std::string(114, 'a');
  std::string whole = WholePush(fits);
  ASSERT_EQ(whole.size(), 266u);
  // One more byte: 268 digits, two segments of 256 and 12.
  const std::string over = fits + "b";
  SetIni("SendLongMessagesAsIs=Yes\r\n");
  Settings().send_long_messages_as_is = true;
  whole = WholePush(over);
  ASSERT_EQ(whole.size(), 268u);
  Settings().send_long_messages_as_is = false;
  for (bool wide : {false, true}) {
    Settings().concat_ref_16bit = wide;
    std::vector<std::string> files = Submit(over);
    ASSERT_EQ(files.size(), 2u) << wide;
    const std::string reference = Line(files[0], "Data").substr(0, 2);
    const size_t per = wide ? 254 : 256;
    for (size_t i = 0; i < 2; ++i) {
      std::string expected = (wide ? "0C05040B8423F0080400" : "0B05040B8423F00003") + reference +
                             "020" + std::to_string(i + 1);
      EXPECT_EQ(Line(files[i], "UDH"), expected) << wide;
      EXPECT_EQ(Line(files[i], "Binary"), "1");
    }
    const std::string first = Line(files[0], "Data");
    const std::string second = Line(files[1], "Data");
    EXPECT_EQ(first.size(), per);
    EXPECT_EQ(second.size(), 268 - per);
    EXPECT_EQ(first.substr(2) + second, whole.substr(2)) << wide;
  }
}

TEST_F(WapPush, AddressRecipientGetsOneDatagramFromThePushPort) {
  Phone phone;
  Settings().allow_internal_fetch = "127.0.0.1";
  const uint16_t source = FreeUdpPort();
  SetWapPushUdpPortsForTests(source, phone.port());
  std::vector<std::string> files =
      Submit("PhoneNumber=127.0.0.1,4477&WAPURL=http://example.com/&Text=Hello");
  // The phone number still gets its SMS; the address gets none.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Line(files[0], "PhoneNumber"), "4477");
  std::string bytes;
  uint16_t from = 0;
  ASSERT_TRUE(phone.Receive(bytes, from, 10000));
  EXPECT_EQ(from, source);
  EXPECT_EQ(Hex(bytes), Line(files[0], "Data"));
  EXPECT_FALSE(phone.Receive(bytes, from, 200));

  // A local delivery of the same recipient goes to the inbound queue instead.
  files = Submit("PhoneNumber=127.0.0.1&WAPURL=x&Text=y&LocalUser=bob");
  EXPECT_TRUE(files.empty());
  std::vector<std::string> inbound = TakeFiles(Home() + "SMS-IN/", ".in");
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(inbound[0].substr(0, 10), "[SMS-IN]\r\n");
  EXPECT_EQ(Line(inbound[0], "PhoneNumber"), "127.0.0.1");
  EXPECT_FALSE(phone.Receive(bytes, from, 200));
}

TEST_F(WapPush, IpNotifyEntryGetsTheDatagram) {
  Phone phone;
  SetWapPushUdpPortsForTests(FreeUdpPort(), phone.port());
  SetTolvexIni("[TOLVEX]\r\n[IPNotify]\r\n4477=127.0.0.1\r\n");
  SetIni("");
  Settings().ip_notify = true;
  std::vector<std::string> files = Submit("PhoneNumber=4477,4478&WAPURL=x&Text=y");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Line(files[0], "PhoneNumber"), "4478");
  std::string bytes;
  uint16_t from = 0;
  ASSERT_TRUE(phone.Receive(bytes, from, 10000));
  EXPECT_EQ(Hex(bytes).substr(2), Line(files[0], "Data").substr(2));
}

TEST_F(WapPush, AdvancedPushOfAnyContent) {
  std::vector<std::string> files = Submit(
      "PhoneNumber=1&WAPPUSHADV_CONTENT_TYPE=text/vnd.wap.si&WAPPUSHADV_CONTENT_ENCODING=XML&"
      "WAPPUSHADV_XWAPAPPID=x-wap-application:wml.ua&WAPPUSHADV_CONTENT=%3Csi%3E%3Cindication%20"
      "href%3D%22http%3A%2F%2Fa.b%2F%22%3EHi%3C%2Findication%3E%3C%2Fsi%3E");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Line(files[0], "UDH"), "0605040B8423F0");
  const std::string data = Line(files[0], "Data");
  // The compiled form's content type and the application id.
  EXPECT_EQ(data.substr(2, 2), "06");
  EXPECT_NE(data.find("AEAF82"), std::string::npos) << data;
  EXPECT_EQ(PushBodyHex(data).substr(0, 12), "02056A0045C6") << data;

  files = Submit(
      "PhoneNumber=1&WAPPUSHADV_CONTENT_TYPE=text/plain&WAPPUSHADV_CONTENT_ENCODING=HEX&"
      "WAPPUSHADV_CONTENT=0102FF");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(PushBodyHex(Line(files[0], "Data")), "0102FF");

  // With a push proxy the entry keeps the content type as given; not for a local delivery.
  SetTolvexIni("[TOLVEX]\r\n[WAPPPG]\r\nURL=http://127.0.0.1:1/ppg\r\n");
  SetIni("");
  ResetWapPpgUrlForTests();
  const std::string query =
      "PhoneNumber=1&WAPPUSHADV_CONTENT_TYPE=text/plain%3B%20charset%3Dutf-8&"
      "WAPPUSHADV_CONTENT=hello";
  EXPECT_TRUE(Submit(query).empty());
  std::vector<std::string> entries = TakeFiles(Home() + "OUTPPGQ/", ".req");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Line(entries[0], "ContentType"), "text/plain; charset=utf-8");
  EXPECT_EQ(Line(entries[0], "Data"), Hex("hello"));
  EXPECT_TRUE(Submit(query + "&LocalUser=bob").empty());
  EXPECT_TRUE(TakeFiles(Home() + "OUTPPGQ/", ".req").empty());
  EXPECT_EQ(TakeFiles(Home() + "SMS-IN/", ".in").size(), 1u);
}

// A datagram is charged like any other message. A recipient that is an internal address the
// settings do not list gets none and is not charged; the phone number beside it is queued.
TEST_F(WapPush, DatagramsAreChargedLikeOtherMessages) {
  struct Case {
    const char* account;
    const char* allowed;
    bool datagram;
    int64_t balance;  // after one credit per datagram and queue file
  } cases[] = {
      {"dave", "127.0.0.1", true, 3000},
      {"erin", "10.0.0.0/8", false, 4000},
  };
  SetIni("WebAuth=Yes\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    Phone phone;
    SetWapPushUdpPortsForTests(FreeUdpPort(), phone.port());
    AddAccount(c.account, "pw");
    ASSERT_TRUE(EnableUserCredit(c.account));
    ASSERT_EQ(AdjustUserCreditBalance(c.account, nullptr, -5000, kCreditDebit), 5000);
    Settings().allow_internal_fetch = c.allowed;
    std::vector<std::string> files =
        Submit("PhoneNumber=127.0.0.1,4477&WAPURL=x&Text=y&User=" + std::string(c.account) +
               "&Password=pw");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Line(files[0], "PhoneNumber"), "4477");
    std::string bytes;
    uint16_t from = 0;
    EXPECT_EQ(phone.Receive(bytes, from, c.datagram ? 10000 : 500), c.datagram);
    EXPECT_EQ(AdjustUserCreditBalance(c.account, nullptr, 0, kCreditCheckOnly), c.balance);
  }
  EXPECT_NE(DebugLogText().find("Refused WAP push: 127.0.0.1 is an internal address"),
            std::string::npos);
}

TEST_F(WapPush, PushProxyQueueEntryForTheRelay) {
  SetTolvexIni("[TOLVEX]\r\n[WAPPPG]\r\nURL=http://127.0.0.1:1/ppg\r\n");
  SetIni("");
  ResetWapPpgUrlForTests();
  HttpReply reply;
  std::vector<std::string> files =
      Submit("PhoneNumber=4477&WAPURL=http://example.com/&Text=Hello", 200, &reply);
  EXPECT_TRUE(files.empty());
  std::vector<std::string> entries = TakeFiles(Home() + "OUTPPGQ/", ".req");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0],
            "[WAPPUSH]\r\nPhoneNumber=4477\r\nContentType=application/vnd.wap.sic\r\n"
            "Data=02056A0045C60C036578616D706C6500850300010348656C6C6F000101\r\n");
  // No queue file, so no result line.
  EXPECT_EQ(reply.body.find("MessageID="), std::string::npos);
}

TEST_F(WapPush, RefusedAccountSendsNothing) {
  web_testing::ScriptedHttpServer billing([](const std::string&, int) {
    return web_testing::Reply{web_testing::OkResponse("PreAuth=Deny"), true, false};
  });
  Phone phone;
  SetWapPushUdpPortsForTests(FreeUdpPort(), phone.port());
  SetIni("WebAuth=Yes\r\n");
  Settings().sms_accounting_url = billing.base() + "/acct";
  AddAccount("carol", "pw");
  std::vector<std::string> files =
      Submit("PhoneNumber=127.0.0.1,4477&WAPURL=x&Text=y&User=carol&Password=pw", 403);
  EXPECT_TRUE(files.empty());
  std::string bytes;
  uint16_t from = 0;
  EXPECT_FALSE(phone.Receive(bytes, from, 300));
}

TEST_F(WapPush, TooLargePushesAreRefused) {
  // More segments than one byte can count.
  SetIni("MaxSMSSegmentLengthBinary=40\r\n");
  Settings().max_sms_segment_length_binary = 40;
  HttpReply reply;
  std::vector<std::string> files =
      Submit("PhoneNumber=1&WAPPUSHADV_CONTENT_TYPE=text/plain&WAPPUSHADV_CONTENT=" +
                 std::string(8000, 'z'),
             400, &reply);
  EXPECT_TRUE(files.empty());
  EXPECT_NE(reply.body.find("Push data is too large"), std::string::npos) << reply.body;
  // A longer content than the push buffer holds.
  Settings().max_sms_segment_length_binary = 140;
  files = Submit("PhoneNumber=1&WAPPUSHADV_CONTENT_TYPE=text/plain&WAPPUSHADV_CONTENT=" +
                     std::string(32768, 'z'),
                 400, &reply);
  EXPECT_TRUE(files.empty());
  EXPECT_NE(reply.body.find("Push data is too large ("), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("Request Failed"), std::string::npos);
  // An SI past its text buffer is refused rather than cut.
  files = Submit("PhoneNumber=1&WAPURL=x&Text=" + std::string(2100, 'a'), 400, &reply);
  EXPECT_TRUE(files.empty());
  EXPECT_NE(reply.body.find("Push data is too large"), std::string::npos) << reply.body;
}

TEST_F(WapPush, BookmarkGoesToTheBrowserSettingsPort) {
  std::vector<std::string> files = Submit("PhoneNumber=1&WAPBookmark=a.b&Text=");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Line(files[0], "UDH"), "060504C34FC002");
  const std::string data = Line(files[0], "Data");
  EXPECT_EQ(data.substr(2),
            "062D1F2B6170706C69636174696F6E2F782D7761702D70726F762E62726F777365722D626F6F6B6D"
            "61726B730081EA01016A0045C67F0187151103000187171103" +
                Hex("http://a.b") + "00010101");
}

TEST_F(WapPush, VoiceMailIndications) {
  struct Case {
    std::string query;
    std::string udh;
    std::string dcs;
    std::string data;
  } cases[] = {
      {"VoiceMail=Yes&VoiceMailMessageCount=3", "0401020003", "C8", ""},
      {"VoiceMail=No&VoiceMailMessageCount=3", "0401020000", "C0", ""},
      {"VoiceMail=VideoOn", "0401020701", "CB", ""},
      {"VoiceMail=faxon&VoiceMailMessageCount=1000", "04010201FF", "C9", ""},
      {"VoiceMail=EMailOff", "0401020200", "C2", ""},
      // A text is stored: GSM septets after the 5-byte header, or UCS-2.
      {"VoiceMail=OtherOn&VoiceMailMessageCount=2&Text=Hi", "0401020302", "DB",
       PackSeptetsToHex(Utf8ToGsm("Hi"), 5)},
      {"VoiceMail=Yes&Text=%E4%BD%A0", "0401020001", "E8", "4F60"},
      // Data given: the request is binary and its text is dropped.
      {"VoiceMail=Yes&Data=ABCD", "0401020001", "C8", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> files = Submit("PhoneNumber=4477&Sender=99&" + c.query);
    ASSERT_EQ(files.size(), 1u) << c.query;
    EXPECT_EQ(Line(files[0], "UDH"), c.udh) << c.query;
    EXPECT_EQ(Line(files[0], "dcs"), c.dcs) << c.query;
    EXPECT_EQ(Line(files[0], "Data"), c.data) << c.query;
  }
  // The record's own line order.
  SetIni("Modem1=r1\r\n");
  std::vector<std::string> files =
      Submit("PhoneNumber=4477&Sender=99&VoiceMail=Yes&Validity=1d&SMSCRoute=r1&Receipt=Yes");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0],
            "[SMS]\r\nSubmittedBy=127.0.0.1\r\nPhoneNumber=4477\r\nSender=99\r\nValidity=1d\r\n"
            "SMSCRoute=r1\r\nReceiptRequested=Yes\r\nData=\r\nUDH=0401020001\r\npid=00\r\n"
            "dcs=C8\r\nBinary=1\r\n");
}

}  // namespace
