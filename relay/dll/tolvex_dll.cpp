// The relay's account calls over the SQL plug-in and the VASP account files.
#include "relay/dll/tolvex_dll.h"

#include <cstring>
#include <string>

#include "platform/file_io.h"
#include "platform/shared_block.h"
#include "runtime/plugin_binding.h"
#include "runtime/vasp_directories.h"

namespace {

constexpr size_t kFieldWidth = 51;
constexpr size_t kAliasOffset = 51;

// An account name names one folder of VASPIN: nothing that climbs out of it.
bool IsAccountName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\") == std::string::npos;
}

}  // namespace

extern "C" {

int TolvexFindUserRecord(const char* phone, void* record) {
  if (!phone || !record || !LoadSqlLibrary()) return 0;
  return Sarvoq().sqlTolvexFindUserRecord(phone, record);
}

int TolvexGetUserCount(void) {
  if (!LoadSqlLibrary()) return -1;
  return Sarvoq().sqlTolvexGetUserCount();
}

int TolvexOpenUserFile(void** handle, unsigned /*access*/) {
  if (!handle) return 0;
  *handle = LoadSqlLibrary() ? Sarvoq().sqlTolvexOpenUserDB() : nullptr;
  return *handle != nullptr;
}

int TolvexGetUserRecord(void* handle, unsigned index, void* record) {
  if (!handle || !record || !LoadSqlLibrary()) return 0;
  return Sarvoq().sqlTolvexGetUserRecord(handle, index, record);
}

void TolvexCloseUserFile(void* handle) {
  if (handle && LoadSqlLibrary()) Sarvoq().sqlTolvexCloseUserDB(handle);
}

int TolvexAddUser(const void* record) {
  if (!record || !LoadSqlLibrary()) return 0;
  return Sarvoq().sqlTolvexAddOrModifyUser(record);
}

int TolvexDeleteUser(const char* phone) {
  if (!phone || !LoadSqlLibrary()) return 0;
  return Sarvoq().sqlTolvexDeleteUser(phone);
}

int TolvexFindAlias(const char* alias, char* phone) {
  if (!alias || !phone || !LoadSqlLibrary()) return 0;
  return Sarvoq().sqlTolvexFindAlias(alias, phone, kFieldWidth);
}

int TolvexAddAlias(const char* alias, const char* phone) {
  if (!alias || !phone || !LoadSqlLibrary()) return 0;
  std::string name(alias);
  if (name.size() >= kFieldWidth) return 0;
  unsigned char record[TOLVEX_RECORD_SIZE];
  if (!Sarvoq().sqlTolvexFindUserRecord(phone, record)) return 0;
  std::memset(record + kAliasOffset, 0, kFieldWidth);
  std::memcpy(record + kAliasOffset, name.data(), name.size());
  return Sarvoq().sqlTolvexAddOrModifyUser(record);
}

int TolvexDeleteAlias(const char* alias) {
  if (!alias || !*alias || !LoadSqlLibrary()) return 0;
  char phone[kFieldWidth] = {};
  unsigned char record[TOLVEX_RECORD_SIZE];
  if (!Sarvoq().sqlTolvexFindAlias(alias, phone, sizeof phone) ||
      !Sarvoq().sqlTolvexFindUserRecord(phone, record)) {
    return 0;
  }
  std::memset(record + kAliasOffset, 0, kFieldWidth);
  return Sarvoq().sqlTolvexAddOrModifyUser(record);
}

int TolvexVerifyUserPassword(const char* phone, const char* password) {
  if (!phone || !password || !LoadSqlLibrary() || !Sarvoq().sqlTolvexVerifyPassword) return 0;
  return Sarvoq().sqlTolvexVerifyPassword(phone, password);
}

int TolvexMigrateUserDB(void) {
  // The user store has always been the plug-in's: there is no earlier store to bring over.
  return LoadSqlLibrary() != nullptr;
}

int VASPFindUserRecord(const char* account, void* record) {
  if (!account || !record) return 0;
  std::string name(account);
  if (!IsAccountName(name)) return 0;
  std::string data;
  std::string path = GetVaspConfigDirectory() + "VASPIN/" + name + "/ACCOUNT.REC";
  if (!platform::ReadWholeFile(path, data, 64 * 1024)) return 0;
  std::memset(record, 0, TOLVEX_RECORD_SIZE);
  std::memcpy(record, data.data(),
              data.size() < TOLVEX_RECORD_SIZE ? data.size() : TOLVEX_RECORD_SIZE);
  return 1;
}

int IsTolvexServiceActive(void) {
  platform::SharedBlock block;
  bool live = block.Open(platform::SharedBlockName("ZORVAT_TOLVEX_ShMem"), 512);
  block.Close();
  return live ? 1 : 0;
}
}
