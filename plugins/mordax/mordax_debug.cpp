// The plug-in's own debug dump, MORDAXDEBUG.LOG in the data root: the plug-in keeps none of
// the host's state, so it cannot write the host's debug log.
#include <fcntl.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/data_root.h"
#include "platform/file_io.h"
#include "platform/modes.h"
#include "platform/unique_fd.h"
#include "plugins/mordax/smpp_link_internal.h"

namespace mordax {

namespace {
std::atomic<bool> g_debug{false};
std::mutex g_log_mutex;
constexpr char kLogName[] = "MORDAXDEBUG.LOG";
}  // namespace

void SetDebugMode(bool on) {
  g_debug.store(on);
}

bool DebugMode() {
  // Relaxed is enough because the flag guards no other data: a thread that sees a switch late only
  // logs or skips a few lines.
  return g_debug.load(std::memory_order_relaxed);
}

void DebugLog(const char* tag, const char* format, ...) {
  if (!DebugMode()) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up the list it is given, so it gets a copy and the real pass keeps the
  // original.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? size_t(length) : 0, '\0');
  // The extra byte is the string's own terminator: for "abc" length is 3 and the limit passed is
  // 4.
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);

  const platform::LocalTime t = platform::LocalTimeNow();
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  std::string line = stamp;
  line += '[';
  line += tag;
  line += "] ";
  line += text;
  line += '\n';

  // Taken only after formatting, so threads wait just for the file; lines can therefore land
  // slightly out of stamp order.
  std::lock_guard lock(g_log_mutex);
  const std::string path = platform::DataRoot() + kLogName;
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, platform::kFileMode));
  // When the open fails, the line is dropped silently.
  if (fd) platform::WriteWithRetry(fd.get(), line.data(), line.size());
}

}  // namespace mordax
