// MIME entities to WSP content type, part headers and bodies.
#include "relay/routes/mime_to_wsp.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns MIME text into WSP form with EncodeMimeToWsp and compares the content type, part headers
// and body in the WspEntity with expected bytes. The small helpers build those bytes from header
// codes, zero-ended texts and length-prefixed values. Many tests pass the same WspEntity to call
// after call, so each call has to replace what the one before left in it. Single parts come first,
// then multiparts and limits, and last the quoted-printable decoder and randomly changed input.
Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// WSP ends a text string with a zero byte, which is added here.
Bytes Text(std::string_view s) {
  Bytes b = B(s);
  b.push_back(0);
  return b;
}

// A Content-Type value with parameters: its length in front, short or long form.
Bytes Valued(const Bytes& value) {
  // Lengths up to 30 fit in the first byte. Above that, 0x1F announces a separate length, which
  // takes a single byte only below 128, hence the check.
  if (value.size() <= 30) return Cat({{static_cast<uint8_t>(value.size())}, value});
  EXPECT_LT(value.size(), 128u);
  return Cat({{0x1F, static_cast<uint8_t>(value.size())}, value});
}

class MimeToWsp : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  // Members are built in the order of their declaration, so dir_ must stay above home_, which uses
  // its path.
  testing_support::ScopedEnv home_{"ZORVAT_HOME", dir_.path()};
};

TEST_F(MimeToWsp, SinglePartTypes) {
  WspEntity out;
  ASSERT_TRUE(EncodeMimeToWsp("Content-Type: image/jpeg\r\n\r\nJPEG", out));
  EXPECT_EQ(out.content_type, Bytes({0x9E}));
  // One byte of header code, eight made-up characters, ".jpg" and the closing zero. The entity
  // names no part itself, so the encoder invents a name and takes the ending from the type.
  ASSERT_EQ(out.part_headers.size(), 1u + 8 + 4 + 1);
  EXPECT_EQ(out.part_headers[0], 0x8E);
  const std::string name(out.part_headers.begin() + 1, out.part_headers.end() - 1);
  // The first character that is not an upper-case hex digit is the dot at index 8, so the made-up
  // name has exactly eight digits.
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), 8u) << name;
  EXPECT_EQ(name.substr(8), ".jpg");
  EXPECT_EQ(out.part_headers.back(), 0);
  EXPECT_EQ(out.body, B("JPEG"));
  EXPECT_EQ(out.part_count, 0u);

  ASSERT_TRUE(EncodeMimeToWsp(
      "Content-Type: text/plain;charset=utf-8\r\nContent-location: a.txt\r\n\r\nhi", out));
  // The 3 is the length of what follows: 0x83 for text/plain, 0x81 for the charset parameter and
  // 0xEA for utf-8, which is its registered number 106 with the high bit set.
  EXPECT_EQ(out.content_type, Bytes({0x03, 0x83, 0x81, 0xEA}));
  EXPECT_EQ(out.part_headers, Cat({{0x8E}, Text("a.txt")}));

  struct Case {
    const char* entity;
    Bytes content_type;
    Bytes headers;
    Bytes body;
  };
  // Rows with headers carry a location, name or filename, as an invented name could not be
  // compared. Known headers become codes, X-Own goes out as text and Other is dropped.
  // Content-Length 3 cuts "abcdef" to "abc". An empty Content-Type turns into
  // application/octet-stream, while a missing one leaves the content type empty. Text without a
  // header block succeeds with nothing in it.
  const Case cases[] = {
      // Folded onto a TAB line: one header.
      {"Content-location: x\r\nContent-Type: text/plain;\r\n\tcharset=utf-8\r\n\r\nb",
       {0x03, 0x83, 0x81, 0xEA},
       Cat({{0x8E}, Text("x")}),
       B("b")},
      // A blank before the first ";" drops the parameters.
      {"Content-location: x\r\nContent-Type: text/plain ;charset=utf-8\r\n\r\nb",
       {0x83},
       Cat({{0x8E}, Text("x")}),
       B("b")},
      // Unknown charsets are not written; the name parameter names the part.
      {"Content-Type: application/x-foo; charset=klingon; name=\"a b.bin\"\r\n\r\n",
       Valued(Cat({Text("application/x-foo"), {0x85}, Text("a b.bin")})),
       {},
       {}},
      // A disposition filename names the part without a header of its own.
      {"Content-Type: image/gif\r\nContent-disposition: attachment; filename=\"p.gif\"\r\n\r\nG",
       {0x9D},
       {},
       B("G")},
      {"Content-location: x\r\nContent-ID: <c1>\r\nX-WAP-Content-URI: u\r\n"
       "X-WAP-Initiator-URI: i\r\nX-Own: v\r\nOther: o\r\n\r\n",
       {},
       Cat({{0x8E},
            Text("x"),
            {0xC0, 0x22},
            Text("<c1>"),
            {0xB0},
            Text("u"),
            {0xB1},
            Text("i"),
            Text("X-Own"),
            Text("v")}),
       {}},
      {"Content-location: x\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabcdef",
       {0x83},
       Cat({{0x8E}, Text("x")}),
       B("abc")},
      {"Content-location: x\r\nContent-Transfer-Encoding: BASE64\r\n\r\naGVs\r\nbG8=",
       {},
       Cat({{0x8E}, Text("x")}),
       B("hello")},
      {"Content-location: x\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "a=3Db=\r\nc=zd=",
       {},
       Cat({{0x8E}, Text("x")}),
       B("a=bczd")},
      {"Content-Type:\r\nContent-location: x\r\n\r\n",
       Text("application/octet-stream"),
       Cat({{0x8E}, Text("x")}),
       {}},
      {"no header block", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity);
    ASSERT_TRUE(EncodeMimeToWsp(c.entity, out));
    EXPECT_EQ(out.content_type, c.content_type);
    EXPECT_EQ(out.part_headers, c.headers);
    EXPECT_EQ(out.body, c.body);
  }
}

