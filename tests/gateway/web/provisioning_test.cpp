// The /PROVISION API through the real web listener on 127.0.0.1: SMS accounts with their side
// data, access rules, names that would leave USERS, relay users without a relay store and the
// DUDOduv registrations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "gateway/common/quotas_credits.h"
#include "gateway/web/web_server_test_support.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "quendal/user_store.h"
#include "text/password_scrambler.h"
#include "text/text_encodings.h"

namespace {

using namespace web_server_testing;
namespace fs = std::filesystem;

// Joins user and password with a colon before encoding, so "admin" and "pw" give "Basic
// YWRtaW46cHc=". The CRLF is included because callers pass the result as a complete header line.
std::string BasicAuth(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + Base64Encode(user + ":" + password) + "\r\n";
}

// Body compares this text whole, so an added, missing or reordered header line fails the tests
// that use it. The final empty line belongs to it because the client keeps that line in
// reply.header.
const std::string kReplyHeader =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nExpires: Tue, 01 Jan 1980 1:00:00 GMT\r\n"
    "Cache-Control: no-cache\r\n\r\n";

class Provisioning : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    SetAdminIni("");
  }
  // PARLEN.INI with the administrator admin/pw and further keys and sections.
  void SetAdminIni(const std::string& keys, const std::string& sections = "") {
    // The password is stored scrambled, while requests send it in clear. The extra keys land in
    // the same section as the administrator's, so they need their own CRLF; sections is handed on
    // separately. A later call replaces the earlier settings, which the access tests use to drop
    // keys.
    SetIni("AdminUser=admin\r\nAdminPassword=" + ScramblePassword(GetPasswordScramblerKey(), "pw") +
               "\r\n" + keys,
           sections);
  }
  // The whole reply to one provisioning request.
  HttpReply Provision(const std::string& query, const std::string& password = "pw") {
    // Opens a new connection for each request, so no test depends on what the server does with the
    // connection after its HTTP/1.0 reply.
    Client client(port_);
    return client.Get("/PROVISION?" + query, BasicAuth("admin", password));
  }
  // The body of a 200 reply, checking its fixed header.
  std::string Body(const std::string& query) {
    // Fits only requests that pass the access rules; tests that expect 401 or 403 call Provision
    // and look at the status or header themselves. A wrong header is reported, but the body is
    // still returned for the caller's own check.
    HttpReply reply = Provision(query);
    EXPECT_EQ(reply.header, kReplyHeader) << query;
    return reply.body;
  }
  // Opens the store anew and closes it before returning, so the lookup sees what the web server
  // has written and holds no handle during the next request. A store that does not open reads as
  // "not found". The race test passes a null record because it needs only the yes or no.
  static bool FindAccount(const std::string& name, SMSUserRecord* record) {
    UserStoreHandle* store = nullptr;
    if (!SMSOpenUserFile(&store, kUserStoreRead)) return false;
    bool found = SMSFindUserRecord(store, name, record) != 0;
    SMSCloseUserFile(store);
    return found;
  }
  // Returns -1 when the store cannot be opened, so that a missing store is not mistaken for an
  // empty one, which gives 0.
  static int AccountCount() {
    UserStoreHandle* store = nullptr;
    if (!SMSOpenUserFile(&store, kUserStoreRead)) return -1;
    int count = SMSGetRecordCount(store);
    SMSCloseUserFile(store);
    return count;
  }
  std::string Ini(const std::string& section, const std::string& key) {
    SMSIniFlushCache();
    return SMSIniGetProfileString(section, key, "<none>");
  }
};

