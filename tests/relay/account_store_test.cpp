// The relay account store of libTolvexDLL over the SQL plug-in: record layouts, hashed
// passwords, aliases, listings under concurrent change, and a writer killed mid-work.
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "plugins/plugin_test_support.h"
#include "relay/core/relay_accounts.h"
#include "relay/dll/tolvex_dll.h"
#include "runtime/plugin_binding.h"
#include "support/gateway_process.h"
#include "support/test_support.h"
#include "text/password_scrambler.h"
#include "text/text_compare.h"

namespace {
using namespace testing_support;
using namespace relay_accounts;

// Each test gets its own temporary data root. home_ is declared after dir_, so it is destroyed
// first, and the environment setting goes before the directory it points to.
class AccountStore : public ::testing::Test {
 protected:
  // Runs once, ahead of the suite's tests. The ScopedEnv is a local, so ZORVAT_PROGRAM_DIR is set
  // just for the load, and the library has to be loaded inside this function.
  static void SetUpTestSuite() {
    ScopedEnv dir("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir());
    ASSERT_NE(LoadSqlLibrary(), nullptr);
  }
  void SetUp() override { home_ = std::make_unique<ScopedEnv>("ZORVAT_HOME", dir_.path()); }

  // The vector starts zeroed, so bytes that BuildUserRecord leaves alone are 0. The full name is
  // derived from the phone, which lets the concurrent listing test tell whether a record belongs
  // together. Callers pass data() of the temporary, which lives until the end of the call's full
  // expression.
  static std::vector<unsigned char> User(const std::string& phone, const std::string& alias,
                                         const std::string& password) {
    std::vector<unsigned char> r(kRecordSize);
    BuildUserRecord(r.data(), phone, alias, password, "Name of " + phone, 5, 50);
    return r;
  }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> home_;
};

// Needs no store, so it does without the fixture. It uses plain numbers beside the constants on
// purpose: other programs share the layout, and a moved constant has to fail here.
TEST(AccountRecords, RawOffsets) {
  unsigned char r[kRecordSize];
  BuildUserRecord(r, "+4471", "al", "pw", "Full", 7, -2);
  r[kUserImsi] = '2';
  r[kUserVersionMarker] = kVersionMarkerValid;
  r[kUserMmsVersion] = 0x92;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r) + 0), "+4471");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r) + 51), "al");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r) + 102), "pw");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r) + 153), "Full");
  EXPECT_EQ(r[254], 7);
  // The 32-bit limits are stored low byte first: -2 is 0xFFFFFFFE, so byte 258 holds 0xFE and byte
  // 261 holds 0xFF.
  EXPECT_EQ(r[258], 0xFE);
  EXPECT_EQ(r[261], 0xFF);
  EXPECT_EQ(GetInt32(r, 258), -2);
  EXPECT_EQ(r[262], '2');
  EXPECT_EQ(UserMmsVersion(r, 0x90), 0x92);
  // Overwriting this byte makes UserMmsVersion give back the caller's default, 0x90, in place of
  // the stored 0x92.
  r[283] = 0xCD;
  EXPECT_EQ(UserMmsVersion(r, 0x90), 0x90);  // no known version
  EXPECT_EQ(UserImsi(r), "2");
  // The field now reads "2x". One character that is no digit rejects the whole text, not just the
  // part after the digits.
  r[263] = 'x';
  EXPECT_EQ(UserImsi(r), "");  // not all digits: no IMSI
  // Texts are cut to their width.
  BuildUserRecord(r, std::string(80, '9'), "", "", std::string(200, 'n'), 0, 0);
  // The phone field spans bytes 0 to 50, which is 50 characters and a terminator, so 80 digits are
  // cut to 50. The full name at 153 to 253 keeps 100 of its 200 in the same way.
  EXPECT_EQ(GetText(r, kUserPhone, kUserPhoneWidth).size(), 50u);
  EXPECT_EQ(GetText(r, kUserFullName, kUserFullNameWidth).size(), 100u);
  // The array was declared without an initial value and the test writes nothing from 285 on, so
  // these zeros have to come from BuildUserRecord.
  for (size_t i = 285; i < kRecordSize; ++i) ASSERT_EQ(r[i], 0) << i;

  const size_t vasp[] = {kVaspName,        kVaspPassword,    kVaspMm7Allowed,
                         kVaspSmtpAllowed, kVaspMm1Allowed,  kVaspLimitPerDay,
                         kVaspLimitPerMonth, kVaspForceDefaultSender, kVaspDefaultSender,
                         kVaspAllowedAddresses};
  // Paired with vasp by position, and the loop runs over the length of vasp, so a field added to
  // one array has to be added to the other at the same place.
  const size_t expected[] = {0, 51, 203, 204, 205, 207, 211, 215, 216, 267};
  for (size_t i = 0; i < std::size(vasp); ++i) EXPECT_EQ(vasp[i], expected[i]);
}

