// The OTA settings compilers: browser settings with their attribute scan and value tokens,
// sync and Wireless Village settings without attributes, push-to-talk settings that end only
// on a stray end tag, and wbxml2xml reading the browser settings back.
#include "wap/ota_settings_compilers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wap_test_support.h"

namespace {

using wap_testing::Bytes;
using wap_testing::DecodeWithWbxml2xml;
using wap_testing::Hex;

using Compiler = uint32_t (*)(std::string_view, std::vector<uint8_t>&, bool, bool, const char*,
                              int32_t*);

// Runs one compiler on a fresh vector and returns its output as hex text. The returned length must
// agree with the bytes written, and a mismatch is recorded without ending the test. A document
// whose root is not found comes back as "", which the lower-case root below relies on.
std::string Compiled(Compiler compile, std::string_view xml) {
  std::vector<uint8_t> out;
  const uint32_t length = compile(xml, out, false, true, nullptr, nullptr);
  EXPECT_EQ(length, out.size());
  return Hex(out);
}

// The header 01 01 6A and the empty string table.
std::string Expect(const std::string& body) {
  // Parsing and printing again gives the expectation the same spelling as Compiled, so bodies may
  // mix hex pairs with quoted text.
  return Hex(Bytes("01 01 6A 00 " + body));
}

// The base class supplies home_, which the decoding test hands to wbxml2xml.
class OtaSettingsCompilersTest : public wap_testing::WapSettingsTest {};

// In the first case C6 is tag 06 with the attribute bit 80 and the content bit 40. Then 06 stands
// for TYPE="ADDRESS" and 01 ends the attributes; 87 is PARM with attributes, 12 the name BEARER,
// 49 the value GPRS, and two 01 close the attributes and the CHARACTERISTIC. Value tokens depend
// on the name before them: GPRS is 49 after BEARER, but an inline string after HOMEPAGE or PROXY.
// A TYPE outside the table is written as 06 too, the same byte as ADDRESS.
TEST_F(OtaSettingsCompilersTest, BrowserSettingsAttributes) {
  struct Case {
    const char* name;
    const char* inner;  // inside one CHARACTERISTIC-LIST
    const char* body;   // inside 45 ... 01
  } cases[] = {
      {"address with bearer",
       R"(<CHARACTERISTIC TYPE="ADDRESS"><PARM NAME="BEARER" VALUE="GPRS"/></CHARACTERISTIC>)",
       "C6 06 01 87 12 49 01 01"},
      {"type outside the table", R"(<CHARACTERISTIC TYPE="STARTPAGE"/>)", "86 06 01"},
      {"known types",
       R"(<CHARACTERISTIC TYPE="url" VALUE="http://x/"/><CHARACTERISTIC TYPE="BOOKMARK"/>)",
       "86 07 11 03 'http://x/' 00 01 86 7F 01"},
      {"unknown name, then a value", R"(<PARM NAME="HOMEPAGE" VALUE="GPRS"/>)",
       "87 10 03 'HOMEPAGE' 00 11 03 'GPRS' 00 01"},
      {"value after a name without value tokens", R"(<PARM NAME="PROXY" VALUE="GPRS"/>)",
       "87 13 11 03 'GPRS' 00 01"},
      {"value tokens after their names",
       R"(<PARM NAME="PORT" VALUE="9201"/><PARM NAME="CSD_CALLSPEED" VALUE="auto"/>)"
       R"(<PARM NAME="PPP_AUTHTYPE" VALUE="MS_CHAP"/><PARM NAME="CSD_AUTHTYPE" VALUE="PAP"/>)",
       "87 14 61 01 87 29 6A 01 87 22 78 01 87 22 70 01"},
      {"unknown value after a token name", R"(<PARM NAME="BEARER" VALUE="LTE"/>)",
       "87 12 11 03 'LTE' 00 01"},
      {"name found inside a longer name", R"(<PARM XNAME="BEARER"/>)", "87 12 01"},
      {"names inside quotes are passed over", R"(<PARM OTHER="NAME" NAME="URL"/>)", "87 17 01"},
      {"name without value", R"(<PARM NAME/>)", "07"},
  };
  // 45 is the root's tag 05 with the content bit, and the last 01 closes it, so each inner text
  // has to compile to at least one element.
  for (const Case& c : cases) {
    EXPECT_EQ(Compiled(OTACompile,
                       std::string("<CHARACTERISTIC-LIST>") + c.inner + "</CHARACTERISTIC-LIST>"),
              Expect(std::string("45 ") + c.body + " 01"))
        << c.name;
  }
  // The search for the root is case-sensitive and leaves the output empty, while the tag lookup
  // below ignores case. That lookup compares whole names, so PARMS gives 00.
  EXPECT_EQ(Compiled(OTACompile, "<characteristic-list/>"), "");
  EXPECT_EQ(GetOtaSettingsTagToken("parm"), 0x07);
  EXPECT_EQ(GetOtaSettingsTagToken("PARMS"), 0x00);
}

// Attributes leave no trace here: the root with version="1" is plain 55, with no attribute bit.
// Line breaks between elements vanish, an empty element such as Port is its bare token 12, and the
// tag of an unknown element is dropped while its text stays in the parent. Text after the root's
// end tag is not compiled.
TEST_F(OtaSettingsCompilersTest, SyncAndWirelessVillageSettings) {
  EXPECT_EQ(Compiled(OTASyncMLCompile,
                     "<SyncSettings version=\"1\">\r\n<Version>1.0</Version>\r\n"
                     "<HostAddr>http://sync.example/</HostAddr>\r\n<Port/>\r\n"
                     "<RemoteDB><CTType>text/x-vcard</CTType><Auth><Cred>cGFzcw==</Cred></Auth>"
                     "</RemoteDB><Unknown>kept</Unknown>\r\n</SyncSettings>trailing"),
            Expect("55 58 03 '1.0' 00 01 50 03 'http://sync.example/' 00 01 12"
                   " 54 4E 03 'text/x-vcard' 00 01 47 4D 03 'cGFzcw==' 00 01 01 01"
                   " 03 'kept' 00 01"));
  EXPECT_EQ(Compiled(OTAWVCompile,
                     "<WVSettings><WVOTAVersion>1.0</WVOTAVersion><WVCommon a='b'>"
                     "<WVSettingsName>IM Settings</WVSettingsName><WVPreferredProtocol/>"
                     "</WVCommon><WVHTTP><WVSAPURI>http://im.example/</WVSAPURI>"
                     "<WVSAPFourWaySupported>T</WVSAPFourWaySupported></WVHTTP></WVSettings>"),
            Expect("53 47 03 '1.0' 00 01 45 54 03 'IM Settings' 00 01 09 01"
                   " 46 52 03 'http://im.example/' 00 01 50 03 'T' 00 01 01 01"));
  // Names match in either case but only in full: WVUserID has a token, its beginning WVUser gives
  // 00.
  EXPECT_EQ(GetSyncSettingsTagToken("remotedb"), 0x14);
  EXPECT_EQ(GetWvSettingsTagToken("WVUserID"), 0x18);
  EXPECT_EQ(GetWvSettingsTagToken("WVUser"), 0x00);
}

TEST_F(OtaSettingsCompilersTest, PushToTalkSettingsNestTheirRoot) {
  const std::string doc =
      "<characteristic type=\"APPLICATION\"><parm name=\"APPID\" value=\"w-nokia-poc-group\"/>"
      "<characteristic type=\"SERVER\"><parm name=\"ADDR\" value=\"poc.example\"/>"
      "</characteristic></characteristic>";
  // CF is characteristic (0F with both bits) and 8E is parm (0E with attributes only). Types,
  // names and values are inline strings, even APPLICATION. The closing 01 01 01 end the last
  // parm's attributes, the inner characteristic and the outer one.
  const std::string body =
      "CF 10 03 'APPLICATION' 00 01 8E 0F 03 'APPID' 00 11 03 'w-nokia-poc-group' 00 01"
      " CF 10 03 'SERVER' 00 01 8E 0F 03 'ADDR' 00 11 03 'poc.example' 00 01 01 01";
  // The inner end tag of characteristic does not end the document.
  EXPECT_EQ(Compiled(NokiaPoCCompile, doc), Expect(body));
  // What follows the root is still compiled until a stray end tag ends the walk.
  EXPECT_EQ(Compiled(NokiaPoCCompile, doc + "<parm name=\"x\"/></parm><parm/>"),
            Expect(body + " 8E 0F 03 'x' 00 01"));
  EXPECT_EQ(GetPocTagToken("PARM"), 0x0E);
}

TEST_F(OtaSettingsCompilersTest, Wbxml2xmlReadsBrowserSettings) {
  std::vector<uint8_t> out;
  ASSERT_GT(
      OTACompile("<CHARACTERISTIC-LIST>\r\n<CHARACTERISTIC TYPE=\"ADDRESS\">\r\n"
                 "<PARM NAME=\"BEARER\" VALUE=\"GPRS\"/>\r\n"
                 "<PARM NAME=\"PROXY\" VALUE=\"10.1.2.3\"/>\r\n"
                 "<PARM NAME=\"PORT\" VALUE=\"9201\"/>\r\n</CHARACTERISTIC>\r\n"
                 "<CHARACTERISTIC TYPE=\"NAME\">\r\n<PARM NAME=\"NAME\" VALUE=\"Example\"/>\r\n"
                 "</CHARACTERISTIC>\r\n</CHARACTERISTIC-LIST>\r\n",
                 out, false, true, nullptr, nullptr),
      0u);
  // Public identifier 01 in the header is WBXML's value for an unknown document type, so the
  // language is named in this call.
  const std::string decoded = DecodeWithWbxml2xml(home_, out, "OTA");
  // An empty result means that decoding failed; stopping here shows the bytes once instead of
  // failing for each fragment.
  ASSERT_FALSE(decoded.empty()) << Hex(out);
  for (const char* expected :
       {"<CHARACTERISTIC TYPE=\"ADDRESS\">", "<PARM NAME=\"BEARER\" VALUE=\"GPRS\"/>",
        "<PARM NAME=\"PROXY\" VALUE=\"10.1.2.3\"/>", "<PARM NAME=\"PORT\" VALUE=\"9201\"/>",
        "<CHARACTERISTIC TYPE=\"NAME\">", "<PARM NAME=\"NAME\" VALUE=\"Example\"/>"}) {
    // Searching for fragments keeps the test independent of the document type and spacing the
    // decoder writes.
    EXPECT_NE(decoded.find(expected), std::string::npos) << expected << "\n" << decoded;
  }
}

}  // namespace
