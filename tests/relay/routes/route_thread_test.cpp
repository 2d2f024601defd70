// The route queue threads over real files: recipient choice, batches, outcomes, retries, the
// skip queue, lock files, the supervisor, send limits, stops and the retrieval site's port.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/file_lock.h"
#include "route_test_support.h"
#include "support/gateway_process.h"

namespace {

using route_test::RouteFixture;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;
using namespace routes;

// A copy of what one SendBatch call was given, so it stays valid after the entry has changed or
// gone. The index tells which thread of the route sent it.
struct Batch {
  uint32_t index;
  std::string file;
  std::vector<std::string> recipients;
  uint64_t start_ms;
};

// The protocol section the tests plug in: records every batch and answers as told.
class RecordingSection : public RouteSection {
 public:
  std::atomic<int> kept_closes{0};
  void CloseKeptConnection(RouteThreadState& state) override {
    ++kept_closes;
    // The count is only an addition: the base class still does the real closing, which a test
    // observes from the other end of the socket.
    RouteSection::CloseKeptConnection(state);
  }
  // Atomic because a test can switch the answer while route threads are sending.
  std::atomic<int> answer{0};  // 0 ok, 1 retry later, 2 connection failure, 3 refuse
  std::mutex mutex;
  std::vector<Batch> batches;
  // What the frame's steps outside the batches saw.
  std::vector<uint32_t> failure_closes;  // connection-failure count at each call
  std::atomic<int> idle_steps{0};
  std::atomic<int> skip_idle_pauses{0};  // how many idle steps answer "no pause"
  std::atomic<int> thread_ends{0};

  void AfterConnectionFailures(RouteThreadState& state) override {
    std::lock_guard lock(mutex);
    failure_closes.push_back(state.connection_failures);
  }
  // The count is raised before the comparison. With skip_idle_pauses at 3, calls 1 to 3 return
  // true and ask for no pause, and call 4 returns false.
  bool IdleStep(RouteThreadState&) override { return ++idle_steps <= skip_idle_pauses.load(); }
  void EndThread(RouteThreadState&) override { ++thread_ends; }

  void SendBatch(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                 std::string& work) override {
    // The frame passes the server text of the current settings in work.
    EXPECT_EQ(state.settings.server, work);
    // The start is taken from the real clock, not from the fixture's, because tests compare the
    // gaps between batches.
    Batch b{state.index, entry.file_name, {}, platform::SteadyMillis()};
    // The batch is the half-open range from first to end, so end itself is not part of it.
    for (size_t i = first; i < end; ++i) b.recipients.push_back(entry.recipients[i]);
    {
      std::lock_guard lock(mutex);
      batches.push_back(b);
    }
    // Each answer reports its outcome through the frame's own routines, which keep the counts, the
    // recipient lines and the log. The recorder's lock has been released by then, so these calls
    // run without it.
    switch (answer.load()) {
      case 0:
        RouteBatchDelivered(state, entry, first, end, entry.mms.size());
        break;
      case 1:
        RouteMessageFailure(state, entry, "Status 4006");
        break;
      case 2:
        RouteConnectionFailure(state, entry, "Error connecting");
        break;
      default:
        // A refusal is settled for each recipient on its own, unlike the two failures above, which
        // concern the entry.
        for (size_t i = first; i < end; ++i)
          RouteRecipientRefused(state, entry, i, "Refused", "FAILED");
    }
  }
  std::vector<size_t> Sizes() {
    std::lock_guard lock(mutex);
    std::vector<size_t> sizes;
    for (const auto& b : batches) sizes.push_back(b.recipients.size());
    return sizes;
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return batches.size();
  }
};

// Nothing connects to this address: RecordingSection is registered for MM7 and answers in place of
// a server.
constexpr const char* kMM7Route = "[VASP]\r\nProtocol=MM7\r\nServer=http://127.0.0.1:9/mm7\r\n";

class RouteThreadTest : public RouteFixture {
 protected:
  void SetUp() override {
    // The base goes first because it resets the services and the stop flag.
    RouteFixture::SetUp();
    section_ = std::make_shared<RecordingSection>();
    RegisterRouteSection(RouteProtocol::kMM7, section_);
    Timings() = RouteTimings{};
  }
  void TearDown() override {
    // The base goes first here too: it waits until the route threads have ended, and they may use
    // the section and the timings until then.
    RouteFixture::TearDown();
    for (auto& s : states_) EndRouteThreadState(*s);
    RegisterRouteSection(RouteProtocol::kMM7, nullptr);
    Timings() = RouteTimings{};
  }

