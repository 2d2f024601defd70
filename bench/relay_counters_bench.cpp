// 16 threads counting on the relay's 6 relay-wide counters (written through) and on 100 route
// counters (buffered, flushed once a second as main does): increments per second, and the totals
// read back from the files must match what was counted.
//   build/bin/relay_counters_bench [increments per thread]
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "relay/core/relay_counters.h"
#include "support/test_support.h"

namespace {

constexpr int kThreads = 16;
constexpr int kRoutes = 100;

// Reads the file as an array of 4-byte little-endian counts, one per day of the year: day index 1
// is bytes 4 to 7. A file too short to hold today's slot counts as 0.
uint64_t TodayInFile(const std::string& path) {
  std::string data = testing_support::ReadFile(path);
  platform::LocalTime t = platform::LocalTimeNow();
  size_t offset = static_cast<size_t>(DayOfYearIndex(t.year, t.month, t.day)) * 4;
  if (data.size() < offset + 4) return 0;
  uint32_t v = 0;
  // Going from the last byte to the first makes the lowest address the least significant: bytes 01
  // 02 00 00 give 0x0201, or 513. The unsigned cast keeps bytes of 0x80 and above from
  // sign-extending into the higher bits.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(data[offset + static_cast<size_t>(i)]);
  return v;
}

// Calls count from all the threads at once, so whatever it calls must stand concurrent use. The
// returned seconds include starting and joining the threads.
double Run(int per_thread, const std::function<void(int thread, int i)>& count) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while earlier threads run; the references stay valid
    // because Run joins the threads before it returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) count(t, i);
    });
  }
  for (auto& th : threads) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 20000;
  testing_support::TempDir root;
  setenv("ZORVAT_HOME", root.path().c_str(), 1);
  InitCounterFiles();

  // Relay-wide: every increment is a 4-byte write under its kind's lock.
  double wide = Run(per_thread, [](int t, int i) { IncrementStatsCounter((t + i) % kRelayCounterKindCount, 1); });
  // One file per relay-wide kind. The increments are spread over the kinds by (t + i), so only the
  // sum over the files can be compared with the expected total.
  const char* names[] = {"MMSIN-USER", "MMSIN-VASP", "MMSOUT-TOLVEX", "MMSOUT-VASP", "MMSOUT-SMTP", "MMSRETRIEVED"};
  uint64_t wide_total = 0;
  platform::LocalTime now = platform::LocalTimeNow();
  for (const char* name : names) {
    wide_total += TodayInFile(root.path() + "/STATS/" + name + "-" + std::to_string(now.year) + ".CTR");
  }

  // Routes: counted in memory, written by the flusher.
  std::atomic<bool> done{false};
  // done is looked at once per round, so the join can take about a second; that wait falls after
  // Run has returned and is not in the measured time.
  std::thread flusher([&] {
    while (!done) {
      FlushStatsCounters();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  // The factor 7 staggers the threads: at i = 0 thread 0 counts on route0, thread 1 on route7 and
  // thread 15 on route5 (105 % 100).
  double routes = Run(per_thread, [](int t, int i) {
    AddRouteDailyCounter("route" + std::to_string((t * 7 + i) % kRoutes), 1);
  });
  // The order matters: the flusher is stopped and joined before the counters are closed, and the
  // route files are read only after that.
  done = true;
  flusher.join();
  CloseStatsCounters();
  uint64_t route_total = 0;
  for (int r = 0; r < kRoutes; ++r) route_total += TodayInFile(GetRouteCounterPath("route" + std::to_string(r)));

  // Both parts make the same number of increments, 16 x 20000 = 320000 by default. The operands
  // are widened first so that a large argument does not overflow int.
  const uint64_t expected = static_cast<uint64_t>(kThreads) * static_cast<uint64_t>(per_thread);
  std::printf("relay_counters_bench: %d threads x %d increments\n", kThreads, per_thread);
  std::printf("  relay-wide (6 counters, written through): %.0f increments/s, total %llu of %llu %s\n",
              static_cast<double>(expected) / wide, static_cast<unsigned long long>(wide_total),
              static_cast<unsigned long long>(expected), wide_total == expected ? "OK" : "MISMATCH");
  std::printf("  routes (100 counters, flushed each second): %.0f increments/s, total %llu of %llu %s\n",
              static_cast<double>(expected) / routes, static_cast<unsigned long long>(route_total),
              static_cast<unsigned long long>(expected), route_total == expected ? "OK" : "MISMATCH");
  return wide_total == expected && route_total == expected ? 0 : 1;
}
