// The /ADMIN/SMSUSERS pages through the real web listener on 127.0.0.1: saving, renaming,
// credits, deleting with its password rule, the groups of a long list and escaping.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "gateway/common/quotas_credits.h"
#include "gateway/web/web_request_internal.h"
#include "gateway/web/web_server_test_support.h"
#include "http/request_parameters.h"
#include "quendal/user_store.h"
#include "text/password_scrambler.h"
#include "text/text_encodings.h"

namespace {

using namespace web_server_testing;
namespace fs = std::filesystem;

// Each test seeds the user store, the INI file and the USERS directories, posts a form to the
// running listener as the administrator, then checks both the returned page and what was stored.
// The templates are cut down to their placeholders, so whole bodies can be compared and the first
// word tells which page came back: list, edit or delete. Seeding and checking go straight to the
// store and the INI file rather than through the pages, so a wrong page cannot hide a wrong
// record.
std::string BasicAuth(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + Base64Encode(user + ":" + password) + "\r\n";
}

class AdminAccountPages : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    const std::string admin = Home() + "prog/WEBADMIN/";
    fs::create_directories(admin);
    // The marker lines vanish from the output: without an error the page has no ERR line at all. A
    // line with a list placeholder is repeated for each entry, and the chosen entry's OPTION gains
    // SELECTED although the template does not mention it.
    WriteFile(admin + "SMSUSERS.HTM",
              "list @@QuitURL@@\r\n@@BeginIfError@@\r\nERR @@ErrorMessage@@\r\n@@EndIfError@@\r\n"
              "G <OPTION VALUE=\"@@SMSUserGroupTop@@\">@@SMSUserGroupText@@\r\n"
              "U <OPTION>@@DefinedSMSUsers@@\r\n");
    WriteFile(admin + "NEWSMSUSER.HTM",
              "edit old=@@OldUserName@@ new=@@NewUserName@@ pw=@@Password@@ full=@@FullName@@\r\n"
              "web=@@CheckedIfEnableWebLogin@@ credit=@@CheckedIfEnableCreditBalance@@ "
              "balance=@@CreditBalance@@ recip=@@RecipientAddresses@@\r\n"
              "@@BeginIfError@@\r\nERR @@ErrorMessage@@\r\n@@EndIfError@@\r\n"
              "@@BeginIfMessageLimitEnabled@@\r\nlimits @@MessageLimitPerDay@@/"
              "@@MessageLimitPerMonth@@ @@CheckedIfMessageLimitDefault@@\r\n"
              "@@EndIfMessageLimitEnabled@@\r\n"
              "@@BeginIfUserStats@@\r\nS @@UserStatsEntry@@\r\n@@EndIfUserStats@@\r\n");
    WriteFile(admin + "DELSMSUSER.HTM", "delete\r\nD @@SMSUsersToDelete@@\r\n");
    SetAdminIni("");
  }
  // Each call replaces the earlier settings, which the edit test uses to drop a default limit and
  // the modify password. Keys need their own line ends, since they are joined as given.
  void SetAdminIni(const std::string& keys, const std::string& sections = "") {
    SetIni("AdminUser=admin\r\nAdminPassword=" + Scrambled("pw") + "\r\n" + keys, sections);
  }
  // The INI holds passwords scrambled with the gateway's key, while the requests carry them in
  // clear inside the Basic header.
  static std::string Scrambled(const std::string& clear) {
    return ScramblePassword(GetPasswordScramblerKey(), clear);
  }
  // POSTs the form (name, value pairs, values encoded here) to /ADMIN/SMSUSERS.
  HttpReply Post(const std::vector<std::pair<std::string, std::string>>& fields,
                 const std::string& password = "pw") {
    std::string form;
    // Pairs in a vector keep their order and may repeat a name, which is how the delete test sends
    // several accounts in one form.
    for (const auto& [name, value] : fields) {
      if (!form.empty()) form += "&";
      form += name + "=" + UrlEncodeValue(value);
    }
    // Each call has its own connection and changes no member, so the concurrency test can run it
    // from several threads.
    Client client(port_);
    client.Send("POST /ADMIN/SMSUSERS HTTP/1.0\r\n" + BasicAuth("admin", password) +
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(form.size()) + "\r\n\r\n" + form);
    return client.Read();
  }
  static void AddAccount(const std::string& name, const std::string& password,
                         const std::string& full_name = "") {
    UserStoreHandle* store = nullptr;
    // ASSERT macros need a function returning void, and a failure leaves only this helper; the
    // calling test goes on.
    ASSERT_TRUE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite));
    // Value-initialised, so fields not set below are zero: web login is not disabled and no
    // message limits are stored.
    SMSUserRecord record{};
    SetRecordText(record.user_name, sizeof record.user_name, name);
    SetRecordText(record.password, sizeof record.password, password);
    SetRecordText(record.full_name, sizeof record.full_name, full_name);
    record.reserved_214[0] = 0x5A;  // bytes the pages do not use must survive a save
    ASSERT_TRUE(SMSAddUser(store, record));
    SMSCloseUserFile(store);
  }
  static bool FindAccount(const std::string& name, SMSUserRecord* record) {
    UserStoreHandle* store = nullptr;
    // A store that cannot be opened gives the same false as a missing account.
    if (!SMSOpenUserFile(&store, kUserStoreRead)) return false;
    bool found = SMSFindUserRecord(store, name, record) != 0;
    SMSCloseUserFile(store);
    return found;
  }
  std::string Ini(const std::string& section, const std::string& key) {
    // The flush makes the lookup see what the page wrote to the file, and the default text tells a
    // missing key from an empty value.
    SMSIniFlushCache();
    return SMSIniGetProfileString(section, key, "<none>");
  }
};

