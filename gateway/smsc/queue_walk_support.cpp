// Skip queue, route cache, queue cache and the queue-name tests of the interface threads' walks.
#include "gateway/smsc/queue_walk_support.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "gateway/common/routing_db.h"
#include "gateway/smsc/route_eligibility.h"
#include "gateway/smsc/smsc_text_internal.h"
#include "platform/file_lock.h"
#include "queue/queue_directories.h"
#include "queue/queue_walk.h"
#include "runtime/debug_log.h"
#include "runtime/file_routines.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "text/value_rules.h"

using smsc_internal::EqualsNoCase;
using smsc_internal::FindNoCasePlain;
using smsc_internal::StartsWithNoCase;

namespace {

// Helps interface threads walk the outbound queue without opening files they need not send. Files
// are named by key, their path below the queue folder, and three stores use it: a sorted skip
// list, a route value per file in the routing database, and a snapshot of the queue's "*.REQ"
// files that RefreshQCache builds and publishes for all threads. A walk finds folders first, then
// the files of each, from that snapshot or from the disk depending on use_qcache. The remaining
// functions decide from a folder's name whose messages it holds.
constexpr std::string_view kRouteQueuePrefix = "RT_-_";
constexpr std::string_view kRouteQueueEnd = "_-_";

std::string QueueDirectory() {
  return GetQueueDirectory("", "", 0, nullptr);
}

void LogSkipQSize(const char* tag, const SkipQueue& queue) {
  DebugLogF(tag, "Debug:  SkipQSize = %u, SkipQCount = %u", static_cast<unsigned>(queue.capacity),
            static_cast<unsigned>(queue.entries.size()));
}

// Sets the queue's room to capacity entries; a failure empties it, as a failed resize must.
bool ResizeSkipQueue(SkipQueue& queue, size_t capacity) {
  try {
    // A vector's reserve never gives room back, so shrinking moves the entries into a new, smaller
    // vector. queue.capacity is set only after the allocation succeeded, as SkipQAdd relies on it.
    if (capacity < queue.entries.capacity()) {
      std::vector<SkipQueueEntry> smaller;
      smaller.reserve(capacity);
      for (SkipQueueEntry& entry : queue.entries) smaller.push_back(std::move(entry));
      queue.entries.swap(smaller);
    } else {
      queue.entries.reserve(capacity);
    }
    queue.capacity = capacity;
    return true;
  } catch (const std::bad_alloc&) {
    SkipQFree(queue);
    return false;
  }
}

// The names a thread answers routing for; empty ones stand for nothing.
bool NamesThread(std::string_view name, std::string_view route_name,
                 std::string_view interface_name, std::string_view backup_for_interface,
                 std::string_view backup_for_route) {
  // Empty names are passed over, so a thread without a backup does not match an empty route.
  for (std::string_view own :
       {route_name, interface_name, backup_for_interface, backup_for_route}) {
    if (!own.empty() && EqualsNoCase(name, own)) return true;
  }
  return false;
}

std::string RouteCacheValue(std::string_view key, std::string_view smsc_route,
                            const RouteQuery& message) {
  if (Settings().use_route_queues && !smsc_route.empty()) {
    std::string marker(smsc_route);
    ReplacePathSeparators(marker);
    // For route "Fast" the marker is "RT_-_Fast_-_", so key "RT_-_Fast_-_u1/x.REQ" yields an empty
    // value and gets no cache entry.
    marker = std::string(kRouteQueuePrefix) + marker + std::string(kRouteQueueEnd);
    // A file in its own route queue is found by the route-queue test instead.
    if (FindNoCasePlain(key, marker) != std::string_view::npos) return "";
  }
  // A route fixed in the message wins over the routing rules and is marked "*="; otherwise the
  // routes are joined by tabs. MessageRoutesMatch takes both forms apart again, so they must
  // change together.
  if (!smsc_route.empty()) return "*=" + std::string(smsc_route);
  std::vector<std::string> routes;
  GetRoutesForMessage(message, routes);
  std::string value;
  for (const std::string& route : routes) {
    if (!value.empty()) value += '\t';
    value += route;
  }
  return value;
}

void AddRouteCacheEntry(std::string_view key, std::string_view smsc_route,
                        const RouteQuery& message) {
  std::string value = RouteCacheValue(key, smsc_route, message);
  // No entry is stored for an empty value; MessageRoutesMatch reads a missing entry as "may be
  // ours", so the file is still looked at.
  if (value.empty()) return;
  std::string k(key);
  DebugLogF("MessageRoutesAdd", "%s = %s", k.c_str(), value.c_str());
  RoutingDbAdd(key, value);
}

// The published queue cache: the directories holding "*.REQ" files ("name" TAB index of its
// first file) and every such file's key. Replaced whole, never changed once published.
struct QCacheLists {
  std::vector<std::string> directories;
  std::vector<std::string> files;
};

// Guards the pointer, not the lists. A reader copies the shared_ptr and walks without the lock,
// and the copy keeps its lists alive when a newer set is published.
std::mutex g_qcache_lock;
std::shared_ptr<const QCacheLists> g_qcache;  // under g_qcache_lock
std::atomic<bool> g_qcache_ready{false};

std::shared_ptr<const QCacheLists> PublishedQCache() {
  std::lock_guard<std::mutex> lock(g_qcache_lock);
  return g_qcache;
}

bool TakeNext(QCacheFind& find, platform::DirEntry* data) {
  if (find.next >= find.size()) return false;
  if (data) *data = (*find.entries)[find.next];
  ++find.next;
  return true;
}

// Takes the first entry at once, so false means an empty listing and each later call only moves
// next on. The entries are shared, which lets a walk go on over a listing its source has since
// replaced.
bool StartFind(QCacheFind& find, platform::DirectorySnapshot::Entries entries,
               platform::DirEntry* data) {
  find.entries = std::move(entries);
  find.next = 0;
  return TakeNext(find, data);
}

bool StartFind(QCacheFind& find, std::vector<platform::DirEntry> entries,
               platform::DirEntry* data) {
  return StartFind(
      find, std::make_shared<const std::vector<platform::DirEntry>>(std::move(entries)), data);
}

// A walk of search; with directories_only the files are left out (the walk of the queue's
// folders skips them anyway).
// The queue folder's listing of this thread, and whether its last use was a folder walk's
// still open, whose files listing of the queue folder follows at once.
struct RootListing {
  platform::DirectorySnapshot snapshot;
  bool folders_listed = false;
};
thread_local RootListing t_root;

platform::DirectorySnapshot::Entries ListSearch(const std::string& search,
                                                bool directories_only = false) {
  std::string dir;
  std::string pattern;
  platform::SplitSearchPath(search, dir, pattern);
  // The queue folder itself is looked at twice a pass (for its folders, for its files) and
  // holds the long messages' lock files: its listing is kept while the folder is unchanged,
  // and the files of a pass come from the listing its folders came from, even while files
  // arrive: a second listing microseconds later finds no more than the next pass will.
  const std::string queue = QueueDirectory();
  if (dir + "/" == queue || dir == queue) {
    // The folders listing sets the flag and the first files listing clears it, so just that one
    // reuses the folders' listing. A second files listing, or one with no folder walk before it,
    // goes through Names.
    const bool same_pass = t_root.folders_listed && !directories_only;
    t_root.folders_listed = directories_only;
    return same_pass ? t_root.snapshot.NamesOfLastListing(dir, pattern)
                     : t_root.snapshot.Names(dir, pattern, directories_only);
  }
  // Names only, as the queue cache gives them: a walk per message must not stat every file.
  std::vector<platform::DirEntry> entries = platform::ListDirectoryNames(dir, pattern);
  if (directories_only)
    std::erase_if(entries, [](const platform::DirEntry& e) { return !e.is_dir; });
  return std::make_shared<const std::vector<platform::DirEntry>>(std::move(entries));
}

// The subdirectory part of a search below the queue directory ("" for the queue itself).
std::string SearchSubdirectory(const std::string& search, const std::string& queue_dir) {
  if (search.compare(0, queue_dir.size(), queue_dir) != 0) return "";
  std::string rest = search.substr(queue_dir.size());
  size_t slash = rest.rfind('/');
  return slash == std::string::npos ? "" : rest.substr(0, slash);
}

}  // namespace

