// The SMPP server options and client connections dialogs: the options' keys in a temp data root,
// and against the real gateway with Net::SMPP clients bound from 127.0.0.1 and 127.0.0.2 the
// connection list, the stale-flag sweep, Suspend User, and credits added while the gateway debits.
#include "control/model/smpp_clients.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "control/model/user_dialogs.h"
#include "control_test_support.h"
#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "plugins/plugin_test_support.h"
#include "queue/account_files.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"
#include "support/gateway_process.h"
#include "support/peer_required.h"

namespace {

using control::SmppClientsDialog;
using control::SmppServerOptionsDialog;
using control::UserInfoDialog;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

// The notice of a Suspend User that reset the balance.
bool IsResetNotice(const std::string& text) {
  // A search from position 0 can match only at the very start, so this is a prefix test. Text
  // after the second sentence is ignored, and a notice that opens differently gives npos, hence
  // false.
  return text.rfind("SMPP access disabled for account.\r\nCredit balance for account reset.", 0) ==
         0;
}

std::string PeerDir() {
  return SMPP_PEER_DIR;
}

// Base fixture for the tests that run without a gateway. It adds only a reader for the INI file,
// so a test can compare what a dialog stored with what the dialog shows.
class SmppOptionsTest : public control_testing::ControlTest {
 protected:
  std::string Key(const char* section, const char* key) {
    quendal::IniFlushCache();
    return quendal::IniGetString(parlen_ini(), section, key, "<none>");
  }
};

// Two dialogs run one after the other on the same file. The first starts with no keys and writes
// all four. The second starts from stored values and must delete the keys whose fields go back to
// their default or are emptied, while a field nobody touched keeps its key.
TEST_F(SmppOptionsTest, AbsentKeysShowDefaultsAndOkWritesOrDeletes) {
  {
    SmppServerOptionsDialog dialog;
    EXPECT_FALSE(dialog.use_tlv);
    EXPECT_EQ(dialog.charset_index, 0);
    EXPECT_EQ(dialog.enquire_link, "120");
    EXPECT_EQ(dialog.max_connections, "4");
    dialog.use_tlv = true;
    // Index 2 of the charset list is stored as "iso-8859-1", and index 0 stands for no key at all,
    // which is why setting 0 later removes SMSCCharset instead of writing a value.
    dialog.charset_index = 2;
    dialog.enquire_link = "30";
    dialog.max_connections = "7";
    ASSERT_TRUE(dialog.Ok());
  }
  EXPECT_EQ(Key("SMPP", "UseTLV"), "Yes");
  EXPECT_EQ(Key("SMPP", "SMSCCharset"), "iso-8859-1");
  EXPECT_EQ(Key("PARLEN", "SMPPServerEnquireLink"), "30");
  EXPECT_EQ(Key("PARLEN", "SMPPServerMaxConnectionsPerUser"), "7");
  // The key is written behind the dialog's back to show that the list text and the stored value
  // differ: "IA5" in the file is found again as the entry "IA5 (GSM)". The flush makes the next
  // dialog read the new value.
  ASSERT_TRUE(quendal::IniWriteString(parlen_ini(), "SMPP", "SMSCCharset", "IA5"));
  quendal::IniFlushCache();
  SmppServerOptionsDialog again;
  EXPECT_TRUE(again.use_tlv);
  EXPECT_EQ(SmppServerOptionsDialog::CharsetEntries()[again.charset_index], "IA5 (GSM)");
  again.use_tlv = false;
  again.charset_index = 0;  // "Default"
  // An emptied interval deletes its key instead of storing an empty value. The connection limit is
  // left alone in this dialog, so the 7 from the first one must still be there at the end.
  again.enquire_link = "";
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(Key("SMPP", "UseTLV"), "<none>");
  EXPECT_EQ(Key("SMPP", "SMSCCharset"), "<none>");
  EXPECT_EQ(Key("PARLEN", "SMPPServerEnquireLink"), "<none>");
  EXPECT_EQ(Key("PARLEN", "SMPPServerMaxConnectionsPerUser"), "7");
}

TEST(SmppFlagNames, SplitAtTheFirstThreeDashes) {
  const struct {
    const char* name;
    bool ok;
    const char* address;
    char mode;
    const char* user;
  } cases[] = {{"127.0.0.1-4000-T-bob.FLG", true, "127.0.0.1", 'T', "bob"},
               {"10.0.0.2-1-R-my-user.flg", true, "10.0.0.2", 'R', "my-user"},
               {"1.2.3.4-5-S-x", true, "1.2.3.4", 'S', "x"},
               {"1.2.3.4-5-bob.FLG", false, "", 0, ""}};
  for (const auto& c : cases) {
    control::SmppFlagName name;
    ASSERT_EQ(control::ParseSmppFlagName(c.name, &name), c.ok) << c.name;
    // After a refusal the output fields are not compared, so the parser is free to leave anything
    // in them; the blank values in the last row are placeholders.
    if (!c.ok) continue;
    EXPECT_EQ(name.address, c.address);
    EXPECT_EQ(name.mode, c.mode);
    EXPECT_EQ(name.user, c.user);
  }
}

// Flag files held as the gateway holds them: the sweep deletes only the others.
TEST_F(SmppOptionsTest, StaleFlagsGoAndHeldOnesAreCountedPerAddressAndMode) {
  const std::string dir = control::SmppActiveUsersDirectory();
  ASSERT_TRUE(platform::MakeDirectories(dir));
  // The descriptors have to outlive the refreshes: a flag counts as a live session only while
  // someone holds it. Closing one is how this test ends a session.
  std::vector<platform::UniqueFd> held;
  for (const char* name : {"127.0.0.1-4001-T-bob.FLG", "127.0.0.1-4002-T-bob.FLG",
                           "127.0.0.2-4003-R-bob.FLG", "127.0.0.1-4004-S-eve.FLG"})
    held.push_back(platform::OpenAndHold(dir + name, true));
  // Written and closed at once, so nobody holds it. Its user is bob too, so if the sweep missed it
  // his count would be 4 instead of 3.
  WriteFile(dir + "127.0.0.9-4005-T-bob.FLG", "");
  SmppClientsDialog dialog(dir);
  dialog.Refresh();
  EXPECT_EQ(dialog.entries(),
            (std::vector<std::string>{"bob\t3 connections", "eve\t1 connection"}));
  EXPECT_FALSE(testing_support::Exists(dir + "127.0.0.9-4005-T-bob.FLG"));
  EXPECT_TRUE(testing_support::Exists(dir + "127.0.0.1-4001-T-bob.FLG"));
  dialog.Select(0);
  // The details split the same three sessions by address and mode, with T shown as transceiver and
  // R as receiver. No counter file exists for bob, which reads as 0 messages and is no error.
  EXPECT_EQ(dialog.details(),
            "0 messages sent this month\r\n\r\nConnections:\r\n127.0.0.1 - 2 transceiver\r\n"
            "127.0.0.2 - 1 receiver\r\n");
  // The selection survives a refresh; once every session ended the list empties.
  dialog.Refresh();
  EXPECT_EQ(dialog.SelectedUser(), "bob");
  // Clearing the vector closes every descriptor and so ends all four holds. The next refresh then
  // finds no live session, and with its user gone from the list the selection and its details must
  // go as well.
  held.clear();
  dialog.Refresh();
  EXPECT_TRUE(dialog.entries().empty());
  EXPECT_EQ(dialog.details(), "");
}

// The clock hook takes a plain function, which cannot capture anything, so the moment it reports
// lives in this variable. Set it before the hook is installed.
time_t g_now = 0;
time_t TestNow() {
  return g_now;
}

// The buttons and the details on held flag files, with the account store and its files in the
// temp data root.
class SmppClientsButtonsTest : public SmppOptionsTest {
 protected:
  void SetUp() override {
    SmppOptionsTest::SetUp();
    dir_ = control::SmppActiveUsersDirectory();
    ASSERT_TRUE(platform::MakeDirectories(dir_));
    ASSERT_TRUE(SMSOpenUserFile(&store_, kUserStoreRead | kUserStoreWrite));
  }
  // Runs even when SetUp stopped at a failed assertion, so store_ may still be null. The clock and
  // the lock budget are set through free functions and would carry over into later tests, so both
  // are put back here. The base tear-down comes last, after the store is closed.
  void TearDown() override {
    held_.clear();
    control::SetUserDialogClockForTests(nullptr);
    control::SetCreditLockBudgetForTests(0);
    if (store_) SMSCloseUserFile(store_);
    SmppOptionsTest::TearDown();
  }
  // The descriptor is kept in held_, so the flag looks like a bound client until TearDown clears
  // the vector.
  void Hold(const std::string& name) { held_.push_back(platform::OpenAndHold(dir_ + name, true)); }
  // The record starts zeroed and gets only names and the SMPP login. The login must be on, or the
  // tests could not see Suspend User take it away.
  void AddUser(const std::string& name, const std::string& full) {
    SMSUserRecord r{};
    SetRecordText(r.user_name, sizeof r.user_name, name);
    SetRecordText(r.full_name, sizeof r.full_name, full);
    r.smpp_login_enabled = 1;
    ASSERT_TRUE(SMSAddUser(store_, r));
  }
  // Selects user in a fresh refresh of the dialog.
  void SelectUser(SmppClientsDialog& dialog, const std::string& user) {
    dialog.Refresh();
    // The tab belongs to the comparison: without it a search for "bob" would also accept a longer
    // name such as "bobby". When no entry matches, the check after the loop fails, since the
    // selection is then not the wanted user.
    for (size_t i = 0; i < dialog.entries().size(); ++i)
      if (dialog.entries()[i].rfind(user + "\t", 0) == 0) dialog.Select(static_cast<int>(i));
    ASSERT_EQ(dialog.SelectedUser(), user);
  }

