// The Status half of control_lists_bench: one Status page refresh with 200 interfaces and 50
// outbound routes against a running gateway, and the outbound queue count over the given number
// of files, uncached and with the gauge, beside the count the gateway's own /ADMIN/XMLSTATUS
// shows for the same folder. Starts Parlens from the bench's own folder on a fresh data root and
// stops it again.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "control/model/program_state.h"
#include "control/model/service_control.h"
#include "control/model/status_pages.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/interface_error_file.h"
#include "queue/outbound_queue_count.h"
#include "support/free_port.h"
#include "text/password_scrambler.h"

namespace {

double Millis(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

template <typename F>
double TimeMillis(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return Millis(start);
}

// The <SMSOUTQ> figure of the gateway's XML status page, or -1.
long GatewayQueueCount(const std::string& home, uint16_t port) {
  const std::string out = home + "/xml.out";
  platform::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  platform::SpawnOptions options;
  options.stdout_fd = fd.get();
  int code = -1;
  if (!platform::RunProcess({"curl", "-s", "--max-time", "60", "-u", "admin:pw",
                             "http://127.0.0.1:" + std::to_string(port) + "/ADMIN/XMLSTATUS"},
                            options, 90000, &code) ||
      code != 0)
    return -1;
  std::string xml;
  platform::ReadWholeFile(out, xml);
  const size_t at = xml.find("<SMSOUTQ>");
  return at == std::string::npos ? -1 : std::atol(xml.c_str() + at + 9);
}

}  // namespace

int RunStatusBench(int files, int refreshes) {
  char tmpl[] = "/tmp/control-status-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string home = tmpl;
  ::setenv("ZORVAT_HOME", home.c_str(), 1);
  ::setenv("ZORVAT_INSTANCE", ("statusbench" + std::to_string(::getpid())).c_str(), 1);
  ::setenv("ZORVAT_SERVICE_CONTROLLER", "local", 1);
  namespace fs = std::filesystem;

  // Modem1 stays empty, so the gateway runs none of the 200 links the page reads (Modem2 to
  // Modem201); every other one has an error file, as has every other route.
  const uint16_t web_port = testing_support::FreeTcpPort();
  std::string ini = "[PARLEN]\r\nWebPort=" + std::to_string(web_port) +
                    "\r\nAdminUser=admin\r\nAdminPassword=" +
                    ScramblePassword(GetPasswordScramblerKey(), "pw") + "\r\n";
  for (int n = 2; n <= 201; ++n)
    ini += "Modem" + std::to_string(n) + "=Link" + std::to_string(n) + "\r\n";
  platform::WriteWholeFile(home + "/PARLEN.INI", ini);
  platform::WriteWholeFile(home + "/TOLVEX.INI", "[TOLVEX]\r\n");
  SMSIniSetFilename(home + "/PARLEN.INI");
  TolvexIniSetFilename(home + "/TOLVEX.INI");
  quendal::IniFlushCache();
  for (int n = 2; n <= 201; n += 2)
    WriteErrorStatusFile("Link" + std::to_string(n), "Connection refused");
  for (int r = 1; r <= 50; ++r) {
    fs::create_directories(home + "/VASPOUT/route" + std::to_string(r));
    if (r % 2) WriteErrorStatusFile("TOLVEXROUTE--route" + std::to_string(r), "MM7 timeout");
  }
  // The queue: every file directly in Q, as the web submissions leave them.
  fs::create_directories(home + "/Q");
  platform::WholeFileOptions quick;
  quick.sync = false;
  const auto made = std::chrono::steady_clock::now();
  for (int i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/Q/B%08d.REQ", i);
    platform::WriteWholeFile(home + name,
                             "[SMS]\r\nPhoneNumber=4477" + std::to_string(1000000 + i) +
                                 "\r\nData=Bench\r\n",
                             quick);
  }
  std::printf("%d queue files written in %.0f ms\n", files, Millis(made));

  const auto started = std::chrono::steady_clock::now();
  if (!control::InstallGatewayService(1)) {
    std::fprintf(stderr, "the gateway did not start (Parlens beside this bench?)\n");
    fs::remove_all(home);
    return 1;
  }
  std::printf("gateway installed and started in %.0f ms\n", Millis(started));

  // The gateway counts the queue into its gauge at start and writes it back within a second.
  long gateway = -1;
  double gateway_ms = 0;
  for (int tries = 0; tries < 120 && gateway != files; ++tries) {
    gateway_ms = TimeMillis([&] { gateway = GatewayQueueCount(home, web_port); });
    if (gateway != files) usleep(500 * 1000);
  }
  uint32_t uncached = 0, cached = 0;
  const double uncached_ms = TimeMillis([&] { uncached = CountOutboundQueue(false); });
  const double cached_ms = TimeMillis([&] { cached = CountOutboundQueue(true); });
  // Once more, now that the directory is in the cache.
  const double uncached_warm_ms = TimeMillis([&] { uncached = CountOutboundQueue(false); });
  std::printf("outbound queue of %d files:\n", files);
  std::printf("  gateway /ADMIN/XMLSTATUS count  %ld  (%.1f ms for the page)\n", gateway,
              gateway_ms);
  std::printf("  CountOutboundQueue uncached     %u  (%.1f ms first, %.1f ms again)\n", uncached,
              uncached_ms, uncached_warm_ms);
  std::printf("  CountOutboundQueue cached       %u  (%.3f ms)\n", cached, cached_ms);
  std::printf("  the three agree: %s\n",
              gateway == static_cast<long>(uncached) && uncached == cached ? "yes" : "NO");

  control::Program().queued_message_count = uncached;
  control::ProgramSetup setup;
  setup.parlen_ini = home + "/PARLEN.INI";
  control::StatusPage page(setup);
  page.Create();
  std::vector<double> times;
  for (int i = 0; i < refreshes; ++i) times.push_back(TimeMillis([&] { page.Refresh(); }));
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  std::printf("Status refresh, 200 interfaces and 50 routes (%zu error lines shown, %d runs):\n",
              static_cast<size_t>(std::count(page.text(control::StatusPage::kSmscErrors).begin(),
                                             page.text(control::StatusPage::kSmscErrors).end(),
                                             '\n')),
              refreshes);
  std::printf("  mean %.2f ms, median %.2f ms, max %.2f ms\n", sum / times.size(),
              times[times.size() / 2], times.back());
  std::printf("  gateway state: %s\n", page.text(control::StatusPage::kGatewayState).c_str());

  control::StopGatewayService(1);
  fs::remove_all(home);
  return 0;
}
