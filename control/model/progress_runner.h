// Long waits and live tests of the window: the work runs on a worker thread while a progress box
// keeps the window painting. Without a window the work simply runs on the calling thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace control {

class ProgressRunner {
 public:
  virtual ~ProgressRunner() = default;
  // Runs work to its end and returns then; text says what is going on. A relaunch waits until
  // it has ended. Window thread.
  virtual void Run(const std::string& text, const std::function<void()>& work) = 0;
  // As Run, with a Cancel button that sets *cancel; the work watches it and ends early. Without
  // a window there is nothing to press.
  virtual void RunCancellable(const std::string& text, const std::function<void()>& work,
                              std::atomic<bool>* cancel) {
    (void)cancel;
    Run(text, work);
  }
};

// The runner every page uses; never null. The default runs work on the calling thread.
ProgressRunner& ProgramProgressRunner();
// Installs runner for the process (nullptr restores the default); set it before any page runs.
void SetProgramProgressRunner(ProgressRunner* runner);

}  // namespace control