TEST_F(Provisioning, SmsAccountFromAddToDelete) {
  // In the query "+" stands for a space and %2C for a comma, hence "User One" and "4477,4488"
  // below.
  EXPECT_EQ(Body("Type=SMS&AdminAction=Add&Name=u1&Password=p&FullName=User+One"
                 "&RecipientAddresses=4477%2C4488&ThrottleSpeed=5&WebOptions=TextOnly"),
            "OK\r\n");
  SMSUserRecord record{};
  ASSERT_TRUE(FindAccount("u1", &record));
  EXPECT_EQ(GetRecordText(record.password, sizeof record.password), "p");
  EXPECT_EQ(GetRecordText(record.full_name, sizeof record.full_name), "User One");
  // The request names no login options: web login then starts disabled and SMPP login stays off.
  EXPECT_NE(record.web_login_disabled, 0);
  EXPECT_EQ(record.smpp_login_enabled, 0);
  EXPECT_EQ(record.web_menu_option, 177);
  EXPECT_EQ(GetRecordText(record.throttle, sizeof record.throttle), "5");
  EXPECT_EQ(Ini("Inbound SMS Routing", "u1"), "4477,4488");
  EXPECT_FALSE(IsUserCreditEnabled("u1"));

  // Names are compared without case, so U1 collides with u1. The message repeats the name as it
  // was sent, and the check after it shows that password q did not replace p.
  EXPECT_EQ(Body("Type=SMS&AdminAction=Add&Name=U1&Password=q"),
            "ERROR\r\nUserName U1 already defined\r\n");
  ASSERT_TRUE(FindAccount("u1", &record));
  EXPECT_EQ(GetRecordText(record.password, sizeof record.password), "p");

  // An account without a balance is reported as such, not as having zero credits.
  EXPECT_EQ(Body("Type=SMS&AdminAction=CreditCheck&Name=u1"),
            "OK\r\nCredit Balance not Enabled\r\n");
  // Adding credits to an account that has no balance switches the balance on and starts it from
  // zero: 0 + 10 = 10, and the next request makes it 10 + 2.5 = 12.5.
  EXPECT_EQ(Body("Type=SMS&AdminAction=Modify&Name=u1&CreditsToAdd=10"), "OK\r\nCredits=10\r\n");
  EXPECT_TRUE(fs::exists(Home() + "USERS/u1/SMS.CTR"));
  EXPECT_EQ(Body("Type=SMS&AdminAction=Modify&Name=u1&CreditsToAdd=2.5&EnableSmppLogin=Yes"),
            "OK\r\nCredits=12.5\r\n");
  // UserName is accepted in place of Name.
  EXPECT_EQ(Body("Type=SMS&AdminAction=CreditCheck&UserName=u1"), "OK\r\nCredits=12.5\r\n");
  // Modify leaves what it is not given alone.
  ASSERT_TRUE(FindAccount("u1", &record));
  EXPECT_EQ(GetRecordText(record.password, sizeof record.password), "p");
  EXPECT_EQ(GetRecordText(record.full_name, sizeof record.full_name), "User One");
  EXPECT_EQ(record.smpp_login_enabled, 1);
  EXPECT_EQ(Ini("Inbound SMS Routing", "u1"), "4477,4488");

  EXPECT_EQ(Body("Type=SMS&AdminAction=Delete&Name=u1"), "OK\r\n");
  EXPECT_FALSE(FindAccount("u1", &record));
  // Delete has to clear three places: the account record, the USERS directory with the credit
  // counter, and the routing line in the settings. One left behind would pass to the next account
  // of that name.
  EXPECT_FALSE(fs::exists(Home() + "USERS/u1"));
  EXPECT_EQ(Ini("Inbound SMS Routing", "u1"), "<none>");
  // Deleting an unknown account is not an error.
  EXPECT_EQ(Body("Type=SMS&AdminAction=Delete&Name=u1"), "OK\r\n");
  // A new account of the old name starts without the old balance.
  EXPECT_EQ(Body("Type=SMS&AdminAction=Add&Name=u1&EnableCreditBalance=Yes"), "OK\r\n");
  // A counter that had survived the delete would show 12.5 here.
  EXPECT_EQ(Body("Type=SMS&AdminAction=CreditCheck&Name=u1"), "OK\r\nCredits=0\r\n");
}

