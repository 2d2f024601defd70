// The SyncML compiler: the literal public identifier, the MetInf page and its way back, text
// as opaque bytes exactly as written, and wbxml2xml reading a message back.
#include "wap/syncml_compiler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wap_test_support.h"

namespace {

using wap_testing::Bytes;
using wap_testing::DecodeWithWbxml2xml;
using wap_testing::Hex;

// The first 00 says that the public identifier is a string table entry and the second 00 is its
// offset. 6A is UTF-8, and 1E is the table's length: 29 characters and a NUL. The blank at the end
// separates it from the body appended to it.
constexpr const char* kHeader = "02 00 00 6A 1E '-//SYNCML//DTD SyncML 1.1//EN' 00 ";

// Returns the output as hex and checks the reported length; an unknown root gives "".
std::string Compiled(std::string_view xml) {
  std::vector<uint8_t> out;
  const uint32_t length = SyncMLCompile(xml, out, false, true, nullptr, nullptr);
  EXPECT_EQ(length, out.size());
  return Hex(out);
}

class SyncMLCompilerTest : public wap_testing::WapSettingsTest {};

// Text is C3, a length and the bytes, without a closing NUL. The MetInf case switches to page 1
// before Type (53) and returns to page 0 after its end, then does the same around MaxMsgSize (4C),
// although the two are neighbours. References are kept as written, so a&amp;b $x counts 10 bytes,
// 0A. An unknown element loses its tag and attributes, and its text lands in the parent.
TEST_F(SyncMLCompilerTest, DocumentsGiveTheirBytes) {
  // More than 127 bytes, so the length takes two: 81 48 is 1 * 128 + 72 = 200.
  const std::string text200(200, 'x');
  struct Case {
    const char* name;
    std::string xml;
    std::string body;
  } cases[] = {
      {"minimal", "<SyncML><SyncHdr><VerDTD>1.1</VerDTD></SyncHdr></SyncML>",
       "6D 6C 71 C3 03 '1.1' 01 01 01"},
      {"MetInf and back",
       "<SyncML xmlns=\"SYNCML:SYNCML1.1\"><Meta><Type>text/x-vcard</Type><MaxMsgSize>8000"
       "</MaxMsgSize></Meta><Final/></SyncML>",
       "6D 5A 00 01 53 C3 0C 'text/x-vcard' 01 00 00 00 01 4C C3 04 '8000' 01 00 00 01 12 01"},
      {"long text", "<SyncML><Data>" + text200 + "</Data></SyncML>",
       "6D 4F C3 81 48 '" + text200 + "' 01 01"},
      {"empty CDATA", "<SyncML><Data><![CDATA[]]></Data></SyncML>", "6D 4F C3 00 01 01"},
      {"references as written", "<SyncML><Data>a&amp;b $x</Data></SyncML>",
       "6D 4F C3 0A 'a&amp;b $x' 01 01"},
      {"unknown element left out", "<SyncML><Foo a=\"1\">t</Foo></SyncML>", "6D C3 01 't' 01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compiled(c.xml), Hex(Bytes(kHeader + c.body))) << c.name;
  }
  EXPECT_EQ(Compiled("<syncml></syncml>"), "");
  // Neither lookup returns page 9, so the checks show that the page was written.
  uint8_t page = 9;
  EXPECT_EQ(GetSyncMLTagToken("maxobjsize", page), 0x15);
  EXPECT_EQ(page, 1);
  EXPECT_EQ(GetSyncMLTagToken("MoreData", page), 0x34);
  EXPECT_EQ(page, 0);
  EXPECT_EQ(GetSyncMLTagToken("Nope", page), 0x00);
}

TEST_F(SyncMLCompilerTest, Wbxml2xmlReadsItBack) {
  std::vector<uint8_t> out;
  ASSERT_GT(SyncMLCompile("<SyncML>\r\n<SyncHdr>\r\n<VerDTD>1.1</VerDTD>\r\n"
                          "<VerProto>SyncML/1.1</VerProto>\r\n<SessionID>1</SessionID>\r\n"
                          "<MsgID>1</MsgID>\r\n<Target><LocURI>http://sync.example/</LocURI>"
                          "</Target>\r\n<Source><LocURI>IMEI:1</LocURI></Source>\r\n"
                          "<Meta><MaxMsgSize>8000</MaxMsgSize></Meta>\r\n</SyncHdr>\r\n"
                          "<SyncBody><Alert><CmdID>1</CmdID><Data>200</Data></Alert><Final/>"
                          "</SyncBody>\r\n</SyncML>\r\n",
                          out, false, true, nullptr, nullptr),
            0u);
  // The decoder finds the language from the identifier in the string table.
  const std::string decoded = DecodeWithWbxml2xml(home_, out);
  ASSERT_FALSE(decoded.empty()) << Hex(out);
  // MaxMsgSize is looked for in two pieces, so that a namespace declaration inside its start tag
  // does not matter.
  for (const char* expected :
       {"<VerDTD>1.1</VerDTD>", "<VerProto>SyncML/1.1</VerProto>",
        "<LocURI>http://sync.example/</LocURI>", "<MaxMsgSize", ">8000</MaxMsgSize>",
        "<CmdID>1</CmdID>", "<Data>200</Data>", "<Final/>"}) {
    EXPECT_NE(decoded.find(expected), std::string::npos) << expected << "\n" << decoded;
  }
}

}  // namespace
