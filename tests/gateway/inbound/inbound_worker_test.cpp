// The inbound worker over real files in SMS-IN: unhandled messages, segments and their joining,
// retries, and a gateway killed while filing and processing.
#include "gateway/inbound/inbound_worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "gateway/common/inbound_wake_events.h"
#include "gateway/inbound/inbound_filing.h"
#include "gateway/inbound/segment_recombination.h"
#include "inbound_test_support.h"
#include "platform/file_io.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"
#include "runtime/file_routines.h"
#include "runtime/stop_flag.h"
#include "support/crash_child.h"
#include "text/charset.h"

namespace {

using inbound_testing::FilesIn;
using inbound_testing::InboundHome;
using testing_support::ReadFile;

time_t g_fake_now = 0;
time_t FakeNow() {
  return g_fake_now;
}

class InboundWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.WriteIni("[PARLEN]\nReceiveSMS=Yes\nAccountingExtended=No\n");
    InitStatsCounters();
  }
  void TearDown() override {
    SetRecombineClockForTests(nullptr);
    CloseStatsCounters();
  }

  std::vector<std::string> Inbound(const std::string& suffix) {
    return FilesIn(GetSmsInDirectory(), suffix);
  }

  InboundHome home_;
};

TEST_F(InboundWorkerTest, MessageWithoutCommandBecomesUnhandledCopy) {
  ProcessInboundSMS("", "+111", "222", "", "no command for me", 0, 0, 0, false, "");
  const std::vector<std::string> queued = Inbound(".in");
  ASSERT_EQ(queued.size(), 1u);
  const std::string content = ReadFile(queued[0]);
  const uint32_t gauge = GetStatsCounterValue(kCounterSmsInQSize);

  EXPECT_EQ(ScanInboundQueueOnce(2), 0);  // receipts only
  EXPECT_EQ(ScanInboundQueueOnce(0), 1);
  EXPECT_TRUE(Inbound(".in").empty());
  const std::vector<std::string> unhandled = Inbound(".SMS");
  ASSERT_EQ(unhandled.size(), 1u);
  EXPECT_EQ(ReadFile(unhandled[0]), content);
  EXPECT_EQ(std::filesystem::path(unhandled[0]).stem(), std::filesystem::path(queued[0]).stem());
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsInQSize), gauge - 1);
}

TEST_F(InboundWorkerTest, ThreadWakesOnTheMessageEventAndStopsAtTheFlag) {
  std::thread worker(ThreadProcessInboundSMS, 0);
  ProcessInboundSMS("", "+111", "222", "", "wake up", 0, 0, 0, false, "");
  EXPECT_TRUE(testing_support::WaitFor([&] { return Inbound(".SMS").size() == 1; },
                                       std::chrono::milliseconds(3000)));
  SetStopFlag();
  GetInboundWakeEvents().message.Set();
  worker.join();
  ResetStopFlagForTests();
}

TEST_F(InboundWorkerTest, EmptyAndForeignFilesAreHandledWithoutCounting) {
  CreateDirectoryPath(GetSmsInDirectory() + "x");
  testing_support::WriteFile(GetSmsInDirectory() + "EMPTY.IN", "");
  testing_support::WriteFile(GetSmsInDirectory() + "NOHEADER.in", "Sender=1\r\n");
  EXPECT_EQ(ScanInboundQueueOnce(0), 0);
  EXPECT_TRUE(Inbound("").empty());
}

TEST_F(InboundWorkerTest, SegmentsInEitherOrderBecomeOneRecombinedMessage) {
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "second first" : "in order");
    const char* udh[] = {"0500030A0201", "0500030A0202"};
    const char* text[] = {"Hello ", "world"};
    for (int k = 0; k < 2; ++k) {
      const int i = reversed ? 1 - k : k;
      ProcessInboundSMS("SMPP - In", "44-77", "900", udh[i], text[i], 0, 0, 0, false, "");
      EXPECT_EQ(ScanInboundQueueOnce(1), 1);
    }
    EXPECT_TRUE(FilesIn(GetSmsInDirectory(), ".SAR").empty());
    EXPECT_TRUE(Inbound(".SMS").empty());
    const std::vector<std::string> joined = Inbound(".in");
    ASSERT_EQ(joined.size(), 1u);
    SMSMessageRecord record;
    LoadSMSMessageFromText(ReadFile(joined[0]), record);
    EXPECT_TRUE(record.recombine);
    EXPECT_EQ(record.data, "Hello world");
    EXPECT_EQ(record.sender, "44-77");
    EXPECT_EQ(record.recipient, "900");
    EXPECT_EQ(record.udh, "");
    EXPECT_EQ(record.modem_name, "SMPP - In");

    // The joined message is then taken like any other.
    EXPECT_EQ(ScanInboundQueueOnce(1), 1);
    ASSERT_EQ(Inbound(".SMS").size(), 1u);
    for (const std::string& f : Inbound("")) std::filesystem::remove(f);
  }
}

