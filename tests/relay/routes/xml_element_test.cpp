// Element values copied from SOAP texts and the envelope line-break stripper.
#include "relay/routes/xml_element.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs one table of paths over one document and checks both the result and the output text.
// SubmitReq matches the prefixed mm7:SubmitReq, and a slash path in other letter case descends to
// the inner element.
TEST(XmlElementValue, WithAndWithoutTags) {
  const std::string xml =
      "<mm7:SubmitReq><SenderIdentification><SenderAddress>\r\n"
      "    <Number>+4912345</Number>\r\n</SenderAddress></SenderIdentification>"
      "<Subject>Hi &amp; bye</Subject><Empty/></mm7:SubmitReq>";
  struct Case {
    const char* path;
    bool strip;
    // One character fewer than size is kept: 4 yields "Hi ", and 0 still reports the element as
    // found.
    size_t size;
    bool found;
    const char* value;
  } cases[] = {
      {"SenderAddress", true, 250, true, "+4912345"},
      {"SenderAddress", false, 250, true, "<Number>+4912345</Number>"},
      {"senderidentification/senderaddress/number", false, 250, true, "+4912345"},
      {"Subject", false, 250, true, "Hi &amp; bye"},
      {"Subject", false, 4, true, "Hi "},
      {"Empty", false, 250, true, ""},
      {"Missing", false, 250, false, ""},
      {"SubmitReq", false, 0, true, ""},
  };
  for (const Case& c : cases) {
    // Old text shows that a missing element also clears the output.
    std::string out = "stale";
    EXPECT_EQ(GetXmlElementValue(c.path, c.strip, xml, c.size, out), c.found) << c.path;
    EXPECT_EQ(out, c.value) << c.path;
  }
}

TEST(XmlElementValue, StripCrLf) {
  // Indentation goes only after a line break, so the space in "x " stays.
  std::string text = "<a>\r\n    <b>x </b>\n\t<c/>\r\n";
  EXPECT_EQ(StripCrLf(text), "<a><b>x </b><c/>");
}

}  // namespace