TEST_F(AdminAccountPages, RenameMovesTheDirectoryAndTheRoutingEntry) {
  AddAccount("alice", "secret", "Alice A");
  fs::create_directories(Home() + "USERS/alice");
  WriteFile(Home() + "USERS/alice/2026.QTA", "x");
  SetAdminIni("", "[Inbound SMS Routing]\r\nalice=111\r\n");
  // A filled OldUserName that differs from NewUserName makes the save a rename. Both password
  // fields are empty, which must keep the stored password, and the two recipient lines must end up
  // as one comma-separated entry.
  HttpReply reply = Post({{"SaveSMSUser", "Save"},
                          {"OldUserName", "alice"},
                          {"NewUserName", "bob"},
                          {"Password", ""},
                          {"ConfirmPassword", ""},
                          {"FullName", "Bob B"},
                          {"EnableWebLogin", "Yes"},
                          {"RecipientAddresses", "111\r\n222"}});
  // Comparing the whole body also shows that no error line was printed and that the account is
  // selected under its new name.
  EXPECT_EQ(reply.body,
            "list /ADMIN\r\nG <OPTION SELECTED VALUE=\"0\">All Users\r\n"
            "U <OPTION SELECTED>bob - Bob B\r\n");
  EXPECT_TRUE(fs::exists(Home() + "USERS/bob/2026.QTA"));
  EXPECT_FALSE(fs::exists(Home() + "USERS/alice"));
  EXPECT_EQ(Ini("Inbound SMS Routing", "alice"), "<none>");
  EXPECT_EQ(Ini("Inbound SMS Routing", "bob"), "111,222");
  SMSUserRecord record{};
  EXPECT_FALSE(FindAccount("alice", &record));
  ASSERT_TRUE(FindAccount("bob", &record));
  EXPECT_EQ(GetRecordText(record.password, sizeof record.password), "secret");
  // The record stores the opposite of the form field: EnableWebLogin=Yes becomes 0 here.
  EXPECT_EQ(record.web_login_disabled, 0);
  EXPECT_EQ(record.reserved_214[0], 0x5A);
}

// The cases share one store with the account "taken" in it. TAKEN is refused because names are
// compared without regard to case, and the confirmation "A" matches "a" for the same reason.
TEST_F(AdminAccountPages, SaveRules) {
  AddAccount("taken", "x");
  struct Case {
    const char* what;
    std::string new_name;
    std::string password;
    std::string confirm;
    std::string error;  // empty: saved
  } cases[] = {
      {"no name", "", "a", "a", "User name is required"},
      {"confirmation differs", "n1", "a", "b", "Password fields do not match"},
      {"name in use", "TAKEN", "a", "a", "User Name already defined"},
      {"climbing name", "../evil", "a", "a", "User name ../evil is not allowed"},
      {"leading dot", ".evil", "a", "a", "User name .evil is not allowed"},
      {"case of the confirmation ignored", "n2", "a", "A", ""},
  };
  for (const Case& c : cases) {
    HttpReply reply = Post({{"SaveSMSUser", "Save"},
                            {"NewUserName", c.new_name},
                            {"Password", c.password},
                            {"ConfirmPassword", c.confirm},
                            {"FullName", "F"}});
    SMSUserRecord record{};
    if (c.error.empty()) {
      EXPECT_EQ(reply.body.rfind("list", 0), 0u) << c.what << reply.body;
      EXPECT_TRUE(FindAccount(c.new_name, &record)) << c.what;
    } else {
      // A refused save returns to the edit page with the posted name and full name kept and the
      // password blank; old= is empty because no existing account was being edited.
      EXPECT_EQ(reply.body.rfind("edit old= new=" + HtmlEscape(c.new_name) + " pw= full=F", 0), 0u)
          << c.what << reply.body;
      EXPECT_NE(reply.body.find("ERR " + HtmlEscape(c.error)), std::string::npos)
          << c.what << reply.body;
    }
  }
  // Joined to the USERS directory, ../evil would end up directly under the home directory, so that
  // is where a stray directory would show.
  EXPECT_FALSE(fs::exists(Home() + "evil"));
  SMSUserRecord record{};
  ASSERT_TRUE(FindAccount("taken", &record));
  // Still "x", not the "a" posted with TAKEN, so the refused save did not overwrite the account.
  EXPECT_EQ(GetRecordText(record.password, sizeof record.password), "x");
}

