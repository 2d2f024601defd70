// The clock shared by the housekeeping files, replaceable by tests.
#pragma once

#include <ctime>

#include "queue/queue_walk.h"

// Seconds since 1970, and the same moment as a file time (full precision on the real clock).
time_t HousekeepingNow();
FileTime HousekeepingFileTimeNow();
