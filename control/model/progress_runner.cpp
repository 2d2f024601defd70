/*
 * Runs work on the calling thread unless another runner is installed.
 */
#include "control/model/progress_runner.h"

#include "control/model/restart_watch.h"

namespace control {

namespace {

class InlineRunner : public ProgressRunner {
 public:
  void Run(const std::string&, const std::function<void()>& work) override {
    // Counted until work returns or throws, so the restart watch does not relaunch the program in
    // between.
    RelaunchBlocker busy;
    work();
  }
};

InlineRunner g_default_runner;
ProgressRunner* g_runner = &g_default_runner;

}  // namespace

ProgressRunner& ProgramProgressRunner() {
  return *g_runner;
}

void SetProgramProgressRunner(ProgressRunner* runner) {
  g_runner = runner ? runner : &g_default_runner;
}

}  // namespace control
