// SMSDEBUG.LOG: the debug line writer, its daily and size rotation, and the stderr echo.
#include "runtime/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "runtime/file_retry.h"
#include "runtime/security.h"
#include "runtime/settings_record.h"
#include "runtime/thread_registry.h"

namespace {

DebugLogProfile g_profile;
std::atomic<int> g_crash_fd{-1};

bool Enabled() {
  return g_profile.enabled ? *g_profile.enabled : Settings().debug;
}

uint64_t MaxSize() {
  return g_profile.max_size ? *g_profile.max_size : Settings().debug_max_size;
}

struct DebugLogState {
  std::mutex lock;
  platform::UniqueFd file;
  int day = 0;  // day of month the file was opened on; 0 = none, so the first line rotates
};

DebugLogState& State() {
  // Never destroyed: threads and exit handlers may log while static objects go away.
  static auto* state = new DebugLogState();
  return *state;
}

// A batch past this size is written at once, so a long request holds little.
constexpr size_t kMaxEchoBatch = 64 * 1024;

// The thread's gathered console lines while a DebugEchoBatch lives.
struct EchoBatch {
  int depth = 0;
  std::string out;  // for stdout
  std::string err;  // for stderr
};
thread_local EchoBatch t_echo;

void WriteNow(int fd, std::string_view line) {
  // Past stdio: a stream that is no terminal (a pipe, a journal) would hold the lines in its
  // buffer until exit.
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a console that is gone or full loses the echo, never the gateway
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void FlushHeld(int fd, std::string& held) {
  if (held.empty()) return;
  WriteNow(fd, held);
  held.clear();
}

// Set while this thread writes into the log, so a retry line from the write itself cannot
// re-enter the lock; such a line goes to stderr only.
thread_local bool t_writing_log = false;

std::string LogPath() {
  return (g_profile.directory ? g_profile.directory() : GetDebugLogDirectory()) +
         g_profile.file_name;
}

std::string BackupPath(const std::string& log_path) {
  return log_path.substr(0, log_path.size() - 4) + ".BAK";
}

// The day a file was started. Linux cannot set a birth time, so a write time older than the
// birth time (a file restored or copied with its times) is the better record of its age.
platform::LocalTime CreationDay(const platform::FileInfo& info) {
  int64_t ns = info.birth_time_ns;
  if (info.write_time_ns < ns) ns = info.write_time_ns;
  return platform::ToLocalTime(static_cast<time_t>(ns / 1000000000LL));
}

bool SameDate(const platform::LocalTime& a, const platform::LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

// Keeps one generation: the old backup goes, the log becomes the backup (or goes when the move
// fails). Rename needs no settling time here, so no pauses are taken.
void MoveLogToBackup(const std::string& log_path) {
  std::string backup = BackupPath(log_path);
  ::unlink(backup.c_str());
  if (!platform::MoveFileNoReplace(log_path, backup)) ::unlink(log_path.c_str());
}

// Lock held. check_date is false right after a rotation, so a log that could neither be moved
// nor deleted is appended to rather than rotated again.
bool OpenLocked(DebugLogState& state, bool check_date) {
  if (state.file) return true;
  std::string path = LogPath();
  platform::LocalTime now = platform::LocalTimeNow();
  if (check_date) {
    platform::FileInfo info = platform::StatPath(path);
    if (info.exists && !SameDate(CreationDay(info), now)) MoveLogToBackup(path);
  }
  state.file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC,
                          GetOpenSecurityAttributes()->file_mode));
  // Remembered even on failure: a log that cannot be opened is not tried again until tomorrow.
  state.day = now.day;
  if (state.file) ::lseek(state.file.get(), 0, SEEK_END);
  g_crash_fd = state.file.get();
  return state.file.valid();
}

void CloseLocked(DebugLogState& state) {
  g_crash_fd = -1;
  state.file.reset();
}

void RotateLocked(DebugLogState& state) {
  CloseLocked(state);
  MoveLogToBackup(LogPath());
  OpenLocked(state, /*check_date=*/false);
}

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string text(static_cast<size_t>(n), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

}  // namespace

bool DebugLogOn() {
  return Enabled() || g_profile.echo_always;
}

void DebugLog(std::string_view tag, std::string_view text) {
  const bool enabled = Enabled();
  if (!enabled && !g_profile.echo_always) return;
  // The time is taken before the lock so a line shows when it was logged, not when it got in.
  platform::LocalTime now = platform::LocalTimeNow();
  char head[48];
  std::snprintf(head, sizeof head, "%02u:%02u:%02u:%03u [%u] ", static_cast<unsigned>(now.hour),
                static_cast<unsigned>(now.minute), static_cast<unsigned>(now.second),
                static_cast<unsigned>(now.millisecond), GetThreadNumber());

  if (enabled && !t_writing_log) {
    std::string line;
    line.reserve(sizeof head + tag.size() + text.size() + 5);
    line.append(head).append(tag).append(":  ").append(text).append("\r\n");
    DebugLogState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    t_writing_log = true;
    const uint64_t max_size = MaxSize();
    if (state.file && max_size != 0 && platform::StatFd(state.file.get()).size > max_size) {
      state.day = 0;
    }
    if (now.day != state.day) RotateLocked(state);
    // One append per line: lines of other threads and processes never land inside it.
    if (state.file) WriteFileText(state.file.get(), line);
    t_writing_log = false;
  }

  std::string echo;
  echo.reserve(tag.size() + text.size() + 3);
  echo.append(tag).append(": ").append(text).append("\n");
  WriteConsoleLine(STDERR_FILENO, echo);
}

DebugEchoBatch::DebugEchoBatch() {
  ++t_echo.depth;
}

DebugEchoBatch::~DebugEchoBatch() {
  if (--t_echo.depth > 0) return;
  FlushHeld(STDOUT_FILENO, t_echo.out);
  FlushHeld(STDERR_FILENO, t_echo.err);
}

void WriteConsoleLine(int fd, std::string_view line) {
  if (t_echo.depth > 0 && (fd == STDOUT_FILENO || fd == STDERR_FILENO)) {
    std::string& held = fd == STDOUT_FILENO ? t_echo.out : t_echo.err;
    held.append(line);
    if (held.size() >= kMaxEchoBatch) FlushHeld(fd, held);
    return;
  }
  WriteNow(fd, line);
}

void DebugLogF(std::string_view tag, const char* format, ...) {
  if (!Enabled() && !g_profile.echo_always) return;
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  DebugLog(tag, text);
}

bool OpenDebugLog() {
  DebugLogState& state = State();
  std::lock_guard<std::mutex> lock(state.lock);
  return OpenLocked(state, /*check_date=*/true);
}

void CloseDebugLog() {
  DebugLogState& state = State();
  std::lock_guard<std::mutex> lock(state.lock);
  CloseLocked(state);
}

void ResetDebugLogForTests() {
  DebugLogState& state = State();
  std::lock_guard<std::mutex> lock(state.lock);
  CloseLocked(state);
  state.day = 0;
}

void SetDebugLogProfile(const DebugLogProfile& profile) {
  g_profile = profile;
}

int DebugLogFdForCrashRecord() {
  return g_crash_fd.load();
}
