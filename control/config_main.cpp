#include "control/config_main.h"

#include <QApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "control/model/command_switches.h"
#include "control/model/console_prompter.h"
#include "control/model/launcher.h"
#include "control/model/program_startup.h"
#include "control/model/progress_runner.h"
#include "control/model/property_sheet.h"
#include "control/model/restart_watch.h"
#include "control/model/sheet_pages.h"
#include "control/model/status_pages.h"
#include "control/qt/dialog_hooks.h"
#include "control/qt/qt_clock.h"
#include "control/qt/qt_progress.h"
#include "control/qt/qt_prompter.h"
#include "control/qt/sheet_dialog.h"
#include "platform/modes.h"
#include "quendal/ini_access.h"
#include "runtime/product_banner.h"
#include "runtime/thread_frame.h"

namespace control {

int ConfigMain(int argc, char** argv) {
  // Account directories, credit files and settings made here are the services' to write too.
  platform::ApplyGroupUmask();
  InstallCrashHandler();
  // Sockets need no start-up here; the settings files, the manual and the libraries do.
  ProgramSetup& setup = Setup();
  PrepareProgram(setup);

  const std::vector<std::string> args(argv + 1, argv + argc);
  int exit_code = 0;
  {
    // Switch mode never creates the window: its boxes print, its questions ask the terminal.
    ConsolePrompter console;
    SetProgramPrompter(&console);
    const bool matched = HandleCommandLineSwitches(args, &exit_code);
    SetProgramPrompter(nullptr);
    if (matched) return exit_code;
  }

  if (!DisplayAvailable()) {
    std::fprintf(stderr,
                 "Parlen: no display to show the configuration window on (set DISPLAY, or "
                 "QT_QPA_PLATFORM=offscreen); the command-line switches work without one.\n");
    return 1;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName("Parlen");
  QtPrompter prompter;
  SetProgramPrompter(&prompter);
  QtProgressRunner progress;
  SetProgramProgressRunner(&progress);
  ReadSheetSettings(setup);

  {
    QtClock clock;
    WireDialogHooks();
    PropertySheet sheet(kProductBanner, setup.manual_found, clock, prompter);
    const size_t start =
        AddSheetPages(sheet, setup, SMSIniGetProfileString("PARLEN", "Modem1", ""));
    SheetDialog dialog(sheet, start);
    WatchHooks watch;
    watch.count_outbound_queue = [] { return CountOutboundQueue(); };
    StartWatchThread(watch);
    dialog.exec();
    CloseSheetAndWaitForWatch();
  }
  UnwireDialogHooks();
  AskExitQuestions();
  SetProgramProgressRunner(nullptr);
  SetProgramPrompter(nullptr);
  return 0;
}

}  // namespace control
