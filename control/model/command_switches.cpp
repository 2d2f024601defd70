// Placeholder until the switch table lands: no argument is a switch.
#include "control/model/command_switches.h"

namespace control {

bool HandleCommandLineSwitches(const std::vector<std::string>&, int*) { return false; }

}  // namespace control
