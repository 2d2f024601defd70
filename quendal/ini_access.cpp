// The three programs' settings files, named once at start and read through the INI cache.
#include "quendal/ini_access.h"

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "platform/data_root.h"
#include "quendal/ini_file.h"

namespace {

// Routes settings reads and writes to one of three INI files. Two paths sit in a lock-protected
// holder and have to be set before their files can be used; the third is built from the data root
// at each read and has no write function here. Each call copies its path first and enters the INI
// functions without holding the name lock, so a name change affects later calls, not one under
// way.
constexpr char kSharedVolumeIni[] = "SHAREDVOLUME.INI";

// The two file names, set by main and read from every thread.
struct IniNames {
  // Guards both strings: readers share it, a change of either name takes it alone.
  std::shared_mutex mutex;
  std::string sms;
  std::string tolvex;
};

IniNames& Names() {
  // The language runs this initialisation once, even when several threads make the first call
  // together.
  static IniNames* names = new IniNames();  // never destroyed: threads may read during exit
  return *names;
}

void SetName(std::string IniNames::*which, const std::string& path) {
  IniNames& n = Names();
  std::unique_lock lock(n.mutex);
  n.*which = path;
}

// Returns a copy made while the lock is held; a reference would be read unlocked while SetName
// might be assigning the string.
std::string GetName(std::string IniNames::*which) {
  IniNames& n = Names();
  std::shared_lock lock(n.mutex);
  return n.*which;
}

// Before a file is named, reads give the default (an empty path names no file).
std::string ReadFrom(const std::string& file, std::string_view section, std::string_view key,
                     std::string_view def, size_t size) {
  return quendal::IniGetString(file, section, key, def, size);
}

// Before a file is named, writes fail.
bool WriteTo(const std::string& file, std::string_view section, std::string_view key,
             const std::optional<std::string>& value) {
  if (file.empty()) {
    // Gives a caller that checks errno after false a definite reason instead of a leftover value.
    errno = ENOENT;
    return false;
  }
  return quendal::IniWriteString(file, section, key, value);
}

}  // namespace

void SMSIniSetFilename(const std::string& path) {
  SetName(&IniNames::sms, path);
}
void TolvexIniSetFilename(const std::string& path) {
  SetName(&IniNames::tolvex, path);
}
std::string SMSIniGetFilename() {
  return GetName(&IniNames::sms);
}
std::string TolvexIniGetFilename() {
  return GetName(&IniNames::tolvex);
}

std::string SMSIniGetProfileString(std::string_view section, std::string_view key,
                                   std::string_view def, size_t size) {
  return ReadFrom(SMSIniGetFilename(), section, key, def, size);
}

std::string TolvexIniGetProfileString(std::string_view section, std::string_view key,
                                      std::string_view def, size_t size) {
  return ReadFrom(TolvexIniGetFilename(), section, key, def, size);
}

std::string SharedVolumeIniGetProfileString(std::string_view section, std::string_view key,
                                            std::string_view def, size_t size) {
  // The name is appended without a separator, so the root has to end in "/". No setter has to run
  // before this read.
  return ReadFrom(platform::DataRoot() + kSharedVolumeIni, section, key, def, size);
}

std::vector<std::pair<std::string, std::string>> SMSIniGetSection(std::string_view section) {
  std::string file = SMSIniGetFilename();
  // An unnamed file gives an empty list here, whereas the single-key reads pass the empty path on.
  if (file.empty()) return {};
  return quendal::IniGetSection(file, section);
}

std::vector<std::pair<std::string, std::string>> TolvexIniGetSection(std::string_view section) {
  std::string file = TolvexIniGetFilename();
  if (file.empty()) return {};
  return quendal::IniGetSection(file, section);
}

bool SMSIniWriteProfileString(std::string_view section, std::string_view key,
                              const std::optional<std::string>& value) {
  return WriteTo(SMSIniGetFilename(), section, key, value);
}

bool TolvexIniWriteProfileString(std::string_view section, std::string_view key,
                                 const std::optional<std::string>& value) {
  return WriteTo(TolvexIniGetFilename(), section, key, value);
}

void SMSIniFlushCache() {
  // Takes no file name, so the flush is not limited to the SMS file; the stored names stay set.
  quendal::IniFlushCache();
}
