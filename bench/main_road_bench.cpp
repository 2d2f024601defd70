// The gateway's main road end to end: HTTP submissions from concurrent keep-alive clients into
// Parlens, out over SMPP to the Net::SMPP sink of the plug-in tests, all on 127.0.0.1 with free
// ports and a fresh data root. Reports submissions accepted per second, messages delivered at
// the sink per second (first submission to last submit_sm), the gateway's CPU per message and
// the sink's own CPU: a sink busy nearly all of a road's time is what bounds that road
// (smpp_interface_bench --net-smpp measures what it can take).
// The same road runs through Kannel's bearerbox + smsbox on the same sink and clients, and the
// ratios of the two are printed; --parlens or --kannel runs one road only; --long sends texts of
// two segments (rates in segments at the sink); --fast-sink ends both roads at the in-process
// sink of the interface bench instead, which answers far faster than the Net::SMPP one, to show
// the roads where that sink is their bound.
//
//   main_road_bench [--count N] [--clients C] [--window W] [--parlens|--kannel] [--long]
//                   [--fast-sink] [--keep]
//
// The data root is a fresh directory under $TMPDIR (default /tmp); --keep leaves it.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/net_smpp_sink.h"
#include "platform/data_root.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace {

using bench_support::Connect;
using bench_support::RoadSink;
using bench_support::FreePort;
using bench_support::ProcessCpuSeconds;
using bench_support::Road;
using bench_support::WaitUntil;

struct Options {
  int count = 20000;
  int clients = 32;
  int window = 10;
  bool kannel = true;   // run Kannel's road
  bool parlens = true;  // run the gateway's road
  int segments = 1;     // --long: two-segment texts
  bool keep = false;    // leave the temp root for a look at the logs
  bool fast_sink = false;
};

double CpuOf(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t p : pids) {
    const double s = ProcessCpuSeconds(p);
    if (s < 0) return -1;
    total += s;
  }
  return total;
}

double EpochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool PortAnswers(int port) {
  int s = Connect(port);
  if (s < 0) return false;
  ::close(s);
  return true;
}

struct Figures {
  int accepted = 0;
  int failed = 0;
  int delivered = 0;
  double submit_seconds = 0;
  double road_seconds = 0;
  double cpu_seconds = -1;
  double sink_cpu_seconds = -1;
};

// Submits o.count messages along road, waits for the sink to see them, and measures.
Figures Drive(const Options& o, const Road& road, RoadSink& sink, const std::vector<pid_t>& pids) {
  Figures f;
  std::atomic<int> accepted{0};
  std::atomic<int> failed{0};
  const int base = sink.Poll();
  const double cpu_before = CpuOf(pids);
  const double sink_before = sink.CpuSeconds();
  const double first_epoch = EpochNow();
  auto start = std::chrono::steady_clock::now();
  bench_support::RunClients(road, o.count, o.clients, accepted, failed);
  f.submit_seconds = bench_support::Seconds(start);
  f.accepted = accepted.load();
  f.failed = failed.load();

  // Delivered when the sink has them all, or given up after 30 s without progress.
  const int expected = f.accepted * o.segments;
  int seen = sink.Poll() - base;
  auto last_progress = std::chrono::steady_clock::now();
  while (seen < expected &&
         std::chrono::steady_clock::now() - last_progress < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int now = sink.Poll() - base;
    if (now != seen) last_progress = std::chrono::steady_clock::now();
    seen = now;
  }
  const double cpu_after = CpuOf(pids);
  if (sink_before >= 0) f.sink_cpu_seconds = sink.CpuSeconds() - sink_before;
  f.delivered = seen;
  f.road_seconds = sink.last_epoch() - first_epoch;
  if (cpu_before >= 0 && cpu_after >= 0) f.cpu_seconds = cpu_after - cpu_before;
  return f;
}

void Report(const char* who, const Options& o, const Figures& f) {
  std::printf("%s: %d submissions%s by %d keep-alive clients, window %d\n", who, o.count,
              o.segments > 1 ? " of two segments" : "", o.clients, o.window);
  std::printf("  accepted:  %d (%d failed) in %.2f s, %.0f per second\n", f.accepted, f.failed,
              f.submit_seconds, f.accepted / f.submit_seconds);
  if (f.delivered > 0)
    std::printf("  delivered: %d %s at the sink in %.2f s end to end, %.0f per second\n",
                f.delivered, o.segments > 1 ? "segments" : "messages", f.road_seconds,
                f.delivered / f.road_seconds);
  else
    std::printf("  delivered: none\n");
  if (f.cpu_seconds >= 0 && f.delivered > 0)
    std::printf("  CPU:       %.2f s, %.1f us per message\n", f.cpu_seconds,
                f.cpu_seconds * 1e6 / f.delivered);
  if (f.sink_cpu_seconds >= 0 && f.delivered > 0 && f.road_seconds > 0)
    std::printf("  sink:      %.2f s CPU, busy %.0f%% of the road's time\n", f.sink_cpu_seconds,
                100.0 * f.sink_cpu_seconds / f.road_seconds);
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int code = 0;
  if (platform::WaitForProcess(pid, 30000, &code) != platform::WaitResult::kExited)
    platform::KillProcessTree(pid);
}

