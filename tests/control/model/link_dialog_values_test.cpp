// The link dialogs' shared rules: the opening text, current values from the pending pairs before
// the section, the route list's limits, and result pairs built from differences only.
#include "control/model/link_dialog_values.h"

#include <gtest/gtest.h>

#include "control_test_support.h"
#include "quendal/sealed_secret.h"

namespace {

using control::LinkOpening;
using control::ResultPairs;
using control::RouteList;
using control::StoredKeys;
using testing_support::WriteFile;

class LinkDialogValuesTest : public control_testing::ControlTest {};

// The section holds the stored state and the opening text holds edits not yet applied.
// UserName=ann hides the stored bob, while KeepAlive has no pending pair and comes from the
// section.
TEST_F(LinkDialogValuesTest, PendingPairsWinOverTheSectionAndResultsHoldOnlyDifferences) {
  const std::string sealed = quendal::SealSecret("Abc").value();
  WriteFile(parlen_ini(), "[UCP - h:1]\r\nUserName=bob\r\nPassword=" + sealed +
                              "\r\nRoute1=44*\r\nRoute2=33*\r\nKeepAlive=30\r\n");
  quendal::IniFlushCache();
  const LinkOpening opening =
      control::ParseLinkOpening("test:UCP - h:1\tUserName=ann\tRoute2=", "UCP - ");
  EXPECT_TRUE(opening.test_mode);
  EXPECT_EQ(opening.name, "UCP - h:1");
  const StoredKeys stored(parlen_ini(), opening.name);
  // Asked for in lower case to show that key names are matched without case.
  EXPECT_EQ(control::CurrentValue(opening, stored, "username"), "ann");
  EXPECT_EQ(control::CurrentValue(opening, stored, "KeepAlive"), "30");
  EXPECT_EQ(control::CurrentPassword(opening, stored), "Abc");
  RouteList routes;
  routes.Load(opening, stored);
  EXPECT_EQ(routes.entries, std::vector<std::string>{"44*"});  // the pending empty Route2 ends it

  // Without case for plain values, with case for the password.
  ResultPairs pairs("UCP - h:1", stored);
  // BOB equals the stored bob without case and gives no pair. The empty KeepAlive differs from 30
  // and gives "KeepAlive=".
  pairs.Add("UserName", "BOB");
  pairs.Add("KeepAlive", "");
  ASSERT_TRUE(pairs.AddPassword("Abc"));
  EXPECT_EQ(pairs.text(), "UCP - h:1\tKeepAlive=");
  ASSERT_TRUE(pairs.AddPassword("ABC"));
  const std::string text = pairs.text();
  // "\tPassword=" is 10 characters long, so the sealed text starts there and runs to the end, as
  // this is the last pair. It is unsealed for the comparison.
  const std::string pair = text.substr(text.find("\tPassword=") + 10);
  EXPECT_EQ(quendal::UnsealSecret(pair).value_or(""), "ABC");
  ResultPairs route_pairs("UCP - h:1", stored);
  // The list holds just 44*, which equals the stored Route1. The stored Route2=33* has no entry
  // left, so it is cleared with an empty value.
  route_pairs.AddRoutes(routes);
  EXPECT_EQ(route_pairs.text(), "UCP - h:1\tRoute2=");

  // A new interface opens empty; a sealed pending password opens too.
  EXPECT_TRUE(control::ParseLinkOpening("", "UCP - ").name.empty());
  const LinkOpening pending =
      control::ParseLinkOpening("UCP - h:1\tPassword=" + quendal::SealSecret("x").value(), "UCP - ");
  EXPECT_EQ(control::CurrentPassword(pending, stored), "x");
}

TEST_F(LinkDialogValuesTest, RouteListSelectsDuplicatesAndStopsAtItsLimit) {
  RouteList routes;
  EXPECT_EQ(routes.Add("44*"), "");
  EXPECT_EQ(routes.Add("33*"), "");
  // A duplicate is not an error: nothing is added, and the entry already there, at index 0,
  // becomes the selected one.
  EXPECT_EQ(routes.Add("44*"), "");
  EXPECT_EQ(routes.entries.size(), 2u);
  EXPECT_EQ(routes.selected, 0);
  routes.selected = 1;
  routes.Remove();
  EXPECT_EQ(routes.entries, std::vector<std::string>{"44*"});
  EXPECT_EQ(routes.selected, 0);
  while (routes.entries.size() < RouteList::kMaxEntries) routes.entries.push_back("x");
  // The list was filled directly, since Add would have kept a single "x". A full list refuses a
  // new entry with a message and stays as it was.
  EXPECT_EQ(routes.Add("new"), "Maximum entries in list");
  EXPECT_EQ(routes.entries.size(), RouteList::kMaxEntries);

  // Zero stands for text that is no usable port: out of range, empty, signed or with letters after
  // the digits.
  for (auto [text, port] : std::vector<std::pair<std::string, unsigned>>{
           {"1", 1}, {"65535", 65535}, {"65536", 0}, {"0", 0}, {"", 0}, {"12a", 0}, {"-1", 0}})
    EXPECT_EQ(control::PortValue(text), port) << text;
}

}  // namespace
