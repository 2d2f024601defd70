// Entry points of the SQL store plug-in libSarvoq.so, shared by the library and the binder.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fixed sizes of the records that cross the interface.
enum SarvoqSizes {
  SARVOQ_USER_RECORD_SIZE = 512,  // MmsUserRecord: phone number at 0 (51), alias at 51 (51)
  SARVOQ_SUBMIT_TIME_SIZE = 15    // "YYYYMMDDhhmmss" and its NUL
};

// Rules of every entry point: texts are NUL-terminated; an output buffer is filled (cut to fit,
// NUL-terminated) only on success and may be null with size 0; results are non-zero for
// success or "found". Every entry point may be called from any thread and blocks on the
// database (WAL mode, busy timeout). Databases live in the data root ($ZORVAT_HOME):
// SMSC message ids in the directory the caller passes, MMS ids, short URLs and segment ids in
// SMPPData/, relay users in TOLVEXUSERS.DB.

// SMSC message ids of one tracking directory (ending in "/"), kept in <directory>SMSCIDS.DB.
// Add records (replacing an older mapping of the same interface and SMSC id).
typedef int (*SarvoqSMSCMessageIdAddFn)(const char* directory, const char* interface_name,
                                        const char* smsc_message_id, const char* gateway_message_id,
                                        const char* submit_user, const char* sender,
                                        const char* recipient);
// Looks a mapping up by interface name (without case) and SMSC id; submit_time receives the
// local time of the Add as "YYYYMMDDhhmmss".
typedef int (*SarvoqSMSCMessageIdGet2Fn)(const char* directory, const char* interface_name,
                                         const char* smsc_message_id, char* gateway_message_id,
                                         size_t gateway_message_id_size, char* submit_user,
                                         size_t submit_user_size, char* recipient,
                                         size_t recipient_size, char* sender, size_t sender_size,
                                         char* submit_time, size_t submit_time_size);
// Brackets a run of Adds by the calling thread, which keeps one connection for the run.
typedef void (*SarvoqSMSCMessageIdAddBeginFn)(void);
typedef void (*SarvoqSMSCMessageIdAddEndFn)(void);
// Lets the stores of the calling thread's run do their upkeep (WAL checkpoint) between Adds.
typedef void (*SarvoqSMSCMessageIdYieldFn)(void);
// Closes every idle database connection of the plug-in; connections in use close when their
// call ends. Later calls reopen what they need.
typedef void (*SarvoqSMSCMessageIdCloseAllFn)(void);

// MMS message ids (SMPPData/MMSIDS.DB). LocalIDAdd records the sender and the origin route (a
// VASP account, or null) of a message id; LocalIDGet gives them back.
typedef int (*SarvoqMMSLocalIDAddFn)(const char* message_id, const char* sender, const char* route);
typedef int (*SarvoqMMSLocalIDGetFn)(const char* message_id, char* sender, size_t sender_size,
                                     char* route, size_t route_size);
// RemoteIDAdd maps a peer's message id to the relay's; RemoteIDGet looks it up. The output may
// be the input's own buffer.
typedef int (*SarvoqMMSRemoteIDAddFn)(const char* remote_id, const char* local_id);
typedef int (*SarvoqMMSRemoteIDGetFn)(const char* remote_id, char* local_id, size_t local_id_size);

// Short links (SMPPData/SHORTURL.DB). Add stores a new code (zero when the code is taken);
// Get gives its target (the output may be the code's own buffer); CleanUp drops old links.
typedef int (*SarvoqShortURLAddFn)(const char* code, const char* target);
typedef int (*SarvoqShortURLGetFn)(const char* code, char* target, size_t target_size);
typedef void (*SarvoqShortURLCleanUpFn)(void);

// Segment reference numbers (SMPPData/SARIDS.DB). Add stores the number chosen for the first
// arriving segment of a message; Get gives it for the further segments (same user, recipient,
// reference and total, a sequence not seen yet for that message).
typedef int (*SarvoqSARIDGetFn)(const char* user, const char* recipient, unsigned reference,
                                unsigned total, unsigned sequence, unsigned* number);
typedef int (*SarvoqSARIDAddFn)(const char* user, const char* recipient, unsigned reference,
                                unsigned total, unsigned sequence, unsigned number);

// Zero when the SQLite database at path is damaged (integrity check fails or it is not a
// database); non-zero when it is sound, missing, or busy in another process.
typedef int (*SarvoqTestDatabaseOKFn)(const char* path);

