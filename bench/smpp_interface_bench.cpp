// Messages per second from a full queue through one SMPP interface thread to a local SMPP sink
// that answers at once: synchronous, and with windows of 10 and 50, with the CPU per message.
// Usage: smpp_interface_bench [messages [window ...]] (default windows: 0 10 50)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/message_logs.h"
#include "core/protocol_plugins.h"
#include "core/queue_file.h"
#include "core/startup_tables.h"
#include "core/stats_counters.h"
#include "platform/unique_fd.h"
#include "plugins/mordax/smpp_pdu.h"
#include "quendal/ini_access.h"
#include "smsc/interface_test_support.h"

namespace {

using smsc_testing::InterfaceThreads;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Answers binds, every submit_sm (all answers of one read in one write), enquire_link and
// unbind; counts the submits and its own CPU time.
class Sink {
 public:
  Sink() {
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_.get(), 4) != 0 ||
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      std::perror("sink");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }
  uint64_t submits() const { return submits_; }
  double cpu() const { return cpu_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listen_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      platform::UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      int one = 1;
      ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Serve(conn.get());
    }
  }
  void Serve(int fd) {
    mordax::PduReader reader;
    std::string chunk(65536, '\0'), out, bytes;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const double cpu_start = CpuSeconds(RUSAGE_THREAD);
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) return;
      reader.Feed(std::string_view(chunk.data(), size_t(n)));
      out.clear();
      for (;;) {
        mordax::Pdu pdu;
        if (reader.Next(pdu).status != mordax::DecodeStatus::kPdu) break;
        if (!mordax::NeedsResponse(pdu.command_id)) continue;
        mordax::Pdu r;
        r.command_id = pdu.command_id | mordax::kResponseBit;
        r.sequence_number = pdu.sequence_number;
        if (pdu.command_id == mordax::kSubmitSm) r.message_id = std::to_string(++submits_);
        if (pdu.command_id != mordax::kSubmitSm && pdu.command_id != mordax::kUnbind &&
            pdu.command_id != mordax::kEnquireLink)
          r.system_id = "SINK";
        mordax::EncodePdu(r, bytes);
        out += bytes;
      }
      if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
      cpu_ = cpu_ + (CpuSeconds(RUSAGE_THREAD) - cpu_start);
    }
  }

  platform::UniqueFd listen_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> submits_{0};
  std::atomic<double> cpu_{0};
};

void Throughput(int messages, unsigned window) {
  Sink sink;
  testing_support::TempDir home;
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
  const double sink_before = sink.cpu();
  const auto start = std::chrono::steady_clock::now();
  InterfaceThreads threads({1u | 1u << 16});
  // Sent means counted after the file left the queue, not just answered by the sink; the
  // counter is read, as listing the queue would compete with the thread measured.
  const uint32_t sent_before = GetStatsCounterValue(kCounterSmsSent);
  testing_support::WaitFor(
      [&] { return GetStatsCounterValue(kCounterSmsSent) - sent_before >= uint32_t(messages); },
      std::chrono::seconds(600));
  const double elapsed = Seconds(start);
  const double cpu = CpuSeconds(RUSAGE_SELF) - cpu_before - (sink.cpu() - sink_before);
  threads.StopAll();
  CloseOutLog();
  FreeStartupTables(GetStartupTables());
  const uint64_t sent = GetStatsCounterValue(kCounterSmsSent) - sent_before;
  if (sink.submits() != sent)
    std::printf("(the sink saw %llu submits)\n", static_cast<unsigned long long>(sink.submits()));
  std::printf(
      "%-13s: %6llu messages in %6.2f s = %8.0f messages/s, %5.0f us gateway CPU per message\n",
      window == 0 ? "synchronous" : ("window " + std::to_string(window)).c_str(),
      static_cast<unsigned long long>(sent), elapsed, static_cast<double>(sent) / elapsed,
      cpu * 1e6 / static_cast<double>(sent ? sent : 1));
}

}  // namespace

int main(int argc, char** argv) {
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
  for (unsigned window : windows) Throughput(messages, window);
  return 0;
}
