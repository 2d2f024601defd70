// Long-message locks: segment order, ownership of a message by one interface, take-over of a
// pending claim, delayed removal of the lock file, and interfaces racing for the segments.
#include "gateway/smsc/long_message_locks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/common/send_pacing.h"
#include "platform/dir_walk.h"
#include "platform/file_lock.h"
#include "queue/queue_file.h"
#include "queue/queue_pool.h"
#include "smsc_test_support.h"

namespace {

using smsc_testing::GatewayHome;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

constexpr char kA[] = "SMPP - A";
constexpr char kB[] = "SMPP - B";

std::string SegmentName(const std::string& base, uint32_t reference, uint32_t total,
                        uint32_t sequence) {
  char tail[48];
  std::snprintf(tail, sizeof tail, "-%x-%u-%u.req", reference, total, sequence);
  return "SAR-" + base + tail;
}

// The lock file's text up to its NUL.
std::string LockText(const std::string& path) {
  std::string text = ReadFile(path);
  return text.substr(0, text.find('\0'));
}

class LongMessageLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.WriteIni("[PARLEN]\nModem1=SMPP - A\nModem2=SMPP - B\n");
    queue_ = home_.QueueDir();
    ProcessPendingLockCleanup(true);  // entries of earlier tests
  }

  // Queues segments 1..total of one message; returns their names.
  std::vector<std::string> QueueMessage(const std::string& base, uint32_t reference, uint32_t total,
                                        const std::string& subdirectory = "") {
    std::vector<std::string> names;
    std::string dir = queue_ + (subdirectory.empty() ? "" : subdirectory + "/");
    std::filesystem::create_directories(dir);
    for (uint32_t s = 1; s <= total; ++s) {
      names.push_back(SegmentName(base, reference, total, s));
      WriteFile(dir + names.back(), "[SMS]\r\nPhoneNumber=4412\r\n");
    }
    return names;
  }

  // Plays one interface thread's send of a segment: claim the file, claim the message, "send"
  // (delete), settle. True when it was sent.
  bool Send(const std::string& name, const char* interface_name, bool failed = false) {
    platform::UniqueFd file = platform::ClaimQueueFile(queue_ + name);
    if (!file) return false;
    platform::UniqueFd lock;
    if (!ClaimLongMessageLock(name, "", interface_name, lock)) return false;
    if (!failed) ::unlink((queue_ + name).c_str());
    file.reset();
    ReleaseLongMessageLock(name, "", interface_name, failed, lock);
    return !failed;
  }

  GatewayHome home_;
  std::string queue_;
};

TEST_F(LongMessageLockTest, SegmentsGoInOrderAndTheNextFollowsAtOnce) {
  std::vector<std::string> seg = QueueMessage("GW7700", 0x1f, 3);
  EXPECT_TRUE(ArePreviousSegmentsSent(queue_, seg[0]));
  EXPECT_FALSE(ArePreviousSegmentsSent(queue_, seg[1]));
  EXPECT_FALSE(ArePreviousSegmentsSent(queue_, seg[2]));
  EXPECT_TRUE(ArePreviousSegmentsSent(queue_, "A0000001.req"));

  ASSERT_TRUE(Send(seg[0], kA));
  EXPECT_TRUE(ArePreviousSegmentsSent(queue_, seg[1]));
  EXPECT_FALSE(ArePreviousSegmentsSent(queue_, seg[2]));
  std::string next = seg[0];
  ASSERT_TRUE(CheckAdditionalLongMessageSegments(queue_, next));
  EXPECT_EQ(next, seg[1]);

  // Segment 2 vanished (sent by a second transmitter): the continuation skips to 3.
  ::unlink((queue_ + seg[1]).c_str());
  next = seg[0];
  ASSERT_TRUE(CheckAdditionalLongMessageSegments(queue_, next));
  EXPECT_EQ(next, seg[2]);
  ASSERT_TRUE(Send(seg[2], kA));
  next = seg[2];
  EXPECT_FALSE(CheckAdditionalLongMessageSegments(queue_, next));
  EXPECT_EQ(next, seg[2]);
}