TEST_F(AccountStore, PasswordsAreHashedAndVerifiedWithoutCase) {
  ASSERT_NE(TolvexAddUser(User("+441", "alice", "Clear9Secret").data()), 0);
  // Accounts with a provisioning password or an empty one are accepted by the store; the checks
  // below show that this text does not work as a login.
  ASSERT_NE(TolvexAddUser(User("+442", "", SARVOQ_AUTO_PROVISION_PASSWORD).data()), 0);
  ASSERT_NE(TolvexAddUser(User("+443", "", "").data()), 0);
  ASSERT_NE(TolvexAddUser(User("+444", "", SARVOQ_MSISDN_PROVISION_PASSWORD).data()), 0);
  unsigned char back[kRecordSize];
  ASSERT_NE(TolvexFindUserRecord("+441", back), 0);
  std::string stored = GetText(back, kUserPassword, kUserPasswordWidth);
  EXPECT_EQ(stored.find("Clear9"), std::string::npos);
  // The stored form has to fit the field's 50 characters, or it would be cut and no longer match.
  EXPECT_LE(stored.size(), 50u);
  EXPECT_EQ(GetText(back, kUserFullName, kUserFullNameWidth), "Name of +441");
  // Written back as read: the hash is kept, not hashed again.
  ASSERT_NE(TolvexAddUser(back), 0);
  // These checks come after the write-back, so hashing the hash again would make them fail. Both
  // spellings differ in case from the one given at creation, while the text one letter short is
  // refused.
  EXPECT_NE(TolvexVerifyUserPassword("+441", "CLEAR9SECRET"), 0);
  EXPECT_NE(TolvexVerifyUserPassword("+441", "clear9secret"), 0);
  EXPECT_EQ(TolvexVerifyUserPassword("+441", "Clear9Secre"), 0);
  EXPECT_EQ(TolvexVerifyUserPassword("+442", SARVOQ_AUTO_PROVISION_PASSWORD), 0);
  // An empty stored password does not mean open access: the matching empty text is refused too.
  EXPECT_EQ(TolvexVerifyUserPassword("+443", ""), 0);
  // A phone provisioned by its MSISDN header keeps the marker as it is, and it never logs in.
  ASSERT_NE(TolvexFindUserRecord("+444", back), 0);
  EXPECT_EQ(GetText(back, kUserPassword, kUserPasswordWidth), SARVOQ_MSISDN_PROVISION_PASSWORD);
  EXPECT_EQ(TolvexVerifyUserPassword("+444", SARVOQ_MSISDN_PROVISION_PASSWORD), 0);
  EXPECT_EQ(TolvexVerifyUserPassword("+449", "Clear9Secret"), 0);
  // No clear password anywhere in the database files.
  std::string cmd = "grep -ril 'clear9secret' " + dir_.path() + " > /dev/null";
  // grep exits with 0 when it finds a match, so a non-zero status is the wanted result. The -i
  // option also finds the password stored in upper or lower case, which matters because
  // verification ignores case.
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

TEST_F(AccountStore, AliasesAndListing) {
  ASSERT_NE(TolvexAddUser(User("+3", "", "").data()), 0);
  ASSERT_NE(TolvexAddUser(User("+1", "", "").data()), 0);
  ASSERT_NE(TolvexAddUser(User("+2", "", "").data()), 0);
  ASSERT_NE(TolvexAddAlias("bob", "+2"), 0);
  EXPECT_EQ(TolvexAddAlias("BOB", "+3"), 0);  // belongs to +2
  // Room for the 50 characters of a phone and the terminator.
  char phone[51] = {};
  ASSERT_NE(TolvexFindAlias("Bob", phone), 0);
  EXPECT_STREQ(phone, "+2");
  ASSERT_NE(TolvexDeleteAlias("bob"), 0);
  EXPECT_EQ(TolvexFindAlias("bob", phone), 0);
  // Adding and deleting an alias leaves the number of users as it was.
  EXPECT_EQ(TolvexGetUserCount(), 3);
  void* handle = nullptr;
  ASSERT_NE(TolvexOpenUserFile(&handle, 0x80000000u), 0);
  unsigned char r[kRecordSize];
  std::vector<std::string> phones;
  // Records are fetched by index from 0 until the call returns 0. The users were added as +3, +1,
  // +2, so the ascending result shows that the listing sorts and does not follow insertion.
  for (unsigned i = 0; TolvexGetUserRecord(handle, i, r); ++i) {
    phones.push_back(GetText(r, kUserPhone, kUserPhoneWidth));
  }
  TolvexCloseUserFile(handle);
  EXPECT_EQ(phones, (std::vector<std::string>{"+1", "+2", "+3"}));
  ASSERT_NE(TolvexDeleteUser("+2"), 0);
  EXPECT_EQ(TolvexFindUserRecord("+2", r), 0);
}

// 8 writers adding and deleting while a reader lists: every record whole, the order ascending.
TEST_F(AccountStore, ConcurrentChangesDuringAListing) {
  constexpr int kThreads = 8;
  // With 1000 rounds over 50 numbers, each writer comes back to a phone 20 times, so records keep
  // appearing and vanishing under the reader.
  constexpr int kRounds = 1000;
  std::atomic<bool> done{false};
  // The reader thread counts what goes wrong, and the main thread checks the totals after the
  // joins.
  std::atomic<int> torn{0}, disorder{0}, listings{0};
  std::thread reader([&] {
    while (!done.load()) {
      void* handle = nullptr;
      // An open that fails while the writers are busy is tried again and not counted as an error;
      // the final check on listings makes sure that some did succeed.
      if (!TolvexOpenUserFile(&handle, 0)) continue;
      std::string last;
      unsigned char r[kRecordSize];
      // At most 400 different phones exist, 8 writers with 50 each, so the limit of 1000 just
      // keeps a listing that does not end from hanging the test.
      for (unsigned i = 0; i < 1000 && TolvexGetUserRecord(handle, i, r); ++i) {
        std::string phone = GetText(r, kUserPhone, kUserPhoneWidth);
        if (GetText(r, kUserFullName, kUserFullNameWidth) != "Name of " + phone) ++torn;
        // Greater or equal, so a phone listed twice in a row counts as disorder as well. The first
        // record has nothing before it and is skipped.
        if (!last.empty() && ::strcasecmp(last.c_str(), phone.c_str()) >= 0) ++disorder;
        last = phone;
      }
      TolvexCloseUserFile(handle);
      ++listings;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        // The thread number comes first, so no two writers touch the same phone: thread 3 in round
        // 7 uses "+307", and again in round 57.
        std::string phone = "+" + std::to_string(t) + "0" + std::to_string(i % 50);
        // Since 3 does not divide 50, a phone is not tied to one action: number 7 is added in
        // rounds 7 and 57 and deleted in round 107.
        if (i % 3 == 2) {
          TolvexDeleteUser(phone.c_str());
        } else {
          TolvexAddUser(User(phone, "", "").data());
        }
      }
    });
  }
  for (std::thread& w : writers) w.join();
  // Set after the writers have ended, so that the reader lists during all their work, and before
  // its own join, which would otherwise wait forever.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(disorder.load(), 0);
  // Without a completed listing the two zero counts above would prove nothing.
  EXPECT_GT(listings.load(), 0);
}

