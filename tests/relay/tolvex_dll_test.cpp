// libTolvexDLL.so's calls: the live-relay test and the VASP account files.
#include "relay/dll/tolvex_dll.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/shared_block.h"
#include "relay/relay_listeners.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;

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

TEST(TolvexDll, VaspAccountsAreFilesOfTheirFolder) {
  TempDir dir;
  ScopedEnv home("ZORVAT_HOME", dir.path());
  std::filesystem::create_directories(dir / "VASPIN/acme");
  WriteFile(dir / "VASPIN/acme/ACCOUNT.REC", std::string("acme\0pw", 7));
  char record[TOLVEX_RECORD_SIZE];
  ASSERT_EQ(VASPFindUserRecord("acme", record), 1);
  EXPECT_STREQ(record, "acme");
  EXPECT_STREQ(record + 5, "pw");
  EXPECT_EQ(record[TOLVEX_RECORD_SIZE - 1], 0);
  for (const char* bad : {"nobody", "", "..", "../VASPIN/acme", "a/b"}) {
    EXPECT_EQ(VASPFindUserRecord(bad, record), 0) << bad;
  }
}

}  // namespace
