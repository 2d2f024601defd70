// Messages per second from a full queue through one SMPP interface thread to a local SMPP sink
// that answers at once: synchronous, and with windows of 10 and 50, with the CPU per message.
// With --net-smpp the sink is the Net::SMPP one of the main-road benchmark, a process of its
// own: the rate is then what that sink can take from one session, the most any gateway can
// deliver on that road.
// Usage: smpp_interface_bench [--net-smpp] [messages [window ...]] (default windows: 0 10 50)
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/net_smpp_sink.h"
#include "gateway/common/protocol_plugins.h"
#include "gateway/common/startup_tables.h"
#include "gateway/smsc/interface_test_support.h"
#include "logs/message_logs.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"

namespace {

using bench_support::CpuSeconds;
using bench_support::Seconds;
using smsc_testing::InterfaceThreads;

void Throughput(int messages, unsigned window, bool net_smpp) {
  testing_support::TempDir home;
  bench_support::RoadSink sink(net_smpp);
  if (!sink.Start(home.dir() + "sink.out")) {
    std::fprintf(stderr, "cannot start the Net::SMPP sink (needs perl and libnet-smpp-perl)\n");
    std::exit(1);
  }
  setenv("ZORVAT_HOME", home.path().c_str(), 1);
  SMSIniSetFilename(home / "PARLEN.INI");
  const std::string name = "SMPP - 127.0.0.1:" + std::to_string(sink.port());
  testing_support::WriteFile(home / "PARLEN.INI",
                             "[PARLEN]\r\nModem1=" + name + "\r\nInitRetryDelay=0\r\n[" + name +
                                 "]\r\nRoute1=*\r\nUserName=bench\r\nPassword=pw\r\nWindowSize=" +
                                 std::to_string(window) + "\r\n");
  SMSIniFlushCache();
  BuildRouteTable(GetStartupTables());
  CloseOutLog();
  const std::string queue = home.dir() + "Q/";
  std::filesystem::create_directories(queue);
  for (int i = 0; i < messages; ++i) {
    std::string content = "[SMS]\r\n";
    AppendQueueFileLine(content, "SubmitUser", "bench");
    AppendQueueFileLine(content, "SubmittedBy", "127.0.0.1");
    AppendQueueFileLine(content, "PhoneNumber", "+4479" + std::to_string(10000000 + i));
    AppendQueueFileLine(content, "Sender", "Bench");
    AppendQueueFileTextLine(content, "Data", "Your code is " + std::to_string(i) + ".");
    PendingQueueFile file = CreateUniqueQueueFile(queue, "req");
    CommitQueueFile(file, content, /*durable=*/false);
  }
  const double cpu_before = CpuSeconds(RUSAGE_SELF);
  const double sink_before = sink.CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  InterfaceThreads threads({1u | 1u << 16});
  // Sent means counted after the file left the queue, not just answered by the sink; the
  // counter is read, as listing the queue would compete with the thread measured.
  const uint32_t sent_before = GetStatsCounterValue(kCounterSmsSent);
  testing_support::WaitFor(
      [&] { return GetStatsCounterValue(kCounterSmsSent) - sent_before >= uint32_t(messages); },
      std::chrono::seconds(600));
  const double elapsed = Seconds(start);
  const double sink_cpu = sink.CpuSeconds() - sink_before;
  const double cpu = CpuSeconds(RUSAGE_SELF) - cpu_before - (sink.in_process() ? sink_cpu : 0);
  threads.StopAll();
  CloseOutLog();
  FreeStartupTables(GetStartupTables());
  const uint64_t sent = GetStatsCounterValue(kCounterSmsSent) - sent_before;
  const uint64_t seen = static_cast<uint64_t>(sink.Poll());
  if (seen != sent)
    std::printf("(the sink saw %llu submits)\n", static_cast<unsigned long long>(seen));
  std::printf(
      "%-13s: %6llu messages in %6.2f s = %8.0f messages/s, %5.0f us gateway CPU per message\n",
      window == 0 ? "synchronous" : ("window " + std::to_string(window)).c_str(),
      static_cast<unsigned long long>(sent), elapsed, static_cast<double>(sent) / elapsed,
      cpu * 1e6 / static_cast<double>(sent ? sent : 1));
  if (!sink.in_process())
    std::printf("               the Net::SMPP sink busy %.0f%% of the time (%.1f us CPU per message)\n",
                100.0 * sink_cpu / elapsed, sink_cpu * 1e6 / static_cast<double>(sent ? sent : 1));
}

}  // namespace

int main(int argc, char** argv) {
  bool net_smpp = false;
  if (argc > 1 && std::string(argv[1]) == "--net-smpp") {
    net_smpp = true;
    --argc;
    ++argv;
  }
  const int messages = argc > 1 ? std::atoi(argv[1]) : 20000;
  SetQueueSyncMode(QueueSyncMode::kNone);
  {
    testing_support::ScopedEnv dir(
        "ZORVAT_PROGRAM_DIR",
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
    if (!BindMordax()) {
      std::fprintf(stderr, "libMordax.so not found beside the program\n");
      return 1;
    }
  }
  std::vector<unsigned> windows = {0u, 10u, 50u};
  if (argc > 2) {
    windows.clear();
    for (int i = 2; i < argc; ++i) windows.push_back(static_cast<unsigned>(std::atoi(argv[i])));
  }
  for (unsigned window : windows) Throughput(messages, window, net_smpp);
  return 0;
}
