// The route queue's costs: a long shared queue of entries for other routes (what pass 1 and
// later passes read), idle route threads' CPU, and one entry of 1,000 recipients sent in
// batches of 100 (wall time and .INI bytes written).
//   build/bin/route_queue_bench [entries [idle routes [idle seconds]]]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/vasp_queue_entry.h"
#include "relay/routes/route_services.h"
#include "relay/routes/route_thread.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_registry.h"

namespace {

// Adds user and system time of the whole process, its threads included, as seconds plus
// microseconds / 1e6. Only the difference of two readings is of use: 0.02 s of CPU over 20 s of
// wall time is 0.1% of a core.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// rchar / wchar of this process: bytes passed to read and write calls.
uint64_t IoCounter(const char* name) {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  // Each line of the counter file is a name, a colon and a number, so the extracted key still
  // carries its colon and the comparison adds one to name. A file that cannot be opened or has no
  // such key gives 0.
  while (in >> key >> value)
    if (key == std::string(name) + ":") return value;
  return 0;
}

// The stream is a temporary that is closed at the end of the statement, so the file is complete
// when this returns. An existing file is replaced.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Reports a batch as delivered at once, without any network traffic, so the times measured are the
// queue's own work and not a peer's.
class InstantSection : public routes::RouteSection {
 public:
  void SendBatch(routes::RouteThreadState& state, routes::RouteEntry& entry, size_t first,
                 size_t end, std::string&) override {
    routes::RouteBatchDelivered(state, entry, first, end, entry.mms.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The arguments are positional: to set the idle seconds the two before them must be given too.
  int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  int idle_routes = argc > 2 ? std::atoi(argv[2]) : 50;
  int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  char tmpl[] = "/tmp/route-queue-bench-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  ::setenv("ZORVAT_HOME", home.c_str(), 1);
  Write(home + "/TOLVEX.INI", "[TOLVEX]\r\n");
  Write(home + "/PARLEN.INI", "[PARLEN]\r\n");
  SMSIniSetFilename(home + "/PARLEN.INI");
  TolvexIniSetFilename(home + "/TOLVEX.INI");
  // An empty activity logger keeps log writes out of the times and out of the wchar count.
  routes::Services().log_activity = [](auto, auto, auto, auto, auto, auto, uint64_t) {};
  routes::RegisterRouteSection(routes::RouteProtocol::kMM7, std::make_shared<InstantSection>());
  std::string queue = GetRelayVaspQueueDirectory();
  std::filesystem::create_directories(home + "/VASPOUT/routeA");
  // Protocol=MM7 selects the InstantSection registered above, which does not contact the Server
  // address. MaxRecips=100 splits the 1,000 recipients of part 2 into ten batches.
  Write(home + "/VASPOUT/routeA/VASP.INI",
        "[VASP]\r\nProtocol=MM7\r\nServer=127.0.0.1:9\r\nMaxRecips=100\r\n");

  // 1. A long queue of entries for another route.
  for (int i = 0; i < entries; ++i) {
    char name[16];
    // Eight hex digits and the terminator fit the 16 bytes; entry 255 becomes 000000FF.
    std::snprintf(name, sizeof name, "%08X", i);
    Write(queue + name + ".INI",
          BuildVaspQueueIni("m", "+1", {"+2/TYPE=VASP:routeX", "+3/TYPE=VASP:routeX"}));
    Write(queue + name + ".MMS", "PDU");
  }
  // One state serves the three passes and part 2, so what pass 1 puts into its skip queue is still
  // there for the later passes.
  routes::RouteThreadState state;
  state.route = "routeA";
  state.throttle = routes::OpenRouteThrottle("routeA");
  for (int pass = 1; pass <= 3; ++pass) {
    uint64_t read0 = IoCounter("rchar");
    auto t0 = std::chrono::steady_clock::now();
    routes::RunRoutePass(state);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("pass %d over %d entries for another route: %.3f s, %.1f MB read, skip queue %zu\n",
                pass, entries, s, static_cast<double>(IoCounter("rchar") - read0) / 1e6,
                state.skip_queue.count);
  }
  // Empties the queue of part 1, so that the entry written next is the only one the timed pass
  // finds.
  std::filesystem::remove_all(queue);
  std::filesystem::create_directories(queue);
  quendal::IniFlushCache();

  // 2. One entry of 1,000 recipients.
  std::vector<std::string> recips;
  for (int i = 0; i < 1000; ++i)
    recips.push_back("+44770" + std::to_string(100000 + i) + "/TYPE=VASP:routeA");
  // This name cannot repeat one from part 1: those come from a non-negative int, so they end at
  // 7FFFFFFF.
  Write(queue + "F000BEEF.INI", BuildVaspQueueIni("m", "+1", recips));
  Write(queue + "F000BEEF.MMS", "PDU");
  // Read after both files are written, so their own bytes are not counted.
  uint64_t written0 = IoCounter("wchar");
  auto t0 = std::chrono::steady_clock::now();
  routes::RunRoutePass(state);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("1,000 recipients, MaxRecips 100: %.3f s, %.1f kB of .INI written\n", s,
              static_cast<double>(IoCounter("wchar") - written0) / 1e3);
  routes::EndRouteThreadState(state);

  // 3. Idle routes.
  for (int r = 0; r < idle_routes; ++r) {
    std::string dir = home + "/VASPOUT/idle" + std::to_string(r);
    std::filesystem::create_directories(dir);
    Write(dir + "/VASP.INI", "[VASP]\r\nProtocol=MM7\r\nServer=127.0.0.1:9\r\n");
  }
  routes::StartRouteQueue();
  // Lets the threads get through their start before the first CPU reading, so the figure shows
  // idling only.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double cpu0 = CpuSeconds();
  auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  std::printf("%d idle routes (%d threads): %.3f%% of a core\n", idle_routes,
              routes::RunningRouteThreads(), 100.0 * (CpuSeconds() - cpu0) / wall);
  // The threads work below home, so the count must reach 0 before the tree is removed. This wait
  // has no time limit.
  SetStopFlag();
  while (GetRunningThreadCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::filesystem::remove_all(home);
  return 0;
}
