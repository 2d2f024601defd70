#include "control/model/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "runtime/debug_log.h"
#include "runtime/thread_frame.h"
#include "text/text_compare.h"

namespace control {

namespace {

constexpr const char* kTag = "OpenFile";

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A real screen: an offscreen or minimal Qt platform draws nowhere an opener could show.
bool ScreenAvailable() {
  const std::string platform = Environment("QT_QPA_PLATFORM");
  if (platform == "offscreen" || platform == "minimal") return false;
  return !Environment("DISPLAY").empty() || !Environment("WAYLAND_DISPLAY").empty();
}

// A program of that name on PATH, as the spawn would find it.
bool OnPath(const std::string& name) {
  const std::string dirs = Environment("PATH");
  std::string_view rest(dirs);
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.push_back('/');
    candidate.append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

class ShellLauncher : public Launcher {
 public:
  bool Open(const std::string& path, const std::string& working_dir) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      DebugLogF(kTag, "%s: %s", path.c_str(), std::strerror(errno));
      return false;
    }
    // "open" on a program would run it: only documents are opened.
    if (IsExecutableFileType(path)) {
      DebugLogF(kTag, "%s is an executable file, not opened", path.c_str());
      return false;
    }
    if (ScreenAvailable() && OnPath("xdg-open")) {
      platform::SpawnOptions options;
      options.working_dir = working_dir;
      pid_t pid = 0;
      int error = 0;
      if (platform::SpawnProcess({"xdg-open", path}, options, &pid, &error)) {
        // The opener ends on its own once the viewer runs; reaped so no zombie stays.
        StartFramedThread("ReapOpener", [pid] {
          int code = 0;
          platform::WaitForProcess(pid, -1, &code);
        });
        return true;
      }
      DebugLogF(kTag, "xdg-open %s: %s", path.c_str(), std::strerror(error));
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    return true;
  }
};

// Started detached and reaped by a thread of its own, as the opener is.
bool SpawnDetached(const std::vector<std::string>& argv) {
  pid_t pid = 0;
  int error = 0;
  if (!platform::SpawnProcess(argv, platform::SpawnOptions{}, &pid, &error)) {
    DebugLogF(kTag, "%s %s: %s", argv[0].c_str(), argv.back().c_str(), std::strerror(error));
    return false;
  }
  StartFramedThread("ReapEditor", [pid] {
    int code = 0;
    platform::WaitForProcess(pid, -1, &code);
  });
  return true;
}

ShellLauncher g_default_launcher;
Launcher* g_launcher = &g_default_launcher;

}  // namespace

bool Launcher::Edit(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    DebugLogF(kTag, "%s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  for (const char* name : {"VISUAL", "EDITOR"}) {
    // A program and its options ("emacsclient -n"), split on blanks; no shell sees the path.
    std::vector<std::string> argv;
    const std::string editor = Environment(name);
    std::string_view rest(editor);
    while (!rest.empty()) {
      const size_t start = rest.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = std::min(rest.find_first_of(" \t"), rest.size());
      argv.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    if (argv.empty()) continue;
    argv.push_back(path);
    if (SpawnDetached(argv)) return true;
  }
  if (!IsExecutableFileType(path)) return Open(path, "");
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);
  return true;
}

bool IsExecutableFileType(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
    return true;
  // Types whose usual openers start them: launchers, scripts, Java archives, and the Windows
  // programs an installed Wine would run.
  static constexpr const char* kProgramTypes[] = {
      ".desktop", ".sh",  ".bash", ".run", ".bin", ".appimage", ".jar", ".py", ".pl",
      ".exe",     ".com", ".bat",  ".cmd", ".msi", ".scr",      ".pif", ".lnk"};
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  for (const char* type : kProgramTypes)
    if (EndsWithNoCase(name, type)) return true;
  return false;
}

Launcher& ProgramLauncher() {
  return *g_launcher;
}

void SetProgramLauncher(Launcher* launcher) {
  g_launcher = launcher ? launcher : &g_default_launcher;
}

bool DisplayAvailable() {
  return !Environment("DISPLAY").empty() || !Environment("WAYLAND_DISPLAY").empty() ||
         !Environment("QT_QPA_PLATFORM").empty();
}

}  // namespace control
