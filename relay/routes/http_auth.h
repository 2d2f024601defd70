// HTTP Basic and Digest (RFC 2617, qop "auth" or none) authorization of a route's requests,
// with the last Digest challenge and its nonce count kept in the route's DIGEST.INI
// (<VASP configuration directory>VASPOUT/<route>/DIGEST.INI, section [Digest]).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace routes {

// One complete header line ending in CRLF for a POST to "/" + path (path without its leading
// "/"): Digest ("Proxy-Authorization" after a proxy's challenge) when the route's DIGEST.INI
// holds a realm and a nonce, each call taking the next nonce count under the route's lock so
// threads of one route never send the same one; else "Authorization: Basic". Empty only when no
// client nonce could be made. Any thread; blocks on the INI file.
std::string BuildHttpAuthHeader(const std::string& route, std::string_view user,
                                std::string_view password, std::string_view path);

// Stores the Digest challenge (a WWW-Authenticate or, with proxy, a Proxy-Authenticate value)
// as the route's DIGEST.INI with the count reset. True when it was usable (realm and nonce set,
// no control characters) and stored; else false after deleting DIGEST.INI, so the route goes
// back to Basic. An empty challenge just forgets the stored one. Any thread.
bool SaveDigestChallenge(const std::string& route, bool proxy, std::string_view challenge);

// The value of parameter name (without case) in an authentication header's text: a hit counts
// at the start or after a blank, a control character or ","; a quoted value runs to its closing
// quote, an unquoted one to the first "," or blank. At most size - 1 characters go into value.
// False with value untouched when the parameter is absent.
bool GetAuthParam(std::string_view text, std::string_view name, std::string& value, size_t size);

// A fresh client nonce: 34 lower-case hex digits from the system's random source; empty (with a
// debug line) when the source failed.
std::string MakeDigestCnonce();

}  // namespace routes
