// The relay user store as the pages use it: records by phone number or alias, the listing, and
// account changes made in an order that never loses an account.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/core/relay_accounts.h"

namespace relay_pages {

using UserRecord = std::array<unsigned char, relay_accounts::kRecordSize>;

struct UserFields {
  std::string phone, alias, password, full_name;
  int32_t per_day = 0, per_month = 0;
};
UserFields FieldsOf(const UserRecord& record);

// True and record filled when the phone number has an account (any case).
bool FindUser(std::string_view phone, UserRecord& record);
// The owner's phone number of alias, empty when nobody holds it.
std::string FindAliasOwner(std::string_view alias);
// Number of users, -1 when the store cannot be read.
int UserCount();
// Stores record (replacing the account of its phone number); the alias it carries must not be
// another user's. A clear password is hashed by the store.
bool StoreUser(const UserRecord& record);
bool DeleteUser(std::string_view phone);
// Gives the account of phone the alias (empty: none). False when another user holds it.
bool SetAlias(std::string_view phone, std::string_view alias);
// True when password (any case) is the account's; never for an empty password or the
// provisioning marker.
bool VerifyPassword(std::string_view phone, std::string_view password);

// Records by index in phone order. One thread.
class UserListing {
 public:
  UserListing();
  ~UserListing();
  UserListing(const UserListing&) = delete;
  UserListing& operator=(const UserListing&) = delete;
  bool valid() const { return handle_ != nullptr; }
  bool Get(unsigned index, UserRecord& record);
  // Records read through this listing.
  unsigned reads() const { return reads_; }

 private:
  void* handle_ = nullptr;
  unsigned reads_ = 0;
};

// Saves the account of old_phone (empty for a new account) as record. With a phone change the
// new account is stored first (without its alias, which the old one may still hold), then the
// old one deleted, then the alias given: a failure on the way leaves the old account whole.
// False when the new account could not be stored.
bool SaveAccount(std::string_view old_phone, const UserRecord& record);

// Tests only: makes the next store of an account fail.
void FailNextStoreForTests();

}  // namespace relay_pages