TEST_F(AccountStore, AWriterKilledMidWorkLeavesAReadableStore) {
  ASSERT_NE(TolvexAddUser(User("+100", "", "").data()), 0);
  // The user added before the fork means the store already exists when both processes use it. The
  // child works on the same data root through the inherited environment.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The loop has no end, so the child does not run on into the rest of the test; the SIGKILL is
    // what stops it, at whatever point its work has reached.
    for (int i = 0;; ++i) TolvexAddUser(User("+2" + std::to_string(i), "", "").data());
  }
  // Waits for proof that the child is really writing. One of the counted users is the parent's
  // +100.
  ASSERT_TRUE(WaitFor([] { return TolvexGetUserCount() > 20; }, std::chrono::seconds(20)));
  ::kill(child, SIGKILL);
  // Once waitpid has returned, nobody else writes to the store, so the count taken next stays
  // fixed and the check for exactly one more user can hold.
  int status = 0;
  ::waitpid(child, &status, 0);
  int count = TolvexGetUserCount();
  EXPECT_GT(count, 20);
  unsigned char r[kRecordSize];
  // The user from before the kill is still there, and the new one is accepted, so the dead writer
  // left no lock that blocks others.
  EXPECT_NE(TolvexFindUserRecord("+100", r), 0);
  EXPECT_NE(TolvexAddUser(User("+300", "", "").data()), 0);
  EXPECT_EQ(TolvexGetUserCount(), count + 1);
  ASSERT_NE(Sarvoq().sqlTestDatabaseOK, nullptr);
  EXPECT_NE(Sarvoq().sqlTestDatabaseOK((dir_.path() + "/TOLVEXUSERS.DB").c_str()), 0);
}

