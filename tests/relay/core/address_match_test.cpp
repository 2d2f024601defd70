// Number normalisation, prefix rewrites, mail address parts (checked against Python's
// email.utils) and the routing wildcard matcher.
#include "relay/core/address_match.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "relay/core/relay_core_test_support.h"

namespace {

using relay_testing::RelayHome;

// Runs the address helpers over tables of inputs and expected results, so that a rule can be
// pinned by adding a row. Helpers that depend on settings get a RelayHome first, then a [TOLVEX]
// ini written into it, and are called after that; the ini in force decides the result. The number
// functions rewrite their string argument in place, while the mail functions return new text that
// is compared with the output of a python3 child process.
TEST(AddressMatch, NumbersAndCountryCodes) {
  RelayHome home;
  struct Case {
    const char* text;
    int is_number;
    size_t digits;
    const char* country;
  };
  // The digit count includes the leading plus and stops at the first other character, so
  // "+1234abc" gives 5 though it is no number. A "/type=" suffix is accepted and left out of the
  // count. "+35" has no country because 35 needs a third digit to become a code such as 353.
  const Case cases[] = {
      {"+447700900123", 1, 13, "+44"},
      {"+3531234567", 1, 11, "+353"},
      {"+28123", 1, 6, "+28"},
      {"+1415555", 1, 8, "+1"},
      {"+7912", 1, 5, "+7"},
      {"+2991", 1, 5, "+299"},
      {"+9701", 1, 5, "+970"},
      {"+35", 1, 3, ""},
      {"+1234abc", 0, 5, "+1"},
      {"447700", 1, 6, ""},
      {"+4477/type=PLMN", 1, 5, "+44"},
      {"+", 0, 1, ""},
      {"", 0, 0, ""},
      {"bob", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsPhoneNumber(c.text), c.is_number);
    EXPECT_EQ(CountPhoneDigits(c.text), c.digits);
    EXPECT_EQ(GetCountryCodePrefix(c.text), c.country);
  }
  // The table holds 270 codes, none a prefix of another.
  int codes = 0;
  // Seven zeros of padding give the lookup enough digits for a three-digit code. A code counts
  // when it comes back whole: 44 does, while 440 yields "+44" and is not counted again.
  for (int code = 0; code < 1000; ++code) {
    std::string number = "+" + std::to_string(code) + "0000000";
    if (GetCountryCodePrefix(number) == "+" + std::to_string(code)) ++codes;
  }
  EXPECT_EQ(codes, 270);
}

TEST(AddressMatch, NormalizePhoneNumberRelativeToTheSender) {
  RelayHome home;
  struct Case {
    const char* sender;
    const char* number;
    const char* expected;
  };
  // The sender supplies the country and its dialling habits. For a +44 sender 0 becomes +44, 00
  // becomes a plus, and 1234 is too short to touch. 011 is an international prefix for a +1
  // sender, but under +44 its first 0 is a national one, giving +441144770090012. A sender without
  // a plus gives no country, so the number stays.
  const Case cases[] = {
      {"+441632960000", "07700900123", "+447700900123"},
      {"+441632960000", "447700900123", "+447700900123"},
      {"+441632960000", "0033123456789", "+33123456789"},
      {"+441632960000", "1234", "1234"},
      {"+441632960000", "+33123456789", "+33123456789"},
      {"+14155550000", "01144770090012", "+44770090012"},
      {"+441632960000", "01144770090012", "+441144770090012"},
      {"441632960000", "07700900123", "07700900123"},
      {"+991632960000", "07700900123", "+9917700900123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + " " + c.number);
    std::string number = c.number;
    NormalizePhoneNumber(c.sender, number);
    EXPECT_EQ(number, c.expected);
  }
  EXPECT_NE(home.Log().find("Normalized 07700900123 to +447700900123"), std::string::npos);
}

TEST(AddressMatch, LocalCompletionAndDnCode) {
  RelayHome home;
  home.WriteTolvexIni(
      "[TOLVEX]\r\nLocalNumberMaxLength=7\r\nCityCodeLength=3\r\nShortCodeMaxLength=4\r\n"
      "MSISDNHeaderLocalPrefix44=9\r\n");
  // Seven digits are within LocalNumberMaxLength, so the number lacks its area: +1 and the three
  // city digits 415 are taken from the sender and put before 5551234.
  std::string number = "5551234";
  NormalizePhoneNumber("+14155550000", number);
  EXPECT_EQ(number, "+14155551234");
  // A per-country national prefix.
  number = "97700900123";
  NormalizePhoneNumber("+441632960000", number);
  EXPECT_EQ(number, "+447700900123");

  home.WriteTolvexIni(
      "[TOLVEX]\r\nLocalNumberMaxLength=7\r\nLocalNumberPrefix=020\r\n"
      "MSISDNHeaderDNCode=77\r\nMSISDNHeaderDNOffsetMin=1\r\nMSISDNHeaderDNOffsetMax=1\r\n");
  // LocalNumberPrefix now fills in the area instead of the sender's digits: 020 and 7123456 make
  // 0207123456, whose leading 0 then becomes +44.
  number = "7123456";
  NormalizePhoneNumber("+441632960000", number);
  EXPECT_EQ(number, "+44207123456");
  number = "07700900123";  // the code at position 1 is removed
  // Taking 77 out of 0-77-00900123 leaves 000900123. One 0 turns into +44 and the other two stay
  // as digits, not read as an international prefix.
  NormalizePhoneNumber("+441632960000", number);
  EXPECT_EQ(number, "+4400900123");
}

TEST(AddressMatch, RecipientPrefixConvertAppliesTheFirstMatchingRule) {
  RelayHome home;
  // The list covers a space after a comma, an empty replacement that just strips the prefix, and
  // an entry without a colon, which is passed over. 9012 meets 9 before 90 and becomes 012, which
  // the 0 rule does not rewrite again.
  home.WriteTolvexIni("[TOLVEX]\r\nMSISDNRecipientPrefixConvert=0:+44, 9:,bad,90:x\r\n");
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"0770", "+44770"}, {"9123", "123"}, {"9012", "012"}, {"5", "5"}, {"", ""}};
  for (const Case& c : cases) {
    std::string number = c.in;
    ApplyRecipientPrefixConvert(number);
    EXPECT_EQ(number, c.out) << c.in;
  }
}