TEST_F(MimeToWsp, ApplicationIdsAndLongValues) {
  WspEntity out;
  ASSERT_TRUE(
      EncodeMimeToWsp("Content-location: x\r\nContent-Type: text/plain\r\n\r\n", out, "", "app.1"));
  // The reply id was passed as an empty string and is not written. The added parameter turns the
  // bare type code into a value with a length in front.
  EXPECT_EQ(out.content_type, Valued(Cat({{0x83}, Text("Application-ID"), Text("app.1")})));
  // The entity's own parameter wins; a long value gets the long length form.
  const std::string long_id(100, 'r');
  ASSERT_TRUE(
      EncodeMimeToWsp("Content-location: x\r\nContent-Type: text/plain; Application-ID=own\r\n\r\n",
                      out, long_id, "app.1"));
  const Bytes value = Cat({{0x83},
                           Text("Application-ID"),
                           Text("own"),
                           Text("Reply-To-Application-ID"),
                           Text(long_id)});
  // The value has 1 + 15 + 4 + 24 + 101 = 145 bytes, too many for a one-byte length. 145 is 1 *
  // 128 + 17, so the bytes in front are 0x1F, 0x81 and 0x11; the high bit says that another length
  // byte follows.
  ASSERT_GT(value.size(), 127u);
  EXPECT_EQ(out.content_type, Cat({{0x1F, static_cast<uint8_t>(0x80 | (value.size() >> 7)),
                                    static_cast<uint8_t>(value.size() & 0x7F)},
                                   value}));
  // Without a Content-Type header there is nothing to add them to.
  ASSERT_TRUE(EncodeMimeToWsp("Content-location: x\r\n\r\n", out, "r", "a"));
  EXPECT_TRUE(out.content_type.empty());
}

