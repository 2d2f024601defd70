// Tests of the SMSC message-id store: add, replace, both lookups, expiry and concurrent adds.
#include "quendal/message_id_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Adds rows through SMSCMessageIdAdd and reads them back through the two lookup calls, where zero
// means failed or not found. The database is located through ZORVAT_HOME, so the fixture points
// that variable at its own temporary directory and the tests share no rows. The destructor body
// closes the store before the members are destroyed, while the directory and the variable are
// still in place. InsertAged bypasses the store's calls to plant rows with an old timestamp, which
// SMSCMessageIdAdd has no parameter for.
class MessageIdStoreTest : public ::testing::Test {
 protected:
  ~MessageIdStoreTest() override { SMSCMessageIdCloseStore(); }

  // Writes a row with a chosen age straight into the database file.
  void InsertAged(const std::string& smsc_id, int age_days) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "SMSCMSGID.DB").c_str(), &db), SQLITE_OK);
    // The store may have the same file open, so a lock is waited out for up to five seconds
    // instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    // Timestamps are milliseconds since the epoch. An age of 11 days takes off 950400 seconds
    // before the scaling, and the LL operands keep the arithmetic in 64 bits.
    long long added_ms = (static_cast<long long>(std::time(nullptr)) - age_days * 86400LL) * 1000;
    sqlite3_stmt* stmt = nullptr;
    // No columns are named, so the values must follow the table's column order, and the table must
    // already exist.
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO message_ids VALUES('SMPP', ?1, 'G', 'u', 's', 'r', ?2)",
                           -1, &stmt, nullptr),
        SQLITE_OK);
    sqlite3_bind_text(stmt, 1, smsc_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, added_ms);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }

  TempDir dir_;
  ScopedEnv home_{"ZORVAT_HOME", dir_.path()};
};

TEST_F(MessageIdStoreTest, AddThenGetFillsTheGivenOutputs) {
  // The two clock readings bracket the add, so the stored time can be checked without knowing it
  // exactly.
  time_t before = std::time(nullptr);
  ASSERT_NE(SMSCMessageIdAdd("SMPP1", "A1B2", "00C0FFEE", "alice", "+4411", "+4422"), 0);
  time_t after = std::time(nullptr);

  std::string id, user, recipient, sender;
  ASSERT_NE(SMSCMessageIdGet("SMPP1", "A1B2", &id, &user, &recipient, &sender), 0);
  EXPECT_EQ(id, "00C0FFEE");
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(recipient, "+4422");  // lookups give the recipient before the sender
  EXPECT_EQ(sender, "+4411");

  platform::LocalTime submitted;
  std::string id2;
  ASSERT_NE(SMSCMessageIdGet2("SMPP1", "A1B2", &id2, nullptr, nullptr, nullptr, &submitted), 0);
  EXPECT_EQ(id2, "00C0FFEE");
  time_t at = platform::FromLocalTime(submitted);
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_GE(submitted.year, 2024);

  // Every output may be absent.
  EXPECT_NE(SMSCMessageIdGet2("SMPP1", "A1B2", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(MessageIdStoreTest, KeyIsInterfaceAndSmscIdAndAddReplaces) {
  ASSERT_NE(SMSCMessageIdAdd("SMPP1", "42", "G1", "u1", "s1", "r1"), 0);
  ASSERT_NE(SMSCMessageIdAdd("SMPP2", "42", "G2", "u2", "s2", "r2"), 0);
  std::string id, user, recipient, sender;
  ASSERT_NE(SMSCMessageIdGet("SMPP2", "42", &id, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(id, "G2");
  EXPECT_EQ(SMSCMessageIdGet("SMPP3", "42", &id, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(SMSCMessageIdGet("SMPP1", "43", &id, nullptr, nullptr, nullptr), 0);

  // A second add of the same key replaces every value, empty ones included.
  ASSERT_NE(SMSCMessageIdAdd("SMPP1", "42", "G3", "", "s3", "r3"), 0);
  // A leftover value shows that the lookup really writes the empty string instead of leaving the
  // output alone.
  user = "stale";
  ASSERT_NE(SMSCMessageIdGet("SMPP1", "42", &id, &user, &recipient, &sender), 0);
  EXPECT_EQ(id, "G3");
  EXPECT_EQ(user, "");
  EXPECT_EQ(recipient, "r3");
  EXPECT_EQ(sender, "s3");

  // Keys built for modem references ("%02X-" and the recipient's end) stay apart from others.
  ASSERT_NE(SMSCMessageIdAdd("COM1", "11-44778899", "Q1", "", "", "+4444778899"), 0);
  EXPECT_EQ(SMSCMessageIdGet("COM1", "11-44778898", &id, nullptr, nullptr, nullptr), 0);
}

TEST_F(MessageIdStoreTest, CloseStoreThenUseAgainReopens) {
  ASSERT_NE(SMSCMessageIdAdd("HTTP", "x", "G", "u", "s", "r"), 0);
  SMSCMessageIdCloseStore();
  std::string id;
  ASSERT_NE(SMSCMessageIdGet("HTTP", "x", &id, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(id, "G");
}

TEST_F(MessageIdStoreTest, EntriesOlderThanTenDaysArePruned) {
  // A lookup creates the database without pruning; the first add of this process prunes.
  EXPECT_EQ(SMSCMessageIdGet("SMPP", "none", nullptr, nullptr, nullptr, nullptr), 0);
  // The ages 11 and 9 lie one day either side of the ten-day limit, so the few seconds a test
  // takes cannot change the outcome.
  InsertAged("old", 11);
  InsertAged("recent", 9);
  ASSERT_NE(SMSCMessageIdAdd("SMPP", "new", "G", "u", "s", "r"), 0);
  EXPECT_EQ(SMSCMessageIdGet("SMPP", "old", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_NE(SMSCMessageIdGet("SMPP", "recent", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_NE(SMSCMessageIdGet("SMPP", "new", nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(MessageIdStoreTest, ManyThreadsAddAtOnce) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 1000;
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The shared
    // atomics can be captured by reference since every thread is joined before they go out of
    // scope.
    threads.emplace_back([t, &failures, &go] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        std::string smsc_id = std::to_string(t) + ":" + std::to_string(i);
        if (!SMSCMessageIdAdd("SMPP", smsc_id, "G" + smsc_id, "user", "sender", "recipient")) {
          ++failures;
        }
      }
    });
  }
  // Threads spin until the flag is set, so creating them is left out of the measured time.
  auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& thread : threads) thread.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = kThreads * kPerThread / seconds;
  std::printf("message-id adds: %.0f per second from %d threads\n", rate, kThreads);
  EXPECT_EQ(failures.load(), 0);
  // With 16000 adds in total, this floor allows just under 8 seconds.
  EXPECT_GT(rate, 2000.0);

  for (int t = 0; t < kThreads; ++t) {
    // A step of 97 samples 11 ids per thread (0, 97, up to 970), or 176 lookups in place of 16000.
    for (int i = 0; i < kPerThread; i += 97) {
      std::string smsc_id = std::to_string(t) + ":" + std::to_string(i);
      std::string id;
      ASSERT_NE(SMSCMessageIdGet("SMPP", smsc_id, &id, nullptr, nullptr, nullptr), 0) << smsc_id;
      EXPECT_EQ(id, "G" + smsc_id);
    }
  }
}

}  // namespace
