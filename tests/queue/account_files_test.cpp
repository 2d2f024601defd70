// The shared credit-file forms and the account-file lock.
#include "queue/account_files.h"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;

// Each row is written to disk and read back through a fresh descriptor, so the length of the file
// alone selects how its bytes are read.
TEST(AccountFiles, CreditBalanceForms) {
  TempDir dir;
  const std::string path = dir / "SMS.CTR";
  struct Case {
    std::string bytes;
    int64_t balance;
  };
  // Balances are in thousandths, low byte first: the four bytes 03 00 00 00 are 3 whole credits,
  // giving 3000, while e8 03 in the eight-byte form is already 1000.
  const Case cases[] = {
      {std::string("\x03\0\0\0", 4), 3000},            // older whole credits
      {std::string("\xfe\xff\xff\xff", 4), -2000},     // older, negative
      {std::string("\xe8\x03\0\0\0\0\0\0", 8), 1000},  // thousandths
      {"abc", 0},                                      // any other length
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    WriteFile(path, c.bytes);
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR));
    ASSERT_TRUE(fd);
    // Starting at -1 shows that the reader really stores the 0 expected for the odd lengths.
    int64_t balance = -1;
    ASSERT_TRUE(ReadCreditBalance(fd.get(), &balance));
    EXPECT_EQ(balance, c.balance);
  }
  // Writing turns any form into the 8-byte one.
  WriteFile(path, std::string("\x03\0\0\0", 4));
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR));
  ASSERT_TRUE(WriteCreditBalance(fd.get(), 500));
  EXPECT_EQ(ReadFile(path), std::string("\xf4\x01\0\0\0\0\0\0", 8));
}

TEST(AccountFiles, LockWaitsOnlyItsBudget) {
  TempDir dir;
  const std::string path = dir / "x.QTA";
  WriteFile(path, "");
  // flock locks belong to the open file, so two separate opens conflict even inside one process.
  platform::UniqueFd holder(::open(path.c_str(), O_RDWR));
  platform::UniqueFd other(::open(path.c_str(), O_RDWR));
  ASSERT_EQ(::flock(holder.get(), LOCK_SH), 0);
  EXPECT_TRUE(LockAccountFileWithin(other.get(), /*exclusive=*/false, 0));  // readers share
  ::flock(other.get(), LOCK_UN);
  EXPECT_FALSE(LockAccountFileWithin(other.get(), /*exclusive=*/true, 50));
  ::flock(holder.get(), LOCK_UN);
  {
    // Nothing here unlocks other explicitly, so the exclusive lock below succeeds only if this
    // hold releases it at the end of the scope.
    AccountFileLockHold hold(other.get());
    EXPECT_TRUE(LockAccountFileWithin(other.get(), /*exclusive=*/true, 50));
  }
  EXPECT_TRUE(LockAccountFileWithin(holder.get(), /*exclusive=*/true, 50));
}

}  // namespace
