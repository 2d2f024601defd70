#include "relay/mm7/mm7_store_ids.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "queue/queue_file.h"
#include "relay/core/relay_handoffs.h"
#include "runtime/data_directories.h"

Mm7StoreIdentity NewMm7StoreIdentity() {
  Mm7StoreIdentity id;
  id.id_number = GetNextUniqueId();
  const platform::LocalTime now = platform::LocalTimeNow();
  char day[16];
  char hour[8];
  char number[16];
  std::snprintf(day, sizeof day, "%04d%02d%02d", now.year, now.month, now.day);
  std::snprintf(hour, sizeof hour, "%02d", now.hour);
  std::snprintf(number, sizeof number, "%08X", id.id_number);
  id.store_id = std::string(day) + "/" + hour + "/" + number;
  id.message_id = id.store_id + "@" + GetHostName();
  const std::string data = GetTolvexDataDirectory();
  platform::MakeDirectory(data + day);
  platform::MakeDirectory(data + day + "/" + hour);
  return id;
}
