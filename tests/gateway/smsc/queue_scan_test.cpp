// The queue scan with a scripted link: settings checks per sends, the skip queue, the retry
// block, routing by SMSCRoute, user subdirectories and the no-route failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gateway/smsc/interface_thread.h"
#include "interface_test_support.h"
#include "logs/message_logs.h"
#include "platform/clock.h"
#include "runtime/settings_record.h"
#include "smsc_test_support.h"

namespace {

using smsc_testing::CountOccurrences;
using smsc_testing::GatewayHome;
using smsc_testing::QueueMessage;
using smsc_testing::SmsFile;
using testing_support::Exists;
using testing_support::ReadFile;

constexpr char kName[] = "HTTP - 127.0.0.1:9";

// A link that sends (or fails) without any socket and counts what the scan asked of it.
class ScriptedLink : public InterfaceLink {
 public:
  std::function<SendResult(ClaimedMessage&)> send = [](ClaimedMessage&) {
    SendResult r;
    r.sent = true;
    return r;
  };
  int reload_checks = 0;
  std::vector<std::string> sent_files;

  LinkRoutingSettings RoutingSettings() const override { return {}; }
  bool Connect(InterfaceThreadState&, std::string&) override { return true; }
  void Disconnect(InterfaceThreadState&) override {}
  bool CheckReload(InterfaceThreadState&) override {
    ++reload_checks;
    return false;
  }
  bool IsLinkUp(const InterfaceThreadState& state) const override { return state.error_count == 0; }
  SendResult Send(InterfaceThreadState&, ClaimedMessage& message) override {
    sent_files.push_back(message.key);
    return send(message);
  }
  void EndOfScan(InterfaceThreadState&) override {}
};

class QueueScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CloseOutLog();
    SetQueueSyncMode(QueueSyncMode::kNone);
    home_.WriteIni(std::string("[PARLEN]\nModem1=") + kName + "\nModem2=HTTP - other\n[" + kName +
                   "]\nRoutePrefOnly=Yes\nRoute1=44*\nRetryMaxAttempts=5\nRetryDelay=0\n"
                   "[HTTP - other]\nRoutePrefOnly=Yes\nRoute1=55*\n");
    state_.interface_number = 1;
    state_.interface_name = kName;
    state_.retry_max = 5;
  }
  void TearDown() override {
    CloseOutLog();
    SetQueueSyncMode(QueueSyncMode::kJournal);
  }
  std::string Queue(const std::string& lines, const std::string& name = "",
                    const std::string& subdirectory = "") {
    return QueueMessage(home_.QueueDir() + (subdirectory.empty() ? "" : subdirectory + "/"),
                        SmsFile(lines), name);
  }

  GatewayHome home_;
  InterfaceThreadState state_;
  ScriptedLink link_;
};

TEST_F(QueueScanTest, SettingsAreCheckedEvery256SendsAndAfterADirectoryOnceASecond) {
  for (int i = 0; i < 300; ++i) Queue("PhoneNumber=44" + std::to_string(1000 + i) + "\nData=x\n");
  RunQueueScan(state_, link_);
  EXPECT_EQ(link_.sent_files.size(), 300u);
  // At the 256th send; the root directory's end comes within the second after it.
  EXPECT_EQ(link_.reload_checks, 1);
  EXPECT_TRUE(std::filesystem::is_empty(home_.QueueDir()));

  // A walk a second or more after the last check looks again after its directory, and the
  // walks right after it do not.
  state_.last_settings_check_ms = platform::SteadyMillis() - 1500;
  Queue("PhoneNumber=441\nData=x\n");
  RunQueueScan(state_, link_);
  EXPECT_EQ(link_.reload_checks, 2);
  for (int pass = 0; pass < 3; ++pass) RunQueueScan(state_, link_);
  EXPECT_EQ(link_.reload_checks, 2);
  EXPECT_EQ(link_.sent_files.size(), 301u);
}

TEST_F(QueueScanTest, RetryKeepsOneErrorDetailBlockThenFailsForGood) {
  link_.send = [](ClaimedMessage&) {
    SendResult r;
    r.error_text = "HTTPSMSC:  Connection failed, HTTP status code = 503.";
    r.failure_code = 69;
    return r;
  };
  const std::string path = Queue("PhoneNumber=441\nData=x\n");
  for (int scan = 1; scan <= 5; ++scan) {
    RunQueueScan(state_, link_);
    const std::string content = ReadFile(path);
    EXPECT_EQ(CountOccurrences(content, "[ErrorDetail]"), 1) << content;
    EXPECT_NE(content.find("RetryCount=" + std::to_string(scan) + "\r\n"), std::string::npos);
    EXPECT_NE(content.find("FirstAttemptTime="), std::string::npos);
  }
  RunQueueScan(state_, link_);  // RetryCount 5 + 1 exceeds the maximum
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(link_.sent_files.size(), 6u);
}