  // Gives a test the state of a route thread without starting one, so it can run single passes
  // itself and look at the counters in between.
  RouteThreadState& State(const std::string& route, uint32_t index = 0) {
    // Held by pointer, so references handed out earlier stay valid when the vector grows.
    auto s = std::make_unique<RouteThreadState>();
    s->route = route;
    s->index = index;
    s->throttle = OpenRouteThrottle(route);
    states_.push_back(std::move(s));
    return *states_.back();
  }

  static std::string Ini(const std::string& sender, const std::vector<std::string>& recips) {
    return BuildVaspQueueIni("mid-1", sender, recips);
  }

  std::shared_ptr<RecordingSection> section_;
  std::vector<std::unique_ptr<RouteThreadState>> states_;
};

TEST_F(RouteThreadTest, RecipientsBelongToTheRoutesTheirLinesName) {
  WriteRoute("routeA", kMM7Route);
  WriteRoute("routeB", kMM7Route);
  WriteRoute("route", kMM7Route);
  // Stands in for the routing table: +456 goes to routeA, and only when the sender arrives with
  // its type added. +789 gets an empty answer and so belongs to no route.
  Services().check_outbound_routing = [](std::string_view by, std::string_view address,
                                         std::string_view) {
    return std::string(by == "+9/TYPE=PLMN" && address == "+456" ? "routeA" : "");
  };
  section_->answer = 1;  // keep the lines so every route sees them
  WriteEntry("00000001", Ini("+9", {"+123/TYPE=VASP:routeB:routeA", "+456", "+789"}));
  // The name "route" is the start of both other names, which shows that a line's routes are
  // compared whole.
  for (const char* route : {"route", "routeA", "routeB"}) RunRoutePass(State(route));
  // routeA takes +123 from its line and +456 from the routing table; routeB takes +123 alone,
  // being named on the same line.
  ASSERT_EQ(2u, section_->Count());
  EXPECT_EQ((std::vector<std::string>{"+123", "+456"}), section_->batches[0].recipients);
  EXPECT_EQ((std::vector<std::string>{"+123"}), section_->batches[1].recipients);
  // "route" found nothing and skip-queued the entry: a line added for it now goes unseen.
  EXPECT_EQ(1u, states_[0]->skip_queue.count);
  // The line goes into the .INI directly. Had the pass below opened the entry again, it would have
  // found a recipient for "route" and sent a third batch.
  quendal::IniWriteString(QueueDir() + "00000001.INI", "Recipients", "Recip9",
                          std::string("+5/TYPE=VASP:route"));
  RunRoutePass(*states_[0]);
  EXPECT_EQ(2u, section_->Count());
}

TEST_F(RouteThreadTest, BatchesOfMaxRecipsAndThePairVanishesThePassAfter) {
  WriteRoute("routeA", kMM7Route);
  std::vector<std::string> recips;
  for (int i = 0; i < 250; ++i)
    recips.push_back("+1" + std::to_string(1000 + i) + "/TYPE=VASP:routeA");
  WriteEntry("0000A001", Ini("+1555", recips));
  RouteThreadState& s = State("routeA");
  // 250 recipients at the MM7 default of 100 make three batches within one pass, the last with the
  // remaining 50.
  EXPECT_EQ(3, RunRoutePass(s));
  EXPECT_EQ((std::vector<size_t>{100, 100, 50}), section_->Sizes());
  // One line for each recipient, not for each batch. The comma at the end asks for the size field
  // as well.
  EXPECT_EQ(250u, rec_.CountActivity(",OK,0000A001.MMS,"));
  EXPECT_TRUE(Exists(QueueDir() + "0000A001.MMS"));
  // Searching for Recip1 also covers names that begin with it, such as Recip10 and Recip100.
  EXPECT_EQ(std::string::npos, IniOf("0000A001").find("Recip1"));
  // The entry has no recipients left, so this pass deletes the pair and sends nothing; the batch
  // count stays at 3.
  RunRoutePass(s);
  EXPECT_FALSE(Exists(QueueDir() + "0000A001.MMS"));
  EXPECT_FALSE(Exists(QueueDir() + "0000A001.INI"));
  EXPECT_EQ(3u, section_->Count());
}

TEST_F(RouteThreadTest, DeliveryReportGoesOneRecipientPerPass) {
  WriteRoute("routeA", kMM7Route);
  WriteEntry("0000D001",
             Ini("+1", {"+2/TYPE=VASP:routeA", "+3/TYPE=VASP:routeA", "+4/TYPE=VASP:routeA"}),
             SendReq({"+1"}, kMmsDeliveryInd));
  RouteThreadState& s = State("routeA");
  // The message type overrides the limit: up to 100 recipients would fit a batch, yet each pass
  // takes one. The fourth pass finds none left and removes the pair.
  for (int pass = 0; pass < 3; ++pass) RunRoutePass(s);
  EXPECT_EQ((std::vector<size_t>{1, 1, 1}), section_->Sizes());
  EXPECT_TRUE(Exists(QueueDir() + "0000D001.MMS"));
  RunRoutePass(s);
  EXPECT_FALSE(Exists(QueueDir() + "0000D001.MMS"));
}

TEST_F(RouteThreadTest, GatewayPairInLowerCaseIsServedNotDropped) {
  WriteRoute("routeA", kMM7Route);
  WriteEntry("0000C001", Ini("+1", {"+2/TYPE=VASP:routeA"}), "", /*lower=*/true);
  RouteThreadState& s = State("routeA");
  RunRoutePass(s);
  EXPECT_EQ(1u, section_->Count());
  // The delivered line must be gone from the lower-case file itself.
  EXPECT_EQ(std::string::npos, ReadFile(QueueDir() + "0000C001.ini").find("Recip1"));
  RunRoutePass(s);
  EXPECT_FALSE(Exists(QueueDir() + "0000C001.mms"));
  EXPECT_FALSE(Exists(QueueDir() + "0000C001.ini"));
}

// A connection kept to the old server (another protocol's, perhaps) is never used after the
// route's settings change: the old section closes it first.
TEST_F(RouteThreadTest, ChangedSettingsCloseTheKeptConnection) {
  WriteRoute("routeA", kMM7Route);
  RouteThreadState& s = State("routeA");
  // The first pass loads the settings, so the passes below have something to compare with.
  RunRoutePass(s);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // The state now owns this end, and the test closes just the other one.
  s.kept_socket = pair[0];
  RunRoutePass(s);  // settings unchanged: the connection stays
  EXPECT_EQ(s.kept_socket, pair[0]);
  EXPECT_EQ(section_->kept_closes.load(), 0);
  // The text is the same as before, but WriteRoute gives the file a new write time, and that alone
  // counts as a change.
  WriteRoute("routeA", kMM7Route);
  RunRoutePass(s);
  EXPECT_EQ(s.kept_socket, -1);
  EXPECT_EQ(section_->kept_closes.load(), 1);
  char byte;
  // A read of 0 bytes means that the peer has closed. Clearing kept_socket without closing the
  // descriptor would leave this read waiting.
  EXPECT_EQ(::read(pair[1], &byte, 1), 0) << "the old connection is closed";
  ::close(pair[1]);
}

TEST_F(RouteThreadTest, RetriesCountUpThenFailWithReports) {
  WriteRoute("routeA", kMM7Route);
  WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nRetryMaxAttempts=3\r\n");
  quendal::IniFlushCache();
  section_->answer = 1;
  WriteEntry("0000E001", Ini("+1", {"+2/TYPE=VASP:routeA", "+3/TYPE=VASP:routeA"}));
  RouteThreadState& s = State("routeA");
  // The count is read back from the entry's .INI, where it has to be for retries to outlast a
  // restart.
  auto retry_count = [&] {
    return quendal::IniGetString(QueueDir() + "0000E001.INI", "Routing", "RetryCount", "");
  };
  RunRoutePass(s);
  EXPECT_EQ("1", retry_count());
  // The first retry line already names this attempt's reason.
  EXPECT_EQ(2u, rec_.CountActivity(",Retry Pending - Status 4006,0000E001.MMS"));
  EXPECT_EQ(0u, rec_.CountActivity(",Retry Pending - Unable to deliver message,"));
  RunRoutePass(s);  // attempt 2 is free
  EXPECT_EQ("2", retry_count());
  EXPECT_EQ(4u, rec_.CountActivity(",Retry Pending - Status 4006,"));
  RunRoutePass(s);  // not due before 30 s
  EXPECT_EQ("2", retry_count());
  // With two attempts made the wait is 30 seconds, and with three it is 60. The clock moves one
  // second beyond each, and the pass before this one sent nothing.
  now_ += 31;
  RunRoutePass(s);
  EXPECT_EQ("3", retry_count());
  now_ += 61;
  RunRoutePass(s);  // attempt 4 exceeds the limit of 3
  // Both recipients fail for good with the last reason given, and each gets a rejection report of
  // its own.
  EXPECT_EQ(2u, rec_.CountActivity(",FAILED - Status 4006,0000E001.MMS"));
  {
    std::lock_guard lock(rec_.mutex);
    EXPECT_EQ((std::vector<std::string>{"+2/TYPE=PLMN,Rejected,Message Delivery Failure",
                                        "+3/TYPE=PLMN,Rejected,Message Delivery Failure"}),
              rec_.reports);
  }
  EXPECT_FALSE(quendal::IniGetString(QueueDir() + "0000E001.INI", "Routing", "FirstAttemptTime", "")
                   .empty());
  RunRoutePass(s);
  EXPECT_FALSE(Exists(QueueDir() + "0000E001.MMS"));
  // Six passes made four sends: one pass came too early, and the last one only removed the pair.
  EXPECT_EQ(4u, section_->Count());
}

TEST_F(RouteThreadTest, RetryMaxAgeZeroFailsTheNextAttempt) {
  WriteRoute("routeA", kMM7Route);
  WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nRetryMaxAge=0\r\n");
  quendal::IniFlushCache();
  section_->answer = 1;
  WriteEntry("0000F001", Ini("+1", {"+2/TYPE=VASP:routeA"}));
  // Puts the entry's age above 0 on its first attempt. Age alone then ends it, although no retry
  // has been used.
  now_ = time(nullptr) + 2;
  RunRoutePass(State("routeA"));
  EXPECT_EQ(1u, rec_.CountActivity(",FAILED - Status 4006,0000F001.MMS"));
  EXPECT_EQ(std::string::npos, IniOf("0000F001").find("Recip1"));
}

TEST_F(RouteThreadTest, ConnectionFailureNeverUsesUpAttempts) {
  WriteRoute("routeA", kMM7Route);
  WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nInitRetryDelayMax=0\r\n");  // no pause
  quendal::IniFlushCache();
  section_->answer = 2;
  WriteEntry("0000B001", Ini("+1", {"+2/TYPE=VASP:routeA", "+3/TYPE=VASP:routeA"}));
  RouteThreadState& s = State("routeA");
  s.message_failures = 4;  // left by an earlier entry
  RunRoutePass(s);
  // Stays unset even though message_failures stood at 4 before the pass: a server that cannot be
  // reached is not held against the message.
  EXPECT_EQ("", quendal::IniGetString(QueueDir() + "0000B001.INI", "Routing", "RetryCount", ""));
  // One line for the entry, although it has two recipients.
  EXPECT_EQ(1u, rec_.CountActivity(",Retry Pending - Error connecting,0000B001.MMS"));
  EXPECT_EQ(1u, s.connection_failures);
  std::lock_guard lock(rec_.mutex);
  EXPECT_EQ("Error connecting", rec_.errors.back());
}

TEST_F(RouteThreadTest, SectionStepsRunAtFailedEntryCloseIdlePassAndThreadEnd) {
  WriteRoute("routeA", kMM7Route);
  WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nInitRetryDelayMax=0\r\n");  // no pause
  quendal::IniFlushCache();
  // Each entry closed while the connection-failure count is not 0, with the count it ends at;
  // none once a delivery has cleared it.
  section_->answer = 2;
  WriteEntry("0000C001", Ini("+1", {"+2/TYPE=VASP:routeA"}));
  WriteEntry("0000C002", Ini("+1", {"+3/TYPE=VASP:routeA"}));
  RouteThreadState& s = State("routeA");
  // Both entries fail in the same pass, so the count is 1 when the first closes and 2 when the
  // second does. In the next pass the first delivery clears it and no call is added.
  RunRoutePass(s);
  section_->answer = 0;
  RunRoutePass(s);
  {
    std::lock_guard lock(section_->mutex);
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), section_->failure_closes);
  }
  EXPECT_EQ(0, section_->idle_steps.load()) << "passes alone never take the idle step";
  // On the thread: idle steps that ask for no pause follow each other at once; the next one
  // pauses (a minute here) until the stop flag, and the thread's end is seen once.
  Timings().pause_idle_ms = 60000;
  // Three steps without a pause and a fourth that pauses give the count of 4 awaited below.
  section_->skip_idle_pauses = 3;
  std::thread thread(ThreadProcessVASPQ, std::string("routeA"));
  EXPECT_TRUE(WaitFor([&] { return section_->idle_steps.load() == 4; }, std::chrono::seconds(10)));
  // The thread is now in its one-minute pause and has not ended. The join below can return soon
  // only because the pause watches the stop flag.
  EXPECT_EQ(0, section_->thread_ends.load());
  SetStopFlag();
  thread.join();
  // The stop does not lead to one more idle step.
  EXPECT_EQ(4, section_->idle_steps.load());
  EXPECT_EQ(1, section_->thread_ends.load());
}