TEST_F(LongMessageLockTest, FirstSendMakesTheOwnerFinal) {
  std::vector<std::string> seg = QueueMessage("GW7701", 0xa0, 3);
  const std::string lock_path = queue_ + "SAR-GW7701-a0.LCK";
  EXPECT_EQ(LongMessageLockPath(queue_, seg[1]), lock_path);

  platform::UniqueFd lock;
  ASSERT_TRUE(ClaimLongMessageLock(seg[0], "", kA, lock));
  EXPECT_TRUE(lock.valid());
  EXPECT_EQ(LockText(lock_path), "Pending:SMPP - A");
  // While A sends, B is refused and A's second transmitter is not.
  platform::UniqueFd other;
  EXPECT_FALSE(ClaimLongMessageLock(seg[0], "", kB, other));
  EXPECT_FALSE(other.valid());
  platform::UniqueFd second;
  EXPECT_TRUE(ClaimLongMessageLock(seg[0], "", kA, second));
  second.reset();
  ::unlink((queue_ + seg[0]).c_str());
  ReleaseLongMessageLock(seg[0], "", kA, /*failed=*/false, lock);
  EXPECT_FALSE(lock.valid());
  EXPECT_EQ(LockText(lock_path), "SMPP - A");

  // B leaves the rest of the message to A, even with A not sending at all.
  EXPECT_FALSE(Send(seg[1], kB));
  EXPECT_TRUE(Exists(queue_ + seg[1]));
  EXPECT_TRUE(Send(seg[1], kA));
  EXPECT_EQ(PendingLockCleanupCount(), 0u);  // segment 3 is still queued
}

TEST_F(LongMessageLockTest, PendingClaimIsTakenOverAndRetriesDoNotSettleIt) {
  std::vector<std::string> seg = QueueMessage("GW7702", 0x2, 2);
  const std::string lock_path = LongMessageLockPath(queue_, seg[0]);
  // A claims and the send is rewritten for a retry: the claim stays pending.
  EXPECT_FALSE(Send(seg[0], kA, /*failed=*/true));
  EXPECT_EQ(LockText(lock_path), "Pending:SMPP - A");
  // B finds A's claim pending and takes the message over.
  platform::UniqueFd lock;
  ASSERT_TRUE(ClaimLongMessageLock(seg[0], "", kB, lock));
  EXPECT_EQ(LockText(lock_path), "Pending:SMPP - B");
  lock.reset();
  // A segment failed for good settles the owner as a sent one does.
  ASSERT_TRUE(ClaimLongMessageLock(seg[0], "", kB, lock));
  ::unlink((queue_ + seg[0]).c_str());
  ReleaseLongMessageLock(seg[0], "", kB, /*failed=*/false, lock);
  EXPECT_EQ(LockText(lock_path), "SMPP - B");
  EXPECT_FALSE(Send(seg[1], kA));
}

TEST_F(LongMessageLockTest, ClaimOfAKilledProcessIsTakenOver) {
  std::vector<std::string> seg = QueueMessage("GW7707", 0x7, 2);
  const std::string lock_path = LongMessageLockPath(queue_, seg[0]);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A claimer in another process that dies while sending.
    platform::UniqueFd lock;
    const bool claimed = ClaimLongMessageLock(seg[0], "", kA, lock);
    char byte = claimed ? '1' : '0';
    if (::write(ready[1], &byte, 1) != 1) _exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, '1');
  platform::UniqueFd lock;
  EXPECT_FALSE(ClaimLongMessageLock(seg[0], "", kB, lock));  // A is still sending
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(LockText(lock_path), "Pending:SMPP - A");
  ASSERT_TRUE(ClaimLongMessageLock(seg[0], "", kB, lock));
  EXPECT_EQ(LockText(lock_path), "Pending:SMPP - B");
}