void SkipQAdd(SkipQueue& queue, std::string_view key) {
  // A key too long for the list is left out, which only means its file is never skipped.
  if (Settings().old_routing_logic || key.size() >= kSkipQueueKeyWidth) return;
  if (queue.capacity == 0) {
    if (!ResizeSkipQueue(queue, kSkipQueueStep)) return;
    queue.entries.clear();
    LogSkipQSize("SkipQAdd", queue);
  }
  if (queue.entries.size() + 1 > queue.capacity) {
    if (!ResizeSkipQueue(queue, queue.capacity + kSkipQueueStep)) return;
    LogSkipQSize("SkipQAdd", queue);
  }
  // Appended behind the sorted run, so SkipQFind misses it until SkipQSort has run. It starts as
  // seen, or a SkipQClean in the same pass would drop it again.
  queue.entries.push_back({std::string(key), true});
}

void SkipQSort(SkipQueue& queue) {
  std::sort(queue.entries.begin(), queue.entries.end(),
            [](const SkipQueueEntry& a, const SkipQueueEntry& b) { return a.key < b.key; });
  queue.sorted_count = queue.entries.size();
}

bool SkipQFind(SkipQueue& queue, std::string_view key) {
  auto begin = queue.entries.begin();
  // The search is binary, so it covers the sorted run only; entries added since the last sort lie
  // outside it. The order is that of SkipQSort, plain byte order with case counting.
  auto end =
      begin + static_cast<std::ptrdiff_t>(std::min(queue.sorted_count, queue.entries.size()));
  auto it = std::lower_bound(begin, end, key, [](const SkipQueueEntry& entry, std::string_view k) {
    return std::string_view(entry.key) < k;
  });
  if (it == end || it->key != key) return false;
  // Finding a key also marks it as still in the queue, which is what saves it from the next
  // SkipQClean.
  it->seen = true;
  return true;
}