TEST_F(Provisioning, RepliesOfTheSmsBranch) {
  // The rows share one store and run in order. Those with an error reply must leave no account
  // behind, which the count at the end checks.
  struct Case {
    const char* query;
    const char* body;
  } cases[] = {
      {"Type=Other&AdminAction=Add&Name=a", "ERROR\r\nUnsupported request (no Type parameter)\r\n"},
      {"AdminAction=Add&Name=a", "ERROR\r\nUnsupported request (no Type parameter)\r\n"},
      {"Type=SMS&AdminAction=Add", "ERROR\r\nNo UserName specified\r\n"},
      {"Type=SMS&AdminAction=Rename&Name=a",
       "ERROR\r\nUnsupported request (invalid or missing AdminAction)\r\n"},
      {"Type=sms&AdminAction=creditcheck&Name=nobody", "OK\r\nCredit Balance not Enabled\r\n"},
      {"Type=SMSx&AdminAction=modify&Name=u2&Password=z&EnableWebLogin=yes", "OK\r\n"},
      {"Type=SMS&AdminAction=Add&Name=c1&EnableCreditBalance=Yes&CreditsToAdd=3", "OK\r\n"},
  };
  // Type and action are matched without case, and "SMSx" passes for SMS, so the start of the type
  // is what counts.
  for (const Case& c : cases) EXPECT_EQ(Body(c.query), c.body) << c.query;
  SMSUserRecord record{};
  ASSERT_TRUE(FindAccount("u2", &record));  // Modify of an unknown name creates it
  EXPECT_EQ(record.web_login_disabled, 0);
  // Add answers a plain OK even with CreditsToAdd, unlike Modify, so the balance of 3 has to be
  // asked for. C1 finds the account added as c1.
  EXPECT_EQ(Body("Type=SMS&AdminAction=CreditCheck&Name=C1"), "OK\r\nCredits=3\r\n");
  // The two are u2 and c1. The refused requests for "a" and the credit check of "nobody" created
  // nothing.
  EXPECT_EQ(AccountCount(), 2);
}

TEST_F(Provisioning, NamesThatWouldLeaveUsersAreRefused) {
  // x lies next to USERS, so the name "../x" would lead to a directory that really exists.
  // USERS/keep and x/file are what a wrongly accepted Delete would take away.
  fs::create_directories(Home() + "x");
  fs::create_directories(Home() + "USERS/keep");
  WriteFile(Home() + "x/file", "data");
  // %5C is a backslash, %0D a carriage return and the last name is "../x" with its dots and slash
  // encoded, so the check has to work on the decoded name.
  for (const char* name : {"../x", "..", "a/b", "a%5Cb", ".hidden", "a%0Db", "%2E%2E%2Fx"}) {
    for (const char* action : {"Add", "Modify", "Delete", "CreditCheck"}) {
      // The extra parameters would give Add and Modify something to write, a credit counter and a
      // routing line, which the checks after the loops would find.
      std::string query = std::string("Type=SMS&AdminAction=") + action + "&Name=" + name +
                          "&CreditsToAdd=5&EnableCreditBalance=Yes&RecipientAddresses=1";
      std::string body = Body(query);
      // Only the fixed start is compared, because the rest of the message varies with the name.
      EXPECT_EQ(body.rfind("ERROR\r\nUser name ", 0), 0u) << query << "\n" << body;
    }
  }
  EXPECT_EQ(AccountCount(), 0);
  EXPECT_EQ(ReadFile(Home() + "x/file"), "data");
  EXPECT_FALSE(fs::exists(Home() + "x/SMS.CTR"));
  EXPECT_TRUE(fs::exists(Home() + "USERS/keep"));
  // The one entry is "keep": no refused name left a directory of its own.
  EXPECT_EQ(std::distance(fs::directory_iterator(Home() + "USERS"), fs::directory_iterator()), 1);
  // RecipientAddresses=1 would have created this section if a request had got as far as the
  // routing step.
  EXPECT_EQ(ReadFile(Home() + "PARLEN.INI").find("Inbound SMS Routing"), std::string::npos);
}

