// Tests of the SMS user store: record layout, order without case, access, processes, speed.
#include "quendal/user_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Exercises the user store through its handle calls: open, add, find, walk by index, delete and
// close. MakeUser builds zeroed records that the tests add, and NameAt reads them back by
// position, which follows the names folded to lower case. Each fixture test gets its own
// ZORVAT_HOME, and a handle obtained from Open has to be given back with SMSCloseUserFile. Later
// tests fork processes that write to the same database at once, coordinated by pipes, and the last
// one sets time limits for lookups and walks.
SMSUserRecord MakeUser(const std::string& name, const std::string& full_name = "") {
  SMSUserRecord record;
  std::memset(&record, 0, sizeof(record));
  SetRecordText(record.user_name, sizeof(record.user_name), name);
  SetRecordText(record.full_name, sizeof(record.full_name), full_name);
  return record;
}

// Returns a marker instead of failing, so a wrong index shows up as a readable mismatch in the
// caller's comparison.
std::string NameAt(UserStoreHandle* handle, int index) {
  SMSUserRecord record;
  if (!SMSGetUserRecord(handle, index, &record)) return "<none>";
  return GetRecordText(record.user_name, sizeof(record.user_name));
}

class UserStoreTest : public ::testing::Test {
 protected:
  // A failed open is reported here but does not stop the test, so callers that need the handle
  // check it for null themselves.
  UserStoreHandle* Open(uint32_t access = kUserStoreRead | kUserStoreWrite) {
    UserStoreHandle* handle = nullptr;
    EXPECT_NE(SMSOpenUserFile(&handle, access), 0);
    return handle;
  }

  TempDir dir_;
  ScopedEnv home_{"ZORVAT_HOME", dir_.path()};
};

TEST(UserRecordLayout, FieldsSitAtTheirStoredOffsets) {
  struct Field {
    size_t offset, expected, width, expected_width;
  };
  // The fields must abut without padding: each offset plus its width gives the next offset, for
  // example 206 + 4 = 210, and 420 + 102 gives the full 522. Offset 206 is not a multiple of four,
  // so default alignment of a four-byte integer would break this table.
  const Field fields[] = {
      {offsetof(SMSUserRecord, user_name), 0, sizeof(SMSUserRecord::user_name), 51},
      {offsetof(SMSUserRecord, password), 51, sizeof(SMSUserRecord::password), 51},
      {offsetof(SMSUserRecord, full_name), 102, sizeof(SMSUserRecord::full_name), 101},
      {offsetof(SMSUserRecord, web_login_disabled), 203, 1, 1},
      {offsetof(SMSUserRecord, smpp_login_enabled), 204, 1, 1},
      {offsetof(SMSUserRecord, smtp_login_enabled), 205, 1, 1},
      {offsetof(SMSUserRecord, limit_per_day), 206, sizeof(SMSUserRecord::limit_per_day), 4},
      {offsetof(SMSUserRecord, limit_per_month), 210, sizeof(SMSUserRecord::limit_per_month), 4},
      {offsetof(SMSUserRecord, reserved_214), 214, sizeof(SMSUserRecord::reserved_214), 11},
      {offsetof(SMSUserRecord, allowed_addresses), 225, sizeof(SMSUserRecord::allowed_addresses),
       51},
      {offsetof(SMSUserRecord, forced_sender), 276, sizeof(SMSUserRecord::forced_sender), 51},
      {offsetof(SMSUserRecord, reserved_327), 327, sizeof(SMSUserRecord::reserved_327), 82},
      {offsetof(SMSUserRecord, throttle), 409, sizeof(SMSUserRecord::throttle), 10},
      {offsetof(SMSUserRecord, web_menu_option), 419, 1, 1},
      {offsetof(SMSUserRecord, reserved_420), 420, sizeof(SMSUserRecord::reserved_420), 102},
  };
  for (const Field& f : fields) {
    EXPECT_EQ(f.offset, f.expected);
    EXPECT_EQ(f.width, f.expected_width) << "field at " << f.expected;
  }
  EXPECT_EQ(sizeof(SMSUserRecord), 522u);
}

