// The web-page branches through the real delivery engine: pages written into a temporary relay's
// data directory, Service Indications and SMS links as gateway queue files.
#include "relay/deliver/wap_pages.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mms_fixture.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "relay/core/relay_core_test_support.h"
#include "plugins/sarvoq/sarvoq_api.h"
#include "runtime/plugin_binding.h"
#include "relay/core/relay_settings.h"
#include "relay/deliver/delivery_engine.h"
#include "relay/deliver/sms_link_push.h"
#include "relay/deliver/store_id.h"
#include "support/test_support.h"
#include "text/charset.h"
#include "text/content_converters.h"
#include "support/peer_required.h"

namespace {

using relay_testing::RelayHome;
using testing_support::ReadFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
// Counts overlapping matches as well, since each search resumes one character after the last hit.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Gives the uppercase form that queue files use for binary data, so '+' (0x2B) becomes "2B". The
// loop variable is unsigned because a byte from 0x80 up would otherwise give a negative table
// index.
std::string Hex(std::string_view bytes) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

struct Part {
  std::string type;  // "text", "jpeg" or a content type in text form
  std::string name;
  std::string data;
};

// An m-send-req with a subject and multipart.mixed body of parts.
std::string Pdu(const std::vector<Part>& parts, const std::string& subject = "Hello") {
  using namespace mms_fixture;
  std::vector<uint8_t> b;
  Add(b, {0x8C, 0x80});
  b.push_back(0x98);
  AddText(b, "T1");
  Add(b, {0x8D, 0x92});
  if (!subject.empty()) {
    // Encoded-string-value in utf-8.
    b.push_back(0x96);
    // The length covers the charset byte, the text and its closing zero. "Hello" gives 7, written
    // as one byte. Above 30 a 0x1F must come first, and from 128 the length takes two bytes of
    // seven bits: a subject of 129 letters gives 131, written 1F 81 03. Two such bytes reach 16383
    // at most.
    const size_t length = subject.size() + 2;
    if (length > 30) b.push_back(0x1F);
    if (length >= 128) b.push_back(static_cast<uint8_t>(0x80 | (length >> 7)));
    b.push_back(static_cast<uint8_t>(length & 0x7F));
    b.push_back(0xEA);
    AddText(b, subject);
  }
  Add(b, {0x84, 0xA3});
  // The part count as a uintvar.
  const uint32_t n = static_cast<uint32_t>(parts.size());
  // One byte holds up to 127 parts. 201 parts are written as 81 49: 201 >> 7 is 1 with the
  // continuation bit set, and 201 & 0x7F is 0x49.
  if (n >= 128) b.push_back(static_cast<uint8_t>(0x80 | (n >> 7)));
  b.push_back(static_cast<uint8_t>(n & 0x7F));
  for (const Part& p : parts) {
    std::vector<uint8_t> h;
    if (p.type == "text") {
      // The first byte is the length of the three that follow, which end in the same utf-8 mark,
      // 0xEA, as the subject.
      Add(h, {0x03, 0x83, 0x81, 0xEA});
    } else if (p.type == "jpeg") {
      h.push_back(0x9E);
    } else {
      AddText(h, p.type);
    }
    // The name comes after the content type. It is what the tests later look for in links, as in
    // "/<store id>/s.amr".
    h.push_back(0x8E);
    AddText(h, p.name);
    AddPart(b, h, p.data);
  }
  return std::string(b.begin(), b.end());
}

// Searches subdirectories too and returns full paths. dir must end in a slash, because names are
// appended to it directly. The order is that of the listing, so a caller that needs segment order
// has to sort.
std::vector<std::string> FilesUnder(const std::string& dir, const std::string& ext) {
  std::vector<std::string> out;
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "*")) {
    // Without this the recursion would go into the directory itself and never end.
    if (e.name == "." || e.name == "..") continue;
    if (e.is_dir) {
      for (const std::string& f : FilesUnder(dir + e.name + "/", ext)) out.push_back(f);
    } else if (e.name.size() >= ext.size() &&
               e.name.compare(e.name.size() - ext.size(), ext.size(), ext) == 0) {
      out.push_back(dir + e.name);
    }
  }
  return out;
}

// Joins the files so that one search covers a whole queue. It also serves as the text of failure
// messages, and the separator shows where each file ends.
std::string AllOf(const std::vector<std::string>& files) {
  std::string all;
  for (const std::string& f : files) all += ReadFile(f) + "\n----\n";
  return all;
}

