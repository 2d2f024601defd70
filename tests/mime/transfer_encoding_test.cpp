// Transfer encodings against Python's quopri and base64, the encoding choice, the boundary
// tests and the part decoders on real files.
#include "mime/transfer_encoding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "mime_test_support.h"
#include "platform/unique_fd.h"
#include "text/text_encodings.h"

namespace mime {
namespace {

using mime_testing::Hex;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

std::string HighBytes(size_t n) {
  return std::string(n, '\xE9');
}

// A dot at the start of a line, a NUL or 20 high bytes give 2. Failing those, a line over 80
// characters, a bare CR or LF, a control character such as tab, or fewer high bytes give 1. High
// bytes are counted, not weighed against the length: 25 among 225 still give 2. For mm7 text with
// 19 high bytes, 1 is chosen only if the option permits it; otherwise the result is 0.
TEST(ChooseTransferEncoding, TableOfTexts) {
  struct Case {
    std::string text;
    bool mm7;
    bool mm7_ok;
    int expected;
  };
  const Case cases[] = {
      {".abc", false, false, 2},
      {"a.b", false, false, 0},
      {"line\r\n.next", false, false, 2},
      {std::string("ab\0cd", 5), false, false, 2},
      {std::string(81, 'x'), false, false, 1},
      {std::string(80, 'x'), false, false, 0},
      {"ab\r\n" + std::string(80, 'x') + "\r\n" + std::string(80, 'y'), false, false, 0},
      {"ab\r\n" + std::string(81, 'x'), false, false, 1},
      {"one\ntwo\n", false, false, 1},
      {"one\rtwo", false, false, 1},
      {"one\r\ntwo\r\n", false, false, 0},
      {"a\tb", false, false, 1},
      {"a\x1b"
       "b",
       false, false, 1},
      {HighBytes(19), false, false, 1},
      {HighBytes(19), true, false, 0},
      {HighBytes(19), true, true, 1},
      {HighBytes(20), false, false, 2},
      {HighBytes(20), true, false, 2},
      {std::string(200, 'x') + HighBytes(25), false, false, 2},
      {"", false, false, 0},
  };
  for (const Case& c : cases) {
    // New options for each row keep the flag of one case from reaching the next.
    MimeOptions options;
    options.mm7_quoted_printable_ok = c.mm7_ok;
    EXPECT_EQ(ChooseTransferEncoding(c.text, c.mm7, options), c.expected)
        << Hex(c.text) << " mm7=" << c.mm7 << " ok=" << c.mm7_ok;
  }
}

// Python decodes each "kind hex" line (qp or b64) and prints the bytes in hex, one a line.
constexpr std::string_view kDecodePeer = R"(import base64, quopri, sys
for line in open(sys.argv[1]):
    kind, data = line.split()
    raw = bytes.fromhex(data)
    out = quopri.decodestring(raw) if kind == 'qp' else base64.b64decode(raw)
    print(out.hex())
)";

// The writers take a descriptor, so the output goes through a real file. O_TRUNC matters because
// calls with the same directory share one path, and a shorter result would otherwise keep the tail
// of a longer one. A failed write is only recorded, as a fatal assertion cannot be used in a
// function that returns a value.
std::string WrittenBy(bool (*writer)(std::string_view, int), std::string_view data,
                      const TempDir& dir) {
  const std::string path = dir / "written";
  platform::UniqueFd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600));
  EXPECT_TRUE(writer(data, fd.get()));
  return ReadFile(path);
}

// What the encoders promise to keep: the bytes, with every line end as CR LF.
std::string WithCrLf(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      // A CR LF pair is one line end, so its LF is skipped; without this step it would come out as
      // two.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(TransferEncoders, PythonDecodesWhatTheyWrite) {
  TempDir dir;
  std::string all_bytes;
  // The counter is an int because an 8-bit one would wrap before reaching 256. NUL is left out of
  // the range.
  for (int b = 1; b < 256; ++b) all_bytes += static_cast<char>(b);
  // No text may be empty: the peer splits each request into a kind and its hex, and an empty
  // encoding would leave it one field short. The lengths 60 and 61 lie on either side of a full
  // base64 line.
  const std::string texts[] = {
      ".starts with a dot\r\nand = sign\r\n",
      std::string(200, 'a'),
      "lone\nline feeds\rand returns\r\n",
      all_bytes,
      std::string("caf\xE9 ", 5) + std::string(150, 'b') + "\x1b",
      std::string(60, 'z'),
      std::string(61, 'z'),
  };
  std::string requests;
  std::vector<std::string> expected;
  for (const std::string& text : texts) {
    // Every text adds three requests, and expected grows in step with them. Hex keeps the line
    // breaks inside an encoding from splitting its request. Only the quoted-printable results are
    // compared with normalized line ends; base64 must return the exact bytes.
    requests += "qp " + Hex(WrittenBy(WriteQuotedPrintable, text, dir)) + "\n";
    expected.push_back(Hex(WithCrLf(text)));
    std::string in_place = text;
    // The capacity is far above any encoded size here, so nothing is cut.
    QuotedPrintableEncodeInPlace(in_place, 1 << 20);
    requests += "qp " + Hex(in_place) + "\n";
    expected.push_back(Hex(WithCrLf(text)));
    requests += "b64 " + Hex(WrittenBy(WriteBase64, text, dir)) + "\n";
    expected.push_back(Hex(text));
  }
  std::istringstream decoded(mime_testing::RunPython(dir, kDecodePeer, requests));
  std::string line;
  for (size_t i = 0; i < expected.size(); ++i) {
    // The index leads back to the input: i / 3 is the text and i % 3 the encoder. Case 7 is thus
    // the third text, encoded in place.
    ASSERT_TRUE(std::getline(decoded, line)) << "case " << i;
    EXPECT_EQ(line, expected[i]) << "case " << i;
  }
}