TEST_F(LongMessageLockTest, LockFileGoesFifteenSecondsAfterTheLastSegment) {
  std::vector<std::string> seg = QueueMessage("GW7703", 0x3, 2, "alice");
  const std::string dir = queue_ + "alice/";
  const std::string lock_path = dir + "SAR-GW7703-3.LCK";
  for (const std::string& name : seg) {
    platform::UniqueFd file = platform::ClaimQueueFile(dir + name);
    ASSERT_TRUE(file.valid());
    platform::UniqueFd lock;
    ASSERT_TRUE(ClaimLongMessageLock(name, "alice", kA, lock));
    ::unlink((dir + name).c_str());
    const uint32_t listed_at = CurrentTickMs();
    ReleaseLongMessageLock(name, "alice", kA, false, lock);
    if (name == seg[0]) {
      EXPECT_EQ(PendingLockCleanupCount(), 0u);
      continue;
    }
    ASSERT_EQ(PendingLockCleanupCount(), 1u);
    ProcessPendingLockCleanupAt(false, listed_at + 1000);
    EXPECT_TRUE(Exists(lock_path));
    ProcessPendingLockCleanupAt(false, listed_at + 20000);
    EXPECT_FALSE(Exists(lock_path));
    EXPECT_EQ(PendingLockCleanupCount(), 0u);
  }
}

TEST_F(LongMessageLockTest, ForcedCleanupRemovesOnlyLocksWhoseSegmentsAreGone) {
  std::vector<std::string> done = QueueMessage("GW7704", 0x4, 1);
  std::vector<std::string> queued = QueueMessage("GW7705", 0x5, 2);
  ASSERT_TRUE(Send(done[0], kA));
  ASSERT_TRUE(Send(queued[0], kA));
  // A segment comes back (rewritten) after the lock was listed: the lock stays for it.
  AddPendingLockCleanup(queue_ + "SAR-GW7705-5-*.REQ", LongMessageLockPath(queue_, queued[0]));
  ASSERT_EQ(PendingLockCleanupCount(), 2u);
  ProcessPendingLockCleanup(true);
  EXPECT_FALSE(Exists(LongMessageLockPath(queue_, done[0])));
  EXPECT_TRUE(Exists(LongMessageLockPath(queue_, queued[0])));
  EXPECT_EQ(PendingLockCleanupCount(), 1u);
  ASSERT_TRUE(Send(queued[1], kA));
  ProcessPendingLockCleanup(true);
  EXPECT_FALSE(Exists(LongMessageLockPath(queue_, queued[0])));
  EXPECT_EQ(PendingLockCleanupCount(), 0u);
}

// One pass over many listed locks: a lock goes only when no segment of its own message is
// queued, also where its stem begins another message's stem, and whatever case the names have.
TEST_F(LongMessageLockTest, CleanupPassTellsEachMessageApart) {
  struct Case {
    const char* base;
    uint32_t reference;
    bool upper_case;  // the queued segment is named ".REQ"
    bool removed;
  } cases[] = {
      {"GW7720", 0x1, false, true},  {"GW7720", 0x10, false, false},  {"GW7721", 0x2, true, false},
      {"GW77-22", 0x3, false, true}, {"GW77-22", 0x30, false, false},
  };
  std::vector<std::string> locks;
  for (const Case& c : cases) {
    std::vector<std::string> seg = QueueMessage(c.base, c.reference, 2);
    ASSERT_TRUE(Send(seg[0], kA)) << c.base;
    if (c.removed) {
      ASSERT_TRUE(Send(seg[1], kA)) << c.base;
    } else if (c.upper_case) {
      const std::string upper = seg[1].substr(0, seg[1].size() - 4) + ".REQ";
      ASSERT_EQ(::rename((queue_ + seg[1]).c_str(), (queue_ + upper).c_str()), 0);
    }
    locks.push_back(LongMessageLockPath(queue_, seg[0]));
    const std::string stem = locks.back().substr(0, locks.back().size() - 4);
    AddPendingLockCleanup(stem + "-*.REQ", locks.back());
    AddPendingLockCleanup(stem + "-*.REQ", locks.back());  // listed once only
  }
  EXPECT_EQ(PendingLockCleanupCount(), std::size(cases));
  ProcessPendingLockCleanup(true);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Exists(locks[i]), !cases[i].removed) << cases[i].base << cases[i].reference;
  EXPECT_EQ(PendingLockCleanupCount(), 3u);
}