// Builds a zeroed record with the password in clear, as a caller hands it in. The SMTP and MM1
// flags stay 0, and the tests below compare against the limit of 12, the sender and the address
// set here.
std::vector<unsigned char> Vasp(const std::string& name, const std::string& password) {
  std::vector<unsigned char> r(kRecordSize);
  SetText(r.data(), kVaspName, kVaspNameWidth, name);
  SetText(r.data(), kVaspPassword, kVaspPasswordWidth, password);
  r[kVaspMm7Allowed] = 1;
  SetInt32(r.data(), kVaspLimitPerDay, 12);
  SetText(r.data(), kVaspDefaultSender, kVaspDefaultSenderWidth, "+4470000");
  SetText(r.data(), kVaspAllowedAddresses, kVaspAllowedAddressesWidth, "127.0.0.1");
  return r;
}

// Runs a command with the test's data root; its standard output, and its exit status in *rc.
std::string RunShell(const std::string& home, const std::string& command, int* rc) {
  std::string full = "ZORVAT_HOME='" + home + "' " + command;
  std::string out;
  FILE* pipe = ::popen(full.c_str(), "r");
  // On failure *rc keeps the caller's value, which is why callers start it at -1.
  if (!pipe) return out;
  char buf[512];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose waits for the shell to end and gives its wait status. For a pipeline that is the status
  // of the last command. A shell ended by a signal gives -1.
  int status = ::pclose(pipe);
  *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST_F(AccountStore, VaspAccountsKeepTheirFieldsAndAHashedPassword) {
  ASSERT_NE(VASPAddOrModifyAccount(Vasp("Acme", "Vasp7Secret").data()), 0);
  ASSERT_NE(VASPAddOrModifyAccount(Vasp("10.1.2.3", "").data()), 0);
  unsigned char r[kRecordSize];
  ASSERT_NE(VASPFindUserRecord("ACME", r), 0);  // without case
  EXPECT_EQ(GetText(r, kVaspName, kVaspNameWidth), "Acme");
  EXPECT_EQ(r[kVaspMm7Allowed], 1);
  EXPECT_EQ(r[kVaspSmtpAllowed], 0);
  EXPECT_EQ(GetInt32(r, kVaspLimitPerDay), 12);
  EXPECT_EQ(GetText(r, kVaspDefaultSender, kVaspDefaultSenderWidth), "+4470000");
  EXPECT_EQ(GetText(r, kVaspAllowedAddresses, kVaspAllowedAddressesWidth), "127.0.0.1");
  std::string stored = GetText(r, kVaspPassword, kVaspPasswordWidth);
  // Checked for itself, because an empty field would also pass the search for the clear text that
  // follows.
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find("Vasp7"), std::string::npos);
  // Written back as read: still the same password.
  ASSERT_NE(VASPAddOrModifyAccount(r), 0);
  EXPECT_NE(VASPVerifyPassword("acme", "VASP7SECRET"), 0);
  EXPECT_EQ(VASPVerifyPassword("acme", "Vasp7Secre"), 0);
  EXPECT_EQ(VASPVerifyPassword("nobody", "Vasp7Secret"), 0);
  // An account registered under an address: found by the address text, empty password kept.
  ASSERT_NE(VASPFindUserRecord("10.1.2.3", r), 0);
  EXPECT_EQ(GetText(r, kVaspPassword, kVaspPasswordWidth), "");
  EXPECT_EQ(VASPVerifyPassword("10.1.2.3", ""), 0);
  unsigned char listed[kRecordSize];
  std::vector<std::string> names;
  // This listing takes no handle, just an index from 0. The account comes back as "Acme", the
  // spelling it was saved with, after the address, since digits sort before letters.
  for (unsigned i = 0; VASPGetAccountRecord(i, listed); ++i) {
    names.push_back(GetText(listed, kVaspName, kVaspNameWidth));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"10.1.2.3", "Acme"}));
  ASSERT_NE(VASPDeleteAccount("acme"), 0);
  EXPECT_EQ(VASPFindUserRecord("Acme", r), 0);
  // Deleting an account that is already gone reports failure.
  EXPECT_EQ(VASPDeleteAccount("acme"), 0);
  // Users and VASP accounts are apart: a phone user is no VASP account.
  ASSERT_NE(TolvexAddUser(User("+441", "", "pw").data()), 0);
  EXPECT_EQ(VASPFindUserRecord("+441", r), 0);
  std::string cmd = "grep -ril 'vasp7secret' " + dir_.path() + " > /dev/null";
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