// Each test gets its own temporary relay home and sends a message through DeliverMMSMessage with
// the web-page hook installed. It then reads back what was left on disk: pages and the .INI record
// under Data(), pushes and SMS under Queue(). Both paths end in a slash, as FilesUnder needs.
class WebPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links are short only with the SQL plug-in bound; each test says whether it is (without
    // the program folder of the build it cannot be bound).
    ::unsetenv("ZORVAT_PROGRAM_DIR");
    // Comes after the variable is cleared, so that a plug-in bound by an earlier test is dropped
    // and cannot be found again from its folder.
    ResetPluginBindingsForTests();
    // Some tests put templates here before the first delivery, so the directory has to exist by
    // then.
    platform::MakeDirectories(Data());
    DeliveryBranchHooks hooks;
    // The engine reaches the page code only through this hook. It is set for the whole process,
    // which is why TearDown puts an empty set back.
    hooks.web_pages = DeliverWebPages;
    SetDeliveryBranchHooks(hooks);
    Ini("");
  }
  void TearDown() override { SetDeliveryBranchHooks({}); }
  // Host and port are the same for every test and appear in each expected link as mms.test:8123.
  // lines continues the [TOLVEX] section unless it opens one of its own, as "[WAPPPG]" does.
  // parlen is the complete gateway file and must bring its own section header.
  void Ini(const std::string& lines, const std::string& parlen = "[PARLEN]\r\n") {
    home_.WriteParlenIni(parlen);
    home_.WriteTolvexIni("[TOLVEX]\r\nHostName=mms.test\r\nWebPort=8123\r\n" + lines);
  }
  MmsDeliveryArgs Args(std::vector<std::string> recipients, const std::string& pdu) {
    // This copy outlives the temporary that callers pass in, and lasts until the next call of
    // Args.
    pdu_ = pdu;
    MmsDeliveryArgs a;
    a.recipients = std::move(recipients);
    a.sender = "+4477002";
    a.peer = "127.0.0.1";
    a.message_number = 0x1234;
    // A fresh id for each call names the pages, the record and the part folder, so cases run in a
    // loop do not overwrite each other's files.
    a.store_id = NewStoreId();
    a.message_id = a.store_id + "@mms.test";
    a.pdu = pdu_;
    return a;
  }
  std::string Data() const { return home_.dir() + "TOLVEXDATA/"; }
  std::string Queue() const { return home_.dir() + "Q/MMSQ__/"; }

  RelayHome home_;
  std::string pdu_;
};

TEST_F(WebPages, WapPagePushesAServiceIndication) {
  MmsDeliveryArgs a = Args({"TO: +4477001/TYPE=WAPP"}, Pdu({{"text", "t.txt", "Hi there"}}));
  // The result 1 is not a count of recipients: a delivery to three of them gives 1 as well.
  ASSERT_EQ(DeliverMMSMessage(a), 1) << home_.Log();
  const std::string wml = ReadFile(Data() + a.store_id + ".WML");
  const std::string htm = ReadFile(Data() + a.store_id + ".HTM");
  EXPECT_TRUE(Has(wml, "<card title=\"Hello\">")) << wml;
  EXPECT_TRUE(Has(wml, "<b>From:</b> +4477002<br/>")) << wml;
  EXPECT_TRUE(Has(wml, "Hi there")) << wml;
  EXPECT_TRUE(Has(wml, "</wml>"));
  EXPECT_TRUE(Has(htm, "<title>Hello</title>")) << htm;
  EXPECT_TRUE(Has(htm, "Hi there"));
  // With only a text part every token of the built-in templates is filled. Pages with media parts
  // differ, as their links keep @@msisdn@@ for the web port to fill.
  EXPECT_FALSE(Has(wml + htm, "@@")) << wml << htm;

  const std::vector<std::string> reqs = FilesUnder(Queue(), ".req");
  ASSERT_EQ(reqs.size(), 1u) << AllOf(reqs);
  const std::string req = ReadFile(reqs[0]);
  // The plus sign of the number is escaped as %2b, since a bare '+' in a query is commonly read as
  // a space.
  const std::string url = "mms.test:8123/" + a.store_id + ".WML?id=%2b4477001";
  EXPECT_TRUE(
      Has(req, "02056A0045C60C03" + Hex(url) + "0001" + "03" + Hex("+4477002 - Hello") + "000101"))
      << req;
  EXPECT_TRUE(Has(req, "PhoneNumber=+4477001\r\n"));
  // The user data header addresses the message to port 2948 (0B84), the WAP push port, so that the
  // phone does not show it as plain text.
  EXPECT_TRUE(Has(req, "UDH=0605040B8423F0\r\n"));
  const std::string ini = ReadFile(Data() + a.store_id + ".INI");
  EXPECT_TRUE(Has(ini, "+4477001=Pending")) << ini;
  EXPECT_TRUE(Has(ini, "[Recipient MMS Version]\r\n+4477001=1.0")) << ini;
  // A Service Indication is not an MMS notification: nothing to resend from the record.
  EXPECT_FALSE(Has(ini, "[NotifyPDU]")) << ini;
}

