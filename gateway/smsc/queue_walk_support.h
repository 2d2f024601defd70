// What keeps the interface threads' queue walks cheap: the per-thread skip queue, the route
// cache, the queue cache with its thread, and the route-queue and user-queue tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/unique_fd.h"
#include "queue/queue_file.h"

// Keys of 48 characters or more are never kept (the entry holds 47 and its NUL).
constexpr size_t kSkipQueueKeyWidth = 48;
// The skip queue grows and shrinks in steps of this many entries.
constexpr size_t kSkipQueueStep = 1000;

struct SkipQueueEntry {
  std::string key;  // the file's name relative to the queue directory
  bool seen = false;
};

// One interface thread's files known to belong to others. Private to its thread.
struct SkipQueue {
  std::vector<SkipQueueEntry> entries;  // count = entries.size()
  size_t capacity = 0;
  size_t sorted_count = 0;  // entries covered by the last sort; only they are searched
};

// Appends key with its seen mark set (nothing with OldRoutingLogic or a key of 48 or more
// characters). Found from the next sort on.
void SkipQAdd(SkipQueue& queue, std::string_view key);
// Sorts every entry byte-wise and makes them all searchable.
void SkipQSort(SkipQueue& queue);
// Binary search among the sorted entries; a hit sets its seen mark.
bool SkipQFind(SkipQueue& queue, std::string_view key);
// Clears every seen mark (start of a walk).
void SkipQResetMarks(SkipQueue& queue);
// Drops the entries not seen since the marks were cleared, keeping the others in order, and
// shrinks the capacity to count + 1000 when it is larger.
void SkipQClean(SkipQueue& queue);
// Empties the queue and gives its memory back.
void SkipQFree(SkipQueue& queue);

// Route cache, keyed by the file's name relative to the queue directory ("name" or
// "subdirectory/name"). Adds at submission (UseRouteCacheOnSubmit): the path of the new queue
// file and the message's fields. Any thread.
void MessageRoutesAdd(std::string_view queue_file_path, std::string_view smsc_route,
                      std::string_view submit_user, std::string_view sender,
                      std::string_view recipient, bool binary, std::string_view service_type);
// The same from a loaded record, by key (UseRouteCache).
void MessageRoutesAddRecord(std::string_view key, const SMSMessageRecord& record);
// May the thread with these names send the file? True with *hit = 0 when the cache is off or
// has no entry; *hit = 1 when the entry said yes. Empty names match nothing.
bool MessageRoutesMatch(std::string_view key, std::string_view route_name,
                        std::string_view interface_name, std::string_view backup_for_interface,
                        std::string_view backup_for_route, int* hit);
// Forgets the file (UseRouteCache), by key or by full path.
void MessageRoutesRemove(std::string_view key);
void MessageRoutesRemovePath(std::string_view queue_file_path);

// The route-cache key of a path in the outbound queue: the path without the queue directory.
std::string QueueFileKey(std::string_view queue_file_path);

// Claims a queue file for sending (platform::ClaimQueueFile) and loads its record, read with
// the size the claim's own check found. None when the claim fails; a file that cannot be read
// gets the record LoadSMSMessage gives it.
platform::UniqueFd ClaimAndLoadQueueFile(const std::string& path, SMSMessageRecord& record);
// The same for the file name of the directory open on directory (platform::OpenQueueDirectory);
// a negative directory: name is the whole path.
platform::UniqueFd ClaimAndLoadQueueFileAt(int directory, const std::string& name,
                                           SMSMessageRecord& record);

// A directory or file listing of a queue walk, from the queue cache (UseQCache) or from the
// directory itself. Each walk owns its copy.
struct QCacheFind {
  // Shared with the kept listing it came from; never changed once made.
  std::shared_ptr<const std::vector<platform::DirEntry>> entries;
  size_t next = 0;
  size_t size() const { return entries ? entries->size() : 0; }
};

// Lists search ("directory/pattern"). With the queue cache: the queue directories holding at
// least one "*.REQ" file, "." standing for the queue directory itself. True with the first
// entry in *data; false when there is none.
bool QCacheFindFirstDir(const std::string& search, QCacheFind& find, platform::DirEntry* data);
bool QCacheFindNextDir(QCacheFind& find, platform::DirEntry* data);
void QCacheFindCloseDir(QCacheFind& find);
// Lists the files of search inside the directory the walk is at (its find data). With the
// queue cache the cached "*.REQ" names of that directory, without its subdirectory prefix.
bool QCacheFindFirstFile(const std::string& search, const platform::DirEntry& directory,
                         QCacheFind& find, platform::DirEntry* data);
bool QCacheFindNextFile(QCacheFind& find, platform::DirEntry* data);
void QCacheFindCloseFile(QCacheFind& find);

// One pass of the queue cache thread: lists the queue, publishes the lists, sets the ready
// flag, and removes stale empty subdirectories on the way. Blocks for the listing.
void RefreshQCache();
// Body of the queue cache thread (start it framed as "ThreadProcessQCache" when UseQCache is
// Yes, then wait for IsQCacheReady): a pass every 250 ms until the stop flag.
void ThreadProcessQCache();
// True once the first pass was published.
bool IsQCacheReady();
// Drops the published lists and the ready flag. Tests only.
void ResetQCacheForTests();

// True when subdirectory is the route queue ("RT_-_" route "_-_" ...) of a route none of the
// thread's names stands for. False without UseRouteQueues.
bool IsOtherRouteQueue(std::string_view subdirectory, std::string_view route_name,
                       std::string_view interface_name, std::string_view backup_for_interface,
                       std::string_view backup_for_route);
// True when the two queue subdirectories belong to different users (and for the root queue).
bool IsOtherUserQueue(std::string_view previous_subdirectory, std::string_view subdirectory);
// The user a queue subdirectory belongs to: without a route-queue prefix and from "###" on.
std::string_view UserOfQueueSubdirectory(std::string_view subdirectory);
