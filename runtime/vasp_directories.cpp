// The VASP folders: a configured path as given, else a folder of the data root.
#include "runtime/vasp_directories.h"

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