// Starts a round: marks are cleared, SkipQFind sets them for the keys the walk meets, and
// SkipQClean then drops the rest. Cleaning without a walk in between would empty the list.
void SkipQResetMarks(SkipQueue& queue) {
  for (SkipQueueEntry& entry : queue.entries) entry.seen = false;
}

void SkipQClean(SkipQueue& queue) {
  std::vector<SkipQueueEntry> kept;
  size_t kept_sorted = 0;
  try {
    kept.reserve(queue.capacity);
  } catch (const std::bad_alloc&) {
    SkipQFree(queue);
    return;
  }
  for (size_t i = 0; i < queue.entries.size(); ++i) {
    if (!queue.entries[i].seen) continue;
    // Dropping entries keeps the sorted run sorted, so it stays searchable.
    if (i < queue.sorted_count) ++kept_sorted;
    // Sorted a, b, c and a later d, with b unseen, become a, c, d and a sorted count of 2.
    kept.push_back(std::move(queue.entries[i]));
  }
  queue.entries.swap(kept);
  queue.sorted_count = kept_sorted;
  // Shrinks only when more than a step of room is free and leaves one step over, so the next few
  // adds need no new allocation.
  if (queue.entries.size() + kSkipQueueStep < queue.capacity) {
    if (!ResizeSkipQueue(queue, queue.entries.size() + kSkipQueueStep)) return;
    LogSkipQSize("SkipQClean", queue);
  }
}

