// The permissions every file, directory, shared block and event of the system is created with,
// so the services and the control program can share them.
#pragma once

#include <sys/types.h>

struct SecurityAttributes {
  mode_t file_mode;
  mode_t dir_mode;
  mode_t ini_mode;
  mode_t shared_memory_mode;
};

// The one process-wide record (group read-write, never world-writable).
const SecurityAttributes* GetOpenSecurityAttributes();
