// The frame every worker thread runs in, the crash record, and the console control handler.
#pragma once

#include <functional>
#include <string>

// Starts body on a new thread inside the frame: counted as running (before the thread starts, so
// a shutdown wait never misses it), registered under name, fatal signals recorded. False when
// the thread could not be started (the count is given back). The thread runs detached.
bool StartFramedThread(std::string name, std::function<void()> body);

// Runs body on the calling thread inside the frame (registration and crash record only, the
// caller counts). For threads the caller made itself.
void RunInThreadFrame(const std::string& name, const std::function<void()>& body);

// Where the fatal-signal handler records a crash: the gateway's EXCEPT.LOG record, or (the
// relay) one "Exception occurred in thread #n" line in the debug log and its stderr echo.
enum class CrashRecord { kExceptLog, kDebugLogLine };
// Installs the fatal-signal handler that records the crash once per process and ends the
// process with 45233 (seen as 177). main, once, before any thread starts.
void InstallCrashHandler(CrashRecord record = CrashRecord::kExceptLog);
// Keeps the handler's view of the local time zone current (main loop, once a second).
void RefreshCrashHandlerClock();

// The console control handler: Ctrl-C (0), Ctrl-Break (1), close (2) and shutdown (6) stop the
// process; every other event is ignored. Always "handled".
bool HandlerRoutine(int event_type);
