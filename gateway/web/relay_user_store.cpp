/*
 * Puts the SQL plug-in's user calls behind the RelayUserStore function table. SqlRelayUserStore
 * loads the plug-in before it hands out the table, so callers must get the store there. An alias
 * has no entry of its own: it is a field inside the user's record, so setting or clearing one
 * reads the record, rewrites the field and stores it again.
 */
#include "gateway/web/relay_user_store.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/plugin_binding.h"
#include "runtime/vasp_directories.h"

namespace {

constexpr size_t kAliasOffset = 51;
constexpr size_t kAliasWidth = 51;

bool FindUser(std::string_view phone, MmsUserRecord* record) {
  MmsUserRecord found{};
  if (!Sarvoq().sqlTolvexFindUserRecord(std::string(phone).c_str(), &found)) return false;
  // A null record is allowed; the call then only tells whether the user exists.
  if (record) *record = found;
  return true;
}

bool FindAlias(std::string_view alias, std::string* phone) {
  char owner[51] = {};
  if (!Sarvoq().sqlTolvexFindAlias(std::string(alias).c_str(), owner, sizeof owner)) return false;
  if (phone) *phone = owner;
  return true;
}

bool AddUser(const MmsUserRecord& record) {
  // The relay's bytes past the gateway's fields (version marker, IMSI) stay as stored.
  unsigned char stored[sizeof(MmsUserRecord)] = {};
  std::memcpy(stored, &record, sizeof record);
  MmsUserRecord old{};
  // For a known number the reserved bytes come from the stored record, for a new one from the
  // caller.
  if (Sarvoq().sqlTolvexFindUserRecord(record.phone_number, &old)) {
    std::memcpy(stored + offsetof(MmsUserRecord, reserved), old.reserved, sizeof old.reserved);
  }
  return Sarvoq().sqlTolvexAddOrModifyUser(stored) != 0;
}

bool SetAlias(std::string_view phone, std::string_view alias) {
  unsigned char record[sizeof(MmsUserRecord)];
  // A 51-byte field takes at most 50 characters, so the cleared field always keeps a closing zero.
  if (alias.size() >= kAliasWidth ||
      !Sarvoq().sqlTolvexFindUserRecord(std::string(phone).c_str(), record)) {
    return false;
  }
  std::memset(record + kAliasOffset, 0, kAliasWidth);
  std::memcpy(record + kAliasOffset, alias.data(), alias.size());
  return Sarvoq().sqlTolvexAddOrModifyUser(record) != 0;
}

bool AddAlias(std::string_view alias, std::string_view phone) {
  return SetAlias(phone, alias);
}

bool DeleteUser(std::string_view phone) {
  return Sarvoq().sqlTolvexDeleteUser(std::string(phone).c_str()) != 0;
}

bool DeleteAlias(std::string_view alias) {
  std::string owner;
  // An alias nobody holds gives false and changes nothing.
  return FindAlias(alias, &owner) && SetAlias(owner, "");
}

std::string UserDirectory(std::string_view phone) {
  return GetRelayUserDirectory(phone);
}

int UserCount() {
  return Sarvoq().sqlTolvexGetUserCount();
}

bool ListUsers(unsigned first, unsigned count, std::vector<MmsUserRecord>* records) {
  void* handle = Sarvoq().sqlTolvexOpenUserDB();
  if (!handle) return false;
  MmsUserRecord record{};
  // Comparing the difference avoids an overflow of first + count. The first failed read ends the
  // list without an error.
  for (unsigned i = first; i - first < count && Sarvoq().sqlTolvexGetUserRecord(handle, i, &record);
       ++i) {
    records->push_back(record);
  }
  Sarvoq().sqlTolvexCloseUserDB(handle);
  return true;
}

}  // namespace

const RelayUserStore* SqlRelayUserStore() {
  static const RelayUserStore store{&FindUser,      &FindAlias,  &AddUser,
                                    &AddAlias,      &DeleteUser, &DeleteAlias,
                                    &UserDirectory, &UserCount,  &ListUsers};
  return LoadSqlLibrary() ? &store : nullptr;
}
