// ThreadWatchRestartTrigger: relaunches the program when another writer raises [PARLEN]
// ConfigurationUpdateTriggerRestart above the value this instance knows, and keeps the outbound
// queue count current. A relaunch waits while a modal dialog or a live test runs.
#pragma once

#include <cstdint>
#include <functional>

namespace control {

struct WatchHooks {
  // Starts the new instance and ends this one; the default never returns. A hook that returns
  // ends the watch (tests).
  std::function<void()> relaunch;
  // Counts the outbound queue; null while no page shows the count.
  std::function<uint32_t()> count_outbound_queue;
  uint32_t period_ms = 500;
};

// The thread body: reads the trigger every period until the sheet closes, then sets
// WatchThreadEnded. Blocks; runs on its own framed thread.
void ThreadWatchRestartTrigger(const WatchHooks& hooks);

// Clears SheetClosed and starts the watch on a framed thread. False when no thread could start.
bool StartWatchThread(WatchHooks hooks);

// Sets SheetClosed, wakes the watch and waits up to 30 s for it to end.
void CloseSheetAndWaitForWatch();

// Starts this program again (its own executable, no arguments) and ends the process with 0 at
// once, without questions or clean-up. Returns (false) only when the new instance could not be
// started: this one then goes on rather than leave the user with no window.
bool RelaunchProgram();

// Held while a modal dialog or message box is open, or a live test runs: a relaunch waits for
// the last one to end, and none begins while a relaunch is under way. Window thread.
class RelaunchBlocker {
 public:
  RelaunchBlocker();
  ~RelaunchBlocker();
  RelaunchBlocker(const RelaunchBlocker&) = delete;
  RelaunchBlocker& operator=(const RelaunchBlocker&) = delete;
};

// Passes of the watch loop so far (tests wait for a pass instead of sleeping).
uint64_t WatchPasses();

}  // namespace control
