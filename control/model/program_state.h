// State of the control program that the window thread and the restart watch share.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace control {

struct ProgramState {
  std::atomic<bool> unsaved_changes{false};
  std::atomic<bool> changes_applied{false};
  std::atomic<bool> sheet_closed{false};
  std::atomic<bool> watch_thread_ended{false};
  std::atomic<std::uint32_t> queued_message_count{0};
};

ProgramState& Program();

// The restart trigger value this instance knows. RestartGatewayService sets it before it writes
// the key, so this instance's own restarts never relaunch it.
std::string LastRestartTrigger();
void SetLastRestartTrigger(const std::string& value);

}  // namespace control