TEST_F(WebPages, PpgTakesTheIndicationAlone) {
  // Nothing needs to answer at this URL: the test looks at the entry queued for the push proxy,
  // not at its sending.
  Ini("[WAPPPG]\r\nURL=http://127.0.0.1:9/ppg\r\n");
  MmsDeliveryArgs a = Args({"+4477001/TYPE=WAPP"}, Pdu({{"text", "t.txt", "x"}}));
  ASSERT_EQ(DeliverMMSMessage(a), 1);
  const std::vector<std::string> ppg = FilesUnder(home_.dir() + "OUTPPGQ/", ".req");
  ASSERT_EQ(ppg.size(), 1u);
  const std::string entry = ReadFile(ppg[0]);
  EXPECT_TRUE(Has(entry, "ContentType=application/vnd.wap.sic\r\n")) << entry;
  // The same indication bytes as in the SMS case. The entry carries them under a content type
  // instead of behind a port header.
  EXPECT_TRUE(Has(entry, "Data=02056A0045C6")) << entry;
  EXPECT_FALSE(Has(entry, "XWapApplicationId")) << entry;
  // With a push proxy configured the indication must not go out by SMS too, or the recipient would
  // get it twice.
  EXPECT_TRUE(FilesUnder(Queue(), ".req").empty());
}

TEST_F(WebPages, TextIsEscapedOnBothPages) {
  MmsDeliveryArgs a = Args({"+4477001/TYPE=WAPP"},
                           Pdu({{"text", "t.txt", "a<b & c \xC3\xA9 @@FROM@@ [[[x]]]"}}, "S<&"));
  ASSERT_EQ(DeliverMMSMessage(a), 1);
  const std::string wml = ReadFile(Data() + a.store_id + ".WML");
  const std::string htm = ReadFile(Data() + a.store_id + ".HTM");
  // The text holds a real token name and raw-markup brackets. Both must come out as typed, which
  // they would not if inserted text were scanned for tokens again.
  for (const std::string* page : {&wml, &htm}) {
    EXPECT_TRUE(Has(*page, "a&lt;b &amp; c ")) << *page;
    EXPECT_TRUE(Has(*page, "S&lt;&amp;")) << *page;
    // Message text is never taken for tokens or raw markup.
    EXPECT_TRUE(Has(*page, "@@FROM@@ [[[x]]]")) << *page;
  }
  // The pages differ in how they carry characters outside ASCII: U+00E9 is written as the
  // reference 233 in WML and as its two utf-8 bytes in HTML.
  EXPECT_TRUE(Has(wml, "c &#233; ")) << wml;
  EXPECT_TRUE(Has(htm, "c \xC3\xA9 ")) << htm;
}

