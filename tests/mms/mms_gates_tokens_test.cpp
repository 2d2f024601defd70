// The relay's WSP tables, the content gates over MMSBLOCK.TXT, the three token replacers and
// the stored-MMS sender over a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <thread>

#include "mms/mms_content_gates.h"
#include "mms/mms_tokens.h"
#include "mms/stored_mms_response.h"
#include "mms/wsp_relay_tables.h"
#include "mms_test_support.h"
#include "platform/file_io.h"

namespace {

using namespace mms_testing;
using testing_support::TempDir;
using testing_support::WriteFile;

// A code counts with or without the high bit that WSP sets on short integers: 0xB3 & 0x7F is 0x33,
// so both give one name. The way back ignores case, returns the code without that bit (0x3E, not
// 0xBE) and gives 255 for a name that has no code in this table.
TEST(WspRelayTables, NamesCodesAndExtensions) {
  EXPECT_EQ(mms::GetWspContentTypeName(0xB3), "application/vnd.wap.multipart.related");
  EXPECT_EQ(mms::GetWspContentTypeName(0x33), "application/vnd.wap.multipart.related");
  EXPECT_EQ(mms::GetWspContentTypeName(0xCC), "application/unknown");
  EXPECT_EQ(mms::GetWspContentTypeName(0x4B), "application/vnd.oma.drm.rights+wbxml");
  EXPECT_EQ(mms::GetWspContentTypeName(0x0E), "multipart/byteranges");
  EXPECT_EQ(mms::GetWspContentTypeCode("APPLICATION/VND.WAP.MMS-MESSAGE"), 0x3E);
  EXPECT_EQ(mms::GetWspContentTypeCode("application/vnd.oma.drm.message"), 255);
  EXPECT_EQ(mms::GetExtensionForContentType("IMAGE/JPEG"), ".jpg");
  EXPECT_EQ(mms::GetExtensionForContentType("application/smil"), ".smil");
  EXPECT_EQ(mms::GetExtensionForContentType("audio/amr"), ".amr");
  EXPECT_EQ(mms::GetExtensionForContentType("x-none/at-all"), "");
  TempDir dir;
  // An INI entry goes before the built-in extension: audio/amr gave .amr above and gives .3ga once
  // this file is passed.
  WriteFile(dir / "TOLVEXTYPE.INI", "[MMS Content Types]\r\naudio/amr=.3ga\r\nx-my/type=.my\r\n");
  EXPECT_EQ(mms::GetExtensionForContentType("audio/amr", dir / "TOLVEXTYPE.INI"), ".3ga");
  EXPECT_EQ(mms::GetExtensionForContentType("x-my/type", dir / "TOLVEXTYPE.INI"), ".my");
}

// The loaded block list outlives a test object, so it is reset on both sides of a test; otherwise
// a list read by one test would decide the answers in the next.
class ContentGates : public ::testing::Test {
 protected:
  void SetUp() override { mms::ResetBlockListForTests(); }
  void TearDown() override { mms::ResetBlockListForTests(); }
  TempDir dir_;
  // Members are initialised in declaration order, so dir_ has to stay above block_.
  std::string block_ = dir_ / "MMSBLOCK.TXT";
};

TEST_F(ContentGates, BlockListEntriesMatchWithoutCaseAndAnEditIsInForceWithin15Seconds) {
  EXPECT_FALSE(mms::IsBlockedContentType("image/bmp", block_)) << "no file blocks nothing";
  // The call above found no file, yet this list must count at the very next call, so a missing
  // file may not be remembered for the 15 seconds. The leading tab and the CR LF are not part of
  // an entry.
  WriteFile(block_, "image/bmp\r\n\timage/png\r\n");
  EXPECT_TRUE(mms::IsBlockedContentType("image/bmp", block_));
  EXPECT_TRUE(mms::IsBlockedContentType("IMAGE/BMP", block_));
  EXPECT_TRUE(mms::IsBlockedContentType("image/png", block_));
  EXPECT_FALSE(mms::IsBlockedContentType("image/jpeg", block_));
  EXPECT_FALSE(mms::IsBlockedContentType("image", block_));

  // The blocked type sits in the second part and is spelled as text in capitals, while the first
  // part is a harmless image/jpeg (9E). The check must therefore walk past the first part and
  // compare without case.
  const Bytes pdu = Cat({B("8C 80 84 A3"),
                         Body({Part(B("9E"), B("01")), Part(Text("IMAGE/BMP"), B("02"))})});
  EXPECT_TRUE(mms::CheckMMSBlockedContent(pdu.data(), pdu.size(), block_));
  const Bytes allowed = Cat({B("84 A3"), Body({Part(B("9E"), B("01"))})});
  EXPECT_FALSE(mms::CheckMMSBlockedContent(allowed.data(), allowed.size(), block_));

  // A blocked type is refused even when the last argument is true. For audio/amr, which is not on
  // the list, that argument decides, until a TOLVEXTYPE.INI naming the type lets it through with
  // false as well.
  EXPECT_FALSE(mms::IsContentTypeAllowedForSmtp("image/png", block_, "", true));
  EXPECT_TRUE(mms::IsContentTypeAllowedForSmtp("image/gif", block_, "", false));
  EXPECT_FALSE(mms::IsContentTypeAllowedForSmtp("audio/amr", block_, "", false));
  EXPECT_TRUE(mms::IsContentTypeAllowedForSmtp("audio/amr", block_, "", true));
  WriteFile(dir_ / "TOLVEXTYPE.INI", "[MMS Content Types]\r\naudio/amr=.amr\r\n");
  EXPECT_TRUE(mms::IsContentTypeAllowedForSmtp("audio/amr", block_, dir_ / "TOLVEXTYPE.INI", false));
  EXPECT_FALSE(mms::IsContentTypeAllowedForSmtp("", block_, "", true));

  // The edit: image/jpeg blocked, image/bmp no longer. A newer write time makes it reread.
  WriteFile(block_, "image/jpeg");
  // Two writes in quick succession can get the same time on a coarse file system; two seconds are
  // added so that the edit is surely seen as newer.
  platform::SetWriteTime(block_, platform::StatPath(block_).write_time_ns + 2'000'000'000);
  const auto start = std::chrono::steady_clock::now();
  // The wait may last 20 seconds, longer than the 15.5 checked below, so a reload that is merely
  // late is told apart from one that does not come. The extra half second leaves room for polling.
  EXPECT_TRUE(testing_support::WaitFor([&] { return mms::IsBlockedContentType("image/jpeg", block_); },
                                       std::chrono::seconds(20)));
  EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15500));
  EXPECT_FALSE(mms::IsBlockedContentType("image/bmp", block_));
  // Removing the file keeps the list last loaded.
  ::unlink(block_.c_str());
  EXPECT_TRUE(mms::IsBlockedContentType("image/jpeg", block_));
}

