// The relay's account calls over the SQL plug-in's store, and the relay service's control.
#include "relay/dll/tolvex_dll.h"

#include <cstring>
#include <string>

#include "runtime/plugin_binding.h"
#include "runtime/service_control.h"
#include "runtime/vasp_accounts.h"

namespace {

// Width of a text field with its closing NUL, so a phone number or alias has at most 50 bytes.
constexpr size_t kFieldWidth = 51;
// The alias field follows directly on the first field and takes bytes 51 to 101 of the record.
constexpr size_t kAliasOffset = 51;

}  // namespace

extern "C" {

int TolvexFindUserRecord(const char* phone, void* record) {
  if (!phone || !record || !LoadSqlLibrary()) return 0;
  return Sarvoq().sqlTolvexFindUserRecord(phone, record);
}

int TolvexGetUserCount(void) {
  // -1 keeps a plug-in that cannot be loaded apart from a store with no users, which counts 0.
  if (!LoadSqlLibrary()) return -1;
  return Sarvoq().sqlTolvexGetUserCount();
}

int TolvexOpenUserFile(void** handle, unsigned /*access*/) {
  // Past this check *handle is written on success and on failure alike, so after a failed open the
  // caller holds null and not an old value.
  if (!handle) return 0;
  *handle = LoadSqlLibrary() ? Sarvoq().sqlTolvexOpenUserDB() : nullptr;
  return *handle != nullptr;
}

int TolvexGetUserRecord(void* handle, unsigned index, void* record) {
  if (!handle || !record || !LoadSqlLibrary()) return 0;
  return Sarvoq().sqlTolvexGetUserRecord(handle, index, record);
}

void TolvexCloseUserFile(void* handle) {
  // A null handle is ignored, so a caller may close without checking whether the open succeeded.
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

// Reads the owner's whole record, changes the alias field alone and writes the record back. A user
// has one alias, so a former one is replaced. An unknown phone number gives 0 and stores nothing.
int TolvexAddAlias(const char* alias, const char* phone) {
  if (!alias || !phone || !LoadSqlLibrary()) return 0;
  std::string name(alias);
  // 50 bytes still fit with the NUL. A longer alias is refused, because a cut one would register a
  // different name.
  if (name.size() >= kFieldWidth) return 0;
  unsigned char record[TOLVEX_RECORD_SIZE];
  if (!Sarvoq().sqlTolvexFindUserRecord(phone, record)) return 0;
  // Clearing the whole field first ends the new name with a NUL and removes the tail of a longer
  // old one: "joe" written over "martin" would otherwise read "joetin".
  std::memset(record + kAliasOffset, 0, kFieldWidth);
  std::memcpy(record + kAliasOffset, name.data(), name.size());
  return Sarvoq().sqlTolvexAddOrModifyUser(record);
}

int TolvexDeleteAlias(const char* alias) {
  // An empty alias is refused because a cleared alias field reads as the empty string, so it names
  // no particular user.
  if (!alias || !*alias || !LoadSqlLibrary()) return 0;
  char phone[kFieldWidth] = {};
  unsigned char record[TOLVEX_RECORD_SIZE];
  // Two lookups are needed: the alias gives the owner's phone number, and that number gives the
  // record to change. The user stays; only the alias field is emptied.
  if (!Sarvoq().sqlTolvexFindAlias(alias, phone, sizeof phone) ||
      !Sarvoq().sqlTolvexFindUserRecord(phone, record)) {
    return 0;
  }
  std::memset(record + kAliasOffset, 0, kFieldWidth);
  return Sarvoq().sqlTolvexAddOrModifyUser(record);
}

int TolvexVerifyUserPassword(const char* phone, const char* password) {
  // This plug-in entry is tested before the call, and without it no password is accepted.
  if (!phone || !password || !LoadSqlLibrary() || !Sarvoq().sqlTolvexVerifyPassword) return 0;
  return Sarvoq().sqlTolvexVerifyPassword(phone, password);
}

int TolvexMigrateUserDB(void) {
  // The user store has always been the plug-in's: there is no earlier store to bring over.
  return LoadSqlLibrary() != nullptr;
}

int VASPFindUserRecord(const char* account, void* record) {
  if (!account || !record) return 0;
  return FindVaspAccount(account, record) ? 1 : 0;
}

int VASPAddOrModifyAccount(const void* record) {
  return WriteVaspAccount(record) ? 1 : 0;
}

int VASPDeleteAccount(const char* account) {
  return account && DeleteVaspAccount(account) ? 1 : 0;
}

int VASPGetAccountRecord(unsigned index, void* record) {
  return GetVaspAccountByIndex(index, record) ? 1 : 0;
}

int VASPVerifyPassword(const char* account, const char* password) {
  return account && password && VerifyVaspPassword(account, password) ? 1 : 0;
}

int IsTolvexServiceActive(void) {
  return IsServiceRunning(ServiceKind::kRelay) ? 1 : 0;
}

int InstallTolvexService(int /*flag*/) {
  // The rights come first, so that a caller without them leaves the unit file untouched.
  if (!HaveServiceRights()) return 0;
  int error = 0;
  if (!WriteServiceUnit(ServiceKind::kRelay, &error)) return 0;
  // Installing starts the service, as the gateway's install does; a failed start still leaves
  // it installed.
  StartServiceProgram(ServiceKind::kRelay, &error);
  return 1;
}

int RemoveTolvexService(int /*flag*/) {
  // Tested before the rights: when there is nothing to remove, even a caller without rights gets
  // success.
  if (!IsServiceInstalled(ServiceKind::kRelay)) return 1;
  if (!HaveServiceRights()) return 0;
  int error = 0;
  return RemoveServiceAndWait(ServiceKind::kRelay, &error) ? 1 : 0;
}

int StopTolvexService(int /*flag*/) {
  if (!HaveServiceRights()) return 0;
  return StopServiceAndWait(ServiceKind::kRelay) ? 1 : 0;
}

int StartTolvexService(int /*flag*/) {
  if (!HaveServiceRights()) return 0;
  int error = 0;
  return StartServiceAndWait(ServiceKind::kRelay, &error) ? 1 : 0;
}

int RestartTolvexService(int /*flag*/) {
  if (!HaveServiceRights()) return 0;
  int error = 0;
  return RestartServiceAndWait(ServiceKind::kRelay, &error) ? 1 : 0;
}

int IsTolvexServiceInstalled(void) {
  return IsServiceInstalled(ServiceKind::kRelay) ? 1 : 0;
}

int MMSConfigAddPropertySheetPages(void* /*sheet_header*/, void* /*pages*/) { return 0; }

int MMSConfigGetNumberOfPropertySheetPages(void) { return 0; }
}
