// The DRM rights object, ROAP trigger and e-mail notification compilers: their fixed headers,
// namespace and value tokens, key values as opaque bytes, empty element pairs in ROAP
// triggers, BCD timestamps and mailbox schemes, and wbxml2xml reading rights and EMN back.
#include "wap/oma_drm_compilers.h"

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

// Returns the compiled bytes as hex and checks on the way that the returned length equals the
// buffer's size. A refused document has length 0 and an empty buffer, so it comes back as "".
std::string Compiled(Compiler compile, std::string_view xml, bool output_utf8 = true) {
  std::vector<uint8_t> out;
  const uint32_t length = compile(xml, out, true, output_utf8, nullptr, nullptr);
  EXPECT_EQ(length, out.size());
  return Hex(out);
}

// The key's base64 text is broken by a CRLF in the middle, which the compiler has to skip when
// decoding. The line breaks between elements must leave nothing in the output.
constexpr const char* kRights =
    "<o-ex:rights xmlns:o-ex=\"http://odrl.net/1.1/ODRL-EX\""
    " xmlns:o-dd=\"http://odrl.net/1.1/ODRL-DD\""
    " xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#/\">\r\n"
    "<o-ex:context><o-dd:version>1.0</o-dd:version></o-ex:context>\r\n"
    "<o-ex:agreement><o-ex:asset><o-ex:context><o-dd:uid>cid:x@example</o-dd:uid>"
    "</o-ex:context>\r\n<ds:KeyInfo><ds:KeyValue>AAECAwQFBgcI\r\nCQoLDA0ODw==</ds:KeyValue>"
    "</ds:KeyInfo></o-ex:asset>\r\n<o-ex:permission><o-dd:play/></o-ex:permission>"
    "</o-ex:agreement>\r\n</o-ex:rights>\r\n";
// In a tag byte 0x40 marks content and 0x80 attributes, so the root 05 with both is C5, and the
// empty play element stays a bare 0E. 03 opens a text that ends in 00, and 01 closes an element or
// an attribute list. The 24 base64 characters of the key become C3, the length 10 and sixteen raw
// bytes.
constexpr const char* kRightsBody =
    "C5 05 85 06 86 07 87 01 46 47 03 '1.0' 00 01 01 49 4A 46 48 03 'cid:x@example' 00 01 01"
    " 4B 4C C3 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 01 01 01 4D 0E 01 01 01";

class OmaDrmCompilersTest : public wap_testing::WapSettingsTest {};

TEST_F(OmaDrmCompilersTest, RightsObjects) {
  // The header is WBXML version 1.3, the document type, 6A for UTF-8 and an empty string table.
  EXPECT_EQ(Compiled(OMADRMCompile, kRights),
            Hex(Bytes(std::string("03 0E 6A 00 ") + kRightsBody)));
  // The charset stays UTF-8 whatever the caller asks for.
  EXPECT_EQ(Compiled(OMADRMCompile, kRights, false),
            Hex(Bytes(std::string("03 0E 6A 00 ") + kRightsBody)));
  // Another namespace is text; a key that decodes to nothing writes no content; the same
  // element as a pair is not compacted here.
  EXPECT_EQ(Compiled(OMADRMCompile,
                     "<o-ex:rights xmlns:o-ex=\"urn:x\" xmlns:o-dd><ds:KeyValue>!!</ds:KeyValue>"
                     "<o-dd:play></o-dd:play></o-ex:rights>"),
            Hex(Bytes("03 0E 6A 00 C5 05 03 'urn:x' 00 06 01 4C 01 4E 01 01")));
  // Element names are matched with their case here: a root in capitals is unknown, and nothing at
  // all is written.
  EXPECT_EQ(Compiled(OMADRMCompile, "<O-EX:RIGHTS/>"), "");
}

