// The one routine through which the gateway opens outgoing TCP connections, and the strict
// dotted-quad test it shares with the web code.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// True for a strict dotted quad: blanks around it allowed, digits and exactly three dots only,
// each field at most 255 (an empty field counts 0), the first field not 0.
bool IsIPv4Address(std::string_view text);
// The address IsIPv4Address accepts, in network byte order. False when it is not one.
bool ParseIPv4Address(std::string_view text, in_addr& address);

// Connects the caller's TCP socket to host (name or dotted address, an optional "#digits"
// suffix ignored) at port. A name with several addresses is tried from a tick-dependent one
// onwards, wrapping round, until one connects. 0 when connected, 1 when not. Blocks; any
// thread.
int ConnectToHost(int sock, std::string_view host, uint16_t port);

// The rotation behind ConnectToHost: tries addresses (network order) starting at tick % n.
// 0 when connected (index of the address in *connected when given), 1 when all failed.
int ConnectToAnyAddress(int sock, const std::vector<in_addr>& addresses, uint16_t port,
                        uint64_t tick, size_t* connected = nullptr);

// The host text without a "#digits" (or bare "#") suffix, cut to 249 characters.
std::string StripHostEntrySuffix(std::string_view host);
