// The relay account store of libTolvexDLL over the SQL plug-in: record layouts, hashed
// passwords, aliases, listings under concurrent change, and a writer killed mid-work.
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "plugins/plugin_test_support.h"
#include "relay/core/relay_accounts.h"
#include "relay/dll/tolvex_dll.h"
#include "runtime/plugin_binding.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;
using namespace relay_accounts;

class AccountStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ScopedEnv dir("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir());
    ASSERT_NE(LoadSqlLibrary(), nullptr);
  }
  void SetUp() override { home_ = std::make_unique<ScopedEnv>("ZORVAT_HOME", dir_.path()); }

  static std::vector<unsigned char> User(const std::string& phone, const std::string& alias,
                                         const std::string& password) {
    std::vector<unsigned char> r(kRecordSize);
    BuildUserRecord(r.data(), phone, alias, password, "Name of " + phone, 5, 50);
    return r;
  }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> home_;
};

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
  EXPECT_EQ(r[258], 0xFE);
  EXPECT_EQ(r[261], 0xFF);
  EXPECT_EQ(GetInt32(r, 258), -2);
  EXPECT_EQ(r[262], '2');
  EXPECT_EQ(UserMmsVersion(r, 0x90), 0x92);
  r[283] = 0xCD;
  EXPECT_EQ(UserMmsVersion(r, 0x90), 0x90);  // no known version
  EXPECT_EQ(UserImsi(r), "2");
  r[263] = 'x';
  EXPECT_EQ(UserImsi(r), "");  // not all digits: no IMSI
  // Texts are cut to their width.
  BuildUserRecord(r, std::string(80, '9'), "", "", std::string(200, 'n'), 0, 0);
  EXPECT_EQ(GetText(r, kUserPhone, kUserPhoneWidth).size(), 50u);
  EXPECT_EQ(GetText(r, kUserFullName, kUserFullNameWidth).size(), 100u);
  for (size_t i = 285; i < kRecordSize; ++i) ASSERT_EQ(r[i], 0) << i;

  const size_t vasp[] = {kVaspName,        kVaspPassword,    kVaspMm7Allowed,
                         kVaspSmtpAllowed, kVaspMm1Allowed,  kVaspLimitPerDay,
                         kVaspLimitPerMonth, kVaspForceDefaultSender, kVaspDefaultSender,
                         kVaspAllowedAddresses};
  const size_t expected[] = {0, 51, 203, 204, 205, 207, 211, 215, 216, 267};
  for (size_t i = 0; i < std::size(vasp); ++i) EXPECT_EQ(vasp[i], expected[i]);
}

TEST_F(AccountStore, PasswordsAreHashedAndVerifiedWithoutCase) {
  ASSERT_NE(TolvexAddUser(User("+441", "alice", "Clear9Secret").data()), 0);
  ASSERT_NE(TolvexAddUser(User("+442", "", SARVOQ_AUTO_PROVISION_PASSWORD).data()), 0);
  ASSERT_NE(TolvexAddUser(User("+443", "", "").data()), 0);
  unsigned char back[kRecordSize];
  ASSERT_NE(TolvexFindUserRecord("+441", back), 0);
  std::string stored = GetText(back, kUserPassword, kUserPasswordWidth);
  EXPECT_EQ(stored.find("Clear9"), std::string::npos);
  EXPECT_LE(stored.size(), 50u);
  EXPECT_EQ(GetText(back, kUserFullName, kUserFullNameWidth), "Name of +441");
  // Written back as read: the hash is kept, not hashed again.
  ASSERT_NE(TolvexAddUser(back), 0);
  EXPECT_NE(TolvexVerifyUserPassword("+441", "CLEAR9SECRET"), 0);
  EXPECT_NE(TolvexVerifyUserPassword("+441", "clear9secret"), 0);
  EXPECT_EQ(TolvexVerifyUserPassword("+441", "Clear9Secre"), 0);
  EXPECT_EQ(TolvexVerifyUserPassword("+442", SARVOQ_AUTO_PROVISION_PASSWORD), 0);
  EXPECT_EQ(TolvexVerifyUserPassword("+443", ""), 0);
  EXPECT_EQ(TolvexVerifyUserPassword("+449", "Clear9Secret"), 0);
  // No clear password anywhere in the database files.
  std::string cmd = "grep -ril 'clear9secret' " + dir_.path() + " > /dev/null";
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

TEST_F(AccountStore, AliasesAndListing) {
  ASSERT_NE(TolvexAddUser(User("+3", "", "").data()), 0);
  ASSERT_NE(TolvexAddUser(User("+1", "", "").data()), 0);
  ASSERT_NE(TolvexAddUser(User("+2", "", "").data()), 0);
  ASSERT_NE(TolvexAddAlias("bob", "+2"), 0);
  EXPECT_EQ(TolvexAddAlias("BOB", "+3"), 0);  // belongs to +2
  char phone[51] = {};
  ASSERT_NE(TolvexFindAlias("Bob", phone), 0);
  EXPECT_STREQ(phone, "+2");
  ASSERT_NE(TolvexDeleteAlias("bob"), 0);
  EXPECT_EQ(TolvexFindAlias("bob", phone), 0);
  EXPECT_EQ(TolvexGetUserCount(), 3);
  void* handle = nullptr;
  ASSERT_NE(TolvexOpenUserFile(&handle, 0x80000000u), 0);
  unsigned char r[kRecordSize];
  std::vector<std::string> phones;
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
  constexpr int kRounds = 1000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, disorder{0}, listings{0};
  std::thread reader([&] {
    while (!done.load()) {
      void* handle = nullptr;
      if (!TolvexOpenUserFile(&handle, 0)) continue;
      std::string last;
      unsigned char r[kRecordSize];
      for (unsigned i = 0; i < 1000 && TolvexGetUserRecord(handle, i, r); ++i) {
        std::string phone = GetText(r, kUserPhone, kUserPhoneWidth);
        if (GetText(r, kUserFullName, kUserFullNameWidth) != "Name of " + phone) ++torn;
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
        std::string phone = "+" + std::to_string(t) + "0" + std::to_string(i % 50);
        if (i % 3 == 2) {
          TolvexDeleteUser(phone.c_str());
        } else {
          TolvexAddUser(User(phone, "", "").data());
        }
      }
    });
  }
  for (std::thread& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(disorder.load(), 0);
  EXPECT_GT(listings.load(), 0);
}

TEST_F(AccountStore, AWriterKilledMidWorkLeavesAReadableStore) {
  ASSERT_NE(TolvexAddUser(User("+100", "", "").data()), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0;; ++i) TolvexAddUser(User("+2" + std::to_string(i), "", "").data());
  }
  ASSERT_TRUE(WaitFor([] { return TolvexGetUserCount() > 20; }, std::chrono::seconds(20)));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  int count = TolvexGetUserCount();
  EXPECT_GT(count, 20);
  unsigned char r[kRecordSize];
  EXPECT_NE(TolvexFindUserRecord("+100", r), 0);
  EXPECT_NE(TolvexAddUser(User("+300", "", "").data()), 0);
  EXPECT_EQ(TolvexGetUserCount(), count + 1);
  ASSERT_NE(Sarvoq().sqlTestDatabaseOK, nullptr);
  EXPECT_NE(Sarvoq().sqlTestDatabaseOK((dir_.path() + "/TOLVEXUSERS.DB").c_str()), 0);
}

}  // namespace
