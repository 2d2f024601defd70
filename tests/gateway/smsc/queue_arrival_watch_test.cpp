// An idle SMPP link sleeps between scans; what must still reach it at once: a file another
// program renames into the queue folder, and a message the SMSC sends on the link.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gateway/smsc/queue_arrival_watch.h"
#include "platform/process.h"
#include "smpp_interface_test_support.h"

namespace {

using smpp_testing::SmppHome;
using testing_support::WaitFor;
using namespace std::chrono_literals;

// Well below the longest rest of an idle link, so a missed wake cannot pass several rounds.
constexpr auto kPrompt = 300ms;
constexpr int kRounds = 3;

// How long until done() holds, up to limit.
std::chrono::milliseconds TimeUntil(const std::function<bool()>& done,
                                    std::chrono::milliseconds limit = 10s) {
  const auto start = std::chrono::steady_clock::now();
  WaitFor(done, limit);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

TEST(QueueArrivalWatchTest, FileRenamedInByAnotherProgramGoesOutWhileIdle) {
  testing_support::TempDir scratch;
  mordax_testing::Peer peer;
  peer.Start();
  SmppHome h;
  h.Configure(peer.port(), "WindowSize=10\n");
  h.Start();
  ASSERT_TRUE(peer.WaitForCount(mordax::kBindTransmitter, 1));
  const std::string queue = h.home.QueueDir();
  for (int n = 1; n <= kRounds; ++n) {
    const std::string source = scratch.dir() + "drop" + std::to_string(n);
    testing_support::WriteFile(source, smsc_testing::SmsFile("PhoneNumber=46701\nData=dropped " +
                                                             std::to_string(n) + "\n"));
    // Written under a hidden name and renamed, as a program that writes whole files does.
    const std::string hidden = queue + ".drop.tmp";
    const std::string name = queue + "D" + std::to_string(n) + ".req";
    int code = -1;
    ASSERT_TRUE(platform::RunProcess(
        {"sh", "-c", "cat \"$0\" > \"$1\" && mv \"$1\" \"$2\"", source, hidden, name}, {}, 10000,
        &code));
    ASSERT_EQ(code, 0);
    const auto took = TimeUntil([&] { return peer.Count(mordax::kSubmitSm) >= size_t(n); });
    EXPECT_LT(took, kPrompt) << "file " << n;
    // Its outcome settled, the link goes back to rest before the next file.
    ASSERT_TRUE(WaitFor([&] { return h.QueuedFiles() == 0; })) << h.OutLog();
  }
  EXPECT_GE(QueueArrivalsForTests(), uint64_t(kRounds));
  EXPECT_EQ(smsc_testing::CountOccurrences(h.OutLog(), "OK -- " + h.name), kRounds) << h.OutLog();
}

TEST(QueueArrivalWatchTest, MessageFromTheSmscIsTakenWhileIdle) {
  mordax_testing::Peer peer;
  peer.Start();
  SmppHome h;
  h.Configure(peer.port(), "Receive=Yes\nReceiveSingleConnection=Yes\n");
  h.Start();
  ASSERT_TRUE(peer.WaitForCount(mordax::kBindTransceiver, 1));
  for (int n = 1; n <= kRounds; ++n) {
    mordax::Pdu deliver;
    deliver.command_id = mordax::kDeliverSm;
    deliver.source_addr = "46709";
    deliver.destination_addr = "4400";
    deliver.short_message = "idle MO " + std::to_string(n);
    ASSERT_TRUE(peer.Send(deliver));
    const auto took = TimeUntil([&] { return peer.Count(mordax::kDeliverSmResp) >= size_t(n); });
    EXPECT_LT(took, kPrompt) << "message " << n;
    ASSERT_TRUE(WaitFor([&] {
      return smsc_testing::CountOccurrences(h.InLog(), "idle MO " + std::to_string(n)) == 1;
    })) << h.InLog();
  }
  const std::vector<mordax::Pdu> answers = peer.Pdus(mordax::kDeliverSmResp);
  ASSERT_EQ(answers.size(), size_t(kRounds));
  for (const mordax::Pdu& answer : answers) EXPECT_EQ(answer.command_status, 0u);
}

}  // namespace
