// EMS text submissions through the real web listener on 127.0.0.1: the markup compiled into
// header elements, segments and the queue files they are written to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/web/web_server_test_support.h"
#include "text/charset.h"

namespace {

using namespace web_server_testing;

std::string Value(const std::string& text, const std::string& key) {
  size_t at = text.find("\r\n" + key + "=");
  if (at == std::string::npos) return "<absent>";
  at += key.size() + 3;
  return text.substr(at, text.find("\r\n", at) - at);
}

std::string Packed(const std::string& text, size_t udh_octets) {
  return PackSeptetsToHex(Utf8ToGsm(text), udh_octets);
}

// Percent-escapes every byte that is not a letter or digit.
std::string UrlEncoded(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch)) {
      out += static_cast<char>(ch);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

class EmsSubmission : public WebServerTest {
 protected:
  // Submits the text and returns the queue files it made, in name order.
  std::vector<std::string> Submit(const std::string& text, const std::string& more = "") {
    Client client(port_);
    HttpReply reply =
        client.Get("/?PhoneNumber=4477001&EMSText=" + UrlEncoded(text) + more, "", false);
    EXPECT_EQ(reply.status, 200);
    std::vector<std::string> files;
    for (const std::string& name : FilesBelow(QueueDir(), ".req")) {
      files.push_back(ReadFile(QueueDir() + name));
      std::filesystem::remove(QueueDir() + name);
    }
    return files;
  }
};

TEST_F(EmsSubmission, PlainTextIsOneSegmentWithoutHeader) {
  std::vector<std::string> files = Submit("Hello there");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0],
            "[SMS]\r\nSubmittedBy=127.0.0.1\r\nPhoneNumber=4477001\r\nData=Hello there\r\n"
            "UDH=\r\npid=00\r\ndcs=00\r\nBinary=0\r\n");
}

TEST_F(EmsSubmission, MarkupBecomesHeaderElements) {
  struct Case {
    std::string text;
    std::string udh;
    std::string plain;  // the text without its markup
  } cases[] = {
      {"Hi <b>there</b>", "050A03030510", "Hi there"},
      {"<color=red>X</color>Y", "0C0A040001000A0A0401010000", "XY"},
      {"<COLOUR='blue'><i>a</i></colour>", "060A040001200E", "a"},
      {"<u>ab<big>c</big></u>", "0A0A030002400A03020144", "abc"},
      // An element closed before any character is dropped.
      {"x<b></b>y", "", "xy"},
      {"a<sound=12>b<sound=beep>c<animation=\"wink\">", "080B02010C0D020306", "abc"},
      {"<strike><small>z", "050A03000188", "z"},
      {"<unknown tag>q<", "", "q"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> files = Submit(c.text);
    ASSERT_EQ(files.size(), 1u) << c.text;
    EXPECT_EQ(Value(files[0], "UDH"), c.udh) << c.text;
    if (c.udh.empty()) {
      EXPECT_EQ(Value(files[0], "Data"), c.plain) << c.text;
      EXPECT_EQ(Value(files[0], "Binary"), "0") << c.text;
    } else {
      EXPECT_EQ(Value(files[0], "Data"), Packed(c.plain, c.udh.size() / 2)) << c.text;
      EXPECT_EQ(Value(files[0], "Binary"), "1") << c.text;
    }
  }
}

TEST_F(EmsSubmission, LongTextsAreConcatenatedAndCutAfterTwentySegments) {
  // 148 septets fill a segment without elements.
  std::string text(148, 'a');
  text += std::string(10, 'b');
  std::vector<std::string> files = Submit(text);
  ASSERT_EQ(files.size(), 2u);
  std::string first = Value(files[0], "UDH");
  std::string second = Value(files[1], "UDH");
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first.substr(0, 6), "050003");
  EXPECT_EQ(first.substr(8), "0201");
  EXPECT_EQ(second, first.substr(0, 8) + "0202");
  EXPECT_EQ(Value(files[0], "Data"), Packed(std::string(148, 'a'), 6));
  EXPECT_EQ(Value(files[1], "Data"), Packed(std::string(10, 'b'), 6));
  // Formatting open across the boundary continues in the next segment (the open element
  // leaves room for 142 characters in the first).
  files = Submit("<b>" + text);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(Value(files[1], "UDH").substr(2, 10),
            "0003" + Value(files[0], "UDH").substr(6, 2) + "0202");
  EXPECT_EQ(Value(files[1], "UDH").substr(12), "0A03001010");

  files = Submit(std::string(148 * 20, 'c') + "dropped");
  ASSERT_EQ(files.size(), 20u);
  for (const std::string& f : files) {
    EXPECT_EQ(Value(f, "Data"), Packed(std::string(148, 'c'), 6));
    EXPECT_EQ(Value(f, "UDH").substr(8, 2), "14");
  }
}

TEST_F(EmsSubmission, TextGsmCannotCarryGoesAsUcs2) {
  std::vector<std::string> files = Submit("\xE4\xBD\xA0<b>\xE5\xA5\xBD");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Value(files[0], "Data"), "4F60597D");
  EXPECT_EQ(Value(files[0], "UDH"), "050A03010110");
  EXPECT_EQ(Value(files[0], "dcs"), "08");
  EXPECT_EQ(Value(files[0], "Binary"), "1");
}

}  // namespace
