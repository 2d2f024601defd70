// The MM7 recipient reader and id codecs on tables of requests as VASPs write them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/mm7/mm7_parsing.h"

namespace {

TEST(Mm7Parsing, RecipientTable) {
  // Entries are compared in order. A plain number gains /TYPE=PLMN, while an address with an @ or
  // a type of its own stays as written. A display-only To or Cc gets a D- prefix, but a
  // display-only Bcc (+494) is dropped. A Recipients block wins over a Recipient outside it, so
  // +498 is missing.
  struct Case {
    const char* xml;
    std::vector<std::string> entries;
  } cases[] = {
      {"<Recipients><To><Number>+491</Number><RFC2822Address displayOnly=\"true\">a@b.c"
       "</RFC2822Address></To></Recipients>",
       {"TO: +491/TYPE=PLMN", "D-TO: a@b.c"}},
      {"<Recipients><Cc><Number displayOnly = 'TRUE'>+492</Number><Number>+493</Number></Cc>"
       "<Bcc><Number displayOnly=true>+494</Number><Number>+495</Number></Bcc></Recipients>",
       {"D-CC: +492/TYPE=PLMN", "CC: +493/TYPE=PLMN", "BCC: +495/TYPE=PLMN"}},
      {"<Recipient><Number>+496</Number></Recipient><Recipient>x@y.z</Recipient>",
       {"TO: +496/TYPE=PLMN", "TO: x@y.z"}},
      {"<Recipients><To><Number>+497</Number></To></Recipients><Recipient>+498</Recipient>",
       {"TO: +497/TYPE=PLMN"}},
      {"<Recipients><To><ShortCode>1234/TYPE=VASP:R1</ShortCode><Number>a&lt;b@c</Number>"
       "</To></Recipients>",
       {"TO: 1234/TYPE=VASP:R1", "TO: a<b@c"}},
      {"<Recipients><To><Number displayOnly=\"false\">+499</Number></To></Recipients>",
       {"TO: +499/TYPE=PLMN"}},
      {"<Recipients><To></To></Recipients>", {}},
      // A cut element: nothing read past the text.
      {"<Recipients><To><Number>+4910", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> table;
    ParseMm7Recipients(c.xml, table);
    EXPECT_EQ(table, c.entries) << c.xml;
  }
}

TEST(Mm7Parsing, IdCodecs) {
  // A slash, an at sign or a space becomes -x, two hex digits, x-. The file name form turns
  // slashes into dots only behind an eight-digit date, so the id starting with 2026122 keeps its
  // slashes.
  struct Case {
    const char* id;
    const char* escaped;
    const char* file_name;
  } cases[] = {
      {"20261227/07/0000ABCD@mms.test", "20261227-x2Fx-07-x2Fx-0000ABCD-x40x-mms.test",
       "20261227.07.0000ABCD@mms.test"},
      {"2026122/07/0000ABCD", "2026122-x2Fx-07-x2Fx-0000ABCD", "2026122/07/0000ABCD"},
      {"a b_c:d-e.f", "a-x20x-b_c:d-e.f", "a b_c:d-e.f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeMessageIdForFile(c.id), c.escaped);
    EXPECT_EQ(DecodeMessageIdFromFile(c.escaped), c.id);
    EXPECT_EQ(MessageIdToFileName(c.id), c.file_name);
    EXPECT_EQ(FileNameToMessageId(MessageIdToFileName(c.id)), c.id);
    // A name that went through both codecs still leads back to the id.
    EXPECT_EQ(FileNameToMessageId(EncodeMessageIdForFile(MessageIdToFileName(c.id))), c.id);
  }
  // Not an escape: left as it is; a decoded byte is not looked at again.
  EXPECT_EQ(DecodeMessageIdFromFile("a-xG1x-b-x2"), "a-xG1x-b-x2");
  // The first six characters decode to a dash. Together with the remaining x41x- that looks like a
  // new escape, but it must not turn into "A".
  EXPECT_EQ(DecodeMessageIdFromFile("-x2Dx-x41x-"), "-x41x-");
  // Lower-case hex digits are accepted too, although the encoder writes upper case.
  EXPECT_EQ(DecodeMessageIdFromFile("-x2fx-"), "/");
}

}  // namespace
