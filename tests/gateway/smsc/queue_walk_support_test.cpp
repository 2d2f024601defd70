// Queue walk support: the skip queue, the route cache, the queue cache and its thread, the
// route-queue and user-queue tests, and the per-account outbound queue limit.
#include "gateway/smsc/queue_walk_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "gateway/common/routing_db.h"
#include "gateway/common/user_state.h"
#include "gateway/smsc/user_queue_limits.h"
#include "platform/file_io.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_frame.h"
#include "runtime/thread_registry.h"
#include "smsc_test_support.h"

namespace {

using smsc_testing::GatewayHome;
using testing_support::Exists;
using testing_support::WaitFor;
using testing_support::WriteFile;

// Account states live for the whole process: each test run uses names of its own.
std::string Fresh(const std::string& base) {
  // The counter lasts as long as the process, so a repeated run in the same process gets new
  // names: the first call returns the base with 1 appended, the second with 2.
  static std::atomic<int> run{0};
  return base + std::to_string(++run);
}

// A lookup searches the sorted part only and marks the entry it finds. The clean then drops sorted
// entries that stayed unmarked, so the order is add, sort, reset the marks, look up, clean.
TEST(SkipQueue, KeysAreFoundAfterTheSortAndUnseenOnesDropOut) {
  GatewayHome home;
  SkipQueue q;
  SkipQAdd(q, "b.req");
  SkipQAdd(q, "alice/a.req");
  // 47 characters is the longest key kept. The 48-character key is dropped without an error, which
  // is why four adds leave three entries.
  SkipQAdd(q, std::string(47, 'k'));
  SkipQAdd(q, std::string(48, 'k'));  // too long to keep
  EXPECT_EQ(q.entries.size(), 3u);
  EXPECT_EQ(q.capacity, kSkipQueueStep);
  EXPECT_FALSE(SkipQFind(q, "b.req"));  // not searchable before the sort
  SkipQSort(q);
  EXPECT_TRUE(SkipQFind(q, "b.req"));
  EXPECT_TRUE(SkipQFind(q, std::string(47, 'k')));
  EXPECT_FALSE(SkipQFind(q, std::string(48, 'k')));
  EXPECT_FALSE(SkipQFind(q, "B.REQ"));  // byte-wise

  // A walk sees b.req only; a file added during the walk is kept for the next one.
  SkipQResetMarks(q);
  // The lookups above had marked b.req and the 47-character key. With the marks reset, this single
  // lookup decides which of the sorted entries survive the clean.
  EXPECT_TRUE(SkipQFind(q, "b.req"));
  SkipQAdd(q, "c.req");
  SkipQClean(q);
  EXPECT_EQ(q.entries.size(), 2u);
  EXPECT_TRUE(SkipQFind(q, "b.req"));   // the sorted part stays searchable after the clean
  EXPECT_FALSE(SkipQFind(q, "c.req"));  // until the next sort
  SkipQSort(q);
  EXPECT_TRUE(SkipQFind(q, "c.req"));
  EXPECT_FALSE(SkipQFind(q, "alice/a.req"));

  SkipQFree(q);
  EXPECT_TRUE(q.entries.empty());
  EXPECT_EQ(q.capacity, 0u);
  EXPECT_EQ(q.sorted_count, 0u);
}

TEST(SkipQueue, GrowsAndShrinksInStepsOfAThousand) {
  GatewayHome home;
  SkipQueue q;
  // The capacity goes 1000, 2000, 3000 as the entries pass each step, so 2500 entries end at 3000.
  for (int i = 0; i < 2500; ++i) SkipQAdd(q, "f" + std::to_string(i) + ".req");
  EXPECT_EQ(q.capacity, 3000u);
  SkipQSort(q);
  SkipQResetMarks(q);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(SkipQFind(q, "f" + std::to_string(i) + ".req"));
  SkipQClean(q);
  EXPECT_EQ(q.entries.size(), 10u);
  // The clean gives room back: what remains is the 10 entries seen plus one step of 1000, not a
  // multiple of the step.
  EXPECT_EQ(q.capacity, 1010u);
  EXPECT_TRUE(SkipQFind(q, "f5.req"));
}

TEST(SkipQueue, OldRoutingLogicKeepsNothing) {
  GatewayHome home;
  Settings().old_routing_logic = true;
  SkipQueue q;
  SkipQAdd(q, "a.req");
  EXPECT_TRUE(q.entries.empty());
}

class RouteCacheTest : public ::testing::Test {
 protected:
  // SMPP - A and SMPP - AB share one pattern, and one name begins with the other, so a comparison
  // by prefix would show up in the tests below.
  void SetUp() override {
    RoutingDbInit();
    home_.WriteIni(
        "[PARLEN]\nModem1=SMPP - A\nModem2=SMPP - AB\nModem3=SMPP - C\n"
        "[SMPP - A]\nRoute1=44*\n[SMPP - AB]\nRoute1=44*\n[SMPP - C]\nRoute1=33*\n");
    Settings().use_route_cache = true;
    Settings().use_route_cache_on_submit = true;
    queue_ = home_.QueueDir();
  }
  void TearDown() override { RoutingDbFree(); }

