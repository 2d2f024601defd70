// Bulk job expansion (delay flags, templates and @@CTR@@, routes, the writer's lock, lines that
// cannot be queued, back-pressure) and the delay queue release, driven with chosen local times.
#include "gateway/common/bulk_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "queue/queue_journal.h"
#include "runtime/debug_log.h"
#include "runtime/directory_tree.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;
namespace fs = std::filesystem;

// Builds a time to the minute; fields not set here keep their defaults. The passes take the time
// as an argument, so tests can step over a due minute without waiting.
platform::LocalTime At(int year, int month, int day, int hour, int minute) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  return t;
}

// Builds bulk jobs as plain files in a temporary home, runs passes by hand and compares what
// appears below Q. Settings, pause, stop flag and debug log outlive a test, so TearDown resets
// them. As env_ is built from home_'s path, home_ must stay declared before it.
class BulkQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings();
    Settings() = GatewaySettings{};
    // The back-pressure test finds out that a pass is waiting by reading SMSDEBUG.LOG, so debug
    // output has to be on.
    Settings().debug = true;
    ResetDebugLogForTests();
    WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n");
    SMSIniSetFilename(home_ / "PARLEN.INI");
    SMSIniFlushCache();
    // Shortens the pause so that a test in which the expander waits ends quickly; TearDown sets it
    // to 1000.
    SetBulkQueuePauseForTests(5);
  }
  void TearDown() override {
    SetBulkQueuePauseForTests(1000);
    ResetStopFlagForTests();
    Settings() = saved_;
    ResetDebugLogForTests();
  }

  // Returns the path with a trailing slash, so tests append file names directly. Calling it for an
  // existing job is no error and keeps the files in it.
  std::string Job(const std::string& name = "JOB00001") {
    std::string dir = home_.dir() + "BULKQ/" + name + "/";
    fs::create_directories(dir);
    return dir;
  }
  // The queue files below Q/ as "subdirectory name" -> content, subdirectories collapsed.
  std::map<std::string, std::string> QueueFiles() {
    // The key is the bare file name, so two files of the same name in different subdirectories
    // count as one; tests that look for duplicates walk the tree themselves. With the error code,
    // a Q directory that does not exist yet gives an empty map instead of an exception.
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_.dir() + "Q", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) out[it->path().filename().string()] = ReadFile(it->path());
    }
    return out;
  }

  TempDir home_;
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

TEST_F(BulkQueueTest, DelayFlagHoldsTheJobUntilItsMinute) {
  std::string job = Job();
  // The flag's name carries the due time, 2030-01-02 12:00. The pass at 11:59 must leave the block
  // alone and the one at 12:00 must expand it, so the named minute itself already counts as due.
  WriteFile(job + "QDelay-203001021200.FLG", "");
  WriteFile(job + "M1.REQ", "[SMS]\r\nData=hi\r\n");
  WriteFile(job + "R0000001.BLK", "A0000001.req=4477\r\n");
  ProcessBulkQueuePass(At(2030, 1, 2, 11, 59));
  EXPECT_TRUE(QueueFiles().empty());
  EXPECT_TRUE(Exists(job + "R0000001.BLK"));
  ProcessBulkQueuePass(At(2030, 1, 2, 12, 0));
  std::map<std::string, std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  // The queue file is the template's text followed by the number to the right of the equals sign.
  EXPECT_EQ(files["A0000001.req"], "[SMS]\r\nData=hi\r\nPhoneNumber=4477\r\n");
  EXPECT_FALSE(fs::exists(job));
}

