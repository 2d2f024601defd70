// Binary MMS to MIME and form data, read back by Python's email parser; content-type text;
// message-type probes; bounds, limits and seeded mutations.
#include "mime/mime_convert.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>

#include "mime/relay_charsets.h"
#include "mime_test_support.h"

namespace mime {
namespace {

using mime_testing::Append;
using mime_testing::AsText;
using mime_testing::Hex;
using mime_testing::kJpeg;
using mime_testing::kSmil;
using mime_testing::MakeEntry;
using mime_testing::MakeMultipartBody;

// One line per leaf part: type|Content-ID|transfer encoding|form-data name|file name|payload.
constexpr std::string_view kMimePeer = R"(import email, sys
message = email.message_from_bytes(open(sys.argv[1], 'rb').read())
assert not message.defects, message.defects
for part in message.walk():
    assert not part.defects, part.defects
    if part.is_multipart():
        continue
    print('|'.join([part.get_content_type(), part.get('Content-ID', ''),
                    part.get('Content-Transfer-Encoding', 'none'),
                    part.get_param('name', '', 'Content-Disposition'),
                    part.get_filename(''), part.get_payload(decode=True).hex()]))
)";

// Puts a conversion behind the headers of a mail so that Python can parse it. The content type
// carries the boundary Python splits at. Each line in headers brings its own CR LF, so the extra
// one is the blank line before the body, also when headers is empty.
std::string AsMessage(const MimeConversion& converted) {
  return "MIME-Version: 1.0\r\nContent-Type: " + converted.content_type + "\r\n" +
         converted.headers + "\r\n" + converted.body;
}

// Returns one line for each leaf part, in the order Python walks them. The payload is printed in
// hex, so line ends or binary bytes in it cannot split a line.
std::vector<std::string> PythonParts(const testing_support::TempDir& dir,
                                     const MimeConversion& converted) {
  std::istringstream out(mime_testing::RunPython(dir, kMimePeer, AsMessage(converted)));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

std::vector<uint8_t> WorkedExampleEntry() {
  return mime_testing::EntryOfPdu(mime_testing::WorkedExamplePdu());
}

// True for an empty text, so both callers check the length themselves.
bool IsUpperHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The boundary of a content-type tail "; boundary=\"---mime-boundary-XXXXXXXX.XXXXXXXX\"",
// empty when the tail is not that.
std::string GeneratedBoundary(std::string_view tail) {
  constexpr std::string_view head = "; boundary=\"";
  constexpr std::string_view stem = "---mime-boundary-";
  // The 18 is eight digits, the dot, eight digits and the closing quote. The length is tested
  // first because back() and the fixed positions below rely on it: 12 + 17 + 18 = 47 characters,
  // of which 34 are the boundary.
  if (tail.size() != head.size() + stem.size() + 18 || tail.substr(0, head.size()) != head ||
      tail.back() != '"') {
    return {};
  }
  const std::string_view boundary = tail.substr(head.size(), tail.size() - head.size() - 1);
  if (boundary.substr(0, stem.size()) != stem || boundary[stem.size() + 8] != '.' ||
      !IsUpperHex(boundary.substr(stem.size(), 8)) ||
      !IsUpperHex(boundary.substr(stem.size() + 9))) {
    return {};
  }
  return std::string(boundary);
}

// A generated file name: eight upper-case hex digits and extension.
bool IsGeneratedName(std::string_view name, std::string_view extension) {
  // The length test comes first, since substr(8) throws on a name shorter than eight characters.
  return name.size() == 8 + extension.size() && IsUpperHex(name.substr(0, 8)) &&
         name.substr(8) == extension;
}

class MimeConvertTest : public mime_testing::MimeTest {};

TEST_F(MimeConvertTest, WorkedExampleToMime) {
  const MimeConversion converted = ConvertWspMultipartToMime(WorkedExampleEntry(), {}, false, {});
  ASSERT_TRUE(converted.ok);
  // Everything after this prefix must be the boundary parameter and nothing else, or
  // GeneratedBoundary returns an empty string and the test stops.
  const std::string prefix = "multipart/related; start=\"<s>\"; type=\"application/smil\"";
  ASSERT_EQ(converted.content_type.substr(0, prefix.size()), prefix);
  const std::string boundary = GeneratedBoundary(converted.content_type.substr(prefix.size()));
  ASSERT_FALSE(boundary.empty()) << converted.content_type;
  // The 40 counts what surrounds the boundary: two dashes, a CR LF, 30 characters of Content-Type
  // line, a CR LF and "Cont". The body thus starts with the delimiter, without any text before it.
  EXPECT_EQ(converted.body.substr(0, boundary.size() + 40),
            "--" + boundary + "\r\nContent-Type: application/smil\r\n" + "Cont");
  // The blank line straight after Content-location shows that the SMIL part has no
  // Content-Transfer-Encoding line.
  EXPECT_NE(converted.body.find("Content-ID: <s>\r\nContent-location: s.smil\r\n\r\n<smil>\r\n"),
            std::string::npos);
  EXPECT_EQ(converted.body.substr(converted.body.size() - boundary.size() - 6),
            "--" + boundary + "--\r\n");

  testing_support::TempDir dir;
  const std::vector<std::string> parts = PythonParts(dir, converted);
  ASSERT_EQ(parts.size(), 2u);
  // The SMIL with two 8-bit bytes goes unencoded with a line end after every tag.
  EXPECT_EQ(parts[0], "application/smil|<s>|none|||" + Hex(kSmil));
  EXPECT_EQ(parts[1], "image/jpeg|<img>|base64|||" + Hex(kJpeg));
}

TEST_F(MimeConvertTest, SmilIsQuotedPrintableWhenMm4AllowsIt) {
  MimeOptions options;
  options.mm4_quoted_printable_ok = true;
  const MimeConversion converted =
      ConvertWspMultipartToMime(WorkedExampleEntry(), {}, false, options);
  ASSERT_TRUE(converted.ok);
  testing_support::TempDir dir;
  const std::vector<std::string> parts = PythonParts(dir, converted);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "application/smil|<s>|quoted-printable|||" + Hex(kSmil));
  // Python's decoded bytes are the same with or without the encoding, so the raw body is searched
  // for the two escaped bytes.
  EXPECT_NE(converted.body.find("caf=E9 cr=E8me"), std::string::npos);
}

TEST_F(MimeConvertTest, SinglePartsChooseTheirEncoding) {
  const std::vector<uint8_t> text_plain_utf8{0x03, 0x83, 0x81, 0xEA};
  // 225 bytes make exactly 300 base64 characters without padding: three lines of 80 and one of 60.
  const std::string eight_bit = std::string(200, 'a') + std::string(25, '\xC3');
  const MimeConversion base64 =
      ConvertWspMultipartToMime(MakeEntry(text_plain_utf8, eight_bit), "caller-b", false, {});
  ASSERT_TRUE(base64.ok);
  EXPECT_EQ(base64.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(base64.headers, "Content-Transfer-Encoding: base64\r\n");
  // With a boundary from the caller even a single part is framed, and its headers stand in the
  // body as well as in headers. Without one, as in the MM7 calls below, the body is the bare text.
  const std::string expected_start =
      "--caller-b\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  ASSERT_EQ(base64.body.substr(0, expected_start.size()), expected_start);
  std::istringstream lines(base64.body.substr(expected_start.size()));
  std::vector<std::string> encoded;
  for (std::string line; std::getline(lines, line);) encoded.push_back(line);
  ASSERT_EQ(encoded.size(), 5u);  // 300 characters and the closing boundary
  // getline takes the LF and leaves the CR, so a full line measures 81 and the last one 61.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(encoded[i], encoded[i].substr(0, 80) + "\r") << i;
  EXPECT_EQ(encoded[0].size(), 81u);
  EXPECT_EQ(encoded[3].size(), 61u);
  EXPECT_EQ(encoded[4], "--caller-b--\r");

  // Python reads the single part inside the caller's boundary.
  MimeConversion wrapped;
  // The conversion's own content type is that of the part, text/plain, so a multipart type naming
  // the caller's boundary is written here for Python to split the body.
  wrapped.content_type = "multipart/mixed; boundary=\"caller-b\"";
  wrapped.body = base64.body;
  testing_support::TempDir dir;
  const std::vector<std::string> parts = PythonParts(dir, wrapped);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], "text/plain||base64|||" + Hex(eight_bit));

