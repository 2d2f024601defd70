// libSarvoq.so through the binder: values stored and read back unchanged, the lookup rules of
// each store, the damage test, and two processes writing one store.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plugins/plugin_test_support.h"
#include "runtime/plugin_binding.h"

namespace {

using plugin_testing::BinDir;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

using Record = std::array<unsigned char, SARVOQ_USER_RECORD_SIZE>;

// A user record: phone and alias in their fields, every other byte from a pattern that holds
// NUL and 0xFF bytes.
Record MakeUser(const std::string& phone, const std::string& alias, unsigned char seed = 1) {
  Record r{};
  for (size_t i = 102; i < r.size(); ++i) r[i] = static_cast<unsigned char>((i * seed) % 256);
  std::memcpy(r.data(), phone.data(), std::min<size_t>(phone.size(), 50));
  std::memcpy(r.data() + 51, alias.data(), std::min<size_t>(alias.size(), 50));
  return r;
}

// Stored records come back whole except the password field (102, 51 bytes), which holds a
// salted hash of what was written.
::testing::AssertionResult SameButHashedPassword(const Record& back, const Record& written) {
  for (size_t i = 0; i < back.size(); ++i) {
    if (i >= 102 && i < 153) continue;
    if (back[i] != written[i]) return ::testing::AssertionFailure() << "byte " << i << " differs";
  }
  std::string stored(reinterpret_cast<const char*>(back.data()) + 102);
  if (stored.rfind("#2$", 0) != 0 || stored.size() > 50) {
    return ::testing::AssertionFailure() << "password field not hashed: " << stored;
  }
  return ::testing::AssertionSuccess();
}

std::string PhoneOf(const Record& r) {
  return reinterpret_cast<const char*>(r.data());
}

class SarvoqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPluginBindingsForTests();
    ASSERT_NE(LoadSqlLibrary(), nullptr);
  }
  void TearDown() override {
    Sarvoq().sqlSMSCMessageIdCloseAll();
    ResetPluginBindingsForTests();
  }

  const SarvoqEntryPoints& S() const { return Sarvoq(); }

  TempDir home_;
  ScopedEnv home_env_{"ZORVAT_HOME", home_.path()};
  ScopedEnv program_env_{"ZORVAT_PROGRAM_DIR", BinDir()};
  std::string tracking_ = home_ / "SMPPData/";
};

// Texts that would break any SQL built by pasting values together.
const char* const kAwkwardTexts[] = {
    "it's",   "\"; DROP TABLE smsc_ids; --", "a;b;c", "' OR '1'='1",
    "%_*?\\", "caf\xc3\xa9 \xe2\x82\xac",    "",
};

TEST_F(SarvoqTest, QuotesSemicolonsAndNulBytesAreStoredAndReadBackUnchanged) {
  for (const char* text : kAwkwardTexts) {
    SCOPED_TRACE(text);
    std::string value = text;
    std::string key = "id-" + value;
    ASSERT_NE(S().sqlSMSCMessageIdAdd(tracking_.c_str(), value.c_str(), key.c_str(),
                                      (value + "1").c_str(), (value + "2").c_str(),
                                      (value + "3").c_str(), (value + "4").c_str()),
              0);
    char gateway[256], user[256], recipient[256], sender[256], when[SARVOQ_SUBMIT_TIME_SIZE];
    ASSERT_NE(S().sqlSMSCMessageIdGet2(tracking_.c_str(), value.c_str(), key.c_str(), gateway,
                                       sizeof gateway, user, sizeof user, recipient,
                                       sizeof recipient, sender, sizeof sender, when, sizeof when),
              0);
    EXPECT_EQ(std::string(gateway), value + "1");
    EXPECT_EQ(std::string(user), value + "2");
    EXPECT_EQ(std::string(sender), value + "3");
    EXPECT_EQ(std::string(recipient), value + "4");
    EXPECT_EQ(std::strlen(when), 14u);

    ASSERT_NE(S().sqlMMSLocalIDAdd(key.c_str(), value.c_str(), value.c_str()), 0);
    char route[256];
    ASSERT_NE(S().sqlMMSLocalIDGet(key.c_str(), sender, sizeof sender, route, sizeof route), 0);
    EXPECT_EQ(std::string(sender), value);
    EXPECT_EQ(std::string(route), value);

    ASSERT_NE(S().sqlShortURLAdd(key.c_str(), value.c_str()), 0);
    char target[256];
    ASSERT_NE(S().sqlShortURLGet(key.c_str(), target, sizeof target), 0);
    EXPECT_EQ(std::string(target), value);
  }
  // A user record is kept whole: every byte after the texts, NULs included, comes back.
  Record user = MakeUser("+44'; DROP TABLE users; --", "o'neil;x", 7);
  ASSERT_NE(S().sqlTolvexAddUser(user.data()), 0);
  Record back{};
  ASSERT_NE(S().sqlTolvexFindUserRecord(PhoneOf(user).c_str(), back.data()), 0);
  EXPECT_TRUE(SameButHashedPassword(back, user));
  EXPECT_EQ(S().sqlTolvexGetUserCount(), 1);
}

