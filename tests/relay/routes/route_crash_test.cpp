// Crashes: writers of route queue entries and route threads killed with SIGKILL at random
// moments. No entry may lose recipients, and every recipient is delivered at least once and at
// most once more. The children are this test program run again in a child role.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "platform/process.h"
#include "route_test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;
using namespace routes;

constexpr int kRecipientsPerEntry = 3;

const char* ChildRole() {
  const char* role = getenv("ROUTE_CRASH_CHILD");
  return role ? role : "";
}

void SetUpChildHome() {
  std::string home = getenv("ZORVAT_HOME");
  SMSIniSetFilename(home + "/PARLEN.INI");
  TolvexIniSetFilename(home + "/TOLVEX.INI");
}

// Child: writes entries as fast as it can until killed.
TEST(RouteCrashChild, Writer) {
  if (std::string(ChildRole()) != "writer") GTEST_SKIP();
  SetUpChildHome();
  std::string dir = GetRelayVaspQueueDirectory();
  for (uint64_t n = 0;; ++n) {
    std::vector<std::string> recips;
    for (int k = 0; k < kRecipientsPerEntry; ++k)
      recips.push_back("+" + std::to_string(getpid()) + std::to_string(n) + "-" +
                       std::to_string(k) + "/TYPE=VASP:routeA");
    WriteVaspQueueEntry(dir, BuildVaspQueueIni("m", "+1", recips), "PDU-BYTES", n % 2 == 1);
  }
}

// The section of the relay child: records a delivery (one appended line), then the frame
// removes the lines.
class LoggingSection : public RouteSection {
 public:
  explicit LoggingSection(std::string log) : log_(std::move(log)) {}
  void SendBatch(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                 std::string&) override {
    std::string lines;
    for (size_t i = first; i < end; ++i) lines += entry.recipients[i] + "\n";
    int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
    if (fd >= 0) {
      ssize_t ignored = ::write(fd, lines.data(), lines.size());
      (void)ignored;
      ::close(fd);
    }
    // A peer that takes a moment, so kills fall between delivery and bookkeeping too.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    RouteBatchDelivered(state, entry, first, end, entry.mms.size());
  }

 private:
  std::string log_;
};

// Child: the route queue of routeA until killed.
TEST(RouteCrashChild, Relay) {
  if (std::string(ChildRole()) != "relay") GTEST_SKIP();
  SetUpChildHome();
  RegisterRouteSection(
      RouteProtocol::kMM7,
      std::make_shared<LoggingSection>(std::string(getenv("ZORVAT_HOME")) + "/DELIVERED.LOG"));
  Timings().supervisor_ms = 100;
  Timings().pause_after_work_ms = 20;
  Timings().pause_idle_ms = 50;
  ASSERT_TRUE(StartRouteQueue());
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

class RouteCrashTest : public route_test::RouteFixture {
 protected:
  pid_t Spawn(const char* role) {
    platform::SpawnOptions options;
    options.environment = {std::string("ROUTE_CRASH_CHILD=") + role, "ZORVAT_HOME=" + home_.path()};
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    EXPECT_GT(n, 0);
    self[n > 0 ? n : 0] = 0;
    pid_t pid = 0;
    EXPECT_TRUE(
        platform::SpawnProcess({self, std::string("--gtest_filter=RouteCrashChild.") +
                                          (std::string(role) == "writer" ? "Writer" : "Relay")},
                               options, &pid));
    return pid;
  }

  std::vector<std::string> VisibleMms() {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(QueueDir())) {
      std::string name = e.path().filename().string();
      if (name[0] == '.') continue;
      std::string ext = e.path().extension().string();
      if (ext == ".MMS" || ext == ".mms") found.push_back(e.path().string());
    }
    return found;
  }
  std::mt19937 random_{20261227};
};

TEST_F(RouteCrashTest, KilledWritersNeverLeaveAMessageWithoutItsWholeRecipientList) {
  std::filesystem::create_directories(QueueDir());
  // Start-up of a child takes a good part of the window, so the kills fall at every step.
  std::uniform_int_distribution<int> wait(100, 600);
  for (int round = 0; round < 15; ++round) {
    pid_t pid = Spawn("writer");
    std::this_thread::sleep_for(std::chrono::milliseconds(wait(random_)));
    ::kill(pid, SIGKILL);
    int code = 0;
    platform::WaitForProcess(pid, 5000, &code);
  }
  std::vector<std::string> mms = VisibleMms();
  ASSERT_FALSE(mms.empty());
  for (const std::string& path : mms) {
    EXPECT_EQ("PDU-BYTES", ReadFile(path)) << path;
    std::string ini = FindVaspQueueIniPath(path);
    auto lines = quendal::IniGetSection(ini, "Recipients");
    EXPECT_EQ(static_cast<size_t>(kRecipientsPerEntry), lines.size()) << ini;
  }
}

TEST_F(RouteCrashTest, KilledRelayDeliversEveryRecipientAtLeastOnceRepeatingOnlyBatchesInFlight) {
  WriteRoute("routeA",
             "[VASP]\r\nProtocol=MM7\r\nServer=127.0.0.1:9\r\nMaxRecips=2\r\nThreadCount=2\r\n");
  std::filesystem::create_directories(QueueDir());
  std::map<std::string, int> expected;
  for (int e = 0; e < 60; ++e) {
    std::vector<std::string> recips;
    for (int k = 0; k < 5; ++k) {
      std::string r = "+" + std::to_string(100 + e) + std::to_string(k);
      expected[r] = 0;
      recips.push_back(r + "/TYPE=VASP:routeA");
    }
    ASSERT_TRUE(
        WriteVaspQueueEntry(QueueDir(), BuildVaspQueueIni("m", "+1", recips), "PDU", false));
  }
  // Short enough that a fast run still meets several kills; a slow start-up only makes more
  // rounds, as a kill before any work is one more round.
  std::uniform_int_distribution<int> wait(60, 300);
  int rounds = 0;
  for (; rounds < 40 && !VisibleMms().empty(); ++rounds) {
    pid_t pid = Spawn("relay");
    std::this_thread::sleep_for(std::chrono::milliseconds(wait(random_)));
    ::kill(pid, SIGKILL);
    int code = 0;
    platform::WaitForProcess(pid, 5000, &code);
  }
  EXPECT_GE(rounds, 3);        // the queue outlived several kills
  pid_t pid = Spawn("relay");  // a last run that may finish the queue
  EXPECT_TRUE(WaitFor([&] { return VisibleMms().empty(); }, std::chrono::seconds(30)));
  ::kill(pid, SIGKILL);
  int code = 0;
  platform::WaitForProcess(pid, 5000, &code);

  std::string log = ReadFile(home_ / "DELIVERED.LOG");
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    std::string r = log.substr(pos, nl - pos);
    ASSERT_TRUE(expected.contains(r)) << r;
    ++expected[r];
    pos = nl + 1;
  }
  // A kill can repeat only the batches in flight: at most ThreadCount x MaxRecips recipients,
  // and a recipient caught by two kills in a row (a slow start-up redoing it first) goes thrice.
  const int kills = rounds + 1;
  int repeated = 0;
  for (const auto& [r, n] : expected) {
    EXPECT_GE(n, 1) << r;
    EXPECT_LE(n, 1 + kills) << r;
    repeated += n - 1;
  }
  EXPECT_LE(repeated, kills * 2 * 2) << "kills: " << kills;
  RecordProperty("sent_again", repeated);
}

}  // namespace