  // On the MM7 path a few 8-bit bytes go as they are unless MM7QuotedPrintableOK is on.
  const std::string light = "caf\xE9 au lait";
  const MimeConversion mm7 =
      ConvertWspMultipartToMime(MakeEntry(text_plain_utf8, light), {}, true, {});
  EXPECT_EQ(mm7.headers, "");
  EXPECT_EQ(mm7.body, light);
  MimeOptions options;
  options.mm7_quoted_printable_ok = true;
  const MimeConversion mm7_qp =
      ConvertWspMultipartToMime(MakeEntry(text_plain_utf8, light), {}, true, options);
  EXPECT_EQ(mm7_qp.headers, "Content-Transfer-Encoding: quoted-printable\r\n");
  EXPECT_EQ(mm7_qp.body, "caf=E9 au lait");
  // The same text on the MM4 path is quoted-printable with default options, although the SMIL
  // needed mm4_quoted_printable_ok for that. It has one 8-bit byte in 12, against 25 in 225 for
  // the text that became base64.
  const MimeConversion mm4 =
      ConvertWspMultipartToMime(MakeEntry(text_plain_utf8, light), {}, false, {});
  EXPECT_EQ(mm4.body, "caf=E9 au lait");
}

TEST_F(MimeConvertTest, MultipartOfZeroPartsAndItsLimits) {
  const std::vector<uint8_t> mixed{0xA3};
  const MimeConversion empty =
      ConvertWspMultipartToMime(MakeEntry(mixed, MakeMultipartBody({})), "zb", false, {});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.content_type, "multipart/mixed; boundary=\"zb\"");
  // With no parts the body is the opening delimiter alone; no closing "--zb--" follows.
  EXPECT_EQ(empty.body, "--zb\r\n");

  // A nested entry that runs past its multipart ends the walk; earlier parts stay.
  const std::vector<uint8_t> text{0x83};
  std::string body = MakeMultipartBody({MakeEntry(text, "one"), MakeEntry(text, "two")});
  // The second entry now claims one byte more than is left, so it is dropped whole, while "one"
  // stays and the closing boundary is still written.
  body.resize(body.size() - 1);
  const MimeConversion cut = ConvertWspMultipartToMime(MakeEntry(mixed, body), "cb", false, {});
  ASSERT_TRUE(cut.ok);
  EXPECT_EQ(cut.body, "--cb\r\nContent-Type: text/plain\r\n\r\none\r\n--cb--\r\n");

  // The entry's own lengths past the input: nothing at all.
  std::vector<uint8_t> corrupt = MakeEntry(text, "abc");
  // The same one-byte cut on the outermost entry is a failure instead: ok is false and no partial
  // text is returned.
  corrupt.pop_back();
  const MimeConversion none = ConvertWspMultipartToMime(corrupt, {}, false, {});
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.content_type.empty() && none.headers.empty() && none.body.empty());
  EXPECT_FALSE(ConvertWspMultipartToFormData(corrupt, {}).ok);
  EXPECT_FALSE(ConvertWspMultipartToMime({}, {}, false, {}).ok);

  // Past 1001 parts the rest is left out.
  std::vector<std::vector<uint8_t>> many(1005, MakeEntry(text, "x"));
  const MimeConversion capped =
      ConvertWspMultipartToMime(MakeEntry(mixed, MakeMultipartBody(many)), "mb", false, {});
  size_t count = 0;
  // ++at steps past the match just found; without it find would return the same place for ever.
  // The outer type is in content_type, not in the body, so only parts are counted.
  for (size_t at = 0; (at = capped.body.find("Content-Type: text/plain", at)) != std::string::npos;
       ++at) {
    ++count;
  }
  EXPECT_EQ(count, 1001u);

  // Nesting deeper than 8 levels is cut there.
  std::vector<uint8_t> nested = MakeEntry(text, "deep");
  // Each round wraps the entry once more, which leaves the text under twelve multiparts. The
  // outermost has its type in content_type, so an unlimited walk would show eleven in the body;
  // the limit leaves eight, and the text is never reached.
  for (int level = 0; level < 12; ++level) nested = MakeEntry(mixed, MakeMultipartBody({nested}));
  const MimeConversion deep = ConvertWspMultipartToMime(nested, {}, false, {});
  ASSERT_TRUE(deep.ok);
  EXPECT_EQ(deep.body.find("deep"), std::string::npos);
  count = 0;
  for (size_t at = 0;
       (at = deep.body.find("Content-Type: multipart/mixed", at)) != std::string::npos; ++at) {
    ++count;
  }
  EXPECT_EQ(count, 8u);
}