TEST(TransferEncoders, QuotedPrintableLinesAndDots) {
  TempDir dir;
  // The file writer escapes a dot at the start of a line, while the in-place encoder below leaves
  // it as it is.
  EXPECT_EQ(WrittenBy(WriteQuotedPrintable, ".x", dir), "=2Ex");
  std::string in_place = ".x=\xE9";
  QuotedPrintableEncodeInPlace(in_place, 100);
  EXPECT_EQ(in_place, ".x=3D=E9");
  // Soft breaks after source bytes 79 and 158 of a 200-byte line; an escape counts once.
  std::string line(200, 'a');
  std::string encoded = line;
  QuotedPrintableEncodeInPlace(encoded, 1 << 20);
  EXPECT_EQ(encoded,
            std::string(79, 'a') + "=\r\n" + std::string(79, 'a') + "=\r\n" + std::string(42, 'a'));
  line[0] = '=';
  encoded = line;
  QuotedPrintableEncodeInPlace(encoded, 1 << 20);
  // The break still follows 79 source bytes, but the first of them is now three characters long: 3
  // + 78 = 81.
  EXPECT_EQ(encoded.find("=\r\n"), 81u);
  // No soft break right before a line end or at the end.
  encoded = std::string(79, 'a') + "\r\n" + std::string(79, 'b');
  QuotedPrintableEncodeInPlace(encoded, 1 << 20);
  EXPECT_EQ(encoded, std::string(79, 'a') + "\r\n" + std::string(79, 'b'));
  // Cut to capacity - 1.
  encoded = "\xE9\xE9";
  // Four characters fit, and the cut may fall inside an escape: "=E9=E9" ends after its second
  // equals sign.
  QuotedPrintableEncodeInPlace(encoded, 5);
  EXPECT_EQ(encoded, "=E9=");
}

