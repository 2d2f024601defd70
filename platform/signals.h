// Turns the stop signals into console control events handled on a normal thread.
#pragma once

#include <functional>

namespace platform {

// Console control event types the handler receives.
constexpr int kCtrlCEvent = 0;         // SIGINT
constexpr int kCtrlCloseEvent = 2;     // SIGHUP
constexpr int kCtrlShutdownEvent = 6;  // SIGTERM

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and every thread it starts later) and
// starts one watcher thread that calls handler with the event type for each signal received.
// Call from main before any other thread starts. The handler runs on the watcher thread, never
// inside a signal handler.
bool StartSignalWatcher(std::function<void(int event_type)> handler);
// Stops and joins the watcher thread.
void StopSignalWatcher();

}  // namespace platform
