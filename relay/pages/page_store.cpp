// The relay user store through the SQL plug-in, as the account library reaches it.
#include "relay/pages/page_store.h"

#include <atomic>
#include <cstring>

#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "text/text_compare.h"

namespace relay_pages {
namespace {

using namespace relay_accounts;

// Set by FailNextStoreForTests and cleared by the store that it makes fail.
std::atomic<bool> g_fail_next_store{false};

// Loads the plug-in when needed and takes its find function as the sign that the store can be
// used. Every access goes through this check first.
bool Bound() {
  return LoadSqlLibrary() != nullptr && Sarvoq().sqlTolvexFindUserRecord != nullptr;
}

}  // namespace

// Copies the fixed-width fields out of the raw record; the offsets and widths come from the
// account library.
UserFields FieldsOf(const UserRecord& record) {
  UserFields f;
  f.phone = GetText(record.data(), kUserPhone, kUserPhoneWidth);
  f.alias = GetText(record.data(), kUserAlias, kUserAliasWidth);
  f.password = GetText(record.data(), kUserPassword, kUserPasswordWidth);
  f.full_name = GetText(record.data(), kUserFullName, kUserFullNameWidth);
  f.per_day = GetInt32(record.data(), kUserLimitPerDay);
  f.per_month = GetInt32(record.data(), kUserLimitPerMonth);
  return f;
}

// The record is cleared before any check, so an early refusal cannot leave the data of a previous
// user in it. A number must be shorter than its field, which leaves room for the terminator.
bool FindUser(std::string_view phone, UserRecord& record) {
  record.fill(0);
  if (phone.empty() || phone.size() >= kUserPhoneWidth || !Bound()) return false;
  std::string key(phone);
  return Sarvoq().sqlTolvexFindUserRecord(key.c_str(), record.data()) != 0;
}

std::string FindAliasOwner(std::string_view alias) {
  if (alias.empty() || alias.size() >= kUserAliasWidth || !Bound()) return {};
  char phone[kUserPhoneWidth] = {};
  std::string key(alias);
  if (!Sarvoq().sqlTolvexFindAlias(key.c_str(), phone, sizeof phone)) return {};
  // The length is bounded by the buffer, so a number that fills it without a terminator is still
  // read correctly.
  return std::string(phone, strnlen(phone, sizeof phone));
}

int UserCount() {
  if (!Bound()) return -1;
  return Sarvoq().sqlTolvexGetUserCount();
}

bool StoreUser(const UserRecord& record) {
  // exchange clears the flag as it reads it, so exactly one store fails.
  if (g_fail_next_store.exchange(false)) return false;
  if (!Bound()) return false;
  return Sarvoq().sqlTolvexAddOrModifyUser(record.data()) != 0;
}

bool DeleteUser(std::string_view phone) {
  if (phone.empty() || !Bound()) return false;
  std::string key(phone);
  return Sarvoq().sqlTolvexDeleteUser(key.c_str()) != 0;
}

// Reads the full record and stores it again with only the alias changed, because the store takes
// whole records. An alias too long for its field is refused, not cut.
bool SetAlias(std::string_view phone, std::string_view alias) {
  if (alias.size() >= kUserAliasWidth) return false;
  UserRecord record;
  if (!FindUser(phone, record)) return false;
  SetText(record.data(), kUserAlias, kUserAliasWidth, alias);
  return StoreUser(record);
}

bool VerifyPassword(std::string_view phone, std::string_view password) {
  if (!Bound() || !Sarvoq().sqlTolvexVerifyPassword || password.empty()) return false;
  std::string p(phone), w(password);
  return Sarvoq().sqlTolvexVerifyPassword(p.c_str(), w.c_str()) != 0;
}

// Without the plug-in the handle stays null, and Get then returns false for every index.
UserListing::UserListing() {
  if (Bound()) handle_ = Sarvoq().sqlTolvexOpenUserDB();
}

UserListing::~UserListing() {
  if (handle_) Sarvoq().sqlTolvexCloseUserDB(handle_);
}

bool UserListing::Get(unsigned index, UserRecord& record) {
  record.fill(0);
  if (!handle_) return false;
  // Counts attempts, so a read past the last record is included.
  ++reads_;
  return Sarvoq().sqlTolvexGetUserRecord(handle_, index, record.data()) != 0;
}

// Does not ask whether the new number is already in use: StoreUser replaces by phone number, so
// the caller has to check that first.
bool SaveAccount(std::string_view old_phone, const UserRecord& record) {
  const UserFields fields = FieldsOf(record);
  // A number that differs only in case is the same account and is saved in place; treated as a
  // move, the delete below would remove the record just stored.
  const bool moves = !old_phone.empty() && !EqualsNoCase(old_phone, fields.phone);
  if (!moves) {
    // One upsert carries the alias with the record: no moment without either.
    if (StoreUser(record)) return true;
    // The alias may be held by someone else: keep the account, without it.
    UserRecord bare = record;
    SetText(bare.data(), kUserAlias, kUserAliasWidth, "");
    // If this fails as well, the alias was not the cause and the save has failed.
    if (!StoreUser(bare)) return false;
    DebugLogF("SaveAccount", "Alias %s not given to %s", fields.alias.c_str(),
              fields.phone.c_str());
    return true;
  }
  UserRecord bare = record;
  SetText(bare.data(), kUserAlias, kUserAliasWidth, "");
  if (!StoreUser(bare)) {
    DebugLogF("SaveAccount", "Unable to store %s; %s kept", fields.phone.c_str(),
              std::string(old_phone).c_str());
    return false;
  }
  // Deleting the old account releases the alias, so SetAlias has to come after it. From here on
  // the new account exists, and the result stays true even if the alias cannot be given.
  DeleteUser(old_phone);
  if (!fields.alias.empty()) SetAlias(fields.phone, fields.alias);
  return true;
}

// For a save in place the retry without the alias still succeeds; for a phone change the save
// fails and the old account stays.
void FailNextStoreForTests() {
  g_fail_next_store = true;
}

}  // namespace relay_pages
