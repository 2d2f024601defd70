// The control program's entry: switch mode without a window, else the modal property sheet.
#pragma once

namespace control {

// argv as main has it. Returns the process's exit code: a switch's code, 1 when the sheet has
// no display to open on, else 0.
int ConfigMain(int argc, char** argv);

}  // namespace control