void SkipQFree(SkipQueue& queue) {
  DebugLog("SkipQFree", "Enter");
  // Swapping with an empty vector gives the memory back, which clear() would not. Capacity 0 makes
  // the next SkipQAdd allocate again.
  std::vector<SkipQueueEntry>().swap(queue.entries);
  queue.capacity = 0;
  queue.sorted_count = 0;
  DebugLog("SkipQFree", "Exit");
}

// "/q/u1/a.REQ" in queue "/q/" becomes "u1/a.REQ"; a path outside the queue is returned whole. The
// route cache is filled and cleared by this key, so both sides must cut it alike.
std::string QueueFileKey(std::string_view queue_file_path) {
  const std::string queue_dir = QueueDirectory();
  if (queue_file_path.size() > queue_dir.size() &&
      queue_file_path.compare(0, queue_dir.size(), queue_dir) == 0)
    return std::string(queue_file_path.substr(queue_dir.size()));
  return std::string(queue_file_path);
}

platform::UniqueFd ClaimAndLoadQueueFile(const std::string& path, SMSMessageRecord& record) {
  return ClaimAndLoadQueueFileAt(-1, path, record);
}

platform::UniqueFd ClaimAndLoadQueueFileAt(int directory, const std::string& name,
                                           SMSMessageRecord& record) {
  uint64_t size = 0;
  platform::UniqueFd fd =
      platform::ClaimQueueFileAt(directory < 0 ? AT_FDCWD : directory, name, nullptr, &size);
  // Loaded only once the file is claimed, with the size the claim reported. An empty descriptor
  // tells the caller that the claim failed and that record was left as it was.
  if (fd) LoadSMSMessage(fd.get(), size, record);
  return fd;
}

void MessageRoutesAdd(std::string_view queue_file_path, std::string_view smsc_route,
                      std::string_view submit_user, std::string_view sender,
                      std::string_view recipient, bool binary, std::string_view service_type) {
  if (!Settings().use_route_cache_on_submit) return;
  RouteQuery message;
  message.submit_user = submit_user;
  message.sender = sender;
  message.recipient = recipient;
  message.binary = binary;
  message.service_type = service_type;
  AddRouteCacheEntry(QueueFileKey(queue_file_path), smsc_route, message);
}

void MessageRoutesAddRecord(std::string_view key, const SMSMessageRecord& record) {
  if (!Settings().use_route_cache) return;
  AddRouteCacheEntry(key, record.smsc_route, RouteQueryFromRecord(record));
}

bool MessageRoutesMatch(std::string_view key, std::string_view route_name,
                        std::string_view interface_name, std::string_view backup_for_interface,
                        std::string_view backup_for_route, int* hit) {
  // Tells a certain match from a mere lack of knowledge: with the cache off or no entry the answer
  // is true and hit stays 0, while a listed name gives true and hit 1. False means the entry names
  // only others.
  if (hit) *hit = 0;
  if (!Settings().use_route_cache) return true;
  std::string value;
  if (!RoutingDbLookup(key, &value) || value.empty()) return true;
  bool match = false;
  if (value.compare(0, 2, "*=") == 0) {
    match = NamesThread(std::string_view(value).substr(2), route_name, interface_name,
                        backup_for_interface, backup_for_route);
  } else {
    // Whole names: a name that is only part of a listed one is another interface.
    std::string_view list = value;
    // Walks "A<tab>B" name by name: "A" is tested, the view moves past the tab, and "B" is tested
    // last because no further tab is found.
    while (!match) {
      const size_t tab = list.find('\t');
      match = NamesThread(list.substr(0, tab), route_name, interface_name, backup_for_interface,
                          backup_for_route);
      if (tab == std::string_view::npos) break;
      list.remove_prefix(tab + 1);
    }
  }
  if (match && hit) *hit = 1;
  return match;
}

void MessageRoutesRemove(std::string_view key) {
  if (!Settings().use_route_cache) return;
  RoutingDbRemove(key);
}

