// Route queue entries: the pair writer, bucket directories, the .INI of a .MMS found without
// case, and the rules of a recipient line.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dir_walk.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/queue_file.h"
#include "queue/queue_journal.h"
#include "queue/vasp_queue_entry.h"
#include "support/crash_child.h"
#include "support/test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

// Each test has its own home with nearly empty PARLEN.INI and TOLVEX.INI. The helpers check an
// entry from two sides: Appearances records the order in which names become visible, and the two
// Expect functions check that order and the content left on disk.
class VaspQueueEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SMSIniSetFilename(home_ / "PARLEN.INI");
    TolvexIniSetFilename(home_ / "TOLVEX.INI");
    WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n");
    WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\n");
    quendal::IniFlushCache();
  }
  std::string QueueDir() const { return home_.dir() + "VASPQ/"; }

  // The visible names that appeared in dir (linked or renamed in), in the order they did.
  class Appearances {
   public:
    // inotify reports only what happens after the watch is added, so the object must exist before
    // the first write. IN_CREATE covers hard links and IN_MOVED_TO covers renames. Non-blocking
    // mode lets Read return once nothing is queued.
    explicit Appearances(const std::string& dir)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          watch_(inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO)) {}
    ~Appearances() { ::close(fd_); }
    bool ok() const { return fd_ >= 0 && watch_ >= 0; }
    // Reads what the kernel has queued so far.
    std::vector<std::string>& Read() {
      // The records are read in place through a cast, so the buffer needs their alignment.
      alignas(inotify_event) char buf[64 * 1024];
      for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(p);
          // Names starting with a dot are hidden working files and are left out.
          if (e->len > 0 && e->name[0] != '.') names_.emplace_back(e->name);
          // Records vary in length: the header is followed by len bytes of name, padding included.
          p += sizeof(inotify_event) + e->len;
        }
      }
      // The list grows over the life of the object, so a later call returns the earlier names too.
      return names_;
    }

   private:
    int fd_;
    int watch_;
    std::vector<std::string> names_;
  };

  // Every .MMS that appeared came after its .INI; the number of pairs seen.
  static size_t ExpectEachIniBeforeItsMms(const std::vector<std::string>& names) {
    std::set<std::string> inis;
    size_t pairs = 0;
    for (const std::string& name : names) {
      // The stem without its extension ties the two files together: X.MMS counts as a pair only if
      // X.INI was seen earlier in the list.
      const std::string stem = name.substr(0, name.rfind('.'));
      if (name.ends_with(".INI")) inis.insert(stem);
      if (name.ends_with(".MMS")) {
        EXPECT_TRUE(inis.count(stem)) << name << " appeared before its .INI";
        ++pairs;
      }
    }
    return pairs;
  }

  // Every visible .MMS of dir is whole beside its whole .INI; the number of .MMS.
  static size_t ExpectEveryMmsWholeWithItsIni(const std::string& dir, const std::string& mms,
                                              const std::string& ini) {
    size_t found = 0;
    for (const platform::DirEntry& e : platform::ListDirectory(dir, "*.MMS")) {
      ++found;
      EXPECT_EQ(testing_support::ReadFile(dir + e.name), mms) << e.name;
      // Dropping the last three characters keeps the dot, so X.MMS leads to X.INI.
      EXPECT_EQ(testing_support::ReadFile(dir + e.name.substr(0, e.name.size() - 3) + "INI"), ini)
          << e.name;
    }
    return found;
  }

  testing_support::TempDir home_;
  testing_support::ScopedEnv env_{"ZORVAT_HOME", home_.path()};
};

