// The web server's client address check against the Allowed and Blocked lists.
#include <gtest/gtest.h>

#include "gateway/common/startup_tables.h"

namespace {

// Swaps address lists into the shared startup tables, asks IsClientAddressAllowed about sample
// addresses, and copies the saved tables back at the end because they outlive the test.
TEST(AddressChecks, ClientAddressPatternsAndRestrictions) {
  StartupTables& tables = GetStartupTables();
  StartupTables saved = tables;
  tables.blocked_addresses = {"10.0.0.*"};
  tables.allowed_addresses = {" 10.*.*.* "};
  struct Case {
    const char* address;
    bool allowed;
  };
  for (const Case& c : {Case{"10.0.0.5", false}, Case{"10.1.0.5", true}, Case{"11.1.0.5", false},
                        Case{"127.0.0.1", true}, Case{"not an address", false}}) {
    EXPECT_EQ(IsClientAddressAllowed(c.address), c.allowed) << c.address;
  }
  tables.blocked_addresses = {"*.*.*.*"};
  tables.allowed_addresses.clear();
  EXPECT_TRUE(IsClientAddressAllowed("127.0.0.1"));
  EXPECT_FALSE(IsClientAddressAllowed("192.168.1.1"));
  tables.blocked_addresses = {"bad pattern"};
  EXPECT_TRUE(IsClientAddressAllowed("192.168.1.1"))
      << "a pattern that does not parse matches nothing";
  tables = saved;
}

}  // namespace