// Saves of one new name at once: one is stored, every other is told the name is taken, and the
// stored account is the one whose save was answered as done. A rename onto a taken name keeps
// both accounts.
TEST_F(AdminAccountPages, ConcurrentSavesOfOneNewNameStoreOne) {
  // A name can be won only once, so each round uses a fresh one; several rounds give the saves
  // more chances to overlap.
  constexpr int kRounds = 5;
  constexpr int kSavers = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "racer" + std::to_string(round);
    // Sized before the threads start, so each writes only its own element and needs no lock; the
    // bodies are read after the joins.
    std::vector<std::string> bodies(kSavers);
    std::vector<std::thread> savers;
    for (int i = 0; i < kSavers; ++i) {
      // The index is captured by value because the loop changes it while the threads run; what is
      // captured by reference outlives the joins.
      savers.emplace_back([&, i] {
        bodies[i] = Post({{"SaveSMSUser", "Save"},
                          {"NewUserName", name},
                          {"Password", "p" + std::to_string(i)},
                          {"ConfirmPassword", "p" + std::to_string(i)},
                          {"FullName", "F" + std::to_string(i)}})
                        .body;
      });
    }
    for (std::thread& t : savers) t.join();
    int saved = -1;
    for (int i = 0; i < kSavers; ++i) {
      if (bodies[i].rfind("list", 0) == 0) {
        EXPECT_EQ(saved, -1) << "two saves answered as done";
        saved = i;
      } else {
        EXPECT_NE(bodies[i].find("ERR User Name already defined"), std::string::npos) << bodies[i];
      }
    }
    ASSERT_NE(saved, -1);
    SMSUserRecord record{};
    ASSERT_TRUE(FindAccount(name, &record));
    // The full name carries the saver's number: if saver 3 got the list page, the record must read
    // F3. Anything else would mean that another save overwrote it.
    EXPECT_EQ(GetRecordText(record.full_name, sizeof record.full_name),
              "F" + std::to_string(saved));
  }

  AddAccount("keeper", "k", "Keeper");
  AddAccount("mover", "m", "Mover");
  // KEEPER differs from the existing keeper only in case, so the rename must fail and leave both
  // records as they were.
  HttpReply reply = Post({{"SaveSMSUser", "Save"},
                          {"OldUserName", "mover"},
                          {"NewUserName", "KEEPER"},
                          {"Password", ""},
                          {"ConfirmPassword", ""},
                          {"FullName", "Moved"}});
  EXPECT_NE(reply.body.find("ERR User Name already defined"), std::string::npos) << reply.body;
  SMSUserRecord record{};
  ASSERT_TRUE(FindAccount("mover", &record));
  EXPECT_EQ(GetRecordText(record.full_name, sizeof record.full_name), "Mover");
  ASSERT_TRUE(FindAccount("keeper", &record));
  EXPECT_EQ(GetRecordText(record.full_name, sizeof record.full_name), "Keeper");
}

