// The two-level queue walk, stale subdirectory removal and the start-up queue counts.
#include "queue/queue_walk.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "queue/stats_counters.h"
#include "runtime/settings_record.h"
#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// Each test works in its own temporary home, exported as ZORVAT_HOME, with a nearly empty
// PARLEN.INI. Settings() is shared by the whole process, so it is copied before max_qdir_entries
// is changed and put back in TearDown.
class QueueWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings();
    Settings().max_qdir_entries = 10000;
    SMSIniSetFilename(home_ / "PARLEN.INI");
    WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n");
    SMSIniFlushCache();
  }
  void TearDown() override { Settings() = saved_; }

  void Touch(const std::string& relative) {
    std::string path = home_ / relative;
    platform::MakeDirectories(platform::DirectoryOf(path));
    WriteFile(path, "[SMS]\r\n");
  }
  // The time is set after the directory exists, because creating it would stamp it with the
  // present. Creating an entry inside later refreshes the directory's time again, so a test that
  // fills a directory has to set the time once more.
  void MakeDir(const std::string& relative, int age_seconds) {
    std::string path = home_ / relative;
    ASSERT_TRUE(platform::MakeDirectories(path));
    // The cast comes before the multiplication so the product is computed in 64 bits: about 1.7e9
    // seconds times 1e9 still fits an int64_t.
    int64_t when = (static_cast<int64_t>(time(nullptr)) - age_seconds) * 1000000000LL;
    ASSERT_TRUE(platform::SetWriteTime(path, when));
  }
  // Collects each result before asking for the next one, since both calls report through the same
  // walk object. The close runs whether or not a first match was found.
  std::vector<std::string> Walk(const std::string& base, bool all, const std::string& pattern) {
    std::vector<std::string> found;
    QueueWalk walk;
    if (QueueDirFindFirst(walk, base, all, pattern)) {
      do found.push_back(walk.result);
      while (QueueDirFindNext(walk));
    }
    QueueDirFindClose(walk);
    return found;
  }

  TempDir home_;
  // Built from home_.path(), so it must stay declared after home_.
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

TEST_F(QueueWalkTest, BaseFilesFirstThenSubdirectoriesWithoutCase) {
  Touch("Q/b.req");
  Touch("Q/A.REQ");
  Touch("Q/other.txt");
  Touch("Q/###0001/c.Req");
  Touch("Q/RT_-_SMPP.1_-_/d.req");
  Touch("Q/0sub/e.req");
  Touch("Q/0sub/deeper/f.req");  // two levels down: not walked
  Touch("Q/.~g.req.part");       // being written
  std::string q = home_ / "Q";
  // The base files were created as b.req then A.REQ but come back sorted, as do the subdirectories
  // after them. The pattern matches .REQ, .req and .Req alike.
  EXPECT_EQ(Walk(q, true, "*.REQ"),
            (std::vector<std::string>{"A.REQ", "b.req", "###0001/c.Req", "0sub/e.req",
                                      "RT_-_SMPP.1_-_/d.req"}));
  // Without the flag only subdirectories without an extension are walked.
  EXPECT_EQ(Walk(q + "/", false, "*.req"),
            (std::vector<std::string>{"A.REQ", "b.req", "###0001/c.Req", "0sub/e.req"}));

  QueueWalk walk;
  ASSERT_TRUE(QueueDirFindFirst(walk, q, true, "*.REQ"));
  // Besides the relative result, the walk exposes the entry itself; an empty subdirectory marks a
  // file of the base directory.
  EXPECT_EQ(walk.file_entry.name, "A.REQ");
  EXPECT_TRUE(walk.subdirectory.empty());
  EXPECT_GT(walk.file_entry.write_time_ns, 0);
}

TEST_F(QueueWalkTest, OnlyFilesOrNothing) {
  Touch("Q/x.req");
  Touch("Q/y.req");
  EXPECT_EQ(Walk(home_ / "Q", false, "*.REQ"), (std::vector<std::string>{"x.req", "y.req"}));
  EXPECT_TRUE(Walk(home_ / "Q", true, "*.IN").empty());
  EXPECT_TRUE(Walk(home_ / "missing", true, "*.REQ").empty());
}

