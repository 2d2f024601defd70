// The XML-to-WBXML frame on a dialect of its own: header and string table, the element walk,
// white space, comments and CDATA, attributes by table, literals, code pages, the declaration,
// and the repair of badly nested documents with its debug lines.
#include "wap/wbxml_compiler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/charset.h"
#include "wap_test_support.h"

namespace {

using wap_testing::Bytes;
using wap_testing::Hex;

// Runs small documents through CompileWbxmlDocument with a four-tag dialect and compares the
// result as hex, then calls the scanners, the digit packer and the code page switch directly. The
// tables below feed kDialect, Compile passes it to the compiler, and tests that need a variant
// copy it and change a field or two. Expected bytes are written by hand, so a token changed in the
// tables must be changed in them too. The nesting test also reads the debug log from the fixture's
// directory.
constexpr std::string_view kRoots[] = {"doc"};
// Tokens come out with flag bits added: 0x40 for content, 0x80 for attributes. So a (0x06) is 06
// when empty, 46 with content, 86 with attributes and C6 with both. p1 has a third value, its code
// page 1; the others stay on page 0.
constexpr WbxmlTag kTags[] = {{"doc", 0x05}, {"a", 0x06}, {"b", 0x07}, {"p1", 0x08, 1}};
constexpr WbxmlValueToken kKinds[] = {{"one", 0x08}};
constexpr WbxmlValueToken kUrls[] = {{"http://", 0x0A}};
constexpr WbxmlAttribute kAttributes[] = {
    {"id", WbxmlAttributeKind::kText, 0x05},
    {"when", WbxmlAttributeKind::kDate, 0x06},
    {"kind", WbxmlAttributeKind::kChoice, 0x07, kKinds},
    {"url", WbxmlAttributeKind::kUrl, 0x09, kUrls},
};
constexpr WbxmlDialect kDialect{.log_tag = "TestCompile",
                                .roots = kRoots,
                                .version = 0x03,
                                .public_id = 0x01,
                                .tags = kTags,
                                .attributes = kAttributes};

std::vector<uint8_t> Compile(std::string_view xml, const WbxmlDialect& dialect = kDialect,
                             bool input_utf8 = true) {
  std::vector<uint8_t> out = {0xEE};  // replaced
  const uint32_t length = CompileWbxmlDocument(dialect, xml, out, input_utf8, true, nullptr);
  // A refused document returns 0 and must leave an empty vector, so this check holds for failures
  // as well.
  EXPECT_EQ(length, out.size());
  return out;
}

class WbxmlFrameTest : public wap_testing::WapSettingsTest {};

TEST_F(WbxmlFrameTest, DocumentsGiveTheirBytes) {
  // In the row of attributes by table, C6 opens a, and 05 with an inline 7 is id. 06 C3 04 is
  // when, an opaque block of four BCD bytes; 08 is kind and 0A with x.org is url. other has no
  // rule and leaves nothing, and 01 ends the list before the content.
  struct Case {
    const char* name;
    std::string xml;
    const char* body;  // after the header 03 01 6A 00
  } cases[] = {
      {"one element", "<doc>hi</doc>", "45 03 'hi' 00 01"},
      {"before the root is not compiled", "<?xml version=\"1.0\"?>\n<!DOCTYPE doc>\n<doc/>", "05"},
      {"a second root is ignored", "<doc></doc><doc>x</doc>", "45 01"},
      {"layout white space", "<doc>\n  <a>  lead</a> tail\n</doc>",
       "45 46 03 'lead' 00 01 03 ' tail ' 00 01"},
      {"line break in text", "<doc>a\n   b</doc>", "45 03 'a b' 00 01"},
      {"blank before a tag is layout", "<doc><a>x</a> <b/></doc>", "45 46 03 'x' 00 01 07 01"},
      {"comment", "<doc><!-- a <b> c --><a/></doc>", "45 06 01"},
      {"CDATA", "<doc><![CDATA[x &amp; <y>]]></doc>", "45 03 'x ' 00 02 26 03 ' <y>' 00 01"},
      {"element without a token is left out", "<doc><zz q='1'>in</zz></doc>", "45 03 'in' 00 01"},
      {"attributes by table",
       "<doc><a id=\"7\" when=\"2001-02-03\" kind='ONE' url=\"http://x.org\" other=\"z\">t</a>"
       "</doc>",
       "45 C6 05 03 '7' 00 06 C3 04 20 01 02 03 08 0A 03 'x.org' 00 01 03 't' 00 01 01"},
      {"names recognised by their start", "<doc><a identity='q'/></doc>",
       "45 86 05 03 'q' 00 01 01"},
      {"default choice and URL", "<doc><a url='ftp://h' kind=two/></doc>",
       "45 86 09 03 'ftp://h' 00 07 01 01"},
      {"unquoted value runs to a quote", "<doc><a kind=one id='x'/></doc>", "45 86 07 01 01"},
      {"attribute without a value", "<doc><a id kind/></doc>", "45 86 05 07 01 01"},
      {"date without digits is left out", "<doc><a when=\"never\">t</a></doc>",
       "45 46 03 't' 00 01 01"},
      {"code page switch", "<doc><p1/><a/></doc>", "45 00 01 08 00 00 06 01"},
  };
  // In the unquoted row the value of kind runs on to the quote and becomes "one id=". That is not
  // the choice one, so the plain 07 is written and id gives no bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Compile(c.xml)), Hex(Bytes(std::string("03 01 6A 00 ") + c.body))) << c.name;
  }
}