TEST_F(MimeConvertTest, HeaderValuesCannotAddLines) {
  std::vector<uint8_t> headers{0x9E, 0x8E};
  Append(headers, "a.jpg\r\nBcc: x");
  Append(headers, "X-Extra");
  Append(headers, "v\r\nInjected: 1");
  const MimeConversion converted =
      ConvertWspMultipartToMime(MakeEntry(headers, "abc"), {}, false, {});
  // Only the line breaks go, and the text behind them joins the value before it. This holds for
  // the known header and for the one given by name.
  EXPECT_EQ(converted.headers, "Content-location: a.jpgBcc: x\r\nX-Extra: vInjected: 1\r\n");
  std::vector<uint8_t> type{0x0A, 0x9E, 0x85};
  Append(type, "a\"b\nc");
  Append(type, "", false);
  // The first byte counts the bytes after it, so it can be set only once the name has been
  // appended.
  type[0] = static_cast<uint8_t>(type.size() - 1);
  const MimeConversion named = ConvertWspMultipartToMime(MakeEntry(type, "abc"), {}, false, {});
  // The value stands between double quotes, so a double quote inside it becomes a single one; the
  // LF is dropped.
  EXPECT_EQ(named.content_type, "image/jpeg; name=\"a'bc\"");
}

TEST_F(MimeConvertTest, WorkedExampleToFormData) {
  const MimeConversion converted = ConvertWspMultipartToFormData(WorkedExampleEntry(), {});
  ASSERT_TRUE(converted.ok);
  // The boundary must follow start directly, so the type parameter that the MIME form carries is
  // absent here.
  const std::string prefix = "multipart/related; start=\"<s>\"";
  ASSERT_EQ(converted.content_type.substr(0, prefix.size()), prefix);
  ASSERT_FALSE(GeneratedBoundary(converted.content_type.substr(prefix.size())).empty())
      << converted.content_type;
  // The JPEG goes out unencoded in form data, so its Content-Length is the plain byte count.
  EXPECT_NE(converted.body.find("Content-Length: " + std::to_string(kJpeg.size()) + "\r\n"),
            std::string::npos);
  testing_support::TempDir dir;
  const std::vector<std::string> parts = PythonParts(dir, converted);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "application/smil|<s>|none|MMSFile[]|s.smil|" + Hex(kSmil));
  const std::string jpeg_head = "image/jpeg|<img>|none|MMSFile[]|";
  ASSERT_EQ(parts[1].substr(0, jpeg_head.size()), jpeg_head);
  // The generated name differs from run to run, so only its form is checked: eight digits and
  // ".jpg" are the 12 characters cut out here and skipped below.
  EXPECT_TRUE(IsGeneratedName(parts[1].substr(jpeg_head.size(), 12), ".jpg")) << parts[1];
  EXPECT_EQ(parts[1].substr(jpeg_head.size() + 12), "|" + Hex(kJpeg));
}

