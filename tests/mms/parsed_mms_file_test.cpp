// The parsed header file: one PDU per code of the header table, the part
// file names and what a cut-off PDU leaves behind.
#include "mms/parsed_mms_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mms/mms_file_names.h"
#include "mms/mms_headers.h"
#include "mms_test_support.h"

namespace {

using namespace mms_testing;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;

// Decodes with the default options, which give the relay's form of the lines. Lines() marks a line
// that lacks its CR LF, so comparing with plain expected text also checks the line ends.
std::vector<std::string> RelayLines(const Bytes& pdu) {
  std::string lines;
  mms::DecodeMmsHeaders(pdu.data(), pdu.data() + pdu.size(), {}, lines);
  return Lines(lines);
}

// The same decoding with the gateway as writer; the two helpers exist so that one PDU can be
// compared in both forms.
std::vector<std::string> GatewayLines(const Bytes& pdu) {
  std::string lines;
  mms::MmsHeaderOptions options;
  options.writer = mms::MmsWriter::kGateway;
  mms::DecodeMmsHeaders(pdu.data(), pdu.data() + pdu.size(), options, lines);
  return Lines(lines);
}

// The caller's VASP name, sender and recipients come first, then the PDU's fields in their order,
// then the index lines of the parts. The bare number +123 gains /TYPE=PLMN. The folder takes the
// header file's name without .hdr, and the index writes it with a backslash although the file on
// disk lies under a slash.
TEST(ParsedMmsFile, VaspSendReqGivesItsTwelveLinesAndRewritesTheSmilReference) {
  TempDir dir;
  const Bytes pdu = VaspSendReq();
  const std::vector<std::string> recipients{"+456/TYPE=PLMN"};
  const std::string path = dir / "0a1b2c3da.hdr";
  ASSERT_TRUE(mms::ParseMMSMessageToFile(pdu.data(), pdu.size(), "vasp1", "+123", &recipients,
                                         path, {}));
  EXPECT_EQ(Lines(ReadFile(path)),
            (std::vector<std::string>{
                "X-ZorvatMMS-Received-From-VASP: vasp1",
                "From: +123/TYPE=PLMN",
                "To: +456/TYPE=PLMN",
                "Message-type: m-send-req",
                "Transaction-id: T1",
                "MMS-version: 1.2",
                "Subject: Hi",
                "Content-Type: application/vnd.wap.multipart.related",
                "X-ZorvatMMS-Content-Location: 0a1b2c3da\\s.smil;application/smil",
                "X-ZorvatMMS-Content-ID: s",
                "X-ZorvatMMS-Content-Location: 0a1b2c3da\\img.jpg;image/jpeg",
                "X-ZorvatMMS-Content-ID: img",
            }));
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "0a1b2c3da"))
    files.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"img.jpg", "s.smil"}));
  // The SMIL part stands before the JPEG in the body, so cid:img can be resolved only once the
  // later part has its name. That name, img.jpg, is made from the Content-ID and the type, as the
  // part has no Content-Location.
  const std::string smil = ReadFile(dir / "0a1b2c3da/s.smil");
  EXPECT_NE(smil.find("src=\"img.jpg\""), std::string::npos) << smil;
  EXPECT_EQ(smil.find("cid:"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "0a1b2c3da/img.jpg"), std::string(kJpeg.begin(), kJpeg.end()));
  // No temporary file is left beside the header file.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ++entries;
  // The two entries are the header file and the part folder.
  EXPECT_EQ(entries, 2u);
}

// One row of the table: a run of header bytes and the lines it must give, in the order of the
// fields.
struct HeaderCase {
  const char* what;
  Bytes pdu;
  std::vector<std::string> lines;
};

// In decimal 1,600,000,000 seconds since 1970, written in UTC. The rows carry it as 04 and four
// bytes, a WSP long integer.
const std::string kDate = "Sun, 13 Sep 2020 12:26:40 GMT";  // 0x5F5E1000