TEST_F(QueueWalkTest, AfterTheEndTheWalkStartsOver) {
  Touch("Q/x.req");
  QueueWalk walk;
  ASSERT_TRUE(QueueDirFindFirst(walk, home_ / "Q", false, "*.REQ"));
  // One file only: the first call returns it and this one reports the end.
  EXPECT_FALSE(QueueDirFindNext(walk));
  Touch("Q/sub.d/z.req");
  // The restart takes every subdirectory, names with an extension included.
  ASSERT_TRUE(QueueDirFindNext(walk));
  EXPECT_EQ(walk.result, "x.req");
  ASSERT_TRUE(QueueDirFindNext(walk));
  EXPECT_EQ(walk.result, "sub.d/z.req");
  EXPECT_FALSE(QueueDirFindNext(walk));
  QueueDirFindClose(walk);
}

TEST_F(QueueWalkTest, EmptySubdirectoriesAreRemovedOnlyWhenStale) {
  Touch("Q/a.req");
  MakeDir("Q/fresh", 30);
  MakeDir("Q/stale", 120);
  MakeDir("Q/busy", 120);
  Touch("Q/busy/.~h.req.part");  // a writer is filling it
  std::string busy = home_ / "Q/busy";
  // Creating the .part file has just refreshed the directory's time. Setting it back 120 seconds
  // makes the content the only thing that can keep the directory; Q/other below is treated the
  // same way.
  ASSERT_TRUE(platform::SetWriteTime(busy, (time(nullptr) - 120) * 1000000000LL));
  MakeDir("Q/other", 120);
  Touch("Q/other/x.in");  // no match for the pattern, but not empty
  ASSERT_TRUE(platform::SetWriteTime(home_ / "Q/other", (time(nullptr) - 120) * 1000000000LL));

  // The walk itself does the removal: nothing else in the test deletes Q/stale before it is found
  // missing.
  EXPECT_EQ(Walk(home_ / "Q", true, "*.REQ"), (std::vector<std::string>{"a.req"}));
  EXPECT_TRUE(Exists(home_ / "Q/fresh"));
  EXPECT_FALSE(Exists(home_ / "Q/stale"));
  EXPECT_TRUE(Exists(busy));
  EXPECT_TRUE(Exists(home_ / "Q/other"));

  EXPECT_FALSE(RemoveStaleQueueDirectory(home_ / "Q/fresh/"));
  // The directory still exists, so this only changes its age. 30 seconds was too fresh to remove
  // and 61 is old enough.
  MakeDir("Q/fresh", 61);
  EXPECT_TRUE(RemoveStaleQueueDirectory(home_ / "Q/fresh/"));
}

TEST_F(QueueWalkTest, FilesDroppedBeforeStartAreCountedIntoTheGauges) {
  Touch("Q/1.req");
  Touch("Q/2.REQ");
  Touch("Q/RT_-_SMPP - a_-_/3.req");
  Touch("Q/DELAYQ/20991231/4.req");  // two levels down
  Touch("Q/MMSQ__relay/5.req");      // relay's own queue
  Touch("Q/mmsq__x/6.req");
  Touch("Q/7.tmp");
  Touch("SMS-IN/a.in");
  Touch("SMS-IN/b.rec");
  Touch("SMS-IN/0000ABCD/c.IN");
  Touch("SMS-IN/d.rct");
  Touch("SMS-IN/e.x/f.in");  // rotated directories have no extension

  // The counters belong to the process and may already hold values, so the checks below compare
  // differences.
  uint32_t q = GetStatsCounterValue(kCounterSmsQSize);
  uint32_t in = GetStatsCounterValue(kCounterSmsInQSize);
  uint32_t rcpt = GetStatsCounterValue(kCounterSmsRcptQSize);
  CountQueuedFiles();
  // Counted are 1.req, 2.REQ and 3.req in the RT directory; the MMSQ__ prefix is excluded in
  // either case. The incoming three are a.in, b.rec and c.IN, and d.rct is the single receipt.
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsQSize) - q, 3u);
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsInQSize) - in, 3u);
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsRcptQSize) - rcpt, 1u);
  // Takes the counted files out again, so later tests in the same process find the gauges as they
  // were.
  DecrementStatsCounter(kCounterSmsQSize, 3);
  DecrementStatsCounter(kCounterSmsInQSize, 3);
  DecrementStatsCounter(kCounterSmsRcptQSize, 1);
}

}  // namespace