TEST_F(MimeConvertTest, FormDataTextsBecomeUtf8) {
  struct Case {
    std::vector<uint8_t> type;
    std::string data;
    std::string utf8;
  };
  // Without a byte order mark UCS-2 is read high byte first: 41 00 is U+4100, or E4 84 80 in
  // UTF-8. With the mark, 00 41 gives "A" and the mark itself is dropped. The lengths 6 and 4 are
  // needed because the data holds zero bytes, and the literal is split before "A" because the hex
  // escape would otherwise take it in as a digit.
  const Case cases[] = {
      {{0x03, 0x83, 0x81, 0x84}, "\xE9", "\xC3\xA9"},  // iso-8859-1
      {{0x05, 0x83, 0x81, 0x02, 0x03, 0xE8},
       std::string("\xFE\xFF\x00"
                   "A\x00\xE9",
                   6),
       "A\xC3\xA9"},  // UCS-2, BOM
      {{0x05, 0x83, 0x81, 0x02, 0x03, 0xE8},
       std::string("A\x00\xE9\x00", 4),
       "\xE4\x84\x80\xEE\xA4\x80"},
      {{0x03, 0x83, 0x81, 0xEA}, "\xC3\xA9", "\xC3\xA9"},  // already UTF-8
      {{0x03, 0x9E, 0x81, 0x84}, "\xE9", "\xE9"},          // not text/plain
  };
  for (const Case& c : cases) {
    const MimeConversion converted = ConvertWspMultipartToFormData(MakeEntry(c.type, c.data), "fb");
    ASSERT_TRUE(converted.ok);
    // The length is that of the converted text: the single byte E9 is announced as 2.
    EXPECT_NE(converted.headers.find("Content-Length: " + std::to_string(c.utf8.size()) + "\r\n"),
              std::string::npos)
        << converted.headers;
    EXPECT_NE(converted.body.find("\r\n\r\n" + c.utf8 + "\r\n--fb--\r\n"), std::string::npos)
        << Hex(converted.body);
  }
  // An unnamed JPEG gets eight hex digits and ".jpg"; a named one keeps its filename.
  const MimeConversion unnamed = ConvertWspMultipartToFormData(MakeEntry({0x9E}, kJpeg), {});
  const std::string disposition = "Content-Disposition: form-data; name=\"MMSFile[]\"; filename=\"";
  ASSERT_EQ(unnamed.headers.substr(0, disposition.size()), disposition);
  EXPECT_TRUE(IsGeneratedName(unnamed.headers.substr(disposition.size(), 12), ".jpg"));
  EXPECT_EQ(unnamed.headers.substr(disposition.size() + 12),
            "\"\r\nContent-Length: " + std::to_string(kJpeg.size()) + "\r\n");
  EXPECT_EQ(unnamed.body, kJpeg);
  // This type has both a name, "n.jpg", and a file name, "f.jpg". The file name wins, and neither
  // is left in the content type.
  std::vector<uint8_t> named{0x00, 0x9E, 0x85};
  Append(named, "n.jpg");
  named.push_back(0x86);
  Append(named, "f.jpg");
  named[0] = static_cast<uint8_t>(named.size() - 1);
  const MimeConversion with_name = ConvertWspMultipartToFormData(MakeEntry(named, "x"), {});
  EXPECT_EQ(with_name.content_type, "image/jpeg");
  EXPECT_NE(with_name.headers.find("filename=\"f.jpg\""), std::string::npos);
}

