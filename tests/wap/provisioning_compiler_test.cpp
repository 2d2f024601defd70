// The OMA Client Provisioning compiler: code pages and their switches, the version 1.2 tokens,
// the first pass that puts repeated values in the string table, literals, and Debian's
// wbxml2xml reading back what it writes.
#include "wap/provisioning_compiler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wap_test_support.h"

namespace {

using wap_testing::Bytes;
using wap_testing::DecodeWithWbxml2xml;
using wap_testing::Hex;

// Puts the body inside a root without attributes, so a version seen by the compiler can only come
// from the body or the settings.
std::vector<uint8_t> Compile(const std::string& body) {
  std::vector<uint8_t> out;
  const uint32_t length = OTAOMACompile("<wap-provisioningdoc>" + body + "</wap-provisioningdoc>",
                                        out, false, true, nullptr, nullptr);
  EXPECT_EQ(length, out.size());
  return out;
}

// Header 03 0B 6A, the string table (its length and entries) and the root with content.
std::string Expect(const std::string& table, const std::string& body) {
  // 45 is the root's tag 05 with the content bit, so the body must not be empty. The table
  // argument starts with its own length byte; "00" is an empty table.
  return Hex(Bytes("03 0B 6A " + table + " 45 " + body + " 01"));
}

// The base class gives these tests WriteIni, Settings and home_.
class ProvisioningCompilerTest : public wap_testing::WapSettingsTest {};

// In the first case 00 01 switches to code page 1, where 55 is APPLICATION and 36 is APPID; 00 00
// switches back because the value attribute 06 is taken from page 0. After the ADDR value in the
// third case the page is still 0, and PORT and PORTNBR follow as 53 and 23 without a switch. IPV4
// is the token 85 only after the page 0 name PXADDRTYPE; after ADDRTYPE in page 1 it is an inline
// string. A version of 1.2 also affects later elements: WLAN gets its token BC though its own
// element carries no version.
TEST_F(ProvisioningCompilerTest, TokensAndCodePages) {
  struct Case {
    const char* name;
    const char* ini;
    const char* xml;
    // The string table as it stands in the output: the length byte, then the entries with their
    // NULs. In the literal case 04 counts 'foo' and its NUL, and both the element (44 00) and the
    // attribute (04 00) point to that one entry at offset 0.
    const char* table;
    const char* body;
  } cases[] = {
      {"application in page 1, a value in page 0", "",
       R"(<characteristic type="APPLICATION"><parm name="APPID" value="w2"/></characteristic>)",
       "00", "C6 00 01 55 01 87 36 00 00 06 03 'w2' 00 01 01"},
      {"no code-page switch", "DisableOMACodePageSwitch=Yes\r\n",
       R"(<characteristic type="APPLICATION"><parm name="APPID" value="w2"/></characteristic>)",
       "00", "C6 50 03 'APPLICATION' 00 01 87 05 03 'APPID' 00 06 03 'w2' 00 01 01"},
      {"tokens the same in both pages stay in page 1", "",
       R"(<characteristic type="APPADDR"><parm name="ADDR" value="x.example"/>)"
       R"(<characteristic type="PORT"><parm name="PORTNBR" value="80"/></characteristic>)"
       R"(</characteristic>)",
       "00",
       "C6 00 01 56 01 87 34 00 00 06 03 'x.example' 00 01 C6 53 01 87 23 06 03 '80' 00 01 01 01"},
      {"IPV4 in page 1 is a string of page 0", "",
       R"(<characteristic type="APPADDR"><parm name="ADDRTYPE" value="IPV4"/></characteristic>)",
       "00", "C6 00 01 56 01 87 35 00 00 06 03 'IPV4' 00 01 01"},
      {"IPV4 and the values of page 0", "",
       R"(<parm name="PXADDRTYPE" value="ipv4"/><parm name="BEARER" value="GSM-GPRS"/>)"
       R"(<parm name="SERVICE" value="CO-SEC-WSP"/><parm name="INTERNET"/>)",
       "00", "87 21 06 85 01 87 10 06 AB 01 87 24 06 CD 01 87 14 01"},
      {"version 1.0", "", R"(<characteristic type="NAPDEF" version="1.0"/>)", "00", "86 55 46 01"},
      {"version 1.2 turns on its tokens", "",
       R"(<characteristic version="1.2" type="BEARERINFO"/><characteristic type="WLAN"/>)", "00",
       "86 45 03 '1.2' 00 5C 01 86 50 BC 01"},
      {"version 1.1 leaves them off", "", R"(<characteristic version="1.1" type="BEARERINFO"/>)",
       "00", "86 45 03 '1.1' 00 50 03 'BEARERINFO' 00 01"},
      {"the 1.2 setting", "UseOMAProvCont12=Yes\r\n",
       R"(<characteristic type="BEARERINFO"><parm name="DIRECTION" value="UPLINK"/>)"
       R"(</characteristic>)",
       "00", "C6 5C 01 87 60 06 E9 01 01"},
      {"element and attribute without a token are literals", "", R"(<foo>x</foo><parm foo="bar"/>)",
       "04 'foo' 00", "44 00 03 'x' 00 01 87 04 00 03 'bar' 00 01"},
  };
  for (const Case& c : cases) {
    // Written for each case, the empty text included, so that a setting from the row before does
    // not carry over.
    WriteIni(c.ini);
    EXPECT_EQ(Hex(Compile(c.xml)), Expect(c.table, c.body)) << c.name;
  }
}

TEST_F(ProvisioningCompilerTest, LiteralsSwitchedOff) {
  // Set directly in the settings object, so both states can be tried within one test.
  Settings().oma_provisioning_content_disable_literals = true;
  EXPECT_FALSE(IsProvisioningLiteralElement("foo"));
  // With literals off the tag foo goes but its text x remains, now directly under the root, and
  // the attribute foo of parm is dropped without touching its neighbours. 07 is the token for
  // name="NAME", 06 begins the value.
  EXPECT_EQ(Hex(Compile(R"(<foo a="1">x</foo><parm foo="bar" name="NAME" value="n1"/>)")),
            Expect("00", "03 'x' 00 87 07 06 03 'n1' 00 01"));
  Settings().oma_provisioning_content_disable_literals = false;
  EXPECT_TRUE(IsProvisioningLiteralElement("foo"));
  EXPECT_FALSE(IsProvisioningLiteralElement("Characteristic"));
  // Starts at a page that neither lookup returns, so the checks prove that the call wrote it.
  uint8_t page = 9;
  // PARM is found for page 1 and stays there, in capitals too; the root's name is asked for with
  // page 1 but reports page 0.
  EXPECT_EQ(GetProvisioningTagToken("PARM", 1, &page), 0x07);
  EXPECT_EQ(page, 1);
  EXPECT_EQ(GetProvisioningTagToken("wap-provisioningdoc", 1, &page), 0x05);
  EXPECT_EQ(page, 0);
}

// A reference is 83 and a byte offset into the table. In the example with AAA1 and bbb, bbb is the
// first to occur twice and sits at offset 0, AAA1 follows at 4 and the literal foo at 9, which
// makes 4 + 5 + 4 = 13 bytes, written 0D. The text inside foo is therefore 83 00, and the element
// itself 44 09.
TEST_F(ProvisioningCompilerTest, RepeatedValuesEnterTheStringTableOnce) {
  const std::string twice = R"(<parm name="NAP-ADDRESS" value="internet.example"/>)";
  // Once: inline. Twice or three times: one entry, every occurrence a reference.
  EXPECT_EQ(Hex(Compile(twice)), Expect("00", "87 08 06 03 'internet.example' 00 01"));
  // The length 11 is hexadecimal: 16 characters and a NUL make 17.
  EXPECT_EQ(
      Hex(Compile(twice + twice + twice)),
      Expect("11 'internet.example' 00", "87 08 06 83 00 01 87 08 06 83 00 01 87 08 06 83 00 01"));
  // Entries in the order of their second occurrence, made before the walk, so a first
  // occurrence is a reference too; element text refers to them as well.
  EXPECT_EQ(Hex(Compile(R"(<parm name="AAA1" value="bbb"/><parm name="bbb" value="AAA1"/>)"
                        R"(<foo>bbb</foo>)")),
            Expect("0D 'bbb' 00 'AAA1' 00 'foo' 00",
                   "87 05 83 04 06 83 00 01 87 05 83 00 06 83 04 01 44 09 83 00 01"));
  // Never entered: apostrophes, '&' or '$', two characters, a token name of its kind.
  for (const char* value :
       {"'x.example'", "\"a&amp;b\"", "\"$(v)x\"", "\"ab\"", "\"GSM-GPRS\"", "\"wlan\""}) {
    // The values bring their own quotes because the kind of quote is part of the case: the first
    // is delimited by apostrophes, the others by double quotes.
    const std::string one = std::string("<parm name=\"NAME\" value=") + value + "/>";
    // The same parm twice would be enough for an entry, as shown above, so an empty table comes
    // from the value and not from the count.
    const std::vector<uint8_t> out = Compile(one + one);
    // Index 3 is the table's length byte, right after the three header bytes.
    EXPECT_EQ(out[3], 0x00) << value;
  }
  // A type with a token of its own needs no string, so repeating it leaves the table empty and
  // gives 55 both times.
  const std::string napdef = R"(<characteristic type="NAPDEF"/>)";
  EXPECT_EQ(Hex(Compile(napdef + napdef)), Expect("00", "86 55 01 86 55 01"));
  // With the table switched off by the setting, both occurrences are written inline.
  WriteIni("OTAUseWBXMLStringTable=No\r\n");
  EXPECT_EQ(
      Hex(Compile(twice + twice)),
      Expect("00", "87 08 06 03 'internet.example' 00 01 87 08 06 03 'internet.example' 00 01"));
}

TEST_F(ProvisioningCompilerTest, RootInItsOwnCase) {
  std::vector<uint8_t> out;
  // The root's name is matched with its case, so nothing is written and the length is 0.
  EXPECT_EQ(OTAOMACompile("<WAP-PROVISIONINGDOC></WAP-PROVISIONINGDOC>", out, false, true, nullptr,
                          nullptr),
            0u);
  EXPECT_TRUE(out.empty());
  // The shorter root name wap-provisioning is accepted as well.
  EXPECT_GT(OTAOMACompile("<wap-provisioning><parm name=\"NAME\" value=\"x\"/></wap-provisioning>",
                          out, false, true, nullptr, nullptr),
            0u);
}

TEST_F(ProvisioningCompilerTest, Wbxml2xmlReadsItBack) {
  // Uses names of both code pages, among them ADDR once directly in APPLICATION and once in
  // APPADDR, so a wrong page switch would show up as a different name after decoding.
  const std::string xml =
      "<?xml version=\"1.0\"?>\r\n"
      "<wap-provisioningdoc version=\"1.1\">\r\n"
      "<characteristic type=\"BOOTSTRAP\">\r\n"
      "<parm name=\"NAME\" value=\"Example Net\"/>\r\n"
      "</characteristic>\r\n"
      "<characteristic type=\"NAPDEF\">\r\n"
      "<parm name=\"NAME\" value=\"Example Net\"/>\r\n"
      "<parm name=\"NAPID\" value=\"Example_Net_NAPID\"/>\r\n"
      "<parm name=\"BEARER\" value=\"GSM-GPRS\"/>\r\n"
      "<parm name=\"NAP-ADDRESS\" value=\"internet.example\"/>\r\n"
      "<parm name=\"NAP-ADDRTYPE\" value=\"APN\"/>\r\n"
      "</characteristic>\r\n"
      "<characteristic type=\"APPLICATION\">\r\n"
      "<parm name=\"APPID\" value=\"w4\"/>\r\n"
      "<parm name=\"TO-NAPID\" value=\"Example_Net_NAPID\"/>\r\n"
      "<parm name=\"ADDR\" value=\"http://mms.example/\"/>\r\n"
      "<characteristic type=\"APPADDR\">\r\n"
      "<parm name=\"ADDR\" value=\"10.0.0.1\"/>\r\n"
      "<parm name=\"ADDRTYPE\" value=\"IPV4\"/>\r\n"
      "</characteristic>\r\n"
      "</characteristic>\r\n"
      "</wap-provisioningdoc>\r\n";
  std::vector<uint8_t> out;
  // The slice compared below begins after the three header bytes and holds 31 bytes: the length
  // 1E, which is 30, then 11 + 1 bytes for the first value and 17 + 1 for the second.
  ASSERT_GT(OTAOMACompile(xml, out, false, true, nullptr, nullptr), 0u);
  // Both repeated values are in the table once.
  EXPECT_EQ(Hex(std::vector<uint8_t>(out.begin() + 3, out.begin() + 34)),
            Hex(Bytes("1E 'Example Net' 00 'Example_Net_NAPID' 00")));
  // No language is passed here: the public identifier 0B in the header tells the decoder which
  // document type it reads.
  const std::string decoded = DecodeWithWbxml2xml(home_, out);
  ASSERT_FALSE(decoded.empty()) << "wbxml2xml failed on " << Hex(out);
  for (const char* expected :
       {"<wap-provisioningdoc version=\"1.1\">", "<characteristic type=\"BOOTSTRAP\">",
        "<parm name=\"NAME\" value=\"Example Net\"/>",
        "<parm name=\"NAPID\" value=\"Example_Net_NAPID\"/>",
        "<parm name=\"BEARER\" value=\"GSM-GPRS\"/>",
        "<parm name=\"NAP-ADDRESS\" value=\"internet.example\"/>",
        "<parm name=\"NAP-ADDRTYPE\" value=\"APN\"/>", "<characteristic type=\"APPLICATION\">",
        "<parm name=\"APPID\" value=\"w4\"/>",
        "<parm name=\"TO-NAPID\" value=\"Example_Net_NAPID\"/>",
        "<parm name=\"ADDR\" value=\"http://mms.example/\"/>", "<characteristic type=\"APPADDR\">",
        "<parm name=\"ADDR\" value=\"10.0.0.1\"/>", "<parm name=\"ADDRTYPE\" value=\"IPV4\"/>"}) {
    EXPECT_NE(decoded.find(expected), std::string::npos) << expected << "\n" << decoded;
  }
}

}  // namespace
