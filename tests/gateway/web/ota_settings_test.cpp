// OTA settings submissions through the real web listener on 127.0.0.1: browser settings from
// OTA_* parameters, OMA provisioning with PIN security (the MAC checked with openssl), SyncML
// and IMPS settings, and posted or stored documents compiled by their root.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gateway/web/ota_settings_submissions.h"
#include "gateway/web/web_server_test_support.h"
#include "http/request_parameters.h"
#include "platform/process.h"
#include "quendal/directories.h"
#include "wap/ota_settings_compilers.h"
#include "wap/provisioning_compiler.h"

namespace {

using namespace web_server_testing;
namespace fs = std::filesystem;

// Returns the value of a key in a queue file. The CR LF in front ties the key to the start of a
// line, so "Data" cannot match inside another key, and the 3 skips CR, LF and "=". An absent key
// gives "<absent>", which differs from a key with an empty value.
std::string Line(const std::string& text, const std::string& key) {
  size_t at = text.find("\r\n" + key + "=");
  if (at == std::string::npos) return "<absent>";
  at += key.size() + 3;
  return text.substr(at, text.find("\r\n", at) - at);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  // The bytes are taken as unsigned, so EA prints as "EA"; a negative char would be widened and
  // print more digits than two.
  for (unsigned char b : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

// Reads two digits at a time, "41" giving "A". An odd last digit is dropped, and stoi throws when
// a pair does not start with a hex digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values, hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class OtaSettings : public WebServerTest {
 protected:
  // Whole documents in one queue file, so their bytes can be read from one Data line; the
  // segmenting of long pushes is the delivery routine's, tested with it.
  void SetUp() override {
    WebServerTest::SetUp();
    Settings().send_long_messages_as_is = true;
  }
  HttpReply Get(const std::string& query) {
    Client client(port_);
    return client.Get("/?" + query, "", false);
  }
  // Sends a raw body with the parameters in the query. The content type can be set because a
  // document may come as XML or inside a form.
  HttpReply Post(const std::string& query, const std::string& body,
                 const std::string& type = "text/xml") {
    Client client(port_);
    client.Send("POST /?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
    return client.Read();
  }
  // The queue files made, in name order, removed.
  std::vector<std::string> TakeFiles() {
    std::vector<std::string> files;
    // Files are removed as they are read, so each call returns what was queued since the last one
    // and a test can make many submissions in a row.
    for (const std::string& name : FilesBelow(QueueDir(), ".req")) {
      files.push_back(ReadFile(QueueDir() + name));
      fs::remove(QueueDir() + name);
    }
    return files;
  }
  // The one queue file of a submission that must succeed.
  std::string OneFile(const HttpReply& reply) {
    // These are non-fatal checks because gtest's fatal ones need a function that returns void. The
    // test therefore runs on after a failure, and an empty string stands in for the missing file;
    // Line then reports "<absent>".
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> files = TakeFiles();
    EXPECT_EQ(files.size(), 1u) << reply.body;
    return files.empty() ? "" : files[0];
  }
  // The XML view of a request, checked to be one.
  std::string View(const std::string& query) {
    // The same query with the view parameter returns the document instead of sending it. Nothing
    // may be queued, so a test can call View and then submit the query for real.
    HttpReply reply = Get(query + "&OTA_SUBMIT_VIEWXML=1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.header.find("Content-Type: application/xml\r\n"), std::string::npos)
        << reply.header;
    EXPECT_TRUE(TakeFiles().empty());
    return reply.body;
  }
  // HMAC-SHA1 of data under key as openssl computes it, lower-case hex.
  std::string OpensslMac(const std::string& key_hex, const std::string& data) {
    // The data goes through a file because it is binary. The key is passed as hex for the same
    // reason: packed IMSI digits are not text.
    WriteFile(Home() + "mac.in", data);
    platform::UniqueFd out(
        ::open((Home() + "mac.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::SpawnOptions options;
    options.stdout_fd = out.get();
    int code = -1;
    EXPECT_TRUE(platform::RunProcess({"openssl", "dgst", "-sha1", "-mac", "HMAC", "-macopt",
                                      "hexkey:" + key_hex, "-r", Home() + "mac.in"},
                                     options, 20000, &code));
    EXPECT_EQ(code, 0);
    const std::string text = ReadFile(Home() + "mac.out");
    // With -r openssl prints the digest, a space and the file name, so the text up to the first
    // space is the MAC.
    return text.substr(0, text.find(' '));
  }
};

TEST_F(OtaSettings, BrowserSettingsDocumentAndBytes) {
  // The name holds "&", "<" and ">" to test the escaping. Port 9201 and the bookmark in the
  // expected document are filled in by the gateway, and the login type AUTOMATIC leaves no PARM of
  // its own.
  const std::string query =
      "PhoneNumber=4477&OTA_BEARER=gprs&OTA_NAME=My%20%26%20%3CNet%3E&OTA_PROXY=10.1.2.3"
      "&OTA_URL=http://home.example/&OTA_PPP_LOGINTYPE=AUTOMATIC&OTA_GPRS_ACCESSPOINTNAME=internet";
  const std::string xml = View(query);
  EXPECT_EQ(
      xml,
      "<CHARACTERISTIC-LIST>\r\n<CHARACTERISTIC TYPE=\"ADDRESS\">\r\n"
      "<PARM NAME=\"BEARER\" VALUE=\"gprs\"/>\r\n<PARM NAME=\"PROXY\" VALUE=\"10.1.2.3\"/>\r\n"
      "<PARM NAME=\"PORT\" VALUE=\"9201\"/>\r\n"
      "<PARM NAME=\"GPRS_ACCESSPOINTNAME\" VALUE=\"internet\"/>\r\n"
      "<PARM NAME=\"ISP_NAME\" VALUE=\"My &amp; &lt;Net&gt;\"/>\r\n</CHARACTERISTIC>\r\n"
      "<CHARACTERISTIC TYPE=\"URL\" VALUE=\"http://home.example/\"/>\r\n"
      "<CHARACTERISTIC TYPE=\"NAME\">\r\n<PARM NAME=\"NAME\" VALUE=\"My &amp; &lt;Net&gt;\"/>"
      "\r\n</CHARACTERISTIC>\r\n<CHARACTERISTIC TYPE=\"BOOKMARK\">\r\n"
      "<PARM NAME=\"NAME\" VALUE=\"My &amp; &lt;Net&gt;\"/>\r\n"
      "<PARM NAME=\"URL\" VALUE=\"http://home.example/\"/>\r\n</CHARACTERISTIC>\r\n"
      "</CHARACTERISTIC-LIST>\r\n");
  std::vector<uint8_t> wbxml;
  // The test compiles the viewed document itself and later expects the same bytes in the queue
  // file. The submission is thus tested for the headers it adds and for using the same document,
  // not for the compiler's encoding.
  ASSERT_GT(OTACompile(xml, wbxml, false, true, nullptr, nullptr), 0u);
  // The escaped name reaches the phone as its own characters.
  EXPECT_NE(
      Hex({reinterpret_cast<const char*>(wbxml.data()), wbxml.size()}).find(Hex("My & <Net>")),
      std::string::npos);
  const std::string file = OneFile(Get(query));
  EXPECT_EQ(Line(file, "UDH"), "060504C34FC002");
  EXPECT_EQ(Line(file, "PhoneNumber"), "4477");
  const std::string data = Line(file, "Data");
  // The first octet, two hex digits, is left out of this and the similar comparisons; the test
  // fixes what follows it.
  EXPECT_EQ(data.substr(2),
            "062C1F2A6170706C69636174696F6E2F782D7761702D70726F762E62726F777365722D73657474696E67"
            "730081EA" +
                Hex({reinterpret_cast<const char*>(wbxml.data()), wbxml.size()}));
  // With DebugXmlSettings the document is kept under TEMP.
  Settings().debug_xml_settings = true;
  OneFile(Get(query));
  std::vector<std::string> kept = FilesBelow(GetPrivateDataDirectory() + "TEMP/", ".TMP");
  // One file, although the query was sent before: the earlier submissions ran with the setting off
  // and kept nothing.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(GetPrivateDataDirectory() + "TEMP/" + kept[0]), xml);
  Settings().debug_xml_settings = false;
  // With the URL equal to the MMS URL no bookmark is made.
  const std::string same = View(
      "PhoneNumber=1&OTA_BEARER=GSM/CSD&OTA_NAME=n&OTA_URL=http://m/"
      "&OTA_MMSURL=http://m/");
  EXPECT_EQ(same.find("BOOKMARK"), std::string::npos) << same;
  EXPECT_NE(same.find("<CHARACTERISTIC TYPE=\"MMSURL\" VALUE=\"http://m/\"/>"), std::string::npos);
}

TEST_F(OtaSettings, BrowserSettingsParameterChecks) {
  // Each query breaks a single rule and leaves the others satisfied, so the message shows which
  // check refused it.
  struct Case {
    const char* query;
    const char* message;
  } cases[] = {
      {"OTA_NAME=n", "OTA_BEARER parameter missing"},
      {"OTA_BEARER=LTE&OTA_NAME=n", "Invalid value for OTA_BEARER:  LTE"},
      {"OTA_BEARER=GPRS", "OTA_NAME parameter missing"},
      {"OTA_BEARER=GPRS&OTA_NAME=n&OTA_PROXY=proxy.example",
       "OTA_PROXY (proxy.example) is not a valid IP address"},
      {"OTA_BEARER=GPRS&OTA_NAME=n&OTA_PORT=abc", "Invalid value for OTA_PORT:  abc"},
      {"OTA_BEARER=GPRS&OTA_NAME=n&OTA_PPP_AUTHTYPE=x", "Invalid value for OTA_PPP_AUTHTYPE:  x"},
      {"OTA_BEARER=GPRS&OTA_NAME=n&OTA_CSD_CALLSPEED=1", "Invalid value for OTA_CSD_CALLSPEED:  1"},
  };
  for (const Case& c : cases) {
    HttpReply reply = Get(std::string("PhoneNumber=1&") + c.query);
    EXPECT_EQ(reply.status, 400) << c.query;
    EXPECT_NE(reply.body.find("Invalid Parameter"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(c.message), std::string::npos) << c.query << "\n" << reply.body;
  }
  // None of the refused requests may have queued anything. This also leaves the queue empty for
  // OneFile below.
  EXPECT_TRUE(TakeFiles().empty());
  // A proxy name is fine with a bearer that has no IP proxy.
  OneFile(Get("PhoneNumber=1&OTA_BEARER=GSM/SMS&OTA_NAME=n&OTA_PROXY=proxy.example"));
}

TEST_F(OtaSettings, OmaProvisioningWithUserPinSecurity) {
  const std::string query =
      "PhoneNumber=4477&OTAOMA_NAPDEF_NAME=My%20APN&OTAOMA_NAPDEF_NAP-ADDRESS=internet"
      "&OTAOMA_NAPDEF_BEARER=GSM-GPRS";
  const std::string xml = View(query);
  // The identifier is made from the name, with the space replaced: "My APN" gives My_APN_NAPID.
  // The address type and INTERNET are added without being asked for, while the proxy section stays
  // out because no proxy parameter was given.
  EXPECT_NE(xml.find("<parm name=\"NAPID\" value=\"My_APN_NAPID\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<parm name=\"NAP-ADDRTYPE\" value=\"APN\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<parm name=\"INTERNET\"/>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("PXLOGICAL"), std::string::npos) << xml;
  std::vector<uint8_t> wbxml;
  // Compiled here as the reference: the document part of each push below must equal it, and
  // openssl computes the MAC over it.
  ASSERT_GT(OTAOMACompile(xml, wbxml, false, true, nullptr, nullptr), 0u);
  const std::string document(reinterpret_cast<const char*>(wbxml.data()), wbxml.size());

  const std::string plain = OneFile(Get(query));
  EXPECT_EQ(Line(plain, "UDH"), "0605040B8423F0");
  EXPECT_EQ(Line(plain, "Data").substr(2), "0601B6" + Hex(document));

  const std::string secured = OneFile(Get(query + "&OTAPIN=1234&OTAPINTYPE=USERPIN"));
  const std::string data = Line(secured, "Data");
  // Header length 47: the value length 45 quoted, B6, SEC=USERPIN, MAC, its 40 characters, NUL.
  ASSERT_EQ(data.substr(2, 14), "062F1F2DB69181");
  EXPECT_EQ(data.substr(16, 2), "92");
  // The MAC is sent as text, 40 hex characters that are themselves shown as 80 digits in the queue
  // file; Unhex removes the outer layer.
  const std::string mac = Unhex(data.substr(18, 80));
  EXPECT_EQ(data.substr(98, 2), "00");
  EXPECT_EQ(data.substr(100), Hex(document));
  // The key is the PIN as text, so 1234 becomes the octets 31 32 33 34. The MAC covers the
  // compiled document without the push header.
  EXPECT_EQ(Lower(mac), OpensslMac(Hex("1234"), document));
  // The key is never written to the log.
  EXPECT_EQ(DebugLogText().find("1234"), std::string::npos);

  // A network PIN: the IMSI semi-octets as key, SEC 80; with ":" and a user PIN, SEC 82.
  const std::string network =
      Line(OneFile(Get(query + "&OTAPIN=234150123456789&OTAPINTYPE=NETWPIN")), "Data");
  ASSERT_EQ(network.substr(2, 14), "062F1F2DB69180");
  // The key here is the packed number, eight octets, and not its digits as text.
  EXPECT_EQ(Lower(Unhex(network.substr(18, 80))), OpensslMac("2943511032547698", document));
  const std::string both =
      Line(OneFile(Get(query + "&OTAPIN=23415012345678:99&OTAPINTYPE=usernetwpin")), "Data");
  // The part before the colon is packed as an IMSI and the text of the user PIN is appended, so
  // the key ends in 39 39 for "99". The type is given in lower case here, which is accepted as
  // well.
  ASSERT_EQ(both.substr(2, 14), "062F1F2DB69182");
  EXPECT_EQ(Lower(Unhex(both.substr(18, 80))),
            OpensslMac("21435110325476F8" + Hex("99"), document));
  EXPECT_EQ(DebugLogText().find("2943511032547698"), std::string::npos);
}

TEST_F(OtaSettings, ImsiKeys) {
  // The first octet holds the first digit and a parity nibble, 9 for an odd count: 29. The other
  // digits follow in swapped pairs, 34 as 43, 15 as 51, up to 89 as 98.
  EXPECT_EQ(Hex(EncodeImsiKey("234150123456789")), "2943511032547698");
  // Fourteen digits are an even count, so the parity nibble is 1, and the 8 left without a partner
  // is filled up with F to F8.
  EXPECT_EQ(Hex(EncodeImsiKey("23415012345678")), "21435110325476F8");
  // Cut to 15 digits; the parity nibble follows the whole text.
  EXPECT_EQ(Hex(EncodeImsiKey("2341501234567891")), "2143511032547698");
}

TEST_F(OtaSettings, OmaProvisioningDocument) {
  // One bootstrap name has to serve all sections: Net_Proxy and Net_NAPID are derived from it, and
  // the start page's application takes it as its name. "(blank)" asks for an empty value, so
  // PXADDR is present but empty, and its type becomes ALPHA.
  const std::string xml = View(
      "PhoneNumber=1&OTAOMA_BOOTSTRAP_NAME=Net&OTAOMA_NAPDEF_NAP-ADDRESS=apn"
      "&OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDR=(blank)&OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_PORTNBR=9201"
      "&OTAOMA_PXLOGICAL_STARTPAGE=http://start/&OTAOMA_EMAIL_APPID=143&OTAOMA_EMAIL_STARTTLS=yes"
      "&OTAOMA_EMAIL_AAUTHNAME=u&OTAOMA_EMAIL_FROM=u@example&OTAOMA_EMAIL_INADDR=mail.example");
  for (const char* expected :
       {"<characteristic type=\"BOOTSTRAP\">\r\n<parm name=\"NAME\" value=\"Net\"/>\r\n"
        "<parm name=\"PROXY-ID\" value=\"Net_Proxy\"/>\r\n</characteristic>",
        "<parm name=\"PXADDR\" value=\"\"/>\r\n<parm name=\"PXADDRTYPE\" value=\"ALPHA\"/>\r\n"
        "<parm name=\"TO-NAPID\" value=\"Net_NAPID\"/>\r\n</characteristic>",
        "<parm name=\"APPID\" value=\"w2\"/>\r\n<parm name=\"NAME\" value=\"Net\"/>\r\n"
        "<parm name=\"TO-PROXY\" value=\"Net_Proxy\"/>",
        "<parm name=\"PORTNBR\" value=\"25\"/>\r\n<parm name=\"SERVICE\" value=\"STARTTLS\"/>",
        "<parm name=\"PORTNBR\" value=\"143\"/>\r\n<parm name=\"SERVICE\" value=\"STARTTLS\"/>",
        "<parm name=\"APPID\" value=\"143\"/>"}) {
    // The expected pieces span several lines to fix the order of the parameters as well. The mail
    // settings yield port 25 for sending and 143 for receiving, both with STARTTLS.
    EXPECT_NE(xml.find(expected), std::string::npos) << expected << "\n" << xml;
  }
  // The service follows from the port when none is given: 9203 makes it CO-SEC-WSP.
  EXPECT_EQ(View("PhoneNumber=1&OTAOMA_NAPDEF_NAME=n&OTAOMA_NAPDEF_NAP-ADDRESS=a"
                 "&OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDR=10.0.0.1"
                 "&OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_PORTNBR=9203")
                    .find("<parm name=\"SERVICE\" value=\"CO-SEC-WSP\"/>") != std::string::npos,
            true);
}

TEST_F(OtaSettings, SyncMLAndImpsSettings) {
  // A host alone is not enough; without a contacts or calendar address there is nothing to
  // synchronise.
  HttpReply refused = Get("PhoneNumber=1&OTASYNCML_HOSTADDR=sync.example");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(
      refused.body.find("OTASYNCML_CONTACTS_URI or OTASYNCML_CALENDAR_URI parameter required"),
      std::string::npos);
  // With a name alone, the missing host is the error reported.
  refused = Get("PhoneNumber=1&OTASYNCML_NAME=x");
  EXPECT_NE(refused.body.find("OTASYNCML_HOSTADDR parameter required"), std::string::npos);

  const std::string query =
      "PhoneNumber=4477&OTASYNCML_HOSTADDR=sync.example&OTASYNCML_CONTACTS_URI=./contacts"
      "&OTASYNCML_CONTACTS_CTTYPE=text/vcard&OTASYNCML_CONTACTS_USERNAME=u"
      "&OTASYNCML_CONTACTS_PASSWORD=secret&OTASYNCML_CONTACTS_AUTHSCHEME=digest"
      "&OTASYNCML_TASK_URI=./tasks";
  const std::string xml = View(query);
  for (const char* expected : {"<HostAddr>http://sync.example</HostAddr>", "<CTVer>3.0</CTVer>",
                               "<AuthScheme>2</AuthScheme>", "<Cred>c2VjcmV0</Cred>",
                               "<URI>./tasks?TODO</URI>", "<Name>SyncML Settings</Name>"}) {
    EXPECT_NE(xml.find(expected), std::string::npos) << expected << "\n" << xml;
  }
  const std::string file = OneFile(Get(query));
  EXPECT_EQ(Line(file, "UDH"), "060504C34CC002");
  EXPECT_EQ(Line(file, "Data").substr(2, 16), "06060502020B81EA");
  // The OMA form goes to the push port as provisioning.
  const std::string oma = OneFile(Get(query + "&OTASYNCML_TYPE=oma"));
  EXPECT_EQ(Line(oma, "UDH"), "0605040B8423F0");
  EXPECT_EQ(Line(oma, "Data").substr(2, 6), "0601B6");
  // The type is accepted in upper and in lower case, as the request above used "oma".
  EXPECT_NE(View(query + "&OTASYNCML_TYPE=OMA").find("<parm name=\"APPID\" value=\"w5\"/>"),
            std::string::npos);

  refused = Get("PhoneNumber=1&OTAIMPS_NAME=x");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("OTAIMPS_HOSTADDR parameter required"), std::string::npos);
  const std::string imps = View("PhoneNumber=1&OTAIMPS_HOSTADDR=http://im.example/");
  EXPECT_NE(imps.find("<WVSettingsName>IM Settings</WVSettingsName>"), std::string::npos) << imps;
  // Without a user parameter the element is left out altogether, not written empty.
  EXPECT_EQ(imps.find("WVUserID"), std::string::npos);
  const std::string pushed = OneFile(Get("PhoneNumber=1&OTAIMPS_HOSTADDR=http://im.example/"));
  EXPECT_EQ(Line(pushed, "UDH"), "060504C34D23F0");
  EXPECT_EQ(Line(pushed, "Data").substr(2, 10), "062C1F2A61");
}

TEST_F(OtaSettings, PostedAndStoredDocuments) {
  const std::string document =
      "<?xml version=\"1.0\"?>\r\n<wap-provisioningdoc>\r\n"
      "<characteristic type=\"NAPDEF\"><parm name=\"NAME\" value=\"n\"/></characteristic>\r\n"
      "</wap-provisioningdoc>\r\n";
  std::vector<uint8_t> wbxml;
  ASSERT_GT(OTAOMACompile(document, wbxml, false, true, nullptr, nullptr), 0u);
  // Turned into text at once because wbxml is used again for other documents further down, while
  // this value is still needed for the form post.
  const std::string compiled = Hex({reinterpret_cast<const char*>(wbxml.data()), wbxml.size()});
  std::string file = OneFile(Post("PhoneNumber=4477&OTA=", document));
  EXPECT_EQ(Line(file, "UDH"), "0605040B8423F0");
  EXPECT_EQ(Line(file, "Data").substr(2), "0601B6" + compiled);
  // The same document as a form field.
  file = OneFile(Post("PhoneNumber=4477&OTA=", "OTAXMLSettings=" + UrlEncodeValue(document),
                      "application/x-www-form-urlencoded"));
  // The same bytes are expected as for the raw body, so the form decoding must give back the line
  // ends and quotes of the document exactly.
  EXPECT_EQ(Line(file, "Data").substr(2), "0601B6" + compiled);
  // A rights object gets its content type and application id; push-to-talk settings go as the
  // bare document to their own ports.
  file = OneFile(Post("PhoneNumber=4477&OTA=", "<o-ex:rights><o-dd:play/></o-ex:rights>"));
  EXPECT_EQ(Line(file, "UDH"), "0605040B8423F0");
  EXPECT_EQ(Line(file, "Data").substr(2), "0603CBAF88030E6A00450E01");
  // The root is a characteristic element, and the settings are expected at the push-to-talk ports.
  const std::string poc =
      "<characteristic type=\"APPLICATION\"><parm name=\"APPID\" value=\"w-nokia-poc-group\"/>"
      "</characteristic>";
  ASSERT_GT(NokiaPoCCompile(poc, wbxml, false, true, nullptr, nullptr), 0u);
  file = OneFile(Post("PhoneNumber=4477&OTA=", poc));
  EXPECT_EQ(Line(file, "UDH"), "060504C34DC34D");
  // The whole line is compared, without skipping the first octet, because no push header stands in
  // front of this document.
  EXPECT_EQ(Line(file, "Data"), Hex({reinterpret_cast<const char*>(wbxml.data()), wbxml.size()}));
  // A body whose root is not a known settings document gets the same answer as a file that does
  // not exist.
  HttpReply missing = Post("PhoneNumber=1&OTA=", "<html/>");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("OTA File Not Found"), std::string::npos);

  // A stored bookmark document, found with its .BM extension.
  fs::create_directories(Home() + "OTA");
  const std::string bookmarks =
      "<CHARACTERISTIC-LIST><CHARACTERISTIC TYPE=\"BOOKMARK\"><PARM NAME=\"NAME\" VALUE=\"b\"/>"
      "</CHARACTERISTIC></CHARACTERISTIC-LIST>";
  WriteFile(Home() + "OTA/MARKS.BM", bookmarks);
  // Replaces the push-to-talk bytes in wbxml, so the comparison below is with the bookmark
  // document.
  ASSERT_GT(OTACompile(bookmarks, wbxml, false, true, nullptr, nullptr), 0u);
  file = OneFile(Get("PhoneNumber=1&OTABookmark=MARKS"));
  EXPECT_EQ(Line(file, "UDH"), "060504C34FC002");
  EXPECT_EQ(Line(file, "Data").substr(2),
            "062D1F2B6170706C69636174696F6E2F782D7761702D70726F762E62726F777365722D626F6F6B6D61"
            "726B730081EA" +
                Hex({reinterpret_cast<const char*>(wbxml.data()), wbxml.size()}));
  // Names that would leave the directory are not found.
  WriteFile(Home() + "SECRET.OTA", bookmarks);
  // SECRET.OTA lies in the home directory, one level above OTA, so "../SECRET" would reach a real
  // document if the name were followed. "NONE" is a plain missing name and must give the same
  // page, so the reply does not tell the two apart.
  for (const char* name : {"../SECRET", "..%2FSECRET", "%2Fetc%2Fpasswd", "NONE"}) {
    HttpReply reply = Get(std::string("PhoneNumber=1&OTA=") + name);
    EXPECT_EQ(reply.status, 400) << name;
    EXPECT_NE(reply.body.find("OTA File Not Found"), std::string::npos) << name;
  }
  EXPECT_TRUE(TakeFiles().empty());
  // A document the compiler refuses.
  WriteFile(Home() + "OTA/BAD.OTA", "<SI>the root in another case</SI>");
  // The file is found by its name and .OTA extension, so the error is about its format and not
  // "OTA File Not Found".
  HttpReply bad = Get("PhoneNumber=1&OTA=BAD");
  EXPECT_NE(bad.body.find("Invalid Format for OTA File"), std::string::npos) << bad.body;
}

}  // namespace