TEST_F(WbxmlFrameTest, RootMustBeFoundInItsOwnCase) {
  // Seeded with two bytes, so the empty check below shows that a refusal clears what the caller
  // had in the vector.
  std::vector<uint8_t> out = {1, 2};
  EXPECT_EQ(CompileWbxmlDocument(kDialect, "<DOC>x</DOC>", out, true, true, nullptr), 0u);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(CompileWbxmlDocument(kDialect, "", out, true, true, nullptr), 0u);
}

TEST_F(WbxmlFrameTest, BadNestingIsRepairedAndLogged) {
  // b opened inside a, and a closed first: b is closed with a message, each gets one END.
  EXPECT_EQ(Hex(Compile("<doc><a><b>t</a></doc>")),
            Hex(Bytes("03 01 6A 00 45 46 47 03 't' 00 01 01 01")));
  EXPECT_NE(DebugLogText().find("TestCompile:  Closing incomplete tag -- b (did not expect a)"),
            std::string::npos)
      << DebugLogText();
  // Elements left open at the end are closed, newest first.
  EXPECT_EQ(Hex(Compile("<doc><a>t")), Hex(Bytes("03 01 6A 00 45 46 03 't' 00 01 01")));
  const std::string log = DebugLogText();
  // The log still holds the lines of the first document. The line end right after the name keeps
  // this search off messages that go on with "(did not expect ...)".
  const size_t a = log.find("TestCompile:  Closing incomplete tag -- a\r\n");
  const size_t doc = log.find("TestCompile:  Closing incomplete tag -- doc\r\n");
  EXPECT_NE(a, std::string::npos) << log;
  EXPECT_NE(doc, std::string::npos) << log;
  EXPECT_LT(a, doc);
  // An end tag that closes nothing open closes everything (one END each) and ends the walk.
  EXPECT_EQ(Hex(Compile("<doc><a>t</b>more")), Hex(Bytes("03 01 6A 00 45 46 03 't' 00 01 01")));
  EXPECT_NE(DebugLogText().find("Closing incomplete tag -- doc (did not expect b)"),
            std::string::npos);
  // An end tag without a token writes nothing.
  EXPECT_EQ(Hex(Compile("<doc>t</zz></doc>")), Hex(Bytes("03 01 6A 00 45 03 't' 00 01")));
}

TEST_F(WbxmlFrameTest, LiteralsAndLiteralPublicId) {
  WbxmlDialect literal = kDialect;
  literal.literal_elements = true;
  // The string table is 4 bytes long, with x at 0 and y at 2; x is used twice but stored once. 44
  // 00 is a literal with content and index 0, 04 00 the empty x, 04 02 the empty y.
  EXPECT_EQ(Hex(Compile("<doc><x>t</x><x/><y a='1'/></doc>", literal)),
            Hex(Bytes("03 01 6A 04 'x' 00 'y' 00 45 44 00 03 't' 00 01 04 00 04 02 01")));
  // The y element's attribute has no rule: no attribute bytes, so no attribute bit.
  WbxmlDialect identified = kDialect;
  identified.public_id = 0;
  identified.literal_public_id = "-//TEST//EN";
  // Public identifier 0 is followed by an index, here 0, into the string table. The table's length
  // 0C is the 11 characters and their NUL.
  EXPECT_EQ(Hex(Compile("<doc/>", identified)), Hex(Bytes("03 00 00 6A 0C '-//TEST//EN' 00 05")));
}