// Relay users (TOLVEXUSERS.DB): 512-byte records, keyed by phone number, looked up without
// case; the alias of a record is its second, unique key.
// Imports count records at once (each added or replaced), e.g. from an earlier store.
typedef int (*SarvoqTolvexMigrateUserDBFn)(const void* records, unsigned count);
typedef int (*SarvoqTolvexFindUserRecordFn)(const char* phone, void* record);
typedef int (*SarvoqTolvexFindAliasFn)(const char* alias, char* phone, size_t phone_size);
// Number of users, or -1 when the store cannot be read.
typedef int (*SarvoqTolvexGetUserCountFn)(void);
// A listing: open gives a handle (null on failure); GetUserRecord fills the index-th record in
// ascending phone order (without case) while index is below the count; close frees the handle.
// A listing stays usable while users are added or removed. One thread per handle.
typedef void* (*SarvoqTolvexOpenUserDBFn)(void);
typedef int (*SarvoqTolvexGetUserRecordFn)(void* handle, unsigned index, void* record);
typedef void (*SarvoqTolvexCloseUserDBFn)(void* handle);
// DeleteUser removes a user; AddUser adds a new one (zero when the phone number or the alias is
// taken); AddOrModifyUser adds or replaces (zero when the alias belongs to another user).
typedef int (*SarvoqTolvexDeleteUserFn)(const char* phone);
typedef int (*SarvoqTolvexAddUserFn)(const void* record);
typedef int (*SarvoqTolvexAddOrModifyUserFn)(const void* record);
// The index of a user in the listing order.
typedef int (*SarvoqTolvexFindUserRecordNumberFn)(const char* phone, unsigned* index);
// Passwords of stored records are salted hashes of the case-folded password (written records
// may hand in clear text, which is hashed; a hashed or empty value is kept). Verify: non-zero
// when the user exists and the password matches (any case), in constant time; the
// provisioning marker never matches.
#define SARVOQ_AUTO_PROVISION_PASSWORD "*AUTO-PROVISIONED*"
// The marker a phone identified by its MSISDN header is provisioned with; it never matches either.
#define SARVOQ_MSISDN_PROVISION_PASSWORD "**FvshBbxhjvjak**"
typedef int (*SarvoqTolvexVerifyPasswordFn)(const char* phone, const char* password);

// VASP accounts (TOLVEXUSERS.DB): 512-byte records keyed by the account name at offset 0 (a
// name, or an IPv4 address text), looked up without case; the password at offset 51 is kept as
// the users' are. AddOrModify adds or replaces; GetRecord fills the index-th account in name
// order (without case); VerifyPassword works as the users' does.
typedef int (*SarvoqTolvexVaspFindRecordFn)(const char* name, void* record);
typedef int (*SarvoqTolvexVaspAddOrModifyFn)(const void* record);
typedef int (*SarvoqTolvexVaspDeleteFn)(const char* name);
typedef int (*SarvoqTolvexVaspGetRecordFn)(unsigned index, void* record);
typedef int (*SarvoqTolvexVaspVerifyPasswordFn)(const char* name, const char* password);
// VerifyPassword for a record the caller has just read with FindRecord, without reading it again.
typedef int (*SarvoqTolvexVaspVerifyRecordPasswordFn)(const void* record, const char* password);

int sqlSMSCMessageIdAdd(const char* directory, const char* interface_name,
                        const char* smsc_message_id, const char* gateway_message_id,
                        const char* submit_user, const char* sender, const char* recipient);
int sqlSMSCMessageIdGet2(const char* directory, const char* interface_name,
                         const char* smsc_message_id, char* gateway_message_id,
                         size_t gateway_message_id_size, char* submit_user, size_t submit_user_size,
                         char* recipient, size_t recipient_size, char* sender, size_t sender_size,
                         char* submit_time, size_t submit_time_size);
void sqlSMSCMessageIdAddBegin(void);
void sqlSMSCMessageIdAddEnd(void);
void sqlSMSCMessageIdYield(void);
void sqlSMSCMessageIdCloseAll(void);
int sqlMMSLocalIDAdd(const char* message_id, const char* sender, const char* route);
int sqlMMSLocalIDGet(const char* message_id, char* sender, size_t sender_size, char* route,
                     size_t route_size);
int sqlMMSRemoteIDAdd(const char* remote_id, const char* local_id);
int sqlMMSRemoteIDGet(const char* remote_id, char* local_id, size_t local_id_size);
int sqlShortURLAdd(const char* code, const char* target);
int sqlShortURLGet(const char* code, char* target, size_t target_size);
void sqlShortURLCleanUp(void);
int sqlSARIDGet(const char* user, const char* recipient, unsigned reference, unsigned total,
                unsigned sequence, unsigned* number);
int sqlSARIDAdd(const char* user, const char* recipient, unsigned reference, unsigned total,
                unsigned sequence, unsigned number);
int sqlTestDatabaseOK(const char* path);
int sqlTolvexMigrateUserDB(const void* records, unsigned count);
int sqlTolvexFindUserRecord(const char* phone, void* record);
int sqlTolvexFindAlias(const char* alias, char* phone, size_t phone_size);
int sqlTolvexGetUserCount(void);
void* sqlTolvexOpenUserDB(void);
int sqlTolvexGetUserRecord(void* handle, unsigned index, void* record);
void sqlTolvexCloseUserDB(void* handle);
int sqlTolvexDeleteUser(const char* phone);
int sqlTolvexAddUser(const void* record);
int sqlTolvexAddOrModifyUser(const void* record);
int sqlTolvexFindUserRecordNumber(const char* phone, unsigned* index);
int sqlTolvexVerifyPassword(const char* phone, const char* password);
int sqlTolvexVaspFindRecord(const char* name, void* record);
int sqlTolvexVaspAddOrModify(const void* record);
int sqlTolvexVaspDelete(const char* name);
int sqlTolvexVaspGetRecord(unsigned index, void* record);
int sqlTolvexVaspVerifyPassword(const char* name, const char* password);
int sqlTolvexVaspVerifyRecordPassword(const void* record, const char* password);

#ifdef __cplusplus
}
#endif
