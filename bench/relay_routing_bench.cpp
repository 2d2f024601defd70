// Recipient routing of the relay: RouteRecipientList over 1000 recipients and a table of 200
// outbound routes, and routing callbacks per second against a local server with the routing
// keep-alive pool on and off. build/bin/relay_routing_bench [rounds [callbacks]].
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "relay/core/recipient_routing.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_settings.h"
#include "support/test_support.h"
#include "support/web_test_support.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void WriteIni(const std::string& path, const std::string& text) {
  testing_support::WriteFile(path, text);
  quendal::IniFlushCache();
  ReadRelaySettings(RelaySettingsRecord(), false);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int callbacks = argc > 2 ? std::atoi(argv[2]) : 2000;
  testing_support::TempDir home;
  setenv("ZORVAT_HOME", home.path().c_str(), 1);
  const std::string ini = home / "TOLVEX.INI";
  TolvexIniSetFilename(ini);
  SMSIniSetFilename(home / "PARLEN.INI");

  // 200 routes, each with two patterns: a three-digit area of +44 and a longer one inside it.
  std::string table = "[TOLVEX]\r\n[Outbound MMS Routing]\r\n";
  for (int r = 0; r < 200; ++r) {
    table += "Route" + std::to_string(r) + "=+44" + std::to_string(100 + r) + "*,+44" +
             std::to_string(100 + r) + std::to_string(r % 10) + "?*\r\n";
  }
  WriteIni(ini, table);
  std::mt19937 random(7);
  std::vector<std::string> recipients;
  for (int i = 0; i < 1000; ++i)
    recipients.push_back("+44" + std::to_string(100 + random() % 250) +
                         std::to_string(1000000 + random() % 9000000));

  // The matcher reports every comparison on stderr; the figures here are with stderr on
  // /dev/null (a terminal or a log file would cost more).
  int saved_stderr = dup(STDERR_FILENO);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDERR_FILENO);

  auto start = std::chrono::steady_clock::now();
  size_t routed_vasp = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> entries = recipients;
    RouteRecipientList("+441632960000", entries, "", "", 0);
    for (const std::string& e : entries) routed_vasp += e.find("/TYPE=VASP:") != std::string::npos;
  }
  double list_seconds = Seconds(start);

  auto callback_rate = [&](bool keep_alive) {
    web_testing::ScriptedHttpServer server([](const std::string&, int) {
      return web_testing::Reply{web_testing::OkResponse("Route=R1\r\n"), false};
    });
    WriteIni(ini, std::string("[TOLVEX]\r\nMMSRoutingURL=") + server.base() +
                      "/route\r\nRoutingKeepAlive=" + (keep_alive ? "Yes" : "No") + "\r\n");
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < callbacks; ++i) {
      std::string recipient = "+4477009" + std::to_string(10000 + i);
      MMSRoutingCallback("+441632960000", recipient, "", "", 0);
    }
    double seconds = Seconds(begin);
    MmsRoutingKeepAlivePool().CloseAll();
    return std::make_pair(callbacks / seconds, server.connections());
  };
  auto kept = callback_rate(true);
  auto fresh = callback_rate(false);

  dup2(saved_stderr, STDERR_FILENO);
  std::printf(
      "RouteRecipientList: %d x 1000 recipients over 200 routes in %.3f s: %.0f "
      "recipients/s (%zu of %d routed to a VASP)\n",
      rounds, list_seconds, rounds * 1000 / list_seconds, routed_vasp, rounds * 1000);
  std::printf("routing callbacks, keep-alive on:  %.0f/s (%d connections for %d callbacks)\n",
              kept.first, kept.second, callbacks);
  std::printf("routing callbacks, keep-alive off: %.0f/s (%d connections for %d callbacks)\n",
              fresh.first, fresh.second, callbacks);
  return 0;
}
