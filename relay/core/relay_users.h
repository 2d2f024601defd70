// The relay users' per-user files: the one-shot move of the old flat folder into the hashed
// per-user folders.
#pragma once

#include <string>

// Moves TolvexUsers/<phone>-*.QTA and *.ERR into GetRelayUserDirectory(phone). A quota file
// whose target exists is merged day by day (the larger count stays) and the old file is deleted
// only once the merged target is on disk. Stops early with the stop flag. Blocks.
void MoveTolvexUsersFiles();
