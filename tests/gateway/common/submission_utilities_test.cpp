// Recipient normalisation and distribution lists, validity periods, address lists, the comma
// list, form parameters and the small XML scanner.
#include "gateway/common/submission_utilities.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "http/http_client.h"
#include "runtime/settings_record.h"
#include "support/test_support.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// Settings() is one record shared by the whole process, so it is copied before each test and put
// back afterwards. Without this, the allow_alpha_recip switch set below would still be on for
// later tests.
class SubmissionUtilities : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Settings(); }
  void TearDown() override { Settings() = saved_; }
  GatewaySettings saved_;
};

TEST_F(SubmissionUtilities, NormalisePhoneNumber) {
  struct Case {
    const char* in;
    const char* suffix_before;
    const char* out;
    const char* suffix_after;
  };
  // Digits and a leading plus are kept, and the text after the last colon becomes the suffix: "+44
  // 77-01:5" gives "+447701" and "5", while "1:2:3" gives "12" and "3". A suffix the caller has
  // already filled is not overwritten, as the "kept" row shows.
  const Case cases[] = {
      {"+1 (2) 3", "", "+123", ""},
      {"123:abc", "", "123", "abc"},
      {"123:abc", "kept", "123", "kept"},
      {"+44 77-01:5", "", "+447701", "5"},
      {"Shop", "", "", ""},
      {"1:2:3", "", "12", "3"},
      {"+", "", "+", ""},
  };
  for (const Case& c : cases) {
    std::string number = c.in;
    std::string suffix = c.suffix_before;
    NormalisePhoneNumber(number, &suffix);
    EXPECT_EQ(number, c.out) << c.in;
    EXPECT_EQ(suffix, c.suffix_after) << c.in;
  }
  std::string no_suffix = "12:34";
  NormalisePhoneNumber(no_suffix, nullptr);
  EXPECT_EQ(no_suffix, "12");
  // With alphanumeric recipients allowed, a text with letters comes back untouched, its blank and
  // its colon part included.
  Settings().allow_alpha_recip = true;
  std::string alpha = "Shop:1 x";
  NormalisePhoneNumber(alpha, nullptr);
  EXPECT_EQ(alpha, "Shop:1 x");
}

TEST_F(SubmissionUtilities, ExpandDistributionLists) {
  TempDir home;
  ScopedEnv env("ZORVAT_HOME", home.path());
  std::filesystem::create_directories(home.path() + "/DLists/bob");
  // The byte order mark is skipped, each line counts only up to its first blank, so "+44 (1) 1
  // first" yields "+44", and the empty line adds nothing.
  WriteFile(home / "DLists/sales.TXT",
            "\xEF\xBB\xBF+44 (1) 1 first\r\n10.0.0.5 gateway\r\n\r\n222\r\n");
  WriteFile(home / "DLists/bob/sales.TXT", "999\r\n");
  WriteFile(home / "secret.TXT", "555\r\n");

  StringList list;
  std::string port;
  // Commas, semicolons and blanks all separate entries, and empty entries between them vanish.
  // "sales" is replaced by the lines of its file, and the "9200" after the colon goes to port.
  ExpandDistributionLists("", "sales, +441;;4477:9200 ", list, &port);
  EXPECT_EQ(list, (StringList{"+44", "10.0.0.5", "222", "+441", "4477"}));
  EXPECT_EQ(port, "9200");

  // The account's own lists replace the shared ones; names cannot climb out of DLists.
  list.clear();
  ExpandDistributionLists("bob", "sales ../secret", list, nullptr);
  EXPECT_EQ(list, (StringList{"999"}));
  list.clear();
  ExpandDistributionLists("", "../secret", list, nullptr);
  EXPECT_TRUE(list.empty());
  list.clear();
  // An unsafe account name gives an empty result; it does not fall back to the shared "sales"
  // list.
  ExpandDistributionLists("../DLists", "sales", list, nullptr);
  EXPECT_TRUE(list.empty());
  list.clear();
  // A single entry is cut to 100 characters, here from 150 digits.
  ExpandDistributionLists("", std::string(150, '7'), list, nullptr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].size(), 100u);
}