// Rows put several values of a field in one PDU, so a value read with the wrong length also spoils
// the fields behind it. That is the point of the "fields follow" rows: after 99 E3 the
// Transaction-id must still be found. Expiry 88 05 81 03 09 3A 80 reads as five bytes of value,
// relative time, then the three-byte number 0x093A80, which is 604800 seconds or seven days.
std::vector<HeaderCase> HeaderTable() {
  // A status or class without a name is written as its whole byte in decimal: F0 gives 240 and 99
  // gives 153. An unnamed Message-type such as 94 gives no line at all. Version 93 splits into
  // major 1 and minor 3, while 9F has minor 15, which means none, hence "1". Fields with an
  // unknown code or a value of the wrong form are stepped over by the form of the value: a text to
  // its NUL, a counted value by its length, otherwise one byte.
  return {
      {"Bcc, Cc, To", B("81 'a@b' 00 82 'c@d' 00 97 '+456/TYPE=PLMN' 00"),
       {"Bcc: a@b", "Cc: c@d", "To: +456/TYPE=PLMN"}},
      {"X-Mms-Content-Location", B("83 'http://mmsc/x' 00"), {"Content-Location: http://mmsc/x"}},
      {"Date", B("85 04 5F 5E 10 00"), {"Date: " + kDate}},
      {"Delivery-report", B("86 80 86 81"), {"Delivery-report: Yes", "Delivery-report: No"}},
      {"Delivery-time as a date", B("87 07 80 04 5F 5E 10 00"), {"Delivery-time: " + kDate}},
      {"Expiry in seconds", B("88 05 81 03 09 3A 80"), {"Expiry: 604800"}},
      {"Expiry as a date", B("88 06 80 04 5F 5E 10 00"), {"Expiry: " + kDate}},
      {"From", B("89 06 80 '+123' 00 89 01 81"), {"From: +123", "From: Insert-address-token"}},
      {"Message-class", B("8A 80 8A 81 8A 82 8A 83"),
       {"Message-class: Personal", "Message-class: Advertisement",
        "Message-class: Informational", "Message-class: Auto"}},
      {"Message-ID", B("8B 'id-1' 00"), {"Message-id: id-1"}},
      {"Message-type", B("8C 84 8C 93 8C 94"),
       {"Message-type: m-retrieve-conf", "Message-type: m-mbox-descr"}},
      {"MMS-version", B("8D 90 8D 93 8D 9F"),
       {"MMS-version: 1.0", "MMS-version: 1.3", "MMS-version: 1"}},
      {"Message-size", B("8E 02 01 00"), {"Message-size: 256"}},
      {"Priority", B("8F 80 8F 82"), {"Priority: low", "Priority: high"}},
      {"Read-report, Report-allowed", B("90 81 91 80"), {"Read-reply: No", "Report-allowed: Yes"}},
      {"Response-status", B("92 80 92 E5 92 F0"),
       {"Response-status: Ok", "Response-status: Error-permanent-content-not-accepted",
        "Response-status: 240"}},
      {"Response-text", B("93 'bad' 00"), {"Response-text: bad"}},
      {"Sender-visibility", B("94 80"), {"Sender-visibility: Hide"}},
      {"Status", B("95 81 95 99"), {"Status: Retrieved", "Status: 153"}},
      {"Subject in utf-8 is whole",
       Cat({B("96"), ValueLength(Cat({B("EA"), Text("Gr\xC3\xBC\xC3\x9F" "e")}))}),
       {"Subject: Gr\xC3\xBC\xC3\x9F" "e"}},
      {"Subject in iso-8859-1 is an encoded word",
       Cat({B("96"), ValueLength(Cat({B("84"), Text("Caf\xE9 au lait")}))}),
       {"Subject: =?iso-8859-1?Q?Caf=E9=20au=20lait?="}},
      {"a long iso-8859-1 Subject keeps 99 bytes",
       Cat({B("96"), ValueLength(Cat({B("84"), Text(std::string(150, 'a'))}))}),
       {"Subject: =?iso-8859-1?Q?" + std::string(99, 'a') + "?="}},
      {"Transaction-id", B("98 'T1' 00"), {"Transaction-id: T1"}},
      {"fields follow Retrieve-Status", B("99 E3 98 'T2' 00 99 C5"),
       {"X-Mms-Retrieve-Status: Error-permanent-content-unsupported", "Transaction-id: T2",
        "X-Mms-Retrieve-Status: 197"}},
      {"Retrieve-Text, Read-Status", B("9A 'gone' 00 9B 80"),
       {"X-Mms-Retrieve-Text: gone", "X-Mms-Read-Status: Read"}},
      {"reply charging", B("9C 81 9D 05 81 03 01 51 80 9E 'rc1' 00 9F 01 64"),
       {"X-Mms-Reply-Charging: Requested-text", "X-Mms-Reply-Charging-Deadline: 86400",
        "X-Mms-Reply-Charging-ID: rc1", "X-Mms-Reply-Charging-Size: 100"}},
      {"previously sent", B("A0 04 01 '+1' 00 A1 06 02 04 5F 5E 10 00"),
       {"X-Mms-Previously-Sent-By: 1,+1", "X-Mms-Previously-Sent-Date: 2," + kDate}},
      {"store and state", B("A2 80 A3 82 A4 08 80 'urgent' 00"),
       {"X-Mms-Store: Yes", "X-Mms-MM-State: New", "X-Mms-MM-Flags: Add-token,urgent"}},
      {"fields follow Store-Status", B("A5 E4 98 'T3' 00 A6 'full' 00 A7 81"),
       {"X-Mms-Store-Status: Error-permanent-mmbox-full", "Transaction-id: T3",
        "X-Mms-Store-Status-Text: full", "X-Mms-Stored: No"}},
      {"totals and quotas", B("A9 80 AA 03 80 81 00 AB 81 AC 02 81 05"),
       {"X-Mms-Totals: Yes", "X-Mms-Mbox-Totals: Message-total-token,128", "X-Mms-Quotas: No",
        "X-Mms-Mbox-Quotas: Size-quota-token,5"}},
      {"counts", B("AD 05 AF 00 B3 0A"),
       {"X-Mms-Message-Count: 5", "X-Mms-Start: 0", "X-Mms-Limit: 10"}},
      {"distribution and retrieval mode", B("B1 80 B4 80 B5 'tap' 00 B6 'st' 00"),
       {"X-Mms-Distribution-Indicator: Yes", "X-Mms-Recommended-Retrieval-Mode: Manual",
        "X-Mms-Recommended-Retrieval-Mode: tap", "X-Mms-Status-Text: st"}},
      {"application ids", B("B7 'app' 00 B8 'rapp' 00 B9 'aux' 00"),
       {"X-Mms-Applic-ID: app", "X-Mms-Reply-Applic-ID: rapp", "X-Mms-Aux-Applic-Info: aux"}},
      {"fields follow Content-Class", B("BA 81 98 'T4' 00 BA 8F BB 80 BC 81"),
       {"X-Mms-Content-Class: image-basic", "Transaction-id: T4", "X-Mms-Content-Class: 143",
        "X-Mms-DRM-Content: Yes", "X-Mms-Adaptation-Allowed: No"}},
      {"replace and cancel", B("BD 'r1' 00 BE 'c1' 00 BF 80 BF 81"),
       {"X-Mms-Replace-ID: r1", "X-Mms-Cancel-ID: c1",
        "X-Mms-Cancel-Status: Cancel Request Successfully received",
        "X-Mms-Cancel-Status: Cancel Request corrupted"}},
      {"unknown codes are stepped over",
       B("80 81 A8 80 AE 'x' 00 B0 01 02 B2 80 C5 80 05 01 02 03 04 05 80 98 'T5' 00"),
       {"Transaction-id: T5"}},
      {"a value in the wrong form writes nothing", B("85 80 86 'x' 00 8C 03 01 02 03 98 'T6' 00"),
       {"Transaction-id: T6"}},
      {"application headers", B("'X-Foo' 00 'bar' 00 'X-N' 00 85"), {"X-Foo: bar", "X-N: "}},
      {"Content-Type well-known", B("84 A3"), {"Content-Type: application/vnd.wap.multipart.mixed"}},
      {"Content-Type text", B("84 'text/plain' 00"), {"Content-Type: text/plain"}},
      {"Content-Type charset, Q and untyped",
       Cat({B("84"), ValueLength(Cat({B("83 81 EA 80 0A"), Text("boundary"), Text("xyz")}))}),
       {"Content-Type: text/plain; charset=utf-8; Q=0.9; boundary=xyz"}},
      {"bytes after Content-Type are body", B("84 A3 98 'T7' 00"),
       {"Content-Type: application/vnd.wap.multipart.mixed"}},
  };
}