TEST_F(RouteThreadTest, RouteWithoutVaspIniReportsItselfInvalid) {
  Timings().supervisor_ms = 7000;
  // With a null text the route has its directory but no VASP.INI.
  WriteRoute("routeA", nullptr);
  WriteEntry(
      "0000ABCD",
      "[Routing]\r\nSenderAddress=+1555\r\n[Recipients]\r\nRecip1=+123/TYPE=VASP:routeA\r\n");
  ASSERT_TRUE(StartRouteQueue());
  std::string lock = Root() + "VASPLOCK/routeA.LCK";
  auto held = [&] {
    // A lock attempt that would block shows that someone holds the file. This works within one
    // process because flock belongs to the open file, not to the process. A lock gained by the
    // probe goes when fd closes.
    platform::UniqueFd fd(::open(lock.c_str(), O_RDONLY));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
  };
  ASSERT_TRUE(WaitFor(held, std::chrono::seconds(8)));
  ASSERT_TRUE(
      WaitFor([&] { return rec_.CountActivity("Retry Pending") > 0; }, std::chrono::seconds(8)));
  // The whole log is compared, so a second attempt within this time would show. The route pauses
  // after its first failure.
  EXPECT_EQ((std::vector<std::string>{
                "MMSOUT,VASP:routeA,+1555/TYPE=PLMN,+123,Retry Pending - Invalid Tolvex route for "
                "VASP routeA,0000ABCD.MMS"}),
            rec_.Activity());
  {
    std::lock_guard l(rec_.mutex);
    EXPECT_EQ("Invalid Tolvex route for VASP routeA", rec_.errors.back());
  }
  // An invalid route counts as a connection failure, so the message loses none of its attempts.
  EXPECT_EQ("", quendal::IniGetString(QueueDir() + "0000ABCD.INI", "Routing", "RetryCount", ""));
  // A stop during the connection-failure pause ends the thread within about a second.
  uint64_t t0 = platform::SteadyMillis();
  SetStopFlag();
  EXPECT_TRUE(WaitFor([] { return GetRunningThreadCount() == 0; }, std::chrono::seconds(3)));
  EXPECT_LT(platform::SteadyMillis() - t0, 1500u);
  EXPECT_FALSE(Exists(lock));
}

