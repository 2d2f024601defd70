// The WSP readers of outside bytes on random, WSP-shaped and cut-off input through the fuzz
// driver: every decoder keeps inside its input (AddressSanitizer in CI sees any read past the
// end of the exactly sized copy) and keeps its own invariants.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "wap/fuzz/wsp_decoder_driver.h"
#include "wap/wap_push_pdu.h"
#include "wap_test_support.h"

namespace {

using wap_testing::Bytes;

class WspFuzzTest : public wap_testing::WapSettingsTest {
 protected:
  void SetUp() override {
    WapSettingsTest::SetUp();
    Settings().debug = false;  // the repair messages of broken documents are not the point here
  }
  void Feed(const std::vector<uint8_t>& input) { wsp_fuzz::RunOne(input.data(), input.size()); }
};

// Bytes that make WSP items: Short-integers, short lengths, Length-quotes with uintvars, text
// with and without its NUL, and the Content-Type field that ends a header block.
std::vector<uint8_t> WspShaped(std::mt19937& random, size_t length) {
  static const std::vector<uint8_t> kPieces[] = {
      Bytes("84"),       Bytes("8C 80"),    Bytes("98"),
      Bytes("1F"),       Bytes("1F 81 00"), Bytes("1F FF FF FF FF 7F"),
      Bytes("03"),       Bytes("1E"),       Bytes("00"),
      Bytes("'text'"),   Bytes("'t' 00"),   Bytes("FF"),
      Bytes("80 80 80"),
  };
  std::vector<uint8_t> out;
  while (out.size() < length) {
    if (random() % 3 == 0) {
      out.push_back(static_cast<uint8_t>(random()));
    } else {
      const std::vector<uint8_t>& piece = kPieces[random() % std::size(kPieces)];
      out.insert(out.end(), piece.begin(), piece.end());
    }
  }
  out.resize(length);
  return out;
}

TEST_F(WspFuzzTest, RandomAndShapedInputStayInside) {
  std::mt19937 random(0x5753502F);
  for (int i = 0; i < 1500; ++i) {
    const size_t length = random() % 200;
    std::vector<uint8_t> input(length);
    for (uint8_t& b : input) b = static_cast<uint8_t>(random());
    Feed(input);
    Feed(WspShaped(random, length));
  }
}

TEST_F(WspFuzzTest, EveryPrefixOfRealBlocks) {
  std::vector<std::vector<uint8_t>> blocks = {
      // An MMS notification's header block: names, a Length-quoted value, text, Content-Type.
      Bytes("8C 82 98 'T1' 00 8D 90 89 1F 22 80 '+4477001/TYPE=PLMN' 00 8A 80 8E 02 0B B8"
            " 88 05 81 03 01 51 80 83 'http://mmsc/x' 00 84 A3"),
      Bytes("'X-Custom' 00 'value' 00 96 1F 81 05 'subject' 00 84 1F 03 B3 89 A3"),
  };
  std::string error;
  std::vector<uint8_t> pdu;
  ASSERT_TRUE(CreateWAPPushBinary(
      1, "application/vnd.wap.sic; charset=utf-8",
      "<si><indication href=\"http://www.x.org/\" created=\"2024-01-01\">"
      "Hi</indication></si>",
      kWapPushBodyXml, "x-wap-application:push.sia",
      "Cache-Control: Max-Age=300\nContent-Range: bytes 1-2/*", "1234", "USERPIN", error, pdu, 0))
      << error;
  blocks.push_back(pdu);
  for (const std::vector<uint8_t>& block : blocks) {
    for (size_t cut = 0; cut <= block.size(); ++cut) {
      Feed(std::vector<uint8_t>(block.begin(), block.begin() + cut));
      // And the same bytes with one byte changed.
      if (cut < block.size()) {
        std::vector<uint8_t> changed = block;
        changed[cut] ^= 0x9C;
        Feed(changed);
      }
    }
  }
}

TEST_F(WspFuzzTest, DocumentsAndHeaderTextCutAnywhere) {
  const std::string texts[] = {
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!DOCTYPE si><si><indication "
      "href='https://www.a.b/$(x:e)' si-id=\"&#36;1\" created=\"1999-06-25T15:23:15Z\">"
      "caf\xE9 &amp; &#x20AC; <![CDATA[raw]]><!-- c --></indication></si>",
      "<sl href=\"http://x\" action=cache/><co><invalidate-object uri=\"http://www.y\"/></co>",
      "WWW-Authenticate: Basic realm=\"r\"\r\nDate: Tue, 15 Nov 1994 08:12:31 GMT\r\n"
      "X-WAP-Application-ID: 0x04\r\nPush-Flag: 3\r\nAF04\r\nFoo: bar\r\n",
  };
  for (const std::string& text : texts) {
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      Feed(std::vector<uint8_t>(text.begin(), text.begin() + cut));
    }
  }
}

}  // namespace
