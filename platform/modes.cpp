// Process umask matching the group modes.
#include "platform/modes.h"

#include <sys/stat.h>

namespace platform {

void ApplyGroupUmask() { ::umask(007); }

}  // namespace platform