// An account of the older per-folder file comes into the store once; its clear file goes.
TEST_F(AccountStore, AnOldAccountFileIsImportedOnce) {
  std::filesystem::create_directories(dir_ / "VASPIN/acme");
  // With the name field empty, the "acme" expected below can come only from the folder's name.
  std::vector<unsigned char> old = Vasp("", "Old5Secret");  // no name in the file itself
  WriteFile(dir_ / "VASPIN/acme/ACCOUNT.REC", std::string(old.begin(), old.end()));
  unsigned char r[kRecordSize];
  // Tried while the old file still exists. "../VASPIN/acme" would lead to the real folder if it
  // were used as a path, so a name with path parts has to be refused before any import.
  for (const char* bad : {"nobody", "", "..", "../VASPIN/acme", "a/b"}) {
    EXPECT_EQ(VASPFindUserRecord(bad, r), 0) << bad;
  }
  ASSERT_NE(VASPFindUserRecord("acme", r), 0);
  EXPECT_EQ(GetText(r, kVaspName, kVaspNameWidth), "acme");
  EXPECT_EQ(GetInt32(r, kVaspLimitPerDay), 12);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "VASPIN/acme/ACCOUNT.REC"));
  EXPECT_NE(VASPVerifyPassword("ACME", "old5secret"), 0);
  // The old file is gone by now, so this record comes from the store.
  ASSERT_NE(VASPFindUserRecord("Acme", r), 0);
  std::string cmd = "grep -ril 'old5secret' " + dir_.path() + " > /dev/null";
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

