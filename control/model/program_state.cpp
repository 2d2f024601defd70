/*
 * Holds the process-wide ProgramState, whose members are atomic, and the restart trigger, a string
 * that needs the mutex because threads read and replace it.
 */
#include "control/model/program_state.h"

#include <mutex>

namespace control {

namespace {
std::mutex g_trigger_lock;
std::string g_last_restart_trigger;
}  // namespace

ProgramState& Program() {
  static ProgramState state;
  return state;
}

std::string LastRestartTrigger() {
  std::lock_guard<std::mutex> hold(g_trigger_lock);
  return g_last_restart_trigger;
}

void SetLastRestartTrigger(const std::string& value) {
  std::lock_guard<std::mutex> hold(g_trigger_lock);
  g_last_restart_trigger = value;
}

}  // namespace control