// What a killed gateway leaves: locks of finished messages go at the next start, in the queue
// directory and in its subdirectories; a lock whose message still has a segment queued, or that
// a claimer holds, stays.
TEST_F(LongMessageLockTest, LeftOverLocksGoAtStartUpUnlessInUse) {
  struct Case {
    const char* base;
    const char* subdirectory;
    uint32_t total, sent;  // segments queued, then sent before the "kill"
    bool held;             // a claimer still holds the lock
    bool removed;
  } cases[] = {
      {"GW7710", "", 2, 2, false, true},          {"GW7711", "", 3, 1, false, false},
      {"GW7712", "alice", 2, 2, false, true},     {"GW7713", "alice", 2, 1, false, false},
      {"GW7714", "", 2, 2, true, false},          {"GW77-15", "", 2, 2, false, true},
      {"GW7716", "MMSQ__bob", 1, 1, false, true},
  };
  std::vector<platform::UniqueFd> holders;
  std::vector<std::string> locks;
  for (const Case& c : cases) {
    std::vector<std::string> seg = QueueMessage(c.base, 0x10, c.total, c.subdirectory);
    const std::string dir = queue_ + (*c.subdirectory ? std::string(c.subdirectory) + "/" : "");
    platform::UniqueFd lock;
    for (uint32_t i = 0; i < c.sent; ++i) {
      ASSERT_TRUE(ClaimLongMessageLock(seg[i], c.subdirectory, kA, lock)) << c.base;
      ::unlink((dir + seg[i]).c_str());
      if (!c.held || i + 1 < c.sent)
        ReleaseLongMessageLock(seg[i], c.subdirectory, kA, false, lock);
    }
    if (c.held) holders.push_back(std::move(lock));
    locks.push_back(LongMessageLockPath(dir, seg[0]));
    ASSERT_TRUE(Exists(locks.back())) << c.base;
  }
  // The clean-up list of the killed process is gone with it.
  ProcessPendingLockCleanupAt(false, CurrentTickMs());
  EXPECT_EQ(RemoveLeftOverLongMessageLocks(), 4u);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Exists(locks[i]), !cases[i].removed) << cases[i].base;
}

TEST_F(LongMessageLockTest, DisabledChecksCreateNoLockFiles) {
  home_.WriteIni("[PARLEN]\nDisableLongMessageSMSCCheck=Yes\n");
  std::vector<std::string> seg = QueueMessage("GW7706", 0x6, 2);
  platform::UniqueFd lock;
  EXPECT_TRUE(ClaimLongMessageLock(seg[0], "", kA, lock));
  EXPECT_FALSE(lock.valid());
  EXPECT_TRUE(ClaimLongMessageLock(seg[0], "", kB, lock));
  EXPECT_FALSE(Exists(LongMessageLockPath(queue_, seg[0])));
  EXPECT_TRUE(platform::ListDirectory(queue_, "*.LCK").empty());
}

TEST_F(LongMessageLockTest, NamesThatAreNotSegments) {
  platform::UniqueFd lock;
  EXPECT_TRUE(ClaimLongMessageLock("A0000001.req", "", kA, lock));
  EXPECT_TRUE(ClaimLongMessageLock("SAR-nodashes.req", "", kA, lock));
  EXPECT_FALSE(lock.valid());
  EXPECT_TRUE(platform::ListDirectory(queue_, "*.LCK").empty());
  std::string name = "A0000001.req";
  EXPECT_FALSE(CheckAdditionalLongMessageSegments(queue_, name));
}

