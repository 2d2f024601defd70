// The address the programs' listeners and outgoing connections bind to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// wanted (a configured IPAddress, dotted form) in network order when it is one of the first 100
// addresses of this host (its interfaces, then what its name resolves to), compared without
// case; 0 (any address) when wanted is empty or not one of them. Blocks for the name look-up.
uint32_t HostBindAddress(std::string_view wanted);

// The first 100 IPv4 addresses of this host in dotted form, each once: those of its interfaces,
// then what its name resolves to. Blocks for the look-up.
std::vector<std::string> HostAddresses();