TEST_F(BulkQueueTest, SegmentsRoutesAndTheWritersLock) {
  std::string job = Job();
  WriteFile(job + "M1.REQ", "[SMS]\r\nData=one\r\n");
  WriteFile(job + "M2.REQ", "[SMS]\r\nData=two\r\n");
  // Only the first line is usable: blanks around name and value are dropped and the part after the
  // semicolon becomes the route. The line without an equals sign and the one with a path in its
  // name are discarded, and do not keep the block alive.
  WriteFile(job + "R0000001.BLK",
            "  SAR-4477-1a-2-@@CTR@@.req= 4477;SMPP Link\r\nno equals sign\nbad/../name=1\r\n");
  platform::UniqueFd writer = platform::OpenAndHold(job + "BUILD.LCK", true);
  ASSERT_TRUE(writer);
  ProcessBulkQueuePass(At(2030, 1, 1, 0, 0));
  std::map<std::string, std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 2u);
  // The counter follows the template: M1 gives the file ending in -1 and M2 the one ending in -2,
  // both for the same recipient.
  EXPECT_EQ(files["SAR-4477-1a-2-1.req"],
            "[SMS]\r\nData=one\r\nPhoneNumber=4477\r\nSMSCRoute=SMPP Link\r\n");
  EXPECT_EQ(files["SAR-4477-1a-2-2.req"],
            "[SMS]\r\nData=two\r\nPhoneNumber=4477\r\nSMSCRoute=SMPP Link\r\n");
  // The writer still holds its lock: more blocks may come, the job stays.
  EXPECT_TRUE(fs::exists(job + "BUILD.LCK"));
  EXPECT_FALSE(fs::exists(job + "R0000001.BLK"));
  // The expander's own claim on the job must not outlast the pass, even when the job stays.
  EXPECT_FALSE(fs::exists(job + "LOCK.LCK"));
  WriteFile(job + "R0000002.BLK", "SAR-55-1b-2-@@CTR@@.req=55\r\n");
  // The second block is in place before the lock is given up, as a writer would do it; a pass that
  // found the lock free and no block left would have no reason to expect more.
  writer.reset();
  ProcessBulkQueuePass(At(2030, 1, 1, 0, 0));
  // Two files remain from the first pass, since nothing sends them here, and two come from the
  // second block.
  EXPECT_EQ(QueueFiles().size(), 4u);
  EXPECT_FALSE(fs::exists(job));
}

TEST_F(BulkQueueTest, ALineThatCannotBeQueuedStaysForTheNextPass) {
  std::string job = Job();
  WriteFile(job + "M1.REQ", "[SMS]\r\n");
  // With .req the name has 304 characters, more than the 255 bytes that common Linux file systems
  // allow, so this file cannot be created while its neighbours can.
  const std::string too_long(300, 'x');
  WriteFile(job + "R0000001.BLK", "A1.req=1\r\n" + too_long + ".req=2\r\nA3.req=3\r\n");
  ProcessBulkQueuePass(At(2030, 1, 1, 0, 0));
  std::map<std::string, std::string> files = QueueFiles();
  EXPECT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.count("A1.req") && files.count("A3.req"));
  // The block is rewritten to hold just the failed line. If A1 and A3 stayed in it, the next pass
  // would queue them again.
  EXPECT_EQ(ReadFile(job + "R0000001.BLK"), too_long + ".req=2\r\n");
  EXPECT_TRUE(fs::exists(job));

  // A file left by an interrupted pass is not replaced and counts as queued.
  WriteFile(job + "R0000001.BLK", "A1.req=1\r\n");
  // The search walks the tree because the test does not know which subdirectory the file was put
  // in.
  fs::path a1;
  for (auto& e : fs::recursive_directory_iterator(home_.dir() + "Q"))
    if (e.path().filename() == "A1.req") a1 = e.path();
  // The new block replaced the one with the overlong name, so A1, already in the queue, is its
  // sole line. Counting it as done lets the job finish.
  ProcessBulkQueuePass(At(2030, 1, 1, 0, 0));
  EXPECT_FALSE(fs::exists(job));
  EXPECT_EQ(ReadFile(a1), "[SMS]\r\nPhoneNumber=1\r\n");
}