// Spawns a program with stdout and stderr into a file under root.
bool Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
           const std::string& log, pid_t* pid) {
  platform::UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
  platform::SpawnOptions spawn;
  spawn.stdout_fd = out.get();
  spawn.environment = environment;
  return platform::SpawnProcess(argv, spawn, pid);
}

std::string BenchText(const Options& o, int n) {
  std::string text = "Bench+message+" + std::to_string(n);
  // Past 160 characters: two segments.
  if (o.segments > 1) text += "+" + std::string(170, 'x');
  return text;
}

int RunGateway(const Options& o, const std::string& root, RoadSink& sink, Figures* out) {
  const int web_port = FreePort();
  const std::string name = "SMPP - 127.0.0.1:" + std::to_string(sink.port());
  std::ofstream(root + "/PARLEN.INI")
      << "[PARLEN]\r\nWebPort=" << web_port << "\r\nModem1=" << name
      << "\r\nDebug=No\r\nInitRetryDelay=0\r\n[" << name
      << "]\r\nRoute1=*\r\nUserName=gw\r\nPassword=pw\r\nSenderAddress=4400\r\nWindowSize="
      << o.window << "\r\n";
  const std::string program = platform::ExecutableDirectory() + "Parlens";
  const int binds = sink.Binds();
  pid_t pid = 0;
  if (!Spawn({program},
             {"ZORVAT_HOME=" + root, "ZORVAT_INSTANCE=road" + std::to_string(getpid()),
              "ZORVAT_PROGRAM_DIR=" + platform::ExecutableDirectory()},
             root + "/parlens.out", &pid)) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }
  // Each road starts once its own session is bound, so neither counts its bind as delivery.
  if (!WaitUntil([&] { return PortAnswers(web_port) && sink.Binds() > binds; }, 20000)) {
    std::fprintf(stderr, "Parlens does not answer on port %d or did not bind\n", web_port);
    platform::KillProcessTree(pid);
    return 1;
  }
  Road road;
  road.port = web_port;
  road.target = [&o](int n) {
    return "/?PhoneNumber=44770" + std::to_string(100000 + n % 900000) + "&Text=" + BenchText(o, n);
  };
  road.status_prefix = "HTTP/1.1 200";
  road.body_marker = "MessageID=";
  const Figures f = Drive(o, road, sink, {pid});
  Stop(pid);
  Report("Parlens", o, f);
  *out = f;
  return f.failed == 0 && f.delivered == f.accepted * o.segments ? 0 : 1;
}

