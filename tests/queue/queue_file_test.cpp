// Queue files: the loader over header and key variants, the line writers, the retry block, the
// unique-id counter across restarts and crashes, file names, and many writers at once.
#include "queue/queue_file.h"

#include <signal.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "quendal/ini_access.h"
#include "queue/queue_journal.h"
#include "queue/queue_pool.h"
#include "runtime/settings_record.h"
#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

class QueueFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings();
    Settings().message_id_prefix.clear();
    SMSIniSetFilename(home_ / "PARLEN.INI");
    WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n");
    SMSIniFlushCache();
    ResetUniqueIdForTests();
  }
  void TearDown() override {
    ResetUniqueIdForTests();
    Settings() = saved_;
  }

  // Loads text through a real file, as a consumer would after claiming it.
  SMSMessageRecord LoadFile(const std::string& text) {
    std::string path = home_ / "load.req";
    WriteFile(path, text);
    platform::UniqueFd fd = platform::ClaimQueueFile(path);
    EXPECT_TRUE(fd.valid());
    SMSMessageRecord record;
    LoadSMSMessage(fd.get(), record);
    return record;
  }

  // Names of the files of dir that a walk would see.
  std::vector<std::string> VisibleFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const platform::DirEntry& e : platform::ListDirectory(dir, "*")) {
      if (!e.is_dir) names.push_back(e.name);
    }
    return names;
  }

  TempDir home_;
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

void ExpectSameRecord(const SMSMessageRecord& a, const SMSMessageRecord& b) {
  EXPECT_EQ(a.recipient, b.recipient);
  EXPECT_EQ(a.sender, b.sender);
  EXPECT_EQ(a.data, b.data);
  EXPECT_EQ(a.udh, b.udh);
  EXPECT_EQ(a.smsc_route, b.smsc_route);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.pid, b.pid);
  EXPECT_EQ(a.dcs, b.dcs);
  EXPECT_EQ(a.binary, b.binary);
  EXPECT_EQ(a.retry_count, b.retry_count);
  EXPECT_EQ(a.last_retry_time.year, b.last_retry_time.year);
}

