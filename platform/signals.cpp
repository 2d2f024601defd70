// A thread that receives the stop signals with sigwait and reports them as control events.
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// Held by start and stop for their whole run, join included, so the handler must not call
// StopSignalWatcher: it would wait for its own thread.
std::mutex g_watcher_lock;
std::thread g_watcher;
std::atomic<bool> g_stopping{false};

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR2);  // our own wake-up to end the watcher
  return set;
}

}  // namespace

bool StartSignalWatcher(std::function<void(int event_type)> handler) {
  std::lock_guard<std::mutex> lock(g_watcher_lock);
  if (g_watcher.joinable()) return false;
  sigset_t set = WatchedSignals();
  // Blocked before the thread is created, which inherits the mask; an unblocked signal would take
  // its default action instead of waiting for sigwait.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  g_stopping = false;
  g_watcher = std::thread([set, handler = std::move(handler)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR2) {
        // A SIGUSR2 from elsewhere finds the flag false and is ignored.
        if (g_stopping) return;
        continue;
      }
      int event = sig == SIGINT ? kCtrlCEvent : sig == SIGHUP ? kCtrlCloseEvent : kCtrlShutdownEvent;
      handler(event);
    }
  });
  return true;
}

void StopSignalWatcher() {
  std::lock_guard<std::mutex> lock(g_watcher_lock);
  if (!g_watcher.joinable()) return;
  // Set before the signal is sent; otherwise the watcher could swallow the wake-up and join would
  // never return.
  g_stopping = true;
  pthread_kill(g_watcher.native_handle(), SIGUSR2);
  g_watcher.join();
}

}  // namespace platform
