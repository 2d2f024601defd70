// The SMS user store: SMSUserRecord accounts kept in SQLite, in name order without case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#pragma pack(push, 1)
// One account, 522 bytes as stored. Text fields are NUL-terminated and cut to their width.
struct SMSUserRecord {
  char user_name[51];          // key, compared without case
  char password[51];
  char full_name[101];
  uint8_t web_login_disabled;  // non-zero: no web submission login
  uint8_t smpp_login_enabled;
  uint8_t smtp_login_enabled;
  uint32_t limit_per_day;      // little-endian; 0 = default
  uint32_t limit_per_month;
  uint8_t reserved_214[11];
  char allowed_addresses[51];  // IPv4 patterns (empty: any)
  char forced_sender[51];      // the web pages use the first 21 bytes
  uint8_t reserved_327[82];
  char throttle[10];
  uint8_t web_menu_option;     // 0 default, 176..180
  uint8_t reserved_420[102];
};
#pragma pack(pop)
static_assert(sizeof(SMSUserRecord) == 522, "SMSUserRecord is 522 bytes");

// Access masks of SMSOpenUserFile.
constexpr uint32_t kUserStoreRead = 0x80000000u;
constexpr uint32_t kUserStoreWrite = 0x40000000u;

struct UserStoreHandle;  // opaque; one thread at a time

// Opens the store (created when missing) for the access asked. Non-zero on success; the handle
// stays valid until SMSCloseUserFile.
int SMSOpenUserFile(UserStoreHandle** handle, uint32_t access);
void SMSCloseUserFile(UserStoreHandle* handle);
// Number of accounts.
int SMSGetRecordCount(UserStoreHandle* handle);
// The record at index (from 0) in the store's order (names without case). Non-zero while the
// index exists.
int SMSGetUserRecord(UserStoreHandle* handle, int index, SMSUserRecord* record);
// Non-zero when an account of that name (without case) exists; its record is copied.
int SMSFindUserRecord(UserStoreHandle* handle, std::string_view user_name, SMSUserRecord* record);
// Index of the first account whose name begins with prefix (without case), -1 when none.
int SMSFindFirstUserRecord(UserStoreHandle* handle, std::string_view prefix,
                           SMSUserRecord* record);
// Adds the record, replacing an account of the same name. Non-zero on success; needs write access.
int SMSAddUser(UserStoreHandle* handle, const SMSUserRecord& record);
// Adds the record only when no account of that name (without case) exists, in one step that
// also holds against other processes: 1 added, kUserAlreadyDefined when the name was taken,
// 0 on failure. Needs write access.
constexpr int kUserAlreadyDefined = -1;
int SMSAddNewUser(UserStoreHandle* handle, const SMSUserRecord& record);
// Removes the account of that name. Non-zero when it existed and was removed.
int SMSDeleteUser(UserStoreHandle* handle, std::string_view user_name);

// Copies text into a fixed record field, cut to width - 1 and NUL-padded.
void SetRecordText(char* field, size_t width, std::string_view text);
// The text of a fixed record field (up to its first NUL or its width).
std::string GetRecordText(const char* field, size_t width);