TEST_F(RouteThreadTest, ThreadCountGivesOneLockPerIndexAndLoweringItEndsTheExtraThreads) {
  // Short intervals let the supervisor and the idle threads notice the changed ThreadCount within
  // the waits below.
  Timings().supervisor_ms = 300;
  Timings().pause_idle_ms = 200;
  WriteRoute("routeA", "[VASP]\r\nProtocol=MM7\r\nServer=127.0.0.1:9\r\nThreadCount=3\r\n");
  // A lock file left by a killed relay (no holder) is taken over.
  std::filesystem::create_directories(Root() + "VASPLOCK");
  WriteFile(Root() + "VASPLOCK/routeA1.LCK", "");
  ASSERT_TRUE(StartRouteQueue());
  auto held = [&](const char* name) {
    platform::UniqueFd fd(::open((Root() + "VASPLOCK/" + name).c_str(), O_RDONLY));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
  };
  // The first thread's lock carries no number; the others append their index.
  ASSERT_TRUE(
      WaitFor([&] { return held("routeA.LCK") && held("routeA1.LCK") && held("routeA2.LCK"); }));
  // Several supervisor rounds never start a second thread of an index.
  EXPECT_TRUE(WaitFor([&] { return rec_.HasDebug("VASP.INI"); }));
  // At 300 ms a round this covers about three rounds of the supervisor.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(3, RunningRouteThreads());
  // Only the threads above the new count end, and they take their lock files with them; index 0
  // keeps running.
  WriteRoute("routeA", "[VASP]\r\nProtocol=MM7\r\nServer=127.0.0.1:9\r\nThreadCount=1\r\n");
  EXPECT_TRUE(WaitFor([&] { return RunningRouteThreads() == 1; }));
  EXPECT_FALSE(Exists(Root() + "VASPLOCK/routeA1.LCK"));
  EXPECT_FALSE(Exists(Root() + "VASPLOCK/routeA2.LCK"));
  EXPECT_TRUE(held("routeA.LCK"));
}