TEST_F(WebPages, TemplateNamesAndOptions) {
  // The template has a text block, repeated for text parts, and a content block for the others.
  // @@COLOUR@@ is no built-in token and gets its value from an option.
  testing_support::WriteFile(Data() + "mine.xhtml",
                             "<h1>@@SUBJECT@@ @@COLOUR@@</h1>\r\n@@BEGINTEXT@@ <p>@@TEXT@@</p>\r\n"
                             "@@ENDTEXT@@ @@BEGINCONTENT@@ [@@CONTENTFILENAME@@]\r\n"
                             "@@ENDCONTENT@@ </body>\r\n");
  struct Case {
    std::string entry;
    // Of the first page, the one the push links to. It follows the custom template's name and is
    // .WML for the built-in one.
    std::string extension;
    bool custom;
  };
  const Case cases[] = {
      {"+4477001/TYPE=WAPP:mine.xhtml", ".xhtml", true},
      // Outside the data directory, or not there: the built-in templates.
      {"+4477001/TYPE=WAPP:../../TOLVEX.INI", ".WML", false},
      {"+4477001/TYPE=WAPP:..\\TOLVEX.INI", ".WML", false},
      {"+4477001/TYPE=WAPP:missing.wml", ".WML", false},
  };
  for (const Case& c : cases) {
    MmsDeliveryArgs a =
        Args({c.entry}, Pdu({{"text", "t.txt", "body"}, {"audio/amr", "s.amr", "#!AMR"}}));
    // An option that starts with MMWAPTemplate- fills the token of that name and goes no further.
    // Others are copied into the queue file.
    a.options = {"MMWAPTemplate-COLOUR=red", "Keep=1"};
    ASSERT_EQ(DeliverMMSMessage(a), 1) << c.entry;
    const std::string first = ReadFile(Data() + a.store_id + c.extension);
    const std::string htm = ReadFile(Data() + a.store_id + ".HTM");
    // HostName stands in TOLVEX.INI, so finding it on a page would mean that the settings file had
    // been used as a template.
    EXPECT_FALSE(Has(first + htm, "HostName")) << c.entry;
    if (c.custom) {
      // Each block marker disappears together with the one space after it, while the line breaks
      // inside a block stay. The .HTM page is made from the same custom template.
      EXPECT_EQ(first, "<h1>Hello red</h1>\r\n<p>body</p>\r\n[s.amr]\r\n</body>\r\n") << first;
      EXPECT_EQ(htm, first);
    } else {
      EXPECT_TRUE(Has(first, "<wml>")) << c.entry << first;
      EXPECT_FALSE(Has(first, "red")) << first;
      // The audio part: a link to the part with the recipient's id filled at fetch.
      EXPECT_TRUE(Has(
          first, "<a href=\"/" + a.store_id + "/s.amr?id=@@msisdn@@\">Download audio  s.amr</a>"))
          << first;
    }
    const std::string req = AllOf(FilesUnder(Queue(), ".req"));
    EXPECT_TRUE(Has(req, Hex(a.store_id + c.extension + "?id=%2b4477001"))) << c.entry;
    EXPECT_TRUE(Has(req, "Keep=1\r\n"));
    EXPECT_FALSE(Has(req, "MMWAPTemplate"));
    // Emptied for the next case, whose checks read the whole queue as one text.
    for (const std::string& f : FilesUnder(Queue(), ".req")) std::remove(f.c_str());
  }
}

TEST_F(WebPages, TemplateWithoutMarkers) {
  // Files with these names in the data directory take the place of the built-in templates. This
  // one lacks the text marker and the other is empty, so each page takes a different way out.
  testing_support::WriteFile(Data() + "mmwap-template.htm", "<html>@@BEGINCONTENT@@ x</html>");
  testing_support::WriteFile(Data() + "mmwap-template.wml", "");
  MmsDeliveryArgs a = Args({"+4477001/TYPE=WAPP"}, Pdu({{"text", "t.txt", "line"}}));
  ASSERT_EQ(DeliverMMSMessage(a), 1);
  // A template without the text marker yields no HTML page content, and the delivery still
  // succeeds.
  EXPECT_EQ(ReadFile(Data() + a.store_id + ".HTM"), "");
  EXPECT_TRUE(Has(home_.Log(), "Invalid MMWAP-TEMPLATE.HTM file -- no @@BEGINTEXT@@ marker"));
  EXPECT_TRUE(Has(home_.Log(), "Invalid MMWAP-TEMPLATE.WML file -- no @@BEGINCONTENT@@ marker"));
  // The first page is then written without template.
  const std::string wml = ReadFile(Data() + a.store_id + ".WML");
  EXPECT_TRUE(Has(wml, "<b>Subject:</b> Hello")) << wml;
  EXPECT_TRUE(Has(wml, "line\r\n<br/>\r\n</p>\r\n</card>\r\n</wml>\r\n")) << wml;
}

TEST_F(WebPages, UrlOnlyWritesPagesOnly) {
  MmsDeliveryArgs a =
      Args({"+4477001/TYPE=WAPP", "+4477003/TYPE=SMSP"}, Pdu({{"text", "t.txt", "x"}}));
  // The pages are written as usual, but neither the push nor the SMS is queued, and the record
  // shows no pending recipient.
  a.options = {"MMWAPURLOnly=Yes"};
  ASSERT_EQ(DeliverMMSMessage(a), 1);
  EXPECT_TRUE(platform::StatPath(Data() + a.store_id + ".WML").exists);
  EXPECT_TRUE(platform::StatPath(Data() + a.store_id + ".HTM").exists);
  EXPECT_TRUE(FilesUnder(Queue(), ".req").empty());
  EXPECT_FALSE(Has(ReadFile(Data() + a.store_id + ".INI"), "+4477001=Pending"));
}

