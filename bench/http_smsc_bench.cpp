// Messages per second from a full queue through one and through four HTTP SMSC interfaces to a
// local server that answers at once, and the CPU an idle gateway with 20 interfaces uses.
// Usage: http_smsc_bench [messages [idle seconds]]
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "gateway/common/startup_tables.h"
#include "gateway/smsc/interface_test_support.h"
#include "logs/message_logs.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"

namespace {

using bench_support::Seconds;
using smsc_testing::InterfaceThreads;
using smsc_testing::LocalHttpServer;

// A data root with interfaces HTTP - 127.0.0.1:<port>#<n>, n = 1..count.
class BenchHome {
 public:
  // The file must be written and the INI cache flushed before the route table is built, because
  // the bench makes several homes in one process and settings of the previous one must not be used
  // again.
  BenchHome(uint16_t port, int count, bool keep_alive) {
    setenv("ZORVAT_HOME", home_.path().c_str(), 1);
    SMSIniSetFilename(home_ / "PARLEN.INI");
    std::string ini = "[PARLEN]\n";
    std::string sections;
    // Modem lines and interface sections are collected apart, since all Modem lines have to stand
    // under [PARLEN] before the first section starts. The #n suffix keeps the names distinct
    // although they share one port.
    for (int n = 1; n <= count; ++n) {
      const std::string name = "HTTP - 127.0.0.1:" + std::to_string(port) + "#" + std::to_string(n);
      ini += "Modem" + std::to_string(n) + "=" + name + "\n";
      sections += "[" + name + "]\nRoute1=*\nUseKeepAlive=" + (keep_alive ? "Yes" : "No") + "\n";
      names_.push_back(name);
    }
    testing_support::WriteFile(home_ / "PARLEN.INI", ini + sections);
    SMSIniFlushCache();
    BuildRouteTable(GetStartupTables());
    CloseOutLog();
    queue_ = home_.dir() + "Q/";
    std::filesystem::create_directories(queue_);
  }
  // This body runs before the members are destroyed, so the log is closed while the directory of
  // home_ still exists.
  ~BenchHome() {
    CloseOutLog();
    FreeStartupTables(GetStartupTables());
  }
  const std::string& queue() const { return queue_; }
  // Puts the interface number, from 1, in the low bits and sets bit 16: interface 1 gives 65537
  // and interface 4 gives 65540.
  std::vector<uint32_t> Arguments() const {
    std::vector<uint32_t> arguments;
    for (size_t n = 1; n <= names_.size(); ++n)
      arguments.push_back(static_cast<uint32_t>(n) | 1u << 16);
    return arguments;
  }

 private:
  testing_support::TempDir home_;
  std::vector<std::string> names_;
  std::string queue_;
};

// Fills the queue completely before any interface starts, so the clock sees only the draining. The
// server and home are declared before the threads and therefore outlive them.
void Throughput(int messages, int interfaces, bool keep_alive) {
  LocalHttpServer server;
  server.SetRecording(false);
  BenchHome home(server.port(), interfaces, keep_alive);
  for (int i = 0; i < messages; ++i) {
    std::string content = "[SMS]\r\n";
    AppendQueueFileLine(content, "SubmitUser", "bench");
    AppendQueueFileLine(content, "SubmittedBy", "127.0.0.1");
    AppendQueueFileLine(content, "PhoneNumber", "+4479" + std::to_string(10000000 + i));
    AppendQueueFileLine(content, "Sender", "Bench");
    AppendQueueFileTextLine(content, "Data", "Your code is " + std::to_string(i) + ".");
    PendingQueueFile file = CreateUniqueQueueFile(home.queue(), "req");
    CommitQueueFile(file, content, /*durable=*/false);
  }
  // Taken before the threads are created, so their start-up counts. RUSAGE_SELF covers every
  // thread in the process, not just the interfaces.
  const double cpu_before = bench_support::CpuSeconds(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  InterfaceThreads threads(home.Arguments());
  // The wait ends after 600 seconds even if messages remain; the figures below use the number of
  // requests that really arrived.
  testing_support::WaitFor([&] { return server.requests() >= messages; },
                           std::chrono::seconds(600));
  // Both readings come before StopAll, which keeps the shutdown out of the result.
  const double elapsed = Seconds(start);
  const double cpu = bench_support::CpuSeconds(RUSAGE_SELF) - cpu_before;
  threads.StopAll();
  // For example, 20000 requests in 2 s with 1 s of CPU print 10000 messages/s and 50 us each. The
  // max avoids dividing by zero when nothing arrived.
  std::printf(
      "%d interface(s), keep-alive %-3s: %6d messages in %6.2f s = %8.0f messages/s, "
      "%5.0f us CPU per message\n",
      interfaces, keep_alive ? "yes" : "no", server.requests(), elapsed,
      server.requests() / elapsed, cpu * 1e6 / std::max(1, server.requests()));
}

void IdleCpu(int interfaces, int seconds) {
  LocalHttpServer server;
  BenchHome home(server.port(), interfaces, false);
  InterfaceThreads threads(home.Arguments());
  // Waits for at least one connection per interface, counted over the server's whole run, before
  // the idle span begins.
  testing_support::WaitFor([&] { return server.connections() >= interfaces; });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the first scans
  const double cpu_before = bench_support::CpuSeconds(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = bench_support::CpuSeconds(RUSAGE_SELF) - cpu_before;
  // The measured span is the divisor, not the requested one: 0.05 s of CPU over 10 s prints as 5.0
  // ms per second and 0.50%.
  const double elapsed = Seconds(start);
  threads.StopAll();
  std::printf("idle with %d interfaces, empty queue: %.1f ms CPU per second (%.2f%% of one core)\n",
              interfaces, cpu * 1000 / elapsed, cpu * 100 / elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  // Has to come before the first queue file is committed, so that all runs work under the same
  // mode.
  SetQueueSyncMode(QueueSyncMode::kNone);
  // Each call builds its own server and data root, so no run inherits messages from the one
  // before.
  for (bool keep_alive : {false, true}) {
    Throughput(messages, 1, keep_alive);
    Throughput(messages, 4, keep_alive);
  }
  IdleCpu(20, idle_seconds);
  return 0;
}