TEST_F(RouteThreadTest, TwoThreadsWithSendLimitOneStartBatchesASecondApart) {
  // The fixture's steady clock stands still, and the send limit could not run out on it.
  Services().steady_ms = [] { return platform::SteadyMillis(); };
  Timings().supervisor_ms = 200;
  Timings().pause_after_work_ms = 50;
  Timings().pause_idle_ms = 50;
  WriteRoute("routeA",
             "[VASP]\r\nProtocol=MM7\r\nServer=127.0.0.1:9\r\nThreadCount=2\r\n"
             "SendLimit=1\r\nMaxRecips=1\r\n");
  // Four entries with one recipient each make four batches to be shared by the two threads.
  for (int i = 0; i < 4; ++i)
    WriteEntry("0000510" + std::to_string(i), Ini("+1", {"+2/TYPE=VASP:routeA"}));
  ASSERT_TRUE(StartRouteQueue());
  ASSERT_TRUE(WaitFor([&] { return section_->Count() >= 4; }, std::chrono::seconds(15)));
  std::vector<uint64_t> starts;
  {
    std::lock_guard lock(section_->mutex);
    for (const auto& b : section_->batches) starts.push_back(b.start_ms);
  }
  std::sort(starts.begin(), starts.end());
  // The limit belongs to the route and not to the thread, so the gap holds across both. 5 ms are
  // allowed for timing.
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 995u);
  // A stop during a throttle wait ends the threads at once.
  WriteRoute("routeA",
             "[VASP]\r\nProtocol=MM7\r\nServer=127.0.0.1:9\r\nThreadCount=2\r\n"
             "SendLimit=1/3600\r\nMaxRecips=1\r\n");
  for (int i = 0; i < 3; ++i)
    WriteEntry("0000520" + std::to_string(i), Ini("+1", {"+2/TYPE=VASP:routeA"}));
  // Waits until the new limit of one batch per 3600 seconds has been read; a stop before that
  // would not meet the long wait.
  EXPECT_TRUE(WaitFor([&] { return rec_.HasDebug("routeA Tick Delay = 3600000"); }));
  // Gives the threads time to take up the new entries and enter the throttle.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uint64_t t0 = platform::SteadyMillis();
  SetStopFlag();
  EXPECT_TRUE(WaitFor([] { return GetRunningThreadCount() == 0; }, std::chrono::seconds(3)));
  EXPECT_LT(platform::SteadyMillis() - t0, 1500u);
}

