// Base64, quoted-printable, hexadecimal UCS-2, hex digits, trimming and the line reader.
#include "text/text_encodings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

std::string RandomBytes(std::mt19937& random, size_t size, bool allow_nul) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    do c = static_cast<char>(random() & 0xFF);
    while (!allow_nul && c == '\0');
  }
  return bytes;
}

TEST(TextEncodings, Base64) {
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode(std::string_view("ab\0cd", 5)), "YWI=");  // ends at the first NUL
  EXPECT_EQ(Base64Encode("\xFB\xFF"), "+/8=");

  EXPECT_EQ(Base64Decode("YWI="), "ab");
  EXPECT_EQ(Base64Decode("YWJj"), "abc");
  EXPECT_EQ(Base64Decode("YWJ"), "ab");  // a short last group
  EXPECT_EQ(Base64Decode("Y*Jj"), "");   // invalid second character: nothing of the group
  EXPECT_EQ(Base64Decode("YWJjY*JjYWI="), "abcab");
  EXPECT_EQ(Base64Decode("YQ==YWI="), "aab");
  EXPECT_EQ(Base64Decode("YW Jj"), "a");  // no white space skipping
  EXPECT_EQ(Base64Decode("+/8="), "\xFB\xFF");
}

TEST(TextEncodings, Base64RoundTripsArbitraryBytes) {
  std::mt19937 random(7);
  for (size_t size = 0; size < 300; ++size) {
    const std::string bytes = RandomBytes(random, size, /*allow_nul=*/false);
    const std::string encoded = Base64Encode(bytes);
    EXPECT_EQ(encoded.size(), (size + 2) / 3 * 4);
    EXPECT_EQ(Base64Decode(encoded), bytes);
  }
  // The decoder returns zero bytes too.
  EXPECT_EQ(Base64Decode("AAEA"), std::string("\0\1\0", 3));
}

// Independent decoder of what QuotedPrintableEncode writes.
std::string QuotedPrintableDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(TextEncodings, QuotedPrintable) {
  std::string text = "a=b\r\n\t\x1B\x7F\x80\xFF~ z";
  QuotedPrintableEncode(text);
  EXPECT_EQ(text, "a=3Db=0D=0A=09\x1B=7F=80=FF~ z");

  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    const std::string bytes = RandomBytes(random, round * 3, /*allow_nul=*/true);
    std::string encoded = bytes;
    QuotedPrintableEncode(encoded);
    for (char c : encoded) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte == 0x1B || (byte >= 0x20 && byte < 0x7F)) << int(byte);
      EXPECT_NE(c, '\n');
    }
    EXPECT_EQ(QuotedPrintableDecode(encoded), bytes);
  }
}

TEST(TextEncodings, HexUcs2ToUtf8) {
  EXPECT_EQ(HexUcs2ToUtf8("004100E920AC"), "A\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(HexUcs2ToUtf8("004100e920ac"), "A\xC3\xA9\xE2\x82\xAC");
  // A surrogate pair is one character; a lone surrogate keeps its three-byte form.
  EXPECT_EQ(HexUcs2ToUtf8("D83DDE000041"),
            "\xF0\x9F\x98\x80"
            "A");
  EXPECT_EQ(HexUcs2ToUtf8("D83D0041"),
            "\xED\xA0\xBD"
            "A");
  // A cut group is used as far as it goes, then the text ends.
  EXPECT_EQ(HexUcs2ToUtf8("0041004"), "A\x04");
  EXPECT_EQ(HexUcs2ToUtf8("004142zz0043"), "A\x42");
  EXPECT_EQ(HexUcs2ToUtf8("0041zz0042"), "A");
  EXPECT_EQ(HexUcs2ToUtf8("004100000042"), "A");  // a character 0 ends the text
  EXPECT_EQ(HexUcs2ToUtf8(""), "");
  std::string many;
  for (int i = 0; i < 8200; ++i) many += "0041";
  EXPECT_EQ(HexUcs2ToUtf8(many), std::string(8191, 'A'));
}

TEST(TextEncodings, SmallRoutines) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(HexDigitValue(digits[i]), values[i]);
  EXPECT_EQ(HexDigitValue('g'), 0);
  EXPECT_EQ(HexDigitValue(' '), 0);
  EXPECT_EQ(HexDigitChar(0), '0');
  EXPECT_EQ(HexDigitChar(9), '9');
  EXPECT_EQ(HexDigitChar(10), 'A');
  EXPECT_EQ(HexDigitChar(15), 'F');
  EXPECT_EQ(HexDigitChar(16), '0');

  std::string text = "abc \t\r\n";
  EXPECT_EQ(TrimTrailingBlanks(text), 2);
  EXPECT_EQ(text, "abc");
  text = " \x01 ";
  EXPECT_EQ(TrimTrailingBlanks(text), -1);
  EXPECT_EQ(text, "");

  text = "abc def ghi";
  EXPECT_EQ(CutAtBlank(text), 3u);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(CutAtBlank(text), std::string::npos);
  EXPECT_EQ(text, "abc");

  EXPECT_EQ(GetFileNamePart("/var/lib/zorvat/Q/x.req"), "x.req");
  EXPECT_EQ(GetFileNamePart("C:\\Users\\me\\photo.jpg"), "photo.jpg");
  EXPECT_EQ(GetFileNamePart("name.txt"), "name.txt");
  EXPECT_EQ(GetFileNamePart("dir/"), "");
}