struct TokenCase {
  const char* what;
  int kind;  // 0 plain, 1 XML, 2 URL
  std::string text;
  std::string token;
  std::string value;
  // Counts a closing NUL, as in a C buffer: capacity 5 leaves "abcd" of "abcdef", and capacity 6
  // cuts "aa12345bb" to "aa123".
  size_t capacity;
  std::string expected;
};

TEST(TokenReplacers, Table) {
  // A width after the token pads or cuts the value: :5 turns "ab" into "ab" and three blanks, :-5
  // puts the blanks in front. In XML, [[[ and ]]] become < and > and the quotes between them stay
  // unescaped. A token in capitals also finds its all-lower-case spelling, but not a mixed one. An
  // inserted value is not searched again, or "<@@A@@>" would expand without end.
  const TokenCase cases[] = {
      {"width after", 1, "[@@V@@:5]", "@@V@@", "ab", 100, "[ab   ]"},
      {"width in front", 1, "[@@V@@:-5]", "@@V@@", "ab", 100, "[   ab]"},
      {"width cuts", 1, "[@@V@@:5]", "@@V@@", "abcdefg", 100, "[abcde]"},
      {"xml characters", 1, "@@V@@", "@@V@@", "a<b\"&'>", 100, "a&lt;b&quot;&amp;&apos;&gt;"},
      {"euro sign", 1, "@@V@@", "@@V@@", "\xE2\x82\xAC", 100, "&#8364;"},
      {"bracket section", 1, "@@V@@", "@@V@@", "[[[b x=\"1\"]]]&", 100, "<b x=\"1\">&amp;"},
      {"xml cut to capacity", 1, "@@V@@ tail", "@@V@@", "abcdef", 5, "abcd"},
      {"url blank and ampersand", 2, "http://h/?f=@@V@@", "@@V@@", "a b&c", 100,
       "http://h/?f=a%20b%26c"},
      {"url keeps path characters", 2, "x=@@v@@", "@@V@@", "a/b?c=d", 100, "x=a/b?c=d"},
      {"url encodes control bytes", 2, "@@V@@", "@@V@@", "a\r\nb\x7F\xC3\xA9", 100,
       "a%0D%0Ab%7F%C3%A9"},
      {"plain capitals token finds lower case", 0, "x @@name@@ y", "@@NAME@@", "v", 100,
       "x v y"},
      {"plain mixed case stays", 0, "x @@Name@@ y", "@@NAME@@", "v", 100, "x @@Name@@ y"},
      {"plain value holding the token", 0, "@@A@@-@@A@@", "@@A@@", "<@@A@@>", 100,
       "<@@A@@>-<@@A@@>"},
      {"plain cut", 0, "aaXbb", "X", "12345", 6, "aa123"},
  };
  for (const TokenCase& c : cases) {
    std::string text = c.text;
    if (c.kind == 0) mms::ReplaceToken(text, c.token, c.value, c.capacity);
    if (c.kind == 1) mms::ReplaceTokenXmlEscaped(text, c.token, c.value, c.capacity);
    if (c.kind == 2) mms::ReplaceTokenUrlEncoded(text, c.token, c.value, c.capacity);
    EXPECT_EQ(text, c.expected) << c.what;
  }
}