TEST_F(Provisioning, AccessRulesComeBeforeAnyChange) {
  const std::string challenge = "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=";
  Client none(port_);
  HttpReply reply = none.Get("/PROVISION?Type=SMS&AdminAction=Add&Name=a");
  // Without credentials the reply is the challenge alone, with the plain realm; the realms further
  // down name the action that needs its own password.
  EXPECT_EQ(reply.header, challenge + "\"DaviziVOV Administration\"\r\n\r\n");
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Add&Name=a", "wrong").status, 401);
  // The credentials may come as parameters; the password is compared without case.
  Client params(port_);
  reply = params.Get("/PROVISION?Type=SMS&AdminAction=Add&Name=a&User=ADMIN&Password=PW");
  EXPECT_EQ(reply.body, "OK\r\n");

  // Once Modify and Delete have their own passwords, the administrator's "pw" no longer opens
  // these two actions, while Add keeps using it.
  SetAdminIni("AdminPasswordModify=" + ScramblePassword(GetPasswordScramblerKey(), "mod") +
              "\r\nAdminPasswordDelete=" + ScramblePassword(GetPasswordScramblerKey(), "del") +
              "\r\n");
  reply = Provision("Type=SMS&AdminAction=Modify&Name=a&FullName=X");
  EXPECT_EQ(reply.header, challenge + "\"DaviziVOV Administration Modify User\"\r\n\r\n");
  // The modify password does not open Delete either: each action takes its own.
  reply = Provision("Type=SMS&AdminAction=Delete&Name=a", "mod");
  EXPECT_EQ(reply.header, challenge + "\"DaviziVOV Administration Delete User\"\r\n\r\n");
  SMSUserRecord record{};
  ASSERT_TRUE(FindAccount("a", &record));
  // The refused Modify carried FullName=X; an empty name shows that access was decided before the
  // record was touched.
  EXPECT_EQ(GetRecordText(record.full_name, sizeof record.full_name), "");
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Modify&Name=a&FullName=X", "mod").body, "OK\r\n");
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Delete&Name=a", "del").body, "OK\r\n");
  EXPECT_EQ(AccountCount(), 0);

  SetAdminIni("AdminIPAddressList=10.*.*.*; 192.168.1.1\r\n");
  reply = Provision("Type=SMS&AdminAction=Add&Name=b");
  EXPECT_EQ(reply.status, 403);
  EXPECT_NE(reply.body.find("ERROR:  Connection not allowed from 127.0.0.1."), std::string::npos);
  // Here 127.0.0.* covers the client, and the same request goes through.
  SetAdminIni("AdminIPAddressList=10.*.*.*, 127.0.0.*\r\n");
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Add&Name=b").body, "OK\r\n");

  // An empty AdminUser does not mean "no login needed": the request is still answered with 401.
  SetIni("AdminUser=\r\nAdminPassword=" + ScramblePassword(GetPasswordScramblerKey(), "pw") +
         "\r\n");
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Add&Name=c").status, 401);
  // The one account is b: a was deleted above, and c was refused.
  EXPECT_EQ(AccountCount(), 1);
  const std::string log = DebugLogText();
  // The log of the whole test is searched for the password in clear, as a parameter and in its
  // Base64 form, which anyone can decode.
  EXPECT_EQ(log.find("pw"), std::string::npos);
  EXPECT_EQ(log.find("Password=PW"), std::string::npos);
  EXPECT_EQ(log.find(Base64Encode("admin:pw")), std::string::npos);
}

TEST_F(Provisioning, DeleteAndModifyPasswordsInClearOrScrambled) {
  const std::string key = GetPasswordScramblerKey();
  const std::string challenge = "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=";
  // The three rows cover the forms in which the settings may hold the two passwords; the requests
  // and expected replies are the same for each.
  struct Case {
    const char* what;
    std::string modify;  // as PARLEN.INI holds them
    std::string remove;
  } cases[] = {
      {"both in clear", "mod", "del"},
      {"both scrambled", ScramblePassword(key, "mod"), ScramblePassword(key, "del")},
      {"one of each", ScramblePassword(key, "mod"), "del"},
  };
  for (const Case& c : cases) {
    // Writes fresh settings for the row, undoing the write-back of the row before. The account is
    // gone as well, since each round ends with a Delete, so the Add below is not answered with
    // "already defined".
    SetAdminIni("AdminPasswordModify=" + c.modify + "\r\nAdminPasswordDelete=" + c.remove + "\r\n");
    ASSERT_EQ(Body("Type=SMS&AdminAction=Add&Name=a"), "OK\r\n") << c.what;
    HttpReply reply = Provision("Type=SMS&AdminAction=Modify&Name=a&FullName=X");
    EXPECT_EQ(reply.header, challenge + "\"DaviziVOV Administration Modify User\"\r\n\r\n")
        << c.what;
    EXPECT_EQ(Provision("Type=SMS&AdminAction=Delete&Name=a", "mod").status, 401) << c.what;
    // The password as written, not its scrambled text, opens each action.
    const std::string as_stored = ScramblePassword(key, "mod");
    // The text stored in PARLEN.INI is not itself a password: if it were compared as it stands,
    // reading the file would be enough to log in.
    EXPECT_EQ(Provision("Type=SMS&AdminAction=Modify&Name=a&FullName=X", as_stored).status, 401)
        << c.what;
    // Upper case works because these passwords, like the administrator's, are compared without
    // case.
    EXPECT_EQ(Provision("Type=SMS&AdminAction=Modify&Name=a&FullName=X", "MOD").body, "OK\r\n")
        << c.what;
    SMSUserRecord record{};
    ASSERT_TRUE(FindAccount("a", &record));
    EXPECT_EQ(GetRecordText(record.full_name, sizeof record.full_name), "X") << c.what;
    EXPECT_EQ(Provision("Type=SMS&AdminAction=Delete&Name=a", "del").body, "OK\r\n") << c.what;
    EXPECT_FALSE(FindAccount("a", &record)) << c.what;
    // A value kept in clear has been written back scrambled; it still opens the same actions.
    EXPECT_EQ(Ini("PARLEN", "AdminPasswordModify"), ScramblePassword(key, "mod")) << c.what;
    EXPECT_EQ(Ini("PARLEN", "AdminPasswordDelete"), ScramblePassword(key, "del")) << c.what;
    // The write-back replaces single keys; the rest of the section must survive it.
    EXPECT_EQ(Ini("PARLEN", "AdminUser"), "admin") << c.what;
    // A second round runs against the written-back values, so a row that began in clear is now
    // tested in its scrambled form.
    EXPECT_EQ(Body("Type=SMS&AdminAction=Add&Name=a"), "OK\r\n") << c.what;
    EXPECT_EQ(Provision("Type=SMS&AdminAction=Delete&Name=a", "pw").status, 401) << c.what;
    EXPECT_EQ(Provision("Type=SMS&AdminAction=Delete&Name=a", "del").body, "OK\r\n") << c.what;
  }
  const std::string log = DebugLogText();
  // The log may name the key that was rewritten but not its value, which "=del" would reveal.
  EXPECT_NE(log.find("AdminPasswordDelete was kept in clear; written back scrambled"),
            std::string::npos);
  EXPECT_EQ(log.find("=del"), std::string::npos);
}

