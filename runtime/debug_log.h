// The one diagnostic routine and its file SMSDEBUG.LOG in the debug-log directory.
#pragma once

#include <string_view>

// Writes "hh:mm:ss:mmm [thread] tag:  text" CR LF to SMSDEBUG.LOG and "tag: text" to stderr,
// only when [PARLEN] Debug is Yes. Rotates to SMSDEBUG.BAK on a new day and past DebugMaxSize.
// Any thread. Never pass a password or other secret in text.
void DebugLog(std::string_view tag, std::string_view text);
// printf-style form of DebugLog; the text is formatted only when Debug is Yes.
void DebugLogF(std::string_view tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes a line to a console stream (STDOUT_FILENO or STDERR_FILENO) at once, in one write
// unless the stream takes it in parts; failures are ignored. Any thread.
void WriteConsoleLine(int fd, std::string_view line);

// Opens SMSDEBUG.LOG when not open (rotating a file of an earlier day). True when open.
bool OpenDebugLog();
// Closes it; later lines of the same day go to stderr only.
void CloseDebugLog();
// Forgets the open file and the stored day, as at process start. Tests only.
void ResetDebugLogForTests();
