// Holding a thread's log lines so a busy stretch writes each log file once instead of per line.
#pragma once

#include <cstdint>

// While one is alive on a thread, the lines that thread appends to the message logs (SMSOUT,
// SMSIN, SMSWEB and the per-account logs) are held: per log, the lines of one file in their
// order. They are written, one write per file, when the outermost one ends, when a line for
// another file of the same log comes (another day or account), and when a line brings what the
// thread holds to 64 KiB or 128 lines or comes 20 ms after the oldest held one. A crash loses
// the lines held then, no others.
class HeldLogLines {
 public:
  HeldLogLines();
  ~HeldLogLines();
  HeldLogLines(const HeldLogLines&) = delete;
  HeldLogLines& operator=(const HeldLogLines&) = delete;
};

// Writes the lines this thread holds now; the hold goes on. A thread that holds its lines calls
// it before it waits, so no line waits with it. Cheap when nothing is held.
void WriteHeldLogLines();

// Replaces the steady clock (milliseconds) the hold ages its lines by; null restores the real
// clock. Tests only.
void SetHeldLogLinesClockForTests(uint64_t (*now_ms)());