TEST_F(SubmissionUtilities, SafeDirectoryNames) {
  // Two dots are refused even inside a name, as in "x..y", and so are both kinds of slash and
  // control characters up to 0x7F. A single dot, as in "a.b", is fine.
  for (const char* bad : {"", "a/b", "a\\b", "..", "x..y", "a\nb", "a\x7F"}) {
    EXPECT_FALSE(IsSafeDirectoryName(bad)) << bad;
  }
  for (const char* good : {"bob", "Alice Smith", "~SMSIN", "~SMSIN::ext", "a.b"}) {
    EXPECT_TRUE(IsSafeDirectoryName(good)) << good;
  }
}

TEST_F(SubmissionUtilities, ParseValidityPeriod) {
  struct Case {
    const char* text;
    bool ok;
    int d, h, m;
  };
  const Case cases[] = {
      {"3d", true, 3, 0, 0},  {"12H", true, 0, 12, 0}, {"  30m", true, 0, 0, 30},
      {"0d", false, 0, 0, 0}, {"5x", false, 0, 0, 0},  {"5", false, 0, 0, 0},
      {"d5", false, 0, 0, 0}, {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Starting at -1 proves that a refused text also sets all three outputs to 0.
    int d = -1, h = -1, m = -1;
    EXPECT_EQ(ParseValidityPeriod(c.text, &d, &h, &m), c.ok) << c.text;
    EXPECT_EQ(d, c.d) << c.text;
    EXPECT_EQ(h, c.h) << c.text;
    EXPECT_EQ(m, c.m) << c.text;
  }
}

TEST_F(SubmissionUtilities, AddressAndCommaLists) {
  EXPECT_TRUE(IsAddressInList("192.168.1.7", "10.*.*.*; 192.168.1.*"));
  EXPECT_TRUE(IsAddressInList("192.168.1.7", "10.*.*.*;;192.168.1.*"));
  EXPECT_FALSE(IsAddressInList("192.168.1.7", "10.*.*.*"));
  // A list that holds nothing but separators counts as an empty list, and an empty list matches
  // every address.
  EXPECT_TRUE(IsAddressInList("192.168.1.7", ",,,"));
  EXPECT_TRUE(IsAddressInList("192.168.1.7", ""));
  EXPECT_FALSE(IsAddressInList("192.168.1.7", "192.168.1.70"));

  // A blank before an entry is ignored but one after it is not, so "abc " fails here while the
  // next line matches.
  EXPECT_FALSE(IsInCommaList("Abc", "x, abc ,y"));
  EXPECT_TRUE(IsInCommaList("Abc", "x, abc,y"));
  EXPECT_TRUE(IsInCommaList("111", "111"));
  EXPECT_FALSE(IsInCommaList("11", "111,222"));
}

TEST_F(SubmissionUtilities, FormParametersAreEscapedLines) {
  std::string content;
  // Values are URL-decoded and their line breaks written as a visible \r\n, so each parameter
  // stays on one line. The %01 is dropped, and the empty and the absent parameter write no line.
  // The result equals the four names asked for, not the two lines written.
  size_t n = WriteFormParametersToFile(
      content, "GET /?A=1%0D%0AB=2&Empty=&C=x%01y HTTP/1.1\r\n\r\n", {"A", "Empty", "C", "D"});
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(content, "A=1\\r\\nB=2\r\nC=xy\r\n");
}

TEST_F(SubmissionUtilities, AddressBookOrders) {
  EXPECT_EQ(CompareNamesNoCase("abc", "ABC"), 0);
  EXPECT_LT(CompareNamesNoCase("abc", "abd"), 0);
  EXPECT_GT(CompareNamesNoCase("abcd", "ABC"), 0);
  // The number and any dash before the name are ignored: "Anna" sorts before "bob" although 999 is
  // larger than 111. An entry without a name, like "999" below, sorts first.
  EXPECT_LT(CompareByNamePart("999 - Anna", "111 bob"), 0);
  EXPECT_EQ(CompareByNamePart("999   -  anna", "111 Anna"), 0);
  EXPECT_LT(CompareByNamePart("999", "111 a"), 0);
}

}  // namespace