TEST_F(LongMessageLockTest, SenderWithDashesKeepsMessagesApart) {
  // The base holds dashes ("+1-555"): each message still has its own lock and order.
  std::vector<std::string> one = QueueMessage("GW+1-555", 0x7, 2);
  std::vector<std::string> two = QueueMessage("GW+1-555", 0x8, 2);
  EXPECT_EQ(LongMessageLockPath(queue_, one[0]), queue_ + "SAR-GW+1-555-7.LCK");
  EXPECT_FALSE(ArePreviousSegmentsSent(queue_, one[1]));
  ASSERT_TRUE(Send(one[0], kA));
  EXPECT_TRUE(ArePreviousSegmentsSent(queue_, one[1]));
  EXPECT_FALSE(ArePreviousSegmentsSent(queue_, two[1]));
  EXPECT_TRUE(Send(two[0], kB));  // another message: not A's
}

// Interface threads racing over the queue: each walks the directory, takes a segment only
// when the earlier ones are gone, claims the file and the message, "sends" it and follows with
// the message's next segment at once, as the queue scan does.
// With the sent segments handed to the remover instead of deleted at once, as the windowed
// interfaces do.
class RacingInterfacesTest : public LongMessageLockTest,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(RacingInterfacesTest, KeepEachMessageOnOneInterfaceInOrder) {
  const bool removed_soon = GetParam();
  constexpr int kMessages = 24;
  constexpr uint32_t kSegments = 5;
  for (int m = 0; m < kMessages; ++m)
    QueueMessage("GWrace" + std::to_string(m), 0x100 + m, kSegments);

  std::mutex log_lock;
  std::map<std::string, std::vector<std::pair<std::string, uint32_t>>> sent;  // by message
  std::atomic<bool> go{false};

