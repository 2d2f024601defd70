// Random store ids below the day and hour folders of the relay data directory.
#include "relay/deliver/store_id.h"

#include <sys/random.h>

#include <cstdio>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"

std::string NewStoreId() {
  const platform::LocalTime now = platform::LocalTimeNow();
  char folder[16];
  std::snprintf(folder, sizeof folder, "%04d%02d%02d/%02d", now.year, now.month, now.day, now.hour);
  const std::string data = GetTolvexDataDirectory();
  platform::MakeDirectories(data + folder);
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint32_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) break;
    char id[32];
    std::snprintf(id, sizeof id, "%s/%08X", folder, value);
    // The writer creates the .MMS exclusively; a clash seen here draws again at once.
    if (!platform::StatPath(data + id + ".MMS").exists &&
        !platform::StatPath(data + id + ".INI").exists) {
      return id;
    }
  }
  DebugLog("NewStoreId", "No store id could be drawn");
  return {};
}
