// Messages per second from a full queue through one interface thread of each kind, SMPP
// (synchronous), UCP and CIMD, with the gateway's CPU per message. The SMSCs answer at once: an
// in-process SMPP sink and UCP test SMSC (their CPU subtracted) and Kannel's CIMD2 test SMSC as
// a child process.
// Usage: ucp_cimd_interface_bench [messages] (default 10000)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "gateway/common/protocol_plugins.h"
#include "gateway/common/startup_tables.h"
#include "gateway/smsc/interface_test_support.h"
#include "support/ucp_test_smsc.h"
#include "logs/message_logs.h"
#include "platform/process.h"
#include "plugins/plugin_test_support.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"

namespace {

using bench_support::CpuSeconds;
using bench_support::Seconds;
using smsc_testing::InterfaceThreads;

constexpr char kTestCimd2[] = "/usr/lib/kannel/test/test_cimd2";

// Drains messages queued for interface name (section lines as given) and prints the figures;
// peer_cpu gives the CPU of an in-process peer to leave out.
void Drain(const char* label, int messages, const std::string& name, const std::string& section,
           const std::function<double()>& peer_cpu) {
  testing_support::TempDir home;
  setenv("ZORVAT_HOME", home.path().c_str(), 1);
  SMSIniSetFilename(home / "PARLEN.INI");
  testing_support::WriteFile(home / "PARLEN.INI", "[PARLEN]\r\nModem1=" + name +
                                                      "\r\nInitRetryDelay=0\r\n[" + name +
                                                      "]\r\nRoute1=*\r\n" + section);
  SMSIniFlushCache();
  BuildRouteTable(GetStartupTables());
  CloseOutLog();
  const std::string queue = home.dir() + "Q/";
  std::filesystem::create_directories(queue);
  for (int i = 0; i < messages; ++i) {
    std::string content = "[SMS]\r\n";
    AppendQueueFileLine(content, "SubmitUser", "bench");
    AppendQueueFileLine(content, "SubmittedBy", "127.0.0.1");
    AppendQueueFileLine(content, "PhoneNumber", "4479" + std::to_string(10000000 + i));
    AppendQueueFileLine(content, "Sender", "4400");
    AppendQueueFileTextLine(content, "Data", "Your code is " + std::to_string(i) + ".");
    PendingQueueFile file = CreateUniqueQueueFile(queue, "req");
    CommitQueueFile(file, content, /*durable=*/false);
  }
  const double cpu_before = CpuSeconds(RUSAGE_SELF);
  const double peer_before = peer_cpu();
  const auto start = std::chrono::steady_clock::now();
  InterfaceThreads threads({1u | 1u << 16});
  const uint32_t sent_before = GetStatsCounterValue(kCounterSmsSent);
  testing_support::WaitFor(
      [&] { return GetStatsCounterValue(kCounterSmsSent) - sent_before >= uint32_t(messages); },
      std::chrono::seconds(600));
  const double elapsed = Seconds(start);
  const double cpu = CpuSeconds(RUSAGE_SELF) - cpu_before - (peer_cpu() - peer_before);
  threads.StopAll();
  CloseOutLog();
  FreeStartupTables(GetStartupTables());
  const uint64_t sent = GetStatsCounterValue(kCounterSmsSent) - sent_before;
  std::printf(
      "%-5s: %6llu messages in %6.2f s = %8.0f messages/s, %5.0f us gateway CPU per message\n",
      label, static_cast<unsigned long long>(sent), elapsed, static_cast<double>(sent) / elapsed,
      cpu * 1e6 / static_cast<double>(sent ? sent : 1));
}

// True once something listens on 127.0.0.1:port; read from the kernel's table, as the CIMD2
// test SMSC serves only the first connection it accepts.
bool Listening(uint16_t port) {
  char needle[40];
  std::snprintf(needle, sizeof needle, ":%04X 00000000:0000 0A", port);
  return testing_support::ReadFile("/proc/net/tcp").find(needle) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
  SetQueueSyncMode(QueueSyncMode::kNone);
  {
    testing_support::ScopedEnv dir(
        "ZORVAT_PROGRAM_DIR",
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
    if (!BindMordax() || !BindUlvane() || !BindCorvish()) {
      std::fprintf(stderr,
                   "libMordax.so, libUlvane.so or libCorvish.so not found beside the program\n");
      return 1;
    }
  }
  {
    bench_support::SmppSink sink(/*count_cpu=*/true);
    Drain("SMPP", messages, "SMPP - 127.0.0.1:" + std::to_string(sink.port()),
          "UserName=bench\r\nPassword=pw\r\n", [&] { return sink.cpu(); });
  }
  {
    ucp_testing::UcpTestSmsc smsc("4471", "pw");
    smsc.Start();
    Drain("UCP", messages, "UCP - 127.0.0.1:" + std::to_string(smsc.port()),
          "UserName=4471\r\nPassword=pw\r\n", [&] { return smsc.cpu(); });
  }
  if (testing_support::Exists(kTestCimd2)) {
    const uint16_t port = plugin_testing::FreePort();
    platform::SpawnOptions options;
    platform::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    options.stdout_fd = null.get();
    options.stderr_fd = null.get();
    pid_t pid = 0;
    if (platform::SpawnProcess({kTestCimd2, "--port", std::to_string(port), "--activity", "1"},
                               options, &pid)) {
      testing_support::WaitFor([&] { return Listening(port); }, std::chrono::seconds(10));
      Drain("CIMD", messages, "CIMD - 127.0.0.1:" + std::to_string(port),
            "UserName=foo\r\nPassword=bar\r\n", [] { return 0.0; });
      platform::KillProcessTree(pid);
    }
  } else {
    std::printf("CIMD : %s missing (Debian kannel-extras)\n", kTestCimd2);
  }
  return 0;
}