TEST_F(WebPages, SmsLinkIsShortWithTheShortLinkStore) {
  ::setenv("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir().c_str(), 1);
  // The library is looked for in the folder set just before, so the order of the two steps
  // matters.
  ASSERT_NE(LoadSqlLibrary(), nullptr);
  MmsDeliveryArgs a = Args({"TO: +4477001/TYPE=SMSP"}, Pdu({{"text", "t.txt", "x"}}));
  ASSERT_EQ(DeliverMMSMessage(a), 1);
  const std::vector<std::string> reqs = FilesUnder(Queue(), ".req");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string req = ReadFile(reqs[0]);
  const std::string lead = "Data=+4477002 - Hello http://mms.test:8123/MZ/";
  const size_t at = req.find(lead);
  ASSERT_NE(at, std::string::npos) << req;
  // Takes what lies between the lead and the end of the line, so a longer link would fail the
  // length check below.
  const std::string code = req.substr(at + lead.size(), req.find("\r\n", at) - at - lead.size());
  ASSERT_EQ(code.size(), 8u) << req;
  // The code leads to the page as the web port resolves it.
  char target[1024] = {};
  ASSERT_EQ(Sarvoq().sqlShortURLGet(code.c_str(), target, sizeof target), 1);
  // The stored target has no scheme or host, only the path and query that the web port serves.
  EXPECT_EQ(std::string(target), "/" + a.store_id + ".WML?id=%2b4477001");
  // Keeps the plug-in from later tests. If an assertion ends this test early, the next SetUp does
  // the same.
  ResetPluginBindingsForTests();
}

TEST_F(WebPages, SmsLinkNamesSenderSubjectAndPage) {
  // SetUp left no plug-in bound, so the SMS carries the full page address where the short code
  // would stand.
  MmsDeliveryArgs a = Args({"TO: +4477001/TYPE=SMSP"}, Pdu({{"text", "t.txt", "x"}}));
  ASSERT_EQ(DeliverMMSMessage(a), 1);
  const std::vector<std::string> reqs = FilesUnder(Queue(), ".req");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string req = ReadFile(reqs[0]);
  EXPECT_TRUE(Has(req,
                  "[SMS]\r\nSubmittedBy=\r\nSubmitUser=localsystem-tolvex\r\n"
                  "PhoneNumber=+4477001\r\nData=+4477002 - Hello http://mms.test:8123/" +
                      a.store_id + ".WML?id=%2b4477001\r\npid=0\r\ndcs=0\r\nBinary=0\r\n"))
      << req;
  EXPECT_TRUE(Has(ReadFile(Data() + a.store_id + ".INI"), "+4477001=Pending"));
}

// Segment sizes by coding (septets or characters of each file's data, in segment order).
TEST_F(WebPages, SegmentTable) {
  // "+4477002 - " and " http://mms.test:8123/<store id>.WML?id=%2b4477001" take 71 septets.
  const std::string gsm(200 - 71, 'g');
  struct Case {
    std::string subject;
    // Asks for 16-bit references. Their header takes 7 of an SMS's 140 bytes instead of 6, leaving
    // 133 bytes: 152 septets or 66 UCS-2 characters, against 153 and 67.
    bool wide;
    std::string udh;  // of the first segment, without the reference
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {gsm, false, "050003", {153, 47}},
      {gsm, true, "060804", {152, 48}},
      // One Cyrillic letter: UCS-2, 67 characters a segment (66 with 16-bit references).
      {"\xD0\x96" + std::string(100, 'u'), false, "050003", {67, 67, 38}},
      {"\xD0\x96" + std::string(100, 'u'), true, "060804", {66, 66, 40}},
      // A Greek capital Alpha looks like A: GSM, one SMS.
      {"\xCE\x91lpha", false, "", {76}},
  };
  for (const Case& c : cases) {
    Ini("", c.wide ? "[PARLEN]\r\nConcatRef16Bit=Yes\r\n" : "[PARLEN]\r\n");
    MmsDeliveryArgs a = Args({"+4477001/TYPE=SMSP"}, Pdu({}, c.subject));
    // The segment sizes in the table count on an id of this length.
    ASSERT_EQ(a.store_id.size(), 20u);
    ASSERT_EQ(DeliverMMSMessage(a), 1);
    std::vector<std::string> reqs = FilesUnder(Queue(), ".req");
    // The listing has no promised order, and sizes are compared by position. Sorting as text works
    // because no case has more than nine segments.
    std::sort(reqs.begin(), reqs.end());  // SAR-...-<n>.req
    const std::string all = AllOf(reqs);
    ASSERT_EQ(reqs.size(), c.sizes.size()) << all;
    const bool ucs2 = Has(all, "dcs=08");
    for (size_t i = 0; i < reqs.size(); ++i) {
      const std::string text = ReadFile(reqs[i]);
      const size_t at = text.find("Data=") + 5;
      const std::string data = text.substr(at, text.find("\r\n", at) - at);
      size_t size = 0;
      if (reqs.size() == 1) {
        // UCS-2 data is written as hex, four digits a character. A single GSM message is plain
        // text, one character a septet.
        size = ucs2 ? data.size() / 4 : data.size();
        EXPECT_TRUE(Has(text, "Data=+4477002 - Alpha http://")) << text;
        EXPECT_TRUE(Has(text, "dcs=0\r\nBinary=0\r\n")) << text;
      } else if (ucs2) {
        size = data.size() / 4;
      } else {
        // Packed septets have to be unpacked to be counted. The last argument is the header's
        // length in bytes: 05 00 03 with a one-byte reference, total and number makes 6, and a
        // two-byte reference makes 7.
        size = UnpackHexSeptets(data, 0, c.wide ? 7 : 6).size();
      }
      EXPECT_EQ(size, c.sizes[i]) << i << all;
      if (reqs.size() > 1) {
        EXPECT_TRUE(Has(text, "UDH=" + c.udh)) << text;
        char tail[32];
        // The header ends in the total and the segment's number, so the second of three ends in
        // 0302. The reference before them is not fixed and is left unchecked.
        std::snprintf(tail, sizeof tail, "%02zX%02zX\r\n", reqs.size(), i + 1);
        EXPECT_TRUE(Has(text, tail)) << tail << text;
        EXPECT_TRUE(Has(text, "Binary=1\r\n"));
      }
    }
    for (const std::string& f : reqs) std::remove(f.c_str());
  }
}

TEST_F(WebPages, ThirdLinkGoesToTheBucket) {
  // With two entries allowed in a queue directory, the third SMS opens a sibling, MMSQ__###1. The
  // search therefore starts at Q/ and not at Queue().
  Ini("", "[PARLEN]\r\nMaxQDirEntries=2\r\n");
  MmsDeliveryArgs a = Args({"+4477001/TYPE=SMSP", "+4477003/TYPE=SMSP", "+4477004/TYPE=SMSP"},
                           Pdu({{"text", "t.txt", "x"}}));
  ASSERT_EQ(DeliverMMSMessage(a), 1);
  const std::vector<std::string> reqs = FilesUnder(home_.dir() + "Q/", ".req");
  ASSERT_EQ(reqs.size(), 3u) << AllOf(reqs);
  size_t bucketed = 0;
  for (const std::string& r : reqs) {
    if (Has(r, "/MMSQ__###1/")) {
      ++bucketed;
      EXPECT_TRUE(Has(ReadFile(r), "PhoneNumber=+4477004")) << r;
    }
  }
  EXPECT_EQ(bucketed, 1u);
}

TEST_F(WebPages, ImagePreviewsAndDrmParts) {
  RelaySettingsRecord().convert_images = true;  // the previews are the converter's
  SetConverterPathSearch(true);
  const std::string src = home_.dir() + "src.jpg";
  // Makes a real 200x150 picture with the tool that the previews need. If that fails the converter
  // is absent and there is nothing to test.
  const std::string cmd = "convert -size 200x150 xc:red " + src + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    SetConverterPathSearch(false);
    SKIP_OR_FAIL_WITHOUT_PEER() << "no image converter";
  }
  const std::string jpeg = ReadFile(src);
  const std::string drm = "--b1\r\nContent-type: audio/amr\r\n\r\n#!AMR data\r\n--b1--\r\n";
  // The picture's location climbs two levels, which from the part folder is the relay's home. Only
  // the last name, x.jpg, may be used.
  const std::string drm_image =
      "--b2\r\nContent-type: image/jpeg\r\nContent-location: ../../x.jpg\r\n\r\n" + jpeg +
      "\r\n--b2--\r\n";
  MmsDeliveryArgs a =
      Args({"+4477001/TYPE=WAPP"}, Pdu({{"jpeg", "image1.jpg", jpeg},
                                        {"application/vnd.oma.drm.message", "song.dm", drm},
                                        {"application/vnd.oma.drm.message", "pic.dm", drm_image}}));
  ASSERT_EQ(DeliverMMSMessage(a), 1);
  SetConverterPathSearch(false);
  const std::string folder = Data() + a.store_id + "/";
  const std::string wml = ReadFile(Data() + a.store_id + ".WML");
  const std::string htm = ReadFile(Data() + a.store_id + ".HTM");
  ASSERT_TRUE(platform::StatPath(folder + "image1-1-small.jpg").exists) << wml;
  // Starting from zero, a picture that cannot be read fails the width check instead of passing the
  // upper limits. In proportion, 200x150 comes down to 80x60.
  uint32_t w = 0, h = 0;
  SetConverterPathSearch(true);
  GetImageAttributes(folder + "image1-1-small.jpg", &w, &h);
  SetConverterPathSearch(false);
  EXPECT_GT(w, 0u);
  EXPECT_LE(w, 80u);
  EXPECT_LE(h, 80u);
  for (const std::string* page : {&wml, &htm}) {
    EXPECT_TRUE(Has(*page, "<img src=\"/" + a.store_id + "/image1-1-small.jpg?id=@@msisdn@@\""))
        << *page;
    EXPECT_TRUE(Has(*page, "\">Download image image1.jpg</a>")) << *page;
    // The wrapper is labelled by what it holds, audio, and by its name without .dm, while the link
    // still fetches the wrapped file.
    EXPECT_TRUE(Has(*page, "Download audio song</a>")) << *page;
    EXPECT_TRUE(Has(*page, "/" + a.store_id + "/song.dm?id=@@msisdn@@")) << *page;
  }
  // The DRM image's preview stays in the part folder; no temp file is left.
  EXPECT_TRUE(platform::StatPath(folder + "x-2-small.jpg").exists) << wml;
  EXPECT_FALSE(platform::StatPath(Data() + "x.jpg").exists);
  EXPECT_FALSE(platform::StatPath(home_.dir() + "x.jpg").exists);
  EXPECT_TRUE(FilesUnder(folder, "temp-x.jpg").empty());
}