class ReadFileLineTest : public ::testing::Test {
 protected:
  // Every line ReadFileLine gives for content, until it returns false.
  std::vector<std::string> Lines(const std::string& content, size_t size = 4096) {
    const std::string path = dir_ / "lines.txt";
    WriteFile(path, content);
    platform::UniqueFd fd(open(path.c_str(), O_RDONLY));
    EXPECT_TRUE(fd.valid());
    std::vector<std::string> lines;
    std::string line;
    while (ReadFileLine(fd.get(), line, size)) {
      lines.push_back(line);
      if (lines.size() > 1000) break;
    }
    EXPECT_EQ(line, "");
    return lines;
  }
  TempDir dir_;
};

TEST_F(ReadFileLineTest, LineEnds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Lines("one\r\ntwo\r\nthree\r\n"), V({"one", "two", "three"}));
  EXPECT_EQ(Lines("one\r\ntwo\r\nthree"), V({"one", "two", "three"}));
  EXPECT_EQ(Lines("a\nb\rc\r\n\nd"), V({"a", "b", "c", "", "d"}));
  EXPECT_EQ(Lines("a\r\r\nb\r\n"), V({"a ", "b"}));  // CR CR LF: one end, a blank kept
  EXPECT_EQ(Lines("\x1A\x1A"
                  "first\n\x1A"
                  "second\n"),
            V({"first", "second"}));
  EXPECT_EQ(Lines(""), V());
  EXPECT_EQ(Lines("\n\n"), V({"", ""}));
}

TEST_F(ReadFileLineTest, PositionFollowsWhatWasConsumed) {
  const std::string path = dir_ / "pos.txt";
  WriteFile(path, "one\r\ntwo\n");
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY));
  std::string line;
  ASSERT_TRUE(ReadFileLine(fd.get(), line));
  EXPECT_EQ(line, "one");
  EXPECT_EQ(SeekFile(fd.get(), 0, SEEK_CUR), 5);
  ASSERT_TRUE(ReadFileLine(fd.get(), line));
  EXPECT_EQ(line, "two");
  EXPECT_EQ(SeekFile(fd.get(), 0, SEEK_CUR), 9);
  EXPECT_FALSE(ReadFileLine(fd.get(), line));
  EXPECT_EQ(SeekFile(fd.get(), -3, SEEK_END), 6);
  EXPECT_EQ(SeekFile(-1, 0, SEEK_SET), 0);
}

TEST_F(ReadFileLineTest, OverlongLines) {
  // 5000 characters with blanks come back in pieces that each end after a blank.
  std::string words;
  while (words.size() < 5000) words += "abcdefghi ";
  const std::vector<std::string> pieces = Lines(words + "\r\nnext\r\n");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_LE(pieces[0].size(), 4095u);
  EXPECT_EQ(pieces[0].back(), ' ');
  EXPECT_EQ(pieces[0] + pieces[1], words);
  EXPECT_EQ(pieces[2], "next");

  // Without a blank the whole block is the line.
  EXPECT_EQ(Lines(std::string(5000, 'x')),
            std::vector<std::string>({std::string(4095, 'x'), std::string(905, 'x')}));
  // A line of exactly the maximum and one whose CR LF straddles the edge stay whole.
  EXPECT_EQ(Lines(std::string(4095, 'y') + "\r\nz"),
            std::vector<std::string>({std::string(4095, 'y'), "z"}));
  EXPECT_EQ(Lines(std::string(4094, 'y') + "\r\nz"),
            std::vector<std::string>({std::string(4094, 'y'), "z"}));
  // The caller's size lowers the maximum.
  EXPECT_EQ(Lines("abcdefgh ij\n", 6), std::vector<std::string>({"abcde", "fgh ", "ij"}));
}

}  // namespace
