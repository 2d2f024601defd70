// The remote message-id index: inserts and look-ups per second through the recording and look-up
// calls (each opens and closes the month's index, as the route threads and report handlers do),
// one recorder and then 16 at once, with the syncs the recordings took:
// build/bin/message_id_index_bench [pairs].
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "quendal/ini_access.h"
#include "relay/routes/message_id_tracking.h"

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? atoi(argv[1]) : 100000;
  char home[] = "/tmp/idindex-bench-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("ZORVAT_HOME", home, 1);
  SMSIniSetFilename(std::string(home) + "/PARLEN.INI");
  TolvexIniSetFilename(std::string(home) + "/TOLVEX.INI");
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  int stored = 0;
  for (int i = 0; i < pairs; ++i)
    stored += AddMM7MessageIDTracking("remote-" + std::to_string(i * 7919 % pairs) + "@peer",
                                      "local-" + std::to_string(i));
  const double insert_s = std::chrono::duration<double>(Clock::now() - t0).count();
  t0 = Clock::now();
  int found = 0;
  std::string local;
  for (int i = 0; i < pairs; ++i)
    found += FindMM7MessageIDTracking("remote-" + std::to_string(i) + "@peer", local);
  const double find_s = std::chrono::duration<double>(Clock::now() - t0).count();
  printf("%d inserts: %.0f/s (%d stored, %llu syncs); %d look-ups: %.0f/s (%d found)\n", pairs,
         pairs / insert_s, stored, static_cast<unsigned long long>(GetMessageIdTrackingSyncCount()),
         pairs, pairs / find_s, found);
  // The route threads record at once: their recordings share the syncs.
  const uint64_t syncs_before = GetMessageIdTrackingSyncCount();
  std::atomic<int> concurrent{0};
  t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < pairs; i += 16)
        concurrent += AddMM7MessageIDTracking("again-" + std::to_string(i) + "@peer", "local");
    });
  }
  for (std::thread& t : threads) t.join();
  const double concurrent_s = std::chrono::duration<double>(Clock::now() - t0).count();
  printf("%d inserts by 16 threads: %.0f/s (%d stored, %llu syncs)\n", pairs,
         pairs / concurrent_s, concurrent.load(),
         static_cast<unsigned long long>(GetMessageIdTrackingSyncCount() - syncs_before));
  std::string cmd = std::string("rm -rf ") + home;
  return system(cmd.c_str()) == 0 && stored == pairs && found == pairs &&
                 concurrent == pairs ? 0 : 1;
}
