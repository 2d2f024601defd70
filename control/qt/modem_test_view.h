// The modem test of the window: the model's walk runs on the progress box's worker thread, so the
// window keeps painting through waits of minutes.
#pragma once

#include <string>

namespace control {

// Tests the modem name with its SIM PIN; true when it passed. Window thread.
bool RunModemTestInProgressBox(const std::string& name, const std::string& pin);

}  // namespace control