TEST_F(VaspQueueEntryTest, PairWriterAndBuckets) {
  std::filesystem::create_directories(QueueDir());
  VaspQueueEntryNames names;
  // The second recipient contains a line break followed by what looks like another key. The break
  // must be removed, leaving one line, Recip2=+3Recip9=x, and no Recip9 key.
  ASSERT_TRUE(WriteVaspQueueEntry(
      QueueDir(), BuildVaspQueueIni("mid-1", "+1", {"+2/TYPE=VASP:routeA", "+3\r\nRecip9=x"}),
      "PDU", false, &names));
  // Both files share one name up to the extension, which is how the .INI is found from the .MMS.
  EXPECT_EQ(names.ini_path.substr(0, names.ini_path.size() - 3),
            names.mms_path.substr(0, names.mms_path.size() - 3));
  EXPECT_EQ("PDU", ReadFile(names.mms_path));
  EXPECT_EQ(
      "[Routing]\r\nMessageID=mid-1\r\nSenderAddress=+1\r\n\r\n[Recipients]\r\n"
      "Recip1=+2/TYPE=VASP:routeA\r\nRecip2=+3Recip9=x\r\n\r\n",
      ReadFile(names.ini_path));
  // The flag selects lower-case extensions. The lookup that follows asks with .MMS instead and
  // must still arrive at the .INI path that was written.
  ASSERT_TRUE(WriteVaspQueueEntry(QueueDir(), "[Routing]\r\n", "x", true, &names));
  EXPECT_EQ(".mms", names.mms_path.substr(names.mms_path.size() - 4));
  EXPECT_EQ(names.ini_path,
            FindVaspQueueIniPath(names.mms_path.substr(0, names.mms_path.size() - 4) + ".MMS"));
  // No hidden file left behind.
  for (const auto& e : std::filesystem::directory_iterator(QueueDir()))
    EXPECT_NE('.', e.path().filename().string()[0]) << e.path();

  WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nEnableBulkVASPQ=Yes\r\n");
  // Two entries for each bucket, so five calls need three buckets.
  WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\nMaxQDirEntries=2\r\n");
  quendal::IniFlushCache();
  // Forgets the bucket in use, so counting begins afresh under the new settings.
  ResetVaspQueueBucketsForTests();
  std::vector<std::string> buckets;
  for (int i = 0; i < 5; ++i) buckets.push_back(AddBulkVaspQueueBucket().substr(QueueDir().size()));
  // The first name is not fixed, so it is read back as a hexadecimal number, with stoul stopping
  // at the slash. The later buckets must then be t + 1 and t + 2, each filled twice before moving
  // on.
  uint32_t t = static_cast<uint32_t>(std::stoul(buckets[0], nullptr, 16));
  auto hex = [](uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X/", v);
    return std::string(b);
  };
  EXPECT_EQ((std::vector<std::string>{hex(t), hex(t), hex(t + 1), hex(t + 1), hex(t + 2)}),
            buckets);
  // The bucket state outlives the test, so it is cleared for the tests that follow.
  ResetVaspQueueBucketsForTests();
}

TEST_F(VaspQueueEntryTest, RecipientLinesAndRouteLists) {
  // The type keyword is accepted in lower case, and the colons after VASP separate the route
  // names.
  VaspRecipientLine l = ParseVaspRecipientLine("+123/type=VASP:routeB:routeA");
  EXPECT_EQ("+123", l.address);
  EXPECT_TRUE(l.has_route_list);
  EXPECT_TRUE(RouteListNamesRoute(l.route_list, "routeA"));
  EXPECT_TRUE(RouteListNamesRoute(l.route_list, "ROUTEB"));
  // Only a whole name matches: "route" is merely the beginning of both entries, just as "abc" is
  // of "abc2" below. Case does not matter, as ROUTEB shows.
  EXPECT_FALSE(RouteListNamesRoute(l.route_list, "route"));
  EXPECT_FALSE(RouteListNamesRoute("abc2", "abc"));
  l = ParseVaspRecipientLine("+456/TYPE=PLMN");
  // The address ends at the slash for other types too, but only a VASP recipient carries a route
  // list.
  EXPECT_EQ("+456", l.address);
  EXPECT_FALSE(l.has_route_list);
}

// Each entry is one commit, and its .INI appears before its .MMS: with the .MMS in the journal
// or too big for it, and when the journal's write fails and the batch is synced file by file.
TEST_F(VaspQueueEntryTest, OneCommitPerEntryAndTheIniAppearsFirst) {
  const std::string ini = BuildVaspQueueIni("mid", "+1", {"+2"});
  int case_number = 0;
  // The second size exceeds what one journal record may hold, so that .MMS cannot travel in the
  // journal.
  for (size_t mms_size : {size_t(3000), queue_journal::kMaxRecordContent + 1000})
    for (bool journal_fails : {false, true}) {
      SCOPED_TRACE(testing::Message() << "size " << mms_size << " journal fails " << journal_fails);
      const std::string q = home_.dir() + "Q" + std::to_string(case_number++) + "/";
      std::filesystem::create_directories(q);
      const std::string mms(mms_size, 'm');
      // The watch is set before the child starts writing, so not even its first entry is missed.
      Appearances seen(q);
      ASSERT_TRUE(seen.ok());
      // The child does the writing and reports through its exit code: 10 to 13 name the step that
      // failed, and 0 means all entries were written. No crash point is set, so it runs to its
      // end.
      const int code = testing_support::RunChildToCrashPoint(queue_journal::CrashPoint::kNone, [&] {
        // A first entry opens the journal, so the failing write is the next entry's.
        if (!WriteVaspQueueEntry(q, ini, mms, false)) _exit(10);
        const QueueCommitStats before = GetQueueCommitStats();
        if (journal_fails) queue_journal::FailNextJournalWriteForTests();
        if (!WriteVaspQueueEntry(q, ini, mms, false)) _exit(11);
        const QueueCommitStats after = GetQueueCommitStats();
        // Both files of the entry must go into a single batch, even when the journal write has
        // failed.
        if (after.batches - before.batches != 1) _exit(12);
        std::vector<std::thread> writers;
        std::atomic<int> failures{0};
        for (int t = 0; t < 4; ++t)
          writers.emplace_back([&] {
            // Four threads with 25 entries each bring commits together; with the two written
            // before, that makes 102 entries.
            for (int n = 0; n < 25; ++n)
              if (!WriteVaspQueueEntry(q, ini, mms, false)) ++failures;
          });
        for (std::thread& w : writers) w.join();
        _exit(failures == 0 ? 0 : 13);
      });
      ASSERT_EQ(code, 0);
      EXPECT_EQ(ExpectEachIniBeforeItsMms(seen.Read()), 102u);
      EXPECT_EQ(ExpectEveryMmsWholeWithItsIni(q, mms, ini), 102u);
    }
}

