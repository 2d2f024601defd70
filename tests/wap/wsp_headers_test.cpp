// The HTTP-to-WSP header encoder as one table of header lines and their exact bytes, the line
// walk, and the HTTP date reader.
#include "wap/wsp_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wap_test_support.h"

namespace {

using wap_testing::Bytes;
using wap_testing::Hex;

// EncodeWspHeaders appends to its output, so starting from an empty vector makes the result
// exactly the bytes of this one call. An empty result means that no line produced a header.
std::vector<uint8_t> Encode(std::string_view headers) {
  std::vector<uint8_t> out;
  EncodeWspHeaders(headers, out);
  return out;
}

// Each row is encoded alone, so its bytes are one field: a well-known name byte with its high bit
// set or a NUL-terminated text name, then the value. Max-Age=300 shows the nesting: 300 is 01 2C,
// its own length makes 02 01 2C, the directive 82 goes in front, and the outer length is therefore
// 04.
TEST(WspHeaders, LinesGiveTheirBytes) {
  // Forty characters push the value past the short length form. The scheme byte 80, 40 letters and
  // the NUL make 42 bytes, written as the Length-quote 1F and then 2A, while the realm abc needs
  // only the single length byte 05.
  const std::string realm40(40, 'r');
  struct Case {
    std::string line;
    // Written in the notation of Bytes, hex pairs mixed with quoted text. An empty string means
    // the line must add nothing, not even its name byte.
    std::string bytes;
  } cases[] = {
      {"Cache-Control: Max-Age=60", "88 02 82 BC"},
      {"Cache-Control: Max-Age=300", "88 04 82 02 01 2C"},
      {"Cache-Control: private, no-cache", "88 87"},
      {"cache-control: No-Cache", "88 80"},
      {"Cache-Control: No-Store", "88 81"},
      {"Cache-Control: Only-if-cached", "88 85"},
      {"Cache-Control: Public", "88 86"},
      {"Cache-Control: No-transform", "88 88"},
      {"Cache-Control: Must-revalidate", "88 89"},
      {"Cache-Control: Max-Stale= 0", "88 02 83 80"},
      {"Cache-Control: Min-Fresh=127", "88 02 84 FF"},
      {"Cache-Control: S-maxage=128", "88 03 8B 01 80"},
      {"Cache-Control: Max-Age=", "88 02 82 80"},
      {"Cache-Control: foo", ""},
      {"Pragma: no-cache", "9F 80"},
      {"Pragma: foo", ""},
      {"Accept-ranges: bytes", "84 81"},
      {"Accept-ranges: none", ""},
      {"Content-Range: bytes 0-499/1234", "BE 03 00 89 52"},
      {"Content-Range: bytes 0-499/*", "BE 02 00 80"},
      {"Content-Range: bytes 200-499/0", "BE 03 81 48 00"},
      {"Content-Range: bytes=0-499/1234", ""},
      {"Content-Range: bytes 0-499/abc", ""},
      {"Content-Range: bytes 0-499", ""},
      {"Content-Range: items 0-4/5", ""},
      {"WWW-Authenticate: Basic realm=\"abc\"", "AD 05 80 'abc' 00"},
      {"WWW-Authenticate: basic Realm='abc' x", "AD 05 80 'abc' 00"},
      {"WWW-Authenticate: Basic realm=\"" + realm40 + "\"", "AD 1F 2A 80 '" + realm40 + "' 00"},
      {"Proxy-Authenticate: Basic xyz", "A0 05 80 'xyz' 00"},
      {"WWW-Authenticate: Digest realm=\"abc\"", ""},
      {"WWW-Authenticate:", ""},
      {"X-WAP-Application-ID: x-wap-application:mms.ua", "AF 84"},
      {"X-WAP-APPLICATION-ID: X-WAP-Application:push.SIA", "AF 81"},
      {"X-WAP-Application-ID: x-wap-application:wv.ua", "AF 8A"},
      {"X-WAP-Application-ID: 0x4", "AF 84"},
      {"X-WAP-Application-ID: 0x0", "AF 00"},
      {"X-WAP-Application-ID: 0X0000FFF0", "AF 02 FF F0"},
      {"X-WAP-Application-ID: 0", "AF '0' 00"},
      {"X-WAP-Application-ID: 200", "AF 01 C8"},
      {"X-WAP-Application-ID: x-wap-application:*", "AF 'x-wap-application:*' 00"},
      {"Push-Flag: 1", "B4 81"},
      {"Push-Flag: 0", "B4 80"},
      {"Push-Flag : 130", "B4 82"},
      {"X-WAP-Inititator-URI: http://a", "B1 'http://a' 00"},
      {"X-WAP-Initiator-URI: http://a", "'X-WAP-Initiator-URI' 00 'http://a' 00"},
      {"X-WAP-Content-URI: http://c", "B0 'http://c' 00"},
      {"Content-base: http://x/", "8A 'http://x/' 00"},
      {"ETag: \"v1\"", "93 '\"v1\"' 00"},
      {"Referer: http://r", "A4 'http://r' 00"},
      {"Location:", "9C 00"},
      {"Date: Thu, 01 Jan 1998 00:00:00 GMT", "92 04 34 AA DC 80"},
      {"Expires: Thu, 01 Jan 1998 00:00:00 GMT", "94 04 34 AA DC 80"},
      {"If-Modified-Since: Thu, 01 Jan 1998 00:00:00 GMT", "97 04 34 AA DC 80"},
      {"Last-modified: Thu, 01 Jan 1970 00:00:00 GMT", "9D 04 12 F8 D6 00"},  // 1980-02-02
      {"Date: Thu, 01 Jan 2079 00:00:00 GMT", ""},
      {"Set-Cookie: a=b", "'Set-Cookie' 00 'a=b' 00"},
      {"J-Phone: x", "'J-Phone' 00 'x' 00"},
      {"Content-Type: text/plain", ""},
      {"AF04", "AF 04"},
      {"ABC", "AB"},
      {"Foo: bar", "'Foo' 00 'bar' 00"},
      {"Foo : bar:baz", "'Foo ' 00 'bar:baz' 00"},
      {"Foo", ""},
  };
  for (const Case& c : cases) {
    // Both sides pass through Hex, so a mismatch prints as readable byte lists, and the streamed
    // line tells which row failed.
    EXPECT_EQ(Hex(Encode(c.line)), Hex(Bytes(c.bytes))) << c.line;
  }
}

TEST(WspHeaders, LineWalk) {
  // The three fields take different forms (token value, text name with text value, small number),
  // so a lost, merged or reordered line changes the bytes.
  const std::vector<uint8_t> expected = Bytes("9F 80 'Foo' 00 'bar' 00 B4 81");
  EXPECT_EQ(Hex(Encode("Pragma: no-cache\r\nFoo: bar\r\nPush-Flag: 1\r\n")), Hex(expected));
  // Bare LF separators and a last line without a terminator must give the same bytes as the CRLF
  // form.
  EXPECT_EQ(Hex(Encode("Pragma: no-cache\nFoo: bar\nPush-Flag: 1")), Hex(expected));
  // Leading blanks, tabs and empty lines are skipped.
  EXPECT_EQ(Hex(Encode("\r\n\r\n  \tPragma: no-cache\n\n\t Foo: bar\n   \nPush-Flag: 1\n")),
            Hex(expected));
  // A CR before the LF ends the line; without any LF a lone CR stays in the line.
  EXPECT_EQ(Hex(Encode("Location: a\rb\nETag: e")), Hex(Bytes("9C 'a' 00 93 'e' 00")));
  EXPECT_EQ(Hex(Encode("Location: a\rb")), Hex(Bytes("9C 'a' 0D 'b' 00")));
  // The text ends at a NUL.
  EXPECT_EQ(Hex(Encode(std::string_view("Pragma: no-cache\n\0Foo: bar\n", 27))), "9F 80");
  EXPECT_TRUE(Encode("").empty());
  EXPECT_TRUE(Encode(" \r\n\t").empty());
  // Appends to what is there.
  std::vector<uint8_t> out = {0x01};
  EncodeWspHeaders("Pragma: no-cache", out);
  EXPECT_EQ(Hex(out), "01 9F 80");
}

// Parts that cannot be used fall back separately: an unknown month becomes January, day 0 becomes
// 1, and 25:61:61 becomes midnight while its date stays. Two-digit years turn at 80, so 79 is 2079
// and 80 is 1980, whereas a four-digit 1979 gives 2 February 1980 at midnight.
TEST(WspHeaders, ParseHttpDate) {
  struct Case {
    const char* text;
    int year, month, day, hour, minute, second;
  } cases[] = {
      {"Tue, 15 Nov 1994 08:12:31 GMT", 1994, 11, 15, 8, 12, 31},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 1994, 11, 6, 8, 49, 37},
      {"06 NOV 00 01:02:03", 1980, 11, 6, 1, 2, 3},  // a year of 0 is 1980
      {"06 Nov 79 01:02:03", 2079, 11, 6, 1, 2, 3},
      {"06 Nov 80 01:02:03", 1980, 11, 6, 1, 2, 3},
      {"06 Nov 1979 01:02:03", 1980, 2, 2, 0, 0, 0},  // before 1980
      {"06 Nov 1994 25:61:61", 1994, 11, 6, 0, 0, 0},
      {"15 Foo 1994 10:00:00", 1994, 1, 15, 10, 0, 0},
      {"29 Feb 2000", 2000, 2, 29, 0, 0, 0},
      {"", 1980, 1, 1, 0, 0, 0},
      {"0 Dec 1999", 1999, 12, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const platform::LocalTime t = ParseHttpDate(c.text);
    EXPECT_EQ(t.year, c.year) << c.text;
    EXPECT_EQ(t.month, c.month) << c.text;
    EXPECT_EQ(t.day, c.day) << c.text;
    EXPECT_EQ(t.hour, c.hour) << c.text;
    EXPECT_EQ(t.minute, c.minute) << c.text;
    EXPECT_EQ(t.second, c.second) << c.text;
    // The weekday stays 0 even when the text names one, as in the Tue and Sunday rows, so callers
    // cannot rely on it.
    EXPECT_EQ(t.day_of_week, 0);
    EXPECT_EQ(t.millisecond, 0);
  }
  // No such day: the current UTC time.
  for (const char* impossible :
       {"31 Feb 2001", "29 Feb 2001 10:00:00", "99999 Jan 2001", "1 Jan 999999999"}) {
    // Read before the call so that it is a lower bound for the clock value ParseHttpDate returns.
    const platform::LocalTime before = platform::UtcTimeNow();
    const platform::LocalTime t = ParseHttpDate(impossible);
    EXPECT_GE(t.year, before.year) << impossible;
    // The extra year allows for the clock passing New Year between the two readings.
    EXPECT_LE(t.year, before.year + 1) << impossible;
  }
}

// Values up to 127 fit in one byte with the high bit set, so 126 is FE and 127 is FF. From 128 on
// a count byte comes first, followed by the value with its highest byte first: 128 is 01 80, and
// the largest 32-bit value needs a count of 04.
TEST(WspHeaders, ShortOrLongInteger) {
  struct Case {
    uint32_t value;
    const char* bytes;
  } cases[] = {{0, "80"}, {126, "FE"}, {127, "FF"}, {128, "01 80"}, {0xFFFFFFFF, "04 FF FF FF FF"}};
  for (const Case& c : cases) {
    // A new buffer for each case keeps the bytes of earlier values out of the comparison.
    std::vector<uint8_t> out;
    EncodeShortOrLongInteger(c.value, out);
    EXPECT_EQ(Hex(out), Hex(Bytes(c.bytes))) << c.value;
  }
}

}  // namespace
