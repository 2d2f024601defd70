#include "control/qt/modem_test_view.h"

#include "control/model/modem_test.h"
#include "control/model/program_startup.h"
#include "control/model/progress_runner.h"

namespace control {

bool RunModemTestInProgressBox(const std::string& name, const std::string& pin) {
  bool passed = false;
  // Messages go through the program's prompter, which shows them from the window thread.
  ModemConnection settings;
  settings.old_reply_reader = Setup().old_modem_handler;
  ModemTestCancel() = false;
  settings.cancel = &ModemTestCancel();
  ProgramProgressRunner().RunCancellable(
      "Test in Progress", [&] { passed = TestModem(settings, name, pin); }, &ModemTestCancel());
  return passed;
}

}  // namespace control
