// Apply of the SMSC page with many interfaces: 200 interfaces of 500 preferred routes each,
// written through the page model as the sheet's Apply does, first into an empty PARLEN.INI and
// then again with one route changed on every interface. Prints the wall time of each Apply and
// how often PARLEN.INI was replaced or written (inotify), which must be once per Apply.
// build/bin/control_apply_bench [interfaces [routes]].
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.h"
#include "control/model/page_clock.h"
#include "control/model/prompter.h"
#include "control/model/property_sheet.h"
#include "control/model/smsc_page.h"
#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"

namespace {

// Events on PARLEN.INI itself: a rename onto it or a write closed on it.
int DrainWrites(int fd) {
  int writes = 0;
  alignas(inotify_event) char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string(event->name) == "PARLEN.INI" &&
          (event->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)))
        ++writes;
      at += sizeof(inotify_event) + event->len;
    }
  }
  return writes;
}

}  // namespace

int main(int argc, char** argv) {
  const int interfaces = argc > 1 ? std::atoi(argv[1]) : 200;
  const int routes = argc > 2 ? std::atoi(argv[2]) : 500;
  char dir_template[] = "/tmp/control_apply_bench.XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) return 1;
  const std::string home = dir;
  ::setenv("ZORVAT_HOME", home.c_str(), 1);
  ::setenv("ZORVAT_INSTANCE", ("apply-bench-" + std::to_string(::getpid())).c_str(), 1);
  const std::string ini = home + "/PARLEN.INI";
  platform::WriteWholeFile(ini, "[PARLEN]\r\nDebug=No\r\n[SMPP]\r\nAddressRange=44*\r\n");
  SMSIniSetFilename(ini);

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ::inotify_add_watch(watch, home.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);

  control::ProgramSetup setup;
  setup.parlen_ini = ini;
  setup.mordax_bound = true;
  control::ManualClock clock;
  control::PropertySheet sheet("Bench", false, clock, control::ProgramPrompter());
  auto owned = std::make_unique<control::SmscPage>(setup);
  control::SmscPage& page = *owned;
  sheet.AddPage(std::move(owned));
  sheet.Create(0);

  auto entry = [routes](int i, int variant) {
    std::string text = "SMPP - smsc" + std::to_string(i) + ".example:2775\tSMPPVersion=v3.4" +
                       "\tUserName=user" + std::to_string(i) + "\tLongSMSAlt=Yes";
    for (int r = 1; r <= routes; ++r)
      text += "\tRoute" + std::to_string(r) + "=" + std::to_string(440000 + r) +
              (r == 1 ? std::to_string(variant) : "") + "*";
    return text;
  };
  for (int i = 0; i < interfaces; ++i) page.AppendEntry(entry(i, 0));
  DrainWrites(watch);

  auto apply = [&](const char* what) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = sheet.Apply();
    const double seconds = bench_support::Seconds(start);
    const int writes = DrainWrites(watch);
    std::string text;
    platform::ReadWholeFile(ini, text);
    std::printf("%-32s %s  %8.3f s wall  PARLEN.INI written %d time%s  size %zu bytes\n", what,
                ok ? "ok" : "FAILED", seconds, writes, writes == 1 ? "" : "s",
                text.size());
    return ok && writes == 1;
  };
  std::printf("%d interfaces x %d preferred routes\n", interfaces, routes);
  bool good = apply("Apply into an empty file:");
  for (int i = 0; i < interfaces; ++i) page.ReplaceEntry(i, entry(i, 1));
  DrainWrites(watch);
  good = apply("Apply with one route changed:") && good;
  quendal::IniFlushCache();
  const std::string last = quendal::IniGetString(
      ini, "SMPP - smsc" + std::to_string(interfaces - 1) + ".example:2775",
      "Route" + std::to_string(routes), "");
  std::printf("last route read back: %s\n", last.c_str());
  ::close(watch);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return good ? 0 : 1;
}