TEST_F(AdminAccountPages, CreditsAreAddedOnlyWhenGiven) {
  // The steps below reach into this list by position: 4 is EnableCreditBalance and 5 is
  // CreditsToAdd, so the order matters.
  std::vector<std::pair<std::string, std::string>> form = {
      {"SaveSMSUser", "Save"},  {"NewUserName", "c1"},          {"Password", "p"},
      {"ConfirmPassword", "p"}, {"EnableCreditBalance", "Yes"}, {"CreditsToAdd", "2.5"}};
  HttpReply reply = Post(form);
  EXPECT_NE(reply.body.find("credit=CHECKED balance=2.5"), std::string::npos) << reply.body;
  // The error slot also carries notices: a save that adds credits succeeds but returns to the edit
  // page with this text instead of the list.
  EXPECT_NE(reply.body.find("ERR Credits Updated"), std::string::npos) << reply.body;
  // Balances are kept in thousandths, so 2.5 credits read back as 2500; an amount of 0 with the
  // check-only mode just reads the balance.
  EXPECT_EQ(AdjustUserCreditBalance("c1", nullptr, 0, kCreditCheckOnly), 2500);
  form[5].second = "";
  // Without the old name the second post would count as a new account and be refused because c1
  // exists.
  form.push_back({"OldUserName", "c1"});
  reply = Post(form);
  EXPECT_EQ(reply.body.rfind("list", 0), 0u) << reply.body;
  EXPECT_EQ(AdjustUserCreditBalance("c1", nullptr, 0, kCreditCheckOnly), 2500);
  // Switching the balance off removes the credit file.
  form.erase(form.begin() + 4);
  // Browsers do not send an unticked checkbox, so leaving the field out is how the form says
  // "off".
  reply = Post(form);
  EXPECT_FALSE(IsUserCreditEnabled("c1"));
}

TEST_F(AdminAccountPages, DeleteNeedsTheDeletePasswordWhenSet) {
  AddAccount("d1", "x", "Dee One");
  AddAccount("d2", "x");
  // The nested directory means that removing the account has to delete a tree, not just an empty
  // directory.
  fs::create_directories(Home() + "USERS/d1/Q");
  SetAdminIni("AdminPasswordDelete=" + Scrambled("del") + "\r\n",
              "[Inbound SMS Routing]\r\nd1=5\r\n");
  // The first step only asks for confirmation. List entries have the form "name - full name", and
  // the confirmation page shows just the name.
  HttpReply reply = Post(
      {{"DeleteSMSUser", "Delete"}, {"DefinedSMSUsers", "d1 - Dee One"}, {"DefinedSMSUsers", "d2"}},
      "del");
  EXPECT_EQ(reply.body, "delete\r\nD d1\r\nD d2\r\n");
  // Sent with the ordinary admin password: once a delete password is set, this is refused under a
  // realm of its own and d1 must survive.
  reply = Post({{"ConfirmDeleteSMSUser", "Yes"}, {"SMSUsersToDelete", "d1"}});
  EXPECT_EQ(reply.header,
            "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=\"DaviziVOV "
            "Administration Delete User\"\r\n\r\n");
  SMSUserRecord record{};
  EXPECT_TRUE(FindAccount("d1", &record));
  // Both entry forms are accepted here, with and without the full name. The last entry, joined to
  // the USERS directory, would name that directory itself, which must still exist afterwards.
  reply = Post({{"ConfirmDeleteSMSUser", "Yes"},
                {"SMSUsersToDelete", "d1 - Dee One"},
                {"SMSUsersToDelete", "d2"},
                {"SMSUsersToDelete", "../USERS"}},
               "del");
  // With no account left, the list has no U line and only the "All Users" group.
  EXPECT_EQ(reply.body, "list /ADMIN\r\nG <OPTION SELECTED VALUE=\"0\">All Users\r\n");
  EXPECT_FALSE(FindAccount("d1", &record));
  EXPECT_FALSE(FindAccount("d2", &record));
  EXPECT_FALSE(fs::exists(Home() + "USERS/d1"));
  EXPECT_TRUE(fs::exists(Home() + "USERS"));
  EXPECT_EQ(Ini("Inbound SMS Routing", "d1"), "<none>");
}

