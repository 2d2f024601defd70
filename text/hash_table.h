// A chained hash table with string keys and values, prime bucket counts and growth at a load
// of 0.65. Not locked: the owner serialises every call (the routing database does).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Hash of a key (before the table mixes it) and equality of two keys.
using HashKeyFunction = uint32_t (*)(std::string_view key);
using HashEqualFunction = bool (*)(std::string_view a, std::string_view b);

// The bucket counts a table steps through.
constexpr uint32_t kHashTablePrimes[] = {
    53,       97,       193,      389,       769,       1543,      3079,      6151,      12289,
    24593,    49157,    98317,    196613,    393241,    786433,    1572869,   3145739,   6291469,
    12582917, 25165843, 50331653, 100663319, 201326611, 402653189, 805306457, 1610612741};
// The largest size a table may be asked for.
constexpr uint32_t kHashTableMaxRequest = 1u << 30;

class HashTable {
 public:
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;
  ~HashTable();

  uint32_t bucket_count() const { return static_cast<uint32_t>(buckets_.size()); }
  uint32_t entry_count() const { return entry_count_; }
  // Entries past this count make the next insert grow the table.
  uint32_t load_limit() const { return load_limit_; }
  // Keys of one bucket's chain, head first (diagnostics and tests).
  std::vector<std::string> BucketKeys(uint32_t bucket) const;

 private:
  struct Entry {
    std::string key;
    std::string value;
    uint32_t hash;  // mixed
    Entry* next;
  };

  HashTable(size_t prime_index, HashKeyFunction hash, HashEqualFunction equal);
  uint32_t MixedHash(std::string_view key) const;
  Entry* const* FindLink(std::string_view key, uint32_t hash) const;

  std::vector<Entry*> buckets_;
  uint32_t entry_count_ = 0;
  uint32_t load_limit_ = 0;
  size_t prime_index_ = 0;
  HashKeyFunction hash_;
  HashEqualFunction equal_;

  friend std::unique_ptr<HashTable> HashTableCreate(uint32_t, HashKeyFunction, HashEqualFunction);
  friend bool HashTableInsert(HashTable&, std::string, std::string);
  friend const std::string* HashTableSearch(const HashTable&, std::string_view);
  friend std::optional<std::string> HashTableRemove(HashTable&, std::string_view);
  friend bool HashTableExpand(HashTable&);
};

// A table whose bucket count is the first prime larger than requested_size; null when the
// request is above 2^30 or memory is short.
std::unique_ptr<HashTable> HashTableCreate(uint32_t requested_size, HashKeyFunction hash,
                                           HashEqualFunction equal);
// Adds an entry without looking for an existing one (the newest of equal keys is found first);
// grows the table past its load limit. False when memory is short.
bool HashTableInsert(HashTable& table, std::string key, std::string value);
// The value of the first matching entry, or null. Valid until that entry is removed.
const std::string* HashTableSearch(const HashTable& table, std::string_view key);
// Unlinks the first matching entry and returns its value; nullopt when absent.
std::optional<std::string> HashTableRemove(HashTable& table, std::string_view key);
// Grows to the next prime of the table. False at the last prime or when memory is short.
bool HashTableExpand(HashTable& table);
// Frees the table with every entry.
void HashTableDestroy(std::unique_ptr<HashTable> table);

// The string hash: h = byte + h * 65599 over the bytes as they are (case matters).
uint32_t HashStringKey(std::string_view key);
// Load limit of a bucket count: buckets x 0.65 (a 32-bit float), rounded up.
uint32_t HashTableLoadLimit(uint32_t buckets);