TEST(UserRecordText, SetCutsToWidthAndPadsGetStopsAtNul) {
  char field[6];
  // Filling with a visible character first exposes any byte that SetRecordText leaves unwritten.
  std::memset(field, 'x', sizeof(field));
  SetRecordText(field, sizeof(field), "abcdefgh");
  // Both strings are built with an explicit length of 6, because otherwise they would end at the
  // first NUL and the padding would go unchecked. One byte is kept for the NUL, so five letters
  // fit.
  EXPECT_EQ(std::string(field, 6), std::string("abcde\0", 6));
  EXPECT_EQ(GetRecordText(field, sizeof(field)), "abcde");
  SetRecordText(field, sizeof(field), "ab");
  // The field still held "abcde", so this also shows that a shorter text clears the tail of a
  // longer one.
  EXPECT_EQ(std::string(field, 6), std::string("ab\0\0\0\0", 6));
  const char full[3] = {'a', 'b', 'c'};  // no NUL inside the width
  EXPECT_EQ(GetRecordText(full, sizeof(full)), "abc");
}

TEST_F(UserStoreTest, OrderFindReplaceAndDeleteIgnoreCase) {
  UserStoreHandle* store = Open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(SMSGetRecordCount(store), 0);
  for (const char* name : {"charlie", "Bob", "alice", "_under", "Alfred", "bobby", "Zed"}) {
    ASSERT_NE(SMSAddUser(store, MakeUser(name, std::string("Full ") + name)), 0) << name;
  }
  // Letters fold to lower case, so "_" (0x5F) sorts before every letter.
  const std::vector<std::string> order = {"_under", "Alfred",  "alice", "Bob",
                                          "bobby",  "charlie", "Zed"};
  ASSERT_EQ(SMSGetRecordCount(store), static_cast<int>(order.size()));
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(NameAt(store, static_cast<int>(i)), order[i]);
  // The count itself is the first index out of range.
  EXPECT_EQ(SMSGetUserRecord(store, static_cast<int>(order.size()), nullptr), 0);
  EXPECT_EQ(SMSGetUserRecord(store, -1, nullptr), 0);

  SMSUserRecord found;
  ASSERT_NE(SMSFindUserRecord(store, "ALICE", &found), 0);
  EXPECT_EQ(GetRecordText(found.full_name, sizeof(found.full_name)), "Full alice");
  // Find needs the whole name; a prefix is not enough here.
  EXPECT_EQ(SMSFindUserRecord(store, "alic", &found), 0);

  // Replacing under another letter case keeps one account, spelled as the new record.
  ASSERT_NE(SMSAddUser(store, MakeUser("ALICE", "Replaced")), 0);
  EXPECT_EQ(SMSGetRecordCount(store), 7);
  // The folded key is unchanged, so the replaced account keeps position 2.
  EXPECT_EQ(NameAt(store, 2), "ALICE");
  ASSERT_NE(SMSFindUserRecord(store, "alice", &found), 0);
  EXPECT_EQ(GetRecordText(found.full_name, sizeof(found.full_name)), "Replaced");

  EXPECT_NE(SMSDeleteUser(store, "bOB"), 0);
  EXPECT_EQ(SMSDeleteUser(store, "bob"), 0);  // gone already
  EXPECT_EQ(SMSFindUserRecord(store, "Bob", nullptr), 0);
  EXPECT_NE(SMSFindUserRecord(store, "bobby", nullptr), 0);
  EXPECT_EQ(SMSGetRecordCount(store), 6);
  // Positions close up after a delete: "bobby" moves from 4 to 3 once "Bob" is gone.
  EXPECT_EQ(NameAt(store, 3), "bobby");

  EXPECT_EQ(SMSAddUser(store, MakeUser("")), 0);  // a record needs its key
  SMSCloseUserFile(store);
}

TEST_F(UserStoreTest, FindFirstGivesTheFirstIndexWithThePrefix) {
  UserStoreHandle* store = Open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(SMSFindFirstUserRecord(store, "", nullptr), -1);  // empty store
  for (const char* name : {"anna", "Annabel", "ben", "Benedict", "carl"}) {
    ASSERT_NE(SMSAddUser(store, MakeUser(name)), 0);
  }
  struct Case {
    const char* prefix;
    int index;
  };
  // The sorted order is anna 0, Annabel 1, ben 2, Benedict 3, carl 4. "bene" skips ben and gives
  // 3. "0" and "_" sort before anna, so the first name not below them is at 0, yet it lacks the
  // prefix and the answer must be -1. "carlo" and "d" sort past the last name.
  const Case cases[] = {{"", 0},   {"a", 0},    {"ANNAB", 1}, {"annabel", 1}, {"annabell", -1},
                        {"B", 2},  {"bene", 3}, {"c", 4},     {"carlo", -1},  {"d", -1},
                        {"0", -1}, {"_", -1},   {"ann", 0}};
  for (const Case& c : cases) {
    SMSUserRecord record = MakeUser("untouched");
    EXPECT_EQ(SMSFindFirstUserRecord(store, c.prefix, &record), c.index) << c.prefix;
    if (c.index >= 0) {
      // The record returned must be the one at the returned index.
      EXPECT_EQ(GetRecordText(record.user_name, 51), NameAt(store, c.index));
    }
  }
  SMSCloseUserFile(store);
}

