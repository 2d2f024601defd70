// The shell's "open" for the control program: a document goes to the desktop's opener, never an
// executable file; without a display or an opener the path is printed instead.
#pragma once

#include <string>

namespace control {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens the file at path with working_dir as the opener's folder (empty: the caller's). True
  // when an opener was started or the path was printed; false when the file is missing or of an
  // executable type. Does not wait for the opener.
  virtual bool Open(const std::string& path, const std::string& working_dir) = 0;
  // Opens the file at path as text: $VISUAL, else $EDITOR, else the desktop's opener for a
  // document, else the path is printed. A file of an executable type is shown, never run. True when
  // something was started or printed. Does not wait.
  virtual bool Edit(const std::string& path);
};

// The launcher every model routine uses; never null. The default runs xdg-open (when installed
// and a display is set) detached, else prints "path\n" on the standard output.
Launcher& ProgramLauncher();
// Installs launcher for the process (nullptr restores the default); set it before any page runs.
void SetProgramLauncher(Launcher* launcher);

// True when the desktop would run the file at path as a program rather than show it: a regular
// file with an execute bit, or a name whose type the desktop's openers start (.desktop, .sh,
// .jar, Windows programs and installers, ...), matched without case.
bool IsExecutableFileType(const std::string& path);

// True when a display is there to open windows on: DISPLAY, WAYLAND_DISPLAY, or a Qt platform
// chosen by QT_QPA_PLATFORM.
bool DisplayAvailable();

}  // namespace control