// An m-retrieve-conf with X-Mms-Message-Size, X-Mms-Expiry and X-Mms-MM-State, stored in a file.
Bytes StoredRetrieveConf() {
  // The fields that a version may drop are Message-Size (8E, 4 bytes), Expiry (88, 7 bytes) and
  // MM-State (A3, 2 bytes), 13 bytes together. The whole PDU has 44.
  return Cat({B("8C 84 98 'T1' 00 8D 92 8E 02 01 00 88 05 81 03 09 3A 80 A3 82 96 'Hi' 00 "
                "'X-App' 00 'v' 00 84 A3"),
              Body({Part(B("83"), Raw("hello"))})});
}

// Sends the stored file through SendMMSFileSetVersion over a socket pair; what the phone reads.
std::string SendOverSocketPair(const Bytes& stored, const std::string& header, uint8_t version) {
  TempDir dir;
  const std::string path = dir / "stored.mms";
  WriteFile(path, std::string(stored.begin(), stored.end()));
  const int fd = ::open(path.c_str(), O_RDONLY);
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::string received;
  // Reading runs beside the send, because a message larger than the socket buffer would otherwise
  // block the sender for good.
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pair[1], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  EXPECT_TRUE(mms::SendMMSFileSetVersion(pair[0], nullptr, fd, header, version));
  ::close(pair[0]);
  // The reader ends when it sees end of file, which the close of pair[0] brings; joining before
  // that close would hang. After the join, received is safe to return.
  reader.join();
  ::close(pair[1]);
  ::close(fd);
  return received;
}