TEST_F(UserStoreTest, ReadOnlyHandleRefusesWrites) {
  UserStoreHandle* writer = Open();
  // A writing handle sets up the account first, so the refused delete below has a real target.
  ASSERT_NE(SMSAddUser(writer, MakeUser("keep")), 0);
  SMSCloseUserFile(writer);

  UserStoreHandle* reader = Open(kUserStoreRead);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(SMSAddUser(reader, MakeUser("new")), 0);
  EXPECT_EQ(SMSDeleteUser(reader, "keep"), 0);
  EXPECT_EQ(SMSGetRecordCount(reader), 1);
  EXPECT_NE(SMSFindUserRecord(reader, "keep", nullptr), 0);
  SMSCloseUserFile(reader);
}

TEST_F(UserStoreTest, EveryByteOfTheRecordSurvives) {
  SMSUserRecord record;
  auto* bytes = reinterpret_cast<unsigned char*>(&record);
  // The multiplier is odd, so any 256 neighbouring bytes take every byte value, zero included.
  // Code that stopped at a NUL or altered high bytes would be caught by the comparison.
  for (size_t i = 0; i < sizeof(record); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  // A name cut short by a NUL, with bytes after it that no page uses.
  std::memcpy(record.user_name, "Dora\0", 5);
  record.limit_per_day = 100;
  UserStoreHandle* store = Open();
  ASSERT_NE(SMSAddUser(store, record), 0);
  SMSCloseUserFile(store);

  store = Open(kUserStoreRead);
  SMSUserRecord back;
  ASSERT_NE(SMSFindUserRecord(store, "dora", &back), 0);
  // The whole record is compared as raw bytes, including those after the name's NUL. The same is
  // then done for the read by index, so both ways of reading are covered.
  EXPECT_EQ(std::memcmp(&back, &record, sizeof(record)), 0);
  ASSERT_NE(SMSGetUserRecord(store, 0, &back), 0);
  EXPECT_EQ(std::memcmp(&back, &record, sizeof(record)), 0);
  SMSCloseUserFile(store);
}

TEST_F(UserStoreTest, StoreFileIsNotWorldAccessible) {
  // Opening with write access is enough to create the file, with no account added.
  SMSCloseUserFile(Open());
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "SMSUSERS.DB").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
}

TEST_F(UserStoreTest, AnOpenHandleSeesChangesOfOtherHandles) {
  UserStoreHandle* walker = Open(kUserStoreRead);
  UserStoreHandle* writer = Open();
  EXPECT_EQ(SMSGetRecordCount(walker), 0);
  ASSERT_NE(SMSAddUser(writer, MakeUser("late")), 0);
  // The walker has already counted zero, so an answer remembered from that call would be wrong
  // now.
  EXPECT_EQ(SMSGetRecordCount(walker), 1);
  EXPECT_EQ(NameAt(walker, 0), "late");
  ASSERT_NE(SMSDeleteUser(writer, "late"), 0);
  EXPECT_EQ(SMSGetUserRecord(walker, 0, nullptr), 0);
  SMSCloseUserFile(writer);
  SMSCloseUserFile(walker);
}

TEST_F(UserStoreTest, MovingTheDataRootOpensAnotherStore) {
  UserStoreHandle* store = Open();
  ASSERT_NE(SMSAddUser(store, MakeUser("first")), 0);
  SMSCloseUserFile(store);
  TempDir other;
  {
    // The variable is changed for this block only. The same open call must follow it to the other
    // directory, and back again after the block.
    ScopedEnv moved("ZORVAT_HOME", other.path());
    store = Open();
    EXPECT_EQ(SMSGetRecordCount(store), 0);
    SMSCloseUserFile(store);
  }
  store = Open();
  EXPECT_EQ(SMSGetRecordCount(store), 1);
  SMSCloseUserFile(store);
}