TEST_F(QueueFileTest, LoaderTableOverHeaderAndKeyVariants) {
  using Check = std::function<void(const SMSMessageRecord&)>;
  struct Case {
    const char* name;
    std::string text;
    Check check;
  };
  const std::string long_data(9000, 'x');
  const std::vector<Case> cases = {
      {"lower-case header, upper-case key", "[sms]\r\nSENDER=Alice\r\nphonenumber=+4412\r\n",
       [](const SMSMessageRecord& r) {
         EXPECT_EQ(r.sender, "Alice");
         EXPECT_EQ(r.recipient, "+4412");
       }},
      {"lines before the header ignored, blank lines and leading blanks skipped",
       "Sender=Early\r\n\r\n  [SMS]\r\n\r\n   Sender=Late\r\n\t\r\nData=hi\r\n",
       [](const SMSMessageRecord& r) {
         EXPECT_EQ(r.sender, "Late");
         EXPECT_EQ(r.data, "hi");
       }},
      {"inbound header", "[SMS-IN]\r\nPhoneNumber=local\r\nReceivedSMSC=smsc1\r\n",
       [](const SMSMessageRecord& r) {
         EXPECT_EQ(r.recipient, "local");
         EXPECT_EQ(r.received_smsc, "smsc1");
       }},
      {"no header gives an empty record", "Sender=Bob\r\nData=x\r\n",
       [](const SMSMessageRecord& r) {
         EXPECT_TRUE(r.sender.empty());
         EXPECT_TRUE(r.data.empty());
       }},
      {"end-of-file mark first", " \r\n\x1A[SMS]\r\nSender=Bob\r\n",
       [](const SMSMessageRecord& r) { EXPECT_TRUE(r.sender.empty()); }},
      {"flag No sets nothing", "[SMS]\r\nReceiptRequested=No\r\n",
       [](const SMSMessageRecord& r) { EXPECT_EQ(r.flags, 0u); }},
      {"flag given twice keeps Yes", "[SMS]\r\nReceiptRequested=Yes\r\nReceiptRequested=No\r\n",
       [](const SMSMessageRecord& r) { EXPECT_EQ(r.flags, kFlagReceiptRequested); }},
      {"receipt flags",
       "[SMS]\r\nReceiptDelivered=1\r\nReplyRequested=TRUE\r\nNonDelReceiptRequested=yes\r\n",
       [](const SMSMessageRecord& r) { EXPECT_EQ(r.flags, 0x0Cu | 0x01u | 0x40u); }},
      {"receipt failed and in transit", "[SMS]\r\nReceiptFailed=Yes\r\nReceiptIntransit=Yes\r\n",
       [](const SMSMessageRecord& r) { EXPECT_EQ(r.flags, 0x34u); }},
      {"hex numbers", "[SMS]\r\npid=41\r\ndcs=F5x\r\n",
       [](const SMSMessageRecord& r) {
         EXPECT_EQ(r.pid, 0x41);
         EXPECT_EQ(r.dcs, 0xF5);
       }},
      {"bad hex gives 0", "[SMS]\r\npid=zz\r\ndcs=\r\n",
       [](const SMSMessageRecord& r) {
         EXPECT_EQ(r.pid, 0);
         EXPECT_EQ(r.dcs, 0);
       }},
      {"binary is a plain key: the later value wins", "[SMS]\r\nBinary=1\r\nbinary=0\r\n",
       [](const SMSMessageRecord& r) { EXPECT_FALSE(r.binary); }},
      {"later text value wins", "[SMS]\r\nSender=a\r\nSender=b\r\nRecombineFlag=Yes\r\n",
       [](const SMSMessageRecord& r) {
         EXPECT_EQ(r.sender, "b");
         EXPECT_TRUE(r.recombine);
       }},
      {"over-long Data cut to its width", "[SMS]\r\nData=" + long_data + "\r\n",
       [](const SMSMessageRecord& r) { EXPECT_EQ(r.data, std::string(8191, 'x')); }},
      {"over-long Sender cut to its width", "[SMS]\r\nSender=" + std::string(300, 's') + "\r\n",
       [](const SMSMessageRecord& r) { EXPECT_EQ(r.sender.size(), 149u); }},
      {"Data escapes", "[SMS]\r\nData=C:\\\\new\\r\\nline \\x\r\n",
       [](const SMSMessageRecord& r) { EXPECT_EQ(r.data, "C:\\new\r\nline \\x"); }},
      {"error detail block",
       "[SMS]\r\nSender=s\r\n[ErrorDetail]\r\nRetryCount=3\r\nLastRetryTime=20240102030405\r\n"
       "FirstAttemptTime=20240101000000\r\nLastErrorInfo=x -- y\r\n",
       [](const SMSMessageRecord& r) {
         EXPECT_EQ(r.retry_count, 3u);
         EXPECT_EQ(r.last_retry_time.year, 2024);
         EXPECT_EQ(r.last_retry_time.month, 1);
         EXPECT_EQ(r.last_retry_time.day, 2);
         EXPECT_EQ(r.last_retry_time.hour, 3);
         EXPECT_EQ(r.last_retry_time.minute, 4);
         EXPECT_EQ(r.last_retry_time.second, 5);
         EXPECT_EQ(r.first_attempt_time.year, 2024);
       }},
      {"bad LastRetryTime and RetryCount",
       "[SMS]\r\n[ErrorDetail]\r\nRetryCount=abc\r\nLastRetryTime=2024\r\n",
       [](const SMSMessageRecord& r) {
         EXPECT_EQ(r.retry_count, 0u);
         EXPECT_EQ(r.last_retry_time.year, 2000);
         EXPECT_EQ(r.last_retry_time.month, 1);
         EXPECT_EQ(r.last_retry_time.day, 1);
         EXPECT_EQ(r.last_retry_time.hour, 0);
       }},
      {"main keys after another section are not read",
       "[SMS]\r\nSender=a\r\n[Other]\r\nSender=b\r\n[ErrorDetail]\r\nSender=c\r\nRetryCount=2\r\n",
       [](const SMSMessageRecord& r) {
         EXPECT_EQ(r.sender, "a");
         EXPECT_EQ(r.retry_count, 2u);
       }},
      {"a tab inside a value cannot start a key", "[SMS]\r\nSender=abc\tBinary=1\r\n",
       [](const SMSMessageRecord& r) {
         EXPECT_EQ(r.sender, "abc");
         EXPECT_FALSE(r.binary);
       }},
      {"bare LF line ends", "[SMS]\nSender=a\nPhoneNumber=1\n",
       [](const SMSMessageRecord& r) {
         EXPECT_EQ(r.sender, "a");
         EXPECT_EQ(r.recipient, "1");
       }},
      {"a NUL ends the text",
       [] {
         const char text[] = "[SMS]\r\nSender=a\r\n\0Data=x\r\n";
         return std::string(text, sizeof text - 1);
       }(),
       [](const SMSMessageRecord& r) {
         EXPECT_EQ(r.sender, "a");
         EXPECT_TRUE(r.data.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SMSMessageRecord from_text;
    LoadSMSMessageFromText(c.text, from_text);
    c.check(from_text);
    SMSMessageRecord from_file = LoadFile(c.text);
    ExpectSameRecord(from_text, from_file);
  }
}

TEST_F(QueueFileTest, ModemNameTakesTheRouteNameOfItsSection) {
  WriteFile(home_ / "PARLEN.INI",
            "[PARLEN]\r\n[Modem - GSM1]\r\nRouteName=Mobile\r\n[Modem - GSM2]\r\nRouteName=\r\n");
  SMSIniFlushCache();
  SMSMessageRecord r;
  LoadSMSMessageFromText("[SMS-IN]\r\nModemName=GSM1\r\n", r);
  EXPECT_EQ(r.modem_name, "GSM1");
  EXPECT_EQ(r.route_name, "Mobile");
  LoadSMSMessageFromText("[SMS-IN]\r\nModemName=GSM2\r\n", r);
  EXPECT_EQ(r.route_name, "GSM2");
}

TEST_F(QueueFileTest, ReadFailureMarksTheRecord) {
  SMSMessageRecord r;
  r.sender = "stale";
  LoadSMSMessage(-1, r);
  EXPECT_EQ(r.recipient, "ERROR");
  EXPECT_EQ(r.smsc_route, "ErrorLoadMessage");
  EXPECT_TRUE(r.sender.empty());

  // A directory opens but does not read.
  platform::UniqueFd dir(::open(home_.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir.valid());
  LoadSMSMessage(dir.get(), r);
  EXPECT_EQ(r.recipient, "ERROR");
}

TEST_F(QueueFileTest, WrittenLinesCannotAddKeysAndTextComesBackWhole) {
  const std::string hostile = "evil\r\nBinary=1\nReceiptRequested=Yes\tpid=41";
  const std::string text = "C:\\new\\road\r\nsecond line \\ end\x01";
  std::string content = "[SMS]\r\n";
  AppendQueueFileLine(content, "Sender", hostile);
  AppendQueueFileLine(content, "SubmittedBy", std::string("a\0b", 3));
  AppendQueueFileTextLine(content, "Data", text);
  AppendQueueFileLine(content, "Extra\r\nBinary", "1");  // a parameter name from a request
  SMSMessageRecord r;
  LoadSMSMessageFromText(content, r);
  EXPECT_EQ(r.sender, "evilBinary=1ReceiptRequested=Yespid=41");
  EXPECT_EQ(r.submitted_by, "ab");
  EXPECT_FALSE(r.binary);
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.pid, 0);
  EXPECT_EQ(r.data, "C:\\new\\road\r\nsecond line \\ end");
}

TEST_F(QueueFileTest, TimestampsFormatAndParse) {
  SystemTime t = ParseQueueTimestamp("20261231235958trailing");
  EXPECT_EQ(FormatQueueTimestamp(t), "20261231235958");
  for (const char* bad : {"", "2026123123595", "2026123123595x", "x0261231235958"}) {
    SystemTime b = ParseQueueTimestamp(bad);
    EXPECT_EQ(FormatQueueTimestamp(b), "20000101000000") << bad;
  }
  std::string now = FormatQueueTimestamp();
  ASSERT_TRUE(IsQueueTimestamp(now));
  time_t back = SystemTimeToUnix(ParseQueueTimestamp(now));
  EXPECT_LE(std::llabs(static_cast<long long>(back - time(nullptr))), 2);
}

TEST_F(QueueFileTest, RetryDetailIsRewrittenInPlaceAndKeepsTheFirstQueueTime) {
  std::string path = home_ / "retry.req";
  // Message text that mentions the block must not be taken for it.
  std::string content = "[SMS]\r\nPhoneNumber=1\r\n";
  AppendQueueFileTextLine(content, "Data", "see [ErrorDetail]\r\n[ErrorDetail] here");
  WriteFile(path, content);
  platform::UniqueFd fd = platform::ClaimQueueFile(path);
  ASSERT_TRUE(fd.valid());
  const platform::FileInfo before = platform::StatPath(path);

  ASSERT_TRUE(WriteRetryDetail(fd.get(), 1, "Timeout\r\nBinary=1", "SMPP - a"));
  SMSMessageRecord r;
  LoadSMSMessageFromText(ReadFile(path), r);
  EXPECT_EQ(r.retry_count, 1u);
  EXPECT_EQ(r.data, "see [ErrorDetail]\r\n[ErrorDetail] here");
  EXPECT_FALSE(r.binary);
  ASSERT_GT(r.first_attempt_time.year, 2000);
  EXPECT_NE(ReadFile(path).find("LastErrorInfo=TimeoutBinary=1 -- SMPP - a\r\n"),
            std::string::npos);

  // A recorded older time survives later rewrites.
  std::string text = ReadFile(path);
  size_t at = text.find("FirstAttemptTime=");
  text.replace(at + 17, 14, "20200102030405");
  ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ASSERT_TRUE(WriteRetryDetail(fd.get(), 2, "", ""));
  ASSERT_TRUE(WriteRetryDetail(fd.get(), 3, "Busy", "X"));
  text = ReadFile(path);
  LoadSMSMessageFromText(text, r);
  EXPECT_EQ(r.retry_count, 3u);
  EXPECT_EQ(FormatQueueTimestamp(r.first_attempt_time), "20200102030405");
  EXPECT_EQ(text.find("[ErrorDetail]\r\n"), text.rfind("[ErrorDetail]\r\n")) << text;
  EXPECT_EQ(GetQueueFileFirstQueuedTime(fd.get()),
            SystemTimeToUnix(ParseQueueTimestamp("20200102030405")));
  // Same file (inode) throughout: the rewrite is in place.
  EXPECT_EQ(platform::StatPath(path).ino, before.ino);

  // A block standing before the header is not the message's and is not cut away.
  std::string stray = home_ / "stray.req";
  WriteFile(stray, "[ErrorDetail]\r\nRetryCount=9\r\n[SMS]\r\nPhoneNumber=1");
  platform::UniqueFd other = platform::ClaimQueueFile(stray);
  ASSERT_TRUE(WriteRetryDetail(other.get(), 1, "", ""));
  text = ReadFile(stray);
  EXPECT_EQ(
      text.rfind("[ErrorDetail]\r\nRetryCount=9\r\n[SMS]\r\nPhoneNumber=1\r\n[ErrorDetail]\r\n"
                 "RetryCount=1\r\n",
                 0),
      0u)
      << text;
  LoadSMSMessageFromText(text, r);
  EXPECT_EQ(r.recipient, "1");
  EXPECT_EQ(r.retry_count, 1u);
}

TEST_F(QueueFileTest, FirstIdAfterAStoredValueAndTheSavedCounter) {
  const unsigned char stored[4] = {0x00, 0x10, 0x00, 0x00};  // 4096
  WriteFile(home_ / "UID.DAT", std::string(reinterpret_cast<const char*>(stored), 4));
  std::string q = home_ / "Q/";
  PendingQueueFile file = CreateUniqueQueueFile(q, "req");
  ASSERT_TRUE(file.valid());
  EXPECT_EQ(file.path(), q + "000013E8.req");
  EXPECT_EQ(file.MessageId(), "000013E8");
  EXPECT_EQ(GetNextUniqueId(), 5097u);
  SaveUniqueId();
  std::string data = ReadFile(home_ / "UID.DAT");
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(data[0]) | static_cast<unsigned char>(data[1]) << 8, 5097);
}

TEST_F(QueueFileTest, WithoutUidFileIdsStartAtTheClockAndTheSeedIsRecordedAtOnce) {
  uint32_t first = GetNextUniqueId();
  EXPECT_LE(std::llabs(static_cast<long long>(first) - static_cast<long long>(time(nullptr))), 5);
  EXPECT_TRUE(Exists(home_ / "UID.DAT"));
  // A restart right now continues past everything given out.
  ResetUniqueIdForTests();
  EXPECT_EQ(GetNextUniqueId(), first + 1000);
}

// A busy run writes UID.DAT once per long stretch of ids, yet a restart at any moment continues
// above every id given out.
TEST_F(QueueFileTest, IdsAreRecordedAheadSoUidDatIsWrittenRarely) {
  const std::string uid = home_ / "UID.DAT";
  std::set<std::string> values;
  uint32_t last = 0;
  for (int n = 0; n < 200000; ++n) {
    last = GetNextUniqueId();
    if (n % 16 == 0) values.insert(ReadFile(uid));
  }
  EXPECT_LE(values.size(), 6u);
  ResetUniqueIdForTests();
  const uint32_t next = GetNextUniqueId();
  EXPECT_GT(next - last, 0u);
  EXPECT_LT(next - last, 0x80000000u);
  // The saved counter is exact again, so the next start continues 1000 past it.
  SaveUniqueId();
  ResetUniqueIdForTests();
  EXPECT_EQ(GetNextUniqueId(), next + 1000);
}

// A child hands out ids as fast as it can and is killed without warning; the next start must
// not hand out any id the child gave out.
TEST_F(QueueFileTest, KilledProcessNeverHandsOutAnIdTwice) {
  auto* shared = static_cast<std::atomic<uint32_t>*>(
      mmap(nullptr, sizeof(std::atomic<uint32_t>) * 2, PROT_READ | PROT_WRITE,
           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (&shared[0]) std::atomic<uint32_t>(0);  // highest id given out
  new (&shared[1]) std::atomic<uint32_t>(0);  // ids given out
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) {
      uint32_t id = GetNextUniqueId();
      shared[0].store(id);
      shared[1].fetch_add(1);
    }
  }
  bool ran = WaitFor([&] { return shared[1].load() > 2600; });
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(ran);
  uint32_t highest = shared[0].load();
  ResetUniqueIdForTests();
  EXPECT_GT(GetNextUniqueId(), highest);
  munmap(shared, sizeof(std::atomic<uint32_t>) * 2);
}

TEST_F(QueueFileTest, FileNamesOfUniqueAndSegmentFiles) {
  Settings().message_id_prefix = "GW";
  std::string q = home_ / "Q/RT_-_x_-_/";  // missing directories are created
  PendingQueueFile unique = CreateUniqueQueueFile(q, "req");
  ASSERT_TRUE(unique.valid());
  EXPECT_EQ(unique.MessageId().substr(0, 2), "GW");
  EXPECT_EQ(unique.MessageId().size(), 10u);
  EXPECT_EQ(unique.path(), q + unique.MessageId() + ".req");
  PendingQueueFile bare = CreateUniqueFile(q, "");
  ASSERT_TRUE(bare.valid());
  EXPECT_EQ(bare.path(), q + bare.MessageId());
  EXPECT_EQ(bare.MessageId().size(), 8u);

  PendingQueueFile sar = CreateSarFile(q, "a/b*c", 26, 260, 1, "req");
  ASSERT_TRUE(sar.valid());
  EXPECT_EQ(sar.path(), q + "SAR-GWa!b!c-1a-4-1.req");
  EXPECT_EQ(sar.MessageId(), "SAR-GWa!b!c-1a-4-1");

  std::string sender = "?*:/\\|\r" + std::string(60, 'n');
  SanitizeSarSender(sender);
  EXPECT_EQ(sender, "!!!!!!!" + std::string(43, 'n'));

  // Nothing is visible under a final name before the commit.
  EXPECT_TRUE(VisibleFiles(q).empty());
  EXPECT_TRUE(CommitQueueFile(unique, "[SMS]\r\nPhoneNumber=1\r\n"));
  EXPECT_TRUE(CommitQueueFile(sar, "[SMS]\r\nPhoneNumber=2\r\n"));
  bare = PendingQueueFile();  // abandoned: leaves nothing behind
  std::vector<std::string> names = VisibleFiles(q);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(ReadFile(unique.path()), "[SMS]\r\nPhoneNumber=1\r\n");
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(q)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);

  // A segment written again replaces the earlier one.
  PendingQueueFile again = CreateSarFile(q, "a/b*c", 26, 260, 1, "req");
  ASSERT_TRUE(CommitQueueFile(again, "[SMS]\r\nPhoneNumber=3\r\n"));
  EXPECT_EQ(ReadFile(q + "SAR-GWa!b!c-1a-4-1.req"), "[SMS]\r\nPhoneNumber=3\r\n");
}

TEST_F(QueueFileTest, ATakenNameIsPassedOverAndNeverReplaced) {
  const unsigned char stored[4] = {0x00, 0x10, 0x00, 0x00};  // first id 000013E8
  WriteFile(home_ / "UID.DAT", std::string(reinterpret_cast<const char*>(stored), 4));
  std::string q = home_.dir();
  WriteFile(q + "000013E8.req", "dropped in by hand");
  PendingQueueFile file = CreateUniqueQueueFile(q, "req");
  ASSERT_TRUE(file.valid());
  EXPECT_EQ(file.MessageId(), "000013E9");

  // A name taken between reservation and commit fails the commit instead of replacing it.
  WriteFile(file.path(), "someone else");
  EXPECT_FALSE(CommitQueueFile(file, "[SMS]\r\n"));
  EXPECT_EQ(ReadFile(q + "000013E9.req"), "someone else");
  EXPECT_EQ(ReadFile(q + "000013E8.req"), "dropped in by hand");
}

// Names looked at ahead for a writer's next files: one taken at the look is passed over, the
// next files take the ones found free in order, one dropped in after the look still fails the
// commit rather than being replaced, and another folder does not use them. The looks are
// trusted for a short while only, so the ids are checked only when the steps were quick.
TEST_F(QueueFileTest, NamesLookedAtAheadAreTakenInOrderAndNeverReplaceAFile) {
  const unsigned char stored[4] = {0x00, 0x10, 0x00, 0x00};  // first id 000013E8
  WriteFile(home_ / "UID.DAT", std::string(reinterpret_cast<const char*>(stored), 4));
  const std::string q = home_.dir();
  PendingQueueFile first = CreateUniqueQueueFile(q, "req");
  ASSERT_TRUE(first.valid());
  EXPECT_EQ(first.MessageId(), "000013E8");
  WriteFile(q + "000013E9.req", "dropped in by hand");
  const auto looked = std::chrono::steady_clock::now();
  CheckUniqueNamesAhead(3);  // 13E9 is taken: 13EA, 13EB and 13EC

  PendingQueueFile second = CreateUniqueQueueFile(q, "req");
  WriteFile(q + "000013EB.req", "someone else");
  PendingQueueFile third = CreateUniqueQueueFile(q, "req");
  PendingQueueFile other = CreateUniqueQueueFile(q + "other/", "req");
  PendingQueueFile back = CreateUniqueQueueFile(q, "req");
  const bool quick = std::chrono::steady_clock::now() - looked < std::chrono::milliseconds(40);
  ASSERT_TRUE(second.valid() && third.valid() && other.valid() && back.valid());
  if (quick) {
    EXPECT_EQ(second.MessageId(), "000013EA");
    EXPECT_EQ(third.MessageId(), "000013EB");
    // 13EC was looked at for the first folder only.
    EXPECT_EQ(other.MessageId(), "000013ED");
    EXPECT_EQ(back.MessageId(), "000013EE");
  }
  EXPECT_TRUE(CommitQueueFile(second, "[SMS]\r\n"));
  EXPECT_EQ(CommitQueueFile(third, "[SMS]\r\n"), third.MessageId() != "000013EB");
  EXPECT_EQ(ReadFile(q + "000013EB.req"), "someone else");
  EXPECT_EQ(ReadFile(q + "000013E9.req"), "dropped in by hand");
}

// Fixed names: a free one is taken, a taken one refused at creation or at the commit (the file
// there kept), a replacing one replaces only once complete; nothing shows before the commit.
TEST_F(QueueFileTest, NamedFilesTakeAFreeNameOrReplaceWhenAsked) {
  const std::string q = home_ / "Q/####0001/";  // missing directories are created
  int error = -1;
  PendingQueueFile fresh = CreateNamedQueueFile(q + "SAR-44-1a-2-1.req", false, &error);
  ASSERT_TRUE(fresh.valid());
  EXPECT_EQ(error, 0);
  EXPECT_EQ(fresh.path(), q + "SAR-44-1a-2-1.req");
  EXPECT_EQ(fresh.MessageId(), "SAR-44-1a-2-1");
  EXPECT_TRUE(VisibleFiles(q).empty());
  ASSERT_TRUE(CommitQueueFile(fresh, "[SMS]\r\nPhoneNumber=1\r\n"));

  PendingQueueFile taken = CreateNamedQueueFile(q + "SAR-44-1a-2-1.req", false, &error);
  EXPECT_FALSE(taken.valid());
  EXPECT_EQ(error, EEXIST);

  PendingQueueFile raced = CreateNamedQueueFile(q + "A2.req", false, &error);
  ASSERT_TRUE(raced.valid());
  WriteFile(q + "A2.req", "someone else");
  EXPECT_FALSE(CommitQueueFile(raced, "[SMS]\r\n"));
  EXPECT_EQ(ReadFile(q + "A2.req"), "someone else");

  PendingQueueFile too_long = CreateNamedQueueFile(q + std::string(300, 'x'), false, &error);
  EXPECT_FALSE(too_long.valid());
  EXPECT_EQ(error, ENAMETOOLONG);

  WriteFile(q + "A3.ERR", std::string(500, 'x'));
  PendingQueueFile copy = CreateNamedQueueFile(q + "A3.ERR", true, &error);
  ASSERT_TRUE(copy.valid());
  ASSERT_EQ(::write(copy.fd(), "[SMS]\r\n", 7), 7);  // streamed by the writer
  EXPECT_EQ(ReadFile(q + "A3.ERR"), std::string(500, 'x'));
  EXPECT_TRUE(CommitQueueFile(copy));
  EXPECT_EQ(ReadFile(q + "A3.ERR"), "[SMS]\r\n");

  std::vector<std::string> names = VisibleFiles(q);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A2.req", "A3.ERR", "SAR-44-1a-2-1.req"}));
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(q)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 3u);  // no hidden file left behind
}

