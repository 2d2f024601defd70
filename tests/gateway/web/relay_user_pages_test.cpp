// The /ADMIN/USERS pages through the real web listener on 127.0.0.1: without the MMS relay's
// user store (no users, nothing found, nothing saved, the admin password rules), and over the
// relay's store in the SQL plug-in, where every change is what the relay reads.
#include <gtest/gtest.h>

#include <filesystem>

#include "gateway/web/provisioning.h"
#include "gateway/web/relay_user_store.h"
#include "gateway/web/web_server_test_support.h"
#include "platform/clock.h"
#include "quendal/user_store.h"
#include "runtime/plugin_binding.h"
#include "runtime/vasp_directories.h"
#include "support/gateway_process.h"
#include "text/password_scrambler.h"
#include "text/text_encodings.h"

namespace {

using namespace web_server_testing;
namespace fs = std::filesystem;

// The user is fixed as admin because these tests vary only the password. The result is a complete
// header line with its CRLF.
std::string Auth(const std::string& password) {
  return "Authorization: Basic " + Base64Encode("admin:" + password) + "\r\n";
}

class RelayUserPages : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    const std::string admin = Home() + "prog/WEBADMIN/";
    fs::create_directories(admin);
    WriteFile(admin + "USERS.HTM",
              "<FORM ACTION=\"@@PostURL@@\">\r\n<OPTION VALUE=\"@@UserGroupTop@@\">"
              "@@UserGroupText@@\r\n<OPTION>@@DefinedUsers@@\r\n@@BeginIfError@@\r\n"
              "!@@ErrorMessage@@\r\n@@EndIfError@@\r\n<A HREF=\"@@QuitURL@@\">\r\n");
    // The brackets show which of the three fields were filled in, and "#" marks a line of
    // statistics.
    WriteFile(admin + "NEWUSER.HTM",
              "[@@NewPhoneNumber@@|@@Alias@@|@@FullName@@]\r\n@@BeginIfError@@\r\n"
              "!@@ErrorMessage@@\r\n@@EndIfError@@\r\n@@BeginIfMessageLimitEnabled@@\r\n"
              "limits @@DefaultMessageLimitPerDay@@\r\n@@EndIfMessageLimitEnabled@@\r\n"
              "@@BeginIfUserStats@@\r\n#@@UserStatsEntry@@\r\n@@EndIfUserStats@@\r\n");
    WriteFile(admin + "DELUSER.HTM", "<LI>@@UsersToDelete@@\r\n");
    // Three different passwords, so a page that checks the wrong one shows up as a 401 or as a
    // page that should have been refused.
    SetIni("AdminUser=admin\r\nAdminPassword=" + Scrambled("pw") + "\r\nAdminPasswordDelete=" +
           Scrambled("del") + "\r\nAdminPasswordModify=" + Scrambled("mod") + "\r\n");
  }
  static std::string Scrambled(const std::string& clear) {
    return ScramblePassword(GetPasswordScramblerKey(), clear);
  }
  // Sends the form by hand on a new connection, with the length taken from the body. Values must
  // already be URL-encoded by the caller, so a "+" in a phone number is written %2B.
  HttpReply Post(const std::string& body, const std::string& password = "pw",
                 const std::string& target = "/ADMIN/USERS") {
    Client client(port_);
    client.Send("POST " + target + " HTTP/1.0\r\n" + Auth(password) +
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.Read();
  }
};