// The child's side of the race below: with its own web server on the shared store, adds the
// accounts n0..n99 once the parent says go, and writes one letter per add to the results file.
TEST_F(Provisioning, AddRaceChild) {
  const char* store_home = std::getenv("ZORVAT_ADD_RACE_HOME");
  const char* results = std::getenv("ZORVAT_ADD_RACE_RESULTS");
  // In an ordinary run of the suite neither variable is set and the test skips itself; it does its
  // work when the parent test starts it.
  if (!store_home || !results) GTEST_SKIP() << "run by TwoProcessesAddingOneNameOneWins";
  // The user store follows the data root; the settings stay this process's own.
  ScopedEnv shared("ZORVAT_HOME", store_home);
  // SetUp has already started this process's web server, so the file tells the parent that
  // requests can be served.
  WriteFile(std::string(results) + ".ready", "");
  char go = 0;
  // Blocks until the parent writes. Both children read from the same pipe, and each takes one
  // byte.
  ASSERT_EQ(::read(STDIN_FILENO, &go, 1), 1);
  std::string letters;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "n" + std::to_string(i);
    const std::string body = Provision("Type=SMS&AdminAction=Add&Name=" + name).body;
    // F stands for a reply that is neither of the two expected ones, so that the parent sees it as
    // a failure and not as a lost race.
    char letter = 'F';
    if (body == "OK\r\n") letter = 'A';
    if (body == "ERROR\r\nUserName " + name + " already defined\r\n") letter = 'D';
    letters += letter;
  }
  // Written once, after the loop; the parent reads it after this process has exited, so it sees
  // the complete string.
  WriteFile(results, letters);
}

