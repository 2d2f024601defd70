// The SI, SL and CO compilers: the examples of WAP-167 (SI), WAP-168 (SL) and WAP-175 (CO) in exact
// bytes, the settings that pick version and charset, the attribute tables, and Debian's
// wbxml2xml decoding what they write back to the same elements and attributes.
#include "wap/push_compilers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wap_test_support.h"

namespace {

using wap_testing::Bytes;
using wap_testing::DecodeWithWbxml2xml;
using wap_testing::Hex;

// The Service Indication example of WAP-167, as it is printed there.
constexpr const char* kSiExample =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\"\n"
    "\"http://www.wapforum.org/DTD/si.dtd\">\n"
    "<si>\n"
    "<indication href=\"http://www.xyz.com/email/123/abc.wml\"\n"
    "created=\"1999-06-25T15:23:15Z\"\n"
    "si-expires=\"1999-06-30T00:00:00Z\">\n"
    "You have 4 new emails\n"
    "</indication>\n"
    "</si>\n";
// Its tokenised form as WAP-167 gives it; ".com/" is the attribute value token 0x85.
constexpr const char* kSiExampleWbxml =
    "02 05 6A 00 45 C6 0D 03 'xyz' 00 85 03 'email/123/abc.wml' 00 0A C3 07 19 99 06 25 15 23 15"
    " 10 C3 04 19 99 06 30 01 03 'You have 4 new emails' 00 01 01";

// The Service Loading example of WAP-168, and its tokenised form.
constexpr const char* kSlExample =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\"\n"
    "\"http://www.wapforum.org/DTD/sl.dtd\">\n"
    "<sl href=\"http://www.xyz.com/ppaid/123/abc.wml\"/>\n";
constexpr const char* kSlExampleWbxml =
    "02 06 6A 00 85 0A 03 'xyz' 00 85 03 'ppaid/123/abc.wml' 00 01";

// Both elements carry an address with the same beginning, so they share the attribute token 07 and
// differ in their tags, 86 and 87, and in the rest of the address.
constexpr const char* kCoExample =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE co PUBLIC \"-//WAPFORUM//DTD CO 1.0//EN\"\n"
    "\"http://www.wapforum.org/DTD/co_1.0.dtd\">\n"
    "<co>\n"
    "<invalidate-object uri=\"http://www.foo.com/mydocs/mydoc.wml\"/>\n"
    "<invalidate-service uri=\"http://www.foo.com/mydocs/\"/>\n"
    "</co>\n";

// Takes the compiler as a function pointer, so SI, SL and CO documents go through the same call
// with the same flags. The returned length is checked against the bytes each time, and callers
// compare only the content.
std::vector<uint8_t> CompileWith(uint32_t (*compile)(std::string_view, std::vector<uint8_t>&, bool,
                                                     bool, const char*, int32_t*),
                                 std::string_view xml) {
  std::vector<uint8_t> out;
  const uint32_t length = compile(xml, out, true, true, nullptr, nullptr);
  EXPECT_EQ(length, out.size());
  return out;
}

// The base class supplies WriteIni and the home_ that the decoder calls need.
class PushCompilersTest : public wap_testing::WapSettingsTest {};

TEST_F(PushCompilersTest, PublicExamplesInExactBytes) {
  // The compiler writes no attribute value tokens: ".com/" stays text in the inline string.
  // The line break before </indication> is one blank of the content, as the frame keeps it.
  EXPECT_EQ(Hex(CompileWith(PushSICompile, kSiExample)),
            Hex(Bytes("02 05 6A 00 45 C6 0D 03 'xyz.com/email/123/abc.wml' 00"
                      " 0A C3 07 19 99 06 25 15 23 15 10 C3 04 19 99 06 30 01"
                      " 03 'You have 4 new emails ' 00 01 01")));
  // An sl element without content has one 01, which ends its attributes; no further end byte
  // follows.
  EXPECT_EQ(Hex(CompileWith(PushSLCompile, kSlExample)),
            Hex(Bytes("02 06 6A 00 85 0A 03 'xyz.com/ppaid/123/abc.wml' 00 01")));
  EXPECT_EQ(Hex(CompileWith(PushCOCompile, kCoExample)),
            Hex(Bytes("02 07 6A 00 45 86 07 03 'foo.com/mydocs/mydoc.wml' 00 01"
                      " 87 07 03 'foo.com/mydocs/' 00 01 01")));
  // The same document with the element's content on its line gives the example's bytes with
  // only the value token spelt out.
  EXPECT_EQ(Hex(CompileWith(PushSICompile,
                            "<si><indication href=\"http://www.xyz.com/email/123/abc.wml\""
                            " created=\"1999-06-25T15:23:15Z\" si-expires=\"1999-06-30T00:00:00Z\">"
                            "You have 4 new emails</indication></si>")),
            Hex(Bytes("02 05 6A 00 45 C6 0D 03 'xyz.com/email/123/abc.wml' 00"
                      " 0A C3 07 19 99 06 25 15 23 15 10 C3 04 19 99 06 30 01"
                      " 03 'You have 4 new emails' 00 01 01")));
}

// The two byte forms are not equal: the published ones use the token for ".com/", and our SI text
// has a blank after "emails". What has to agree is the decoded document.
TEST_F(PushCompilersTest, Wbxml2xmlReadsOursAsThePublicExamples) {
  const std::string si_public = DecodeWithWbxml2xml(home_, Bytes(kSiExampleWbxml));
  // Without this stop a decoder that cannot run might return two empty strings, and the comparison
  // below would pass without having compared a document.
  ASSERT_FALSE(si_public.empty())
      << "wbxml2xml (libwbxml2-utils) is needed: scripts/ensure-deps.sh";
  EXPECT_EQ(DecodeWithWbxml2xml(home_, CompileWith(PushSICompile, kSiExample)), si_public);
  // Checked against the text as well, so that the equality above cannot rest on two decodings that
  // are wrong in the same way.
  EXPECT_NE(si_public.find("<si><indication href=\"http://www.xyz.com/email/123/abc.wml\" "
                           "created=\"1999-06-25T15:23:15Z\" si-expires=\"1999-06-30T00:00:00Z\">"
                           "You have 4 new emails</indication></si>"),
            std::string::npos)
      << si_public;

  const std::string sl_public = DecodeWithWbxml2xml(home_, Bytes(kSlExampleWbxml));
  EXPECT_EQ(DecodeWithWbxml2xml(home_, CompileWith(PushSLCompile, kSlExample)), sl_public);
  // This search also fails on an empty decoding, so the SL half needs no separate check for one.
  EXPECT_NE(sl_public.find("<sl href=\"http://www.xyz.com/ppaid/123/abc.wml\"/>"),
            std::string::npos)
      << sl_public;
}

// Apart from the CO example, which has a prolog and line breaks, each row expects back the same
// text that went in, with attributes in the same order. The long SI row also carries a non-ASCII
// letter and references in both an attribute and the text, which must survive the trip through the
// bytes.
TEST_F(PushCompilersTest, Wbxml2xmlDecodesEveryElementAndAttribute) {
  struct Case {
    uint32_t (*compile)(std::string_view, std::vector<uint8_t>&, bool, bool, const char*, int32_t*);
    const char* xml;
    const char* decoded;  // what wbxml2xml -m 0 writes after the document type
  } cases[] = {
      {PushSICompile,
       "<si><indication action=\"signal-high\" created=\"2009-02-26T16:25:00Z\" "
       "si-expires=\"2009-03-04T16:25:00Z\" si-id=\"news/42\" class=\"mail\" "
       "href=\"https://www.example.org/a?b=1&amp;c=2\">Caf\xC3\xA9 &amp; more</indication>"
       "<info><item class=\"flag\">Item text</item></info></si>",
       "<si><indication action=\"signal-high\" created=\"2009-02-26T16:25:00Z\" "
       "si-expires=\"2009-03-04T16:25:00Z\" si-id=\"news/42\" class=\"mail\" "
       "href=\"https://www.example.org/a?b=1&amp;c=2\">Caf\xC3\xA9 &amp; more</indication>"
       "<info><item class=\"flag\">Item text</item></info></si>"},
      {PushSICompile, "<si><indication action=\"delete\" si-id=\"news/42\"/></si>",
       "<si><indication action=\"delete\" si-id=\"news/42\"/></si>"},
      {PushSLCompile, "<sl href=\"https://shop.example.net/x.wml\" action=\"cache\"/>",
       "<sl href=\"https://shop.example.net/x.wml\" action=\"cache\"/>"},
      {PushSLCompile, "<sl href=\"ftp://files.example/x\" action=\"execute-low\"/>",
       "<sl href=\"ftp://files.example/x\" action=\"execute-low\"/>"},
      {PushCOCompile, kCoExample,
       "<co><invalidate-object uri=\"http://www.foo.com/mydocs/mydoc.wml\"/>"
       "<invalidate-service uri=\"http://www.foo.com/mydocs/\"/></co>"},
      {PushCOCompile, "<co><invalidate-object uri=\"https://a.example/x\"/></co>",
       "<co><invalidate-object uri=\"https://a.example/x\"/></co>"},
  };
  for (const Case& c : cases) {
    const std::string decoded = DecodeWithWbxml2xml(home_, CompileWith(c.compile, c.xml));
    // Ends the whole test at the first document that does not decode, naming its source.
    ASSERT_FALSE(decoded.empty()) << c.xml;
    // A substring search, because the decoder writes a document type before the root.
    EXPECT_NE(decoded.find(std::string(c.decoded)), std::string::npos) << c.xml << "\n" << decoded;
  }
}

// The version byte holds the major number less one in its upper half and the minor number in its
// lower half: 1.3 gives 03 and 2.0 gives 10. An empty setting gives the default 02, and so does
// 0.9, whose major number would fall below zero. A bare 1 counts as 1.0 and gives 00.
TEST_F(PushCompilersTest, SettingsPickVersionAndCharset) {
  struct Version {
    const char* setting;
    uint8_t byte;
  } versions[] = {{"", 0x02},    {"1.3", 0x03}, {"1.1", 0x01}, {"1", 0x00},
                  {"0.9", 0x02}, {"2.0", 0x10}, {" 1.2", 0x02}};
  for (const Version& v : versions)
    EXPECT_EQ(WapPushWbxmlVersionByte(v.setting), v.byte) << v.setting;

  // No setting has been written yet, so these are the defaults: version 1.2 and UTF-8, which is
  // 6A. The root is a bare 05, as it has neither attributes nor content; only the public
  // identifier differs, 05, 06 or 07.
  EXPECT_EQ(Hex(CompileWith(PushSICompile, "<si/>")), "02 05 6A 00 05");
  EXPECT_EQ(Hex(CompileWith(PushSLCompile, "<sl/>")), "02 06 6A 00 05");
  EXPECT_EQ(Hex(CompileWith(PushCOCompile, "<co/>")), "02 07 6A 00 05");
  // Both settings apply at once: the first byte becomes 03 and the charset byte 04. The two UTF-8
  // bytes C3 A9 then shrink to the single byte E9.
  WriteIni("WAPPushWBXMLVersion=1.3\r\nWAPPushUseUTF8=No\r\n");
  // ISO-8859-1: the charset byte and the text in the code page, whatever the caller asked.
  EXPECT_EQ(Hex(CompileWith(PushSICompile, "<si>caf\xC3\xA9</si>")),
            "03 05 04 00 45 03 63 61 66 E9 00 01");
  // UTF8=Yes brings back 6A, and the version now follows the new text, not the 1.3 written before.
  WriteIni("WAPPushWBXMLVersion=1.1\r\nWAPPushUseUTF8=Yes\r\n");
  EXPECT_EQ(Hex(CompileWith(PushSLCompile, "<sl/>")), "01 06 6A 00 05");
}

TEST_F(PushCompilersTest, AttributeTables) {
  struct Case {
    // Printed when a row fails, since several rows expect the same bytes.
    const char* name;
    uint32_t (*compile)(std::string_view, std::vector<uint8_t>&, bool, bool, const char*, int32_t*);
    const char* xml;
    const char* bytes;  // after the three header bytes and the empty string table
  } cases[] = {
      {"signal-high", PushSICompile, "<si><indication action=\"signal-high\"/></si>",
       "45 86 08 01 01"},
      {"action in capitals", PushSICompile, "<si><indication action=\"SIGNAL-HIGH\"/></si>",
       "45 86 08 01 01"},
      {"unknown action", PushSICompile, "<si><indication action=\"loud\"/></si>", "45 86 07 01 01"},
      {"action without a value", PushSICompile, "<si><indication action/></si>", "45 86 07 01 01"},
      {"signal-none, -low, delete", PushSICompile,
       "<si><indication action='signal-none'/><indication action='signal-low'/>"
       "<indication action='delete'/></si>",
       "45 86 05 01 86 06 01 86 09 01 01"},
      {"created date", PushSICompile, "<si><indication created=\"1999-04-30T06:40:00Z\"/></si>",
       "45 86 0A C3 06 19 99 04 30 06 40 01 01"},
      {"created at midnight", PushSICompile,
       "<si><indication created=\"2000-01-01T00:00:00Z\"/></si>",
       "45 86 0A C3 04 20 00 01 01 01 01"},
      {"date without digits", PushSICompile, "<si><indication created=\"soon\">x</indication></si>",
       "45 46 03 'x' 00 01 01"},
      {"http://www.", PushSICompile, "<si><indication href=\"http://www.a.b/c\"/></si>",
       "45 86 0D 03 'a.b/c' 00 01 01"},
      {"http://", PushSICompile, "<si><indication href=\"HTTP://a.b/\"/></si>",
       "45 86 0C 03 'a.b/' 00 01 01"},
      {"https://www.", PushSICompile, "<si><indication href=\"https://www.a.b\"/></si>",
       "45 86 0F 03 'a.b' 00 01 01"},
      {"https://", PushSICompile, "<si><indication href=\"https://a.b\"/></si>",
       "45 86 0E 03 'a.b' 00 01 01"},
      {"other scheme", PushSICompile, "<si><indication href=\"ftp://a.b\"/></si>",
       "45 86 0B 03 'ftp://a.b' 00 01 01"},
      {"si-id and class", PushSICompile, "<si><indication si-id=\"7\" class=\"c\"/></si>",
       "45 86 11 03 '7' 00 12 03 'c' 00 01 01"},
      {"unknown attribute", PushSICompile, "<si><indication colour=\"red\">x</indication></si>",
       "45 46 03 'x' 00 01 01"},
      {"unknown element", PushSICompile, "<si><indication>a <b>bold</b> c</indication></si>",
       "45 46 03 'a ' 00 03 'bold' 00 03 ' c' 00 01 01"},
      {"second si ignored", PushSICompile, "<si>a</si><si>b</si>", "45 03 'a' 00 01"},
      {"sl actions", PushSLCompile, "<sl action=\"execute-low\"/>", "85 05 01"},
      {"sl unknown action", PushSLCompile, "<sl action=\"now\"/>", "85 06 01"},
      {"sl cache and https", PushSLCompile, "<sl action=\"cache\" href=\"https://x\"/>",
       "85 07 0B 03 'x' 00 01"},
      {"sl http and other", PushSLCompile, "<sl href=\"http://x\"/>", "85 09 03 'x' 00 01"},
      {"sl other scheme", PushSLCompile, "<sl href=\"x\"/>", "85 08 03 'x' 00 01"},
      {"sl https://www.", PushSLCompile, "<sl href=\"https://www.x\"/>", "85 0C 03 'x' 00 01"},
      {"co uris", PushCOCompile,
       "<co><invalidate-object uri=\"http://x\"/><invalidate-service uri=\"https://www.y\"/>"
       "<invalidate-object uri=\"https://z\"/><invalidate-object uri=\"z\"/></co>",
       "45 86 06 03 'x' 00 01 87 09 03 'y' 00 01 86 08 03 'z' 00 01 86 05 03 'z' 00 01 01"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> out = CompileWith(c.compile, c.xml);
    // Guards the slice below, which starts four bytes in and would be invalid on a shorter vector.
    ASSERT_GE(out.size(), 4u) << c.name;
    // Only the part after the header is compared, so the rows stay the same for the three
    // compilers; the header bytes are checked in the tests above.
    EXPECT_EQ(Hex(std::vector<uint8_t>(out.begin() + 4, out.end())), Hex(Bytes(c.bytes))) << c.name;
  }
  // The root search is case-sensitive.
  std::vector<uint8_t> out;
  // The failed search returns 0 and leaves the vector empty, so there is not even a header to
  // send.
  EXPECT_EQ(PushSICompile("<SI><indication/></SI>", out, true, true, nullptr, nullptr), 0u);
  EXPECT_TRUE(out.empty());
}

}  // namespace