TEST_F(UserStoreTest, TwoProcessesAddingAtOnceLoseNothing) {
  constexpr int kPerProcess = 200;
  // Opened before the fork: the children must not reuse this process's connection.
  UserStoreHandle* watcher = Open(kUserStoreRead);
  EXPECT_EQ(SMSGetRecordCount(watcher), 0);

  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char byte;
      // Blocks until the parent writes. A pipe closed without a byte ends the child with code 2,
      // and the other failures have their own codes so the parent's message tells them apart.
      if (::read(go[0], &byte, 1) != 1) _exit(2);
      UserStoreHandle* store = nullptr;
      if (!SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite)) _exit(3);
      int failures = 0;
      for (int i = 0; i < kPerProcess; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "p%d-user%03d", child, i);
        // A test assertion in the child would not reach the parent's results, so failures are
        // counted and passed on through the exit code.
        if (!SMSAddUser(store, MakeUser(name))) ++failures;
      }
      SMSCloseUserFile(store);
      // Leaving with _exit skips destructors, so the child does not remove the temporary directory
      // that the parent still uses, nor run on into the remaining tests.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  // Each child reads one byte, hence two bytes for two children.
  ASSERT_EQ(::write(go[1], "gg", 2), 2);  // both start together
  ::close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The handle held across the fork notices the other processes' commits.
  EXPECT_EQ(SMSGetRecordCount(watcher), 2 * kPerProcess);
  // This is the last name written by the second child, looked up in the other letter case.
  EXPECT_NE(SMSFindUserRecord(watcher, "P1-USER199", nullptr), 0);
  SMSCloseUserFile(watcher);
}

TEST_F(UserStoreTest, AddNewUserNeverReplaces) {
  UserStoreHandle* store = Open();
  ASSERT_EQ(SMSAddNewUser(store, MakeUser("Alice", "first")), 1);
  // The refusal has its own result, distinct from 1 for added and 0 for failed. The name differs
  // from the stored one only in case, so uniqueness uses the folded name.
  EXPECT_EQ(SMSAddNewUser(store, MakeUser("aLICE", "second")), kUserAlreadyDefined);
  SMSUserRecord record;
  ASSERT_NE(SMSFindUserRecord(store, "alice", &record), 0);
  EXPECT_EQ(GetRecordText(record.user_name, sizeof(record.user_name)), "Alice");
  EXPECT_EQ(GetRecordText(record.full_name, sizeof(record.full_name)), "first");
  EXPECT_EQ(SMSGetRecordCount(store), 1);
  // The index cache sees the new account after a refused add and a good one.
  ASSERT_EQ(SMSAddNewUser(store, MakeUser("bob")), 1);
  EXPECT_EQ(NameAt(store, 1), "bob");
  EXPECT_EQ(SMSAddNewUser(store, MakeUser("")), 0);
  SMSCloseUserFile(store);

  UserStoreHandle* reader = Open(kUserStoreRead);
  EXPECT_EQ(SMSAddNewUser(reader, MakeUser("carol")), 0);
  EXPECT_EQ(SMSAddNewUser(nullptr, MakeUser("carol")), 0);
  // Alice and bob remain; none of the refused adds left a record.
  EXPECT_EQ(SMSGetRecordCount(reader), 2);
  SMSCloseUserFile(reader);
}