// Rows are decoded separately, and the row's label tells which one failed.
TEST(ParsedMmsFile, HeaderTableGivesItsLines) {
  for (const HeaderCase& c : HeaderTable()) {
    EXPECT_EQ(RelayLines(c.pdu), c.lines) << c.what;
  }
}

// An iso-8859-1 sender is an encoded word for the relay (=E9), but for the gateway the raw byte
// behind ?iso-8859-1?. The gateway also keeps the start and type parameters, which the relay
// leaves out of the same Content-Type in the VASP test above, and it spells Content-location with
// a small l.
TEST(ParsedMmsFile, GatewayLinesDifferInFromContentTypeAndContentLocation) {
  // Two lengths are nested here: the outer one covers the address-present token 80 and the
  // address, the inner one the charset 84 and its text.
  const Bytes from = Cat({B("89"), ValueLength(Cat({B("80"), ValueLength(Cat({B("84"), Text("Jos\xE9")}))}))});
  EXPECT_EQ(RelayLines(from), (std::vector<std::string>{"From: =?iso-8859-1?Q?Jos=E9?="}));
  EXPECT_EQ(GatewayLines(from), (std::vector<std::string>{"From: ?iso-8859-1?Jos\xE9"}));
  const Bytes related = Cat({B("84"), ValueLength(Cat({B("B3 8A '<s>' 00 89"), Text("application/smil")}))});
  EXPECT_EQ(GatewayLines(related),
            (std::vector<std::string>{"Content-Type: application/vnd.wap.multipart.related; "
                                      "start=<s>; type=application/smil"}));
  EXPECT_EQ(GatewayLines(B("83 'http://x' 00")),
            (std::vector<std::string>{"Content-location: http://x"}));
}