TEST_F(QueueFileTest, EverySyncModeCommitsWholeFiles) {
  std::string q = home_ / "Q/";
  for (QueueSyncMode mode :
       {QueueSyncMode::kJournal, QueueSyncMode::kGroupSyncfs, QueueSyncMode::kGroupFdatasync,
        QueueSyncMode::kPerFileFsync, QueueSyncMode::kNone}) {
    SetQueueSyncMode(mode);
    PendingQueueFile f = CreateUniqueQueueFile(q, "req");
    ASSERT_TRUE(f.valid());
    // Streamed part through the descriptor, the rest given to the commit.
    ASSERT_EQ(::write(f.fd(), "[SMS]\r\n", 7), 7);
    ASSERT_TRUE(CommitQueueFile(f, "PhoneNumber=9\r\n"));
    EXPECT_FALSE(f.valid());
    EXPECT_EQ(ReadFile(f.path()), "[SMS]\r\nPhoneNumber=9\r\n");
  }
  SetQueueSyncMode(QueueSyncMode::kJournal);
}

std::string MessageText(int writer, int n) {
  std::string content = "[SMS]\r\n";
  AppendQueueFileLine(content, "PhoneNumber", "+44" + std::to_string(writer * 100000 + n));
  AppendQueueFileLine(content, "Sender", "writer" + std::to_string(writer));
  // Big enough that a torn write would show.
  AppendQueueFileTextLine(content, "Data", std::string(600 + n % 700, 'a' + n % 26) + "\r\nend");
  AppendQueueFileLine(content, "SMSCRoute", "complete");
  return content;
}

// A file is complete when it parses back to what its writer wrote.
bool IsComplete(const std::string& path) {
  platform::UniqueFd fd = platform::ClaimQueueFile(path);
  if (!fd.valid()) return false;
  SMSMessageRecord r;
  LoadSMSMessage(fd.get(), r);
  if (r.smsc_route != "complete" || r.sender.rfind("writer", 0) != 0) return false;
  int writer = std::stoi(r.sender.substr(6));
  int n = std::stoi(r.recipient.substr(3)) - writer * 100000;
  SMSMessageRecord expected;
  LoadSMSMessageFromText(MessageText(writer, n), expected);
  return r.data == expected.data;
}

TEST_F(QueueFileTest, TenThousandFilesFromEightThreadsAreDistinctAndComplete) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1250;
  std::string q = home_ / "Q/";
  std::vector<std::vector<std::string>> names(kThreads);
  std::atomic<int> failures{0};
  QueueCommitStats before = GetQueueCommitStats();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kPerThread; ++n) {
        PendingQueueFile f = CreateUniqueQueueFile(q, "req");
        if (!f.valid() || !CommitQueueFile(f, MessageText(t, n))) {
          ++failures;
          continue;
        }
        names[t].push_back(f.path());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> all;
  for (const auto& v : names) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<std::string> visible = VisibleFiles(q);
  EXPECT_EQ(visible.size(), all.size());
  int incomplete = 0;
  for (const std::string& path : all) incomplete += IsComplete(path) ? 0 : 1;
  EXPECT_EQ(incomplete, 0);
  QueueCommitStats after = GetQueueCommitStats();
  // Writers shared syncs: fewer batches than files.
  EXPECT_LT(after.batches - before.batches, after.files - before.files);
}

TEST_F(QueueFileTest, KillDuringWritingLeavesNoPartialFileUnderAFinalName) {
  std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0;; ++n) {
          PendingQueueFile f = CreateUniqueQueueFile(q, "req");
          // Written in pieces, so a kill can land between them.
          std::string text = MessageText(t, n % 100000);
          for (size_t at = 0; at < text.size(); at += 97) {
            if (::write(f.fd(), text.data() + at, std::min<size_t>(97, text.size() - at)) < 0)
              _exit(2);
          }
          if (!CommitQueueFile(f)) _exit(3);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    _exit(0);
  }
  bool ran = WaitFor([&] { return VisibleFiles(q).size() >= 400; });
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(ran);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> visible = VisibleFiles(q);
  ASSERT_GE(visible.size(), 400u);
  int incomplete = 0;
  for (const std::string& name : visible) incomplete += IsComplete(q + name) ? 0 : 1;
  EXPECT_EQ(incomplete, 0);
}