// Every queue file of a block goes through the durable commit (none left half-written or hidden
// beside the queue) before the block goes.
TEST_F(BulkQueueTest, ExpandedFilesAreCommittedBeforeTheBlockGoes) {
  std::string job = Job();
  WriteFile(job + "M1.REQ", "[SMS]\r\nData=one\r\n");
  WriteFile(job + "M2.REQ", "[SMS]\r\nData=two\r\n");
  std::string block;
  for (int n = 1; n <= 300; ++n)
    block += "SAR-" + std::to_string(n) + "-2-@@CTR@@.req=" + std::to_string(n) + "\r\n";
  WriteFile(job + "R0000001.BLK", block);
  // The statistics add up over the whole process, so only the difference counts: 300 recipients
  // times 2 templates make 600 files.
  const QueueCommitStats before = GetQueueCommitStats();
  ProcessBulkQueuePass(At(2030, 1, 1, 0, 0));
  EXPECT_EQ(GetQueueCommitStats().files - before.files, 600u);
  EXPECT_FALSE(fs::exists(job));
  size_t entries = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home_.dir() + "Q", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Counts directory entries rather than names, so a second copy in another subdirectory would
    // raise the total above 600.
    if (it->is_regular_file()) ++entries;
  }
  EXPECT_EQ(entries, 600u);
  std::map<std::string, std::string> files = QueueFiles();
  EXPECT_EQ(files["SAR-300-2-2.req"], "[SMS]\r\nData=two\r\nPhoneNumber=300\r\n");
}

// Write faults by queue file name: each named file fails as many times as its count says.
std::map<std::string, int>& PlannedFaults() {
  // Kept in a static because the fault function receives nothing but a path, while the test has to
  // fill the plan and check it afterwards.
  static std::map<std::string, int> faults;
  return faults;
}

// Returns 0 to let a write go ahead, or ENOSPC for a planned fault. Each fault is used up when it
// strikes, so a file with a count of 1 succeeds on the next try.
int FailPlannedWrite(const std::string& path) {
  auto it = PlannedFaults().find(fs::path(path).filename().string());
  if (it == PlannedFaults().end() || it->second == 0) return 0;
  --it->second;
  return ENOSPC;
}

TEST_F(BulkQueueTest, ARetryResumesAfterTheLastSegmentWritten) {
  std::string job = Job();
  for (int n = 1; n <= 3; ++n) {
    WriteFile(job + "M" + std::to_string(n) + ".REQ",
              "[SMS]\r\nData=part" + std::to_string(n) + "\r\n");
  }
  const std::vector<std::string> recipients = {"4471", "4472", "4473", "4474"};
  std::string block;
  for (const std::string& r : recipients)
    block += "SAR-" + r + "-1a-3-@@CTR@@.req=" + r + ";Link\r\n";
  WriteFile(job + "R0000001.BLK", block);
  // 4471 fails after its first segment, 4472 after the first and then after the second,
  // 4473 at its first; 4474 goes through at once.
  PlannedFaults() = {{"SAR-4471-1a-3-2.req", 1},
                     {"SAR-4472-1a-3-2.req", 1},
                     {"SAR-4472-1a-3-3.req", 1},
                     {"SAR-4473-1a-3-1.req", 1}};
  SetBulkQueueWriteFaultForTests(FailPlannedWrite);

  // Each pass is followed by the interface threads sending (removing) what was queued, so a
  // segment written again would show up as a second delivery.
  std::map<std::string, int> deliveries;
  std::map<std::string, std::string> contents;
  // By the plan, pass 1 queues 1 + 1 + 0 + 3 files, pass 2 queues 2 + 1 + 3 and pass 3 the last
  // segment of 4472: 5 + 6 + 1 = 12. The limit of 4 ends the loop should the job never finish.
  for (int pass = 0; pass < 4 && fs::exists(job); ++pass) {
    ProcessBulkQueuePass(At(2030, 1, 1, 0, 0));
    // The paths are collected first and removed afterwards, so that the directory does not change
    // under the iterator.
    std::vector<fs::path> sent;
    for (auto& e : fs::recursive_directory_iterator(home_.dir() + "Q")) {
      if (e.is_regular_file()) sent.push_back(e.path());
    }
    for (const fs::path& p : sent) {
      ++deliveries[p.filename().string()];
      contents[p.filename().string()] = ReadFile(p);
      fs::remove(p);
    }
  }
  // Taken out before the assertions, since a failed ASSERT leaves the test at once and the fault
  // function would stay installed for later tests.
  SetBulkQueueWriteFaultForTests(nullptr);
  EXPECT_FALSE(fs::exists(job));
  ASSERT_EQ(deliveries.size(), 12u);
  for (const std::string& r : recipients) {
    for (int n = 1; n <= 3; ++n) {
      const std::string name = "SAR-" + r + "-1a-3-" + std::to_string(n) + ".req";
      EXPECT_EQ(deliveries[name], 1) << name;
      EXPECT_EQ(contents[name], "[SMS]\r\nData=part" + std::to_string(n) + "\r\nPhoneNumber=" + r +
                                    "\r\nSMSCRoute=Link\r\n")
          << name;
    }
  }
  // A count left above zero would mean that a planned fault never struck, and the test would have
  // proved less than it claims.
  for (const auto& [name, left] : PlannedFaults()) EXPECT_EQ(left, 0) << name;
}