TEST_F(OmaDrmCompilersTest, RoapTriggers) {
  // The base64 text of hash is written as a string, just as it stands, unlike the key value of a
  // rights object, which is decoded to raw bytes.
  EXPECT_EQ(
      Compiled(OMAROAPCompile,
               "<roap:roapTrigger xmlns:roap=\"urn:oma:bac:dldrm:roap-1.0\" version=\"1.0\">\r\n"
               "<registrationRequest id=\"a1\">\r\n<riID><keyIdentifier "
               "xsi:type=\"roap:X509SPKIHash\"><hash>aGFzaA==</hash></keyIdentifier></riID>\r\n"
               "<nonce>n</nonce>\r\n<roapURL>http://ri.example/</roapURL>\r\n"
               "</registrationRequest>\r\n</roap:roapTrigger>"),
      Hex(Bytes("03 13 6A 00 C5 06 85 0D 90 01 C6 0F 03 'a1' 00 01 4C D7 05 8C 01 58 03 'aGFzaA=='"
                " 00 01 01 01 4E 03 'n' 00 01 4F 03 'http://ri.example/' 00 01 01 01")));
  // An opening and closing pair is an empty element; Id in another case, an attribute out of
  // the table passed over, 1.1 sharing the token of 1.0; a prefixed child name is unknown.
  EXPECT_EQ(Compiled(OMAROAPCompile,
                     "<roap:roapTrigger><signature></signature><signature/>"
                     "<riAlias Id=\"X\" foo=\"bar\" version=\"1.1\">  </ RIALIAS >"
                     "<roap:registrationRequest><nonce>x</nonce></roap:registrationRequest>"
                     "<ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
                     "<ds:Transform algorithm=\"2.1\"/></roap:roapTrigger>",
                     false),
            Hex(Bytes("03 13 6A 00 45 0A 0A 8D 10 03 'X' 00 0D 90 01 4E 03 'x' 00 01"
                      " A1 12 8D 01 A3 11 92 01 01")));
}

TEST_F(OmaDrmCompilersTest, EmailNotifications) {
  struct Case {
    const char* xml;
    const char* body;
  } cases[] = {
      {"<emn mailbox=\"mailat:user@example.com\" timestamp=\"2004-06-15T12:30:00Z\"/>",
       "85 07 03 'user@example.com' 00 05 C3 06 20 04 06 15 12 30 01"},
      {"<emn mailbox=\"IMAP://mail.example/INBOX\"/>", "85 09 03 'mail.example/INBOX' 00 01"},
      {"<emn mailbox=\"http://www.example.com/\"/>", "85 0B 03 'example.com/' 00 01"},
      {"<emn mailbox=\"ftp://example\"/>", "85 06 03 'ftp://example' 00 01"},
      {"<emn mailbox=\"\" timestamp=\"never\"></emn>", "45 01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compiled(OMAEMNCompile, c.xml), Hex(Bytes(std::string("03 0D 6A 00 ") + c.body)))
        << c.xml;
  }
}

TEST_F(OmaDrmCompilersTest, Wbxml2xmlReadsRightsAndNotifications) {
  std::vector<uint8_t> out;
  // The XML declaration and the line breaks around the element must not disturb the compiler.
  ASSERT_GT(OMAEMNCompile("<?xml version=\"1.0\"?>\r\n<emn mailbox=\"mailat:user@example.com\""
                          " timestamp=\"2004-06-15T12:30:00Z\"/>\r\n",
                          out, true, true, nullptr, nullptr),
            0u);
  std::string decoded = DecodeWithWbxml2xml(home_, out);
  ASSERT_FALSE(decoded.empty()) << Hex(out);
  EXPECT_NE(decoded.find("mailbox=\"mailat:user@example.com\""), std::string::npos) << decoded;
  // The compiled timestamp held no seconds, yet the decoder has to show them as 00.
  EXPECT_NE(decoded.find("timestamp=\"2004-06-15T12:30:00Z\""), std::string::npos) << decoded;

  // The same buffer is used again, so the compiler must replace the notification in it; left-over
  // bytes would spoil the decoding.
  ASSERT_GT(OMADRMCompile(kRights, out, true, true, nullptr, nullptr), 0u);
  decoded = DecodeWithWbxml2xml(home_, out);
  ASSERT_FALSE(decoded.empty()) << Hex(out);
  // The key comes back as one unbroken base64 line, since only its sixteen bytes were stored and
  // not the line break of the source.
  for (const char* expected :
       {"xmlns:o-ex=\"http://odrl.net/1.1/ODRL-EX\"", "<o-dd:version>1.0</o-dd:version>",
        "<o-dd:uid>cid:x@example</o-dd:uid>", "<ds:KeyValue>AAECAwQFBgcICQoLDA0ODw==</ds:KeyValue>",
        "<o-dd:play/>"}) {
    EXPECT_NE(decoded.find(expected), std::string::npos) << expected << "\n" << decoded;
  }
}

}  // namespace
