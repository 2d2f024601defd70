// The frame every relay thread runs in, the relay's crash record, and its spread numbers.
// Relay modules log with DebugLog / DebugLogF (runtime/debug_log.h) once main has called
// ConfigureRelayDebugLog (relay/core/relay_logs.h); unique ids come from GetNextUniqueId
// (queue/queue_file.h), the stop flag from runtime/stop_flag.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Starts body as a long-running relay thread: counted as running before it starts (main's
// shutdown waits for it), numbered, "Thread started" / "Thread ended" logged under name around
// body. body loops until IsStopping(). False when the thread could not be started (nothing is
// counted then). Any thread.
bool StartRelayThread(std::string name, std::function<void()> body);
// The same frame on the calling thread, for a thread its caller made and counts itself: numbers
// the thread, logs the two lines and runs body.
void RunRelayThreadFrame(const std::string& name, const std::function<void()>& body);

// Installs the relay's fatal-signal handler: the first fault of the process writes
// "Exception occurred in thread #<n>" under the tag "UnhandledExceptionFilter" (debug log and
// its echo); every fault ends the process with 45233 (seen as 177). main, once, before threads.
void InstallRelayCrashHandler();

// The next number 0..9999 for spreading files over NN/NN/ sub-folders: the state steps by 3
// (seeded from the clock), and its digits come back in the order ones, thousands, tens,
// hundreds. Any thread.
uint32_t NextSpreadNumber();
// The digit order of NextSpreadNumber applied to a state value (below 10000).
uint32_t SpreadDigits(uint32_t state);
// Seeds the spread state as the clock would. Tests only.
void SetSpreadStateForTests(uint16_t state);