TEST_F(RelayUserPages, PagesAnswerWithoutTheRelayStore) {
  Client client(port_);
  HttpReply reply = client.Get("/ADMIN/USERS", Auth("pw"));
  EXPECT_EQ(reply.body,
            "<FORM ACTION=\"/ADMIN/USERS\">\r\n<OPTION SELECTED VALUE=\"0\">All Users\r\n"
            "<A HREF=\"/ADMIN\">\r\n");
  // The text searched for comes back escaped in the message, so markup typed into the form is
  // shown and not interpreted.
  EXPECT_EQ(Post("FindUser=Find&FindUserText=%3Cb%3E4477").body,
            "<FORM ACTION=\"/ADMIN/USERS\">\r\n<OPTION SELECTED VALUE=\"0\">All Users\r\n"
            "!User &lt;b&gt;4477 not found\r\n<A HREF=\"/ADMIN\">\r\n");
  EXPECT_EQ(Post("CreateUser=New").body, "[||]\r\n");
  // A refused save shows the form again with what was typed, so the user need not enter it twice.
  EXPECT_EQ(Post("SaveUser=Save&NewPhoneNumber=4477&Alias=&FullName=Bob").body,
            "[4477||Bob]\r\n!Phone number and alias names are required\r\n");
  EXPECT_EQ(Post("SaveUser=Save&NewPhoneNumber=4477&Alias=bob&Password=a&ConfirmPassword=b").body,
            "[4477|bob|]\r\n!Password fields do not match\r\n");
  EXPECT_EQ(
      Post("SaveUser=Save&NewPhoneNumber=4477&Alias=bob").body,
      "[4477|bob|]\r\n!The MMS relay user store is not available; the user was not saved\r\n");
  // Editing needs the modify password, deleting the delete password.
  reply = Post("SaveUser=Save&OldPhoneNumber=4477&NewPhoneNumber=4477&Alias=bob", "del");
  // OldPhoneNumber makes the save an edit of an existing user, which takes the modify password;
  // the delete password is refused.
  EXPECT_EQ(reply.status, 401);
  EXPECT_NE(reply.header.find("Modify User"), std::string::npos);
  reply = Post("DeleteUser=Delete&DefinedUsers=4477+-+Bob&DefinedUsers=4478", "mod");
  EXPECT_EQ(reply.status, 401);
  reply = Post("DeleteUser=Delete&DefinedUsers=4477+-+Bob&DefinedUsers=4478", "del");
  // This step only lists the choice for confirmation. The number is the part before " - ", so
  // "4477 - Bob" gives 4477.
  EXPECT_EQ(reply.body, "<LI>4477\r\n<LI>4478\r\n");
  reply = Post("ConfirmDeleteUser=Yes&UsersToDelete=4477", "del");
  // Without a store a confirmed delete changes nothing and leads back to the list.
  EXPECT_NE(reply.body.find("All Users"), std::string::npos);

  // Default limits in this file switch on the limits block of the form, which prints the daily 10.
  SetTolvexIni("[TOLVEX]\r\nDefaultMsgLimitPerDay=10\r\nDefaultMsgLimitPerMonth=100\r\n");
  SetIni("AdminUser=admin\r\nAdminPassword=" + Scrambled("pw") + "\r\n");
  EXPECT_EQ(Post("CreateUser=New").body, "[||]\r\nlimits 10\r\n");
  // The index page's option reaches the list too.
  reply = Post("AdminSelectOption=Go&AdminOption=Users", "pw", "/ADMIN");
  EXPECT_NE(reply.body.find("All Users"), std::string::npos) << reply.body;
}

// The pages over the relay's own store: what they save, rename and delete is what the relay's
// lookups and password check see.
class RelayUserPagesOverTheStore : public RelayUserPages {
 protected:
  void SetUp() override {
    RelayUserPages::SetUp();
    {
      // The override lasts just for loading the plug-in. When the block ends, the program
      // directory is the fixture's again, where the page templates were written.
      ScopedEnv bin("ZORVAT_PROGRAM_DIR", testing_support::ProgramDirectory());
      // Clears earlier bindings so that the load looks in the directory just set.
      ResetPluginBindingsForTests();
      ASSERT_NE(LoadSqlLibrary(), nullptr);
    }
    SetRelayUserStore(SqlRelayUserStore());
  }
  void TearDown() override {
    // The pages let go of the store before the plug-in bindings it works through are reset.
    SetRelayUserStore(nullptr);
    ResetPluginBindingsForTests();
    RelayUserPages::TearDown();
  }
  // Asks the plug-in directly, not through the pages, so it sees what the relay would. The
  // caller's record is filled in only on a hit; on a miss it keeps its old contents.
  static bool Stored(const std::string& phone, MmsUserRecord* record = nullptr) {
    MmsUserRecord found{};
    if (!Sarvoq().sqlTolvexFindUserRecord(phone.c_str(), &found)) return false;
    if (record) *record = found;
    return true;
  }
  // Returns the phone number that holds the alias, or an empty string when the alias is free.
  static std::string AliasOwner(const std::string& alias) {
    char owner[51] = {};
    return Sarvoq().sqlTolvexFindAlias(alias.c_str(), owner, sizeof owner) ? owner : "";
  }
  // Needed because the stored password is not clear text: the plug-in is asked whether it matches.
  static bool Verifies(const std::string& phone, const std::string& password) {
    return Sarvoq().sqlTolvexVerifyPassword(phone.c_str(), password.c_str()) != 0;
  }
};

