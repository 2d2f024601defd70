// The SMPP connection activity table: registration, touches, close requests, many threads.
#include "gateway/common/connection_activity.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gateway/common/send_pacing.h"

namespace {

// Drives the connection table through its public calls with made-up socket numbers, so no real
// connection is needed. A socket counts only between RegisterConnection and UnregisterConnection;
// outside that its activity reads 0 and it is not closed, whatever touches or close marks arrive.
// The table is shared by the whole process, so the tests use separate number ranges and unregister
// what they add.
TEST(ConnectionActivity, EntryLifecycle) {
  constexpr int kSocket = 90001;
  EXPECT_EQ(GetConnectionLastActivity(kSocket), 0u);
  EXPECT_FALSE(IsConnectionClosed(kSocket));
  TouchConnection(kSocket);
  MarkConnectionClosed(kSocket);  // unknown sockets are left alone
  EXPECT_EQ(GetConnectionLastActivity(kSocket), 0u);
  EXPECT_FALSE(IsConnectionClosed(kSocket));

  const uint32_t before = CurrentTickMs();
  EXPECT_TRUE(RegisterConnection(kSocket));
  const uint32_t registered = GetConnectionLastActivity(kSocket);
  // Unsigned subtraction keeps the elapsed time right even if the 32-bit tick wraps between the
  // two reads.
  EXPECT_LE(registered - before, 1000u);
  EXPECT_FALSE(IsConnectionClosed(kSocket));

  TouchConnection(kSocket);
  EXPECT_LE(GetConnectionLastActivity(kSocket) - registered, 1000u);
  MarkConnectionClosed(kSocket);
  EXPECT_TRUE(IsConnectionClosed(kSocket));
  // Registering a present socket refreshes its tick and keeps the close request.
  EXPECT_TRUE(RegisterConnection(kSocket));
  EXPECT_TRUE(IsConnectionClosed(kSocket));

  UnregisterConnection(kSocket);
  EXPECT_EQ(GetConnectionLastActivity(kSocket), 0u);
  EXPECT_FALSE(IsConnectionClosed(kSocket));
  UnregisterConnection(kSocket);
}

TEST(ConnectionActivity, ManyThreads) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread t owns sockets 100000 + 500t to 100499 + 500t, so the threads compete for the
        // table but not for one entry.
        const int socket = 100000 + t * kPerThread + i;
        RegisterConnection(socket);
        TouchConnection(socket);
        if (i % 2) MarkConnectionClosed(socket);
      }
      // Even offsets leave the table and odd ones were marked closed, so exactly the odd ones must
      // remain, with a nonzero tick.
      for (int i = 0; i < kPerThread; i += 2) UnregisterConnection(100000 + t * kPerThread + i);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const int socket = 100000 + t * kPerThread + i;
      EXPECT_EQ(IsConnectionClosed(socket), i % 2 == 1) << socket;
      EXPECT_EQ(GetConnectionLastActivity(socket) != 0, i % 2 == 1) << socket;
      UnregisterConnection(socket);
    }
  }
}

TEST(SmppActivityCallbackTest, TouchesOrClosesTheConnection) {
  constexpr int kSocket = 987654;
  ASSERT_TRUE(RegisterConnection(kSocket));
  SmppServerActivityCallback(kSocket, 0);
  EXPECT_NE(GetConnectionLastActivity(kSocket), 0u);
  EXPECT_FALSE(IsConnectionClosed(kSocket));
  SmppServerActivityCallback(kSocket, 1);
  EXPECT_TRUE(IsConnectionClosed(kSocket));
  UnregisterConnection(kSocket);
  SmppServerActivityCallback(kSocket, 1);  // unknown sockets are ignored
  EXPECT_FALSE(IsConnectionClosed(kSocket));
}

}  // namespace