void MessageRoutesRemovePath(std::string_view queue_file_path) {
  MessageRoutesRemove(QueueFileKey(queue_file_path));
}

bool QCacheFindFirstDir(const std::string& search, QCacheFind& find, platform::DirEntry* data) {
  if (!Settings().use_qcache) return StartFind(find, ListSearch(search, true), data);
  std::vector<platform::DirEntry> entries;
  // Before the first RefreshQCache there are no lists, and the search finds nothing.
  if (std::shared_ptr<const QCacheLists> lists = PublishedQCache()) {
    entries.reserve(lists->directories.size());
    for (const std::string& line : lists->directories) {
      platform::DirEntry entry;
      entry.name = line.substr(0, line.find('\t'));
      entry.is_dir = true;
      entries.push_back(std::move(entry));
    }
  }
  return StartFind(find, std::move(entries), data);
}

bool QCacheFindNextDir(QCacheFind& find, platform::DirEntry* data) {
  return TakeNext(find, data);
}

void QCacheFindCloseDir(QCacheFind& find) {
  find = QCacheFind();
  t_root.folders_listed = false;  // a later files listing looks again
}

bool QCacheFindFirstFile(const std::string& search, const platform::DirEntry& directory,
                         QCacheFind& find, platform::DirEntry* data) {
  if (!Settings().use_qcache) return StartFind(find, ListSearch(search), data);
  std::vector<platform::DirEntry> entries;
  // The start index is looked up again by name in the same lists the files are read from. An index
  // remembered from the folder walk could belong to a set replaced since.
  std::shared_ptr<const QCacheLists> lists = PublishedQCache();
  const std::string subdirectory = SearchSubdirectory(search, QueueDirectory());
  size_t first = lists ? lists->files.size() : 0;
  if (lists) {
    // The tab is part of the comparison, so "u1" does not match the line of "u10". A folder that
    // is not listed leaves first at the end and yields no files.
    const std::string wanted = directory.name + "\t";
    for (const std::string& line : lists->directories) {
      if (!StartsWithNoCase(line, wanted)) continue;
      first = std::strtoul(line.c_str() + wanted.size(), nullptr, 10);
      break;
    }
  }
  const std::string prefix = subdirectory.empty() ? "" : subdirectory + "/";
  // A folder's files lie together, so the first key outside it ends the loop. With a.REQ,
  // u1/b.REQ, u1/c.REQ, u2/d.REQ and "u1" starting at 1, b and c are taken and u2 stops it. For
  // the queue folder itself the first key with a slash does.
  for (size_t i = first; lists && i < lists->files.size(); ++i) {
    std::string_view key = lists->files[i];
    const bool in_subdirectory = key.find('/') != std::string_view::npos;
    if (prefix.empty() ? in_subdirectory : !StartsWithNoCase(key, prefix)) break;
    platform::DirEntry entry;
    entry.name = std::string(key.substr(prefix.size()));
    entries.push_back(std::move(entry));
  }
  return StartFind(find, std::move(entries), data);
}

bool QCacheFindNextFile(QCacheFind& find, platform::DirEntry* data) {
  return TakeNext(find, data);
}

void QCacheFindCloseFile(QCacheFind& find) {
  find = QCacheFind();
}

