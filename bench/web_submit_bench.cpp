// HTTP submission throughput of the gateway: N text submissions by concurrent keep-alive
// clients against a running Parlens, reporting accepted submissions per second and the
// gateway's CPU time per message.
//
//   web_submit_bench [--count N] [--clients C] [--idle I] [--port P --pid PID] [--program PATH]
//
// With --idle it then opens I idle connections at once, closes them, and reports the gateway's
// resident memory before, at the peak and once their threads have ended.
//
// Without --port it starts the Parlens beside it (or --program) on a fresh data root and a free
// port, and stops it afterwards. With --port it submits to the gateway already listening there
// and reads the CPU time of --pid when given.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/data_root.h"
#include "platform/process.h"

namespace {

using bench_support::Connect;
using bench_support::ProcessCpuSeconds;

struct Options {
  int count = 20000;
  int clients = 32;
  int idle = 0;
  int port = 0;
  pid_t pid = 0;
  std::string program;
};

bool WaitForPort(int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int s = Connect(port);
    if (s >= 0) {
      ::close(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A field of /proc/<pid>/status ("VmRSS", "Threads") as a number (kB for sizes); -1 unknown.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

// Opens count idle connections at once, closes them and reports the gateway's RSS around it.
void IdleBurst(int port, pid_t pid, int count) {
  const long threads_before = StatusField(pid, "Threads");
  const long rss_before = StatusField(pid, "VmRSS");
  std::vector<int> socks;
  for (int i = 0; i < count; ++i) {
    int s = Connect(port);
    if (s >= 0) socks.push_back(s);
  }
  bench_support::WaitUntil(
      [&] { return StatusField(pid, "Threads") >= threads_before + long(socks.size()); }, 30000);
  const long rss_peak = StatusField(pid, "VmRSS");
  const long threads_peak = StatusField(pid, "Threads");
  for (int s : socks) ::close(s);
  auto start = std::chrono::steady_clock::now();
  // A thread or two of the gateway's own may start meanwhile.
  bench_support::WaitUntil([&] { return StatusField(pid, "Threads") <= threads_before + 4; },
                           60000);
  const double drained = bench_support::Seconds(start);
  // What is given back after the threads end comes back within moments.
  long rss_after = StatusField(pid, "VmRSS");
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rss_after = std::min(rss_after, StatusField(pid, "VmRSS"));
  }
  std::printf(
      "idle burst:  %zu connections, %ld threads before, %ld at the peak, %ld %.2f s after"
      " the close\n",
      socks.size(), threads_before, threads_peak, StatusField(pid, "Threads"), drained);
  std::printf("gateway RSS: %.1f MB before, %.1f MB at the peak, %.1f MB after\n",
              rss_before / 1024.0, rss_peak / 1024.0, rss_after / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--count") o.count = std::atoi(argv[i + 1]);
    if (a == "--clients") o.clients = std::atoi(argv[i + 1]);
    if (a == "--idle") o.idle = std::atoi(argv[i + 1]);
    if (a == "--port") o.port = std::atoi(argv[i + 1]);
    if (a == "--pid") o.pid = std::atoi(argv[i + 1]);
    if (a == "--program") o.program = argv[i + 1];
  }
  if (o.count <= 0 || o.clients <= 0) {
    std::fprintf(stderr, "usage: %s [--count N] [--clients C] [--idle I] [--port P --pid PID]\n",
                 argv[0]);
    return 2;
  }

  std::string home;
  pid_t started = 0;
  if (o.port == 0) {
    char tmpl[] = "/tmp/web-submit-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    home = tmpl;
    o.port = bench_support::FreePort();
    std::ofstream(home + "/PARLEN.INI") << "[PARLEN]\r\nWebPort=" << o.port << "\r\nDebug=No\r\n";
    std::string program =
        o.program.empty() ? platform::ExecutableDirectory() + "Parlens" : o.program;
    platform::SpawnOptions spawn;
    spawn.environment = {"ZORVAT_HOME=" + home, "ZORVAT_INSTANCE=bench" + std::to_string(getpid()),
                         "ZORVAT_PROGRAM_DIR=" + platform::ExecutableDirectory()};
    if (!platform::SpawnProcess({program}, spawn, &started)) {
      std::fprintf(stderr, "cannot start %s\n", program.c_str());
      return 1;
    }
    o.pid = started;
    if (!WaitForPort(o.port, 20000)) {
      std::fprintf(stderr, "%s does not answer on port %d (are the web listeners started?)\n",
                   program.c_str(), o.port);
      platform::KillProcessTree(started);
      return 1;
    }
  }

  std::atomic<int> accepted{0};
  std::atomic<int> failed{0};
  const double cpu_before = ProcessCpuSeconds(o.pid);
  bench_support::Road road;
  road.port = o.port;
  road.target = [](int n) {
    return "/?PhoneNumber=44770" + std::to_string(100000 + n % 900000) + "&Text=Bench+message+" +
           std::to_string(n);
  };
  road.status_prefix = "HTTP/1.1 200";
  road.body_marker = "MessageID=";
  auto start = std::chrono::steady_clock::now();
  bench_support::RunClients(road, o.count, o.clients, accepted, failed);
  const double seconds = bench_support::Seconds(start);
  const double cpu_after = ProcessCpuSeconds(o.pid);

  std::printf("submissions: %d by %d keep-alive clients in %.2f s\n", o.count, o.clients, seconds);
  std::printf("accepted:    %d (%d failed), %.0f per second\n", accepted.load(), failed.load(),
              accepted.load() / seconds);
  if (cpu_before >= 0 && cpu_after >= 0 && accepted.load() > 0) {
    std::printf("gateway CPU: %.2f s, %.1f us per message\n", cpu_after - cpu_before,
                (cpu_after - cpu_before) * 1e6 / accepted.load());
  }

  if (o.idle > 0 && o.pid > 0) IdleBurst(o.port, o.pid, o.idle);

  if (started > 0) {
    ::kill(started, SIGTERM);
    int code = 0;
    if (platform::WaitForProcess(started, 60000, &code) != platform::WaitResult::kExited)
      platform::KillProcessTree(started);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  return failed.load() == 0 ? 0 : 1;
}
