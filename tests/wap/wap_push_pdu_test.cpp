// The push PDU builder: transaction id, PDU type, header length, content type with parameters,
// headers and body in exact bytes; XML bodies compiled by their root; provisioning security
// keys and MACs; the size limit and its error text; the hexadecimal header of simple pushes.
#include "wap/wap_push_pdu.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "text/digest_codec.h"
#include "wap/push_compilers.h"
#include "wap_test_support.h"

namespace {

using wap_testing::Bytes;
using wap_testing::Hex;

// The transaction id, which the expected PDUs below show as their first byte, 5A.
constexpr uint8_t kTid = 0x5A;
constexpr const char* kSi =
    "<?xml version=\"1.0\"?><si><indication href=\"http://a.b/\">Hi</indication></si>";

// What one call gave back, kept together so that a test can check the result, the error text and
// the bytes.
struct Built {
  bool ok;
  std::string error;
  std::vector<uint8_t> pdu;
};

// The defaults leave out application id, headers and security. A capacity of 0 selects the default
// limit of 1000 bytes.
Built Build(std::string_view content_type, std::string_view body, int kind,
            std::string_view application_id = "", std::string_view headers = "",
            std::string_view pin = "", std::string_view pin_type = "", uint32_t capacity = 0) {
  Built built;
  // A byte that must be gone afterwards: on success the PDU takes its place, and on failure the
  // vector has to be empty.
  built.pdu = {0xEE};  // replaced
  built.ok = CreateWAPPushBinary(kTid, content_type, body, kind, application_id, headers, pin,
                                 pin_type, built.error, built.pdu, capacity);
  return built;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The SI tests fix these bytes exactly; here the compiler's own output serves as the expected
// body, so the PDU tests check only what is put around it.
std::vector<uint8_t> CompiledSi() {
  std::vector<uint8_t> wbxml;
  PushSICompile(kSi, wbxml, true, true, nullptr, nullptr);
  return wbxml;
}

class WapPushPduTest : public wap_testing::WapSettingsTest {};

// After 5A and the PDU type 06 comes the length of the headers, then the content type. With
// parameters it gets a length of its own: 04 03 AE 81 EA is 3 bytes of type, charset and UTF-8.
// Above 30 that length is introduced by 1F, as with the 40-letter name: 1F 2B for 43 bytes. In the
// hex body "01 02-0x3 4" other characters are skipped, leaving seven digits, and the odd last one
// is dropped. Parameters with an empty value, without a value or with an unknown charset are left
// out.
TEST_F(WapPushPduTest, PdusGiveTheirBytes) {
  const std::string long_name(40, 'n');
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    int kind;
    // Written after the other headers as AF and a value; it ends at a line break, so "Foo: bar"
    // leaves no bytes.
    std::string application_id;
    std::string headers;
    std::vector<uint8_t> pdu;
  } cases[] = {
      {"well-known type, hex body", "application/vnd.wap.sic", "0102", kWapPushBodyHex, "", "",
       Bytes("5A 06 01 AE 01 02")},
      {"hex digits among other characters", "application/vnd.wap.sic", "01 02-0x3 4",
       kWapPushBodyHex, "", "", Bytes("5A 06 01 AE 01 02 03")},
      {"bytes body", "text/plain", "Hi", kWapPushBodyBytes, "", "", Bytes("5A 06 01 83 'Hi'")},
      {"charset and compiled SI", "text/vnd.wap.si; charset=utf-8", kSi, kWapPushBodyXml, "", "",
       Concat({Bytes("5A 06 04 03 AE 81 EA"), CompiledSi()})},
      {"XML type kept when it is no XML form", "application/xml", kSi, kWapPushBodyXml, "", "",
       Concat({Bytes("5A 06 01 A7"), CompiledSi()})},
      {"unknown type as text", "application/x-foo", "", kWapPushBodyBytes, "", "",
       Bytes("5A 06 12 'application/x-foo' 00")},
      {"untyped parameter", "application/x-foo; q=1", "", kWapPushBodyBytes, "", "",
       Bytes("5A 06 17 16 'application/x-foo' 00 'q' 00 '1' 00")},
      {"quoted name and start, unknown charset",
       "application/vnd.wap.sic; name=\"a b\";start=x;"
       " charset=foo",
       "", kWapPushBodyBytes, "", "", Bytes("5A 06 0A 09 AE 85 'a b' 00 8A 'x' 00")},
      {"type, filename, long charset",
       "application/vnd.wap.multipart.related; type=application/vnd.wap.wmlc;"
       " filename='f.wml'; type=foo/bar; charset=big5",
       "", kWapPushBodyBytes, "", "",
       Bytes("5A 06 18 17 B3 89 94 86 'f.wml' 00 89 'foo/bar' 00 81 02 07 EA")},
      {"empty values and names without values", "text/plain; name=; foo; charset=iso-8859-1 ;x", "",
       kWapPushBodyBytes, "", "", Bytes("5A 06 04 03 83 81 84")},
      {"long parameters use a Length-quote", "text/plain; name=" + long_name, "", kWapPushBodyBytes,
       "", "", Concat({Bytes("5A 06 2D 1F 2B 83 85"), Bytes("'" + long_name + "' 00")})},
      {"headers then application id", "application/vnd.wap.sic", "", kWapPushBodyBytes,
       "x-wap-application:mms.ua", "Push-Flag: 1\r\n", Bytes("5A 06 05 AE B4 81 AF 84")},
      {"a line break cannot add headers", "application/vnd.wap.sic", "", kWapPushBodyBytes,
       "x-wap-application:mms.ua\r\nFoo: bar", "", Bytes("5A 06 03 AE AF 84")},
  };
  // The loop goes on after a failed row, and the builder's own error text is printed with it.
  for (const Case& c : cases) {
    const Built built = Build(c.content_type, c.body, c.kind, c.application_id, c.headers);
    EXPECT_TRUE(built.ok) << c.name << ": " << built.error;
    EXPECT_EQ(Hex(built.pdu), Hex(c.pdu)) << c.name;
  }
}

// The root in the body picks the compiler and the type byte is that of the binary form: a
// text/vnd.wap.si push leaves as AE, the same byte as application/vnd.wap.sic. Content types match
// without regard to case, and a blank after the root's name, as in "<co >", is accepted.
TEST_F(WapPushPduTest, XmlRootsPickCompilerAndContentType) {
  struct Case {
    const char* content_type;
    const char* body;
    uint8_t type_byte;
    uint8_t public_id;
  } cases[] = {
      {"text/vnd.wap.si", kSi, 0xAE, 0x05},
      {"application/vnd.wap.sic", kSi, 0xAE, 0x05},
      {"text/vnd.wap.sl", "<sl href=\"http://x\"/>", 0xB0, 0x06},
      {"TEXT/VND.WAP.CO", "<co ><invalidate-object uri=\"http://x\"/></co>", 0xB2, 0x07},
      {"text/vnd.wap.connectivity-xml",
       "<wap-provisioningdoc><characteristic type=\"NAPDEF\"/></wap-provisioningdoc>", 0xB6, 0x0B},
      {"application/vnd.oma.drm.rights+xml", "<o-ex:rights></o-ex:rights>", 0xCB, 0x0E},
      // Both roots: the SI row comes first.
      {"text/vnd.wap.si", "<sl href=\"x\"/><si></si>", 0xAE, 0x05},
  };
  for (const Case& c : cases) {
    const Built built = Build(c.content_type, c.body, kWapPushBodyXml);
    ASSERT_TRUE(built.ok) << c.body << ": " << built.error;
    // The checks below read index 5, so a shorter PDU has to stop the test first.
    ASSERT_GE(built.pdu.size(), 6u);
    EXPECT_EQ(built.pdu[3], c.type_byte) << c.body;
    EXPECT_EQ(built.pdu[5], c.public_id) << c.body;  // the WBXML header after TID 06 01 type
  }
  // Found without regard to case, but the compiler's own search is exact: an empty body.
  const Built capitals = Build("text/vnd.wap.si", "<SI><indication/></SI>", kWapPushBodyXml);
  // The result is still true, and the PDU consists of its header alone.
  EXPECT_TRUE(capitals.ok);
  EXPECT_EQ(Hex(capitals.pdu), "5A 06 01 AE");
  // Neither an unknown root nor an empty body falls back to sending the XML as it is: the call
  // fails with a text, and the preset byte is removed.
  for (const char* body : {"<html><body/></html>", ""}) {
    const Built refused = Build("text/vnd.wap.si", body, kWapPushBodyXml);
    EXPECT_FALSE(refused.ok) << body;
    EXPECT_EQ(refused.error, "XML Content Not Recognised") << body;
    EXPECT_TRUE(refused.pdu.empty());
  }
}

// The network key is the IMSI packed with swapped digits. The first byte holds the first digit and
// a marker, 9 for an odd count and 1 for an even one: 2, 34, 15 become 29 43 51. With 14 digits
// the last byte is filled up with F, giving F8. A PIN after the colon is appended as characters.
// The colon decides the method, not only the type name: NETWPIN with a PIN gives 82, and
// USERNETWPIN without one gives 80. An empty type counts as USERPIN.
TEST_F(WapPushPduTest, ProvisioningSecurity) {
  const std::vector<uint8_t> body = Bytes("01 02 03");
  const std::string data(body.begin(), body.end());
  struct Case {
    const char* pin;
    const char* type;
    uint8_t sec;
    std::vector<uint8_t> key;
  } cases[] = {
      {"234150123456789", "NETWPIN", 0x80, Bytes("29 43 51 10 32 54 76 98")},
      {"23415012345678", "netwpin", 0x80, Bytes("21 43 51 10 32 54 76 F8")},
      {"234150123456789:1234", "NETWPIN", 0x82, Bytes("29 43 51 10 32 54 76 98 '1234'")},
      {"234150123456789:1234", "USERNETWPIN", 0x82, Bytes("29 43 51 10 32 54 76 98 '1234'")},
      {"234150123456789", "USERNETWPIN", 0x80, Bytes("29 43 51 10 32 54 76 98")},
      {"1234", "USERPIN", 0x81, Bytes("'1234'")},
      {"1234", "", 0x81, Bytes("'1234'")},
  };
  for (const Case& c : cases) {
    const Built built = Build("application/vnd.wap.connectivity-wbxml", "010203", kWapPushBodyHex,
                              "", "", c.pin, c.type);
    ASSERT_TRUE(built.ok) << c.pin;
    // The MAC covers the three decoded bytes, not the hex text passed in. It is computed with the
    // project's own function, so this test checks the key and the data, not the hash.
    const std::string mac = GenerateHMAC(std::string(c.key.begin(), c.key.end()), data);
    // The lengths 2F and 2D in the expected bytes are right only for a MAC of 40 characters.
    ASSERT_EQ(mac.size(), 40u);
    // Value-length 45 (so Length-quoted): the media, SEC and its value, MAC, the 40
    // characters and their NUL.
    const std::vector<uint8_t> expected =
        Concat({Bytes("5A 06 2F 1F 2D B6 91"), {c.sec}, Bytes("92 '" + mac + "' 00"), body});
    EXPECT_EQ(Hex(built.pdu), Hex(expected)) << c.pin << " " << c.type;
  }
}

TEST_F(WapPushPduTest, SizeLimitAndItsText) {
  // TID, 06, HeadersLen and AE take 4 bytes: 996 body bytes fill the default 1000.
  Built fits = Build("application/vnd.wap.sic", std::string(996, 'x'), kWapPushBodyBytes);
  EXPECT_TRUE(fits.ok);
  EXPECT_EQ(fits.pdu.size(), 1000u);
  Built large = Build("application/vnd.wap.sic", std::string(997, 'x'), kWapPushBodyBytes);
  EXPECT_FALSE(large.ok);
  // The three numbers are the fixed part with the content type, the further headers and the body.
  EXPECT_EQ(large.error, "Push data is too large (4 + 0 + 997 > 1000)");
  EXPECT_TRUE(large.pdu.empty());
  // Here the flag and application id headers take 2 bytes each, so 4 + 4 + 2 = 10 bytes do not fit
  // in 7.
  large = Build("application/vnd.wap.sic", "0102", kWapPushBodyHex, "x-wap-application:mms.ua",
                "Pragma: no-cache", "", "", 7);
  EXPECT_FALSE(large.ok);
  EXPECT_EQ(large.error, "Push data is too large (4 + 4 + 2 > 7)");
  // The same push with a limit of exactly its size is accepted: the limit is inclusive.
  Built exact = Build("application/vnd.wap.sic", "0102", kWapPushBodyHex,
                      "x-wap-application:mms.ua", "Pragma: no-cache", "", "", 10);
  EXPECT_TRUE(exact.ok);
  EXPECT_EQ(Hex(exact.pdu), "5A 06 05 AE 9F 80 AF 84 01 02");
}

// The length byte counts the type and the headers: AE alone gives 01, and the flag header B4 with
// its value makes it 03. The flag is read as a hexadecimal number, so "a" is 10 and gives 8A,
// while "x" and "12x" are no such number and give 80.
TEST_F(WapPushPduTest, HeaderHexOfSimplePushes) {
  struct Case {
    const char* flag;
    const char* hex;
  } cases[] = {
      {"", "01AE"},        {"1", "03AEB481"}, {"04", "03AEB484"},
      {"12x", "03AEB480"}, {"x", "03AEB480"}, {"a", "03AEB48A"},
  };
  for (const Case& c : cases) {
    // The text already there must stay, since the builder appends to it.
    std::string hex = "5A06";
    BuildWapPushHeaderHex(hex, "AE", "", c.flag);
    EXPECT_EQ(hex, std::string("5A06") + c.hex) << c.flag;
  }
  // Long enough to need a two-byte length: AE, B1, 130 characters and a NUL make 133 bytes,
  // written 81 05.
  const std::string uri(130, 'u');
  std::string hex;
  BuildWapPushHeaderHex(hex, "AE", uri, "");
  std::string uri_hex;
  for (size_t i = 0; i < uri.size(); ++i) uri_hex += "75";
  EXPECT_EQ(hex, "8105AEB1" + uri_hex + "00");

  // With empty arguments the URI and the flag come from the settings, and the date is added
  // because its setting is on.
  WriteIni("WAPPushInitiatorURI=http://i\r\nWAPPushFlag=2\r\nWAPPushIncludeDate=Yes\r\n");
  hex.clear();
  // The clock is read before and after the call, so the stamped time can be checked against a
  // range instead of one exact value.
  const time_t before = time(nullptr);
  BuildWapPushHeaderHex(hex, "AE", "", "");
  const time_t after = time(nullptr);
  // 1 + 6 (Date) + 10 (URI) + 2 (flag) = 19 bytes.
  ASSERT_EQ(hex.size(), 2u + 2 + 12 + 20 + 4) << hex;
  // 13 is the length 19, AE the type, 92 the date header and 04 the number of bytes in the time
  // that follows.
  EXPECT_EQ(hex.substr(0, 8), "13AE9204");
  const time_t stamped = static_cast<time_t>(std::stoul(hex.substr(8, 8), nullptr, 16));
  // time() reads the coarse clock, which may still show the last second.
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after + 1);
  // The eight digits of the time end at position 16. Then come B1 with the URI and its NUL, and
  // the flag header last.
  EXPECT_EQ(hex.substr(16), "B1687474703A2F2F6900B482");
}

}  // namespace