  // The result and hit together give three answers: true with 1 means that the stored routes name
  // this interface, false with 0 that they name only others, and true with 0 that the cache has no
  // say and the thread must check the routes itself.
  bool Match(const std::string& key, const char* interface_name, int* hit,
             const char* route_name = "") {
    return MessageRoutesMatch(key, route_name, interface_name, "", "", hit);
  }

  GatewayHome home_;
  std::string queue_;
};

TEST_F(RouteCacheTest, SubmissionListsEveryInterfaceOfTheLongestPattern) {
  // The add takes a full path, but the record is kept under the key relative to the queue
  // directory, here alice/A0000001.req. The recipient 4412 matches 44* on two interfaces, and
  // their names are joined by a tab.
  MessageRoutesAdd(queue_ + "alice/A0000001.req", "", "alice", "", "4412", false, "");
  std::string value;
  ASSERT_TRUE(RoutingDbLookup("alice/A0000001.req", &value));
  EXPECT_EQ(value, "SMPP - A\tSMPP - AB");
  int hit = -1;
  EXPECT_TRUE(Match("alice/A0000001.req", "SMPP - A", &hit));
  EXPECT_EQ(hit, 1);
  EXPECT_TRUE(Match("alice/A0000001.req", "SMPP - AB", &hit));
  EXPECT_FALSE(Match("alice/A0000001.req", "SMPP - C", &hit));
  EXPECT_EQ(hit, 0);
  EXPECT_FALSE(Match("alice/A0000001.req", "", &hit));  // empty names stand for nothing

  // Names are compared whole: "SMPP - " alone is not "SMPP - A".
  MessageRoutesAdd(queue_ + "A0000002.req", "", "", "", "3312", false, "");
  EXPECT_FALSE(Match("A0000002.req", "SMPP - ", &hit));
  EXPECT_TRUE(Match("A0000002.req", "smpp - c", &hit));

  // Forgotten files (and unknown ones) are for every thread to decide.
  MessageRoutesRemovePath(queue_ + "alice/A0000001.req");
  EXPECT_FALSE(RoutingDbLookup("alice/A0000001.req"));
  EXPECT_TRUE(Match("alice/A0000001.req", "SMPP - C", &hit));
  EXPECT_EQ(hit, 0);
}

TEST_F(RouteCacheTest, SmscRouteNamesTheRouteWhole) {
  // A named route replaces the pattern search: 4412 would match SMPP - A and SMPP - AB, but only
  // the name is stored, marked by "*=". An interface then matches by its route name, so SMPP - C
  // with FAST is accepted.
  MessageRoutesAdd(queue_ + "A0000003.req", "Fast", "", "", "4412", false, "");
  std::string value;
  ASSERT_TRUE(RoutingDbLookup("A0000003.req", &value));
  EXPECT_EQ(value, "*=Fast");
  int hit = 0;
  EXPECT_TRUE(Match("A0000003.req", "SMPP - C", &hit, "FAST"));
  EXPECT_EQ(hit, 1);
  EXPECT_FALSE(Match("A0000003.req", "SMPP - A", &hit, "Faster"));
  EXPECT_TRUE(MessageRoutesMatch("A0000003.req", "", "SMPP - C", "", "fast", &hit));
}

TEST_F(RouteCacheTest, OwnRouteQueueFilesAreNotCached) {
  Settings().use_route_queues = true;
  // The folder name carries the route with its colon written as a dash, so a-b stands for SMPP -
  // a:b. A file already in the queue of its own route gets no record, while the same route under
  // alice/ gets one.
  MessageRoutesAdd(queue_ + "RT_-_SMPP - a-b_-_alice/A0000004.req", "SMPP - a:b", "", "", "4412",
                   false, "");
  EXPECT_FALSE(RoutingDbLookup("RT_-_SMPP - a-b_-_alice/A0000004.req"));
  MessageRoutesAdd(queue_ + "alice/A0000005.req", "SMPP - a:b", "", "", "4412", false, "");
  EXPECT_TRUE(RoutingDbLookup("alice/A0000005.req"));
}

TEST_F(RouteCacheTest, SwitchesAndRecords) {
  // No route for anyone: nothing is stored.
  home_.WriteIni("[PARLEN]\nModem1=SMPP - A\n[SMPP - A]\nRoutePrefOnly=Yes\nRoute1=44*\n");
  MessageRoutesAdd(queue_ + "A0000006.req", "", "", "", "3312", false, "");
  EXPECT_FALSE(RoutingDbLookup("A0000006.req"));

  SMSMessageRecord record;
  record.recipient = "4412";
  MessageRoutesAddRecord("A0000007.req", record);
  EXPECT_TRUE(RoutingDbLookup("A0000007.req"));

  Settings().use_route_cache = false;
  MessageRoutesAddRecord("A0000008.req", record);
  EXPECT_FALSE(RoutingDbLookup("A0000008.req"));
  int hit = -1;
  // The record stored for A0000007.req names SMPP - A, yet with the cache off it is not consulted
  // and another interface gets true.
  EXPECT_TRUE(Match("A0000007.req", "SMPP - other", &hit));  // cache off: every thread asks
  EXPECT_EQ(hit, 0);
  MessageRoutesRemove("A0000007.req");
  EXPECT_TRUE(RoutingDbLookup("A0000007.req"));  // removal only with the cache on

  Settings().use_route_cache_on_submit = false;
  Settings().use_route_cache = true;
  MessageRoutesAdd(queue_ + "A0000009.req", "", "", "", "4412", false, "");
  EXPECT_FALSE(RoutingDbLookup("A0000009.req"));
}

// A route queue folder is named RT_-_, the route, _-_ and the user. It counts as another
// interface's only when its route equals none of the four names passed in; the comparison ignores
// case and takes a colon as a dash.
TEST(QueueNames, RouteQueuesAndUserQueues) {
  GatewayHome home;
  Settings().use_route_queues = true;
  EXPECT_TRUE(IsOtherRouteQueue("RT_-_SMPP - x_-_alice", "R1", "SMPP - A", "", ""));
  EXPECT_FALSE(IsOtherRouteQueue("RT_-_SMPP - A_-_alice", "R1", "SMPP - A", "", ""));
  EXPECT_FALSE(IsOtherRouteQueue("rt_-_r1_-_alice", "R1", "SMPP - A", "", ""));
  EXPECT_FALSE(IsOtherRouteQueue("RT_-_SMPP - a-b_-_", "", "SMPP - a:b", "", ""));
  EXPECT_FALSE(IsOtherRouteQueue("RT_-_Main_-_x", "", "SMPP - B", "", "main"));
  EXPECT_FALSE(IsOtherRouteQueue("RT_-_SMPP - P_-_x", "", "SMPP - B", "SMPP - P", ""));
  EXPECT_FALSE(IsOtherRouteQueue("alice", "R1", "SMPP - A", "", ""));
  EXPECT_FALSE(IsOtherRouteQueue("RT_-_nothing", "R1", "SMPP - A", "", ""));
  EXPECT_FALSE(IsOtherRouteQueue("RT_-__-_alice", "R1", "SMPP - A", "", ""));
  EXPECT_FALSE(IsOtherRouteQueue("", "R1", "SMPP - A", "", ""));
  Settings().use_route_queues = false;
  EXPECT_FALSE(IsOtherRouteQueue("RT_-_SMPP - x_-_alice", "R1", "SMPP - A", "", ""));

  // The user is what remains after the route part and the ### number are cut off, so RT_-_SMPP -
  // x_-_alice###0002 comes down to alice.
  EXPECT_FALSE(IsOtherUserQueue("alice", "RT_-_SMPP - x_-_alice###0002"));
  EXPECT_FALSE(IsOtherUserQueue("ALICE###1", "alice"));
  EXPECT_TRUE(IsOtherUserQueue("alice", "alice2"));
  EXPECT_TRUE(IsOtherUserQueue("alice", "bob"));
  EXPECT_TRUE(IsOtherUserQueue("alice", ""));
  EXPECT_TRUE(IsOtherUserQueue("alice", "."));
  EXPECT_EQ(UserOfQueueSubdirectory("RT_-_r_-_carol###0001"), "carol");
}

class QCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.WriteIni("[PARLEN]\n");
    queue_ = home_.QueueDir();
    WriteFile(queue_ + "A1.req", "x");
    WriteFile(queue_ + "A2.REQ", "x");
    WriteFile(queue_ + "note.txt", "x");
    for (const char* d : {"alice", "bob###0001", "empty", "fresh"})
      std::filesystem::create_directories(queue_ + d);
    WriteFile(queue_ + "alice/B1.req", "x");
    WriteFile(queue_ + "alice/B2.req", "x");
    WriteFile(queue_ + "bob###0001/C1.req", "x");
    // An empty subdirectory untouched for two minutes is stale; a new one is not yet.
    platform::SetWriteTime(queue_ + "empty", (time(nullptr) - 120) * 1000000000LL);
    // The cache is shared by the whole process, so it is emptied before each test and again
    // afterwards; a listing left over would name files of another test's directory.
    ResetQCacheForTests();
  }
  void TearDown() override { ResetQCacheForTests(); }

  std::vector<std::string> Directories() {
    std::vector<std::string> names;
    QCacheFind find;
    platform::DirEntry entry;
    if (QCacheFindFirstDir(queue_ + "*", find, &entry)) {
      do {
        if (entry.is_dir) names.push_back(entry.name);
      } while (QCacheFindNextDir(find, &entry));
    }
    QCacheFindCloseDir(find);
    return names;
  }
  std::vector<std::string> Files(const std::string& directory) {
    std::vector<std::string> names;
    platform::DirEntry dir;
    dir.name = directory;
    dir.is_dir = true;
    const std::string search = (directory == "." ? queue_ : queue_ + directory + "/") + "*.REQ";
    QCacheFind find;
    platform::DirEntry entry;
    if (QCacheFindFirstFile(search, dir, find, &entry)) {
      do {
        names.push_back(entry.name);
      } while (QCacheFindNextFile(find, &entry));
    }
    QCacheFindCloseFile(find);
    return names;
  }

  GatewayHome home_;
  std::string queue_;
};