// A child commits files (telling the parent which were acknowledged), consumes one, and dies at
// one step of the next commit. With the process crash alone every acknowledged file is there
// and the consumed one stays gone; with a power loss on top (every name since the last
// checkpoint lost, the marker too) the next start rebuilds every acknowledged file whole.
TEST_F(QueueFileTest, EveryAcknowledgedFileSurvivesACrashAtEachCommitStep) {
  using queue_journal::CrashPoint;
  const CrashPoint points[] = {CrashPoint::kFileWritten, CrashPoint::kJournalWritten,
                               CrashPoint::kJournalSynced, CrashPoint::kFilesPlaced,
                               CrashPoint::kMarkerMoved};
  auto content_of = [](const std::string& name) {
    return "[SMS]\r\nPhoneNumber=" + name + "\r\nData=whole\r\n";
  };
  int case_number = 0;
  // The consumed file deleted, or kept as a spare inode for later files.
  for (bool recycled : {false, true})
    for (bool power_loss : {false, true}) {
      for (CrashPoint point : points) {
        SCOPED_TRACE(testing::Message() << "step " << int(point) << " power loss " << power_loss
                                        << " recycled " << recycled);
        const std::string q = home_ / ("Q" + std::to_string(case_number++)) + "/";
        ASSERT_TRUE(platform::MakeDirectories(q));
        int acks[2];
        ASSERT_EQ(::pipe(acks), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          ::close(acks[0]);
          queue_journal::SetCheckpointIntervalForTests(3600 * 1000);
          auto commit = [&](bool tell) {
            PendingQueueFile f = CreateUniqueQueueFile(q, "req");
            const std::string name = platform::BaseNameOf(f.path());
            if (!CommitQueueFile(f, content_of(name))) _exit(3);
            if (tell && ::write(acks[1], (name + "\n").data(), name.size() + 1) < 0) _exit(4);
            return name;
          };
          const std::string consumed = commit(false);
          if (recycled) {
            platform::UniqueFd claimed = platform::ClaimQueueFile(q + consumed);
            if (!RecycleSentQueueFile(q + consumed, claimed)) _exit(5);
          } else {
            ::unlink((q + consumed).c_str());
          }
          if (::write(acks[1], ("-" + consumed + "\n").data(), consumed.size() + 2) < 0) _exit(4);
          for (int n = 0; n < 5; ++n) commit(true);
          queue_journal::SetCrashPointForTests(point);
          commit(true);
          _exit(0);
        }
        ::close(acks[1]);
        std::string told;
        char buf[512];
        for (ssize_t n; (n = ::read(acks[0], buf, sizeof buf)) > 0;) told.append(buf, size_t(n));
        ::close(acks[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 86);
        std::vector<std::string> acknowledged;
        std::string consumed;
        for (size_t at = 0, end; (end = told.find('\n', at)) != std::string::npos; at = end + 1) {
          std::string line = told.substr(at, end - at);
          if (line[0] == '-')
            consumed = line.substr(1);
          else
            acknowledged.push_back(line);
        }
        ASSERT_EQ(acknowledged.size(), 5u);
        if (power_loss) {
          for (const std::string& name : VisibleFiles(q)) ::unlink((q + name).c_str());
          for (const platform::DirEntry& e : platform::ListDirectory(home_.path(), "*.M*"))
            ::unlink((home_ / e.name).c_str());
        }
        RecoverQueueJournals();
        for (const std::string& name : acknowledged)
          EXPECT_EQ(ReadFile(q + name), content_of(name));
        if (!power_loss) {
          EXPECT_FALSE(Exists(q + consumed)) << "a consumed file came back";
        }
        // Whatever else is visible is whole: the file of the commit that died, or (after the power
        // loss) the consumed one again, a duplicate and never a part.
        for (const std::string& name : VisibleFiles(q))
          EXPECT_EQ(ReadFile(q + name), content_of(name));
      }
    }
}

std::vector<std::string> ReadLines(int fd);

// The same with eight writers committing at once, so the crash meets a batch of many files,
// its writers being woken and the next batch gathering: every acknowledged file is whole after
// it, with checkpoints as often as the flusher makes them (a kill) or none (a power loss, which
// takes every name since the last one).
TEST_F(QueueFileTest, EveryAcknowledgedFileSurvivesACrashAmongManyWriters) {
  using queue_journal::CrashPoint;
  auto content_of = [](const std::string& name) {
    return "[SMS]\r\nPhoneNumber=" + name + "\r\nData=whole\r\n";
  };
  int case_number = 0;
  for (bool power_loss : {false, true})
    for (CrashPoint point : {CrashPoint::kFileWritten, CrashPoint::kJournalSynced,
                             CrashPoint::kFilesPlaced, CrashPoint::kMarkerMoved}) {
      SCOPED_TRACE(testing::Message() << "step " << int(point) << " power loss " << power_loss);
      const std::string q = home_ / ("O" + std::to_string(case_number++)) + "/";
      ASSERT_TRUE(platform::MakeDirectories(q));
      int acks[2];
      ASSERT_EQ(::pipe(acks), 0);
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(acks[0]);
        // A power loss takes every name since the last checkpoint: none is made then.
        queue_journal::SetCheckpointIntervalForTests(power_loss ? 3600 * 1000 : 0);
        std::atomic<int> committed{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < 8; ++t)
          writers.emplace_back([&] {
            for (;;) {
              PendingQueueFile f = CreateUniqueQueueFile(q, "req");
              const std::string name = platform::BaseNameOf(f.path()) + "\n";
              if (!CommitQueueFile(f, content_of(name.substr(0, name.size() - 1)))) _exit(3);
              // One write each, whole in the pipe.
              if (::write(acks[1], name.data(), name.size()) < 0) _exit(4);
              if (++committed == 300) queue_journal::SetCrashPointForTests(point);
            }
          });
        for (std::thread& w : writers) w.join();
        _exit(0);
      }
      ::close(acks[1]);
      const std::vector<std::string> acknowledged = ReadLines(acks[0]);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 86);
      ASSERT_GE(acknowledged.size(), 300u);
      if (power_loss) {
        for (const std::string& name : VisibleFiles(q)) ::unlink((q + name).c_str());
        for (const platform::DirEntry& e : platform::ListDirectory(home_.path(), "*.M*"))
          ::unlink((home_ / e.name).c_str());
      }
      RecoverQueueJournals();
      size_t missing = 0;
      for (const std::string& name : acknowledged)
        if (ReadFile(q + name) != content_of(name)) ++missing;
      EXPECT_EQ(missing, 0u) << "of " << acknowledged.size();
      for (const std::string& name : VisibleFiles(q))
        EXPECT_EQ(ReadFile(q + name), content_of(name));
    }
}

// The lines a child wrote into a pipe, read to its end; the read end is closed.
std::vector<std::string> ReadLines(int fd) {
  std::string told;
  char buf[1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) told.append(buf, size_t(n));
  ::close(fd);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = told.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(told.substr(at, end - at));
  return lines;
}

// The pool name the file being written has (its descriptor still names the pool's folder, not
// a queue folder), when it came from the pool; empty otherwise.
std::string PoolNameOf(const PendingQueueFile& f) {
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(f.fd());
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  const std::string target = n > 0 ? std::string(link, size_t(n)) : std::string();
  return target.find("/.queue-pool-") != std::string::npos ? target : std::string();
}

bool FromPool(const PendingQueueFile& f) {
  return !PoolNameOf(f).empty();
}

// Waits until each path is its file's only name (the pool's thread removes the pool's names).
bool EachSoonHasOneName(const std::vector<std::string>& paths) {
  return WaitFor([&] {
    for (const std::string& path : paths) {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || st.st_nlink != 1) return false;
    }
    return true;
  });
}

// Runs body in a child process with a fresh flusher, journal and pool of its own (they belong
// to the first data root a process commits in); the child's exit code.
int RunInChild(const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The content the replay tests commit under a name.
std::string WholeContentOf(const std::string& name) {
  return "[SMS]\r\nPhoneNumber=" + name + "\r\nData=whole\r\n";
}

// In a child of its own: count files committed to q with content_of, the journal's write of the
// one at failing_write (if any) failing, then then(names) in the child. Their names in commit
// order; empty when the child failed.
std::vector<std::string> CommitInChild(
    const std::string& q, int count,
    const std::function<std::string(const std::string&)>& content_of = WholeContentOf,
    int failing_write = -1,
    const std::function<void(const std::vector<std::string>&)>& then = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const int code = RunInChild([&]() -> int {
    ::close(fds[0]);
    queue_journal::SetCheckpointIntervalForTests(3600 * 1000);
    std::vector<std::string> names;
    for (int n = 0; n < count; ++n) {
      if (n == failing_write) queue_journal::FailNextJournalWriteForTests();
      PendingQueueFile f = CreateUniqueQueueFile(q, "req");
      const std::string name = platform::BaseNameOf(f.path());
      if (!CommitQueueFile(f, content_of(name))) return 20 + n;
      names.push_back(name);
    }
    if (then) then(names);
    std::string told;
    for (const std::string& name : names) told += name + "\n";
    if (::write(fds[1], told.data(), told.size()) < 0) return 30;
    return 0;
  });
  ::close(fds[1]);
  std::vector<std::string> names = ReadLines(fds[0]);
  if (code != 0) return {};
  return names;
}

// In a child of its own: three files committed to q, the first then sent and gone, and with
// clean_stop the journal emptied as a clean stop does. The names in commit order; empty when the
// child failed.
std::vector<std::string> CommitThreeAndSendTheFirst(
    const std::string& q, bool clean_stop,
    const std::function<std::string(const std::string&)>& content_of) {
  return CommitInChild(q, 3, content_of, -1, [&](const std::vector<std::string>& names) {
    ::unlink((q + names.front()).c_str());
    if (clean_stop) CheckpointQueueJournal();
  });
}

// A power loss on a file system that orders no metadata writes (ext4 without a journal) can
// keep the marker's move and lose the queue names before it. The next system start tells that
// case by its new start id and rebuilds every missing file; after a crash of the process alone
// the marker holds, and a file consumed before it stays gone.
TEST_F(QueueFileTest, AfterANewSystemStartEveryMissingFileOfTheJournalComesBack) {
  auto content_of = [](const std::string& name) {
    return "[SMS]\r\nPhoneNumber=" + name + "\r\nData=whole\r\n";
  };
  int case_number = 0;
  for (bool new_start : {false, true}) {
    SCOPED_TRACE(new_start ? "new system start" : "same system start");
    const std::string q = home_ / ("Q" + std::to_string(case_number++)) + "/";
    ASSERT_TRUE(platform::MakeDirectories(q));
    const std::vector<std::string> names = CommitThreeAndSendTheFirst(q, false, content_of);
    ASSERT_EQ(names.size(), 3u);
    ASSERT_FALSE(platform::ListDirectory(home_.path(), "*.M*").empty());
    if (new_start) {
      // The queue folder's names never reached the disk; the marker's move did.
      for (const std::string& name : VisibleFiles(q)) ::unlink((q + name).c_str());
      queue_journal::SetBootIdForTests("another system start");
    }
    RecoverQueueJournals();
    queue_journal::SetBootIdForTests("");
    for (size_t n = 1; n < names.size(); ++n)
      EXPECT_EQ(ReadFile(q + names[n]), content_of(names[n]));
    if (new_start)
      EXPECT_EQ(ReadFile(q + names[0]), content_of(names[0])) << "sent again, never lost";
    else
      EXPECT_FALSE(Exists(q + names[0])) << "a consumed file came back";
  }
}

// Files are spread over the process's journals, but every commit of a name that is written
// over (a segment's) goes to one of them: after a power cut the replay brings back its last
// content, not an earlier one from another journal, and the unique files between them too.
TEST_F(QueueFileTest, ASegmentWrittenAgainComesBackWithItsLastContentAfterAPowerCut) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const std::string segment = q + "SAR-4477009-1a-2-1.req";
  auto segment_text = [](int round) {
    return "[SMS]\r\nData=round " + std::to_string(round) + "\r\n";
  };
  const std::vector<std::string> names =
      CommitInChild(q, 6, WholeContentOf, -1, [&](const std::vector<std::string>&) {
        for (int round = 0; round < 3; ++round) {
          PendingQueueFile sar = CreateSarFile(q, "4477009", 0x1a, 2, 1, "req");
          if (!sar.valid() || sar.path() != segment || !CommitQueueFile(sar, segment_text(round)))
            ::_exit(40);
          // Two between, so the segment's commits would fall to each journal in turn.
          for (int n = 0; n < 2; ++n) {
            PendingQueueFile other = CreateUniqueQueueFile(q, "req");
            if (!CommitQueueFile(other, WholeContentOf(platform::BaseNameOf(other.path()))))
              ::_exit(41);
          }
        }
      });
  ASSERT_EQ(names.size(), 6u);
  ASSERT_FALSE(platform::ListDirectory(home_.path(), "QUEUE-JOURNAL-1.DAT").empty());
  // The power cut took every name of the queue folder.
  const std::vector<std::string> committed = VisibleFiles(q);
  ASSERT_EQ(committed.size(), 13u);
  for (const std::string& name : committed) ::unlink((q + name).c_str());
  queue_journal::SetBootIdForTests("another system start");
  RecoverQueueJournals();
  queue_journal::SetBootIdForTests("");
  EXPECT_EQ(ReadFile(segment), segment_text(2));
  for (const std::string& name : committed) {
    if (q + name == segment) continue;
    EXPECT_EQ(ReadFile(q + name), WholeContentOf(name)) << name;
  }
}