void RefreshQCache() {
  const std::string queue_dir = QueueDirectory();
  auto lists = std::make_shared<QCacheLists>();
  for (const platform::DirEntry& dir : platform::ListDirectory(queue_dir, "*")) {
    if (!dir.is_dir || dir.name == "..") continue;
    // The listing's own "." stands for the queue folder, so files lying directly in it are
    // collected by the same loop, under keys without a folder.
    const bool root = dir.name == ".";
    const std::string path = root ? queue_dir : queue_dir + dir.name + "/";
    bool listed = false;
    for (const platform::DirEntry& file : platform::ListDirectory(path, "*.REQ")) {
      if (file.is_dir) continue;
      if (!listed) {
        // Written at the folder's first file and before that file is added, so files.size() is its
        // index. Folders without a "*.REQ" file get no line.
        lists->directories.push_back(dir.name + "\t" + std::to_string(lists->files.size()));
        listed = true;
      }
      lists->files.push_back(root ? file.name : dir.name + "/" + file.name);
    }
    // A second look, so a file written meanwhile keeps its directory.
    if (!listed && !root && !FileExists(path + "*.REQ")) RemoveStaleQueueDirectory(path);
  }
  {
    // The slow directory reading is done by now, so the lock is held just for the exchange of the
    // pointer.
    std::lock_guard<std::mutex> lock(g_qcache_lock);
    g_qcache = std::move(lists);
  }
  // Set after the lists are in place, so a thread that sees the cache ready also finds lists in
  // it.
  g_qcache_ready.store(true);
}

void ThreadProcessQCache() {
  while (!IsStopping()) {
    RefreshQCache();
    // Cached walks may thus lag the disk by 250 ms plus the time of one refresh.
    if (!SleepUnlessStopping(250)) break;
  }
}

bool IsQCacheReady() {
  return g_qcache_ready.load();
}

void ResetQCacheForTests() {
  std::lock_guard<std::mutex> lock(g_qcache_lock);
  g_qcache.reset();
  g_qcache_ready.store(false);
}

bool IsOtherRouteQueue(std::string_view subdirectory, std::string_view route_name,
                       std::string_view interface_name, std::string_view backup_for_interface,
                       std::string_view backup_for_route) {
  if (!Settings().use_route_queues || subdirectory.empty()) return false;
  if (!StartsWithNoCase(subdirectory, kRouteQueuePrefix)) return false;
  // The search starts behind the prefix because "RT_-_" itself contains "_-_". For
  // "RT_-_Fast_-_u1" the end is found at 9, and the 4 characters from 5 on are "Fast".
  const size_t end = FindNoCasePlain(subdirectory, kRouteQueueEnd, kRouteQueuePrefix.size());
  if (end == std::string_view::npos) return false;
  std::string_view route =
      subdirectory.substr(kRouteQueuePrefix.size(), end - kRouteQueuePrefix.size());
  if (route.empty()) return false;
  for (std::string_view own :
       {route_name, interface_name, backup_for_interface, backup_for_route}) {
    if (own.empty()) continue;
    std::string name(own);
    // Folder names carry the route with its path separators replaced, so the thread's own names
    // need the same treatment before they can match.
    ReplacePathSeparators(name);
    if (EqualsNoCase(route, name)) return false;
  }
  // Reached only with a readable route name that is none of the thread's own; every unclear folder
  // name returned false above and is walked.
  return true;
}

std::string_view UserOfQueueSubdirectory(std::string_view subdirectory) {
  if (StartsWithNoCase(subdirectory, kRouteQueuePrefix)) {
    const size_t end = FindNoCasePlain(subdirectory, kRouteQueueEnd, kRouteQueuePrefix.size());
    // "RT_-_Fast_-_u1###2" loses its first 9 + 3 = 12 characters, and the cut at "###" then leaves
    // "u1". The result points into the caller's text and lives no longer than that.
    if (end != std::string_view::npos) subdirectory.remove_prefix(end + kRouteQueueEnd.size());
  }
  return subdirectory.substr(0, subdirectory.find("###"));
}

bool IsOtherUserQueue(std::string_view previous_subdirectory, std::string_view subdirectory) {
  // The queue folder itself belongs to no single user, so it counts as another queue whatever came
  // before. "u1###1" followed by "u1###2" is the same user and gives false.
  if (subdirectory.empty() || subdirectory == ".") return true;
  return !EqualsNoCase(UserOfQueueSubdirectory(previous_subdirectory),
                       UserOfQueueSubdirectory(subdirectory));
}
