// The outbound address check: which addresses count as internal, in every form they can take,
// and how the operator's allow list matches them.
#include "net/outbound_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <cstring>
#include <string>

namespace {

// The text as a socket address of its family; false when it is no address.
bool ToSockaddr(const std::string& text, sockaddr_storage& out) {
  // Clearing the whole storage leaves the port and the other unset fields at zero, so the checks
  // never see leftover stack bytes.
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return true;
  }
  return false;
}

// The result points into s, which has to outlive it.
const sockaddr* As(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr*>(&s);
}

TEST(OutboundGuard, InternalAddressesInEveryForm) {
  struct Case {
    const char* address;
    bool internal;
  } cases[] = {
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"127.0.0.1", true},
      {"127.254.1.1", true},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.254", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"169.254.169.254", true},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"11.0.0.1", false},
      {"::", true},
      {"::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"ff02::1", true},
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.1.2.3", true},
      {"::ffff:169.254.1.1", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},
      {"::192.168.0.1", true},
  };
  for (const Case& c : cases) {
    sockaddr_storage s;
    // A row that does not parse ends the test, as its storage would hold no address to judge.
    ASSERT_TRUE(ToSockaddr(c.address, s)) << c.address;
    EXPECT_EQ(IsInternalAddress(As(s)), c.internal) << c.address;
    // An internal address passes only when listed; an outside one always.
    EXPECT_EQ(IsOutboundAddressAllowed(As(s), "", "test", "fetch"), !c.internal) << c.address;
    // The list here is the row's own text, so every form in the table also has to work as an allow
    // list entry.
    EXPECT_TRUE(IsOutboundAddressAllowed(As(s), c.address, "test", "fetch")) << c.address;
  }
  // With no address to look at, the answer is internal, the stricter of the two.
  EXPECT_TRUE(IsInternalAddress(nullptr));
  // Every address of this machine, public ones too, reaches the gateway itself.
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have no address at all, and the list also holds link-layer entries, which
    // are not IP addresses.
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
      continue;
    EXPECT_TRUE(IsInternalAddress(i->ifa_addr)) << i->ifa_name;
  }
  ::freeifaddrs(list);
}

TEST(OutboundGuard, AllowListEntries) {
  struct Case {
    const char* address;
    const char* list;
    bool matches;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.2", "127.0.0.1, 127.0.0.2", true},
      {"127.0.0.2", "10.0.0.1;127.0.0.2", true},
      {"10.1.2.3", "10.*.*.*", true},
      {"10.1.2.3", "10.1.*.4", false},
      {"10.1.2.3", "10.*.*", false},  // a pattern needs four fields
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"172.20.0.9", "172.16.0.0/12", true},
      {"172.32.0.9", "172.16.0.0/12", false},
      {"192.168.7.1", "192.168.7.0/25", true},
      {"192.168.7.200", "192.168.7.0/25", false},
      {"192.168.7.200", "0.0.0.0/0", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},  // the mapped form is the IPv4 address
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"::1", "127.0.0.1", false},
      {"::1", "::1", true},
      {"fd00::5", "fd00::/8", true},
      {"fe80::5", "fd00::/8", false},
      {"10.1.2.3", "10.0.0.0/33", false},  // unparsable entries match nothing
      {"10.1.2.3", "10.0.0.0/", false},
      {"10.1.2.3", "10.1.2.300", false},
      {"10.1.2.3", "nonsense", false},
      {"10.1.2.3", "", false},
  };
  for (const Case& c : cases) {
    sockaddr_storage s;
    ASSERT_TRUE(ToSockaddr(c.address, s)) << c.address;
    // The matcher is asked directly, so the result depends on the list alone and not on whether
    // the address is internal.
    EXPECT_EQ(MatchesAddressList(As(s), c.list), c.matches) << c.address << " in " << c.list;
  }
}

}  // namespace
