// libTolvexDLL.so's calls: the live-relay test (the accounts: account_store_test.cpp).
#include "relay/dll/tolvex_dll.h"

#include <gtest/gtest.h>

#include "platform/shared_block.h"
#include "relay/relay_listeners.h"
#include "runtime/shared_blocks.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;

// Asks three times: with no block, with a block this process creates under the relay's name, and
// after closing it. The test's own instance name is set before the first question, which must find
// no relay.
TEST(TolvexDll, ServiceIsActiveOnlyWhileALiveRelayHoldsItsBlock) {
  ScopedEnv instance("ZORVAT_INSTANCE", TestInstance("dll"));
  EXPECT_EQ(IsTolvexServiceActive(), 0);
  platform::SharedBlock block;
  ASSERT_EQ(block.Create(platform::SharedBlockName(kRelaySharedBlockName), kRelaySharedBlockSize),
            platform::SharedBlock::CreateResult::kCreated);
  EXPECT_EQ(IsTolvexServiceActive(), 1);
  block.Close();
  EXPECT_EQ(IsTolvexServiceActive(), 0);
}

}  // namespace