  std::string dir_;
  std::vector<platform::UniqueFd> held_;
  UserStoreHandle* store_ = nullptr;
};

TEST_F(SmppClientsButtonsTest, DetailsCountTodayOnlyWhenNonZeroAndPluralsFollowTheCounts) {
  Hold("127.0.0.1-4001-T-bob.FLG");
  // A fixed local noon in mid-June keeps the day and month clear of any boundary, so the test
  // gives the same result whenever and in whichever time zone it runs.
  platform::LocalTime noon;
  noon.year = 2025;
  noon.month = 6;
  noon.day = 15;
  noon.hour = 12;
  g_now = platform::FromLocalTime(noon);
  control::SetUserDialogClockForTests(TestNow);
  // The month's figure includes today's. With 2 today and 3 on June 2 the text says 2 today and 5
  // this month; with 0 today the first part is left out altogether. Singular and plural are chosen
  // for each number on its own.
  const struct {
    uint32_t today;
    uint32_t earlier;  // on June 2
    const char* counts;
  } cases[] = {{0, 0, "0 messages sent this month"},
               {0, 1, "1 message sent this month"},
               {1, 0, "1 message sent today, 1 message sent this month"},
               {2, 3, "2 messages sent today, 5 messages sent this month"}};
  for (const auto& c : cases) {
    DailyCounterBuffer buffer{};
    SetDailyCounter(buffer, DayOfYearIndex(2025, 6, 15), c.today);
    SetDailyCounter(buffer, DayOfYearIndex(2025, 6, 2), c.earlier);
    // These 40 messages lie in the same year's file but in May. If the month were cut wrongly, the
    // first row would show 40 instead of 0.
    SetDailyCounter(buffer, DayOfYearIndex(2025, 5, 31), 40);  // another month
    ASSERT_TRUE(platform::MakeDirectories(GetUsersDirectory("bob")));
    // The counters go to disk as the buffer's raw bytes, in a file named after the year. It is
    // rewritten for each row, and a new dialog then reads it.
    WriteFile(GetUsersDirectory("bob") + "2025.QTA",
              std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
    SmppClientsDialog dialog(dir_);
    SelectUser(dialog, "bob");
    EXPECT_EQ(dialog.details(),
              std::string(c.counts) + "\r\n\r\nConnections:\r\n127.0.0.1 - 1 transceiver\r\n")
        << c.counts;
  }
}

TEST_F(SmppClientsButtonsTest, EditUserKeepsTheAccountsNameAndButtonsNeedAnAccount) {
  AddUser("bob", "Bob");
  Hold("127.0.0.1-4001-T-bob.FLG");
  Hold("127.0.0.1-4002-S-ghost.FLG");  // bound, but the account is gone from the store
  SmppClientsDialog dialog(dir_);
  int opened = 0;
  // Stands in for the account dialog: returning true acts as its OK. It hands back another user
  // name on purpose, and EditUser has to take the new full name but store the record under the old
  // account name.
  dialog.account_dialog = [&](SMSUserRecord& r, UserStoreHandle* store) {
    ++opened;
    EXPECT_EQ(store != nullptr, true);
    SetRecordText(r.user_name, sizeof r.user_name, "robert");
    SetRecordText(r.full_name, sizeof r.full_name, "Robert");
    return true;
  };
  std::string stats_for;
  dialog.stats_dialog = [&](const std::string& user) { stats_for = user; };

  SelectUser(dialog, "bob");
  dialog.EditUser();
  dialog.UserStats();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(stats_for, "bob");
  SMSUserRecord r;
  ASSERT_TRUE(SMSFindUserRecord(store_, "bob", &r));
  EXPECT_EQ(GetRecordText(r.full_name, sizeof r.full_name), "Robert");
  EXPECT_FALSE(SMSFindUserRecord(store_, "robert", &r));
  // Still one record, so the edit replaced bob's entry and did not add a second one beside it.
  EXPECT_EQ(SMSGetRecordCount(store_), 1);

  // The real account dialog writes the routing entry under the name typed into it; that entry
  // stays with the account, and a routing box cleared there clears the account's entry.
  for (const char* route : {"4477*", ""}) {
    // This hook captures route by reference, so it may run only inside the loop body. It drives
    // the real UserInfoDialog: "4477*" ticks the routing box and fills it, while the empty string
    // unticks it and must remove the entry stored in the round before.
    dialog.account_dialog = [&](SMSUserRecord& record, UserStoreHandle* store) {
      ++opened;
      UserInfoDialog info(record, store);
      info.SetText(UserInfoDialog::kUserName, "robert");
      info.SetChecked(UserInfoDialog::kRoute, *route != 0);
      info.SetText(UserInfoDialog::kRouteAddresses, route);
      return info.Ok(&record, prompter_);
    };
    dialog.EditUser();
    // The dialog was given the name "robert", so an entry filed under the typed name would show up
    // there. It must be found under "bob" and nowhere under "robert".
    EXPECT_EQ(Key("Inbound SMS Routing", "bob"), *route ? route : "<none>");
    EXPECT_EQ(Key("Inbound SMS Routing", "robert"), "<none>");
    ASSERT_TRUE(SMSFindUserRecord(store_, "bob", &r));
    EXPECT_FALSE(SMSFindUserRecord(store_, "robert", &r));
  }

  // An account no longer in the store: Edit opens nothing and Suspend does nothing.
  SelectUser(dialog, "ghost");
  dialog.EditUser();
  dialog.SuspendUser(prompter_);
  // One call of the first hook plus one in each of the two routing rounds makes 3, so the Edit on
  // ghost opened nothing.
  EXPECT_EQ(opened, 3);
  EXPECT_TRUE(prompter_.asked.empty());
  EXPECT_FALSE(UserCreditFileExists("ghost"));
  EXPECT_FALSE(SMSFindUserRecord(store_, "ghost", &r));
  // Nothing selected: nothing happens.
  dialog.Select(-1);
  // With the selection cleared both buttons have to return without a box or a call. stats_for
  // still holds "bob" from the earlier click, which shows that UserStats did not run its hook
  // again.
  dialog.SuspendUser(prompter_);
  dialog.UserStats();
  EXPECT_TRUE(prompter_.asked.empty());
  EXPECT_EQ(stats_for, "bob");
}

// The login goes even when the balance cannot be reset, and the operator is told which part
// failed; the file keeps its balance rather than being replaced under another holder's lock.
TEST_F(SmppClientsButtonsTest, SuspendWithTheCreditFileHeldTakesTheLoginAndWarns) {
  AddUser("bob", "Bob");
  ASSERT_TRUE(CreateUserCreditFile("bob"));
  // A debit of a negative amount adds to the balance. Amounts are in thousandths of a credit, so
  // 50000 is 50 credits.
  ASSERT_EQ(ApplyUserCreditFile("bob", -50000, kCreditDebit, 1000).result, 50000);
  Hold("127.0.0.1-4001-T-bob.FLG");
  // The suspend below runs on the thread that holds the lock, so nobody could free it meanwhile. A
  // limited budget makes the attempt give up and return with the warning.
  control::SetCreditLockBudgetForTests(200);
  // The test takes the lock through a descriptor of its own and relies on it shutting out the
  // dialog's access although both are in one process. The request does not block, so a lock held
  // elsewhere fails the test at once.
  platform::UniqueFd holder(::open(UserCreditFilePath("bob").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(platform::LockFile(holder.get(), /*exclusive=*/true, /*blocking=*/false));

  SmppClientsDialog dialog(dir_);
  SelectUser(dialog, "bob");
  dialog.SuspendUser(prompter_);
  ASSERT_EQ(prompter_.asked.size(), 1u);
  EXPECT_NE(prompter_.asked[0].find("could not be reset"), std::string::npos) << prompter_.asked[0];
  EXPECT_EQ(prompter_.icons[0], control::PromptIcon::kWarning);
  SMSUserRecord r;
  ASSERT_TRUE(SMSFindUserRecord(store_, "bob", &r));
  EXPECT_EQ(int{r.smpp_login_enabled}, 0);
  // The lock is released before the balance is read. The untouched 50000 shows that the failed
  // reset changed nothing, although the login was already off.
  platform::UnlockFile(holder.get());
  EXPECT_EQ(control::CheckCreditLimit("bob", nullptr, 0, true), 50000);

  // Once the file is free a second Suspend resets the balance in place.
  dialog.SuspendUser(prompter_);
  // The recorder keeps earlier boxes, so the second suspend's notice is at index 1. It is the full
  // reset notice even though the login had been taken away by the first attempt.
  ASSERT_EQ(prompter_.asked.size(), 2u);
  EXPECT_TRUE(IsResetNotice(prompter_.asked[1])) << prompter_.asked[1];
  EXPECT_EQ(control::CheckCreditLimit("bob", nullptr, 0, true), 0);
  EXPECT_EQ(ReadFile(UserCreditFilePath("bob")).size(), 8u);
}

// The real gateway with its SMPP and web servers on free ports and the accounts made through the
// account dialog.
class GatewayPeersTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // Perl exits with 0 only if the module loads. A skip here leaves out the test body but not
    // TearDown, so the members that were never set must be handled there.
    if (!plugin_testing::RunQuietly({"perl", "-MNet::SMPP", "-e", "1"}, home_ / "check.log"))
      GTEST_SKIP() << "Net::SMPP (libnet-smpp-perl) is not installed";
    ASSERT_TRUE(SMSOpenUserFile(&store_, kUserStoreRead | kUserStoreWrite));
  }
  void TearDown() override {
    // Clients go first, then the gateway they are bound to, then the store, and the base fixture
    // with its data root last, so nothing still uses what is being taken away.
    clients_.clear();
    gateway_.reset();
    if (store_) SMSCloseUserFile(store_);
    ControlTest::TearDown();
  }
  void StartGateway() {
    smpp_port_ = testing_support::FreePort();
    web_port_ = testing_support::FreePort();
    // This writes PARLEN.INI anew, so keys a test wants the gateway to see have to be part of this
    // text or be written later. The validation interval of 1 makes the gateway look at bound users
    // often enough for a suspended one to be dropped within the test's 30 second wait.
    WriteFile(parlen_ini(),
              "[PARLEN]\r\nDebug=Yes\r\nWebAuth=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nSMPPPort=" + std::to_string(smpp_port_) +
                  "\r\nSMPPServerValidateUserInterval=1\r\n");
    quendal::IniFlushCache();
    gateway_ = std::make_unique<testing_support::ProgramRun>(
        "Parlens", home_.path(), testing_support::TestInstance("smppclients"));
    ASSERT_TRUE(gateway_->Start("parlens.stderr"));
    // Both listeners are awaited separately, because one being open says nothing about the other.
    // On a timeout the gateway's stderr is shown.
    ASSERT_TRUE(
        WaitFor([&] { return testing_support::CanConnect(smpp_port_); }, std::chrono::seconds(60)))
        << gateway_->Stderr();
    ASSERT_TRUE(
        WaitFor([&] { return testing_support::CanConnect(web_port_); }, std::chrono::seconds(60)))
        << gateway_->Stderr();
  }
  // An account made as the operator makes it: the account dialog, then the page's store.
  void AddAccount(const std::string& name, const std::string& password, const char* credits) {
    // The dialog's OK only fills in a record; adding it to the store is a second step, as on the
    // page. A null credits argument leaves the credit box alone, which is how eve gets an account
    // without credit control.
    SMSUserRecord fresh{};
    UserInfoDialog dialog(fresh, store_);
    dialog.SetText(UserInfoDialog::kUserName, name);
    dialog.SetText(UserInfoDialog::kPassword, password);
    dialog.SetChecked(UserInfoDialog::kSmppLogin, true);
    if (credits) {
      dialog.SetChecked(UserInfoDialog::kCredit, true);
      dialog.SetText(UserInfoDialog::kCreditsToAdd, credits);
    }
    SMSUserRecord record{};
    ASSERT_TRUE(dialog.Ok(&record, prompter_));
    ASSERT_TRUE(SMSAddUser(store_, record));
  }
  // A client that binds and stays bound for a minute; its output in <home>/<tag>.out.
  void Bind(const std::string& user, const char* mode, const char* local_ip,
            const std::string& tag) {
    // The client submits nothing and stays bound for 60 seconds, so a test has to finish with it
    // within that time. local_ip is the address it connects from and so the address under which
    // the dialog lists it. Returning only after "BOUND status=0" means the login has been
    // accepted.
    auto client = std::make_unique<plugin_testing::ChildProgram>();
    ASSERT_TRUE(client->Start(
        {"perl", PeerDir() + "/esme-client.pl", "--port", std::to_string(smpp_port_), "--user",
         user, "--pass", "pw", "--n", "0", "--wait", "60", "--mode", mode, "--local-ip", local_ip},
        home_ / (tag + ".out")));
    ASSERT_TRUE(WaitFor(
        [&] {
          return ReadFile(home_ / (tag + ".out")).find("BOUND status=0") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << ReadFile(home_ / (tag + ".out"));
    clients_.push_back(std::move(client));
  }
  // One HTTP submission as user; true when the gateway accepted it.
  bool Submit(const std::string& user, int i) {
    // Each submission has its own output file, so a failing test can show the exact reply, as the
    // credit test does with "curlbob0.out".
    const std::string out = home_ / ("curl" + user + std::to_string(i) + ".out");
    platform::SpawnOptions spawn;
    int code = -1;
    const std::string url = "http://127.0.0.1:" + std::to_string(web_port_) +
                            "/?PhoneNumber=44770090" + std::to_string(1000 + i) +
                            "&Text=credit%20loop&User=" + user + "&Password=pw";
    // Without a fail option curl exits with 0 for an HTTP error page too. A clean exit only means
    // that some reply came; acceptance is read from the page text.
    if (!platform::RunProcess({"curl", "-s", "-o", out, url}, spawn, 20000, &code) || code != 0)
      return false;
    return ReadFile(out).find("Message Submitted") != std::string::npos;
  }
  int64_t Balance(const std::string& user) {
    // Called with an amount of 0, the limit check serves as a plain read of the balance, in
    // thousandths of a credit.
    return control::CheckCreditLimit(user, nullptr, 0, true);
  }

  UserStoreHandle* store_ = nullptr;
  std::unique_ptr<testing_support::ProgramRun> gateway_;
  std::vector<std::unique_ptr<plugin_testing::ChildProgram>> clients_;
  uint16_t smpp_port_ = 0;
  uint16_t web_port_ = 0;
};

TEST_F(GatewayPeersTest, LiveClientsAreListedAndSuspendUserStopsTheAccount) {
  AddAccount("bob", "pw", "50");
  AddAccount("eve", "pw", nullptr);
  StartGateway();
  Bind("bob", "trx", "127.0.0.1", "bob1");
  Bind("bob", "trx", "127.0.0.1", "bob2");
  Bind("bob", "rx", "127.0.0.2", "bob3");
  Bind("eve", "trx", "127.0.0.1", "eve1");
  const std::string dir = control::SmppActiveUsersDirectory();
  const std::string stale = dir + "127.0.0.9-1-T-bob.FLG";
  WriteFile(stale, "");

  // Built without a directory, the dialog has to find the running gateway's flag files by itself.
  SmppClientsDialog dialog;
  dialog.Refresh();
  EXPECT_EQ(dialog.entries(),
            (std::vector<std::string>{"bob\t3 connections", "eve\t1 connection"}));
  EXPECT_FALSE(testing_support::Exists(stale));
  // Three sessions of bob and one of eve. The gateway process holds these files, so the sweep must
  // respect holds across processes and remove only the planted one.
  EXPECT_EQ(platform::ListDirectory(dir, "*.FLG").size(), 4u);  // live flags stay
  dialog.Select(0);
  EXPECT_NE(dialog.details().find("127.0.0.1 - 2 transceiver\r\n"), std::string::npos)
      << dialog.details();
  EXPECT_NE(dialog.details().find("127.0.0.2 - 1 receiver\r\n"), std::string::npos);

  EXPECT_EQ(Balance("bob"), 50000);
  dialog.SuspendUser(prompter_);
  ASSERT_EQ(prompter_.asked.size(), 1u);
  EXPECT_TRUE(IsResetNotice(prompter_.asked[0])) << prompter_.asked[0];
  EXPECT_EQ(Balance("bob"), 0);
  EXPECT_EQ(ReadFile(GetUsersDirectory("bob") + "SMS.CTR").size(), 8u);
  SMSUserRecord record;
  ASSERT_TRUE(SMSFindUserRecord(store_, "bob", &record));
  EXPECT_EQ(int{record.smpp_login_enabled}, 0);

  // The gateway lets bob's sessions go and takes no further submission from him.
  EXPECT_TRUE(WaitFor(
      [&] {
        // Every poll refreshes, because the list changes only then. The wait ends when the gateway
        // has let go of all three of bob's flags and eve's remains.
        dialog.Refresh();
        return dialog.entries() == std::vector<std::string>{"eve\t1 connection"};
      },
      std::chrono::seconds(30)));
  const std::string after = home_ / "after.out";
  // A new client may be turned away at the bind or at the submission; the test accepts either, as
  // long as the client fails and no submission is answered with status 0.
  EXPECT_FALSE(plugin_testing::RunQuietly(
      {"perl", PeerDir() + "/esme-client.pl", "--port", std::to_string(smpp_port_), "--user", "bob",
       "--pass", "pw", "--n", "1", "--wait", "0"},
      after));
  EXPECT_EQ(ReadFile(after).find("SUBMIT_RESP status=0"), std::string::npos) << ReadFile(after);
  EXPECT_FALSE(Submit("bob", 0));
}

TEST_F(GatewayPeersTest, CreditsAddedWhileTheGatewayDebitsEndExact) {
  AddAccount("bob", "pw", "20");
  StartGateway();
  // Submissions go on until a few have been debited after the add, so the add lands inside the
  // loop; 20 + 10 credits cover every one of them.
  constexpr int kMaxSubmissions = 26;
  constexpr int kAfterAdd = 4;
  std::atomic<int> accepted{0};
  std::atomic<int> submitted{0};
  std::atomic<bool> added{false};
  // Plain int is enough: only the loop thread changes it, and the test reads it after the join.
  int after_add = 0;
  std::thread loop([&] {
    for (int i = 0; i < kMaxSubmissions; ++i) {
      // Sampled before the submission, so a counted one is known to have started after the add was
      // complete. One that was under way during the add is not counted.
      const bool was_added = added.load();
      if (Submit("bob", i)) ++accepted;
      ++submitted;
      if (was_added && ++after_add >= kAfterAdd) break;
    }
  });
  // Two finished submissions first, so the gateway is already debiting the file when the dialog
  // adds to it.
  ASSERT_TRUE(WaitFor([&] { return submitted.load() >= 2; }, std::chrono::seconds(30)));
  const int before_add = submitted.load();
  SMSUserRecord record;
  ASSERT_TRUE(SMSFindUserRecord(store_, "bob", &record));
  UserInfoDialog dialog(record, store_);
  dialog.SetText(UserInfoDialog::kCreditsToAdd, "10");
  SMSUserRecord out{};
  EXPECT_TRUE(dialog.Ok(&out, prompter_));
  added = true;
  loop.join();
  EXPECT_LT(before_add, submitted.load());
  EXPECT_EQ(after_add, kAfterAdd) << "the loop ended before the add";
  EXPECT_EQ(accepted.load(), submitted.load()) << ReadFile(home_ / "curlbob0.out");
  // Each accepted message costs one credit. With 10 accepted, (30 - 10) * 1000 = 20000 must be
  // left. If the add or any debit overwrote the other's change, the sum would be off by that
  // amount.
  EXPECT_EQ(Balance("bob"), (20 + 10 - accepted.load()) * 1000);
}

// An account given 2 credits here: two SMPP submissions go through, the third is
// refused for credit and the balance ends at 0.
TEST_F(GatewayPeersTest, SmppSubmitsStopAtTheBalanceSetHere) {
  AddAccount("bob", "pw", "2");
  StartGateway();
  const std::string out = home_ / "three.out";
  EXPECT_FALSE(plugin_testing::RunQuietly(
      {"perl", PeerDir() + "/esme-client.pl", "--port", std::to_string(smpp_port_), "--user", "bob",
       "--pass", "pw", "--n", "3", "--wait", "0"},
      out));
  std::vector<std::string> answers;
  const std::string text = ReadFile(out);
  // The marker "SUBMIT_RESP status=" is 19 characters long, so the status starts at at + 19 and
  // runs to the next space. Answers are collected in the order printed.
  for (size_t at = text.find("SUBMIT_RESP status="); at != std::string::npos;
       at = text.find("SUBMIT_RESP status=", at + 1))
    answers.push_back(text.substr(at + 19, text.find(' ', at + 19) - (at + 19)));
  ASSERT_EQ(answers.size(), 3u) << text;
  EXPECT_EQ(answers[0], "0");
  EXPECT_EQ(answers[1], "0");
  // Any non-zero status will do. The balance of 0 afterwards shows that the refused third message
  // was not charged and did not push the account below zero.
  EXPECT_NE(answers[2], "0") << text;
  EXPECT_EQ(Balance("bob"), 0);
}

}  // namespace
