// The relay's view of VASP account records (VASPIN/<account>/ACCOUNT.REC below the VASP
// configuration folder, 512 bytes, relay/core/relay_accounts.h) for the front ends that
// authenticate VASPs: the lookup and the password check. Any thread; blocks on the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// True and record filled (zero past the file's bytes) when account (a name, or the peer's IPv4
// text for accounts registered under an address) has a record. A name that is empty, "." or
// "..", or holds "/", "\" or control bytes has none.
bool FindVaspAccountRecord(std::string_view account, uint8_t (&record)[512]);
// True when password equals the record's, letters compared without case; the comparison takes
// the same time wherever the first difference lies.
bool VaspPasswordMatches(const uint8_t (&record)[512], std::string_view password);
