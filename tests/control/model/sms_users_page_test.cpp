// The SMS Users page against a real user store in a temp data root: the legacy account's move,
// the list drawn on demand, renames and deletions with their directories and routing entries,
// names that could leave USERS, and the limit and queue keys of an apply.
#include "control/model/sms_users_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "control_test_support.h"
#include "text/password_scrambler.h"

namespace {

using control::SmsUsersPage;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Each test gets its own property sheet holding one users page, with accounts put straight into
// the page's store and results read back from the ini file and the directory tree. A test that
// needs starting settings writes them before Open(), because the page takes its values when the
// sheet is created.
class SmsUsersPageTest : public control_testing::ControlTest {
 protected:
  // Builds the page on the test's own ini file and hands it to sheet_. The returned reference is
  // valid only as long as sheet_ lives.
  SmsUsersPage& Open() {
    control::ProgramSetup setup;
    setup.parlen_ini = parlen_ini();
    auto page = std::make_unique<SmsUsersPage>(setup);
    // The pointer is taken before the move, since the unique_ptr is empty once the sheet owns the
    // page.
    SmsUsersPage* raw = page.get();
    sheet_.AddPage(std::move(page));
    sheet_.Create(0);
    return *raw;
  }
  // The record starts zeroed, so every field other than the two names is 0 or empty.
  static SMSUserRecord Record(const std::string& name, const std::string& full = "") {
    SMSUserRecord r{};
    SetRecordText(r.user_name, sizeof r.user_name, name);
    SetRecordText(r.full_name, sizeof r.full_name, full);
    return r;
  }
  // An account with its directory (holding a file) and its routing entry.
  void AddAccount(SmsUsersPage& page, const std::string& name) {
    // ASSERT macros need a void function and leave only this helper on failure; the calling test
    // goes on.
    ASSERT_TRUE(SMSAddUser(page.store(), Record(name, name + " full")));
    const std::string dir = users() + name;
    // USERS is shared, so from the second account on mkdir reports EEXIST, which is fine. The
    // account's own directory must be new.
    ASSERT_EQ(::mkdir(users().c_str(), 0770) == 0 || errno == EEXIST, true);
    ASSERT_EQ(::mkdir(dir.c_str(), 0770), 0);
    // Eight zero bytes; what counts is that the directory is not empty, so a plain rmdir could not
    // remove it and a rename can be checked by the file that travels along.
    WriteFile(dir + "/SMS.CTR", std::string(8, '\0'));
    ASSERT_TRUE(quendal::IniWriteString(parlen_ini(), "Inbound SMS Routing", name, "C:/in"));
  }
  // The trailing slash lets callers append a name directly.
  std::string users() const { return home_ / "USERS/"; }
  std::string Routing(const std::string& name) {
    return quendal::IniGetString(parlen_ini(), "Inbound SMS Routing", name, "<none>");
  }
  std::string Key(const std::string& key) {
    return quendal::IniGetString(parlen_ini(), "PARLEN", key, "<none>");
  }

