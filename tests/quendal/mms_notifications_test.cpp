// Tests of the MMS notification records.
#include "quendal/mms_notifications.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <string>

#include "support/test_support.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

class MmsNotificationsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv home_{"ZORVAT_HOME", dir_.path()};
};

TEST_F(MmsNotificationsTest, PairIsKnownOnlyAfterItsAdd) {
  const std::string location = "http://mmsc.example/get?id=1";
  EXPECT_EQ(MMSNotificationExist("Modem1", location), 0);
  ASSERT_NE(MMSNotificationAdd("Modem1", location), 0);
  EXPECT_NE(MMSNotificationExist("Modem1", location), 0);
  // Both halves of the pair count, and so does an empty modem name.
  EXPECT_EQ(MMSNotificationExist("Modem2", location), 0);
  EXPECT_EQ(MMSNotificationExist("Modem1", location + "2"), 0);
  EXPECT_EQ(MMSNotificationExist("", location), 0);
  ASSERT_NE(MMSNotificationAdd("", location), 0);
  EXPECT_NE(MMSNotificationExist("", location), 0);
  // A repeated add is harmless.
  EXPECT_NE(MMSNotificationAdd("Modem1", location), 0);
}

TEST_F(MmsNotificationsTest, RecordsOlderThanThirtyDaysArePruned) {
  EXPECT_EQ(MMSNotificationExist("M", "x"), 0);  // creates the database, prunes nothing
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "MMSNOTIFY.DB").c_str(), &db), SQLITE_OK);
  long long now_ms = static_cast<long long>(std::time(nullptr)) * 1000;
  std::string sql = "INSERT INTO notifications VALUES('M', 'old', " +
                    std::to_string(now_ms - 31LL * 86400 * 1000) + "), ('M', 'recent', " +
                    std::to_string(now_ms - 29LL * 86400 * 1000) + ")";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_NE(MMSNotificationAdd("M", "new"), 0);  // the first add of this database prunes
  EXPECT_EQ(MMSNotificationExist("M", "old"), 0);
  EXPECT_NE(MMSNotificationExist("M", "recent"), 0);
}

}  // namespace
