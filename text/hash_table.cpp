// The chained hash table of the routing database.
#include "text/hash_table.h"

#include <bit>
#include <cmath>
#include <iterator>
#include <new>
#include <utility>

namespace {
constexpr float kLoadFactor = 0.65f;
constexpr size_t kPrimeCount = std::size(kHashTablePrimes);
}  // namespace

uint32_t HashStringKey(std::string_view key) {
  uint32_t h = 0;
  // The cast keeps bytes from 0x80 positive, and the sum wraps at 2^32. For "ab": 97 * 65599 + 98
  // = 6363201.
  for (char c : key) h = static_cast<unsigned char>(c) + h * 65599u;
  return h;
}

uint32_t HashTableLoadLimit(uint32_t buckets) {
  // For 53 buckets, 34.45 rounds up to 35: the 35th entry still fits and the 36th insert tries to
  // grow the table.
  return static_cast<uint32_t>(std::ceil(static_cast<float>(buckets) * kLoadFactor));
}

HashTable::HashTable(size_t prime_index, HashKeyFunction hash, HashEqualFunction equal)
    : buckets_(kHashTablePrimes[prime_index], nullptr),
      load_limit_(HashTableLoadLimit(kHashTablePrimes[prime_index])),
      prime_index_(prime_index),
      hash_(hash),
      equal_(equal) {}

HashTable::~HashTable() {
  // Iteratively: one long chain must not recurse.
  for (Entry* entry : buckets_) {
    while (entry) delete std::exchange(entry, entry->next);
  }
}

std::vector<std::string> HashTable::BucketKeys(uint32_t bucket) const {
  std::vector<std::string> keys;
  if (bucket >= buckets_.size()) return keys;
  for (const Entry* entry = buckets_[bucket]; entry; entry = entry->next)
    keys.push_back(entry->key);
  return keys;
}

// The callback's hash spread over the low bits, which the bucket index depends on.
uint32_t HashTable::MixedHash(std::string_view key) const {
  uint32_t h = hash_(key);
  h += ~(h << 9);
  h ^= std::rotr(h, 14);
  h += h << 4;
  h ^= std::rotr(h, 10);
  return h;
}

// Returns the address of the pointer that leads to the match: the bucket head, the next field of
// the entry before it, or the null link ending the chain. equal_ runs only where the full hashes
// agree, so keys it treats as equal must also get the same hash from the callback.
HashTable::Entry* const* HashTable::FindLink(std::string_view key, uint32_t hash) const {
  Entry* const* link = &buckets_[hash % buckets_.size()];
  while (*link && !((*link)->hash == hash && equal_((*link)->key, key))) link = &(*link)->next;
  return link;
}

std::unique_ptr<HashTable> HashTableCreate(uint32_t requested_size, HashKeyFunction hash,
                                           HashEqualFunction equal) {
  if (requested_size > kHashTableMaxRequest) return nullptr;
  // A prime equal to the request is passed over: 52 gives 53 buckets, 53 gives 97.
  size_t index = 0;
  while (index < kPrimeCount && kHashTablePrimes[index] <= requested_size) ++index;
  if (index == kPrimeCount) return nullptr;
  try {
    return std::unique_ptr<HashTable>(new HashTable(index, hash, equal));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool HashTableInsert(HashTable& table, std::string key, std::string value) {
  // Growth has to come before the bucket is chosen below, because it changes the bucket count.
  if (++table.entry_count_ > table.load_limit_)
    HashTableExpand(table);  // on failure: longer chains
  // Taken while key still holds its text; the entry's initializer moves it away.
  const uint32_t hash = table.MixedHash(key);
  auto* entry =
      new (std::nothrow) HashTable::Entry{std::move(key), std::move(value), hash, nullptr};
  if (!entry) {
    --table.entry_count_;
    return false;
  }
  HashTable::Entry*& head = table.buckets_[hash % table.buckets_.size()];
  entry->next = head;
  head = entry;
  return true;
}

const std::string* HashTableSearch(const HashTable& table, std::string_view key) {
  const HashTable::Entry* entry = *table.FindLink(key, table.MixedHash(key));
  return entry ? &entry->value : nullptr;
}

std::optional<std::string> HashTableRemove(HashTable& table, std::string_view key) {
  // Dropping const is legitimate here because the table itself is not const. Writing through the
  // link unlinks a chain's head and a later entry alike, with no special case.
  auto** link = const_cast<HashTable::Entry**>(table.FindLink(key, table.MixedHash(key)));
  HashTable::Entry* entry = *link;
  if (!entry) return std::nullopt;
  *link = entry->next;
  --table.entry_count_;
  std::optional<std::string> value(std::move(entry->value));
  delete entry;
  return value;
}

bool HashTableExpand(HashTable& table) {
  if (table.prime_index_ + 1 >= kPrimeCount) return false;
  const uint32_t buckets = kHashTablePrimes[table.prime_index_ + 1];
  std::vector<HashTable::Entry*> grown;
  try {
    // The one step that can fail comes before an entry is touched, so a failed growth leaves the
    // table as it was.
    grown.assign(buckets, nullptr);
  } catch (const std::bad_alloc&) {
    return false;  // the table keeps its size; chains just get longer
  }
  // Bucket by bucket in chain order, each entry to the head of its new bucket.
  for (HashTable::Entry* entry : table.buckets_) {
    while (entry) {
      // Saved first, since relinking overwrites entry->next.
      HashTable::Entry* next = entry->next;
      // The stored hash is already mixed, so growing never calls the hash callback. Entries are
      // relinked, not copied, and value pointers from HashTableSearch survive.
      HashTable::Entry*& head = grown[entry->hash % buckets];
      entry->next = head;
      head = entry;
      entry = next;
    }
  }
  // Bucket array, prime index and load limit must change together; the old array is freed on
  // return.
  table.buckets_.swap(grown);
  ++table.prime_index_;
  table.load_limit_ = HashTableLoadLimit(buckets);
  return true;
}

void HashTableDestroy(std::unique_ptr<HashTable> table) {
  table.reset();
}
