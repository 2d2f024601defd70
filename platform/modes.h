// Permission modes every file, directory and shared block is created with.
#pragma once

#include <sys/types.h>

namespace platform {

// Shared by the group of the three programs, never world-writable.
constexpr mode_t kFileMode = 0660;
constexpr mode_t kDirMode = 0770;
constexpr mode_t kIniMode = 0640;
constexpr mode_t kSharedMemoryMode = 0660;

// Sets the process umask so nothing is created world-accessible. Call once at start.
void ApplyGroupUmask();

}  // namespace platform