TEST_F(QueueScanTest, RoutingDecidesWhatTheLinkSees) {
  const std::string mine = Queue("PhoneNumber=441\nData=x\n", "00000001.req");
  const std::string theirs = Queue("PhoneNumber=551\nData=x\n", "00000002.req");
  const std::string routed =
      Queue("PhoneNumber=551\nData=x\nSMSCRoute=" + std::string(kName) + "\n", "00000003.req");
  const std::string elsewhere =
      Queue("PhoneNumber=441\nData=x\nSMSCRoute=HTTP - other\n", "00000004.req");
  const std::string nowhere = Queue("PhoneNumber=661\nData=x\n", "00000005.req");
  const std::string in_user_queue = Queue("PhoneNumber=442\nData=x\n", "00000006.req", "ann");
  Settings().use_experimental_logic = true;
  RunQueueScan(state_, link_);
  EXPECT_EQ(link_.sent_files,
            (std::vector<std::string>{"00000001.req", "00000003.req", "ann/00000006.req"}));
  EXPECT_TRUE(Exists(theirs));
  EXPECT_TRUE(Exists(elsewhere));
  // No interface at all takes 661: failed for good at once.
  EXPECT_FALSE(Exists(nowhere));
  const std::string log = smsc_testing::ReadOutLogs(home_.dir());
  EXPECT_NE(log.find("00000005.req,,661,Error:  No SMSC defined to route message -- " +
                     std::string(kName)),
            std::string::npos)
      << log;
  // Files of other interfaces wait in the skip queue and are not claimed again.
  SkipQSort(state_.skip_queue);
  EXPECT_TRUE(SkipQFind(state_.skip_queue, "00000002.req"));
  EXPECT_TRUE(SkipQFind(state_.skip_queue, "00000004.req"));
  link_.sent_files.clear();
  RunQueueScan(state_, link_);
  EXPECT_TRUE(link_.sent_files.empty());
  EXPECT_EQ(state_.skip_queue.entries.size(), 2u);  // still queued, so still kept
}

TEST_F(QueueScanTest, UserQueueThresholdLeavesTheRestForTheNextScan) {
  Settings().user_queue_threshold = 3;
  for (int i = 0; i < 6; ++i) Queue("PhoneNumber=44" + std::to_string(i) + "\nData=x\n", "", "bob");
  RunQueueScan(state_, link_);
  EXPECT_EQ(link_.sent_files.size(), 4u);  // leaves once more than 3 were sent
  RunQueueScan(state_, link_);
  EXPECT_EQ(link_.sent_files.size(), 6u);
}

// A user queue left at its threshold is taken up where the walk stopped, from the same
// listing: a file queued meanwhile waits for the next listing, and every file goes once and in
// that order.
TEST_F(QueueScanTest, UserQueueLeftAtItsThresholdIsTakenUpWhereTheWalkStopped) {
  Settings().user_queue_threshold = 3;
  std::vector<std::string> expected;
  for (int i = 10; i < 18; ++i) {
    const std::string name = "000000" + std::to_string(i) + ".req";
    Queue("PhoneNumber=44" + std::to_string(i) + "\nData=x\n", name, "bob");
    expected.push_back("bob/" + name);
  }
  RunQueueScan(state_, link_);
  EXPECT_EQ(link_.sent_files.size(), 4u);
  Queue("PhoneNumber=441\nData=x\n", "00000001.req", "bob");  // sorts first
  expected.push_back("bob/00000001.req");
  for (int scan = 0; scan < 4; ++scan) RunQueueScan(state_, link_);
  EXPECT_EQ(link_.sent_files, expected);
  EXPECT_TRUE(std::filesystem::is_empty(home_.QueueDir() + "bob"));
}

// A user whose queue spans several folders leaves each at the threshold and takes each up
// where it stopped: no folder is listed again before its listing is done, so a file queued
// meanwhile (sorting first) goes only after the rest of its folder's listing.
TEST_F(QueueScanTest, EveryFolderOfAUserIsTakenUpWhereItsWalkStopped) {
  Settings().user_queue_threshold = 3;
  std::vector<std::string> first_folder, second_folder;
  for (int i = 10; i < 16; ++i) {
    const std::string name = "000000" + std::to_string(i) + ".req";
    Queue("PhoneNumber=44" + std::to_string(i) + "\nData=x\n", name, "bob");
    Queue("PhoneNumber=449" + std::to_string(i) + "\nData=x\n", name, "bob###0002");
    first_folder.push_back("bob/" + name);
    second_folder.push_back("bob###0002/" + name);
  }
  RunQueueScan(state_, link_);
  EXPECT_EQ(link_.sent_files.size(), 5u) << testing::PrintToString(link_.sent_files);
  Queue("PhoneNumber=441\nData=x\n", "00000001.req", "bob");
  Queue("PhoneNumber=4491\nData=x\n", "00000001.req", "bob###0002");
  first_folder.push_back("bob/00000001.req");
  second_folder.push_back("bob###0002/00000001.req");
  for (int scan = 0; scan < 8; ++scan) RunQueueScan(state_, link_);
  std::vector<std::string> from_first, from_second;
  for (const std::string& key : link_.sent_files)
    (key.rfind("bob/", 0) == 0 ? from_first : from_second).push_back(key);
  EXPECT_EQ(from_first, first_folder);
  EXPECT_EQ(from_second, second_folder);
}

// A user folder holding no queued file (only a long message's lock, say) is not listed again
// while it stays unchanged; a file queued into it is still sent at the very next scan.
TEST_F(QueueScanTest, FolderWithoutQueuedFilesIsLookedAtAgainOnceItChanges) {
  const std::string folder = home_.QueueDir() + "bob/";
  std::filesystem::create_directories(folder);
  testing_support::WriteFile(folder + "SAR-4400-1a.LCK", "");
  ASSERT_TRUE(testing_support::WaitFor([&] {
    RunQueueScan(state_, link_);
    return state_.without_files.count(folder) == 1;
  }));
  RunQueueScan(state_, link_);
  EXPECT_TRUE(link_.sent_files.empty());
  Queue("PhoneNumber=4412\nData=x\n", "00000012.req", "bob");
  RunQueueScan(state_, link_);
  EXPECT_EQ(link_.sent_files, std::vector<std::string>{"bob/00000012.req"});
}

}  // namespace