// A writer dies at each step of an entry's commit, with or without a power loss after it (every
// name since the last checkpoint lost): each entry it was told of comes back whole with its
// .INI, and no .MMS is left without its .INI.
TEST_F(VaspQueueEntryTest, EveryWrittenEntrySurvivesACrashAtEachCommitStep) {
  using queue_journal::CrashPoint;
  const std::string ini = BuildVaspQueueIni("mid", "+1", {"+2"});
  const std::string mms(3000, 'm');
  int case_number = 0;
  for (bool power_loss : {false, true})
    for (CrashPoint point : {CrashPoint::kFileWritten, CrashPoint::kJournalWritten,
                             CrashPoint::kJournalSynced, CrashPoint::kFilesPlaced,
                             CrashPoint::kMarkerMoved}) {
      SCOPED_TRACE(testing::Message() << "step " << int(point) << " power loss " << power_loss);
      const std::string q = home_.dir() + "C" + std::to_string(case_number++) + "/";
      std::filesystem::create_directories(q);
      // Carries the names of finished entries out of the child, which loses its memory when it
      // dies.
      int acks[2];
      ASSERT_EQ(::pipe(acks), 0);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(acks[0]);
        // One hour, so no timed checkpoint falls within the test and the names since the last one
        // stay at risk.
        queue_journal::SetCheckpointIntervalForTests(3600 * 1000);
        for (int n = 0; n < 4; ++n) {
          // The first three entries complete normally; the crash point is armed only for the
          // fourth.
          if (n == 3) queue_journal::SetCrashPointForTests(point);
          VaspQueueEntryNames names;
          if (!WriteVaspQueueEntry(q, ini, mms, false, &names)) _exit(3);
          // A name is sent only after WriteVaspQueueEntry has returned true, so the parent holds
          // the child to nothing it was not promised. It goes out through a plain write, with no
          // buffer that could be lost at the crash.
          const std::string line = names.mms_path + "\n";
          if (::write(acks[1], line.data(), line.size()) < 0) _exit(4);
        }
        _exit(0);
      }
      ::close(acks[1]);
      std::string told;
      char buf[4096];
      // Reads until the pipe ends, which happens when the child exits, since the parent has
      // already closed its own writing end.
      for (ssize_t n; (n = ::read(acks[0], buf, sizeof buf)) > 0;) told.append(buf, size_t(n));
      ::close(acks[0]);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      // The child's own exits are 0, 3 and 4, so 86 shows that it died at the crash point. A 0
      // would mean the step was never reached.
      EXPECT_EQ(WEXITSTATUS(status), 86);
      std::vector<std::string> written;
      for (size_t at = 0, end; (end = told.find('\n', at)) != std::string::npos; at = end + 1)
        written.push_back(told.substr(at, end - at));
      ASSERT_EQ(written.size(), 3u);
      // Removes the entry names and the matching names in the home, as if they had never reached
      // the disk. Recovery must then rebuild the entries from the journal rather than from files
      // that happened to remain.
      if (power_loss) {
        for (const platform::DirEntry& e : platform::ListDirectory(q, "*"))
          ::unlink((q + e.name).c_str());
        for (const platform::DirEntry& e : platform::ListDirectory(home_.path(), "*.M*"))
          ::unlink((home_ / e.name).c_str());
      }
      RecoverQueueJournals();
      quendal::IniFlushCache();
      for (const std::string& path : written) {
        // Every acknowledged entry must be back under its own name with its full content, not
        // merely be present in some form.
        EXPECT_EQ(testing_support::ReadFile(path), mms) << path;
        EXPECT_EQ(testing_support::ReadFile(path.substr(0, path.size() - 3) + "INI"), ini) << path;
      }
      // The fourth entry may or may not have survived, depending on the step, so the count is a
      // minimum. If its .MMS is there, it has to be whole and have its .INI.
      EXPECT_GE(ExpectEveryMmsWholeWithItsIni(q, mms, ini), 3u);
    }
}

}  // namespace
