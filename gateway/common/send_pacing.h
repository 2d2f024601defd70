// Pacing on the millisecond tick: waiting out an interval and checking whether one has passed.
#pragma once

#include <cstdint>

// The millisecond tick (steady clock, 32 bits; differences are taken modulo 2^32).
uint32_t CurrentTickMs();

// Waits until interval_ms have passed since start_tick, or the process is stopping; returns the
// current tick (at once when interval_ms is 0). Blocks the calling thread.
uint32_t WaitForInterval(uint32_t interval_ms, uint32_t start_tick);

// True when interval_ms have passed since *last_tick, which then moves to now (to now - 1 when
// the check came exactly one tick late, so the cadence does not drift).
bool IsIntervalElapsed(uint32_t interval_ms, uint32_t* last_tick);
// The same against a given current tick.
bool IsIntervalElapsedAt(uint32_t interval_ms, uint32_t* last_tick, uint32_t now);
