// The relay program: start-up, the one-second supervisor loop and the orderly shutdown.
#include "relay/relay_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/modes.h"
#include "platform/shared_block.h"
#include "platform/signals.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "relay/core/relay_frame.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/routes/route_thread.h"
#include "runtime/debug_log.h"
#include "runtime/product_banner.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_frame.h"
#include "runtime/thread_registry.h"

namespace {

constexpr size_t kSharedBlockSize = 512;

void CreateEmptyIfMissing(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, platform::kIniMode);
  if (fd >= 0) ::close(fd);
}

}  // namespace

int TolvexMain() {
  const std::string data = GetProgramDataDirectory();
  TolvexIniSetFilename(data + "TOLVEX.INI");
  CreateEmptyIfMissing(data + "TOLVEX.INI");
  SMSIniSetFilename(data + "PARLEN.INI");
  CreateEmptyIfMissing(data + "PARLEN.INI");
  platform::StartSignalWatcher([](int event) { HandlerRoutine(event); });
  InstallRelayCrashHandler();

  platform::SharedBlock block;
  int error = 0;
  switch (block.Create(platform::SharedBlockName("ZORVAT_TOLVEX_ShMem"), kSharedBlockSize,
                       &error)) {
    case platform::SharedBlock::CreateResult::kCreated:
      break;
    case platform::SharedBlock::CreateResult::kAlreadyActive:
      std::fprintf(stderr, "%s is already active on this workstation.\n", kProductBanner);
      return 255;
    case platform::SharedBlock::CreateResult::kError:
      std::fprintf(stderr, "Error %d creating shared memory area!\n", error);
      return 255;
  }

  ReadRelaySettings();
  ConfigureRelayDebugLog();
  std::string started = std::string(kProductBanner) + " service started.";
  DebugLog("main", started);
  OpenActivityLog(true);
  routes::StartRouteQueue();
  while (!IsStopping() && block.data()[0] == 0) SleepUnlessStopping(1000);
  SetStopFlag();
  while (GetRunningThreadCount() != 0) ::usleep(100 * 1000);
  DebugLog("main", "Shutdown:  Closing log files");
  CloseActivityLog();
  CloseDebugLog();
  platform::StopSignalWatcher();
  block.Close();
  std::fputs("Shutdown complete!", stderr);
  return 0;
}