TEST(MimeConvertTables, ContentTypeParametersAsText) {
  struct Case {
    std::vector<uint8_t> field;
    std::string text;
  };
  // Builds a header field whose value starts with its length. Up to 30 the length is one byte;
  // above that 0x1F announces it, as related needs. The length is written as a single byte, so a
  // value must stay below 128 bytes.
  auto value_length = [](std::vector<uint8_t> value) {
    std::vector<uint8_t> field{0x84};
    if (value.size() > 30) field.push_back(0x1F);
    field.push_back(static_cast<uint8_t>(value.size()));
    field.insert(field.end(), value.begin(), value.end());
    return field;
  };
  std::vector<uint8_t> related{0xB3, 0x8A};
  Append(related, "<s>");
  related.push_back(0x89);
  Append(related, "application/smil");
  // Numbers are packed in several ways here: Q is stored as hundredths plus one, so 0x0B, or 11,
  // prints as 0.10, and the version byte 0x92 holds 1 and 2 in its bits below the top one.
  related.insert(related.end(), {0x81, 0xEA, 0x80, 0x0B, 0x82, 0x92, 0x90, 0x00, 0x83, 0x85});
  std::vector<uint8_t> named{0x83};
  Append(named, "foo");
  Append(named, "bar");
  // The date is a one-byte number of seconds, zero, which prints as the start of 1970. The size
  // 0x8A is 10 with the top bit set.
  named.insert(named.end(), {0x93, 0x01, 0x00, 0x96, 0x8A});
  std::vector<uint8_t> text_field{0x84};
  Append(text_field, "text/x-foo");
  // The last three fields are the edge cases: a parameter that is not recognised ends the text
  // after the type, and a field with no value or a zero length gives an empty text.
  const Case cases[] = {
      {{0x84, 0x9E}, "image/jpeg"},
      {text_field, "text/x-foo"},
      {value_length(related),
       "application/vnd.wap.multipart.related; start=<s>; type=application/smil; charset=utf-8;"
       " Q=0.10; version=1.2; secure; type=5"},
      {value_length(named),
       "text/plain; foo=bar; creation-date=Thu, 01 Jan 1970 00:00:00 GMT; size=10"},
      {value_length({0x83, 0xC5, 0x01, 0x84}), "text/plain"},
      {{0x84}, ""},
      {{0x84, 0x1F, 0x80}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatWspContentTypeParams(c.field.data(), c.field.data() + c.field.size(), 1000),
              c.text)
        << Hex(AsText(c.field));
  }
  const std::vector<uint8_t> field = value_length(related);
  // A limit of 11 gives ten characters, one fewer than the limit, and the cut may fall inside a
  // word.
  EXPECT_EQ(FormatWspContentTypeParams(field.data(), field.data() + field.size(), 11),
            "applicatio");
}