TEST_F(Provisioning, TwoProcessesAddingOneNameOneWins) {
  int go[2];
  // Close-on-exec keeps the pipe's own descriptors out of the children; they get the read end as
  // standard input through the spawn options.
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  platform::UniqueFd go_read(go[0]);
  platform::UniqueFd go_write(go[1]);
  struct Child {
    pid_t pid = 0;
    std::string results;
  } children[2];
  for (int i = 0; i < 2; ++i) {
    Child& child = children[i];
    child.results = Home() + "results" + std::to_string(i);
    // Keeps the child's gtest output for the failure messages below. The parent's descriptor
    // closes at the end of each round, after the child has been started with it.
    platform::UniqueFd out(
        ::open((child.results + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
    platform::SpawnOptions options;
    options.stdin_fd = go_read.get();
    options.stdout_fd = out.get();
    options.environment = {"ZORVAT_ADD_RACE_HOME=" + Home(),
                           "ZORVAT_ADD_RACE_RESULTS=" + child.results};
    // Starts this same test binary again, with the filter reduced to the child's test.
    ASSERT_TRUE(platform::SpawnProcess(
        {"/proc/self/exe", "--gtest_filter=Provisioning.AddRaceChild"}, options, &child.pid));
  }
  // Both servers are up before either adds.
  EXPECT_TRUE(WaitFor(
      [&] {
        return fs::exists(children[0].results + ".ready") &&
               fs::exists(children[1].results + ".ready");
      },
      std::chrono::seconds(60)));
  // One byte for each child, written in a single call so that both start at nearly the same
  // moment.
  ASSERT_EQ(::write(go_write.get(), "gg", 2), 2);
  std::string letters[2];
  for (int i = 0; i < 2; ++i) {
    int code = -1;
    EXPECT_EQ(platform::WaitForProcess(children[i].pid, 120000, &code),
              platform::WaitResult::kExited);
    // A gtest binary exits with a nonzero code when a test failed, so this also covers the child's
    // own assertions.
    EXPECT_EQ(code, 0) << ReadFile(children[i].results + ".out");
    letters[i] = ReadFile(children[i].results);
    // Must hold before the loop below indexes the letters by account number.
    ASSERT_EQ(letters[i].size(), 100u) << ReadFile(children[i].results + ".out");
  }
  int wins = 0;
  for (int i = 0; i < 100; ++i) {
    // Builds a two-letter string, one letter from each process. "AA" would mean that both were
    // told they had created the account, "DD" that neither was.
    const std::string pair = {letters[0][i], letters[1][i]};
    EXPECT_TRUE(pair == "AD" || pair == "DA") << "n" << i << ": " << pair;
    EXPECT_TRUE(FindAccount("n" + std::to_string(i), nullptr)) << i;
    if (pair[0] == 'A') ++wins;
  }
  // One record per name: a double add would raise the count even if the replies looked right.
  EXPECT_EQ(AccountCount(), 100);
  // How the wins are split depends on scheduling, so it is printed and not checked.
  std::printf("names won by each process: %d and %d\n", wins, 100 - wins);
}

TEST_F(Provisioning, ProvisionedAccountSubmitsWithWebAuth) {
  // With WebAuth on, a message submitted at "/" needs the name and password of an account with web
  // login.
  SetAdminIni("WebAuth=Yes\r\n");
  EXPECT_EQ(Body("Type=SMS&AdminAction=Add&Name=web1&Password=secret&EnableWebLogin=Yes"),
            "OK\r\n");
  EXPECT_EQ(Body("Type=SMS&AdminAction=Add&Name=web2&Password=secret"), "OK\r\n");
  Client client(port_);
  HttpReply reply = client.Get("/?PhoneNumber=4477001&Text=Hi", BasicAuth("web1", "secret"));
  EXPECT_EQ(reply.status, 200) << reply.header << reply.body;
  // The accepted message is one request file in the queue.
  EXPECT_EQ(FilesBelow(QueueDir(), ".req").size(), 1u);
  // Web login off unless asked for.
  Client refused(port_);
  // web2 has the same password and differs only in lacking EnableWebLogin, so that alone causes
  // the 401.
  EXPECT_EQ(refused.Get("/?PhoneNumber=4477001&Text=Hi", BasicAuth("web2", "secret")).status, 401);
  // A password change takes effect at once, although the login keeps account records cached.
  EXPECT_EQ(Body("Type=SMS&AdminAction=Modify&Name=web1&Password=other"), "OK\r\n");
  Client old_password(port_);
  EXPECT_EQ(old_password.Get("/?PhoneNumber=4477001&Text=Hi", BasicAuth("web1", "secret")).status,
            401);
  EXPECT_EQ(Body("Type=SMS&AdminAction=Delete&Name=web1"), "OK\r\n");
  Client deleted(port_);
  // Uses the current password "other", so the refusal comes from the delete and not from the
  // earlier password change.
  EXPECT_EQ(deleted.Get("/?PhoneNumber=4477001&Text=Hi", BasicAuth("web1", "other")).status, 401);
}

TEST_F(Provisioning, RelayUsersWithoutTheRelayStore) {
  struct Case {
    const char* query;
    const char* body;
  } cases[] = {
      {"Type=MMS&AdminAction=Add&Name=al", "ERROR\r\nNo PhoneNumber specified\r\n"},
      {"Type=MMS&AdminAction=Add&PhoneNumber=123&Name=al", "ERROR\r\nError adding user\r\n"},
      {"Type=MMS&AdminAction=Modify&PhoneNumber=123", "ERROR\r\nError modifying user\r\n"},
      {"Type=MMS&AdminAction=Delete&PhoneNumber=123", "ERROR\r\nUser 123 not found\r\n"},
      {"Type=MMS&AdminAction=Delete", "ERROR\r\nNo PhoneNumber specified\r\n"},
      {"Type=MMS&AdminAction=List&PhoneNumber=1",
       "ERROR\r\nUnsupported request (invalid or missing AdminAction)\r\n"},
  };
  // The parameters are checked before the store is reached: a missing number or an unknown action
  // gets its own message, and only complete requests run into the missing store.
  for (const Case& c : cases) EXPECT_EQ(Body(c.query), c.body) << c.query;
}

TEST_F(Provisioning, DudoduvRegistrations) {
  EXPECT_EQ(Body("Type=DUDOduv&Action=Add&PhoneNumber=123"),
            "ERROR\r\nDUDOduv not enabled.  Add DUDOduvEnabled=Yes under [PARLEN] header of "
            "PARLEN.INI\r\n");
  // The refused request must not leave a registration that would come into force once the feature
  // is enabled.
  EXPECT_EQ(Ini("DUDOduv", "123"), "<none>");

  SetAdminIni("DUDOduvEnabled=Yes\r\n");
  // The client's own address and port stand in for missing ones.
  Client client(port_);
  // Uses its own client instead of Provision because the socket has to stay open for the port
  // lookup below.
  HttpReply reply =
      client.Get("/PROVISION?Type=DUDOduv&Action=Add&PhoneNumber=123", BasicAuth("admin", "pw"));
  EXPECT_EQ(reply.body, "OK\r\n");
  sockaddr_in local{};
  socklen_t size = sizeof local;
  // The local end of the client's socket is what the server sees as its peer. The port is in
  // network byte order, hence ntohs.
  ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &size), 0);
  EXPECT_EQ(Ini("DUDOduv", "123"), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));

  // The rows run in order: Modify creates 125, and the refused Drop later has to leave it as it
  // was. An empty key means that there is no entry to look up.
  struct Case {
    const char* query;
    const char* body;
    const char* key;
    const char* value;
  } cases[] = {
      {"Type=DUDOduv&Action=Add&PhoneNumber=124&IPAddress=10.2.2.2",
       "ERROR\r\nMissing IP Port number (IPPort) in request\r\n", "124", "<none>"},
      {"Type=DUDOduv&Action=Modify&PhoneNumber=125&IPAddress=10.2.2.2&IPPort=5000", "OK\r\n", "125",
       "10.2.2.2:5000"},
      {"Type=DUDOduv&Action=Add&PhoneNumber=126&IPAddress=10.3.3.3:6000&IPPort=7000", "OK\r\n",
       "126", "10.3.3.3:6000"},
      {"Type=DUDOduv&Action=Add&IPAddress=10.2.2.2&IPPort=1",
       "ERROR\r\nMissing PhoneNumber in request\r\n", "", ""},
      {"Type=DUDOduv&Action=Delete&PhoneNumber=123", "OK\r\n", "123", "<none>"},
      {"Type=DUDOduv&Action=Delete", "ERROR\r\nMissing PhoneNumber in request\r\n", "", ""},
      {"Type=DUDOduv&Action=Drop&PhoneNumber=125",
       "ERROR\r\nUnsupported request (invalid or missing Action)\r\n", "125", "10.2.2.2:5000"},
      // A number that would break the settings file changes nothing.
      {"Type=DUDOduv&Action=Add&PhoneNumber=1%0D%0A[PARLEN]%0D%0AAdminUser=x&IPAddress=1.1.1.1"
       "&IPPort=1",
       "ERROR\r\nUnable to write the registration\r\n", "", ""},
  };
  for (const Case& c : cases) {
    // The client's port fills in only when the address is missing too, so 124 with an address
    // alone is refused. For 126 the port inside the address, 6000, wins over IPPort=7000.
    EXPECT_EQ(Body(c.query), c.body) << c.query;
    if (*c.key) {
      EXPECT_EQ(Ini("DUDOduv", c.key), c.value) << c.query;
    }
  }
  // Decoded, the last number holds line breaks and would add a [PARLEN] section with AdminUser=x;
  // the administrator must be unchanged.
  EXPECT_EQ(Ini("PARLEN", "AdminUser"), "admin");
}

}  // namespace