  // Must stay above sheet_: members are built in declaration order, and the sheet is constructed
  // with this clock.
  control::ManualClock clock_;
  control::PropertySheet sheet_{"Title", false, clock_, prompter_};
};

TEST_F(SmsUsersPageTest, LegacyWebAccountMovesIntoAnEmptyStore) {
  WriteFile(parlen_ini(), "[PARLEN]\nWebUserName=webby\nWebPass=" +
                              ScramblePassword(GetPasswordScramblerKey(), "s3cret") + "\n");
  quendal::IniFlushCache();  // the key lookup above read the file before it was written
  SmsUsersPage& page = Open();
  ASSERT_EQ(page.row_count(), 1);
  EXPECT_EQ(page.RowText(0, SmsUsersPage::kUserNameColumn), "webby");
  EXPECT_EQ(page.RowText(0, SmsUsersPage::kFullNameColumn), "webby");
  SMSUserRecord r;
  ASSERT_TRUE(SMSFindUserRecord(page.store(), "webby", &r));
  EXPECT_EQ(GetRecordText(r.password, sizeof r.password), "s3cret");
  EXPECT_EQ(r.smpp_login_enabled, 0);
  // Both old keys go once the account is in the store.
  EXPECT_EQ(Key("WebUserName"), "<none>");
  EXPECT_EQ(Key("WebPass"), "<none>");
  EXPECT_FALSE(sheet_.apply_enabled());  // filling the page is no change
}

// An empty name counts as no legacy account, so the password key beside it is left alone too.
TEST_F(SmsUsersPageTest, WithoutLegacyNameNothingIsCreatedAndTheKeysStay) {
  WriteFile(parlen_ini(), "[PARLEN]\nWebUserName=\nWebPass=abcd\n");
  SmsUsersPage& page = Open();
  EXPECT_EQ(page.row_count(), 0);
  EXPECT_EQ(Key("WebPass"), "abcd");
}

TEST_F(SmsUsersPageTest, ListDrawsRowsInStoreOrderAndFindsByPrefix) {
  SmsUsersPage& page = Open();
  // Added out of order on purpose. Sorted without regard to case they become Alice, bob, bobby,
  // carol, as rows 0 to 3.
  for (const char* n : {"carol", "Alice", "bob", "bobby"})
    ASSERT_TRUE(SMSAddUser(page.store(), Record(n, std::string(n) + " F")));
  EXPECT_EQ(page.row_count(), 0);  // until refreshed
  page.Refresh();
  ASSERT_EQ(page.row_count(), 4);
  EXPECT_EQ(page.RowText(0, SmsUsersPage::kUserNameColumn), "Alice");
  EXPECT_EQ(page.RowText(3, SmsUsersPage::kFullNameColumn), "carol F");
  // The search ignores case and takes the first match: "BOB" fits both bob and bobby and gives row
  // 1, while "bobb" passes over bob and gives row 2.
  EXPECT_EQ(page.FindRow("BOB"), 1);
  EXPECT_EQ(page.FindRow("bobb"), 2);
  EXPECT_EQ(page.FindRow("zed"), -1);
  // A row past the end yields empty text.
  EXPECT_EQ(page.RowText(9, SmsUsersPage::kUserNameColumn), "");
}

TEST_F(SmsUsersPageTest, RenameMovesTheDirectoryAndDropsTheOldRoutingEntry) {
  SmsUsersPage& page = Open();
  AddAccount(page, "alice");
  page.Refresh();
  // Stands in for the user's typing: only the user name changes, and returning true accepts the
  // edit. The full name must therefore survive the rename.
  page.account_dialog = [](SMSUserRecord& r, UserStoreHandle*) {
    SetRecordText(r.user_name, sizeof r.user_name, "bob");
    return true;
  };
  page.Edit({0});
  ASSERT_EQ(page.row_count(), 1);
  EXPECT_EQ(page.RowText(0, SmsUsersPage::kUserNameColumn), "bob");
  EXPECT_EQ(page.RowText(0, SmsUsersPage::kFullNameColumn), "alice full");
  EXPECT_FALSE(Exists(users() + "alice"));
  EXPECT_TRUE(Exists(users() + "bob/SMS.CTR"));
  EXPECT_EQ(Routing("alice"), "<none>");
}

TEST_F(SmsUsersPageTest, ChangeOfLetterCaseAloneKeepsDirectoryAndRouting) {
  SmsUsersPage& page = Open();
  AddAccount(page, "alice");
  // Goes past the dialog, so the list needs its own Refresh() afterwards. The two names differ
  // only in case and count as the same account, so the directory keeps its old spelling.
  page.StoreEditedAccount("alice", Record("ALICE", "A"));
  page.Refresh();
  ASSERT_EQ(page.row_count(), 1);
  EXPECT_EQ(page.RowText(0, SmsUsersPage::kUserNameColumn), "ALICE");
  EXPECT_TRUE(Exists(users() + "alice/SMS.CTR"));
  EXPECT_EQ(Routing("alice"), "C:/in");
}

TEST_F(SmsUsersPageTest, DeletingSeveralAsksOnceAndRemovesEverything) {
  SmsUsersPage& page = Open();
  for (const char* n : {"ann", "ben", "cat", "dan"}) AddAccount(page, n);
  page.Refresh();
  // With no answer queued, the prompter declines and all four rows stay.
  page.Delete({0, 1, 2});  // answered No
  ASSERT_EQ(prompter_.asked.size(), 1u);
  EXPECT_EQ(prompter_.asked[0], "Delete 3 users?");
  EXPECT_EQ(page.row_count(), 4);
  prompter_.answers.push_back(control::PromptAnswer::kYes);
  // The rows are positions before anything is deleted. Applied one by one to a shrinking list, 0
  // would take ann, 1 would then take cat, and ben would be left over.
  page.Delete({0, 1, 2});
  ASSERT_EQ(page.row_count(), 1);
  EXPECT_EQ(page.RowText(0, SmsUsersPage::kUserNameColumn), "dan");
  for (const char* n : {"ann", "ben", "cat"}) {
    EXPECT_FALSE(Exists(users() + n)) << n;
    EXPECT_EQ(Routing(n), "<none>") << n;
  }
  EXPECT_TRUE(Exists(users() + "dan/SMS.CTR"));
  prompter_.answers.push_back(control::PromptAnswer::kYes);
  page.Delete({0});
  EXPECT_EQ(prompter_.asked.back(), "Delete User?");
  EXPECT_EQ(page.row_count(), 0);
}

TEST_F(SmsUsersPageTest, NamesThatLeaveUsersTouchNothingOutsideIt) {
  SmsUsersPage& page = Open();
  // What a careless path join would reach: the data root itself, a sibling, a hidden entry.
  WriteFile(home_ / "keep.txt", "data");
  ASSERT_EQ(::mkdir((home_ / "outside").c_str(), 0770), 0);
  WriteFile(home_ / "outside/file", "x");
  ASSERT_EQ(::mkdir(users().c_str(), 0770), 0);
  ASSERT_EQ(::mkdir((users() + "a").c_str(), 0770), 0);
  WriteFile(users() + "a/b", "inner");
  ASSERT_EQ(::mkdir((users() + ".x").c_str(), 0770), 0);
  // A user whose directory is a link to outside.
  ASSERT_TRUE(SMSAddUser(page.store(), Record("linked")));
  ASSERT_EQ(::symlink((home_ / "outside").c_str(), (users() + "linked").c_str()), 0);
  // Appended to USERS, ".." is the data root, "a/b" is a file inside another directory, and ".x"
  // is a hidden entry.
  for (const char* bad : {"..", "a/b", ".x"}) {
    SMSUserRecord r = Record(bad);
    // The result is deliberately open: the checks below must hold whether or not the store accepts
    // such a name.
    SMSAddUser(page.store(), r);
    page.RemoveAccount(bad);
    page.StoreEditedAccount("linked", Record("linked"));  // same name: nothing moves
  }
  // Following the link here would empty the outside directory; the file in it is checked further
  // down.
  page.RemoveAccount("linked");
  // A real directory holding a link to outside: the link goes, not what it points to.
  AddAccount(page, "holder");
  ASSERT_EQ(::symlink((home_ / "outside").c_str(), (users() + "holder/out").c_str()), 0);
  page.RemoveAccount("holder");
  EXPECT_FALSE(Exists(users() + "holder"));
  EXPECT_EQ(ReadFile(home_ / "keep.txt"), "data");
  EXPECT_EQ(ReadFile(home_ / "outside/file"), "x");
  EXPECT_EQ(ReadFile(users() + "a/b"), "inner");
  EXPECT_TRUE(Exists(users() + ".x"));
  EXPECT_FALSE(Exists(users() + "linked"));  // the link itself goes

  // Renaming onto or from an unsafe name moves nothing either.
  ASSERT_TRUE(SMSAddUser(page.store(), Record("a")));
  // Joined to USERS this would land in the data root as "moved", taking a/b with it.
  page.StoreEditedAccount("a", Record("../moved"));
  EXPECT_EQ(ReadFile(users() + "a/b"), "inner");
  EXPECT_FALSE(Exists(home_ / "moved"));
}

TEST_F(SmsUsersPageTest, UnsafeNamesAreRefusedWithAReason) {
  // The last two are a single backslash and a real tab character followed by "here".
  for (const char* bad : {"", ".", "..", ".x", "a/b", "a\\b", "tab\there"}) {
    std::string why;
    EXPECT_FALSE(control::IsSafeUserName(bad, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
  // Only a leading dot is refused, not one inside the name. A caller that doesn't need the reason
  // may pass null.
  EXPECT_TRUE(control::IsSafeUserName("bob.smith", nullptr));
}

TEST_F(SmsUsersPageTest, LimitsAndQueueFieldsShowAndApplyAsTheServicesRead) {
  WriteFile(parlen_ini(),
            "[PARLEN]\nDefaultMsgLimitPerDay=10\nDefaultMsgLimitPerMonth=300\n"
            "SeparateUserQueues=No\nUserQueueThreshold=0\n");
  SmsUsersPage& page = Open();
  // Both limits are stored, so the box starts ticked.
  EXPECT_TRUE(page.limits_enabled());
  EXPECT_EQ(page.day_limit(), "10");
  EXPECT_FALSE(page.separate_queues());
  // The threshold field follows the separate queues setting, and a stored 0 is shown as "Default".
  EXPECT_FALSE(page.threshold_enabled());
  EXPECT_EQ(page.threshold(), "Default");

  page.SetThreshold("25");
  EXPECT_FALSE(sheet_.apply_enabled());  // the threshold alone is no change
  // An emptied limit deletes its own key on apply, while the day limit keeps its 10.
  page.SetMonthLimit("");
  EXPECT_TRUE(sheet_.apply_enabled());
  // Needed for the 25 to be written: without separate queues the threshold key is removed, as the
  // end of this test shows.
  page.SetSeparateQueues(true);
  ASSERT_TRUE(sheet_.Apply());
  // Drops cached values so that the checks read what the apply put in the file.
  quendal::IniFlushCache();
  EXPECT_EQ(Key("DefaultMsgLimitPerDay"), "10");
  EXPECT_EQ(Key("DefaultMsgLimitPerMonth"), "<none>");
  EXPECT_EQ(Key("SeparateUserQueues"), "Yes");
  EXPECT_EQ(Key("UserQueueThreshold"), "25");
  EXPECT_TRUE(control::Program().changes_applied);

  // Thresholds that delete the key, and limits cleared with their box.
  for (const char* t : {"Default", "0", "abc"}) {
    // None of these is a positive number, so each ends with the key absent although separate
    // queues are still on.
    page.SetThreshold(t);
    page.SetLimitsEnabled(false);
    ASSERT_TRUE(sheet_.Apply());
    quendal::IniFlushCache();
    EXPECT_EQ(Key("UserQueueThreshold"), "<none>") << t;
    EXPECT_EQ(Key("DefaultMsgLimitPerDay"), "<none>");
  }
  page.SetSeparateQueues(false);
  // A valid number this time, yet it isn't stored because separate queues are off.
  page.SetThreshold("40");
  ASSERT_TRUE(sheet_.Apply());
  quendal::IniFlushCache();
  EXPECT_EQ(Key("SeparateUserQueues"), "No");
  EXPECT_EQ(Key("UserQueueThreshold"), "<none>");
}

TEST_F(SmsUsersPageTest, BoxShowsClearWhenOnlyOneLimitIsStored) {
  WriteFile(parlen_ini(), "[PARLEN]\nDefaultMsgLimitPerDay=5\n");
  SmsUsersPage& page = Open();
  // The box needs both limits; a day limit of 5 without a month limit leaves it clear and the
  // fields disabled.
  EXPECT_FALSE(page.limits_enabled());
  EXPECT_FALSE(page.limit_fields_enabled());
  EXPECT_TRUE(page.separate_queues());  // absent reads Yes
}

TEST_F(SmsUsersPageTest, PositiveNumbersNormalise) {
  // A null out means no positive number is found. Leading blanks and zeros are dropped, so " 007"
  // gives "7", and reading stops at the first non-digit, so "12abc" gives "12". The eleven-digit
  // value exceeds 32 bits and is refused rather than cut down.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"25", "25"},  {" 007", "7"},        {"12abc", "12"}, {"0", nullptr},
               {"", nullptr}, {"Default", nullptr}, {"-3", nullptr}, {"99999999999", nullptr}};
  for (const auto& c : cases) {
    std::optional<std::string> got = control::PositiveNumberText(c.in);
    if (c.out)
      EXPECT_EQ(got.value_or("<none>"), c.out) << c.in;
    else
      EXPECT_FALSE(got) << c.in;
  }
}

TEST_F(SmsUsersPageTest, AddAndStatsGoThroughTheirDialogs) {
  SmsUsersPage& page = Open();
  page.account_dialog = [](SMSUserRecord& r, UserStoreHandle*) {
    SetRecordText(r.user_name, sizeof r.user_name, "newbie");
    return true;
  };
  // The new row appears without a call to Refresh() from the test.
  page.Add();
  ASSERT_EQ(page.row_count(), 1);
  std::string stats_for;
  // Captures stats_for by reference, so the dialog may only be opened while this test body is
  // running.
  page.stats_dialog = [&](const std::string& user) { stats_for = user; };
  page.Stats({0});
  EXPECT_EQ(stats_for, "newbie");
  // Returning false cancels, and the store keeps its single account.
  page.account_dialog = [](SMSUserRecord&, UserStoreHandle*) { return false; };
  page.Add();
  EXPECT_EQ(page.row_count(), 1);
}

}  // namespace
