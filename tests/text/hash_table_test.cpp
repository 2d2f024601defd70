// The chained hash table: prime sizes, growth at 0.65 load, bucket placement and chain order.
#include "text/hash_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

bool Equal(std::string_view a, std::string_view b) {
  return a == b;
}
uint32_t ZeroHash(std::string_view) {
  return 0;
}

TEST(HashTable, BucketCountIsTheFirstPrimeAboveTheRequest) {
  struct Case {
    uint32_t request;
    uint32_t buckets;
  } cases[] = {{0, 53},
               {52, 53},
               {53, 97},
               {3079, 6151},
               {3080, 6151},
               {6151, 12289},
               {805306457, 1610612741}};
  for (const Case& c : cases) {
    if (c.buckets > 100000) continue;  // too large to allocate in a test
    auto table = HashTableCreate(c.request, HashStringKey, Equal);
    ASSERT_TRUE(table) << c.request;
    EXPECT_EQ(table->bucket_count(), c.buckets) << c.request;
    EXPECT_EQ(table->entry_count(), 0u);
  }
  EXPECT_FALSE(HashTableCreate(kHashTableMaxRequest + 1, HashStringKey, Equal));
  EXPECT_FALSE(HashTableCreate(UINT32_MAX, HashStringKey, Equal));
}

TEST(HashTable, LoadLimits) {
  EXPECT_EQ(HashTableLoadLimit(53), 35u);
  EXPECT_EQ(HashTableLoadLimit(97), 64u);
  EXPECT_EQ(HashTableLoadLimit(6151), 3999u);
  EXPECT_EQ(HashTableLoadLimit(12289), 7988u);
}

TEST(HashTable, GrowsPastTheLoadLimitAndKeepsEveryEntry) {
  auto table = HashTableCreate(3079, HashStringKey, Equal);
  ASSERT_TRUE(table);
  for (int i = 1; i <= 3999; ++i) {
    ASSERT_TRUE(HashTableInsert(*table, "Q" + std::to_string(i) + ".req", std::to_string(i)));
  }
  EXPECT_EQ(table->bucket_count(), 6151u);
  EXPECT_EQ(table->load_limit(), 3999u);
  ASSERT_TRUE(HashTableInsert(*table, "Q4000.req", "4000"));
  EXPECT_EQ(table->bucket_count(), 12289u);
  EXPECT_EQ(table->load_limit(), 7988u);
  EXPECT_EQ(table->entry_count(), 4000u);
  for (int i = 1; i <= 4000; ++i) {
    const std::string* value = HashTableSearch(*table, "Q" + std::to_string(i) + ".req");
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(*value, std::to_string(i));
  }

  // From the smallest size the table steps through the primes in order.
  auto small = HashTableCreate(0, HashStringKey, Equal);
  size_t step = 0;
  uint32_t buckets = small->bucket_count();
  for (int i = 0; i < 20000; ++i) {
    HashTableInsert(*small, std::to_string(i), "");
    if (small->bucket_count() != buckets) {
      EXPECT_EQ(static_cast<uint32_t>(i + 1), HashTableLoadLimit(buckets) + 1);
      buckets = small->bucket_count();
      EXPECT_EQ(buckets, kHashTablePrimes[++step]);
    }
  }
  EXPECT_EQ(buckets, 49157u);
}

TEST(HashTable, BucketOfAKeyAndChainOrder) {
  // Mixed hashes worked out by hand: "abc" goes to bucket 3 of 53, "x" to 48.
  auto table = HashTableCreate(0, HashStringKey, Equal);
  HashTableInsert(*table, "abc", "1");
  HashTableInsert(*table, "x", "2");
  EXPECT_EQ(table->BucketKeys(3), std::vector<std::string>({"abc"}));
  EXPECT_EQ(table->BucketKeys(48), std::vector<std::string>({"x"}));
  EXPECT_EQ(HashStringKey("ab"), 98u + 97u * 65599u);

  // New entries go to the head; growth moves each chain entry to the head of its new bucket.
  auto chain = HashTableCreate(0, ZeroHash, Equal);
  for (const char* key : {"a", "b", "c"}) HashTableInsert(*chain, key, key);
  EXPECT_EQ(chain->BucketKeys(0), std::vector<std::string>({"c", "b", "a"}));
  ASSERT_TRUE(HashTableExpand(*chain));
  EXPECT_EQ(chain->bucket_count(), 97u);
  EXPECT_EQ(chain->BucketKeys(0), std::vector<std::string>({"a", "b", "c"}));
}

TEST(HashTable, DuplicatesSearchAndRemove) {
  auto table = HashTableCreate(0, HashStringKey, Equal);
  ASSERT_TRUE(HashTableInsert(*table, "name", "first"));
  ASSERT_TRUE(HashTableInsert(*table, "name", "second"));  // no check for an existing key
  EXPECT_EQ(table->entry_count(), 2u);
  EXPECT_EQ(*HashTableSearch(*table, "name"), "second");
  EXPECT_EQ(HashTableRemove(*table, "name"), "second");
  EXPECT_EQ(*HashTableSearch(*table, "name"), "first");
  EXPECT_EQ(HashTableRemove(*table, "name"), "first");
  EXPECT_EQ(HashTableRemove(*table, "name"), std::nullopt);
  EXPECT_EQ(HashTableSearch(*table, "name"), nullptr);
  EXPECT_EQ(table->entry_count(), 0u);

  // Keys sharing a bucket are told apart by the equality.
  auto shared = HashTableCreate(0, ZeroHash, Equal);
  for (int i = 0; i < 100; ++i) HashTableInsert(*shared, std::to_string(i), std::to_string(i * 2));
  EXPECT_EQ(HashTableRemove(*shared, "42"), "84");
  EXPECT_EQ(HashTableSearch(*shared, "42"), nullptr);
  EXPECT_EQ(*HashTableSearch(*shared, "43"), "86");
  HashTableDestroy(std::move(shared));
}

}  // namespace
