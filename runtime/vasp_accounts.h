// VASP accounts of the relay's account store (the SQL plug-in's TOLVEXUSERS.DB): 512-byte
// records keyed by account name at offset 0, their password at offset 51 kept hashed.
#pragma once

#include <string_view>

// Fills record (512 bytes) with the account named name (without case; a name or an IPv4
// address text). An account still kept the old way, as VASPIN/<name>/ACCOUNT.REC below the
// VASP configuration folder, is brought into the store once and its file (which holds the
// password in clear) removed. False when there is no such account or the store is unusable.
bool FindVaspAccount(std::string_view name, void* record);
// Adds or replaces the account of record (512 bytes; a clear password is stored hashed).
bool WriteVaspAccount(const void* record);
bool DeleteVaspAccount(std::string_view name);
// The index-th account in name order (without case); false past the end.
bool GetVaspAccountByIndex(unsigned index, void* record);
// True when the account exists and password matches its stored one (any case), in constant
// time; an empty password never matches.
bool VerifyVaspPassword(std::string_view name, std::string_view password);
// The same for an account already found by FindVaspAccount (so already in the store): one
// look-up fewer.
bool VerifyStoredVaspPassword(std::string_view name, std::string_view password);
// The same for the record (512 bytes) FindVaspAccount just filled, without reading it again.
bool VerifyVaspRecordPassword(const void* record, std::string_view password);