TEST(ParsedMmsFile, CallerSenderAndRecipientsSuppressThePdusOwn) {
  TempDir dir;
  const Bytes pdu = B("89 06 80 '+999' 00 97 '+777' 00 82 '+888' 00 81 '+666' 00 98 'T' 00");
  const std::vector<std::string> recipients{"CC: +1", "bcc: +2", "+3", "a@b.c"};
  ASSERT_TRUE(mms::ParseMMSMessageToFile(pdu.data(), pdu.size(), nullptr, "x@y.z", &recipients,
                                         dir / "m.HDR"));
  EXPECT_EQ(Lines(ReadFile(dir / "m.HDR")),
            (std::vector<std::string>{"From: x@y.z", "CC: +1", "bcc: +2", "To: +3", "To: a@b.c",
                                      "Transaction-id: T"}));
  EXPECT_FALSE(Exists(dir / "m")) << "no body, no folder";
}

// Writes the parts of body through the relay's writer; the index lines.
std::vector<std::string> StoreParts(const TempDir& dir, const Bytes& body) {
  // The PDU has nothing but a Content-Type in front of the body, so exactly one line precedes the
  // index lines and can be dropped below.
  const Bytes pdu = Cat({B("84 A3"), body});
  EXPECT_TRUE(mms::ParseMMSMessageToFile(pdu.data(), pdu.size(), nullptr, nullptr, nullptr,
                                         dir / "p.hdr"));
  std::vector<std::string> lines = Lines(ReadFile(dir / "p.hdr"));
  lines.erase(lines.begin());  // the Content-Type line
  return lines;
}

