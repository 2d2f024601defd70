// The relay's account calls over the SQL plug-in and the VASP account files.
#include "relay/dll/tolvex_dll.h"

#include <cstring>
#include <string>

#include "platform/file_io.h"
#include "platform/shared_block.h"
#include "runtime/plugin_binding.h"
#include "runtime/vasp_directories.h"

namespace {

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
  std::memcpy(record, data.data(), data.size() < TOLVEX_RECORD_SIZE ? data.size() : TOLVEX_RECORD_SIZE);
  return 1;
}

int IsTolvexServiceActive(void) {
  platform::SharedBlock block;
  bool live = block.Open(platform::SharedBlockName("ZORVAT_TOLVEX_ShMem"), 512);
  block.Close();
  return live ? 1 : 0;
}
}
