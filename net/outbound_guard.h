// The check every fetch or push aimed by outside input passes before it connects: internal
// addresses are refused unless the operator lists them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string_view>

// True for an address no outside party should make the gateway reach: unspecified, loopback,
// private (RFC 1918, IPv6 unique local), link-local, multicast, limited broadcast, an address of
// this machine, and the IPv4-mapped and IPv4-compatible forms of the IPv4 ones. Never blocks.
bool IsInternalAddress(const sockaddr* address);

// True when address matches an entry of list: entries split at ",", ";" and blanks, each an
// IPv4 pattern ("10.1.*.*"), an address, or an address with a prefix length ("10.0.0.0/8",
// "fd00::/8"). Unparsable entries match nothing.
bool MatchesAddressList(const sockaddr* address, std::string_view list);

// True when a connection or datagram may go to address: not internal, or matched by
// allow_list. A refusal is logged under tag with what. The caller then uses this very
// address, never a second lookup of the name, so a name cannot change its answer in between.
bool IsOutboundAddressAllowed(const sockaddr* address, std::string_view allow_list, const char* tag,
                              std::string_view what);
// The IPv4 form of the same check.
bool IsOutboundAddressAllowed(const in_addr& address, std::string_view allow_list, const char* tag,
                              std::string_view what);
