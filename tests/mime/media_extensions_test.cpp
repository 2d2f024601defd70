// The one extension table: every listed type has its extension, only five are fixed.
#include "mime/media_extensions.h"

#include <gtest/gtest.h>

namespace mime {
namespace {

TEST(MediaExtensions, ListedAndFixedTypes) {
  struct Case {
    std::string_view type;
    std::string_view listed;
    std::string_view fixed;
  };
  const Case cases[] = {
      {"image/jpeg", ".jpg", ".jpg"},
      {"IMAGE/JPEG", ".jpg", ".jpg"},
      {"image/jpg", ".jpg", ""},
      {"application/smil", ".smil", ".smil"},
      {"image/vnd.wap.wbmp", ".wbmp", ".wbmp"},
      {"text/plain", ".txt", ".txt"},
      {"audio/amr", ".amr", ""},
      {"text/html", ".html", ""},
      {"image/jpeg; q=1", "", ""},
      {"x-none/at-all", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MediaTypeExtension(c.type), c.listed) << c.type;
    EXPECT_EQ(FixedMediaTypeExtension(c.type), c.fixed) << c.type;
  }
}

}  // namespace
}  // namespace mime
