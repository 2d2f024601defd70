// This host's addresses as the control program lists them and the listeners bind to them.
#include "net/bind_address.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(HostAddressesTest, EachAddressOfThisHostOnceAndLoopbackAmongThem) {
  const std::vector<std::string> addresses = HostAddresses();
  // The name look-up answers every address once per socket type; a list shows each once.
  EXPECT_EQ(std::set<std::string>(addresses.begin(), addresses.end()).size(), addresses.size());
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());

  EXPECT_EQ(HostBindAddress("127.0.0.1"), htonl(INADDR_LOOPBACK));
  // Not one of this host's: any address.
  EXPECT_EQ(HostBindAddress("192.0.2.254"), 0u);
  EXPECT_EQ(HostBindAddress(""), 0u);
}

}  // namespace