TEST_F(UserStoreTest, TwoProcessesAddingOneNameOneWins) {
  constexpr int kNames = 100;
  // Both processes add the same name at the same moment: the parent starts each round in both
  // and waits for both outcomes (A added, D already defined, F failed) before the next one.
  struct Child {
    pid_t pid = 0;
    // The parent keeps the write end of the start pipe and the read end of the outcome pipe.
    int go = -1;
    int outcome = -1;
  };
  std::vector<Child> children(2);
  for (int child = 0; child < 2; ++child) {
    int go[2];
    int outcome[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(outcome), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(outcome[0]);
      // The second child inherits the parent's ends of the first child's pipes. If it kept that
      // start pipe open, the first child could not see it close when the parent lets go. Entries
      // not yet forked still have pid 0 and are skipped.
      for (const Child& other : children) {
        if (other.pid > 0) {
          ::close(other.go);
          ::close(other.outcome);
        }
      }
      for (int i = 0; i < kNames; ++i) {
        char byte;
        if (::read(go[0], &byte, 1) != 1) _exit(2);
        // As a provisioning request does: open, add, close.
        UserStoreHandle* store = nullptr;
        if (!SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite)) _exit(3);
        // The full name records which child wrote the account, so the surviving record can be
        // matched with the reported winner.
        int added = SMSAddNewUser(store, MakeUser("n" + std::to_string(i), std::to_string(child)));
        SMSCloseUserFile(store);
        char letter = added == 1 ? 'A' : (added == kUserAlreadyDefined ? 'D' : 'F');
        if (::write(outcome[1], &letter, 1) != 1) _exit(4);
      }
      _exit(0);
    }
    ::close(go[0]);
    ::close(outcome[1]);
    children[child] = {pid, go[1], outcome[0]};
  }
  int wins[2] = {0, 0};
  std::string outcomes;
  for (int i = 0; i < kNames; ++i) {
    // Both children are released before either outcome is read; reading inside this loop would let
    // the first finish before the second began.
    for (const Child& child : children) ASSERT_EQ(::write(child.go, "g", 1), 1);
    std::string pair;
    for (const Child& child : children) {
      char letter = '?';
      ASSERT_EQ(::read(child.outcome, &letter, 1), 1) << i;
      pair += letter;
    }
    // Exactly one child may add the name. "AA" would mean that both believed they created it, and
    // "DD" that neither did.
    EXPECT_TRUE(pair == "AD" || pair == "DA") << "n" << i << ": " << pair;
    if (pair[0] == 'A') ++wins[0];
    if (pair[1] == 'A') ++wins[1];
    outcomes += pair;
  }
  for (const Child& child : children) {
    ::close(child.go);
    ::close(child.outcome);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // One record per name: the winner's.
  UserStoreHandle* store = Open(kUserStoreRead);
  EXPECT_EQ(SMSGetRecordCount(store), kNames);
  for (int i = 0; i < kNames; ++i) {
    SMSUserRecord record;
    ASSERT_NE(SMSFindUserRecord(store, "n" + std::to_string(i), &record), 0);
    // Outcomes hold two letters per name, the first child's at the even position: for name 5 they
    // are at 10 and 11. The rounds above made sure that the other letter is the opposite one.
    const char* winner = outcomes[2 * i] == 'A' ? "0" : "1";
    EXPECT_EQ(GetRecordText(record.full_name, sizeof(record.full_name)), winner) << i;
  }
  SMSCloseUserFile(store);
  std::printf("names won by each process: %d and %d\n", wins[0], wins[1]);
}

TEST_F(UserStoreTest, LookupsAndWalksAreFast) {
  constexpr int kAccounts = 10000;
  UserStoreHandle* store = Open();
  for (int i = 0; i < kAccounts; ++i) {
    char name[32];
    // 7919 shares no factor with 10000, so every number from 0 to 9999 comes up once, in scattered
    // order: 0, 7919, 5838, 3757. The inserts therefore do not arrive already sorted.
    std::snprintf(name, sizeof(name), "user%05d", (i * 7919) % kAccounts);
    ASSERT_NE(SMSAddUser(store, MakeUser(name)), 0);
  }
  SMSCloseUserFile(store);

  using Clock = std::chrono::steady_clock;
  // Twice the number of accounts, so each account is looked up two times.
  constexpr int kLogins = 20000;
  auto start = Clock::now();
  int found = 0;
  for (int i = 0; i < kLogins; ++i) {
    UserStoreHandle* login = nullptr;
    ASSERT_NE(SMSOpenUserFile(&login, kUserStoreRead), 0);
    char name[32];
    // Upper case makes every lookup depend on matching without case.
    std::snprintf(name, sizeof(name), "USER%05d", i % kAccounts);
    SMSUserRecord record;
    // Summing the results works as a count because a successful find is expected to return exactly
    // 1.
    found += SMSFindUserRecord(login, name, &record);
    SMSCloseUserFile(login);
  }
  double login_us =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kLogins;
  EXPECT_EQ(found, kLogins);

  start = Clock::now();
  store = Open(kUserStoreRead);
  int count = SMSGetRecordCount(store);
  ASSERT_EQ(count, kAccounts);
  std::string previous;
  for (int i = 0; i < count; ++i) {
    std::string name = NameAt(store, i);
    // The strict comparison rejects duplicates as well as wrong order. Numbers are padded to five
    // digits, so text order and numeric order agree.
    ASSERT_LT(previous, name);
    previous = name;
  }
  SMSCloseUserFile(store);
  double walk_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("open+find+close: %.1f us; walk of %d accounts: %.1f ms\n", login_us, kAccounts,
              walk_ms);
  // Loose ceilings for sanitizer builds; a database open per handle or an OFFSET query per
  // index would exceed them by far.
  EXPECT_LT(login_us, 500.0);
  EXPECT_LT(walk_ms, 2000.0);
}

}  // namespace
