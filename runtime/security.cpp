// The creation modes shared by every file, directory and shared block of the system.
#include "runtime/security.h"

#include "platform/modes.h"

const SecurityAttributes* GetOpenSecurityAttributes() {
  static const SecurityAttributes attributes{platform::kFileMode, platform::kDirMode,
                                             platform::kIniMode, platform::kSharedMemoryMode};
  return &attributes;
}