TEST_F(WebPages, ManyPartsAndALargeTextGiveWholePages) {
  std::vector<Part> parts;
  // One MiB of text and 201 parts go past any small fixed buffer and need a two-byte part count.
  // The checks on the last link and the closing tags show that neither page was cut short.
  parts.push_back({"text", "big.txt", std::string(1 << 20, 'w')});
  for (int i = 0; i < 200; ++i)
    parts.push_back({"jpeg", "i" + std::to_string(i) + ".jpg", "notajpeg"});
  MmsDeliveryArgs a = Args({"+4477001/TYPE=WAPP"}, Pdu(parts));
  ASSERT_EQ(DeliverMMSMessage(a), 1);
  const std::string wml = ReadFile(Data() + a.store_id + ".WML");
  const std::string htm = ReadFile(Data() + a.store_id + ".HTM");
  EXPECT_TRUE(Has(wml, std::string(1 << 20, 'w')));
  EXPECT_EQ(Count(wml, "Download image"), 200u);
  EXPECT_EQ(Count(htm, "Download image"), 200u);
  EXPECT_TRUE(Has(wml, "i199.jpg</a>"));
  EXPECT_TRUE(Has(wml, "</wml>"));
  EXPECT_TRUE(Has(htm, "</html>"));
}

TEST(WebPageParts, SafeTemplateNamesAndIndication) {
  for (const char* ok : {"t.wml", "mine.xhtml", "a b.htm"})
    EXPECT_TRUE(IsPlainTemplateName(ok)) << ok;
  // Refused are an empty name, either kind of slash, a leading dot, two dots in a row anywhere and
  // a control character. A space is accepted.
  for (const char* bad : {"", "../x", "a/b", "a\\b", ".hidden", "x..y", "a\x01"}) {
    EXPECT_FALSE(IsPlainTemplateName(bad)) << bad;
  }
  EXPECT_EQ(BuildServiceIndicationHex("http://www.a.b/c", "T"),
            "02056A0045C60D03612E622F63000103540001"
            "01");
  EXPECT_EQ(BuildServiceIndicationHex("https://a", ""), "02056A0045C60E0361000103000101");
  // Port 80 is left out of the address, and the space in the number becomes %20.
  EXPECT_EQ(BuildPageUrl("h", 80, "S", ".WML", "+1 x"), "http://h/S.WML?id=%2b1%20x");
}

}  // namespace