TEST(StoredMmsResponse, Version10LosesNewerFieldsAndLowersContentLength) {
  const Bytes stored = StoredRetrieveConf();
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n"
                             "Content-Length: " + std::to_string(stored.size()) + "\r\n\r\n";
  const std::string got = SendOverSocketPair(stored, header, 0x90);
  // All three newer fields go and 8D 92 becomes 8D 90, so 44 bytes shrink to 31 and Content-Length
  // must follow. The application header X-App stays.
  const Bytes expected_body = Cat({B("8C 84 98 'T1' 00 8D 90 96 'Hi' 00 'X-App' 00 'v' 00 84 A3"),
                                   Body({Part(B("83"), Raw("hello"))})});
  const std::string expected_header =
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\nContent-Length: " +
      std::to_string(stored.size() - 13) + "\r\n\r\n";
  EXPECT_EQ(expected_body.size(), stored.size() - 13);
  EXPECT_EQ(got, expected_header + std::string(expected_body.begin(), expected_body.end()));
}

TEST(StoredMmsResponse, Version13KeepsMmStateAndUnchangedHeaderWhenNothingGoes) {
  const Bytes stored = StoredRetrieveConf();
  // The name is in lower case on purpose: it must still be found, and the rewritten line comes out
  // as Content-Length. Here 4 + 7 bytes go, so 44 becomes 33.
  const std::string header = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(stored.size()) +
                             "\r\n\r\n";
  // 1.3: Message-Size and Expiry are not m-retrieve-conf fields; MM-State stays.
  const std::string got = SendOverSocketPair(stored, header, 0x93);
  const Bytes expected_body =
      Cat({B("8C 84 98 'T1' 00 8D 93 A3 82 96 'Hi' 00 'X-App' 00 'v' 00 84 A3"),
           Body({Part(B("83"), Raw("hello"))})});
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(expected_body.size()) +
                     "\r\n\r\n" + std::string(expected_body.begin(), expected_body.end()));
  // Nothing to remove: the header text goes out as it came.
  const Bytes plain = Cat({B("8C 84 8D 92 84 A3"), Body({})});
  // Six header bytes and the part count 00 make 7. The expected string needs its explicit length
  // because it ends in a NUL.
  const std::string plain_header = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n";
  EXPECT_EQ(SendOverSocketPair(plain, plain_header, 0x93),
            plain_header + std::string("\x8C\x84\x8D\x93\x84\xA3\x00", 7));
  // No Content-Length: no stripping, the version is still set.
  const std::string no_length = SendOverSocketPair(stored, "HTTP/1.0 200 OK\r\n\r\n", 0x90);
  Bytes versioned = stored;
  // Index 7 is the version value: 8C 84 takes 0 and 1, 98 'T1' 00 takes 2 to 5, and 8D is at 6.
  versioned[7] = 0x90;
  EXPECT_EQ(no_length, "HTTP/1.0 200 OK\r\n\r\n" + std::string(versioned.begin(), versioned.end()));
  // Version 0: unchanged.
  EXPECT_EQ(SendOverSocketPair(stored, header, 0), header + std::string(stored.begin(), stored.end()));
}

TEST(StoredMmsResponse, AFailedSendGivesFalse) {
  TempDir dir;
  const Bytes stored = StoredRetrieveConf();
  WriteFile(dir / "s", std::string(stored.begin(), stored.end()));
  const int fd = ::open((dir / "s").c_str(), O_RDONLY);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  // The other end is already closed, so the write fails; the sender must report that by its result
  // and not let a SIGPIPE end the process.
  EXPECT_FALSE(mms::SendMMSFileSetVersion(pair[0], nullptr, fd, "HTTP/1.1 200 OK\r\n\r\n", 0x90));
  ::close(pair[0]);
  ::close(fd);
}

}  // namespace