std::string Multipart(const std::string& boundary, const std::vector<std::string>& parts) {
  std::string body;
  // The line break before a delimiter belongs to the delimiter, so a part's body does not include
  // it.
  for (const std::string& p : parts) body += "--" + boundary + "\r\n" + p + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

TEST_F(MimeToWsp, Multiparts) {
  const std::string entity =
      "Content-Type: multipart/related; type=\"application/smil\"; start=\"<s1>\"; "
      "boundary=\"b1\"\r\n\r\npreamble\r\n" +
      Multipart("b1", {"Content-Type: application/smil\r\nContent-location: s.smil\r\n\r\n<smil/>",
                       "Content-Type: text/plain\r\nContent-location: t.txt\r\n\r\nhello"});
  WspEntity out;
  ASSERT_TRUE(EncodeMimeToWsp(entity, out, "", "app.1"));
  // 0xB3 stands for multipart/related, 0x89 for its type parameter and 0x8A for start. The
  // boundary is left out, as WSP separates the parts by lengths.
  const Bytes type_value = Cat({{0xB3, 0x89},
                                Text("application/smil"),
                                {0x8A},
                                Text("<s1>"),
                                Text("Application-ID"),
                                Text("app.1")});
  EXPECT_EQ(out.content_type, Valued(type_value));
  EXPECT_TRUE(out.part_headers.empty());
  EXPECT_EQ(out.part_count, 2u);
  const Bytes smil_headers = Cat({{0x8E}, Text("s.smil")});
  const Bytes text_headers = Cat({{0x8E}, Text("t.txt")});
  // The body starts with the number of entries. Each entry has the length of its headers including
  // the type, the length of its data, the type, the other headers and the data. For the first part
  // that is 8 + 17 = 25, where 17 is "application/smil" with its zero, and 7 for "<smil/>". The
  // preamble does not appear.
  const Bytes expected = Cat({{0x02},
                              {static_cast<uint8_t>(smil_headers.size() + 17), 7},
                              Text("application/smil"),
                              smil_headers,
                              B("<smil/>"),
                              {static_cast<uint8_t>(text_headers.size() + 1), 5, 0x83},
                              text_headers,
                              B("hello")});
  EXPECT_EQ(out.body, expected) << "the parts never get the application id";

  // Nested: the inner multipart is an entry with its own WSP multipart body.
  const std::string nested =
      "Content-Type: multipart/mixed; boundary=outer\r\n\r\n" +
      Multipart("outer", {"Content-Type: multipart/alternative; boundary=inner\r\n\r\n" +
                          Multipart("inner", {"Content-location: a\r\n\r\nA"})});
  ASSERT_TRUE(EncodeMimeToWsp(nested, out));
  EXPECT_EQ(out.content_type, Bytes({0xA3}));
  // This part has no Content-Type, so its three header bytes are the location alone, followed by
  // one byte of data.
  const Bytes inner_part = Cat({{0x03, 0x01}, {0x8E}, Text("a"), B("A")});
  const Bytes inner_body = Cat({{0x01}, inner_part});
  // The outer entry has one header byte, 0xA6 for multipart/alternative, and seven bytes of data:
  // the inner count and the six bytes of the inner part.
  EXPECT_EQ(out.body, Cat({{0x01, 0x01, static_cast<uint8_t>(inner_body.size()), 0xA6},
                           {0x01, 0x03, 0x01, 0x8E, 'a', 0, 'A'}}));
  // Without a boundary (or one that never occurs): no entries.
  for (const char* e : {"Content-Type: multipart/mixed\r\n\r\n--x\r\n\r\nA\r\n--x--",
                        "Content-Type: multipart/mixed; boundary=y\r\n\r\n--x\r\n\r\nA"}) {
    ASSERT_TRUE(EncodeMimeToWsp(e, out));
    // The single zero byte is the entry count.
    EXPECT_EQ(out.body, Bytes({0x00}));
    EXPECT_EQ(out.part_count, 0u);
  }
}

TEST_F(MimeToWsp, LimitsAreRefusedCleanly) {
  // 1,000 levels of nesting.
  std::string deep = "Content-location: leaf\r\n\r\nL";
  // Each round wraps the text so far as the only part of a new multipart, so the last boundary
  // made is the outermost one.
  for (int i = 0; i < 1000; ++i)
    deep = "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
           std::to_string(i) + "\r\n" + deep + "\r\n--b" + std::to_string(i) + "--";
  WspEntity out;
  EXPECT_FALSE(EncodeMimeToWsp(deep, out));
  EXPECT_TRUE(out.body.empty());
  // Eight levels are fine, nine are not.
  auto nest = [](int levels) {
    std::string e = "Content-location: leaf\r\n\r\nL";
    for (int i = 0; i < levels; ++i)
      e = "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
          std::to_string(i) + "\r\n" + e + "\r\n--b" + std::to_string(i) + "--";
    return e;
  };
  EXPECT_TRUE(EncodeMimeToWsp(nest(8), out));
  EXPECT_FALSE(EncodeMimeToWsp(nest(9), out));
  // 1,001 parts are fine, 5,000 are not.
  auto wide = [](int parts) {
    return "Content-Type: multipart/mixed; boundary=w\r\n\r\n" +
           Multipart("w", std::vector<std::string>(parts, "Content-location: p\r\n\r\nP"));
  };
  ASSERT_TRUE(EncodeMimeToWsp(wide(1001), out));
  EXPECT_EQ(out.part_count, 1001u);
  // The entry count uses the same 7-bit groups: 1001 is 7 * 128 + 105, so the first byte is 0x87.
  EXPECT_EQ(out.body[0], 0x80 | (1001 >> 7));
  EXPECT_FALSE(EncodeMimeToWsp(wide(5000), out));
  // The call before left 1001 here, so a refusal must also reset the result.
  EXPECT_EQ(out.part_count, 0u);
}

TEST(QuotedPrintableDecodeToBuffer, NeverReadsPastTheLength) {
  struct Case {
    std::string in;
    // How much of the text the decoder may see, which can be less than the whole.
    size_t length;
    std::string out;
  };
  // A soft break takes the whole run of line ends behind "=" with it. Before anything that is not
  // two hex digits only the "=" is dropped, so "a=zb" gives "azb". An escape cut by the length
  // counts as broken too: "a=3D" gives "a3" at length 3 and "a" at length 2.
  const Case cases[] = {
      {"a=3Db", 5, "a=b"},
      {"a=3db", 5, "a=b"},
      {"soft=\r\nline", 11, "softline"},
      {"soft=\n\n\nx", 9, "softx"},
      {"a=zb", 4, "azb"},
      {"end=", 4, "end"},
      {"a=3D", 3, "a3"},
      {"a=3D", 2, "a"},
      {"ab\0cd", 5, "ab"},
      {"a=4", 3, "a4"},
  };
  for (const Case& c : cases) {
    // The text sits at the end of its own allocation: a read beyond it is a sanitizer fault.
    std::vector<char> exact(c.in.begin(), c.in.begin() + static_cast<long>(c.length));
    EXPECT_EQ(QuotedPrintableDecodeToBuffer(std::string_view(exact.data(), exact.size()), c.length),
              c.out)
        << c.in;
  }
}

// Mutations of seed entities: every result is well-formed or a clean refusal.
TEST(MimeToWspMutation, SeededInputsStayClean) {
  testing_support::TempDir dir;
  testing_support::ScopedEnv home{"ZORVAT_HOME", dir.path()};
  // Between them the seeds reach multipart splitting, both transfer encodings, bare, single-quoted
  // and double-quoted parameters, and a Content-Length shorter than the body.
  const std::vector<std::string> seeds = {
      "Content-Type: multipart/related; type=\"application/smil\"; start=<s>; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\na=3D=\r\nb\r\n--b\r\nContent-Type: image/jpeg\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--b--\r\n",
      "Content-Type: text/plain; name='x'; filename=\"y\"\r\nContent-Length: 2\r\n\r\nabc",
  };
  // The fixed seed makes each run repeat the same inputs, so a failing round can be reproduced.
  // The numbers are taken with % because the standard fixes the generator's output but not that of
  // the library's distributions.
  std::mt19937 rng(20261227);
  // Mostly characters with a meaning to the parser, plus the first seed's boundary "b" and the
  // digits of its "=3D" escape, so that edits often hit the syntax.
  const std::string alphabet = "-\r\n;:=\"' \tbB<>/3D";
  for (int round = 0; round < 3000; ++round) {
    std::string e = seeds[static_cast<size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    // Erasing can use up the text, and an empty one would make the modulo below divide by zero.
    for (int k = 0; k < edits && !e.empty(); ++k) {
      const size_t at = rng() % e.size();
      // The edits replace a character, remove up to four, insert any byte including zero, or
      // repeat a stretch of up to 39 characters in place. erase and substr stop at the end of the
      // text by themselves.
      switch (rng() % 4) {
        case 0:
          e[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          e.erase(at, 1 + rng() % 4);
          break;
        case 2:
          e.insert(at, 1, static_cast<char>(rng() % 256));
          break;
        default:
          e.insert(at, e.substr(at, rng() % 40));
          break;
      }
    }
    WspEntity out;
    std::vector<char> exact(e.begin(), e.end());
    // The result is not read, since both success and refusal are allowed. A round fails through a
    // crash or a sanitizer report, for which the input sits in an allocation of its exact size.
    EncodeMimeToWsp(std::string_view(exact.data(), exact.size()), out, "r", "a");
  }
}

}  // namespace