// A crash at any step of a block's expansion, in the queue commit or between the block's own
// steps, followed by a start (journal recovery, then a pass): each recipient's message is
// queued exactly once, whole, and nothing of the job is left.
TEST_F(BulkQueueTest, ACrashAtAnyStepOfABlockQueuesEachRecipientOnce) {
  // Each row stops at one step, either inside the queue commit or between the block's own steps;
  // the other field is kNone.
  struct Case {
    const char* name;
    queue_journal::CrashPoint commit;
    BulkCrashStep bulk;
  };
  const Case cases[] = {
      {"file written", queue_journal::CrashPoint::kFileWritten, BulkCrashStep::kNone},
      {"journal written", queue_journal::CrashPoint::kJournalWritten, BulkCrashStep::kNone},
      {"journal synced", queue_journal::CrashPoint::kJournalSynced, BulkCrashStep::kNone},
      {"files placed", queue_journal::CrashPoint::kFilesPlaced, BulkCrashStep::kNone},
      {"marker moved", queue_journal::CrashPoint::kMarkerMoved, BulkCrashStep::kNone},
      {"block staged", queue_journal::CrashPoint::kNone, BulkCrashStep::kFilesStaged},
      {"block marked", queue_journal::CrashPoint::kNone, BulkCrashStep::kMarkerWritten},
      {"block rewritten", queue_journal::CrashPoint::kNone, BulkCrashStep::kBlockRewritten},
      {"first file shown", queue_journal::CrashPoint::kNone, BulkCrashStep::kFileMoved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteDirectoryTree(home_.dir() + "Q/");
    std::string job = Job();
    WriteFile(job + "M1.REQ", "[SMS]\r\nData=one\r\n");
    WriteFile(job + "M2.REQ", "[SMS]\r\nData=two\r\n");
    std::vector<std::string> recipients;
    // The recipients are 4500 to 4519 and 4600 to 4619. All have four digits, which the fixed
    // positions in the file names below depend on.
    for (int b = 1; b <= 2; ++b) {
      std::string block;
      for (int n = 0; n < 20; ++n) {
        const std::string r = std::to_string(4400 + b * 100 + n);
        recipients.push_back(r);
        block += "SAR-" + r + "-1a-2-@@CTR@@.req=" + r + "\r\n";
      }
      WriteFile(job + "R000000" + std::to_string(b) + ".BLK", block);
    }
    // The crash happens in a child process, so the test survives it and the crash points set there
    // do not reach the recovery in the parent.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      queue_journal::SetCrashPointForTests(c.commit);
      SetBulkQueueCrashStepForTests(c.bulk);
      ProcessBulkQueuePass(At(2030, 1, 1, 0, 0));
      // Reached only when no crash point struck. The status 0 then fails the check for 86 below,
      // so a row cannot pass without its crash.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 86);

    // The next start: ids drawn past the crashed run's, the journal recovered, then a pass.
    ResetUniqueIdForTests();
    RecoverQueueJournals();
    // The crash may have come before the second block was touched, so this pass has to finish that
    // one too, not just what recovery found.
    ProcessBulkQueuePass(At(2030, 1, 1, 0, 0));
    std::map<std::string, int> copies;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_.dir() + "Q", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string name = it->path().filename().string();
      // Counted by name over all subdirectories, so a file queued again elsewhere shows up as 2.
      ++copies[name];
      // In SAR-4500-1a-2-1.req the recipient is at positions 4 to 7 and the segment digit at 14,
      // which tells which template the text must come from.
      const std::string r = name.substr(4, 4);
      EXPECT_EQ(ReadFile(it->path()), "[SMS]\r\nData=" +
                                          std::string(name[14] == '1' ? "one" : "two") +
                                          "\r\nPhoneNumber=" + r + "\r\n")
          << name;
    }
    // 40 recipients times 2 segments make 80. This check must precede the loop, where looking up
    // an absent name adds it to the map with a count of 0.
    EXPECT_EQ(copies.size(), recipients.size() * 2);
    for (const std::string& r : recipients) {
      for (const char* k : {"1", "2"}) {
        const std::string name = "SAR-" + r + "-1a-2-" + k + ".req";
        EXPECT_EQ(copies[name], 1) << name;
      }
    }
    EXPECT_FALSE(fs::exists(job));
  }
}

