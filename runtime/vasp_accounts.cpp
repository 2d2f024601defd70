/*
 * Finds, stores, deletes and lists accounts and checks their passwords through function pointers
 * of the SQL plug-in, testing each pointer before it is called. A lookup asks the store first; on
 * a miss it takes a lock, asks again, imports the account's old file and reads the stored record
 * back. The password check by name runs that lookup first, while the stored and record checks
 * expect an account that has already been through it.
 */
#include "runtime/vasp_accounts.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/file_io.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/vasp_directories.h"

namespace {

constexpr size_t kRecordSize = 512;
// The name field includes its terminator, so the longest usable name has 50 characters.
constexpr size_t kNameWidth = 51;

// An account name names one folder of VASPIN: nothing that climbs out of it.
bool IsAccountName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() >= kNameWidth) return false;
  return name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Lookups need the write function too, because a miss can turn into an import.
bool StoreBound() {
  return LoadSqlLibrary() && Sarvoq().sqlTolvexVaspFindRecord &&
         Sarvoq().sqlTolvexVaspAddOrModify;
}

// ACCOUNT.REC into the store under its folder's name; the file goes once the store has it.
bool ImportAccountFile(const std::string& name) {
  const std::string path = GetVaspConfigDirectory() + "VASPIN/" + name + "/ACCOUNT.REC";
  std::string data;
  if (!platform::ReadWholeFile(path, data, 64 * 1024)) return false;
  // Zeroed first, so a file shorter than 512 bytes leaves the remaining fields zero; a longer one
  // is cut at 512.
  unsigned char record[kRecordSize] = {};
  std::memcpy(record, data.data(), data.size() < kRecordSize ? data.size() : kRecordSize);
  // A name field without a terminator gives a key of 51 characters, which the length test below
  // rejects.
  std::string key(reinterpret_cast<const char*>(record), strnlen(reinterpret_cast<char*>(record), kNameWidth));
  if (key.size() >= kNameWidth || strcasecmp(key.c_str(), name.c_str()) != 0) {
    // The folder's name wins over a different name in the file. The whole field is cleared first,
    // or "ab" written over "abcdef" would still read "abcdef".
    std::memset(record, 0, kNameWidth);
    std::memcpy(record, name.data(), name.size());
  }
  // A refused record leaves the file in place, so a later lookup can try the import again.
  if (!Sarvoq().sqlTolvexVaspAddOrModify(record)) {
    DebugLogF("FindVaspAccount", "Unable to import %s", path.c_str());
    return false;
  }
  // A failed removal is only logged: the store has the account by now, so the import still counts
  // as done.
  if (::unlink(path.c_str()) != 0) DebugLogF("FindVaspAccount", "Unable to remove %s", path.c_str());
  DebugLogF("FindVaspAccount", "Imported %s", path.c_str());
  return true;
}

}  // namespace

bool FindVaspAccount(std::string_view name, void* record) {
  if (!record || !IsAccountName(name) || !StoreBound()) return false;
  const std::string key(name);
  // Accounts already in the store are answered here without taking the import lock.
  if (Sarvoq().sqlTolvexVaspFindRecord(key.c_str(), record)) return true;
  // One import at a time: concurrent first logins would each hash the file's password and
  // replace each other's record.
  static std::mutex importing;
  std::lock_guard lock(importing);
  // A thread that waited for the lock may find that the one before it has imported this account.
  if (Sarvoq().sqlTolvexVaspFindRecord(key.c_str(), record)) return true;
  // The record is read back so that the caller gets it as the store holds it, not as the file had
  // it.
  return ImportAccountFile(key) && Sarvoq().sqlTolvexVaspFindRecord(key.c_str(), record);
}

bool WriteVaspAccount(const void* record) {
  if (!record || !StoreBound()) return false;
  return Sarvoq().sqlTolvexVaspAddOrModify(record) != 0;
}

bool DeleteVaspAccount(std::string_view name) {
  if (!IsAccountName(name) || !LoadSqlLibrary() || !Sarvoq().sqlTolvexVaspDelete) return false;
  return Sarvoq().sqlTolvexVaspDelete(std::string(name).c_str()) != 0;
}

bool GetVaspAccountByIndex(unsigned index, void* record) {
  if (!record || !LoadSqlLibrary() || !Sarvoq().sqlTolvexVaspGetRecord) return false;
  return Sarvoq().sqlTolvexVaspGetRecord(index, record) != 0;
}

bool VerifyVaspPassword(std::string_view name, std::string_view password) {
  if (!LoadSqlLibrary() || !Sarvoq().sqlTolvexVaspVerifyPassword) return false;
  // An account kept the old way is imported first, so its password can be checked.
  unsigned char record[kRecordSize];
  // The result is not needed: the check below goes by name and decides for an unknown account as
  // well.
  FindVaspAccount(name, record);
  return VerifyStoredVaspPassword(name, password);
}

bool VerifyVaspRecordPassword(const void* record, std::string_view password) {
  if (!record || !LoadSqlLibrary()) return false;
  // A plug-in without the record check is asked by name instead, at the cost of another lookup.
  if (!Sarvoq().sqlTolvexVaspVerifyRecordPassword) {
    const char* name = static_cast<const char*>(record);
    return VerifyStoredVaspPassword(std::string_view(name, strnlen(name, kNameWidth)), password);
  }
  return Sarvoq().sqlTolvexVaspVerifyRecordPassword(record, std::string(password).c_str()) != 0;
}

bool VerifyStoredVaspPassword(std::string_view name, std::string_view password) {
  if (!LoadSqlLibrary() || !Sarvoq().sqlTolvexVaspVerifyPassword) return false;
  // The plug-in takes C strings and a string_view need not be terminated, hence the copies, which
  // live until the call returns.
  return Sarvoq().sqlTolvexVaspVerifyPassword(std::string(name).c_str(),
                                              std::string(password).c_str()) != 0;
}