TEST_F(AccountStore, TheAccountToolWritesWhatTheRelayReads) {
  const std::string tool = plugin_testing::BinDir() + "/Tolvacc";
  int rc = -1;
  // With password=- the tool reads the password from standard input. The variable RunShell puts in
  // front applies to printf alone here; the tool gets the same data root from the environment set
  // by the fixture.
  RunShell(dir_.path(),
      "printf 'Tool3Secret\\n' | " + tool +
          " add shop password=- mm7=1 mm1=1 daily=7 monthly=70 sender=+4471 force-sender=1"
          " addresses=10.0.0.0/8",
      &rc);
  ASSERT_EQ(rc, 0);
  unsigned char r[kRecordSize];
  ASSERT_NE(VASPFindUserRecord("shop", r), 0);
  EXPECT_EQ(r[kVaspMm7Allowed], 1);
  // smtp was not named in the command, so a new account has it off.
  EXPECT_EQ(r[kVaspSmtpAllowed], 0);
  EXPECT_EQ(r[kVaspMm1Allowed], 1);
  EXPECT_EQ(r[kVaspForceDefaultSender], 1);
  EXPECT_EQ(GetInt32(r, kVaspLimitPerDay), 7);
  EXPECT_EQ(GetInt32(r, kVaspLimitPerMonth), 70);
  EXPECT_EQ(GetText(r, kVaspDefaultSender, kVaspDefaultSenderWidth), "+4471");
  EXPECT_EQ(GetText(r, kVaspAllowedAddresses, kVaspAllowedAddressesWidth), "10.0.0.0/8");
  EXPECT_NE(VASPVerifyPassword("shop", "TOOL3SECRET"), 0);
  // A change keeps the fields it does not name, the password among them.
  RunShell(dir_.path(), tool + " add shop smtp=1 daily=9", &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_NE(VASPFindUserRecord("shop", r), 0);
  EXPECT_EQ(r[kVaspSmtpAllowed], 1);
  EXPECT_EQ(GetInt32(r, kVaspLimitPerDay), 9);
  EXPECT_EQ(GetInt32(r, kVaspLimitPerMonth), 70);
  EXPECT_NE(VASPVerifyPassword("shop", "tool3secret"), 0);
  // The name is looked up without case. The output says that a password is set and must not show
  // the stored text.
  std::string shown = RunShell(dir_.path(), tool + " show SHOP", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(shown.find("daily=9\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("password=(set)\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("#2$"), std::string::npos) << shown;
  EXPECT_EQ(RunShell(dir_.path(), tool + " list", &rc), "shop\n");
  // Refused: a value too long for its field, an unknown field, a password on the command line.
  for (const std::string& bad : std::vector<std::string>{"add shop sender=" + std::string(60, '1'), "add shop colour=red",
                                 "add shop password=clear", "add shop mm7=2", "show nobody",
                                 "delete nobody", "frobnicate"}) {
    // The sender field holds 50 characters, so 60 do not fit. A flag of 2, a missing account and
    // an unknown command must fail too, each with a non-zero exit status.
    RunShell(dir_.path(), tool + " " + bad + " 2>/dev/null", &rc);
    EXPECT_NE(rc, 0) << bad;
  }
  RunShell(dir_.path(), tool + " delete shop", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(VASPFindUserRecord("shop", r), 0);
}

// The gateway's /PROVISION writes relay users into the store the relay reads, with the relay
// program running beside it on the same data root.
TEST_F(AccountStore, AUserProvisionedByTheGatewayIsFoundByTheRelay) {
  // The ports are chosen first, because they go both into the INI files and into the addresses
  // used later.
  const uint16_t web = FreePort();
  const uint16_t relay_web = FreePort();
  // The INI file holds the admin password in scrambled form, while curl logs in below with the
  // clear "pw".
  WriteFile(dir_ / "PARLEN.INI", "[PARLEN]\r\nWebPort=" + std::to_string(web) +
                                     "\r\nAdminUser=admin\r\nAdminPassword=" +
                                     ScramblePassword(GetPasswordScramblerKey(), "pw") + "\r\n");
  WriteFile(dir_ / "TOLVEX.INI", "[TOLVEX]\r\nWebPort=" + std::to_string(relay_web) +
                                     "\r\nSMTPPort=" + std::to_string(FreePort()) +
                                     "\r\nPOP3Port=" + std::to_string(FreePort()) + "\r\n");
  ProgramRun gateway("Parlens", dir_.path(), TestInstance("prov"));
  ProgramRun relay("Tolvex", dir_.path(), TestInstance("prov"));
  ASSERT_TRUE(gateway.Start("parlens.stderr"));
  ASSERT_TRUE(relay.Start("tolvex.stderr"));
  ASSERT_TRUE(WaitFor([&] { return CanConnect(web) && CanConnect(relay_web); },
                      std::chrono::seconds(30)))
      << gateway.Stderr() << relay.Stderr();
  // Returns the body of the answer and drops curl's exit status; a failed request shows up as a
  // text that differs from the expected one.
  auto provision = [&](const std::string& query) {
    int rc = -1;
    return RunShell(dir_.path(),
               "curl -s --max-time 20 -u admin:pw 'http://127.0.0.1:" + std::to_string(web) +
                   "/PROVISION?" + query + "'",
               &rc);
  };
  // The number's plus sign is sent as %2B because a bare plus in a query means a space, as in
  // Alice+A, which is stored as "Alice A".
  ASSERT_EQ(provision("Type=MMS&AdminAction=Add&PhoneNumber=%2B447700900001&Name=alice"
                      "&Password=Prov8Secret&FullName=Alice+A&MessageLimitPerDay=4"
                      "&MessageLimitPerMonth=40"),
            "OK\r\n");
  unsigned char r[kRecordSize];
  ASSERT_NE(TolvexFindUserRecord("+447700900001", r), 0);
  EXPECT_EQ(GetText(r, kUserFullName, kUserFullNameWidth), "Alice A");
  EXPECT_EQ(GetInt32(r, kUserLimitPerDay), 4);
  EXPECT_EQ(GetInt32(r, kUserLimitPerMonth), 40);
  char owner[51] = {};
  ASSERT_NE(TolvexFindAlias("ALICE", owner), 0);
  EXPECT_STREQ(owner, "+447700900001");
  EXPECT_NE(TolvexVerifyUserPassword("+447700900001", "prov8secret"), 0);
  // The gateway sees what the relay keeps: a second add of the number is refused.
  EXPECT_EQ(provision("Type=MMS&AdminAction=Add&PhoneNumber=%2B447700900001"),
            "ERROR\r\nPhoneNumber +447700900001 already defined\r\n");
  std::string cmd = "grep -ril 'prov8secret' " + dir_.path() + " > /dev/null";
  EXPECT_NE(std::system(cmd.c_str()), 0);
  EXPECT_EQ(provision("Type=MMS&AdminAction=Delete&PhoneNumber=%2B447700900001"), "OK\r\n");
  EXPECT_EQ(TolvexFindUserRecord("+447700900001", r), 0);
  // Deleting the user takes the alias along, though the request names just the phone number.
  EXPECT_EQ(TolvexFindAlias("alice", owner), 0);
  gateway.Signal(SIGTERM);
  relay.Signal(SIGTERM);
  // Both programs have to end by themselves on SIGTERM, with exit status 0, within 30 seconds.
  EXPECT_EQ(gateway.Wait(30000), 0);
  EXPECT_EQ(relay.Wait(30000), 0);
}

// The gateway's /ADMIN/USERS pages save into the store the running relay reads: its user pages
// log the saved user in with the page's password, and not once the pages deleted it.
TEST_F(AccountStore, AUserSavedOnTheGatewaysPagesLogsInToTheRelay) {
  const uint16_t web = FreePort();
  const uint16_t relay_web = FreePort();
  // The gateway gets a program directory of its own, so that short templates can stand in for the
  // real pages and the answers can be compared whole. The SQL library is linked in because the
  // gateway looks for it there.
  const std::string prog = dir_.path() + "/prog";
  std::filesystem::create_directories(prog + "/WEBADMIN");
  std::filesystem::create_symlink(plugin_testing::BinDir() + "/libSarvoq.so",
                                  prog + "/libSarvoq.so");
  WriteFile(prog + "/WEBADMIN/USERS.HTM", "<OPTION>@@DefinedUsers@@\r\n");
  // Prints an error message behind an exclamation mark, so a refused save is visible in the
  // answer.
  WriteFile(prog + "/WEBADMIN/NEWUSER.HTM",
            "@@BeginIfError@@\r\n!@@ErrorMessage@@\r\n@@EndIfError@@\r\n");
  WriteFile(dir_ / "PARLEN.INI", "[PARLEN]\r\nWebPort=" + std::to_string(web) +
                                     "\r\nAdminUser=admin\r\nAdminPassword=" +
                                     ScramblePassword(GetPasswordScramblerKey(), "pw") + "\r\n");
  WriteFile(dir_ / "TOLVEX.INI", "[TOLVEX]\r\nWebPort=" + std::to_string(relay_web) +
                                     "\r\nSMTPPort=" + std::to_string(FreePort()) + "\r\n");
  ProgramRun gateway("Parlens", dir_.path(), TestInstance("pages"));
  // Has to come before Start, since the running program would not notice the change. The relay
  // keeps its usual directory.
  gateway.SetProgramDirectory(prog);
  ProgramRun relay("Tolvex", dir_.path(), TestInstance("pages"));
  ASSERT_TRUE(gateway.Start("parlens.stderr"));
  ASSERT_TRUE(relay.Start("tolvex.stderr"));
  ASSERT_TRUE(
      WaitFor([&] { return CanConnect(web) && CanConnect(relay_web); }, std::chrono::seconds(30)))
      << gateway.Stderr() << relay.Stderr();
  auto post = [&](const std::string& form) {
    int rc = -1;
    return RunShell(dir_.path(),
                    "curl -s --max-time 20 -u admin:pw --data '" + form +
                        "' http://127.0.0.1:" + std::to_string(web) + "/ADMIN/USERS",
                    &rc);
  };
  // The status line of the relay's user page for that login.
  auto relay_login = [&](const std::string& user, const std::string& password) {
    // curl throws the page away and prints just the status code, so the result is a text such as
    // "200" or "401".
    int rc = -1;
    return RunShell(dir_.path(),
                    "curl -s -o /dev/null -w '%{http_code}' --max-time 20 -u '" + user + ":" +
                        password + "' http://127.0.0.1:" + std::to_string(relay_web) + "/USER",
                    &rc);
  };
  // The answer is the user list with the saved user selected, which is the single line of the
  // USERS.HTM template filled in.
  EXPECT_EQ(post("SaveUser=Save&NewPhoneNumber=%2B447700900002&Alias=bobby&FullName=Bob"
                 "&Password=Page5Secret&ConfirmPassword=Page5Secret"),
            "<OPTION SELECTED>+447700900002 - Bob\r\n");
  unsigned char r[kRecordSize];
  ASSERT_NE(TolvexFindUserRecord("+447700900002", r), 0);
  EXPECT_EQ(relay_login("+447700900002", "page5secret"), "200");
  EXPECT_EQ(relay_login("bobby", "Page5Secret"), "200");
  EXPECT_EQ(relay_login("+447700900002", "wrong"), "401");
  // A new password through the page replaces the old one for the relay too.
  post(
      "SaveUser=Save&OldPhoneNumber=%2B447700900002&NewPhoneNumber=%2B447700900002"
      "&Alias=bobby&FullName=Bob&Password=Page6Secret&ConfirmPassword=Page6Secret");
  // The relay has been running since before the change, so this also shows that it does not hold
  // on to the old password.
  EXPECT_EQ(relay_login("+447700900002", "Page6Secret"), "200");
  EXPECT_EQ(relay_login("+447700900002", "Page5Secret"), "401");
  post("ConfirmDeleteUser=Yes&UsersToDelete=%2B447700900002");
  EXPECT_EQ(TolvexFindUserRecord("+447700900002", r), 0);
  EXPECT_EQ(relay_login("+447700900002", "Page6Secret"), "401");
  gateway.Signal(SIGTERM);
  relay.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(30000), 0);
  EXPECT_EQ(relay.Wait(30000), 0);
}

// The listing order is the order CompareForSort gives the account lists.
TEST_F(AccountStore, ListingOrderIsTheAccountListsSortOrder) {
  // A fixed seed gives the same phones on each run, so a failure can be repeated.
  std::mt19937 rng(8116);
  const std::string alphabet = "+0123456789abcXYZ_-.@ ";
  // The set uses CompareForSort itself as its order, so it serves both as the expected list and as
  // the test for duplicates.
  std::set<std::string, bool (*)(const std::string&, const std::string&)> expected(
      [](const std::string& a, const std::string& b) { return CompareForSort(a, b) < 0; });
  for (int i = 0; i < 300; ++i) {
    std::string phone;
    for (int n = 1 + rng() % 12; n > 0; --n) phone += alphabet[rng() % alphabet.size()];
    // Blanks are kept inside a phone but not at its ends: " 7" becomes "x 7x". The longest result
    // has 14 characters, well within the field.
    if (phone.front() == ' ' || phone.back() == ' ') phone = "x" + phone + "x";
    if (!expected.insert(phone).second) continue;  // equal without case: one account
    ASSERT_NE(TolvexAddUser(User(phone, "", "").data()), 0) << phone;
  }
  void* handle = nullptr;
  ASSERT_NE(TolvexOpenUserFile(&handle, 0), 0);
  std::vector<std::string> listed;
  unsigned char r[kRecordSize];
  for (unsigned i = 0; TolvexGetUserRecord(handle, i, r); ++i) {
    listed.push_back(GetText(r, kUserPhone, kUserPhoneWidth));
  }
  TolvexCloseUserFile(handle);
  // Compares order, spelling and number of entries at once; a missing or doubled account fails as
  // well.
  EXPECT_EQ(listed, std::vector<std::string>(expected.begin(), expected.end()));
}

}  // namespace
