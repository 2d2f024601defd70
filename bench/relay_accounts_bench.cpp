// Relay accounts: counted VASP quota checks per second from 32 threads on one account's counter
// file (the day's count checked against the number of checks), and MMS accounting events per
// second against a local server with the accounting keep-alive pool on and off.
// build/bin/relay_accounts_bench [checks per thread [events]].
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/stats_counters.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_settings.h"
#include "runtime/vasp_directories.h"
#include "support/test_support.h"
#include "support/web_test_support.h"

namespace {

// Two measurements run one after the other in a temporary home. First, all threads charge the same
// account, and the day's count is then read back from the counter file; that comparison alone
// decides the exit code. Then event_rate runs twice against a local scripted server, with
// keep-alive on and off, and returns the event rate with the number of connections the server saw.
// Settings reach the measured code through the ini file, so WriteIni comes before each
// measurement.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The order matters: the cached ini data is dropped after the write and before the settings are
// read again, so that the new text takes effect.
void WriteIni(const std::string& path, const std::string& text) {
  testing_support::WriteFile(path, text);
  quendal::IniFlushCache();
  ReadRelaySettings(RelaySettingsRecord(), false);
}

}  // namespace

int main(int argc, char** argv) {
  const int checks = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int events = argc > 2 ? std::atoi(argv[2]) : 2000;
  constexpr int kThreads = 32;
  testing_support::TempDir home;
  setenv("ZORVAT_HOME", home.path().c_str(), 1);
  const std::string ini = home / "TOLVEX.INI";
  TolvexIniSetFilename(ini);
  SMSIniSetFilename(home / "PARLEN.INI");
  WriteIni(ini, "[TOLVEX]\r\n");

  // This date picks both the year's file and the day's slot read back below, so the count can
  // match only if the checks end on the day they began.
  const platform::LocalTime today = platform::LocalTimeNow();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([checks] {
      // Every thread names the same account, so all updates meet in one counter, and a lost one
      // shows as a count that is too low.
      for (int i = 0; i < checks; ++i) CheckVaspInQuota("VASP:bench", 1, false, nullptr);
    });
  }
  for (std::thread& t : threads) t.join();
  const double quota_seconds = Seconds(start);
  std::string file = testing_support::ReadFile(GetVaspConfigDirectory() + "VASPIN/bench/" +
                                               std::to_string(today.year) + ".QTA");
  DailyCounterBuffer counters{};
  // The buffer starts zeroed and the copy is bounded by the smaller size, so a short file leaves
  // the remaining counters at 0 and a long one cannot overrun it.
  std::copy_n(file.begin(), std::min(file.size(), counters.size()), counters.begin());
  const uint32_t counted =
      GetDailyCounter(counters, DayOfYearIndex(today.year, today.month, today.day));

  // The callbacks log every request on stderr; the figures are with stderr on /dev/null.
  int saved_stderr = dup(STDERR_FILENO);
  int null_fd = open("/dev/null", O_WRONLY);
  // Replaces the descriptor itself, so output written to it directly is dropped as well as
  // stdio's; the saved duplicate brings it back after both runs.
  dup2(null_fd, STDERR_FILENO);
  auto event_rate = [&](bool keep_alive) {
    web_testing::ScriptedHttpServer server([](const std::string&, int) {
      return web_testing::Reply{web_testing::OkResponse("OK\r\n"), false};
    });
    // The server's address is known only once it is running, so each run writes its own URL along
    // with the keep-alive choice.
    WriteIni(ini, std::string("[TOLVEX]\r\nMMSAccountingURL=") + server.base() +
                      "/acct\r\nAccountingKeepAlive=" + (keep_alive ? "Yes" : "No") + "\r\n");
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < events; ++i) {
      MmsAccountingCallback("MMSSend", "+441632960000", "+4477009" + std::to_string(10000 + i),
                            "20270615/12/0000ABCD", 1000, "", "", nullptr);
    }
    double seconds = Seconds(begin);
    // Done after the time is taken, so closing is not measured, and while this run's server still
    // exists, so no pooled connection to it is left for the next run.
    MmsAccountingKeepAlivePool().CloseAll();
    return std::make_pair(events / seconds, server.connections());
  };
  auto kept = event_rate(true);
  auto fresh = event_rate(false);
  dup2(saved_stderr, STDERR_FILENO);

  std::printf("counted VASP quota checks, %d threads, one account: %.0f/s (%u counted of %d)\n",
              kThreads, kThreads * checks / quota_seconds, counted, kThreads * checks);
  std::printf("accounting events, keep-alive on:  %.0f/s (%d connections for %d events)\n",
              kept.first, kept.second, events);
  std::printf("accounting events, keep-alive off: %.0f/s (%d connections for %d events)\n",
              fresh.first, fresh.second, events);
  // With the defaults the count must be exactly 32 * 1000 = 32000; a lower or a higher one exits
  // 1.
  return counted == static_cast<uint32_t>(kThreads * checks) ? 0 : 1;
}