TEST_F(RouteThreadTest, RetrievalSiteListensOnServerPortAndMovesWithIt) {
  Timings().supervisor_ms = 200;
  uint16_t p1 = testing_support::FreePort();
  WriteRoute(
      "smsroute",
      ("[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerPort=" + std::to_string(p1) + "\r\n").c_str());
  ASSERT_TRUE(StartRouteQueue());
  ASSERT_TRUE(WaitFor([&] {
    return rec_.HasDebug("Web interface for MMS message retrieval started on port " +
                         std::to_string(p1));
  }));
  EXPECT_TRUE(testing_support::CanConnect(p1));
  uint16_t p2 = testing_support::FreePort();
  WriteRoute(
      "smsroute",
      ("[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerPort=" + std::to_string(p2) + "\r\n").c_str());
  // Several supervisor rounds pass, but steady_ has not moved, so by the relay's clock no time has
  // gone by and the old port stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(testing_support::CanConnect(p1));  // checked again only after 30 s
  // One second more than the 30 after which the port is checked again.
  steady_ += 31000;
  ASSERT_TRUE(WaitFor([&] {
    return rec_.HasDebug("Web interface for MMS message retrieval started on port " +
                         std::to_string(p2));
  }));
  // Both conditions are awaited together: the new port answers and the old one no longer does.
  EXPECT_TRUE(
      WaitFor([&] { return testing_support::CanConnect(p2) && !testing_support::CanConnect(p1); }));
}

}  // namespace