TEST_F(WbxmlFrameTest, DeclarationDecidesTheCodePage) {
  std::vector<uint8_t> out;
  // Starts at a value that no case expects, so a compile that leaves it untouched fails the checks
  // below.
  int32_t code_page = 7;
  CompileWbxmlDocument(kDialect,
                       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><doc>caf\xE9</doc>", out,
                       false, true, &code_page);
  // The header still says 6A, UTF-8, because the text is converted: E9 becomes C3 A9.
  EXPECT_EQ(Hex(out), Hex(Bytes("03 01 6A 00 45 03 'caf' C3 A9 00 01")));
  EXPECT_EQ(code_page, static_cast<int32_t>(GetCodePageForCharset("iso-8859-1")));
  EXPECT_NE(code_page, 0);
  // Unquoted, and ended by a blank.
  CompileWbxmlDocument(kDialect, "<?xml encoding = windows-1252 ?><doc/>", out, false, true,
                       &code_page);
  EXPECT_EQ(code_page, 1252);
  // UTF-8 named anywhere in the declaration makes the input UTF-8.
  CompileWbxmlDocument(kDialect, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><doc>\xC3\xA9</doc>",
                       out, false, true, &code_page);
  // -1 stands for UTF-8 input. The call passed input_utf8 as false, so the declaration overrides
  // the argument, and C3 A9 passes through without a second conversion.
  EXPECT_EQ(code_page, -1);
  EXPECT_EQ(Hex(out), Hex(Bytes("03 01 6A 00 45 03 C3 A9 00 01")));
  // A single-quoted value keeps its quote and names no code page.
  CompileWbxmlDocument(kDialect, "<?xml encoding='iso-8859-1'?><doc/>", out, false, true,
                       &code_page);
  EXPECT_EQ(code_page, 0);
  CompileWbxmlDocument(kDialect, "<doc/>", out, true, true, &code_page);
  EXPECT_EQ(code_page, -1);
}

TEST(WbxmlScanners, QuotedValuesNamesAndDigits) {
  std::string value;
  std::string_view xml = "= \"a b\"x";
  // The scan starts at the equals sign and returns the position after the closing quote, here 7,
  // the x.
  EXPECT_EQ(ScanXmlQuotedValue(xml, 0, value), 7u);
  EXPECT_EQ(value, "a b");
  xml = "='it\"s'>";
  EXPECT_EQ(ScanXmlQuotedValue(xml, 0, value), 7u);
  EXPECT_EQ(value, "it\"s");
  xml = "=a b/c";  // unquoted: white space does not end it, '/' does
  EXPECT_EQ(ScanXmlQuotedValue(xml, 0, value), 4u);
  EXPECT_EQ(value, "a b");
  xml = "=\"open";
  // With no closing quote the value runs to the end of the text, and the size is returned.
  EXPECT_EQ(ScanXmlQuotedValue(xml, 0, value), xml.size());
  EXPECT_EQ(value, "open");

  std::string name;
  xml = "  href = \"v\"";
  // Returns the position of the equals sign, which is where ScanXmlQuotedValue starts.
  EXPECT_EQ(ScanXmlAttributeValue(xml, 0, name), 7u);
  EXPECT_EQ(name, "href");
  xml = "'quoted name'=1";
  EXPECT_EQ(ScanXmlAttributeValue(xml, 0, name), 13u);
  EXPECT_EQ(name, "quoted name");
  xml = "=\"v\" next";
  // With no name before the equals sign, the value is skipped and the name comes back empty, so
  // the scan still moves forward.
  EXPECT_EQ(ScanXmlAttributeValue(xml, 0, name), 4u);
  EXPECT_EQ(name, "");

  EXPECT_EQ(FindNextTypeNameValue("<p value=1 name=2 type=3>", 0), 3u);
  // Starting at 4 passes over the match at 3 and finds name at 11. The search is case-sensitive,
  // as Name below is not found.
  EXPECT_EQ(FindNextTypeNameValue("<p value=1 name=2 type=3>", 4), 11u);
  EXPECT_EQ(FindNextTypeNameValue("<p Name=2>", 0), std::string_view::npos);

  struct Bcd {
    const char* text;
    const char* bytes;
  } dates[] = {
      {"12345", "12 34 50"},
      {"00000000", "00"},
      {"", ""},
      {"letters", ""},
      {"1999-04-30T06:40:00Z", "19 99 04 30 06 40"},
      {"2000-01-01T00:00:00Z", "20 00 01 01"},
      {"1999-06-25T15:23:15Z", "19 99 06 25 15 23 15"},
  };
  // Characters other than digits are skipped, and an odd last digit is padded with 0. Zero bytes
  // at the end are dropped, but one stays if all are zero: the date in 2000 loses its three time
  // bytes and keeps the 00 inside the year.
  for (const Bcd& d : dates) {
    const std::string packed = PackDigitsAsBcd(d.text);
    EXPECT_EQ(Hex(std::vector<uint8_t>(packed.begin(), packed.end())), Hex(Bytes(d.bytes)))
        << d.text;
  }

  uint8_t page = 0;
  std::vector<uint8_t> out;
  // Only a change of page writes bytes: the first call stays on 0, the second writes 00 02 and
  // updates page, the third finds 2 already set.
  SwitchWbxmlCodePage(page, out, 0);
  SwitchWbxmlCodePage(page, out, 2);
  SwitchWbxmlCodePage(page, out, 2);
  EXPECT_EQ(Hex(out), "00 02");
  EXPECT_EQ(page, 2);
}

}  // namespace