  auto interface_thread = [&](std::string interface_name) {
    while (!go.load()) std::this_thread::yield();
    for (int pass = 0; pass < 1000; ++pass) {
      std::vector<platform::DirEntry> files = platform::ListDirectory(queue_, "*.REQ");
      if (files.empty()) return;
      for (const platform::DirEntry& entry : files) {
        std::string name = entry.name;
        bool next_segment = false;
        for (;;) {
          if (!next_segment && !ArePreviousSegmentsSent(queue_, name)) break;
          platform::UniqueFd file = platform::ClaimQueueFile(queue_ + name);
          if (!file) break;
          platform::UniqueFd lock;
          if (!ClaimLongMessageLock(name, "", interface_name, lock)) break;
          {
            std::lock_guard<std::mutex> guard(log_lock);
            const std::string stem = name.substr(0, name.find("-5-"));
            const uint32_t sequence =
                static_cast<uint32_t>(std::stoul(name.substr(name.rfind('-') + 1)));
            sent[stem].emplace_back(interface_name, sequence);
          }
          if (!removed_soon || !RemoveSentSegmentSoon(queue_ + name, file))
            ::unlink((queue_ + name).c_str());
          file.reset();
          ReleaseLongMessageLock(name, "", interface_name, false, lock);
          if (!CheckAdditionalLongMessageSegments(queue_, name)) break;
          next_segment = true;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(interface_thread, std::string(kA));
  threads.emplace_back(interface_thread, std::string(kB));
  threads.emplace_back(interface_thread, std::string("SMPP - C"));
  go.store(true);
  for (std::thread& t : threads) t.join();
  FinishSentSegmentRemovals();

  EXPECT_TRUE(platform::ListDirectory(queue_, "*.REQ").empty());
  ASSERT_EQ(sent.size(), static_cast<size_t>(kMessages));
  for (const auto& [stem, sends] : sent) {
    SCOPED_TRACE(stem);
    ASSERT_EQ(sends.size(), kSegments);
    for (uint32_t i = 0; i < kSegments; ++i) {
      EXPECT_EQ(sends[i].first, sends[0].first);  // one interface
      EXPECT_EQ(sends[i].second, i + 1);          // in order
    }
    EXPECT_EQ(LockText(queue_ + stem + ".LCK"), sends[0].first);
  }
  // Every message's lock is listed once its last segment left, and goes at the forced pass.
  EXPECT_EQ(PendingLockCleanupCount(), static_cast<size_t>(kMessages));
  ProcessPendingLockCleanup(true);
  EXPECT_TRUE(platform::ListDirectory(queue_, "*.LCK").empty());
  EXPECT_EQ(PendingLockCleanupCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Removal, RacingInterfacesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "HandedToTheRemover" : "DeletedAtOnce";
                         });

// A sent segment on its way out still holds the next one back, is claimed by no one, and
// counts as gone when the message's last segment settles the lock; a crash meanwhile leaves it
// queued whole, to be sent again.
TEST_F(LongMessageLockTest, ASegmentOnItsWayOutHoldsTheNextBackAndSurvivesACrash) {
  std::vector<std::string> seg = QueueMessage("GW7780", 0x80, 2);
  const std::string content = ReadFile(queue_ + seg[0]);
  PauseSentSegmentRemovalsForTests(true);
  platform::UniqueFd file = platform::ClaimQueueFile(queue_ + seg[0]);
  ASSERT_TRUE(file.valid());
  platform::UniqueFd lock;
  ASSERT_TRUE(ClaimLongMessageLock(seg[0], "", kA, lock));
  ASSERT_TRUE(RemoveSentSegmentSoon(queue_ + seg[0], file));
  EXPECT_FALSE(file.valid());
  ReleaseLongMessageLock(seg[0], "", kA, false, lock);
  EXPECT_EQ(PendingLockCleanupCount(), 0u);  // segment 2 is queued

  EXPECT_TRUE(Exists(queue_ + seg[0]));
  EXPECT_FALSE(ArePreviousSegmentsSent(queue_, seg[1]));
  EXPECT_FALSE(platform::ClaimQueueFile(queue_ + seg[0]).valid());

  // Killed with the removal in flight: the sent segment is still queued, whole and free.
  const pid_t child = ::fork();
  if (child == 0) {
    platform::UniqueFd again = platform::ClaimQueueFile(queue_ + seg[1]);
    platform::UniqueFd child_lock;
    if (again && ClaimLongMessageLock(seg[1], "", kA, child_lock)) {
      platform::UniqueFd mine = std::move(again);
      RemoveSentSegmentSoon(queue_ + seg[1], mine);  // no thread in the child: stays in flight
    }
    ::raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(ReadFile(queue_ + seg[1]), content);
  EXPECT_TRUE(platform::ClaimQueueFile(queue_ + seg[1]).valid());

  // The continuation sends segment 2 before segment 1 is gone: the lock is listed all the same.
  ASSERT_TRUE(Send(seg[1], kA));
  EXPECT_EQ(PendingLockCleanupCount(), 1u);
  PauseSentSegmentRemovalsForTests(false);
  FinishSentSegmentRemovals();
  EXPECT_FALSE(Exists(queue_ + seg[0]));
  ProcessPendingLockCleanup(true);
  EXPECT_FALSE(Exists(LongMessageLockPath(queue_, seg[0])));
}

TEST_F(LongMessageLockTest, SegmentsWithLaterOnesAreToldByTheirNames) {
  const struct {
    const char* name;
    bool later;
  } cases[] = {{"SAR-GW1-1f-3-1.req", true},  {"SAR-GW1-1f-3-2.REQ", true},
               {"SAR-GW1-1f-3-3.req", false}, {"SAR-+1-555-1f-2-1.req", true},
               {"SAR-GW1-1f-x.req", false},   {"A0000001.req", false}};
  for (const auto& c : cases) EXPECT_EQ(IsSegmentWithLaterOnes(c.name), c.later) << c.name;
}

// A thread passing what its claim found on to the release settles each segment as a fresh look
// would: the owner written once, the next segment named by the release, the lock listed after
// the last one, and a later segment's lock refused, taken over or claimed by what it says.
TEST_F(LongMessageLockTest, WhatTheClaimFoundSettlesTheReleaseAsAFreshLookWould) {
  std::vector<std::string> seg = QueueMessage("GW7790", 0x90, 3, "alice");
  const std::string dir = queue_ + "alice/";
  const std::string lock_path = LongMessageLockPath(dir, seg[0]);
  const struct {
    size_t segment;
    size_t listed;  // clean-up entries after the release
  } steps[] = {{0, 0}, {1, 0}, {2, 1}};
  for (const auto& step : steps) {
    const std::string& name = seg[step.segment];
    platform::UniqueFd file = platform::ClaimQueueFile(dir + name);
    ASSERT_TRUE(file.valid()) << name;
    SegmentLockKnowledge known;
    known.directory = dir;
    platform::UniqueFd lock;
    ASSERT_TRUE(ClaimLongMessageLock(name, "alice", kA, lock, &known)) << name;
    EXPECT_TRUE(known.text_known);
    EXPECT_EQ(known.text_names_owner, step.segment > 0) << name;
    EXPECT_EQ(LockText(lock_path), step.segment == 0 ? "Pending:SMPP - A" : "SMPP - A");
    ::unlink((dir + name).c_str());
    file.reset();
    ReleaseLongMessageLock(name, "alice", kA, /*failed=*/false, lock, &known);
    EXPECT_EQ(LockText(lock_path), "SMPP - A") << name;
    const std::string next = step.segment + 1 < seg.size() ? seg[step.segment + 1] : "";
    EXPECT_EQ(known.next_segment, next) << name;
    EXPECT_EQ(PendingLockCleanupCount(), step.listed) << name;
    std::string followed = name;
    EXPECT_EQ(CheckAdditionalLongMessageSegments(dir, followed, known.next_segment), !next.empty());
    if (!next.empty()) {
      EXPECT_EQ(followed, next);
    }
  }
  ProcessPendingLockCleanup(true);
  EXPECT_FALSE(Exists(lock_path));

  // A later segment whose lock says something else than our name.
  const struct {
    const char* text;
    bool claimed;
    const char* after;
  } locks[] = {{"SMPP - B", false, "SMPP - B"},
               {"Pending:SMPP - B", true, "Pending:SMPP - A"},
               {"", true, "Pending:SMPP - A"}};
  uint32_t reference = 0x91;
  for (const auto& c : locks) {
    std::vector<std::string> later = QueueMessage("GW7791", reference++, 2);
    const std::string path = LongMessageLockPath(queue_, later[1]);
    WriteFile(path, std::string(c.text) + '\0');
    SegmentLockKnowledge known;
    known.directory = queue_;
    platform::UniqueFd lock;
    EXPECT_EQ(ClaimLongMessageLock(later[1], "", kA, lock, &known), c.claimed) << c.text;
    EXPECT_EQ(LockText(path), c.after) << c.text;
    if (c.claimed) {
      EXPECT_FALSE(known.text_names_owner) << c.text;
    }
  }
}

// After a send the release looks only at the later segments: an earlier one written back into
// the queue meanwhile has the lock listed, and the clean-up keeps the lock for it.
TEST_F(LongMessageLockTest, AnEarlierSegmentWrittenBackKeepsItsLock) {
  std::vector<std::string> seg = QueueMessage("GW7792", 0x92, 2);
  const std::string lock_path = LongMessageLockPath(queue_, seg[0]);
  ASSERT_TRUE(Send(seg[0], kA));
  WriteFile(queue_ + seg[0], "[SMS]\r\nPhoneNumber=4412\r\n");
  ASSERT_TRUE(Send(seg[1], kA));
  ASSERT_EQ(PendingLockCleanupCount(), 1u);
  ProcessPendingLockCleanup(true);
  EXPECT_TRUE(Exists(lock_path));
  EXPECT_EQ(PendingLockCleanupCount(), 1u);
  ::unlink((queue_ + seg[0]).c_str());
  ProcessPendingLockCleanup(true);
  EXPECT_FALSE(Exists(lock_path));
}

// A lock file holding a queue file's lines (a spare inode whose new text a power loss took)
// names no owner: the message is claimed as if the lock were new.
TEST_F(LongMessageLockTest, ALockShowingQueueFileLinesClaimsNothing) {
  std::vector<std::string> seg = QueueMessage("GW7782", 0x82, 2);
  const std::string lock_path = LongMessageLockPath(queue_, seg[0]);
  WriteFile(lock_path, "[SMS]\r\nPhoneNumber=4412\r\nData=" + std::string(2000, 'x') + "\r\n");
  platform::UniqueFd lock;
  ASSERT_TRUE(ClaimLongMessageLock(seg[0], "", kB, lock));
  EXPECT_EQ(LockText(lock_path), "Pending:SMPP - B");
  lock.reset();
}

// In a process whose queue pool is open, a first segment's lock is made from a spare inode,
// holds the pending claim and nothing of the spare's earlier bytes, and its clean-up gives the
// inode back to the pool instead of freeing it.
TEST_F(LongMessageLockTest, LockFilesComeFromThePoolAndGoBackToIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    auto fail = [&](const std::string& why) {
      (void)!::write(fds[1], why.data(), why.size());
      _exit(1);
    };
    // Committed files open the pool; wait until a spare is handed out.
    const bool spares = WaitFor([&] {
      PendingQueueFile f = CreateUniqueQueueFile(queue_, "req");
      const std::string path = f.path();
      if (!CommitQueueFile(f, "[SMS]\r\nPhoneNumber=1\r\n" + std::string(3000, 'x'))) return false;
      platform::UniqueFd claimed = platform::ClaimQueueFile(path);
      if (!claimed || !RecycleSentQueueFile(path, claimed)) ::unlink(path.c_str());
      return queue_pool::GetStats().taken > 0;
    });
    if (!spares) fail("no spare was ever handed out");
    // A spare may be a moment away: each try is a message of its own.
    std::string lock_path;
    std::vector<std::string> seg;
    const bool taken = WaitFor([&] {
      static uint32_t reference = 0x700;
      seg = QueueMessage("GW7781", ++reference, 2);
      const uint64_t before = queue_pool::GetStats().taken;
      platform::UniqueFd lock;
      if (!ClaimLongMessageLock(seg[0], "", kA, lock)) fail("first claim refused");
      lock_path = LongMessageLockPath(queue_, seg[0]);
      const bool from_pool = queue_pool::GetStats().taken == before + 1;
      ::unlink((queue_ + seg[0]).c_str());
      ReleaseLongMessageLock(seg[0], "", kA, false, lock);
      if (!from_pool) {
        ::unlink((queue_ + seg[1]).c_str());
        ::unlink(lock_path.c_str());
      }
      return from_pool;
    });
    if (!taken) fail("no lock was made from a spare");
    // Settled over the pending claim it was born with, and not a byte of the spare beyond that.
    if (LockText(lock_path) != kA) fail("lock text " + LockText(lock_path));
    if (ReadFile(lock_path).size() != std::string("Pending:").size() + std::string(kA).size() + 1)
      fail("lock file of " + std::to_string(ReadFile(lock_path).size()) + " bytes");
    // The spare's pool name goes on the pool's thread.
    if (!WaitFor([&] {
          struct stat st;
          return ::stat(lock_path.c_str(), &st) == 0 && st.st_nlink == 1;
        }))
      fail("lock keeps other names");
    platform::UniqueFd other;
    if (ClaimLongMessageLock(seg[1], "", kB, other)) fail("another interface took the message");
    if (!Send(seg[1], kA)) fail("second segment not sent");
    const uint64_t recycled = queue_pool::GetStats().recycled;
    ProcessPendingLockCleanup(true);
    if (Exists(lock_path)) fail("lock not removed");
    if (queue_pool::GetStats().recycled != recycled + 1) fail("lock inode not given back");
    _exit(0);
  }
  ::close(fds[1]);
  std::string why;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) why.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << why;
}

}  // namespace