TEST(MimeConvertTables, MessageTypeProbes) {
  const std::vector<uint8_t> pdu = mime_testing::WorkedExamplePdu();
  EXPECT_EQ(GetMmsMessageType(pdu), 0x80);
  EXPECT_FALSE(IsMmsDeliveryInd(pdu));
  std::vector<uint8_t> without{0x98};
  Append(without, "T1");
  without.insert(without.end(), {0x8D, 0x92});
  // 0x80 is also the answer for a PDU without the field and for an empty one, so a caller cannot
  // tell these from the worked example by the result.
  EXPECT_EQ(GetMmsMessageType(without), 0x80);
  EXPECT_EQ(GetMmsMessageType({}), 0x80);
  const std::vector<uint8_t> delivery{0x8C, 0x86, 0x8D, 0x92};
  // The type comes back as it stands in the PDU, with its top bit set.
  EXPECT_EQ(GetMmsMessageType(delivery), 0x86);
  EXPECT_TRUE(IsMmsDeliveryInd(delivery));
}

// Seeded mutations of the worked example and of texts: each input sits in a block of exactly its
// size, so the sanitizer build sees any read past its end.
TEST_F(MimeConvertTest, SeededMutationsReadNothingPastTheEnd) {
  // Starting from a valid entry lets many inputs get past the first length checks and into the
  // parts.
  const std::vector<uint8_t> seed = WorkedExampleEntry();
  // The fixed seed and the standard's exact definition of mt19937 repeat the same numbers on each
  // run. Adding or moving a random() call changes all inputs after it.
  std::mt19937 random(20261227);
  for (int round = 0; round < 1500; ++round) {
    std::vector<uint8_t> input = seed;
    const int edits = 1 + static_cast<int>(random() % 6);
    // A cut at position 0 empties the input, and the next edit would then take a remainder by
    // zero.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const size_t at = random() % input.size();
      switch (random() % 4) {
        case 0:
          input[at] = static_cast<uint8_t>(random());
          break;
        case 1:
          // Position at is below the size, so at least one byte goes.
          input.resize(at);
          break;
        case 2:
          input.insert(input.begin() + static_cast<long>(at), static_cast<uint8_t>(random()));
          break;
        default:
          input[at] ^= static_cast<uint8_t>(1u << (random() % 8));
          break;
      }
    }
    const std::unique_ptr<uint8_t[]> block(new uint8_t[input.size() + 1]);
    std::copy(input.begin(), input.end(), block.get());
    const std::span<const uint8_t> exact(block.get(), input.size());
    // The results are ignored: the test asks only that the calls return without a bad read. The
    // two remainders of round combine over six rounds, so both paths run with and without a
    // caller's boundary.
    ConvertWspMultipartToMime(exact, {}, round % 2 == 0, {});
    ConvertWspMultipartToFormData(exact, round % 3 == 0 ? "b" : "");
    if (!input.empty()) FormatWspContentTypeParams(exact.data(), exact.data() + exact.size(), 600);
    GetMmsMessageType(exact);
    // Each decoder below starts from its own copy, so what one does to its text cannot change what
    // the next one sees.
    std::string text(input.begin(), input.end());
    DecodeMimeHeaderWords(text);
    // The frame of an encoded word leads the bytes into base64 decoding, which raw input would
    // seldom reach.
    std::string words = "=?utf-8?b?" + std::string(input.begin(), input.end()) + "?=";
    std::vector<uint8_t> wsp;
    Rfc2047ToWspEncodedString(words, wsp);
    std::string entities(input.begin(), input.end());
    DecodeHtmlEntities(entities);
    std::string jis(input.begin(), input.end());
    DecodeIso2022Jp(jis);
    std::string qp(input.begin(), input.end());
    QuotedPrintableDecodeInPlace(qp);
    // Runs on what the quoted-printable decoder left in qp, so it sees that decoder's output and
    // not the raw input.
    BreakLinesAfterTags(qp, 64);
  }
}

}  // namespace
}  // namespace mime
