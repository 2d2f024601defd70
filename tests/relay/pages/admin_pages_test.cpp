// The administration pages and provisioning over the real connection handler: access checks,
// static files, the user list's groups, usage lines, saves, and concurrent saves of one user.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "pages_test_support.h"
#include "runtime/vasp_directories.h"

namespace {

using namespace pages_testing;

using AdminPages = PagesTest;

// The steps build on one another: each change of TOLVEX.INI applies to the requests after it, up
// to the next change.
TEST_F(AdminPages, AccessChecksAndStaticFiles) {
  std::string index = Admin("/ADMIN/");
  EXPECT_EQ(index.rfind("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", 0), 0u) << index;
  EXPECT_NE(index.find("ACTION=\"/ADMIN\""), std::string::npos);
  EXPECT_NE(Admin("/ADMIN").find("ACTION=\"/ADMIN\""), std::string::npos);
  // Password case does not matter; the user name must match.
  EXPECT_NE(Get("/ADMIN", "ADMIN:PW").find("200 OK"), std::string::npos);

  const std::string refused =
      "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=\"Tolvex Administration\"\r\n\r\n";
  // The whole reply is compared. A wrong password, a missing login and an unknown name get the
  // same bytes, so the answer does not tell which of them was the problem.
  EXPECT_EQ(Get("/ADMIN/", "admin:wrong"), refused);
  EXPECT_EQ(Get("/ADMIN/"), refused);
  EXPECT_EQ(Get("/ADMIN/", "other:pw"), refused);

  // Static files: found without case, never outside the folder.
  std::string css = Admin("/ADMIN/ADMIN.CSS");
  EXPECT_NE(css.find("Content-Type: text/css\r\n"), std::string::npos) << css;
  EXPECT_NE(css.find("font-family"), std::string::npos);
  // Paths that climb upwards get the same answer as a file that does not exist. That includes the
  // encoded slash in ..%2f, and x/../INDEX.HTM, which would end up inside the folder again.
  const std::string missing = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  for (const char* path : {"/ADMIN/../TOLVEX.INI", "/ADMIN/..%2fTOLVEX.INI", "/ADMIN/x/../INDEX.HTM",
                           "/ADMIN/nothing.gif", "/ADMIN/USERS?x"}) {
    EXPECT_EQ(Admin(path), missing) << path;
  }

  // "ChgPass" writes nothing at all.
  EXPECT_EQ(Admin("/ADMIN", "AdminSelectOption=1&AdminOption=ChgPass"), "");
  EXPECT_NE(Admin("/ADMIN", "AdminSelectOption=1&AdminOption=users").find("USERS"), std::string::npos);

  // An extra password written in clear logs in and is written back scrambled.
  WriteTolvex("AdminPasswordDelete=Del9\r\n");
  // The login differs from the stored password in case. It also triggers the rewrite of
  // TOLVEX.INI, so the file must be read after this request.
  EXPECT_NE(Get("/ADMIN/", "admin:del9").find("200 OK"), std::string::npos);
  const std::string ini = testing_support::ReadFile(home_->path("TOLVEX.INI"));
  EXPECT_EQ(ini.find("Del9"), std::string::npos) << ini;
  // The same password must still work once the file holds its scrambled form.
  EXPECT_NE(Get("/ADMIN/", "admin:Del9").find("200 OK"), std::string::npos);

  // No administrator: nobody gets in.
  home_->WriteTolvexIni("[TOLVEX]\r\nAdminPassword=" +
                        ScramblePassword(GetPasswordScramblerKey(), "pw") + "\r\n");
  EXPECT_EQ(Admin("/ADMIN/"), refused);

  // A list without the test's address shuts out even a correct administrator login. Provisioning
  // is bound by the same list.
  WriteTolvex("AdminIPAddressList=10.9.9.9\r\n");
  std::string forbidden = Admin("/ADMIN/");
  EXPECT_EQ(forbidden.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << forbidden;
  EXPECT_NE(forbidden.find("ERROR:  Connection not allowed from 127.0.0.1."), std::string::npos);
  EXPECT_NE(Admin("/PROVISION?AdminAction=add&PhoneNumber=1").find("403 Forbidden"),
            std::string::npos);
}

// With an empty template folder the pages answer 404 instead of failing in some other way. The
// second half measures the waiting time after failed logins.
TEST_F(AdminPages, MissingTemplatesAndSlowedFailures) {
  testing_support::TempDir empty;
  relay_pages::SetPagesRootForTests(empty.path());
  // The /USER requests need an account that can log in, otherwise they would end at the login and
  // not reach the missing template.
  AddUser("+4461", "u", "pw");
  // Two forms of 404 are expected: this one from the entry pages, and the one with Content-Length
  // from the pages under them.
  const std::string file_not_found = "HTTP/1.0 404 File Not Found\r\n\r\n";
  const std::string not_found = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(Admin("/ADMIN/"), file_not_found);
  EXPECT_EQ(Admin("/ADMIN/USERS"), not_found);
  EXPECT_EQ(Admin("/ADMIN/USERS", "CreateUser=1"), not_found);
  EXPECT_EQ(Get("/SIGNUP"), file_not_found);
  EXPECT_EQ(Get("/PASSWORD"), file_not_found);
  EXPECT_EQ(Get("/USER", "u:pw"), file_not_found);
  EXPECT_EQ(Post("/USER", "UserOption=UserEdit", "u:pw"), not_found);

  // Each failure in a row from one address waits one step longer; a good login starts over.
  relay_pages::SetFailedLoginDelayUnitForTests(60);
  auto timed = [&](const std::string& login) {
    auto start = std::chrono::steady_clock::now();
    Get("/ADMIN/", login);
    return std::chrono::steady_clock::now() - start;
  };
  timed("admin:x");
  timed("admin:x");
  // The third failure in a row, hence at least 3 * 60 = 180 ms.
  EXPECT_GE(timed("admin:x"), std::chrono::milliseconds(180));
  // A fourth failure would wait 240 ms, so staying under 170 ms shows that a request without a
  // name is not held up like one.
  EXPECT_LT(timed(""), std::chrono::milliseconds(170));  // no name: a browser's first try
  timed("admin:pw");
  // After the good login this is a first failure again and waits a single step of 60 ms.
  EXPECT_LT(timed("admin:x"), std::chrono::milliseconds(170));
  // The unit is a process-wide setting, so a small value is put back to keep later failed logins
  // from slowing the run.
  relay_pages::SetFailedLoginDelayUnitForTests(2);
}

// Runs as a sequence on the same accounts: +4477 with the name al is added first, and later cases
// rely on it for their conflicts.
TEST_F(AdminPages, Provisioning) {
  // Every provisioning result below uses this header, errors included. Success or failure is told
  // by the body alone, which starts with OK or ERROR.
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nExpires: Tue, 01 Jan "
                         "1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n\r\n";
  // Values in the query are URL-decoded: %2B4477 becomes +4477, and the password a+b becomes "a
  // b".
  EXPECT_EQ(Admin("/PROVISION?AdminAction=add&PhoneNumber=%2B4477&Password=a+b&Name=al"), ok + "OK\r\n");
  EXPECT_NE(Get("/USER", "+4477:a b").find("200 OK"), std::string::npos);
  EXPECT_NE(Get("/USER", "al:A B").find("200 OK"), std::string::npos);
  // A Basic login is not URL-decoded, so "a+b" is a different password from the stored "a b".
  EXPECT_NE(Get("/USER", "+4477:a+b").find("401"), std::string::npos);

  // The order counts: Modify of +4479 with the name al must be refused while +4477 owns that name,
  // and the last case then creates +4479. Actions are matched without regard to case, as ADD and
  // Delete show.
  struct Case {
    std::string query, reply;
  } cases[] = {
      {"AdminAction=ADD&PhoneNumber=%2B4477", "ERROR\r\nPhoneNumber +4477 already defined\r\n"},
      {"AdminAction=add&PhoneNumber=%2B4478&Name=AL", "ERROR\r\nName AL already defined\r\n"},
      {"AdminAction=Delete&PhoneNumber=%2B4400", "ERROR\r\nUser +4400 not found\r\n"},
      {"AdminAction=add", "ERROR\r\nNo PhoneNumber specified\r\n"},
      {"PhoneNumber=%2B4477", "ERROR\r\nUnsupported request\r\n"},
      {"AdminAction=Modify&PhoneNumber=%2B4479&Name=al", "ERROR\r\nName al already defined\r\n"},
      {"AdminAction=add&PhoneNumber=" + std::string(51, '1'), "ERROR\r\nField too long\r\n"},
      {"AdminAction=Modify&PhoneNumber=%2B4479&Password=x&MaxMsgsPerDay=7", "OK\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Admin("/PROVISION?" + c.query), ok + c.reply) << c.query;
  EXPECT_EQ(User("+4479").per_day, 7);  // Modify of a new number adds it

  // Delete removes the account and its folder.
  const std::string dir = GetRelayUserDirectory("+4479");
  std::filesystem::create_directories(dir);
  testing_support::WriteFile(dir + "+4479-2024.QTA", std::string(8, '\1'));
  EXPECT_EQ(Admin("/PROVISION?AdminAction=delete&PhoneNumber=%2B4479"), ok + "OK\r\n");
  EXPECT_EQ(User("+4479").phone, "");
  EXPECT_FALSE(testing_support::Exists(dir));

  // The extra passwords guard their actions with realms of their own.
  WriteTolvex("AdminPasswordDelete=" + ScramblePassword(GetPasswordScramblerKey(), "del") +
              "\r\nAdminPasswordModify=" + ScramblePassword(GetPasswordScramblerKey(), "mod") + "\r\n");
  // The ordinary administrator login is no longer enough once a delete password is set. The realm
  // names the action, so the client can tell which password is being asked for.
  EXPECT_EQ(Admin("/PROVISION?AdminAction=Delete&PhoneNumber=%2B4477"),
            "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=\"Tolvex Administration "
            "Delete User\"\r\n\r\n");
  EXPECT_NE(Admin("/PROVISION?AdminAction=Modify&PhoneNumber=%2B4477").find("Modify User"),
            std::string::npos);
  // The two refused requests must have left the account as it was.
  EXPECT_EQ(User("+4477").alias, "al");
  EXPECT_EQ(Get("/PROVISION?AdminAction=Delete&PhoneNumber=%2B4477", "admin:DEL"), ok + "OK\r\n");
}

// Parameters are found in the request line and in the body, with names compared without case.
// Values from the request line are decoded; the body's "+44" keeps its plus sign.
TEST(RelayUrlParameter, RequestLineAndBody) {
  // xPhoneNumber is there to catch a search that matches the end of a longer name: PhoneNumber
  // must be found in the body with +44, not here with 1. Gap ends in two encoded spaces, which are
  // trimmed.
  const std::string request =
      "GET /PROVISION?AdminAction=add&xPhoneNumber=1&Password=a+b%2B&Gap=a%20b%20%20&Empty= "
      "HTTP/1.0\r\nHost: h\r\n\r\nPhoneNumber=+44&Other=1";
  struct Case {
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"adminaction", true, "add"}, {"PhoneNumber", true, "+44"},  // body: "+" stays
      {"Password", true, "a b+"},   {"Gap", true, "a b"},
      {"Empty", true, ""},          {"Other", true, "1"},
      {"Missing", false, ""},
  };
  for (const Case& c : cases) {
    // Filled beforehand so that the Missing case proves the value is cleared when the parameter is
    // not found.
    std::string value = "junk";
    EXPECT_EQ(relay_pages::GetUrlParameter(request, c.name, value, 101), c.found) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
  std::string value;
  // The caller allows 5000 characters, but the function has a limit of its own and cuts the 2000
  // down to 1000.
  relay_pages::GetUrlParameter("GET /?A=" + std::string(2000, 'x') + " HTTP/1.0", "A", value, 5000);
  EXPECT_EQ(value.size(), 1000u);
}

// The list shows at most 1000 users at a time and splits into groups once it reaches 1100 users.
// With 1099 there is still a single entry, All Users, although only the first 1000 are listed.
TEST_F(AdminPages, UserGroupsAndListing) {
  // Empty passwords keep the store's hashing out of the way of 1,100 adds.
  for (int i = 0; i < 1099; ++i) AddUser("+44" + std::to_string(10000 + i), "", "");
  std::string page = Admin("/ADMIN/USERS");
  EXPECT_EQ(Count(page, "<OPTION VALUE=\"0\">All Users</OPTION>"), 1u) << page.substr(0, 600);
  EXPECT_EQ(Count(page, "<OPTION>+44"), 1000u);

  // The 1100th user brings in the groups. The first runs from +4410000 to +4410999; the second
  // holds the 99 numbers from +4411000 to +4411098 and this one, which makes 100.
  AddUser("+4419999", "", "", "Last One");
  page = Admin("/ADMIN/USERS");
  EXPECT_EQ(Count(page, "All Users"), 0u);
  EXPECT_NE(page.find("<OPTION SELECTED VALUE=\"0\">User +4410000 - +4410999</OPTION>"),
            std::string::npos);
  EXPECT_NE(page.find("<OPTION VALUE=\"1000\">User +4411000 - +4419999</OPTION>"),
            std::string::npos);
  EXPECT_EQ(Count(page, "<OPTION>+44"), 1000u);
  // The page must not read all 1100 accounts. The bound leaves 1000 reads for the users shown and
  // four more, as many as there are ends in the two group labels.
  EXPECT_LE(relay_pages::LastUserListReadsForTests(), 1004u);

  // A user of the second group selected while the list starts at 0: that group is shown.
  page = Admin("/ADMIN/USERS", "EditUserCancel=1&OldPhoneNumber=%2B4419999");
  EXPECT_NE(page.find("<OPTION SELECTED VALUE=\"1000\">"), std::string::npos);
  // A selected entry reads OPTION SELECTED and so is not counted by a search for "<OPTION>".
  EXPECT_NE(page.find("<OPTION SELECTED>+4419999 - Last One</OPTION>"), std::string::npos);
  // Two entries of the group list and the 100 users of the second group.
  EXPECT_EQ(Count(page, "<OPTION"), 2u + 100u);

  page = Admin("/ADMIN/USERS", "FindUser=1&FindUserText=%2B4400");
  EXPECT_NE(page.find("User +4400 not found"), std::string::npos);
}

// A usage file is an array of daily counters for one year. Days and months without messages give
// no lines. The last case cuts the file to nine bytes, two whole counters and one byte of a third,
// and the rest counts as 0.
TEST(AdminUsage, DaysAndMonthTotals) {
  // Builds such a file from pairs of a day, counted from 0, and a number. 1464 bytes are 366
  // counters of four bytes, enough for a leap year.
  auto counters = [](std::initializer_list<std::pair<int, uint32_t>> days, size_t size = 1464) {
    std::string c(size, '\0');
    for (auto [day, n] : days) {
      // The lowest byte comes first: 70000 is 0x11170 and is stored as 70 11 01 00. A reader that
      // took only two bytes would show 4464.
      for (int b = 0; b < 4; ++b) c[day * 4 + b] = static_cast<char>((n >> (8 * b)) & 0xFF);
    }
    return c;
  };
  using V = std::vector<std::string>;
  // Day 59 is February 29 in a leap year, because January and February together fill days 0 to 59.
  EXPECT_EQ(relay_pages::UsageLines(2024, counters({{59, 3}})),
            (V{"February 29, 2024 -- 3 messages", "TOTAL - February 2024 -- 3 messages"}));
  // In 2023 February ends with day 58, so the same day 59 is March 1. The lines come out in date
  // order even though the counters were given in another.
  EXPECT_EQ(relay_pages::UsageLines(2023, counters({{59, 3}, {0, 70000}, {364, 1}})),
            (V{"January 1, 2023 -- 70000 messages", "TOTAL - January 2023 -- 70000 messages",
               "March 1, 2023 -- 3 messages", "TOTAL - March 2023 -- 3 messages",
               "December 31, 2023 -- 1 messages", "TOTAL - December 2023 -- 1 messages"}));
  EXPECT_EQ(relay_pages::UsageLines(2024, counters({{365, 2}})),
            (V{"December 31, 2024 -- 2 messages", "TOTAL - December 2024 -- 2 messages"}));
  // A short file: the missing counters are 0.
  EXPECT_EQ(relay_pages::UsageLines(2024, counters({{1, 4}}).substr(0, 9)),
            (V{"January 2, 2024 -- 4 messages", "TOTAL - January 2024 -- 4 messages"}));
}

TEST_F(AdminPages, EditSaveAndDelete) {
  // The full name has the form of a template marker. The edit page must show it as text and not
  // replace it in its turn.
  AddUser("+4471", "one", "secret1", "@@FullName@@");
  std::string dir = GetRelayUserDirectory("+4471");
  std::filesystem::create_directories(dir);
  std::string c(1464, '\0');
  // The lowest byte of the counter for day 59, which is February 29 in 2024.
  c[59 * 4] = 3;
  testing_support::WriteFile(dir + "+4471-2024.QTA", c);
  WriteTolvex("DefaultMsgLimitPerDay=10\r\nDefaultMsgLimitPerMonth=100\r\n");

  // The form sends the entry as the list shows it, number, dash and name. The number alone picks
  // the user: x is not the name of this account.
  std::string page = Admin("/ADMIN/USERS", "DefinedUsers=%2B4471+-+x&EditUser=Edit");
  EXPECT_NE(page.find("VALUE=\"+4471\""), std::string::npos) << page;
  EXPECT_NE(page.find("February 29, 2024 -- 3 messages<BR>TOTAL - February 2024 -- 3 messages<BR>"),
            std::string::npos);
  EXPECT_NE(page.find("VALUE=\"@@FullName@@\""), std::string::npos);  // shown as it stands
  EXPECT_NE(page.find("CHECKED"), std::string::npos);
  EXPECT_EQ(page.find("secret1"), std::string::npos);
  EXPECT_EQ(page.find("#2$"), std::string::npos);  // not even the stored hash

  struct Case {
    std::string body, message;
  } refused[] = {
      {"SaveUser=1&OldPhoneNumber=%2B4471&NewPhoneNumber=&Alias=one", "Phone number and alias names are required"},
      {"SaveUser=1&OldPhoneNumber=%2B4471&NewPhoneNumber=%2B4471&Alias=one&Password=a&ConfirmPassword=b",
       "Password fields do not match"},
  };
  // Serves as the other account for the two conflicts below, one over the number and one over the
  // alias.
  AddUser("+4472", "two", "pw2");
  for (const Case& r : refused) EXPECT_NE(Admin("/ADMIN/USERS", r.body).find(r.message), std::string::npos) << r.body;
  EXPECT_NE(Admin("/ADMIN/USERS", "SaveUser=1&OldPhoneNumber=%2B4471&NewPhoneNumber=%2B4472&Alias=one")
                .find("Phone number already defined"),
            std::string::npos);
  // Aliases are compared without case, so TWO collides with two. The message repeats the alias as
  // it was typed.
  EXPECT_NE(Admin("/ADMIN/USERS", "SaveUser=1&OldPhoneNumber=%2B4471&NewPhoneNumber=%2B4471&Alias=TWO")
                .find("Alias TWO already in use by +4472"),
            std::string::npos);

  // Saved unchanged with empty password fields: the password stays.
  page = Admin("/ADMIN/USERS", "SaveUser=1&OldPhoneNumber=%2B4471&NewPhoneNumber=%2B4471&Alias=one&FullName=Ann&MessageLimitPerDay=5&MessageLimitPerMonth=50");
  EXPECT_NE(page.find("<OPTION SELECTED>+4471 - Ann</OPTION>"), std::string::npos);
  // The save left out the password fields, and the old password still verifies, in any case.
  EXPECT_TRUE(relay_pages::VerifyPassword("+4471", "SECRET1"));
  EXPECT_EQ(User("+4471").per_day, 5);

  // A phone change with the new account's store failing keeps the old account and its files.
  relay_pages::FailNextStoreForTests();
  page = Admin("/ADMIN/USERS", "SaveUser=1&OldPhoneNumber=%2B4471&NewPhoneNumber=%2B4473&Alias=one");
  EXPECT_NE(page.find("nothing was changed"), std::string::npos);
  EXPECT_EQ(User("+4471").alias, "one");
  EXPECT_EQ(User("+4473").phone, "");
  EXPECT_TRUE(testing_support::Exists(dir + "+4471-2024.QTA"));

  // The change itself: new account with the alias, old one and its folder gone.
  Admin("/ADMIN/USERS", "SaveUser=1&OldPhoneNumber=%2B4471&NewPhoneNumber=%2B4473&Alias=one");
  EXPECT_EQ(User("+4471").phone, "");
  EXPECT_EQ(User("+4473").alias, "one");
  // The password moved to the new number although the request did not contain it.
  EXPECT_TRUE(relay_pages::VerifyPassword("+4473", "secret1"));
  EXPECT_FALSE(testing_support::Exists(dir));

  // Deleting needs the delete password when one is set.
  WriteTolvex("AdminPasswordDelete=" + ScramblePassword(GetPasswordScramblerKey(), "del") + "\r\n");
  // The administrator's own password is not accepted here; the answer asks for the delete
  // password, and the account must still be there afterwards.
  EXPECT_NE(Admin("/ADMIN/USERS", "ConfirmDeleteUser=1&UsersToDelete=%2B4473").find("Delete User"),
            std::string::npos);
  EXPECT_EQ(User("+4473").phone, "+4473");
  // Deleting takes two requests. This one only shows a page that lists the chosen users, each sent
  // as another DefinedUsers value; the accounts go with the ConfirmDeleteUser request that
  // follows.
  page = Post("/ADMIN/USERS", "DeleteUser=1&DefinedUsers=%2B4473+-+Ann&DefinedUsers=%2B4472", "admin:del");
  EXPECT_NE(page.find("VALUE=\"+4473\""), std::string::npos);
  EXPECT_NE(page.find("VALUE=\"+4472\""), std::string::npos);
  Post("/ADMIN/USERS", "ConfirmDeleteUser=1&UsersToDelete=%2B4473&UsersToDelete=%2B4472", "admin:del");
  EXPECT_EQ(User("+4473").phone, "");
  EXPECT_EQ(User("+4472").phone, "");
  // The alias must be released together with the account, or nobody could use it again.
  EXPECT_EQ(relay_pages::FindAliasOwner("one"), "");
}

// A hundred threads save the same user, the odd ones through the edit page and the even ones
// through provisioning, so the two paths have to exclude each other as well as themselves.
TEST_F(AdminPages, ConcurrentSavesOfOneUser) {
  AddUser("+4481", "same", "pw");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 100; ++i) {
    // i is copied because the loop goes on changing it while the thread runs. The references stay
    // valid since all threads are joined before the locals go away.
    threads.emplace_back([&, i] {
      std::string reply =
          i % 2 ? Admin("/ADMIN/USERS", "SaveUser=1&OldPhoneNumber=%2B4481&NewPhoneNumber=%2B4481&Alias=same&FullName=N" + std::to_string(i))
                : Admin("/PROVISION?AdminAction=Modify&PhoneNumber=%2B4481&Name=same&Password=pw&FullName=N" + std::to_string(i));
      // Counts requests that were answered with 200. Provisioning errors also have that status, so
      // the checks on the stored account below are what prove the saves.
      if (reply.find("200 OK") != std::string::npos) ++ok;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, 100);
  // Racing saves must not leave a second copy of the account.
  EXPECT_EQ(relay_pages::UserCount(), 1);
  relay_pages::UserFields f = User("+4481");
  EXPECT_EQ(f.alias, "same");
  // Which save comes last is open, so only the first letter, common to all the names written, is
  // checked.
  EXPECT_EQ(f.full_name[0], 'N');
  EXPECT_EQ(relay_pages::FindAliasOwner("same"), "+4481");
  // The odd saves send no password and the even ones send pw again, so pw must hold in whatever
  // order they ran.
  EXPECT_TRUE(relay_pages::VerifyPassword("+4481", "pw"));
}

}  // namespace