TEST(AddressMatch, CheckPatternMatchCases) {
  struct Case {
    const char* pattern;
    const char* text;
    int match;
  };
  // A star needs at least one character, so "+44*" rejects "+44", and a question mark stands for
  // exactly one. A star is not stretched to a later match: "+44*1" fails on "+4412341" although
  // that text ends in 1.
  const Case cases[] = {
      {"+44*", "+447700", 1}, {"+44*", "+44", 0},       {"*12", "1212", 0},
      {"4?12", "4512", 1},    {"*12", "4512", 1},       {"abc", "ABC", 0},
      {"*", "x", 1},          {"+4420*", "+442071", 1}, {"*@b.com", "a@b.com", 1},
      {"a*c*e", "abcde", 1},  {"a?", "a", 0},           {"", "", 1},
      {"4?12", "412", 0},     {"+44*1", "+4412341", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckPatternMatch(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

// The forms a mail header carries, compared with what Python's parser makes of them.
TEST(AddressMatch, MailAddressPartsAgreeWithPython) {
  const char* forms[] = {
      "\"Joe Q. Public\" <john.q.public@example.com>",
      "Joe Public <joe@example.com>",
      "joe@example.com (Joe Public)",
      "<joe@example.com>",
      "joe@example.com",
      "\"joe@example.com\"",
      "(Mary) mary@x.example",
  };
  // One Python run parses every form (each an argument of its own; no shell sees them) and
  // writes name and address of each, NUL-separated.
  std::string script =
      "import sys, email.utils\n"
      "for f in sys.argv[1:]:\n"
      "  n, a = email.utils.parseaddr(f)\n"
      "  sys.stdout.write(n + '\\0' + a + '\\0')";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The pointers refer into script and forms, which must stay alive until the exec; the closing
  // null ends the list for execvp.
  std::vector<const char*> argv = {"python3", "-c", script.c_str()};
  for (const char* form : forms) argv.push_back(form);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execvp("python3", const_cast<char* const*>(argv.data()));
    // Reached when python3 cannot be started. _exit skips the test program's own exit handling in
    // the forked copy, and 127 makes the status check in the parent fail.
    _exit(127);
  }
  // While the parent holds a write end, its read loop would not see end of file.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, since a child blocked on a full pipe would not exit.
  waitpid(pid, &status, 0);
  ASSERT_EQ(status, 0);
  std::vector<std::string> parts;
  // A NUL ends each part, so empty names survive as empty strings. Seven forms give 14 parts, with
  // form i's name at 2i and its address at 2i + 1.
  for (size_t pos = 0, nul; (nul = out.find('\0', pos)) != std::string::npos; pos = nul + 1)
    parts.push_back(out.substr(pos, nul - pos));
  ASSERT_EQ(parts.size(), 2 * std::size(forms));
  for (size_t i = 0; i < std::size(forms); ++i) {
    SCOPED_TRACE(forms[i]);
    EXPECT_EQ(ExtractEMailAddress(forms[i]), parts[2 * i + 1]);
    // Python finds no display name in a bare address; ours is then the text itself.
    if (!parts[2 * i].empty()) {
      EXPECT_EQ(ExtractDisplayName(forms[i]), parts[2 * i]);
    }
  }
  EXPECT_EQ(ExtractDisplayName("<joe@example.com>"), "");
  // Escaped quotes around the address are stripped and the text after the line break is ignored.
  EXPECT_EQ(ExtractEMailAddress("\"\\\"joe@example.com\\\"\"\r\nmore"), "joe@example.com");
  EXPECT_EQ(ExtractEMailAddress(std::string(300, 'a')).size(), 250u);
}

TEST(AddressMatch, PreferredSendersAndHomeCountry) {
  RelayHome home;
  home.WriteTolvexIni("[TOLVEX]\r\nMSISDNHeaderDefaultCountryCode=++44\r\n");
  // Senders and routes are compared without regard to case. An empty route argument accepts
  // whichever route the sender has, a given one must agree with it, and a null result pointer is
  // allowed.
  SetPreferredSenderTable({{"+4411", "R1"}, {"Shop@Example.com", "R2"}});
  std::string route;
  EXPECT_EQ(FindPreferredSenderRoute("shop@example.com", "", &route), 1);
  EXPECT_EQ(route, "R2");
  EXPECT_EQ(FindPreferredSenderRoute("+4411", "r1", nullptr), 1);
  EXPECT_EQ(FindPreferredSenderRoute("+4411", "R2", nullptr), 0);
  EXPECT_EQ(FindPreferredSenderRoute("", "", nullptr), 0);
  SetPreferredSenderTable({});
  EXPECT_EQ(FindPreferredSenderRoute("+4411", "", nullptr), 0);

  // The doubled plus in the ini still means +44. Home numbers get 0 in place of the code; foreign
  // ones come back unchanged.
  EXPECT_EQ(IsLocalCountryNumber("+447700900123"), 1);
  EXPECT_EQ(IsLocalCountryNumber("+337700900123"), 0);
  EXPECT_EQ(MakeLocalNumber("+447700900123"), "07700900123");
  EXPECT_EQ(MakeLocalNumber("+337700900123"), "+337700900123");
}

}  // namespace
