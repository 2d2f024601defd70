// The code pages of MIME charset names, as HTTP links read them from Content-Type.
#include "text/charset.h"

#include <gtest/gtest.h>

TEST(GetCodePageForCharsetTest, NamesBlanksQuotesAndUnknown) {
  struct Case {
    const char* name;
    unsigned code_page;
  } cases[] = {
      {"utf-8", 65001},
      {"UTF-8", 65001},
      {" \"iso-8859-1\" ", 28591},
      {"Windows-1256", 1256},
      {"shift_jis", 932},
      {"ibm437", 437},
      {"", 0},
      {"utf-8x", 0},
      {"\"\"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GetCodePageForCharset(c.name), c.code_page) << c.name;
}
