// The process-wide stop flag every thread polls, with waits that end as soon as it is set.
#pragma once

#include "platform/event.h"

// True once the process is stopping. Lock-free; callable from any thread.
bool IsStopping();
// Sets the flag (only ever 0 -> 1) and wakes every stop-aware wait.
void SetStopFlag();
// Manual-reset event set together with the flag; poll its fd() beside sockets.
platform::Event& StopEvent();
// Sleeps up to ms; returns false at once when the process is (or becomes) stopping.
bool SleepUnlessStopping(int ms);
// Clears the flag again. Tests only.
void ResetStopFlagForTests();