// A service opens its journals at its start: they are written out whole before the first
// commit, which then finds them ready, and the pool makes its first spares, one of which the
// first file takes.
TEST_F(QueueFileTest, JournalsOpenedAtTheStartAreReadyBeforeTheFirstCommit) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  // In a child: a process's journals belong to the first data root it commits in, which an
  // earlier test of this process may have taken.
  const int code = RunInChild([&]() -> int {
    OpenQueueJournals();
    OpenQueueJournals();  // a second call changes nothing
    for (const char* name :
         {"QUEUE-JOURNAL-0.DAT", "QUEUE-JOURNAL-1.DAT", "QUEUE-JOURNAL-2.DAT"}) {
      const platform::FileInfo info = platform::StatPath(home_ / name);
      if (!info.exists) return 10;
      if (info.size != 16u << 20) return 11;
    }
    if (!VisibleFiles(q).empty()) return 12;
    // The pool makes its first spares meanwhile: once they are synced, the first file takes one.
    if (!WaitFor([] { return queue_pool::GetStats().syncs > 0; })) return 15;
    PendingQueueFile file = CreateUniqueQueueFile(q, "req");
    if (!FromPool(file)) return 16;
    if (!CommitQueueFile(file, "[SMS]\r\nPhoneNumber=4477\r\n")) return 13;
    return ReadFile(file.path()) == "[SMS]\r\nPhoneNumber=4477\r\n" ? 0 : 14;
  });
  EXPECT_EQ(code, 0);
}

// A file made on a spare the pool made earlier is as old as its commit, not as its inode: the
// retry-age check, the purges and the lists judge it by that. A retry's rewrite in place keeps
// the first time; an empty file has one too.
TEST_F(QueueFileTest, AFileOnAnOlderSpareIsAsOldAsItsCommit) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const int code = RunInChild([&]() -> int {
    OpenQueueJournals();
    if (!WaitFor([] { return queue_pool::GetStats().syncs > 0; })) return 10;
    const time_t spares_made = time(nullptr);
    if (!WaitFor([&] { return time(nullptr) >= spares_made + 2; })) return 11;
    for (const std::string content : {"[SMS]\r\nPhoneNumber=4477\r\n", ""}) {
      PendingQueueFile file = CreateUniqueQueueFile(q, "req");
      if (!FromPool(file)) return 12;
      const time_t before = time(nullptr);
      if (!CommitQueueFile(file, content)) return 13;
      platform::UniqueFd fd(::open(file.path().c_str(), O_RDWR | O_CLOEXEC));
      if (!fd) return 14;
      // Only a file system that keeps birth times shows the spare's age.
      if (platform::StatFd(fd.get()).birth_time_ns / 1000000000LL >= before) return 99;
      const time_t queued = GetQueueFileFirstQueuedTime(fd.get());
      if (queued < before) return 15;
      if (content.empty()) continue;
      if (!WaitFor([&] { return time(nullptr) > queued; })) return 16;
      if (!WriteRetryDetail(fd.get(), 1, "busy", "SMPP - x")) return 17;
      if (GetQueueFileFirstQueuedTime(fd.get()) != queued) return 18;
    }
    return 0;
  });
  if (code == 99) GTEST_SKIP() << "no birth times on this file system";
  EXPECT_EQ(code, 0);
}

// A clean stop empties the journal: a file sent before it does not come back after a new
// system start.
TEST_F(QueueFileTest, ACleanStopLeavesNothingToRebuildAfterANewSystemStart) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const std::vector<std::string> names = CommitThreeAndSendTheFirst(
      q, true, [](const std::string& name) { return "[SMS]\r\nPhoneNumber=" + name + "\r\n"; });
  ASSERT_EQ(names.size(), 3u);
  queue_journal::SetBootIdForTests("another system start");
  EXPECT_EQ(RecoverQueueJournals(), 0u);
  queue_journal::SetBootIdForTests("");
  EXPECT_FALSE(Exists(q + names[0])) << "a file sent before the stop came back";
  EXPECT_TRUE(Exists(q + names[1]));
  EXPECT_TRUE(Exists(q + names[2]));
}

// A sent file's inode comes back as a later queue file: the sent name is gone at once, the new
// file holds its own bytes only (none of the longer earlier message), and nothing of the pool
// shows in the queue. Unique and segment files both take spares.
TEST_F(QueueFileTest, SentFilesAreRecycledIntoNewQueueFilesWhole) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const int code = RunInChild([&]() -> int {
    const std::string old_content =
        "[SMS]\r\nPhoneNumber=1\r\nData=" + std::string(3000, 'x') + "\r\n";
    PendingQueueFile sent = CreateUniqueQueueFile(q, "req");
    const std::string sent_path = sent.path();
    if (!CommitQueueFile(sent, old_content)) return 10;
    platform::UniqueFd claimed = platform::ClaimQueueFile(sent_path);
    struct stat st;
    if (!claimed || ::fstat(claimed.get(), &st) != 0) return 11;
    const ino_t sent_inode = st.st_ino;
    if (!RecycleSentQueueFile(sent_path, claimed) || claimed.valid()) return 12;
    if (Exists(sent_path)) return 13;
    // The spares made at the start go first; the recycled inode follows once its move is synced.
    for (int n = 0; n < 4000; ++n) {
      const bool segment = n % 2 == 1;
      PendingQueueFile f =
          segment ? CreateSarFile(q, "4477", n, 2, 1, "req") : CreateUniqueQueueFile(q, "req");
      const std::string path = f.path();
      const std::string content = "[SMS]\r\nPhoneNumber=" + std::to_string(n) + "\r\n";
      if (!CommitQueueFile(f, content)) return 14;
      if (ReadFile(path) != content) return 15;
      if (::stat(path.c_str(), &st) != 0) return 16;
      if (st.st_ino == sent_inode) return queue_pool::GetStats().taken > 0 ? 0 : 17;
      ::unlink(path.c_str());
    }
    return 18;
  });
  EXPECT_EQ(code, 0);
  for (const std::string& name : VisibleFiles(q)) EXPECT_EQ(name.find("pool"), std::string::npos);
}

// The text of the new copy CommitClaimAndCopy puts at a sent file's name.
constexpr char kLaterCopy[] = "[SMS]\r\nPhoneNumber=1\r\nData=later\r\n";

// Commits a file in q (a segment, or a unique file), claims it as its sender does, and with
// later_copy commits a new copy of the segment under its name. 0, or the code of the failed step.
int CommitClaimAndCopy(const std::string& q, bool segment, bool later_copy, std::string& path,
                       platform::UniqueFd& claimed) {
  PendingQueueFile sent =
      segment ? CreateSarFile(q, "+4478", 0x2b, 2, 1, "req") : CreateUniqueQueueFile(q, "req");
  path = sent.path();
  if (!CommitQueueFile(sent, "[SMS]\r\nPhoneNumber=1\r\nData=sent\r\n")) return 10;
  claimed = platform::ClaimQueueFile(path);
  if (!claimed) return 11;
  if (!later_copy) return 0;
  PendingQueueFile later = CreateSarFile(q, "+4478", 0x2b, 2, 1, "req");
  return CommitQueueFile(later, kLaterCopy) ? 0 : 12;
}

// A sent segment whose name a new copy took after the sender's last look: handing the sent one
// to the pool leaves the new copy in the queue, whole, and nothing of it in the pool.
TEST_F(QueueFileTest, RecyclingASentFileLeavesALaterFileOfItsNameInTheQueue) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const int code = RunInChild([&]() -> int {
    std::string path;
    platform::UniqueFd claimed;
    if (const int failed = CommitClaimAndCopy(q, true, true, path, claimed)) return failed;
    if (!RecycleSentQueueFile(path, claimed) || claimed.valid()) return 13;
    return ReadFile(path) == kLaterCopy ? 0 : 14;
  });
  EXPECT_EQ(code, 0);
  for (const std::string& name : VisibleFiles(q)) EXPECT_EQ(name.find("pool"), std::string::npos);
}

// Where a sent file cannot be recycled it is deleted by name. A segment's name may meanwhile
// show a later copy, which stays whole; nothing is left under a hidden name either way.
TEST_F(QueueFileTest, DeletingASentFileLeavesALaterFileOfItsNameInTheQueue) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  struct Case {
    const char* what;
    bool segment;
    bool later_copy;
  } cases[] = {
      {"unique file", false, false},
      {"segment, alone", true, false},
      {"segment, a later copy committed after the claim", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int code = RunInChild([&]() -> int {
      std::string path;
      platform::UniqueFd claimed;
      if (const int failed = CommitClaimAndCopy(q, c.segment, c.later_copy, path, claimed))
        return failed;
      if (!DeleteSentQueueFile(path, claimed.get())) return 13;
      if (c.later_copy) return ReadFile(path) == kLaterCopy ? 0 : 14;
      return Exists(path) ? 15 : 0;
    });
    EXPECT_EQ(code, 0);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(q))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(left.size(), c.later_copy ? 1u : 0u) << testing::PrintToString(left);
    for (const std::string& name : left) std::filesystem::remove(q + name);
  }
}

// A segment file is written over under its fixed name, so the mover refuses it (a later move
// could take the next file of that name): the sender keeps its claim and moves it itself.
TEST_F(QueueFileTest, SentSegmentFilesAreNotHandedOver) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const int code = RunInChild([&]() -> int {
    PendingQueueFile unique = CreateUniqueQueueFile(q, "req");
    PendingQueueFile segment = CreateSarFile(q, "+4477", 0x1a, 2, 1, "req");
    const std::string unique_path = unique.path(), segment_path = segment.path();
    if (!CommitQueueFile(unique, "[SMS]\r\nPhoneNumber=1\r\n") ||
        !CommitQueueFile(segment, "[SMS]\r\nPhoneNumber=2\r\n"))
      return 10;
    platform::UniqueFd unique_claim = platform::ClaimQueueFile(unique_path);
    platform::UniqueFd segment_claim = platform::ClaimQueueFile(segment_path);
    if (!unique_claim || !segment_claim) return 11;
    if (RecycleSentQueueFileSoon(segment_path, segment_claim) || !segment_claim.valid()) return 12;
    if (!Exists(segment_path)) return 13;
    if (!RecycleSentQueueFileSoon(unique_path, unique_claim)) return 14;
    if (!RecycleSentQueueFile(segment_path, segment_claim)) return 15;
    FinishSentQueueFileRecycling();
    return Exists(unique_path) || Exists(segment_path) ? 16 : 0;
  });
  EXPECT_EQ(code, 0);
}

