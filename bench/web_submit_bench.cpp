// HTTP submission throughput of the gateway: N text submissions by concurrent keep-alive
// clients against a running Parlens, reporting accepted submissions per second and the
// gateway's CPU time per message.
//
//   web_submit_bench [--count N] [--clients C] [--port P --pid PID] [--program PATH]
//
// Without --port it starts the Parlens beside it (or --program) on a fresh data root and a free
// port, and stops it afterwards. With --port it submits to the gateway already listening there
// and reads the CPU time of --pid when given.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "platform/data_root.h"
#include "platform/process.h"

namespace {

using bench_support::Connect;
using bench_support::ProcessCpuSeconds;

struct Options {
  int count = 20000;
  int clients = 32;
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

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--count") o.count = std::atoi(argv[i + 1]);
    if (a == "--clients") o.clients = std::atoi(argv[i + 1]);
    if (a == "--port") o.port = std::atoi(argv[i + 1]);
    if (a == "--pid") o.pid = std::atoi(argv[i + 1]);
    if (a == "--program") o.program = argv[i + 1];
  }
  if (o.count <= 0 || o.clients <= 0) {
    std::fprintf(stderr, "usage: %s [--count N] [--clients C] [--port P --pid PID]\n", argv[0]);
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