TEST_F(QCacheTest, CachedWalkListsWhatTheDirectoriesHold) {
  using Names = std::vector<std::string>;
  // Without the cache the wrappers list the directories themselves.
  EXPECT_EQ(Directories(), (Names{".", "alice", "bob###0001", "empty", "fresh"}));
  EXPECT_EQ(Files("."), (Names{"A1.req", "A2.REQ"}));
  EXPECT_EQ(Files("alice"), (Names{"B1.req", "B2.req"}));

  Settings().use_qcache = true;
  // With the cache on there is no falling back to the disk: until the first refresh a walk finds
  // nothing, not even ".".
  EXPECT_TRUE(Directories().empty());  // nothing published yet
  EXPECT_FALSE(IsQCacheReady());
  RefreshQCache();
  EXPECT_TRUE(IsQCacheReady());
  // Only directories with queued files; the stale empty one is gone, the fresh one stays.
  EXPECT_EQ(Directories(), (Names{".", "alice", "bob###0001"}));
  EXPECT_FALSE(Exists(queue_ + "empty"));
  EXPECT_TRUE(Exists(queue_ + "fresh"));
  EXPECT_EQ(Files("."), (Names{"A1.req", "A2.REQ"}));
  EXPECT_EQ(Files("ALICE"), (Names{"B1.req", "B2.req"}));
  EXPECT_EQ(Files("bob###0001"), (Names{"C1.req"}));
  EXPECT_TRUE(Files("fresh").empty());

  // A walk keeps its copy while the cache moves on.
  QCacheFind walk;
  platform::DirEntry entry;
  // The walk stands on B1.req when B2.req is deleted and the cache refreshed, yet it still returns
  // B2.req. Code that walks the cache must therefore expect a listed file to be gone already; a
  // new walk sees the new listing.
  ASSERT_TRUE(
      QCacheFindFirstFile(queue_ + "alice/*.REQ", platform::DirEntry{"alice", true}, walk, &entry));
  ::unlink((queue_ + "alice/B2.req").c_str());
  RefreshQCache();
  ASSERT_TRUE(QCacheFindNextFile(walk, &entry));
  EXPECT_EQ(entry.name, "B2.req");
  EXPECT_FALSE(QCacheFindNextFile(walk, &entry));
  EXPECT_EQ(Files("alice"), (Names{"B1.req"}));
}

