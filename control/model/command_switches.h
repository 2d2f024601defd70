// The control program's command-line switches: install, remove, start, stop and restart the
// services, or delete the private data directory, then exit without a window.
#pragma once

#include <string>
#include <vector>

namespace control {

// args: the arguments without the program name. True when a switch matched and acted; exit_code
// is then the program's exit code. False: no switch, the caller shows the sheet. Boxes and the
// delete question go through ProgramPrompter(): switch mode installs a ConsolePrompter first.
bool HandleCommandLineSwitches(const std::vector<std::string>& args, int* exit_code);

}  // namespace control