TEST_F(RelayUserPagesOverTheStore, SavesFindsChecksAndDeletesInTheRelaysStore) {
  // The two passwords differ in case and still count as equal. The reply is the list, with the
  // saved user selected.
  EXPECT_EQ(Post("SaveUser=Save&NewPhoneNumber=%2B4477001&Alias=alice&FullName=Alice+A"
                 "&Password=Secret1&ConfirmPassword=SECRET1&MessageLimitPerDay=5"
                 "&MessageLimitPerMonth=50")
                .body,
            "<FORM ACTION=\"/ADMIN/USERS\">\r\n<OPTION SELECTED VALUE=\"0\">All Users\r\n"
            "<OPTION SELECTED>+4477001 - Alice A\r\n<A HREF=\"/ADMIN\">\r\n");
  MmsUserRecord record{};
  ASSERT_TRUE(Stored("+4477001", &record));
  EXPECT_EQ(GetRecordText(record.full_name, sizeof record.full_name), "Alice A");
  EXPECT_EQ(uint32_t{record.limit_per_day}, 5u);
  EXPECT_EQ(uint32_t{record.limit_per_month}, 50u);
  // Saved as "alice" and found as "ALICE": aliases ignore case.
  EXPECT_EQ(AliasOwner("ALICE"), "+4477001");
  EXPECT_TRUE(Verifies("+4477001", "secret1"));
  // Leaving out the first letter catches both "Secret1" and "secret1" in the stored field.
  EXPECT_EQ(GetRecordText(record.password, sizeof record.password).find("ecret"),
            std::string::npos);
  // A second user, whose number and alias the refusals below play against the first.
  ASSERT_NE(Post("SaveUser=Save&NewPhoneNumber=%2B4477002&Alias=bob").body.find("+4477002"),
            std::string::npos);

  // Refusals leave the store as it was.
  struct Case {
    std::string body;
    std::string message;
  };
  // The rows cover a new user and an edit, each once with a number and once with an alias that
  // belongs to +4477001. The message repeats the alias as typed, "Alice" or "alice".
  for (const Case& c : std::vector<Case>{
           {"NewPhoneNumber=%2B4477001&Alias=other", "Phone number already defined"},
           {"OldPhoneNumber=%2B4477002&NewPhoneNumber=%2B4477001&Alias=bob",
            "Phone number already defined"},
           {"NewPhoneNumber=%2B4477003&Alias=Alice", "Alias Alice already in use by +4477001"},
           {"OldPhoneNumber=%2B4477002&NewPhoneNumber=%2B4477002&Alias=alice",
            "Alias alice already in use by +4477001"},
       }) {
    // The modify password serves the rows for new users as well as the edits.
    std::string page = Post("SaveUser=Save&" + c.body, "mod").body;
    EXPECT_NE(page.find("!" + c.message + "\r\n"), std::string::npos) << c.body << page;
  }
  EXPECT_FALSE(Stored("+4477003"));
  // bob was the target of two refused edits and must keep both alias and number.
  EXPECT_EQ(AliasOwner("bob"), "+4477002");

  // Found by number or alias, and chosen from the list, the user opens with its record.
  const std::string alice = "[+4477001|alice|Alice A]\r\n";
  // There is no quota file yet and no default limit, so both optional blocks vanish and one line
  // is left.
  EXPECT_EQ(Post("FindUser=Find&FindUserText=ALICE").body, alice);
  EXPECT_EQ(Post("FindUser=Find&FindUserText=%2B4477001").body, alice);
  EXPECT_EQ(Post("EditUser=Edit&DefinedUsers=%2B4477001+-+Alice+A", "mod").body, alice);
  EXPECT_NE(Post("FindUser=Find&FindUserText=carol").body.find("!User carol not found"),
            std::string::npos);

  // An edit with no password keeps the stored one; the old alias is free again.
  Post(
      "SaveUser=Save&OldPhoneNumber=%2B4477001&NewPhoneNumber=%2B4477001&Alias=al2"
      "&FullName=Alice+B&MessageLimitDefault=1",
      "mod");
  ASSERT_TRUE(Stored("+4477001", &record));
  EXPECT_EQ(GetRecordText(record.full_name, sizeof record.full_name), "Alice B");
  // MessageLimitDefault replaces the user's own limit of 5 with 0.
  EXPECT_EQ(uint32_t{record.limit_per_day}, 0u);
  EXPECT_TRUE(Verifies("+4477001", "Secret1"));
  EXPECT_EQ(AliasOwner("al2"), "+4477001");
  // Moving to al2 has to release the old alias, or no other user could take it.
  EXPECT_EQ(AliasOwner("alice"), "");
  // A new password replaces the old.
  Post(
      "SaveUser=Save&OldPhoneNumber=%2B4477001&NewPhoneNumber=%2B4477001&Alias=al2"
      "&FullName=Alice+B&Password=Other2&ConfirmPassword=Other2",
      "mod");
  EXPECT_TRUE(Verifies("+4477001", "other2"));
  EXPECT_FALSE(Verifies("+4477001", "Secret1"));

  // The edit page shows the user's quota file; a renamed user takes alias and password along
  // and its old number leaves the store with its directory.
  const std::string dir = GetRelayUserDirectory("+4477001");
  std::filesystem::create_directories(dir);
  const int year = platform::LocalTimeNow().year;
  // One four-byte counter for each day, with room for a leap year. Offset 4 is the low byte of the
  // second counter, so the 3 there is read as three messages on January 2.
  std::string counters(366 * 4, '\0');
  counters[4] = 3;  // January 2nd
  WriteFile(dir + "+4477001-" + std::to_string(year) + ".QTA", counters);
  // The days without messages are left out, and the month ends with a total, here the same 3.
  EXPECT_EQ(Post("FindUser=Find&FindUserText=al2").body,
            "[+4477001|al2|Alice B]\r\n#January 2, " + std::to_string(year) +
                " -- 3 messages\r\n#TOTAL - January " + std::to_string(year) +
                " -- 3 messages\r\n");
  // Old and new number differ, which makes this a rename. No password is sent, so the one set
  // before has to move to the new record.
  Post(
      "SaveUser=Save&OldPhoneNumber=%2B4477001&NewPhoneNumber=%2B4477009&Alias=al2"
      "&FullName=Alice+B",
      "mod");
  EXPECT_FALSE(Stored("+4477001"));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(AliasOwner("al2"), "+4477009");
  EXPECT_TRUE(Verifies("+4477009", "other2"));

  // Deleting takes the user, its alias and its directory.
  std::filesystem::create_directories(GetRelayUserDirectory("+4477009"));
  // The posted value is the list entry as shown; the number before " - " selects the user. bob has
  // no full name and is listed by number alone.
  EXPECT_EQ(Post("ConfirmDeleteUser=Yes&UsersToDelete=%2B4477009+-+Alice+B", "del").body,
            "<FORM ACTION=\"/ADMIN/USERS\">\r\n<OPTION SELECTED VALUE=\"0\">All Users\r\n"
            "<OPTION>+4477002\r\n<A HREF=\"/ADMIN\">\r\n");
  EXPECT_FALSE(Stored("+4477009"));
  EXPECT_EQ(AliasOwner("al2"), "");
  EXPECT_FALSE(std::filesystem::exists(GetRelayUserDirectory("+4477009")));
}

