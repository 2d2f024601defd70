// The one diagnostic routine and its file SMSDEBUG.LOG in the debug-log directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Writes "hh:mm:ss:mmm [thread] tag:  text" CR LF to SMSDEBUG.LOG and "tag: text" to stderr,
// only when [PARLEN] Debug is Yes. Rotates to SMSDEBUG.BAK on a new day and past DebugMaxSize.
// Any thread. Never pass a password or other secret in text.
void DebugLog(std::string_view tag, std::string_view text);
// printf-style form of DebugLog; the text is formatted only when Debug is Yes.
void DebugLogF(std::string_view tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
// True when DebugLog writes or echoes lines now: costly texts are built only then.
bool DebugLogOn();

// While one lives on a thread, that thread's console lines (WriteConsoleLine and the debug
// echo, each stream apart) are gathered and written in one write per stream when the outermost
// one ends (or whenever a large batch has built up), so a request that logs many lines costs
// one write. Nests. The debug log file is written line by line as always.
class DebugEchoBatch {
 public:
  DebugEchoBatch();
  ~DebugEchoBatch();
  DebugEchoBatch(const DebugEchoBatch&) = delete;
  DebugEchoBatch& operator=(const DebugEchoBatch&) = delete;
};

// Writes a line to a console stream (STDOUT_FILENO or STDERR_FILENO) at once (or at the end of
// the thread's DebugEchoBatch), in one write unless the stream takes it in parts; failures are
// ignored. Any thread.
void WriteConsoleLine(int fd, std::string_view line);

// Opens SMSDEBUG.LOG when not open (rotating a file of an earlier day). True when open.
bool OpenDebugLog();
// Closes it; later lines of the same day go to stderr only.
void CloseDebugLog();
// Forgets the open file and the stored day, as at process start. Tests only.
void ResetDebugLogForTests();

// What differs between the programs' debug logs. The gateway keeps the default; the relay names
// TOLVEXDEBUG.LOG, its own switches and an echo of every line whether the file is on or not.
struct DebugLogProfile {
  const char* file_name = "SMSDEBUG.LOG";
  std::string (*directory)() = nullptr;  // null: GetDebugLogDirectory
  const bool* enabled = nullptr;         // null: the gateway's [PARLEN] Debug
  const uint64_t* max_size = nullptr;    // bytes, 0 = no limit; null: the gateway's DebugMaxSize
  bool echo_always = false;              // stderr echo even while the file is off
};
// main, once, before any thread starts (the pointers must outlive every thread).
void SetDebugLogProfile(const DebugLogProfile& profile);

// The open log's descriptor (-1 when closed or off), for a fatal-signal handler's last line.
int DebugLogFdForCrashRecord();