// A sender hands its sent files over and goes on: each stays claimed (no one else can take it
// and send it again) until it has left the queue, the finish call returns only once all have
// left, and their inodes come back as new queue files, linked into place with no second name
// left in the pool once the pool's thread has removed it.
TEST_F(QueueFileTest, SentFilesHandedOverLeaveTheQueueClaimedAndComeBackAsNewFiles) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const int code = RunInChild([&]() -> int {
    std::vector<std::string> sent;
    std::vector<platform::UniqueFd> claims;
    std::set<ino_t> sent_inodes;
    for (int n = 0; n < 500; ++n) {
      PendingQueueFile f = CreateUniqueQueueFile(q, "req");
      const std::string path = f.path();
      if (!CommitQueueFile(f, "[SMS]\r\nPhoneNumber=" + std::to_string(n) + "\r\n")) return 10;
      platform::UniqueFd claimed = platform::ClaimQueueFile(path);
      struct stat st;
      if (!claimed || ::fstat(claimed.get(), &st) != 0) return 11;
      sent_inodes.insert(st.st_ino);
      sent.push_back(path);
      claims.push_back(std::move(claimed));
    }
    // The finish call waits for those handed over.
    for (size_t n = 0; n < 16; ++n)
      if (!RecycleSentQueueFileSoon(sent[n], claims[n]) || claims[n].valid()) return 22;
    FinishSentQueueFileRecycling();
    for (size_t n = 0; n < 16; ++n)
      if (Exists(sent[n])) return 23;
    // Only a few wait at a time (each would be sent again after a crash): a refused one keeps
    // its claim and is moved by the sender.
    // A file handed over shows as leaving (so a sender need not try to claim it) until it has
    // left; one the sender moved itself never does.
    size_t handed = 0;
    for (size_t n = 16; n < sent.size(); ++n) {
      if (RecycleSentQueueFileSoon(sent[n], claims[n])) {
        if (claims[n].valid()) return 12;
        ++handed;
        const bool leaving = queue_pool::IsLeaving(sent[n]);
        if (!leaving && Exists(sent[n])) return 24;
      } else if (!claims[n].valid() || !RecycleSentQueueFile(sent[n], claims[n])) {
        return 12;
      } else if (queue_pool::IsLeaving(sent[n])) {
        return 25;
      }
      if (platform::ClaimQueueFile(sent[n])) return 13;  // gone or still claimed, never free
    }
    if (handed == 0) return 21;
    FinishSentQueueFileRecycling();
    for (const std::string& path : sent)
      if (Exists(path) || queue_pool::IsLeaving(path)) return 14;
    if (!VisibleFiles(q).empty()) return 15;
    std::vector<std::string> made;
    bool reused = false;
    for (int n = 0; n < 4000 && !reused; ++n) {
      PendingQueueFile f = CreateUniqueQueueFile(q, "req");
      const std::string path = f.path();
      const std::string content = "[SMS]\r\nPhoneNumber=" + std::to_string(n) + "\r\n";
      if (!CommitQueueFile(f, content)) return 16;
      if (ReadFile(path) != content) return 17;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) return 18;
      reused = sent_inodes.count(st.st_ino) > 0;
      made.push_back(path);
    }
    if (!reused) return 19;
    // Every committed file ends with its queue name as its only name.
    return EachSoonHasOneName(made) ? 0 : 20;
  });
  EXPECT_EQ(code, 0);
}

// Commits n files with the given text in q and claims each as its sender does. False on any
// failure.
bool CommitAndClaim(const std::string& q, const std::string& data, size_t n,
                    std::vector<std::string>& paths, std::vector<platform::UniqueFd>& claims) {
  for (size_t i = 0; i < n; ++i) {
    PendingQueueFile f = CreateUniqueQueueFile(q, "req");
    const std::string path = f.path();
    if (!CommitQueueFile(
            f, "[SMS]\r\nPhoneNumber=447700900" + std::to_string(i) + "\r\nData=" + data + "\r\n"))
      return false;
    platform::UniqueFd claimed = platform::ClaimQueueFile(path);
    if (!claimed) return false;
    paths.push_back(path);
    claims.push_back(std::move(claimed));
  }
  return true;
}

// A mover that gets no time (a busy machine) does not keep sent files in their queue, where a
// kill would have them sent again: past a few milliseconds the sender moves them itself, at
// its next hand-over or at its look between files.
TEST_F(QueueFileTest, SentFilesTheMoverLeavesWaitingAreMovedByTheSender) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const int code = RunInChild([&]() -> int {
    std::vector<std::string> sent;
    std::vector<platform::UniqueFd> claims;
    if (!CommitAndClaim(q, "x", 3, sent, claims)) return 10;
    queue_pool::PauseMoverForTests(true);
    if (!RecycleSentQueueFileSoon(sent[0], claims[0])) return 11;
    const auto handed = std::chrono::steady_clock::now();
    // At its look between files, once the wait is past.
    if (!WaitFor(
            [&] {
              queue_pool::MoveOverdue();
              return !Exists(sent[0]);
            },
            std::chrono::seconds(5)))
      return 12;
    if (std::chrono::steady_clock::now() - handed < std::chrono::milliseconds(2)) return 13;
    if (queue_pool::IsLeaving(sent[0])) return 14;
    // At its next hand-over: the waiting file and its own go at once.
    if (!RecycleSentQueueFileSoon(sent[1], claims[1])) return 15;
    const auto second = std::chrono::steady_clock::now();
    WaitFor(
        [&] { return std::chrono::steady_clock::now() - second > std::chrono::milliseconds(3); },
        std::chrono::seconds(1));
    if (!Exists(sent[1])) return 16;  // the mover is held back, nothing else moved it
    if (!RecycleSentQueueFileSoon(sent[2], claims[2])) return 17;
    if (Exists(sent[1]) || Exists(sent[2])) return 18;
    queue_pool::PauseMoverForTests(false);
    FinishSentQueueFileRecycling();
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// A sent file's message (recipient and text) is not readable in the pool, however it left its
// queue: moved at once, handed to the mover, or as a spare whose commit failed.
TEST_F(QueueFileTest, SentFilesKeepNoneOfTheirMessageInThePool) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const std::string text = "delivered-secret-text";
  const int code = RunInChild([&]() -> int {
    std::vector<std::string> sent;
    std::vector<platform::UniqueFd> claims;
    if (!CommitAndClaim(q, text, 8, sent, claims)) return 10;
    for (size_t n = 0; n < sent.size(); ++n) {
      const bool moved = n % 2 == 0 ? RecycleSentQueueFile(sent[n], claims[n])
                                    : RecycleSentQueueFileSoon(sent[n], claims[n]);
      if (!moved) return 11;
    }
    FinishSentQueueFileRecycling();
    size_t pooled = 0;
    for (const auto& dir : std::filesystem::directory_iterator(home_.path())) {
      if (dir.path().filename().string().rfind(".queue-pool-", 0) != 0) continue;
      for (const auto& file : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (!file.is_regular_file()) continue;
        ++pooled;
        const std::string content = ReadFile(file.path().string());
        if (content.find(text) != std::string::npos || content.find("4477009") != std::string::npos)
          return 12;
      }
    }
    return pooled >= sent.size() ? 0 : 13;
  });
  EXPECT_EQ(code, 0);
}

// The pool's files are spread over folders of its own: what a run left in any of them (a kill,
// or files of an older layout beside them) is removed, by the next process that takes the slot
// and by the recovery of a slot no process holds alike, so no stale spare is ever handed out.
TEST_F(QueueFileTest, WhatARunLeftInThePoolsFoldersIsRemoved) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const std::string pool = home_ / ".queue-pool-0/";
  auto pooled_files = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(pool, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) ++n;
    return n;
  };
  for (const std::string& sub : {std::string(), std::string("1/")}) {
    ASSERT_TRUE(platform::MakeDirectories(pool + sub));
    WriteFile(pool + sub + "00000000000000AA", "[SMS]\r\nPhoneNumber=4477009\r\n");
  }
  const int code = RunInChild([&]() -> int {
    std::vector<std::string> sent;
    std::vector<platform::UniqueFd> claims;
    if (!CommitAndClaim(q, "text", 8, sent, claims)) return 10;
    if (Exists(pool + "00000000000000AA") || Exists(pool + "1/00000000000000AA")) return 11;
    for (size_t n = 0; n < sent.size(); ++n)
      if (!RecycleSentQueueFile(sent[n], claims[n])) return 12;
    ::_exit(0);  // killed: the pool's files stay
  });
  ASSERT_EQ(code, 0);
  EXPECT_GE(pooled_files(), 8u);
  RecoverQueueJournals();
  EXPECT_EQ(pooled_files(), 0u);
}