TEST_F(QCacheTest, ThreadsPublishAndEndAtStop) {
  Settings().use_qcache = true;
  // A stop flag left set would end both threads early, so it is cleared before they start and
  // again at the end for later tests.
  ResetStopFlagForTests();
  ASSERT_TRUE(StartFramedThread("ThreadProcessQCache", ThreadProcessQCache));
  ASSERT_TRUE(StartFramedThread("ThreadProcessUserQLimits", ThreadProcessUserQLimits));
  EXPECT_TRUE(WaitFor([] { return IsQCacheReady(); }));
  // B3.req is written after the first listing was published, so the third name can appear only if
  // the thread goes on refreshing.
  WriteFile(queue_ + "alice/B3.req", "x");
  EXPECT_TRUE(WaitFor([&] { return Files("alice").size() == 3; }));
  SetStopFlag();
  EXPECT_TRUE(WaitFor([] { return GetRunningThreadCount() == 0; }));
  ResetStopFlagForTests();
}

class UserQueueLimitTest : public ::testing::Test {
 protected:
  void Queue(const std::string& subdirectory, int files) {
    std::filesystem::create_directories(queue_ + subdirectory);
    for (int i = 0; i < files; ++i)
      WriteFile(queue_ + subdirectory + "/F" + std::to_string(i) + ".req", "x");
  }

