// The relay program: start-up in a fixed order, the one-second supervisor loop, and an orderly
// shutdown.
#pragma once

// The whole life of the relay process; the exit code: 0 after an orderly shutdown, 255 when
// another relay already runs on this data root and instance or the shared block cannot be made.
int TolvexMain();