TEST_F(BulkQueueTest, AJobWithoutTemplatesIsDroppedAndAClaimedJobSkipped) {
  std::string empty = Job("EMPTY");
  WriteFile(empty + "R0000001.BLK", "A1.req=1\r\n");
  std::string claimed = Job("CLAIMED");
  // This job has a template and a block and could be expanded; the claim held on LOCK.LCK is what
  // keeps the pass away. The handle must stay open until the pass has returned.
  WriteFile(claimed + "M1.REQ", "[SMS]\r\n");
  WriteFile(claimed + "R0000001.BLK", "B1.req=1\r\n");
  WriteFile(claimed + "LOCK.LCK", "");
  platform::UniqueFd other = platform::ClaimQueueFile(claimed + "LOCK.LCK");
  ASSERT_TRUE(other);
  std::string idle = Job("NOBLOCKS");
  WriteFile(idle + "M1.REQ", "[SMS]\r\n");
  ProcessBulkQueuePass(At(2030, 1, 1, 0, 0));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(claimed + "R0000001.BLK"));
  // A job with a template but no block yet is kept, unlike one whose last block has just been
  // expanded.
  EXPECT_TRUE(fs::exists(idle + "M1.REQ"));
  EXPECT_TRUE(QueueFiles().empty());
}

TEST_F(BulkQueueTest, ExpanderWaitsWhileTheQueueDirectoryIsHalfFull) {
  Settings().max_qdir_entries = 3;  // waits from 2 files on
  std::string job = Job();
  WriteFile(job + "M1.REQ", "[SMS]\r\n");
  WriteFile(job + "R0000001.BLK", "A1.req=1\r\nA2.req=2\r\n");
  // Runs in a thread of its own, because the pass does not return while the queue stays that full;
  // the test has to remove a file meanwhile.
  std::thread pass([] { ProcessBulkQueuePass(At(2030, 1, 1, 0, 0)); });
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(home_ / "SMSDEBUG.LOG").find("Waiting on q directory") != std::string::npos;
  }));
  EXPECT_TRUE(fs::exists(job));
  for (auto& e : fs::recursive_directory_iterator(home_.dir() + "Q"))
    if (e.path().filename() == "A1.req") fs::remove(e.path());
  // The log and the job directory are checked after the join, as the pass writes its last message
  // and removes the job only once the wait is over.
  pass.join();
  EXPECT_NE(ReadFile(home_ / "SMSDEBUG.LOG").find("Done waiting on q directory"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(job));
}

