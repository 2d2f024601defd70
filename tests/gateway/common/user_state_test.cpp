// The per-account state cache: one state per name without case, references, queue counts.
#include "gateway/common/user_state.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

namespace {

// States live for the whole process, so every run of a test uses names of its own.
std::string Fresh(const std::string& base) {
  static std::atomic<int> run{0};
  // The closing underscore keeps one run's names from being the start of another's: without it
  // "us_race1" would also match names made from "us_race12".
  return base + std::to_string(++run) + "_";
}

std::string Upper(std::string text) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(UserState, OneStatePerNameIgnoringCase) {
  const std::string name = Fresh("us_alice");
  EXPECT_EQ(FindUserState(name), nullptr);
  UserState* lower = AcquireUserState(name);
  ASSERT_NE(lower, nullptr);
  UserState* upper = AcquireUserState(Upper(name));
  EXPECT_EQ(upper, lower);
  EXPECT_EQ(lower->reference_count.load(), 2);
  // The spelling of the first acquire is the one stored; the later upper-case request did not
  // change it.
  EXPECT_EQ(lower->account_name, name);
  EXPECT_EQ(FindUserState("U" + name.substr(1)), lower);
  EXPECT_EQ(lower->reference_count.load(), 2);  // finding takes no reference

  // A fresh state holds no files and no counts.
  EXPECT_FALSE(lower->credit.file.valid());
  EXPECT_FALSE(lower->quota.file.valid());
  EXPECT_EQ(lower->submission_counter.load(), 0u);
  EXPECT_EQ(lower->record_load_time, 0);
}

TEST(UserState, ReleaseNeverGoesBelowZero) {
  const std::string name = Fresh("us_bob");
  UserState* state = AcquireUserState(name);
  ASSERT_NE(state, nullptr);
  ReleaseUserState(state);
  EXPECT_EQ(state->reference_count.load(), 0);
  // One release more than there were acquires must leave the count at 0, and a null state is
  // accepted too.
  ReleaseUserState(state);
  EXPECT_EQ(state->reference_count.load(), 0);
  ReleaseUserState(nullptr);
  EXPECT_EQ(FindUserState(name), state);  // the state stays after the last release
}

TEST(UserState, NamesAreKeptToFiftyCharacters) {
  std::string base = Fresh("us_long");
  // The base is brought to exactly 50 characters, so "-one" and "-two" lie beyond the part that is
  // kept and both names lead to the same state.
  base.resize(50, 'n');
  UserState* state = AcquireUserState(base + "-one");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->account_name, base);
  EXPECT_EQ(AcquireUserState(base + "-two"), state);
  EXPECT_EQ(FindUserState(base), state);
  // The 49 characters left after dropping the first one match nothing, since the whole kept name
  // is compared.
  EXPECT_EQ(FindUserState(base.substr(1)), nullptr);
}

TEST(UserState, QueueCountsResetAndPublish) {
  UserState* a = AcquireUserState(Fresh("us_counts"));
  UserState* b = AcquireUserState(kSystemUserStateName);
  ASSERT_TRUE(a && b);
  // Counting works in rounds: reset, count up the gathering fields, then publish. Readers use the
  // published field, so they never see a count that is only half gathered.
  a->gathering_queued_count = 7;
  b->gathering_queued_count = 3;
  PublishUserQueueCounts();
  EXPECT_EQ(a->published_queued_count.load(), 7u);
  EXPECT_EQ(b->published_queued_count.load(), 3u);
  ResetUserQueueCounts();
  EXPECT_EQ(a->gathering_queued_count.load(), 0u);
  EXPECT_EQ(a->published_queued_count.load(), 7u);  // the last published count stays in use
  ++a->gathering_queued_count;
  PublishUserQueueCounts();
  EXPECT_EQ(a->published_queued_count.load(), 1u);
  // Nothing was counted for this state after the reset, so publishing replaces its old 3 with 0.
  EXPECT_EQ(b->published_queued_count.load(), 0u);
}

TEST(UserState, ListIsNewestFirst) {
  UserState* first = AcquireUserState(Fresh("us_order"));
  UserState* second = AcquireUserState(Fresh("us_order"));
  std::vector<UserState*> seen;
  // Only the first two entries are checked, because states made by earlier tests in the process
  // follow them in the list.
  ForEachUserState([&](UserState& state) { seen.push_back(&state); });
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], second);
  EXPECT_EQ(seen[1], first);
}

TEST(UserState, ConcurrentAcquiresCreateOneStatePerName) {
  constexpr int kThreads = 16;
  constexpr int kNames = 200;
  // Each thread writes only to its own row, got[t], and the rows have their full size before the
  // threads start, so the results need no lock.
  std::vector<std::vector<UserState*>> got(kThreads, std::vector<UserState*>(kNames));
  const std::string prefix = Fresh("us_race");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        // Each thread starts one name further on, thread 3 at name 3 for example, and wraps round
        // at 200. Threads thus meet on nearly the same names at the same time, yet each takes
        // every name exactly once.
        const int n = (i + t) % kNames;
        // Half the threads spell the names in upper case.
        const std::string name = prefix + std::to_string(n);
        got[t][n] = AcquireUserState(t % 2 ? Upper(name) : name);
        // Lookups run while other threads insert, so searching the list during a change is
        // exercised as well.
        FindUserState(prefix + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kNames; ++i) {
    UserState* state = got[0][i];
    ASSERT_NE(state, nullptr);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t][i], state) << i;
    // Each of the 16 threads acquired the name once, so a lost increment would show as a count
    // below 16.
    EXPECT_EQ(state->reference_count.load(), kThreads);
  }
  // A duplicate state could hide behind equal pointers, so the list itself is counted. The
  // comparison ignores case because the thread that came first may have used the upper-case
  // spelling.
  int listed = 0;
  ForEachUserState([&](UserState& state) {
    if (strncasecmp(state.account_name.c_str(), prefix.c_str(), prefix.size()) == 0) ++listed;
  });
  EXPECT_EQ(listed, kNames);
}

}  // namespace