namespace {

TEST_F(WebPages, HangingConverterLeavesTheLinkWithoutPreview) {
  RelaySettingsRecord().convert_images = true;  // the previews are the converter's
  const std::string bin = home_.dir() + "bin/";
  platform::MakeDirectories(bin);
  // The shell is replaced by sleep through exec, so the process the relay started is itself the
  // one that hangs, with no child left behind when it is ended.
  testing_support::WriteFile(bin + "convert", "#!/bin/sh\nexec sleep 60\n");
  ::chmod((bin + "convert").c_str(), 0755);
  const char* old = std::getenv("PATH");
  // Copied at once, because the pointer from getenv need not stay valid after PATH is changed.
  const std::string saved = old ? old : "";
  ::setenv("PATH", (bin.substr(0, bin.size() - 1) + ":" + saved).c_str(), 1);
  SetConverterPathSearch(true);
  SetConverterTimeLimitForTests(300);
  MmsDeliveryArgs a = Args({"+4477001/TYPE=WAPP"}, Pdu({{"jpeg", "image1.jpg", "\xFF\xD8xx"}}));
  const auto start = std::chrono::steady_clock::now();
  const int result = DeliverMMSMessage(a);
  const auto took = std::chrono::steady_clock::now() - start;
  // Limit, search and PATH are put back before the first assertion, so that a failure here does
  // not carry over to other tests.
  SetConverterTimeLimitForTests(0);
  SetConverterPathSearch(false);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(result, 1);
  // Far below the sleep of 60 seconds, so the delivery cannot have waited for the converter to
  // finish, yet wide enough for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(20));
  const std::string wml = ReadFile(Data() + a.store_id + ".WML");
  EXPECT_TRUE(Has(wml, "Download image image1.jpg</a>")) << wml;
  // The part stays reachable through its link; only the picture is missing.
  EXPECT_FALSE(Has(wml, "<img")) << wml;
}

// The preview of an image is the converter's small copy with ConvertImages, and without it the
// image as sent, the converter not run at all.
TEST_F(WebPages, PreviewsFollowConvertImages) {
  const std::string bin = home_.dir() + "bin/";
  const std::string runs = home_.dir() + "converter-runs";
  platform::MakeDirectories(bin);
  testing_support::WriteFile(
      bin + "convert",
      "#!/bin/sh\necho run >> '" + runs + "'\nfor a; do out=$a; done\nprintf small > \"$out\"\n");
  ::chmod((bin + "convert").c_str(), 0755);
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (bin.substr(0, bin.size() - 1) + ":" + saved).c_str(), 1);
  SetConverterPathSearch(true);
  struct Case {
    bool convert;
    const char* shown;  // the file the preview shows
    // The log is not emptied between cases, so the counts add up and the order of the cases
    // matters. The second case shows both pages sharing one run.
    size_t runs;        // the converter's runs so far
  } cases[] = {{false, "image1.jpg", 0}, {true, "image1-1-small.jpg", 1}};
  for (const Case& c : cases) {
    RelaySettingsRecord().convert_images = c.convert;
    MmsDeliveryArgs a = Args({"+4477001/TYPE=WAPP"}, Pdu({{"jpeg", "image1.jpg", "\xFF\xD8xx"}}));
    ASSERT_EQ(DeliverMMSMessage(a), 1);
    for (const char* page : {".WML", ".HTM"}) {
      const std::string text = ReadFile(Data() + a.store_id + page);
      EXPECT_TRUE(Has(text, "<img src=\"/" + a.store_id + "/" + c.shown + "?id=@@msisdn@@\""))
          << c.convert << text;
    }
    // The log exists only once the converter has run, which it must not have done in the first
    // case.
    const std::string counted = testing_support::Exists(runs) ? ReadFile(runs) : "";
    EXPECT_EQ(static_cast<size_t>(std::count(counted.begin(), counted.end(), '\n')), c.runs)
        << c.convert;
  }
  SetConverterPathSearch(false);
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