TEST(ParsedMmsFile, PartFileNames) {
  TempDir dir;
  // The parts try the sources of a name in turn: Content-Location (8E), the type's name parameter
  // (85), nothing at all, and Content-ID (C0). After them come names that try to leave the folder,
  // one with control characters, an unknown type, and a Content-ID that differs from the file name
  // in case alone.
  const std::vector<std::string> lines = StoreParts(
      dir, Body({Part(Cat({B("9E 8E"), Text("img.jpg")}), B("01")),
                 Part(Cat({ValueLength(Cat({B("9E 85"), Text("img.jpg")}))}), B("02")),
                 Part(B("9E"), B("03")),
                 Part(B("9E C0 '<a:b>' 00"), B("04")),
                 Part(Cat({B("83 8E"), Text("../../etc/passwd")}), B("05")),
                 Part(Cat({B("83 8E"), Text("..")}), B("06")),
                 Part(Cat({B("83 8E"), Text("a\x01\x7F" "b.txt")}), B("07")),
                 Part(Cat({B("'X-Unknown/type' 00 'X-Tag' 00 'v' 00")}), B("08")),
                 Part(B("9D 8E 'Pic.gif' 00 C0 '<pic.GIF>' 00"), B("09"))}));
  // A name already taken gets a number before its extension, so the second img.jpg is img1.jpg. A
  // part without a usable name is unk and its position counted from 1: unk3.jpg, and unk6.txt for
  // "..". What stands before a slash or colon is cut, so ../../etc/passwd is passwd and a:b is
  // b.jpg, though its Content-ID line stays whole. Control characters are dropped. The last part
  // has no Content-ID line, since pic.GIF equals its file name without case.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "X-ZorvatMMS-Content-Location: p\\img.jpg;image/jpeg",
                       "X-ZorvatMMS-Content-Location: p\\img1.jpg;image/jpeg",
                       "X-ZorvatMMS-Content-Location: p\\unk3.jpg;image/jpeg",
                       "X-ZorvatMMS-Content-Location: p\\b.jpg;image/jpeg",
                       "X-ZorvatMMS-Content-ID: a:b",
                       "X-ZorvatMMS-Content-Location: p\\passwd;text/plain",
                       "X-ZorvatMMS-Content-Location: p\\unk6.txt;text/plain",
                       "X-ZorvatMMS-Content-Location: p\\ab.txt;text/plain",
                       "X-ZorvatMMS-Content-Location: p\\unk8;X-Unknown/type",
                       "X-ZorvatMMS-Content-Header: X-Tag: v",
                       "X-ZorvatMMS-Content-Location: p\\Pic.gif;image/gif",
                   }));
  // The one-byte contents differ from part to part, so this shows that the renamed file holds its
  // own part and not the first one's.
  EXPECT_EQ(ReadFile(dir / "p/img1.jpg"), "\x02");
  EXPECT_EQ(ReadFile(dir / "p/passwd"), "\x05");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().rfind(dir.path(), 0), 0u);
}