TEST_F(BulkQueueTest, DelayQueueReleasesDueMinutesWithoutReplacing) {
  std::string q = home_.dir() + "Q/";
  // A delayed file lies under its date and its hour and minute, here 2030-01-02 12:00.
  // Subdirectories below the minute are carried over into Q under the same name.
  std::string minute = q + "DELAYQ/20300102/1200/";
  fs::create_directories(minute + "RT_-_abc_-_");
  WriteFile(minute + "RT_-_abc_-_/R1.req", "route");
  WriteFile(minute + "P1.req", "plain");
  WriteFile(minute + "P2.req", "delayed copy");
  WriteFile(q + "P2.req", "already queued");
  fs::create_directories(q + "DELAYQ/20300102/1201");
  WriteFile(q + "DELAYQ/20300102/1201/L1.req", "later");

  ProcessDelayQueuePass(At(2030, 1, 2, 11, 59));
  EXPECT_TRUE(fs::exists(minute + "P1.req"));
  ProcessDelayQueuePass(At(2030, 1, 2, 12, 0));
  EXPECT_EQ(ReadFile(q + "P1.req"), "plain");
  EXPECT_EQ(ReadFile(q + "RT_-_abc_-_/R1.req"), "route");
  // P2 exists in both places: the queued file keeps its content and the delayed one stays where it
  // is, so neither text is lost.
  EXPECT_EQ(ReadFile(q + "P2.req"), "already queued");
  EXPECT_EQ(ReadFile(minute + "P2.req"), "delayed copy");
  EXPECT_FALSE(fs::exists(minute + "RT_-_abc_-_"));
  EXPECT_TRUE(fs::exists(q + "DELAYQ/20300102/1201/L1.req"));

  // A minute of an earlier month is due although its day number is larger than today's.
  fs::create_directories(q + "DELAYQ/20300131/2359");
  WriteFile(q + "DELAYQ/20300131/2359/J1.req", "january");
  // At 2030-02-01 00:00 both leftovers are due: 31 January, although 31 is greater than 1, and the
  // 12:01 minute of 2 January. Comparing day numbers alone would hold them back.
  ProcessDelayQueuePass(At(2030, 2, 1, 0, 0));
  EXPECT_EQ(ReadFile(q + "J1.req"), "january");
  EXPECT_FALSE(fs::exists(q + "DELAYQ/20300131"));
  // Only the 1201 directory is checked, not the whole date, since 1200 still holds the P2 that
  // could not be released.
  EXPECT_FALSE(fs::exists(q + "DELAYQ/20300102/1201"));
}

TEST(DeleteDirectoryTree, RemovesTheTreeButNotWhatALinkPointsTo) {
  TempDir dir;
  fs::create_directories(dir.path() + "/tree/a/b");
  fs::create_directories(dir.path() + "/outside");
  WriteFile(dir / "tree/x.txt", "x");
  // A hidden file must go as well, because a directory that still has an entry cannot be removed.
  WriteFile(dir / "tree/.~half.part", "h");
  WriteFile(dir / "tree/a/b/y.txt", "y");
  WriteFile(dir / "outside/keep.txt", "k");
  // The link itself has to vanish with the tree, while the directory it points to keeps its file.
  // Following it would delete data outside the tree.
  fs::create_directory_symlink(dir.path() + "/outside", dir.path() + "/tree/link");
  DeleteDirectoryTree(dir.path() + "/tree/");
  EXPECT_FALSE(fs::exists(dir.path() + "/tree"));
  EXPECT_TRUE(fs::exists(dir.path() + "/outside/keep.txt"));
  // Nothing is checked after this call; the test asks only that an empty path returns normally.
  DeleteDirectoryTree("");
}

}  // namespace