TEST_F(InboundWorkerTest, LoneSegmentIsJoinedAfterTheTimeOut) {
  ProcessInboundSMS("", "555", "900", "0605040B8423F0", "x", 0, 0, 0, false, "");  // port only
  ProcessInboundSMS("", "555", "900", "0B05040B8423F000030B0201", "first half", 0, 0, 0, false, "");
  ScanInboundQueueOnce(0);
  const std::vector<std::string> segments = FilesIn(GetSmsInDirectory(), ".SAR");
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(platform::BaseNameOf(segments[0]), "555-b-2-1.SAR");

  g_fake_now = time(nullptr) + 4 * 60;
  SetRecombineClockForTests(FakeNow);
  EXPECT_EQ(RecombineSARMessages(), 0);  // still waiting
  g_fake_now = time(nullptr) + 6 * 60;
  EXPECT_EQ(RecombineSARMessages(), 1);
  EXPECT_TRUE(FilesIn(GetSmsInDirectory(), ".SAR").empty());
  const std::vector<std::string> joined = Inbound(".in");
  ASSERT_EQ(joined.size(), 1u);
  SMSMessageRecord record;
  LoadSMSMessageFromText(ReadFile(joined[0]), record);
  EXPECT_TRUE(record.recombine);
  EXPECT_EQ(record.data, "first half");
  EXPECT_EQ(record.udh, "0605040B8423F0");  // the port element alone
}

TEST_F(InboundWorkerTest, JoinCutOffByACrashIsFinishedOnce) {
  ProcessInboundSMS("", "777", "900", "0500030C0201", "one ", 0, 0, 0, false, "");
  ProcessInboundSMS("", "777", "900", "0500030C0202", "two", 0, 0, 0, false, "");
  ScanInboundQueueOnce(0);
  ASSERT_EQ(FilesIn(GetSmsInDirectory(), ".SAR").size(), 2u);
  // As a run killed after writing its join file and deleting one segment leaves it.
  const std::string join = GetSmsInDirectory() + "777-c-2.JOIN";
  testing_support::WriteFile(join,
                             "[SMS-IN]\r\nSender=777\r\nRecombineFlag=Yes\r\nData=one two\r\n");
  std::filesystem::remove(SegmentFilePath("777", 0x0C, 2, 1));

  EXPECT_EQ(RecombineSARMessages(), 0);
  EXPECT_TRUE(FilesIn(GetSmsInDirectory(), ".SAR").empty());
  EXPECT_TRUE(FilesIn(GetSmsInDirectory(), ".JOIN").empty());
  const std::vector<std::string> joined = Inbound(".in");
  ASSERT_EQ(joined.size(), 1u);
  SMSMessageRecord record;
  LoadSMSMessageFromText(ReadFile(joined[0]), record);
  EXPECT_EQ(record.data, "one two");
}

