// The routing database on the hash table, with a table lock for each operation and an insert
// lock that makes check-and-insert atomic.
#include "gateway/common/routing_db.h"

#include <strings.h>

#include <memory>
#include <mutex>
#include <new>

#include "runtime/debug_log.h"
#include "text/hash_table.h"

namespace {

constexpr uint32_t kInitialRequest = 3079;

// Queue file names are always written in one letter case, so the case-blind equality never
// meets keys that the case-sensitive hash put in other buckets.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::mutex g_table_lock;   // every table operation
std::mutex g_insert_lock;  // adders only, taken before the table lock
std::unique_ptr<HashTable> g_table;

}  // namespace

void RoutingDbInit() {
  std::lock_guard<std::mutex> lock(g_table_lock);
  g_table = HashTableCreate(kInitialRequest, HashStringKey, EqualNoCase);
  if (!g_table) DebugLog("RoutingDbInit", "Cannot create the routing table");
}

void RoutingDbFree() {
  std::unique_ptr<HashTable> table;
  {
    std::lock_guard<std::mutex> lock(g_table_lock);
    table = std::move(g_table);
  }
  HashTableDestroy(std::move(table));
}

bool RoutingDbLookup(std::string_view name, std::string* routes) {
  std::lock_guard<std::mutex> lock(g_table_lock);
  const std::string* found = g_table ? HashTableSearch(*g_table, name) : nullptr;
  if (routes) {
    if (found)
      *routes = *found;
    else
      routes->clear();
  }
  return found != nullptr;
}

bool RoutingDbAdd(std::string_view name, std::string_view routes) {
  // The copies are made before any lock, so lookups never wait for them.
  std::string key;
  std::string value;
  try {
    key.assign(name);
    value.assign(routes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::lock_guard<std::mutex> insert_lock(g_insert_lock);
  if (RoutingDbLookup(name)) return false;
  std::lock_guard<std::mutex> table_lock(g_table_lock);
  return g_table && HashTableInsert(*g_table, std::move(key), std::move(value));
}

bool RoutingDbRemove(std::string_view name) {
  std::lock_guard<std::mutex> lock(g_table_lock);
  return g_table && HashTableRemove(*g_table, name).has_value();
}

uint32_t RoutingDbCount() {
  std::lock_guard<std::mutex> lock(g_table_lock);
  return g_table ? g_table->entry_count() : 0;
}

uint32_t RoutingDbBucketCount() {
  std::lock_guard<std::mutex> lock(g_table_lock);
  return g_table ? g_table->bucket_count() : 0;
}
