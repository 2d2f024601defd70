// Keeping the C library's heap from holding on to what a burst of threads freed.
#pragma once

// Caps the heap arenas of the process. The C library gives busy threads arenas of their own,
// up to eight per core, and each keeps the pages its threads freed. main, before threads start.
void LimitHeapArenas(int arenas);

// Gives the free pages of every heap arena back to the system. Takes each arena's lock for a
// moment; any thread.
void ReleaseFreeHeap();