TEST(TransferEncoders, Base64LinesAndTagBreaks) {
  const std::string sixty = Base64EncodeLines(std::string(60, 'z'));
  // Sixty bytes make 80 characters, and a full line gets its CR LF even when nothing follows. A
  // short last line, such as the "eg==" of byte 61, gets none.
  EXPECT_EQ(sixty.size(), 82u);
  EXPECT_EQ(sixty.substr(80), "\r\n");
  const std::string sixty_one = Base64EncodeLines(std::string(61, 'z'));
  EXPECT_EQ(sixty_one.substr(0, 82), sixty);
  EXPECT_EQ(sixty_one.substr(82), "eg==");
  EXPECT_EQ(Base64EncodeLines(""), "");

  struct Case {
    std::string in;
    size_t capacity;
    std::string out;
  };
  // A line end already present after a tag is turned into CR LF, not doubled. Capacity 6 leaves
  // room for 5 characters, which is just the first tag and its break.
  const Case cases[] = {
      {"<a><b>", 100, "<a>\r\n<b>\r\n"},
      {"<a>\r\n<b>\n<c>\rx", 100, "<a>\r\n<b>\r\n<c>\r\nx"},
      {"no tags", 100, "no tags"},
      {"<a><b>", 6, "<a>\r\n"},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    BreakLinesAfterTags(text, c.capacity);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(TransferDecoders, StringsOfBase64AndQuotedPrintable) {
  EXPECT_EQ(Base64DecodeString("QUJD"), "ABC");
  EXPECT_EQ(Base64DecodeString("QUI="), "AB");
  EXPECT_EQ(Base64DecodeString("QQ=="), "A");
  // One base64 character carries 6 bits, too few for a byte, so nothing comes out. Three
  // characters carry 18 bits and give two bytes even without padding.
  EXPECT_EQ(Base64DecodeString("Q==="), "");
  EXPECT_EQ(Base64DecodeString("QUJ"), "AB");
  // The explicit length of 9 keeps the NUL and the group after it in the input; decoding stops at
  // the NUL.
  EXPECT_EQ(Base64DecodeString(std::string("QUJD\0REVG", 9)), "ABC");

  struct Case {
    std::string in;
    std::string out;
  };
  // Hex digits count in either case, and a soft break may be CR LF, CR or LF. A malformed or
  // cut-off escape stays as text. Since =00 yields a real NUL, the returned length is needed to
  // tell where the text ends.
  const Case cases[] = {
      {"a=3Db", "a=b"},
      {"=e9=E9", "\xE9\xE9"},
      {"soft=\r\nbreak", "softbreak"},
      {"soft=\rbreak", "softbreak"},
      {"soft=\nbreak", "softbreak"},
      {"bad=G1", "bad=G1"},
      {"end=", "end="},
      {"end=4", "end=4"},
      {"nul=00x", std::string("nul\0x", 5)},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(QuotedPrintableDecodeInPlace(text), c.out.size()) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(BoundaryLines, OpeningAndClosing) {
  struct Case {
    std::string line;
    std::string boundary;
    bool boundary_line;
    bool closing;
  };
  // The boundary is passed with its leading dashes. Only blanks and tabs may follow it or its
  // closing dashes, and a closing line counts as a boundary line too. An empty boundary matches
  // nothing, not even an empty line, which lets a decoder run to the end of its input.
  const Case cases[] = {
      {"--b", "--b", true, false},     {"--b  \t", "--b", true, false},
      {"--b--", "--b", true, true},    {"--b-- ", "--b", true, true},
      {"--bx", "--b", false, false},   {"--b -", "--b", false, false},
      {"--b---", "--b", false, false}, {"", "--b", false, false},
      {" --b", "--b", false, false},   {"--b", "", false, false},
      {"", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBoundaryLine(c.line, c.boundary), c.boundary_line) << c.line;
    EXPECT_EQ(IsClosingBoundaryLine(c.line, c.boundary), c.closing) << c.line;
  }
}

// Runs a decoder over input, returning what it wrote, its result and the next line it leaves.
struct Decoded {
  std::string out;
  int result;
  std::string next_line;
};
Decoded RunDecoder(int (*decoder)(int, int, std::string_view), const std::string& input,
                   std::string_view boundary) {
  TempDir dir;
  WriteFile(dir / "mail", input);
  platform::UniqueFd in(::open((dir / "mail").c_str(), O_RDONLY));
  platform::UniqueFd out(::open((dir / "part").c_str(), O_CREAT | O_WRONLY, 0600));
  Decoded decoded;
  decoded.result = decoder(in.get(), out.get(), boundary);
  // This read continues at the file offset the decoder left, so it shows that the boundary line
  // itself is still unread for the caller. It has to come after the decoder, on the same
  // descriptor.
  if (!ReadFileLine(in.get(), decoded.next_line)) decoded.next_line = "<end>";
  decoded.out = ReadFile(dir / "part");
  return decoded;
}

TEST(TransferDecoders, PartsStopOnTheBoundaryLine) {
  struct Case {
    const char* name;
    int (*decoder)(int, int, std::string_view);
    std::string input;
    std::string boundary;
    std::string out;
    int result;
    std::string next_line;
  };
  // Only the base64 decoder reports 1 when it ends without a boundary line; the other two return
  // 0. Quoted-printable reduces a doubled dot at the start of a line to one, while the plain copy
  // keeps both. The two text decoders write CR LF after a line even where the input had a bare LF,
  // and quoted-printable does so for a last line with no line end. A soft break right before the
  // boundary leaves none.
  const Case cases[] = {
      {"base64", DecodeBase64Part, "QUJD\r\nREVG\r\n--bnd\r\nrest\r\n", "--bnd", "ABCDEF", 0,
       "--bnd"},
      {"base64 groups across lines", DecodeBase64Part, "QU\r\n\r\nJDR\r\nEVG\r\n--bnd--\r\n",
       "--bnd", "ABCDEF", 0, "--bnd--"},
      {"base64 without boundary", DecodeBase64Part, "QUJD\r\nREVG", "--bnd", "ABCDEF", 1, "<end>"},
      {"base64 to the end", DecodeBase64Part, "QUJD\r\n--bnd\r\n", "", "ABC", 1, "<end>"},
      {"quoted-printable", DecodeQuotedPrintablePart, "a=3Db=\r\nc\r\n..dot\r\n--bnd\r\n", "--bnd",
       "a=bc\r\n.dot\r\n", 0, "--bnd"},
      {"quoted-printable soft break", DecodeQuotedPrintablePart, "a=3Db=\r\n--bnd\r\n", "--bnd",
       "a=b", 0, "--bnd"},
      {"quoted-printable no boundary", DecodeQuotedPrintablePart, "x=E9\r\ny", "--bnd",
       "x\xE9\r\ny\r\n", 0, "<end>"},
      {"plain", CopyPlainPart, "one\r\n..two\nthree\r\n--bnd  \r\n", "--bnd",
       "one\r\n..two\r\nthree\r\n", 0, "--bnd  "},
      {"plain no boundary", CopyPlainPart, "one\r\n--bndx\r\n", "--bnd", "one\r\n--bndx\r\n", 0,
       "<end>"},
  };
  for (const Case& c : cases) {
    const Decoded decoded = RunDecoder(c.decoder, c.input, c.boundary);
    EXPECT_EQ(Hex(decoded.out), Hex(c.out)) << c.name;
    EXPECT_EQ(decoded.result, c.result) << c.name;
    EXPECT_EQ(decoded.next_line, c.next_line) << c.name;
  }
}

}  // namespace
}  // namespace mime