TEST_F(AdminAccountPages, EditPageShowsTheRecordEscaped) {
  AddAccount("e1", "hidden", "<b>&Co</b>");
  SetAdminIni("AdminPasswordModify=" + Scrambled("mod") +
                  "\r\nDefaultMsgLimitPerDay=10\r\nDefaultMsgLimitPerMonth=100\r\n",
              "[Inbound SMS Routing]\r\ne1=77\r\n");
  fs::create_directories(Home() + "USERS/e1");
  // One four-byte counter per day, lowest byte first. January takes slots 0 to 30, so 2 February
  // is slot 31 + 1 = 32 and starts at byte 128.
  std::string counts(366 * 4, '\0');
  counts[0] = 3;             // 1 January
  counts[(31 + 1) * 4] = 2;  // 2 February
  WriteFile(Home() + "USERS/e1/2024.QTA", counts);
  // Sent with the ordinary password first, which the modify password overrules. The text after the
  // dash is not the real full name, yet the account is still found by e1.
  HttpReply reply = Post({{"EditSMSUser", "Edit"}, {"DefinedSMSUsers", "e1 - whatever"}});
  EXPECT_EQ(reply.status, 401);
  reply = Post({{"EditSMSUser", "Edit"}, {"DefinedSMSUsers", "e1 - whatever"}}, "mod");
  // The record has no limits of its own, so the defaults 10 and 100 appear with the default box
  // ticked. Only days with messages are listed, and each month's total follows its days.
  EXPECT_EQ(reply.body,
            "edit old=e1 new=e1 pw= full=&lt;b&gt;&amp;Co&lt;/b&gt;\r\n"
            "web=CHECKED credit= balance=unlimited recip=77\r\n"
            "limits 10/100 CHECKED\r\n"
            "S January 1, 2024 -- 3 messages\r\nS TOTAL - January 2024 -- 3 messages\r\n"
            "S February 2, 2024 -- 2 messages\r\nS TOTAL - February 2024 -- 2 messages\r\n");
  EXPECT_EQ(reply.body.find("hidden"), std::string::npos);

  // One default missing: no limit fields, and the limits are saved as posted.
  SetAdminIni("DefaultMsgLimitPerDay=10\r\n");
  // The modify password is gone from the INI as well, so the ordinary one opens the page; a new
  // account starts with both boxes ticked.
  reply = Post({{"CreateSMSUser", "New"}});
  EXPECT_EQ(reply.body,
            "edit old= new= pw= full=\r\nweb=CHECKED credit=CHECKED balance=unlimited recip=\r\n");
  Post({{"SaveSMSUser", "Save"},
        {"NewUserName", "e2"},
        {"MessageLimitPerDay", "7"},
        {"MessageLimitPerMonth", "70"}});
  SMSUserRecord record{};
  ASSERT_TRUE(FindAccount("e2", &record));
  const uint32_t day = record.limit_per_day;
  const uint32_t month = record.limit_per_month;
  EXPECT_EQ(day, 7u);
  EXPECT_EQ(month, 70u);
}

TEST_F(AdminAccountPages, LongListsComeInGroupsOfAThousand) {
  UserStoreHandle* store = nullptr;
  // One handle serves all 2500 additions instead of reopening the store for each account.
  ASSERT_TRUE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite));
  for (int i = 0; i < 2500; ++i) {
    SMSUserRecord record{};
    char name[16];
    // Zero padding makes name order equal number order, so u0999 comes right before u1000 and the
    // group borders are predictable.
    std::snprintf(name, sizeof name, "u%04d", i);
    SetRecordText(record.user_name, sizeof record.user_name, name);
    ASSERT_TRUE(SMSAddUser(store, record));
  }
  SMSCloseUserFile(store);
  // A group is named by the position of its first account, so 2000 asks for the last, partly
  // filled group.
  HttpReply reply = Post({{"SMSUserGroup", "2000"}});
  const std::string& body = reply.body;
  EXPECT_NE(body.find("G <OPTION VALUE=\"0\">User u0000 - u0999\r\n"
                      "G <OPTION VALUE=\"1000\">User u1000 - u1999\r\n"
                      "G <OPTION SELECTED VALUE=\"2000\">User u2000 - u2499\r\n"),
            std::string::npos)
      << body.substr(0, 400);
  size_t users = 0;
  // Each search starts one character past the last hit, so no option is counted twice. No account
  // is selected here; a selected one would read OPTION SELECTED and be missed.
  for (size_t at = body.find("U <OPTION>"); at != std::string::npos;
       at = body.find("U <OPTION>", at + 1)) {
    ++users;
  }
  // 2500 accounts less the 2000 in the first two groups leave 500.
  EXPECT_EQ(users, 500u);
  EXPECT_NE(body.find("U <OPTION>u2000\r\n"), std::string::npos);
  EXPECT_EQ(body.find("U <OPTION>u1999\r\n"), std::string::npos);
  // The group of the account to select is shown when no group is asked for.
  reply = Post({{"EditSMSUserCancel", "Cancel"}, {"OldUserName", "u1500"}});
  // u1500 lies between positions 1000 and 1999, so the group with value 1000 must be the one
  // selected.
  EXPECT_NE(reply.body.find("G <OPTION SELECTED VALUE=\"1000\">"), std::string::npos);
  EXPECT_NE(reply.body.find("U <OPTION SELECTED>u1500\r\n"), std::string::npos);
}

}  // namespace
