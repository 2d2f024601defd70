// The relay's view of VASP account records (the account store's 512-byte records,
// relay/core/relay_accounts.h) for the front ends that authenticate VASPs: the lookup and the
// password check. Any thread; blocks on the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// True and record filled (zero past the file's bytes) when account (a name, or the peer's IPv4
// text for accounts registered under an address) has a record. A name that is empty, "." or
// "..", or holds "/", "\" or control bytes has none.
bool FindVaspAccountRecord(std::string_view account, uint8_t (&record)[512]);
// True when password is the account's (letters without case, checked by the store in constant
// time); an empty password matches only an account that has none (one registered by address).
bool VaspPasswordMatches(const uint8_t (&record)[512], std::string_view password);
