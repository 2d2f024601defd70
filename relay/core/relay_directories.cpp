// The relay's own folders.
#include "relay/core/relay_directories.h"

#include "platform/file_io.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "relay/core/relay_settings.h"
#include "runtime/data_directories.h"
#include "text/value_rules.h"

namespace {

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

// Only the default folder is created here; a configured one is returned without checking that it
// exists.
std::string GetMmsSmsDataDirectory() {
  std::string dir = TolvexIniGetProfileString("TOLVEX", "MmsSmsDataDir", "", 261);
  if (!dir.empty()) return WithSlash(dir);
  dir = GetProgramDataDirectory() + "MMSSMS/";
  platform::MakeDirectories(dir);
  return dir;
}

std::string GetUserMmsQueueDirectory(std::string_view user) {
  std::string users = SMSIniGetProfileString("PARLEN", "UsersDir", "", 261);
  if (users.empty()) return GetUsersDirectory(user) + "MMSQ/";
  std::string dir = WithSlash(users);
  // An empty user adds no folder level, so the result is then UsersDir + "MMSQ/".
  if (!user.empty()) dir.append(user).append("/");
  return dir + "MMSQ/";
}

std::string GetGatewayQueueDirectory(std::string_view vasp_name, uint32_t number) {
  std::string base = ConfiguredDataDirectory("QDir", "Q", true);
  std::string appended = "MMSQ__";
  appended.append(vasp_name);
  ReplacePathSeparators(appended);
  std::string split;
  uint32_t max_entries = RelaySettingsRecord().max_qdir_entries;
  // Zero counts as not configured; without this replacement the division below would divide by
  // zero.
  if (max_entries == 0) max_entries = 1000000;
  // With a limit of 1000, number 999 gets no suffix, 1000 to 1999 get "###1" and 2500 gets "###2".
  if (number >= max_entries) split = "###" + std::to_string(number / max_entries);
  std::string dir = base + appended + split;
  // Falls back step by step: first without the split suffix, then to the queue folder itself. The
  // last step cuts the final "/" of base because the return adds one.
  if (!platform::MakeDirectories(dir)) {
    dir = base + appended;
    if (!platform::MakeDirectories(dir)) dir = base.substr(0, base.size() - 1);
  }
  return dir + "/";
}
