// The plug-in's settings (WENDRAL.INI) and debug log (WENDRALDEBUG.LOG).
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/data_root.h"
#include "platform/modes.h"
#include "quendal/directories.h"
#include "quendal/ini_file.h"
#include "wendral_internal.h"

namespace wendral {

namespace {
// Reads settings from the WENDRAL section of an INI file and appends time-stamped lines to a log
// while that section switches logging on. Debug asks Setting for the switch on each call, so with
// logging off it returns before any formatting. The mutex then lets one thread at a time open,
// write and close the log.
std::mutex g_log_mutex;
}

std::string Setting(std::string_view key, std::string_view def) {
  return quendal::IniGetString(platform::DataRoot() + "WENDRAL.INI", "WENDRAL", key, def, 501);
}

void Debug(const char* format, ...) {
  const std::string on = Setting("Debug", "No");
  if (strcasecmp(on.c_str(), "Yes") != 0 && strcasecmp(on.c_str(), "On") != 0 && on != "1") return;
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char line[2200];
  // snprintf returns the length the full line would have had, so the write below takes the smaller
  // of that and the 2199 characters that fit.
  const int n = std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d [%d] %s\n",
                              local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                              local.tm_min, local.tm_sec, static_cast<int>(::getpid()), text);
  std::lock_guard lock(g_log_mutex);
  const std::string path = GetDebugLogDirectory() + "WENDRALDEBUG.LOG";
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, platform::kFileMode);
  if (fd < 0) return;
  (void)!::write(fd, line,
                 static_cast<size_t>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1));
  ::close(fd);
}

}  // namespace wendral
