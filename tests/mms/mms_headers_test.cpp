// Whether a PDU holds the whole body its Content-Type announces, at every cut point.
#include "mms/mms_headers.h"

#include <gtest/gtest.h>

#include "mms_test_support.h"

namespace {

using namespace mms_testing;

// The end is given apart from the buffer, so one PDU serves for every cut length.
bool Complete(const Bytes& pdu, size_t size) {
  return mms::IsMmsBodyComplete(pdu.data(), pdu.data() + size);
}

// Where Content-Type's code sits in pdu.
size_t ContentTypeAt(const Bytes& pdu) {
  return static_cast<size_t>(mms::FindMmsBody(pdu.data(), pdu.data() + pdu.size()) -
                             pdu.data());
}

TEST(MmsBodyComplete, EveryCutOfAMultipartBodyIsSeen) {
  // It ends in 84, the Content-Type field, so a case has to go on with that field's value.
  const Bytes head = B("8C 80 98 'T1' 00 8D 92 97 '+4477001/TYPE=PLMN' 00 84");
  const Bytes parts = Body({Part(B("83"), Raw("hello")), Part(B("9E"), kJpeg)});
  struct Case {
    const char* name;
    Bytes pdu;
  } cases[] = {
      {"short-integer type", Cat({head, B("A3"), parts})},
      {"value-length with parameters", VaspSendReq()},
      {"text type", Cat({head, Text("application/vnd.wap.multipart.mixed"), parts})},
      {"multipart in text", Cat({head, ValueLength(Cat({Text("multipart/related")})), parts})},
      {"128 parts take a two-byte count",
       Cat({head, B("A3 81 00"), [] {
              // Body() writes its count as one plain byte, and 128 would be 0x80, the start of a
              // longer uintvar. The count is therefore spelled 81 00 (1 * 128 + 0) and the parts
              // are joined by hand.
              Bytes out;
              for (int i = 0; i < 128; ++i) out = Cat({out, Part(B("83"), Raw("x"))});
              return out;
            }()})},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Complete(c.pdu, c.pdu.size())) << c.name;
    // Anywhere before the end: in the headers, the Content-Type value or the body.
    const size_t type_at = ContentTypeAt(c.pdu);
    // Starts at 0, so an empty PDU has to count as incomplete too.
    for (size_t size = 0; size < c.pdu.size(); ++size) {
      EXPECT_FALSE(Complete(c.pdu, size)) << c.name << " cut at " << size << " of "
                                         << c.pdu.size() << " (body from " << type_at << ")";
    }
  }
}

// A single body carries no length, so whatever follows its type is complete, even nothing. A
// multipart must hold what its count and lengths promise: 05 announces five bytes where two
// follow, and A3 03 three parts where one follows. The length FF FF FF FF 7F is 35 one bits, too
// large for 32, and must not wrap to a small number that fits.
TEST(MmsBodyComplete, SingleBodiesAndBadTypes) {
  const Bytes head = B("8C 80 98 'T1' 00 8D 92 84");
  struct Case {
    const char* name;
    Bytes pdu;
    bool complete;
  } cases[] = {
      {"text/plain has no length of its own", Cat({head, B("83"), Raw("hi")}), true},
      {"an empty single body", Cat({head, B("9E")}), true},
      {"image type in a value length", Cat({head, ValueLength(Cat({B("9E 81 EA")})), kJpeg}),
       true},
      {"no Content-Type", B("8C 80 98 'T1' 00 8D 92"), false},
      {"value length past the end", Cat({head, B("05 A3 01")}), false},
      {"text type without its NUL", Cat({head, Raw("application/vnd.wap.multipart.mixed")}),
       false},
      {"a count larger than the parts", Cat({head, B("A3 03"), Part(B("83"), Raw("a"))}), false},
      {"a part length past the end", Cat({head, B("A3 01 01 FF FF FF FF 7F 83")}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Complete(c.pdu, c.pdu.size()), c.complete) << c.name;
}

}  // namespace