// Past 10999 users the list comes in groups of 10000 named by their first and last numbers;
// the posted group start, or the group of the user to select, is the one listed.
TEST_F(RelayUserPagesOverTheStore, ManyUsersAreListedInGroups) {
  std::vector<MmsUserRecord> records(25000);
  for (size_t i = 0; i < records.size(); ++i) {
    // All numbers have six digits, so their order as text is also their numeric order, from 100000
    // to 124999.
    SetRecordText(records[i].phone_number, sizeof records[i].phone_number,
                  std::to_string(100000 + i));
  }
  // Loads the records in one call to the plug-in, where saving them through the page would take
  // 25000 requests.
  ASSERT_NE(Sarvoq().sqlTolvexMigrateUserDB(records.data(), records.size()), 0);
  // Counts the places where start occurs in the page, moving on one character after each hit.
  auto lines_of = [](const std::string& page, const std::string& start) {
    size_t n = 0;
    for (size_t at = page.find(start); at != std::string::npos; at = page.find(start, at + 1)) ++n;
    return n;
  };
  // Each group's value is the index of its first user. 25000 users make two groups of 10000 and a
  // last one of 5000, which starts at index 20000, number 120000.
  const std::string groups =
      "<OPTION SELECTED VALUE=\"0\">User 100000 - 109999\r\n"
      "<OPTION VALUE=\"10000\">User 110000 - 119999\r\n"
      "<OPTION VALUE=\"20000\">User 120000 - 124999\r\n";
  std::string page = Client(port_).Get("/ADMIN/USERS", Auth("pw")).body;
  EXPECT_NE(page.find(groups), std::string::npos) << page.substr(0, 400);
  // User lines start with "<OPTION>" and the number's leading 1. Group lines carry a VALUE and are
  // not counted.
  EXPECT_EQ(lines_of(page, "<OPTION>1"), 10000u);
  page = Post("UserGroup=20000").body;
  EXPECT_NE(page.find("<OPTION SELECTED VALUE=\"20000\">User 120000"), std::string::npos);
  // 25000 - 20000 leaves 5000 users for the last group.
  EXPECT_EQ(lines_of(page, "<OPTION>1"), 5000u);
  EXPECT_NE(page.find("<OPTION>120000\r\n"), std::string::npos);
  // Cancelling an edit lists the group of the user that was open, with it selected.
  page = Post("EditUserCancel=Cancel&OldPhoneNumber=115000").body;
  // 115000 has index 15000, which falls in the group starting at 10000.
  EXPECT_NE(page.find("<OPTION SELECTED VALUE=\"10000\">"), std::string::npos);
  EXPECT_NE(page.find("<OPTION SELECTED>115000\r\n"), std::string::npos);
}

}  // namespace