int RunKannel(const Options& o, const std::string& root, RoadSink& sink, Figures* out) {
  const int admin = FreePort(), box = FreePort(), sendsms = FreePort(), unused = FreePort();
  std::filesystem::create_directories(root + "/store");
  std::ofstream conf(root + "/kannel.conf");
  conf << "group = core\nadmin-port = " << admin
       << "\nadmin-interface = 127.0.0.1\nadmin-password = adminpw\nstatus-password = statuspw\n"
          "admin-allow-ip = \"127.0.0.1\"\nsmsbox-port = "
       << box
       << "\nsmsbox-interface = 127.0.0.1\nbox-deny-ip = \"*.*.*.*\"\nbox-allow-ip = "
          "\"127.0.0.1\"\nlog-file = \""
       << root << "/bearerbox.log\"\nlog-level = 1\naccess-log = \"" << root
       << "/bearerbox-access.log\"\nstore-type = file\nstore-location = \"" << root
       << "/store/kannel.store\"\nstore-dump-freq = 5\ndlr-storage = internal\n"
          "sms-resend-freq = 10\nsms-resend-retry = 3\n\n"
          "group = smsc\nsmsc = smpp\nsmsc-id = sink\nhost = 127.0.0.1\nport = "
       << sink.port()
       << "\ntransceiver-mode = true\nsmsc-username = \"gw\"\nsmsc-password = \"pw\"\n"
          "system-type = \"\"\ninterface-version = 34\nenquire-link-interval = 30\n"
          "max-pending-submits = "
       << o.window
       << "\nreconnect-delay = 2\nmsg-id-type = 0x01\n\n"
          "group = smsbox\nbearerbox-host = 127.0.0.1\nbearerbox-port = "
       << box << "\nsendsms-port = " << sendsms
       << "\nsendsms-interface = 127.0.0.1\nglobal-sender = 4400\nlog-file = \"" << root
       << "/smsbox.log\"\nlog-level = 1\naccess-log = \"" << root
       << "/smsbox-access.log\"\n\n"
          "group = sendsms-user\nusername = bench\npassword = benchpw\nmax-messages = 3\n"
          "concatenation = true\nuser-allow-ip = \"127.0.0.1\"\n\n"
          "group = sms-service\nkeyword = default\nget-url = \"http://127.0.0.1:"
       << unused << "/mo?from=%p&text=%a\"\nmax-messages = 0\ncatch-all = true\n";
  conf.close();

  const int binds = sink.Binds();
  pid_t bearerbox = 0, smsbox = 0;
  if (!Spawn({"bearerbox", "-v", "1", root + "/kannel.conf"}, {}, root + "/bearerbox.out",
             &bearerbox)) {
    std::fprintf(stderr, "cannot start bearerbox (apt-get install kannel)\n");
    return 1;
  }
  if (!WaitUntil([&] { return PortAnswers(admin); }, 20000)) {
    std::fprintf(stderr, "bearerbox does not answer on its admin port; see %s\n", root.c_str());
    platform::KillProcessTree(bearerbox);
    return 1;
  }
  if (!Spawn({"smsbox", "-v", "1", root + "/kannel.conf"}, {}, root + "/smsbox.out", &smsbox) ||
      !WaitUntil([&] { return PortAnswers(sendsms); }, 20000) ||
      !WaitUntil([&] { return sink.Binds() > binds; }, 20000)) {
    std::fprintf(stderr, "smsbox or the SMSC link did not come up; see %s\n", root.c_str());
    if (smsbox > 0) platform::KillProcessTree(smsbox);
    platform::KillProcessTree(bearerbox);
    return 1;
  }
  Road road;
  road.port = sendsms;
  road.target = [&o](int n) {
    return "/cgi-bin/sendsms?username=bench&password=benchpw&to=44770" +
           std::to_string(100000 + n % 900000) + "&text=" + BenchText(o, n);
  };
  road.status_prefix = "HTTP/1.1 202";
  road.body_marker = "Accepted";
  const Figures f = Drive(o, road, sink, {bearerbox, smsbox});
  Stop(smsbox);
  Stop(bearerbox);
  Report("Kannel", o, f);
  *out = f;
  return f.failed == 0 && f.delivered == f.accepted * o.segments ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--kannel") o.parlens = false;
    if (a == "--parlens") o.kannel = false;
    if (a == "--long") o.segments = 2;
    if (a == "--keep") o.keep = true;
    if (a == "--fast-sink") o.fast_sink = true;
    if (i + 1 >= argc) continue;
    if (a == "--count") o.count = std::atoi(argv[++i]);
    if (a == "--clients") o.clients = std::atoi(argv[++i]);
    if (a == "--window") o.window = std::atoi(argv[++i]);
  }
  if (o.count <= 0 || o.clients <= 0 || o.window <= 0) {
    std::fprintf(stderr,
                 "usage: %s [--count N] [--clients C] [--window W] [--parlens|--kannel] [--long]"
                 " [--fast-sink] [--keep]\n",
                 argv[0]);
    return 2;
  }
  // $TMPDIR picks the file system the queue lives on.
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/main-road-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string root = tmpl;
  int rc = 1;
  {
    RoadSink sink(/*net_smpp=*/!o.fast_sink);
    if (!sink.Start(root + "/sink.out")) {
      std::fprintf(stderr, "cannot start the SMPP sink (needs perl and libnet-smpp-perl)\n");
    } else {
      Figures gateway, kannel;
      rc = 0;
      if (o.parlens) rc |= RunGateway(o, root, sink, &gateway);
      if (o.kannel) {
        const std::string kannel_root = root + "/kannel";
        std::error_code made;
        std::filesystem::create_directories(kannel_root, made);
        rc |= RunKannel(o, kannel_root, sink, &kannel);
      }
      if (o.parlens && o.kannel && gateway.delivered > 0 && kannel.delivered > 0) {
        const double g_rate = gateway.delivered / gateway.road_seconds;
        const double k_rate = kannel.delivered / kannel.road_seconds;
        std::printf("Parlens / Kannel: delivered/s %.0f / %.0f = %.2f", g_rate, k_rate,
                    g_rate / k_rate);
        if (gateway.cpu_seconds > 0 && kannel.cpu_seconds > 0)
          std::printf(
              ", CPU per message %.1f / %.1f us = %.2f",
              gateway.cpu_seconds * 1e6 / gateway.delivered,
              kannel.cpu_seconds * 1e6 / kannel.delivered,
              (gateway.cpu_seconds / gateway.delivered) / (kannel.cpu_seconds / kannel.delivered));
        std::printf("\n");
      }
    }
  }
  std::error_code ec;
  if (o.keep)
    std::printf("kept %s\n", root.c_str());
  else
    std::filesystem::remove_all(root, ec);
  return rc;
}
