// The event log: syslog plus an append-only file shared by the three programs.
#include "logs/event_log.h"

#include <fcntl.h>
#include <syslog.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/modes.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "runtime/file_retry.h"

namespace {
std::mutex g_event_log_lock;

const char* TypeWord(int level) {
  switch (level) {
    case 0:
      return "Information";
    case 1:
      return "Error";
    default:
      return "Warning";
  }
}
}  // namespace

void ReportEventLog(int level, std::string_view text) {
  std::string clean(text);
  // One entry is one line of the file.
  for (char& c : clean)
    if (c == '\r' || c == '\n') c = ' ';
  int priority = level == 1 ? LOG_ERR : level == 2 ? LOG_WARNING : LOG_INFO;
  openlog("DaviziVOV", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  syslog(priority, "%s", clean.c_str());
  closelog();

  platform::LocalTime t = platform::LocalTimeNow();
  char head[64];
  snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d\t%s\tDaviziVOV\t", t.year, t.month,
           t.day, t.hour, t.minute, t.second, TypeWord(level));
  std::string line = head + clean + "\r\n";
  std::string path = GetLogDirectory() + "EVENTLOG.LOG";
  std::lock_guard<std::mutex> lock(g_event_log_lock);
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, platform::kFileMode));
  if (!fd) return;
  // Other programs append too; the lock keeps whole lines together.
  platform::LockFile(fd.get(), /*exclusive=*/true, /*blocking=*/true);
  WriteFileText(fd.get(), line);
}