// A file sent soon after its commit, while its spare's pool name still waits for removal, goes
// back into the pool under that name: its queue name goes and nothing else changes (one name
// left, the pool's old one). A segment, whose name writers replace, is moved into the pool as
// before, and the old pool name goes at once, so the spare never has two.
TEST_F(QueueFileTest, AFileSentWhileItsPoolNameWaitsGoesBackUnderIt) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const int code = RunInChild([&]() -> int {
    for (const bool segment : {false, true}) {
      // The first files of a new pool may be made in the queue folder: one from the pool is
      // waited for.
      std::string path;
      std::string pool_name;
      std::chrono::steady_clock::time_point committed;
      for (int n = 0; n < 2000 && pool_name.empty(); ++n) {
        PendingQueueFile f =
            segment ? CreateSarFile(q, "4477", n, 2, 1, "req") : CreateUniqueQueueFile(q, "req");
        const std::string name = PoolNameOf(f);
        path = f.path();
        if (!CommitQueueFile(f, "[SMS]\r\nPhoneNumber=1\r\n")) return 10;
        committed = std::chrono::steady_clock::now();
        if (name.empty()) {
          ::unlink(path.c_str());
          continue;
        }
        pool_name = name;
      }
      if (pool_name.empty()) return 11;
      platform::UniqueFd claimed = platform::ClaimQueueFile(path);
      struct stat st;
      if (!claimed || ::fstat(claimed.get(), &st) != 0) return 12;
      platform::UniqueFd early(::dup(claimed.get()));
      if (!RecycleSentQueueFile(path, claimed)) return 13;
      // Trusted only when quick: the name is removed a while after the commit.
      const bool quick =
          std::chrono::steady_clock::now() - committed < std::chrono::milliseconds(100);
      struct stat now;
      if (Exists(path) || ::fstat(early.get(), &now) != 0 || now.st_nlink != 1) return 14;
      if (!quick) continue;
      const bool old_name_kept = ::stat(pool_name.c_str(), &now) == 0 && now.st_ino == st.st_ino;
      if (old_name_kept == segment) return segment ? 15 : 16;
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// A sent file leaves its queue for the pool by a link and an unlink. A reader that opened it
// before the move and locks it after finds the queue's name no longer naming it, so its claim
// is refused; and a kill between the two steps leaves the file under both names, where the next
// start keeps the queue's (the file is sent again, as after a kill before the move) and empties
// the pool's.
TEST_F(QueueFileTest, ASentFileLeavesByLinkAndUnlinkAndAKillBetweenKeepsItQueued) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const std::string pool = home_ / ".queue-pool-0/";
  const int code = RunInChild([&]() -> int {
    std::vector<std::string> sent;
    std::vector<platform::UniqueFd> claims;
    if (!CommitAndClaim(q, "text", 2, sent, claims)) return 10;
    platform::UniqueFd early(::open(sent[0].c_str(), O_RDWR | O_CLOEXEC));
    if (!early) return 11;
    if (!RecycleSentQueueFileSoon(sent[0], claims[0])) return 12;
    FinishSentQueueFileRecycling();
    struct stat st;
    if (Exists(sent[0]) || ::fstat(early.get(), &st) != 0 || st.st_nlink != 1) return 13;
    if (!platform::LockFile(early.get(), true, false)) return 14;
    if (platform::PathStillNames(early.get(), sent[0])) return 15;
    // The second file as a kill between the link and the unlink leaves it.
    if (::link(sent[1].c_str(), (pool + "0/00000000000000BB").c_str()) != 0) return 16;
    ::_exit(0);
  });
  ASSERT_EQ(code, 0);
  RecoverQueueJournals();
  EXPECT_FALSE(Exists(pool + "0/00000000000000BB"));
  std::vector<std::string> queued = VisibleFiles(q);
  ASSERT_EQ(queued.size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat((q + queued[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_NE(ReadFile(q + queued[0]).find("PhoneNumber=4477009001"), std::string::npos);
}

// A queue folder removed by hand while a file for it is being written is made again by its
// commit, for a file of no name and for a spare made ahead in the pool alike (all are linked or
// moved into the folder, not created there), unique and segment files alike.
TEST_F(QueueFileTest, ARemovedQueueFolderIsMadeAgainForASpare) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const int code = RunInChild([&]() -> int {
    int spares = 0, segment_spares = 0;
    for (int n = 0; n < 400 && (spares < 3 || segment_spares < 3); ++n) {
      const bool segment = n % 2 == 1;  // written over its fixed name: moved, not linked
      PendingQueueFile f =
          segment ? CreateSarFile(q, "4477", n, 2, 1, "req") : CreateUniqueQueueFile(q, "req");
      if (!f.valid()) return 10;
      const bool spare = FromPool(f);
      // A segment file of its own is written beside its name, so it goes with the folder.
      if (spare || !segment) std::filesystem::remove_all(q);
      const std::string path = f.path();
      const std::string content = "[SMS]\r\nPhoneNumber=" + std::to_string(n) + "\r\n";
      if (!CommitQueueFile(f, content)) return 11;
      if (ReadFile(path) != content) return 12;
      if (spare)
        ++(segment ? segment_spares : spares);
      else
        ::usleep(10000);  // the pool's thread is still making them
    }
    return spares >= 3 && segment_spares >= 3 ? 0 : 13;
  });
  EXPECT_EQ(code, 0);
}

// Without the capability to link a file by its descriptor alone (a service not run as root, on
// a kernel that asks for it, or a file opened under other credentials), a file is still linked
// in, a file of no name through /proc and a spare by its pool name, in every sync mode, and a
// taken name is still refused rather than replaced.
TEST_F(QueueFileTest, FilesAreLinkedInWithoutTheCapabilityToLinkByDescriptor) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const int code = RunInChild([&]() -> int {
    // All made first, opened under the credentials the capability is then taken from: files of
    // no name while there is no journal and so no pool yet, then spares.
    SetQueueSyncMode(QueueSyncMode::kNone);
    std::vector<PendingQueueFile> files;
    for (int n = 0; n < 9; ++n) {
      files.push_back(CreateUniqueQueueFile(q, "req"));
      if (!files.back().valid() || FromPool(files.back())) return 10;
    }
    SetQueueSyncMode(QueueSyncMode::kJournal);
    OpenQueueJournals();
    if (!WaitFor([] { return queue_pool::GetStats().syncs > 0; })) return 11;
    std::vector<PendingQueueFile> spares;
    for (int n = 0; n < 2; ++n) {
      spares.push_back(CreateUniqueQueueFile(q, "req"));
      if (!FromPool(spares.back())) return 12;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (::syscall(SYS_capget, &header, caps) != 0) return 13;
    caps[CAP_DAC_READ_SEARCH / 32].effective &= ~(1u << (CAP_DAC_READ_SEARCH % 32));
    if (::syscall(SYS_capset, &header, caps) != 0) return 14;
    // A name another program took after the look: refused, the other file left as it was.
    PendingQueueFile& taken = files.back();
    const std::string taken_path = taken.path();
    if (!platform::WriteWholeFile(taken_path, "theirs", {})) return 15;
    if (CommitQueueFile(taken, "[SMS]\r\nPhoneNumber=mine\r\n")) return 16;
    if (ReadFile(taken_path) != "theirs") return 17;
    files.pop_back();
    auto commit = [&](PendingQueueFile& f, int n) {
      const std::string path = f.path();
      const std::string content = "[SMS]\r\nPhoneNumber=" + std::to_string(n) + "\r\n";
      return CommitQueueFile(f, content) && ReadFile(path) == content;
    };
    int n = 0;
    for (QueueSyncMode mode : {QueueSyncMode::kNone, QueueSyncMode::kPerFileFsync,
                               QueueSyncMode::kGroupFdatasync, QueueSyncMode::kJournal}) {
      SetQueueSyncMode(mode);
      for (int i = 0; i < 2; ++i, ++n) {
        if (!commit(files[n], n)) return 18;
      }
    }
    SetQueueSyncMode(QueueSyncMode::kNone);
    if (!commit(spares[0], n++)) return 19;
    SetQueueSyncMode(QueueSyncMode::kJournal);
    return commit(spares[1], n) ? 0 : 20;
  });
  EXPECT_EQ(code, 0);
}

// New queue files take inodes made ahead in the pool's folder: the file shows only under its
// final name once committed, whole, soon with that name as its only one, and a crash
// after its acknowledgement with the power lost on top still brings it back from the journal.
TEST_F(QueueFileTest, NewQueueFilesTakeInodesMadeAheadAndStayDurable) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int code = RunInChild([&]() -> int {
    ::close(fds[0]);
    queue_journal::SetCheckpointIntervalForTests(3600 * 1000);
    PendingQueueFile first = CreateUniqueQueueFile(q, "req");
    if (!CommitQueueFile(first, "[SMS]\r\nPhoneNumber=0\r\n")) return 10;
    int taken = 0;
    std::vector<std::string> made;
    for (int n = 1; n <= 200 && taken < 3; ++n) {
      PendingQueueFile f = CreateUniqueQueueFile(q, "req");
      if (!f.valid()) return 11;
      const bool ahead = FromPool(f);
      const std::string path = f.path();
      const std::string content = "[SMS]\r\nPhoneNumber=" + std::to_string(n) + "\r\n";
      if (!CommitQueueFile(f, content)) return 12;
      if (ReadFile(path) != content) return 13;
      if (!ahead) {
        ::usleep(10000);  // the pool's thread is still making them
        continue;
      }
      ++taken;
      made.push_back(path);
      const std::string line = path + "\n";
      if (::write(fds[1], line.data(), line.size()) < 0) return 14;
    }
    if (taken < 3) return 15;
    // The pool's name of each goes soon after: the queue name is its only one.
    if (!EachSoonHasOneName(made)) return 16;
    ::_exit(0);  // a crash: nothing flushed or closed
  });
  ::close(fds[1]);
  const std::vector<std::string> acknowledged = ReadLines(fds[0]);
  ASSERT_EQ(code, 0);
  ASSERT_EQ(acknowledged.size(), 3u);
  std::vector<std::string> contents;
  for (const std::string& path : acknowledged) contents.push_back(ReadFile(path));
  // The power loss: every name since the last checkpoint gone, the marker too.
  for (const std::string& name : VisibleFiles(q)) ::unlink((q + name).c_str());
  for (const platform::DirEntry& e : platform::ListDirectory(home_.path(), "*.M*"))
    ::unlink((home_ / e.name).c_str());
  RecoverQueueJournals();
  for (size_t n = 0; n < acknowledged.size(); ++n)
    EXPECT_EQ(ReadFile(acknowledged[n]), contents[n]);
}

// A segment file made from a spare takes a free name by a link and a taken one by replacing
// the earlier copy: either way the name shows the later bytes whole, and once the pool's
// thread has been by, the name is the file's only one.
TEST_F(QueueFileTest, SegmentFilesFromSparesTakeAFreeNameAndReplaceATakenOne) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const int code = RunInChild([&]() -> int {
    std::vector<std::string> paths;
    for (uint32_t reference = 1; reference <= 200 && paths.size() < 3; ++reference) {
      bool spares = true;
      std::string path;
      for (int copy = 0; copy < 2; ++copy) {
        PendingQueueFile f = CreateSarFile(q, "+4477", reference, 2, 1, "req");
        if (!f.valid()) return 10;
        spares = spares && FromPool(f);
        path = f.path();
        const std::string content = "[SMS]\r\nPhoneNumber=" + std::to_string(reference) +
                                    "\r\nData=copy " + std::to_string(copy) +
                                    (copy == 0 ? std::string(500, 'x') : "") + "\r\n";
        if (!CommitQueueFile(f, content)) return 11;
        if (ReadFile(path) != content) return 12;
      }
      if (spares) {
        paths.push_back(path);
      } else {
        ::usleep(10000);  // the pool's thread is still making them
      }
    }
    if (paths.size() < 3) return 13;
    return EachSoonHasOneName(paths) ? 0 : 14;
  });
  EXPECT_EQ(code, 0);
  for (const std::string& name : VisibleFiles(q)) EXPECT_EQ(name.find("pool"), std::string::npos);
}

// What the journal rebuilds of a file whose name reached the disk: a file that does not begin
// with its record (short, empty, or still holding an earlier message's bytes, as a recycled
// inode can after a power loss) is written again; one that begins with it and has had its
// retry block added since is left as it is.
TEST_F(QueueFileTest, RecoveryRewritesAFileThatDoesNotBeginWithItsRecord) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> on_disk;  // from the committed content
    bool rewritten;
  };
  const Case cases[] = {
      {"other bytes, same length",
       [](const std::string& c) {
         return "[SMS]\r\nPhoneNumber=9" + std::string(c.size() - 21, 'y');
       },
       true},
      {"short", [](const std::string& c) { return c.substr(0, c.size() / 2); }, true},
      {"empty", [](const std::string&) { return std::string(); }, true},
      {"retry block added",
       [](const std::string& c) { return c + "[ErrorDetail]\r\nRetryCount=1\r\n"; }, false},
  };
  auto content_of = [](size_t n) {
    return "[SMS]\r\nPhoneNumber=" + std::to_string(n) + "\r\nData=recorded\r\n";
  };
  std::vector<std::string> paths(std::size(cases));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int code = RunInChild([&]() -> int {
    ::close(fds[0]);
    queue_journal::SetCheckpointIntervalForTests(3600 * 1000);
    for (size_t n = 0; n < std::size(cases); ++n) {
      PendingQueueFile f = CreateUniqueQueueFile(q, "req");
      const std::string line = f.path() + "\n";
      if (!CommitQueueFile(f, content_of(n))) return 20;
      if (::write(fds[1], line.data(), line.size()) < 0) return 21;
    }
    return 0;
  });
  ::close(fds[1]);
  std::string told;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) told.append(buf, size_t(n));
  ::close(fds[0]);
  ASSERT_EQ(code, 0);
  size_t at = 0;
  for (std::string& path : paths) {
    const size_t end = told.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    path = told.substr(at, end - at);
    at = end + 1;
  }
  for (size_t n = 0; n < std::size(cases); ++n)
    WriteFile(paths[n], cases[n].on_disk(content_of(n)));
  RecoverQueueJournals();
  for (size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(cases[n].name);
    EXPECT_EQ(ReadFile(paths[n]),
              cases[n].rewritten ? content_of(n) : cases[n].on_disk(content_of(n)));
  }
}

