// The progress box of long waits and live tests: the work runs on a framed worker thread while a
// modal busy box keeps the window painting.
#pragma once

#include "control/model/progress_runner.h"

namespace control {

class QtProgressRunner : public ProgressRunner {
 public:
  // Window thread only. Blocks (running the event loop) until work has ended.
  void Run(const std::string& text, const std::function<void()>& work) override;
  void RunCancellable(const std::string& text, const std::function<void()>& work,
                      std::atomic<bool>* cancel) override;
};

}  // namespace control
