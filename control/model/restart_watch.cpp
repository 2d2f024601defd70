#include "control/model/restart_watch.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "control/model/control_text.h"
#include "control/model/program_state.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/process.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/thread_frame.h"
#include "text/text_compare.h"

namespace control {

namespace {

constexpr const char* kTag = "ThreadWatchRestartTrigger";

// Held by a relaunch from its last look at the blockers until the process ends, so no dialog
// opens in between; blockers take it only to count themselves.
std::mutex g_relaunch_gate;
int g_blockers = 0;
std::atomic<uint64_t> g_passes{0};

platform::Event& SheetClosedEvent() {
  static platform::Event* event = new platform::Event(/*manual_reset=*/true);
  return *event;
}
platform::Event& WatchEndedEvent() {
  static platform::Event* event = new platform::Event(/*manual_reset=*/true);
  return *event;
}

// The profile functions compare the fixed-width time stamps as text without case, so a later
// time compares greater.
bool IsLater(const std::string& now, const std::string& known) {
  return CompareForSort(now, known) > 0;
}

// A read that sees another process's write at once, not within the cache's second.
std::string ReadTrigger(size_t size) {
  SMSIniFlushCache();
  return SMSIniGetProfileString("PARLEN", "ConfigurationUpdateTriggerRestart", "", size);
}

}  // namespace

void ThreadWatchRestartTrigger(const WatchHooks& hooks) {
  ProgramState& state = Program();
  state.watch_thread_ended.store(false);
  SetLastRestartTrigger(ReadTrigger(50));
  // Named once the known value is read, so a look at the process's threads shows a watch
  // that will notice the next change.
  pthread_setname_np(pthread_self(), "WatchRestart");
  const uint64_t recount_ms =
      IsYesValue(SMSIniGetProfileString("PARLEN", "CacheQSize", "")) ? 3000 : 10000;
  bool counted = false;
  uint64_t last_count = 0;
  while (!state.sheet_closed.load()) {
    const std::string trigger = ReadTrigger(500);
    if (IsLater(trigger, LastRestartTrigger())) {
      std::unique_lock<std::mutex> gate(g_relaunch_gate);
      if (g_blockers == 0) {
        DebugLogF(kTag, "restart trigger %s is later than %s: relaunching", trigger.c_str(),
                  LastRestartTrigger().c_str());
        if (hooks.relaunch) {
          hooks.relaunch();
          break;
        }
        // Still here: no new instance. Not tried again until the trigger grows once more.
        if (!RelaunchProgram()) SetLastRestartTrigger(trigger);
      }
    }
    const uint64_t now = platform::SteadyMillis();
    if (hooks.count_outbound_queue && (!counted || now - last_count >= recount_ms)) {
      state.queued_message_count.store(hooks.count_outbound_queue());
      counted = true;
      last_count = now;
    }
    g_passes.fetch_add(1);
    SheetClosedEvent().Wait(static_cast<int>(hooks.period_ms));
  }
  state.watch_thread_ended.store(true);
  WatchEndedEvent().Set();
}

bool StartWatchThread(WatchHooks hooks) {
  Program().sheet_closed.store(false);
  Program().watch_thread_ended.store(false);
  SheetClosedEvent().Reset();
  WatchEndedEvent().Reset();
  return StartFramedThread("ThreadWatchRestartTrigger",
                           [hooks = std::move(hooks)] { ThreadWatchRestartTrigger(hooks); });
}

void CloseSheetAndWaitForWatch() {
  Program().sheet_closed.store(true);
  SheetClosedEvent().Set();
  WatchEndedEvent().Wait(30000);
}

bool RelaunchProgram() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    DebugLogF(kTag, "cannot find the program's own file: %s", std::strerror(errno));
    return false;
  }
  self[n] = '\0';
  platform::SpawnOptions options;
  options.stdout_fd = STDOUT_FILENO;
  options.stderr_fd = STDERR_FILENO;
  pid_t pid = 0;
  int error = 0;
  if (!platform::SpawnProcess({self}, options, &pid, &error)) {
    DebugLogF(kTag, "cannot start %s: %s", self, std::strerror(error));
    return false;
  }
  ::_exit(0);
}

RelaunchBlocker::RelaunchBlocker() {
  std::lock_guard<std::mutex> hold(g_relaunch_gate);
  ++g_blockers;
}

RelaunchBlocker::~RelaunchBlocker() {
  std::lock_guard<std::mutex> hold(g_relaunch_gate);
  --g_blockers;
}

uint64_t WatchPasses() {
  return g_passes.load();
}

}  // namespace control