  GatewayHome home_;
  std::string queue_ = home_.QueueDir();
};

TEST_F(UserQueueLimitTest, ThreeQueuedFilesRefuseTheNextSubmissionAtLimitTwo) {
  const std::string alice = Fresh("uq_alice");
  const std::string bob = Fresh("uq_bob");
  home_.WriteIni("[PARLEN]\nUserOutboundQueueLimit=2\n");
  Queue(alice, 2);
  Queue("RT_-_SMPP - x_-_" + alice + "###0001", 1);  // the same account's route queue
  Queue(bob, 2);
  // The limit test reads the counts published by this pass, not the disk, so the pass has to run
  // after the files are written. For alice it adds up two folders, 2 + 1 = 3, which is over the
  // limit of 2.
  CountUserQueuedMessages();
  UserState* alice_state = AcquireUserState(alice);
  UserState* bob_state = AcquireUserState(bob);
  EXPECT_EQ(alice_state->published_queued_count.load(), 3u);
  std::string error;
  EXPECT_TRUE(IsUserOutboundQueueFull(alice_state, &error));
  EXPECT_EQ(error, "Please try again later.  User outbound message queue is too large.");
  error.clear();
  EXPECT_FALSE(IsUserOutboundQueueFull(bob_state, &error));  // 2 is not more than 2
  EXPECT_TRUE(error.empty());
  EXPECT_FALSE(IsUserOutboundQueueFull(nullptr, &error));

  // The account's own limit replaces the global one; 0 lifts it.
  home_.WriteIni("[PARLEN]\nUserOutboundQueueLimit=2\n[UserOutboundQueueLimit]\n" + alice + "=0\n" +
                 bob + "=1\n");
  // No new count was made: the published 3 and 2 are compared with the limits as they now stand in
  // the settings. 0 means no limit for alice, and bob's 2 is more than 1.
  EXPECT_FALSE(IsUserOutboundQueueFull(alice_state, nullptr));
  EXPECT_TRUE(IsUserOutboundQueueFull(bob_state, nullptr));

  // Without a limit the pass only resets the counts.
  home_.WriteIni("[PARLEN]\n");
  CountUserQueuedMessages();
  EXPECT_EQ(alice_state->published_queued_count.load(), 0u);
  EXPECT_FALSE(IsUserOutboundQueueFull(alice_state, nullptr));
  ReleaseUserState(alice_state);
  ReleaseUserState(bob_state);
}

TEST_F(UserQueueLimitTest, CountsThroughTheQueueCache) {
  const std::string carol = Fresh("uq_carol");
  home_.WriteIni("[PARLEN]\nUserOutboundQueueLimit=5\n");
  Queue(carol, 6);
  Settings().use_qcache = true;
  ResetQCacheForTests();
  // With the cache on, the count sees only what has been published, so the refresh must come
  // between writing the files and counting them. Six files are then over the limit of 5.
  RefreshQCache();
  CountUserQueuedMessages();
  UserState* state = AcquireUserState(carol);
  EXPECT_EQ(state->published_queued_count.load(), 6u);
  EXPECT_TRUE(IsUserOutboundQueueFull(state, nullptr));
  ReleaseUserState(state);
  ResetQCacheForTests();
}

}  // namespace
