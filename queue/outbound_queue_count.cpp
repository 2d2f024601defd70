// Counting the outbound queue: the folder walk and the gauge that saves it.
#include "queue/outbound_queue_count.h"

#include <string>

#include "platform/dir_walk.h"
#include "queue/queue_directories.h"
#include "queue/stats_counters.h"
#include "runtime/stop_flag.h"
#include "text/text_compare.h"

namespace {

// Sums the *.REQ files of the queue's base folder and of the folders directly in it. The cached
// form takes the base folder's share from a gauge and lists only some subfolders. A stop request
// ends the loop, so the result is then a partial sum.
uint32_t CountRequestFiles(const std::string& dir) {
  uint32_t count = 0;
  for (const platform::DirEntry& entry : platform::ListDirectoryNames(dir, "*.REQ"))
    if (!entry.is_dir) ++count;
  return count;
}

}  // namespace

uint32_t CountOutboundQueue(bool cached) {
  // With no names, count 0 and no schedule this is the bare base directory.
  const std::string base = GetQueueDirectory("", "", 0, nullptr);
  uint32_t count = cached ? ReadStatsCounter("SMSQSIZE").today : CountRequestFiles(base);
  for (const platform::DirEntry& entry : platform::ListDirectoryNames(base, "*")) {
    if (IsStopping()) break;
    if (!entry.is_dir || entry.name == "." || entry.name == "..") continue;
    if (cached && !StartsWithNoCase(entry.name, "MMSQ__")) continue;
    count += CountRequestFiles(base + entry.name + "/");
  }
  return count;
}
