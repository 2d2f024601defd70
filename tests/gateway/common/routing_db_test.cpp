// The routing database: first list wins, counts, case rules, and many threads at once.
#include "gateway/common/routing_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

class RoutingDbTest : public ::testing::Test {
 protected:
  void SetUp() override { RoutingDbInit(); }
  void TearDown() override { RoutingDbFree(); }
};

TEST_F(RoutingDbTest, AddLookupRemove) {
  EXPECT_EQ(RoutingDbBucketCount(), 6151u);
  EXPECT_TRUE(RoutingDbAdd("Q1234.REQ", "SMPP - a,SMPP - b"));
  EXPECT_FALSE(RoutingDbAdd("Q1234.REQ", "Modem - c"));  // the first list stays
  std::string routes;
  EXPECT_TRUE(RoutingDbLookup("Q1234.REQ", &routes));
  EXPECT_EQ(routes, "SMPP - a,SMPP - b");
  EXPECT_EQ(RoutingDbCount(), 1u);

  EXPECT_FALSE(RoutingDbLookup("Q9999.REQ", &routes));
  EXPECT_EQ(routes, "");
  EXPECT_FALSE(RoutingDbRemove("Q9999.REQ"));
  EXPECT_EQ(RoutingDbCount(), 1u);
  EXPECT_TRUE(RoutingDbRemove("Q1234.REQ"));
  EXPECT_FALSE(RoutingDbRemove("Q1234.REQ"));
  EXPECT_EQ(RoutingDbCount(), 0u);
  EXPECT_TRUE(RoutingDbAdd("Q1234.REQ", "Modem - c"));  // a removed name may come back
  EXPECT_TRUE(RoutingDbLookup("Q1234.REQ", &routes));
  EXPECT_EQ(routes, "Modem - c");
}

TEST_F(RoutingDbTest, EmptyListIsStillAnEntry) {
  EXPECT_TRUE(RoutingDbAdd("Q1.REQ", ""));
  EXPECT_TRUE(RoutingDbLookup("Q1.REQ"));
  EXPECT_FALSE(RoutingDbAdd("Q1.REQ", "x"));
}

TEST(RoutingDbLifecycle, CallsOutsideInitAndFreeFailQuietly) {
  EXPECT_FALSE(RoutingDbAdd("Q1.REQ", "x"));
  EXPECT_FALSE(RoutingDbLookup("Q1.REQ"));
  EXPECT_FALSE(RoutingDbRemove("Q1.REQ"));
  EXPECT_EQ(RoutingDbCount(), 0u);
  RoutingDbInit();
  EXPECT_TRUE(RoutingDbAdd("Q1.REQ", "x"));
  RoutingDbFree();  // frees the entry left in it
  EXPECT_EQ(RoutingDbCount(), 0u);
}

// Sixteen threads race to add the same 100,000 names: each name is won once, its list is the
// winner's, the table grows under them; then they remove every name while others look up.
TEST_F(RoutingDbTest, SixteenThreadsKeepTheTableConsistent) {
  constexpr int kThreads = 16;
  constexpr int kNames = 100000;
  auto name_of = [](int i) { return "Q" + std::to_string(i) + ".REQ"; };
  std::vector<std::atomic<int>> winner(kNames);
  for (auto& w : winner) w = -1;
  std::atomic<int> adds{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Four threads share each quarter of the names, each walking it from its own start.
      constexpr int kQuarter = kNames / 4;
      for (int n = 0; n < kQuarter; ++n) {
        const int i = (n + t * 1543) % kQuarter * 4 + t % 4;
        if (RoutingDbAdd(name_of(i), "T" + std::to_string(t))) {
          ++adds;
          int expected = -1;
          if (!winner[i].compare_exchange_strong(expected, t)) ++wrong;
        }
        std::string routes;
        if (!RoutingDbLookup(name_of(i), &routes) || routes.empty() || routes[0] != 'T') ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(static_cast<uint32_t>(adds.load()), RoutingDbCount());
  EXPECT_GT(RoutingDbBucketCount(), 6151u);
  int covered = 0;
  for (int i = 0; i < kNames; ++i) {
    if (winner[i] < 0) continue;
    ++covered;
    std::string routes;
    ASSERT_TRUE(RoutingDbLookup(name_of(i), &routes));
    EXPECT_EQ(routes, "T" + std::to_string(winner[i].load()));
  }
  EXPECT_EQ(covered, adds.load());
  EXPECT_EQ(adds.load(), kNames);

  std::atomic<int> removed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kNames; i += kThreads / 2) {
        // Two threads try each name; only one may succeed.
        if (RoutingDbRemove(name_of(i))) ++removed;
        RoutingDbLookup(name_of((i * 7919) % kNames));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(removed.load(), adds.load());
  EXPECT_EQ(RoutingDbCount(), 0u);
}

}  // namespace