// A checkpoint's sync runs beside the flusher and, once done, moves the journal's tail: the
// records it covers are not replayed at the next start (their files are durable on their own).
TEST_F(QueueFileTest, ACheckpointDoneInTheBackgroundRetiresTheRecordsItCovers) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const std::string journal = home_ / "QUEUE-JOURNAL-0.DAT";
  const int code = RunInChild([&]() -> int {
    queue_journal::SetCheckpointIntervalForTests(0);
    for (int n = 0; n < 3; ++n) {
      PendingQueueFile f = CreateUniqueQueueFile(q, "req");
      if (!CommitQueueFile(f, "[SMS]\r\nPhoneNumber=" + std::to_string(n) + "\r\n")) return 30;
    }
    // The header's tail (after magic and version) leaves its start once the sync is applied.
    const bool moved = WaitFor(
        [&] {
          platform::UniqueFd fd(::open(journal.c_str(), O_RDONLY | O_CLOEXEC));
          uint64_t tail = 0;
          return fd && ::pread(fd.get(), &tail, sizeof tail, 8) == sizeof tail && tail > 4096;
        },
        std::chrono::seconds(10));
    return moved ? 0 : 31;
  });
  ASSERT_EQ(code, 0);
  for (const std::string& name : VisibleFiles(q)) ::unlink((q + name).c_str());
  EXPECT_EQ(RecoverQueueJournals(), 0u);
  EXPECT_TRUE(VisibleFiles(q).empty());
}

// A journal write that fails (a failing disk) leaves a hole the replay's walk stops at. Its
// file is synced on its own instead, and the records after it must still be replayable: a file
// committed after the failure whose name a power loss then takes comes back.
TEST_F(QueueFileTest, RecordsAfterAFailedJournalWriteAreStillReplayed) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const std::vector<std::string> names = CommitInChild(q, 3, WholeContentOf, 1);
  ASSERT_EQ(names.size(), 3u);
  // The power loss takes the last name, which only the journal covers.
  ::unlink((q + names[2]).c_str());
  queue_journal::SetBootIdForTests("another system start");
  RecoverQueueJournals();
  queue_journal::SetBootIdForTests("");
  for (const std::string& name : names) EXPECT_EQ(ReadFile(q + name), WholeContentOf(name)) << name;
}

// After a power cut on a full disk: a name that came back without its bytes is written over in
// its own inode (no new one needed), and a file that cannot be rebuilt at all leaves the journal
// as it was, so the next start rebuilds it once it can.
TEST_F(QueueFileTest, AFileTheReplayCannotRebuildStaysInTheJournalForTheNextStart) {
  const std::string q = home_ / "Q/";
  ASSERT_TRUE(platform::MakeDirectories(q));
  const std::vector<std::string> names = CommitInChild(q, 2);
  ASSERT_EQ(names.size(), 2u);
  // The power loss kept the first name without its bytes and took the second name.
  ASSERT_EQ(::truncate((q + names[0]).c_str(), 0), 0);
  const ino_t inode = platform::StatPath(q + names[0]).ino;
  ::unlink((q + names[1]).c_str());
  // A folder in which no file can be made (nor removed): the second cannot be rebuilt yet.
  platform::UniqueFd folder(::open(q.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  long flags = 0;
  if (::ioctl(folder.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file flags here";
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(folder.get(), FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "needs root";
  queue_journal::SetBootIdForTests("another system start");
  RecoverQueueJournals();
  flags &= ~FS_IMMUTABLE_FL;
  ASSERT_EQ(::ioctl(folder.get(), FS_IOC_SETFLAGS, &flags), 0);
  EXPECT_EQ(ReadFile(q + names[0]), WholeContentOf(names[0]));
  EXPECT_EQ(platform::StatPath(q + names[0]).ino, inode);
  EXPECT_FALSE(Exists(q + names[1]));
  // The next start can: the journal still holds the record.
  RecoverQueueJournals();
  queue_journal::SetBootIdForTests("");
  EXPECT_EQ(ReadFile(q + names[1]), WholeContentOf(names[1]));
}

// After a power cut the data root may come back under another path (a disk mounted elsewhere,
// a restored copy): the journal's files are rebuilt where the data root now is, and nothing is
// written under the old path.
TEST_F(QueueFileTest, TheJournalIsReplayedWhereTheDataRootNowIs) {
  const std::string before = home_ / "before", after = home_ / "after";
  ASSERT_TRUE(platform::MakeDirectories(before + "/Q"));
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(acks[0]);
    ::setenv("ZORVAT_HOME", before.c_str(), 1);
    queue_journal::SetCheckpointIntervalForTests(3600 * 1000);
    for (int n = 0; n < 3; ++n) {
      PendingQueueFile f = CreateUniqueQueueFile(before + "/Q/", "req");
      const std::string name = platform::BaseNameOf(f.path());
      if (!CommitQueueFile(f, "[SMS]\r\nPhoneNumber=" + name + "\r\n")) _exit(3);
      if (::write(acks[1], (name + "\n").data(), name.size() + 1) < 0) _exit(4);
    }
    _exit(0);
  }
  ::close(acks[1]);
  std::string told;
  char buf[512];
  for (ssize_t n; (n = ::read(acks[0], buf, sizeof buf)) > 0;) told.append(buf, size_t(n));
  ::close(acks[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The power cut takes the names the last checkpoint did not cover, and the marker with them.
  for (const std::string& name : VisibleFiles(before + "/Q/"))
    ::unlink((before + "/Q/" + name).c_str());
  for (const platform::DirEntry& e : platform::ListDirectory(before, "*.M*"))
    ::unlink((before + "/" + e.name).c_str());
  ASSERT_EQ(::rename(before.c_str(), after.c_str()), 0);
  ScopedEnv moved("ZORVAT_HOME", after);
  EXPECT_EQ(RecoverQueueJournals(), 3u);
  for (size_t at = 0, end; (end = told.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string name = told.substr(at, end - at);
    EXPECT_EQ(ReadFile(after + "/Q/" + name), "[SMS]\r\nPhoneNumber=" + name + "\r\n");
  }
  EXPECT_FALSE(Exists(before)) << "a file was rebuilt under the old path";
}

TEST_F(QueueFileTest, PushTransactionIdsWrap) {
  uint8_t first = NextPushTransactionId();
  uint8_t value = first;
  for (int i = 0; i < 256; ++i) value = NextPushTransactionId();
  EXPECT_EQ(value, first);
}

TEST_F(QueueFileTest, SplitLines) {
  EXPECT_EQ(SplitLineAtControl("ab\tc\r\n"), 2u);
  EXPECT_EQ(SplitLineAtBreak("ab\tc\r\n"), 4u);
  EXPECT_EQ(SplitLineAtBreak(std::string_view("ab\0c", 4)), 2u);
  EXPECT_EQ(SplitLineAtControl("abc"), 3u);
}

// Two files committed in order where the first cannot take its name (another writer's file got
// there): the second is never placed, the other file stays, nothing hidden is left; with the
// journal working and with its write failing.
TEST_F(QueueFileTest, AFailingFirstOfTwoKeepsTheSecondOutOfPlace) {
  for (bool journal_fails : {false, true}) {
    SCOPED_TRACE(testing::Message() << "journal fails " << journal_fails);
    const std::string q = home_ / (journal_fails ? "F1/" : "F0/");
    ASSERT_TRUE(platform::MakeDirectories(q));
    const int code = RunInChild([&]() -> int {
      PendingQueueFile warm = CreateUniqueFile(q, "W");
      if (!CommitQueueFile(warm, "opens the journal")) return 10;
      ::unlink(warm.path().c_str());
      int error = 0;
      PendingQueueFile first = CreateNamedQueueFile(q + "E1.INI", false, &error);
      PendingQueueFile second = CreateUniqueFile(q, "MMS");
      if (!first.valid() || !second.valid()) return 11;
      WriteFile(q + "E1.INI", "someone else");
      const std::string second_path = second.path();
      if (journal_fails) queue_journal::FailNextJournalWriteForTests();
      bool first_placed = true;
      if (CommitQueueFilesInOrder(first, "[Routing]\r\n", second, "body", &first_placed) != 1)
        return 12;
      if (errno != EEXIST) return 13;
      if (first_placed || first.valid() || second.valid()) return 14;
      if (Exists(second_path)) return 15;
      // The pair goes through when both names are free.
      PendingQueueFile a = CreateNamedQueueFile(q + "E2.INI", false, &error);
      PendingQueueFile b = CreateUniqueFile(q, "MMS");
      const std::string b_path = b.path();
      if (journal_fails) queue_journal::FailNextJournalWriteForTests();
      if (CommitQueueFilesInOrder(a, "[Routing]\r\n", b, "body", &first_placed) != 0) return 16;
      if (!first_placed || ReadFile(b_path) != "body") return 17;
      return 0;
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(ReadFile(q + "E1.INI"), "someone else");
    EXPECT_EQ(ReadFile(q + "E2.INI"), "[Routing]\r\n");
    EXPECT_EQ(VisibleFiles(q).size(), 3u);
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(q)) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 3u);  // no hidden file left behind
  }
}

}  // namespace