// The Data of every joined message of the inbound queue, then of every one taken already.
std::vector<std::string> JoinedTexts(const std::vector<std::string>& files) {
  std::vector<std::string> texts;
  for (const std::string& f : files) {
    SMSMessageRecord record;
    LoadSMSMessageFromText(ReadFile(f), record);
    if (record.recombine) texts.push_back(record.data);
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

// A repeat of a segment is filed once; a different message reusing a waiting set's reference
// is not written over it but waits in the queue and becomes a set of its own.
TEST_F(InboundWorkerTest, RepeatedAndReusedSegmentsAreEachJoinedOnce) {
  home_.WriteIni("[PARLEN]\nReceiveSMS=Yes\nAccountingExtended=No\nRetryDelay=0\n");
  auto arrive = [](const char* udh, const char* text) {
    ProcessInboundSMS("", "44", "900", udh, text, 0, 0, 0, false, "");
  };
  arrive("050003210302", "B");
  arrive("050003210302", "B");
  arrive("050003210303", "C");
  EXPECT_EQ(ScanInboundQueueOnce(0), 3);
  EXPECT_EQ(FilesIn(GetSmsInDirectory(), ".SAR").size(), 2u);
  arrive("050003210303", "Z");
  EXPECT_EQ(ScanInboundQueueOnce(0), 0);
  EXPECT_NE(ReadFile(SegmentFilePath("44", 0x21, 3, 3)).find("Data=C"), std::string::npos);
  EXPECT_EQ(Inbound(".in").size(), 1u);  // kept for a retry

  arrive("050003210301", "A");
  ScanInboundQueueOnce(1);  // files A and joins A B C; Z's name is still taken
  ScanInboundQueueOnce(1);  // the joined message is taken; Z becomes a segment
  EXPECT_EQ(FilesIn(GetSmsInDirectory(), ".SAR").size(), 1u);
  g_fake_now = time(nullptr) + 6 * 60;
  SetRecombineClockForTests(FakeNow);
  EXPECT_EQ(RecombineSARMessages(), 1);
  std::vector<std::string> all = Inbound(".SMS");
  for (const std::string& f : Inbound(".in")) all.push_back(f);
  EXPECT_EQ(JoinedTexts(all), (std::vector<std::string>{"ABC", "Z"}));
  EXPECT_TRUE(FilesIn(GetSmsInDirectory(), ".SAR").empty());
}

// A joiner killed at each step of writing its joined message, and a segment the join stopped
// waiting for arriving before the next pass: every text is queued exactly once.
TEST_F(InboundWorkerTest, JoinKilledMidwayLosesAndDoublesNoSegment) {
  using queue_journal::CrashPoint;
  const CrashPoint points[] = {CrashPoint::kFileWritten, CrashPoint::kJournalSynced,
                               CrashPoint::kFilesPlaced};
  for (CrashPoint point : points) {
    SCOPED_TRACE(static_cast<int>(point));
    SetRecombineClockForTests(nullptr);
    ProcessInboundSMS("", "31", "900", "050003310301", "one ", 0, 0, 0, false, "");
    ProcessInboundSMS("", "31", "900", "050003310302", "two ", 0, 0, 0, false, "");
    ScanInboundQueueOnce(0);
    ASSERT_EQ(FilesIn(GetSmsInDirectory(), ".SAR").size(), 2u);
    g_fake_now = time(nullptr) + 6 * 60;  // the third is given up on
    SetRecombineClockForTests(FakeNow);

    EXPECT_EQ(testing_support::RunChildToCrashPoint(point, [] { RecombineSARMessages(); }), 86);
    RecoverQueueJournals();
    // Past the wait again from now: a child ended by its alarm took a minute.
    g_fake_now = time(nullptr) + 6 * 60;

    ProcessInboundSMS("", "31", "900", "050003310303", "three", 0, 0, 0, false, "");
    ScanInboundQueueOnce(0);
    RecombineSARMessages();
    RecombineSARMessages();
    std::string texts;
    for (const std::string& t : JoinedTexts(Inbound(".in"))) texts += "|" + t;
    for (const char* text : {"one ", "two ", "three"}) {
      size_t count = 0;
      for (size_t at = texts.find(text); at != std::string::npos; at = texts.find(text, at + 1))
        ++count;
      EXPECT_EQ(count, 1u) << text << " in " << texts;
    }
    EXPECT_TRUE(FilesIn(GetSmsInDirectory(), ".SAR").empty());
    EXPECT_TRUE(FilesIn(GetSmsInDirectory(), "JOIN").empty());
    EXPECT_TRUE(FilesIn(GetSmsInDirectory(), "JOINSEGS").empty());
    for (const std::string& f : Inbound("")) std::filesystem::remove(f);
  }
}

TEST_F(InboundWorkerTest, UsSegmentRuleCollectsPlainTextsIntoOneSet) {
  home_.WriteIni("[PARLEN]\nReceiveSMS=Yes\nAccountingExtended=No\nUSASegmentFix=Yes\n");
  ProcessInboundSMS("", "+1-555", "900", "", std::string(153, 'a'), 0, 0, 0, false, "");
  ScanInboundQueueOnce(0);
  ProcessInboundSMS("", "+1-555", "900", "", "tail", 0, 0, 0, false, "");
  ScanInboundQueueOnce(0);
  EXPECT_TRUE(platform::StatPath(SegmentFilePath("+1-555", 0x10000, 20, 1)).exists);
  EXPECT_TRUE(platform::StatPath(SegmentFilePath("+1-555", 0x10000, 20, 2)).exists);
  EXPECT_EQ(platform::BaseNameOf(SegmentFilePath("+1-555", 0x10000, 20, 2)),
            "+1_555-10000-20-2.SAR");

  g_fake_now = time(nullptr) + 30;
  SetRecombineClockForTests(FakeNow);
  EXPECT_EQ(RecombineSARMessages(), 0);
  g_fake_now = time(nullptr) + 61;
  EXPECT_EQ(RecombineSARMessages(), 1);
  const std::vector<std::string> joined = Inbound(".in");
  ASSERT_EQ(joined.size(), 1u);
  SMSMessageRecord record;
  LoadSMSMessageFromText(ReadFile(joined[0]), record);
  EXPECT_EQ(record.data, std::string(153, 'a') + "tail");
  EXPECT_EQ(record.sender, "+1-555");
  // Joined, it is no segment again.
  EXPECT_EQ(ScanInboundQueueOnce(0), 1);
  EXPECT_TRUE(FilesIn(GetSmsInDirectory(), ".SAR").empty());
  EXPECT_EQ(Inbound(".SMS").size(), 1u);
}

TEST_F(InboundWorkerTest, LocalUserMessageWithUnreadableUdhIsDeliveredAndKept) {
  home_.AddAccount("bob", true);
  std::filesystem::create_directories(GetSmsInDirectory());
  testing_support::WriteFile(GetSmsInDirectory() + "U1.in",
                             "[SMS-IN]\r\nSender=1\r\nPhoneNumber=2\r\nUDH=Z5\r\nData=x\r\n"
                             "RouteToLocalUser=bob\r\n");
  EXPECT_EQ(ScanInboundQueueOnce(0), 1);
  EXPECT_EQ(FilesIn(GetUserBulkQueueDirectory("bob"), ".req").size(), 1u);
  EXPECT_EQ(Inbound(".SMS").size(), 1u);
}

TEST_F(InboundWorkerTest, SegmentNamesStayInSmsIn) {
  const struct {
    const char* sender;
    const char* name;
  } cases[] = {{"../../etc/x", "_.!..!etc!x-1-2-1.SAR"},
               {".hidden", "_hidden-1-2-1.SAR"},
               {"a\r\nb", "a!!b-1-2-1.SAR"}};
  for (const auto& c : cases) {
    const std::string path = SegmentFilePath(c.sender, 1, 2, 1);
    EXPECT_EQ(platform::DirectoryOf(path) + "/", GetSmsInDirectory()) << c.sender;
    EXPECT_EQ(platform::BaseNameOf(path), c.name) << c.sender;
  }
}

TEST_F(InboundWorkerTest, GsmSegmentsJoinIntoTextAndBadNamesAreSetAside) {
  // 7-bit user data packed after a 6-octet header.
  const std::string first = PackSeptetsToHex(Utf8ToGsm("Hi"), 6);
  const std::string second = PackSeptetsToHex(Utf8ToGsm("!"), 6);
  ProcessInboundSMS("", "1", "2", "050003070201", first, 0, 0, 0, true, "");
  ProcessInboundSMS("", "1", "2", "050003070202", second, 0, 0, 0, true, "");
  testing_support::WriteFile(GetSmsInDirectory() + "9-1-0-1.SAR", "[SMS-IN]\r\n");
  ScanInboundQueueOnce(1);
  EXPECT_TRUE(platform::StatPath(GetSmsInDirectory() + "9-1-0-1.SMS").exists);
  const std::vector<std::string> joined = Inbound(".in");
  ASSERT_EQ(joined.size(), 1u);
  const std::string content = ReadFile(joined[0]);
  EXPECT_EQ(content.find("Binary="), std::string::npos);
  EXPECT_EQ(content.find("UDH="), std::string::npos);
  SMSMessageRecord record;
  LoadSMSMessageFromText(content, record);
  EXPECT_EQ(record.data, "Hi!");
}

TEST_F(InboundWorkerTest, FailedLocalDeliveryIsRetriedThenSetAsideAsBad) {
  // The user queues live below a plain file, so no queue file can be made there.
  home_.WriteIni(
      "[PARLEN]\nReceiveSMS=Yes\nAccountingExtended=No\nRetryMaxAttempts=1\n"
      "RetryDelay=0\nUsersQDir=" +
      home_.dir() + "UQ\n");
  testing_support::WriteFile(home_.dir() + "UQ", "");
  home_.AddAccount("bob", true);
  const std::string path = GetSmsInDirectory() + "BOB1.in";
  std::filesystem::create_directories(GetSmsInDirectory());
  testing_support::WriteFile(
      path, "[SMS-IN]\r\nSender=1\r\nPhoneNumber=2\r\nData=for bob\r\nRouteToLocalUser=bob\r\n");

  EXPECT_EQ(ScanInboundQueueOnce(0), 0);
  SMSMessageRecord record;
  LoadSMSMessageFromText(ReadFile(path), record);
  EXPECT_EQ(record.retry_count, 1u);
  EXPECT_NE(ReadFile(path).find("[ErrorDetail]\r\nRetryCount=1\r\nLastRetryTime="),
            std::string::npos);

  EXPECT_EQ(ScanInboundQueueOnce(0), 1);
  EXPECT_TRUE(Inbound(".in").empty());
  ASSERT_EQ(Inbound(".BAD").size(), 1u);
}

// The child's side of the crash test: files messages [first, 1000) while the workers run, and
// reports each one accepted on fd 3. With ZORVAT_INBOUND_DRAIN it ends once SMS-IN is empty.
TEST(InboundCrashChild, FileAndProcess) {
  const char* first_text = getenv("ZORVAT_INBOUND_FIRST");
  if (!first_text) GTEST_SKIP() << "run by InboundCrashTest";
  SMSIniSetFilename(std::string(getenv("ZORVAT_HOME")) + "/PARLEN.INI");
  // A killed process loses nothing the page cache holds; the syncs only cost time here.
  SetQueueSyncMode(QueueSyncMode::kNone);
  const bool drain = getenv("ZORVAT_INBOUND_DRAIN") != nullptr;
  std::vector<std::thread> workers;
  for (int type : {1, 0, 0}) workers.emplace_back(ThreadProcessInboundSMS, type);
  for (int i = atoi(first_text); i < 1000; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "msg-%04d", i);
    ProcessInboundSMS("", "+4400", "900", "", text, 0, 0, 0, false, "");
    char line[16];
    const int n = std::snprintf(line, sizeof line, "%d\n", i);
    if (write(3, line, n) != n) break;
  }
  if (drain) {
    testing_support::WaitFor([] { return FilesIn(GetSmsInDirectory(), ".in").empty(); },
                             std::chrono::milliseconds(50000));
  }
  SetStopFlag();
  GetInboundWakeEvents().message.Set();
  GetInboundWakeEvents().message.Set();
  GetInboundWakeEvents().message.Set();
  for (std::thread& t : workers) t.join();
}

// Runs the child above in a new process; returns the last accepted index, killing the child
// with SIGKILL once kill_after messages were accepted (-1: let it finish).
int RunChild(const std::string& home, int first, int kill_after, bool drain) {
  int fds[2];
  if (pipe(fds) != 0) return -2;
  const pid_t pid = fork();
  if (pid == 0) {
    // The pipe may itself have drawn descriptor 3: the write end must end up there.
    if (fds[1] != 3) dup2(fds[1], 3);
    if (fds[0] != 3) close(fds[0]);
    setenv("ZORVAT_HOME", home.c_str(), 1);
    setenv("ZORVAT_INBOUND_FIRST", std::to_string(first).c_str(), 1);
    if (drain) setenv("ZORVAT_INBOUND_DRAIN", "1", 1);
    execl("/proc/self/exe", "inbound_tests", "--gtest_filter=InboundCrashChild.*", nullptr);
    _exit(127);
  }
  close(fds[1]);
  int last = first - 1;
  int accepted = 0;
  bool killed = false;
  std::string pending;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
    pending.append(buffer, n);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      last = std::stoi(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      ++accepted;
    }
    // Killed once enough were accepted; what the child reported before it died still counts
    // as accepted, so the pipe is read to its end.
    if (kill_after >= 0 && accepted >= kill_after && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (kill_after < 0) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  return last;
}

TEST(InboundCrashTest, KilledGatewayProcessesEveryAcceptedMessageExactlyOnce) {
  InboundHome home;
  home.WriteIni("[PARLEN]\nReceiveSMS=Yes\nAccountingExtended=No\n");
  const int accepted = RunChild(home.dir(), 0, 400, false);
  ASSERT_GE(accepted, 399);
  // The link resends what was not acknowledged, as an SMSC does after a lost connection.
  RunChild(home.dir(), accepted + 1, -1, true);

  std::map<std::string, int> seen;
  for (const std::string& f : FilesIn(GetSmsInDirectory(), ".SMS")) {
    SMSMessageRecord record;
    LoadSMSMessageFromText(ReadFile(f), record);
    ++seen[record.data];
  }
  EXPECT_TRUE(FilesIn(GetSmsInDirectory(), ".in").empty());
  for (int i = 0; i < 1000; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "msg-%04d", i);
    // The one message in flight at the kill may have been stored before its resend.
    if (i == accepted + 1) {
      EXPECT_GE(seen[text], 1) << text;
      EXPECT_LE(seen[text], 2) << text;
    } else {
      EXPECT_EQ(seen[text], 1) << text;
    }
  }
}

}  // namespace