TEST(ParsedMmsFile, MakeUniqueFileNameGoesPastAHundredAndNeverReplaces) {
  TempDir dir;
  testing_support::WriteFile(dir / "img.jpg", "x");
  // With img.jpg and img1.jpg to img100.jpg taken, the first free name is img101.jpg; a search
  // that stopped at 100 would fail here.
  for (int i = 1; i <= 100; ++i) testing_support::WriteFile(dir / ("img" + std::to_string(i) + ".jpg"), "x");
  std::string path = dir / "img.jpg";
  // The path is both input and result: it is changed in place to the free name.
  ASSERT_TRUE(mms::MakeUniqueFileName(path));
  EXPECT_EQ(path, dir / "img101.jpg");
  // Through the parser: a part of that name still gets a file of its own.
  TempDir other;
  // The folder is there before the parser runs, so the parser has to accept an existing folder and
  // its files.
  std::filesystem::create_directories(other / "p");
  testing_support::WriteFile(other / "p/img.jpg", "old");
  for (int i = 1; i <= 100; ++i)
    testing_support::WriteFile(other / ("p/img" + std::to_string(i) + ".jpg"), "old");
  const std::vector<std::string> stored =
      StoreParts(other, Body({Part(Cat({B("9E 8E"), Text("img.jpg")}), B("AA"))}));
  EXPECT_EQ(stored, (std::vector<std::string>{"X-ZorvatMMS-Content-Location: p\\img101.jpg;image/jpeg"}));
  // The old files hold "old" and the new part AA, so an overwritten file would show.
  EXPECT_EQ(ReadFile(other / "p/img.jpg"), "old");
  EXPECT_EQ(ReadFile(other / "p/img101.jpg"), "\xAA");
}

TEST(ParsedMmsFile, CutOffPduKeepsThePartsWrittenBeforeTheCut) {
  const Bytes pdu = VaspSendReq();
  // The cut takes 3 of the JPEG's 14 bytes. The part is then dropped whole, with its file and its
  // lines, while the call still returns true for what came before.
  TempDir dir;
  // Cut inside the JPEG part: the SMIL part and its lines stay.
  const Bytes cut(pdu.begin(), pdu.end() - 3);
  ASSERT_TRUE(mms::ParseMMSMessageToFile(cut.data(), cut.size(), nullptr, nullptr, nullptr,
                                         dir / "c.hdr"));
  const std::vector<std::string> lines = Lines(ReadFile(dir / "c.hdr"));
  // Stops the test when there are fewer than two lines, because size() - 2 is unsigned and would
  // wrap to a huge index below.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "X-ZorvatMMS-Content-Location: c\\s.smil;application/smil");
  EXPECT_EQ(lines.back(), "X-ZorvatMMS-Content-ID: s");
  EXPECT_TRUE(Exists(dir / "c/s.smil"));
  EXPECT_FALSE(Exists(dir / "c/img.jpg"));
}

TEST(ParsedMmsFile, SmilReferencesInLowerAndUpperCaseAreReplacedMixedCaseStays) {
  TempDir dir;
  // The three spellings check that a reference is found in all lower or all upper case but not in
  // a mix. The 3000 bytes behind them must survive unchanged while the text in front of them
  // grows.
  const std::string smil = "cid:img CID:IMG cid:Img " + std::string(3000, 'x');
  // With 154 characters the name is far longer than the 7 of cid:img, so the two replacements add
  // 294 bytes to the file. The reference is matched by the Content-ID img, but what replaces it is
  // the name taken from Content-Location.
  const std::string long_name = std::string(150, 'n') + ".jpg";
  const Bytes pdu = Cat({B("84 A3"),
                         Body({Part(Cat({Text("application/smil"), B("8E 's.smil' 00")}), Raw(smil)),
                               Part(Cat({B("9E C0 '<img>' 00 8E"), Text(long_name)}), kJpeg)})});
  ASSERT_TRUE(mms::ParseMMSMessageToFile(pdu.data(), pdu.size(), nullptr, nullptr, nullptr,
                                         dir / "s.hdr"));
  const std::string rewritten = ReadFile(dir / "s/s.smil");
  EXPECT_EQ(rewritten, long_name + " " + long_name + " cid:Img " + std::string(3000, 'x'));
}

}  // namespace
