// libTolvexDLL.so: the relay's account records for the relay and the programs beside it. The
// relay users (512-byte MmsUserRecord) and the VASP accounts (512-byte VaspAccountRecord) live in
// the SQL plug-in's store TOLVEXUSERS.DB.
#pragma once

#include <cstddef>

extern "C" {

#define TOLVEX_RECORD_SIZE 512

// Fills record (TOLVEX_RECORD_SIZE bytes) with the relay user of phone (without case); non-zero
// when found.
int TolvexFindUserRecord(const char* phone, void* record);
// Number of relay users, or -1 when the store cannot be read.
int TolvexGetUserCount(void);
// A listing in ascending phone order (the store's NOCASE order): open (access: read) gives a
// handle; GetUserRecord fills the index-th record while index is below the count; close ends
// it. A listing stays usable while users are added or deleted. One thread per handle.
int TolvexOpenUserFile(void** handle, unsigned access);
int TolvexGetUserRecord(void* handle, unsigned index, void* record);
void TolvexCloseUserFile(void* handle);
// Adds the user of record (TOLVEX_RECORD_SIZE bytes), replacing one with the same phone number.
// A clear password is stored as a salted hash; no record handed out carries a clear password.
int TolvexAddUser(const void* record);
int TolvexDeleteUser(const char* phone);
// The alias map (the alias field of the owner's record). FindAlias writes the owner's phone
// number (51 bytes) into phone. AddAlias fails when the alias belongs to another user.
int TolvexFindAlias(const char* alias, char* phone);
int TolvexAddAlias(const char* alias, const char* phone);
int TolvexDeleteAlias(const char* alias);
// Non-zero when the user exists and password matches it (any case), in constant time; the
// provisioning marker and an empty password never match. Every login path asks this.
int TolvexVerifyUserPassword(const char* phone, const char* password);
// Brings users of an earlier store into the current one; non-zero when nothing is left to do.
int TolvexMigrateUserDB(void);
// Fills record (512 bytes) with the VASP account named account (a name, or a peer's IPv4
// address text for accounts registered under an address; without case); non-zero when found.
// An account still kept as VASPIN/<account>/ACCOUNT.REC is brought into the store once.
int VASPFindUserRecord(const char* account, void* record);
// Adds or replaces the VASP account of record (512 bytes); a clear password is stored hashed.
int VASPAddOrModifyAccount(const void* record);
int VASPDeleteAccount(const char* account);
// The index-th VASP account in name order (without case); zero past the end.
int VASPGetAccountRecord(unsigned index, void* record);
// Non-zero when the account exists and password matches it (any case), in constant time.
int VASPVerifyPassword(const char* account, const char* password);
// Non-zero while a live relay process holds its single-instance lock on this data root and
// instance.
int IsTolvexServiceActive(void);

// The relay service's control for the control program. flag: 1 from a command line, 0 from a
// window; this library never re-runs a program with other rights, so both act alike. Non-zero
// on success: installed or reconfigured (its start, which is not waited for, may fail), removed
// or not installed, stopped, running, running again. Zero, changing nothing, without the rights
// to change the service. A stop or a start blocks for up to 120 seconds.
int InstallTolvexService(int flag);
int RemoveTolvexService(int flag);
int StopTolvexService(int flag);
int StartTolvexService(int flag);
int RestartTolvexService(int flag);
// Non-zero when the relay service is installed.
int IsTolvexServiceInstalled(void);
// The relay's pages of the control program's property sheet. The relay has none: its settings
// files are edited as files. Add returns the number of pages it appended to pages (0) and leaves
// sheet_header as it is.
int MMSConfigAddPropertySheetPages(void* sheet_header, void* pages);
int MMSConfigGetNumberOfPropertySheetPages(void);
}
