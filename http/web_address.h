// The gateway's own web address as a link target, and the host part of a URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// "dedazodevidizu" becomes 127.0.0.1 with the gateway's own web port; "host:port" is split.
void ResolveLocalWebAddress(std::string_view host_text, std::string& host, uint16_t& port,
                            bool plain);
// The host part of a URL (scheme dropped, cut at the first "\" and "/").
std::string ExtractUrlHost(std::string_view url);
