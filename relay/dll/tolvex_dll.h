// libTolvexDLL.so: the relay's account records for the relay and the programs beside it. The
// relay users live in the SQL plug-in's user store (512-byte MmsUserRecord); VASP accounts are
// 512-byte VaspAccountRecord files VASPIN/<account>/ACCOUNT.REC below the VASP configuration
// folder, written by whoever provisions them.
#pragma once

#include <cstddef>

extern "C" {

#define TOLVEX_RECORD_SIZE 512

// Fills record (TOLVEX_RECORD_SIZE bytes) with the relay user of phone (without case); non-zero when found.
int TolvexFindUserRecord(const char* phone, void* record);
// Number of relay users, or -1 when the store cannot be read.
int TolvexGetUserCount(void);
// Brings users of an earlier store into the current one; non-zero when nothing is left to do.
int TolvexMigrateUserDB(void);
// Fills record (512 bytes) with the VASP account named account (a name, or a peer's IPv4
// address text for accounts registered under an address); non-zero when found.
int VASPFindUserRecord(const char* account, void* record);
// Non-zero while a live relay process holds its single-instance lock on this data root and
// instance.
int IsTolvexServiceActive(void);
}
