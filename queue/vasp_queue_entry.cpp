// A VASP queue entry pair through the queue-file commit, .mms last.
#include "queue/vasp_queue_entry.h"

#include <unistd.h>

#include "queue/queue_file.h"
#include "runtime/debug_log.h"

namespace {
constexpr std::string_view kTag = "WriteVaspQueueEntry";
}  // namespace

bool WriteVaspQueueEntry(const std::string& directory, std::string_view mms, std::string_view ini,
                         std::string* base) {
  PendingQueueFile message = CreateUniqueFile(directory, "mms");
  if (!message.valid()) {
    DebugLog(kTag, "Unable to create a message file in " + directory);
    return false;
  }
  const std::string ini_path = directory + message.MessageId() + ".ini";
  PendingQueueFile routing = CreateNamedQueueFile(ini_path, false);
  if (!routing.valid() || !CommitQueueFile(routing, ini)) {
    DebugLog(kTag, "Unable to write " + ini_path);
    return false;
  }
  if (!CommitQueueFile(message, mms)) {
    DebugLog(kTag, "Unable to write " + message.path());
    ::unlink(ini_path.c_str());
    return false;
  }
  if (base) *base = message.MessageId();
  return true;
}
