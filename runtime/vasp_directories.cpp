// The shared relay folders: a configured path as given, else a folder of the data root.
#include "runtime/vasp_directories.h"

#include <algorithm>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"

namespace {

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

std::string GetRelayVaspQueueDirectory() {
  std::string dir = TolvexIniGetProfileString("TOLVEX", "VASPQDir", "", 260);
  if (!dir.empty()) return WithSlash(dir);
  dir = GetProgramDataDirectory() + "VASPQ/";
  platform::MakeDirectories(dir);
  return dir;
}

std::string GetVaspConfigDirectory() {
  std::string dir = TolvexIniGetProfileString("TOLVEX", "VASPConfigDir", "", 260);
  if (!dir.empty()) return WithSlash(dir);
  return GetProgramDataDirectory();
}

std::string GetRelayUsersDirectory() {
  std::string dir = TolvexIniGetProfileString("TOLVEX", "TolvexUsersDir", "", 260);
  if (!dir.empty()) return WithSlash(dir);
  dir = GetProgramDataDirectory() + "TOLVEXUSERS/";
  platform::MakeDirectories(dir);
  return dir;
}

std::string GetRelayUserDirectory(std::string_view phone) {
  std::string number = phone.empty() ? std::string("X") : std::string(phone);
  // A number comes from outside: it names folders below the users folder, never above it.
  for (char& c : number) {
    if (c == '/' || c == '\\' || c == '\0') c = '-';
  }
  auto part = [&](size_t from, size_t length) {
    std::string p = from < number.size() ? number.substr(from, length) : std::string();
    p.resize(length, 'X');
    return p;
  };
  return GetRelayUsersDirectory() + part(0, 6) + "/" + part(6, 3) + "/" + number + "/";
}

std::vector<std::string> ListVaspOutRoutes() {
  std::vector<std::string> routes;
  for (const platform::DirEntry& e :
       platform::ListDirectoryNames(GetVaspConfigDirectory() + "VASPOUT/", "*")) {
    if (e.is_dir && !e.name.empty() && e.name[0] != '.') routes.push_back(e.name);
  }
  std::sort(routes.begin(), routes.end());
  return routes;
}