TEST_F(SarvoqTest, SmscMessageIdsAreKeptPerDirectoryAndInterface) {
  std::string other = home_ / "elsewhere/";
  ASSERT_NE(S().sqlSMSCMessageIdAdd(tracking_.c_str(), "SMPP - a", "77", "G1", "u", "s", "r"), 0);
  ASSERT_NE(S().sqlSMSCMessageIdAdd(tracking_.c_str(), "SMPP - a", "77", "G2", "u", "s", "r"), 0);
  char gateway[8];
  char small[3];
  // The later mapping replaces the earlier; the interface matches without case; a short
  // output is cut and still ends in NUL; null outputs are skipped.
  ASSERT_NE(S().sqlSMSCMessageIdGet2(tracking_.c_str(), "smpp - A", "77", gateway, sizeof gateway,
                                     small, sizeof small, nullptr, 0, nullptr, 0, nullptr, 0),
            0);
  EXPECT_STREQ(gateway, "G2");
  EXPECT_STREQ(small, "u");
  EXPECT_EQ(S().sqlSMSCMessageIdGet2(tracking_.c_str(), "SMPP - b", "77", gateway, sizeof gateway,
                                     nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
            0);
  EXPECT_EQ(S().sqlSMSCMessageIdGet2(other.c_str(), "SMPP - a", "77", gateway, sizeof gateway,
                                     nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
            0);
  struct stat st {};
  ASSERT_EQ(::stat((tracking_ + "SMSCIDS.DB").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);

  // Adds inside a run are visible to other threads at once.
  S().sqlSMSCMessageIdAddBegin();
  ASSERT_NE(S().sqlSMSCMessageIdAdd(tracking_.c_str(), "UCP - x", "9", "G9", "", "", ""), 0);
  int found = 0;
  std::thread reader([&] {
    char g[8];
    found = S().sqlSMSCMessageIdGet2(tracking_.c_str(), "UCP - x", "9", g, sizeof g, nullptr, 0,
                                     nullptr, 0, nullptr, 0, nullptr, 0);
  });
  reader.join();
  S().sqlSMSCMessageIdYield();
  S().sqlSMSCMessageIdAddEnd();
  EXPECT_NE(found, 0);
}

TEST_F(SarvoqTest, LookupsMayWriteTheirAnswerIntoTheKeysBuffer) {
  ASSERT_NE(S().sqlMMSRemoteIDAdd("remote-1", "local-number-one"), 0);
  char id[64] = "remote-1";
  ASSERT_NE(S().sqlMMSRemoteIDGet(id, id, sizeof id), 0);
  EXPECT_STREQ(id, "local-number-one");
  char missing[64] = "remote-2";
  EXPECT_EQ(S().sqlMMSRemoteIDGet(missing, missing, sizeof missing), 0);
  EXPECT_STREQ(missing, "remote-2");

  ASSERT_NE(S().sqlShortURLAdd("AbCd-.90", "http://host/mms/1"), 0);
  EXPECT_EQ(S().sqlShortURLAdd("AbCd-.90", "http://host/mms/2"), 0);  // taken
  char code[64] = "AbCd-.90";
  ASSERT_NE(S().sqlShortURLGet(code, code, sizeof code), 0);
  EXPECT_STREQ(code, "http://host/mms/1");
  EXPECT_EQ(S().sqlShortURLGet("abcd-.90", code, sizeof code), 0);  // codes keep their case
  S().sqlShortURLCleanUp();                                         // fresh links stay
  EXPECT_NE(S().sqlShortURLGet("AbCd-.90", code, sizeof code), 0);
}

TEST_F(SarvoqTest, SegmentNumberFollowsOneMessageOnly) {
  unsigned number = 0;
  EXPECT_EQ(S().sqlSARIDGet("alice", "+441", 7, 3, 1, &number), 0);
  ASSERT_NE(S().sqlSARIDAdd("alice", "+441", 7, 3, 1, 1000), 0);
  ASSERT_NE(S().sqlSARIDGet("alice", "+441", 7, 3, 3, &number), 0);
  EXPECT_EQ(number, 1000u);
  // Another recipient, total or user is another message.
  EXPECT_EQ(S().sqlSARIDGet("alice", "+442", 7, 3, 2, &number), 0);
  EXPECT_EQ(S().sqlSARIDGet("alice", "+441", 7, 4, 2, &number), 0);
  EXPECT_EQ(S().sqlSARIDGet("bob", "+441", 7, 3, 2, &number), 0);
  ASSERT_NE(S().sqlSARIDGet("alice", "+441", 7, 3, 2, &number), 0);
  EXPECT_EQ(number, 1000u);
  // A sequence seen already starts a new message that reuses the reference byte.
  EXPECT_EQ(S().sqlSARIDGet("alice", "+441", 7, 3, 2, &number), 0);
  ASSERT_NE(S().sqlSARIDAdd("alice", "+441", 7, 3, 2, 2000), 0);
  ASSERT_NE(S().sqlSARIDGet("alice", "+441", 7, 3, 1, &number), 0);
  EXPECT_EQ(number, 2000u);
}

TEST_F(SarvoqTest, UsersListInPhoneOrderWithUniqueAliases) {
  ASSERT_NE(S().sqlTolvexAddUser(MakeUser("+3", "carol").data()), 0);
  ASSERT_NE(S().sqlTolvexAddUser(MakeUser("+1", "alice").data()), 0);
  ASSERT_NE(S().sqlTolvexAddUser(MakeUser("+2", "").data()), 0);
  ASSERT_NE(S().sqlTolvexAddUser(MakeUser("+4", "").data()), 0);       // empty aliases never clash
  EXPECT_EQ(S().sqlTolvexAddUser(MakeUser("+1", "other").data()), 0);  // phone taken
  EXPECT_EQ(S().sqlTolvexAddUser(MakeUser("+5", "ALICE").data()), 0);  // alias taken
  EXPECT_EQ(S().sqlTolvexAddOrModifyUser(MakeUser("+2", "Carol").data()), 0);
  ASSERT_NE(S().sqlTolvexAddOrModifyUser(MakeUser("+2", "bobby", 3).data()), 0);
  Record malformed{};
  std::memset(malformed.data(), 'x', 51);  // phone without its NUL
  EXPECT_EQ(S().sqlTolvexAddUser(malformed.data()), 0);

  char phone[51];
  ASSERT_NE(S().sqlTolvexFindAlias("BOBBY", phone, sizeof phone), 0);
  EXPECT_STREQ(phone, "+2");
  EXPECT_EQ(S().sqlTolvexFindAlias("", phone, sizeof phone), 0);
  Record back{};
  ASSERT_NE(S().sqlTolvexFindUserRecord("+2", back.data()), 0);
  EXPECT_TRUE(SameButHashedPassword(back, MakeUser("+2", "bobby", 3)));
  unsigned index = 99;
  ASSERT_NE(S().sqlTolvexFindUserRecordNumber("+3", &index), 0);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(S().sqlTolvexFindUserRecordNumber("+9", &index), 0);
  EXPECT_EQ(S().sqlTolvexGetUserCount(), 4);

  // A listing walks on in order while a user it has not reached yet is removed.
  void* listing = S().sqlTolvexOpenUserDB();
  ASSERT_NE(listing, nullptr);
  std::vector<std::string> seen;
  Record r{};
  for (unsigned i = 0; S().sqlTolvexGetUserRecord(listing, i, r.data()); ++i) {
    seen.push_back(PhoneOf(r));
    if (i == 0) {
      ASSERT_NE(S().sqlTolvexDeleteUser("+3"), 0);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"+1", "+2", "+4"}));
  ASSERT_NE(S().sqlTolvexGetUserRecord(listing, 1, r.data()), 0);  // a jump back
  EXPECT_EQ(PhoneOf(r), "+2");
  S().sqlTolvexCloseUserDB(listing);
  EXPECT_EQ(S().sqlTolvexDeleteUser("+3"), 0);

  // Import of many records at once; a bad one leaves the store as it was.
  std::vector<unsigned char> batch;
  for (int i = 0; i < 100; ++i) {
    Record u = MakeUser("+7" + std::to_string(1000 + i), "bulk" + std::to_string(i));
    // Each password costs a full hash: a few of them show the import hashes, the rest go empty.
    if (i % 25 != 0) std::memset(u.data() + 102, 0, 51);
    batch.insert(batch.end(), u.begin(), u.end());
  }
  ASSERT_NE(S().sqlTolvexMigrateUserDB(batch.data(), 100), 0);
  EXPECT_EQ(S().sqlTolvexGetUserCount(), 103);
  batch.insert(batch.end(), malformed.begin(), malformed.end());
  EXPECT_EQ(S().sqlTolvexMigrateUserDB(batch.data(), 101), 0);
  EXPECT_EQ(S().sqlTolvexGetUserCount(), 103);
}

Record WithPassword(Record r, size_t offset, const std::string& password) {
  std::memset(r.data() + offset, 0, 51);
  std::memcpy(r.data() + offset, password.data(), password.size());
  return r;
}

std::string StoredPassword(const Record& r, size_t offset) {
  return std::string(reinterpret_cast<const char*>(r.data()) + offset,
                     strnlen(reinterpret_cast<const char*>(r.data()) + offset, 51));
}

// "oldsecret" under the earlier 2,000-iteration form (PBKDF2-HMAC-SHA256, hex salt text).
constexpr char kOldFormHash[] = "#1$a1b2c3d4e5f6$4a96c2374b3ec6501e90adb90827f48e";

// Both stores: a hash of the old form still logs in, a wrong password leaves it alone, and the
// first right one rewrites it in the current form, which keeps logging in.
TEST_F(SarvoqTest, OldFormHashesVerifyAndAreRewrittenOnTheNextLogin) {
  struct Store {
    const char* key;
    size_t offset;
    bool add;
  };
  for (const Store& store : {Store{"+4470", 102, true}, Store{"shop", 51, false}}) {
    SCOPED_TRACE(store.key);
    Record r{};
    std::memcpy(r.data(), store.key, std::strlen(store.key));
    r = WithPassword(r, store.offset, kOldFormHash);
    auto verify = [&](const char* password) {
      return store.add ? S().sqlTolvexVerifyPassword(store.key, password)
                       : S().sqlTolvexVaspVerifyPassword(store.key, password);
    };
    auto stored = [&] {
      Record back{};
      EXPECT_NE(store.add ? S().sqlTolvexFindUserRecord(store.key, back.data())
                          : S().sqlTolvexVaspFindRecord(store.key, back.data()),
                0);
      return StoredPassword(back, store.offset);
    };
    ASSERT_NE(store.add ? S().sqlTolvexAddUser(r.data()) : S().sqlTolvexVaspAddOrModify(r.data()),
              0);
    ASSERT_EQ(stored(), kOldFormHash);  // a hashed value is kept as written
    EXPECT_EQ(verify("oldsecreT1"), 0);
    EXPECT_EQ(stored(), kOldFormHash);
    EXPECT_NE(verify("OldSecret"), 0);
    const std::string upgraded = stored();
    EXPECT_EQ(upgraded.rfind("#2$", 0), 0u) << upgraded;
    EXPECT_EQ(upgraded.size(), std::strlen(kOldFormHash));
    EXPECT_NE(verify("oldsecret"), 0);
    EXPECT_EQ(verify("oldsecre"), 0);
    EXPECT_EQ(stored(), upgraded);
  }
}

// A record just read is checked without reading it again, with the verdicts, the cache and the
// rewrite of an old-form hash of the check by name (an account of its own: the cache is the
// process's); a record made up by the caller with a clear
// password, or without a name's end, never verifies.
TEST_F(SarvoqTest, VaspRecordJustReadVerifiesAsByName) {
  ASSERT_NE(S().sqlTolvexVaspAddOrModify(
                WithPassword(Record{'m', 'a', 'l', 'l'}, 51, kOldFormHash).data()),
            0);
  Record read{};
  ASSERT_NE(S().sqlTolvexVaspFindRecord("MALL", read.data()), 0);
  struct Case {
    const char* password;
    int expected;
  } cases[] = {{"oldsecreT1", 0}, {"", 0}, {"OldSecret", 1}, {"oldsecre", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(S().sqlTolvexVaspVerifyRecordPassword(read.data(), c.password) != 0,
              c.expected != 0);
  }
  Record upgraded{};
  ASSERT_NE(S().sqlTolvexVaspFindRecord("mall", upgraded.data()), 0);
  EXPECT_EQ(StoredPassword(upgraded, 51).rfind("#2$", 0), 0u);

  const auto first_start = std::chrono::steady_clock::now();
  ASSERT_NE(S().sqlTolvexVaspVerifyRecordPassword(upgraded.data(), "oldsecret"), 0);
  const auto first = std::chrono::steady_clock::now() - first_start;
  const auto again_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    ASSERT_NE(S().sqlTolvexVaspVerifyRecordPassword(upgraded.data(), "oldsecret"), 0);
    ASSERT_NE(S().sqlTolvexVaspVerifyPassword("mall", "oldsecret"), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - again_start, first)
      << "100 cached logins took longer than one hashed one";

  EXPECT_EQ(S().sqlTolvexVaspVerifyRecordPassword(
                WithPassword(Record{'m', 'a', 'l', 'l'}, 51, "oldsecret").data(), "oldsecret"),
            0);
  Record nameless = upgraded;
  std::memset(nameless.data(), 'x', 51);
  EXPECT_EQ(S().sqlTolvexVaspVerifyRecordPassword(nameless.data(), "oldsecret"), 0);
  EXPECT_EQ(S().sqlTolvexVaspVerifyRecordPassword(nullptr, "oldsecret"), 0);
}

// A repeated login is answered from the cache, far below the cost of one hash; the cache never
// outlives the password it saw, changed or deleted, and never admits a wrong one.
TEST_F(SarvoqTest, RepeatedLoginsAreCachedUntilThePasswordChanges) {
  ASSERT_NE(
      S().sqlTolvexVaspAddOrModify(WithPassword(Record{'a', 'c', 'm', 'e'}, 51, "Tr1cky").data()),
      0);
  const auto first_start = std::chrono::steady_clock::now();
  ASSERT_NE(S().sqlTolvexVaspVerifyPassword("acme", "Tr1cky"), 0);
  const auto first = std::chrono::steady_clock::now() - first_start;
  const auto again_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) ASSERT_NE(S().sqlTolvexVaspVerifyPassword("acme", "Tr1cky"), 0);
  const auto fifty = std::chrono::steady_clock::now() - again_start;
  EXPECT_LT(fifty, first) << "50 cached logins took longer than one hashed one";

  EXPECT_EQ(S().sqlTolvexVaspVerifyPassword("acme", "Tr1ckY2"), 0);
  EXPECT_EQ(S().sqlTolvexVaspVerifyPassword("acme", ""), 0);
  EXPECT_EQ(S().sqlTolvexVaspVerifyPassword("other", "Tr1cky"), 0);

  // A new password: the old one fails at once although it was just cached.
  ASSERT_NE(
      S().sqlTolvexVaspAddOrModify(WithPassword(Record{'a', 'c', 'm', 'e'}, 51, "N3w").data()), 0);
  EXPECT_EQ(S().sqlTolvexVaspVerifyPassword("acme", "Tr1cky"), 0);
  EXPECT_NE(S().sqlTolvexVaspVerifyPassword("acme", "N3w"), 0);

  // The same for a user, changed and then deleted.
  ASSERT_NE(S().sqlTolvexAddUser(WithPassword(MakeUser("+4471", "u"), 102, "pw1").data()), 0);
  ASSERT_NE(S().sqlTolvexVerifyPassword("+4471", "pw1"), 0);
  ASSERT_NE(S().sqlTolvexAddOrModifyUser(WithPassword(MakeUser("+4471", "u"), 102, "pw2").data()),
            0);
  EXPECT_EQ(S().sqlTolvexVerifyPassword("+4471", "pw1"), 0);
  EXPECT_NE(S().sqlTolvexVerifyPassword("+4471", "pw2"), 0);
  ASSERT_NE(S().sqlTolvexDeleteUser("+4471"), 0);
  EXPECT_EQ(S().sqlTolvexVerifyPassword("+4471", "pw2"), 0);
}

TEST_F(SarvoqTest, DamageTestTellsSoundFromDamagedDatabases) {
  std::string sound = home_ / "SOUND.DB";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(sound.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE t(v TEXT); CREATE INDEX t_v ON t(v);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                         " WHERE i < 300) INSERT INTO t SELECT printf('%0200d', i) FROM n;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_NE(S().sqlTestDatabaseOK(sound.c_str()), 0);
  EXPECT_NE(S().sqlTestDatabaseOK((home_ / "MISSING.DB").c_str()), 0);
  EXPECT_FALSE(Exists(home_ / "MISSING.DB"));
  WriteFile(home_ / "JUNK.DB", std::string(4096, 'j'));
  EXPECT_EQ(S().sqlTestDatabaseOK((home_ / "JUNK.DB").c_str()), 0);

  // The last page holds part of the index or the table: either way the check must see it.
  std::string data = ReadFile(sound);
  std::fill(data.end() - 4096, data.end(), '\x5a');
  WriteFile(home_ / "HURT.DB", data);
  EXPECT_EQ(S().sqlTestDatabaseOK((home_ / "HURT.DB").c_str()), 0);
}

TEST_F(SarvoqTest, TwoProcessesWriteOneStoreWithoutLosingRows) {
  ASSERT_NE(S().sqlSMSCMessageIdAdd(tracking_.c_str(), "I", "seed", "G", "", "", ""), 0);
  constexpr int kEach = 300;
  auto add_range = [&](const char* prefix) {
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      std::string id = prefix + std::to_string(i);
      if (!S().sqlSMSCMessageIdAdd(tracking_.c_str(), "I", id.c_str(), id.c_str(), "", "", ""))
        ++failures;
    }
    return failures;
  };
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) _exit(add_range("child-") == 0 ? 0 : 1);
  int parent_failures = add_range("parent-");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(parent_failures, 0);
  int found = 0;
  for (const char* prefix : {"child-", "parent-"}) {
    for (int i = 0; i < kEach; ++i) {
      std::string id = prefix + std::to_string(i);
      char gateway[32];
      if (S().sqlSMSCMessageIdGet2(tracking_.c_str(), "I", id.c_str(), gateway, sizeof gateway,
                                   nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0) &&
          id == gateway) {
        ++found;
      }
    }
  }
  EXPECT_EQ(found, 2 * kEach);
}

}  // namespace
